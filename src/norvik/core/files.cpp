#include "norvik/core/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "norvik/utils/exceptions.hpp"

namespace norvik::core {
namespace {

FileOps& system_ops() {
    static FileOps ops;
    return ops;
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

// Closes fd on scope exit unless released.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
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

void sync_folder(const std::filesystem::path& folder, const std::filesystem::path& target) {
    int fd = ops().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) raise_os_error("Cannot sync the folder of", target, errno);
    FdGuard guard(fd);
    if (ops().fsync(fd) != 0) raise_os_error("Cannot sync the folder of", target, errno);
}

}  // namespace

std::string safe_path_component(std::string_view text) {
    bool bad = text.empty() || text == "." || text == ".." ||
               text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (!bad) return std::string(text);
    std::string shown;
    for (char c : text) {
        if (c == '\0') shown += "\\0";
        else shown += c;
    }
    throw ValueError("Unsafe path component: '" + shown + "'");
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

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // Appending to one string (not "." + string) keeps g++ 12's -Wrestrict
        // false positive away at -O3.
        std::string name(1, '.');
        name.append(path.filename().string()).append(".tmp.").append(random_suffix());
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
    if (options.durable) sync_folder(folder, path);
}

void append_line(const std::filesystem::path& path, std::string_view text,
                 std::string_view line_end) {
    std::string record;
    record.reserve(text.size() + line_end.size());
    record.append(text).append(line_end);

    int fd = ops().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) raise_os_error("Cannot append to", path, errno);
    FdGuard guard(fd);
    if (int error = write_all(fd, record)) raise_os_error("Cannot append to", path, error);
    if (int error = guard.close()) raise_os_error("Cannot append to", path, error);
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
