#include "norvik/trader_core/backtesting/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/strategy.hpp"
#include "norvik/strategy_bridge.hpp"
#include "norvik/trader_core.hpp"
#include "norvik/trader_core/portfolio/fees.hpp"
#include "norvik/trader_core/strategies/intraday.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::backtesting::engine {
namespace {

using core::json::Json;
using strategies::momentum::SMAMomentumStrategy;
using testing::TempDirTest;

// The same template, asked bar by bar.
class PerBarSMA : public SMAMomentumStrategy {
public:
    using SMAMomentumStrategy::SMAMomentumStrategy;
    bool precompute_signals_ok() const noexcept override { return false; }
    bool answers_from_last_window() const override { return true; }  // the template's signals
};

std::shared_ptr<SMAMomentumStrategy> sma(std::int64_t period) {
    return std::make_shared<SMAMomentumStrategy>(SMAMomentumStrategy::Params{.ma_period = period});
}

// Daily bars of one symbol from 2025-03-03, open = close.
std::string daily_csv(const std::vector<double>& closes) {
    std::ostringstream out;
    out << "date,open,high,low,close,volume\n";
    core::Date day = core::Date::from_ymd(2025, 3, 3);
    for (double c : closes) {
        out << day.isoformat() << ',' << core::repr_double(c) << ',' << core::repr_double(c) << ','
            << core::repr_double(c) << ',' << core::repr_double(c) << ",1000\n";
        day = day.add_days(1);
    }
    return out.str();
}

// Minute bars of several symbols in one file (a symbol column), a
// deterministic random walk per symbol.
std::string minute_csv(const std::vector<std::string>& symbols, int bars_per_symbol) {
    std::ostringstream out;
    out << "timestamp,symbol,open,high,low,close,volume\n";
    std::uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state >> 33) % 201) - 100;  // -100..100
    };
    std::vector<long> price(symbols.size(), 10'000);  // paisa
    for (int k = 0; k < bars_per_symbol; ++k) {
        // Two trading days of 200 minutes each, from 04:30 UTC.
        const int day = k / 200, minute = k % 200;
        const std::string date = core::Date::from_ymd(2025, 1, 30).add_days(day).isoformat();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%sT%02d:%02d:00Z", date.c_str(), 4 + (30 + minute) / 60,
                      (30 + minute) % 60);
        for (std::size_t s = 0; s < symbols.size(); ++s) {
            const long open = price[s];
            price[s] = std::max(500L, price[s] + next());
            const long close = price[s];
            out << stamp << ',' << symbols[s] << ',' << open / 100.0 << ',' << std::max(open, close) / 100.0 << ','
                << std::min(open, close) / 100.0 << ',' << close / 100.0 << ",100\n";
        }
    }
    return out.str();
}

double num(const Json& j) { return j.get<double>(); }

class BacktestEngineTest : public TempDirTest {};

// ---- A known result ---------------------------------------------------------------------

// SMA(2) over the closes 10, 9, 11, 12, 9, 8, 10 (2025-03-03 .. 03-09):
//   mean       -  9.5  10  11.5  10.5  8.5  9
//   state      0  -1   1    1    -1   -1   1     (close above / below the mean)
//   signal     0  -1   1    0    -1    0   1     (state where it changes)
// Cash 10,000, position 1,000, commission 0.1 %, no slippage:
//   03-04 sell signal, nothing held: no order
//   03-05 buy floor(1000 / 11) = 90 @ 11: 990 + 0.99 fee, cash 9,009.01
//   03-07 sell 90 @ 9: 810 - 0.81, cash 9,818.20, realised 810 - 0.81 - 990.99 = -181.80
//   03-09 buy 100 @ 10: 1,000 + 1.00, cash 8,817.20
//   end   sell 100 @ 10 (liquidation): 1,000 - 1.00, cash 9,816.20, realised -2.00
// Daily equity: 10,000 | 10,000 | 9,999.01 | 10,089.01 (90 @ 12) | 9,818.20 |
//   9,818.20 | 9,816.20 (after the closing sale)
// Return (9,816.20 / 10,000 - 1) * 100 = -1.838 -> -1.84; drawdown from
// 10,089.01 to 9,816.20 = 272.81 / 10,089.01 = 2.704 % -> 2.7.
// Benchmark: 10,000 at the first open 10 buys 999 shares (1,000 would cost
// 10,010 with the fee): 9,990 + 9.99, cash 0.01; sold at the last close 10:
// 9,990 - 9.99 -> final 9,980.02, return -0.1998 % -> -0.2.
TEST_F(BacktestEngineTest, SmallFileGivesTheResultWorkedOutByHand) {
    const auto csv = tmp.write("bars.csv", daily_csv({10, 9, 11, 12, 9, 8, 10}));
    BacktestEngine engine({"abc"}, sma(2),
                          BacktestConfig{.initial_cash = 10'000.0, .position_notional = 1'000.0,
                                         .commission_pct_notional = 0.001, .csv_path = csv},
                          "bot-1");
    const Json r = engine.run();

    EXPECT_EQ(r["strategy"], "SMAMomentumStrategy");
    EXPECT_EQ(r["bot_id"], "bot-1");
    EXPECT_EQ(r["symbols"], Json::array({"ABC"}));
    EXPECT_EQ(r["start"], "2025-03-03");
    EXPECT_EQ(r["end"], "2025-03-09");
    EXPECT_EQ(r["signal_mode"], "whole_range");
    EXPECT_EQ(r["bars_processed"], 7);
    EXPECT_DOUBLE_EQ(num(r["final_equity"]), 9816.2);
    EXPECT_DOUBLE_EQ(num(r["total_return_pct"]), -1.84);
    EXPECT_DOUBLE_EQ(num(r["max_drawdown_pct"]), 2.7);
    EXPECT_FALSE(r["sharpe_ratio"].is_null());
    EXPECT_EQ(r["trades_count"], 4);
    EXPECT_EQ(r["winning_trades"], 0);
    EXPECT_EQ(r["losing_trades"], 2);
    EXPECT_DOUBLE_EQ(num(r["realized_pnl"]), -183.8);
    EXPECT_DOUBLE_EQ(num(r["fee_summary"]["total_commission"]), 3.8);
    EXPECT_DOUBLE_EQ(num(r["fee_summary"]["total_fees"]), 3.8);
    EXPECT_TRUE(r["rejected_orders"].empty());

    struct Expected {
        const char* ts;
        const char* side;
        double quantity, price, fees, pnl;
    };
    const Expected trades[] = {{"2025-03-05T00:00:00+00:00", "BUY", 90, 11, 0.99, 0.0},
                               {"2025-03-07T00:00:00+00:00", "SELL", 90, 9, 0.81, -181.8},
                               {"2025-03-09T00:00:00+00:00", "BUY", 100, 10, 1.0, 0.0},
                               {"2025-03-09T00:00:00+00:00", "SELL", 100, 10, 1.0, -2.0}};
    ASSERT_EQ(r["trades"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const Json& t = r["trades"][i];
        SCOPED_TRACE(i);
        EXPECT_EQ(t["ts"], trades[i].ts);
        EXPECT_EQ(t["symbol"], "ABC");
        EXPECT_EQ(t["side"], trades[i].side);
        EXPECT_EQ(num(t["quantity"]), trades[i].quantity);
        EXPECT_DOUBLE_EQ(num(t["price"]), trades[i].price);
        EXPECT_NEAR(num(t["fees"]), trades[i].fees, 1e-9);
        EXPECT_NEAR(num(t["pnl_realized"]), trades[i].pnl, 1e-9);
        EXPECT_EQ(t["source"], "backtest");
    }

    const double equity[] = {10000, 10000, 9999.01, 10089.01, 9818.2, 9818.2, 9816.2};
    ASSERT_EQ(r["equity_curve"].size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(num(r["equity_curve"][i]["equity"]), equity[i]);
    }
    EXPECT_EQ(r["equity_curve"][0]["ts"], "2025-03-03T00:00:00+00:00");
    EXPECT_DOUBLE_EQ(num(r["equity_curve"][3]["positions_value"]), 1080.0);
    EXPECT_DOUBLE_EQ(num(r["equity_curve"][6]["positions_value"]), 0.0);

    const Json& b = r["benchmark"];
    EXPECT_DOUBLE_EQ(num(b["final_equity"]), 9980.02);
    EXPECT_DOUBLE_EQ(num(b["total_return_pct"]), -0.2);
    EXPECT_EQ(b["trades_count"], 2);
    EXPECT_EQ(b["symbols_used"], Json::array({"ABC"}));

    // The portfolio the bridge would read holds the run's end state.
    EXPECT_NEAR(engine.portfolio()->get_summary().cash, 9816.2, 1e-9);
    EXPECT_EQ(engine.portfolio()->trade_count(), 4);
}

// The same closes as the known result, as 1-minute bars of one day: the daily
// curve has a single point, yet the run rose to 10,089.01 and fell to
// 9,816.20 within the day. The drawdown is taken over the equity at every
// bar time (2.7 %, as over seven days); the Sharpe ratio needs two days.
TEST_F(BacktestEngineTest, DrawdownWithinOneDayIsTakenOverTheEquityAtEveryBar) {
    std::ostringstream minutes;
    minutes << "timestamp,open,high,low,close,volume\n";
    int minute = 0;
    for (const double c : {10, 9, 11, 12, 9, 8, 10}) {
        const std::string price = core::repr_double(c);
        minutes << "2025-03-03T04:3" << minute++ << ":00Z," << price << ',' << price << ',' << price << ','
                << price << ",1000\n";
    }
    const BacktestConfig config{.initial_cash = 10'000.0, .position_notional = 1'000.0,
                                .commission_pct_notional = 0.001};
    for (const bool one_day : {true, false}) {
        SCOPED_TRACE(one_day ? "minute bars of one day" : "daily bars");
        BacktestConfig run_config = config;
        run_config.csv_path = tmp.write(one_day ? "minutes.csv" : "days.csv",
                                        one_day ? minutes.str() : daily_csv({10, 9, 11, 12, 9, 8, 10}));
        BacktestEngine engine({"ABC"}, sma(2), run_config, "bot");
        const Json r = engine.run();
        EXPECT_DOUBLE_EQ(num(r["final_equity"]), 9816.2);
        EXPECT_DOUBLE_EQ(num(r["total_return_pct"]), -1.84);
        EXPECT_DOUBLE_EQ(num(r["max_drawdown_pct"]), 2.7);
        EXPECT_EQ(r["equity_curve"].size(), one_day ? 1u : 7u);
        EXPECT_EQ(r["sharpe_ratio"].is_null(), one_day);
        EXPECT_EQ(r["ratio_points"],
                  (Json{{"sharpe_ratio", "daily"}, {"max_drawdown_pct", "bar"}, {"benchmark", "daily"}}));
    }
}

// Buys 100 shares on its first bar and holds them.
class BuyOnFirstBar : public strategy::Strategy {
public:
    void on_data(const SymbolTables& data) override {
        for (const auto& [symbol, table] : data) {
            if (table.num_rows() == 1) place_order(symbol, "BUY", 100);
        }
    }
};

// A fall that is recovered before the day ends shows only in the bar points:
// bought 100 @ 10 on the first bar (cost 1,001 with the fee), the close drops
// to 5 (equity 9,499.00) and comes back to 10 by the day's last bar. The
// largest fall is from the initial 10,000 to 9,499: 5.01 %.
TEST_F(BacktestEngineTest, AFallRecoveredWithinTheDayStillCountsAsDrawdown) {
    const auto csv = tmp.write("bars.csv",
                               "timestamp,close\n"
                               "2025-03-03T04:30:00Z,10\n2025-03-03T04:31:00Z,5\n2025-03-03T04:32:00Z,10\n"
                               "2025-03-04T04:30:00Z,10\n");
    auto bridge = std::make_shared<strategy_bridge::StrategyBridge>(std::make_shared<BuyOnFirstBar>());
    BacktestEngine engine({"XYZ"}, bridge,
                          BacktestConfig{.initial_cash = 10'000.0, .commission_pct_notional = 0.001,
                                         .liquidate_at_end = false, .csv_path = csv},
                          "bot");
    bridge->set_portfolio_service(engine.portfolio());
    const Json r = engine.run();
    ASSERT_EQ(r["trades"].size(), 1u);
    // The daily points: 9,999.00 and 9,999.00.
    ASSERT_EQ(r["equity_curve"].size(), 2u);
    EXPECT_DOUBLE_EQ(num(r["equity_curve"][0]["equity"]), 9999.0);
    EXPECT_DOUBLE_EQ(num(r["equity_curve"][1]["equity"]), 9999.0);
    EXPECT_DOUBLE_EQ(num(r["max_drawdown_pct"]), 5.01);
}

// Asks for a trade at every bar, BUY 10 at an odd row count and SELL 10 at
// an even one, and notes each ask with its bar's time and close.
class AlternatesEveryBar : public strategy::Strategy {
public:
    struct Ask {
        std::string ts;
        std::string side;
        double close;
    };
    void on_data(const SymbolTables& data) override {
        const core::Table& table = data.at("ABC");
        const std::size_t n = table.num_rows();
        const std::string side = n % 2 == 1 ? "BUY" : "SELL";
        place_order("ABC", side, 10);
        asks.push_back({table.column("timestamp").datetimes()[n - 1].isoformat(), side,
                        table.column("close").reals()[n - 1]});
    }
    std::vector<Ask> asks;
};

// One day of 40 one-minute bars whose close is misprinted a thousand times too
// high from the 21st bar to the day's end: bought at the first open of 10 and
// held, the benchmark grows about a thousandfold in one day, which no compound
// annual rate holds (a double ends near 7x a day). The backtest returns, fills
// every bar's ask as asked, and its benchmark's cagr_pct is null. Benchmark:
// 1,000,000 at 10 with the 0.15 % commission buys 99,850 shares (cash 2.25
// left), sold at the last close 10,095 less 0.15 %.
TEST_F(BacktestEngineTest, AThousandfoldJumpWithinOneDayLeavesTheBenchmarkWithoutARate) {
    std::ostringstream minutes;
    minutes << "timestamp,open,high,low,close,volume\n";
    double open = 10.0;
    for (int m = 0; m < 40; ++m) {
        const double close = m < 20 ? 10.0 + 0.05 * m : 10'000.0 + 5.0 * (m - 20);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2025-03-03T%02d:%02d:00Z", 4 + (30 + m) / 60, (30 + m) % 60);
        minutes << stamp << ',' << core::repr_double(open) << ',' << core::repr_double(std::max(open, close)) << ','
                << core::repr_double(std::min(open, close)) << ',' << core::repr_double(close) << ",1000\n";
        open = close;
    }
    auto user = std::make_shared<AlternatesEveryBar>();
    auto bridge = std::make_shared<strategy_bridge::StrategyBridge>(user);
    BacktestEngine engine({"ABC"}, bridge,
                          BacktestConfig{.csv_path = tmp.write("minutes.csv", minutes.str())}, "bot");
    const Json r = engine.run();

    EXPECT_EQ(r["bars_processed"], 40);
    EXPECT_EQ(r["bars_asked"], 40);
    EXPECT_TRUE(r["rejected_orders"].empty()) << r["rejected_orders"].dump();
    // One trade per ask, in order, at the bar's close; the asks leave nothing
    // held, so no closing sale follows.
    ASSERT_EQ(user->asks.size(), 40u);
    ASSERT_EQ(r["trades"].size(), user->asks.size());
    EXPECT_EQ(r["trades_count"], 40);
    for (std::size_t i = 0; i < user->asks.size(); ++i) {
        SCOPED_TRACE(i);
        const Json& t = r["trades"][i];
        EXPECT_EQ(t["ts"], user->asks[i].ts);
        EXPECT_EQ(t["side"], user->asks[i].side);
        EXPECT_EQ(num(t["quantity"]), 10.0);
        EXPECT_DOUBLE_EQ(num(t["price"]), user->asks[i].close);
    }
    EXPECT_EQ(user->asks[20].ts, "2025-03-03T04:50:00+00:00");
    EXPECT_DOUBLE_EQ(user->asks[20].close, 10'000.0);

    const Json& b = r["benchmark"];
    EXPECT_TRUE(b["cagr_pct"].is_null());
    EXPECT_EQ(b["trades_count"], 2);
    EXPECT_EQ(b["symbols_used"], Json::array({"ABC"}));
    EXPECT_NEAR(num(b["final_equity"]), 2.25 + 99'850 * 10'095.0 * (1.0 - 0.0015), 0.01);
    EXPECT_EQ(b["equity_curve"].size(), 1u);
}

// Detailed PSX fees, bars 2025-01-30 .. 2025-02-02 closing 100, 100, 110, 110.
// 100 shares @ 100: value 10,000, commission 0.15 % = 15, CDC fee 0.36 raised
// to its 5.00 floor; cash 100,000 - 10,020 = 89,980, average cost 100.20.
// Custody on 10,000 / 10,000 / 11,000 / 11,000 of holdings a day at
// 5.625e-05 / 365: January's two days are paid on 02-01, February's two at
// the end. Closing sale 100 @ 110: 11,000, commission 16.50, CDC 5.00 (0.396
// is below the floor), gain 11,000 - 21.50 - 10,020 = 958.50, CGT 15 % =
// 143.775; fees 165.275, realised 958.50 - 143.775 = 814.725.
TEST_F(BacktestEngineTest, DetailedFeesChargeCommissionCdcFloorCustodyAndCapitalGainsTax) {
    std::string csv = "date,close\n2025-01-30,100\n2025-01-31,100\n2025-02-01,110\n2025-02-02,110\n";
    const auto path = tmp.write("bars.csv", csv);
    auto bridge = std::make_shared<strategy_bridge::StrategyBridge>(std::make_shared<BuyOnFirstBar>());
    BacktestEngine engine({"XYZ"}, bridge,
                          BacktestConfig{.initial_cash = 100'000.0, .enable_detailed_fees = true,
                                         .enable_cdc_custody_fee = true, .csv_path = path},
                          "bot");
    bridge->set_portfolio_service(engine.portfolio());
    const Json r = engine.run();

    ASSERT_EQ(r["trades"].size(), 2u);
    EXPECT_EQ(r["signal_mode"], "bar_by_bar");
    EXPECT_NEAR(num(r["trades"][0]["fees"]), 20.0, 1e-9);
    EXPECT_NEAR(num(r["trades"][1]["fees"]), 165.275, 1e-9);
    EXPECT_NEAR(num(r["trades"][1]["pnl_realized"]), 814.725, 1e-9);

    const double daily = portfolio::fees::CDC_CUSTODY_DAILY_RATE;
    const double custody = (10'000 + 10'000 + 11'000 + 11'000) * daily;
    const Json& f = r["fee_summary"];
    EXPECT_DOUBLE_EQ(num(f["total_commission"]), 31.5);
    EXPECT_DOUBLE_EQ(num(f["total_cdc_transaction_fees"]), 10.0);
    EXPECT_DOUBLE_EQ(num(f["total_cgt"]), core::round_half_even(143.775, 2));
    EXPECT_DOUBLE_EQ(num(f["total_cdc_custody_fees"]), core::round_half_even(custody, 2));
    const double final_cash = 100'000 - 10'020 + 11'000 - 165.275 - custody;
    EXPECT_DOUBLE_EQ(num(r["final_equity"]), core::round_half_even(final_cash, 2));
    // The January custody left the cash on the first day of February.
    EXPECT_DOUBLE_EQ(num(r["equity_curve"][2]["cash"]), core::round_half_even(89'980 - 20'000 * daily, 2));
}

// ---- Whole range and bar by bar ------------------------------------------------------------

TEST_F(BacktestEngineTest, WholeRangeAndBarByBarFillTheSameOrders) {
    const auto path = tmp.write("minutes.csv", minute_csv({"AAA", "BBB", "CCC"}, 400));
    struct Case {
        const char* name;
        BacktestConfig config;
    };
    const Case cases[] = {
        {"simple fees", BacktestConfig{.initial_cash = 1'000'000.0, .position_notional = 100'000.0}},
        {"detailed fees, slippage, lots, tight cash",
         BacktestConfig{.initial_cash = 150'000.0, .position_notional = 60'000.0, .min_lot = 50,
                        .enable_detailed_fees = true, .enable_cdc_custody_fee = true, .slippage_bps = 7.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BacktestConfig config = c.config;
        config.csv_path = path;
        BacktestEngine whole({"AAA", "BBB", "CCC"}, sma(5), config, "bot");
        BacktestEngine per_bar({"AAA", "BBB", "CCC"},
                               std::make_shared<PerBarSMA>(SMAMomentumStrategy::Params{.ma_period = 5}), config, "bot");
        Json a = whole.run();
        Json b = per_bar.run();
        EXPECT_EQ(a["signal_mode"], "whole_range");
        EXPECT_EQ(b["signal_mode"], "bar_by_bar");
        EXPECT_EQ(a["bars_asked"], 0);
        EXPECT_EQ(b["bars_asked"], 1200);
        EXPECT_EQ(a["bars_processed"], 1200);
        EXPECT_GT(a["trades_count"].get<int>(), 50);  // the walk crosses its mean often
        for (const char* key : {"signal_mode", "bars_asked"}) {
            a.erase(key);
            b.erase(key);
        }
        EXPECT_EQ(a, b);
    }
}

// The live feed's window: the bars paper trading hands a strategy.
constexpr auto kWindow = static_cast<std::size_t>(norvik::data::bar_stream_feed::kMaxBarHistory);

// Records the history each per-bar call is handed.
class HistoryProbe : public strategies::base::BaseStrategy {
public:
    explicit HistoryProbe(bool bounds_own, std::int64_t min_history) : bounds_own_(bounds_own) {
        min_history_bars = min_history;
    }
    bool bounds_own_history_window() const noexcept override { return bounds_own_; }
    std::string generate_signal(const std::string&, const core::Table& history) override {
        if (fail_at && history.num_rows() == *fail_at) throw ValueError("probe failed");
        rows.push_back(history.num_rows());
        return "HOLD";
    }
    std::vector<std::size_t> rows;
    std::optional<std::size_t> fail_at;

private:
    bool bounds_own_;
};

// Paper trading hands a strategy the live feed's window whatever the class
// says of itself: a class that wants more bars than that (min_history_bars),
// or says its answers are bounded, is handed the same window.
TEST_F(BacktestEngineTest, PerBarHistoryIsTheLiveFeedsWindowWhateverTheStrategySays) {
    constexpr std::size_t window = kWindow;
    const auto path = tmp.write("minutes.csv", minute_csv({"AAA"}, static_cast<int>(window + 150)));
    struct Case {
        bool bounds_own;
        std::int64_t min_history;
    };
    for (const Case c : {Case{false, 0}, Case{false, window + 100}, Case{true, 0}}) {
        SCOPED_TRACE(std::to_string(c.bounds_own) + " " + std::to_string(c.min_history));
        auto probe = std::make_shared<HistoryProbe>(c.bounds_own, c.min_history);
        BacktestEngine engine({"AAA"}, probe, BacktestConfig{.csv_path = path}, "bot");
        EXPECT_EQ(engine.run()["signal_mode"], "bar_by_bar");
        ASSERT_EQ(probe->rows.size(), window + 150);
        EXPECT_EQ(probe->rows.front(), 1u);
        EXPECT_EQ(probe->rows[window - 1], window);
        EXPECT_EQ(probe->rows[window], window);
        EXPECT_EQ(probe->rows.back(), window);
    }
    // A failing strategy ends the run with its error.
    auto probe = std::make_shared<HistoryProbe>(false, 0);
    probe->fail_at = 3;
    BacktestEngine engine({"AAA"}, probe, BacktestConfig{.csv_path = path}, "bot");
    EXPECT_ERROR(engine.run(), ValueError, "probe failed");
    EXPECT_EQ(engine.execute_immediate("AAA", "BUY", 1)["error"], "No backtest is running");
}

// The result says how the traded signals were obtained: "whole_range" only
// where no bar was asked, "mixed" where the strategy was asked at the bars
// it says its roads part, "bar_by_bar" where it was asked at every bar, and
// how many bars that was.
TEST_F(BacktestEngineTest, SignalModeSaysHowTheSignalsWereObtained) {
    constexpr std::size_t bars = kWindow + 150;
    const auto path = tmp.write("minutes.csv", minute_csv({"AAA"}, static_cast<int>(bars)));
    struct Case {
        const char* name;
        std::shared_ptr<strategies::base::BaseStrategy> strategy;
        const char* mode;
        std::size_t asked;
    };
    const Case cases[] = {
        {"a template whose roads never part here", sma(5), "whole_range", 0},
        {"a template whose running sum carries the whole history",
         std::make_shared<strategies::momentum::OBVMomentumStrategy>(), "mixed", bars - kWindow},
        {"a template whose means carry the whole history, its answers proven from the whole range",
         std::make_shared<strategies::momentum::MACDCrossoverStrategy>(), "whole_range", 0},
        {"a template whose every bar may part (a session end with seconds)",
         std::make_shared<strategies::intraday::OpeningRangeBreakoutStrategy>(
             strategies::intraday::OpeningRangeBreakoutStrategy::Params{.session_end_time = "15:25:30"}),
         "bar_by_bar", bars},
        {"a class asked bar by bar", std::make_shared<PerBarSMA>(SMAMomentumStrategy::Params{.ma_period = 5}),
         "bar_by_bar", bars},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BacktestEngine engine({"AAA"}, c.strategy, BacktestConfig{.csv_path = path}, "bot");
        const Json result = engine.run();
        EXPECT_EQ(result["signal_mode"], c.mode);
        EXPECT_EQ(result["bars_asked"], c.asked);
        EXPECT_EQ(result["bars_processed"], bars);
        // The count follows the mode, before the bars processed.
        std::vector<std::string> keys;
        for (const auto& item : result.items()) keys.push_back(item.key());
        const auto at = std::find(keys.begin(), keys.end(), "signal_mode");
        ASSERT_LE(at + 3, keys.end());
        EXPECT_EQ(*(at + 1), "bars_asked");
        EXPECT_EQ(*(at + 2), "bars_processed");
    }
}

// Keeps a copy of every table it is handed, each symbol's history in one
// map, as a strategy that remembers earlier bars might.
class KeepsHistories : public strategy::Strategy {
public:
    void on_data(const SymbolTables& data) override {
        for (const auto& [symbol, table] : data) kept.push_back({symbol, table});
    }
    std::vector<std::pair<std::string, core::Table>> kept;
};

// The engine hands each bar's history without copying it; what a strategy
// kept from an earlier bar must still be that bar's history afterwards.
TEST_F(BacktestEngineTest, HistoriesKeptFromEarlierBarsKeepTheirRows) {
    constexpr std::size_t past = 20;  // bars past the window
    constexpr std::size_t bars = kWindow + past;
    const auto path = tmp.write("minutes.csv", minute_csv({"AAA", "BBB"}, static_cast<int>(bars)));
    auto user = std::make_shared<KeepsHistories>();
    auto bridge = std::make_shared<strategy_bridge::StrategyBridge>(user);
    BacktestEngine engine({"AAA", "BBB"}, bridge, BacktestConfig{.csv_path = path}, "bot");
    engine.run();
    ASSERT_EQ(user->kept.size(), 2 * bars);
    for (const std::string symbol : {"AAA", "BBB"}) {
        SCOPED_TRACE(symbol);
        std::vector<const core::Table*> tables;
        for (const auto& [name, table] : user->kept) {
            if (name == symbol) tables.push_back(&table);
        }
        ASSERT_EQ(tables.size(), bars);
        // The bars of the first full window from its table, the later ones
        // from the last table (which holds the window ending at the last
        // bar): the symbol's whole history.
        const core::Table& first_full = *tables[kWindow - 1];
        const core::Table& last = *tables[bars - 1];
        ASSERT_EQ(first_full.num_rows(), kWindow);
        ASSERT_EQ(last.num_rows(), kWindow);
        EXPECT_EQ(first_full.label(0), 0);
        EXPECT_EQ(last.label(0), static_cast<std::int64_t>(past));
        const core::Table parts[] = {first_full, last.slice(kWindow - past, kWindow)};
        const core::Table history = core::Table::concat(parts);
        for (std::size_t bar = 0; bar < tables.size(); ++bar) {
            const std::size_t end = bar + 1;
            EXPECT_TRUE(tables[bar]->equals(history.slice(end > kWindow ? end - kWindow : 0, end))) << "bar " << bar;
        }
    }
}

TEST_F(BacktestEngineTest, BuysAreCutToTheLotsTheCashPaysForAndRejectedWithoutOne) {
    class Orders : public strategy::Strategy {
    public:
        void on_data(const SymbolTables& data) override {
            const std::size_t n = data.at("ABC").num_rows();
            if (n == 1) place_order("ABC", "BUY", 1'000);  // 100,000 wanted, 5,000 cash
            if (n == 2) place_order("ABC", "BUY", 10);     // nothing left for one lot
            if (n == 3) place_order("ABC", "SELL", 1'000); // more than held
            if (n == 3) place_order("NOPE", "BUY", 1);     // no bars, no price
        }
    };
    const auto path = tmp.write("bars.csv", daily_csv({100, 100, 100}));
    auto bridge = std::make_shared<strategy_bridge::StrategyBridge>(std::make_shared<Orders>());
    BacktestEngine engine({"ABC"}, bridge,
                          BacktestConfig{.initial_cash = 5'000.0, .min_lot = 10, .commission_pct_notional = 0.01,
                                         .liquidate_at_end = false, .csv_path = path},
                          "bot");
    const Json r = engine.run();
    // 5,000 / (100 * 1.01) = 49.5 shares: 4 lots of 10 = 40 shares, 4,040.
    ASSERT_EQ(r["trades"].size(), 1u);
    EXPECT_EQ(r["trades"][0]["quantity"], 40);
    const Json& rejected = r["rejected_orders"];
    ASSERT_EQ(rejected.size(), 3u);
    EXPECT_EQ(rejected[0]["error"], "Insufficient cash: need 1010.00, have 960.00");
    EXPECT_EQ(rejected[0]["ts"], "2025-03-04T00:00:00+00:00");
    EXPECT_EQ(rejected[1]["error"], "Insufficient position: have 40, need 1000");
    EXPECT_EQ(rejected[2]["error"], "Unable to determine execution price for NOPE");
    EXPECT_DOUBLE_EQ(num(r["final_equity"]), 960.0 + 40 * 100.0);
}

// A large buy of a cheap share under the detailed fees: 10,000,000 at 5.00
// with 0.15 % commission pays for 1,997,004 shares, but the CDC fee's rate
// (3.6e-5 of the value) takes 72 more off: 1,996,932 shares cost
// 9,984,660 + 14,976.99 + 359.45 = 9,999,996.44, and one more share would
// cost 10,000,001.45. The step finds that count however many shares the
// fees take, where stepping one lot at a time could give up.
TEST_F(BacktestEngineTest, ALargeBuyIsCutToTheLastShareTheCashPaysForWithEveryFee) {
    class Orders : public strategy::Strategy {
    public:
        void on_data(const SymbolTables& data) override {
            if (data.at("ABC").num_rows() == 1) place_order("ABC", "BUY", 3'000'000);
        }
    };
    const auto path = tmp.write("bars.csv", daily_csv({5, 5}));
    auto bridge = std::make_shared<strategy_bridge::StrategyBridge>(std::make_shared<Orders>());
    BacktestEngine engine({"ABC"}, bridge,
                          BacktestConfig{.initial_cash = 10'000'000.0, .enable_detailed_fees = true,
                                         .liquidate_at_end = false, .csv_path = path},
                          "bot");
    const Json r = engine.run();
    EXPECT_TRUE(r["rejected_orders"].empty()) << r["rejected_orders"].dump();
    ASSERT_EQ(r["trades"].size(), 1u);
    EXPECT_EQ(r["trades"][0]["quantity"], 1'996'932);
    EXPECT_NEAR(num(r["final_equity"]), 10'000'000.0 - 9'999'996.43776 + 1'996'932 * 5.0, 0.01);
}

// A user strategy reads the portfolio through its context and fills at once
// through the engine it was handed.
TEST_F(BacktestEngineTest, UserStrategySeesThePortfolioAndFillsImmediately) {
    class Immediate : public strategy::Strategy {
    public:
        void on_data(const SymbolTables& data) override {
            const std::size_t n = data.at("ABC").num_rows();
            cash_seen.push_back(context()["portfolio_summary"]["cash"].get<double>());
            if (n == 2) answers.push_back(engine()->execute_immediate("abc", "buy", 10));
            if (n == 3) answers.push_back(engine()->execute_immediate("ABC", "SELL", 10, 50.0));
        }
        std::vector<double> cash_seen;
        std::vector<Json> answers;
    };
    auto user = std::make_shared<Immediate>();
    auto bridge = std::make_shared<strategy_bridge::StrategyBridge>(user);
    const auto path = tmp.write("bars.csv", daily_csv({100, 101, 102}));
    BacktestEngine engine({"ABC"}, bridge,
                          BacktestConfig{.initial_cash = 10'000.0, .commission_pct_notional = 0.0, .csv_path = path},
                          "bot");
    bridge->set_portfolio_service(engine.portfolio());
    bridge->set_engine(&engine);
    const Json r = engine.run();

    EXPECT_EQ(user->cash_seen, (std::vector<double>{10'000.0, 10'000.0, 8'990.0}));
    ASSERT_EQ(user->answers.size(), 2u);
    EXPECT_EQ(user->answers[0]["success"], true);
    EXPECT_DOUBLE_EQ(num(user->answers[0]["execution_price"]), 101.0);
    EXPECT_EQ(user->answers[0]["trade"]["ts"], "2025-03-04T00:00:00+00:00");
    EXPECT_DOUBLE_EQ(num(user->answers[1]["execution_price"]), 50.0);
    EXPECT_DOUBLE_EQ(num(r["final_equity"]), 10'000.0 - 1'010.0 + 500.0);

    const Json outside = engine.execute_immediate("ABC", "BUY", 1);
    EXPECT_EQ(outside["success"], false);
    EXPECT_EQ(outside["error"], "No backtest is running");
}

TEST_F(BacktestEngineTest, ProgressRisesFromZeroToOneHundred) {
    const auto path = tmp.write("minutes.csv", minute_csv({"AAA", "BBB"}, 300));
    BacktestEngine engine({"AAA", "BBB"}, sma(5), BacktestConfig{.csv_path = path}, "bot");
    std::vector<std::pair<int, std::string>> calls;
    engine.run(std::nullopt, std::nullopt, [&](int percent, const std::string& text) { calls.emplace_back(percent, text); });
    ASSERT_GE(calls.size(), 10u);
    EXPECT_EQ(calls.front(), std::make_pair(0, std::string("Loading bars")));
    EXPECT_EQ(calls[1], std::make_pair(5, std::string("Loaded 600 bars")));
    EXPECT_EQ(calls[calls.size() - 2], std::make_pair(95, std::string("Computing benchmark")));
    EXPECT_EQ(calls.back(), std::make_pair(100, std::string("Backtest complete")));
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);

    // A failing callback ends the run.
    EXPECT_ERROR(engine.run(std::nullopt, std::nullopt, [](int, const std::string&) { throw RuntimeError("stop"); }),
                 RuntimeError, "stop");
}

// ---- Range and input errors ------------------------------------------------------------------

TEST_F(BacktestEngineTest, RangeSelectsWholeDaysAndBadInputIsAClearError) {
    const auto path = tmp.write("bars.csv", daily_csv({10, 9, 11, 12, 9, 8, 10}));
    BacktestEngine engine({"ABC"}, sma(2), BacktestConfig{.csv_path = path}, "bot");
    const Json r = engine.run("2025-03-04", "2025-03-06");
    EXPECT_EQ(r["bars_processed"], 3);
    EXPECT_EQ(r["start"], "2025-03-04");
    EXPECT_EQ(r["end"], "2025-03-06");
    EXPECT_EQ(engine.run("2025-03-06T00:00:00", "")["bars_processed"], 4);

    EXPECT_ERROR(engine.run("03/04/2025"), ValueError, "Invalid start date: '03/04/2025' (expected YYYY-MM-DD)");
    EXPECT_ERROR(engine.run("2025-03-04", "soon"), ValueError, "Invalid end date: 'soon' (expected YYYY-MM-DD)");
    EXPECT_ERROR(engine.run("2025-03-06", "2025-03-05"), ValueError,
                 "end (2025-03-05) must not be before start (2025-03-06)");
    EXPECT_ERROR(engine.run("2026-01-01", "2026-01-02"), DataProviderError,
                 "No data found in date range 2026-01-01 00:00:00+00:00 to 2026-01-02 23:59:59.999999+00:00");

    BacktestConfig missing{.csv_path = tmp / "none.csv"};
    EXPECT_ERROR(BacktestEngine({"ABC"}, sma(2), missing, "bot").run(), DataProviderError,
                 "CSV file not found: " + (tmp / "none.csv").string());
    BacktestConfig roles{.csv_path = path, .csv_column_mapping = std::map<std::string, std::string>{
                                               {"timestamp", "date"}, {"closing", "close"}}};
    EXPECT_ERROR(BacktestEngine({"ABC"}, sma(2), roles, "bot").run(), ValueError,
                 "Unknown CSV column role 'closing': expected timestamp, price, open, high, low, close, volume or "
                 "symbol");
    EXPECT_ERROR(BacktestEngine({}, sma(2), BacktestConfig{}, "bot"), ValueError, "symbols must not be empty");
    EXPECT_ERROR(BacktestEngine({"ABC"}, nullptr, BacktestConfig{}, "bot"), ValueError, "strategy is required");
}

TEST_F(BacktestEngineTest, ColumnMappingNamesTheFilesColumns) {
    const auto path = tmp.write("bars.csv", "When;Sym;Last\n2025-03-03;abc;10\n2025-03-03;xyz;20\n2025-03-04;abc;11\n");
    BacktestConfig config{.csv_path = path,
                          .csv_column_mapping = std::map<std::string, std::string>{
                              {"timestamp", "When"}, {"symbol", "Sym"}, {"price", "Last"}},
                          .csv_delimiter = ";"};
    BacktestEngine engine({"ABC", "XYZ"}, sma(2), config, "bot");
    const Json r = engine.run();
    EXPECT_EQ(r["bars_processed"], 3);
    EXPECT_EQ(r["benchmark"]["symbols_used"], Json::array({"ABC", "XYZ"}));
}

// ---- The backend road ------------------------------------------------------------------------

TEST_F(BacktestEngineTest, BackendBarsComeWithTheHandedTokenNeverTheSettings) {
    testing::HttpServer backend;
    testing::HttpServer settings_backend;
    const auto candles = [](std::vector<double> closes) {
        Json rows = Json::array();
        std::int64_t ms = 1'738'212'600'000;  // 2025-01-30T04:50:00Z
        for (double c : closes) {
            rows.push_back(Json::array({ms, c, c, c, c, 500}));
            ms += 60'000;
        }
        return Json::array({Json{{"symbol", "X"}, {"interval", "1m"}, {"candles", rows}}});
    };
    backend.on("GET", "/market/historical/AAA/intraday", testing::Reply::json(candles({10, 9, 11, 12, 9})));
    backend.on("GET", "/market/historical/BBB/intraday", testing::Reply::json(Json::array()));
    const auto settings = tmp.write("settings.json", "{\"backend_url\": \"" + settings_backend.url() +
                                                         "\", \"api_token\": \"settings-token\"}");
    testing::ScopedEnv env("NORVIK_SETTINGS", settings.string().c_str());

    BacktestEngine engine({"AAA", "BBB"}, sma(2), BacktestConfig{.position_notional = 1'000.0, .interval = "1m"},
                          "bot",
                          BacktestEngineOptions{.backend = BackendAccess{backend.url(), "validated-token"}});
    const Json r = engine.run("2025-01-30", "2025-01-30");
    EXPECT_EQ(r["bars_processed"], 5);
    // SMA(2) over 10, 9, 11, 12, 9: a buy at 11 and a sale at 9.
    EXPECT_EQ(r["trades_count"], 2);
    EXPECT_EQ(r["benchmark"]["skipped_symbols"], Json::array({"BBB"}));

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header(client::Endpoints::token_header), "validated-token");
        EXPECT_EQ(request.param("interval"), "1m");
        EXPECT_EQ(request.param("start"), "2025-01-30");
        EXPECT_EQ(request.param("end"), "2025-01-30");
    }
    EXPECT_EQ(settings_backend.request_count(), 0u);

    // Without a handed backend there is no bar source, settings or not.
    EXPECT_ERROR(BacktestEngine({"AAA"}, sma(2), BacktestConfig{}, "bot").run(), ValueError,
                 "No bar source: set csv_path, or hand the engine the backend's URL and token");
    EXPECT_EQ(settings_backend.request_count(), 0u);

    // A refused token is the client's error.
    backend.on("GET", "/market/historical/AAA/intraday", testing::Reply::json(Json{{"detail", "no"}}, 401));
    EXPECT_THROW(engine.run("2025-01-30"), core::http::HttpStatusError);
}

TEST(BacktestPackage, TheEnginesAreReExportedFromTheCorePackage) {
    static_assert(std::is_same_v<trader_core::BacktestEngine, BacktestEngine>);
    static_assert(std::is_same_v<trader_core::BacktestConfig, config::BacktestConfig>);
    static_assert(std::is_base_of_v<ImmediateExecutor, trader_core::BacktestEngine>);
    SUCCEED();
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::engine
