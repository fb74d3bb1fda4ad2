/*
 * Checks how a strategy base turns tables of bars into signals, and signals into orders. A
 * scripted subclass supplies a fixed signal column, so the tests see only the base's own steps:
 * generate_signals fills the column, generate_signal reads its last row, and on_data sizes an
 * order through the callbacks given to set_execution_context. Orders then gather in the strategy
 * until clear_orders. The later tests cover the free helpers for price columns, window checks,
 * Python-style text and the export table.
 */
#include "norvik/trader_core/strategies/base.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/ascii.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"

namespace norvik::trader_core::strategies::base {
namespace {

using core::Column;
using core::Table;

// Serves both as a missing value in the data and as the mark for "sizing was never called". NaN is
// unequal to itself, so it has to be tested with std::isnan.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Answers with a fixed signal column, so the base's reading of it can be
// tested apart from any template.
class Scripted : public BaseStrategy {
public:
    explicit Scripted(Column signal) : signal_(std::move(signal)) {}
    std::string class_name() const override { return "Scripted"; }
    Table generate_signals(const Table& historical_data) override {
        // Counts runs, so a test can tell a HOLD reached without computing from one read out of
        // the column.
        ++calls;
        Table out = historical_data;
        // Cut to the table's row count so that the column lengths agree. A script longer than the
        // table therefore answers from its value at the table's last row, not from its own last
        // value.
        out.set_column("signal", signal_.slice(0, historical_data.num_rows()));
        return out;
    }
    int calls = 0;

private:
    Column signal_;
};

TEST(BaseStrategy, IsUsableAsItIsAndHolds) {
    BaseStrategy base;
    EXPECT_EQ(base.min_history_bars, 0);
    EXPECT_EQ(base.class_name(), "BaseStrategy");
    EXPECT_EQ(base.repr(), "BaseStrategy()");
    EXPECT_FALSE(base.precompute_signals_ok());
    EXPECT_FALSE(base.bounds_own_history_window());
    const Table input{{"close", Column::reals({1.0, 2.0})}};
    const Table out = base.generate_signals(input);
    EXPECT_EQ(out.column_names(), (std::vector<std::string>{"close", "signal"}));
    EXPECT_EQ(out.column("signal").kind(), core::ColumnKind::int64);
    EXPECT_EQ(out.column("signal").ints()[1], 0);
    // The signal goes into a returned table; the caller's input must stay as it was.
    EXPECT_FALSE(input.has_column("signal"));
    EXPECT_EQ(base.generate_signal("HBL", input), "HOLD");
    // A parameter the base does not take is an error rather than being silently ignored.
    EXPECT_THROW(BaseStrategy(core::ParamMap(core::json::Json{{"period", 3}})), TypeError);
}

TEST(BaseStrategy, AnswersFromTheLastRowOfTheSignalColumn) {
    struct Case {
        const char* name;
        Column signal;
        const char* answer;
    };
    // Earlier rows carry other signals on purpose: 0, -1, 1 must give BUY from the final 1 alone.
    // Matching is exact, not by sign, so 2 holds. A missing last value also holds, even after two
    // rows of 1, so nothing is carried forward.
    const std::vector<Case> cases{
        {"buy", Column::ints({0, -1, 1}), "BUY"},
        {"sell", Column::ints({1, 1, -1}), "SELL"},
        {"hold", Column::ints({1, -1, 0}), "HOLD"},
        {"other integer", Column::ints({0, 0, 2}), "HOLD"},
        {"real one", Column::reals({0, 0, 1.0}), "BUY"},
        {"real minus one", Column::reals({0, 0, -1.0}), "SELL"},
        {"missing", Column::reals({1, 1, NaN}), "HOLD"},
        {"nullable missing", Column::optional_ints({1, 1, std::nullopt}), "HOLD"},
    };
    const Table bars{{"close", Column::reals({1.0, 2.0, 3.0})}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s(c.signal);
        EXPECT_EQ(s.generate_signal("X", bars), c.answer);
    }
}

// The row check has to come before generate_signals, which is why calls stays at 0. A table with
// no columns at all takes the same path as one with an empty close.
TEST(BaseStrategy, EmptyTableHoldsWithoutComputing) {
    Scripted s(Column::ints({1}));
    EXPECT_EQ(s.generate_signal("X", Table{{"close", Column::reals({})}}), "HOLD");
    EXPECT_EQ(s.generate_signal("X", Table()), "HOLD");
    EXPECT_EQ(s.calls, 0);
}

// An absent signal column raises KeyError instead of passing for HOLD, so a broken template cannot
// look like a quiet one.
TEST(BaseStrategy, SignalColumnIsRequired) {
    class NoSignal : public BaseStrategy {
    public:
        std::string class_name() const override { return "NoSignal"; }
        Table generate_signals(const Table& t) override { return t; }
    };
    NoSignal s;
    EXPECT_THROW(s.generate_signal("X", Table{{"close", Column::reals({1.0})}}), KeyError);
}

TEST(BaseStrategy, OnDataTurnsSignalsIntoSizedOrders) {
    struct Case {
        const char* name;
        Column signal;
        Table bars;
        std::int64_t buy_size;
        double held;
        std::vector<StrategyOrder> orders;
        double priced_at;  // the price size_buy saw; NaN when not called
    };
    const Table two_bars{{"close", Column::reals({10.0, 12.5})}};
    // A buy needs a last price above zero, taken from close or else from price, before size_buy is
    // asked; NaN or 0.0 places no order and leaves the sizer uncalled. The size it returns must be
    // positive, so 0 and -3 give nothing. A sell ignores the sizer and uses the holding cut to
    // whole shares: 7.9 sells 7, while 0.5 and -10 sell nothing.
    const std::vector<Case> cases{
        {"buy", Column::ints({0, 1}), two_bars, 40, 0.0, {{"HBL", "BUY", 40}}, 12.5},
        {"buy sized to nothing", Column::ints({0, 1}), two_bars, 0, 0.0, {}, 12.5},
        {"buy sized below nothing", Column::ints({0, 1}), two_bars, -3, 0.0, {}, 12.5},
        {"buy at trade price", Column::ints({0, 1}), Table{{"price", Column::reals({3.0, 4.0})}}, 5, 0.0,
         {{"HBL", "BUY", 5}}, 4.0},
        {"buy without a price", Column::ints({0, 1}), Table{{"close", Column::reals({3.0, NaN})}}, 5, 0.0, {}, NaN},
        {"buy at zero price", Column::ints({0, 1}), Table{{"close", Column::reals({3.0, 0.0})}}, 5, 0.0, {}, NaN},
        {"sell everything held", Column::ints({0, -1}), two_bars, 9, 25.0, {{"HBL", "SELL", 25}}, NaN},
        {"sell whole shares only", Column::ints({0, -1}), two_bars, 9, 7.9, {{"HBL", "SELL", 7}}, NaN},
        {"sell with nothing held", Column::ints({0, -1}), two_bars, 9, 0.0, {}, NaN},
        {"sell when short", Column::ints({0, -1}), two_bars, 9, -10.0, {}, NaN},
        {"sell less than a share", Column::ints({0, -1}), two_bars, 9, 0.5, {}, NaN},
        {"hold", Column::ints({1, 0}), two_bars, 9, 5.0, {}, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s(c.signal);
        // Reset for each case, so it is still NaN afterwards if the sizer was not called.
        double priced_at = NaN;
        s.set_execution_context(
            [&](const std::string& symbol, double price) {
                EXPECT_EQ(symbol, "HBL");
                priced_at = price;
                return c.buy_size;
            },
            [&](const std::string& symbol) {
                EXPECT_EQ(symbol, "HBL");
                return c.held;
            });
        s.on_data(SymbolTables{{"HBL", c.bars}});
        EXPECT_EQ(s.get_orders(), c.orders);
        if (std::isnan(c.priced_at)) {
            EXPECT_TRUE(std::isnan(priced_at));
        } else {
            EXPECT_EQ(priced_at, c.priced_at);
        }
    }
}

TEST(BaseStrategy, OnDataWithoutCallbacksPlacesNothing) {
    Scripted s(Column::ints({0, 1}));
    const SymbolTables data{{"HBL", Table{{"close", Column::reals({1.0, 2.0})}}}};
    s.on_data(data);
    EXPECT_TRUE(s.get_orders().empty());
    // Signals are computed even when no callback exists to size them.
    EXPECT_EQ(s.calls, 1);

    // The position callback is no substitute for the sizer: the last signal is a buy, so a holding
    // of 100 changes nothing.
    s.set_execution_context(nullptr, [](const std::string&) { return 100.0; });
    s.on_data(data);
    EXPECT_TRUE(s.get_orders().empty());
}

TEST(BaseStrategy, OrdersStayPendingUntilCleared) {
    Scripted s(Column::ints({1}));
    s.set_execution_context([](const std::string&, double) { return 2; }, nullptr);
    s.on_data(SymbolTables{{"HBL", Table{{"close", Column::reals({1.0})}}},
                           {"OGDC", Table{{"close", Column::reals({5.0})}}}});
    // A second on_data call appends to the pending orders instead of replacing them, so a caller
    // that does not clear them sees the HBL and OGDC orders again.
    s.on_data(SymbolTables{{"PSO", Table{{"close", Column::reals({3.0})}}}});
    EXPECT_EQ(s.get_orders(),
              (std::vector<StrategyOrder>{{"HBL", "BUY", 2}, {"OGDC", "BUY", 2}, {"PSO", "BUY", 2}}));
    s.clear_orders();
    EXPECT_TRUE(s.get_orders().empty());
}

TEST(FrameHelpers, EnsureCloseAndOhlcAddOnlyWhatIsMissing) {
    const Table with_close{{"close", Column::reals({1.0})}, {"price", Column::reals({9.0})}};
    const Table out = ensure_close(with_close, "msg");
    EXPECT_TRUE(out.equals(with_close));
    // An existing close wins over price and is passed through without copying its data.
    EXPECT_TRUE(out.column("close").shares_buffer_with(with_close.column("close")));

    const Table trades{{"ts", Column::ints({1, 2})}, {"price", Column::ints({3, 4})}};
    const Table derived = ensure_close(trades, "msg");
    EXPECT_EQ(derived.column_names(), (std::vector<std::string>{"ts", "price", "close"}));
    // The derived close keeps the integer type of price.
    EXPECT_TRUE(derived.column("close").equals(trades.column("price")));
    EXPECT_FALSE(trades.has_column("close"));

    // Close is filled first, from price, and high then takes the same 2.0. The low already present
    // stays 1.0, and no open column is added.
    const Table ohlc = ensure_ohlc(Table{{"price", Column::reals({2.0})}, {"low", Column::reals({1.0})}}, "msg");
    EXPECT_EQ(ohlc.column_names(), (std::vector<std::string>{"price", "low", "close", "high"}));
    EXPECT_EQ(ohlc.column("high").reals()[0], 2.0);
    EXPECT_EQ(ohlc.column("low").reals()[0], 1.0);

    // An open column alone cannot stand in for a price, and the caller's message becomes the error
    // text.
    for (auto check : {&ensure_close, &ensure_ohlc}) {
        EXPECT_ERROR(check(Table{{"open", Column::reals({1.0})}}, "DataFrame must have 'close' or 'price' column"), ValueError,
                     "DataFrame must have 'close' or 'price' column");
    }
}

TEST(FrameHelpers, LastCloseAndWindowChecks) {
    EXPECT_EQ(last_close(Table{{"close", Column::ints({3, 7})}}), 7.0);
    EXPECT_EQ(last_close(Table{{"price", Column::reals({3.5})}}), 3.5);
    // No rows and no usable column both give nullopt, not an error.
    EXPECT_EQ(last_close(Table{{"close", Column::reals({})}}), std::nullopt);
    EXPECT_EQ(last_close(Table{{"open", Column::reals({1.0})}}), std::nullopt);

    EXPECT_NO_THROW(check_window("ma_period", 1));
    EXPECT_ERROR(check_window("ma_period", -5), ValueError, "ma_period must be at least 1, got -5");
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(saturating_add(20, 2), 22);
    // Plain signed addition would overflow here, which is undefined behaviour in C++; the result
    // stops at the limit instead.
    EXPECT_EQ(saturating_add(max, 2), max);
    EXPECT_EQ(saturating_add(min, -2), min);
}

TEST(FrameHelpers, TextFormFollowsPythonRepr) {
    struct Case {
        std::string text, repr;
    };
    // Single quotes are the default. Double quotes are used only when the text holds a single
    // quote and no double one; with both present, the single quote is escaped.
    const std::vector<Case> cases{
        {"HBL", "'HBL'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b\n\t\x01", "'a\\\\b\\n\\t\\x01'"},
        {"", "''"},
    };
    for (const Case& c : cases) EXPECT_EQ(core::repr_text(c.text), c.repr);

    // Whole reals keep their ".0", and an empty optional prints None without quotes. The literal
    // "both" matters because C++ converts a char pointer to bool more readily than to std::string,
    // so it must still come out as quoted text.
    EXPECT_EQ(ReprBuilder("T")
                  .field("n", std::int64_t{20})
                  .field("x", 30.0)
                  .field("y", -0.5)
                  .field("flag", false)
                  .field("symbol", std::optional<std::string>())
                  .field("name", std::optional<std::string>("HBL"))
                  .field("mode", "both")
                  .str(),
              "T(n=20, x=30.0, y=-0.5, flag=False, symbol=None, name='HBL', mode='both')");
    EXPECT_EQ(ReprBuilder("Empty").str(), "Empty()");
}

TEST(BaseExports, ExportsTheBaseItself) {
    const ExportTable& t = exports();
    EXPECT_EQ(t.module_path(), "norvik.trader_core.strategies.base");
    // ASSERT rather than EXPECT, because the test must stop before indexing classes if the export
    // is not there.
    ASSERT_EQ(t.names(), std::vector<std::string>{"BaseStrategy"});
    const StrategyClass& cls = t.classes()[0];
    EXPECT_TRUE(cls.derives_base_strategy);
    EXPECT_FALSE(cls.derives_strategy);
    EXPECT_EQ(cls.create()->class_name(), "BaseStrategy");
}

}  // namespace
}  // namespace norvik::trader_core::strategies::base
