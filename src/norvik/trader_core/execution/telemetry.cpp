/*
 * Delivers a trading bot's cycle reports and intraday points to several outputs behind one sink
 * interface. CompositeTelemetry passes each call to its sinks, CallbackTelemetry hands a JSON
 * message to a function in the same process, and SessionTelemetry and FileTelemetry append JSON
 * lines and CSV rows to a session's folder and a bot's folder. The two file sinks write only cycle
 * reports. A SessionTelemetry can be built only after its keeper has a current session. After
 * close(), the callback and file sinks silently ignore further reports.
 */
#include "norvik/trader_core/execution/telemetry.hpp"

#include <exception>
#include <string_view>

#include "norvik/core/csv.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/execution/session_keeper.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::execution::telemetry {

namespace fs = std::filesystem;
namespace csv = core::csv;

namespace {

// Never destroyed, as the objects below: the library's threads may use them while another
// thread's exit() destroys static objects.
const std::vector<std::string>& kSessionTradeColumns = *new std::vector<std::string>{
    "id",           "timestamp", "symbol", "side",          "quantity",      "price",         "cost",
    "pnl_realized", "commission", "slippage_bps", "source", "strategy_name", "execution_type"};
// The order must match the row built in FileTelemetry::publish(). The column "realized_pnl" is
// filled from the trade's member "pnl_realized".
const std::vector<std::string>& kBotTradeColumns = *new std::vector<std::string>{
    "timestamp", "symbol", "side", "quantity", "price", "realized_pnl", "commission", "source"};

// A missing member, or a trade that is not an object, gives an empty cell instead of an error, so
// the row keeps its full number of columns.
std::string member_text(const Json& record, const std::string& key) {
    if (!record.is_object()) return "";
    const auto it = record.find(key);
    return it == record.end() ? std::string() : core::json::field_text(*it);
}

// Starting from an explicit object makes an empty price map come out as {} and not as null.
Json prices_json(const PriceMap& prices) {
    Json out = Json::object();
    for (const auto& [symbol, price] : prices) out[symbol] = price;
    return out;
}

void append_json_line(const fs::path& path, const Json& record) {
    core::append_line(path, core::json::dump_line(record), "\n");
}

// Calls `call` on every sink, then rethrows the first failure.
template <class F>
void call_each(const std::vector<std::shared_ptr<TelemetrySink>>& sinks, F&& call) {
    // One failing sink must not keep the others from being called. If the second and third of
    // three sinks throw, all three have been called and the caller gets the second's exception;
    // the third's is dropped. Null entries are passed over.
    std::exception_ptr first;
    for (const auto& sink : sinks) {
        if (!sink) continue;
        try {
            call(*sink);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace

TelemetrySink::~TelemetrySink() = default;

Json IntradayPoint::to_json() const {
    Json out = Json::object();
    out["ts"] = ts;
    out["price"] = price;
    out["volume"] = volume;
    return out;
}

Json CycleReport::to_json() const {
    Json out = Json::object();
    out["bot_id"] = bot_id;
    out["timestamp"] = timestamp.isoformat();
    out["status"] = status;
    out["equity"] = equity;
    out["cash"] = cash;
    out["positions_value"] = positions_value;
    out["metrics"] = metrics.to_json();
    out["positions"] = positions;
    out["trades"] = trades;
    out["prices"] = prices_json(prices);
    out["batches"] = batches;
    out["total_fees"] = total_fees;
    out["avg_slippage_bps"] = avg_slippage_bps;
    out["recent_trades"] = recent_trades;
    // The key is present even when no value is set, with null in its place.
    out["initial_cash"] = initial_cash ? Json(*initial_cash) : Json(nullptr);
    return out;
}

// ---- CompositeTelemetry -----------------------------------------------------

CompositeTelemetry::CompositeTelemetry(std::vector<std::shared_ptr<TelemetrySink>> sinks) : sinks_(std::move(sinks)) {}

// No lock is taken here, so calls from several threads can reach a sink at the same time; each
// sink has to guard its own state.
void CompositeTelemetry::publish(const CycleReport& report) {
    call_each(sinks_, [&](TelemetrySink& sink) { sink.publish(report); });
}

void CompositeTelemetry::publish_intraday(const std::string& symbol, const std::vector<IntradayPoint>& points) {
    call_each(sinks_, [&](TelemetrySink& sink) { sink.publish_intraday(symbol, points); });
}

// The flag is set before the sinks are closed and outside their calls, so each sink is closed at
// most once through this object. A second caller returns at once, even while the first is still
// closing sinks, and a sink that failed to close is not tried again.
void CompositeTelemetry::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    call_each(sinks_, [](TelemetrySink& sink) { sink.close(); });
}

// ---- CallbackTelemetry ------------------------------------------------------

CallbackTelemetry::CallbackTelemetry(InProcessPush callback) : callback_(std::move(callback)) {}

bool CallbackTelemetry::has_callback() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(callback_);
}

// Two locks with separate duties: call_mutex_ lets one callback run at a time, while mutex_ guards
// only the stored function. The function is copied and mutex_ released before the call, so the
// callback itself may use has_callback() or close() without deadlock. The order is call_mutex_
// first, then mutex_.
void CallbackTelemetry::invoke(const Json& message) {
    std::lock_guard calling(call_mutex_);
    InProcessPush callback;
    {
        std::lock_guard lock(mutex_);
        callback = callback_;
    }
    if (callback) callback(message);
}

void CallbackTelemetry::publish(const CycleReport& report) { invoke(report.to_json()); }

void CallbackTelemetry::publish_intraday(const std::string& symbol, const std::vector<IntradayPoint>& points) {
    Json message = Json::object();
    // Reports from publish() carry no "type" member, so this one lets the receiver tell the two
    // kinds of message apart.
    message["type"] = "intraday";
    message["symbol"] = symbol;
    Json rows = Json::array();
    for (const IntradayPoint& point : points) rows.push_back(point.to_json());
    message["points"] = std::move(rows);
    invoke(message);
}

// Does not wait for a callback that is already running; that call finishes on its own copy.
void CallbackTelemetry::close() {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
}

// ---- SessionTelemetry -------------------------------------------------------

SessionTelemetry::SessionTelemetry(std::shared_ptr<session_keeper::SessionKeeper> keeper, const std::string& bot_id)
    : keeper_(std::move(keeper)), bot_id_(core::safe_path_component(bot_id)) {
    if (!keeper_ || !keeper_->current_session()) {
        throw RuntimeError("SessionTelemetry needs a session keeper with a started session");
    }
    // The folder is fixed here. If the keeper starts another session later, this sink goes on
    // writing to the folder of the first.
    session_dir_ = keeper_->get_session_dir(keeper_->current_session()->session_id);
}

// The lock covers the whole report, so lines and rows of concurrent reports do not interleave
// within this sink. The appends are separate steps: when one throws, the later ones are skipped
// and what was already written stays.
void SessionTelemetry::publish(const CycleReport& report) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const std::string stamp = report.timestamp.isoformat();

    Json equity = Json::object();
    equity["timestamp"] = stamp;
    equity["equity"] = report.equity;
    equity["cash"] = report.cash;
    equity["positions_value"] = report.positions_value;
    equity["status"] = report.status;
    equity["total_fees"] = report.total_fees;
    equity["avg_slippage_bps"] = report.avg_slippage_bps;
    append_json_line(session_dir_ / "equity_history.jsonl", equity);

    Json snapshot = Json::object();
    snapshot["timestamp"] = stamp;
    snapshot["positions"] = report.positions;
    snapshot["prices"] = prices_json(report.prices);
    append_json_line(session_dir_ / "positions_snapshot.jsonl", snapshot);

    // By this point the equity and position lines are written, so a report whose trades are not an
    // array loses only its trade rows.
    if (!report.trades.is_array()) return;
    const fs::path trades_file = session_dir_ / "trades.csv";
    for (const Json& trade : report.trades) {
        std::vector<std::string> row;
        row.reserve(kSessionTradeColumns.size());
        // Cells are looked up by column name, so reordering the list reorders the header and the
        // rows together.
        for (const std::string& column : kSessionTradeColumns) row.push_back(member_text(trade, column));
        csv::append_record(trades_file, row, {}, kSessionTradeColumns);
    }
}

void SessionTelemetry::publish_intraday(const std::string&, const std::vector<IntradayPoint>&) {}

// No file stays open between reports, so closing only sets the flag. Sharing the mutex with
// publish() means that it waits for a report being written.
void SessionTelemetry::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

// ---- FileTelemetry ----------------------------------------------------------

FileTelemetry::FileTelemetry(const fs::path& log_dir, const std::string& bot_id)
    : bot_id_(core::safe_path_component(bot_id)), bot_dir_(log_dir / bot_id_) {
    // The error-code form is used so that a failure surfaces as the project's OSError. A folder
    // that already exists is no error.
    std::error_code ec;
    fs::create_directories(bot_dir_, ec);
    if (ec) throw OSError("Cannot create " + bot_dir_.string() + ": " + ec.message());
}

void FileTelemetry::publish(const CycleReport& report) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Trades come before the metrics line here, so a failed trade append also leaves the report
    // without its metrics line. Trades that are not an array are passed over and the metrics line
    // is still written.
    if (report.trades.is_array()) {
        const fs::path trades_file = bot_dir_ / "trades.csv";
        for (const Json& trade : report.trades) {
            const std::vector<std::string> row = {
                member_text(trade, "timestamp"), member_text(trade, "symbol"),       member_text(trade, "side"),
                member_text(trade, "quantity"),  member_text(trade, "price"),        member_text(trade, "pnl_realized"),
                member_text(trade, "commission"), member_text(trade, "source")};
            csv::append_record(trades_file, row, {}, kBotTradeColumns);
        }
    }
    Json line = Json::object();
    line["timestamp"] = report.timestamp.isoformat();
    line["equity"] = report.equity;
    line["cash"] = report.cash;
    line["positions_value"] = report.positions_value;
    line["status"] = report.status;
    line["total_return_pct"] = report.metrics.total_return_pct;
    line["session_return_pct"] = report.metrics.session_return_pct;
    line["max_drawdown_pct"] = report.metrics.max_drawdown_pct;
    line["cumulative_pnl"] = report.metrics.cumulative_pnl;
    append_json_line(bot_dir_ / "metrics.jsonl", line);
}

void FileTelemetry::publish_intraday(const std::string&, const std::vector<IntradayPoint>&) {}

void FileTelemetry::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

}  // namespace norvik::trader_core::execution::telemetry
