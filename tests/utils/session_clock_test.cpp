/*
 * Pins the trading phases that PSXSessionClock reports for one week in January 2025, along with
 * the start delay, the next opening and the handling of time zones. The day helpers build naive
 * moments, which the clock reads as exchange time, while pkt builds the expected aware results.
 * Moments are passed explicitly except where a manual clock is installed as the default and the
 * queries are called without one. The last test repeats a few answers with the time zone database
 * hidden, so both zone sources must agree.
 */
#include "norvik/utils/session_clock.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"

namespace norvik::utils::session_clock {
namespace {

using core::DateTime;
using core::TimeZone;
using Clock = PSXSessionClock;

// 2025-01-06 is a Monday; the 10th a Friday, the 11th and 12th the weekend.
DateTime mon(int h, int m, int s = 0, int us = 0) { return DateTime::naive(2025, 1, 6, h, m, s, us); }
DateTime tue(int h, int m, int s = 0, int us = 0) { return DateTime::naive(2025, 1, 7, h, m, s, us); }
DateTime thu(int h, int m, int s = 0) { return DateTime::naive(2025, 1, 9, h, m, s); }
DateTime fri(int h, int m, int s = 0, int us = 0) { return DateTime::naive(2025, 1, 10, h, m, s, us); }
DateTime sat(int h, int m) { return DateTime::naive(2025, 1, 11, h, m); }
DateTime sun(int h, int m) { return DateTime::naive(2025, 1, 12, h, m); }

// An aware moment at the exchange: the offset is attached to the given wall clock without shifting
// it, so 9:30 stays 9:30 and gains +05:00.
DateTime pkt(int y, int mo, int d, int h, int mi) {
    return DateTime::naive(y, mo, d, h, mi).with_offset(std::chrono::hours(5));
}

TEST(PSXSessionClock, StatusAtTheBoundaries) {
    struct Case {
        DateTime t;
        const char* status;
    };
    // The pairs fix each phase as start included, end excluded: Monday to Thursday open from 9:30
    // to 15:30, Friday from 9:17 to 12:00 and from 14:15 to 16:30. The Friday break is "closed",
    // not "post_market".
    const Case cases[] = {
        {mon(9, 29, 59, 999999), "pre_market"}, {mon(9, 30), "open"},
        {mon(15, 29, 59, 999999), "open"},      {mon(15, 30), "post_market"},
        {fri(9, 16, 59), "pre_market"},         {fri(9, 17), "open"},
        {fri(11, 59, 59), "open"},              {fri(12, 0), "closed"},
        {fri(14, 14, 59), "closed"},            {fri(14, 15), "open"},
        {fri(16, 29, 59), "open"},              {fri(16, 30), "post_market"},
        {sat(11, 0), "weekend"},                {sun(0, 0), "weekend"},
        {thu(15, 45), "post_market"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t.isoformat());
        EXPECT_EQ(Clock::get_trading_status(c.t), c.status);
        const std::string status = c.status;
        // Each predicate must agree with the status text, so at most one of the four holds; during
        // the Friday break none does.
        EXPECT_EQ(Clock::is_market_open(c.t), status == "open");
        EXPECT_EQ(Clock::is_pre_market(c.t), status == "pre_market");
        EXPECT_EQ(Clock::is_post_market(c.t), status == "post_market");
        EXPECT_EQ(Clock::is_weekend(c.t), status == "weekend");
    }
}

TEST(PSXSessionClock, WeekendIsNeverOpenPaperTradableOrStartable) {
    // Both outer edges of the weekend, plus hours that would fall inside a session on a weekday.
    for (DateTime t : {sat(0, 0), sat(10, 0), sun(12, 0), sun(23, 59)}) {
        EXPECT_TRUE(Clock::is_weekend(t));
        EXPECT_FALSE(Clock::is_market_open(t));
        EXPECT_FALSE(Clock::can_paper_trade(t));
        EXPECT_FALSE(Clock::is_pre_market(t));
        EXPECT_FALSE(Clock::is_post_market(t));
        EXPECT_FALSE(Clock::can_start_trading(t));
    }
}

TEST(PSXSessionClock, CanStartTradingAfterTheDataDelay) {
    struct Case {
        DateTime t;
        bool expected;
    };
    // Starting is allowed 15 minutes after the opening: 9:30 becomes 9:45, and 9:17 on Friday
    // becomes 9:32. The Friday afternoon session adds no second delay, so 14:15 is accepted at
    // once.
    const Case cases[] = {
        {tue(9, 44, 59), false}, {tue(9, 45), true},     {tue(15, 29, 59), true},
        {tue(15, 30), false},    {fri(9, 31, 59), false}, {fri(9, 32), true},
        {fri(12, 30), false},    {fri(14, 15), true},     {fri(16, 29), true},
        {tue(9, 44, 59, 999999), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t.isoformat());
        EXPECT_EQ(Clock::can_start_trading(c.t), c.expected);
    }
}

TEST(PSXSessionClock, CanPaperTradeEqualsIsMarketOpenAllWeek) {
    // Steps through the seven days, 2016 moments in all. ASSERT stops at the first mismatch, which
    // keeps one wrong rule from printing hundreds of failures.
    for (DateTime t = mon(0, 0); t < DateTime::naive(2025, 1, 13); t += std::chrono::minutes(5)) {
        ASSERT_EQ(Clock::can_paper_trade(t), Clock::is_market_open(t)) << t.isoformat();
    }
    // Equality alone would also hold if both functions were wrongly true, so two closed moments
    // are checked outright.
    EXPECT_FALSE(Clock::can_paper_trade(mon(15, 35)));
    EXPECT_FALSE(Clock::can_paper_trade(fri(13, 0)));
}

TEST(PSXSessionClock, NaiveMomentsAreExchangeTimeAndAwareOnesAreConverted) {
    EXPECT_TRUE(Clock::is_market_open(mon(10, 0)));
    // 05:00 UTC is 10:00 at the exchange and 04:29 UTC is 9:29, one minute before the opening.
    EXPECT_TRUE(Clock::is_market_open(DateTime::utc(2025, 1, 6, 5, 0)));
    EXPECT_TRUE(Clock::is_pre_market(DateTime::utc(2025, 1, 6, 4, 29)));
    EXPECT_EQ(Clock::to_pkt(DateTime::utc(2025, 1, 6, 4, 29)).isoformat(), "2025-01-06T09:29:00+05:00");
    EXPECT_EQ(Clock::to_pkt(mon(9, 29)).isoformat(), "2025-01-06T09:29:00+05:00");
    // An aware moment in another zone is converted, not read by its wall clock:
    // 10:00 at -05:00 is 20:00 at the exchange.
    EXPECT_TRUE(Clock::is_post_market(mon(10, 0).with_offset(std::chrono::hours(-5))));
}

TEST(PSXSessionClock, NextMarketOpenByCase) {
    struct Case {
        DateTime t;
        DateTime expected;
    };
    // The result is strictly later than the moment given: at 9:30 on Monday it is already
    // Tuesday's opening. The Friday reopening does not count as an opening, so Friday 13:00 leads
    // to Monday the 13th.
    const Case cases[] = {
        {mon(8, 0), pkt(2025, 1, 6, 9, 30)},
        {tue(8, 5, 42, 123456), pkt(2025, 1, 7, 9, 30)},
        {fri(9, 0), pkt(2025, 1, 10, 9, 17)},
        {mon(9, 30), pkt(2025, 1, 7, 9, 30)},
        {mon(15, 30), pkt(2025, 1, 7, 9, 30)},
        {mon(20, 0), pkt(2025, 1, 7, 9, 30)},
        {thu(9, 30), pkt(2025, 1, 10, 9, 17)},
        {thu(16, 0), pkt(2025, 1, 10, 9, 17)},
        {fri(9, 17), pkt(2025, 1, 13, 9, 30)},
        {fri(13, 0), pkt(2025, 1, 13, 9, 30)},
        {fri(17, 0), pkt(2025, 1, 13, 9, 30)},
        {sat(8, 0), pkt(2025, 1, 13, 9, 30)},
        {sun(23, 59), pkt(2025, 1, 13, 9, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t.isoformat());
        DateTime next = Clock::get_next_market_open(c.t);
        EXPECT_EQ(next, c.expected);
        EXPECT_EQ(next.second(), 0);
        EXPECT_EQ(next.microsecond(), 0);
        // ASSERT, because the next line reads through the optional.
        ASSERT_TRUE(next.zone().has_value());
        EXPECT_EQ(next.zone()->name(), "Asia/Karachi");
    }
    EXPECT_EQ(Clock::get_next_market_open(tue(8, 5, 42, 123456)).isoformat(), "2025-01-07T09:30:00+05:00");
}

TEST(PSXSessionClock, NoMomentMeansTheDefaultClocksNow) {
    auto manual = std::make_shared<core::ManualClock>(DateTime::utc(2025, 1, 6, 5, 0));  // Mon 10:00 PKT
    core::ScopedDefaultClock scope(manual);
    EXPECT_TRUE(Clock::is_market_open());
    EXPECT_EQ(Clock::get_trading_status(), "open");
    EXPECT_TRUE(Clock::can_start_trading());
    EXPECT_EQ(Clock::to_pkt(std::nullopt).isoformat(), "2025-01-06T10:00:00+05:00");
    EXPECT_EQ(Clock::get_next_market_open(), pkt(2025, 1, 7, 9, 30));
    // The test and the installed default share this clock object, so moving it changes what the
    // next call sees.
    manual->set(DateTime::utc(2025, 1, 11, 5, 0));  // Saturday
    EXPECT_EQ(Clock::get_trading_status(), "weekend");
}

TEST(PSXSessionClock, WithoutTheTzDatabaseTheBuiltInZoneGivesTheSameAnswers) {
    // Must come before the zone is asked for; the database counts as missing until the test ends.
    core::ScopedTzDatabaseMissing missing;
    TimeZone zone = psx_timezone();
    EXPECT_EQ(zone.kind(), TimeZone::Kind::builtin);
    EXPECT_EQ(zone.name(), "Asia/Karachi");
    EXPECT_TRUE(Clock::is_market_open(DateTime::utc(2025, 1, 6, 5, 0)));
    EXPECT_TRUE(Clock::is_pre_market(DateTime::utc(2025, 1, 6, 4, 29)));
    // 11:00 UTC on Thursday is 16:00 at the exchange, after the close, so Friday's earlier 9:17
    // opening follows.
    EXPECT_EQ(Clock::get_next_market_open(DateTime::utc(2025, 1, 9, 11, 0)).isoformat(),
              "2025-01-10T09:17:00+05:00");
}

}  // namespace
}  // namespace norvik::utils::session_clock
