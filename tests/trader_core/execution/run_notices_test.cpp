// The live run's notices: the watch for a run symbol the stream never prints,
// and the one line of a run started while the market is closed (asked on a
// thread of its own, silent when late or failing).
#include "norvik/trader_core/execution/bar_close/run_notices.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using norvik::core::DateTime;
using norvik::core::TimeZone;
using norvik::trader_core::execution::cycle_engine::ClosedMarketNotice;
using norvik::trader_core::execution::cycle_engine::MarketStatus;
using norvik::trader_core::execution::cycle_engine::MarketStatusAnswer;
using norvik::trader_core::execution::cycle_engine::SilentSymbolWatch;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Matched as a part of the line, so whatever the watch puts around this text is left open.
const std::string kSilentLine =
    "No prints for XYZQ in the last 4 bars while other symbols traded (unknown to the stream, or not trading today)";

// Periods are 15 minutes long and counted from 04:30 UTC, so index 4 starts at 05:30. The watch
// sees no clock in these tests: time moves on just through the bar starts it is given.
DateTime bar_start(int index) { return DateTime::utc(2026, 12, 14, 4, 30) + std::chrono::minutes(15 * index); }

// Feeds the watch one period of bars in the order given; returns every line.
std::vector<std::string> feed_period(SilentSymbolWatch& watch, int index, const std::vector<std::string>& symbols) {
    std::vector<std::string> lines;
    // The order of the symbols is the order in which their bars close, and the tests depend on it:
    // a symbol's bar may come after another symbol has already opened the period.
    for (const std::string& symbol : symbols)
        for (std::string& line : watch.on_bar(symbol, bar_start(index))) lines.push_back(std::move(line));
    return lines;
}

// HBL is not one of the watched symbols, yet its bars are fed as well, and no line may name it.
// Periods 0 to 3 pass without XYZQ, but nothing is said before a bar of period 4 shows that period
// 3 is over.
TEST(SilentSymbolWatch, NamesASymbolWithoutBarsAfterFourPeriodsOfOtherBarsOnce) {
    SilentSymbolWatch watch({"OGDC", "XYZQ"});
    for (int period = 0; period < 4; ++period)
        EXPECT_TRUE(feed_period(watch, period, {"OGDC", "HBL"}).empty()) << "period " << period;
    // The fifth period's first bar completes the fourth.
    const std::vector<std::string> lines = feed_period(watch, 4, {"HBL", "OGDC"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(kSilentLine));
    // XYZQ stays silent for seven more periods, so a watch that forgot it had already named the
    // symbol would repeat the line here.
    for (int period = 5; period < 12; ++period)
        EXPECT_TRUE(feed_period(watch, period, {"OGDC"}).empty()) << "once per run; period " << period;
}

TEST(SilentSymbolWatch, ASymbolThatPrintsIsNeverNamed) {
    struct Case {
        const char* name;
        // The last entry opens a period without completing it. Four entries of OGDC alone are
        // therefore three silent periods, and a bar in the third entry leaves just two complete
        // silent ones after it.
        std::vector<std::vector<std::string>> periods;  // the bars of each period, in closing order
    };
    const std::vector<Case> cases = {
        {"its bar closes last in each period", {{"OGDC", "XYZQ"}, {"OGDC", "XYZQ"}, {"OGDC", "XYZQ"}, {"OGDC", "XYZQ"}, {"OGDC", "XYZQ"}, {"OGDC"}}},
        {"one bar in the third period", {{"OGDC"}, {"OGDC"}, {"OGDC", "XYZQ"}, {"OGDC"}, {"OGDC"}, {"OGDC"}}},
        {"three silent periods only", {{"OGDC"}, {"OGDC"}, {"OGDC"}, {"OGDC"}}},
    };
    for (const Case& c : cases) {
        // The watch carries its counts from bar to bar, so a case starts with a new one.
        SilentSymbolWatch watch({"OGDC", "XYZQ"});
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < c.periods.size(); ++i)
            for (std::string& line : feed_period(watch, static_cast<int>(i), c.periods[i])) lines.push_back(line);
        EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    }
}

// The late bar moves the start of the silence from period 1 to period 2, which is what delays the
// line to period 6.
TEST(SilentSymbolWatch, SilenceCountsFromTheSymbolsLastBarAndALateBarStillCounts) {
    SilentSymbolWatch watch({"OGDC", "XYZQ"});
    EXPECT_TRUE(feed_period(watch, 0, {"OGDC", "XYZQ"}).empty());
    EXPECT_TRUE(feed_period(watch, 1, {"OGDC"}).empty());
    // XYZQ's bar of period 1 closes after period 2 began.
    EXPECT_TRUE(feed_period(watch, 2, {"OGDC"}).empty());
    // If this bar were ignored because period 2 has begun, XYZQ would count as silent in periods 1
    // to 4 and be named at period 5, and the loop below would fail.
    EXPECT_TRUE(watch.on_bar("XYZQ", bar_start(1)).empty());
    for (int period = 3; period < 6; ++period) EXPECT_TRUE(feed_period(watch, period, {"OGDC"}).empty()) << period;
    // Periods 2..5 without XYZQ: named when period 6 begins.
    EXPECT_THAT(feed_period(watch, 6, {"OGDC"}), ElementsAre(HasSubstr(kSilentLine)));
}

TEST(SilentSymbolWatch, EverySilentRunSymbolIsNamedAndNoBarsMeansNoLine) {
    SilentSymbolWatch quiet({"OGDC"});
    EXPECT_TRUE(quiet.on_bar("OGDC", bar_start(0)).empty());  // a closed market closes no bars: nothing more

    SilentSymbolWatch watch({"AAAA", "BBBB", "OGDC"});
    std::vector<std::string> lines;
    for (int period = 0; period < 5; ++period)
        for (std::string& line : feed_period(watch, period, {"OGDC"})) lines.push_back(line);
    // Both symbols reach four silent periods at the same bar, and the lines come in the order in
    // which the run lists its symbols.
    EXPECT_THAT(lines, ElementsAre(HasSubstr("No prints for AAAA in the last 4 bars"),
                                   HasSubstr("No prints for BBBB in the last 4 bars")));
}

// A market status whose answer the test sets; it can hold the asking thread
// until released, or fail.
class FakeStatus final : public MarketStatus {
public:
    // The answer and the failure flag are fixed here, before another thread can call get_status,
    // so they need no lock.
    explicit FakeStatus(Json answer, bool fail = false) : answer_(std::move(answer)), fail_(fail) {}
    std::shared_ptr<const MarketStatusAnswer> get_status() override {
        // Counted before the wait, so a call that is still held, or that goes on to fail, is
        // counted too.
        ++calls;
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait gives up the mutex while it sleeps, which lets release() take it. Checking
        // held_ through the predicate also covers a release that comes before the wait and a
        // wake-up without a cause.
        released_.wait(lock, [&] { return !held_; });
        if (fail_) throw std::runtime_error("backend down");
        return std::make_shared<const MarketStatusAnswer>(answer_);
    }
    // Has to be called before the status is asked; a request that is past its wait is no longer
    // stopped.
    void hold() {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // The flag changes under the mutex, so a waiting thread cannot miss the change between
            // its check and its sleep.
            held_ = false;
        }
        released_.notify_all();
    }
    // Atomic because the asking thread raises it while the test's thread reads it.
    std::atomic<int> calls{0};

private:
    Json answer_;
    bool fail_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// 04:30 UTC is 09:30 in Karachi, so the time in the printed line shows whether it was converted.
const Json kClosed = {{"is_open", false},
                      {"status", "CLS"},
                      {"status_text", "Market Closed"},
                      {"next_market_open", "2026-12-15T04:30:00+00:00"}};

// Waits in real time for the asking thread, at most ten seconds, so that a lost answer fails the
// test and does not hang it. ASSERT_TRUE needs a function returning void, and a failure leaves
// this helper, not the calling test.
void wait_answered(const ClosedMarketNotice& notice) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!notice.answered() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(notice.answered());
}

TEST(ClosedMarketNotice, AClosedMarketGetsOneLineWithTheNextOpenInTheRunsZone) {
    const TimeZone pkt = TimeZone::get("Asia/Karachi");
    const DateTime asked = DateTime::in_zone(pkt, 2026, 12, 14, 20, 0);
    auto status = std::make_shared<FakeStatus>(kClosed);
    ClosedMarketNotice notice;
    notice.ask(status, asked);
    // The second request must not reach the status, which the call count at the end confirms.
    notice.ask(status, asked);  // asked once per run
    wait_answered(notice);
    // The current time is passed in, so the tests can step past the time-out without sleeping.
    const std::optional<std::string> line = notice.take_line(asked + std::chrono::seconds(1));
    ASSERT_TRUE(line.has_value());
    EXPECT_THAT(*line, HasSubstr("The market is closed (Market Closed): next open Tue 2026-12-15 09:30 PKT"));
    // Taking the line uses it up, so a loop that looks again and again prints it once.
    EXPECT_FALSE(notice.take_line(asked + std::chrono::seconds(2)).has_value());
    EXPECT_EQ(status->calls.load(), 1);
}

TEST(ClosedMarketNotice, NothingForAnOpenMarketAFailureOrALateAnswer) {
    const DateTime asked = DateTime::utc(2026, 12, 14, 15, 0);
    {
        ClosedMarketNotice notice;
        notice.ask(std::make_shared<FakeStatus>(Json{{"is_open", true}, {"status", "OPN"}}), asked);
        wait_answered(notice);
        EXPECT_FALSE(notice.take_line(asked + std::chrono::seconds(1)).has_value()) << "open market";
    }
    {
        ClosedMarketNotice notice;
        notice.ask(std::make_shared<FakeStatus>(kClosed, /*fail=*/true), asked);
        wait_answered(notice);
        EXPECT_FALSE(notice.take_line(asked + std::chrono::seconds(1)).has_value()) << "failed request";
    }
    {
        auto status = std::make_shared<FakeStatus>(kClosed);
        // Held before the question is asked; otherwise the thread could answer first and the
        // unanswered state would not be seen.
        status->hold();
        ClosedMarketNotice notice;
        notice.ask(status, asked);
        EXPECT_FALSE(notice.take_line(asked + std::chrono::seconds(1)).has_value()) << "not answered yet";
        EXPECT_FALSE(notice.take_line(asked + ClosedMarketNotice::kTimeout + std::chrono::seconds(1)).has_value());
        // The closed answer now does arrive, but the time given below is past the time-out, so it
        // is dropped.
        status->release();
        wait_answered(notice);
        EXPECT_FALSE(notice.take_line(asked + ClosedMarketNotice::kTimeout + std::chrono::seconds(2)).has_value())
            << "an answer after the time-out prints nothing";
    }
    {
        // Answered in time, but the loop looks only after the time-out.
        ClosedMarketNotice notice;
        notice.ask(std::make_shared<FakeStatus>(kClosed), asked);
        wait_answered(notice);
        // The moment of looking decides, not the moment of the answer: an answer that came in time
        // is still dropped when the loop looks more than kTimeout after asking.
        EXPECT_FALSE(notice.take_line(asked + ClosedMarketNotice::kTimeout + std::chrono::seconds(1)).has_value());
    }
}

// line_for turns an answer into text without a thread or a clock. The parentheses vanish when the
// status text is empty, and a next open without an offset is printed as it stands, with no zone
// name after it.
TEST(ClosedMarketNotice, TheLineForEachAnswer) {
    struct Case {
        const char* name;
        Json answer;
        // No value means nothing is printed. That covers the text "false" too, because a non-empty
        // text counts as true and so as an open market.
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {"open", {{"is_open", true}}, std::nullopt},
        {"the text \"false\" is true", {{"is_open", "false"}}, std::nullopt},
        {"closed without a next open", {{"is_open", false}, {"status_text", ""}},
         "🌙 The market is closed: no bars will close until it opens"},
        {"naive next open", {{"is_open", false}, {"status_text", "Weekend"}, {"next_market_open", "2026-12-21T09:30:00"}},
         "🌙 The market is closed (Weekend): next open Mon 2026-12-21 09:30"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClosedMarketNotice::line_for(MarketStatusAnswer(c.answer), TimeZone::utc()), c.line) << c.name;
}

}  // namespace
