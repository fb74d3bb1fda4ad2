// The console's report blocks, rendered from their inputs, and the console
// reporter of the engine's events.
#include "norvik/trader_core/execution/reporters/console_report.hpp"

#include <cmath>
#include <limits>

#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using core::json::Json;
using portfolio::metrics::TradeMetrics;

namespace {

// Never destroyed, as the objects below: the library's threads may use them while another
// thread's exit() destroys static objects.
const std::string& kRule = *new std::string(70, '-');

// These shared values are the fallbacks given to entry_or, whose result callers keep by reference,
// or by address as `when` in render_recent_trades. A temporary Json in their place would be
// destroyed at the end of the statement, before the result is read.
const Json& kNull = *new Json(nullptr);
const Json& kZero = *new Json(0.0);
// An integer zero beside the real kZero: a trade without a quantity is shown through plain_text,
// from the JSON value itself and not from a formatted double.
const Json& kZeroCount = *new Json(0);
const Json& kEmptyText = *new Json("");
const Json& kEmptyList = *new Json(Json::array());
const Json& kEmptyObject = *new Json(Json::object());

// Both helpers only append. Nothing reaches the console until print_lines walks the list, so the
// order of these calls fixes the order of the output across both channels.
void log(ConsoleLines& out, std::string text) { out.push_back({ConsoleLine::Channel::log, std::move(text)}); }
void print(ConsoleLines& out, std::string text) { out.push_back({ConsoleLine::Channel::print, std::move(text)}); }

// A figure that is exactly zero, shown without a sign. Zero can come out
// negative from arithmetic (a sell's slippage is the negated setting, a
// short's P&L at cost is 0 times a negative quantity), and format_figure
// keeps that sign: "-0.0 bps" reads as a cost where there is none. A value
// that only rounds to zero keeps its sign.
double unsigned_zero(double value) { return value == 0.0 ? 0.0 : value; }

// A metrics record read back from its figures (TradeMetrics::to_json() reads
// back exactly). Absent figures are 0.0; a ratio that is null, 0 or empty
// reads as 0.0, and its availability flag, when absent or null, is whether
// the ratio is there at all. TypeError when `figures` is no object.
TradeMetrics read_metrics(const Json& figures) {
    if (!figures.is_object())
        throw TypeError(std::string("metrics must be an object, not ") + core::json::type_name(figures));
    // A present value goes to real_of as it is; `fallback` stands in for a missing key. Null gets
    // no special treatment here, unlike in `ratio` below.
    auto real = [&](const char* key, const Json& fallback) {
        return detail::real_of(detail::entry_or(figures, key, fallback), key);
    };
    // The truthy test comes before real_of, so a null or empty ratio is never converted and cannot
    // fail the whole record.
    auto ratio = [&](const char* key) {
        const Json& raw = detail::entry_or(figures, key, kNull);
        return core::json::truthy(raw) ? detail::real_of(raw, key) : 0.0;
    };
    // A given flag wins over the ratio: with the flag false and a ratio of 1.2, the record keeps
    // 1.2 but the console shows "-". Without a flag, a ratio of 0.0 counts as available and shows
    // "0.00", while null shows "-".
    auto available = [&](const char* flag, const char* key) {
        const Json& given = detail::entry_or(figures, flag, kNull);
        if (!given.is_null()) return core::json::truthy(given);
        return !detail::entry_or(figures, key, kNull).is_null();
    };
    TradeMetrics m;
    m.total_return_pct = real("total_return_pct", kZero);
    m.daily_return_pct = real("daily_return_pct", kZero);
    // The session and cumulative returns fall back in two steps: to the daily or total figure,
    // then to 0.0. Figures holding just a daily return of 1.5 give 1.5 for the session as well.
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
    // The flags are worked out from `figures` and not from `m`, where a null ratio and a true zero
    // have both become 0.0 and can no longer be told apart.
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
    // One level is unwrapped, no more. An entry that is no object takes the second path, so that
    // the TypeError comes from read_metrics. The hourly and session summaries call read_metrics
    // directly and so expect the bare figures.
    if (entry.is_object() && entry.contains("metrics")) return read_metrics(entry["metrics"]);
    return read_metrics(entry);
}

// A figure with ".2f", or "-" when it is not available.
std::string optional_figure(double value, bool available, std::string_view suffix = "") {
    // The suffix belongs to the figure: a volatility reads "12.30%" when available and a bare "-"
    // when not.
    return available ? format_figure(value, ".2f") + std::string(suffix) : "-";
}

// A trade's time as an ISO text with "Z" read as UTC; none when it does not
// parse.
std::optional<core::DateTime> trade_time(const std::string& text) {
    // Each capital "Z" is spelled out as an offset before parsing: "10:15:00Z" becomes
    // "10:15:00+00:00". Without an offset the hourly summary could not compare the time with its
    // start of the hour.
    std::string iso;
    for (char c : text) {
        if (c == 'Z')
            iso += "+00:00";
        else
            iso += c;
    }
    return core::DateTime::parse_iso(iso);
}

// The payload's position rows, or rows rebuilt from the store's summary
// when it has none (flat holdings dropped, shorts only when allowed).
Json cycle_rows(const CycleMetricsView& view) {
    // Positions that are missing, null or an empty list all lead to the store's summary. Rows from
    // the payload are passed on unfiltered, so render_positions_table makes its own tests for flat
    // and short holdings.
    const Json& payload = view.payload;
    Json rows = Json::array();
    if (payload.contains("positions") && core::json::truthy(payload["positions"])) rows = payload["positions"];
    if (!rows.empty() || view.summary.positions.empty()) return rows;
    const Json& prices = detail::entry_or(payload, "prices", kEmptyObject);
    for (const Json& position : view.summary.positions) {
        const Json& qty = detail::entry_or(position, "qty", kZeroCount);
        const double quantity = detail::real_of(qty, "qty");
        // This test stands before the required symbol, so a flat or disallowed row is dropped even
        // when it has no symbol, while a row that is kept throws without one.
        if (quantity == 0 || (quantity < 0 && !view.allow_short)) continue;
        const Json& symbol = detail::required(position, "symbol");
        const Json& avg_cost = detail::entry_or(position, "avg_cost", kZero);
        // Without a quoted price the holding is valued at cost: 100 shares with an average cost of
        // 10 and no price give a market value of 1000 and later an unrealized P&L of 0. A short
        // gets a negative value, -50 at 20 being -1000.
        const Json& price = symbol.is_string() && prices.is_object() && prices.contains(symbol.get<std::string>())
                                ? prices[symbol.get<std::string>()]
                                : avg_cost;
        Json row = Json::object();
        row["symbol"] = symbol;
        // The stored value is copied, not the converted `quantity`, because the top positions line
        // prints it through plain_text.
        row["qty"] = qty;
        row["avg_cost"] = avg_cost;
        row["current_price"] = price;
        row["market_value"] = detail::real_of(price, "current_price") * quantity;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Appends one to three logger lines. The figures line is there in every case, the positions line
// needs at least one row, and the costs line needs fees or slippage other than zero.
void render_metrics_lines(const TradeMetrics& metrics, const Json& payload, const Json& rows, ConsoleLines& out) {
    log(out, "Portfolio " + format_figure(metrics.session_return_pct, ".2f") + "% today | Total " +
                 format_figure(metrics.total_return_pct, ".2f") + "% | Sharpe " +
                 optional_figure(metrics.sharpe_ratio, metrics.sharpe_ratio_available) + " | Session Sharpe " +
                 optional_figure(metrics.session_sharpe_ratio, metrics.session_sharpe_ratio_available) +
                 " | Sortino " + optional_figure(metrics.sortino_ratio, metrics.sortino_ratio_available) +
                 " | MaxDD " + format_figure(metrics.max_drawdown_pct, ".2f") + "% | Vol " +
                 optional_figure(metrics.volatility_pct, metrics.volatility_available, "%") + " | Win/Loss " +
                 optional_figure(metrics.win_loss_ratio, metrics.win_loss_ratio_available) + " | Exposure " +
                 format_figure(metrics.exposure_pct, ".2f") + "% | Turnover " +
                 format_figure(metrics.turnover_pct, ".2f") + "%");
    if (!rows.empty()) {
        std::string line = "Top positions: ";
        // The first three rows in the order they arrive; no sorting by value happens here, so
        // whoever supplies the rows decides which ones are shown.
        for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
            const Json& row = rows[i];
            if (i) line += " | ";
            // A row without one of these keys throws while the text is still in the local `line`.
            // The figures line already in `out` stays, and no half-built positions line is added.
            line += detail::plain_text(detail::required(row, "symbol")) + " " +
                    detail::plain_text(detail::required(row, "qty")) + " @ " +
                    format_figure(detail::real_of(detail::required(row, "current_price"), "current_price"), ".2f") +
                    " (" +
                    format_figure(detail::real_of(detail::required(row, "market_value"), "market_value"), ",.0f") +
                    ")";
        }
        log(out, line);
    }
    const double fees = detail::real_of(detail::entry_or(payload, "total_fees", kZero), "total_fees");
    // The sign is dropped here for the case where fees alone bring up the line: fees of 12.5 with
    // a slippage of -0.0 read "Cycle fees 12.50 | Avg slippage 0.00 bps". A negative slippage that
    // is not zero still shows, even without fees.
    const double slippage =
        unsigned_zero(detail::real_of(detail::entry_or(payload, "avg_slippage_bps", kZero), "avg_slippage_bps"));
    if (fees != 0.0 || slippage != 0.0)
        log(out, "Cycle fees " + format_figure(fees, ".2f") + " | Avg slippage " + format_figure(slippage, ".2f") +
                     " bps");
}

// Takes figures already settled by render_cycle_metrics and reads nothing but the rows' market
// values. A total P&L of exactly zero is coloured as a gain.
void render_portfolio_block(double cash, double equity, double total_pnl, const Json& rows, const std::string& status,
                            bool color, ConsoleLines& out) {
    print(out, "");
    print(out, "\n" + kRule);
    print(out, "PORTFOLIO SUMMARY");
    print(out, kRule);
    print(out, "Cash:        " + format_figure(cash, ",.0f") + " PKR");
    print(out, "Equity:      " + format_figure(equity, ",.0f") + " PKR");
    print(out, "Total PnL:   " +
                   colorize(format_figure(total_pnl, "+,.0f") + " PKR", total_pnl >= 0 ? "green" : "red", color));
    if (!rows.empty()) {
        double total_value = 0.0;
        // Signed sum: a long worth 1000 and a short worth -400 give 600. A row without a market
        // value adds nothing here but still counts as open, since the count is the number of rows.
        for (const Json& row : rows)
            total_value += detail::real_of(detail::entry_or(row, "market_value", kZero), "market_value");
        print(out, "Positions:   " + std::to_string(rows.size()) + " open | Total Value: " +
                       format_figure(total_value, ",.0f") + " PKR");
    } else {
        print(out, "Positions:   0 open");
    }
    print(out, "Status:      " + status);
    print(out, kRule);
}

// "None" appears for an empty list only. When there are rows but each one is skipped below, the
// heading and the rules are still printed around an empty table.
void render_positions_table(const Json& rows, bool allow_short, bool color, ConsoleLines& out) {
    if (rows.empty()) {
        print(out, "\nPOSITIONS: None");
        return;
    }
    print(out, "\nPOSITIONS");
    print(out, kRule);
    print(out, format_text("Symbol", "<10") + " " + format_text("Qty", ">8") + " " + format_text("Avg Cost", ">12") +
                   " " + format_text("Price", ">12") + " " + format_text("Unreal PnL", ">15") + " " +
                   format_text("Value", ">15"));
    print(out, kRule);
    for (const Json& row : rows) {
        const std::string symbol = detail::plain_text(detail::entry_or(row, "symbol", kEmptyText));
        // Whole shares, truncated toward zero.
        const double qty_real = std::trunc(detail::real_of(detail::entry_or(row, "qty", kZeroCount), "qty"));
        // The test works on the truncated quantity: 0.6 and -0.4 both become zero and are skipped,
        // while -1.5 becomes -1 and is shown if shorts are allowed. Rows from the payload meet
        // this filter here for the first time.
        if (symbol.empty() || qty_real == 0 || (qty_real < 0 && !allow_short)) continue;
        const auto qty = static_cast<std::int64_t>(qty_real);
        const double avg_cost = detail::real_of(detail::entry_or(row, "avg_cost", kZero), "avg_cost");
        // A row without a price is taken at cost, which makes its unrealized P&L zero.
        const double price =
            row.contains("current_price") ? detail::real_of(row["current_price"], "current_price") : avg_cost;
        // The signed quantity makes one formula serve both directions. From a cost of 10 to a
        // price of 12, 100 shares gain 200 and a short of -50 loses 100.
        const double unrealized = unsigned_zero((price - avg_cost) * static_cast<double>(qty));
        // A given market value is shown as it stands. The product, which uses the truncated
        // quantity, is just the fallback.
        const double value = row.contains("market_value") ? detail::real_of(row["market_value"], "market_value")
                                                          : price * static_cast<double>(qty);
        const std::string pnl_cell =
            colorize(format_figure(unrealized, "+,.0f"), unrealized >= 0 ? "green" : "red", color);
        print(out, format_text(symbol, "<10") + " " + format_text(std::to_string(qty), ">8") + " " +
                       format_figure(avg_cost, ">12.2f") + " " + format_figure(price, ">12.2f") + " " +
                       format_text(pnl_cell, ">15") + " " + format_figure(value, ">15,.0f"));
    }
    print(out, kRule);
}

void render_recent_trades(const Json& trades, const CycleMetricsView& view, ConsoleLines& out) {
    // No heading is printed without trades, whereas the positions table says "None".
    if (trades.empty()) return;
    print(out, "\nRECENT TRADES (since open)");
    print(out, kRule);
    for (const Json& trade : trades) {
        // A pointer, because the choice may move on to a second key: "ts" is read when "timestamp"
        // is missing, null or empty.
        const Json* when = &detail::entry_or(trade, "timestamp", kNull);
        if (!core::json::truthy(*when)) when = &detail::entry_or(trade, "ts", kNull);
        // The raw text is the default and is replaced only when it parses, so an unreadable time
        // is still shown as it was given. A null time shows as "-".
        std::string shown = when->is_null() ? "-" : detail::plain_text(*when);
        if (when->is_string()) {
            if (const std::optional<core::DateTime> parsed = trade_time(when->get<std::string>()))
                shown = view.local_time(*parsed, "%H:%M %Z");
        }
        const std::string side = detail::plain_text(detail::entry_or(trade, "side", kEmptyText));
        // The comparison is exact: "BUY" and "SELL" in capitals get a colour, and other text is
        // shown plain instead of being rejected.
        const std::string side_cell = side == "BUY"    ? colorize(side, "green", view.color)
                                      : side == "SELL" ? colorize(side, "red", view.color)
                                                       : side;
        const double pnl = detail::real_of(detail::entry_or(trade, "pnl_realized", kZero), "pnl_realized");
        const std::string pnl_cell = colorize(format_figure(pnl, "+,.0f"), pnl >= 0 ? "green" : "red", view.color);
        print(out, shown + " | " + format_text(side_cell, "<4") + " " +
                       format_text(detail::plain_text(detail::entry_or(trade, "quantity", kZeroCount)), ">4") + " " +
                       format_text(detail::plain_text(detail::entry_or(trade, "symbol", kEmptyText)), "<8") + " @ " +
                       format_figure(detail::real_of(detail::entry_or(trade, "price", kZero), "price"), ">8.2f") +
                       " | PnL: " + pnl_cell);
    }
    print(out, kRule);
}

}  // namespace

void print_lines(const ConsoleLines& lines) {
    for (const ConsoleLine& line : lines) {
        if (line.channel == ConsoleLine::Channel::log)
            norvik::utils::logger::log_line(line.text);
        else
            norvik::utils::logger::print_line(line.text);
    }
}

void render_and_print(const std::function<void(ConsoleLines&)>& render) {
    ConsoleLines lines;
    // Rendering finishes, or fails, before the first line is written. On failure the lines
    // gathered so far are printed first and the bare `throw` passes on the same exception, so
    // callers can still tell its type, as ConsoleReport does with rethrow_if_stop.
    try {
        render(lines);
    } catch (...) {
        print_lines(lines);
        throw;
    }
    print_lines(lines);
}

std::string colorize(std::string_view text, std::string_view color, bool enabled) {
    if (!enabled) return std::string(text);
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"green", "\x1b[32m"}, {"red", "\x1b[31m"},  {"yellow", "\x1b[33m"}, {"blue", "\x1b[34m"},
        {"cyan", "\x1b[36m"},  {"reset", "\x1b[0m"}, {"bold", "\x1b[1m"}};
    std::string out;
    for (const auto& [name, code] : table)
        if (name == color) out = code;
    // The codes are part of the string's length: green adds five characters in front and the reset
    // four behind, so a coloured "+200" is 13 characters long though four are visible.
    return out + std::string(text) + "\x1b[0m";
}

void render_cycle_metrics(const CycleMetricsView& view, ConsoleLines& out) {
    const Json& payload = view.payload;
    if (!payload.is_object())
        throw TypeError(std::string("The cycle payload must be an object, not ") + core::json::type_name(payload));
    // From here to the warm-start return the inputs are read and nothing is appended. A malformed
    // metrics entry therefore throws even in a warm-start cycle that would print nothing.
    const TradeMetrics metrics = metrics_record(detail::entry_or(payload, "metrics", kEmptyObject));
    // Presence decides, not the value: an equity of 0 in the payload is used as 0 and does not
    // bring in the store's figure. The same holds for cash.
    const double equity =
        payload.contains("equity") ? detail::real_of(payload["equity"], "equity") : view.summary.equity;
    const double cash = payload.contains("cash") ? detail::real_of(payload["cash"], "cash") : view.summary.cash;
    const Json rows = cycle_rows(view);
    const std::string time_label = view.local_time(view.cycle_end, "%H:%M %Z");
    if (view.warm_start && !view.verbose_warm_start) return;

    // The P&L is taken from the store's summary even when the payload supplies equity and cash:
    // 300 realized and -120 unrealized show as +180.
    const double total_pnl = view.summary.realized_pnl + view.summary.unrealized_pnl;
    // An engine that is not running shows "STOP" whether or not the cycle is a warm start. "WARM"
    // needs a running engine, and verbose_warm_start to get past the return above.
    const std::string status = view.running ? (view.warm_start ? "WARM" : "RUN") : "STOP";
    if (!view.detailed) {
        log(out, status + " " + time_label + " | Cash " + format_figure(cash, ",.0f") + " | Equity " +
                     format_figure(equity, ",.0f") + " | PnL " + format_figure(total_pnl, "+,.0f") + " | Session " +
                     format_figure(metrics.session_return_pct, ".2f") + "% | Total " +
                     format_figure(metrics.total_return_pct, ".2f") + "% | Positions " + std::to_string(rows.size()) +
                     " | Exposure " + format_figure(metrics.exposure_pct, ".2f") + "%");
        return;
    }
    render_metrics_lines(metrics, payload, rows, out);
    render_portfolio_block(cash, equity, total_pnl, rows, status, view.color, out);
    render_positions_table(rows, view.allow_short, view.color, out);
    // The one call of recent_trades(). The compact and the silent paths return earlier and never
    // trigger the lookup, and if it throws, the blocks above are already in `out`.
    render_recent_trades(view.recent_trades(), view, out);
    print(out, "");
}

void render_hourly_summary(const HourlySummaryView& view, ConsoleLines& out) {
    const TradeMetrics metrics = read_metrics(detail::required(view.last_entry, "metrics"));
    std::optional<std::string> best_symbol, worst_symbol;
    // Starting from opposite infinities lets the first finite P&L set both ends, so a single
    // position is best and worst at once. The strict comparisons below keep the earlier row on a
    // tie.
    double best = -std::numeric_limits<double>::infinity();
    double worst = std::numeric_limits<double>::infinity();
    for (const Json& row : detail::entry_or(view.last_entry, "positions", kEmptyList)) {
        if (!row.is_object())
            throw TypeError(std::string("A position row must be an object, not ") + core::json::type_name(row));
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

    // A sliding hour, not the clock hour: at 10:15 it reaches back to 09:15, and a trade at
    // exactly that time still counts.
    const core::DateTime hour_start = view.now - std::chrono::hours(1);
    std::int64_t kept = 0, wins = 0, losses = 0;
    for (const Json& trade : view.trades) {
        bool in_hour = false;
        // The try covers the time alone. A trade whose time is missing, no text or unreadable is
        // left out quietly, but a bad P&L on a trade within the hour is read outside it and fails
        // the summary.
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
        ++kept;
        // A trade without a realised figure counts as neither win nor loss.
        const Json& raw = detail::entry_or(trade, "pnl_realized", kZero);
        const double pnl = raw.is_null() ? 0.0 : detail::real_of(raw, "pnl_realized");
        if (pnl > 0) ++wins;
        if (pnl < 0) ++losses;
    }
    // Break-even trades count under "Trades This Hour" but not in the rate. Five trades with two
    // wins, one loss and two at zero give 2 / 3, shown as "66.7% (2W/1L)". With neither wins nor
    // losses the rate is 0.0, which avoids dividing by zero.
    const double win_rate =
        wins + losses > 0 ? static_cast<double>(wins) / static_cast<double>(wins + losses) * 100.0 : 0.0;
    // Colour appears only when the figure fits the label: a best performer at -50 and a worst one
    // at +20 both stay plain. An empty symbol reads "None", as if there were no position.
    auto performer = [&](const std::optional<std::string>& symbol, double pnl, bool best_line) -> std::string {
        if (!symbol || symbol->empty()) return "None";
        const std::string text = *symbol + " (" + format_figure(pnl, "+,.0f") + " PKR)";
        if (best_line) return pnl >= 0 ? colorize(text, "green", view.color) : text;
        return pnl < 0 ? colorize(text, "red", view.color) : text;
    };

    // Appending starts only now, with the position rows and trades already read, so an error in
    // one of them leaves no partial block behind.
    print(out, "");
    print(out, kRule);
    log(out, "HOURLY SUMMARY at " + view.local_time(view.now, "%H:%M %Z"));
    print(out, kRule);
    log(out, "Equity:              " + format_figure(view.equity, ",.0f") + " PKR");
    // Equity comes from the view, but this P&L is the cumulative figure of the last metrics entry,
    // not the sum of realized and unrealized that the cycle block shows.
    log(out, "Total PnL:           " + format_figure(metrics.cumulative_pnl, "+,.0f") + " PKR");
    log(out, "Best Performer:      " + performer(best_symbol, best, true));
    log(out, "Worst Performer:     " + performer(worst_symbol, worst, false));
    log(out, "Trades This Hour:    " + std::to_string(kept));
    log(out, "Win Rate:            " + format_figure(win_rate, ".1f") + "% (" + std::to_string(wins) + "W/" +
                 std::to_string(losses) + "L)");
    log(out, "Drawdown:            " + format_figure(metrics.max_drawdown_pct, ".2f") + "%");
    log(out, "Last Heartbeat:       " + view.local_time(view.now, "%Y-%m-%d %H:%M:%S %Z"));
    print(out, kRule);
    print(out, "");
}

void render_session_summary(const SessionSummaryView& view, ConsoleLines& out) {
    // Read before the first line is appended, so a missing "metrics" leaves `out` untouched. The
    // position rows are read near the end instead, and an error there comes after the figures.
    const TradeMetrics metrics = read_metrics(detail::required(view.last_entry, "metrics"));
    const std::string sharpe = optional_figure(metrics.sharpe_ratio, metrics.sharpe_ratio_available);
    // The return is measured against the starting equity: from 1,000,000 to 1,025,000 is "+2.50%".
    // A start of zero or below gives 0.0, as no percentage can be formed from it.
    const double final_return =
        view.start_equity > 0 ? (view.equity - view.start_equity) / view.start_equity * 100.0 : 0.0;
    const std::string return_text =
        colorize(format_figure(final_return, "+.2f") + "%", final_return >= 0 ? "green" : "red", view.color);

    print(out, "\n" + kRule);
    print(out, "SESSION SUMMARY");
    print(out, kRule);
    // Live cycles are the remainder: 40 cycles with 5 warm starts read "40 (5 warm-start + 35
    // live)". The caller must keep the warm starts within the total, or the remainder turns
    // negative.
    print(out, "Total Cycles: " + std::to_string(view.cycles) + " (" + std::to_string(view.warm_start_cycles) +
                   " warm-start + " + std::to_string(view.cycles - view.warm_start_cycles) + " live)");
    print(out, std::string("Joined Mid-Session: ") + (view.joined_mid_session ? "Yes" : "No"));
    print(out, "Total Trades: " + std::to_string(view.trades));
    print(out, "Final Equity: " + format_figure(view.equity, ",.0f") + " PKR");
    print(out, "Final Cash: " + format_figure(view.cash, ",.0f") + " PKR");
    print(out, "Total Return: " + return_text);
    print(out, "Sharpe Ratio: " + sharpe);
    print(out, "Max Drawdown: " + format_figure(metrics.max_drawdown_pct, ".2f") + "%");

    const Json& positions = detail::entry_or(view.last_entry, "positions", kEmptyList);
    if (!positions.empty()) {
        std::string line = "Positions: ";
        bool first = true;
        for (const Json& row : positions) {
            if (!first) line += " | ";
            first = false;
            line += detail::plain_text(detail::required(row, "symbol")) + " " +
                    detail::plain_text(detail::required(row, "qty")) + " @ " +
                    format_figure(detail::real_of(detail::required(row, "current_price"), "current_price"), ".2f");
        }
        log(out, line);
    } else {
        log(out, "Positions: None");
    }
    log(out, "Metrics CSV: " + view.metrics_csv);
    log(out, "Trades CSV: " + view.trades_csv);
    if (view.positions_csv) log(out, "Positions CSV: " + *view.positions_csv);
    print(out, "");
}

std::string plain_number(double value) {
    // The range test must hold before the cast, since converting a double that does not fit a long
    // long is undefined. Infinities and NaN fail the first test and go to repr_double. A negative
    // zero passes and comes out as "0".
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return core::repr_double(value);
}

std::string fill_line(const OrderFilled& fill) {
    // Slippage goes through unsigned_zero because a sell with a zero setting arrives as -0.0 and
    // would otherwise read "-0.0 bps".
    return "✅ [" + fill.source + "] " + fill.side + " " + plain_number(fill.quantity) + " " + fill.symbol +
           " @ " + format_figure(fill.price, ".2f") + " | Commission: " + format_figure(fill.commission, ".2f") +
           " | Slippage: " + format_figure(unsigned_zero(fill.slippage_bps), ".1f") + " bps";
}

std::string staged_line(const std::string& bot_id, const OrderStaged& staged) {
    return "[" + bot_id + "] ✓ Order queued to backend: " + staged.symbol + " " + staged.side + " x " +
           std::to_string(staged.quantity);
}

// ---- The reporter ------------------------------------------------------------------

void ConsoleReport::print_cycle_metrics(const Json& payload, const core::DateTime& cycle_end, bool warm_start,
                                        const std::optional<Json>& recent_trades) const {
    // The config and the portfolio are used without a null test, so Sources must hold both before
    // the first cycle is reported.
    const EngineConfig& cfg = *sources_.config;
    CycleMetricsView view;
    view.payload = payload;
    view.cycle_end = cycle_end;
    view.warm_start = warm_start;
    // The running state and the colour are asked for afresh on each call, so a change between two
    // cycles shows in the next block.
    view.running = sources_.running();
    view.detailed = cfg.detailed_logs;
    view.verbose_warm_start = cfg.verbose_warm_start;
    view.allow_short = cfg.allow_short;
    view.color = sources_.color();
    view.local_time = sources_.local_time;
    // An empty optional means that today's trades are looked up; a given empty list means there
    // are none, and no lookup follows. The lambda refers to the parameter itself, which holds
    // because the view is used only within this call.
    view.recent_trades = [&]() { return recent_trades ? *recent_trades : sources_.todays_trades(); };
    // For a payload that is no object, the renderer's first check throws the TypeError. Going
    // there directly raises it without reading the store.
    if (!payload.is_object()) {
        render_and_print([&](ConsoleLines& out) { render_cycle_metrics(view, out); });
        return;
    }
    // The store is read even when nothing prints.
    view.summary = sources_.portfolio->get_summary();
    render_and_print([&](ConsoleLines& out) { render_cycle_metrics(view, out); });
}

void ConsoleReport::on(const OrderFilled& fill) {
    // Fills of other origins are ignored here without a line.
    if (fill.origin == OrderFilled::Origin::market_order) norvik::utils::logger::log_line(fill_line(fill));
}

void ConsoleReport::on(const OrderStaged& staged) {
    norvik::utils::logger::log_line(staged_line(sources_.bot_id, staged));
}

void ConsoleReport::on(const MarketDataMissing& missing) {
    // Tells a gap in a symbol that has already traded today, reported with its cycle, from a
    // symbol still waiting for its first trade.
    if (missing.traded_today)
        norvik::utils::logger::log_line("No data available for " + missing.symbol + " in cycle " +
                                        missing.cycle_label + ".");
    else
        norvik::utils::logger::log_line("[" + missing.symbol + "] Waiting for today's first trade...");
}

void ConsoleReport::on(const StrategyFailed& failed) { norvik::utils::logger::log_line(failed.message); }

void ConsoleReport::on(const CycleClosed& cycle) {
    // Without telemetry the event ends here, so the store is not read either.
    if (!cycle.telemetry) return;
    try {
        print_cycle_metrics(cycle.console_payload, cycle.cycle_end, cycle.warm_start, cycle.recent_trades);
    } catch (const std::exception& e) {
        // This comes before the log line, so an exception that rethrow_if_stop passes on leaves
        // the method and is not reported as a printing failure. For other errors the lines
        // rendered so far are already on the console, and the message below follows them.
        detail::rethrow_if_stop(e);
        norvik::utils::logger::log_line(std::string("Could not print cycle metrics: ") + e.what());
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
