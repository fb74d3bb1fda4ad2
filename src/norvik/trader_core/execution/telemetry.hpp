#pragma once
// norvik.trader_core.execution.telemetry: where the engine's cycle reports go.
// The engine hands every CycleReport (and the intraday points it loads) to
// one TelemetrySink, normally a CompositeTelemetry over
//   SessionTelemetry  the session's files (read back by the dashboard's
//                     SessionHistoryHydrator),
//   FileTelemetry     the bot directory's fallback files,
//   CallbackTelemetry an in-process push (the dashboard), or
//   BackendRelayTelemetry the backend, through norvik.client's TelemetryClient.
//
// Files (JSON lines in the one-line form of norvik/core/json.hpp ending in
// "\n"; CSV with minimal quoting and CR LF, the header written with the first
// row of a new file; every line with one write):
//   <session dir>/equity_history.jsonl   per report: {"timestamp", "equity",
//       "cash", "positions_value", "status", "total_fees", "avg_slippage_bps"}
//   <session dir>/positions_snapshot.jsonl per report: {"timestamp",
//       "positions", "prices"}
//   <session dir>/trades.csv  per element of report.trades: id, timestamp,
//       symbol, side, quantity, price, cost, pnl_realized, commission,
//       slippage_bps, source, strategy_name, execution_type (a missing key
//       gives an empty field; reals as repr_double, True/False for booleans)
//   <log_dir>/<bot_id>/trades.csv  per element of report.trades: timestamp,
//       symbol, side, quantity, price, realized_pnl (the record's
//       pnl_realized), commission, source
//   <log_dir>/<bot_id>/metrics.jsonl per report: {"timestamp", "equity",
//       "cash", "positions_value", "status", "total_return_pct",
//       "session_return_pct", "max_drawdown_pct", "cumulative_pnl"}
// Report times are ISO-8601 text of report.timestamp. File-system errors
// (norvik::OSError) reach the caller. publish_intraday() writes no file.
// After close() every call of a file sink is a no-op.
//
// Threads: every sink may be called from several threads; each serialises its
// calls on its own mutex.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/trader_core/portfolio/metrics.hpp"

namespace norvik::core {
class Clock;
}
namespace norvik::client {
class TelemetryClient;
}
namespace norvik::trader_core::execution::session_keeper {
class SessionKeeper;
}

namespace norvik::trader_core::execution::telemetry {

using Json = core::json::Json;
using PriceMap = data::data_service::PriceMap;
// The dashboard's in-process push: one JSON message per call.
using InProcessPush = std::function<void(const Json&)>;

// One trade print of a symbol's intraday history.
struct IntradayPoint {
    std::string ts = {};
    double price = 0.0;
    double volume = 0.0;

    // {"ts", "price", "volume"}
    Json to_json() const;
};

// One cycle as reported to the sinks.
struct CycleReport {
    std::string bot_id = {};
    core::DateTime timestamp = {};
    std::string status = {};  // "ok", "no_prices" or "running"
    double equity = 0.0;
    double cash = 0.0;
    double positions_value = 0.0;
    portfolio::metrics::TradeMetrics metrics = {};
    Json positions = Json::array();
    Json trades = Json::array();
    PriceMap prices = {};
    Json batches = Json::array();
    double total_fees = 0.0;
    double avg_slippage_bps = 0.0;
    Json recent_trades = Json::array();
    std::optional<double> initial_cash = std::nullopt;

    // Keys in field order; timestamp as ISO text, metrics through
    // TradeMetrics::to_json(), prices as an object in their order,
    // initial_cash null when none.
    Json to_json() const;
};

class TelemetrySink {
public:
    virtual ~TelemetrySink();
    virtual void publish(const CycleReport& report) = 0;
    virtual void publish_intraday(const std::string& symbol, const std::vector<IntradayPoint>& points) = 0;
    virtual void close() = 0;

protected:
    TelemetrySink() = default;
};

// Hands every call to each sink in order. A sink that throws does not keep
// the others from the call; the first error is rethrown once all were
// called. close() closes the sinks once; later closes do nothing.
class CompositeTelemetry final : public TelemetrySink {
public:
    explicit CompositeTelemetry(std::vector<std::shared_ptr<TelemetrySink>> sinks);
    const std::vector<std::shared_ptr<TelemetrySink>>& sinks() const noexcept { return sinks_; }

    void publish(const CycleReport& report) override;
    void publish_intraday(const std::string& symbol, const std::vector<IntradayPoint>& points) override;
    void close() override;

private:
    std::vector<std::shared_ptr<TelemetrySink>> sinks_;
    std::mutex mutex_;
    bool closed_ = false;
};

// Pushes reports as report.to_json() and intraday points as {"type":
// "intraday", "symbol", "points"} to the callback. invoke() is the one door
// to the callback, serialised, so it is never entered twice at once; close()
// drops the callback, after which invoke() does nothing. close() does not
// wait for a call under way (a push over a network may take long, and the
// engine's stop closes its sinks within the stop's bound): that call ends on
// its own thread.
class CallbackTelemetry final : public TelemetrySink {
public:
    explicit CallbackTelemetry(InProcessPush callback);

    bool has_callback() const;
    void invoke(const Json& message);

    void publish(const CycleReport& report) override;
    void publish_intraday(const std::string& symbol, const std::vector<IntradayPoint>& points) override;
    void close() override;

private:
    // Held through each call; mutex_ only while the callback is read or
    // dropped.
    std::mutex call_mutex_;
    mutable std::mutex mutex_;
    InProcessPush callback_;
};

// The session's files, in the keeper's current session directory (found at
// construction: a keeper without a current session is a RuntimeError).
// ValueError for an unsafe bot id.
class SessionTelemetry final : public TelemetrySink {
public:
    SessionTelemetry(std::shared_ptr<session_keeper::SessionKeeper> keeper, const std::string& bot_id);
    const std::filesystem::path& session_dir() const noexcept { return session_dir_; }

    void publish(const CycleReport& report) override;
    void publish_intraday(const std::string& symbol, const std::vector<IntradayPoint>& points) override;
    void close() override;

private:
    std::shared_ptr<session_keeper::SessionKeeper> keeper_;
    std::string bot_id_;
    std::filesystem::path session_dir_;
    std::mutex mutex_;
    bool closed_ = false;
};

// The bot directory's files, <log_dir>/<bot_id> (created at construction).
// ValueError for an unsafe bot id.
class FileTelemetry final : public TelemetrySink {
public:
    FileTelemetry(const std::filesystem::path& log_dir, const std::string& bot_id);
    const std::filesystem::path& bot_dir() const noexcept { return bot_dir_; }

    void publish(const CycleReport& report) override;
    void publish_intraday(const std::string& symbol, const std::vector<IntradayPoint>& points) override;
    void close() override;

private:
    std::string bot_id_;
    std::filesystem::path bot_dir_;
    std::mutex mutex_;
    bool closed_ = false;
};

// Forwards reports (CycleReport::to_json()) and intraday points (a list of
// IntradayPoint::to_json()) to the backend. A failing call (transport, HTTP
// status, an answer the client refuses: any norvik::Error) is swallowed, so
// a backend outage never fails a cycle; it is logged as a warning on the
// module logger "norvik.trader_core.execution.telemetry" at most once a
// minute of the clock. The client's errors carry no token. close() stops the
// forwarding; the client itself stays open (the engine holds it too).
//
// Trade reports (the trading journal's "trades" lines, which the backend
// applies to its ledger once by their "store_id", when they carry one, and
// "trade_id") must not be lost: they wait in
// a queue of at most kTradeQueueLimit and go out one at a time, in the order
// given, from a thread of the relay's own (started by the first report). A
// failed report stays at the head of the queue, so no later trade overtakes
// it, and is tried again after kTradeRetryFirst, doubling up to
// kTradeRetryMost of the clock, for as long as the relay is open. A report
// the backend accepts (a 2xx answer) is passed to the acknowledgement
// callback with its "trade_id" (when the context carries a whole number).
// A report that finds the queue full is not queued (one warning until the
// queue empties again); like the reports still queued at close(), it stays
// unacknowledged, for the next start to send again. A report the backend
// refuses for good (client::BackendStatusError::permanent) is not sent again
// in this run: one warning names its trade id and status, and the reports
// behind it go on. After close() a report
// is tried once at once when nothing is queued, else left for the next start.
class BackendRelayTelemetry final : public TelemetrySink {
public:
    static constexpr std::size_t kTradeQueueLimit = 1'000;
    static constexpr core::Duration kTradeRetryFirst = std::chrono::seconds(1);
    static constexpr core::Duration kTradeRetryMost = std::chrono::seconds(60);
    // Called with the trade id of each acknowledged report, on the relay's
    // thread; what it throws is logged and dropped.
    using TradeAcknowledged = std::function<void(std::int64_t trade_id)>;

    // A null client is a ValueError. `clock` null: core::default_clock().
    explicit BackendRelayTelemetry(std::shared_ptr<client::TelemetryClient> client,
                                   std::shared_ptr<core::Clock> clock = nullptr);
    ~BackendRelayTelemetry() override;
    const std::shared_ptr<client::TelemetryClient>& client() const noexcept { return client_; }

    void publish(const CycleReport& report) override;
    void publish_intraday(const std::string& symbol, const std::vector<IntradayPoint>& points) override;
    // Stops the forwarding and the trade report thread (a report being sent
    // is waited for).
    void close() override;

    // Queues one trade report: a log line of stream "trades" with its level,
    // message and context. Never throws for a backend failure.
    void report_trade(const std::string& level, const std::string& message, const Json& context);
    // Sets the acknowledgement callback (before the first report).
    void on_trade_acknowledged(TradeAcknowledged callback);
    // Trade reports waiting to be sent or sent again.
    std::size_t pending_trade_reports() const;

private:
    struct TradeReport {
        std::string level;
        std::string message;
        Json context;
    };
    template <class F>
    void relay(const char* what, F&& call);
    void warn_failure(const char* what, const std::exception& failure);
    enum class Sent { accepted, failed, refused };
    // Sends one report: accepted (then acknowledged), failed (to be tried
    // again) or refused for good by the backend (a 4xx that sending again
    // cannot change: dropped from the queue unacknowledged, so that it does
    // not hold back the reports behind it; the next start offers it again).
    Sent send_trade(const TradeReport& report);
    // The thread's loop: the head of the queue whenever it is due.
    boost::asio::awaitable<void> trade_loop();

    std::shared_ptr<client::TelemetryClient> client_;
    std::shared_ptr<core::Clock> clock_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::optional<core::Duration> last_warning_;
    TradeAcknowledged acknowledged_;
    std::deque<TradeReport> trades_;
    core::Duration retry_at_{};       // monotonic time of the head's next try
    core::Duration retry_after_{};    // the back-off after the next failure
    bool warned_full_ = false;
    std::shared_ptr<core::Event> wake_;
    std::thread worker_;
};

// Takes everything and keeps nothing.
class NullTelemetry final : public TelemetrySink {
public:
    void publish(const CycleReport&) override {}
    void publish_intraday(const std::string&, const std::vector<IntradayPoint>&) override {}
    void close() override {}
};

}  // namespace norvik::trader_core::execution::telemetry
