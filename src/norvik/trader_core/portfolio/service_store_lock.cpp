// One writer per store file: StoreWriterClaim and the locks behind it.
//
// The five locks that guard one store file. This is the one list of them;
// the other heads of the store (service.hpp, service_store.cpp,
// service_store_wal_detail.hpp, service_store_wal_locks.hpp) point here.
// A claim (a store object's, for its life, or a program's early one) takes
// the first three; SQLite takes the last two.
//
// 1. The name's lock: an exclusive flock(2) on "<database>.lock".
//    refuses: another process's claim by this name: before the database
//             exists, and after the file that had the name was renamed or
//             deleted (a new database under the name would share the held
//             one's log and shared memory, which SQLite names after it).
//    taken:   at the first claim of the name in the process; once the
//             claim's checks have passed (a store's: once its open has
//             checked the file too, publish_store_claim), the holder's pid
//             is written into the file's first line, and a store's claim
//             writes, as its second line ("file <inode>"), the inode of the
//             database file it opened; a refused claim or open writes
//             nothing into the lock file (a program's claim, whose pid
//             goes in at once, has the text it found put back when its
//             store's open then refuses the file as damaged:
//             withdraw_claim_text). After the text, from
//             kLogRecordsAt on, the store's VFS keeps the record of each log
//             generation as it starts: the file it is written on, by the
//             digest of each page (service_store_log_record.cpp tells why
//             that suffices: a page of that file, at any later moment, is as
//             recorded or one of the log's own frames). A claim keeps the
//             line and the records it finds, and an open by the name
//             refuses a log that is not empty beside a file it cannot tell
//             to fit (refuse_unfitting_log): a copy of the file the log was
//             written on fits whatever its inode; a file copied over it in
//             place, or one handed the dead file's inode by the file system,
//             does not, which no inode (nor birth time) could tell; a log
//             the records hold nothing of (another program started it) is
//             refused too. Where the lock file holds no record at all, the
//             log is taken in only where a check of the file with it passes
//             (the rule: integrity_with_log, service_store_moved.cpp); the
//             inode line is no longer read for it (older code reads it).
//             The lock file belongs with the store: a copy of the store and
//             its log without it opens only where that check passes.
//    dropped: at the last claim's end (LOCK_UN, then the descriptor
//             closes), or when the process ends in any way.
// 2. The database file's lock: an OFD lock on byte kClaimByte of the file
//    itself, and its pid byte, kClaimByte + 1 + the holder's pid.
//    refuses: another process's claim of the file by any name: it follows
//             the file through renames and moves (the inode keeps it); the
//             pid byte names the holder.
//    taken:   at the first claim of the file in the process while the file
//             exists (a store's claim creates it), on the registry's
//             descriptor of the file.
//    dropped: at the last claim's end (one F_UNLCK over both bytes), or
//             when the process ends. The descriptor itself closes, and the
//             file's registry entry goes, once the process holds no claim
//             and no store connection of the file (see lock 4).
// 3. The process's registry of claims (this file).
//    refuses: a second store object of this process on a file or a name a
//             live store object holds, by any name (entries are keyed by
//             device and inode); the kernel's locks cannot, as they are
//             shared by the whole process (1 and 2 are taken once, and
//             shared by every claim of the process).
//    taken:   at every claim, under the registry's mutex.
//    dropped: at that claim's end; an entry goes with its last claim (a
//             file's entry: see 2).
// 4. SQLite's own locks (the default unix VFS): POSIX record locks on the
//    database file (a WAL connection holds a shared one for its whole life;
//    a transaction takes more), and the shared-memory locks on
//    "<database>-shm", among them SQLite's write lock.
//    refuses: a second transaction writing at once (a writer waits up to
//             the busy timeout), and a checkpoint, log restart or log
//             deletion that would pull frames from under a live reader.
//    taken:   by SQLite, at each connection's first read and each
//             transaction.
//    dropped: by SQLite at each transaction's end and the connection's
//             close; and, behind SQLite's back, by the close of ANY
//             descriptor of the database file in this process (POSIX
//             semantics). That is why a registry descriptor (2) stays open
//             while a store connection of its file is open: the store's VFS
//             counts them (note_store_connection_opened).
// 5. The kept read slot (service_store_wal.cpp; its rules in
//    service_store_wal_locks.hpp): a shared lock on one read slot of the
//    shared memory, kept by the store's connection between transactions.
//    refuses: what any reader's slot refuses: a checkpoint's copy past its
//             mark, a log restart.
//    taken:   when SQLite lets a transaction's read slot go, unless
//             another connection's writer or checkpointer was seen at the
//             write lock since a transaction last got it at its first
//             request (none is kept in a forked child, nor where SQLite is
//             not thread-safe).
//    dropped: at the connection's next lock request that needs it, a
//             refused write lock, the idle releaser's look once the store is
//             idle (1-2 ms), the connection's own checkpoint, unmap or close.
//
// Why two kernel locks (1 and 2): the database lock follows the file
// whatever it is called now, so a second writer that reaches it by its new
// name is refused; the name lock covers what the database lock cannot: a
// store that does not exist yet (a program's early claim), and the old name
// of a store renamed while held. The lock file is named after the database
// file as SQLite opens it (the default VFS's full path name of the store's
// path, every symlink followed, in each component, a final one that points
// nowhere yet included). An OFD lock (fcntl F_OFD_SETLK) belongs to the open
// file description, not to the process: a close of another descriptor of
// the file does not drop it, and a forked child's new descriptor conflicts
// with it. kClaimByte sits far above the bytes SQLite's unix VFS locks
// (PENDING_BYTE, 2^30, and the 512 bytes after it). F_OFD_GETLK reports no
// pid for OFD locks: hence the pid byte, released together with the claim
// byte, so that a claimer never sees one without the other.
//
// The database file's descriptor. Closing any descriptor of a file drops
// every POSIX lock this process holds on it, SQLite's own included (then
// another process could checkpoint, or delete, the log under a live
// connection). So the first claim of a database file opens one descriptor
// (O_CLOEXEC), kept in the registry and shared by every claim of the file;
// a claim's end unlocks its bytes, and the descriptor closes only when the
// file has no claim and no store connection left in the process: with no
// connection open, SQLite holds no lock on the file that the close could
// drop (SQLite's own VFS likewise defers a close only while a lock on the
// inode is held). So a long-lived program that opens and closes many stores
// keeps no descriptor of a closed one, and a closed store's deleted files
// free their space. A connection the program opens on a store file itself,
// outside the store (through SQLite's own VFS), is not counted: it must not
// be open when the store's last claim of the file ends, as SQLite's rule for
// any close of a database file behind its back says. Other reads of the
// file use stat(2) by name, never a descriptor of their own, or this
// descriptor: a store's close asks it where its file is now, when the name
// no longer holds it (held_file_place, for service_store_moved.cpp).
//
// A hard link gives the file a second name that SQLite treats as a second
// database (a log and shared memory of its own), which no lock can join: a
// database file with more than one link is refused.
//
// Within a process, claims of one file share its locks (found by the lock
// file's and the database file's device and inode, so that two spellings of
// one path, and an old and a new name of one file, meet). Counts and
// descriptors change only under the registry's mutex, and the lock file and
// the database file are opened under it too: a claim dropped on one thread
// while another thread claims the same file never sees a lock half
// released, a descriptor closing never meets a connection or a claim half
// counted, and a fork (whose handlers hold the mutex) never copies a
// descriptor that the registry does not know. The registry is never
// destroyed: a store held in a static object closes during the process's
// exit, after function-local statics are gone.
//
// fork() without exec: the child inherits the registry's memory and its
// descriptors, and with them the open file descriptions that hold the
// parent's locks (an unlock through them would release the parent's lock).
// The registry's fork handlers hold its mutex across the fork, and in the
// child close every inherited descriptor (safe there: right after fork the
// child holds no POSIX record lock to lose; the parent's locks stay with
// the parent's descriptors, and end with the parent) and forget every entry
// and connection count, so the child claims afresh and is refused, naming
// the parent, while the parent holds the file. A claim or a connection the
// child inherited belongs to the parent: its end in the child touches no
// lock and no count. In the parent a lock is unlocked explicitly before its
// descriptor closes, so that no inherited copy (a child between its fork and
// its exec) keeps it.

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_log_detail.hpp"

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

// The inode of the database file the store's log was last written for, as
// the lock file's second line says ("file <inode>"); none when it says
// nothing usable (a lock file from before the record, or half written).
std::optional<ino_t> read_log_owner(int fd) {
    char text[96] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    const char* line = std::strchr(text, '\n');
    if (line == nullptr || std::strncmp(line + 1, "file ", 5) != 0) return std::nullopt;
    const char* digits = line + 6;
    if (*digits < '0' || *digits > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long inode = std::strtoull(digits, &end, 10);
    if (errno != 0 || *end != '\n') return std::nullopt;
    return static_cast<ino_t>(inode);
}

// Writes this process's pid as the lock file's first line and, when known,
// the log's owner (see read_log_owner) as its second. The log's records
// after the text (service_store_log_record.cpp) stay: where there are any,
// the rest of the text's room is cleared instead of cut away.
void write_lock_text(int fd, const fs::path& path, std::optional<ino_t> log_owner) {
    std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
    if (log_owner) text += "file " + std::to_string(static_cast<unsigned long long>(*log_owner)) + "\n";
    struct stat lock {};
    errno = 0;
    if (::fstat(fd, &lock) != 0) fail("inspect", path, errno);
    const bool records = lock.st_size > static_cast<off_t>(detail::kLogRecordsAt);
    if (records) text.resize(detail::kLogRecordsAt, '\0');
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        (!records && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0)) {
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

// The text part of a lock file (the bytes before detail::kLogRecordsAt, or
// the whole file when it is no longer) and the file's size.
struct FoundText {
    std::string bytes;
    off_t size = 0;
};

std::optional<FoundText> read_found_text(int fd) {
    struct stat lock {};
    if (::fstat(fd, &lock) != 0) return std::nullopt;
    FoundText found;
    found.size = lock.st_size;
    const off_t text = std::min<off_t>(lock.st_size, static_cast<off_t>(detail::kLogRecordsAt));
    found.bytes.resize(static_cast<std::size_t>(text));
    if (!found.bytes.empty() &&
        ::pread(fd, found.bytes.data(), found.bytes.size(), 0) != static_cast<ssize_t>(found.bytes.size())) {
        return std::nullopt;
    }
    return found;
}

// Puts `found` back as the lock file's text: the records after it (there
// are none the claim added) stay.
void put_back_text(int fd, const FoundText& found) {
    if (::pwrite(fd, found.bytes.data(), found.bytes.size(), 0) != static_cast<ssize_t>(found.bytes.size())) return;
    if (found.size <= static_cast<off_t>(detail::kLogRecordsAt)) (void)::ftruncate(fd, found.size);
}

// A descriptor closed with the scope unless released.
class OwnedFd {
public:
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Runs `undo` at the scope's end unless dismissed.
template <class F>
class Undo {
public:
    explicit Undo(F undo) : undo_(std::move(undo)) {}
    ~Undo() {
        if (armed_) undo_();
    }
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;

    void dismiss() noexcept { armed_ = false; }

private:
    F undo_;
    bool armed_ = true;
};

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
    // For the lock file's messages.
    std::string path;
    // A store object holds the name: a second one by this name would open
    // a new database beside the held one's log when the held file was
    // renamed or deleted.
    bool store_open = false;
    // The lock file's text as this process found it, before a program's
    // claim wrote its pid there, until a store's claim publishes its own:
    // what a damaged store's refusal puts back (withdraw_claim_text).
    std::optional<FoundText> found = std::nullopt;
};

// This process's descriptor of one database file (see the file comment),
// and whether it holds the claim byte; gone once the file has no claim and
// no store connection in the process.
struct FileLock {
    Key key;
    int fd = -1;
    int claims = 0;  // claims holding the claim byte; 0: unlocked
    bool store_open = false;
    // Further descriptors of the file, opened when its name moved to it
    // during a claim while a store connection of it was open (closing one
    // then would drop that connection's locks); closed with `fd`.
    std::vector<int> spare;
};

// Never destroyed (see the file comment).
struct Registry {
    std::mutex mutex;
    std::map<Key, NameLock*> names;
    std::map<Key, FileLock*> files;
    // The store connections open in this process on each database file, and
    // those whose file could not be told (which keep every descriptor).
    std::map<Key, int> connections;
    int unplaced_connections = 0;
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

    // Whether a store connection of the file `key` (null: of any file) may
    // hold SQLite locks in this process. Holds the mutex.
    bool connections_open(const Key* key) const {
        if (unplaced_connections > 0) return true;
        return key ? connections.count(*key) > 0 : !connections.empty();
    }

    // Closes and forgets the entry of a file that no claim and no store
    // connection of this process holds any more. Holds the mutex.
    void forget_if_unused(FileLock* file) noexcept {
        if (file->claims > 0 || connections_open(&file->key)) return;
        files.erase(file->key);
        ::close(file->fd);
        for (const int fd : file->spare) ::close(fd);
        delete file;
    }

private:
    static void before_fork() { get().mutex.lock(); }
    static void after_fork_in_parent() { get().mutex.unlock(); }
    // Every entry leaves the registry, its descriptors closed (see the file
    // comment), and stays allocated; the parent's connections are not the
    // child's.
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
            for (const int fd : file->spare) ::close(fd);
            file->spare.clear();
            registry.inherited_files.push_back(file);
        }
        registry.names.clear();
        registry.files.clear();
        registry.connections.clear();
        registry.unplaced_connections = 0;
        registry.mutex.unlock();
    }
};

// A database file's descriptor on its way into the registry: closed with
// the scope unless kept, and then only when no store connection of the file
// (of any file, while the file is not known) is open: otherwise it stays
// open for the process's life, as closing it would drop that connection's
// locks. Holds the registry's mutex.
class DatabaseFd {
public:
    explicit DatabaseFd(int fd) noexcept : fd_(fd) {}
    ~DatabaseFd() {
        if (fd_ >= 0 && !Registry::get().connections_open(known_ ? &key_ : nullptr)) ::close(fd_);
    }
    DatabaseFd(const DatabaseFd&) = delete;
    DatabaseFd& operator=(const DatabaseFd&) = delete;

    int get() const noexcept { return fd_; }
    void identify(const Key& key) noexcept {
        key_ = key;
        known_ = true;
    }
    int keep() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
    Key key_{};
    bool known_ = false;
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

    static StoreWriterClaim claim(const fs::path& store_file, bool store, std::stop_token stop) {
        const fs::path database = sqlite_name(store_file);
        refuse_hard_links(database, store_file);
        for (int reads = 1;; ++reads) {
            Attempt attempt = try_claim(store_file, database, store, stop);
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

    // Holds the registry's mutex.
    static void release_file(FileLock* file, bool store) noexcept {
        if (store) file->store_open = false;
        if (--file->claims > 0) return;
        unlock_claim_bytes(file->fd);
        Registry::get().forget_if_unused(file);
    }

    // Each step that refuses or fails gives back what the attempt took so
    // far, by the guards' ends.
    static Attempt try_claim(const fs::path& store_file, const fs::path& database, bool store,
                             const std::stop_token& stop) {
        Attempt attempt;
        Registry& registry = Registry::get();
        const std::lock_guard guard(registry.mutex);
        NameLock* const name = claim_name(store_file, database, store, attempt.holder);
        if (name == nullptr) return attempt;
        Undo name_back([name] { release_name(name, false); });
        refuse_orphaned_log(database, store_file);
        FileLock* const file = database_file(database, store);
        Undo file_back([file, &registry] {
            if (file) registry.forget_if_unused(file);
        });
        if (file && file->claims > 0 && store && file->store_open) {
            throw StoreInUseError(store_file.string(), ::getpid());
        }
        auto held = std::make_unique<HeldStoreLock>(HeldStoreLock{name, file, ::getpid(), store});
        const bool takes_bytes = file && file->claims == 0;
        if (takes_bytes && !lock_claim_bytes(*file, database)) {
            attempt.holder = holder_of(*file);
            return attempt;
        }
        Undo bytes_back([file, takes_bytes] {
            if (takes_bytes) unlock_claim_bytes(file->fd);
        });
        // With the name's lock and the claim byte no store writes the file
        // or the log at the name; a store connection of this process on the
        // file writes that log itself (this is a further claim of a held
        // store), which is its own.
        if (file && !registry.connections_open(&file->key)) {
            refuse_unfitting_log(database, store_file, name->fd, file->fd, stop);
        }
        // Nothing is written into the lock file until every check passed, so
        // that a refused claim leaves it as it found it: a claim that took
        // the name writes its pid now (the log's owner line kept), a store's
        // claim writes its lines once its open has checked the file too
        // (publish_store_claim).
        if (!store && name->claims == 1) {
            name->found = read_found_text(name->fd);
            write_lock_text(name->fd, name->path, read_log_owner(name->fd));
        }
        bytes_back.dismiss();
        if (store) name->store_open = true;
        if (file) {
            ++file->claims;
            if (store) file->store_open = true;
        }
        name_back.dismiss();
        file_back.dismiss();
        attempt.claim = StoreWriterClaim(held.release());
        return attempt;
    }

    // This process's entry of the name lock, with one more claim counted on
    // it, taken by this call when no claim of the process has it; null when
    // another process holds it (`holder` then names it when it can). Holds
    // the registry's mutex.
    static NameLock* claim_name(const fs::path& store_file, const fs::path& database, bool store, long& holder) {
        const fs::path lock_path = lock_file_of(database.string());
        OwnedFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.get() < 0) fail("open", lock_path, errno);
        struct stat lock_file {};
        if (::fstat(fd.get(), &lock_file) != 0) fail("inspect", lock_path, errno);
        std::map<Key, NameLock*>& names = Registry::get().names;
        // Already held: this descriptor closes, which leaves the entry's
        // flock (it belongs to the entry's open file description).
        if (const auto it = names.find(key_of(lock_file)); it != names.end()) {
            if (store && it->second->store_open) throw StoreInUseError(store_file.string(), ::getpid());
            ++it->second->claims;
            return it->second;
        }
        int rc = 0;
        while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            const int error = errno;
            if (error != EWOULDBLOCK) fail("lock", lock_path, error);
            holder = read_holder(fd.get());
            return nullptr;
        }
        auto name = std::make_unique<NameLock>(NameLock{key_of(lock_file), fd.get(), 1, lock_path.string(), false});
        names.emplace(name->key, name.get());
        fd.release();
        return name.release();
    }

    // This process's entry of the database file, opened (and created when
    // `create`) when it has none; null when the file does not exist and is
    // not to be created. Holds the registry's mutex.
    static FileLock* database_file(const fs::path& database, bool create) {
        Registry& registry = Registry::get();
        struct stat named {};
        if (::stat(database.c_str(), &named) == 0) {
            if (const auto it = registry.files.find(key_of(named)); it != registry.files.end()) return it->second;
        } else if (errno != ENOENT) {
            fail("inspect", database, errno);
        } else if (!create) {
            return nullptr;
        }
        DatabaseFd fd(::open(database.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
        if (fd.get() < 0) {
            if (errno == ENOENT && !create) return nullptr;
            fail("open", database, errno);
        }
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) fail("inspect", database, errno);
        fd.identify(key_of(opened));
        // The name moved to another file between the stat and the open, one
        // that this process already has.
        if (const auto it = registry.files.find(key_of(opened)); it != registry.files.end()) {
            if (registry.connections_open(&it->second->key)) {
                it->second->spare.push_back(fd.get());
                fd.keep();
            }
            return it->second;
        }
        auto file = std::make_unique<FileLock>(FileLock{key_of(opened), fd.get(), 0, false, {}});
        registry.files.emplace(file->key, file.get());
        fd.keep();
        return file.release();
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

public:
    // See publish_store_claim().
    static void publish(const StoreWriterClaim& claim) {
        if (!claim.lock_) return;
        const HeldStoreLock& held = *claim.lock_;
        const std::lock_guard guard(Registry::get().mutex);
        if (held.owner != ::getpid() || !held.file) return;
        // From here on the log at the name is written for this file (the
        // store's connection has it open); the record of the log's owner
        // stays until then.
        write_lock_text(held.name->fd, held.name->path, held.file->key.second);
        held.name->found.reset();
    }

    // See withdraw_claim_text().
    static void withdraw(const StoreWriterClaim& claim) noexcept {
        if (!claim.lock_) return;
        const HeldStoreLock& held = *claim.lock_;
        const std::lock_guard guard(Registry::get().mutex);
        if (held.owner != ::getpid() || !held.name->found) return;
        put_back_text(held.name->fd, *held.name->found);
        held.name->found.reset();
    }

private:
    // The pid byte another holder locked; 0 until it has.
    static long holder_of(const FileLock& file) {
        struct flock probe = byte_range(F_WRLCK, kClaimByte + 1, kPidBytes);
        if (ofd_lock(file.fd, F_OFD_GETLK, probe) != 0 || probe.l_type == F_UNLCK) return 0;
        return static_cast<long>(probe.l_start - kClaimByte - 1);
    }
};

StoreWriterClaim claim_for_store(const fs::path& store_file, std::stop_token stop) {
    return HeldStoreLock::claim(store_file, true, std::move(stop));
}

void publish_store_claim(const StoreWriterClaim& claim) { HeldStoreLock::publish(claim); }

void withdraw_claim_text(const StoreWriterClaim& claim) noexcept { HeldStoreLock::withdraw(claim); }

std::optional<HeldFilePlace> held_file_place(dev_t device, ino_t inode) {
    Registry& registry = Registry::get();
    const std::lock_guard guard(registry.mutex);
    const Key key{device, inode};
    const auto it = registry.files.find(key);
    if (it == registry.files.end()) return std::nullopt;
    struct stat held {};
    if (::fstat(it->second->fd, &held) != 0 || key_of(held) != key) return std::nullopt;
    HeldFilePlace place{held.st_nlink, static_cast<mode_t>(held.st_mode & 0777), std::nullopt};
    if (held.st_nlink == 0) return place;
    const std::string descriptor = "/proc/self/fd/" + std::to_string(it->second->fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(descriptor.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return place;
    target.resize(static_cast<std::size_t>(length));
    // The path may be stale (the file renamed since): it counts only while
    // it names the file.
    struct stat named {};
    if (::stat(target.c_str(), &named) == 0 && key_of(named) == key) place.path = target;
    return place;
}

CountedConnection note_store_connection_opened(const struct stat* file) {
    Registry& registry = Registry::get();
    const std::lock_guard guard(registry.mutex);
    CountedConnection counted;
    counted.counted_in = ::getpid();
    if (file) {
        try {
            ++registry.connections[key_of(*file)];
            counted.device = file->st_dev;
            counted.inode = file->st_ino;
            counted.placed = true;
            return counted;
        } catch (const std::bad_alloc&) {
            // Counted below, as a connection of no known file.
        }
    }
    ++registry.unplaced_connections;
    return counted;
}

void note_store_connection_closed(const CountedConnection& connection) noexcept {
    if (connection.counted_in != ::getpid()) return;
    Registry& registry = Registry::get();
    const std::lock_guard guard(registry.mutex);
    if (connection.placed) {
        const Key key{connection.device, connection.inode};
        const auto it = registry.connections.find(key);
        if (it == registry.connections.end() || --it->second > 0) return;
        registry.connections.erase(it);
        if (const auto file = registry.files.find(key); file != registry.files.end()) {
            registry.forget_if_unused(file->second);
        }
        return;
    }
    if (--registry.unplaced_connections > 0) return;
    std::vector<FileLock*> unclaimed;
    for (const auto& [key, file] : registry.files) {
        if (file->claims == 0) unclaimed.push_back(file);
    }
    for (FileLock* file : unclaimed) registry.forget_if_unused(file);
}

}  // namespace detail

StoreWriterClaim StoreWriterClaim::acquire(const std::filesystem::path& store_file, std::stop_token stop) {
    return detail::HeldStoreLock::claim(store_file, false, std::move(stop));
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
