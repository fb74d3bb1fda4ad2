#pragma once
// norvik.trader_core.portfolio.service: the paper portfolio. The engine keeps
// its paper cash, positions and trades in a PortfolioService; the strategy
// bridge reads a summary and the recent trades from it to build a user
// strategy's context.
//
// PortfolioService is an interface. PortfolioService::open() gives the
// store-backed service (one SQLite file per bot); tests and user code may
// hand in their own. get_summary() and get_trades() are what every service
// must answer; every other operation but the write occasions has a default
// body that throws AttributeError naming it, so a fake overrides only what
// its test needs. A service that wraps another derives from
// ForwardingPortfolioService, which hands on every call it does not change.
//
// Accounting of the store (average cost, buy fees in the basis):
//   BUY q@p fee f on a long or flat position: cash -= q*p + f, qty += q,
//     avg = (old_qty*old_avg + q*p + f) / new_qty, nothing realised.
//   SELL q@p fee f closing a long: cash += q*p - f, realised q*p - f - q*avg,
//     avg unchanged; the position row goes when the quantity reaches 0.
//   Shorts mirror this: avg is the net proceeds per share; a buy that covers
//     realises q*avg - q*p - f.
//   A trade that crosses zero is split: the closing part first, then the
//   opening part, the fee shared by quantity.
// Hence equity = cash + sum(qty * mark) = initial cash + net cash adjustments
// + realised + unrealised, where a position's mark is the last price it was
// revalued at (its average cost before that). Positions written with
// upsert_positions() enter at their given average cost without moving cash.
//
// Rejections are ValueError with one of these texts, and write nothing:
// "Invalid side", "Invalid quantity", "Invalid price", "Invalid fees",
// "Invalid slippage", "Insufficient cash", "Insufficient position",
// "Invalid cash" (a cash value or adjustment that is not finite or leaves
// the money range), "Invalid notional", "Invalid positions value",
// "Invalid equity", "Invalid symbol".
//
// Money range (norvik/core/money.hpp): every figure the store keeps stays
// finite and where a double holds whole paisa (|x| < 2^53 paisa). Every path
// that writes the cash, a position or a trade refuses, whole, a change that
// would leave the cash, a trade's notional (quantity * price), a position's
// value, the positions' total value (each at its mark, else its average
// cost) or the equity (cash + that total) outside it. The store's own
// refusals of figures are InvalidFigureError. A revaluation that would take
// a figure outside the range is not made (see revalue_and_snapshot).
//
// Store failures are norvik::DatabaseError with the SQLite failure nested.
//
// One writer per store file: a file store holds, for its life, a lock on the
// database file itself and one on the file "<store>.lock" beside it (see
// StoreWriterClaim), so a second process that opens the store is refused
// with StoreInUseError before it writes anything, by whatever name it
// reaches the file: through symlinks, and after the file was renamed or
// moved while held. A store file with hard links is refused (RuntimeError
// naming the link count): SQLite treats each name of it as a database of
// its own. Each store keeps the cash and the positions in memory and writes
// figures computed from that copy: two writers would overwrite each other's
// cash. Within one process, too, a second store object on a file that a
// live store object has open is refused (its own pid named): close the
// first (drop every reference to it) before opening the file again. A child
// forked without exec holds none of its parent's claims: its own opens are
// refused while the parent holds the file, naming the parent; it must not
// use or close the parent's store objects (as SQLite rules for every
// connection across a fork). Nor may it use SQLite that other threads of
// the parent were using across the fork (SQLite's rule: the child may hang
// inside SQLite's memory mutex, which the fork copied locked): a child that
// opens stores should exec, or be forked while no other thread of the
// process is inside SQLite. Readers (SQLite connections opened read-only,
// the sqlite3 shell) take no part in the lock and read the store while it
// is held. A held store file should not be renamed, moved, replaced or
// deleted: the running store goes on writing the file it holds and its log
// under the old name, which SQLite leaves unfolded at the close. So the
// store's close, seeing its file no longer under its name, leaves its whole
// book in one file and says so once (a warning on its logger naming that
// file; service_store_moved.cpp tells how):
//   - renamed, or moved within its file system: the file is made whole
//     where it is (a full checkpoint), and the line names where that is
//     (should another connection still read the old log, so that the
//     checkpoint cannot take all of it in, the book is saved as below);
//   - replaced (a copy renamed over it, as sync, backup and restore tools
//     do), deleted, or moved to another file system (a copy and a delete):
//     the file it held has no name left, so the whole book is saved into a
//     new file beside the old name ("<stem>.saved-<UTC time><ext>",
//     replacing nothing), and the line names it and says that the file now
//     at the old name, if any, is not this run's book;
// and in both cases its own log is emptied (a checkpoint that truncates
// it, so that a reader of a copy at the name has nothing of it to fold in)
// and removed with the shared memory at the old name, so that no log is
// left to be applied to another file. Where the book cannot be saved,
// nothing is removed, and the line says where the last fills are (while
// the file it held has a name: in the log, which that file takes in once
// moved back beside it). A store that ends without its close (a killed
// process) leaves the log: an open by the old name is then refused with
// OrphanedStoreLogError while the log is there and the file is missing or
// empty (SQLite would delete a log that sits beside a missing or empty
// database file, and every fill in it with it), or where the lock file's
// record of the log shows another file than the one the log was written
// for, or holds no record of the log, or holds none at all and the file
// with the log taken in fails SQLite's integrity_check (SQLite would apply
// the log to any file), each changing nothing. A move
// to another file system is a copy and a delete: the copy is a new file,
// which another writer may open, while the running store goes on writing
// the deleted one (whose book its close saves beside the old name).
//
// A closed store gives back what it held: its locks and its descriptors of
// the file (once no claim and no store connection of the file is left in
// the process), so a long-lived program may open and close any number of
// stores. The five locks that guard a store file, and when each is taken
// and dropped, are listed at the head of service_store_lock.cpp.
//
// Another writer's lock: a write takes SQLite's write lock, which another
// process (an sqlite3 shell left inside a transaction, a database browser
// with unsaved changes) may hold for as long as it likes. The write then
// waits for it, up to the store's busy timeout of 5 s, and is refused with a
// DatabaseError whose code is SQLITE_BUSY ("database is locked"), having
// written nothing. A caller that writes several times in one stretch of
// work (a trading run's bar close, polling cycle or stop) bounds these waits
// with a write occasion (WriteOccasion below):
//   - outside any occasion a write waits up to the busy timeout;
//   - within an occasion a write waits only while no write of the
//     occasion has been refused busy; after one refusal every further
//     write of it tries once, without waiting, until the occasion ends, so
//     a caller waits for another process's lock at most once per occasion;
//     the next occasion (once no open one saw a refusal) waits again;
//   - an occasion may cap the wait (a time from its beginning, on the
//     store's clock): its writes wait at most until then (a cap of 0: they
//     never wait);
//   - occasions nest: an occasion begun while another is open is part of
//     it, bound by every open occasion's cap and refusals (a refusal counts
//     in every open occasion), so it can only narrow the waits.
// The occasions are the service's, not a thread's: a write from any thread
// while an occasion is open belongs to it. The busy refusal of a fill is
// final: the caller does not place the order (a fill is never tried again
// later), and says so.
//
// Threads: implementations must tolerate calls from several threads at once
// (the engine's revaluation worker reads while the event loop trades). The
// store takes one internal mutex in every operation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/price_map.hpp"

namespace norvik::core {
class Clock;
}
namespace norvik::client {
class PortfolioSyncSession;
}

namespace norvik::trader_core::portfolio::service {

using PriceMap = core::PriceMap;

// The store's refusal of a figure it was handed or would compute: a
// quantity or price that is not a finite number above 0, or a cash, notional,
// position value, positions value or equity that is not finite or leaves the
// money range. Such figures never become good, so a caller may drop what
// carried them; any other ValueError (an empty symbol, a refusal of a
// service of the caller's own) says nothing about the figures. It prints as
// the ValueError it is (kind() "ValueError").
class InvalidFigureError : public ValueError {
public:
    explicit InvalidFigureError(const std::string& message);
    ~InvalidFigureError() override;
};

// A refusal to open a store for writing: another process, or another store
// object of this process, has it open. The message names the store's path
// and the holder's pid: "portfolio store <path> is in use by pid <N>; stop
// it or use another bot id" (pid 0: the holder could not be told, and the
// text says "by another process").
class StoreInUseError : public RuntimeError {
public:
    StoreInUseError(const std::string& path, long pid);
    ~StoreInUseError() override;
    const std::string& path() const noexcept { return path_; }
    // 0 when not known.
    long pid() const noexcept { return pid_; }

private:
    std::string path_;
    long pid_;
};

// A refusal to open a store whose log ("<file>-wal") is not empty where
// the open cannot take that log in whole. Nothing is created, deleted or
// changed: the file, the log and the lock file ("<file>.lock", with its
// records) stay as they were, byte for byte, and no connection folds any of
// the log into the file. <path> is the store's path as given, <log> the
// log's path and <lock> the lock file's. Its state() names the cause, each
// with its own message, which says what each way out does:
// - kMissing / kEmpty: the database file is missing or empty (0 bytes): the
//   file was moved, replaced or deleted while a store held it, and that
//   store ended before its close (a killed process), so the fills since its
//   last checkpoint are in that log, which SQLite would delete on opening an
//   empty database beside it. "portfolio store <path> is missing but its
//   log <log> is not empty: " ("is empty" for a file of 0 bytes), then:
//   moving back the very file that store held (renamed, or moved within its
//   file system), or putting there a copy of it taken after the run's last
//   checkpoint (a backup, a sync, a move to another file system), recovers
//   every fill, the next open taking the log in, and any other file is
//   refused likewise; moving the log away starts a new store, and the log
//   alone holds no store that can be opened.
// - kAnotherFile: the lock file records, by content, the file each log
//   generation of the store is written on (see service_store_lock.cpp), and
//   its record of this log shows the file at the name is not that file,
//   nor a copy of it taken after the run's last checkpoint (a backup older
//   than the log put back after a crash, a file changed elsewhere, the copy
//   a held file was replaced with): SQLite would apply the log to it, which
//   makes a malformed store, or silently a mix of two books. "portfolio
//   store <path> is not the file its log <log> was written for, and the log
//   is not empty: ", then putting back the very file (as above) and moving
//   the log away (the file opens as it is, without the log's fills). A file
//   that fits opens with every fill, whatever its inode.
// - kUnrecordedLog: the lock file holds records, but none of this log (a
//   log another program writing the store started, a record lost or
//   damaged, a lock file older than the log), so the open cannot tell
//   which file the log was written on. "portfolio store <path> is beside a
//   log <log> that is not empty and that its lock file <lock> holds no
//   record of: ", then: where the file is the very one the run held,
//   moving the lock file aside recovers every fill (the next open then
//   checks the file with the log, as for kFailsCheck, and takes the log in
//   where that passes); moving the log away opens the file as it is.
// - kFailsCheck: the lock file holds no record at all (it was missing, cut
//   to its text lines, or its records dropped when one could not be
//   written), so the open checked the file with the log taken in (SQLite's
//   integrity_check through a connection that folds nothing into the file)
//   and it failed: the file is not the one the log was written on, or is
//   damaged. "portfolio store <path> with its log <log> taken in fails
//   SQLite's integrity_check (<finding>), and its lock file <lock> holds no
//   record of the file that log was written on: ", then putting back the
//   very file (the next open checks it likewise) and moving the log away.
//   finding() holds the check's first finding.
// - kAnotherFileBesideOpenStore: another program kept the store open across
//   the end of the run that wrote the log (its shared memory "<file>-shm"
//   is in use), so SQLite keeps that program's index of the log and reads
//   from the file every page whose latest frame the index marks as copied
//   into it, and the file does not hold those pages as copied (a backup put
//   back while a reader stayed open): SQLite would read a mix of two books.
//   "portfolio store <path> is not the file its log <log> was written for,
//   and the log is not empty: another program still has the store open ",
//   then putting back the very file, or a copy of it taken after the
//   store's last checkpoint, and doing so before that program closes (the
//   last program to close folds the log into the file unless it only
//   reads); the very file opens beside that program as without it. Where
//   that file is gone (a backup copied over it, as cp does): closing that
//   program, then putting the backup back again and starting (its close
//   folds the log into whatever file is at the name, which then holds a mix
//   of two books or a damaged store; the backup put back after it opens as
//   it is, or is judged beside the log where a program that only reads left
//   it).
// - kKeptChanging: the open judged the file by the lock file's records
//   again and again, and the log, its shared memory or the file changed
//   under every try (another program checkpointing the store, or writing
//   it through plain SQLite, all the while), so it never saw one state of
//   them and cannot tell which file the log was written on: nothing says
//   the file is another, and the log still holds its fills. "portfolio
//   store <path> and its log <log> kept changing while the start judged
//   whether the log was written for this file: ", then not moving the log
//   away, and starting again once that program has closed the store (or
//   stopped changing it: the start then judges the files as they are).
class OrphanedStoreLogError : public RuntimeError {
public:
    // What the name holds beside the log.
    enum class FileState {
        kMissing,
        kEmpty,
        kAnotherFile,
        kUnrecordedLog,
        kFailsCheck,
        kAnotherFileBesideOpenStore,
        kKeptChanging,
    };
    // `finding`: kFailsCheck's first finding (else empty).
    OrphanedStoreLogError(const std::string& path, const std::string& log_path, FileState state,
                          const std::string& finding = {});
    OrphanedStoreLogError(const std::string& path, const std::string& log_path, bool file_missing);
    ~OrphanedStoreLogError() override;
    const std::string& path() const noexcept { return path_; }
    const std::string& log_path() const noexcept { return log_path_; }
    FileState state() const noexcept { return state_; }
    const std::string& finding() const noexcept { return finding_; }

private:
    std::string path_;
    std::string log_path_;
    FileState state_ = FileState::kMissing;
    std::string finding_;
};

// A refusal to open a store whose file fails SQLite's quick_check (a
// damaged file: pages or indexes that do not hold together), which the open
// runs before it reads anything else: nothing is written to it, and nothing
// trades on it; the connection that checked it folds nothing of the log
// into the file at its close and leaves a log and shared memory it found
// (empty ones too), and the text a program's claim wrote into the lock
// file is put back, so the file, its log and the lock file stay as they
// were. The message: "portfolio store <path> is damaged (SQLite's
// quick_check: <its first finding>), so nothing may trade on it: stop, move
// it away and put a sound copy of the book at <path> (a backup, or a book
// saved beside it), or move it away alone to start a new store there";
// where a log that is not empty is beside it (`log_path`), "move it away
// with its log <log> (both as they were: the check folded nothing in)" and
// "or move both away to start a new store there" instead.
class DamagedStoreError : public RuntimeError {
public:
    DamagedStoreError(const std::string& path, const std::string& finding, const std::string& log_path = {});
    ~DamagedStoreError() override;
    const std::string& path() const noexcept { return path_; }
    const std::string& finding() const noexcept { return finding_; }

private:
    std::string path_;
    std::string finding_;
};

namespace detail {
struct HeldStoreLock;
}

// This process's claim to be the one writer of a store file. The first claim
// of a file in the process takes two locks (service_store_lock.cpp tells
// why each): an open-file-description lock on a byte of the database file
// far above those SQLite locks, which follows the file through renames and
// moves, taken when the file exists (a store's claim creates it); and an
// exclusive flock(2) on "<file>.lock" (created when missing, never
// removed: with one inode under the name for good, a start can never lock
// a file that is no longer the one others lock), which holds the name even
// before the file exists. The process's pid is published with each, for a
// refused claimer to name. The kernel drops both when the process ends in
// any way, so a killed writer never leaves its store locked. <file> is the
// name SQLite opens: the path with every symlink followed, in each
// component, a final one that points nowhere yet included (as SQLite's own
// VFS names a database). Further claims of the same file in the process
// (by the same name or, once the file exists, any other) share those
// locks, which go when the last of them does; the process's descriptor of
// the database file closes once no claim and no store connection of the
// file is left (closing it while a connection is open would drop SQLite's
// own locks on the file). A store opened with
// PortfolioService::open() holds a claim for its life; a program may take
// one earlier, to be refused before it does anything else (norvik-paper
// does, before it connects to anything).
//
// fork() without exec: the child holds none of the parent's claims. Its
// own claims of a file the parent holds are refused naming the parent, and
// a claim object it inherited releases nothing when it is dropped there
// (the parent's locks stay the parent's).
//
// acquire() needs the file's folder to exist. Claims may be taken and
// dropped from any thread.
class StoreWriterClaim {
public:
    // No claim.
    StoreWriterClaim() = default;
    // StoreInUseError when another process holds the file's lock (the
    // message names `store_file` as given); RuntimeError when the file
    // exists with more than one hard link; OrphanedStoreLogError when the
    // file is missing or empty, or cannot be told to be the file the log was
    // written for (see OrphanedStoreLogError), beside a log that is not
    // empty (checked once the name's lock is this process's: no other
    // process writes that log), changing nothing;
    // OSError when the path cannot be resolved or the lock file or the
    // database cannot be opened, locked or written. Where the lock file
    // holds no record at all, the claim checks the file with its log
    // (SQLite's integrity_check, a read of the whole file, said in one line
    // first); a stop requested through `stop` ends that check with a line
    // and a cancellation (boost::system::system_error, operation_aborted),
    // changing nothing.
    static StoreWriterClaim acquire(const std::filesystem::path& store_file, std::stop_token stop = {});

    StoreWriterClaim(StoreWriterClaim&& other) noexcept;
    StoreWriterClaim& operator=(StoreWriterClaim&& other) noexcept;
    StoreWriterClaim(const StoreWriterClaim&) = delete;
    StoreWriterClaim& operator=(const StoreWriterClaim&) = delete;
    ~StoreWriterClaim();

    bool held() const noexcept { return lock_ != nullptr; }

private:
    friend struct detail::HeldStoreLock;
    explicit StoreWriterClaim(detail::HeldStoreLock* lock) noexcept : lock_(lock) {}
    void release() noexcept;

    detail::HeldStoreLock* lock_ = nullptr;
};

// The UTC time in the names of saved books (below) and of the other files
// kept beside a record (the engine's start keeps an account file it cannot
// read aside so): YYYYMMDDTHHMMSSZ, as DateTime::strftime writes it.
constexpr const char* kSavedBookTimeFormat = "%Y%m%dT%H%M%SZ";

// The books a store's close saved beside `store_file` when the store's file
// lost its name while held (see above): the files of its folder named
// "<stem>.saved-<UTC time>[-<n>]<extension>", <UTC time> as
// kSavedBookTimeFormat gives it, sorted by name; none when the folder cannot be listed.
// A file of that name with its own lock file beside it ("<file>.lock") is
// not listed: it is a store opened by that name (another bot's, whose id has
// that form), which a close never makes a saved book.
std::vector<std::filesystem::path> saved_books_beside(const std::filesystem::path& store_file);

// How many closes in this process of a store whose file lost its name while
// held (see above) could not leave the whole book in one file (the disk
// full, the folder gone): their line says where the last fills are. A
// program that tells its caller whether its books were saved reads it
// before and after its stores close (norvik-paper's exit status). Safe from
// any thread.
std::uint64_t unsaved_moved_store_closes() noexcept;

// A write of a file store that takes SQLite's write lock on the thread
// `thread` at this moment: the store's file as its db_url names it and when
// its wait for another connection's lock (see "Another writer's lock"
// above) gives up. A write
// takes a free lock at once, so one seen here for long waits for another
// program's lock. For a watch on another thread that tells a user what a
// held thread waits for (a blocking run's stop watch); none where that
// thread takes no store's write lock now. Safe from any thread.
struct WriteLockWait {
    std::string store_file;
    std::chrono::steady_clock::time_point gives_up;
};
std::optional<WriteLockWait> write_lock_wait_on(std::thread::id thread);

// One summary of the portfolio. Built with designated initialisers; the
// fields are in the order the engine builds summaries.
struct PortfolioSummary {
    double cash = 0.0;
    // Position rows: JSON objects with at least "symbol", "qty" (negative when
    // short) and "avg_cost" (a reader supplies 0.0 when it is missing). The
    // values are kept as the service carries them. The store's rows hold, in
    // this order: symbol, qty (an integer when whole, else a real), avg_cost,
    // last_price (the mark used, null when none), market_value,
    // unrealized_pnl.
    core::json::Json positions = core::json::Json::array();
    double unrealized_pnl = 0.0;
    double realized_pnl = 0.0;
    // Cash plus the positions at their latest marks.
    double equity = 0.0;
    // When the figures were last brought up to date; none when never.
    std::optional<core::DateTime> last_updated = {};
};

// One recorded trade. `cost` is quantity * price, fees excluded.
struct Trade {
    std::int64_t id = 0;
    core::DateTime ts = {};
    std::string symbol = {};
    std::string side = {};  // "BUY" or "SELL"
    double quantity = 0.0;
    double price = 0.0;
    double cost = 0.0;
    double pnl_realized = 0.0;
    double fees = 0.0;
    double slippage_bps = 0.0;
    std::string source = {};  // "paper" for record_trade, "backend" for buy/sell
    // The id of the store that recorded the trade (store_id()), which a trade
    // report carries beside the trade id: trade ids start at 1 in every
    // store, so only the pair names one trade of a bot. None for a trade the
    // store recorded before it had an id (its reports went out by trade id
    // alone, and must keep doing so to be recognised) and for services
    // without one.
    std::optional<std::string> store_id = {};

    // The row get_trades() gives: id, ts (ISO text), symbol, side, quantity
    // (an integer when whole, else a real), price, cost, fees, slippage_bps,
    // pnl_realized, source.
    core::json::Json to_json() const;
};

// The fill record_trade() applies.
struct TradeRequest {
    core::DateTime ts = {};
    std::string symbol = {};
    std::string side = {};  // "BUY" or "SELL" (ASCII case ignored)
    double quantity = 0.0;
    double price = 0.0;
    double fees = 0.0;
    double slippage_bps = 0.0;
};

// What calculate_affordable_quantity() weighs.
struct AffordabilityQuery {
    double price = 0.0;
    double fees_per_share = 0.0;
    double fees_pct_notional = 0.0;  // a fraction of the notional (0.001 = 0.1 %)
    double slippage_bps = 0.0;
    double available_cash = 0.0;
};

// The identity of a backend execution, so that it is applied once across
// restarts. Without an id the execution is always applied.
struct BackendExecution {
    std::optional<std::string> execution_id = {};
    // When the backend executed it; the trade's time (now when none).
    std::optional<core::DateTime> executed_at = {};
    // The cash already holds this execution (a cash figure the backend sent
    // after it): only the holding moves.
    bool cash_settled = false;
};

// One stored position row.
struct Position {
    std::string symbol = {};
    double quantity = 0.0;
    double avg_cost = 0.0;
};

struct EquityPoint {
    core::DateTime ts = {};
    double equity = 0.0;
    double cash = 0.0;
    double positions_value = 0.0;
};

// One equity point as stored, with its row id: ids grow with every point
// stored, so a reader that keeps the last id it saw reads only newer points.
struct StoredEquityPoint {
    std::int64_t id = 0;
    EquityPoint point = {};
};

// One consistent read for the metrics (all parts taken under one lock).
struct MetricsSnapshot {
    PortfolioSummary summary = {};  // valued at the given prices
    std::vector<EquityPoint> equity_curve = {};   // the latest revaluations, oldest first
    std::vector<EquityPoint> daily_closes = {};   // the last point of each date (the revaluation time's own date), oldest first
    std::vector<Trade> trades = {};               // the latest trades, oldest first
    std::int64_t winning_trades = 0;         // all trades with pnl_realized > 0
    std::int64_t losing_trades = 0;          // all trades with pnl_realized < 0
    double initial_cash = 0.0;
};

// The keywords of the store: PortfolioService(initial_cash=, allow_short=,
// db_url=[, api_client=, bot_id=]).
struct PortfolioServiceOptions {
    // Used when the store is created; an existing store keeps its own. It
    // must be finite and within the money range ("Invalid cash").
    double initial_cash = 1'000'000.0;
    bool allow_short = false;
    // "sqlite:///<path>" (a relative or, with a fourth "/", absolute path,
    // taken as a plain file name: never as an SQLite URI, so "?" adds no
    // option), or "sqlite:///:memory:" / ":memory:" for a store that lives
    // in memory. Anything else is ValueError "Unsupported db_url: <url>". The
    // file's folder must exist.
    std::string db_url = {};
    // The backend session for portfolio synchronisation; kept, never used for
    // a request.
    std::shared_ptr<client::PortfolioSyncSession> api_client = {};
    // Must be a safe path component when given (ValueError otherwise).
    std::optional<std::string> bot_id = {};
    // The time of cash events and backend executions without a time; null:
    // core::default_clock().
    std::shared_ptr<core::Clock> clock = {};
    // The longest the open itself waits for another connection's lock (a new
    // store, or one whose tables must be brought up to date, writes to
    // open); none: the busy timeout. No write occasion can narrow the open's
    // wait, as there is no store to hold one before it; the store's writes
    // after the open wait as the file comment says.
    std::optional<core::Duration> open_lock_wait = {};
    // Ends the open's check of a log beside a lock file with no record (a
    // read of the whole file, some seconds on a large store) when a stop is
    // requested: the open then throws a cancellation
    // (boost::system::system_error, operation_aborted) after one line,
    // having changed nothing. A run hands in its stop request's token.
    std::stop_token stop = {};
};

// A new virtual goes into ForwardingPortfolioService too (a decorator that
// does not hand it on answers with the default), and into the table of
// EveryVirtualTheDecoratorLeavesReachesTheWrappedServiceWithItsAnswer
// (tests/trader_core/portfolio/service_forwarding_test.cpp).
class PortfolioService {
public:
    virtual ~PortfolioService();

    // Opens (creating when missing) the SQLite store of `options.db_url`.
    // Errors (a bad URL, an unsafe bot id, a store that cannot be opened)
    // propagate; a file store that another writer has open is
    // StoreInUseError, before anything is written (see the file comment).
    // A file store whose database file is missing or empty beside a log
    // that is not, or cannot be told to be the file that log was written on,
    // is OrphanedStoreLogError, before anything is created, deleted or
    // changed. A file that fails SQLite's quick_check is DamagedStoreError,
    // before anything is written or folded in. Either refusal leaves the
    // file, its log and its lock file as they were.
    // Opening a store whose schema is current only reads it, so it opens
    // while another process holds the file's write lock; a new store, or one
    // whose tables must be brought up to date, writes, and beside such a lock
    // is refused busy (DatabaseError, SQLITE_BUSY) after the busy timeout (or
    // options.open_lock_wait), having written nothing.
    static std::shared_ptr<PortfolioService> open(PortfolioServiceOptions options);

    // The current summary; reflects every fill, adjustment and revaluation
    // made before.
    virtual PortfolioSummary get_summary() = 0;

    // The latest trades, at most `limit` of them: a JSON array of trade
    // objects, whose form and order the service chooses (readers hand them on
    // unchanged). The store gives Trade::to_json() rows, oldest first.
    virtual core::json::Json get_trades(std::int64_t limit = 100) = 0;

    // The summary with held symbols found in `prices` valued at that price
    // (prices that are not finite or not above 0 are passed over); the others
    // at their mark, else their average cost.
    virtual PortfolioSummary get_summary(const PriceMap& prices);

    // Applies one fill and returns it as recorded; a rejection is a
    // ValueError (see the file comment) and writes nothing.
    virtual Trade record_trade(const TradeRequest& request);

    // The whole shares `available_cash` buys: per-share cost = price * (1 +
    // max(slippage_bps, 0) / 10000) * (1 + fees_pct_notional) +
    // fees_per_share; floor((available_cash - 1e-9) / cost). 0 when the
    // price, the cost or the cash is not above 0 or not finite.
    virtual std::int64_t calculate_affordable_quantity(const AffordabilityQuery& query);

    // Marks every held symbol that has a finite price above 0 in `prices`;
    // other prices and symbols not held are passed over. Appends one point to
    // the equity curve; points at least one second apart are also stored.
    // The store: when the marks would take a position's value, the positions'
    // value or the equity outside the money range, nothing moves (no mark,
    // no point, the summary keeps its figures) and the first such
    // revaluation of the store's life logs one warning naming the symbol and
    // mark of the largest position value; nothing is raised.
    virtual void revalue_and_snapshot(const core::DateTime& ts, const PriceMap& prices);

    // Apply a backend execution: no fee, no cash or holding check, real
    // quantities allowed, recorded with source "backend"; the cash moves by
    // the notional unless the execution is cash_settled. Returns false,
    // changing nothing, when its execution id was applied before (the id is
    // stored in the same transaction as the trade). The store refuses with
    // InvalidFigureError a quantity or price not above 0 or not finite and a
    // fill that would leave a figure outside the money range ("Invalid
    // cash" first, then "Invalid notional", "Invalid positions value",
    // "Invalid equity"); an empty symbol is ValueError "Invalid symbol".
    virtual bool buy(const std::string& symbol, double quantity, double price, const BackendExecution& execution = {});
    virtual bool sell(const std::string& symbol, double quantity, double price, const BackendExecution& execution = {});
    // The greatest executed_at among the applied execution ids (UTC); none
    // when none was recorded.
    virtual std::optional<core::DateTime> last_execution_time();

    // Cash becomes `new_cash` / grows by `delta`; positions untouched; each
    // call stores a cash event. ValueError "Invalid cash" when not finite
    // or outside the money range (the delta itself too), "Invalid equity"
    // when the equity it leaves is.
    virtual void overwrite_cash(double new_cash);
    virtual void apply_cash_adjustment(double delta);
    // Cash becomes `new_cash`, the backend's figure as of `as_of`: every
    // execution up to that time is in it. The time is kept with the cash (in
    // the same transaction; an earlier time than the kept one leaves it) and
    // read back by cash_as_of(), also after a restart. A cash event is
    // stored only when the cash changes. Refused as overwrite_cash()
    // refuses. The base class overwrites the cash and keeps no time.
    virtual void settle_cash(double new_cash, const core::DateTime& as_of);
    // The latest time settle_cash() kept (UTC); none before the first.
    virtual std::optional<core::DateTime> cash_as_of();

    // The cash the store was created with (the bot's starting capital, from
    // which its returns count), or the figure reset_cash() or
    // restate_capital() last set.
    virtual double initial_cash();
    // Cash and initial cash both become `cash`, in one write that stores a
    // cash event ("reset", whose amount keeps the initial cash plus the cash
    // events and the trades equal to the cash): a paper account whose cash
    // starts afresh, so that the new cash is not counted as a return. For a
    // store holding no book (no trade, no position); positions and trades
    // are untouched. Refused as overwrite_cash() refuses.
    virtual void reset_cash(double cash);
    // Cash becomes `cash` and initial cash `initial_cash`, in one write that
    // stores one cash event ("capital", whose amount, the cash's change less
    // the initial cash's, keeps the initial cash plus the cash events and the
    // trades equal to the cash): money put into or taken out of the account
    // beside the capital it counts returns from, so that it is not counted
    // as a return. Unlike reset_cash(), for a store holding a book too;
    // positions and trades are untouched. Refused as overwrite_cash()
    // refuses (`initial_cash` as "Invalid cash" too), writing nothing.
    virtual void restate_capital(double cash, double initial_cash);
    // The log this store's open took in, as the store's lines name it
    // ("<store>-wal"): a log that a connection left beside the file when it
    // ended without closing the store (a killed run), holding a commit, with
    // no other program having the store open. SQLite takes such a log into
    // whatever file is at the store's name, a backup put back there too, so
    // the book holds that log's fills. None where the open took no log in
    // (none there, an empty one, one without a commit, one another program
    // has open) and from a store in memory; the base class: none.
    virtual std::optional<std::string> log_taken_in_at_open();

    // The number of trades ever recorded.
    virtual std::int64_t trade_count();

    // The stored row of `symbol`, or none.
    virtual std::optional<Position> get_position(const std::string& symbol);
    // Adds or replaces the rows in one transaction (quantity 0 removes the
    // row); cash is not touched. ValueError for a non-finite value or an
    // empty symbol, and for a book whose positions' value or equity would
    // leave the money range, before anything is written.
    virtual void upsert_positions(const std::vector<Position>& rows);

    // Summary at `prices`, the latest `max_points` curve points, the daily
    // closes and the latest trades, read under one lock.
    virtual MetricsSnapshot metrics_snapshot(const PriceMap& prices, std::size_t max_points = 500);

    // Read-only views of the stored equity points (those revalue_and_snapshot()
    // stored, at least a second apart): the points with an id above
    // `after_id`, oldest first, at most `limit` of them; and the id of the
    // latest stored point, 0 when there is none. They write nothing, so a
    // reader may page through a long run while the engine trades (each call
    // holds the store for its own page only).
    virtual std::vector<StoredEquityPoint> stored_equity_points(std::int64_t after_id, std::size_t limit);
    virtual std::int64_t last_stored_equity_point_id();

    // The engine calls this after each successful account-file save with the
    // last trade id the save covered and the save's own mark (a text no
    // other save of the bot shares where its clock moves between saves: the
    // file's last_update),
    // both kept in one write; has_trades_after_account_save()
    // then tells whether the store holds later trades (the store is newer
    // than the file), and account_save_mark() which save of the file the
    // store last recorded, so that a start can tell the file this store
    // last saved from any other (an older one put back, another store's).
    // Without any mark has_trades_after_account_save() is true as soon as
    // there is a trade. An empty `save_mark` records the trade id alone and
    // drops the kept mark (a store keeping no mark answers none). A store
    // that keeps no marks at all (this base) answers none.
    virtual void mark_account_saved(std::int64_t trade_id, const std::string& save_mark);
    void mark_account_saved(std::int64_t trade_id) { mark_account_saved(trade_id, std::string()); }
    virtual bool has_trades_after_account_save();
    virtual std::optional<std::string> account_save_mark();
    // The id of the latest trade, 0 when there is none.
    virtual std::int64_t last_trade_id();

    // Trade reports the backend acknowledged (a 2xx answer), kept so that a
    // restart re-sends only the others. mark_trade_reported() stores the
    // mark of a trade id (a second mark changes nothing); unreported_trades()
    // gives the trades record_trade() recorded (source "paper") that carry
    // no mark, oldest first, at most `limit`. Trades from the backend
    // (buy/sell) are never reported back.
    virtual void mark_trade_reported(std::int64_t trade_id);
    virtual std::vector<Trade> unreported_trades(std::size_t limit);

    // The store's own id: a random version-4 UUID in text form, drawn when
    // the store is created (or, for a store created without one, when it is
    // first opened) and kept in the store for its life, so that the trades
    // of two stores of one bot (a removed and recreated store, a copy run
    // from another folder) are never taken for each other.
    virtual std::string store_id();

    // The options the service was opened with.
    virtual std::shared_ptr<client::PortfolioSyncSession> api_client();
    virtual std::optional<std::string> bot_id();

    // Write occasions (see the file comment); callers use WriteOccasion.
    // begin_write_occasion() opens one, its waits capped at `max_wait` from
    // now when given (a negative cap counts as 0), and returns its id (never
    // 0 from a service that keeps occasions); end_write_occasion() ends the occasion of that id, wherever it is
    // among the open ones (an id not open, 0 included, changes nothing). The
    // base class keeps no occasions: begin returns 0, end does nothing, and
    // its writes wait as the service chooses.
    virtual std::uint64_t begin_write_occasion(std::optional<core::Duration> max_wait);
    virtual void end_write_occasion(std::uint64_t id) noexcept;

protected:
    PortfolioService() = default;
    PortfolioService(const PortfolioService&) = default;
    PortfolioService& operator=(const PortfolioService&) = default;
};

// A service that hands every call on to another (as LevelDB's EnvWrapper
// does for its Env): the base of every decorator of a service. A decorator
// derives from it and overrides only what it changes; every other virtual,
// the write occasions included, reaches the wrapped service. A decorator
// written on PortfolioService itself would answer each operation it forgot
// with the base's default, which for the occasions is silently nothing: its
// writes would then wait the whole busy timeout each, in every occasion.
//
// A decorator that overrides one get_summary() overload hides the other
// from callers holding the decorator's own type (C++ name hiding; through
// a PortfolioService both are reached): add `using
// ForwardingPortfolioService::get_summary;` to keep it visible.
//
// The wrapped service is kept alive by the wrapper and must not be null
// (ValueError). Safe from the threads the wrapped service is safe from.
class ForwardingPortfolioService : public PortfolioService {
public:
    explicit ForwardingPortfolioService(std::shared_ptr<PortfolioService> wrapped);
    ~ForwardingPortfolioService() override;

    // The service every call goes to.
    const std::shared_ptr<PortfolioService>& wrapped() const noexcept { return wrapped_; }

    PortfolioSummary get_summary() override;
    core::json::Json get_trades(std::int64_t limit = 100) override;
    PortfolioSummary get_summary(const PriceMap& prices) override;
    Trade record_trade(const TradeRequest& request) override;
    std::int64_t calculate_affordable_quantity(const AffordabilityQuery& query) override;
    void revalue_and_snapshot(const core::DateTime& ts, const PriceMap& prices) override;
    bool buy(const std::string& symbol, double quantity, double price, const BackendExecution& execution = {}) override;
    bool sell(const std::string& symbol, double quantity, double price,
              const BackendExecution& execution = {}) override;
    std::optional<core::DateTime> last_execution_time() override;
    void overwrite_cash(double new_cash) override;
    void apply_cash_adjustment(double delta) override;
    void settle_cash(double new_cash, const core::DateTime& as_of) override;
    std::optional<core::DateTime> cash_as_of() override;
    double initial_cash() override;
    void reset_cash(double cash) override;
    void restate_capital(double cash, double initial_cash) override;
    std::optional<std::string> log_taken_in_at_open() override;
    std::int64_t trade_count() override;
    std::optional<Position> get_position(const std::string& symbol) override;
    void upsert_positions(const std::vector<Position>& rows) override;
    MetricsSnapshot metrics_snapshot(const PriceMap& prices, std::size_t max_points = 500) override;
    std::vector<StoredEquityPoint> stored_equity_points(std::int64_t after_id, std::size_t limit) override;
    std::int64_t last_stored_equity_point_id() override;
    using PortfolioService::mark_account_saved;
    void mark_account_saved(std::int64_t trade_id, const std::string& save_mark) override;
    bool has_trades_after_account_save() override;
    std::optional<std::string> account_save_mark() override;
    std::int64_t last_trade_id() override;
    void mark_trade_reported(std::int64_t trade_id) override;
    std::vector<Trade> unreported_trades(std::size_t limit) override;
    std::string store_id() override;
    std::shared_ptr<client::PortfolioSyncSession> api_client() override;
    std::optional<std::string> bot_id() override;
    std::uint64_t begin_write_occasion(std::optional<core::Duration> max_wait) override;
    void end_write_occasion(std::uint64_t id) noexcept override;

private:
    std::shared_ptr<PortfolioService> wrapped_;
};

// A write occasion for its scope: begun on construction, ended on
// destruction (see the file comment). The service is kept alive by the
// occasion; a null service gives no occasion. Not copyable or movable: an
// occasion is one scope; hold it in a std::optional to end it early or to
// keep it across calls.
class WriteOccasion {
public:
    explicit WriteOccasion(std::shared_ptr<PortfolioService> service,
                           std::optional<core::Duration> max_wait = std::nullopt);
    ~WriteOccasion();
    WriteOccasion(const WriteOccasion&) = delete;
    WriteOccasion& operator=(const WriteOccasion&) = delete;

private:
    std::shared_ptr<PortfolioService> service_;
    std::uint64_t id_ = 0;
};

}  // namespace norvik::trader_core::portfolio::service
