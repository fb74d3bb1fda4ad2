// A strategy order the engine refuses on the bar-close road: one console
// line per order and bar, and the rejection in the system stream.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/utils/logger.hpp"
#include "trader_core/execution/bar_stream_engine_fixture.hpp"

namespace {

using norvik::core::json::Json;
using norvik::testing::bar_stream::BarStreamEngineTest;
using norvik::testing::bar_stream::RepeatedOrders;
using norvik::utils::logger::LogCapture;
using ::testing::EndsWith;
using ::testing::StartsWith;

using BarCloseRefusal = BarStreamEngineTest;

std::vector<std::string> refusal_lines(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& text : capture.texts())
        if (text.starts_with("❌ [strategy_bar_close]")) out.push_back(text);
    return out;
}

TEST_F(BarCloseRefusal, EveryRefusedOrderIsReportedAtEveryBar) {
    config->initial_cash = 50.0;  // not one share at about 100
    auto strategy = std::make_shared<RepeatedOrders>();
    strategy->orders = {
        {.symbol = "HBL", .side = "BUY", .quantity = 584},
        {.symbol = "hbl", .side = "sell"},  // no quantity
        {.symbol = "ABC", .side = "BUY", .quantity = 1},  // no price for ABC
    };
    auto engine = make(strategy);
    route_bar_closes(engine);
    LogCapture capture;
    // Three bars of HBL close (at minutes 16, 31 and 46).
    for (const int minute : {0, 16, 31, 46}) push_tick("HBL", 100.0 + minute / 10.0, minute);
    ASSERT_EQ(strategy->steps, 3);

    const std::vector<std::string> lines = refusal_lines(capture);
    ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(capture.texts());
    for (std::size_t bar = 0; bar < 3; ++bar) {
        EXPECT_THAT(lines[3 * bar], StartsWith("❌ [strategy_bar_close] BUY 584 HBL refused: Insufficient cash: need "));
        EXPECT_THAT(lines[3 * bar], EndsWith(", have 50.00"));
        EXPECT_EQ(lines[3 * bar + 1], "❌ [strategy_bar_close] SELL 0 HBL refused: Invalid quantity: 0. Must be > 0");
        EXPECT_EQ(lines[3 * bar + 2],
                  "❌ [strategy_bar_close] BUY 1 ABC refused: Unable to determine execution price for ABC");
    }
    EXPECT_EQ(engine->portfolio()->trade_count(), 0);

    // The same refusals reach the system stream, one record each.
    std::vector<Json> rejections;
    for (const Json& event : system_events())
        if (event["event"] == "order_rejected") rejections.push_back(event);
    ASSERT_EQ(rejections.size(), 9u);
    for (std::size_t i = 0; i < rejections.size(); ++i) {
        EXPECT_EQ(rejections[i]["level"], "warning");
        // The record's message is the line's refusal text.
        const std::string text = lines[i].substr(lines[i].find(" refused: ") + 10);
        EXPECT_EQ(rejections[i]["message"], text);
    }
    EXPECT_EQ(rejections[0]["context"], (Json{{"symbol", "HBL"}, {"side", "BUY"}}));
    EXPECT_EQ(rejections[1]["context"], (Json{{"symbol", "HBL"}, {"side", "SELL"}}));
    EXPECT_EQ(rejections[2]["context"], (Json{{"symbol", "ABC"}, {"side", "BUY"}}));
}

TEST_F(BarCloseRefusal, AFillPrintsNoLineAndTheLinesStartWhenTheCashRunsOut) {
    config->initial_cash = 250.0;  // two shares at about 100, then nothing
    auto strategy = std::make_shared<RepeatedOrders>();
    strategy->orders = {{.symbol = "HBL", .side = "BUY", .quantity = 2}};
    auto engine = make(strategy);
    route_bar_closes(engine);
    LogCapture capture;
    push_tick("HBL", 100.0, 0);
    push_tick("HBL", 100.0, 16);  // the first bar: two shares fill
    EXPECT_TRUE(refusal_lines(capture).empty()) << ::testing::PrintToString(capture.texts());
    ASSERT_EQ(engine->portfolio()->get_position("HBL")->quantity, 2.0);
    push_tick("HBL", 100.0, 31);  // the second bar: the cash left buys nothing
    const std::vector<std::string> lines = refusal_lines(capture);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(capture.texts());
    EXPECT_THAT(lines[0], StartsWith("❌ [strategy_bar_close] BUY 2 HBL refused: Insufficient cash: need "));
}

// A library's own call of execute_order keeps its answer to itself.
TEST_F(BarCloseRefusal, ADirectOrderPrintsNothing) {
    config->initial_cash = 50.0;
    auto engine = make();
    LogCapture capture;
    const Json result = engine->execute_order("HBL", "BUY", 584, {.price = 100.0, .source = "library"});
    EXPECT_EQ(result["success"], false);
    EXPECT_TRUE(capture.texts().empty()) << ::testing::PrintToString(capture.texts());
    for (const Json& event : system_events()) EXPECT_NE(event["event"], "order_rejected");
}

}  // namespace
