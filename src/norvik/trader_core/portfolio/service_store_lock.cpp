// One writer per store file: StoreWriterClaim and the lock behind it.
//
// The lock file is named after the database file as SQLite opens it: the
// default VFS's full path name of the store's path, every symlink followed
// (in each component, a final one that points nowhere yet included), so
// every name that reaches one database through symlinks meets one lock. A
// hard link gives the file a second name that SQLite treats as a second
// database (a log and shared memory of its own), which no lock named after a
// path can join: a database file with more than one link is refused. The
// check reads the link count with stat(2), never by opening the database
// file: closing any descriptor of a file drops every POSIX lock this process
// holds on it, SQLite's own included.
//
// Within a process, every claim of one file shares one open lock file
// (HeldStoreLock), found by the lock file's device and inode so that two
// spellings of one path meet. The count of claims and the open file change
// only under the registry's mutex: a claim dropped on one thread while
// another thread claims the same file never sees the lock half released.
// The registry is never destroyed: a store held in a static object closes
// during the process's exit, after function-local statics are gone.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"

namespace norvik::trader_core::portfolio::service {

namespace {

namespace fs = std::filesystem;

// A holder writes its pid right after it locks; until then its lock file is
// empty, or still names a holder that is gone. A refused start reads again
// for up to this long before it gives up naming the holder.
constexpr int kHolderReads = 100;
constexpr auto kHolderReadPause = std::chrono::milliseconds(10);

std::string refusal_text(const std::string& path, long pid) {
    const std::string holder = pid > 0 ? "pid " + std::to_string(pid) : std::string("another process");
    return "portfolio store " + path + " is in use by " + holder + "; stop it or use another bot id";
}

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw OSError(std::string("cannot ") + what + " " + path.string() + ": " + std::strerror(error));
}

bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// The pid the holder wrote into its lock file; 0 while it says nothing
// usable (empty, half written, or the pid of a process that is gone).
long read_holder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || *end != '\n' || pid <= 0 || !process_alive(pid)) return 0;
    return pid;
}

// The name SQLite opens for `store_file` (see the file comment).
fs::path sqlite_name(const fs::path& store_file) {
    sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr) throw OSError("cannot resolve " + store_file.string() + ": SQLite has no default VFS");
    std::string name(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
    const int rc = vfs->xFullPathname(vfs, store_file.c_str(), vfs->mxPathname + 1, name.data());
    // SQLITE_OK_SYMLINK (a symlink was followed) is a kind of SQLITE_OK.
    if ((rc & 0xff) != SQLITE_OK) {
        throw OSError("cannot resolve " + store_file.string() + ": " + sqlite3_errstr(rc));
    }
    name.resize(std::strlen(name.c_str()));
    return name;
}

// Refuses a database file that has another name through a hard link.
void refuse_hard_links(const fs::path& database, const fs::path& store_file) {
    struct stat file {};
    if (::stat(database.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink <= 1) return;
    throw RuntimeError("portfolio store " + store_file.string() + " has " + std::to_string(file.st_nlink) +
                       " hard links, and SQLite treats each name as a separate database; remove the other "
                       "links and open the store by one name");
}

void write_pid(int fd, const fs::path& path) {
    const std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
        fail("write", path, errno != 0 ? errno : EIO);
    }
}

}  // namespace

StoreInUseError::StoreInUseError(const std::string& path, long pid)
    : RuntimeError(refusal_text(path, pid)), path_(path), pid_(pid) {}
StoreInUseError::~StoreInUseError() = default;

namespace detail {

struct HeldStoreLock {
    using Key = std::pair<dev_t, ino_t>;

    Key key;
    int fd = -1;
    int claims = 0;
    bool store_open = false;

    // Never destroyed (see the file comment).
    static std::mutex& mutex() {
        static std::mutex* const m = new std::mutex;
        return *m;
    }
    static std::map<Key, HeldStoreLock*>& held() {
        static auto* const locks = new std::map<Key, HeldStoreLock*>;
        return *locks;
    }

    static StoreWriterClaim claim(const fs::path& store_file, bool store) {
        const fs::path database = sqlite_name(store_file);
        refuse_hard_links(database, store_file);
        const fs::path path = database.string() + ".lock";
        for (int reads = 0;;) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd < 0) fail("open", path, errno);
            struct stat file {};
            if (::fstat(fd, &file) != 0) {
                const int error = errno;
                ::close(fd);
                fail("inspect", path, error);
            }
            std::unique_lock guard(mutex());
            if (const auto it = held().find(Key{file.st_dev, file.st_ino}); it != held().end()) {
                ::close(fd);
                HeldStoreLock* lock = it->second;
                if (store && lock->store_open) throw StoreInUseError(store_file.string(), ::getpid());
                ++lock->claims;
                if (store) lock->store_open = true;
                return StoreWriterClaim(lock, store);
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                auto lock = std::make_unique<HeldStoreLock>();
                lock->key = Key{file.st_dev, file.st_ino};
                lock->fd = fd;
                try {
                    write_pid(fd, path);
                } catch (...) {
                    ::close(fd);
                    throw;
                }
                lock->claims = 1;
                lock->store_open = store;
                held()[lock->key] = lock.get();
                return StoreWriterClaim(lock.release(), store);
            }
            const int error = errno;
            guard.unlock();
            if (error == EINTR) {
                ::close(fd);
                continue;
            }
            if (error != EWOULDBLOCK) {
                ::close(fd);
                fail("lock", path, error);
            }
            const long pid = read_holder(fd);
            ::close(fd);
            if (pid != 0 || ++reads >= kHolderReads) throw StoreInUseError(store_file.string(), pid);
            std::this_thread::sleep_for(kHolderReadPause);
        }
    }

    static void drop(HeldStoreLock* lock, bool store) noexcept {
        const std::lock_guard guard(mutex());
        if (store) lock->store_open = false;
        if (--lock->claims > 0) return;
        held().erase(lock->key);
        // Closing the only descriptor of the open file drops the flock.
        ::close(lock->fd);
        delete lock;
    }
};

StoreWriterClaim claim_for_store(const fs::path& store_file) { return HeldStoreLock::claim(store_file, true); }

}  // namespace detail

StoreWriterClaim StoreWriterClaim::acquire(const std::filesystem::path& store_file) {
    return detail::HeldStoreLock::claim(store_file, false);
}

StoreWriterClaim::StoreWriterClaim(StoreWriterClaim&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), store_(std::exchange(other.store_, false)) {}

StoreWriterClaim& StoreWriterClaim::operator=(StoreWriterClaim&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        store_ = std::exchange(other.store_, false);
    }
    return *this;
}

StoreWriterClaim::~StoreWriterClaim() { release(); }

void StoreWriterClaim::release() noexcept {
    if (!lock_) return;
    detail::HeldStoreLock::drop(std::exchange(lock_, nullptr), store_);
    store_ = false;
}

}  // namespace norvik::trader_core::portfolio::service
