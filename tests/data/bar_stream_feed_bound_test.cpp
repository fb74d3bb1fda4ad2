// The symbol bound of the feed and its shard against a flood of other
// symbols: the feed's own symbols are kept however many came first.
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
#include "norvik/utils/logger.hpp"

namespace norvik::data::bar_stream_feed {
namespace {

using namespace std::chrono_literals;
using core::DateTime;
using core::json::Json;
using ::testing::ElementsAre;
using utils::logger::LogCapture;

// Fills a feed, and in the second test a shard on its own, with more foreign symbols than either
// may hold, then sends entries of the symbols they were given and checks that these still get
// prices, bars and pulses. Messages go straight into _handle_shard_message and _handle_message,
// and closed bars come back through the callback that make_feed registers. The flood has to come
// first, so that the own symbols arrive at full tables. The count must stay above the limit of
// 10,000 and a multiple of 5,000, because flood() sends whole frames only.
constexpr std::size_t kFlood = 15'000;

std::vector<std::string> warnings_of(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines())
        if (line.level == utils::logger::Level::warn) out.push_back(line.text);
    return out;
}

class FloodedFeed : public ::testing::Test {
protected:
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(DateTime::utc(2025, 10, 20, 10, 0));
    const DateTime t0 = DateTime::utc(2025, 10, 20, 10, 0);
    std::vector<AggregatedBar> bars;
    LogCapture capture;

    // The callback keeps a pointer to the fixture, so the feed must not be used after it. The
    // getenv stub keeps the environment of the machine from changing the feed's settings.
    std::unique_ptr<BarStreamFeed> make_feed(std::vector<std::string> symbols) {
        auto feed = std::make_unique<BarStreamFeed>(BarStreamFeedOptions{
            .symbols = std::move(symbols),
            .websocket_url = "ws://127.0.0.1:9/ws/market",
            .getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
            .clock = clock,
        });
        feed->on_bar_close([this](const AggregatedBar& b) { bars.push_back(b); });
        return feed;
    }

    // kFlood symbols nobody asked for, stamped t0, in frames of 5,000 entries.
    void flood(BarStreamFeed& feed) {
        for (std::size_t start = 0; start < kFlood; start += 5'000) {
            Json entries = Json::object();
            for (std::size_t i = start; i < start + 5'000; ++i) {
                entries["J" + std::to_string(i)] = Json{{"last", 1.0}, {"timestamp_ms", t0.unix_millis()}};
            }
            feed._handle_shard_message(Json{{"type", "market_ticks"}, {"ticks", entries}});
        }
    }

    static void tick(BarStreamFeed& feed, const std::string& symbol, double price, DateTime stamp) {
        const Json entry{{"last", price}, {"volume", 10}, {"timestamp_ms", stamp.unix_millis()}};
        feed._handle_shard_message(Json{{"type", "market_ticks"}, {"ticks", Json{{symbol, entry}}}});
    }

    std::vector<std::string> closed() const {
        std::vector<std::string> out;
        for (const AggregatedBar& b : bars) out.push_back(b.symbol + " " + b.timestamp.to_string());
        return out;
    }
};

// The clock is not set back between cases, so the later ones begin at t0 + 3min; the bars depend
// on the stamps of the ticks, which are the same in each case.
TEST_F(FloodedFeed, TheFeedsOwnSymbolsStillCloseBarsAfterAFloodOfOthers) {
    struct Case {
        const char* name;
        std::vector<std::string> given;
        std::vector<std::string> added;  // by add_symbols after the flood
        std::vector<std::string> own;    // as the stream names them
    };
    const Case cases[] = {
        {"given at construction", {"OGDC", "HBL"}, {}, {"OGDC", "HBL"}},
        {"given in lower case with blanks", {" ogdc", "Hbl "}, {}, {"OGDC", "HBL"}},
        {"added while running", {"OGDC"}, {"hbl"}, {"OGDC", "HBL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bars.clear();
        capture.clear();
        std::unique_ptr<BarStreamFeed> feed = make_feed(c.given);
        flood(*feed);
        feed->add_symbols(c.added);
        // The flood alone has filled the table: adding a symbol gives it no price yet. Without a
        // full table the checks below would prove nothing.
        ASSERT_EQ(feed->latest_price_count(), BarStreamFeed::MAX_SYMBOLS);

        tick(*feed, c.own[0], 100.0, t0 + 1min);
        tick(*feed, c.own[1], 50.0, t0 + 2min);
        // A price map reaches the own symbols too (the clock is near the stream's time).
        clock->set(t0 + 3min);
        feed->_handle_shard_message(
            Json{{"type", "market_prices"}, {"prices", Json{{c.own[0], 101.0}, {c.own[1], 51.0}, {"LATE", 7.0}}}});
        // With 15-minute bars, 10:15 and 10:16 fall into the next interval, so these ticks close
        // the 10:00 bars. Their prices, 102 and 52, must not show up in the closed bars.
        tick(*feed, c.own[0], 102.0, t0 + 15min);
        tick(*feed, c.own[1], 52.0, t0 + 16min);

        EXPECT_THAT(closed(), ElementsAre(c.own[0] + " 2025-10-20 10:00:00+00:00", c.own[1] + " 2025-10-20 10:00:00+00:00"));
        ASSERT_EQ(bars.size(), 2u);
        // The open is the first tick's price and the close is the one from the price map, which
        // shows that both kinds of message reached the same bar.
        EXPECT_EQ(bars[0].open, 100.0);
        EXPECT_EQ(bars[0].close, 101.0);
        EXPECT_EQ(bars[1].close, 51.0);
        EXPECT_EQ(feed->get_latest_price(c.own[0]), 102.0);
        EXPECT_EQ(feed->get_latest_price(c.own[1]), 52.0);
        // The others stay bounded.
        EXPECT_FALSE(feed->get_latest_price("LATE"));
        EXPECT_FALSE(feed->get_latest_price("J" + std::to_string(kFlood - 1)));
        // The own symbols come on top of the bound: 10,000 flood symbols and 2 own ones make
        // 10,002, with LATE left out. The aggregator keeps to the same count.
        EXPECT_EQ(feed->latest_price_count(), BarStreamFeed::MAX_SYMBOLS + 2);
        EXPECT_EQ(feed->_aggregator().symbol_count(), BarStreamFeed::MAX_SYMBOLS + 2);
        // The first two frames fill the limit exactly, so J10000, the first entry of the third
        // frame, is the one the warning names.
        EXPECT_THAT(warnings_of(capture),
                    ::testing::Contains("Symbol limit (10000) reached: ignoring entries of further symbols such as J10000"));
    }
}

TEST(FloodedShard, PulsesOfTheFeedsOwnSymbolsAreKeptAfterAFloodOfOthers) {
    auto clock = std::make_shared<core::ManualClock>(DateTime::utc(2025, 10, 20, 10, 0));
    std::vector<Json> delivered;
    MarketStreamShard shard(MarketStreamShardOptions{
        .symbols = {" ogdc"},
        .message_handler = [&delivered](const Json& m) { delivered.push_back(m); },
        .enable_virtual_ticks = true,
        .clock = clock,
    });
    Json prices = Json::object();
    for (std::size_t i = 0; i < kFlood; ++i) prices["P" + std::to_string(i)] = 2.0;
    shard._handle_message(Json{{"type", "hb"}, {"prices", prices}});
    shard._handle_message(Json{{"type", "hb"}, {"prices", Json{{"OGDC", 100.0}, {"HBL", 50.0}}}});
    // The given symbol " ogdc" matches OGDC in the stream, so its pulse is stored with the clock's
    // time although the table is full. HBL was not given and is refused.
    EXPECT_EQ(shard._last_pulse("OGDC"), std::make_pair(100.0, clock->now()));
    EXPECT_FALSE(shard._last_pulse("HBL"));
    // P10000 is the 10,001st price in insertion order, the first one past the bound.
    EXPECT_FALSE(shard._last_pulse("P" + std::to_string(BarStreamFeed::MAX_SYMBOLS)));

    // The kept pulse ramps to the next one: virtual ticks for OGDC only.
    delivered.clear();
    clock->advance(3s);
    shard._handle_message(Json{{"type", "hb"}, {"prices", Json{{"OGDC", 103.0}, {"HBL", 53.0}}}});
    std::vector<std::string> kinds;
    for (const Json& m : delivered) {
        kinds.push_back(m["type"].get<std::string>());
        if (m["type"] == "market_ticks") {
            EXPECT_EQ(m["ticks"].items().begin().key(), "OGDC");
        }
    }
    // HBL moves by 3.0 just as OGDC does, but has no kept pulse to start from. The virtual ticks
    // come before the price map that ends the ramp.
    EXPECT_THAT(kinds, ElementsAre("market_ticks", "market_ticks", "market_prices"));
}

}  // namespace
}  // namespace norvik::data::bar_stream_feed
