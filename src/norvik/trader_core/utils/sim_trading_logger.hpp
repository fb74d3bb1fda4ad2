#pragma once
// norvik.trader_core.utils.sim_trading_logger: SimTradingLogger, the paper
// engine's trading journal. Each call writes one JSON line (the one-line form
// of norvik/core/json.hpp, one write) to the stream file
// <log_root>/<bot_id>/<stream>.jsonl, the streams being "system", "trades",
// "prices" and "portfolio", and queues (level, message, context, stream) for
// the backend hook.
//
// Each stream file is opened at its first line and kept open (see
// core::LineAppender): a line still goes in one write under the file's
// advisory lock, after a torn last line is closed; when the path no longer
// names the open file (moved away or deleted), the next line goes to a fresh
// file at the path.
//
// The hook runs on a thread of the logger's own, so a slow backend never
// blocks the caller. The queue holds at most 1,000 entries: when it is full
// the oldest entry is dropped, and the first drop since the queue was last
// empty logs one warning on the module logger. The hook reports its own
// failures; an exception it lets out is dropped with the entry.
//
// close() (and so the destructor) hands the hook what is queued for at most
// 2 seconds of the logger's clock (a hook call already running is waited
// for), then joins the thread; entries still queued are dropped, and later
// entries only reach the files.
//
// Lines (times as ISO-8601 text):
//   system:    {"timestamp" (now), "event", "level", "message", "context"}
//   trades:    {"timestamp", "symbol", "side", "quantity", "price", "cost",
//               "commission", "cash_before", "cash_after", "position_before",
//               "position_after", "realized_pnl", "equity_after",
//               "unrealized_after", "slippage_value"}
//   prices:    {"timestamp", "symbol", "old_price" (null when none),
//               "new_price", "position_qty", "unrealized_pnl", "equity"}
//   portfolio: {"timestamp", "cash", "positions_value", "equity",
//               "realized_pnl", "unrealized_pnl"}
// The hook gets the same record as its context (the system stream's context
// is the caller's, or {}; a trade's context adds "trade_id", the store's id
// of the trade, and "store_id", the id of that store, when the entry has
// them), the level ("info" except for system
// events) and a short message. File errors (norvik::OSError) reach the caller; the stream
// folder is created at construction.
//
// Threads: every member is safe from any thread.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"

namespace norvik::core {
class Clock;
}

namespace norvik::trader_core::utils::sim_trading_logger {

using Json = core::json::Json;
using BackendHook = std::function<void(const std::string& level, const std::string& message, const Json& context,
                                       const std::string& stream)>;

inline constexpr std::size_t kQueueLimit = 1'000;
inline constexpr core::Duration kDrainLimit = std::chrono::seconds(2);

struct SimTradingLoggerOptions {
    std::string bot_id = {};  // must be a safe path component (ValueError)
    std::filesystem::path log_root = {};
    BackendHook backend_hook = nullptr;  // none: nothing is queued
    std::shared_ptr<core::Clock> clock = nullptr;  // null: core::default_clock()
};

struct TradeLogEntry {
    core::DateTime timestamp = {};
    std::string symbol = {};
    std::string side = {};
    double quantity = 0.0;
    double price = 0.0;
    double cost = 0.0;
    double commission = 0.0;
    double cash_before = 0.0;
    double cash_after = 0.0;
    double position_before = 0.0;
    double position_after = 0.0;
    double realized_pnl = 0.0;
    double equity_after = 0.0;
    double unrealized_after = 0.0;
    double slippage_value = 0.0;
    // The store's id of the trade and the id of that store: the backend
    // applies each trade once, by both when the store id is given.
    std::optional<std::int64_t> trade_id = std::nullopt;
    std::optional<std::string> store_id = std::nullopt;
};

struct PriceUpdateEntry {
    core::DateTime timestamp = {};
    std::string symbol = {};
    std::optional<double> old_price = std::nullopt;
    double new_price = 0.0;
    double position_qty = 0.0;
    double unrealized_pnl = 0.0;
    double equity = 0.0;
};

struct PortfolioSnapshotEntry {
    core::DateTime timestamp = {};
    double cash = 0.0;
    double positions_value = 0.0;
    double equity = 0.0;
    double realized_pnl = 0.0;
    double unrealized_pnl = 0.0;
};

class SimTradingLogger {
public:
    explicit SimTradingLogger(SimTradingLoggerOptions options);
    ~SimTradingLogger();
    SimTradingLogger(const SimTradingLogger&) = delete;
    SimTradingLogger& operator=(const SimTradingLogger&) = delete;

    const std::filesystem::path& stream_dir() const noexcept { return stream_dir_; }

    // Drains and stops the hook thread as the file comment says; idempotent.
    void close();
    // Whether close() has begun.
    bool closing() const;

    void log_system(const std::string& event, const std::string& message, const std::string& level = "info",
                    std::optional<Json> context = std::nullopt);
    void log_trade(const TradeLogEntry& entry);
    void log_price_update(const PriceUpdateEntry& entry);
    void log_portfolio_snapshot(const PortfolioSnapshotEntry& entry);

private:
    struct Pending {
        std::string level;
        std::string message;
        Json context;
        std::string stream;
    };

    struct StreamFile;
    enum StreamId : std::size_t { kSystem, kTrades, kPrices, kPortfolio, kStreamCount };

    void write(StreamId stream, const Json& line, std::string level, std::string message, const Json& context);
    void run();

    std::filesystem::path stream_dir_;
    std::array<std::unique_ptr<StreamFile>, kStreamCount> streams_;
    BackendHook hook_;
    std::shared_ptr<core::Clock> clock_;

    std::mutex close_mutex_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    bool stopping_ = false;
    core::Duration drain_deadline_{};
    bool warned_ = false;
    std::thread worker_;
};

}  // namespace norvik::trader_core::utils::sim_trading_logger
