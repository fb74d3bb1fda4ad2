// The tick record and its compact-payload factory.

#include <sstream>

#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"
#include "pulse_client_support.hpp"

namespace norvik::data::pulse_client::test {
namespace {

using core::json::parse;

// Checks how TickData::from_websocket turns parsed JSON into a tick, and how a tick prints and
// compares. The tests share a host zone pinned five hours ahead of UTC and a manual clock, because
// timestamps come out as naive local time. Good payloads are checked by the fields they produce,
// bad ones by the kind of error thrown.
class TickRecordTest : public ::testing::Test {
protected:
    ScopedTz tz{kHostZone};
    // The extra 250 ms shows that a timestamp taken from the clock keeps its microseconds.
    core::ManualClock clock{core::DateTime::from_unix_micros(kStartMicros + 250'000)};
};

TEST_F(TickRecordTest, MissingTickOrMembersTakeTheDefaultsAndTheClocksLocalTime) {
    // No tick at all, unrelated members only, and an empty tick must all give the same record.
    for (const char* data : {"{}", R"({"type": "tick", "other": 5})", R"({"tick": {}})"}) {
        SCOPED_TRACE(data);
        const TickData tick = TickData::from_websocket(parse(data), clock);
        const TickData expected{
            .symbol = "",
            .price = 0.0,
            .change = 0.0,
            .change_percent = 0.0,
            .volume = 0,
            .trades = 0,
            .high = 0.0,
            .low = 0.0,
            .bid = 0.0,
            .ask = 0.0,
            .bid_volume = 0,
            .ask_volume = 0,
            .timestamp = local_at(5, 0, 0, 250'000),
            .market_state = "UNKNOWN",
        };
        EXPECT_EQ(tick, expected) << tick;
    }
}

TEST_F(TickRecordTest, ShortKeysFillEveryField) {
    const TickData tick = TickData::from_websocket(
        parse(R"({"tick": {"s": "ogdc", "c": "101.5", "ch": 1.5, "pch": 0.0125, "v": 12.9, "tr": "12",
                  "h": 102, "l": " 99.5 ", "bp": 101.4, "ap": 101.6, "bv": 300, "av": true,
                  "t": 1704085200500, "st": "OPEN"}})"),
        clock);
    EXPECT_EQ(tick.symbol, "ogdc");  // case kept
    EXPECT_DOUBLE_EQ(tick.price, 101.5);
    EXPECT_DOUBLE_EQ(tick.change, 1.5);
    // The payload holds a fraction and the record a percentage: 0.0125 becomes 1.25.
    EXPECT_DOUBLE_EQ(tick.change_percent, 1.25);
    // A fractional number is cut, not rounded: 12.9 gives 12.
    EXPECT_EQ(tick.volume, 12);
    EXPECT_EQ(tick.trades, 12);
    EXPECT_DOUBLE_EQ(tick.high, 102.0);
    // Blanks around a number in text are ignored.
    EXPECT_DOUBLE_EQ(tick.low, 99.5);
    EXPECT_DOUBLE_EQ(tick.bid, 101.4);
    EXPECT_DOUBLE_EQ(tick.ask, 101.6);
    EXPECT_EQ(tick.bid_volume, 300);
    // A JSON true counts as 1 in an integer field.
    EXPECT_EQ(tick.ask_volume, 1);
    // 2024-01-01T05:00:00.5Z is 10:00:00.5 on the host's +05:00 wall clock.
    EXPECT_EQ(tick.timestamp, local_at(10, 0, 0, 500'000));
    EXPECT_TRUE(tick.timestamp.is_naive());
    EXPECT_EQ(tick.market_state, "OPEN");
}

TEST_F(TickRecordTest, WholeSecondsInMillisecondsHaveNoFraction) {
    const TickData tick = TickData::from_websocket(parse(R"({"tick": {"t": 1704085200000}})"), clock);
    EXPECT_EQ(tick.timestamp, local_at(10, 0, 0));
    EXPECT_EQ(tick.timestamp.microsecond(), 0);
}

TEST_F(TickRecordTest, UnconvertibleValuesFailWithTheirKind) {
    struct Case {
        const char* data;
        const char* kind;
    };
    // Text for an integer field must be a whole number, so "12.5" fails although the bare number
    // 12.9 is accepted. An explicit null is a TypeError, whereas an absent member takes its
    // default. The time must be a number, and 1e300 has the right type but lies out of range,
    // hence ValueError.
    const Case cases[] = {
        {R"({"tick": {"v": "12.5"}})", "ValueError"},
        {R"({"tick": {"c": "abc"}})", "ValueError"},
        {R"({"tick": {"c": null}})", "TypeError"},
        {R"({"tick": {"tr": [1]}})", "TypeError"},
        {R"({"tick": {"t": "1704085200000"}})", "TypeError"},
        {R"({"tick": {"t": 1e300}})", "ValueError"},
        {R"({"tick": {"s": null}})", "TypeError"},
        {R"({"tick": {"st": 5}})", "TypeError"},
        {R"({"tick": [1, 2]})", "TypeError"},
        {R"([1, 2])", "TypeError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        try {
            (void)TickData::from_websocket(parse(c.data), clock);
            // Reached only when the bad payload was accepted; it records a failure without
            // throwing, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const norvik::Error& e) {
            // Compares the characters of the two C strings, not their addresses.
            EXPECT_STREQ(e.kind(), c.kind) << e.what();
        }
    }
}

TEST_F(TickRecordTest, ReprListsEveryFieldByNameAndEqualityComparesAll) {
    TickData tick{
        .symbol = "OGDC",
        .price = 101.5,
        .change = 0.0,
        .change_percent = -0.25,
        .volume = 1200,
        .trades = 3,
        .high = 102.0,
        .low = 99.0,
        .bid = 101.45,
        .ask = 101.55,
        .bid_volume = 10,
        .ask_volume = 20,
        .timestamp = local_at(10, 0, 0, 500'000),
        .market_state = "OPEN",
    };
    std::ostringstream os;
    os << tick;
    EXPECT_EQ(os.str(),
              "TickData(symbol='OGDC', price=101.5, change=0.0, change_percent=-0.25, volume=1200, trades=3, "
              "high=102.0, low=99.0, bid=101.45, ask=101.55, bid_volume=10, ask_volume=20, "
              "timestamp=2024-01-01T10:00:00.500000, market_state='OPEN')");
    TickData other = tick;
    EXPECT_EQ(other, tick);
    // One differing field is enough to make two otherwise equal ticks unequal.
    other.ask_volume = 21;
    EXPECT_NE(other, tick);
}

}  // namespace
}  // namespace norvik::data::pulse_client::test
