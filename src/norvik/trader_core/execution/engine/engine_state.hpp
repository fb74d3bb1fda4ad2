#pragma once
// norvik.trader_core.execution.engine_state: what the engine's parts share
// (internal to the engine and its tests; not installed).
//
// The engine owns one EngineState and one EngineServices and hands each
// part (the order desk, the roads, the backend link) references to the two
// records, never the engine itself. Each field says which thread may touch
// it: "loop" is the thread that awaits run_forever() (the constructor's
// thread before it), "any" may be read or written from every thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/stop_request.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_bus.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"

namespace norvik::trader_core::utils::metrics_ledger {
class MetricsLedgerWriter;
}

namespace norvik::trader_core::execution::cycle_engine {

class ConsoleReport;
class TelemetryReport;

// The metrics record of each polling cycle; any thread may read it.
class MetricsHistory {
public:
    // Appends a record and returns its entry.
    std::size_t append(Json record);
    // Replaces an entry's record (nothing past the end).
    void replace(std::size_t entry, Json record);
    std::vector<Json> snapshot() const;
    void assign(std::vector<Json> records);

private:
    mutable std::mutex mutex_;
    std::vector<Json> records_;
};

// The figures the reports measure from.
struct Baselines {
    std::optional<double> initial_capital;
    std::optional<double> initial_equity;
    std::optional<double> session_start_equity;
    std::int64_t trade_count = 0;
    bool joined_mid_session = false;
    Json metrics = Json::object();
};

struct EngineState {
    // ---- Identity: set at construction, read-only after it (any) ----
    std::optional<TradingMode> trading_mode;
    std::vector<std::string> symbols;  // upper case, trimmed
    std::shared_ptr<strategies::base::BaseStrategy> strategy;
    std::string strategy_name;
    std::shared_ptr<EngineConfig> config;  // the caller's record (detailed_logs written once, at construction)
    std::string bot_id;
    std::filesystem::path base_dir;
    // The engine runs the bar-close road (its service is a BarStreamFeed).
    bool bar_close = false;

    // ---- Clock and zone ----
    std::shared_ptr<core::Clock> clock;  // set at construction (any)
    std::optional<core::TimeZone> local_tz;  // the exchange zone, found at start or first use (loop)
    std::optional<core::Date> today_date;    // the run's exchange date (loop)

    // ---- Baselines (loop; the revaluation worker reads initial_capital
    // while the loop waits for it) ----
    Baselines baselines;

    // ---- Run flags ----
    std::atomic<bool> is_running{false};     // any
    std::atomic<bool> stopped_once{false};   // any
    bool supports_color = false;             // set at construction (loop)
    // Set by stop() (any thread): wakes the wait between polling cycles.
    std::shared_ptr<core::Event> stop_event;
    // The run's stop request (EngineOptions::stop_request, or the engine's
    // own): set at construction, then set by the run's stop signal (any).
    std::shared_ptr<core::StopRequest> stop_request;

    // ---- Prices and history ----
    PriceMap last_seen_price;        // loop
    MetricsHistory metrics_history;  // any (locked)

    // The exchange-zone time of the clock.
    core::DateTime now_tz() const;
    // `when` in the exchange zone by `fmt` (a naive time is taken as exchange time).
    std::string format_local_time(const core::DateTime& when, std::string_view fmt = "%H:%M %Z");
    // ValueError "Cannot convert NaT to UTC timestamp" for none; a naive
    // time is taken as exchange time.
    core::DateTime to_utc_timestamp(const std::optional<core::DateTime>& value);
    // `path` under base_dir when relative.
    std::filesystem::path rooted(const std::filesystem::path& path) const;
};

// The engine's steps publish their events on the bus; the reporters
// subscribed there do the effects. Built at construction (loop).
struct Reports {
    // Out of line: the CSV writer is complete only there.
    Reports();
    ~Reports();
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    EngineBus bus;
    std::shared_ptr<ConsoleReport> console;
    std::shared_ptr<TelemetryReport> telemetry;
    utils::sim_trading_logger::BackendHook backend_log_hook;
    std::shared_ptr<utils::sim_trading_logger::SimTradingLogger> paper_logger;
    std::unique_ptr<utils::metrics_ledger::MetricsLedgerWriter> csv_writer;
    double price_log_threshold_pct = 0.0;
    double unrealized_log_threshold = 0.0;
};

// The revaluation publishes under way off the loop (the bar-close road's
// revaluation pass): each counts from before its thread starts until that
// thread has handed the pass back to the loop, its last touch of the loop.
// Shared with each publish's thread, which may outlive the engine. Any
// thread.
class PublishesUnderWay {
public:
    void begin() noexcept { ++count_; }
    void end() noexcept { --count_; }
    // Waits until none is under way, at most until `deadline` of `clock`'s
    // monotonic time; true when none is.
    // Bounded on real time too: a run's clock that stands still (a test's)
    // must not hold the stop.
    bool wait_none(core::Clock& clock, core::Duration deadline) const {
        const auto real_end = std::chrono::steady_clock::now() + (deadline - clock.monotonic());
        while (count_.load() > 0) {
            if (clock.monotonic() >= deadline || std::chrono::steady_clock::now() >= real_end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::atomic<int> count_{0};
};

struct EngineServices {
    // Set at construction; each is the engine's one slot for its
    // collaborator, read at each use (loop unless said).
    std::shared_ptr<data::data_service::DataService> data;
    std::shared_ptr<MarketStatus> market_status;
    std::shared_ptr<PortfolioService> portfolio;  // any: the store locks
    std::shared_ptr<account_book::AccountBookManager> account_book;
    // A fill since the last account-file save (set and cleared on the loop
    // thread; read from any).
    std::atomic<bool> account_dirty{false};
    // The housekeeping writes the store refused busy (any).
    HousekeepingNotices housekeeping;
    // The store's write occasion of the road's current step: a bar
    // interval's closes, a polling cycle (housekeeping_writes.hpp). Begun by
    // the step, ended when the next one begins or the run stops (loop).
    std::optional<trader_core::portfolio::service::WriteOccasion> step_occasion;
    std::shared_ptr<session_keeper::SessionKeeper> session_keeper;
    std::shared_ptr<telemetry::TelemetrySink> telemetry;
    std::function<void()> after_fill_commit;
    Reports reports;
    const std::shared_ptr<PublishesUnderWay> publishes = std::make_shared<PublishesUnderWay>();

    // Starts a task on the engine's loop (loop); the task keeps the engine
    // alive until it ends.
    std::function<TaskHandle(boost::asio::awaitable<void>)> spawn;
    // The same for a task that holds the engine itself wherever it touches
    // it (the bar-close road's revaluation task, which lets go of it while a
    // publish runs on a thread of its own): a task parked in a loop that is
    // never run again then keeps no engine.
    std::function<TaskHandle(boost::asio::awaitable<void>)> spawn_self_held;
    // Stops the engine (any thread).
    std::function<void()> stop;
    // The engine that owns these records: a task locks it to keep the
    // records alive, a callback to skip its work once the engine is gone.
    std::weak_ptr<void> owner;

    // Publishes a system event for the reporters.
    void log_system_event(const std::string& event, const std::string& message, const std::string& level = "info",
                          std::optional<Json> context = std::nullopt);
};

}  // namespace norvik::trader_core::execution::cycle_engine
