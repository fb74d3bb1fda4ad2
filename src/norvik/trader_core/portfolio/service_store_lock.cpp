// One writer per store file: StoreWriterClaim and the locks behind it.
//
// A claim holds two locks, each refusing what the other cannot see:
//
// - The database file's lock: an open-file-description lock (fcntl
//   F_OFD_SETLK) on byte kClaimByte of the database file itself, far above
//   the bytes SQLite's unix VFS locks (PENDING_BYTE, 2^30, and the 512
//   bytes after it). It follows the file whatever it is called now: a
//   rename or a move keeps the inode, and with it the lock, so a second
//   writer that reaches the file by its new name is refused. An OFD lock
//   belongs to the open file description, not to the process: a close of
//   another descriptor of the file does not drop it, and a forked child's
//   new descriptor conflicts with it. The holder also locks byte
//   kClaimByte + 1 + its pid, so that a refused claimer can name it
//   (F_OFD_GETLK reports no pid for OFD locks). The claim byte and the pid
//   byte are released together, by one F_UNLCK over both.
// - The name's lock: an exclusive flock(2) on "<database>.lock", named
//   after the database file as SQLite opens it (the default VFS's full path
//   name of the store's path, every symlink followed, in each component, a
//   final one that points nowhere yet included), with the holder's pid in
//   it. It covers what the database lock cannot: a store that does not
//   exist yet (a program's early claim), and the old name of a store that
//   was renamed while held, where a new database would share the held one's
//   log and shared memory, which SQLite names after the database.
//
// The database file's descriptor is never closed while this process may
// hold locks on the file: closing any descriptor of a file drops every
// classic POSIX lock this process holds on it, SQLite's own included (then
// another process could checkpoint, or delete, the log under a live
// connection). So the first claim of a database file opens one descriptor
// (O_CLOEXEC), kept in the registry for the rest of the process and reused
// by every later claim of that file; a claim's end unlocks its bytes
// instead of closing. The cost is one descriptor (and the inode kept while
// it is open) per distinct database file the process ever claimed. Other
// reads of the file use stat(2) by name, never a descriptor of their own.
//
// A hard link gives the file a second name that SQLite treats as a second
// database (a log and shared memory of its own), which no lock can join: a
// database file with more than one link is refused.
//
// Within a process, claims of one file share its locks (found by the lock
// file's and the database file's device and inode, so that two spellings of
// one path, and an old and a new name of one file, meet). Counts and
// descriptors change only under the registry's mutex: a claim dropped on
// one thread while another thread claims the same file never sees a lock
// half released. The registry is never destroyed: a store held in a static
// object closes during the process's exit, after function-local statics
// are gone.
//
// fork() without exec: the child inherits the registry's memory and its
// descriptors, and with them the open file descriptions that hold the
// parent's locks (an unlock through them would release the parent's lock).
// The registry's fork handlers hold its mutex across the fork, and in the
// child close every inherited descriptor (safe there: right after fork the
// child holds no POSIX record lock to lose; the parent's locks stay with
// the parent's descriptors, and end with the parent) and forget every entry,
// so the child claims afresh and is refused, naming the parent, while the
// parent holds the file. A claim the child inherited belongs to the parent:
// its end in the child touches no lock. In the parent a name lock is
// unlocked explicitly before its descriptor closes, so that no inherited
// copy keeps it.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"

namespace norvik::trader_core::portfolio::service {

namespace {

namespace fs = std::filesystem;

// A holder publishes its pid right after it locks (in the lock file, and as
// its pid byte); until then a refused start sees no pid, or a pid that is
// gone. It looks again for up to this long before it gives up naming the
// holder.
constexpr int kHolderReads = 100;
constexpr auto kHolderReadPause = std::chrono::milliseconds(10);

// The database file's claim byte, far above every byte SQLite locks, and the
// span of pid bytes after it: Linux pids stay below PID_MAX_LIMIT (2^22).
constexpr off_t kClaimByte = off_t{1} << 40;
constexpr off_t kPidBytes = off_t{1} << 22;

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

struct flock byte_range(short type, off_t start, off_t length) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;  // l_pid 0, as F_OFD_* requires
}

int ofd_lock(int fd, int command, struct flock& range) {
    int rc = 0;
    while ((rc = ::fcntl(fd, command, &range)) != 0 && errno == EINTR) {
    }
    return rc;
}

// Releases the claim byte and the pid byte in one step: a claimer never
// sees a pid byte without its claim byte.
void unlock_claim_bytes(int fd) {
    struct flock range = byte_range(F_UNLCK, kClaimByte, 1 + kPidBytes);
    // Fails only for a bad descriptor, which the registry never holds.
    (void)ofd_lock(fd, F_OFD_SETLK, range);
}

using Key = std::pair<dev_t, ino_t>;
Key key_of(const struct stat& file) { return Key{file.st_dev, file.st_ino}; }

}  // namespace

StoreInUseError::StoreInUseError(const std::string& path, long pid)
    : RuntimeError(refusal_text(path, pid)), path_(path), pid_(pid) {}
StoreInUseError::~StoreInUseError() = default;

namespace detail {

namespace {

// This process's flock of one lock file; gone with its last claim.
struct NameLock {
    Key key;
    int fd = -1;
    int claims = 0;
    // A store object holds the name: a second one by this name would open
    // a new database beside the held one's log when the held file was
    // renamed or deleted.
    bool store_open = false;
};

// This process's descriptor of one database file, kept for the rest of the
// process (see the file comment), and whether it holds the claim byte.
struct FileLock {
    Key key;
    int fd = -1;
    int claims = 0;  // claims holding the claim byte; 0: unlocked
    bool store_open = false;
};

// Never destroyed (see the file comment).
struct Registry {
    std::mutex mutex;
    std::map<Key, NameLock*> names;
    std::map<Key, FileLock*> files;
    // In a forked child: the parent's entries, which claims the child
    // inherited still point at (see after_fork_in_child).
    std::vector<NameLock*> inherited_names;
    std::vector<FileLock*> inherited_files;

    static Registry& get() {
        static Registry* const registry = [] {
            auto* made = new Registry;
            if (::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
                throw OSError("cannot register the store registry's fork handlers");
            }
            return made;
        }();
        return *registry;
    }

private:
    static void before_fork() { get().mutex.lock(); }
    static void after_fork_in_parent() { get().mutex.unlock(); }
    // Every entry leaves the registry, its descriptor closed (see the file
    // comment), and stays allocated.
    static void after_fork_in_child() {
        Registry& registry = get();
        for (auto& [key, name] : registry.names) {
            ::close(name->fd);
            name->fd = -1;
            registry.inherited_names.push_back(name);
        }
        for (auto& [key, file] : registry.files) {
            ::close(file->fd);
            file->fd = -1;
            registry.inherited_files.push_back(file);
        }
        registry.names.clear();
        registry.files.clear();
        registry.mutex.unlock();
    }
};

// What one attempt gave: the claim, or the holder's pid (0 when not told).
struct Attempt {
    std::optional<StoreWriterClaim> claim;
    long holder = 0;
};

}  // namespace

// One claim: the locks it shares with this process's other claims of the
// file, and the process that made it (a forked child's inherited claim is
// not its own).
struct HeldStoreLock {
    NameLock* name = nullptr;
    FileLock* file = nullptr;  // null: the database did not exist at the claim
    pid_t owner = 0;
    bool store = false;

    static StoreWriterClaim claim(const fs::path& store_file, bool store) {
        const fs::path database = sqlite_name(store_file);
        refuse_hard_links(database, store_file);
        for (int reads = 1;; ++reads) {
            Attempt attempt = try_claim(store_file, database, store);
            if (attempt.claim) return std::move(*attempt.claim);
            if (attempt.holder != 0 || reads >= kHolderReads) throw StoreInUseError(store_file.string(), attempt.holder);
            std::this_thread::sleep_for(kHolderReadPause);
        }
    }

    static void drop(HeldStoreLock* claim) noexcept {
        Registry& registry = Registry::get();
        {
            const std::lock_guard guard(registry.mutex);
            if (claim->owner == ::getpid()) {
                if (claim->file) release_file(claim->file, claim->store);
                release_name(claim->name, claim->store);
            }
        }
        delete claim;
    }

private:
    // Holds the registry's mutex.
    static void release_name(NameLock* name, bool store) noexcept {
        if (store) name->store_open = false;
        if (--name->claims > 0) return;
        Registry::get().names.erase(name->key);
        ::flock(name->fd, LOCK_UN);
        ::close(name->fd);
        delete name;
    }

    // Holds the registry's mutex. The descriptor stays (see the file
    // comment).
    static void release_file(FileLock* file, bool store) noexcept {
        if (store) file->store_open = false;
        if (--file->claims == 0) unlock_claim_bytes(file->fd);
    }

    static Attempt try_claim(const fs::path& store_file, const fs::path& database, bool store) {
        Attempt attempt;
        const fs::path lock_path = database.string() + ".lock";
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) fail("open", lock_path, errno);
        struct stat lock_file {};
        if (::fstat(fd, &lock_file) != 0) {
            const int error = errno;
            ::close(fd);
            fail("inspect", lock_path, error);
        }
        Registry& registry = Registry::get();
        const std::lock_guard guard(registry.mutex);
        NameLock* name = nullptr;
        if (const auto it = registry.names.find(key_of(lock_file)); it != registry.names.end()) {
            ::close(fd);
            name = it->second;
            if (store && name->store_open) throw StoreInUseError(store_file.string(), ::getpid());
            ++name->claims;
        } else {
            int rc = 0;
            while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
            }
            if (rc != 0) {
                const int error = errno;
                if (error == EWOULDBLOCK) attempt.holder = read_holder(fd);
                ::close(fd);
                if (error != EWOULDBLOCK) fail("lock", lock_path, error);
                return attempt;
            }
            try {
                write_pid(fd, lock_path);
            } catch (...) {
                ::close(fd);
                throw;
            }
            name = new NameLock{key_of(lock_file), fd, 1, false};
            registry.names[name->key] = name;
        }
        try {
            refuse_orphaned_log(database, store_file);
            FileLock* const file = database_file(database, store);
            if (file && file->claims > 0 && store && file->store_open) {
                throw StoreInUseError(store_file.string(), ::getpid());
            }
            auto held = std::make_unique<HeldStoreLock>(HeldStoreLock{name, file, ::getpid(), store});
            if (file && file->claims == 0 && !lock_claim_bytes(*file, database)) {
                attempt.holder = holder_of(*file);
                release_name(name, false);
                return attempt;
            }
            if (store) name->store_open = true;
            if (file) {
                ++file->claims;
                if (store) file->store_open = true;
            }
            attempt.claim = StoreWriterClaim(held.release());
            return attempt;
        } catch (...) {
            release_name(name, false);
            throw;
        }
    }

    // This process's entry of the database file, opened (and created when
    // `create`) on first use; null when the file does not exist and is not
    // to be created. Holds the registry's mutex.
    static FileLock* database_file(const fs::path& database, bool create) {
        std::map<Key, FileLock*>& files = Registry::get().files;
        struct stat named {};
        if (::stat(database.c_str(), &named) == 0) {
            if (const auto it = files.find(key_of(named)); it != files.end()) return it->second;
        } else if (errno != ENOENT) {
            fail("inspect", database, errno);
        } else if (!create) {
            return nullptr;
        }
        const int fd = ::open(database.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
        if (fd < 0) {
            if (errno == ENOENT && !create) return nullptr;
            fail("open", database, errno);
        }
        // From here the descriptor is never closed, even when it is not
        // the one kept: SQLite may hold locks on the file in this process.
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) fail("inspect", database, errno);
        // The name moved to another file between the stat and the open,
        // one that this process already has.
        if (const auto it = files.find(key_of(opened)); it != files.end()) return it->second;
        auto* file = new FileLock{key_of(opened), fd, 0, false};
        files[file->key] = file;
        return file;
    }

    // Takes the claim byte, then publishes this process's pid byte; false
    // when another open file description holds the claim byte.
    static bool lock_claim_bytes(const FileLock& file, const fs::path& database) {
        struct flock claim_byte = byte_range(F_WRLCK, kClaimByte, 1);
        if (ofd_lock(file.fd, F_OFD_SETLK, claim_byte) != 0) {
            if (errno == EAGAIN || errno == EACCES) return false;
            fail("lock", database, errno);
        }
        struct flock pid_byte = byte_range(F_WRLCK, kClaimByte + 1 + ::getpid(), 1);
        if (ofd_lock(file.fd, F_OFD_SETLK, pid_byte) != 0) {
            const int error = errno;
            unlock_claim_bytes(file.fd);
            fail("lock", database, error);
        }
        return true;
    }

    // The pid byte another holder locked; 0 until it has.
    static long holder_of(const FileLock& file) {
        struct flock probe = byte_range(F_WRLCK, kClaimByte + 1, kPidBytes);
        if (ofd_lock(file.fd, F_OFD_GETLK, probe) != 0 || probe.l_type == F_UNLCK) return 0;
        return static_cast<long>(probe.l_start - kClaimByte - 1);
    }
};

StoreWriterClaim claim_for_store(const fs::path& store_file) { return HeldStoreLock::claim(store_file, true); }

}  // namespace detail

StoreWriterClaim StoreWriterClaim::acquire(const std::filesystem::path& store_file) {
    return detail::HeldStoreLock::claim(store_file, false);
}

StoreWriterClaim::StoreWriterClaim(StoreWriterClaim&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

StoreWriterClaim& StoreWriterClaim::operator=(StoreWriterClaim&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

StoreWriterClaim::~StoreWriterClaim() { release(); }

void StoreWriterClaim::release() noexcept {
    if (!lock_) return;
    detail::HeldStoreLock::drop(std::exchange(lock_, nullptr));
}

}  // namespace norvik::trader_core::portfolio::service
