// The console under a flood of bad stream entries: the client prints a
// bounded number of "Error handling message: {SYM}: ..." lines and summaries
// whose counts cover every entry it skipped, timed by its clock's wall time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pulse_client_support.hpp"

namespace norvik::data::pulse_client::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kEntryLine = "Error handling message: ";
const std::regex kSummary("\u2026 and ([0-9]+) more bad entries of ([0-9]+) symbols skipped in the last minute");

// What the console showed about bad entries between two points.
struct Shown {
    std::multiset<std::string> lines;  // the symbols of the entry lines
    std::vector<std::pair<std::uint64_t, std::size_t>> summaries;  // (entries, symbols)
};

class PulseBadEntryFlood : public StreamTest {
protected:
    std::size_t seen = 0;  // captured lines already read

    void handle_all(std::vector<std::string> frames) {
        run<void>([this, frames = std::move(frames)]() mutable -> asio::awaitable<void> {
            for (std::string& frame : frames) {
                auto handling = client->handle_message(std::move(frame));
                co_await std::move(handling);
            }
        });
    }

    // `count` tick entries of symbols nobody subscribed to, whose volume is
    // no number, and as many price-map entries whose bid is none, in frames
    // of 1,000 entries.
    std::vector<std::string> send_junk(const std::string& prefix, std::size_t count) {
        std::vector<std::string> symbols;
        std::vector<std::string> frames;
        for (std::size_t start = 0; start < count; start += 1'000) {
            std::string ticks;
            std::string prices;
            std::string bids;
            for (std::size_t i = start; i < std::min(count, start + 1'000); ++i) {
                const std::string t = prefix + "T" + std::to_string(i);
                const std::string p = prefix + "P" + std::to_string(i);
                symbols.push_back(t);
                symbols.push_back(p);
                const char* comma = i == start ? "" : ", ";
                ticks += comma + ("\"" + t + "\": {\"last\": 10, \"volume\": \"x\"}");
                prices += comma + ("\"" + p + "\": 10");
                bids += comma + ("\"" + p + "\": \"y\"");
            }
            frames.push_back(R"({"type": "market_ticks", "ticks": {)" + ticks + "}}");
            frames.push_back(R"({"type": "market_prices", "prices": {)" + prices + R"(}, "bid": {)" + bids + "}}");
        }
        handle_all(std::move(frames));
        return symbols;
    }

    // `count` entries of OGDC, a subscribed symbol, whose volume is no
    // number, one frame each.
    std::vector<std::string> send_own(std::size_t count) {
        handle_all(std::vector<std::string>(
            count, R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 10, "volume": "x"}}})"));
        return std::vector<std::string>(count, "OGDC");
    }

    void send_ordinary() { handle_all({R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 10}}})"}); }

    // The bad-entry lines and summaries logged since the last call.
    Shown shown() {
        Shown out;
        const std::vector<std::string> texts = lines();
        for (; seen < texts.size(); ++seen) {
            const std::string& text = texts[seen];
            std::smatch m;
            if (text.starts_with(kEntryLine)) {
                out.lines.insert(text.substr(kEntryLine.size(), text.find(": ", kEntryLine.size()) - kEntryLine.size()));
            } else if (std::regex_match(text, m, kSummary)) {
                out.summaries.emplace_back(std::stoull(m[1].str()), std::stoull(m[2].str()));
            }
        }
        return out;
    }
};

// The symbols of the entries that got no line of their own.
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

TEST_F(PulseBadEntryFlood, AFloodPrintsBoundedLinesWhoseCountsCoverEverySkippedEntryAndTheWindowReopensAfterAMinute) {
    struct Case {
        const char* name;
        // One burst of bad entries (`burst` numbers them); the symbols of
        // the entries it skipped.
        std::function<std::vector<std::string>(int burst)> send;
        // The most lines one minute may print: 10 per subscribed symbol
        // flooding, 10 for all the others.
        std::size_t lines_per_minute;
    };
    const Case cases[] = {
        {"junk symbols", [this](int burst) { return send_junk("J" + std::to_string(burst), 3'000); }, 10},
        {"one subscribed symbol", [this](int) { return send_own(1'500); }, 10},
        {"both at once",
         [this](int burst) {
             std::vector<std::string> skipped = send_own(500);
             for (const std::string& s : send_junk("J" + std::to_string(burst), 2'000)) skipped.push_back(s);
             return skipped;
         },
         20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(options());
        start_streaming({"ogdc", "hbl"});
        capture.clear();
        seen = 0;

        // A minute of the wall clock: two bursts, 30 s apart.
        std::vector<std::string> first = c.send(0);
        Shown now = shown();
        EXPECT_EQ(now.lines.size(), c.lines_per_minute);
        EXPECT_THAT(now.summaries, IsEmpty());
        clock->advance(30s);
        for (const std::string& s : c.send(1)) first.push_back(s);
        Shown later = shown();
        EXPECT_THAT(later.lines, IsEmpty());
        EXPECT_THAT(later.summaries, IsEmpty());

        // The minute is over: the next frame brings its summary.
        clock->advance(30s);
        send_ordinary();
        const std::multiset<std::string> left_out = unprinted(first, now.lines);
        Shown summary = shown();
        EXPECT_THAT(summary.lines, IsEmpty());
        EXPECT_THAT(summary.summaries, ElementsAre(std::make_pair(left_out.size(), distinct(left_out))));

        // A new minute prints lines again; the stop accounts for the rest.
        const std::vector<std::string> second = c.send(2);
        Shown reopened = shown();
        EXPECT_EQ(reopened.lines.size(), c.lines_per_minute);
        stop();
        const std::multiset<std::string> rest = unprinted(second, reopened.lines);
        Shown at_stop = shown();
        EXPECT_THAT(at_stop.lines, IsEmpty());
        EXPECT_THAT(at_stop.summaries, ElementsAre(std::make_pair(rest.size(), distinct(rest))));
        EXPECT_EQ(lines().back(), "WebSocket client stopped");

        // Every skipped entry is on the console: a line of its own or counted.
        ASSERT_EQ(summary.summaries.size(), 1u);
        ASSERT_EQ(at_stop.summaries.size(), 1u);
        EXPECT_EQ(now.lines.size() + summary.summaries[0].first + reopened.lines.size() + at_stop.summaries[0].first,
                  first.size() + second.size());
        client.reset();
    }
}

}  // namespace
}  // namespace norvik::data::pulse_client::test
