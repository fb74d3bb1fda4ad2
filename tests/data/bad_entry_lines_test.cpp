// BadEntryLines: the bound on the lines of skipped stream entries.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/data/bad_entry_lines.hpp"

namespace norvik::data::bad_entry_lines {
namespace {

using namespace std::chrono_literals;
using core::DateTime;
using core::Duration;
using ::testing::ElementsAreArray;

const DateTime kT0 = DateTime::utc(2025, 10, 20, 5, 0);

std::string summary(std::uint64_t entries, std::size_t symbols) {
    return "\u2026 and " + std::to_string(entries) + " more bad entries of " + std::to_string(symbols) +
           " symbols skipped in the last minute";
}

// One call on the bound: an offer of `count` entries of `symbol` in a row,
// due() or finish(), at kT0 + at.
struct Step {
    enum Kind { offer, due, finish } kind = offer;
    Duration at{};
    std::string symbol{};
    bool own = false;
    int count = 1;
};

Step foreign(Duration at, std::string symbol, int count = 1) { return {Step::offer, at, std::move(symbol), false, count}; }
Step own(Duration at, std::string symbol, int count = 1) { return {Step::offer, at, std::move(symbol), true, count}; }
Step due(Duration at) { return {Step::due, at}; }
Step finish() { return {Step::finish}; }

// What the owner would print for the steps: "line SYM" for each entry line
// allowed, the summaries as they come.
std::vector<std::string> transcript(BadEntryLines& lines, const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const Step& step : steps) {
        const DateTime now = kT0 + step.at;
        if (step.kind == Step::due) {
            if (std::optional<std::string> s = lines.due(now)) out.push_back(*s);
        } else if (step.kind == Step::finish) {
            if (std::optional<std::string> s = lines.finish()) out.push_back(*s);
        } else {
            for (int i = 0; i < step.count; ++i) {
                const BadEntryLines::Verdict v = lines.offer(step.symbol, step.own, now);
                if (v.summary) out.push_back(*v.summary);
                if (v.print) out.push_back("line " + step.symbol);
            }
        }
    }
    return out;
}

std::vector<std::string> repeated(const std::string& text, int n) { return std::vector<std::string>(n, text); }

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(BadEntryLines, PrintsTenLinesPerOwnSymbolAndTenForAllOthersEachMinuteThenOneSummary) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"ten lines of others print and the rest waits for the minute's end",
         {foreign(0s, "J", 10), foreign(1s, "J", 5), due(59s), due(60s)},
         joined({repeated("line J", 10), {summary(5, 1)}})},
        {"all other symbols share one allowance",
         {foreign(0s, "A", 4), foreign(1s, "B", 6), foreign(2s, "C", 3), foreign(3s, "D"), due(60s)},
         joined({repeated("line A", 4), repeated("line B", 6), {summary(4, 2)}})},
        {"each own symbol has an allowance of its own beside the others'",
         {own(0s, "OGDC", 12), own(1s, "HBL", 11), foreign(2s, "J", 13), finish()},
         joined({repeated("line OGDC", 10), repeated("line HBL", 10), repeated("line J", 10), {summary(6, 3)}})},
        {"an own symbol's flood leaves the others their lines",
         {own(0s, "OGDC", 500), foreign(30s, "J", 2), due(60s)},
         joined({repeated("line OGDC", 10), repeated("line J", 2), {summary(490, 1)}})},
        {"the window is fixed from its first entry: the next one at a minute reopens it",
         {foreign(0s, "J", 10), foreign(59'999'999us, "J"), foreign(60s, "J", 11)},
         joined({repeated("line J", 10), {summary(1, 1)}, repeated("line J", 10)})},
        {"an entry after the minute prints the summary before its own line",
         {foreign(0s, "J", 11), own(61s, "OGDC")},
         joined({repeated("line J", 10), {summary(1, 1), "line OGDC"}})},
        {"a window without left-out entries ends with no summary",
         {foreign(0s, "J", 10), due(60s), foreign(61s, "J", 10), finish()},
         repeated("line J", 20)},
        {"due() says nothing before the minute is over",
         {foreign(0s, "J", 12), due(1s), due(59s), due(2min), due(3min)},
         joined({repeated("line J", 10), {summary(2, 1)}})},
        {"finish() accounts for a window that has not ended, and the next starts afresh",
         {foreign(0s, "J", 13), finish(), foreign(1s, "J", 11), finish(), finish()},
         joined({repeated("line J", 10), {summary(3, 1)}, repeated("line J", 10), {summary(1, 1)}})},
        {"a wall clock set back ends the window",
         {foreign(10min, "J", 12), foreign(5min, "J")},
         joined({repeated("line J", 10), {summary(2, 1), "line J"}})},
        {"a wall clock set back is seen by due() too",
         {foreign(10min, "J", 12), due(9min)},
         joined({repeated("line J", 10), {summary(2, 1)}})},
        {"the same symbol left out many times counts once among the symbols",
         {foreign(0s, "J", 10), foreign(1s, "X", 3), foreign(2s, "Y", 2), foreign(3s, "X", 4), due(60s)},
         joined({repeated("line J", 10), {summary(9, 2)}})},
        {"symbols are told apart exactly as given",
         {foreign(0s, "J", 10), foreign(1s, "ogdc"), foreign(1s, "OGDC"), foreign(1s, " OGDC"), due(60s)},
         joined({repeated("line J", 10), {summary(3, 3)}})},
        {"nothing offered, nothing to say", {due(0s), due(10min), finish()}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BadEntryLines lines;
        EXPECT_THAT(transcript(lines, c.steps), ElementsAreArray(c.expected));
    }
}

TEST(BadEntryLines, WaitingSaysWhetherASummaryIsStillToCome) {
    BadEntryLines lines;
    for (int i = 0; i < 10; ++i) (void)lines.offer("J", false, kT0);
    EXPECT_FALSE(lines.waiting());  // ten lines printed, nothing left out
    (void)lines.offer("J", false, kT0);
    EXPECT_TRUE(lines.waiting());
    EXPECT_FALSE(lines.due(kT0 + 30s));
    EXPECT_TRUE(lines.waiting());
    EXPECT_EQ(lines.due(kT0 + 60s), summary(1, 1));
    EXPECT_FALSE(lines.waiting());
}

// Over every limit of the distinct count: the first merge, sizes around
// later merges, and the cap, each symbol offered twice.
TEST(BadEntryLines, CountsDistinctSymbolsExactlyUpToTheCapAndSaysAtLeastPastIt) {
    constexpr std::size_t cap = BadEntryLines::kMaxCountedSymbols;
    for (const std::size_t distinct : std::vector<std::size_t>{1, 2, 4095, 4096, 4097, 8191, 8192, 8193, 100'000,
                                                               cap - 1, cap, cap + 1, cap + 5'000}) {
        SCOPED_TRACE(distinct);
        BadEntryLines lines;
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(lines.offer("first", false, kT0).print);
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < distinct; ++i) {
                ASSERT_FALSE(lines.offer("S" + std::to_string(i), false, kT0 + 1s).print);
            }
        }
        const std::optional<std::string> said = lines.finish();
        ASSERT_TRUE(said);
        const std::string entries = std::to_string(2 * distinct);
        if (distinct <= cap) {
            EXPECT_EQ(*said, summary(2 * distinct, distinct));
        } else {
            EXPECT_EQ(*said, "\u2026 and " + entries + " more bad entries of at least " + std::to_string(cap) +
                                 " symbols skipped in the last minute");
        }
        // The next window counts from nothing again.
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(lines.offer("first", false, kT0 + 2s).print);
        (void)lines.offer("S0", false, kT0 + 2s);
        EXPECT_EQ(lines.finish(), summary(1, 1));
    }
}

// A long mixed stream of bad entries over many minutes: no minute prints
// more than its allowance, at most one summary a minute, and the printed
// lines and the summaries' counts add up to every entry offered.
TEST(BadEntryLines, LinesAndSummariesAccountForEveryEntryOfALongMixedFlood) {
    const std::vector<std::string> own_symbols{"OGDC", "HBL", "PSO"};
    std::mt19937 random(20251020);
    BadEntryLines lines;
    const std::regex summary_form("\u2026 and ([0-9]+) more bad entries of ([0-9]+) symbols skipped in the last minute");
    std::uint64_t offered = 0;
    std::uint64_t printed = 0;
    std::uint64_t summarised = 0;
    std::vector<DateTime> summaries_at;
    // The window as the bound keeps it, and the lines printed in it per own
    // symbol and for the others.
    std::optional<DateTime> window;
    std::map<std::string, int> printed_in_window;
    const auto take = [&](const std::optional<std::string>& text, const DateTime& at) {
        if (!text) return;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*text, m, summary_form)) << *text;
        summarised += std::stoull(m[1].str());
        summaries_at.push_back(at);
    };
    DateTime now = kT0;
    for (int i = 0; i < 200'000; ++i) {
        // About 33 minutes in all, in steps of up to 20 ms.
        now = now + Duration(std::uniform_int_distribution<std::int64_t>(0, 20'000)(random));
        const int pick = std::uniform_int_distribution<int>(0, 9)(random);
        const bool is_own = pick < 3;
        const std::string symbol = is_own ? own_symbols[pick] : "J" + std::to_string(random() % 5'000);
        if (!window || now - *window >= 1min) {
            window = now;
            printed_in_window.clear();
        }
        const BadEntryLines::Verdict v = lines.offer(symbol, is_own, now);
        ++offered;
        take(v.summary, now);
        if (v.print) {
            ++printed;
            const int n = ++printed_in_window[is_own ? symbol : std::string("others")];
            ASSERT_LE(n, 10) << symbol;
        }
        if (i % 1'000 == 0) take(lines.due(now), now);
    }
    ASSERT_GT(summaries_at.size(), 20u);
    for (std::size_t i = 1; i < summaries_at.size(); ++i) EXPECT_GE(summaries_at[i] - summaries_at[i - 1], 1min);
    take(lines.finish(), now);
    EXPECT_EQ(printed + summarised, offered);
}

}  // namespace
}  // namespace norvik::data::bad_entry_lines
