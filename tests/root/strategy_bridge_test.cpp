/*
 * Checks how StrategyBridge turns calls for single symbols into on_data runs of a user strategy,
 * and the orders placed there into answers. generate_signal buffers a normalised table under the
 * upper-case symbol; with declared symbols on_data waits until all of them are buffered, without
 * them it runs on each call. An order for the symbol being asked answers at once, while one for
 * another declared symbol is carried to that symbol's next call. Recorder plays the user strategy
 * through a scripted reaction, and FakePortfolio supplies the data for the context.
 */
#include "norvik/strategy_bridge.hpp"

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::strategy_bridge {
namespace {

using core::Column;
using core::Table;
using core::json::Json;
using trader_core::portfolio::service::PortfolioService;
using trader_core::portfolio::service::PortfolioSummary;
using utils::logger::LogCapture;

// Leaves out the volume column on purpose or not at all matters little to callers: the bridge adds
// zeros to its own copy.
Table closes(std::vector<double> values) { return Table{{"close", Column::reals(std::move(values))}}; }

// A user strategy that records each on_data call (the tables and the context
// it saw) and then runs a scripted reaction.
class Recorder : public strategy::Strategy {
public:
    using Strategy::Strategy;
    std::string class_name() const override { return "Recorder"; }

    void on_data(const SymbolTables& data) override {
        // Recording comes before the reaction, so a reaction that throws still leaves its call on
        // record, and calls.size() - 1 inside a reaction is the zero-based number of the current
        // run.
        calls.push_back(data);
        contexts.push_back(context());
        if (react) react(*this, data);
    }
    std::vector<StrategyOrder> get_orders() override {
        // Fails only when orders are collected, after on_data has already run, which separates
        // this failure from one inside on_data.
        if (fail_get_orders) throw RuntimeError("orders unavailable");
        return Strategy::get_orders();
    }
    void set_engine(ImmediateExecutor* engine) override {
        ++set_engine_calls;
        // Forwarding to the base keeps engine() working; the counter alone would not show which
        // engine arrived.
        Strategy::set_engine(engine);
    }

    std::function<void(Recorder&, const SymbolTables&)> react;
    std::vector<SymbolTables> calls;
    std::vector<StrategyContext> contexts;
    bool fail_get_orders = false;
    int set_engine_calls = 0;
};

// Returns whatever the test put in its public fields, and can fail in either call independently,
// with a different exception type for each.
class FakePortfolio : public PortfolioService {
public:
    PortfolioSummary get_summary() override {
        if (fail_summary) throw RuntimeError("store locked");
        return summary;
    }
    Json get_trades(std::int64_t limit) override {
        // Stored before the failure check, so the requested limit is known even when the call
        // throws. The initial -1 means no request was made.
        last_limit = limit;
        if (fail_trades) throw ValueError("trades table missing");
        return trades;
    }

    PortfolioSummary summary;
    Json trades = Json::array();
    std::int64_t last_limit = -1;
    bool fail_summary = false, fail_trades = false;
};

// Only its address matters here: the test compares pointers and never executes an order.
class NullEngine : public ImmediateExecutor {
public:
    ExecutionResult execute_immediate(const std::string&, const std::string&, std::int64_t,
                                      std::optional<double>) override {
        return Json::object();
    }
};

// Redirects std::cerr for the scope.
class CaptureStderr {
public:
    // buffer_ is declared before old_ and therefore already built when its stream buffer is
    // installed; rdbuf returns the previous one, which old_ keeps.
    CaptureStderr() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
    // Must run before buffer_ is destroyed, or std::cerr would be left pointing at a dead buffer.
    ~CaptureStderr() { std::cerr.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

// With no argument the strategy declares no symbols, which makes each generate_signal call a
// complete cycle of its own.
std::shared_ptr<Recorder> recorder(StrategySymbols symbols = std::nullopt) {
    return std::make_shared<Recorder>(std::move(symbols));
}

TEST(StrategyBridge, ConstructionReadsHistoryNeedOnceAndNeedsAStrategy) {
    auto user = recorder();
    user->min_history_bars = 30;
    StrategyBridge bridge(user);
    EXPECT_EQ(bridge.min_history_bars, 30);
    user->min_history_bars = 50;
    // The bridge took its copy when it was built, so raising the strategy's value from 30 to 50
    // afterwards has no effect on it.
    EXPECT_EQ(bridge.min_history_bars, 30);
    // get_name reports the wrapped strategy, class_name the bridge itself.
    EXPECT_EQ(bridge.get_name(), "Recorder");
    EXPECT_EQ(bridge.class_name(), "StrategyBridge");
    EXPECT_EQ(bridge.portfolio_service(), nullptr);
    EXPECT_FALSE(bridge.current_symbol().has_value());
    EXPECT_TRUE(user->calls.empty());
    EXPECT_THROW(StrategyBridge(nullptr), ValueError);
}

// The engine reaches the user strategy during set_engine itself, not at the next signal. Setting a
// second portfolio service replaces the first.
TEST(StrategyBridge, SetEngineForwardsAtOnceAndPortfolioCanBeReplaced) {
    auto user = recorder();
    StrategyBridge bridge(user);
    NullEngine engine;
    bridge.set_engine(&engine);
    EXPECT_EQ(user->set_engine_calls, 1);
    EXPECT_EQ(user->engine(), &engine);

    auto first = std::make_shared<FakePortfolio>();
    auto second = std::make_shared<FakePortfolio>();
    bridge.set_portfolio_service(first);
    bridge.set_portfolio_service(second);
    EXPECT_EQ(bridge.portfolio_service(), second);
}

// Runs one table per case through a fresh bridge and inspects the buffered copy. Column names are
// lowered, price stands in for a missing close, and a missing volume is filled with one integer
// zero per row, so a two-row table gets {0, 0}. A price is recorded only if there is a last close
// to read: neither a table without one nor an empty table records any.
TEST(StrategyBridge, NormalisesTheBufferedCopyAndRecordsTheLastClose) {
    struct Case {
        const char* name;
        Table input;
        bool has_close;
        std::vector<double> close;   // expected `close` of the copy
        std::vector<std::int64_t> volume;  // expected `volume` of the copy, when ints
        bool price_recorded;
        double price;
    };
    const std::vector<Case> cases{
        {"price becomes close",
         Table{{"price", Column::reals({10.0, 11.5})}, {"volume", Column::ints({5, 6})}},
         true, {10.0, 11.5}, {5, 6}, true, 11.5},
        {"upper-case CLOSE", Table{{"CLOSE", Column::reals({7.0, 8.0})}, {"VOLUME", Column::ints({1, 2})}}, true,
         {7.0, 8.0}, {1, 2}, true, 8.0},
        {"close wins over price", Table{{"close", Column::reals({1.0})}, {"price", Column::reals({9.0})}}, true,
         {1.0}, {0}, true, 1.0},
        {"no price column at all", Table{{"open", Column::reals({1.0, 2.0})}}, false, {}, {0, 0}, false, 0.0},
        {"empty table", Table{{"close", Column::reals({})}}, true, {}, {}, false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StrategyBridge bridge(recorder());
        const Table before = c.input;
        // Asked in lower case and looked up below as HBL, which shows that the bridge upper-cases
        // the key.
        bridge.generate_signal("hbl", c.input);
        EXPECT_TRUE(c.input.equals(before));  // the caller's table is untouched
        const Table* copy = bridge.buffered_tables().find("HBL");
        // The pointer is dereferenced from here on, so a missing entry has to end the test.
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(copy->has_column("close"), c.has_close);
        if (c.has_close) {
            const auto got = copy->column("close").reals();
            EXPECT_EQ(std::vector<double>(got.begin(), got.end()), c.close);
        }
        const auto volume = copy->column("volume").ints();
        EXPECT_EQ(std::vector<std::int64_t>(volume.begin(), volume.end()), c.volume);
        EXPECT_EQ(bridge.current_prices().contains("HBL"), c.price_recorded);
        if (c.price_recorded) {
            EXPECT_EQ(bridge.current_prices()["HBL"], c.price);
        }
    }
}

TEST(StrategyBridge, PriceColumnStaysBesideTheDerivedClose) {
    StrategyBridge bridge(recorder());
    bridge.generate_signal("HBL", Table{{"ts", Column::ints({1, 2})}, {"price", Column::reals({3.0, 4.0})}});
    const Table& copy = bridge.buffered_tables().at("HBL");
    // Derived columns are appended after the existing ones, and price is copied to close, not
    // renamed.
    EXPECT_EQ(copy.column_names(), (std::vector<std::string>{"ts", "price", "close", "volume"}));
}

// Declared symbols a and b (lower case on purpose), asked A then B each cycle.
// Each on_data places the scripted orders of its cycle.
class TwoSymbolCycles : public ::testing::Test {
protected:
    // The reaction reads script when it runs, not when it is set, so each test can fill in its
    // script after the fixture is built.
    TwoSymbolCycles() : user(recorder(std::vector<std::string>{"a", "b"})), bridge(user) {
        user->react = [this](Recorder& r, const SymbolTables&) {
            const std::size_t cycle = r.calls.size() - 1;
            // Runs beyond the end of the script place nothing.
            if (cycle < script.size()) {
                for (const StrategyOrder& o : script[cycle]) r.place_order(o.symbol, o.side, o.quantity);
            }
        };
    }
    std::vector<std::vector<StrategyOrder>> script;
    std::shared_ptr<Recorder> user;
    StrategyBridge bridge;
};

// Follows three cycles. In the first, A is asked before B is buffered and gets HOLD; B completes
// the set, on_data places both orders, and B gets its SELL at once while A's BUY is carried over.
TEST_F(TwoSymbolCycles, OnDataRunsOncePerCycleWithBothTablesDuringTheLastCall) {
    script = {{{"a", "BUY", 1}, {"B", "SELL", 2}}, {{"b", "BUY", 3}}};

    EXPECT_EQ(bridge.generate_signal("A", closes({10.0, 10.5})), "HOLD");
    EXPECT_TRUE(user->calls.empty());
    EXPECT_EQ(bridge.generate_signal("B", closes({20.0, 20.5, 21.0})), "SELL");
    ASSERT_EQ(user->calls.size(), 1U);
    EXPECT_EQ(user->calls[0].symbols(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(user->calls[0].at("B").num_rows(), 3U);
    // A's price from the earlier call is still there: both last closes, 10.5 and 21.0, are in the
    // context of the single run.
    EXPECT_EQ(user->contexts[0]["current_prices"], (Json{{"A", 10.5}, {"B", 21.0}}));
    // Declared as a and b, held in upper case and in the declared order.
    EXPECT_EQ(bridge.expected_symbols(), (std::vector<std::string>{"A", "B"}));

    // Next cycle: A gets the order placed for it last cycle, one cycle late.
    EXPECT_EQ(bridge.generate_signal("A", closes({10.0, 10.5, 11.0})), "BUY");
    EXPECT_EQ(user->calls.size(), 1U);
    // The second run orders b in lower case, and the answer for B still finds it.
    EXPECT_EQ(bridge.generate_signal("B", closes({21.0, 21.5})), "BUY");
    ASSERT_EQ(user->calls.size(), 2U);
    EXPECT_EQ(user->contexts[1]["current_prices"], (Json{{"A", 11.0}, {"B", 21.5}}));

    // Cycle 2 placed nothing for A, and A's carried answer was handed out once.
    EXPECT_EQ(bridge.generate_signal("A", closes({11.0})), "HOLD");
    EXPECT_EQ(bridge.generate_signal("B", closes({22.0})), "HOLD");  // no cycle 3 orders
    EXPECT_EQ(user->calls.size(), 3U);
}

TEST_F(TwoSymbolCycles, SymbolOutsideTheLastCycleResetsTheCycle) {
    // The second run is scripted empty, so any BUY that A receives later could only be the one
    // carried from the first.
    script = {{{"A", "BUY", 1}}, {}};
    bridge.generate_signal("A", closes({1.0}));
    bridge.generate_signal("B", closes({2.0}));
    ASSERT_TRUE(bridge.cycle_processed());
    // A precondition for what follows: there must be a carried answer that the reset can drop.
    ASSERT_EQ(bridge.carried_answers().count("A"), 1U);

    // C is neither the first expected symbol nor in the processed cycle.
    EXPECT_EQ(bridge.generate_signal("c", closes({3.0, 3.5})), "HOLD");
    // The old tables of A and B are gone, so on_data cannot run again on stale data.
    EXPECT_EQ(bridge.buffered_tables().symbols(), std::vector<std::string>{"C"});
    EXPECT_EQ(bridge.current_prices(), (Json{{"C", 3.5}}));
    EXPECT_TRUE(bridge.signals_cache().empty());
    EXPECT_TRUE(bridge.carried_answers().empty());  // the symbol set changed
    EXPECT_FALSE(bridge.cycle_processed());
    EXPECT_EQ(bridge.expected_symbols(), (std::vector<std::string>{"A", "B"}));

    // A's carried BUY is gone; on_data runs again once A and B are back.
    EXPECT_EQ(bridge.generate_signal("A", closes({1.0})), "HOLD");
    EXPECT_EQ(user->calls.size(), 1U);
    bridge.generate_signal("B", closes({2.0}));
    ASSERT_EQ(user->calls.size(), 2U);
    // C's table stayed in the buffer. An extra symbol does not block the cycle once A and B are
    // present, and it is passed along in the order of arrival.
    EXPECT_EQ(user->calls[1].symbols(), (std::vector<std::string>{"C", "A", "B"}));
}

// B's SELL was handed out by the very call that completed the cycle, so it must not also be
// carried into the next one. The second run places nothing, which leaves HOLD for both.
TEST_F(TwoSymbolCycles, AnswerForTheCompletingSymbolIsNotRepeated) {
    script = {{{"B", "SELL", 1}}};
    bridge.generate_signal("A", closes({1.0}));
    EXPECT_EQ(bridge.generate_signal("B", closes({2.0})), "SELL");
    EXPECT_EQ(bridge.generate_signal("A", closes({1.0})), "HOLD");
    EXPECT_EQ(bridge.generate_signal("B", closes({2.0})), "HOLD");
}

// hbl and HBL share one key, so the later BUY replaces the SELL. The side text itself is not
// normalised: buy stays in lower case.
TEST(StrategyBridge, LastOrderPerSymbolWinsAndSidesAreKeptAsSpelled) {
    auto user = recorder();
    user->react = [](Recorder& r, const SymbolTables&) {
        r.place_order("hbl", "SELL", 1);
        r.place_order("HBL", "BUY", 1);
        r.place_order("ogdc", "buy", 1);
    };
    StrategyBridge bridge(user);
    EXPECT_EQ(bridge.generate_signal("HBL", closes({1.0})), "BUY");
    // Orders for symbols that were not asked are kept as well, as spelled.
    EXPECT_EQ(bridge.signals_cache().at("OGDC"), "buy");
    EXPECT_EQ(bridge.generate_signal("ogdc", closes({1.0})), "buy");
}

// The reaction orders OGDC only while HBL is being asked. With no declared symbols there is no
// next turn to wait for, so that order is dropped and not carried.
TEST(StrategyBridge, WithoutDeclaredSymbolsAnOrderForAnotherSymbolAnswersNoLaterCall) {
    auto user = recorder();
    user->react = [](Recorder& r, const SymbolTables& data) {
        if (data.contains("HBL")) r.place_order("ogdc", "SELL", 2);
    };
    StrategyBridge bridge(user);
    EXPECT_EQ(bridge.generate_signal("HBL", closes({1.0})), "HOLD");
    // OGDC's own call placed nothing: its answer is HOLD, not HBL's order.
    EXPECT_EQ(bridge.generate_signal("OGDC", closes({2.0})), "HOLD");
    EXPECT_EQ(user->calls.size(), 2U);
    EXPECT_TRUE(bridge.carried_answers().empty());
}

TEST(StrategyBridge, WithDeclaredSymbolsAnOrderForAnEarlierSymbolIsItsNextAnswerOnce) {
    auto user = recorder(std::vector<std::string>{"HBL", "OGDC"});
    user->react = [](Recorder& r, const SymbolTables& data) {
        // The run count limits the order to the first cycle; without it each cycle would place
        // another SELL and the last HOLD below could not be checked.
        if (data.contains("OGDC") && r.calls.size() == 1) r.place_order("hbl", "SELL", 2);
    };
    StrategyBridge bridge(user);
    EXPECT_EQ(bridge.generate_signal("HBL", closes({1.0})), "HOLD");
    EXPECT_EQ(bridge.generate_signal("OGDC", closes({2.0})), "HOLD");
    // The SELL placed while OGDC was asked arrives here, at HBL's next turn; the second HBL call
    // after it gets HOLD because the answer is used up.
    EXPECT_EQ(bridge.generate_signal("HBL", closes({1.0})), "SELL");
    EXPECT_EQ(bridge.generate_signal("OGDC", closes({2.0})), "HOLD");
    EXPECT_EQ(bridge.generate_signal("HBL", closes({1.0})), "HOLD");
}

TEST(StrategyBridge, WithoutDeclaredSymbolsEachCallRunsOnDataWithItsOwnTable) {
    auto user = recorder();
    user->react = [](Recorder& r, const SymbolTables& data) {
        for (const auto& [symbol, table] : data) {
            const double last = table.column("close").reals().back();
            // Only the last close is compared with 100: {99, 101} gives BUY, while {101, 99} gives
            // HOLD although it contains a higher value.
            if (last > 100.0) r.place_order(symbol, "BUY", 1);
        }
    };
    StrategyBridge bridge(user);
    EXPECT_EQ(bridge.generate_signal("HBL", closes({99.0, 101.0})), "BUY");
    EXPECT_EQ(bridge.generate_signal("OGDC", closes({99.0, 98.0})), "HOLD");
    EXPECT_EQ(bridge.generate_signal("HBL", closes({101.0, 99.0})), "HOLD");
    ASSERT_EQ(user->calls.size(), 3U);
    // One table per run: HBL's earlier table is not shown again when OGDC is asked.
    for (const SymbolTables& call : user->calls) EXPECT_EQ(call.size(), 1U);
}

// BUY maps to 1, SELL to -1 and other texts to 0, with case counting: buy gives 0. The one value
// fills the whole signal column, here three rows. A bridge that has not been asked for a symbol
// yet uses UNKNOWN.
TEST(StrategyBridge, GenerateSignalsFillsOneValueAndAsksForUnknownWhenFresh) {
    struct Case {
        const char* side;
        std::int64_t value;
    };
    for (const Case& c : {Case{"BUY", 1}, Case{"SELL", -1}, Case{"buy", 0}, Case{"", 0}}) {
        SCOPED_TRACE(c.side);
        auto user = recorder();
        std::string side = c.side;
        user->react = [side](Recorder& r, const SymbolTables& data) {
            for (const auto& entry : data) r.place_order(entry.first, side, 1);
        };
        StrategyBridge bridge(user);
        const Table input{{"close", Column::reals({1.0, 2.0, 3.0})}};
        const Table out = bridge.generate_signals(input);
        EXPECT_EQ(bridge.current_symbol(), "UNKNOWN");
        ASSERT_EQ(user->calls.size(), 1U);
        EXPECT_EQ(user->calls[0].symbols(), std::vector<std::string>{"UNKNOWN"});
        const auto signal = out.column("signal").ints();
        EXPECT_EQ(std::vector<std::int64_t>(signal.begin(), signal.end()), std::vector<std::int64_t>(3, c.value));
        EXPECT_FALSE(out.has_column("volume"));  // the result is not normalised
        // The signal column is added to the returned table, not to the caller's.
        EXPECT_FALSE(input.has_column("signal"));
    }
}

// A and B are buffered but C is missing, so no run has happened yet when generate_signals is
// called. It runs the two together first; that run throws here because the reaction rejects
// exactly two tables, and the error is logged, not passed on.
TEST(StrategyBridge, GenerateSignalsRunsBufferedSymbolsTogetherFirst) {
    auto user = recorder(std::vector<std::string>{"A", "B", "C"});
    user->react = [](Recorder&, const SymbolTables& data) {
        if (data.size() == 2) throw ValueError("needs three");
    };
    StrategyBridge bridge(user);
    bridge.generate_signal("A", closes({1.0}));
    bridge.generate_signal("B", closes({2.0}));
    ASSERT_EQ(bridge.buffered_tables().size(), 2U);

    // Both captures start after the buffering calls, so they hold only what generate_signals
    // writes.
    LogCapture capture;
    CaptureStderr err;
    const Table out = bridge.generate_signals(closes({5.0}));
    ASSERT_GE(user->calls.size(), 1U);
    EXPECT_EQ(user->calls[0].symbols(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(capture.texts_of("log_line"),
              std::vector<std::string>{"[StrategyBridge] Error in multi-symbol on_data: needs three"});
    EXPECT_NE(err.text().find("ValueError: needs three"), std::string::npos);
    // The buffer was emptied; the latest symbol (B) was then asked again.
    EXPECT_EQ(bridge.buffered_tables().symbols(), std::vector<std::string>{"B"});
    // A's price went with the buffer, and B now has 5.0 from the new table in place of its earlier
    // 2.0.
    EXPECT_EQ(bridge.current_prices(), (Json{{"B", 5.0}}));
    // B alone does not complete the three declared symbols, so its answer is HOLD, written as 0.
    EXPECT_EQ(out.column("signal").ints()[0], 0);
}

// An exception from on_data does not reach the caller. Orders placed before the throw are still
// collected, so the SELL becomes the answer.
TEST(StrategyBridge, FailingOnDataIsLoggedAndItsEarlierOrdersCount) {
    auto user = recorder();
    user->react = [](Recorder& r, const SymbolTables&) {
        r.place_order("HBL", "SELL", 4);
        throw ValueError("division went wrong");
    };
    StrategyBridge bridge(user);
    LogCapture capture;
    CaptureStderr err;
    EXPECT_EQ(bridge.generate_signal("HBL", closes({1.0})), "SELL");
    // The log line names the user strategy's class, and the exception type appears only in the
    // text on std::cerr.
    EXPECT_EQ(capture.texts_of("log_line"),
              std::vector<std::string>{"[StrategyBridge] Error in Recorder.on_data: division went wrong"});
    EXPECT_EQ(err.text(), "Traceback: ValueError: division went wrong\n");
}

// Unlike an error in on_data, one from get_orders passes through to the caller. The cycle is not
// marked as processed, so the next call for A runs on_data a second time and gets the BUY.
TEST(StrategyBridge, FailingGetOrdersLeavesTheCycleToBeProcessedAgain) {
    auto user = recorder(std::vector<std::string>{"A"});
    user->fail_get_orders = true;
    user->react = [](Recorder& r, const SymbolTables&) { r.place_order("A", "BUY", 1); };
    StrategyBridge bridge(user);
    EXPECT_THROW(bridge.generate_signal("A", closes({1.0})), RuntimeError);
    EXPECT_FALSE(bridge.cycle_processed());
    user->fail_get_orders = false;
    EXPECT_EQ(bridge.generate_signal("A", closes({1.0, 2.0})), "BUY");
    EXPECT_EQ(user->calls.size(), 2U);
}

TEST(StrategyBridge, ContextWithoutPortfolioHoldsOnlyThePrices) {
    StrategyBridge bridge(recorder(std::vector<std::string>{"A", "B"}));
    // B is still missing, so on_data has not run: the context can be built at any point from the
    // prices recorded so far.
    bridge.generate_signal("A", closes({12.5}));
    const StrategyContext ctx = bridge.build_context();
    // Comparing the dumped text also fixes the order of the keys and the empty type of each part:
    // lists for positions and trades, a map for the summary.
    EXPECT_EQ(ctx.dump(), R"({"current_prices":{"A":12.5},"positions":[],"portfolio_summary":{},"trades":[]})");
    EXPECT_EQ(bridge.build_context(Json{{"X", 1.0}})["current_prices"], (Json{{"X", 1.0}}));
    // An empty price map counts as none given, so the recorded prices are used.
    EXPECT_EQ(bridge.build_context(Json::object())["current_prices"], (Json{{"A", 12.5}}));
}

// Of six entries three survive: the one with an empty symbol, the one without a symbol and the
// bare number 17 are skipped. PSO lacks avg_cost and is valued at 0.0.
TEST(StrategyBridge, ContextCarriesSummaryPositionsAndTrades) {
    auto portfolio = std::make_shared<FakePortfolio>();
    portfolio->summary = PortfolioSummary{
        .cash = 5000.0,
        .positions = Json::array({
            {{"symbol", "HBL"}, {"qty", 10}, {"avg_cost", 95.5}},
            {{"symbol", "OGDC"}, {"qty", 4}, {"avg_cost", 120.25}},
            {{"symbol", ""}, {"qty", 3}, {"avg_cost", 1.0}},
            {{"symbol", "PSO"}, {"qty", 2}},
            {{"qty", 7}, {"avg_cost", 2.0}},
            Json(17),
        }),
        .unrealized_pnl = 12.0,
        .realized_pnl = -3,
        .equity = 6500.0,
        .last_updated = core::DateTime::from_iso("2025-10-20T10:15:00+05:00"),
    };
    portfolio->trades = Json::array({{{"id", 1}, {"symbol", "HBL"}}});
    StrategyBridge bridge(recorder(), portfolio);
    // Records 100.0 for HBL only. HBL is then worth 10 * 100.0 = 1000.0, while OGDC has no price
    // and falls back to its average cost, 4 * 120.25 = 481.0.
    bridge.generate_signal("hbl", closes({100.0}));

    const StrategyContext ctx = bridge.build_context();
    EXPECT_EQ(ctx.dump(),
              R"({"current_prices":{"HBL":100.0},"positions":[)"
              R"({"symbol":"HBL","qty":10,"avg_cost":95.5,"market_value":1000.0,"current_price":100.0},)"
              R"({"symbol":"OGDC","qty":4,"avg_cost":120.25,"market_value":481.0,"current_price":120.25},)"
              R"({"symbol":"PSO","qty":2,"avg_cost":0.0,"market_value":0.0,"current_price":0.0}],)"
              R"("portfolio_summary":{"cash":5000.0,"equity":6500.0,"unrealized_pnl":12.0,"realized_pnl":-3.0,)"
              R"("last_updated":"2025-10-20T10:15:00+05:00"},"trades":[{"id":1,"symbol":"HBL"}]})");
    // The bridge asks for at most 100 trades.
    EXPECT_EQ(portfolio->last_limit, 100);

    // Given prices are used for valuing positions too.
    const StrategyContext priced = bridge.build_context(Json{{"OGDC", 130.0}});
    // The given map replaces the recorded prices and is not merged with them: HBL is absent from
    // it and drops back to its average cost of 95.5, while OGDC is valued at 4 * 130.0 = 520.0.
    EXPECT_EQ(priced["positions"][0]["current_price"], 95.5);
    EXPECT_EQ(priced["positions"][1]["market_value"], 520.0);
}

// The context is filled in the order summary, positions, trades, and a failure keeps the parts
// already done. A failing summary leaves all three empty, failing trades keep the summary and one
// position, and a text quantity keeps the summary alone. Positions given as a map are ignored
// without a warning, and the trades still follow.
TEST(StrategyBridge, ContextKeepsWhatWasBuiltBeforeAPortfolioFailure) {
    struct Case {
        const char* name;
        std::function<void(FakePortfolio&)> setup;
        bool summary_filled;
        std::size_t positions;
        const char* warning;
    };
    const std::vector<Case> cases{
        {"summary fails", [](FakePortfolio& p) { p.fail_summary = true; }, false, 0,
         "[StrategyBridge] Warning: Could not build context: store locked"},
        {"trades fail", [](FakePortfolio& p) { p.fail_trades = true; }, true, 1,
         "[StrategyBridge] Warning: Could not build context: trades table missing"},
        {"qty is text",
         [](FakePortfolio& p) { p.summary.positions = Json::array({{{"symbol", "HBL"}, {"qty", "ten"}}}); }, true,
         0, "[StrategyBridge] Warning: Could not build context: unsupported operand type(s) for *: 'float' and 'str'"},
        {"positions is a map", [](FakePortfolio& p) { p.summary.positions = Json{{"HBL", 10}}; }, true, 0, nullptr},
        {"no last update", [](FakePortfolio& p) { p.summary.last_updated.reset(); }, true, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto portfolio = std::make_shared<FakePortfolio>();
        portfolio->summary.cash = 10.0;
        portfolio->summary.last_updated = core::DateTime::from_iso("2025-01-02T03:04:05");
        portfolio->summary.positions = Json::array({{{"symbol", "HBL"}, {"qty", 1}, {"avg_cost", 2.0}}});
        portfolio->trades = Json::array({1, 2});
        // Runs after the common values are set, so a case only has to change what makes it
        // different.
        c.setup(*portfolio);
        StrategyBridge bridge(recorder(), portfolio);
        LogCapture capture;
        const StrategyContext ctx = bridge.build_context();
        EXPECT_EQ(ctx["portfolio_summary"].empty(), !c.summary_filled);
        if (c.summary_filled) {
            EXPECT_EQ(ctx["portfolio_summary"]["cash"], 10.0);
            // A missing update time stays in the summary as null; the key is not dropped.
            EXPECT_EQ(ctx["portfolio_summary"]["last_updated"],
                      portfolio->summary.last_updated ? Json("2025-01-02T03:04:05") : Json(nullptr));
        }
        EXPECT_EQ(ctx["positions"].size(), c.positions);
        // A null warning marks a case that must finish building, with the trades present and
        // nothing logged.
        if (c.warning) {
            EXPECT_TRUE(ctx["trades"].empty());
            EXPECT_EQ(capture.texts_of("log_line"), std::vector<std::string>{c.warning});
        } else {
            EXPECT_EQ(ctx["trades"], Json::array({1, 2}));
            EXPECT_TRUE(capture.texts_of("log_line").empty());
        }
    }
}

TEST(StrategyBridge, PollingContextComesFromThePortfolioService) {
    auto portfolio = std::make_shared<FakePortfolio>();
    portfolio->summary.cash = 777.0;
    auto user = recorder();
    StrategyBridge bridge(user);
    // Set after construction and before the first signal, which is early enough: the context is
    // built when on_data runs.
    bridge.set_portfolio_service(portfolio);
    bridge.generate_signal("HBL", closes({1.0}));
    ASSERT_EQ(user->contexts.size(), 1U);
    EXPECT_EQ(user->contexts[0]["portfolio_summary"]["cash"], 777.0);
}

// Calls on_data on the bridge directly. It runs the user strategy at once, even though OGDC is
// declared and absent, so the waiting rule of generate_signal does not apply on this path.
TEST(StrategyBridge, BarCloseRoadIsForwardedToTheUserStrategy) {
    auto user = recorder(std::vector<std::string>{"HBL", "OGDC"});
    user->react = [](Recorder& r, const SymbolTables& data) {
        for (const auto& entry : data) r.place_order(entry.first, "BUY", 5);
    };
    StrategyBridge bridge(user);
    const Table bars{{"timestamp", Column::ints({1, 2})},
                     {"open", Column::reals({9.0, 10.0})},
                     {"close", Column::reals({10.0, 10.5})}};
    bridge.on_data(SymbolTables{{"hbl", bars}});
    ASSERT_EQ(user->calls.size(), 1U);
    EXPECT_EQ(user->calls[0].symbols(), std::vector<std::string>{"hbl"});
    EXPECT_TRUE(user->calls[0].at("hbl").equals(bars));  // handed on as given
    // The table keeps its key hbl, but the recorded price is stored under HBL, taken from the last
    // close, 10.5.
    EXPECT_EQ(user->contexts[0]["current_prices"], (Json{{"HBL", 10.5}}));
    EXPECT_EQ(bridge.get_orders(), (std::vector<StrategyOrder>{{"hbl", "BUY", 5}}));
    // Clearing through the bridge empties the user strategy's own order list, which is the one
    // get_orders reads.
    bridge.clear_orders();
    EXPECT_TRUE(user->get_orders().empty());
    EXPECT_TRUE(bridge.get_orders().empty());
}

}  // namespace
}  // namespace norvik::strategy_bridge
