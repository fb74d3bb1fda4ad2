#include "norvik/trader_core/portfolio/metrics.hpp"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "norvik/trader_core/utils/risk.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::portfolio::metrics {
namespace {

using core::DateTime;
using core::json::Json;
using service::PortfolioService;
using service::PriceMap;

// Days are in January 2025 at a fixed offset of five hours, so the tests do not depend on the
// machine's time zone.
DateTime pkt(int d, int h, int mi) { return DateTime::naive(2025, 1, d, h, mi).with_offset(std::chrono::hours(5)); }

// Keys come back in iteration order, so comparing the vectors checks the order of the fields as
// well as their names.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(TradeMetrics, SerialisesItsEighteenFieldsInOrder) {
    const TradeMetrics m{.total_return_pct = 1.5, .cumulative_pnl = -2.0, .win_loss_ratio_available = true};
    const Json json = m.to_json();
    EXPECT_EQ(keys_of(json),
              (std::vector<std::string>{"total_return_pct", "daily_return_pct", "session_return_pct",
                                        "cumulative_return_pct", "sharpe_ratio", "session_sharpe_ratio",
                                        "sortino_ratio", "max_drawdown_pct", "volatility_pct", "win_loss_ratio",
                                        "exposure_pct", "turnover_pct", "cumulative_pnl", "sharpe_ratio_available",
                                        "session_sharpe_ratio_available", "sortino_ratio_available",
                                        "volatility_available", "win_loss_ratio_available"}));
    EXPECT_EQ(json["total_return_pct"], 1.5);
    EXPECT_EQ(json["cumulative_pnl"], -2.0);
    EXPECT_EQ(json["win_loss_ratio_available"], true);

    PortfolioMetricsPayload payload{.sharpe_ratio = 0.5, .equity = 10.0, .metrics = m, .total_fees = 1.0};
    const Json p = payload.to_json();
    // Optional fields that were not set are left out of the object, except session_sharpe_ratio,
    // which is written as null. The equity curve is written even when it was not set.
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"sharpe_ratio", "session_sharpe_ratio", "equity", "equity_curve",
                                                     "metrics", "total_fees"}));
    EXPECT_TRUE(p["session_sharpe_ratio"].is_null());
    EXPECT_EQ(p["metrics"], m.to_json());
}

class MetricsTest : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so trades from one never reach another.
    std::shared_ptr<PortfolioService> store =
        PortfolioService::open({.initial_cash = 100'000.0, .db_url = ":memory:"});
};

TEST_F(MetricsTest, AFreshPortfolioHasReturnsButNoRatios) {
    const PortfolioMetricsPayload out =
        compute_portfolio_metrics(*store, {.timestamp = pkt(6, 10, 0), .initial_capital = 80'000.0});
    ASSERT_TRUE(out.metrics);
    // (100,000 - 80,000) / 80,000 = 25 per cent.
    EXPECT_DOUBLE_EQ(*out.total_return_pct, 25.0);
    EXPECT_DOUBLE_EQ(out.metrics->cumulative_return_pct, 25.0);
    EXPECT_EQ(*out.daily_return_pct, 0.0);
    // These are optionals, so a single one holding a value, even 0, fails the check.
    EXPECT_FALSE(out.sharpe_ratio || out.sortino_ratio || out.volatility_pct || out.win_loss_ratio ||
                 out.session_sharpe_ratio);
    EXPECT_FALSE(out.metrics->sharpe_ratio_available || out.metrics->win_loss_ratio_available);
    EXPECT_TRUE(out.equity_curve.empty());
    // Without a usable initial capital the store's initial cash is the base.
    for (const std::optional<double> capital : {std::optional<double>(), std::optional<double>(0.0)}) {
        // Both cases must give (100,000 - 100,000) / 100,000 = 0; a capital of 0 used as the base
        // would mean dividing by zero.
        EXPECT_EQ(*compute_portfolio_metrics(*store, {.timestamp = pkt(6, 10, 0), .initial_capital = capital})
                       .total_return_pct,
                  0.0);
    }
}

TEST_F(MetricsTest, FiguresComeFromTheCurveTheClosesAndTheTrades) {
    auto trade = [&](DateTime t, const char* side, double qty, double price) {
        store->record_trade({.ts = t, .symbol = "A", .side = side, .quantity = qty, .price = price});
    };
    // Day 5: closes at 100,000 then 101,000 via a mark; a win and a loss.
    trade(pkt(5, 10, 0), "BUY", 100, 100.0);
    store->revalue_and_snapshot(pkt(5, 10, 0), PriceMap{{"A", 100.0}});
    trade(pkt(5, 11, 0), "SELL", 50, 104.0);  // +200
    trade(pkt(5, 11, 5), "SELL", 10, 98.0);   // -20
    store->revalue_and_snapshot(pkt(5, 15, 0), PriceMap{{"A", 110.0}});
    // Day 6: a dip then the current price.
    trade(pkt(6, 9, 45), "BUY", 20, 105.0);   // today's notional 2,100
    trade(pkt(6, 10, 0), "SELL", 10, 120.0);  // +150: notional 1,200
    // The stamp is 9:30, but the call comes after both of today's trades, so it values the 50
    // shares held by now (100 - 50 - 10 + 20 - 10). Moved above them it would see 40 shares, and
    // first_today below would no longer match.
    store->revalue_and_snapshot(pkt(6, 9, 30), PriceMap{{"A", 90.0}});
    store->revalue_and_snapshot(pkt(6, 10, 30), PriceMap{{"A", 95.0}});

    const DateTime now = pkt(6, 11, 0);
    const PortfolioMetricsPayload out = compute_portfolio_metrics(*store, {.timestamp = now, .latest_prices = PriceMap{{"A", 100.0}}});
    // Read with the same price as the call above, so both value the shares alike. The expected
    // figures are built from this summary.
    const service::PortfolioSummary s = store->get_summary(PriceMap{{"A", 100.0}});
    const double equity = s.equity;
    ASSERT_TRUE(out.metrics);
    const TradeMetrics& m = *out.metrics;
    EXPECT_DOUBLE_EQ(*out.equity, equity);
    EXPECT_DOUBLE_EQ(*out.positions_value, 50 * 100.0);
    // Dividing by 1,000 is dividing by the initial 100,000 and multiplying by 100.
    EXPECT_DOUBLE_EQ(m.total_return_pct, (equity - 100'000.0) / 1'000.0);
    // Today's first point was valued at 90 with 50 shares held.
    const double first_today = s.cash + 50 * 90.0;
    // The session's base is today's first snapshot, not yesterday's close.
    EXPECT_DOUBLE_EQ(m.session_return_pct, (equity - first_today) / first_today * 100.0);
    // Two sells made money and one lost it, so 2 / 1. It is a ratio of counts: the amounts won and
    // lost do not enter.
    EXPECT_DOUBLE_EQ(m.win_loss_ratio, 2.0);
    EXPECT_TRUE(m.win_loss_ratio_available);
    // Today's buy and sell both count: 20 * 105 + 10 * 120 = 3,300. Yesterday's trades do not.
    EXPECT_DOUBLE_EQ(m.turnover_pct, 3'300.0 / equity * 100.0);
    EXPECT_DOUBLE_EQ(m.exposure_pct, 5'000.0 / equity * 100.0);
    EXPECT_DOUBLE_EQ(m.cumulative_pnl, s.realized_pnl + s.unrealized_pnl);
    // Two closes (yesterday's, today's current equity): one daily return.
    EXPECT_FALSE(m.sharpe_ratio_available);
    // The current equity ends the series although it was never recorded as a snapshot. Three
    // values give two returns, enough for a session ratio.
    const std::vector<double> today = {first_today, s.cash + 50 * 95.0, equity};
    const auto session_sharpe = utils::risk::calculate_sharpe_ratio(utils::risk::calculate_returns(today));
    ASSERT_TRUE(session_sharpe);
    EXPECT_EQ(m.session_sharpe_ratio, *session_sharpe);
    EXPECT_EQ(*out.session_sharpe_ratio, *session_sharpe);
    EXPECT_GT(m.max_drawdown_pct, 0.0);
    // Only the four recorded snapshots are handed on, oldest first; the current equity is not
    // added as a fifth point.
    ASSERT_EQ(out.equity_curve.size(), 4u);
    EXPECT_EQ(out.equity_curve[0]["timestamp"], pkt(5, 10, 0).isoformat());
    ASSERT_EQ(out.positions->size(), 1u);
    EXPECT_EQ((*out.positions)[0]["current_price"], 100.0);
}

TEST_F(MetricsTest, DailyRatiosNeedSeveralDays) {
    const double marks[] = {100.0, 103.0, 99.0, 104.0};
    store->record_trade({.ts = pkt(1, 10, 0), .symbol = "A", .side = "BUY", .quantity = 500, .price = 100.0});
    // With one snapshot a day, that snapshot is the day's close. 500 shares bought at 100 leave
    // 50,000 in cash, so day 2 closes at 50,000 + 500 * 103 = 101,500.
    for (int day = 1; day <= 4; ++day) store->revalue_and_snapshot(pkt(day, 15, 0), PriceMap{{"A", marks[day - 1]}});
    const PortfolioMetricsPayload out =
        compute_portfolio_metrics(*store, {.timestamp = pkt(5, 10, 0), .latest_prices = PriceMap{{"A", 101.0}}});
    std::vector<double> closes;
    for (double mark : marks) closes.push_back(50'000.0 + 500 * mark);
    // The fifth close is the current equity, valued at the latest price of 101. It belongs to day
    // 5, which has no snapshot of its own.
    closes.push_back(50'000.0 + 500 * 101.0);
    const std::vector<double> returns = utils::risk::calculate_returns(closes);
    ASSERT_TRUE(out.metrics->sharpe_ratio_available);
    // Exact equality holds only while the code under test feeds the same closes, in the same
    // order, to the same helper.
    EXPECT_EQ(out.metrics->sharpe_ratio, *utils::risk::calculate_sharpe_ratio(returns));
    EXPECT_EQ(*out.sortino_ratio, *utils::risk::calculate_sortino_ratio(returns));
    // The helper returns volatility as a fraction, hence the factor of 100. The drawdown below is
    // taken from its helper unscaled.
    EXPECT_DOUBLE_EQ(*out.volatility_pct, *utils::risk::calculate_volatility(returns) * 100.0);
    EXPECT_EQ(out.metrics->max_drawdown_pct, utils::risk::calculate_max_drawdown(closes).max_drawdown_pct);
}

// Overrides the summary and the trades but not metrics_snapshot, so subclasses add their own
// snapshot, and used by itself it has none to offer.
class SummaryOnly : public PortfolioService {
public:
    service::PortfolioSummary get_summary() override { return {}; }
    Json get_trades(std::int64_t) override { return Json::array(); }
};

// A store kept points of Inf before its figures were held to the money range.
class OldCurve : public SummaryOnly {
public:
    // Both arguments are ignored. Finite points stand on either side of the two bad ones, so code
    // that stopped at the first bad point, rather than skipping it, would hand on one point and
    // not two.
    service::MetricsSnapshot metrics_snapshot(const PriceMap&, std::size_t) override {
        service::MetricsSnapshot snap;
        const core::DateTime t = core::DateTime::utc(2025, 1, 6, 5, 0, 0);
        snap.equity_curve = {{t, 100.0, 100.0, 0.0},
                             {t + std::chrono::seconds(1), INFINITY, 100.0, INFINITY},
                             {t + std::chrono::seconds(2), std::nan(""), 100.0, std::nan("")},
                             {t + std::chrono::seconds(3), 101.0, 100.0, 1.0}};
        return snap;
    }
};

TEST(ComputePortfolioMetrics, TheCurveHandedOnSkipsPointsThatAreNotFinite) {
    OldCurve fake;
    const PortfolioMetricsPayload out = compute_portfolio_metrics(fake, {});
    ASSERT_EQ(out.equity_curve.size(), 2u);
    EXPECT_EQ(out.equity_curve[0]["equity"], Json(100.0));
    EXPECT_EQ(out.equity_curve[1]["equity"], Json(101.0));
}

// A service of a user's own: position rows with fields left out, and a
// curve longer than the points handed on, whose first point of the day is 0.
class HandedRows : public SummaryOnly {
public:
    // Cash is 50 and equity 100, while the rows' market values add up to only 48. That gap shows
    // which of the two the exposure is worked out from.
    service::MetricsSnapshot metrics_snapshot(const PriceMap&, std::size_t) override {
        service::MetricsSnapshot snap;
        snap.summary.cash = 50.0;
        snap.summary.equity = 100.0;
        snap.summary.positions = Json::parse(R"([
            {"symbol": "A", "qty": 4, "avg_cost": 10.0, "market_value": 48.0, "unrealized_pnl": 8.0},
            {"symbol": "B", "qty": 0, "avg_cost": 7.0},
            {}])");
        const core::DateTime start = core::DateTime::utc(2025, 1, 6, 5, 0, 0);
        // Two points more than are handed on. Point 0 has equity 0, and point i after it has 100 +
        // i.
        for (std::size_t i = 0; i < kEquityCurvePoints + 2; ++i) {
            const double equity = i == 0 ? 0.0 : 100.0 + static_cast<double>(i);
            snap.equity_curve.push_back({start + std::chrono::seconds(i), equity, 50.0, equity - 50.0});
        }
        return snap;
    }
};

// The day's return is based on the whole curve, not the shortened one: its first point is 0, which
// gives a return of 0. Based on the first point shown, 102, it would be (100 - 102) / 102, about
// -1.96 per cent.
TEST(ComputePortfolioMetrics, HandedRowsReadMissingFieldsAsZeroAndOnlyTheLatestPointsAreShown) {
    HandedRows fake;
    const PortfolioMetricsPayload out =
        compute_portfolio_metrics(fake, {.timestamp = core::DateTime::utc(2025, 1, 6, 9, 0, 0)});
    ASSERT_TRUE(out.positions);
    // The price is worked back from the row: 48 / 4 = 12 for A. B has no quantity to divide by, so
    // its average cost of 7 stands in. The empty row becomes an empty symbol and zeros.
    EXPECT_EQ(*out.positions, Json::parse(R"([
        {"symbol": "A", "qty": 4, "avg_cost": 10.0, "current_price": 12.0, "market_value": 48.0, "unrealized_pnl": 8.0},
        {"symbol": "B", "qty": 0, "avg_cost": 7.0, "current_price": 7.0, "market_value": 0.0, "unrealized_pnl": 0.0},
        {"symbol": "", "qty": 0, "avg_cost": 0.0, "current_price": 0.0, "market_value": 0.0, "unrealized_pnl": 0.0}])"));
    ASSERT_EQ(out.equity_curve.size(), kEquityCurvePoints);
    // The two oldest points, 0 and 101, are cut, so the curve starts at 102.
    EXPECT_EQ(out.equity_curve.front()["equity"], Json(102.0));
    EXPECT_EQ(out.equity_curve.back()["equity"], Json(100.0 + static_cast<double>(kEquityCurvePoints) + 1.0));
    // Today's first point is 0: no day's return is taken from it.
    EXPECT_EQ(*out.daily_return_pct, 0.0);
    // Exposure is equity less cash over equity, (100 - 50) / 100. Summing the rows' market values
    // would give 48.
    EXPECT_EQ(*out.exposure_pct, 50.0);
}

TEST(ComputePortfolioMetrics, NeedsAServiceThatOffersASnapshot) {
    SummaryOnly fake;
    // A summary and a trade list are not enough: without a snapshot the call throws rather than
    // returning a payload with gaps.
    EXPECT_THROW(compute_portfolio_metrics(fake, {}), AttributeError);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::metrics
