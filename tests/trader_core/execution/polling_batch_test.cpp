// A polling cycle's batch summary, its published record and the execution
// decision, as pure functions.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/trader_core/execution/polling/batch.hpp"

namespace {

namespace pb = norvik::trader_core::execution::polling::batch;
using norvik::core::DateTime;
using norvik::core::json::Json;
using pb::Side;

// One 45-minute UTC window serves the whole suite; the published-record test checks both ends as
// text.
const DateTime kStart = DateTime::utc(2025, 3, 3, 4, 0), kEnd = DateTime::utc(2025, 3, 3, 4, 45);

// Collects the keys in the order the record iterates them. Comparing the result with a list
// therefore checks the order as well as the set of keys, and the expected lists are not
// alphabetical, so a JSON type that sorted its keys would fail.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(BatchSummary, MeasuresVwapAndBiasAgainstThePreviousCycle) {
    struct Case {
        std::vector<double> prices, volumes;
        // The reference for the change: a previous VWAP of 12.5 against 10.75 gives (10.75 - 12.5)
        // / 12.5, or -14 %. Without one, or with zero, the change runs from the first price to the
        // last: 10 to 11 is +10 %.
        std::optional<double> previous_vwap;
        // In percent, the same unit as delta_pct. A bias needs a change strictly beyond it in
        // either direction.
        double threshold;
        // The VWAP weights each price by its volume: (10 * 100 + 11 * 300) / 400 = 10.75.
        double vwap, delta_pct, total_volume;
        std::optional<Side> bias;
    } cases[] = {
        {{10.0, 11.0}, {100, 300}, std::nullopt, 0.1, 10.75, 10.0, 400.0, Side::buy},  // first to last price
        {{10.0, 11.0}, {100, 300}, 10.75, 0.1, 10.75, 0.0, 400.0, std::nullopt},       // against the last VWAP
        {{10.0, 11.0}, {100, 300}, 12.5, 0.1, 10.75, -14.0, 400.0, Side::sell},
        {{10.0, 11.0}, {100, 300}, 0.0, 0.1, 10.75, 10.0, 400.0, Side::buy},  // a zero VWAP is no reference
        {{10.0, 12.0}, {0, 0}, std::nullopt, 0.1, 12.0, 20.0, 0.0, Side::buy},  // no volume: the last price
        {{0.0, 5.0}, {1, 1}, std::nullopt, 0.1, 2.5, 0.0, 2.0, std::nullopt},   // a zero first price: no change
        // A change exactly at the threshold is neutral, both ways.
        {{10.0, 11.0}, {1, 1}, std::nullopt, 10.0, 10.5, 10.0, 2.0, std::nullopt},
        {{10.0, 9.0}, {1, 1}, std::nullopt, 10.0, 9.5, -10.0, 2.0, std::nullopt},
    };
    for (const Case& c : cases) {
        const pb::BatchSummary s =
            pb::summarize("ABC", {c.prices, c.volumes}, kStart, kEnd, c.previous_vwap, c.threshold);
        const std::string label = std::to_string(c.prices.front()) + "->" + std::to_string(c.prices.back());
        EXPECT_EQ(s.status, pb::BatchStatus::ok) << label;
        // Stops the test here if the VWAP is absent, since the next line dereferences it.
        ASSERT_TRUE(s.vwap) << label;
        EXPECT_DOUBLE_EQ(*s.vwap, c.vwap) << label;
        // The percentage comes out of floating-point division, so it is compared with a tolerance.
        EXPECT_NEAR(s.delta_pct, c.delta_pct, 1e-9) << label;
        EXPECT_EQ(s.total_volume, c.total_volume) << label;
        EXPECT_EQ(s.bias, c.bias) << label;
        EXPECT_EQ(s.trades, static_cast<std::int64_t>(c.prices.size())) << label;
        EXPECT_EQ(s.first_price, c.prices.front()) << label;
        EXPECT_EQ(s.last_price, c.prices.back()) << label;
    }
    // A previous VWAP of 10 is passed on purpose: a window without trades must not carry it over
    // as its own.
    const pb::BatchSummary none = pb::summarize("ABC", {}, kStart, kEnd, 10.0, 0.1);
    EXPECT_EQ(none.status, pb::BatchStatus::no_trades);
    EXPECT_FALSE(none.vwap);
    EXPECT_FALSE(none.first_price);
}

TEST(BatchSummary, PublishedRecordKeepsItsKeysInOrder) {
    // The order shared by records without a first price. last_price stays in the list even when
    // its value is null, whereas first_price is a key only once there were trades, and then comes
    // last.
    const std::vector<std::string> common = {"symbol", "window_start", "window_end", "status", "bias", "delta_pct",
                                             "total_volume", "trades", "vwap", "strategy_signal", "execution_side",
                                             "executed_qty", "execution_price", "note", "last_price"};
    std::vector<std::string> with_trades = common;
    with_trades.push_back("first_price");
    // An error puts its note straight after the status; the other keys keep their relative order.
    const std::vector<std::string> error_order = {"symbol", "window_start", "window_end", "status", "note", "bias",
                                                  "delta_pct", "total_volume", "trades", "vwap", "strategy_signal",
                                                  "execution_side", "executed_qty", "execution_price", "last_price"};
    const std::vector<double> prices{10.0, 11.0}, volumes{100, 300};
    pb::BatchSummary traded = pb::summarize("ABC", {prices, volumes}, kStart, kEnd, std::nullopt, 0.1);
    // Set against the BUY bias, so that a record mixing up the two fields would show.
    traded.execution_side = Side::sell;
    struct Case {
        pb::BatchSummary summary;
        const char* status;
        const char* note;
        // A reference to one of the lists above, which must outlive the table.
        const std::vector<std::string>& keys;
    } cases[] = {
        {traded, "ok", "", with_trades},
        {pb::summarize("ABC", {}, kStart, kEnd, std::nullopt, 0.1), "no_trades", "", common},
        {pb::empty_batch("ABC", kStart, kEnd), "no_data", "no trades in window", common},
        {pb::error_batch("ABC", kStart, kEnd, "boom"), "error", "boom", error_order},
    };
    for (const Case& c : cases) {
        const Json record = pb::to_json(c.summary);
        EXPECT_EQ(keys_of(record), c.keys) << c.status;
        EXPECT_EQ(record["status"], c.status);
        EXPECT_EQ(record["note"], c.note) << c.status;
        EXPECT_EQ(record["window_start"], "2025-03-03T04:00:00+00:00") << c.status;
        EXPECT_EQ(record["window_end"], "2025-03-03T04:45:00+00:00") << c.status;
    }
    const Json published = pb::to_json(traded);
    EXPECT_EQ(published["bias"], "BUY");
    EXPECT_EQ(published["execution_side"], "SELL");
    EXPECT_EQ(published["strategy_signal"], "HOLD");
    EXPECT_EQ(published["vwap"], 10.75);
    // Type checks of their own, because a JSON number compares equal by value whether it is stored
    // as an integer or a float.
    EXPECT_TRUE(published["trades"].is_number_integer());
    EXPECT_TRUE(published["executed_qty"].is_number_integer());
    EXPECT_TRUE(published["delta_pct"].is_number_float());
    // Setting a side alone gives no price; an absent one is published as null, not as zero.
    EXPECT_TRUE(published["execution_price"].is_null());
    const Json empty = pb::to_json(pb::empty_batch("ABC", kStart, kEnd));
    // A missing side reads NEUTRAL as a bias but HOLD as an execution side.
    EXPECT_EQ(empty["bias"], "NEUTRAL");
    EXPECT_EQ(empty["execution_side"], "HOLD");
    EXPECT_TRUE(empty["total_volume"].is_number_float());
    EXPECT_TRUE(empty["vwap"].is_null());
    EXPECT_TRUE(empty["last_price"].is_null());
}

// Volume is judged first, then the bias; the strategy's signal picks the side only when the bias
// is neutral.
TEST(ExecutionDecision, BiasDecidesUnlessNeutral) {
    // Comparisons with NaN are false, so a plain "volume <= 0" test would let it through as
    // tradable; the last row expects it to count as zero volume.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<Side> bias;
        double volume;
        // Matched exactly, case included: "buy" starts no trade under a neutral bias, and against
        // a sell bias it is quoted in the note as an overridden signal, as is an empty one.
        const char* signal;
        std::optional<Side> side;
        const char* note;
    } cases[] = {
        {std::nullopt, 1, "BUY", Side::buy, "strategy-driven trade"},
        {std::nullopt, 1, "SELL", Side::sell, "strategy-driven trade"},
        {std::nullopt, 1, "HOLD", std::nullopt, "neutral bias"},
        {std::nullopt, 1, "buy", std::nullopt, "neutral bias"},
        {Side::buy, 1, "BUY", Side::buy, "bias aligned with strategy"},
        {Side::buy, 1, "SELL", Side::buy, "bias overrode strategy (SELL)"},
        {Side::buy, 1, "HOLD", Side::buy, "bias-driven trade"},
        {Side::sell, 1, "BUY", Side::sell, "bias overrode strategy (BUY)"},
        {Side::sell, 1, "SELL", Side::sell, "bias aligned with strategy"},
        {Side::sell, 1, "HOLD", Side::sell, "bias-driven trade"},
        {Side::sell, 1, "buy", Side::sell, "bias overrode strategy (buy)"},
        {Side::sell, 1, "", Side::sell, "bias overrode strategy ()"},
        {Side::buy, 0, "BUY", std::nullopt, "zero volume"},
        {std::nullopt, -5, "BUY", std::nullopt, "zero volume"},
        {Side::buy, nan, "BUY", std::nullopt, "zero volume"},
    };
    for (const Case& c : cases) {
        const pb::Decision d = pb::decide_execution(c.bias, c.volume, c.signal);
        EXPECT_EQ(d.side, c.side) << pb::bias_text(c.bias) << "/" << c.signal << "/" << c.volume;
        EXPECT_EQ(d.note, c.note) << pb::bias_text(c.bias) << "/" << c.signal << "/" << c.volume;
    }
}

}  // namespace
