// The SQLite store behind PortfolioService::open().
//
// Layout of the file:
//   meta(key PRIMARY KEY, value)     initial_cash, cash, realized_pnl,
//                                    schema_version, last_updated,
//                                    account_saved_trade_id,
//                                    account_saved_mark (the mark of the
//                                    account save it records, its
//                                    last_update;
//                                    absent where none was recorded),
//                                    cash_as_of,
//                                    store_id, store_id_after_trade (the
//                                    last trade recorded before the store
//                                    had its id; 0 for a store created
//                                    with one)
//   positions(symbol PRIMARY KEY, quantity REAL, avg_cost REAL,
//             last_price REAL, updated_at TEXT)
//   trades(id INTEGER PRIMARY KEY, ts, symbol, side, quantity REAL, price,
//          cost, fees, slippage_bps, pnl_realized, source)
//   cash_events(id, ts, kind, amount, cash_after)
//   equity_points(id, ts, day, equity, cash, positions_value)
//   applied_executions(execution_id PRIMARY KEY, executed_at, executed_at_us,
//                      trade_id)
//   reported_trades(trade_id PRIMARY KEY, reported_at)  trades the backend
//                      acknowledged (added later: created when missing)
// The objects and seeded keys are listed once, in service_store_schema.cpp,
// which makes them and checks a store for them.
// A file store holds its writer claim (service_store_lock.cpp, whose head
// lists the five locks that guard a store file) for its life, taken before
// the file is opened: the figures in memory are the store's
// only while no other writer changes the file. A file moved, replaced or
// deleted while held, and how the close leaves its book whole in one file:
// service_store_moved.cpp. A file store's open runs SQLite's quick_check
// before it reads the book and refuses a file that fails it
// (DamagedStoreError): figures read from a damaged file, and fills written
// on them, would be noise (a read of every page: about 1 ms at 5,000
// fills and 22 ms at 100,000, bench/README.md), unless the claim has just
// checked the file with its log by SQLite's integrity_check, which finds
// all that quick_check does (a log beside a lock file with no record:
// integrity_with_log in service_store_moved.cpp), so the file is read once.
// Until the open has passed its checks the connection's close folds
// nothing into the file (SQLite's checkpoint at the last connection's close
// is off) and leaves a log and a shared memory it found as they were, and
// the claim writes nothing into the lock file (a program's earlier claim,
// which wrote its pid there, has that text put back when the file is
// refused as damaged): a refused open leaves the file, its log and its
// lock file as they were.
// One connection is held for the store's life, in WAL mode with
// synchronous=NORMAL: a killed process leaves the last committed state (a
// power cut may lose the last commits). The WAL is checkpointed every 4,000
// pages (about 16 MB) rather than every 1,000: checkpoints are the costly part
// of the fill path. A file store is opened through the store's own VFS
// (service_store_wal.cpp, declared in service_store_wal_detail.hpp): a
// transaction's log frames go out in one write rather than two per page, and
// a connection keeps its read slot between transactions, by the lock rules
// of service_store_wal_locks.hpp. Every mutation is one transaction
// whose values are all bound; the in-memory copy changes only after the
// commit succeeded.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/money.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/peer_text.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_log_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_wal_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::portfolio::service::detail {
namespace {

using core::json::Json;

// A wait as SQLite's busy timeout takes it: whole milliseconds, none below 0.
constexpr int whole_milliseconds(core::Duration wait) {
    return static_cast<int>(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 0));
}

constexpr int kBusyTimeoutMs = whole_milliseconds(core::run_bounds::kStoreBusyTimeout);
// Trades and curve points kept in memory for the metrics snapshot.
constexpr std::size_t kRecentTrades = 10'000;
constexpr std::size_t kCurveLimit = 50'000;
constexpr core::Duration kPersistSpacing = std::chrono::seconds(1);

[[noreturn]] void raise_store_error(const SQLite::Exception& failure) {
    raise_with_cause(DatabaseError(failure.what(), failure.getErrorCode(), failure.getExtendedErrorCode()));
}

void require_finite(double value, const char* message) {
    if (!std::isfinite(value)) throw InvalidFigureError(message);
}

void require_positive(double value, const char* message) {
    if (!std::isfinite(value) || value <= 0.0) throw InvalidFigureError(message);
}

void require_money(double value, const char* message) {
    if (!core::within_money_range(value)) throw InvalidFigureError(message);
}

// The writes taking a store's write lock now, one per thread at most (what
// write_lock_wait_on() reads). Reachable for the process's life: a store
// may close during static destruction.
class WriteLockWaits {
public:
    struct Entry {
        std::thread::id thread;
        // The store's own text, alive while the entry is listed.
        const std::string* store_file;
        std::chrono::steady_clock::time_point gives_up;
    };
    static WriteLockWaits& instance() {
        static auto* const waits = new WriteLockWaits();
        return *waits;
    }
    void add(const Entry& entry) {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    void remove(std::thread::id thread) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(entries_, [thread](const Entry& entry) { return entry.thread == thread; });
    }
    std::optional<WriteLockWait> of(std::thread::id thread) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& entry : entries_)
            if (entry.thread == thread) return WriteLockWait{*entry.store_file, entry.gives_up};
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A write step that may wait for another connection's write lock, listed
// in WriteLockWaits for its scope; a store in memory, or a step that does
// not wait, is not listed.
class WriteLockWaitShown {
public:
    WriteLockWaitShown(const std::string& store_file, int wait_ms) {
        if (store_file.empty() || wait_ms <= 0) return;
        WriteLockWaits::instance().add(
            {std::this_thread::get_id(), &store_file, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms)});
        listed_ = true;
    }
    ~WriteLockWaitShown() {
        if (listed_) WriteLockWaits::instance().remove(std::this_thread::get_id());
    }
    WriteLockWaitShown(const WriteLockWaitShown&) = delete;
    WriteLockWaitShown& operator=(const WriteLockWaitShown&) = delete;

private:
    bool listed_ = false;
};

// The figures of a book after a change, each held to the money range.
struct BookFigures {
    double cash = 0.0;
    double positions_value = 0.0;
    // The largest position value (by size) and its holding's symbol and
    // valuation price: what a refusal names.
    double largest = 0.0;
    const std::string* largest_symbol = nullptr;
    double largest_price = 0.0;
    bool position_out_of_range = false;

    void add(const std::string& symbol, double qty, double price) {
        const double value = qty * price;
        if (!core::within_money_range(value)) position_out_of_range = true;
        if (!largest_symbol || !(std::fabs(value) <= std::fabs(largest))) {
            largest = value;
            largest_symbol = &symbol;
            largest_price = price;
        }
        positions_value += value;
    }

    // The first figure outside the range, as the store's refusal text; null
    // when all are in it.
    const char* refusal() const {
        if (!core::within_money_range(cash)) return "Invalid cash";
        if (position_out_of_range || !core::within_money_range(positions_value)) return "Invalid positions value";
        if (!core::within_money_range(cash + positions_value)) return "Invalid equity";
        return nullptr;
    }
};

// Makes a statement ready to run again. sqlite3_reset() answers with the
// error of the statement's last step, which the library's reset() throws: a
// write refused while another connection held the lock would then be
// refused once more, without running, after the lock is gone. That old
// error was already reported by the step that failed.
void reset_quietly(SQLite::Statement& statement) noexcept { (void)statement.tryReset(); }

// The instant of a backend execution time; a naive value counts as UTC.
std::int64_t instant_micros(const core::DateTime& t) {
    return t.is_aware() ? t.unix_micros() : t.with_zone(core::TimeZone::utc()).unix_micros();
}

core::DateTime parse_stored_time(const std::string& text) {
    return core::DateTime::parse_iso(text).value_or(core::DateTime());
}

// Whether `later` is at least `spacing` after `earlier`; times that cannot be
// compared (one naive, one aware) count as apart.
bool apart(const core::DateTime& earlier, const core::DateTime& later, core::Duration spacing) {
    if (earlier.is_aware() != later.is_aware()) return true;
    const core::Duration gap = later - earlier;
    return gap >= spacing || gap <= -spacing;
}

// Whether the log `log` (a file store's, found before its connection read
// anything) is one that a connection left behind holding a commit, which
// the store's open then takes in: no other process has the store open (its
// shared index not in use: the first connection starts the index afresh
// from the log, SQLite's recovery), and the log holds a commit that
// recovery reads. The walk ends at the first commit.
bool left_log_with_a_commit(const std::string& log) {
    if (live_index(shared_index_of(database_of_log(log)))) return false;
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool commit = false;
    walk_log(log_reader_of(fd), [&](const LogFrame& frame) {
        commit = frame.size_after != 0;
        return !commit;
    });
    ::close(fd);
    return commit;
}

class SqliteStore final : public PortfolioService {
public:
    SqliteStore(PortfolioServiceOptions options, const StoreLocation& location)
        : allow_short_(options.allow_short),
          api_client_(std::move(options.api_client)),
          bot_id_(std::move(options.bot_id)),
          clock_(options.clock ? std::move(options.clock) : core::default_clock()),
          claim_(location.in_memory ? StoreWriterClaim() : claim_for_store(location.path, options.stop)),
          db_(location.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs,
              location.in_memory ? "" : wal_batching_vfs()) {
        if (!location.in_memory) lock_wait_file_ = location.path;
        // Until the open has passed its checks, the connection's close folds
        // nothing into the file: a refused open leaves the log as it found it.
        keep_log_at_close(true);
        // SQLite opens the log at the first read, below.
        std::error_code ignored;
        const std::string log = detail::log_file_of(database().string());
        const bool log_found = !location.in_memory && std::filesystem::exists(log, ignored);
        const bool log_left = log_found && left_log_with_a_commit(log);
        try {
            open_file(options, location);
        } catch (const DamagedStoreError&) {
            // The start ends here: the lock file's text goes back as the
            // claim found it.
            withdraw_claim_text(claim_);
            settle_failed_open(location, log_found);
            throw;
        } catch (...) {
            settle_failed_open(location, log_found);
            throw;
        }
        keep_log_at_close(false);
        if (log_left) log_taken_in_ = shown_nonempty_log(database(), location.path);
        // The reads above opened the log and the shared memory.
        if (!location.in_memory) moved_watch_.emplace(db_.getHandle(), database(), location.path, clock_);
    }

    PortfolioSummary get_summary() override {
        return guarded([&] { return summary_at(nullptr); });
    }

    PortfolioSummary get_summary(const PriceMap& prices) override {
        return guarded([&] { return summary_at(&prices); });
    }

    Json get_trades(std::int64_t limit) override {
        return guarded([&] {
            Json rows = Json::array();
            if (limit <= 0) return rows;
            SQLite::Statement query(db_,
                                    "SELECT id, ts, symbol, side, quantity, price, cost, fees, slippage_bps, "
                                    "pnl_realized, source FROM trades ORDER BY id DESC LIMIT ?");
            query.bind(1, static_cast<std::int64_t>(limit));
            std::vector<Json> newest_first;
            while (query.executeStep()) newest_first.push_back(read_trade(query).to_json());
            for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) rows.push_back(std::move(*it));
            return rows;
        });
    }

    Trade record_trade(const TradeRequest& request) override {
        const fill_model::Side side = fill_model::validate_trade(
            {request.side, request.symbol, request.quantity, request.price, request.fees, request.slippage_bps});
        return guarded([&] {
            fill_model::check_funds(side, request.quantity, request.price, request.fees,
                                    {cash_, holding_of(request.symbol).qty, allow_short_});
            return apply_trade(request.ts, request.symbol, fill_model::side_text(side), request.quantity,
                               request.price, request.fees, request.slippage_bps, "paper", nullptr);
        });
    }

    std::int64_t calculate_affordable_quantity(const AffordabilityQuery& q) override {
        return fill_model::affordable_quantity(
            {q.price, q.fees_per_share, q.fees_pct_notional, q.slippage_bps, q.available_cash});
    }

    void revalue_and_snapshot(const core::DateTime& ts, const PriceMap& prices) override {
        guarded([&] {
            // One lookup per held symbol; the marks point at the positions
            // (no text copied) and reach them only after the commit.
            marks_.clear();
            BookFigures book{cash_};
            for (auto it = positions_.begin(); it != positions_.end(); ++it) {
                const Held& held = it->second;
                double mark = held.mark.value_or(held.avg);
                if (const std::optional<double> price = usable_price(prices, it->first)) {
                    mark = *price;
                    marks_.emplace_back(it, *price);
                }
                book.add(it->first, held.qty, mark);
            }
            if (const char* refusal = book.refusal()) {
                // An absurd mark would make every figure after it noise.
                warn_refused_revaluation(book, refusal);
                return;
            }
            const double positions_value = book.positions_value;
            const EquityPoint point{ts, cash_ + positions_value, cash_, positions_value};
            const bool persist = !last_persisted_ || apart(*last_persisted_, ts, kPersistSpacing);
            if (persist) {
                const std::string stamp = ts.isoformat();
                WriteTransaction tx(*this);
                for (const auto& [position, price] : marks_) {
                    SQLite::Statement& mark = statement(mark_position_);
                    mark.bind(1, price);
                    mark.bind(2, stamp);
                    mark.bind(3, position->first);
                    mark.exec();
                }
                SQLite::Statement& insert = statement(insert_point_);
                insert.bind(1, stamp);
                insert.bind(2, ts.date().isoformat());
                insert.bind(3, point.equity);
                insert.bind(4, point.cash);
                insert.bind(5, point.positions_value);
                insert.exec();
                write_meta("last_updated", stamp);
                tx.commit();
                last_persisted_ = ts;
            }
            for (const auto& [position, price] : marks_) position->second.mark = price;
            last_updated_ = ts;
            curve_.push_back(point);
            if (curve_.size() > kCurveLimit) curve_.erase(curve_.begin(), curve_.begin() + kCurveLimit / 4);
            const core::Date day = ts.date();
            if (day_closes_.empty() || day_closes_.rbegin()->first != day) {
                day_closes_[day] = point;
            } else {
                day_closes_.rbegin()->second = point;  // the usual case: today's close moves on
            }
        });
    }

    bool buy(const std::string& symbol, double quantity, double price, const BackendExecution& execution) override {
        return apply_backend(symbol, "BUY", quantity, price, execution);
    }

    bool sell(const std::string& symbol, double quantity, double price, const BackendExecution& execution) override {
        return apply_backend(symbol, "SELL", quantity, price, execution);
    }

    std::optional<core::DateTime> last_execution_time() override {
        return guarded([&]() -> std::optional<core::DateTime> {
            if (!last_execution_us_) return std::nullopt;
            return core::DateTime::from_unix_micros(*last_execution_us_);
        });
    }

    void overwrite_cash(double new_cash) override {
        require_money(new_cash, "Invalid cash");
        guarded([&] {
            require_book(book_with_cash(new_cash));
            change_cash("overwrite", new_cash - cash_, new_cash);
        });
    }

    void settle_cash(double new_cash, const core::DateTime& as_of) override {
        require_money(new_cash, "Invalid cash");
        guarded([&] {
            require_book(book_with_cash(new_cash));
            change_cash("overwrite", new_cash - cash_, new_cash, as_of.to_utc());
        });
    }

    std::optional<core::DateTime> cash_as_of() override {
        return guarded([&] { return cash_as_of_; });
    }

    void apply_cash_adjustment(double delta) override {
        require_money(delta, "Invalid cash");
        guarded([&] {
            const double after = cash_ + delta;
            require_book(book_with_cash(after));
            change_cash("adjustment", delta, after);
        });
    }

    double initial_cash() override {
        return guarded([&] { return initial_cash_; });
    }

    void reset_cash(double cash) override {
        // What the cash held beyond the initial cash is gone with it.
        set_cash_and_capital("reset", cash, cash);
    }

    void restate_capital(double cash, double initial_cash) override {
        set_cash_and_capital("capital", cash, initial_cash);
    }

    std::optional<std::string> log_taken_in_at_open() override { return log_taken_in_; }

    std::int64_t trade_count() override {
        return guarded([&] { return trade_count_; });
    }

    std::optional<Position> get_position(const std::string& symbol) override {
        return guarded([&]() -> std::optional<Position> {
            const auto it = positions_.find(symbol);
            if (it == positions_.end()) return std::nullopt;
            return Position{symbol, it->second.qty, it->second.avg};
        });
    }

    void upsert_positions(const std::vector<Position>& rows) override {
        for (const Position& row : rows) {
            if (row.symbol.empty()) throw ValueError("Invalid symbol");
            require_finite(row.quantity, "Invalid quantity");
            require_finite(row.avg_cost, "Invalid price");
        }
        guarded([&] {
            require_book(book_after_rows(rows));
            const std::string stamp = clock_->now().isoformat();
            WriteTransaction tx(*this);
            for (const Position& row : rows) {
                if (row.quantity == 0.0) {
                    SQLite::Statement& remove = statement(delete_position_);
                    remove.bind(1, row.symbol);
                    remove.exec();
                } else {
                    SQLite::Statement& put = statement(put_position_);
                    put.bind(1, row.symbol);
                    put.bind(2, row.quantity);
                    put.bind(3, row.avg_cost);
                    put.bind(4, stamp);
                    put.exec();
                }
            }
            tx.commit();
            for (const Position& row : rows) {
                if (row.quantity == 0.0) {
                    positions_.erase(row.symbol);
                } else {
                    Held& held = positions_[row.symbol];
                    held.qty = row.quantity;
                    held.avg = row.avg_cost;
                }
            }
        });
    }

    MetricsSnapshot metrics_snapshot(const PriceMap& prices, std::size_t max_points) override {
        return guarded([&] {
            MetricsSnapshot snapshot;
            snapshot.summary = summary_at(&prices);
            const std::size_t points = std::min(max_points, curve_.size());
            snapshot.equity_curve.assign(curve_.end() - static_cast<std::ptrdiff_t>(points), curve_.end());
            snapshot.daily_closes.reserve(day_closes_.size());
            for (const auto& [day, point] : day_closes_) snapshot.daily_closes.push_back(point);
            const std::size_t trades = std::min(max_points, recent_trades_.size());
            snapshot.trades.assign(recent_trades_.end() - static_cast<std::ptrdiff_t>(trades), recent_trades_.end());
            snapshot.winning_trades = wins_;
            snapshot.losing_trades = losses_;
            snapshot.initial_cash = initial_cash_;
            return snapshot;
        });
    }

    std::vector<StoredEquityPoint> stored_equity_points(std::int64_t after_id, std::size_t limit) override {
        return guarded([&] {
            std::vector<StoredEquityPoint> points;
            if (limit == 0) return points;
            SQLite::Statement query(db_,
                                    "SELECT id, ts, equity, cash, positions_value FROM equity_points WHERE id > ? "
                                    "ORDER BY id LIMIT ?");
            query.bind(1, after_id);
            query.bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, 1'000'000'000)));
            while (query.executeStep()) {
                points.push_back(StoredEquityPoint{
                    query.getColumn(0).getInt64(),
                    EquityPoint{parse_stored_time(query.getColumn(1).getString()), query.getColumn(2).getDouble(),
                                query.getColumn(3).getDouble(), query.getColumn(4).getDouble()}});
            }
            return points;
        });
    }

    std::int64_t last_stored_equity_point_id() override {
        return guarded([&] {
            SQLite::Statement query(db_, "SELECT COALESCE(MAX(id), 0) FROM equity_points");
            query.executeStep();
            return query.getColumn(0).getInt64();
        });
    }

    using PortfolioService::mark_account_saved;
    void mark_account_saved(std::int64_t trade_id, const std::string& save_mark) override {
        guarded([&] {
            WriteTransaction tx(*this);
            write_meta("account_saved_trade_id", trade_id);
            if (save_mark.empty()) {
                SQLite::Statement drop(db_, "DELETE FROM meta WHERE key = 'account_saved_mark'");
                run_write_step(drop);
            } else {
                write_meta("account_saved_mark", save_mark);
            }
            tx.commit();
            account_mark_ = trade_id;
            if (save_mark.empty()) account_save_mark_.reset();
            else account_save_mark_ = save_mark;
        });
    }

    bool has_trades_after_account_save() override {
        return guarded([&] { return last_trade_id_ > account_mark_.value_or(0); });
    }

    std::optional<std::string> account_save_mark() override {
        return guarded([&] { return account_save_mark_; });
    }

    std::int64_t last_trade_id() override {
        return guarded([&] { return last_trade_id_; });
    }

    std::string store_id() override {
        return guarded([&] { return store_id_; });
    }

    void mark_trade_reported(std::int64_t trade_id) override {
        guarded([&] {
            SQLite::Statement mark(db_, "INSERT OR IGNORE INTO reported_trades (trade_id, reported_at) VALUES (?, ?)");
            mark.bind(1, trade_id);
            mark.bind(2, clock_->now().isoformat());
            // A write of its own (no WriteTransaction): it waits by the open
            // occasions' rules too, not by what the last write left set.
            set_lock_wait(lock_wait());
            run_write_step(mark);
        });
    }

    std::vector<Trade> unreported_trades(std::size_t limit) override {
        return guarded([&] {
            std::vector<Trade> trades;
            SQLite::Statement query(db_,
                                    "SELECT id, ts, symbol, side, quantity, price, cost, fees, slippage_bps, "
                                    "pnl_realized, source FROM trades WHERE source = 'paper' AND id NOT IN "
                                    "(SELECT trade_id FROM reported_trades) ORDER BY id LIMIT ?");
            query.bind(1, static_cast<std::int64_t>(std::min<std::size_t>(limit, 1'000'000'000)));
            while (query.executeStep()) trades.push_back(read_trade(query));
            return trades;
        });
    }

    std::shared_ptr<client::PortfolioSyncSession> api_client() override { return api_client_; }
    std::optional<std::string> bot_id() override { return bot_id_; }

    std::uint64_t begin_write_occasion(std::optional<core::Duration> max_wait) override {
        std::lock_guard lock(mutex_);
        std::optional<core::Duration> until;
        if (max_wait) until = clock_->monotonic() + std::max(*max_wait, core::Duration::zero());
        occasions_.push_back({next_occasion_, until, false});
        return next_occasion_++;
    }

    void end_write_occasion(std::uint64_t id) noexcept override {
        std::lock_guard lock(mutex_);
        std::erase_if(occasions_, [id](const Occasion& occasion) { return occasion.id == id; });
    }

private:
    // The open's steps after the connection is made: its settings, the
    // damage check, the claim written into the lock file, the schema, the
    // book read into memory.
    void open_file(const PortfolioServiceOptions& options, const StoreLocation& location) {
        // On a file already in WAL mode this pragma only reads the file's
        // header; the two after it set the connection alone. None takes the
        // write lock, so a store whose schema is current opens while another
        // process holds that lock.
        if (options.open_lock_wait) set_lock_wait(whole_milliseconds(*options.open_lock_wait));
        db_.exec("PRAGMA journal_mode=WAL");
        db_.exec("PRAGMA synchronous=NORMAL");
        db_.exec("PRAGMA wal_autocheckpoint=4000");
        if (!location.in_memory) {
            refuse_damaged(location.path);
            publish_store_claim(claim_);
        }
        require_money(options.initial_cash, "Invalid cash");
        if (!schema_current(db_)) create_schema(db_, options.initial_cash);
        prepare();
        load();
        set_lock_wait(kBusyTimeoutMs);
    }

    // The database file's name as SQLite opened it.
    std::filesystem::path database() const { return sqlite3_db_filename(db_.getHandle(), "main"); }

    // A log that holds nothing and that this open made goes at the close,
    // with the shared memory, as SQLite removes them (under its exclusive
    // lock, which no reader holds then); a log found, empty or not, stays
    // as it was, and so does the shared memory beside it.
    void settle_failed_open(const StoreLocation& location, bool log_found) {
        if (location.in_memory || (!log_found && !shown_nonempty_log(database(), location.path))) {
            keep_log_at_close(false);
        }
    }

    // Whether the connection's close leaves the log as it is (no checkpoint,
    // the log not removed) rather than folding it into the file, as SQLite
    // does when the last connection of a file closes.
    void keep_log_at_close(bool keep) {
        sqlite3_db_config(db_.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep ? 1 : 0, nullptr);
    }

    // DamagedStoreError when the file (its log taken in) fails SQLite's
    // quick_check: its first finding, or the corruption error the check
    // met. A run must not trade on figures read from such a file. A file
    // whose integrity_check with this log passed in this process, neither
    // changed since, is not read again (integrity_check finds all that
    // quick_check does).
    void refuse_damaged(const std::string& path) {
        if (passed_integrity_check(database())) return;
        std::string finding;
        try {
            SQLite::Statement check(db_, "PRAGMA quick_check(1)");
            if (check.executeStep()) finding = check.getColumn(0).getString();
        } catch (const SQLite::Exception& failure) {
            const int code = failure.getErrorCode() & 0xff;
            if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) throw;
            finding = failure.what();
        }
        if (finding == "ok") return;
        // One line: SQLite heads some findings with a line of their own.
        std::replace(finding.begin(), finding.end(), '\n', ' ');
        throw DamagedStoreError(path, finding, shown_nonempty_log(database(), path).value_or(""));
    }

    // An open write occasion (service.hpp): its cap as a time of the
    // store's monotonic clock, and whether one of its writes was refused
    // busy.
    struct Occasion {
        std::uint64_t id = 0;
        std::optional<core::Duration> until;
        bool refused = false;
    };
    struct Held {
        double qty = 0.0;
        double avg = 0.0;
        std::optional<double> mark;
    };

    // Runs `body` under the store's mutex; SQLite failures become the
    // package's store error.
    template <class F>
    auto guarded(F&& body) -> decltype(body()) {
        std::lock_guard lock(mutex_);
        try {
            return body();
        } catch (const SQLite::Exception& failure) {
            raise_store_error(failure);
        }
    }

    // BEGIN IMMEDIATE ... COMMIT through statements prepared once (the
    // library's Transaction parses both texts again on every fill); left
    // without a commit it rolls back, as SQLite::Transaction does.
    //
    // The wait for another connection's write lock is set before BEGIN, by
    // the open occasions; a busy refusal of BEGIN or COMMIT counts in them.
    class WriteTransaction {
    public:
        explicit WriteTransaction(SqliteStore& store) : store_(store) {
            store_.set_lock_wait(store_.lock_wait());
            run(store_.begin_);
        }
        ~WriteTransaction() {
            if (committed_) return;
            try {
                run(store_.rollback_);
            } catch (const SQLite::Exception&) {
                // SQLite has already rolled back, or the connection is gone.
            }
        }
        WriteTransaction(const WriteTransaction&) = delete;
        WriteTransaction& operator=(const WriteTransaction&) = delete;

        void commit() {
            run(store_.commit_);
            committed_ = true;
        }

    private:
        void run(const std::unique_ptr<SQLite::Statement>& step) {
            reset_quietly(*step);
            store_.run_write_step(*step);
        }
        SqliteStore& store_;
        bool committed_ = false;
    };

    // Runs a step that takes or releases the write lock; a busy refusal
    // counts in every open occasion.
    void run_write_step(SQLite::Statement& step) {
        try {
            const WriteLockWaitShown shown(lock_wait_file_, lock_wait_ms_);
            step.exec();
        } catch (const SQLite::Exception& failure) {
            if (DatabaseError::busy_code(failure.getErrorCode())) {
                for (Occasion& occasion : occasions_) occasion.refused = true;
            }
            throw;
        }
    }

    // How long the next write may wait for another connection's write lock
    // (the rules of service.hpp), in whole milliseconds.
    int lock_wait() const {
        if (occasions_.empty()) return kBusyTimeoutMs;
        std::chrono::milliseconds wait{kBusyTimeoutMs};
        const core::Duration now = clock_->monotonic();
        for (const Occasion& occasion : occasions_) {
            if (occasion.refused) return 0;
            if (occasion.until)
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*occasion.until - now));
        }
        return static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
    }

    // SQLite's busy timeout of the connection, changed only when it differs
    // (the fill path sets it on every write).
    void set_lock_wait(int milliseconds) {
        if (milliseconds == lock_wait_ms_) return;
        db_.setBusyTimeout(milliseconds);
        lock_wait_ms_ = milliseconds;
    }

    // A prepared statement, reset for a new use.
    static SQLite::Statement& statement(const std::unique_ptr<SQLite::Statement>& cached) {
        reset_quietly(*cached);
        cached->clearBindings();
        return *cached;
    }

    void prepare() {
        auto make = [&](const char* sql) { return std::make_unique<SQLite::Statement>(db_, sql); };
        begin_ = make("BEGIN IMMEDIATE");
        commit_ = make("COMMIT");
        rollback_ = make("ROLLBACK");
        write_meta_ = make("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        // A scan of meta's few rows: for a list of keys (IN, or ORs SQLite
        // turns into IN) SQLite builds a temporary table at every run.
        write_money_ = make(
            "UPDATE meta SET value = CASE key WHEN 'cash' THEN ?1 ELSE ?2 END "
            "WHERE +key = 'cash' OR +key = 'realized_pnl'");
        save_position_ = make(
            "INSERT INTO positions (symbol, quantity, avg_cost, last_price, updated_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(symbol) DO UPDATE SET quantity = excluded.quantity, avg_cost = excluded.avg_cost, "
            "updated_at = excluded.updated_at");
        put_position_ = make(
            "INSERT INTO positions (symbol, quantity, avg_cost, updated_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(symbol) DO UPDATE SET quantity = excluded.quantity, avg_cost = excluded.avg_cost, "
            "updated_at = excluded.updated_at");
        mark_position_ = make("UPDATE positions SET last_price = ?, updated_at = ? WHERE symbol = ?");
        delete_position_ = make("DELETE FROM positions WHERE symbol = ?");
        insert_trade_ = make(
            "INSERT INTO trades (ts, symbol, side, quantity, price, cost, fees, slippage_bps, pnl_realized, source) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert_cash_event_ = make("INSERT INTO cash_events (ts, kind, amount, cash_after) VALUES (?, ?, ?, ?)");
        insert_point_ = make("INSERT INTO equity_points (ts, day, equity, cash, positions_value) VALUES (?, ?, ?, ?, ?)");
        find_execution_ = make("SELECT 1 FROM applied_executions WHERE execution_id = ?");
        insert_execution_ = make(
            "INSERT INTO applied_executions (execution_id, executed_at, executed_at_us, trade_id) VALUES (?, ?, ?, ?)");
    }

    void load() {
        SQLite::Statement meta(db_, "SELECT key, value FROM meta");
        while (meta.executeStep()) {
            const std::string key = meta.getColumn(0).getString();
            const SQLite::Column value = meta.getColumn(1);
            if (key == "initial_cash") initial_cash_ = value.getDouble();
            else if (key == "cash") cash_ = value.getDouble();
            else if (key == "realized_pnl") realized_ = value.getDouble();
            else if (key == "account_saved_trade_id") account_mark_ = value.getInt64();
            else if (key == "account_saved_mark") account_save_mark_ = value.getString();
            else if (key == "store_id") store_id_ = value.getString();
            else if (key == "store_id_after_trade") store_id_after_ = value.getInt64();
            else if (key == "cash_as_of") {
                if (auto t = core::DateTime::parse_iso(value.getString()); t && t->is_aware()) cash_as_of_ = t->to_utc();
            }
            else if (key == "last_updated") {
                if (auto t = core::DateTime::parse_iso(value.getString())) last_updated_ = *t;
            }
        }
        SQLite::Statement positions(db_, "SELECT symbol, quantity, avg_cost, last_price FROM positions");
        while (positions.executeStep()) {
            Held held{positions.getColumn(1).getDouble(), positions.getColumn(2).getDouble(), std::nullopt};
            if (!positions.getColumn(3).isNull()) held.mark = positions.getColumn(3).getDouble();
            positions_[positions.getColumn(0).getString()] = held;
        }
        SQLite::Statement counts(db_,
                                 "SELECT COUNT(*), COALESCE(MAX(id), 0), COALESCE(SUM(pnl_realized > 0), 0), "
                                 "COALESCE(SUM(pnl_realized < 0), 0) FROM trades");
        counts.executeStep();
        trade_count_ = counts.getColumn(0).getInt64();
        last_trade_id_ = counts.getColumn(1).getInt64();
        wins_ = counts.getColumn(2).getInt64();
        losses_ = counts.getColumn(3).getInt64();
        SQLite::Statement recent(db_,
                                 "SELECT id, ts, symbol, side, quantity, price, cost, fees, slippage_bps, "
                                 "pnl_realized, source FROM trades ORDER BY id DESC LIMIT ?");
        recent.bind(1, static_cast<std::int64_t>(kRecentTrades));
        while (recent.executeStep()) recent_trades_.push_front(read_trade(recent));

        SQLite::Statement closes(db_,
                                 "SELECT ts, equity, cash, positions_value FROM equity_points WHERE id IN "
                                 "(SELECT MAX(id) FROM equity_points GROUP BY day)");
        while (closes.executeStep()) {
            const EquityPoint point = read_point(closes);
            day_closes_[point.ts.date()] = point;
        }
        SQLite::Statement curve(db_,
                                "SELECT ts, equity, cash, positions_value FROM equity_points ORDER BY id DESC LIMIT ?");
        curve.bind(1, static_cast<std::int64_t>(kCurveLimit));
        while (curve.executeStep()) curve_.push_front(read_point(curve));
        if (!curve_.empty()) last_persisted_ = curve_.back().ts;

        SQLite::Statement executions(db_, "SELECT MAX(executed_at_us) FROM applied_executions");
        executions.executeStep();
        if (!executions.getColumn(0).isNull()) last_execution_us_ = executions.getColumn(0).getInt64();
    }

    Trade read_trade(SQLite::Statement& row) const {
        Trade trade;
        trade.id = row.getColumn(0).getInt64();
        trade.ts = parse_stored_time(row.getColumn(1).getString());
        trade.symbol = row.getColumn(2).getString();
        trade.side = row.getColumn(3).getString();
        trade.quantity = row.getColumn(4).getDouble();
        trade.price = row.getColumn(5).getDouble();
        trade.cost = row.getColumn(6).getDouble();
        trade.fees = row.getColumn(7).getDouble();
        trade.slippage_bps = row.getColumn(8).getDouble();
        trade.pnl_realized = row.getColumn(9).getDouble();
        trade.source = row.getColumn(10).getString();
        trade.store_id = store_id_of(trade.id);
        return trade;
    }

    // The store id the reports of trade `id` carry (see Trade::store_id).
    std::optional<std::string> store_id_of(std::int64_t id) const {
        if (id <= store_id_after_) return std::nullopt;
        return store_id_;
    }

    static EquityPoint read_point(SQLite::Statement& row) {
        return EquityPoint{parse_stored_time(row.getColumn(0).getString()), row.getColumn(1).getDouble(),
                           row.getColumn(2).getDouble(), row.getColumn(3).getDouble()};
    }

    template <class V>
    void write_meta(const char* key, const V& value) {
        SQLite::Statement& put = statement(write_meta_);
        put.bind(1, key);
        put.bind(2, value);
        put.exec();
    }

    Holding holding_of(const std::string& symbol) const {
        const auto it = positions_.find(symbol);
        return it == positions_.end() ? Holding{} : Holding{it->second.qty, it->second.avg};
    }

    struct ExecutionRow {
        std::string id;
        std::optional<core::DateTime> executed_at;
    };

    // Writes one fill (trade row, position, cash, realised profit and, for a
    // backend execution, its id) in one transaction, then updates memory.
    // `move_cash` false: the holding and the realised result move, the cash
    // stays (it holds the trade already).
    Trade apply_trade(const core::DateTime& ts, const std::string& symbol, const std::string& side, double quantity,
                      double price, double fees, double slippage_bps, const char* source,
                      const ExecutionRow* execution, bool move_cash = true) {
        const FillEffect effect = apply_fill(holding_of(symbol), side == "BUY", quantity, price, fees);
        const double cash_after = move_cash ? cash_ + effect.cash_delta : cash_;
        // An absurd notional would leave a cash, a position or an equity that
        // no longer counts whole paisa, and every figure after it noise.
        require_money(cash_after, "Invalid cash");
        require_money(quantity * price, "Invalid notional");
        require_book(book_after(cash_after, symbol, effect.after));
        const double realized_after = realized_ + effect.realized;
        const std::string stamp = ts.isoformat();
        Trade trade{0, ts, symbol, side, quantity, price, quantity * price, effect.realized, fees, slippage_bps, source};

        WriteTransaction tx(*this);
        SQLite::Statement& insert = statement(insert_trade_);
        insert.bind(1, stamp);
        insert.bind(2, symbol);
        insert.bind(3, side);
        insert.bind(4, quantity);
        insert.bind(5, price);
        insert.bind(6, trade.cost);
        insert.bind(7, fees);
        insert.bind(8, slippage_bps);
        insert.bind(9, effect.realized);
        insert.bind(10, source);
        insert.exec();
        trade.id = db_.getLastInsertRowid();
        trade.store_id = store_id_of(trade.id);
        if (effect.after.qty == 0.0) {
            SQLite::Statement& remove = statement(delete_position_);
            remove.bind(1, symbol);
            remove.exec();
        } else {
            SQLite::Statement& save = statement(save_position_);
            save.bind(1, symbol);
            save.bind(2, effect.after.qty);
            save.bind(3, effect.after.avg);
            save.bind(4);
            save.bind(5, stamp);
            save.exec();
        }
        SQLite::Statement& money = statement(write_money_);
        money.bind(1, cash_after);
        money.bind(2, realized_after);
        money.exec();
        std::optional<std::int64_t> executed_us;
        if (execution) {
            SQLite::Statement& record = statement(insert_execution_);
            record.bind(1, execution->id);
            if (execution->executed_at) {
                executed_us = instant_micros(*execution->executed_at);
                record.bind(2, execution->executed_at->isoformat());
                record.bind(3, *executed_us);
            } else {
                record.bind(2);
                record.bind(3);
            }
            record.bind(4, trade.id);
            record.exec();
        }
        tx.commit();

        cash_ = cash_after;
        realized_ = realized_after;
        if (effect.after.qty == 0.0) {
            positions_.erase(symbol);
        } else {
            Held& held = positions_[symbol];
            held.qty = effect.after.qty;
            held.avg = effect.after.avg;
        }
        ++trade_count_;
        last_trade_id_ = trade.id;
        if (trade.pnl_realized > 0.0) ++wins_;
        if (trade.pnl_realized < 0.0) ++losses_;
        recent_trades_.push_back(trade);
        if (recent_trades_.size() > kRecentTrades) recent_trades_.pop_front();
        if (executed_us) last_execution_us_ = std::max(last_execution_us_.value_or(*executed_us), *executed_us);
        return trade;
    }

    bool apply_backend(const std::string& symbol, const char* side, double quantity, double price,
                       const BackendExecution& execution) {
        if (symbol.empty()) throw ValueError("Invalid symbol");
        require_positive(quantity, "Invalid quantity");
        require_positive(price, "Invalid price");
        return guarded([&] {
            std::optional<ExecutionRow> row;
            if (execution.execution_id) {
                SQLite::Statement& find = statement(find_execution_);
                find.bind(1, *execution.execution_id);
                const bool seen = find.executeStep();
                reset_quietly(find);
                if (seen) return false;
                row = ExecutionRow{*execution.execution_id, execution.executed_at};
            }
            const core::DateTime ts = execution.executed_at.value_or(clock_->now());
            apply_trade(ts, symbol, side, quantity, price, 0.0, 0.0, "backend", row ? &*row : nullptr,
                        !execution.cash_settled);
            return true;
        });
    }

    // Sets the cash and the initial cash in one transaction with one cash
    // event of `kind`, whose amount keeps initial cash + cash events + trades
    // equal to the cash.
    void set_cash_and_capital(const char* kind, double cash, double initial_cash) {
        require_money(cash, "Invalid cash");
        require_money(initial_cash, "Invalid cash");
        guarded([&] {
            require_book(book_with_cash(cash));
            WriteTransaction tx(*this);
            SQLite::Statement& event = statement(insert_cash_event_);
            event.bind(1, clock_->now().isoformat());
            event.bind(2, kind);
            event.bind(3, (cash - cash_) - (initial_cash - initial_cash_));
            event.bind(4, cash);
            event.exec();
            write_meta("cash", cash);
            write_meta("initial_cash", initial_cash);
            tx.commit();
            cash_ = cash;
            initial_cash_ = initial_cash;
        });
    }

    // With `as_of` (the backend's time of the figure): no event when the
    // cash stays, and the time kept when it is later than the kept one.
    void change_cash(const char* kind, double amount, double cash_after,
                     const std::optional<core::DateTime>& as_of = std::nullopt) {
        const bool later = as_of && (!cash_as_of_ || *as_of > *cash_as_of_);
        WriteTransaction tx(*this);
        if (!as_of || cash_after != cash_) {
            SQLite::Statement& event = statement(insert_cash_event_);
            event.bind(1, clock_->now().isoformat());
            event.bind(2, kind);
            event.bind(3, amount);
            event.bind(4, cash_after);
            event.exec();
            write_meta("cash", cash_after);
        }
        if (later) write_meta("cash_as_of", as_of->isoformat());
        tx.commit();
        cash_ = cash_after;
        if (later) cash_as_of_ = as_of;
    }

    PortfolioSummary summary_at(const PriceMap* prices) const {
        return summarize(cash_, realized_, last_updated_, positions_, prices);
    }

    // The book's figures with the holding of `symbol` replaced by `after`
    // (removed when flat) and the cash by `cash`, each position at its mark,
    // else its average cost.
    BookFigures book_after(double cash, const std::string& symbol, const Holding& after) const {
        BookFigures book{cash};
        bool seen = false;
        for (const auto& [held_symbol, held] : positions_) {
            if (held_symbol == symbol) {
                seen = true;
                if (after.qty != 0.0) book.add(held_symbol, after.qty, held.mark.value_or(after.avg));
            } else {
                book.add(held_symbol, held.qty, held.mark.value_or(held.avg));
            }
        }
        if (!seen && after.qty != 0.0) book.add(symbol, after.qty, after.avg);
        return book;
    }

    // The book's figures once `rows` are written (a later row of a symbol
    // wins; a kept position keeps its mark).
    BookFigures book_after_rows(const std::vector<Position>& rows) const {
        std::map<std::string_view, const Position*> written;
        for (const Position& row : rows) written[row.symbol] = &row;
        BookFigures book{cash_};
        for (const auto& [symbol, held] : positions_) {
            const auto row = written.find(symbol);
            if (row == written.end()) {
                book.add(symbol, held.qty, held.mark.value_or(held.avg));
                continue;
            }
            if (row->second->quantity != 0.0)
                book.add(symbol, row->second->quantity, held.mark.value_or(row->second->avg_cost));
            written.erase(row);
        }
        for (const auto& [symbol, row] : written) {
            if (row->quantity != 0.0) book.add(row->symbol, row->quantity, row->avg_cost);
        }
        return book;
    }

    // The book's figures at the cash `cash`, positions as they are.
    BookFigures book_with_cash(double cash) const {
        BookFigures book{cash};
        for (const auto& [symbol, held] : positions_) book.add(symbol, held.qty, held.mark.value_or(held.avg));
        return book;
    }

    static void require_book(const BookFigures& book) {
        if (const char* refusal = book.refusal()) throw InvalidFigureError(refusal);
    }

    void warn_refused_revaluation(const BookFigures& book, const char* refusal) {
        if (warned_revaluation_) return;
        warned_revaluation_ = true;
        std::string figure = "equity " + core::repr_double(book.cash + book.positions_value);
        if (std::string_view(refusal) == "Invalid positions value") {
            figure = book.position_out_of_range ? "position value " + core::repr_double(book.largest)
                                                : "positions value " + core::repr_double(book.positions_value);
        }
        const std::string symbol = book.largest_symbol ? core::peer_text_for_log(*book.largest_symbol) : "";
        utils::logger::get_logger("norvik.trader_core.portfolio.service")
            ->warn("Revaluation not made: {} at a mark of {} gives a {} outside the range of whole paisa "
                   "(|x| < 2^53 paisa); the marks and the equity curve stay as they were (warned once per run)",
                   symbol, core::repr_double(book.largest_price), figure);
    }

    const bool allow_short_;
    const std::shared_ptr<client::PortfolioSyncSession> api_client_;
    const std::optional<std::string> bot_id_;
    const std::shared_ptr<core::Clock> clock_;

    // Taken before the file is opened, let go after it is closed.
    StoreWriterClaim claim_;
    std::mutex mutex_;
    SQLite::Database db_;
    // Goes before the connection closes, which it uses to settle a file
    // moved while held (SQLite itself leaves such a file's log unfolded).
    std::optional<MovedFileWatch> moved_watch_;
    std::unique_ptr<SQLite::Statement> begin_, commit_, rollback_;
    std::unique_ptr<SQLite::Statement> write_meta_, write_money_, save_position_, put_position_, mark_position_, delete_position_,
        insert_trade_, insert_cash_event_, insert_point_, find_execution_, insert_execution_;

    // Set by the constructor only.
    std::optional<std::string> log_taken_in_;
    double initial_cash_ = 0.0;
    double cash_ = 0.0;
    double realized_ = 0.0;
    std::map<std::string, Held> positions_;
    // Scratch of revalue_and_snapshot, kept for its capacity.
    std::vector<std::pair<std::map<std::string, Held>::iterator, double>> marks_;
    std::optional<core::DateTime> last_updated_;
    std::optional<core::DateTime> last_persisted_;
    std::int64_t trade_count_ = 0;
    std::int64_t last_trade_id_ = 0;
    std::int64_t wins_ = 0;
    std::int64_t losses_ = 0;
    std::optional<std::int64_t> account_mark_;
    std::optional<std::string> account_save_mark_;
    std::optional<std::int64_t> last_execution_us_;
    std::optional<core::DateTime> cash_as_of_;
    std::string store_id_;
    std::int64_t store_id_after_ = 0;
    std::deque<Trade> recent_trades_;
    std::deque<EquityPoint> curve_;
    std::map<core::Date, EquityPoint> day_closes_;
    bool warned_revaluation_ = false;
    // The open write occasions, oldest first, and the connection's busy
    // timeout (the one it was opened with until a write sets another).
    std::vector<Occasion> occasions_;
    std::uint64_t next_occasion_ = 1;
    int lock_wait_ms_ = kBusyTimeoutMs;
    // The file a write's wait for the write lock names (WriteLockWaits);
    // empty for a store in memory.
    std::string lock_wait_file_;
};

// A store whose folder is missing is refused by SQLite, as a store that
// cannot be opened, rather than by the lock file beside it that cannot be
// made: SQLite's open fails without creating anything.
void refuse_missing_folder(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    if (folder.empty() || std::filesystem::is_directory(folder, ignored)) return;
    SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

}  // namespace

std::shared_ptr<PortfolioService> open_sqlite_store(PortfolioServiceOptions options) {
    const StoreLocation location = parse_db_url(options.db_url);
    if (options.bot_id) options.bot_id = core::safe_path_component(*options.bot_id);
    try {
        if (!location.in_memory) refuse_missing_folder(location.path);
        return std::make_shared<SqliteStore>(std::move(options), location);
    } catch (const SQLite::Exception& failure) {
        raise_store_error(failure);
    }
}

}  // namespace norvik::trader_core::portfolio::service::detail

namespace norvik::trader_core::portfolio::service {

std::optional<WriteLockWait> write_lock_wait_on(std::thread::id thread) {
    return detail::WriteLockWaits::instance().of(thread);
}

DamagedStoreError::DamagedStoreError(const std::string& path, const std::string& finding, const std::string& log_path)
    : RuntimeError("portfolio store " + path + " is damaged (SQLite's quick_check: " + finding +
                   "), so nothing may trade on it: stop, move it away" +
                   (log_path.empty() ? "" : " with its log " + log_path +
                                                " (both as they were: the check folded nothing in)") +
                   " and put a sound copy of the book at " + path +
                   " (a backup, or a book saved beside it), or move " +
                   (log_path.empty() ? "it away alone" : "both away") + " to start a new store there"),
      path_(path),
      finding_(finding) {}
DamagedStoreError::~DamagedStoreError() = default;

}  // namespace norvik::trader_core::portfolio::service
