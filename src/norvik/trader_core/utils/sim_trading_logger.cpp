/*
 * Records trading events as JSON lines in four files and, when a hook is given, also passes them
 * to it from a worker thread. Each log method builds a line and calls write, which appends it on
 * the caller's thread and then queues an entry for run. The queue, the stop flag, the drain
 * deadline and the warning flag are shared under mutex_, while each file has a mutex of its own.
 * close ends the forwarding only; later events still reach the files.
 */
#include "norvik/trader_core/utils/sim_trading_logger.hpp"

#include <spdlog/spdlog.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::utils::sim_trading_logger {

namespace fs = std::filesystem;

namespace {

const char* const kModule = "norvik.trader_core.utils.sim_trading_logger";

// Keeps the key in the line with a null value when there is no number.
Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Indexed by StreamId, as streams_ is, so the order must follow that enumeration. The names serve
// both as file names and as the stream passed to the hook.
constexpr const char* kStreamNames[] = {"system", "trades", "prices", "portfolio"};

}  // namespace

// One stream's file; its mutex serialises the appends of this logger's
// threads (other writers are kept apart by the file's lock).
struct SimTradingLogger::StreamFile {
    explicit StreamFile(fs::path path) : file(std::move(path)) {}
    std::mutex mutex;
    core::LineAppender file;
};

SimTradingLogger::SimTradingLogger(SimTradingLoggerOptions options)
    : stream_dir_(options.log_root / core::safe_path_component(options.bot_id)),
      hook_(std::move(options.backend_hook)),
      clock_(options.clock ? std::move(options.clock) : core::default_clock()) {
    std::error_code ec;
    // An existing folder is not an error, so a restarted run can use the same one.
    fs::create_directories(stream_dir_, ec);
    if (ec) throw OSError("Cannot create " + stream_dir_.string() + ": " + ec.message());
    for (std::size_t i = 0; i < kStreamCount; ++i)
        streams_[i] = std::make_unique<StreamFile>(stream_dir_ / (std::string(kStreamNames[i]) + ".jsonl"));
    // Started last, because run uses the hook and the clock at once. Without a hook there is no
    // thread and no queueing.
    if (hook_) worker_ = std::thread([this] { run(); });
}

SimTradingLogger::~SimTradingLogger() { close(); }

// Repeated and concurrent calls are allowed: close_mutex_ admits one at a time, and a later one
// finds nothing to join. The hook must not call this, since the worker cannot join itself.
void SimTradingLogger::close() {
    std::lock_guard closing(close_mutex_);
    if (!worker_.joinable()) return;
    {
        // Flag and deadline change under one lock, so the worker sees both or neither. The lock
        // must be released before the join, as the worker needs it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The deadline stops new hook calls from starting; it does not interrupt one in progress,
        // which the join waits for.
        drain_deadline_ = clock_->monotonic() + kDrainLimit;
    }
    wake_.notify_all();
    worker_.join();
}

bool SimTradingLogger::closing() const {
    std::lock_guard lock(mutex_);
    // Stays false for a logger without a hook, because close then returns before setting the flag.
    return stopping_;
}

void SimTradingLogger::log_system(const std::string& event, const std::string& message, const std::string& level,
                                  std::optional<Json> context) {
    // A context that is not an object is replaced by an empty one, so readers find an object under
    // that key in each line.
    Json ctx = context && context->is_object() ? std::move(*context) : Json::object();
    Json line = Json::object();
    line["timestamp"] = clock_->now().isoformat();
    line["event"] = event;
    line["level"] = level;
    line["message"] = message;
    line["context"] = ctx;
    write(kSystem, line, level, "[" + event + "] " + message, ctx);
}

void SimTradingLogger::log_trade(const TradeLogEntry& e) {
    Json line = Json::object();
    line["timestamp"] = e.timestamp.isoformat();
    line["symbol"] = e.symbol;
    line["side"] = e.side;
    line["quantity"] = e.quantity;
    line["price"] = e.price;
    line["cost"] = e.cost;
    line["commission"] = e.commission;
    line["cash_before"] = e.cash_before;
    line["cash_after"] = e.cash_after;
    line["position_before"] = e.position_before;
    line["position_after"] = e.position_after;
    line["realized_pnl"] = e.realized_pnl;
    line["equity_after"] = e.equity_after;
    line["unrealized_after"] = e.unrealized_after;
    line["slippage_value"] = e.slippage_value;
    // Copied before the ids are added, so trade_id and store_id reach the hook but not the trades
    // file.
    Json context = line;
    if (e.trade_id) context["trade_id"] = *e.trade_id;
    if (e.store_id) context["store_id"] = *e.store_id;
    // Quantity 10 and price 101.5 read as "10.0" and "101.50" in the message.
    write(kTrades, line, "info",
          e.side + " " + core::repr_double(e.quantity) + " " + e.symbol + " @ " + core::format_fixed(e.price, 2), context);
}

void SimTradingLogger::log_price_update(const PriceUpdateEntry& e) {
    Json line = Json::object();
    line["timestamp"] = e.timestamp.isoformat();
    line["symbol"] = e.symbol;
    line["old_price"] = optional_number(e.old_price);
    line["new_price"] = e.new_price;
    line["position_qty"] = e.position_qty;
    line["unrealized_pnl"] = e.unrealized_pnl;
    line["equity"] = e.equity;
    write(kPrices, line, "info", e.symbol + " " + core::format_fixed(e.new_price, 2), line);
}

void SimTradingLogger::log_portfolio_snapshot(const PortfolioSnapshotEntry& e) {
    Json line = Json::object();
    line["timestamp"] = e.timestamp.isoformat();
    line["cash"] = e.cash;
    line["positions_value"] = e.positions_value;
    line["equity"] = e.equity;
    line["realized_pnl"] = e.realized_pnl;
    line["unrealized_pnl"] = e.unrealized_pnl;
    write(kPortfolio, line, "info", "equity " + core::format_fixed(e.equity, 2), line);
}

void SimTradingLogger::write(StreamId stream, const Json& line, std::string level, std::string message,
                             const Json& context) {
    // Serialised before any lock is taken, so an exception here leaves both file and queue
    // unchanged.
    const std::string text = core::json::dump_line(line);
    {
        StreamFile& file = *streams_[stream];
        std::lock_guard lock(file.mutex);
        // The append comes before the queueing, so an event whose append throws is not forwarded.
        file.file.append(text);
    }
    if (!hook_) return;
    bool warn = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // A slow hook costs the oldest entries instead of blocking the caller or growing memory
        // without bound.
        if (queue_.size() >= kQueueLimit) {
            queue_.pop_front();
            // One warning covers a whole congested spell; run clears the flag when the queue has
            // emptied.
            warn = !warned_;
            warned_ = true;
        }
        queue_.push_back({std::move(level), std::move(message), context, kStreamNames[stream]});
    }
    wake_.notify_one();
    // Logged after mutex_ is released, so the output does not hold up the worker or other callers.
    if (warn) {
        norvik::utils::logger::get_logger(kModule)->warn(
            "Backend log queue full ({} entries): dropping the oldest entries", kQueueLimit);
    }
}

void SimTradingLogger::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate covers a notification sent while the worker was busy, as well as spurious
        // wake-ups.
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // After a stop, entries are still delivered until the queue is empty or the deadline
        // passes; what remains then is dropped.
        if (stopping_ && (queue_.empty() || clock_->monotonic() >= drain_deadline_)) return;
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        if (queue_.empty()) warned_ = false;
        // The entry has been moved out, so the hook can run unlocked while other threads go on
        // queueing.
        lock.unlock();
        try {
            hook_(next.level, next.message, next.context, next.stream);
        } catch (...) {
            // The hook reports its own failures; the entry is gone.
        }
        lock.lock();
    }
}

}  // namespace norvik::trader_core::utils::sim_trading_logger
