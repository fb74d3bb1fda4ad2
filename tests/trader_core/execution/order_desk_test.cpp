// The order desk over the engine's records, without an engine: a real
// SQLite store, a data service that offers nothing (prices come with the
// order or the signal) and a recorder on the bus.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/engine_bus.hpp"
#include "norvik/trader_core/execution/engine/engine_state.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "support/engine_options_builder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::EngineOptionsBuilder;
using norvik::testing::EngineRecords;
using norvik::testing::TempDir;

class Recorder : public ce::EngineReporter {
public:
    std::vector<ce::OrderFilled> filled;
    std::vector<ce::OrderRejected> rejected;
    void on(const ce::OrderFilled& event) override { filled.push_back(event); }
    void on(const ce::OrderRejected& event) override { rejected.push_back(event); }
};

class OrderDeskTest : public ::testing::Test {
protected:
    TempDir dir;
    EngineOptionsBuilder builder{dir.path()};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    // The records of `builder`'s settings, the recorder on their bus.
    std::unique_ptr<EngineRecords> records() {
        auto out = builder.records();
        out->services.reports.bus.subscribe(recorder);
        return out;
    }
    static ce::ExecuteOptions at_price(double price) {
        ce::ExecuteOptions o;
        o.price = price;
        o.execution_timestamp = DateTime::from_unix_micros(1'735'700'000'000'000);
        o.source = "test";
        return o;
    }
    static ce::SignalSnapshot buy_signal(double price, std::int64_t shares) {
        ce::SignalSnapshot snapshot;
        snapshot.symbol = "ABC";
        snapshot.side = "BUY";
        snapshot.strategy_signal = "BUY";
        snapshot.bias = "BUY";
        snapshot.generated_at = DateTime::from_unix_micros(1'735'700'000'000'000);
        snapshot.signal_price = price;
        snapshot.target_qty = shares;
        return snapshot;
    }
};

TEST_F(OrderDeskTest, AFilledMarketOrderIsRecordedPublishedAndMarksTheAccountDirty) {
    builder.config([](ce::EngineConfig& c) {
        c.slippage_bps = 10.0;
        c.commission_pct_notional = 0.0015;
    });
    auto r = records();
    const double cash_before = r->services.portfolio->get_summary().cash;

    const ce::ExecutionResult result = r->desk.execute_order("abc", "buy", 100, at_price(50.0));

    // A buy pays the slippage: 10 bps above the reference price.
    const double price = 50.0 * (1.0 + 10.0 / 10000.0);
    const double commission = 100 * price * 0.0015;
    ASSERT_EQ(result["success"], true) << result.dump();
    EXPECT_DOUBLE_EQ(result["execution_price"].get<double>(), price);
    EXPECT_DOUBLE_EQ(result["commission"].get<double>(), commission);
    EXPECT_EQ(result["trade"]["symbol"], "ABC");
    EXPECT_EQ(result["trade"]["source"], "test");
    EXPECT_DOUBLE_EQ(result["trade"]["price_raw"].get<double>(), 50.0);

    const auto position = r->services.portfolio->get_position("ABC");
    ASSERT_TRUE(position);
    EXPECT_EQ(position->quantity, 100.0);
    EXPECT_NEAR(r->services.portfolio->get_summary().cash, cash_before - 100 * price - commission, 1e-6);
    EXPECT_TRUE(r->services.account_dirty.load());
    EXPECT_EQ(r->state.last_seen_price.get("ABC"), price);

    ASSERT_EQ(recorder->filled.size(), 1u);
    const ce::OrderFilled& fill = recorder->filled[0];
    EXPECT_EQ(fill.origin, ce::OrderFilled::Origin::market_order);
    EXPECT_EQ(fill.source, "test");
    EXPECT_EQ(fill.side, "BUY");
    EXPECT_EQ(fill.quantity, 100.0);
    EXPECT_DOUBLE_EQ(fill.cash_before, cash_before);
    EXPECT_EQ(fill.position_before, 0.0);
    EXPECT_EQ(fill.trade_id, 1);
    EXPECT_TRUE(recorder->rejected.empty());
}

// Orders the cash cannot pay for: a market order not even one lot of which
// is within reach is refused with the figures; a signal gets its note. No
// trade reaches the store, no fill is published, the account stays clean.
TEST_F(OrderDeskTest, AnOrderTheCashCannotPayIsRefusedWithoutATrade) {
    builder.config([](ce::EngineConfig& c) {
        c.initial_cash = 1000.0;
        c.min_lot = 100;
        c.commission_pct_notional = 0.0;
    });
    {
        SCOPED_TRACE("market order");
        auto r = records();
        const ce::ExecutionResult result = r->desk.execute_order("ABC", "BUY", 1, at_price(2000.0));
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["error"], "Insufficient cash: need 2000.00, have 1000.00");
        EXPECT_EQ(result["quantity"], 0);
        EXPECT_FALSE(r->services.portfolio->get_position("ABC"));
        EXPECT_FALSE(r->services.account_dirty.load());
    }
    {
        SCOPED_TRACE("signal");
        builder.bot_id("signal");
        auto r = records();
        ce::SignalSnapshot snapshot = buy_signal(50.0, 100);
        std::map<std::string, double> positions;
        double cash = 0.0;
        const ce::SignalExecutionResult out =
            r->desk.execute_signal(snapshot, Json::object(), snapshot.generated_at, positions, cash);
        EXPECT_EQ(out.summary["note"], "insufficient_cash");
        EXPECT_FALSE(out.trade);
        EXPECT_FALSE(snapshot.executed_at);
        EXPECT_FALSE(r->services.portfolio->get_position("ABC"));
    }
    EXPECT_TRUE(recorder->filled.empty());
}

// Quantities come in whole lots of min_lot, rounded down: a position's size,
// a market buy shrunk to the cash, a signal's requested shares.
TEST_F(OrderDeskTest, QuantitiesAreWholeLotsRoundedDown) {
    builder.config([](ce::EngineConfig& c) {
        c.initial_cash = 50000.0;
        c.min_lot = 100;
        c.position_notional = 100000.0;
        c.commission_pct_notional = 0.0015;
    });
    auto r = records();

    // 100,000 / 330 is 303.03 shares: three lots.
    EXPECT_EQ(r->desk.position_size_for(330.0), 300);

    // At 100 with 0.15 % fees, 499 shares cost 49,974.85 and 500 cost
    // 50,075: 499 are within reach of 50,000, four whole lots.
    const ce::ExecutionResult bought = r->desk.execute_order("ABC", "BUY", 1000, at_price(100.0));
    ASSERT_EQ(bought["success"], true) << bought.dump();
    EXPECT_EQ(bought["quantity"], 400.0);
    EXPECT_EQ(r->services.portfolio->get_position("ABC")->quantity, 400.0);

    // A signal for 250 shares with the cash to spare fills two lots.
    ce::SignalSnapshot snapshot = buy_signal(10.0, 250);
    std::map<std::string, double> positions{{"ABC", 400.0}};
    double cash = r->services.portfolio->get_summary().cash;
    const ce::SignalExecutionResult out =
        r->desk.execute_signal(snapshot, Json::object(), snapshot.generated_at, positions, cash);
    ASSERT_TRUE(out.trade) << out.summary.dump();
    EXPECT_EQ(out.summary["executed_qty"], 200);
    EXPECT_EQ(positions["ABC"], 600.0);
    ASSERT_EQ(recorder->filled.size(), 2u);
    EXPECT_EQ(recorder->filled[1].origin, ce::OrderFilled::Origin::signal);
    EXPECT_EQ(recorder->filled[1].position_after, 600.0);
}

}  // namespace
