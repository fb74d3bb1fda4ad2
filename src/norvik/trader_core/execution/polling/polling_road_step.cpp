// The polling road's step (cycle_once), the wait between cycles and the off-hours scan.
#include <algorithm>
#include <string>

#include "norvik/client.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/http.hpp"
#include "norvik/data/quote_spread.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/session_clock_service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using norvik::utils::logger::log_line;
using norvik::utils::logger::print_line;
using data::data_service::DataOp;
namespace clock_tools = norvik::utils::clock_tools;

namespace {

using detail::kRule70;

// Signed: negative when `to` lies before `from`, so the callers below put a floor under the
// result.
double seconds_between(const core::DateTime& from, const core::DateTime& to) {
    return core::total_seconds(to - from);
}

// Sleeps `seconds` on `clock`; true when `stop` was set first (the sleep
// then ends at once).
boost::asio::awaitable<bool> stoppable_sleep(std::shared_ptr<core::Event> stop, std::shared_ptr<core::Clock> clock,
                                             double seconds) {
    // A negative span becomes zero. Without a stop event the plain clock sleep runs its full
    // length and the answer is false.
    const core::Duration span = core::duration_from_seconds(std::max(seconds, 0.0));
    if (stop) co_return co_await stop->wait_for(span);
    co_await clock->async_sleep_for(span);
    co_return false;
}

}  // namespace

// One pass of the polling loop. A closed market leads to the scan or to a pause, and an open one
// without data to a 30-second wait. Otherwise the pass loads queued orders, makes sure of first
// trades, asks for a due cycle end and processes it. Each early co_return leaves the rest to the
// next call, which reads time and status afresh.
boost::asio::awaitable<void> PollingRoad::cycle_once() {
    if (!state_.is_running) co_return;
    // The cycle's writes are one occasion of the store, until the next cycle.
    services_.step_occasion.emplace(services_.portfolio);
    const EngineConfig& cfg = *state_.config;
    // Awaited before `now` is read, so the time the sync takes is already counted when the day and
    // the cycle end are judged.
    if (given(cfg.backend_url)) co_await backend_.sync_positions();
    const core::DateTime now = state_.now_tz();
    // An unset today_date is not a day change. The roll comes before the closed-market branch
    // because it re-arms the off-hours scan tested there.
    if (state_.today_date && now.date() != *state_.today_date) roll_day(now);
    const auto status = services_.market_status->get_status();
    const bool can_paper_trade = core::json::truthy(status->can_paper_trade);
    const bool market_is_open = core::json::truthy(status->is_open);
    const bool can_trade = core::json::truthy(status->can_trade);

    if (!can_paper_trade) {
        // The scan takes a whole pass of its own; later passes of the same day skip it and go on
        // to the pause below.
        if (!off_hours_scan_done_) {
            _run_off_hours_scan();
            co_return;
        }
        if (!queued_signals_.empty())
            log_line("Paper trading closed. " + std::to_string(queued_signals_.size()) +
                     " signal(s) queued for next market open.");
        // A cycle end that is still due lets the pass fall through to the processing below even
        // though paper trading is closed; only without one does it pause here.
        if (!_determine_cycle_end(now)) {
            co_await _sleep_until_next_cycle();
            co_return;
        }
    } else if (market_is_open && !can_trade) {
        const std::string message =
            "Waiting for first data batch (15-min delay). Market opened at 9:32 AM, data available ~9:45 AM...";
        log_line(message);
        const core::DateTime local_time = state_.local_tz ? now.to_zone(*state_.local_tz) : now;
        services_.log_system_event("waiting_for_data", message, "info", Json{{"local_time", local_time.isoformat()}});
        co_await state_.clock->async_sleep_for(std::chrono::seconds(30));
        co_return;
    }

    if (market_is_open && can_trade) load_backend_queued_orders(now);
    // A bar stream has no trade history to load the first trades from.
    if (can_paper_trade && !state_.bar_close) {
        const bool known = co_await first_trades_known(now);
        // first_trades_known has already waited 30 seconds when it answers false, so returning at
        // once does not make the loop spin.
        if (!known) co_return;
    }

    const std::optional<core::DateTime> cycle_end = _determine_cycle_end(now);
    if (!cycle_end) {
        print_no_cycle(now);
        co_return;
    }
    try {
        // Through the engine: a LIVE engine over a bar stream refuses it.
        _process_cycle(*cycle_end, true, false, false);
    } catch (const std::exception& e) {
        // Comes before the logging: what rethrow_if_stop throws on must leave the pass, while any
        // other failure costs this cycle alone.
        detail::rethrow_if_stop(e);
        log_line(std::string("Cycle processing failed: ") + e.what() + ". Continuing to next cycle...");
        log_line(std::string("Traceback details: ") + e.what(), true);
    }
}

// Drops what belongs to the old day: first trades, opening prices and last seen times, all kept
// per symbol. Clearing the first trades makes first_trades_known load them again, and resetting
// the scan flag allows one off-hours scan for the new day.
void PollingRoad::roll_day(const core::DateTime& now) {
    log_line("Market day changed. Resetting first trade tracking.");
    state_.today_date = now.date();
    symbol_first_trade_time_.clear();
    symbol_open_price_today_.clear();
    last_seen_ts_.clear();
    off_hours_scan_done_ = false;
    refresh_session_baseline(state_, services_);
}

// Fetches the orders with status QUEUED for this bot, at most 1000 in the one request, and hands
// them to backend_.list_queued_orders. A failure is logged and the cycle goes on without them.
void PollingRoad::load_backend_queued_orders(const core::DateTime&) {
    const std::shared_ptr<client::BackendClient>& backend = backend_.client();
    if (!backend) {
        log_line("⚠️ No backend client configured - cannot load queued orders");
        return;
    }
    try {
        core::http::QueryParams query{{"status", "QUEUED"}, {"bot_id", state_.bot_id}, {"limit", "1000"}};
        core::http::Headers headers{{"X-Ardent-Token", backend->api_token()}, {"x-trading-mode", "live"}};
        const core::http::Response response =
            backend->reader().get(backend->base_url() + "/orders", std::move(query), std::move(headers));
        // Checked before the body is parsed, so an HTTP error is reported as such and not as a
        // malformed answer.
        response.raise_for_status();
        const Json data = response.json();
        if (!data.is_object()) throw TypeError("the staged-order answer is not a JSON object");
        // A missing or null "orders" counts as an empty list; any other type that is not an array
        // throws and ends in the log line below.
        const Json orders = data.contains("orders") && !data["orders"].is_null() ? data["orders"] : Json::array();
        if (!orders.is_array()) throw TypeError("the staged-order answer's \"orders\" is not a list");
        if (!orders.empty()) {
            log_line("✓ Found " + std::to_string(orders.size()) + " queued order(s) from backend. Processing...");
            backend_.list_queued_orders(orders);
        } else {
            log_line("✓ No queued orders found in backend for " + state_.bot_id);
        }
    } catch (const std::exception& e) {
        detail::rethrow_if_stop(e);
        log_line(std::string("❌ Failed to load queued orders from backend: ") + e.what());
    }
}

// True as soon as one symbol has a first trade, not when all have. With three symbols of which one
// loads, the cycle runs and the other two are tried again on the next pass. An empty symbol list
// also gives true, since nothing is missing.
boost::asio::awaitable<bool> PollingRoad::first_trades_known(const core::DateTime& now) {
    std::vector<std::string> missing;
    for (const std::string& symbol : state_.symbols)
        if (!symbol_first_trade_time_.count(symbol)) missing.push_back(symbol);
    if (missing.empty()) co_return true;
    for (const std::string& symbol : missing) {
        try {
            _load_symbol_history(symbol, now, false, false);
        } catch (const std::exception& e) {
            // One symbol's failed load must not keep the others from loading; while it has no
            // first trade it stays in `missing` on later passes.
            detail::rethrow_if_stop(e);
        }
    }
    if (!symbol_first_trade_time_.empty()) co_return true;
    log_line("Waiting for today's first market trade...");
    co_await state_.clock->async_sleep_for(std::chrono::seconds(30));
    co_return false;
}

// Explains why no cycle ran. Before the first cycle has closed there is nothing to count from, so
// it prints nothing.
void PollingRoad::print_no_cycle(const core::DateTime& now) {
    if (!last_cycle_close_) return;
    const core::DateTime next_expected = *last_cycle_close_ + cycle_delta_;
    const std::optional<core::TimeZone>& zone = state_.local_tz;
    // With a last close at 15:50, a 15-minute cycle and a session end at 16:00, the next close
    // would be 16:05 and the session counts as ended. A close exactly at the session end is still
    // waited for.
    if (session_end_ && next_expected > *session_end_) {
        print_line("");
        print_line("⏸️  Market session ended. Last cycle was at " + state_.format_local_time(*last_cycle_close_));
        print_line("");
    } else {
        const core::DateTime local_time = zone ? now.to_zone(*zone) : now;
        const core::DateTime next_local = zone ? next_expected.to_zone(*zone) : next_expected;
        print_line("");
        print_line("⏸️  Waiting for next cycle at " + state_.format_local_time(next_local) +
                   " (current: " + state_.format_local_time(local_time) + ")");
        print_line("");
    }
}

boost::asio::awaitable<void> PollingRoad::_sleep_until_next_cycle() {
    // Every pause ends early when the engine stops, and then nothing more
    // happens (no revaluation pass, no line).
    if (sleep_seconds_) {
        // A configured pause replaces the whole schedule: no market check and no revaluation
        // during it.
        co_await stoppable_sleep(state_.stop_event, state_.clock, *sleep_seconds_);
        co_return;
    }
    const core::DateTime now = state_.now_tz();
    const std::int64_t cycle_minutes = state_.config->cycle_minutes;
    const std::optional<core::TimeZone>& zone = state_.local_tz;
    // Converts only times that carry a zone; a naive time is shown as it is.
    auto local = [&zone](const core::DateTime& t) { return zone && t.is_aware() ? t.to_zone(*zone) : t; };
    if (!clock_tools::is_market_open(now)) {
        const core::DateTime next_open = clock_tools::next_market_open(now);
        // The sleep lasts from 60 to 3600 seconds. An opening 10 hours away gives a delay of 36000
        // but a sleep of 3600, after which the next pass checks again; one 20 seconds away gives
        // 60. The log line names the real opening either way.
        const double delay = std::max(60.0, seconds_between(now, next_open));
        log_line("Market closed at " + state_.format_local_time(local(now)) + ". Waiting until next session at " +
                 state_.format_local_time(local(next_open)) + "...");
        co_await stoppable_sleep(state_.stop_event, state_.clock, std::min(delay, 3600.0));
        co_return;
    }
    const core::DateTime next_cycle = _next_cycle_ts(now);
    // The floor of 5 seconds keeps the loop from spinning when the next cycle is due now or
    // already past.
    const double delay = std::max(5.0, seconds_between(now, next_cycle));
    // A fixed end instant: the time spent on revaluations comes out of the wait and does not push
    // the next cycle back.
    const double end_time = now.unix_seconds() + delay;
    if (delay > 60) {
        const std::string label = state_.format_local_time(local(next_cycle));
        if (cycle_minutes >= 1440) {
            // Whole days by integer division: 1440 minutes read "daily", 10080 "weekly", 4320
            // "3-day" and 43200 "monthly (~30 days)".
            const std::int64_t days = cycle_minutes / 1440;
            const std::string description = days == 7   ? std::string("weekly")
                                            : days == 1  ? std::string("daily")
                                            : days >= 28 ? "monthly (~" + std::to_string(days) + " days)"
                                                         : std::to_string(days) + "-day";
            log_line("Waiting for next " + description + " cycle at " + label + "...");
        } else {
            log_line("Waiting for next " + std::to_string(cycle_minutes) + "-minute batch at " + label + "...");
        }
    }
    // Taken once for the whole wait: the symbols and quantities priced below are those held at its
    // start. If reading them fails, the list is emptied and the wait becomes one plain sleep.
    portfolio::service::PortfolioSummary start_summary;
    std::vector<std::string> active_symbols;
    try {
        start_summary = services_.portfolio->get_summary();
        for (const Json& row : start_summary.positions) {
            const Json symbol = row.value("symbol", Json());
            if (core::json::truthy(symbol) && symbol.is_string()) active_symbols.push_back(symbol.get<std::string>());
        }
    } catch (const std::exception& e) {
        detail::rethrow_if_stop(e);
        active_symbols.clear();
    }
    constexpr double kUpdateInterval = 15.0;
    // A 40-second wait sleeps 15, revalues, sleeps 15, revalues, then sleeps the last 10 or so in
    // one piece without another revaluation. `remaining` is measured anew each round, so slow
    // quotes shorten what follows.
    while (true) {
        const double remaining = end_time - state_.now_tz().unix_seconds();
        if (remaining <= 0) co_return;
        if (remaining < kUpdateInterval || active_symbols.empty()) {
            co_await stoppable_sleep(state_.stop_event, state_.clock, remaining);
            co_return;
        }
        if (co_await stoppable_sleep(state_.stop_event, state_.clock, std::min(kUpdateInterval, remaining)))
            co_return;
        try {
            revalue_between_cycles(active_symbols, start_summary);
        } catch (const std::exception& e) {
            // A failed revaluation is dropped without a log line, and the next one follows after
            // another interval.
            detail::rethrow_if_stop(e);
        }
    }
}

// Prices the held symbols, records a snapshot at those prices and publishes a report built from
// the same prices and the same timestamp. Errors outside the quote loop reach the caller, which
// skips this round.
void PollingRoad::revalue_between_cycles(const std::vector<std::string>& active_symbols,
                                           const portfolio::service::PortfolioSummary& start_summary) {
    PriceMap prices;
    for (const std::string& symbol : active_symbols) {
        try {
            if (!services_.data->offers(DataOp::GetPrice)) continue;
            Json quote = services_.data->get_price(symbol);
            // A missing, null or zero price leaves the symbol out of `prices`; its position is
            // then valued at average cost below.
            if (!quote.is_object() || quote.empty() || !quote.contains("price") || !core::json::truthy(quote["price"]))
                continue;
            // The held quantity goes along with the quote because the mark depends on the position
            // as well as on the price.
            const double qty = portfolio::fill_model::held_quantity(start_summary.positions, symbol);
            prices.set(symbol, data::quote_spread::mark_to_market_price(quote, qty));
        } catch (const std::exception& e) {
            detail::rethrow_if_stop(e);
        }
    }
    // Without a single quote there is no snapshot and no report this round.
    if (prices.empty()) return;
    const core::DateTime current_time = state_.now_tz();
    // Refused busy, the report below still goes out (it values the
    // positions at `prices` itself).
    housekeeping_write(services_.housekeeping, Housekeeping::revaluation, services_.portfolio,
                       [&] { services_.portfolio->revalue_and_snapshot(current_time, prices); });
    const portfolio::service::PortfolioSummary summary = services_.portfolio->get_summary(prices);
    double positions_value = 0.0;
    for (const Json& row : summary.positions) {
        const std::string symbol = row.value("symbol", std::string());
        const Json avg_cost = row.value("avg_cost", Json());
        const std::optional<double> price = prices.get(symbol);
        // Skips a row with neither a price nor a usable average cost; this also keeps
        // get<double>() below from meeting a null.
        if (!price && !core::json::truthy(avg_cost)) continue;
        const Json qty = row.value("qty", Json(0));
        // 10 shares priced at 50 and 5 unpriced ones with an average cost of 20 give 500 + 100 =
        // 600; with 400 in cash, equity is 1000.
        positions_value += (qty.is_number() ? qty.get<double>() : 0.0) * (price ? *price : avg_cost.get<double>());
    }
    const double equity = summary.cash + positions_value;
    const Json recent = recent_trades(state_, services_);
    const portfolio::metrics::PortfolioMetricsPayload metrics = portfolio::metrics::compute_portfolio_metrics(
        *services_.portfolio,
        {.timestamp = current_time, .latest_prices = prices, .initial_capital = state_.baselines.initial_capital});
    // Thrown before the report is built, so a round without metrics publishes nothing.
    if (!metrics.metrics) throw KeyError("'metrics'");
    telemetry::CycleReport report;
    report.bot_id = state_.bot_id;
    report.timestamp = current_time;
    report.status = "running";
    report.equity = equity;
    report.cash = summary.cash;
    report.positions_value = positions_value;
    report.metrics = *metrics.metrics;
    report.positions = summary.positions;
    report.prices = prices;
    report.recent_trades = recent;
    if (services_.telemetry) services_.telemetry->publish(report);
}

void PollingRoad::_run_off_hours_scan() {
    // Set before the scan runs, so a failed scan is not repeated on every pass; roll_day clears
    // it.
    off_hours_scan_done_ = true;
    log_line("\n" + kRule70);
    log_line("🌙 MARKET CLOSED: Running off-hours strategy scan...");
    log_line(kRule70);
    const core::DateTime scan_time = state_.now_tz();
    try {
        // Runs at the present time, not at a cycle end from _determine_cycle_end, since no cycle
        // need be due while the market is closed.
        _process_cycle(scan_time, false, false, false, true);
        // The queued list plus what this scan staged at the backend.
        const std::vector<std::string> staged = staged_in_cycle_;
        // Two queued signals and one staged order are reported as 3; the text then lists the
        // queued ones first.
        const std::size_t count = queued_signals_.size() + staged.size();
        if (count > 0) {
            std::string text = kRule70 + "\n✅ OFF-HOURS SCAN COMPLETE: " + std::to_string(count) +
                               " signal(s) queued for next market open.";
            for (const SignalSnapshot& signal : queued_signals_)
                text += "\n   -> " + signal.symbol + ": " + signal.side.value_or("None") + " " +
                        std::to_string(signal.target_qty) + " @ ~" + format_figure(signal.signal_price, ".2f");
            for (const std::string& line : staged) text += "\n" + line;
            log_line(text + "\n" + kRule70 + "\n");
        } else {
            log_line("✅ OFF-HOURS SCAN COMPLETE: No signals generated.\n");
        }
    } catch (const std::exception& e) {
        detail::rethrow_if_stop(e);
        log_line(std::string("Off-hours scan failed: ") + e.what());
        log_line(std::string("Traceback details: ") + e.what(), true);
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
