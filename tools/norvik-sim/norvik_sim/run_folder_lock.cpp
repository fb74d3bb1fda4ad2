#include "norvik_sim/run_folder_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::sim {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// A holder writes its pid right after it locks; until then its file is
// empty, or still says what a killed holder wrote. A refused start reads
// again for up to this long before it names the holder as unknown.
constexpr int kHolderReads = 100;
constexpr auto kHolderReadPause = std::chrono::milliseconds(10);
// A lock file is a few dozen bytes; more is no holder's.
constexpr std::size_t kMaxLockFileBytes = 4096;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw OSError("cannot " + what + " " + path.string() + ": " + std::strerror(error));
}

std::optional<std::string> read_all(int fd) {
    std::string text(kMaxLockFileBytes, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    if (n < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return text;
}

bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// What the holder's file says; pid 0 while it says nothing usable (empty,
// half written, or the pid of a holder that is gone).
FolderHolder read_holder(int fd) {
    // The holder rewrites its few bytes in place: two equal reads in a row
    // are not torn.
    std::optional<std::string> text = read_all(fd);
    for (int i = 0; i < 3 && text; ++i) {
        std::optional<std::string> again = read_all(fd);
        if (again == text) break;
        text = std::move(again);
    }
    FolderHolder holder;
    if (!text) return holder;
    const std::optional<Json> record = core::json::try_parse(*text);
    if (!record || !record->is_object()) return holder;
    const auto pid = record->find("pid");
    if (pid == record->end() || !pid->is_number_integer() || pid->get<long>() <= 0) return holder;
    if (!process_alive(pid->get<long>())) return holder;
    holder.pid = pid->get<long>();
    const auto port = record->find("port");
    if (port != record->end() && port->is_number_integer() && port->get<long>() > 0 && port->get<long>() <= 65535) {
        holder.port = port->get<int>();
    }
    return holder;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open as `fd`.
bool still_named(int fd, const fs::path& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && same_file(open_file, named);
}

}  // namespace

std::optional<RunFolderLock> RunFolderLock::acquire(const fs::path& dir, FolderHolder& holder) {
    const fs::path path = dir / kRunFolderLockName;
    for (int reads = 0;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) fail("open", path, errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // A holder that removed the file at its release, between our open
            // and our lock, left us the lock of a file without a name; another
            // start may already hold the new one.
            if (!still_named(fd, path)) {
                ::close(fd);
                continue;
            }
            RunFolderLock lock(path, fd);
            lock.pid_ = static_cast<long>(::getpid());
            lock.write_holder(FolderHolder{.pid = lock.pid_});
            return lock;
        }
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd);
            fail("lock", path, error);
        }
        if (error == EINTR || !still_named(fd, path)) {
            ::close(fd);
            continue;
        }
        holder = read_holder(fd);
        ::close(fd);
        if (holder.pid != 0 || ++reads >= kHolderReads) return std::nullopt;
        std::this_thread::sleep_for(kHolderReadPause);
    }
}

RunFolderLock::RunFolderLock(RunFolderLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

RunFolderLock& RunFolderLock::operator=(RunFolderLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        pid_ = other.pid_;
    }
    return *this;
}

RunFolderLock::~RunFolderLock() { release(); }

void RunFolderLock::release() noexcept {
    if (fd_ < 0) return;
    // Removed while still locked: a start waiting on this file then finds it
    // gone and makes a new one. Only a file that is still ours is removed.
    if (still_named(fd_, path_)) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

void RunFolderLock::set_port(int port) { write_holder(FolderHolder{.pid = pid_, .port = port}); }

void RunFolderLock::write_holder(const FolderHolder& holder) {
    Json record{{"pid", holder.pid}};
    if (holder.port) record["port"] = *holder.port;
    const std::string text = core::json::dump_compact(record) + "\n";
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
        fail("write", path_, errno != 0 ? errno : EIO);
    }
}

std::string run_folder_in_use_message(const std::string& dir_as_given, const FolderHolder& holder) {
    const std::string pid = holder.pid != 0 ? std::to_string(holder.pid) : std::string("unknown");
    const std::string port = holder.port ? std::to_string(*holder.port) : std::string("not yet known");
    return "run folder " + dir_as_given + " is in use by norvik-sim (pid " + pid + ", port " + port +
           "); stop it or pass another --run-dir";
}

}  // namespace norvik::sim
