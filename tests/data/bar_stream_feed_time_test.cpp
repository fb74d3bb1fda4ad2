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
using core::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using utils::logger::LogCapture;

constexpr const char* kFeedLog = "norvik.data.bar_stream_feed";
const DateTime kBase = DateTime::utc(2025, 10, 20, 5, 0);

// One entry of a sequence: stamped (`at`) or not (`receipt`), and what the
// stream time must make of it.
struct Step {
    const char* symbol;
    std::optional<core::Duration> at{};       // the entry's stamp, from kBase
    std::optional<core::Duration> receipt{};  // unstamped: its receipt time, from kBase
    bool accepted = true;
    std::optional<core::Duration> now{};  // the stream's time after it (none: no time yet)
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    std::size_t max_jumps = 10'000;
};

TEST(StreamTime, JumpsAreTakenOnlyOnceConfirmedAndUnstampedEntriesOnlyNearTheStreamsTime) {
    const Sequence sequences[] = {
        {"a lone jump is refused; the symbol's next ordinary entry withdraws it",
         {{"OGDC", 0min, {}, true, 0min},
          {"HBL", 1min, {}, true, 1min},
          {"HBL", 6h, {}, false, 1min},
          {"OGDC", 2min, {}, true, 2min},
          {"HBL", 3min, {}, true, 3min},
          {"OGDC", 6h + 1min, {}, false, 3min},  // HBL's jump was withdrawn: nothing confirms
          {"HBL", 4min, {}, true, 4min}}},
        {"one bar interval ahead is no jump; a microsecond more is",
         {{"OGDC", 0min, {}, true, 0min},
          {"OGDC", 15min, {}, true, 15min},
          {"HBL", 30min + 1us, {}, false, 15min}}},
        {"the year 5138 stays refused",
         {{"OGDC", 0min, {}, true, 0min},
          {"HBL", 27'949'000h, {}, false, 0min},
          {"OGDC", 1min, {}, true, 1min},
          {"PSO", 27'949'000h + 20h, {}, false, 1min}}},
        {"an overnight jump is confirmed by another symbol",
         {{"OGDC", 0min, {}, true, 0min},
          {"HBL", 0min, {}, true, 0min},
          {"OGDC", 18h, {}, false, 0min},
          {"HBL", 18h + 30s, {}, true, 18h + 30s},
          {"OGDC", 18h + 1min, {}, true, 18h + 1min}}},
        {"a jump is confirmed by the same symbol's next entry",
         {{"OGDC", 0min, {}, true, 0min},
          {"OGDC", 6h, {}, false, 0min},
          {"OGDC", 6h + 20s, {}, true, 6h + 20s}}},
        {"late entries are taken and leave the stream's time",
         {{"OGDC", 1h, {}, true, 1h},
          {"HBL", 0min, {}, true, 1h},
          {"HBL", 1h + 10min, {}, true, 1h + 10min}}},
        {"a jump the stream's time reaches is forgotten",
         {{"OGDC", 0min, {}, true, 0min},
          {"HBL", 30min, {}, false, 0min},
          {"OGDC", 20min, {}, true, 20min},
          // Within an interval of HBL's old jump, which no longer counts.
          {"PSO", 44min, {}, false, 20min}}},
        {"unstamped entries",
         {{"OGDC", {}, 6h, true, {}},  // no stream time yet: placed at the receipt time
          {"OGDC", 0min, {}, true, 0min},
          {"OGDC", {}, 15min, true, 0min},  // within an interval: a stream in real time
          {"HBL", {}, -15min, true, 0min},
          {"OGDC", {}, 15min + 1us, false, 0min},  // further: no time of the stream
          {"PSO", {}, -6h, false, 0min}}},
        {"jumps beyond the bound are not remembered",
         {{"OGDC", 0min, {}, true, 0min},
          {"A", 6h, {}, false, 0min},
          {"B", 10h, {}, false, 0min},
          {"C", 10h + 1min, {}, false, 0min},
          {"D", 6h + 1min, {}, true, 6h + 1min}},
         1},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        StreamTime time(15min, sequence.max_jumps);
        int row = 0;
        for (const Step& step : sequence.steps) {
            SCOPED_TRACE("step " + std::to_string(row++) + " " + step.symbol);
            if (step.at) {
                const DateTime stamp = kBase + *step.at;
                const StreamTime::Verdict verdict = time.judge(step.symbol, stamp);
                EXPECT_EQ(verdict.accepted, step.accepted) << verdict.reason;
                if (verdict.accepted) {
                    time.accept(step.symbol, stamp);
                } else {
                    EXPECT_THAT(verdict.reason,
                                HasSubstr("time stamp " + stamp.to_string() +
                                          " is more than one bar interval ahead of the stream's time"));
                }
            } else {
                const DateTime receipt = kBase + *step.receipt;
                const StreamTime::Verdict verdict = time.judge_unstamped(receipt);
                EXPECT_EQ(verdict.accepted, step.accepted);
                if (!verdict.accepted) {
                    EXPECT_EQ(verdict.reason, "no time stamp, and its receipt time " + receipt.to_string() +
                                                  " is more than one bar interval from the stream's time " +
                                                  time.now()->to_string());
                }
            }
            EXPECT_EQ(time.now(), step.now ? std::optional<DateTime>(kBase + *step.now) : std::nullopt);
        }
    }
    EXPECT_THROW(StreamTime(0min), ValueError);
}

// The feed on a manual clock; the stream's stamps are a day behind it, as a
// compressed simulator's are.
class StreamTimeFeed : public ::testing::Test {
protected:
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(DateTime::utc(2025, 10, 21, 5, 15));
    std::unique_ptr<BarStreamFeed> feed = make_feed();
    std::vector<RawTick> ticks;
    std::vector<AggregatedBar> bars;
    LogCapture capture;

    std::unique_ptr<BarStreamFeed> make_feed() {
        BarStreamFeedOptions o;
        o.websocket_url = "ws://127.0.0.1:9/ws/market";
        o.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        o.clock = clock;
        auto made = std::make_unique<BarStreamFeed>(o);
        made->on_raw_tick([this](const RawTick& t) { ticks.push_back(t); });
        made->on_bar_close([this](const AggregatedBar& b) { bars.push_back(b); });
        return made;
    }

    // One "market_ticks" message; `stamp` none leaves "timestamp_ms" out.
    void tick(const std::string& symbol, double price, std::optional<DateTime> stamp, std::int64_t volume = 10) {
        Json entry{{"last", price}, {"volume", volume}};
        if (stamp) entry["timestamp_ms"] = stamp->unix_millis();
        feed->_handle_shard_message(Json{{"type", "market_ticks"}, {"ticks", Json{{symbol, entry}}}});
    }

    std::vector<std::string> lines() const { return capture.texts_of(kFeedLog); }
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
    for (const DateTime far : {t0 + 6h, DateTime::utc(5138, 1, 1)}) {
        capture.clear();
        tick("HBL", 100.0, far);
        EXPECT_THAT(lines(), ElementsAre("Skipped bad entry for HBL: time stamp " + far.to_string() +
                                         " is more than one bar interval ahead of the stream's time " +
                                         (t0 + 2min).to_string() + " and nothing confirms it"));
    }
    EXPECT_THAT(bars, IsEmpty());
    EXPECT_EQ(feed->get_latest_price("HBL"), 171.0);
    EXPECT_EQ(feed->_aggregator().get_current_bar("HBL")->low, 171.0);
    EXPECT_EQ(ticks.size(), 2u);

    // The next interval closes both symbols' bars, HBL's at its own prices.
    tick("HBL", 172.0, t0 + 16min);
    tick("OGDC", 101.0, t0 + 16min);
    EXPECT_THAT(closed(), ElementsAre("HBL 2025-10-20 10:00:00+00:00", "OGDC 2025-10-20 10:00:00+00:00"));
    EXPECT_EQ(bars[0], (AggregatedBar{"HBL", t0, 171.0, 171.0, 171.0, 171.0, 10, 1}));
}

TEST_F(StreamTimeFeed, AJumpOfTheWholeStreamIsTakenOnceConfirmed) {
    const DateTime evening = DateTime::utc(2025, 10, 20, 10, 25);
    const DateTime morning = DateTime::utc(2025, 10, 21, 4, 30);
    tick("OGDC", 100.0, evening);
    tick("HBL", 171.0, evening);
    tick("OGDC", 101.0, morning);  // first of the jump: not yet confirmed
    EXPECT_THAT(bars, IsEmpty());
    tick("HBL", 172.0, morning + 10s);  // confirms
    tick("OGDC", 102.0, morning + 20s);
    EXPECT_THAT(closed(), ElementsAre("HBL 2025-10-20 10:15:00+00:00", "OGDC 2025-10-20 10:15:00+00:00"));
    EXPECT_EQ(bars[1].close, 100.0);
    EXPECT_EQ(feed->get_latest_price("OGDC"), 102.0);
}

TEST_F(StreamTimeFeed, AnEntryWithoutAStampFarFromTheStreamsTimeChangesNoBarAndNoPrice) {
    // The stream runs a day behind the receipt clock.
    const DateTime t0 = DateTime::utc(2025, 10, 20, 10, 0);
    tick("OGDC", 171.0, t0 + 14min);
    tick("HBL", 50.0, t0 + 16min);  // the stream's time is past OGDC's bar
    tick("OGDC", 100.0, std::nullopt);
    feed->_handle_shard_message(core::json::parse(R"({"type": "market_prices", "prices": {"OGDC": 99, "PSO": 10}})"));
    EXPECT_THAT(bars, IsEmpty());
    EXPECT_EQ(ticks.size(), 2u);
    EXPECT_EQ(feed->get_latest_price("OGDC"), 171.0);
    EXPECT_FALSE(feed->get_latest_price("PSO"));
    EXPECT_EQ(feed->_aggregator().get_current_bar("OGDC")->low, 171.0);
    const std::string why = ": no time stamp, and its receipt time 2025-10-21 05:15:00+00:00 is more than one bar "
                            "interval from the stream's time 2025-10-20 10:16:00+00:00";
    EXPECT_THAT(lines(), ElementsAre("Skipped bad entry for OGDC" + why, "Skipped bad entry for OGDC" + why,
                                     "Skipped bad entry for PSO" + why));

    // Near the stream's time, a receipt time places the entry.
    clock->set(t0 + 20min);
    tick("OGDC", 172.0, std::nullopt);
    EXPECT_THAT(closed(), ElementsAre("OGDC 2025-10-20 10:00:00+00:00"));
    EXPECT_EQ(bars[0].close, 171.0);
}

TEST_F(StreamTimeFeed, FurtherSymbolsBeyondTheBoundAreIgnoredWithOneWarning) {
    const DateTime t0 = DateTime::utc(2025, 10, 20, 10, 0);
    tick("OGDC", 100.0, t0);
    const std::size_t junk = BarStreamFeed::MAX_SYMBOLS + 50;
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
    EXPECT_FALSE(feed->get_latest_price("P0"));
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines())
        if (line.level == utils::logger::Level::warn) warnings.push_back(line.text);
    EXPECT_THAT(warnings, ElementsAre("Symbol limit (10000) reached: ignoring entries of further symbols such as J9999"));

    // Known symbols go on.
    tick("OGDC", 101.0, t0 + 15min);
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
    EXPECT_FALSE(shard._last_pulse("P" + std::to_string(BarStreamFeed::MAX_SYMBOLS)));
}

}  // namespace
}  // namespace norvik::data::bar_stream_feed
