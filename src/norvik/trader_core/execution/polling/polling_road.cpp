// The polling road: its state, its start (today's window, the first cycle's
// grid point, the start banner, the warm start's history), the run of its
// cycles and the start and stop of its revaluation task. The cycle, the grid,
// the history, the queued signals and the revaluation live in the
// polling_road_*.cpp sources, one concern each.
#include "norvik/trader_core/execution/polling/polling_road.hpp"

#include <string>

#include "norvik/core/cancellation.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/price_stream.hpp"
#include "norvik/trader_core/execution/signal_store.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/session_clock.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::joined;
using norvik::utils::logger::log_line;
using norvik::utils::logger::print_line;

namespace {

// print_line of a text whose leading or trailing "\n" stand for empty lines.
void print_block(const std::string& text) {
    // Walks the text from newline to newline and prints each piece, empty ones included: "\nA\n"
    // gives an empty line, "A" and another empty line. A text without a newline is printed once as
    // it stands.
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        print_line(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        // After a trailing newline this equals the text's size, which substr still accepts; the
        // empty piece it returns is the closing empty line.
        start = nl + 1;
    }
}

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
const std::string& kRuleDash = *new std::string(70, '-');

}  // namespace

// The cycle length and the fast sleep are copied from the config here, once; a later change of
// those settings does not reach cycle_delta_ or sleep_seconds_. The session window stays unset
// until begin_day.
PollingRoad::PollingRoad(EngineState& state, EngineServices& services, OrderDesk& desk, BackendLink& backend,
                         std::shared_ptr<PriceStream> price_stream)
    : state_(state),
      services_(services),
      desk_(desk),
      backend_(backend),
      cycle_delta_(std::chrono::minutes(state.config->cycle_minutes)),
      sleep_seconds_(state.config->fast_sleep_seconds),
      price_stream_(std::move(price_stream)) {}

PollingRoad::~PollingRoad() = default;

// Must run before start(), which dereferences session_start_. The first-trade maps are emptied so
// that a price or time from an earlier day cannot pass for today's.
void PollingRoad::begin_day(const core::DateTime& now) {
    const auto [window_start, window_end] = norvik::utils::clock_tools::today_session_window(now);
    session_start_ = window_start;
    // The grace past the close, equal to the grid's kCloseGrace: a window ending at 15:30 keeps
    // the session open until 15:45.
    session_end_ = window_end + std::chrono::minutes(15);
    symbol_first_trade_time_.clear();
    symbol_open_price_today_.clear();
}

void PollingRoad::stop_revaluation() {
    // With no task, or one already finished, nothing is cancelled or logged, so the call may be
    // made at any point of the road's life.
    if (!revaluation_task_ || revaluation_task_->done()) return;
    // The event asks the passes to end by themselves; the cancel after it also reaches a task that
    // is suspended in a wait.
    if (revaluation_stop_event_) revaluation_stop_event_->set();
    revaluation_task_->cancel();
    log_line("⏹️ Stopped real-time revaluation");
}

std::shared_ptr<PriceStream> PollingRoad::revaluation_stream() {
    if (price_stream_) return price_stream_;
    return std::make_shared<PulsePriceStream>(state_.clock);
}

// Looks for the earliest trade of the symbols, derives the grid from it, then primes the portfolio
// when warm starting and builds the client. With no trade found it hands over to
// wait_for_first_trade and skips the rest.
void PollingRoad::start(const core::DateTime& now) {
    const EngineConfig& cfg = *state_.config;
    // Where does today's first cycle begin?
    std::optional<core::DateTime> earliest;
    // Iterates over a copy of the symbol list, so a change to state_.symbols while a history loads
    // cannot invalidate the loop.
    for (const std::string& symbol : std::vector<std::string>(state_.symbols)) {
        try {
            const core::Table table = _load_symbol_history(symbol, now, cfg.use_cache, false);
            if (table.num_rows() == 0 || !table.has_column("ts")) continue;
            for (const core::DateTime& ts : table.column("ts").datetimes())
                if (!earliest || ts < *earliest) earliest = ts;
        } catch (const std::exception& e) {
            // A symbol without history is waited for; a stop is not.
            detail::rethrow_if_stop(e);
        }
    }
    if (!earliest) {
        wait_for_first_trade(now);
        return;
    }
    // Rounded down to whole cycles counted from the epoch on the trade clock.
    const std::int64_t step = std::chrono::duration_cast<std::chrono::microseconds>(cycle_delta_).count();
    const std::int64_t micros = earliest->unix_micros();
    // The second modulo keeps the remainder non-negative, since C++ gives % the sign of the
    // dividend. With 15-minute cycles (900 s) a first trade at 09:37:20 leaves 440 s and floors to
    // 09:30:00. The step must not be zero, as it is the divisor.
    const std::int64_t floored = micros - ((micros % step) + step) % step;
    const core::DateTime boundary = core::DateTime::from_unix_micros(floored);
    // The start only ever moves forward here. With an open at 09:30, a first trade at 09:37
    // changes nothing, while one at 10:02 moves the start to 10:00.
    if (boundary > *session_start_) session_start_ = boundary;
    // The grid's start stands in for a last close, as no cycle has run yet. The per-symbol records
    // are cleared before the warm start, because initialize_history fills last_seen_ts_ again.
    last_cycle_close_ = session_start_;
    last_seen_ts_.clear();
    last_vwap_.clear();
    print_line("");
    print_line(kRuleDash);
    const std::string symbols_text = joined(state_.symbols);
    if (cfg.warm_start) {
        print_line("MODE: LIVE-WARM | Symbols: " + symbols_text + " | Interval: " + std::to_string(cfg.cycle_minutes) + "m");
        print_line(kRuleDash);
        print_block("\nWarm starting from current time: " + now.strftime("%H:%M %Z"));
        print_line("ARCHITECTURE: warm_start syncs portfolio from backend (cash, positions)");
        print_block("Historical data seeding is separate and user-controlled.\n");
        print_block("Restoring account state and revaluing with current market prices...\n");
        // Comes before the summary is read, so that the cash and equity printed below already
        // include the revaluation.
        initialize_history(now);
        const auto summary = services_.portfolio->get_summary();
        print_line("");
        print_line(kRuleDash);
        print_line("✅ Warm Start Completed (Portfolio synced from backend)");
        print_line("Cash: " + format_figure(summary.cash, ",.0f") + " PKR | Equity: " + format_figure(summary.equity, ",.0f") + " PKR");
        if (!summary.positions.empty()) print_line("Positions: " + std::to_string(summary.positions.size()) + " open");
        print_line("Now entering LIVE PAPER TRADING...");
        print_line(kRuleDash);
        print_line("");
        state_.baselines.joined_mid_session = true;
        // Needs the intraday cache that initialize_history has just filled.
        sync_initial_portfolio(state_, services_, &intraday_cache_);
    } else {
        print_line("MODE: LIVE | Symbols: " + symbols_text + " | Interval: " + std::to_string(cfg.cycle_minutes) + "m");
        print_line(kRuleDash);
        const auto summary = services_.portfolio->get_summary();
        print_block("\nStarting fresh from current time");
        print_block("Cash: " + format_figure(summary.cash, ",.0f") + " PKR | Equity: " + format_figure(summary.equity, ",.0f") + " PKR\n");
    }
    // Counted after the warm start's sync, so the baseline reflects the portfolio as this session
    // takes it over.
    state_.baselines.trade_count = current_trade_count(services_);
    // Any earlier client is dropped before a new one is built. The running flag is set only
    // afterwards, so an exception from these calls leaves start() without raising it.
    backend_.set_client(nullptr);
    backend_.build_trading_client(true);
    state_.is_running = true;
    Json context = Json::object();
    context["symbols"] = state_.symbols;
    context["cycle_minutes"] = cfg.cycle_minutes;
    context["warm_start"] = cfg.warm_start;
    context["joined_mid_session"] = state_.baselines.joined_mid_session;
    services_.log_system_event("bot_started", "Paper trading engine started", "info", context);
}

void PollingRoad::wait_for_first_trade(const core::DateTime& now) {
    // Only the console text depends on the market's state; the steps after it are the same in both
    // cases.
    if (!norvik::utils::session_clock::PSXSessionClock::can_paper_trade(now)) {
        log_line("Market is closed. Bot will run off-hours scan to generate queued signals.");
    } else {
        print_line("");
        print_line(kRuleDash);
        print_line("⏳ WAITING FOR FIRST MARKET TRADE");
        print_line(kRuleDash);
        print_line("No trades available for today yet.");
        print_line("Portfolio loaded. Waiting for first price update...");
        print_line(kRuleDash);
        print_line("");
    }
    // Without a trade there is no grid point to derive, so the moment itself serves as the last
    // close. The session window stays as begin_day set it.
    last_cycle_close_ = now;
    last_seen_ts_.clear();
    last_vwap_.clear();
    // A morning start still trades through the backend once the first
    // trade comes: build the client now (a failure is only logged).
    backend_.build_trading_client(false);
    // run() loops on this flag, so it has to be set here too, although start() returns early.
    state_.is_running = true;
}

// Collects one price per symbol, revalues the portfolio with them, takes the equity baseline and
// then primes the signals. The order matters: the baseline must be read after the revaluation.
void PollingRoad::initialize_history(const core::DateTime& now) {
    const EngineConfig& cfg = *state_.config;
    PriceMap current_prices;
    for (const std::string& symbol : state_.symbols) {
        try {
            const core::Table df = _load_symbol_history(symbol, now, cfg.use_cache, false);
            // Both maps receive the same table: session_data_ feeds the signal priming below,
            // intraday_cache_ is what start() passes to the portfolio sync.
            intraday_cache_[symbol] = df;
            session_data_[symbol] = df;
            if (df.num_rows() > 0) {
                // The price is that of the last row, whereas the newest timestamp is found by
                // scanning the column and does not depend on row order.
                current_prices.set(symbol, df.column("price").to_real().reals().back());
                std::optional<core::DateTime> newest;
                for (const core::DateTime& ts : df.column("ts").datetimes())
                    if (!newest || ts > *newest) newest = ts;
                if (newest) last_seen_ts_[symbol] = *newest;
            } else if (auto first = symbol_open_price_today_.find(symbol); first != symbol_open_price_today_.end()) {
                // An empty table falls back to today's first recorded price; without one the
                // symbol gets no price at all.
                current_prices.set(symbol, first->second);
                log_line("[" + symbol + "] Using today's first price: " + format_figure(first->second, ".2f"));
            }
        } catch (const std::exception& e) {
            // A cancellation must end the start; any other failure costs only this symbol its
            // loaded price, and the loop goes on.
            if (core::is_cancellation(e)) throw;
            log_line("Could not load price for " + symbol + " during warm start: " + e.what());
            for (const Json& row : services_.portfolio->get_summary().positions) {
                // Zero marks a missing or non-numeric average cost, and the check below then
                // rejects it. A position bought at 42.50 is otherwise valued at 42.50, its own
                // cost.
                const double avg = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
                if (row.at("symbol") == symbol && avg > 0) {
                    current_prices.set(symbol, avg);
                    break;
                }
            }
        }
    }
    if (!current_prices.empty()) {
        // The success line is logged only when the write reports true. With no price at all the
        // revaluation is skipped and the portfolio keeps its stored figures.
        if (housekeeping_write(services_.housekeeping, Housekeeping::revaluation, services_.portfolio,
                               [&] { services_.portfolio->revalue_and_snapshot(now, current_prices); }))
            log_line("Revalued portfolio with current market prices for " + std::to_string(current_prices.size()) + " symbols");
    } else {
        log_line("Warning: No prices available for warm start. Portfolio not revalued.");
    }
    _log_daily_first_trades();
    const portfolio::service::PortfolioSummary summary = services_.portfolio->get_summary();
    const std::string figures = "cash: " + format_figure(summary.cash, ",.0f") +
                                " PKR, equity: " + format_figure(summary.equity, ",.0f") + " PKR";
    if (!summary.positions.empty())
        log_line("Warm start: Restored " + std::to_string(summary.positions.size()) + " positions, " + figures);
    else
        log_line("Warm start: No previous positions, " + figures);
    // Read from the summary taken after the revaluation, so the session's equity baseline rests on
    // current prices where they could be loaded.
    state_.baselines.session_start_equity = summary.equity;
    for (const auto& [symbol, table] : session_data_) {
        if (table.num_rows() == 0) continue;
        // Only the snapshot is kept, replacing an older signal of the same symbol; the batch
        // summary is not used here.
        auto [snapshot, batch] = _build_signal_snapshot(symbol, table, now);
        if (snapshot) active_signals_.insert_or_assign(symbol, *snapshot);
    }
    log_line("Warm start: Signals primed from cumulative intraday data (no trades executed).");
}

// Each pass ends in one of three ways: leave the loop, pause and retry after an error, or sleep
// until the next cycle. The limit is tested after a completed cycle, so a max_cycles of 0 still
// runs one.
boost::asio::awaitable<void> PollingRoad::run(std::optional<std::int64_t> max_cycles) {
    const EngineConfig& cfg = *state_.config;
    if (cfg.revaluation_interval > 0 && !backend_.is_source_of_truth()) {
        // The event must exist before the task is spawned, since the revaluation passes run until
        // it is set.
        revaluation_stop_event_ = std::make_shared<core::Event>(state_.clock);
        revaluation_task_ = services_.spawn(revaluation_loop());
        log_line("⚡ Started real-time portfolio revaluation (interval: " + std::to_string(cfg.revaluation_interval) +
                 "s)");
    }
    // `cycles` counts completed cycles only, and one success resets the error count.
    std::int64_t cycles = 0, consecutive_errors = 0;
    std::optional<core::DateTime> last_hourly_summary;
    // Holds an unexpected exception until the engine has been stopped; it is rethrown at the very
    // end.
    std::exception_ptr escaping;
    try {
        while (state_.is_running) {
            // C++ forbids co_await inside a catch handler, so the handlers only set these flags
            // and the waiting is done after them.
            bool leave = false, pause = false;
            try {
                co_await cycle_once();
                consecutive_errors = 0;
                ++cycles;
                const core::DateTime now = state_.now_tz();
                if (!last_hourly_summary) {
                    // The first completed cycle only sets the mark. Later ones compare against it,
                    // so summaries are at least 3600 s apart and come only after a completed
                    // cycle.
                    last_hourly_summary = now;
                } else if (now - *last_hourly_summary >= std::chrono::seconds(3600)) {
                    print_hourly_summary(state_, services_, now);
                    last_hourly_summary = now;
                }
                if (max_cycles && cycles >= *max_cycles) {
                    log_line("Reached max_cycles (" + std::to_string(*max_cycles) + "). Stopping.");
                    leave = true;
                }
            } catch (const core::Interrupt&) {
                log_line("Manual stop detected.");
                leave = true;
            } catch (const std::exception& e) {
                // A cancellation arrives as an ordinary exception; it has to be told apart here,
                // or it would be counted as an error and retried.
                if (core::is_cancellation(e)) {
                    log_line("Gracefully stopping live engine...");
                    leave = true;
                } else {
                    ++consecutive_errors;
                    // Failed attempts do not advance the count, so after 7 completed cycles each
                    // failed retry is reported as cycle 8.
                    const std::int64_t number = cycles + 1;
                    const std::string message = "Cycle " + std::to_string(number) + " failed: " + e.what();
                    log_line(message);
                    Json context = Json::object();
                    context["cycle"] = number;
                    services_.log_system_event("cycle_error", message, "error", context);
                    // The first nine failures in a row each lead to a pause; the tenth ends the
                    // run.
                    if (consecutive_errors >= 10) {
                        const std::string warn = "Too many consecutive errors (" + std::to_string(consecutive_errors) +
                                                 "). Stopping.";
                        log_line(warn);
                        Json limit = Json::object();
                        limit["consecutive_errors"] = consecutive_errors;
                        services_.log_system_event("cycle_error_limit", warn, "error", limit);
                        leave = true;
                    } else {
                        pause = true;
                    }
                }
            }
            if (leave) break;
            if (pause) {
                // A fixed 5 seconds replaces the wait for the next grid point, so a failed cycle
                // is retried soon. The loop condition is tested again afterwards, which lets a
                // stop during the pause take effect.
                co_await state_.clock->async_sleep_for(std::chrono::milliseconds(5000));
                continue;
            }
            co_await _sleep_until_next_cycle();
        }
    } catch (const core::Interrupt&) {
        // Reached when the interrupt comes outside the inner try, for instance during one of the
        // waits.
        log_line("Shutdown signal received. Stopping gracefully...");
    } catch (const std::exception& e) {
        // A cancellation counts as a normal end and is not passed on to the caller.
        if (core::is_cancellation(e))
            log_line("Shutdown signal received. Stopping gracefully...");
        else
            escaping = std::current_exception();
    }
    // Comes before the rethrow, so that a caller who receives the exception finds the engine
    // already told to stop.
    services_.stop();
    log_line("Session ended. Total cycles: " + std::to_string(cycles));
    if (escaping) std::rethrow_exception(escaping);
}

}  // namespace norvik::trader_core::execution::cycle_engine
