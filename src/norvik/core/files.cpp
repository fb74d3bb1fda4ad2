#include "norvik/core/files.hpp"

#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "norvik/core/errors.hpp"
#include "norvik/core/utf8.hpp"

namespace norvik::core {
namespace {

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
FileOps& system_ops() {
    static FileOps* const ops = new FileOps;
    return *ops;
}

std::atomic<FileOps*>& current_ops() {
    static std::atomic<FileOps*> ops{&system_ops()};
    return ops;
}

FileOps& ops() { return *current_ops().load(std::memory_order_acquire); }

[[noreturn]] void raise_os_error(const std::string& what, const std::filesystem::path& path,
                                 int error) {
    throw OSError(what + " '" + path.string() + "': " +
                  std::system_category().message(error));
}

// Writes all of `data`, retrying after a signal and continuing after a short
// write. Returns 0, or the errno of the failing call.
int write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ops().write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // no progress and no error: give up, never spin
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string random_suffix() {
    static std::atomic<unsigned> counter{0};
    // Straight from the operating system's random device: a temporary name
    // needs no generator of its own.
    thread_local std::random_device device;
    const std::uint64_t bits = (std::uint64_t{device()} << 32) | std::uint64_t{device()};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%012llx%04x", static_cast<unsigned long long>(bits & 0xffffffffffffULL),
                  counter.fetch_add(1, std::memory_order_relaxed) & 0xffffu);
    return buf;
}

// A record appended after a write that was cut short (a killed process)
// would continue the torn line and be lost with it. When the file's last byte
// ends no line, this returns the line break that closes the torn line, so it
// stays alone and the new record whole; else an empty text.
std::string_view torn_line_fix(int fd, off_t size, std::string_view line_end) {
    if (size <= 0) return {};
    char last = 0;
    if (::pread(fd, &last, 1, size - 1) != 1 || last == '\n') return {};
    if (last == '\r' && line_end == "\r\n") return "\n";
    return line_end.empty() ? std::string_view("\n") : line_end;
}

std::string_view line_break_to_close_torn_line(int fd, std::string_view line_end) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return torn_line_fix(fd, st.st_size, line_end);
}

// Holds the file's advisory lock for its scope. Appenders in other threads or
// processes take the same lock, so none looks at the file's end while
// another's write is half copied in. A descriptor kept open keeps its lock
// until told, so the lock is released explicitly, before any close.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { ::flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Closes fd on scope exit unless released.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    ~FdGuard() {
        if (fd_ >= 0) ops().close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    // Closes now; returns 0 or the errno of close().
    int close() {
        int fd = fd_;
        fd_ = -1;
        return ops().close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Opens `path` for appending (created when missing), readable where allowed
// so the torn-line guard can look at its end.
int open_for_append(const std::filesystem::path& path) {
    int fd = ops().open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EACCES) {
        // A file we may append to but not read: no look at its end.
        fd = ops().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) raise_os_error("Cannot append to", path, errno);
    return fd;
}

// Appends `record` (which ends with `line_end`) under the file's advisory
// lock, closing a torn last line first; returns 0 or the errno of the write.
int append_locked(int fd, std::string& record, std::string_view line_end) {
    FileLock lock(fd);
    if (std::string_view fix = line_break_to_close_torn_line(fd, line_end); !fix.empty()) {
        record.insert(0, fix);
    }
    return write_all(fd, record);
}

// Temp files of a save of "<name>" are ".<name>.<pid>.<random>.tmp" beside it.
constexpr std::string_view kTempSuffix = ".tmp";
constexpr auto kStaleTempAge = std::chrono::seconds(60);

std::string temp_prefix(const std::string& target_name) {
    // Appending to one string (not "." + string) keeps g++ 12's -Wrestrict
    // false positive away at -O3.
    std::string prefix(1, '.');
    prefix.append(target_name).append(1, '.');
    return prefix;
}

// The writer's pid when `name` is a temp file of a save of `target_name`.
std::optional<pid_t> temp_file_pid(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() + kTempSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kTempSuffix)) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - kTempSuffix.size());
    const std::size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return std::nullopt;
    pid_t pid = 0;
    for (char c : rest.substr(0, dot)) {
        if (c < '0' || c > '9' || pid > 100000000) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (char c : rest.substr(dot + 1)) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return pid;
}

bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Removes what killed saves of `target_name` left in `folder`: temp files
// whose writer is gone, or that are older than any save takes. A live
// writer's fresh temp file is left alone. Best effort: nothing here fails
// the save that called it.
void remove_stale_temp_files(const std::filesystem::path& folder, const std::string& target_name) {
    const std::string prefix = temp_prefix(target_name);
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        const std::optional<pid_t> pid = temp_file_pid(name, prefix);
        if (!pid) continue;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        const auto modified = it->last_write_time(entry_ec);
        const bool old = !entry_ec && now - modified > kStaleTempAge;
        if (old || !process_alive(*pid)) std::filesystem::remove(it->path(), entry_ec);
    }
}

// Whether this is the process's first call for `folder` (by its absolute,
// normal form). Thread-safe; the set holds one entry per folder ever saved
// into with stale_scan_once.
bool first_save_into(const std::filesystem::path& folder) {
    static std::mutex mutex;
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static auto* const scanned = new std::set<std::string>;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(folder, ec);
    if (ec) key = folder;
    key = key.lexically_normal();
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();  // "a/b/" names "a/b"
    std::lock_guard lock(mutex);
    return scanned->insert(key.string()).second;
}

void sync_folder(const std::filesystem::path& folder, const std::filesystem::path& target) {
    int fd = ops().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) raise_os_error("Cannot sync the folder of", target, errno);
    FdGuard guard(fd);
    if (ops().fsync(fd) != 0) raise_os_error("Cannot sync the folder of", target, errno);
}

// `text` with its control characters escaped, so that showing it cannot act
// on the terminal: NUL as \0, other C0 and DEL as \xHH, C1 as \u00HH.
std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    while (const std::optional<utf8::ControlCharacter> control = utf8::first_control(text)) {
        shown.append(text.substr(0, control->offset));
        const auto code = static_cast<unsigned>(control->code_point);
        if (code == 0) {
            shown += "\\0";
        } else {
            shown += code < 0x80 ? "\\x" : "\\u00";
            shown += kHex[code >> 4];
            shown += kHex[code & 0xF];
        }
        text.remove_prefix(control->offset + (code < 0x80 ? 1 : 2));
    }
    shown.append(text);
    return shown;
}

}  // namespace

std::string safe_path_component(std::string_view text) {
    const bool bad = text.empty() || text == "." || text == ".." ||
                     text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (bad) throw ValueError("Unsafe path component: '" + printable(text) + "'");
    if (const std::optional<utf8::ControlCharacter> control = utf8::first_control(text)) {
        throw ValueError("Unsafe path component: '" + printable(text) + "': control character " +
                         utf8::code_point_text(control->code_point) + " at position " +
                         std::to_string(control->position));
    }
    return std::string(text);
}

void atomic_write_file(const std::filesystem::path& path, std::string_view content,
                       AtomicWriteOptions options) {
    if (path.filename().empty()) raise_os_error("Cannot write", path, EISDIR);
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    if (options.create_parents) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) raise_os_error("Cannot create the folder of", path, ec.value());
    }

    const std::string target_name = path.filename().string();
    const std::string own_prefix = temp_prefix(target_name) + std::to_string(::getpid()) + ".";
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string name = own_prefix;
        name.append(random_suffix()).append(kTempSuffix);
        temp = folder / name;
        fd = ops().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) raise_os_error("Cannot write", path, errno);
    }
    if (fd < 0) raise_os_error("Cannot write", path, EEXIST);

    auto fail = [&](const char* what, int error) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        raise_os_error(what, path, error);
    };
    {
        FdGuard guard(fd);
        if (int error = write_all(fd, content)) {
            guard.close();
            fail("Cannot write", error);
        }
        if (options.durable && ops().fsync(fd) != 0) {
            int error = errno;
            guard.close();
            fail("Cannot sync", error);
        }
        if (int error = guard.close()) fail("Cannot write", error);
    }
    if (ops().rename(temp.c_str(), path.c_str()) != 0) fail("Cannot replace", errno);
    if (!options.stale_scan_once || first_save_into(folder)) remove_stale_temp_files(folder, target_name);
    if (options.durable) sync_folder(folder, path);
}

void append_line(const std::filesystem::path& path, std::string_view text,
                 std::string_view line_end) {
    std::string record;
    record.reserve(text.size() + line_end.size());
    record.append(text).append(line_end);

    FdGuard guard(open_for_append(path));
    if (int error = append_locked(guard.fd(), record, line_end)) raise_os_error("Cannot append to", path, error);
    if (int error = guard.close()) raise_os_error("Cannot append to", path, error);
}

LineAppender::LineAppender(std::filesystem::path path, std::string line_end)
    : path_(std::move(path)), line_end_(std::move(line_end)) {}

LineAppender::~LineAppender() { close(); }

void LineAppender::close() noexcept {
    if (fd_ >= 0) ops().close(fd_);
    fd_ = -1;
}

LineAppender::Outcome LineAppender::write_locked(bool check_path, int& error) {
    FileLock lock(fd_);
    struct stat open_file {};
    if (::fstat(fd_, &open_file) != 0) {
        error = errno;
        return Outcome::failed;
    }
    if (check_path) {
        struct stat by_path {};
        if (::stat(path_.c_str(), &by_path) != 0 || by_path.st_dev != open_file.st_dev ||
            by_path.st_ino != open_file.st_ino) {
            return Outcome::stale;
        }
    }
    // Unchanged since our own last line, the file ends with our line break:
    // only a change of size can mean another writer's torn line.
    if (open_file.st_size != end_ || !line_end_.ends_with('\n')) {
        if (std::string_view fix = torn_line_fix(fd_, open_file.st_size, line_end_); !fix.empty()) {
            record_.insert(0, fix);
        }
    }
    if ((error = write_all(fd_, record_)) != 0) return Outcome::failed;
    end_ = open_file.st_size + static_cast<off_t>(record_.size());
    return Outcome::written;
}

void LineAppender::append(std::string_view text) {
    record_.assign(text).append(line_end_);
    int error = 0;
    if (fd_ >= 0) {
        const Outcome outcome = write_locked(true, error);
        if (outcome == Outcome::written) return;
        close();
        if (outcome == Outcome::failed) raise_os_error("Cannot append to", path_, error);
    }
    fd_ = open_for_append(path_);
    end_ = -1;
    if (write_locked(false, error) != Outcome::written) {
        close();
        raise_os_error("Cannot append to", path_, error);
    }
}

FileOps::~FileOps() = default;
int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileOps::write(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }

ScopedFileOps::ScopedFileOps(FileOps& ops)
    : previous_(current_ops().exchange(&ops, std::memory_order_acq_rel)) {}

ScopedFileOps::~ScopedFileOps() { current_ops().store(previous_, std::memory_order_release); }

}  // namespace norvik::core
