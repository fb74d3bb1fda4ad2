// The writes a run's start cannot go without, refused busy while another
// process holds the portfolio store's write lock: waited out with one line
// saying what waits and why, and given up after the wait's bound with the
// one line that ends the start.
#include "norvik/trader_core/execution/engine/start_writes.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/cancellation.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/stop_request.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/stepping_clock.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
using norvik::testing::SteppingClock;
using norvik::utils::logger::kLogLineName;
using norvik::utils::logger::LogCapture;
using namespace std::chrono_literals;

// SQLite's result codes, as the store's DatabaseError carries them.
constexpr int kBusy = 5, kLocked = 6, kIoErr = 10;

constexpr const char* kWhat = "Restoring the account file's cash into the portfolio store";

TEST(StartWrites, RefusalsBusyAreWaitedOutWithinTheBound) {
    struct Case {
        const char* name;
        int code;
        const char* text;
        std::optional<int> refusals;  // before the write goes through; none: every attempt
        norvik::core::Duration refusal_takes;
        bool written;
        std::optional<std::string> failure;  // the start's refusal, when it ends
        std::vector<std::string> lines;
        int least_attempts, most_attempts;
        norvik::core::Duration least, most;  // how long the wait takes
    } cases[] = {
        {"written at once", kBusy, "", 0, 0s, true, std::nullopt, {}, 1, 1, 0s, 0s},
        {"two refusals after the store's 5 s busy timeout, then written", kBusy, "database is locked", 2, 5s, true,
         std::nullopt,
         {ce::start_write_waits_line(kWhat, 60s), ce::start_write_done_line(kWhat)}, 3, 3, 10s, 11s},
        {"refused busy after 5 s every time: given up before an attempt would end past 60 s", kBusy,
         "database is locked", std::nullopt, 5s, false, ce::start_write_refused_line(kWhat, 60s),
         {ce::start_write_waits_line(kWhat, 60s)}, 11, 11, 55s, 60s},
        {"refused locked at once every time", kLocked, "database table is locked", std::nullopt, 0s, false,
         ce::start_write_refused_line(kWhat, 60s), {ce::start_write_waits_line(kWhat, 60s)}, 500, 601, 59s, 60s},
        {"another failure ends the wait at once", kIoErr, "disk I/O error", std::nullopt, 0s, false,
         std::string("disk I/O error"), {}, 1, 1, 0s, 0s},
    };
    for (const Case& c : cases) {
        SteppingClock clock;
        LogCapture log;
        int attempts = 0;
        bool written = false;
        std::optional<int> refusals_left = c.refusals;
        const auto write = [&] {
            ++attempts;
            if (!refusals_left || *refusals_left > 0) {
                if (refusals_left) --*refusals_left;
                clock.advance(c.refusal_takes);
                throw norvik::DatabaseError(c.text, c.code, c.code);
            }
            written = true;
        };
        const norvik::core::Duration began = clock.monotonic();
        std::optional<std::string> failure;
        try {
            ce::wait_out_busy_store(kWhat, clock, write);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        const norvik::core::Duration took = clock.monotonic() - began;
        EXPECT_EQ(written, c.written) << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(log.texts_of(kLogLineName), c.lines) << c.name;
        EXPECT_GE(attempts, c.least_attempts) << c.name;
        EXPECT_LE(attempts, c.most_attempts) << c.name;
        EXPECT_GE(took, c.least) << c.name;
        EXPECT_LE(took, c.most) << c.name;
    }
}

// A stop asked for while the start waits (the run's stop request, which the
// stop watch's signal sets, read between attempts) ends the wait after the attempt that saw it, as a
// cancellation, with no other line and nothing written.
TEST(StartWrites, AStopAskedForWhileWaitingEndsTheWaitAsACancellation) {
    SteppingClock clock;
    LogCapture log;
    int attempts = 0;
    norvik::core::StopRequest stop;
    const auto write = [&] {
        ++attempts;
        if (attempts == 3) stop.request(clock.monotonic());  // the signal comes during the third attempt
        clock.advance(1s);
        throw norvik::DatabaseError("database is locked", kBusy, kBusy);
    };
    ce::StartWriteWait wait;
    wait.stop = stop.token();
    try {
        ce::wait_out_busy_store(kWhat, clock, write, wait);
        ADD_FAILURE() << "the wait went on past the stop";
    } catch (const std::exception& e) {
        EXPECT_TRUE(norvik::core::is_cancellation(e)) << e.what();
    }
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(log.texts_of(kLogLineName), std::vector<std::string>{ce::start_write_waits_line(kWhat, 60s)});
}

TEST(StartWrites, TheLinesNameWhatWaitsWhyAndWhatToDo) {
    EXPECT_EQ(ce::start_write_waits_line(kWhat, 60s),
              "⏳ Restoring the account file's cash into the portfolio store waits: store busy: another process holds "
              "its write lock (a database browser with unsaved changes, an sqlite3 shell inside a transaction); "
              "trying again for up to 60 s");
    EXPECT_EQ(ce::start_write_refused_line(kWhat, 60s),
              "Restoring the account file's cash into the portfolio store not done: store busy: another process "
              "holds its write lock (still after 60 s); commit or roll back that process's transaction, or close "
              "it, and start the run again");
}

}  // namespace
