#pragma once
// Internal to norvik.trader_core.portfolio.service: the accounting rules and
// the SQLite store behind PortfolioService::open(). Not installed for users.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "norvik/trader_core/portfolio/service.hpp"

struct sqlite3;
struct sqlite3_file;

namespace SQLite {
class Database;
}

namespace norvik::trader_core::portfolio::service::detail {

// A signed holding: quantity below 0 is short; avg is per share.
struct Holding {
    double qty = 0.0;
    double avg = 0.0;
};

struct FillEffect {
    Holding after;
    double cash_delta = 0.0;
    double realized = 0.0;
};

// The effect of one fill on a holding (average cost, fees in the basis, a
// fill across zero split pro rata). `quantity` > 0, `price` > 0, `fees` >= 0.
FillEffect apply_fill(const Holding& holding, bool is_buy, double quantity, double price, double fees);

// What a db_url names: a file path, or memory.
struct StoreLocation {
    bool in_memory = false;
    std::string path;  // the name handed to SQLite (never a URI)
};
// ValueError "Unsupported db_url: <url>" for anything but the accepted forms.
StoreLocation parse_db_url(const std::string& db_url);

// A quantity as JSON: an integer when whole (and exactly representable),
// else a real.
core::json::Json quantity_json(double quantity);

// Appends to `summary` the row of one position valued at `mark` (its average
// cost when none): symbol, qty, avg_cost, last_price, market_value,
// unrealized_pnl; adds its value and P&L to the summary's running totals
// `positions_value` and `unrealized`. The rows of every summary the
// services give.
void append_position_row(PortfolioSummary& summary, const std::string& symbol, double qty, double avg,
                         const std::optional<double>& mark, double& positions_value, double& unrealized);

// The price of `symbol` in `prices` when it is finite and above 0.
std::optional<double> usable_price(const PriceMap& prices, const std::string& symbol);

// The summary of a book: `cash`, `realized` and one row per held position
// (`positions` maps a symbol to a value with qty, avg and an optional mark),
// each marked at its usable price in `prices` when given, else at its own
// mark (its average cost without one); equity = cash + the positions' value.
template <class Positions>
PortfolioSummary summarize(double cash, double realized, const std::optional<core::DateTime>& last_updated,
                           const Positions& positions, const PriceMap* prices) {
    PortfolioSummary summary;
    summary.cash = cash;
    summary.realized_pnl = realized;
    summary.last_updated = last_updated;
    double positions_value = 0.0;
    double unrealized = 0.0;
    for (const auto& [symbol, held] : positions) {
        std::optional<double> mark = held.mark;
        if (prices) {
            if (const std::optional<double> price = usable_price(*prices, symbol)) mark = price;
        }
        append_position_row(summary, symbol, held.qty, held.avg, mark, positions_value, unrealized);
    }
    summary.unrealized_pnl = unrealized;
    summary.equity = cash + positions_value;
    return summary;
}

std::shared_ptr<PortfolioService> open_sqlite_store(PortfolioServiceOptions options);

// The store's schema (service_store_schema.cpp): one object, a table or an
// index, as sqlite_master names it, and the statement that makes it when it
// is missing.
struct SchemaObject {
    const char* type;  // "table" or "index"
    const char* name;
    const char* create;
};
// Every object a current store holds, in the order a new store makes them.
std::span<const SchemaObject> schema_objects();
// Every meta key a current store holds (each seeded when the store is made).
std::vector<std::string> seeded_meta_keys();
// Whether the file holds every object and seeded key, read in one read
// transaction: a store that does needs no write to open.
bool schema_current(SQLite::Database& db);
// Makes what the file lacks of them (a new store, or one from before an
// object or key was added) in one write transaction; nothing present is
// rewritten.
void create_schema(SQLite::Database& db, double initial_cash);

// OrphanedStoreLogError when the database file `database` (the name SQLite
// opens) is missing or empty while its log "<database>-wal" is not: SQLite
// deletes a log that sits beside an empty database, and the claim would
// make one. `store_file` is the path as given, for the message. A claim
// calls it once it holds the name's lock (no other process writes the log
// then) and before it creates anything.
void refuse_orphaned_log(const std::filesystem::path& database, const std::filesystem::path& store_file);

// OrphanedStoreLogError when the log "<database>-wal" is not empty and
// cannot be told to fit the database file open as `file_fd`: by the lock
// file `lock_fd`'s records of the log (fit_of_log), the file is another
// (kAnotherFile, kAnotherFileBesideOpenStore), the records hold none of
// this log (kUnrecordedLog), or the store's files changed under every
// judgement (kKeptChanging);
// where the lock file holds no record at all, the file with the log taken
// in fails SQLite's integrity_check (kFailsCheck; the rule, and what the
// check does, at integrity_with_log in service_store_moved.cpp: it reads
// the file once, says so first, and the claim's `stop` ends it, a
// cancellation). A claim calls it once it holds the
// name's lock and the file's claim byte (no store writes the file or the
// log then), while no store connection of this process has the file open.
void refuse_unfitting_log(const std::filesystem::path& database, const std::filesystem::path& store_file,
                          int lock_fd, int file_fd, const std::stop_token& stop);

// Whether SQLite's integrity_check of `database` with its log taken in
// passed in this process (the check of a log beside a lock file with no
// record), the file and its log unchanged since (by inode, size and
// modification time, seen the same before and after the check): a store's
// open then
// needs no quick_check of its own, which would read every page again.
bool passed_integrity_check(const std::filesystem::path& database);

// The log "<database>-wal" as a message names it (after the store's path as
// given, `store_file`, when that names the database) when it is not empty;
// none when it is missing or empty.
std::optional<std::string> shown_nonempty_log(const std::filesystem::path& database,
                                              const std::filesystem::path& store_file);

// Writes a store's claim into the lock file once its open has passed every
// check (the text lines: this process's pid, "file <inode>" of the file the
// store opens): a refused open leaves the lock file as it found it. No
// effect on an empty claim (a store in memory). OSError when it cannot be
// written.
void publish_store_claim(const StoreWriterClaim& claim);

// Puts back the lock file's text as this process found it before a
// program's claim (StoreWriterClaim::acquire) wrote its pid there, unless a
// store's claim has published its own since: a store whose open is refused
// as damaged (the run's start ends there) leaves the lock file byte for byte
// as it found it. The name's lock stays held; until the claim ends, another
// process refused by it is not told this one's pid. No effect on an empty
// claim, or one whose text was never written.
void withdraw_claim_text(const StoreWriterClaim& claim) noexcept;

// The lock file's records of the store's log (service_store_log_record.cpp
// tells why they suffice): the first record's offset in "<database>.lock";
// the text lines before it stay readable as they always were.
constexpr std::uint64_t kLogRecordsAt = 4096;

// Called by the store's VFS as the log's header (`header`, its 32 bytes) is
// about to be written at offset 0 of the log named `log_name` (a new log
// generation): writes and syncs the record of that generation into
// "<database>.lock", reading the log's old header and frame headers through
// `log` and the database's pages through `database` (those the ending
// generation changed where its record vouches for the rest, else all);
// where that fails, drops every record.
// SQLITE_OK, or an error for the header's write when neither could be done.
int record_log_start(const char* log_name, sqlite3_file* database, sqlite3_file* log,
                     const unsigned char* header) noexcept;

// Called on the writing thread once a log generation's record is written
// and synced, before the log's header is; tests end the process there to see
// what a kill between the two leaves. Null: none (the default).
using LogRecordHook = void (*)();
void set_log_record_hook(LogRecordHook hook) noexcept;

// How the log at `log_path` stands to the database file open as `file_fd`,
// by the records in the lock file open as `lock_fd`.
enum class LogFit {
    kFits,            // the file fits the log, or SQLite takes nothing from the log
    kAnotherFile,     // the record of the log's generation shows the file is another
    kUnrecordedLog,   // records, but none of the log's generation
    kNoRecord,        // the lock file holds no record at all
    // Another process has the log's shared index in use, by which SQLite
    // reads pages the index marks copied from the file, and the file does
    // not hold them as copied (or the log lacks frames the index names).
    kAnotherFileBesideOpenStore,
    // The judgement never found the file fitting, and the log, its shared
    // index or the file still changed under its last try: another program
    // checkpointing or writing the store gave it no one state to judge.
    kKeptChanging,
};
LogFit fit_of_log(int lock_fd, int file_fd, const std::filesystem::path& log_path);

// Called by fit_of_log after each judgement that did not find the file
// fitting, before it looks whether the store's files changed under that
// judgement; tests change the files there, as another program
// checkpointing or writing the store at that moment would. Null: none (the
// default).
using LogJudgementHook = void (*)();
void set_log_judgement_hook(LogJudgementHook hook) noexcept;

// A file's device and inode.
using FileKey = std::pair<dev_t, ino_t>;

// Where this process's descriptor of a database file it holds a claim on
// (service_store_lock.cpp) says the file is now: its link count and, when it
// has a name, the path /proc gives for the descriptor, once that path was
// seen to name the same device and inode (none when it could not be told),
// and its permissions.
struct HeldFilePlace {
    nlink_t links = 0;
    mode_t mode = 0;  // its permission bits
    std::optional<std::filesystem::path> path;
};
// None when the process holds no descriptor of the file of `device` and
// `inode` (a forked child holds none of its parent's).
std::optional<HeldFilePlace> held_file_place(dev_t device, ino_t inode);

// A saved book's name (service_store_saved_books.cpp, which tells the form):
// "<stem>.saved-<time>[-<n>]<extension>", for the `n`th name tried (the
// first has no counter), `time` the UTC time as kSavedBookTimeFormat
// (service.hpp) gives it.
std::string saved_book_name(const std::string& stem, const std::string& time, int n, const std::string& extension);

// The steps of a moved store's close (MovedFileWatch), in the order they are
// taken. A file that still has a name: kCheckpointed, then the removals. A
// file with no name left: the copy's steps, kLogEmptied, then the removals
// (after a checkpoint when the file had a name but could not be made whole).
enum class CloseStep {
    kCheckpointed,     // the file it holds, checkpointed in full where it is
    kBookCopied,       // the whole book copied into the temporary file
    kCopySynced,       // that file synced
    kCopyNamed,        // that file renamed to the saved file's name
    kCopyNameSynced,   // the folder synced
    kLogEmptied,       // the log checkpointed in full and truncated (when no reader holds it)
    kLogRemoved,       // the store's own log at the old name removed
    kShmRemoved,       // the store's own shared memory at the old name removed
    kRemovalsSynced,   // the folder synced
};
// Called once each step is done, on the closing thread; tests end the
// process there to see what a kill at that step leaves. Null: none (the
// default).
using CloseStepHook = void (*)(CloseStep);
void set_close_step_hook(CloseStepHook hook) noexcept;

// Watches the database file a store opened for a move (service_store_moved.cpp
// tells why and how): made once the store has read the file (its log and
// shared memory are open then), it notes the device and inode of the file,
// the log and the shared memory under their names. When it goes (the store
// closing, before SQLite closes the connection) and the name holds no file
// or another one, it leaves the store's whole book in one file, removes the
// store's own log and shared memory at the old name, and warns once on the
// store's logger, naming that file. A store in memory has none.
class MovedFileWatch {
public:
    // `db`: the store's connection; `database`: the name SQLite opened;
    // `store_file`: the path as given; `clock`: the time in a saved file's
    // name.
    MovedFileWatch(sqlite3* db, std::filesystem::path database, std::filesystem::path store_file,
                   std::shared_ptr<core::Clock> clock);
    ~MovedFileWatch();
    MovedFileWatch(const MovedFileWatch&) = delete;
    MovedFileWatch& operator=(const MovedFileWatch&) = delete;

private:
    // What a full checkpoint of the log did: whether every frame of the log
    // is in the file the connection holds now, and if not, why.
    struct Folded {
        bool whole = false;
        std::string failure;
    };
    void settle();
    // A full checkpoint of the log into the file the connection holds, which
    // truncates the log when no other connection reads it.
    Folded checkpoint();
    // What a close that could not save the book says of its log: where the
    // fills since the last checkpoint are, and what brings them back.
    // `has_name`: the file it held still has a name, `now_at` where (when
    // known).
    std::string unsaved_advice(const std::filesystem::path& name, bool has_name,
                               const std::optional<std::filesystem::path>& now_at) const;
    // The saved file's path (in the database's folder, with the permission
    // bits `mode`); none, with `failure` set, when the book could not be
    // saved.
    std::optional<std::filesystem::path> save_book(mode_t mode, std::string& failure);
    // Removes the log and the shared memory at the old name when they are
    // the ones the store opened.
    void remove_side_files();

    sqlite3* db_ = nullptr;
    std::filesystem::path database_;
    std::filesystem::path store_file_;
    std::shared_ptr<core::Clock> clock_;
    // Under their names at the watch's start; the file's none: not watched.
    std::optional<FileKey> file_;
    std::optional<FileKey> log_;
    std::optional<FileKey> shm_;
};

// The claim a store object holds on its file (see StoreWriterClaim): as
// StoreWriterClaim::acquire(), and StoreInUseError naming this process when
// another store object of the process has the file open (by any of its
// names, or by the name it had). Creates the database file (empty, as
// SQLite would) when it is missing, so that the claim holds the file's own
// lock before SQLite opens it.
// `stop` ends the check of a log beside a lock file with no record, as for
// StoreWriterClaim::acquire().
StoreWriterClaim claim_for_store(const std::filesystem::path& store_file, std::stop_token stop = {});

// One SQLite connection of the store (its database file opened through the
// store's VFS), as counted by note_store_connection_opened().
struct CountedConnection {
    // The database file, when `placed`; else the connection is counted among
    // those whose file could not be told.
    dev_t device = 0;
    ino_t inode = 0;
    bool placed = false;
    // The process that counted it (a forked child's copy counts nothing).
    pid_t counted_in = 0;
};

// The store's VFS tells the claims' registry (service_store_lock.cpp) when it
// opens and closes a connection's database file: closing any descriptor of a
// file drops every SQLite lock this process holds on it, so the registry
// closes its descriptor of a file only once no claim and no store connection
// of the file is left. opened() is called once SQLite's file is open and
// before SQLite takes any lock through it, with the file's identity, or null
// when it could not be told (then no registry descriptor of any file closes
// until that connection closed); closed() once SQLite's file is closed. Any
// thread. OSError only when the registry cannot be set up (its first use).
CountedConnection note_store_connection_opened(const struct stat* file);
void note_store_connection_closed(const CountedConnection& connection) noexcept;

}  // namespace norvik::trader_core::portfolio::service::detail
