// The console under a flood of bad stream entries: the feed prints a bounded
// number of "Skipped bad entry" lines and summaries whose counts cover every
// entry it skipped, timed by the wall clock, not by the stream's stamps.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::bar_stream_feed {
namespace {

using namespace std::chrono_literals;
using core::DateTime;
using core::json::Json;
using utils::logger::LogCapture;

constexpr const char* kFeedLog = "norvik.data.bar_stream_feed";
const std::string kSkipped = "Skipped bad entry for ";
const std::regex kSummary("\u2026 and ([0-9]+) more bad entries of ([0-9]+) symbols skipped in the last minute");

// What the console showed about bad entries between two points.
struct Shown {
    std::multiset<std::string> lines;  // the symbols of the "Skipped bad entry" lines
    std::vector<std::pair<std::uint64_t, std::size_t>> summaries;  // (entries, symbols)
};

class FloodedConsole : public ::testing::Test {
protected:
    // The stream's time and the wall clock start together; the floods are
    // stamped hours ahead of both.
    const DateTime t0 = DateTime::utc(2025, 10, 20, 5, 0);
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(t0);
    std::unique_ptr<BarStreamFeed> feed;
    LogCapture capture;
    std::size_t seen = 0;  // captured lines already read
    int ordinary = 0;      // ordinary entries of OGDC sent

    // A fresh feed of OGDC and HBL whose stream has a time.
    void start_feed() {
        feed = std::make_unique<BarStreamFeed>(BarStreamFeedOptions{
            .symbols = std::vector<std::string>{"OGDC", "HBL"},
            .websocket_url = "ws://127.0.0.1:9/ws/market",
            .getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
            .clock = clock,
        });
        send_ordinary();  // the stream's time
    }

    // One good entry of OGDC, a few seconds of the stream later than the last.
    void send_ordinary() {
        ++ordinary;
        const Json entry{{"last", 100.0 + ordinary * 0.01}, {"volume", 10},
                         {"timestamp_ms", (t0 + std::chrono::seconds(ordinary)).unix_millis()}};
        feed->_handle_shard_message(Json{{"type", "market_ticks"}, {"ticks", Json{{"OGDC", entry}}}});
    }

    // `count` entries of symbols nobody asked for, stamped six hours ahead, in
    // frames of 5,000, then an ordinary frame that shows the stream did not
    // move: every one of them is skipped (at once past the feed's bound on
    // held symbols, the others when the ordinary frame drops them).
    std::vector<std::string> send_junk(const std::string& prefix, std::size_t count) {
        std::vector<std::string> symbols;
        for (std::size_t start = 0; start < count; start += 5'000) {
            Json entries = Json::object();
            for (std::size_t i = start; i < std::min(count, start + 5'000); ++i) {
                symbols.push_back(prefix + std::to_string(i));
                entries[symbols.back()] = Json{{"last", 1.0}, {"timestamp_ms", (t0 + 6h).unix_millis()}};
            }
            feed->_handle_shard_message(Json{{"type", "market_ticks"}, {"ticks", entries}});
        }
        send_ordinary();
        return symbols;
    }

    // `count` entries of OGDC, the feed's own symbol, whose price is no number,
    // one frame each.
    std::vector<std::string> send_own(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            feed->_handle_shard_message(
                Json{{"type", "market_ticks"}, {"ticks", Json{{"OGDC", Json{{"last", "x"}, {"volume", 1}}}}}});
        }
        return std::vector<std::string>(count, "OGDC");
    }

    // The bad-entry lines and summaries logged since the last call.
    Shown shown() {
        Shown out;
        const std::vector<std::string> texts = capture.texts_of(kFeedLog);
        for (; seen < texts.size(); ++seen) {
            const std::string& text = texts[seen];
            std::smatch m;
            if (text.starts_with(kSkipped)) {
                out.lines.insert(text.substr(kSkipped.size(), text.find(": ") - kSkipped.size()));
            } else if (std::regex_match(text, m, kSummary)) {
                out.summaries.emplace_back(std::stoull(m[1].str()), std::stoull(m[2].str()));
            }
        }
        return out;
    }

    void stop() {
        boost::asio::io_context loop;
        std::exception_ptr failure;
        boost::asio::co_spawn(loop, feed->stop(), [&failure](std::exception_ptr e) { failure = e; });
        loop.run();
        if (failure) std::rethrow_exception(failure);
    }
};

// The symbols of the entries that got no line of their own: the skipped
// ones less one per printed line.
std::multiset<std::string> unprinted(const std::vector<std::string>& skipped, const std::multiset<std::string>& printed) {
    std::multiset<std::string> out(skipped.begin(), skipped.end());
    for (const std::string& symbol : printed) {
        const auto found = out.find(symbol);
        if (found != out.end()) out.erase(found);
    }
    return out;
}

std::size_t distinct(const std::multiset<std::string>& symbols) {
    return std::set<std::string>(symbols.begin(), symbols.end()).size();
}

TEST_F(FloodedConsole, AFloodPrintsBoundedLinesWhoseCountsCoverEverySkippedEntryAndTheWindowReopensAfterAMinute) {
    struct Case {
        const char* name;
        // One burst of bad entries (`burst` numbers them); the symbols of
        // the entries it skipped.
        std::function<std::vector<std::string>(int burst)> send;
        // The most lines one minute may print: 10 per own symbol flooding,
        // 10 for all the others.
        std::size_t lines_per_minute;
    };
    const Case cases[] = {
        {"junk symbols stamped hours ahead",
         [this](int burst) {
             return send_junk("J" + std::to_string(burst) + "-", burst == 0 ? 25'000 : 3'000);
         },
         10},
        {"one own symbol's unreadable entries", [this](int) { return send_own(2'000); }, 10},
        {"both at once",
         [this](int burst) {
             std::vector<std::string> skipped = send_own(700);
             for (const std::string& s : send_junk("J" + std::to_string(burst) + "-", 12'000)) skipped.push_back(s);
             return skipped;
         },
         20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_feed();
        capture.clear();
        seen = 0;

        // A minute of the wall clock: two bursts, 30 s apart.
        std::vector<std::string> first = c.send(0);
        Shown now = shown();
        EXPECT_EQ(now.lines.size(), c.lines_per_minute);
        EXPECT_THAT(now.summaries, ::testing::IsEmpty());
        clock->advance(30s);
        for (const std::string& s : c.send(1)) first.push_back(s);
        Shown later = shown();
        EXPECT_THAT(later.lines, ::testing::IsEmpty());
        EXPECT_THAT(later.summaries, ::testing::IsEmpty());

        // The minute is over: the next message brings its summary, which
        // counts every entry of the minute that had no line.
        clock->advance(30s);
        send_ordinary();
        const std::multiset<std::string> left_out = unprinted(first, now.lines);
        Shown summary = shown();
        EXPECT_THAT(summary.lines, ::testing::IsEmpty());
        EXPECT_THAT(summary.summaries, ::testing::ElementsAre(std::make_pair(left_out.size(), distinct(left_out))));

        // A new minute prints lines again; stop accounts for the rest.
        const std::vector<std::string> second = c.send(2);
        Shown reopened = shown();
        EXPECT_EQ(reopened.lines.size(), c.lines_per_minute);
        stop();
        const std::multiset<std::string> rest = unprinted(second, reopened.lines);
        Shown at_stop = shown();
        EXPECT_THAT(at_stop.lines, ::testing::IsEmpty());
        EXPECT_THAT(at_stop.summaries, ::testing::ElementsAre(std::make_pair(rest.size(), distinct(rest))));

        // Every skipped entry is on the console: a line of its own or counted.
        EXPECT_EQ(now.lines.size() + summary.summaries.at(0).first + reopened.lines.size() +
                      at_stop.summaries.at(0).first,
                  first.size() + second.size());
        // Besides them, the console got the two summaries and the stop's line.
        EXPECT_EQ(capture.texts_of(kFeedLog).size(), 2 * c.lines_per_minute + 3);
    }
}

}  // namespace
}  // namespace norvik::data::bar_stream_feed
