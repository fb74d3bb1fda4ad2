/*
 * Turns one snapshot of the portfolio service into the figures, position rows and curve of the
 * metrics payload. compute_portfolio_metrics passes the same snapshot, request and equity to three
 * helpers, which write each figure to both the payload and the nested TradeMetrics, so the two
 * agree. Stored points are history only: the current equity is appended as the last point of every
 * series that is analysed. "Today" is the date of the request's timestamp, not of the system
 * clock. The nested metrics are copied into the payload last, once the helpers have filled them.
 */
#include "norvik/trader_core/portfolio/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "norvik/trader_core/utils/risk.hpp"

namespace norvik::trader_core::portfolio::metrics {

using core::json::Json;
namespace risk = utils::risk;

namespace {

// The calendar date of `t` as seen in the offset of `reference` (its own
// date when either is naive).
core::Date date_as_of(const core::DateTime& t, const core::DateTime& reference) {
    // A trade at 20:30 UTC seen from a reference at +05:00 falls at 01:30 on the next day, and so
    // counts towards that day.
    if (t.is_aware() && reference.is_aware()) {
        return t.to_zone(core::TimeZone::fixed(*reference.utc_offset())).date();
    }
    return t.date();
}

// An absent figure leaves its key out of the object altogether; it is not written as null.
void put(Json& out, const char* key, const std::optional<double>& value) {
    if (value) out[key] = *value;
}

// A whole of zero gives 0 instead of an infinity or NaN; 25 of 200 gives 12.5.
double percent_of(double part, double whole) { return whole != 0.0 ? part / whole * 100.0 : 0.0; }

}  // namespace

// Every key is written, computed or not. A ratio that could not be computed keeps its initial
// value, so a reader has to check the matching "_available" flag before using it.
Json TradeMetrics::to_json() const {
    Json out = Json::object();
    out["total_return_pct"] = total_return_pct;
    out["daily_return_pct"] = daily_return_pct;
    out["session_return_pct"] = session_return_pct;
    out["cumulative_return_pct"] = cumulative_return_pct;
    out["sharpe_ratio"] = sharpe_ratio;
    out["session_sharpe_ratio"] = session_sharpe_ratio;
    out["sortino_ratio"] = sortino_ratio;
    out["max_drawdown_pct"] = max_drawdown_pct;
    out["volatility_pct"] = volatility_pct;
    out["win_loss_ratio"] = win_loss_ratio;
    out["exposure_pct"] = exposure_pct;
    out["turnover_pct"] = turnover_pct;
    out["cumulative_pnl"] = cumulative_pnl;
    out["sharpe_ratio_available"] = sharpe_ratio_available;
    out["session_sharpe_ratio_available"] = session_sharpe_ratio_available;
    out["sortino_ratio_available"] = sortino_ratio_available;
    out["volatility_available"] = volatility_available;
    out["win_loss_ratio_available"] = win_loss_ratio_available;
    return out;
}

Json PortfolioMetricsPayload::to_json() const {
    Json out = Json::object();
    put(out, "total_return_pct", total_return_pct);
    put(out, "daily_return_pct", daily_return_pct);
    put(out, "session_return_pct", session_return_pct);
    put(out, "cumulative_return_pct", cumulative_return_pct);
    put(out, "sharpe_ratio", sharpe_ratio);
    // Unlike the other optional figures, this key is present even without a value, as null, so it
    // does not go through put.
    out["session_sharpe_ratio"] = session_sharpe_ratio ? Json(*session_sharpe_ratio) : Json(nullptr);
    put(out, "sortino_ratio", sortino_ratio);
    put(out, "max_drawdown_pct", max_drawdown_pct);
    put(out, "volatility_pct", volatility_pct);
    put(out, "win_loss_ratio", win_loss_ratio);
    put(out, "exposure_pct", exposure_pct);
    put(out, "turnover_pct", turnover_pct);
    put(out, "cumulative_pnl", cumulative_pnl);
    put(out, "equity", equity);
    put(out, "cash", cash);
    put(out, "positions_value", positions_value);
    put(out, "unrealized_pnl", unrealized_pnl);
    put(out, "realized_pnl", realized_pnl);
    if (positions) out["positions"] = *positions;
    out["equity_curve"] = equity_curve;
    if (metrics) out["metrics"] = metrics->to_json();
    put(out, "total_fees", total_fees);
    put(out, "avg_slippage_bps", avg_slippage_bps);
    return out;
}

namespace {

// The session figures: the day's return from today's first point and the
// Sharpe ratio of today's points followed by the current equity.
void add_session_figures(const service::MetricsSnapshot& snap, const MetricsRequest& request, double equity,
                         PortfolioMetricsPayload& out, TradeMetrics& m) {
    const core::Date today = request.timestamp.date();
    std::vector<double> today_values;
    // Points are kept in the order of the snapshot, and nothing sorts them: front() is the start
    // of the day only if the curve runs oldest first.
    for (const service::EquityPoint& point : snap.equity_curve) {
        if (date_as_of(point.ts, request.timestamp) == today) today_values.push_back(point.equity);
    }
    // A first point of 1,000,000 and an equity of 1,015,000 give 1.5. A day without points, or one
    // that starts at zero, has no base to divide by and reads as 0.
    const double day_return =
        today_values.empty() || today_values.front() == 0.0
            ? 0.0
            : (equity - today_values.front()) / today_values.front() * 100.0;
    out.daily_return_pct = out.session_return_pct = day_return;
    m.daily_return_pct = m.session_return_pct = day_return;
    // Added only after the day's return has been taken, so that front() above is a stored point
    // and never the current equity itself.
    today_values.push_back(equity);
    const std::vector<double> intraday_returns = risk::calculate_returns(today_values);
    // Without a ratio the payload's field stays empty and the flag stays unset, which is how both
    // outputs tell "not available" from a real zero.
    if (const auto ratio = risk::calculate_sharpe_ratio(intraday_returns)) {
        out.session_sharpe_ratio = m.session_sharpe_ratio = *ratio;
        m.session_sharpe_ratio_available = true;
    }
}

// The ratios of daily returns: the closes before today, then the current
// equity as today's close.
void add_daily_ratios(const service::MetricsSnapshot& snap, const MetricsRequest& request, double equity,
                      PortfolioMetricsPayload& out, TradeMetrics& m) {
    const core::Date today = request.timestamp.date();
    std::vector<double> closes;
    for (const service::EquityPoint& point : snap.daily_closes) {
        // Strictly before today: a close already stored for today would otherwise stand beside the
        // current equity and add a second return for the same day.
        if (date_as_of(point.ts, request.timestamp) < today) closes.push_back(point.equity);
    }
    closes.push_back(equity);
    const std::vector<double> daily_returns = risk::calculate_returns(closes);
    if (const auto ratio = risk::calculate_sharpe_ratio(daily_returns)) {
        out.sharpe_ratio = m.sharpe_ratio = *ratio;
        m.sharpe_ratio_available = true;
    }
    if (const auto ratio = risk::calculate_sortino_ratio(daily_returns)) {
        out.sortino_ratio = m.sortino_ratio = *ratio;
        m.sortino_ratio_available = true;
    }
    if (const auto volatility = risk::calculate_volatility(daily_returns)) {
        // The volatility comes back as a fraction and is stored as a percentage: 0.02 becomes 2.
        out.volatility_pct = m.volatility_pct = *volatility * 100.0;
        m.volatility_available = true;
    }
}

// The figures of the trades and the book: drawdown of the curve with the
// current equity, win/loss, exposure, today's turnover and the P&L.
void add_book_figures(const service::MetricsSnapshot& snap, const MetricsRequest& request, double equity,
                      PortfolioMetricsPayload& out, TradeMetrics& m) {
    std::vector<double> curve;
    curve.reserve(snap.equity_curve.size() + 1);
    for (const service::EquityPoint& point : snap.equity_curve) curve.push_back(point.equity);
    // With the current equity as the last point, a fall since the last stored point already counts
    // in the drawdown.
    curve.push_back(equity);
    out.max_drawdown_pct = m.max_drawdown_pct = risk::calculate_max_drawdown(curve).max_drawdown_pct;

    // Without a losing trade the ratio is undefined, so it is left unavailable however many trades
    // won. 6 winners and 4 losers give 1.5; the casts keep the fraction.
    if (snap.losing_trades > 0) {
        out.win_loss_ratio = m.win_loss_ratio =
            static_cast<double>(snap.winning_trades) / static_cast<double>(snap.losing_trades);
        m.win_loss_ratio_available = true;
    }
    // Whatever part of the equity is not cash counts as positions: 400,000 in cash out of
    // 1,000,000 is an exposure of 60 %. Cash above the equity makes the exposure negative.
    const double positions_value = equity - snap.summary.cash;
    out.exposure_pct = m.exposure_pct = percent_of(positions_value, equity);
    const core::Date today = request.timestamp.date();
    double traded_today = 0.0;
    for (const service::Trade& trade : snap.trades) {
        // The side of a trade is not looked at, so the costs of buys and sells go into the same
        // sum.
        if (date_as_of(trade.ts, request.timestamp) == today) traded_today += trade.cost;
    }
    out.turnover_pct = m.turnover_pct = percent_of(traded_today, equity);
    out.cumulative_pnl = m.cumulative_pnl = snap.summary.realized_pnl + snap.summary.unrealized_pnl;
}

// The summary's position rows as the dashboard shows them; a field a
// service left out reads as 0 (the symbol as empty text).
Json position_rows(const Json& positions) {
    Json rows = Json::array();
    for (const Json& position : positions) {
        const double qty = position.value("qty", 0.0);
        const double avg = position.value("avg_cost", 0.0);
        const double market_value = position.value("market_value", 0.0);
        // The price is worked back from the row's own value, so the two agree: 10 shares worth
        // 1,250 show 125. A row without shares cannot be divided and shows its average cost.
        const double price = qty != 0.0 ? market_value / qty : avg;
        Json row = Json::object();
        row["symbol"] = position.value("symbol", "");
        // Copied as the JSON value it is, so a whole number stays an integer; reading it as a
        // double would change how it prints.
        row["qty"] = position.contains("qty") ? position["qty"] : Json(0);
        row["avg_cost"] = avg;
        row["current_price"] = price;
        row["market_value"] = market_value;
        row["unrealized_pnl"] = position.value("unrealized_pnl", 0.0);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The latest kEquityCurvePoints points of the curve.
Json shown_curve(const std::vector<service::EquityPoint>& points) {
    Json shown_points = Json::array();
    // Capping at the size keeps the unsigned start index below from wrapping around on a short
    // curve. Points skipped in the loop are not replaced by older ones, so fewer may be shown.
    const std::size_t shown = std::min(kEquityCurvePoints, points.size());
    for (std::size_t i = points.size() - shown; i < points.size(); ++i) {
        // A point a store kept before its figures were held to the money
        // range may not be finite: the dashboard draws no such point.
        if (!std::isfinite(points[i].equity)) continue;
        Json point = Json::object();
        point["timestamp"] = points[i].ts.isoformat();
        point["equity"] = points[i].equity;
        shown_points.push_back(std::move(point));
    }
    return shown_points;
}

}  // namespace

PortfolioMetricsPayload compute_portfolio_metrics(service::PortfolioService& portfolio,
                                                  const MetricsRequest& request) {
    // Taken once, so that all the figures describe the same state of the book; a second call could
    // see a fill in between.
    const service::MetricsSnapshot snap = portfolio.metrics_snapshot(request.latest_prices, kAnalysedPoints);
    const service::PortfolioSummary& summary = snap.summary;
    // A missing, zero or negative starting capital in the request falls back to the portfolio's
    // own initial cash.
    const double base =
        request.initial_capital && *request.initial_capital > 0.0 ? *request.initial_capital : snap.initial_cash;
    const double equity = summary.equity;

    PortfolioMetricsPayload out;
    TradeMetrics m;
    out.equity = equity;
    out.cash = summary.cash;
    out.positions_value = equity - summary.cash;
    out.unrealized_pnl = summary.unrealized_pnl;
    out.realized_pnl = summary.realized_pnl;

    // A base of 1,000,000 and an equity of 1,100,000 give 10. The fallback may itself be zero,
    // hence the second check.
    const double total_return = base > 0.0 ? (equity - base) / base * 100.0 : 0.0;
    out.total_return_pct = out.cumulative_return_pct = total_return;
    m.total_return_pct = m.cumulative_return_pct = total_return;

    add_session_figures(snap, request, equity, out, m);
    add_daily_ratios(snap, request, equity, out, m);
    add_book_figures(snap, request, equity, out, m);
    out.positions = position_rows(summary.positions);
    out.equity_curve = shown_curve(snap.equity_curve);
    // This is a copy, so anything written to m after this point would not reach the payload.
    out.metrics = m;
    return out;
}

}  // namespace norvik::trader_core::portfolio::metrics
