// One polling cycle of the polling road: batch summaries, the decision table, the signal
// snapshot, the per-symbol step (fill or stage) and the cycle close
// (revaluation, metrics record, account file, CSV rows, reports).
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "norvik/client.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/reporters/report_detail.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/execution/polling/batch.hpp"
#include "norvik/trader_core/execution/polling/signal_book.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/session_clock_service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using norvik::utils::logger::log_line;
using portfolio::metrics::PortfolioMetricsPayload;
using portfolio::service::PortfolioSummary;
namespace batch = polling::batch;
namespace fill_model = portfolio::fill_model;
namespace signal_book = polling::signal_book;
using fill_model::Side;

namespace {

using detail::number_or;

// Gives the fallback when the value is not an object, the key is absent or its value is not a
// string, so a null field reads as missing instead of throwing.
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Starts from an explicit object so that an empty map is written as {} and not as null.
Json prices_json(const PriceMap& prices) {
    Json out = Json::object();
    for (const auto& [symbol, price] : prices) out[symbol] = price;
    return out;
}

}  // namespace

// ---- Summaries and the decision table ----------------------------------------

Json TradingEngine::_summarize_empty_batch(const std::string& symbol, const core::DateTime& cycle_start,
                                           const core::DateTime& cycle_end) {
    return batch::to_json(batch::empty_batch(symbol, cycle_start, cycle_end));
}

// Measures the bias of a batch against the VWAP kept from the symbol's previous non-empty batch,
// then keeps the new one in its place. A call therefore changes state: summarizing the same table
// twice compares the second result with the first. Both _summarize_batch and
// _build_signal_snapshot come through here.
batch::BatchSummary PollingRoad::summarize_trades(const std::string& symbol, const core::Table& trades,
                                                    const core::DateTime& cycle_start,
                                                    const core::DateTime& cycle_end) {
    // An empty table returns before any column is read and leaves last_vwap_ alone, so a quiet
    // cycle does not lose the value the next batch is compared with.
    if (trades.num_rows() == 0) return batch::summarize(symbol, {}, cycle_start, cycle_end, std::nullopt, 0.0);
    const core::Column price_column = trades.column("price").to_real();
    const core::Column volume_column = trades.column("volume").to_real();
    const auto previous = last_vwap_.find(symbol);
    batch::BatchSummary summary = batch::summarize(
        symbol, {price_column.reals(), volume_column.reals()}, cycle_start, cycle_end,
        previous != last_vwap_.end() ? std::optional(previous->second) : std::nullopt,
        state_.config->bias_threshold_pct);
    // Stored after the summary is made, since the comparison above needs the older value. The
    // dereference relies on batch::summarize setting a VWAP for a batch with rows.
    last_vwap_.insert_or_assign(symbol, *summary.vwap);
    return summary;
}

Json PollingRoad::_summarize_batch(const std::string& symbol, const core::Table& trades,
                                     const core::DateTime& cycle_start, const core::DateTime& cycle_end) {
    return batch::to_json(summarize_trades(symbol, trades, cycle_start, cycle_end));
}

// Decides from a summary already in JSON form and writes the note back into it, also when no side
// comes out. A missing bias reads as NEUTRAL and a missing volume as 0.
std::optional<std::string> TradingEngine::_decide_execution(Json& summary, const std::string& signal) {
    const std::optional<Side> bias = fill_model::side_from_text(text_or(summary, "bias", "NEUTRAL"));
    batch::Decision decision = batch::decide_execution(bias, number_or(summary, "total_volume", 0.0), signal);
    summary["note"] = std::move(decision.note);
    if (!decision.side) return std::nullopt;
    return fill_model::side_text(*decision.side);
}

// Price, VWAP and time are left out on purpose of the comparison: BUY 100 signalled at 50.10 and
// again at 50.40 is the same signal. A price move counts only when it changes the target quantity.
bool TradingEngine::_signals_equal(const SignalSnapshot& a, const SignalSnapshot& b) {
    return a.side == b.side && a.strategy_signal == b.strategy_signal && a.target_qty == b.target_qty;
}

// Returns a snapshot only when the decision names a side. The JSON summary comes back in every
// case, so the caller has a batch to record for a hold or a strategy error too.
std::pair<std::optional<SignalSnapshot>, Json> PollingRoad::_build_signal_snapshot(const std::string& symbol,
                                                                                    const core::Table& table,
                                                                                    const core::DateTime& cycle_end) {
    if (table.num_rows() == 0)
        return {std::nullopt, TradingEngine::_summarize_empty_batch(symbol, cycle_end - cycle_delta_, cycle_end)};
    // The summary covers the session so far when its start is known, otherwise one cycle length
    // back from cycle_end.
    const core::DateTime window_start = session_start_ ? *session_start_ : cycle_end - cycle_delta_;
    batch::BatchSummary summary = summarize_trades(symbol, table, window_start, cycle_end);
    std::string signal;
    try {
        // Thrown inside the try so that a missing strategy takes the same path as one that fails.
        if (!state_.strategy) throw AttributeError("'NoneType' object has no attribute 'generate_signal'");
        signal = state_.strategy->generate_signal(symbol, table);
    } catch (const std::exception& e) {
        // Comes first in the handler: an exception it rethrows must leave the cycle and not be
        // reported as a strategy error.
        detail::rethrow_if_stop(e);
        const std::string message = "Strategy error for " + symbol + ": " + e.what();
        services_.reports.bus.publish(StrategyFailed{symbol, message});
        services_.log_system_event("strategy_error", message, "error", Json{{"symbol", symbol}});
        // The batch figures stay in the summary, but the signal is forced to HOLD, the side is
        // cleared and no snapshot is returned, so nothing new can be traded from a failed
        // strategy. The symbol's VWAP has already moved on by now.
        summary.note = "strategy_error";
        summary.execution_side.reset();
        summary.strategy_signal = "HOLD";
        return {std::nullopt, batch::to_json(summary)};
    }
    // Set before the decision so that a summary without a side still shows what the strategy
    // answered.
    summary.strategy_signal = signal;
    batch::Decision decision = batch::decide_execution(summary.bias, summary.total_volume, signal);
    summary.note = std::move(decision.note);
    summary.execution_side = decision.side;
    // Leaves before sizing: a batch without a side gets neither a target quantity nor a signal
    // price in its JSON.
    if (!decision.side) return {std::nullopt, batch::to_json(summary)};
    const double last_price = *summary.last_price;
    // A missing VWAP and one of exactly 0.0 are treated alike: the last price stands in.
    const double vwap = summary.vwap.value_or(0.0) != 0.0 ? *summary.vwap : last_price;
    // Sized from the last price, not from the VWAP. The quantity is part of _signals_equal, so a
    // new size makes a new signal.
    const std::int64_t target_qty = desk_.position_size_for(last_price);
    SignalSnapshot snapshot;
    snapshot.symbol = symbol;
    snapshot.side = fill_model::side_text(*decision.side);
    snapshot.strategy_signal = signal;
    snapshot.bias = batch::bias_text(summary.bias);
    snapshot.generated_at = cycle_end;
    snapshot.signal_price = last_price;
    snapshot.vwap = vwap;
    snapshot.target_qty = target_qty;
    snapshot.note = summary.note;
    snapshot.delta_pct = summary.delta_pct;
    snapshot.batch_label = state_.format_local_time(cycle_end);
    // The two fields added below exist only in the JSON form; the batch summary itself is not
    // changed.
    Json published = batch::to_json(summary);
    published["target_qty"] = target_qty;
    published["signal_price"] = last_price;
    return {std::move(snapshot), std::move(published)};
}

// ---- The cycle ---------------------------------------------------------------

struct PollingRoad::CycleState {
    std::map<std::string, double> positions;  // symbol -> held quantity, updated by every fill
    double cash = 0.0;                        // the cash bucket, updated by every fill
    // Holds only symbols that had rows in this cycle. When it stays empty, close_cycle takes its
    // short path.
    PriceMap latest_prices;
    // The prices seen before this cycle overwrote them, for the published record to compare with.
    std::map<std::string, std::optional<double>> previous_prices;
    Json trades = Json::array();
    // One symbol's entry is reached again by its index (`slot`), not by a reference, because
    // appending may move the elements.
    Json batches = Json::array();
    double total_fees = 0.0;
    // Sum of slippage times quantity; close_cycle divides it by slippage_quantity. Fills of 100 at
    // 4 bps and 300 at 8 bps give 2800 / 400 = 7 bps, where a plain mean would say 6.
    double slippage_weighted = 0.0;
    double slippage_quantity = 0.0;
    std::vector<std::string> staged_lines;
};

// Runs one cycle from the last close up to cycle_end: loads positions and cash once, steps through
// the symbols in their configured order, then closes. The symbols share one CycleState, so a later
// symbol trades with the cash and positions that earlier fills left.
void PollingRoad::_process_cycle(const core::DateTime& cycle_end, bool telemetry, bool warm_start, bool /*log_warm*/,
                                   bool fallback_to_recent) {
    // With bar closes driving live trading, the strategy runs from the websocket callback; a
    // polling cycle beside it would act on the same signals a second time.
    if (state_.bar_close && state_.trading_mode == TradingMode::LIVE)
        throw RuntimeError(
            "_process_cycle() should not be called in WebSocket LIVE mode. Strategy execution happens via "
            "_on_websocket_bar_close() callback.");
    // Without a session start there is no cycle to bound, so the call does nothing. The window
    // must have been set before, as renew_session_window does.
    if (!session_start_) return;
    // The first cycle of a session reaches back to its start.
    if (!last_cycle_close_) last_cycle_close_ = session_start_;
    const core::DateTime cycle_start = *last_cycle_close_;
    // Cleared at the start, so a cycle that throws part-way does not leave the staged lines of the
    // one before.
    staged_in_cycle_.clear();

    CycleState state;
    {
        const PortfolioSummary summary = services_.portfolio->get_summary();
        // Read with at() and outside the per-symbol try: a row lacking symbol or qty ends the
        // whole cycle instead of trading on incomplete positions.
        for (const Json& row : summary.positions)
            state.positions[row.at("symbol").get<std::string>()] = row.at("qty").get<double>();
        state.cash = summary.cash;
    }

    for (const std::string& symbol : state_.symbols) {
        // One symbol's failure costs that symbol alone. What it had already put into `state`, such
        // as its price or a batch entry, stays, and the error batch is appended after it.
        try {
            process_symbol(symbol, cycle_start, cycle_end, telemetry, warm_start, fallback_to_recent, state);
        } catch (const std::exception& e) {
            detail::rethrow_if_stop(e);
            log_line("Error processing " + symbol + " in cycle " + cycle_end.isoformat(' ') + ": " + e.what() +
                     ". Continuing...");
            state.batches.push_back(batch::to_json(batch::error_batch(symbol, cycle_start, cycle_end, e.what())));
        }
    }
    // Handed over before the close, so that the lines are in place when close_cycle publishes its
    // event.
    staged_in_cycle_ = state.staged_lines;
    close_cycle(cycle_end, telemetry, warm_start, state);
    // Moved only after the close has returned. If the close throws, the next cycle starts again
    // from the same cycle_start.
    last_cycle_close_ = cycle_end;
}

// Takes one symbol from history to order: load the table, note its price, build a snapshot, settle
// it against the signal book, then fill or stage what is left pending.
void PollingRoad::process_symbol(const std::string& symbol, const core::DateTime& cycle_start,
                                 const core::DateTime& cycle_end, bool telemetry, bool warm_start,
                                 bool fallback_to_recent, CycleState& state) {
    const core::Table table =
        _load_symbol_history(symbol, cycle_end, state_.config->use_cache, telemetry, fallback_to_recent);
    // Replaced even by an empty table. The history loader falls back on this cache after a failed
    // fetch, so once an empty table is stored there is nothing to fall back on until rows arrive
    // again.
    intraday_cache_.insert_or_assign(symbol, table);
    session_data_.insert_or_assign(symbol, table);
    if (table.num_rows() == 0) {
        // A warm start stays silent about missing data. Otherwise the event is published either
        // way, but the system log gets an entry only if the symbol has already traded today;
        // before its first trade, having no rows is normal and the label is empty.
        if (!warm_start) {
            const bool traded_today = symbol_first_trade_time_.count(symbol) > 0;
            const std::string label = traded_today ? state_.format_local_time(cycle_end) : std::string();
            services_.reports.bus.publish(MarketDataMissing{symbol, label, traded_today});
            if (traded_today)
                services_.log_system_event("missing_market_data",
                                          "No data available for " + symbol + " in cycle " + label + ".", "warning",
                                          Json{{"symbol", symbol}, {"cycle_end", cycle_end.isoformat()}});
        }
        state.batches.push_back(TradingEngine::_summarize_empty_batch(symbol, cycle_start, cycle_end));
        return;
    }
    // The loader returns rows in time order, so the last one is the newest trade. back() needs the
    // early return above for an empty table.
    const double last_price = table.column("price").to_real().reals().back();
    state.latest_prices.set(symbol, last_price);
    // Must come before the set() below, or the previous price would equal the current one.
    state.previous_prices.insert_or_assign(symbol, state_.last_seen_price.get(symbol));
    state_.last_seen_price.set(symbol, last_price);

    auto [snapshot, summary] = _build_signal_snapshot(symbol, table, cycle_end);
    // Declared here because update_signal_book may return a pointer to it; it has to outlive the
    // fill or staging below.
    std::optional<SignalSnapshot> replaced;  // the pending signal when a new snapshot takes its place
    std::size_t slot = 0;
    SignalSnapshot* pending = update_signal_book(symbol, snapshot, std::move(summary), replaced, state, slot);
    // A warm start has updated the book and recorded the batch by this point, but places no order.
    if (warm_start || !pending) return;
    // Asked only when a signal is waiting, and anew for each such symbol, so the market may open
    // or close between two symbols of one cycle.
    const bool can_trade = core::json::truthy(services_.market_status->get_status()->can_trade);
    if (can_trade)
        fill_pending(*pending, cycle_end, telemetry, state, slot);
    else
        stage_pending(*pending, state, slot);
}

// Settles the new snapshot against the one held for the symbol, records the batch and returns the
// signal to act on, or null. The pointer leads either into active_signals_ or to `replaced`, so
// marks set on it later reach the book only in the first case.
SignalSnapshot* PollingRoad::update_signal_book(const std::string& symbol, std::optional<SignalSnapshot>& snapshot,
                                                Json summary, std::optional<SignalSnapshot>& replaced,
                                                CycleState& state, std::size_t& slot) {
    // The status table. A staged snapshot belongs to the backend and counts
    // as filled: only a different snapshot is acted on.
    const auto previous = active_signals_.find(symbol);
    // Stays empty when the book has no entry. An entry is pending while it is neither executed nor
    // staged; without a new snapshot it never counts as the same.
    std::optional<signal_book::ActiveSignal> active;
    if (previous != active_signals_.end())
        active = signal_book::ActiveSignal{
            .pending = !previous->second.executed_at && !previous->second.staged,
            .same_as_new = snapshot && TradingEngine::_signals_equal(previous->second, *snapshot)};
    const signal_book::StatusStep step = signal_book::next_status(active, snapshot.has_value());
    switch (step.change) {
        case signal_book::BookChange::keep: break;
        case signal_book::BookChange::replace:
            // Puts the new snapshot into the book and hands the old one out in one step. It relies
            // on next_status choosing this change only when both exist.
            replaced = std::exchange(previous->second, *snapshot);
            break;
        case signal_book::BookChange::store: active_signals_.insert_or_assign(symbol, *snapshot); break;
        case signal_book::BookChange::drop: active_signals_.erase(symbol); break;
    }
    // Taken after the book has changed, so the lookup finds a snapshot stored just above.
    SignalSnapshot* pending = step.act_on == signal_book::ActOn::replaced ? &*replaced
                              : step.act_on == signal_book::ActOn::active ? &active_signals_.at(symbol)
                                                                          : nullptr;
    const std::string status = signal_book::status_text(step.status);
    summary["signal_status"] = status;
    state.batches.push_back(std::move(summary));
    // Lets fill_pending and stage_pending rewrite this same entry with their outcome instead of
    // adding a second one.
    slot = state.batches.size() - 1;

    Json context = Json::object();
    context["symbol"] = symbol;
    context["status"] = status;
    // The log shows the signal acted on; with none, the new snapshot's side, or null when there is
    // no snapshot either. The quantity follows the same order and ends at 0.
    context["side"] = pending && pending->side ? Json(*pending->side)
                      : (!pending && snapshot && snapshot->side ? Json(*snapshot->side) : Json());
    context["qty"] = pending ? pending->target_qty : (snapshot ? snapshot->target_qty : 0);
    services_.log_system_event("signal_status", symbol + " signal " + status, "info", context);
    return pending;
}

// Has the order desk execute the signal against the cycle's own positions and cash, then adds the
// outcome to the cycle's totals.
void PollingRoad::fill_pending(SignalSnapshot& pending, const core::DateTime& cycle_end, bool telemetry,
                               CycleState& state, std::size_t slot) {
    SignalExecutionResult result =
        desk_.execute_signal(pending, state.batches[slot], cycle_end, state.positions, state.cash);
    // Read before the summary is moved into the batch list on the next line.
    const double quantity = number_or(result.summary, "executed_qty", 0.0);
    state.batches[slot] = std::move(result.summary);
    if (result.commission != 0.0) state.total_fees += result.commission;
    // An execution without quantity would add no weight, so it is kept out of the slippage
    // average.
    if (quantity != 0.0) {
        state.slippage_weighted += result.slippage_bps * quantity;
        state.slippage_quantity += quantity;
    }
    // The trade list is kept only for a cycle with telemetry; fees and slippage above are counted
    // regardless.
    if (result.trade && telemetry) state.trades.push_back(*result.trade);
}

// Sends the signal to the backend as a market order while trading is closed. Positions, cash and
// the fee totals are not touched, since nothing is filled here.
void PollingRoad::stage_pending(SignalSnapshot& pending, CycleState& state, std::size_t slot) {
    // Anything but BUY or SELL is left without an order, and its batch entry stays as it was.
    if (!pending.side || (*pending.side != "BUY" && *pending.side != "SELL")) return;
    const std::string side = *pending.side;
    const std::string quantity = std::to_string(pending.target_qty);
    const std::shared_ptr<client::BackendClient>& backend = backend_.client();
    // `staged` remains false here, so the signal still counts as pending.
    if (!backend) {
        log_line("[" + state_.bot_id + "] ⚠️ No backend client configured - cannot queue order");
        state.batches[slot]["note"] = "no_backend_client";
        return;
    }
    try {
        // Must return before the signal is marked: if it throws, the mark is skipped and the order
        // is not taken for staged.
        backend->create_order(pending.symbol, side, static_cast<double>(pending.target_qty), "MARKET");
        // From here the order is the backend's: never staged again, never filled here.
        pending.staged = true;
        services_.reports.bus.publish(OrderStaged{pending.symbol, side, pending.target_qty, pending.signal_price});
        Json& staged = state.batches[slot];
        staged["note"] = "queued_to_backend";
        staged["execution_side"] = side;
        // Zero quantity and a null price tell readers of the batch that the order was passed on,
        // not filled.
        staged["executed_qty"] = 0;
        staged["execution_price"] = nullptr;
        state.staged_lines.push_back("   -> " + pending.symbol + ": " + side + " " + quantity + " @ ~" +
                                     format_figure(pending.signal_price, ".2f") + " (staged at backend)");
        services_.log_system_event(
            "signal_stored", pending.symbol + " " + side + " signal queued to backend for next market open", "info",
            Json{{"symbol", pending.symbol}, {"side", side}, {"qty", pending.target_qty}});
    } catch (const std::exception& e) {
        detail::rethrow_if_stop(e);
        log_line("[" + state_.bot_id + "] ❌ FAILED to queue order to backend: " + e.what());
        state.batches[slot]["note"] = "deferred_orders_failed";
    }
}

// Values the portfolio at this cycle's prices and publishes one closing event. The order matters:
// the figures are measured before the account is saved, and the report is completed before the
// event goes out.
void PollingRoad::close_cycle(const core::DateTime& cycle_end, bool telemetry, bool warm_start, CycleState& state) {
    const PriceMap& prices = state.latest_prices;
    // With no price for any symbol there is no revaluation and no history entry, just an event
    // with the current figures. The caller still advances last_cycle_close_.
    if (prices.empty()) {
        const PortfolioSummary summary = services_.portfolio->get_summary(prices);
        const PositionsSnapshot snap = positions_snapshot(state_, summary.positions, prices);
        services_.reports.bus.publish(CycleWithoutPrices{.cycle_end = cycle_end,
                                        .telemetry = telemetry,
                                        .cash = summary.cash,
                                        .positions_value = snap.positions_value,
                                        .equity = summary.cash + snap.positions_value,
                                        .realized_pnl = summary.realized_pnl,
                                        .unrealized_pnl = snap.unrealized});
        return;
    }

    // Refused busy, the cycle still closes: its figures are valued at
    // `prices` below, and the next revaluation stores the marks.
    housekeeping_write(services_.housekeeping, Housekeeping::revaluation, services_.portfolio,
                       [&] { services_.portfolio->revalue_and_snapshot(cycle_end, prices); });
    CycleClosed cycle;
    cycle.cycle_end = cycle_end;
    cycle.telemetry = telemetry;
    cycle.warm_start = warm_start;
    PortfolioMetricsPayload& metrics = cycle.metrics;
    metrics = portfolio::metrics::compute_portfolio_metrics(
        *services_.portfolio,
        {.timestamp = cycle_end, .latest_prices = prices, .initial_capital = state_.baselines.initial_capital});
    // Zero when nothing was filled, which also avoids dividing by zero.
    const double avg_slippage =
        state.slippage_quantity != 0.0 ? state.slippage_weighted / state.slippage_quantity : 0.0;
    // Set before the history entry is appended, so that even its first form carries fees and
    // slippage.
    metrics.total_fees = state.total_fees;
    metrics.avg_slippage_bps = avg_slippage;
    // The history entry is appended now and follows the record until the
    // close ends, whether it completes or fails part-way.
    const std::size_t entry = state_.metrics_history.append(metrics.to_json());
    // Its destructor rewrites the entry on any way out, a thrown exception included. It holds a
    // reference into `cycle` and must be declared after it, so that it is destroyed first.
    struct HistorySync {
        MetricsHistory& history;
        const PortfolioMetricsPayload& record;
        std::size_t entry;
        ~HistorySync() { history.replace(entry, record.to_json()); }
    } history_sync{state_.metrics_history, metrics, entry};

    cycle.avg_slippage_bps = avg_slippage;
    // Fills cycle.equity, which save_account needs on the next line.
    measure_cycle(cycle, prices);
    if (telemetry && !warm_start) save_account(state_, services_, cycle.equity);
    // `prices` refers to the map moved from here and must not be read below this line.
    cycle.prices = std::move(state.latest_prices);
    cycle.previous_prices = std::move(state.previous_prices);
    // Needs cycle.prices in place, since it builds the price object from it. Without telemetry the
    // event goes out with the measured figures but no trades, batches or console payload.
    if (telemetry) complete_cycle_report(cycle, state);
    services_.reports.bus.publish(cycle);
}

// Works out equity as cash plus marked positions and derives the returns and the profit figures to
// report from it. It keeps two summaries: `summary` with the full figures and `reporting`, which
// may count from the session baseline.
void PollingRoad::measure_cycle(CycleClosed& cycle, const PriceMap& prices) {
    const EngineConfig& cfg = *state_.config;
    PortfolioMetricsPayload& metrics = cycle.metrics;
    PortfolioSummary& summary = cycle.summary;
    summary = services_.portfolio->get_summary(prices);
    cycle.marks = positions_snapshot(state_, summary.positions, prices);
    const PositionsSnapshot& snap = cycle.marks;
    const double equity = summary.cash + snap.positions_value;
    cycle.equity = equity;
    // Needs both the setting and a stored baseline; with an empty one the full figures are
    // reported.
    const bool session_reset = cfg.reset_session_metrics_on_warm_start && !state_.baselines.metrics.empty();
    auto baseline = [this](const char* key) {
        const auto it = state_.baselines.metrics.find(key);
        // A baseline lacking a key throws KeyError, so a half-filled one cannot pass for zero
        // profit.
        if (it == state_.baselines.metrics.end()) throw KeyError(std::string("'") + key + "'");
        return it->get<double>();
    };
    PortfolioSummary reporting = summary;
    if (session_reset) {
        // Reports the change since the baseline: 120 unrealized now against 50 at the baseline
        // gives 70.
        reporting.unrealized_pnl = snap.unrealized - baseline("unrealized_pnl");
        reporting.realized_pnl = summary.realized_pnl - baseline("realized_pnl");
        reporting.equity = equity;
    }
    // Written after `reporting` was copied. When there is no reset, that copy is dropped and this
    // updated summary is reported instead.
    summary.unrealized_pnl = snap.unrealized;
    summary.equity = equity;
    cycle.reporting = session_reset ? reporting : summary;

    // Both equity baselines are filled from the initial cash only while unset, so later cycles
    // measure against the same base.
    if (!state_.baselines.initial_equity) state_.baselines.initial_equity = services_.portfolio->initial_cash();
    if (!state_.baselines.session_start_equity) state_.baselines.session_start_equity = services_.portfolio->initial_cash();
    // A baseline of exactly zero is replaced by the current equity, which makes the return 0
    // instead of a division by zero.
    const double session_base = *state_.baselines.session_start_equity != 0.0 ? *state_.baselines.session_start_equity : equity;
    const double initial_base = *state_.baselines.initial_equity != 0.0 ? *state_.baselines.initial_equity : equity;
    // The second zero check is for an equity that is itself zero. A base of 100000 and an equity
    // of 101250 give 1.25.
    const double session_return = session_base != 0.0 ? (equity - session_base) / session_base * 100.0 : 0.0;
    const double cumulative_return = initial_base != 0.0 ? (equity - initial_base) / initial_base * 100.0 : 0.0;
    metrics.session_return_pct = core::round_half_even(session_return, 2);
    metrics.cumulative_return_pct = core::round_half_even(cumulative_return, 2);
    // Taken from the reporting summary, so after a session reset these are session figures, while
    // the returns above come from the full equity.
    metrics.realized_pnl = cycle.reporting.realized_pnl;
    metrics.unrealized_pnl = cycle.reporting.unrealized_pnl;
}

// Completes the metrics record and gathers the console payload. It empties the trades and batches
// out of `state`, so it can run once per cycle and nothing may read them from there afterwards.
void PollingRoad::complete_cycle_report(CycleClosed& cycle, CycleState& state) {
    PortfolioMetricsPayload& metrics = cycle.metrics;
    const PortfolioSummary& reporting = cycle.reporting;
    const PositionsSnapshot& snap = cycle.marks;
    // Default trade metrics stand in when none were computed, so the fields read below exist.
    cycle.trade_metrics = metrics.metrics ? *metrics.metrics : TradeMetrics{};
    metrics.equity = cycle.equity;
    metrics.cash = cycle.summary.cash;
    metrics.positions_value = snap.positions_value;
    metrics.realized_pnl = reporting.realized_pnl;
    metrics.unrealized_pnl = reporting.unrealized_pnl;
    // Left empty when the ratio is not available, so that a missing ratio is not mistaken for a
    // ratio of zero.
    metrics.session_sharpe_ratio = cycle.trade_metrics.session_sharpe_ratio_available
                                       ? std::optional(cycle.trade_metrics.session_sharpe_ratio)
                                       : std::nullopt;
    metrics.positions = snap.positions;
    cycle.prices_object = prices_json(cycle.prices);
    cycle.trades = std::move(state.trades);
    cycle.batches = std::move(state.batches);
    cycle.total_fees = state.total_fees;

    Json& payload = cycle.console_payload;
    // Serialized after the assignments above, so the payload and the record agree.
    payload["metrics"] = metrics.to_json();
    payload["positions"] = snap.positions;
    payload["prices"] = cycle.prices_object;
    payload["total_fees"] = state.total_fees;
    payload["avg_slippage_bps"] = cycle.avg_slippage_bps;
    payload["realized_pnl"] = reporting.realized_pnl;
    payload["unrealized_pnl"] = reporting.unrealized_pnl;
    payload["equity"] = cycle.equity;
    payload["cash"] = cycle.summary.cash;
    payload["positions_value"] = snap.positions_value;
    payload["joined_mid_session"] = state_.baselines.joined_mid_session;
    cycle.recent_trades = recent_trades(state_, services_);
}

}  // namespace norvik::trader_core::execution::cycle_engine
