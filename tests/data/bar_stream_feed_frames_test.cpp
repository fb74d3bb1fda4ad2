// The feed's frames: one "market_ticks" message never confirms its own jump,
// entries of symbols the feed was not given never confirm one, held entries
// change no bar and no price until confirmed, and a silence of the stream
// while the market was open is reported once.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/data/bar_stream_feed_outage.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::bar_stream_feed {
namespace {

using namespace std::chrono_literals;
using core::DateTime;
using core::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using utils::logger::LogCapture;

// Hands market_ticks messages to a feed and compares the bars, raw ticks, prices and log lines
// that result; the StreamOutage tests call find_outage and outage_line directly. Each FeedFrames
// test first runs open_the_session, which brings the stream's time to kOpen + 2min, then sends
// entries far ahead of it and checks whether later frames confirm or drop them. Callbacks gather
// the results in ticks and bars, and the log lines are read back from capture under this logger
// name.
constexpr const char* kFeedLog = "norvik.data.bar_stream_feed";
// Monday 20 October 2025, 10:00 in Karachi: the market is in session.
const DateTime kOpen = DateTime::utc(2025, 10, 20, 5, 0);

// The flag stands last and has a default, so that ordinary entries can be written with three
// values.
struct Entry {
    std::string symbol;
    double price;
    DateTime at;
    bool virtual_tick = false;
};

// A feed given OGDC and HBL (15-minute bars) on a manual clock a day ahead
// of the stream's stamps.
class FeedFrames : public ::testing::Test {
protected:
    // Being a day ahead, the clock is already past an entry stamped six hours after kOpen. Such an
    // entry can only count as a jump when it is measured against the stream's own time.
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(kOpen + 24h);
    // The initializer calls make_feed, which reads clock, so clock has to stay declared above this
    // member. The callbacks touch ticks and bars only once messages arrive, after the whole
    // fixture is built.
    std::unique_ptr<BarStreamFeed> feed = make_feed(std::vector<std::string>{"OGDC", "HBL"});
    std::vector<RawTick> ticks;
    std::vector<AggregatedBar> bars;
    LogCapture capture;

    // An empty optional makes a feed that was given no symbols, which the test of the silence line
    // for such a feed needs.
    std::unique_ptr<BarStreamFeed> make_feed(std::optional<std::vector<std::string>> symbols) {
        BarStreamFeedOptions o;
        o.symbols = std::move(symbols);
        o.websocket_url = "ws://127.0.0.1:9/ws/market";
        o.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        o.clock = clock;
        auto made = std::make_unique<BarStreamFeed>(o);
        made->on_raw_tick([this](const RawTick& t) { ticks.push_back(t); });
        made->on_bar_close([this](const AggregatedBar& b) { bars.push_back(b); });
        return made;
    }

    // One "market_ticks" message holding `entries` (one per symbol).
    void frame(const std::vector<Entry>& entries) {
        // The entries are keyed by symbol, so a second entry of the same symbol would replace the
        // first. Several ticks of one symbol need several frames.
        Json map = Json::object();
        for (const Entry& e : entries) {
            Json entry{{"last", e.price}, {"volume", 10}, {"timestamp_ms", e.at.unix_millis()}};
            if (e.virtual_tick) entry["source"] = "virtual";
            map[e.symbol] = entry;
        }
        feed->_handle_shard_message(Json{{"type", "market_ticks"}, {"ticks", map}});
    }

    std::vector<std::string> lines_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& text : capture.texts_of(kFeedLog))
            if (text.starts_with(prefix)) out.push_back(text);
        return out;
    }
    std::vector<std::string> closed() const {
        std::vector<std::string> out;
        for (const AggregatedBar& b : bars) out.push_back(b.symbol + " " + b.timestamp.to_string());
        return out;
    }
    // Both symbols trading normally in the bar of kOpen.
    void open_the_session() {
        // Leaves four raw ticks, one open bar per symbol and a stream time of kOpen + 2min.
        // expect_untouched and skipped have these results written in as fixed values, so a change
        // here must be carried over to both.
        frame({{"OGDC", 236.0, kOpen + 1min}, {"HBL", 171.0, kOpen + 1min}});
        frame({{"OGDC", 236.5, kOpen + 2min}, {"HBL", 171.5, kOpen + 2min}});
    }
    // Holds only while nothing has been applied since open_the_session: the four ticks are two
    // frames of two symbols.
    void expect_untouched() {
        EXPECT_THAT(bars, IsEmpty());
        EXPECT_EQ(ticks.size(), 4u);
        EXPECT_EQ(feed->get_latest_price("OGDC"), 236.5);
        EXPECT_EQ(feed->get_latest_price("HBL"), 171.5);
        // This price differs from the latest one, 236.5, so it is checked separately for a trace
        // of the held entry.
        EXPECT_EQ(feed->get_mtm_prices().get("OGDC"), 236.38);
        // A held price of 99.95 that leaked into the bar would pull the low down from 236.0, even
        // if later ticks restored the close.
        EXPECT_EQ(feed->_aggregator().get_current_bar("OGDC")->low, 236.0);
    }
    // The stream's time in the text is fixed at kOpen + 2min, so this fits only entries dropped
    // before a later ordinary entry has moved that time.
    std::string skipped(const std::string& symbol, const DateTime& at) const {
        return "Skipped bad entry for " + symbol + ": time stamp " + at.to_string() +
               " is more than one bar interval ahead of the stream's time " + (kOpen + 2min).to_string() +
               " and nothing confirms it";
    }
};

TEST_F(FeedFrames, OneFrameOfEntriesFarAheadChangesNoBarAndNoPriceWhateverItCarries) {
    struct Case {
        const char* name;
        std::vector<Entry> bogus;  // one frame
    };
    const DateTime ahead = kOpen + 6h;
    const Case cases[] = {
        {"two entries six hours ahead", {{"OGDC", 99.95, ahead}, {"HBL", 99.95, ahead}}},
        {"a symbol nobody trades beside", {{"OGDC", 99.95, ahead}, {"ZZZ", 99.95, ahead}}},
        {"every symbol at once", {{"ZZZ", 1.0, ahead}, {"OGDC", 99.95, ahead}, {"HBL", 99.95, ahead + 1s}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new feed for each case, since the stream's time and the held entries of the previous
        // case would otherwise carry over.
        feed = make_feed(std::vector<std::string>{"OGDC", "HBL"});
        ticks.clear();
        bars.clear();
        capture.clear();
        open_the_session();
        frame(c.bogus);
        expect_untouched();
        // Entries of a symbol the feed was not given confirm nothing, in a
        // later frame too.
        frame({{"ZZZ", 1.0, ahead + 12s}});
        expect_untouched();
        // No line yet: the entries are held, and are neither applied nor given up until a later
        // frame decides.
        EXPECT_THAT(lines_starting("Skipped"), IsEmpty());

        // The next ordinary frame: the stream did not jump.
        frame({{"OGDC", 237.0, kOpen + 3min}});
        // The lines come in order of arrival, one for each held entry, so ZZZ gets two in the
        // cases whose first frame names it too. They still give kOpen + 2min as the stream's time,
        // although the frame that drops them is stamped kOpen + 3min.
        std::vector<std::string> expected;
        for (const Entry& e : c.bogus) expected.push_back(skipped(e.symbol, e.at));
        expected.push_back(skipped("ZZZ", ahead + 12s));
        EXPECT_THAT(lines_starting("Skipped"), ::testing::ElementsAreArray(expected));
        EXPECT_THAT(bars, IsEmpty());
        EXPECT_EQ(feed->get_latest_price("OGDC"), 237.0);
        EXPECT_EQ(feed->get_latest_price("HBL"), 171.5);
        // A dropped entry leaves no price behind for a symbol that had none.
        EXPECT_FALSE(feed->get_latest_price("ZZZ"));

        // The next interval closes the bars at their own prices.
        frame({{"OGDC", 238.0, kOpen + 15min}, {"HBL", 172.0, kOpen + 15min}});
        EXPECT_THAT(closed(), ElementsAre("OGDC 2025-10-20 05:00:00+00:00", "HBL 2025-10-20 05:00:00+00:00"));
        // OGDC had three applied entries, 236.0, 236.5 and 237.0, with a volume of 10 each, hence
        // 30 and 3. HBL had two, hence 20 and 2. The entries at kOpen + 15min belong to the next
        // bar.
        EXPECT_EQ(bars[0], (AggregatedBar{"OGDC", kOpen, 236.0, 237.0, 236.0, 237.0, 30, 3}));
        EXPECT_EQ(bars[1], (AggregatedBar{"HBL", kOpen, 171.0, 171.5, 171.0, 171.5, 20, 2}));
    }
}

// The virtual ticks come in later frames, from a given symbol and within seconds of the held
// pulse. Real entries like these would confirm the jump, so only their source keeps it
// unconfirmed.
TEST_F(FeedFrames, VirtualTicksBelongToThePulsesFrameAndConfirmNothing) {
    open_the_session();
    frame({{"OGDC", 99.95, kOpen + 6h}});
    // The shard's interpolations between two pulses, each a message of its own.
    for (int i = 1; i <= 3; ++i) frame({{"OGDC", 99.95, kOpen + 6h + std::chrono::seconds(i), true}});
    expect_untouched();
    frame({{"HBL", 171.6, kOpen + 3min}});
    // The ordinary HBL entry drops the pulse and its three virtual ticks, which makes four lines.
    EXPECT_EQ(lines_starting("Skipped").size(), 4u);
    EXPECT_EQ(feed->get_latest_price("OGDC"), 236.5);
}

// The loop sends 65 entries, one more than may be held. They are an hour apart, more than one bar
// interval, so that no entry confirms the one before it.
TEST_F(FeedFrames, ASymbolHoldsAtMost64EntriesAndTheOldestIsSkippedFirst) {
    open_the_session();
    // Jumps an hour apart, none confirming another.
    for (int i = 0; i <= 64; ++i) frame({{"HBL", 99.0, kOpen + 6h + std::chrono::hours(i)}});
    // Only the entry pushed out by the 65th has a line; the other 64 are still held.
    EXPECT_THAT(lines_starting("Skipped"), ElementsAre(skipped("HBL", kOpen + 6h)));
    expect_untouched();
}

TEST_F(FeedFrames, AConfirmedJumpAppliesItsHeldEntriesInArrivalOrderBeforeTheConfirmingOne) {
    open_the_session();
    const DateTime moved = kOpen + 2h;
    // HBL stands first in the frame but has the later stamp, so the checks below can tell order of
    // arrival from order of time.
    frame({{"HBL", 175.0, moved + 20s}, {"OGDC", 240.0, moved}});
    expect_untouched();
    // A given symbol, in a later frame and 30 seconds after the held entry, is what confirms the
    // jump.
    frame({{"OGDC", 241.0, moved + 30s}});
    EXPECT_THAT(closed(), ElementsAre("HBL 2025-10-20 05:00:00+00:00", "OGDC 2025-10-20 05:00:00+00:00"));
    // Four ticks of the opening, two held ones and the confirming one make seven; the check guards
    // the indexes used below.
    ASSERT_GE(ticks.size(), 7u);
    EXPECT_EQ(ticks[4].symbol, "HBL");
    EXPECT_EQ(ticks[5].price, 240.0);
    EXPECT_EQ(ticks[6].price, 241.0);
    // The new bar opens at the held price of 240.0, not at the confirming 241.0, so the held
    // entries were applied first.
    EXPECT_EQ(feed->_aggregator().get_current_bar("OGDC")->open, 240.0);
    EXPECT_EQ(feed->get_latest_price("HBL"), 175.0);
}

TEST_F(FeedFrames, ThreeIntervalsWithoutAnyEntryGiveOneLineNamingTheSpanAndTheMissingIntervals) {
    open_the_session();
    // This is the last entry before the silence, so the reported span begins at 05:14:30.
    frame({{"OGDC", 237.0, kOpen + 14min + 30s}});
    // Silence until 11:00 in Karachi: the intervals of 10:15, 10:30 and 10:45
    // pass without any entry.
    const DateTime back = kOpen + 1h + 10s;
    frame({{"OGDC", 230.0, back}});
    EXPECT_THAT(lines_starting("Market stream silent"), IsEmpty());  // not yet confirmed
    // HBL confirms the jump that OGDC began. The reported span still ends at 06:00:10, the stamp
    // of the first entry after the silence, not at this one.
    frame({{"HBL", 170.0, back + 12s}});
    // Another ordinary frame, to show that the silence is not reported a second time.
    frame({{"OGDC", 230.5, back + 24s}, {"HBL", 170.5, back + 24s}});
    EXPECT_THAT(lines_starting("Market stream silent"),
                ElementsAre("Market stream silent from 2025-10-20 05:14:30+00:00 to 2025-10-20 06:00:10+00:00 while "
                            "the market was open; intervals without a bar: HBL 3 (2025-10-20 05:15:00+00:00 to "
                            "2025-10-20 05:45:00+00:00), OGDC 3 (2025-10-20 05:15:00+00:00 to 2025-10-20 "
                            "05:45:00+00:00)"));
    // The feed builds no bars for the silent intervals: the bars that were
    // open close on the first entries after it.
    EXPECT_THAT(closed(), ElementsAre("OGDC 2025-10-20 05:00:00+00:00", "HBL 2025-10-20 05:00:00+00:00"));
    // Just the bar of 05:00 is in the history; the three silent intervals have added no rows.
    EXPECT_EQ(feed->get_bar_history("OGDC").num_rows(), 1u);
    EXPECT_EQ(lines_starting("Skipped").size(), 0u);
}

TEST_F(FeedFrames, AFeedGivenNoSymbolsNamesEverySymbolWithAnOpenBar) {
    feed = make_feed(std::nullopt);
    open_the_session();
    frame({{"PSO", 300.0, kOpen + 3min}});
    // Held at first, as the stream's time is 05:03. The OGDC entry 12 seconds later confirms it,
    // so in a feed without given symbols OGDC can confirm a jump.
    frame({{"PSO", 301.0, kOpen + 50min}});
    frame({{"OGDC", 230.0, kOpen + 50min + 12s}});
    // 05:50 lies in the interval that starts at 05:45, which therefore has an entry. Only 05:15
    // and 05:30 are missing.
    EXPECT_THAT(lines_starting("Market stream silent"),
                ElementsAre("Market stream silent from 2025-10-20 05:03:00+00:00 to 2025-10-20 05:50:00+00:00 while "
                            "the market was open; intervals without a bar: OGDC 2 (2025-10-20 05:15:00+00:00 to "
                            "2025-10-20 05:30:00+00:00), HBL 2 (2025-10-20 05:15:00+00:00 to 2025-10-20 "
                            "05:30:00+00:00), PSO 2 (2025-10-20 05:15:00+00:00 to 2025-10-20 05:30:00+00:00)"));
}

// find_outage over the exchange's calendar, with 15-minute bars (Karachi is
// UTC+05:00: 04:30 UTC is the 09:30 open, 10:30 UTC the 15:30 close).
TEST(StreamOutage, OnlyOpenMarketCountsAndTheCalendarsClosedTimeIsNoOutage) {
    // The integer division rounds down to the quarter hour: for 06:25, 25 / 15 * 15 gives 15, so
    // the interval starts at 06:15.
    const auto align = [](const DateTime& t) {
        return t.replace({.minute = t.minute() / 15 * 15, .second = 0, .microsecond = 0});
    };
    struct Case {
        const char* name;
        DateTime from;
        DateTime to;
        // An empty list is not the same as none: it means an outage in which no whole interval
        // went without an entry.
        std::optional<std::vector<std::string>> intervals;  // none: no outage
    };
    const auto utc = [](int day, int hour, int minute, int second = 0) {
        return DateTime::utc(2025, 10, day, hour, minute, second);
    };
    // From 05:00 to 05:16 is longer than one interval, yet both quarter hours have an entry, so
    // the list is empty. Closed time is not counted: from 10:29:48 to 04:40 the next morning only
    // 12 seconds and 10 minutes were open, less than one interval. From 09:55 to 05:00 the list
    // goes from 10:15 straight to 04:30.
    const Case cases[] = {
        {"the overnight jump", utc(20, 10, 29, 48), utc(21, 4, 30), std::nullopt},
        {"the weekend jump", utc(24, 11, 29, 48), utc(27, 4, 30), std::nullopt},
        {"the Friday break", utc(24, 6, 59, 48), utc(24, 9, 15), std::nullopt},
        {"the overnight jump with prints after the close", utc(20, 10, 35), utc(21, 4, 30, 5), std::nullopt},
        {"one interval of silence", utc(20, 5, 0), utc(20, 5, 15), std::nullopt},
        {"a minute more", utc(20, 5, 0), utc(20, 5, 16), std::vector<std::string>{}},
        {"eighty minutes in session",
         utc(20, 5, 5),
         utc(20, 6, 25),
         std::vector<std::string>{"05:15", "05:30", "05:45", "06:00"}},
        {"from before the close to the next morning",
         utc(20, 9, 55),
         utc(21, 5, 0),
         std::vector<std::string>{"10:00", "10:15", "04:30", "04:45"}},
        {"the first ten minutes of a session missing", utc(20, 10, 29, 48), utc(21, 4, 40), std::nullopt},
        {"the first half hour of a session missing",
         utc(20, 10, 29, 48),
         utc(21, 5, 1),
         std::vector<std::string>{"04:30", "04:45"}},
        // A market kept open outside the calendar's hours: nothing opens
        // within the silence, so all of it was open market.
        {"a night of a market kept open", utc(20, 17, 2), utc(20, 18, 22), std::vector<std::string>{"17:15", "17:30", "17:45", "18:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Outage> outage = find_outage(c.from, c.to, 15min, align);
        // Stops the test on a mismatch, because the code below reads both optionals once the
        // outage is known to exist.
        ASSERT_EQ(outage.has_value(), c.intervals.has_value());
        if (!outage) continue;
        std::vector<std::string> starts;
        for (const DateTime& t : outage->intervals) starts.push_back(t.strftime("%H:%M"));
        EXPECT_EQ(starts, *c.intervals);
        EXPECT_FALSE(outage->more);
    }
}

TEST(StreamOutage, TheLineNamesEachSymbolsMissingIntervalsAndBoundsItsLength) {
    const DateTime from = DateTime::utc(2025, 10, 20, 5, 5);
    Outage outage{from, from + 1h};
    // Gives 05:15, 05:30 and 05:45, the intervals between the one holding 05:05 and the one
    // holding 06:05.
    for (int i = 1; i <= 3; ++i) outage.intervals.push_back(DateTime::utc(2025, 10, 20, 5, 0) + i * 15min);
    // The time beside each symbol is the start of its latest bar, and only intervals after it
    // count as missing. HBL at 05:15 lacks two, LATE at 05:45 lacks none and is left out of the
    // line, and PSO without a bar lacks all three.
    std::vector<std::pair<std::string, std::optional<DateTime>>> symbols{
        {"OGDC", DateTime::utc(2025, 10, 20, 5, 0)},
        {"HBL", DateTime::utc(2025, 10, 20, 5, 15)},  // a bar opened in the first silent interval
        {"PSO", std::nullopt},
        {"LATE", DateTime::utc(2025, 10, 20, 5, 45)},  // no interval missing
    };
    EXPECT_EQ(outage_line(outage, symbols),
              "Market stream silent from 2025-10-20 05:05:00+00:00 to 2025-10-20 06:05:00+00:00 while the market was "
              "open; intervals without a bar: OGDC 3 (2025-10-20 05:15:00+00:00 to 2025-10-20 05:45:00+00:00), HBL 2 "
              "(2025-10-20 05:30:00+00:00 to 2025-10-20 05:45:00+00:00), PSO 3 (2025-10-20 05:15:00+00:00 to "
              "2025-10-20 05:45:00+00:00)");

    symbols.clear();
    // Of 25 symbols the line names the first 20, S0 to S19, and only counts the other 5.
    for (int i = 0; i < 25; ++i) symbols.emplace_back("S" + std::to_string(i), std::nullopt);
    const std::string many = outage_line(outage, symbols);
    EXPECT_TRUE(many.ends_with("S19 3 (2025-10-20 05:15:00+00:00 to 2025-10-20 05:45:00+00:00), and 5 more symbols"))
        << many;
    // When no symbol lacks an interval, the whole part about intervals is left off and the line
    // ends after the span.
    EXPECT_EQ(outage_line(outage, {{"LATE", DateTime::utc(2025, 10, 20, 5, 45)}}),
              "Market stream silent from 2025-10-20 05:05:00+00:00 to 2025-10-20 06:05:00+00:00 while the market was "
              "open");
}

}  // namespace
}  // namespace norvik::data::bar_stream_feed
