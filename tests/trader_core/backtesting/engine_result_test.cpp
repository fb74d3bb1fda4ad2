// Every figure of a backtest's result, byte for byte, against results kept in
// fixtures/: three symbols with uneven histories across a month end and a
// weekend, fills cut to lots, refused orders of every kind, immediate fills,
// detailed fees with custody and capital gains tax, the whole-range and the
// bar-by-bar walks. The fixtures hold the whole result as the JSON writer
// prints it (indent 2) and, for the user strategy, what it was handed at every
// bar (rows, row labels, first and last time, last close, column names) and
// what its immediate fills answered.
//
// Set NORVIK_BACKTEST_RESULT_OUT to a folder to have each case's text written
// there as well (the comparison still runs): how the fixtures were made.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/strategy.hpp"
#include "norvik/strategy_bridge.hpp"
#include "norvik/trader_core/backtesting/engine.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "support/temp_dir.hpp"

#ifndef NORVIK_BACKTEST_FIXTURES
#error "NORVIK_BACKTEST_FIXTURES names the folder of the kept results"
#endif

namespace norvik::trader_core::backtesting::engine {
namespace {

using core::json::Json;
using strategies::momentum::SMAMomentumStrategy;
using testing::TempDirTest;

// Bars of three symbols, 130 minutes a day on 2025-01-30, 01-31, 02-03 and
// 02-04 (a month end and a weekend between them): AAA every minute (520
// bars, so the per-bar window, the live feed's, slides), BBB from the second day, CCC
// every third minute at prices below 10. Rows in time order, the symbols of
// one minute in the order CCC, AAA, BBB.
static_assert(4 * 130 > norvik::data::bar_stream_feed::kMaxBarHistory, "AAA's bars run past the live window");
std::string bars_csv() {
    std::ostringstream out;
    out << "timestamp,symbol,open,high,low,close,volume\n";
    std::uint64_t state = 977;
    const auto step = [&state](int range) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<long>((state >> 33) % static_cast<std::uint64_t>(2 * range + 1)) - range;
    };
    long aaa = 25'000, bbb = 61'000, ccc = 840;  // paisa
    const auto row = [&out](const char* stamp, const char* symbol, long open, long close, long volume) {
        out << stamp << ',' << symbol << ',' << core::repr_double(open / 100.0) << ','
            << core::repr_double(std::max(open, close) / 100.0) << ','
            << core::repr_double(std::min(open, close) / 100.0) << ',' << core::repr_double(close / 100.0) << ','
            << volume << '\n';
    };
    const core::Date days[] = {core::Date::from_ymd(2025, 1, 30), core::Date::from_ymd(2025, 1, 31),
                               core::Date::from_ymd(2025, 2, 3), core::Date::from_ymd(2025, 2, 4)};
    for (std::size_t d = 0; d < 4; ++d) {
        for (int m = 0; m < 130; ++m) {
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "%sT%02d:%02d:00Z", days[d].isoformat().c_str(), 4 + (30 + m) / 60,
                          (30 + m) % 60);
            if (m % 3 == 0) {
                const long open = ccc;
                ccc = std::max(300L, ccc + step(9));
                row(stamp, "CCC", open, ccc, 5'000 + m);
            }
            const long open_a = aaa;
            aaa = std::max(5'000L, aaa + step(60));
            row(stamp, "AAA", open_a, aaa, 100 + m);
            if (d > 0) {
                const long open_b = bbb;
                bbb = std::max(10'000L, bbb + step(150));
                row(stamp, "BBB", open_b, bbb, 40 + m);
            }
        }
    }
    return out.str();
}

// The template asked bar by bar.
class PerBarSMA : public SMAMomentumStrategy {
public:
    using SMAMomentumStrategy::SMAMomentumStrategy;
    bool precompute_signals_ok() const noexcept override { return false; }
    bool answers_from_last_window() const override { return true; }
};

// A user strategy that places orders of every kind the engine refuses or
// cuts, fills some at once, and notes what it is handed.
class OrderMix : public strategy::Strategy {
public:
    void on_data(const SymbolTables& data) override {
        for (const auto& [symbol, table] : data) {
            note(symbol, table);
            const std::size_t n = table.num_rows();
            if (symbol == "AAA") {
                if (n % 7 == 0) place_order("AAA", "BUY", 700);    // cut to what the cash pays for
                if (n % 11 == 0) place_order("AAA", "SELL", 300);  // often more than held
                if (n == 20) place_order("zzz", "buy", 1);         // no bars, no price
            } else if (symbol == "BBB") {
                if (n == 3) place_order("BBB", "hold", 10);
                if (n == 4) place_order("BBB", "BUY", 0);
                if (n % 17 == 0) place_order("bbb", "buy", 120);
                if (n % 40 == 0) answers.push_back(engine()->execute_immediate("bbb", "sell", 50, 655.5));
                if (n % 45 == 0) answers.push_back(engine()->execute_immediate("BBB", "BUY", 900));
            } else if (n % 13 == 0) {
                place_order("ccc", "buy", 2'000);
                if (n % 26 == 0) answers.push_back(engine()->execute_immediate("CCC", "SELL", 4'000));
            }
        }
    }

    std::vector<std::string> seen;
    std::vector<Json> answers;

private:
    void note(const std::string& symbol, const core::Table& table) {
        const std::size_t n = table.num_rows();
        std::string line = symbol + " rows=" + std::to_string(n);
        if (n > 0) {
            const auto stamps = table.column("timestamp").datetimes();
            line += " labels=" + std::to_string(table.label(0)) + ".." + std::to_string(table.label(n - 1)) +
                    " ts=" + stamps[0].isoformat() + ".." + stamps[n - 1].isoformat() +
                    " close=" + core::repr_double(table.column("close").reals()[n - 1]);
        }
        std::string names;
        for (const std::string& name : table.column_names()) names += (names.empty() ? "" : ",") + name;
        if (names != last_names_) line += " columns=" + names;
        last_names_ = names;
        seen.push_back(std::move(line));
    }

    std::string last_names_;
};

// The text of one run: the result, then what the user strategy saw and was
// answered (when there is one).
std::string render(const Json& result, const OrderMix* user) {
    std::string text = core::json::dump_indented(result) + "\n";
    if (user == nullptr) return text;
    text += "-- handed to on_data\n";
    for (const std::string& line : user->seen) text += line + "\n";
    text += "-- immediate fills\n";
    for (const Json& answer : user->answers) text += core::json::dump_line(answer) + "\n";
    return text;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Where two texts first differ, by line, for a failure message.
std::string first_difference(const std::string& actual, const std::string& expected) {
    std::istringstream a(actual), e(expected);
    std::string la, le;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_e = static_cast<bool>(std::getline(e, le));
        if (!more_a && !more_e) return "texts differ only in their last line break";
        if (!more_a || !more_e || la != le) {
            return "line " + std::to_string(line) + ":\n  actual:   " + (more_a ? la : "<end>") +
                   "\n  expected: " + (more_e ? le : "<end>");
        }
    }
}

class BacktestResultTest : public TempDirTest {
protected:
    void expect_kept(const std::string& name, const std::string& actual) {
        if (const char* out = std::getenv("NORVIK_BACKTEST_RESULT_OUT")) {
            std::ofstream(std::filesystem::path(out) / (name + ".txt"), std::ios::binary) << actual;
        }
        const std::filesystem::path kept = std::filesystem::path(NORVIK_BACKTEST_FIXTURES) / (name + ".txt");
        ASSERT_TRUE(std::filesystem::exists(kept)) << kept;
        const std::string expected = read_file(kept);
        EXPECT_TRUE(actual == expected) << name << ": " << first_difference(actual, expected);
    }
};

TEST_F(BacktestResultTest, TemplateResultsAreTheKeptOnesOnBothWalks) {
    const auto csv = tmp.write("bars.csv", bars_csv());
    // Tight cash and lots of 50: buys are cut and some are refused.
    const BacktestConfig config{.initial_cash = 150'000.0, .position_notional = 60'000.0, .min_lot = 50,
                                .enable_detailed_fees = true, .enable_cdc_custody_fee = true, .slippage_bps = 7.5,
                                .csv_path = csv};
    struct Case {
        const char* name;
        std::function<std::shared_ptr<strategies::base::BaseStrategy>()> strategy;
    };
    const Case cases[] = {
        {"template_bar_by_bar",
         [] { return std::make_shared<PerBarSMA>(SMAMomentumStrategy::Params{.ma_period = 5}); }},
        {"template_whole_range",
         [] { return std::make_shared<SMAMomentumStrategy>(SMAMomentumStrategy::Params{.ma_period = 5}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BacktestEngine engine({"AAA", "BBB", "CCC"}, c.strategy(), config, "golden");
        const Json result = engine.run();
        ASSERT_GT(result["trades"].size(), 20u);
        ASSERT_FALSE(result["rejected_orders"].empty());
        // The result's trade rows are the portfolio's own rows, kinds included.
        EXPECT_TRUE(core::json::identical(result["trades"], engine.portfolio()->get_trades(1'000'000)));
        expect_kept(c.name, render(result, nullptr));
    }
}

TEST_F(BacktestResultTest, UserStrategyResultHistoriesAndImmediateFillsAreTheKeptOnes) {
    const auto csv = tmp.write("bars.csv", bars_csv());
    auto user = std::make_shared<OrderMix>();
    auto bridge = std::make_shared<strategy_bridge::StrategyBridge>(user);
    BacktestEngine engine({"AAA", "BBB", "CCC"}, bridge,
                          BacktestConfig{.initial_cash = 600'000.0, .min_lot = 10, .commission_per_share = 0.01,
                                         .commission_pct_notional = 0.002, .liquidate_at_end = false,
                                         .slippage_bps = 3.0, .csv_path = csv},
                          "golden");
    bridge->set_portfolio_service(engine.portfolio());
    bridge->set_engine(&engine);
    const Json result = engine.run("2025-01-30", "2025-02-04");
    ASSERT_EQ(user->seen.size(), 520u + 390u + 176u);
    ASSERT_FALSE(result["rejected_orders"].empty());
    EXPECT_TRUE(core::json::identical(result["trades"], engine.portfolio()->get_trades(1'000'000)));
    expect_kept("user_orders", render(result, user.get()));
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::engine
