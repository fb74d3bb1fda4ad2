// The SMA-momentum template on minute bars whose closes often equal their
// 20-bar mean exactly: the signals are those of the exact integer rule, and
// the whole-range and bar-by-bar backtests (the live engine's way, the live
// feed's window moved along the bars) fill the same orders.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/table.hpp"
#include "norvik/trader_core/backtesting/engine.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::backtesting::engine {
namespace {

using core::json::Json;
using strategies::momentum::SMAMomentumStrategy;

constexpr std::int64_t kPeriod = 20;

class PerBarSMA : public SMAMomentumStrategy {
public:
    using SMAMomentumStrategy::SMAMomentumStrategy;
    bool precompute_signals_ok() const noexcept override { return false; }
};

struct Market {
    std::vector<std::string> symbols;
    std::vector<std::vector<std::int64_t>> closes;  // paisa, per symbol
    std::string csv;
};

// Sessions of 360 one-minute bars from 09:30 PKT on weekdays, every symbol
// stepping by a few paisa a bar (the backtest benchmark's file, with smaller
// steps so that a close equals its mean often).
Market minute_market(int symbols, int sessions, int max_step) {
    Market m;
    const char* names[] = {"OGDC", "PPL", "HBL", "UBL", "MCB", "LUCK", "ENGRO", "FFC", "PSO", "MARI"};
    m.symbols.assign(names, names + symbols);
    m.closes.resize(static_cast<std::size_t>(symbols));
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> step(-max_step, max_step);
    std::vector<std::int64_t> price(static_cast<std::size_t>(symbols));
    for (int s = 0; s < symbols; ++s) price[static_cast<std::size_t>(s)] = 5'000 + 3'000 * s;
    m.csv = "timestamp,symbol,open,high,low,close,volume\n";
    core::Date day = core::Date::from_ymd(2025, 1, 1);
    char line[160];
    for (int session = 0; session < sessions;) {
        day = day.add_days(1);
        if (day.weekday() >= 5) continue;
        ++session;
        const std::string date = day.isoformat();
        for (int minute = 0; minute < 360; ++minute) {
            for (std::size_t s = 0; s < price.size(); ++s) {
                const std::int64_t open = price[s];
                price[s] = std::max<std::int64_t>(100, price[s] + step(rng));
                const std::int64_t close = price[s], high = std::max(open, close) + 5, low = std::min(open, close) - 5;
                m.closes[s].push_back(close);
                const auto rupees = [](std::int64_t p) { return static_cast<long long>(p / 100); };
                const auto paisa = [](std::int64_t p) { return static_cast<long long>(p % 100); };
                std::snprintf(line, sizeof line,
                              "%sT%02d:%02d:00Z,%s,%lld.%02lld,%lld.%02lld,%lld.%02lld,%lld.%02lld,%d\n", date.c_str(),
                              4 + (30 + minute) / 60, (30 + minute) % 60, m.symbols[s].c_str(),
                              rupees(open), paisa(open), rupees(high), paisa(high), rupees(low), paisa(low),
                              rupees(close), paisa(close), 100 + minute * 37 % 5000);
                m.csv += line;
            }
        }
    }
    return m;
}

// The rule in whole paisa: the state is the sign of period * close - (sum of
// the last `period` closes); a row signals its state where it changes.
std::vector<std::int64_t> exact_signals(const std::vector<std::int64_t>& close, std::size_t* ties) {
    std::vector<std::int64_t> signal(close.size(), 0);
    std::int64_t sum = 0, previous = 0;
    for (std::size_t i = 0; i < close.size(); ++i) {
        sum += close[i] - (i >= kPeriod ? close[i - kPeriod] : 0);
        std::int64_t state = 0;
        if (i + 1 >= kPeriod) {
            const std::int64_t d = kPeriod * close[i] - sum;
            state = (d > 0) - (d < 0);
            *ties += d == 0;
        }
        if (i > 0 && state != previous) signal[i] = state;
        previous = state;
    }
    return signal;
}

class SmaTiesTest : public testing::TempDirTest {};

TEST_F(SmaTiesTest, SignalsFollowTheExactRuleAndBothRoadsFillTheSameOrders) {
    const Market market = minute_market(4, 10, 1);
    std::size_t ties = 0;
    for (std::size_t s = 0; s < market.symbols.size(); ++s) {
        const std::vector<std::int64_t>& paisa = market.closes[s];
        std::vector<double> close(paisa.size());
        for (std::size_t i = 0; i < close.size(); ++i) close[i] = static_cast<double>(paisa[i]) / 100.0;  // as read
        SMAMomentumStrategy strategy(SMAMomentumStrategy::Params{.ma_period = kPeriod});
        const core::Table out = strategy.generate_signals(core::Table{{"close", core::Column::reals(close)}});
        const auto actual = out.column("signal").ints();
        const std::vector<std::int64_t> expected = exact_signals(paisa, &ties);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(actual[i], expected[i]) << market.symbols[s] << " row " << i;
        }
    }
    EXPECT_GT(ties, 100U);  // the data must put the rule's ties to the test

    const auto path = tmp.write("minutes.csv", market.csv);
    const BacktestConfig config{.initial_cash = 10'000'000.0, .position_notional = 500'000.0,
                                .enable_detailed_fees = true, .slippage_bps = 2.0, .csv_path = path};
    const SMAMomentumStrategy::Params params{.ma_period = kPeriod};
    BacktestEngine whole(market.symbols, std::make_shared<SMAMomentumStrategy>(params), config, "bot");
    BacktestEngine per_bar(market.symbols, std::make_shared<PerBarSMA>(params), config, "bot");
    Json a = whole.run();
    Json b = per_bar.run();
    EXPECT_EQ(a["signal_mode"], "whole_range");
    EXPECT_EQ(b["signal_mode"], "bar_by_bar");
    EXPECT_GT(a["trades_count"].get<std::size_t>(), 1000U);
    for (const char* key : {"signal_mode", "bars_asked"}) {
        a.erase(key);
        b.erase(key);
    }
    ASSERT_EQ(a["trades_count"], b["trades_count"]);
    for (std::size_t i = 0; i < a["trades"].size(); ++i) ASSERT_EQ(a["trades"][i], b["trades"][i]) << "trade " << i;
    EXPECT_TRUE(a == b) << "the results differ outside the trades";
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::engine
