#pragma once
// norvik.trader_core.portfolio.metrics: the performance figures of a
// portfolio at one moment, computed from one consistent snapshot of its
// service (PortfolioService::metrics_snapshot), so that a worker thread may
// compute them while the event loop records fills.
//
// Figures (percentages are plain percent, 1.5 = 1.5 %):
//   base                    initial_capital when given and above 0, else the
//                           service's initial cash
//   total/cumulative return (equity - base) / base * 100
//   daily/session return    equity against the first curve point of the
//                           request's date (the date in the request time's
//                           own offset); 0 without such a point
//   sharpe, sortino,        from the returns between daily closes (the last
//   volatility              curve point of each date, today's close being the
//                           current equity), through the risk statistics of
//                           norvik.trader_core.utils.risk (252 periods a
//                           year); volatility in percent
//   session sharpe          from the returns between today's curve points
//   max drawdown            the largest fall of the curve (and the current
//                           equity), in percent of its peak
//   win/loss ratio          trades with a realised gain / trades with a
//                           realised loss (none without a loss)
//   exposure                positions value / equity * 100
//   turnover                today's traded notional / equity * 100
//   cumulative pnl          realised + unrealised
// A figure that cannot be computed (too few points, no loss) is none in the
// payload and 0.0 with its availability flag false in TradeMetrics.
//
// Pure functions over the service's snapshot: safe from any thread.

#include <cstddef>
#include <optional>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/portfolio/service.hpp"

namespace norvik::trader_core::portfolio::metrics {

// The cycle metrics record; fields in the order the engine builds it.
struct TradeMetrics {
    double total_return_pct = 0.0;
    double daily_return_pct = 0.0;
    double session_return_pct = 0.0;
    double cumulative_return_pct = 0.0;
    double sharpe_ratio = 0.0;
    double session_sharpe_ratio = 0.0;
    double sortino_ratio = 0.0;
    double max_drawdown_pct = 0.0;
    double volatility_pct = 0.0;
    double win_loss_ratio = 0.0;
    double exposure_pct = 0.0;
    double turnover_pct = 0.0;
    double cumulative_pnl = 0.0;
    bool sharpe_ratio_available = false;
    bool session_sharpe_ratio_available = false;
    bool sortino_ratio_available = false;
    bool volatility_available = false;
    bool win_loss_ratio_available = false;

    // The 18 fields as a JSON object, keys in field order.
    core::json::Json to_json() const;

    bool operator==(const TradeMetrics&) const = default;
};

// The metrics map of one cycle; the engine completes it (fees, slippage,
// session returns, positions) after compute_portfolio_metrics().
struct PortfolioMetricsPayload {
    std::optional<double> total_return_pct = std::nullopt;
    std::optional<double> daily_return_pct = std::nullopt;
    std::optional<double> session_return_pct = std::nullopt;
    std::optional<double> cumulative_return_pct = std::nullopt;
    std::optional<double> sharpe_ratio = std::nullopt;
    std::optional<double> session_sharpe_ratio = std::nullopt;
    std::optional<double> sortino_ratio = std::nullopt;
    std::optional<double> max_drawdown_pct = std::nullopt;
    std::optional<double> volatility_pct = std::nullopt;
    std::optional<double> win_loss_ratio = std::nullopt;
    std::optional<double> exposure_pct = std::nullopt;
    std::optional<double> turnover_pct = std::nullopt;
    std::optional<double> cumulative_pnl = std::nullopt;
    std::optional<double> equity = std::nullopt;
    std::optional<double> cash = std::nullopt;
    std::optional<double> positions_value = std::nullopt;
    std::optional<double> unrealized_pnl = std::nullopt;
    std::optional<double> realized_pnl = std::nullopt;
    // Rows {symbol, qty, avg_cost, current_price, market_value,
    // unrealized_pnl}; the engine replaces them with its own.
    std::optional<core::json::Json> positions = std::nullopt;
    // [{"timestamp": ISO text, "equity"}], of the latest 500 points those
    // whose equity is finite, oldest first.
    core::json::Json equity_curve = core::json::Json::array();
    std::optional<TradeMetrics> metrics = std::nullopt;
    std::optional<double> total_fees = std::nullopt;
    std::optional<double> avg_slippage_bps = std::nullopt;

    // Keys in field order; absent fields are left out, except
    // session_sharpe_ratio, which is null when none; metrics through
    // TradeMetrics::to_json().
    core::json::Json to_json() const;
};

struct MetricsRequest {
    core::DateTime timestamp = {};
    service::PriceMap latest_prices = {};
    std::optional<double> initial_capital = std::nullopt;
};

// Curve points handed back in PortfolioMetricsPayload::equity_curve.
inline constexpr std::size_t kEquityCurvePoints = 500;
// Curve points the figures are computed from.
inline constexpr std::size_t kAnalysedPoints = 5'000;

// The figures of the file comment; `metrics` is always set. Errors of the
// service propagate.
PortfolioMetricsPayload compute_portfolio_metrics(service::PortfolioService& portfolio,
                                                  const MetricsRequest& request);

}  // namespace norvik::trader_core::portfolio::metrics
