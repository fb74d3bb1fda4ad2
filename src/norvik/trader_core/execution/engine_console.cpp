// The console reports of the polling road: the per-cycle metrics (compact
// line or detailed block), the hourly summary and the session summary.
//
// Each line goes to one channel, and the channel is part of the format:
// log_line for the logger's lines, print_line for the lines written straight
// to standard output. Figures go through format_figure's notation. Nothing
// here catches errors except where a report says so (a trade time that does
// not parse, a trade whose time cannot be compared); the callers guard.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using norvik::utils::logger::log_line;
using norvik::utils::logger::print_line;

namespace {

const std::string kRule(70, '-');

// Fallbacks with static lifetime. The lookups below keep references, and in one place a pointer,
// to whatever detail::entry_or hands back, so a fallback must outlive the call that passed it; a
// temporary in its place would dangle.
const Json kNull = nullptr;
const Json kZero = 0.0;
const Json kZeroCount = 0;
const Json kEmptyText = "";
const Json kEmptyList = Json::array();
const Json kEmptyObject = Json::object();

// A metrics record read back from its figures (TradeMetrics::to_json() reads
// back exactly). Absent figures are 0.0; a ratio that is null, 0 or empty
// reads as 0.0, and its availability flag, when absent or null, is whether
// the ratio is there at all. TypeError when `figures` is no object.
TradeMetrics read_metrics(const Json& figures) {
    if (!figures.is_object())
        throw TypeError(std::string("metrics must be an object, not ") + core::json::type_name(figures));
    // Plain figures: the fallback goes through the same conversion as a found value, so it may
    // itself be an entry of `figures`.
    auto real = [&](const char* key, const Json& fallback) {
        return detail::real_of(detail::entry_or(figures, key, fallback), key);
    };
    // The truth test comes before the conversion, so null and empty values never reach real_of.
    auto ratio = [&](const char* key) {
        const Json& raw = detail::entry_or(figures, key, kNull);
        return core::json::truthy(raw) ? detail::real_of(raw, key) : 0.0;
    };
    // A flag that is given wins over the ratio. Without one, only null or absence means
    // unavailable: a sharpe_ratio of 0 reads as 0.0 and available and prints "0.00", while null
    // also reads as 0.0 but prints "-".
    auto available = [&](const char* flag, const char* key) {
        const Json& given = detail::entry_or(figures, flag, kNull);
        if (!given.is_null()) return core::json::truthy(given);
        return !detail::entry_or(figures, key, kNull).is_null();
    };
    TradeMetrics m;
    m.total_return_pct = real("total_return_pct", kZero);
    m.daily_return_pct = real("daily_return_pct", kZero);
    // Two-step fallback: a record with daily_return_pct 1.5 and no session figure gives a session
    // return of 1.5, and with neither it gives 0.0. The cumulative return leans on
    // total_return_pct in the same way.
    m.session_return_pct = real("session_return_pct", detail::entry_or(figures, "daily_return_pct", kZero));
    m.cumulative_return_pct = real("cumulative_return_pct", detail::entry_or(figures, "total_return_pct", kZero));
    m.sharpe_ratio = ratio("sharpe_ratio");
    m.session_sharpe_ratio = ratio("session_sharpe_ratio");
    m.sortino_ratio = ratio("sortino_ratio");
    m.max_drawdown_pct = real("max_drawdown_pct", kZero);
    m.volatility_pct = ratio("volatility_pct");
    m.win_loss_ratio = ratio("win_loss_ratio");
    m.exposure_pct = real("exposure_pct", kZero);
    m.turnover_pct = real("turnover_pct", kZero);
    m.cumulative_pnl = real("cumulative_pnl", kZero);
    m.sharpe_ratio_available = available("sharpe_ratio_available", "sharpe_ratio");
    m.session_sharpe_ratio_available = available("session_sharpe_ratio_available", "session_sharpe_ratio");
    m.sortino_ratio_available = available("sortino_ratio_available", "sortino_ratio");
    m.volatility_available = available("volatility_available", "volatility_pct");
    m.win_loss_ratio_available = available("win_loss_ratio_available", "win_loss_ratio");
    return m;
}

// The metrics record of a cycle payload's "metrics" entry: the inner
// "metrics" of a metrics payload (the ordinary case), else the entry itself
// read as figures.
TradeMetrics metrics_record(const Json& entry) {
    if (entry.is_object() && entry.contains("metrics")) return read_metrics(entry["metrics"]);
    return read_metrics(entry);
}

// A figure with ".2f", or "-" when it is not available.
std::string optional_figure(double value, bool available, std::string_view suffix = "") {
    // The suffix goes only with a real figure, so a missing volatility shows "-" and not "-%".
    return available ? format_figure(value, ".2f") + std::string(suffix) : "-";
}

// A trade's time as an ISO text with "Z" read as UTC; none when it does not
// parse.
std::optional<core::DateTime> trade_time(const std::string& text) {
    std::string iso;
    // Each "Z" in the text is replaced, wherever it stands: "2024-01-02T10:00:00Z" becomes
    // "2024-01-02T10:00:00+00:00" before parsing.
    for (char c : text) {
        if (c == 'Z')
            iso += "+00:00";
        else
            iso += c;
    }
    return core::DateTime::parse_iso(iso);
}

}  // namespace

// Gathers the figures first, then prints either one compact line or the detailed block. Payload
// figures come before the portfolio's own, and position rows are rebuilt from the portfolio when
// the payload brings none. The gathering also runs for a quiet warm start, so a malformed payload
// throws even when nothing would be printed.
void TradingEngine::_log_metrics(const Json& payload, const core::DateTime& cycle_end, bool warm_start,
                                 const std::optional<Json>& recent_trades) {
    if (!payload.is_object())
        throw TypeError(std::string("The cycle payload must be an object, not ") + core::json::type_name(payload));
    const EngineConfig& cfg = *config_;

    const TradeMetrics metrics = metrics_record(detail::entry_or(payload, "metrics", kEmptyObject));
    const portfolio::service::PortfolioSummary summary = portfolio_->get_summary();
    // Presence decides, not the value: an equity of 0 in the payload is shown as 0 and does not
    // fall back to the portfolio. Cash follows the same rule.
    const double equity = payload.contains("equity") ? detail::real_of(payload["equity"], "equity") : summary.equity;
    const double cash = payload.contains("cash") ? detail::real_of(payload["cash"], "cash") : summary.cash;

    Json rows = Json::array();
    // A null or empty "positions" entry leaves the empty array, which lets the rebuild below run.
    if (payload.contains("positions") && core::json::truthy(payload["positions"])) rows = payload["positions"];
    if (rows.empty() && !summary.positions.empty()) {
        const Json& prices = detail::entry_or(payload, "prices", kEmptyObject);
        for (const Json& position : summary.positions) {
            // The quantity is held twice: the original value goes into the row so that it prints
            // as it was stored, the double serves the tests and the market value.
            const Json& qty = detail::entry_or(position, "qty", kZeroCount);
            const double quantity = detail::real_of(qty, "qty");
            // Shorts stay when the engine may hold them.
            if (quantity == 0 || (quantity < 0 && !cfg.allow_short)) continue;
            const Json& symbol = detail::required(position, "symbol");
            const Json& avg_cost = detail::entry_or(position, "avg_cost", kZero);
            // A symbol without a price in this cycle is valued at its average cost. With qty 100
            // and avg_cost 50 the row gets price 50 and market value 5000, and its unrealised PnL
            // comes out as 0. The type and key checks must stay ahead of the lookup.
            const Json& price = symbol.is_string() && prices.is_object() && prices.contains(symbol.get<std::string>())
                                    ? prices[symbol.get<std::string>()]
                                    : avg_cost;
            Json row = Json::object();
            row["symbol"] = symbol;
            row["qty"] = qty;
            row["avg_cost"] = avg_cost;
            row["current_price"] = price;
            row["market_value"] = detail::real_of(price, "current_price") * quantity;
            rows.push_back(std::move(row));
        }
    }

    const std::string time_label = _format_local_time(cycle_end);
    // Placed after the gathering and before the first output, so a quiet warm start prints on
    // neither channel.
    if (warm_start && !cfg.verbose_warm_start) return;

    // The PnL is the portfolio's, realised plus unrealised, even when equity and cash were taken
    // from the payload.
    const double total_pnl = summary.realized_pnl + summary.unrealized_pnl;
    // A stopped engine shows "STOP" whether or not the cycle belongs to a warm start; "WARM" needs
    // both a running engine and the warm_start argument.
    const std::string status = is_running() ? (warm_start ? "WARM" : "RUN") : "STOP";

    // Compact form: a single logger line, and the return below keeps the detailed block and the
    // trade lookup from running.
    if (!cfg.detailed_logs) {
        log_line(status + " " + time_label + " | Cash " + format_figure(cash, ",.0f") + " | Equity " +
                 format_figure(equity, ",.0f") + " | PnL " + format_figure(total_pnl, "+,.0f") + " | Session " +
                 format_figure(metrics.session_return_pct, ".2f") + "% | Total " +
                 format_figure(metrics.total_return_pct, ".2f") + "% | Positions " + std::to_string(rows.size()) +
                 " | Exposure " + format_figure(metrics.exposure_pct, ".2f") + "%");
        return;
    }

    // Detailed form, logger part. Ratios that can be unavailable go through optional_figure;
    // returns, drawdown, exposure and turnover are always printed as numbers.
    log_line("Portfolio " + format_figure(metrics.session_return_pct, ".2f") + "% today | Total " +
             format_figure(metrics.total_return_pct, ".2f") + "% | Sharpe " +
             optional_figure(metrics.sharpe_ratio, metrics.sharpe_ratio_available) + " | Session Sharpe " +
             optional_figure(metrics.session_sharpe_ratio, metrics.session_sharpe_ratio_available) + " | Sortino " +
             optional_figure(metrics.sortino_ratio, metrics.sortino_ratio_available) + " | MaxDD " +
             format_figure(metrics.max_drawdown_pct, ".2f") + "% | Vol " +
             optional_figure(metrics.volatility_pct, metrics.volatility_available, "%") + " | Win/Loss " +
             optional_figure(metrics.win_loss_ratio, metrics.win_loss_ratio_available) + " | Exposure " +
             format_figure(metrics.exposure_pct, ".2f") + "% | Turnover " + format_figure(metrics.turnover_pct, ".2f") +
             "%");
    if (!rows.empty()) {
        std::string line = "Top positions: ";
        // Up to three rows in the order they were given. These lookups take no fallback, unlike
        // the table further down, where a missing price becomes the average cost.
        for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
            const Json& row = rows[i];
            if (i) line += " | ";
            line += detail::plain_text(detail::required(row, "symbol")) + " " + detail::plain_text(detail::required(row, "qty")) +
                    " @ " + format_figure(detail::real_of(detail::required(row, "current_price"), "current_price"), ".2f") + " (" +
                    format_figure(detail::real_of(detail::required(row, "market_value"), "market_value"), ",.0f") + ")";
        }
        log_line(line);
    }
    const double fees = detail::real_of(detail::entry_or(payload, "total_fees", kZero), "total_fees");
    const double slippage = detail::real_of(detail::entry_or(payload, "avg_slippage_bps", kZero), "avg_slippage_bps");
    // The line is left out only when both figures are exactly zero; fees of 0 with a slippage of
    // 2.5 still print it.
    if (fees != 0.0 || slippage != 0.0)
        log_line("Cycle fees " + format_figure(fees, ".2f") + " | Avg slippage " + format_figure(slippage, ".2f") +
                 " bps");

    print_line("");
    print_line("\n" + kRule);
    print_line("PORTFOLIO SUMMARY");
    print_line(kRule);
    print_line("Cash:        " + format_figure(cash, ",.0f") + " PKR");
    print_line("Equity:      " + format_figure(equity, ",.0f") + " PKR");
    // Zero counts as a gain for the colour, here and in the other PnL cells of this block.
    print_line("Total PnL:   " + _colorize(format_figure(total_pnl, "+,.0f") + " PKR", total_pnl >= 0 ? "green" : "red"));
    if (!rows.empty()) {
        double total_value = 0.0;
        // The sum is signed: rows worth 5000 and -2000 give a total of 3000, so short positions
        // reduce it.
        for (const Json& row : rows) total_value += detail::real_of(detail::entry_or(row, "market_value", kZero), "market_value");
        print_line("Positions:   " + std::to_string(rows.size()) + " open | Total Value: " +
                   format_figure(total_value, ",.0f") + " PKR");
    } else {
        print_line("Positions:   0 open");
    }
    print_line("Status:      " + status);
    print_line(kRule);

    if (!rows.empty()) {
        print_line("\nPOSITIONS");
        print_line(kRule);
        print_line(format_text("Symbol", "<10") + " " + format_text("Qty", ">8") + " " + format_text("Avg Cost", ">12") +
                   " " + format_text("Price", ">12") + " " + format_text("Unreal PnL", ">15") + " " +
                   format_text("Value", ">15"));
        print_line(kRule);
        for (const Json& row : rows) {
            const std::string symbol = detail::plain_text(detail::entry_or(row, "symbol", kEmptyText));
            // Whole shares, truncated toward zero.
            const double qty_real = std::trunc(detail::real_of(detail::entry_or(row, "qty", kZeroCount), "qty"));
            // The test uses the truncated quantity: 0.6 becomes 0 and the row is skipped, and -0.6
            // is skipped too, even where shorts are allowed. A row without a symbol has nothing to
            // show in the first column.
            if (symbol.empty() || qty_real == 0 || (qty_real < 0 && !cfg.allow_short)) continue;
            const auto qty = static_cast<std::int64_t>(qty_real);
            const double avg_cost = detail::real_of(detail::entry_or(row, "avg_cost", kZero), "avg_cost");
            const double price = row.contains("current_price") ? detail::real_of(row["current_price"], "current_price") : avg_cost;
            // The sign of the quantity carries the direction. Bought at 100 and now at 110, 10
            // shares show +100, while a short of -10 shows -100.
            const double unrealized = (price - avg_cost) * static_cast<double>(qty);
            // A market value already in the row is shown as it stands; only a row without one is
            // valued here from the whole-share quantity.
            const double value = row.contains("market_value") ? detail::real_of(row["market_value"], "market_value")
                                                              : price * static_cast<double>(qty);
            const std::string pnl_cell = _colorize(format_figure(unrealized, "+,.0f"), unrealized >= 0 ? "green" : "red");
            print_line(format_text(symbol, "<10") + " " + format_text(std::to_string(qty), ">8") + " " +
                       format_figure(avg_cost, ">12.2f") + " " + format_figure(price, ">12.2f") + " " +
                       format_text(pnl_cell, ">15") + " " + format_figure(value, ">15,.0f"));
        }
        print_line(kRule);
    } else {
        print_line("\nPOSITIONS: None");
    }

    // A list passed by the caller is used even when it is empty, which then drops the section;
    // _get_recent_trades() is asked only when no list was passed.
    const Json trades = recent_trades ? *recent_trades : _get_recent_trades();
    if (!trades.empty()) {
        print_line("\nRECENT TRADES (since open)");
        print_line(kRule);
        for (const Json& trade : trades) {
            // A pointer, because the choice can move to a second entry and a reference cannot be
            // rebound. "timestamp" is tried first, and "ts" replaces it when it is absent, null or
            // empty.
            const Json* when = &detail::entry_or(trade, "timestamp", kNull);
            if (!core::json::truthy(*when)) when = &detail::entry_or(trade, "ts", kNull);
            // The starting value is the raw text, or "-" for null. It is replaced only when a
            // string parses, so an unreadable time is still printed as it was stored.
            std::string shown = when->is_null() ? "-" : detail::plain_text(*when);
            if (when->is_string()) {
                if (const std::optional<core::DateTime> parsed = trade_time(when->get<std::string>()))
                    shown = _format_local_time(*parsed);
            }
            const std::string side = detail::plain_text(detail::entry_or(trade, "side", kEmptyText));
            // The comparison is exact: any other side text, lower case included, is printed
            // without colour.
            const std::string side_cell = side == "BUY" ? _colorize(side, "green") : side == "SELL" ? _colorize(side, "red") : side;
            const double pnl = detail::real_of(detail::entry_or(trade, "pnl_realized", kZero), "pnl_realized");
            const std::string pnl_cell = _colorize(format_figure(pnl, "+,.0f"), pnl >= 0 ? "green" : "red");
            print_line(shown + " | " + format_text(side_cell, "<4") + " " +
                       format_text(detail::plain_text(detail::entry_or(trade, "quantity", kZeroCount)), ">4") + " " +
                       format_text(detail::plain_text(detail::entry_or(trade, "symbol", kEmptyText)), "<8") + " @ " +
                       format_figure(detail::real_of(detail::entry_or(trade, "price", kZero), "price"), ">8.2f") + " | PnL: " + pnl_cell);
        }
        print_line(kRule);
    }
    print_line("");
}

// Draws on three sources: the last recorded cycle for metrics and position rows, the portfolio's
// present summary for equity, and its trades for the past hour's counts. All of it is worked out
// before the first line is printed, so a failure while reading leaves no half-written report.
void TradingEngine::_print_hourly_summary(const core::DateTime& now) {
    const std::vector<Json> history = metrics_history();
    // Without a recorded cycle there is no last entry to read, and back() on an empty vector is
    // undefined.
    if (history.empty()) return;
    const Json& last = history.back();
    const TradeMetrics metrics = read_metrics(detail::required(last, "metrics"));
    const portfolio::service::PortfolioSummary summary = portfolio_->get_summary();

    std::optional<std::string> best_symbol, worst_symbol;
    // Starting from the infinities lets the first row with a finite figure become both best and
    // worst. The strict comparisons keep the earlier row on a tie: for 200, -50 and 200, the first
    // row is best and the second is worst. A single position fills both lines.
    double best = -std::numeric_limits<double>::infinity();
    double worst = std::numeric_limits<double>::infinity();
    for (const Json& row : detail::entry_or(last, "positions", kEmptyList)) {
        if (!row.is_object()) throw TypeError(std::string("A position row must be an object, not ") + core::json::type_name(row));
        const double pnl = detail::real_of(detail::entry_or(row, "unrealized_pnl", kZero), "unrealized_pnl");
        const std::string symbol = detail::plain_text(detail::entry_or(row, "symbol", kEmptyText));
        if (pnl > best) {
            best = pnl;
            best_symbol = symbol;
        }
        if (pnl < worst) {
            worst = pnl;
            worst_symbol = symbol;
        }
    }

    // The window has only a lower bound, and it is inclusive: at 11:00 a trade stamped exactly
    // 10:00 counts.
    const core::DateTime hour_start = now - std::chrono::hours(1);
    std::int64_t kept = 0, wins = 0, losses = 0;
    for (const Json& trade : portfolio_->get_trades(10000)) {
        bool in_hour = false;
        // Only the time handling is guarded, so a trade whose time fails is left out and the loop
        // goes on. The PnL conversion below stands outside the guard, and its exceptions reach the
        // caller.
        try {
            const Json& ts = detail::entry_or(trade, "ts", kEmptyText);
            if (!ts.is_string()) continue;
            const std::optional<core::DateTime> at = trade_time(ts.get<std::string>());
            // A time without an offset cannot be compared with an aware one.
            in_hour = at && *at >= hour_start;
        } catch (const std::exception&) {
            continue;
        }
        if (!in_hour) continue;
        // Counted before the PnL is looked at, so break-even trades are part of "Trades This Hour"
        // though not of the win rate.
        ++kept;
        // A trade without a realised figure counts as neither win nor loss.
        const Json& raw = detail::entry_or(trade, "pnl_realized", kZero);
        const double pnl = raw.is_null() ? 0.0 : detail::real_of(raw, "pnl_realized");
        if (pnl > 0) ++wins;
        if (pnl < 0) ++losses;
    }
    // The rate covers decided trades only: 3 wins, 1 loss and 2 break-even trades give 6 trades
    // and 75.0%. The test avoids dividing by zero when nothing was decided.
    const double win_rate = wins + losses > 0 ? static_cast<double>(wins) / static_cast<double>(wins + losses) * 100.0 : 0.0;
    const std::string heading_time = _format_local_time(now);
    const std::string heartbeat_time = _format_local_time(now, "%Y-%m-%d %H:%M:%S %Z");

    // With no position rows the figure is still infinite, so the symbol test must come before the
    // formatting. Colour marks only the expected direction: green for a best row at zero or above,
    // red for a worst row below zero. A best performer at a loss stays plain.
    auto performer = [&](const std::optional<std::string>& symbol, double pnl, bool best_line) -> std::string {
        if (!symbol || symbol->empty()) return "None";
        const std::string text = *symbol + " (" + format_figure(pnl, "+,.0f") + " PKR)";
        if (best_line) return pnl >= 0 ? _colorize(text, "green") : text;
        return pnl < 0 ? _colorize(text, "red") : text;
    };

    print_line("");
    print_line(kRule);
    // The heading and figures go to the logger while the rules around them go to standard output,
    // so the two channels each carry a part of this report.
    log_line("HOURLY SUMMARY at " + heading_time);
    print_line(kRule);
    log_line("Equity:              " + format_figure(summary.equity, ",.0f") + " PKR");
    // This PnL was recorded with the last cycle, whereas the equity above it was read from the
    // portfolio just now.
    log_line("Total PnL:           " + format_figure(metrics.cumulative_pnl, "+,.0f") + " PKR");
    log_line("Best Performer:      " + performer(best_symbol, best, true));
    log_line("Worst Performer:     " + performer(worst_symbol, worst, false));
    log_line("Trades This Hour:    " + std::to_string(kept));
    log_line("Win Rate:            " + format_figure(win_rate, ".1f") + "% (" + std::to_string(wins) + "W/" +
             std::to_string(losses) + "L)");
    log_line("Drawdown:            " + format_figure(metrics.max_drawdown_pct, ".2f") + "%");
    log_line("Last Heartbeat:       " + heartbeat_time);
    print_line(kRule);
    print_line("");
}

// Returns without output when no cycle was recorded. Otherwise the ratios and positions come from
// the last cycle, equity and cash from the portfolio as it stands at the call.
void TradingEngine::_print_session_summary() {
    const std::vector<Json> history = metrics_history();
    if (history.empty()) return;
    const Json& last = history.back();
    const TradeMetrics metrics = read_metrics(detail::required(last, "metrics"));
    const portfolio::service::PortfolioSummary summary = portfolio_->get_summary();

    const std::string sharpe = optional_figure(metrics.sharpe_ratio, metrics.sharpe_ratio_available);
    // Trades since the baseline count, never below zero: a baseline of 12 and a count of 15 give
    // 3, and a count of 10 gives 0.
    const std::int64_t total_trades = std::max<std::int64_t>(0, _current_trade_count() - trade_count_baseline_);
    const auto total_cycles = static_cast<std::int64_t>(history.size());
    // A start equity that is unset or zero gives way to the portfolio's initial cash, since it
    // could not serve as a divisor.
    const double initial_equity =
        session_start_equity_ && *session_start_equity_ != 0.0 ? *session_start_equity_ : portfolio_->initial_cash();
    // From 1,000,000 to 1,050,000 the result is +5.00%. An initial equity that is zero or negative
    // gives 0.0 instead of a division.
    const double final_return = initial_equity > 0 ? (summary.equity - initial_equity) / initial_equity * 100.0 : 0.0;
    const std::string return_text = _colorize(format_figure(final_return, "+.2f") + "%", final_return >= 0 ? "green" : "red");

    print_line("\n" + kRule);
    print_line("SESSION SUMMARY");
    print_line(kRule);
    // The live count is what remains after the warm-start cycles: 50 recorded with 10 warm gives
    // 40 live. The history and the warm-start counter must therefore cover the same cycles.
    print_line("Total Cycles: " + std::to_string(total_cycles) + " (" + std::to_string(warm_start_cycles_) +
               " warm-start + " + std::to_string(total_cycles - warm_start_cycles_) + " live)");
    print_line(std::string("Joined Mid-Session: ") + (joined_mid_session_ ? "Yes" : "No"));
    print_line("Total Trades: " + std::to_string(total_trades));
    print_line("Final Equity: " + format_figure(summary.equity, ",.0f") + " PKR");
    print_line("Final Cash: " + format_figure(summary.cash, ",.0f") + " PKR");
    print_line("Total Return: " + return_text);
    print_line("Sharpe Ratio: " + sharpe);
    print_line("Max Drawdown: " + format_figure(metrics.max_drawdown_pct, ".2f") + "%");

    const Json& positions = detail::entry_or(last, "positions", kEmptyList);
    if (!positions.empty()) {
        std::string line = "Positions: ";
        bool first = true;
        // Every row is listed here, with no limit of three and no filter on quantity or shorts.
        // Symbol, quantity and price are looked up without a fallback.
        for (const Json& row : positions) {
            if (!first) line += " | ";
            first = false;
            line += detail::plain_text(detail::required(row, "symbol")) + " " + detail::plain_text(detail::required(row, "qty")) + " @ " +
                    format_figure(detail::real_of(detail::required(row, "current_price"), "current_price"), ".2f");
        }
        log_line(line);
    } else {
        log_line("Positions: None");
    }
    log_line("Metrics CSV: " + csv_writer_->metrics_path().string());
    log_line("Trades CSV: " + csv_writer_->trades_path().string());
    const std::filesystem::path positions_csv = csv_writer_->positions_path();
    // The positions file is named only if it exists at this moment; the other two paths are logged
    // without a check.
    if (std::filesystem::exists(positions_csv)) log_line("Positions CSV: " + positions_csv.string());
    print_line("");
}

}  // namespace norvik::trader_core::execution::cycle_engine
