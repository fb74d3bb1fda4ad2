// The stream's own time (StreamTime) as a table of entry sequences, and the
// feed's handling of entries stamped far from it, of entries without a
// stamp, and of more symbols than it keeps.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/data/bar_stream_feed_shard.hpp"
#include "norvik/data/bar_stream_feed_time.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::bar_stream_feed {
namespace {

using namespace std::chrono_literals;
using core::DateTime;
using core::Duration;
using core::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using utils::logger::LogCapture;

// The logger name that lines() passes to texts_of, so log lines from other loggers stay out of the
// comparisons.
constexpr const char* kFeedLog = "norvik.data.bar_stream_feed";
// The offsets in the tables are added to this instant. The aggregator plays no part in the
// StreamTime tests, so only distances between stamps count there.
const DateTime kBase = DateTime::utc(2025, 10, 20, 5, 0);

// One entry of a sequence: stamped (`at`) or not (`receipt`), and what the
// stream time must make of it. Each stamped entry starts a frame of its own
// unless `same_frame`. ZZZ is the one symbol that is not the feed's own.
struct Step {
    const char* symbol;
    // Exactly one of `at` and `receipt` is set in a row. The loop branches on `at` and
    // dereferences `receipt` in the other branch, so a row with neither would read an empty
    // optional.
    std::optional<core::Duration> at{};       // the entry's stamp, from kBase
    std::optional<core::Duration> receipt{};  // unstamped: its receipt time, from kBase
    bool accepted = true;                     // applied now (false: held, or dropped at once)
    // Checked after the row's entries have been accepted. An empty value demands that now() is
    // still empty, as after the first row of the unstamped sequence.
    std::optional<core::Duration> now{};      // the stream's time after it (none: no time yet)
    // A row that lists names here also expects outcome.confirmed to be true, and a row that lists
    // none expects it to be false.
    std::vector<std::string> released{};      // held entries it releases, in arrival order
    // May name the row's own symbol: B, offered while A fills a bound of one, is not held at all
    // and comes back as dropped in its own outcome.
    std::vector<std::string> dropped{};       // held entries it drops, in arrival order
    // Set, it suppresses next_frame(), so the entry is offered in the frame of the row before it.
    bool same_frame = false;
};

// The answer goes to both offer() and accept(). A ZZZ entry ten minutes ahead is therefore taken,
// yet now() stays at 0min.
bool own(const std::string& symbol) { return symbol != "ZZZ"; }

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    // The number of symbols that may have held entries at once. The last sequence lowers it to 1
    // so that two far symbols are enough to reach it.
    std::size_t max_held_symbols = 10'000;
};

// Keeps order and repeats, so a symbol with two held entries must show up twice in the released
// list, as OGDC does after the sparse prints.
std::vector<std::string> symbols_of(const std::vector<RawTick>& ticks) {
    std::vector<std::string> out;
    for (const RawTick& t : ticks) out.push_back(t.symbol);
    return out;
}

// Each row is judged against a 15 minute interval. Example: with the time at 0min, HBL at 30min is
// held. OGDC at 20min is a jump too, but lies 10 minutes from the held stamp and so confirms it.
// HBL is released and accepted first, then OGDC, and the time ends at 30min, not 20min. PSO at
// 44min is then only 14 minutes ahead and is ordinary.
TEST(StreamTime, JumpsAreTakenOnlyOnceConfirmedAndUnstampedEntriesOnlyNearTheStreamsTime) {
    // Thousands of years past kBase, so a stamp built on it is more than an interval from every
    // other stamp in the table that is not.
    const Duration year_5138 = 27'949'000h;
    // Order matters inside a sequence, as each row starts from the state the rows before it left.
    // In the sparse prints, 18h and 18h40 are 40 minutes apart and both stay held; 18h50 is 10
    // minutes from the second, and that one match releases both.
    const Sequence sequences[] = {
        {"a lone jump is held; the next ordinary entry of a later frame drops it",
         {{"OGDC", 0min, {}, true, 0min},
          {"HBL", 1min, {}, true, 1min},
          {"HBL", 6h, {}, false, 1min},
          {"OGDC", 2min, {}, true, 2min, {}, {"HBL"}},
          {"HBL", 3min, {}, true, 3min},
          {"OGDC", 6h + 1min, {}, false, 3min},  // HBL's jump was dropped: nothing confirms
          {"HBL", 4min, {}, true, 4min, {}, {"OGDC"}}}},
        {"one bar interval ahead is no jump; a microsecond more is",
         {{"OGDC", 0min, {}, true, 0min},
          {"OGDC", 15min, {}, true, 15min},
          {"HBL", 30min + 1us, {}, false, 15min}}},
        {"the year 5138 stays held",
         {{"OGDC", 0min, {}, true, 0min},
          {"HBL", year_5138, {}, false, 0min},
          {"OGDC", 1min, {}, true, 1min, {}, {"HBL"}},
          {"PSO", year_5138 + 20h, {}, false, 1min}}},
        {"a jump far from a held one confirms nothing, and one near it leaves the far one held",
         {{"OGDC", 0min, {}, true, 0min},
          {"HBL", year_5138, {}, false, 0min},
          {"OGDC", 6h, {}, false, 0min},
          {"OGDC", 6h + 12s, {}, true, 6h + 12s, {"OGDC"}},
          {"PSO", 6h + 13s, {}, true, 6h + 13s, {}, {"HBL"}}}},
        {"an overnight jump is confirmed by another symbol, its held entry applied first",
         {{"OGDC", 0min, {}, true, 0min},
          {"HBL", 0min, {}, true, 0min},
          {"OGDC", 18h, {}, false, 0min},
          {"HBL", 18h + 30s, {}, true, 18h + 30s, {"OGDC"}},
          {"OGDC", 18h + 1min, {}, true, 18h + 1min}}},
        {"a jump is confirmed by the same symbol's next entry",
         {{"OGDC", 0min, {}, true, 0min},
          {"OGDC", 6h, {}, false, 0min},
          {"OGDC", 6h + 20s, {}, true, 6h + 20s, {"OGDC"}}}},
        {"sparse prints after a night: each held until one confirms, then all applied in arrival order",
         {{"OGDC", 0min, {}, true, 0min},
          {"OGDC", 18h, {}, false, 0min},
          {"OGDC", 18h + 40min, {}, false, 0min},  // two intervals after the first: no confirmation
          {"OGDC", 18h + 50min, {}, true, 18h + 50min, {"OGDC", "OGDC"}}}},
        {"late entries are taken and leave the stream's time",
         {{"OGDC", 1h, {}, true, 1h},
          {"HBL", 0min, {}, true, 1h},
          {"HBL", 1h + 10min, {}, true, 1h + 10min}}},
        {"a jump of its own near a held one confirms it",
         {{"OGDC", 0min, {}, true, 0min},
          {"HBL", 30min, {}, false, 0min},
          {"OGDC", 20min, {}, true, 30min, {"HBL"}},
          {"PSO", 44min, {}, true, 44min}}},
        {"a held jump is dropped by a later ordinary entry, and no longer counts",
         {{"OGDC", 0min, {}, true, 0min},
          {"HBL", 30min, {}, false, 0min},
          {"OGDC", 10min, {}, true, 10min, {}, {"HBL"}},
          // Within an interval of HBL's old jump, which no longer counts.
          {"PSO", 44min, {}, false, 10min}}},
        {"a frame never confirms its own jump, whatever else it carries",
         {{"OGDC", 0min, {}, true, 0min},
          {"OGDC", 6h, {}, false, 0min},
          {"HBL", 6h, {}, false, 0min, {}, {}, true},
          {"ZZZ", 6h + 1s, {}, false, 0min, {}, {}, true},
          {"OGDC", 1min, {}, true, 1min, {}, {"OGDC", "HBL", "ZZZ"}}}},
        {"only the feed's own symbols confirm a jump and move the stream's time",
         {{"OGDC", 0min, {}, true, 0min},
          {"ZZZ", 6h, {}, false, 0min},
          {"ZZZ", 6h + 10s, {}, false, 0min},
          {"ZZZ", 10min, {}, true, 0min},  // taken, but no time of the stream
          {"ZZZ", 20min, {}, false, 0min},
          {"OGDC", 6h + 20s, {}, true, 6h + 20s, {"ZZZ", "ZZZ", "ZZZ"}}}},
        {"within a frame, entries are judged from the stream's time when it began",
         {{"OGDC", 0min, {}, true, 0min},
          {"OGDC", 14min, {}, true, 14min},
          {"HBL", 28min, {}, false, 14min, {}, {}, true},  // one interval past the frame's start
          {"OGDC", 29min, {}, true, 29min, {}, {"HBL"}}}},
        {"unstamped entries",
         {{"OGDC", {}, 6h, true, {}},  // no stream time yet: placed at the receipt time
          {"OGDC", 0min, {}, true, 0min},
          {"OGDC", {}, 15min, true, 0min},  // within an interval: a stream in real time
          {"HBL", {}, -15min, true, 0min},
          {"OGDC", {}, 15min + 1us, false, 0min},  // further: no time of the stream
          {"PSO", {}, -6h, false, 0min}}},
        {"entries of symbols beyond the bound are dropped at once",
         {{"OGDC", 0min, {}, true, 0min},
          {"A", 6h, {}, false, 0min},
          {"B", 10h, {}, false, 0min, {}, {"B"}},
          {"D", 6h + 1min, {}, true, 6h + 1min, {"A"}}},
         1},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        // A fresh object for each sequence, so no held entry or time carries over from one table
        // to the next.
        StreamTime time(15min, sequence.max_held_symbols);
        int row = 0;
        for (const Step& step : sequence.steps) {
            SCOPED_TRACE("step " + std::to_string(row++) + " " + step.symbol);
            if (step.at) {
                const DateTime stamp = kBase + *step.at;
                // The frame has to begin before the offer, because an entry is measured from the
                // time at its frame's start. HBL at 28min shares a frame that began at 0min, so it
                // is held although OGDC has just moved the time to 14min.
                if (!step.same_frame) time.next_frame();
                // Taken before the offer and before the accept calls below, since a drop's reason
                // quotes the time the stream had when the entry arrived. It is dereferenced only
                // for drops, and the rows that expect one follow an accepted stamp.
                const std::optional<DateTime> before = time.now();
                const StreamTime::Outcome outcome = time.offer(RawTick{step.symbol, 1.0, 0, stamp}, own(step.symbol));
                EXPECT_EQ(outcome.apply, step.accepted);
                // Confirmation and release go together: a late or ordinary entry is applied
                // without being a confirmation.
                EXPECT_EQ(outcome.confirmed, !step.released.empty());
                EXPECT_EQ(symbols_of(outcome.released), step.released);
                std::vector<std::string> dropped;
                for (const StreamTime::Dropped& d : outcome.dropped) {
                    dropped.push_back(d.symbol);
                    // Matched as a substring, because the row lists only the symbol of a dropped
                    // entry and not the stamp that begins the message.
                    EXPECT_THAT(d.reason, HasSubstr(" is more than one bar interval ahead of the stream's time " +
                                                    before->to_string() + " and nothing confirms it"));
                }
                EXPECT_EQ(dropped, step.dropped);
                // Released entries are accepted before the one that confirmed them, the order in
                // which a caller applies them. Each keeps its own stamp and its own answer from
                // own(), so a released ZZZ leaves the time alone.
                for (const RawTick& released : outcome.released) time.accept(released.timestamp, own(released.symbol));
                // An entry that was held must not be accepted here, or its unconfirmed stamp would
                // move the time.
                if (outcome.apply) time.accept(stamp, own(step.symbol));
            } else {
                const DateTime receipt = kBase + *step.receipt;
                // Only the receipt time is judged: no frame is begun and nothing is accepted, so
                // now() must read the same afterwards. Exactly 15 minutes to either side is still
                // near; one microsecond more is not.
                const StreamTime::Verdict verdict = time.judge_unstamped(receipt);
                EXPECT_EQ(verdict.accepted, step.accepted);
                if (!verdict.accepted) {
                    // now() can be dereferenced because a refusal needs a time to be far from.
                    // Without one the entry is taken, as the sequence's first row shows.
                    EXPECT_EQ(verdict.reason, "no time stamp, and its receipt time " + receipt.to_string() +
                                                  " is more than one bar interval from the stream's time " +
                                                  time.now()->to_string());
                }
            }
            EXPECT_EQ(time.now(), step.now ? std::optional<DateTime>(kBase + *step.now) : std::nullopt);
        }
    }
    // An interval of zero is refused at construction.
    EXPECT_THROW(StreamTime(0min), ValueError);
}

TEST(StreamTime, ASymbolHoldsAtMost64EntriesDroppingTheOldestAndReleasesThemInArrivalOrder) {
    StreamTime time(15min);
    time.next_frame();
    time.offer(RawTick{"OGDC", 1.0, 0, kBase}, true);
    time.accept(kBase, true);
    // All 65 offers share this frame. In frames of their own the second, one second from the
    // first, would confirm it and nothing would pile up.
    time.next_frame();
    std::vector<std::string> dropped;
    // Runs from 0 to 64 inclusive, one offer more than a symbol may hold. The price 100 + i marks
    // each entry so that the survivors can be told apart later.
    for (int i = 0; i <= 64; ++i) {
        const DateTime stamp = kBase + 6h + std::chrono::seconds(i);
        const StreamTime::Outcome outcome = time.offer(RawTick{"HBL", 100.0 + i, 0, stamp}, true);
        EXPECT_FALSE(outcome.apply);
        for (const StreamTime::Dropped& d : outcome.dropped) dropped.push_back(d.symbol + " " + d.reason);
    }
    EXPECT_EQ(time.held_count(), StreamTime::kMaxHeldPerSymbol);
    // One drop in all, the entry for i = 0 with stamp 6h. The entry pushed out by the limit
    // carries the same reason text as one that an ordinary entry drops.
    EXPECT_THAT(dropped, ElementsAre("HBL time stamp " + (kBase + 6h).to_string() +
                                     " is more than one bar interval ahead of the stream's time " +
                                     kBase.to_string() + " and nothing confirms it"));

    time.next_frame();
    // Two minutes past 6h, this is 119 seconds from the oldest survivor and 56 from the newest,
    // and it comes in a later frame, so it confirms them.
    const StreamTime::Outcome outcome = time.offer(RawTick{"OGDC", 1.0, 0, kBase + 6h + 2min}, true);
    EXPECT_TRUE(outcome.apply);
    ASSERT_EQ(outcome.released.size(), 64u);
    for (std::size_t i = 0; i < outcome.released.size(); ++i) {
        // The entry priced 100 was pushed out, so the list runs from 101 to 164 in the order of
        // arrival.
        EXPECT_EQ(outcome.released[i].price, 101.0 + static_cast<double>(i));
    }
    EXPECT_EQ(time.held_count(), 0u);
}

// The feed on a manual clock; the stream's stamps are a day behind it, as a
// compressed simulator's are.
class StreamTimeFeed : public ::testing::Test {
protected:
    // Declared before `feed`, because make_feed() copies this pointer into the options and members
    // are initialized in declaration order. Sharing the clock lets a test move the feed's receipt
    // time later.
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(DateTime::utc(2025, 10, 21, 5, 15));
    std::unique_ptr<BarStreamFeed> feed = make_feed();
    std::vector<RawTick> ticks;
    std::vector<AggregatedBar> bars;
    LogCapture capture;

    std::unique_ptr<BarStreamFeed> make_feed() {
        BarStreamFeedOptions o;
        o.websocket_url = "ws://127.0.0.1:9/ws/market";
        // Answers every lookup with nothing, so settings in the machine's environment cannot reach
        // the feed.
        o.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        o.clock = clock;
        auto made = std::make_unique<BarStreamFeed>(o);
        // Records the entries passed on to listeners. A count that stays at two shows that a held
        // or skipped entry was not handed out.
        made->on_raw_tick([this](const RawTick& t) { ticks.push_back(t); });
        made->on_bar_close([this](const AggregatedBar& b) { bars.push_back(b); });
        return made;
    }

    // One "market_ticks" message; `stamp` none leaves "timestamp_ms" out.
    void tick(const std::string& symbol, double price, std::optional<DateTime> stamp, std::int64_t volume = 10) {
        Json entry{{"last", price}, {"volume", volume}};
        if (stamp) entry["timestamp_ms"] = stamp->unix_millis();
        // Goes straight to the message handler, without a connection. Each call is a message of
        // its own, so a second call can confirm what the first one left held.
        feed->_handle_shard_message(Json{{"type", "market_ticks"}, {"ticks", Json{{symbol, entry}}}});
    }

    std::vector<std::string> lines() const { return capture.texts_of(kFeedLog); }
    // Lists bars in the order they closed, each with its start time: a bar with an entry at 10:02
    // appears as 10:00.
    std::vector<std::string> closed() const {
        std::vector<std::string> out;
        for (const AggregatedBar& b : bars) out.push_back(b.symbol + " " + b.timestamp.to_string());
        return out;
    }
};

TEST_F(StreamTimeFeed, ALoneEntryFarAheadChangesNoBarAndNoPriceAndTheSymbolGoesOn) {
    const DateTime t0 = DateTime::utc(2025, 10, 20, 10, 0);
    tick("OGDC", 100.0, t0 + 1min);
    tick("HBL", 171.0, t0 + 2min);
    const std::vector<DateTime> far{t0 + 6h, DateTime::utc(5138, 1, 1)};
    // Forgets what the first two entries logged, so that the emptiness check below speaks for the
    // held entries alone.
    capture.clear();
    for (const DateTime& at : far) tick("HBL", 100.0, at);  // held: neither confirms the other
    EXPECT_THAT(lines(), IsEmpty());
    EXPECT_THAT(bars, IsEmpty());
    EXPECT_EQ(feed->get_latest_price("HBL"), 171.0);
    // The held entries are priced 100, so a low still at 171 shows that neither of them touched
    // the open bar.
    EXPECT_EQ(feed->_aggregator().get_current_bar("HBL")->low, 171.0);
    EXPECT_EQ(ticks.size(), 2u);

    // The next interval's first entry shows the stream did not jump: the held
    // entries are skipped, and both symbols' bars close, HBL's at its own
    // prices.
    tick("HBL", 172.0, t0 + 16min);
    std::vector<std::string> skipped;
    // Both lines quote 10:02, the time before the 10:16 entry that drops them. That entry is 14
    // minutes ahead and hence ordinary.
    for (const DateTime& at : far) {
        skipped.push_back("Skipped bad entry for HBL: time stamp " + at.to_string() +
                          " is more than one bar interval ahead of the stream's time " + (t0 + 2min).to_string() +
                          " and nothing confirms it");
    }
    // Picks out the skip lines, since closing HBL's bar is logged under the same name.
    std::vector<std::string> skip_lines;
    for (const std::string& line : lines())
        if (line.starts_with("Skipped")) skip_lines.push_back(line);
    EXPECT_THAT(skip_lines, ::testing::ElementsAreArray(skipped));
    // OGDC's bar waits for OGDC's own next entry, which is why it closes after HBL's although both
    // cover 10:00.
    tick("OGDC", 101.0, t0 + 16min);
    EXPECT_THAT(closed(), ElementsAre("HBL 2025-10-20 10:00:00+00:00", "OGDC 2025-10-20 10:00:00+00:00"));
    // Volume 10 is the default of tick(), and the count of 1 shows that only the 10:02 entry went
    // in.
    EXPECT_EQ(bars[0], (AggregatedBar{"HBL", t0, 171.0, 171.0, 171.0, 171.0, 10, 1}));
}

TEST_F(StreamTimeFeed, AJumpOfTheWholeStreamIsTakenOnceConfirmedWithItsFirstEntry) {
    const DateTime evening = DateTime::utc(2025, 10, 20, 10, 25);
    const DateTime morning = DateTime::utc(2025, 10, 21, 4, 30);
    tick("OGDC", 100.0, evening);
    tick("HBL", 171.0, evening);
    // 04:30 is 18 hours and 5 minutes past the stream's time of 10:25, far more than the interval.
    tick("OGDC", 101.0, morning);  // first of the jump: held until confirmed
    EXPECT_THAT(bars, IsEmpty());
    EXPECT_EQ(feed->get_latest_price("OGDC"), 100.0);
    EXPECT_EQ(ticks.size(), 2u);
    tick("HBL", 172.0, morning + 10s);  // confirms: OGDC's held entry goes first
    tick("OGDC", 102.0, morning + 20s);
    // OGDC comes first because its released entry is applied ahead of the HBL entry that confirmed
    // it.
    EXPECT_THAT(closed(), ElementsAre("OGDC 2025-10-20 10:15:00+00:00", "HBL 2025-10-20 10:15:00+00:00"));
    // The held 101 opens the new bar and must not become the close of the old one.
    EXPECT_EQ(bars[0].close, 100.0);
    EXPECT_EQ(feed->get_latest_price("OGDC"), 102.0);
    // The session's first bar holds its opening print.
    const tick_binner::OpenBar* first = feed->_aggregator().get_current_bar("OGDC");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ts, morning);
    EXPECT_EQ(first->open, 101.0);
    // The released 101 and the later 102. A count of 1 would mean that the held entry was lost.
    EXPECT_EQ(first->trades, 2);
    EXPECT_THAT(lines(), ::testing::Contains(::testing::HasSubstr("Bar closed")));
    // A confirmed jump is no bad entry, and the 18 hours it crosses must not be reported as
    // silence.
    for (const std::string& line : lines()) EXPECT_FALSE(line.starts_with("Skipped")) << line;
    for (const std::string& line : lines()) EXPECT_FALSE(line.starts_with("Market stream silent")) << line;
}

TEST_F(StreamTimeFeed, AnEntryWithoutAStampFarFromTheStreamsTimeChangesNoBarAndNoPrice) {
    // The stream runs a day behind the receipt clock.
    const DateTime t0 = DateTime::utc(2025, 10, 20, 10, 0);
    tick("OGDC", 171.0, t0 + 14min);
    tick("HBL", 50.0, t0 + 16min);  // the stream's time is past OGDC's bar
    tick("OGDC", 100.0, std::nullopt);
    // This message form carries bare prices without stamps, so both are judged by the receipt
    // clock, which is 18 hours and 59 minutes past the stream's 10:16.
    feed->_handle_shard_message(core::json::parse(R"({"type": "market_prices", "prices": {"OGDC": 99, "PSO": 10}})"));
    EXPECT_THAT(bars, IsEmpty());
    EXPECT_EQ(ticks.size(), 2u);
    EXPECT_EQ(feed->get_latest_price("OGDC"), 171.0);
    EXPECT_FALSE(feed->get_latest_price("PSO"));
    // Neither the 100 from tick() nor the 99 from the price message reached the bar.
    EXPECT_EQ(feed->_aggregator().get_current_bar("OGDC")->low, 171.0);
    const std::string why = ": no time stamp, and its receipt time 2025-10-21 05:15:00+00:00 is more than one bar "
                            "interval from the stream's time 2025-10-20 10:16:00+00:00";
    // Three lines for three entries: one from tick() and one for each symbol in the price message.
    EXPECT_THAT(lines(), ElementsAre("Skipped bad entry for OGDC" + why, "Skipped bad entry for OGDC" + why,
                                     "Skipped bad entry for PSO" + why));

    // Near the stream's time, a receipt time places the entry.
    clock->set(t0 + 20min);
    // The receipt time is now 10:20, four minutes from the stream's 10:16. The entry is taken,
    // falls into the 10:15 bar and so closes the 10:00 one.
    tick("OGDC", 172.0, std::nullopt);
    EXPECT_THAT(closed(), ElementsAre("OGDC 2025-10-20 10:00:00+00:00"));
    EXPECT_EQ(bars[0].close, 171.0);
}

TEST_F(StreamTimeFeed, FurtherSymbolsBeyondTheBoundAreIgnoredWithOneWarning) {
    const DateTime t0 = DateTime::utc(2025, 10, 20, 10, 0);
    tick("OGDC", 100.0, t0);
    // Fifty more than the limit, and OGDC already holds a place. J0 to J9998 fill the other 9,999,
    // so J9999 is the first name refused.
    const std::size_t junk = BarStreamFeed::MAX_SYMBOLS + 50;
    // Sent as three messages of 5,000, 5,000 and 50 entries. The limit is reached with the last
    // entry of the second, so the third holds nothing but refused names.
    for (std::size_t start = 0; start < junk; start += 5'000) {
        Json ticks_of = Json::object();
        for (std::size_t i = start; i < std::min(junk, start + 5'000); ++i) {
            ticks_of["J" + std::to_string(i)] = Json{{"last", 1.0}, {"timestamp_ms", t0.unix_millis()}};
        }
        feed->_handle_shard_message(Json{{"type", "market_ticks"}, {"ticks", ticks_of}});
    }
    Json prices = Json::object();
    for (std::size_t i = 0; i < junk; ++i) prices["P" + std::to_string(i)] = 2.0;
    feed->_handle_shard_message(Json{{"type", "market_prices"}, {"prices", prices}});
    EXPECT_EQ(feed->latest_price_count(), BarStreamFeed::MAX_SYMBOLS);
    EXPECT_EQ(feed->_aggregator().symbol_count(), BarStreamFeed::MAX_SYMBOLS);
    // No place was left when the P names arrived, so even the first of them has no price.
    EXPECT_FALSE(feed->get_latest_price("P0"));
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines())
        if (line.level == utils::logger::Level::warn) warnings.push_back(line.text);
    // One warning stands for all refused names, the 51 left over from the J series and the 10,050
    // of the P series, in whichever message they came.
    EXPECT_THAT(warnings, ElementsAre("Symbol limit (10000) reached: ignoring entries of further symbols such as J9999"));

    // Known symbols go on.
    tick("OGDC", 101.0, t0 + 15min);
    // Exactly one interval ahead is still ordinary, and it starts the next bar, so each of the two
    // symbols closes its 10:00 bar.
    tick("J0", 3.0, t0 + 15min);
    EXPECT_EQ(feed->get_latest_price("OGDC"), 101.0);
    EXPECT_EQ(feed->get_latest_price("J0"), 3.0);
    EXPECT_THAT(closed(), ElementsAre("OGDC 2025-10-20 10:00:00+00:00", "J0 2025-10-20 10:00:00+00:00"));

    // The shard keeps last pulses within the same bound.
    MarketStreamShard shard(MarketStreamShardOptions{.clock = clock});
    Json pulse = Json::object();
    for (std::size_t i = 0; i < junk; ++i) pulse["P" + std::to_string(i)] = 2.0;
    shard._handle_message(Json{{"type", "hb"}, {"prices", pulse}});
    EXPECT_TRUE(shard._last_pulse("P0"));
    EXPECT_TRUE(shard._last_pulse("P" + std::to_string(BarStreamFeed::MAX_SYMBOLS - 1)));
    // Names are taken in the order sent until the limit: P0 to P9999 make 10,000, and P10000 is
    // the first left out.
    EXPECT_FALSE(shard._last_pulse("P" + std::to_string(BarStreamFeed::MAX_SYMBOLS)));
}

}  // namespace
}  // namespace norvik::data::bar_stream_feed
