// StopSignalSet shares each signal with the program's own Asio signal_sets
// and records when it arrived; same_stop() tells signals that came together
// from one sent later. The real-signal tests use SIGUSR1 and SIGUSR2, which
// nothing else in this program takes.
#include "norvik/core/stop_signals.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

namespace norvik::core {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWindow = 500ms;

struct StopCase {
    const char* name;
    Duration first;
    Duration later;
    bool same;
};

TEST(StopSignalSameStop, OnlyASignalWithinTheWindowOfTheFirstIsTheSameStop) {
    const Duration t = 10s;
    const StopCase cases[] = {
        {"a Ctrl-C and timeout's pair passing it on, 2 ms apart", t, t + 2ms, true},
        {"at the same moment", t, t, true},
        {"just inside the window", t, t + 499ms, true},
        {"at the window's end", t, t + 500ms, false},
        {"a second Ctrl-C once the stop is under way", t, t + 2s, false},
        {"recorded before the first", t, t - 1ms, false},
    };
    for (const StopCase& c : cases) {
        const StopSignal first{.number = SIGINT, .at = c.first};
        for (const int later_number : {SIGINT, SIGHUP, SIGTERM}) {
            const StopSignal later{.number = later_number, .at = c.later};
            EXPECT_EQ(same_stop(first, later, kWindow), c.same) << c.name << ", signal " << later_number;
        }
    }
}

Duration monotonic_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(now.tv_sec) +
                                                std::chrono::nanoseconds(now.tv_nsec));
}

// The set's next signal, waited for at most `most`.
std::optional<StopSignal> next_signal(boost::asio::io_context& context, StopSignalSet& set, Duration most = 10s) {
    std::optional<StopSignal> got;
    set.async_wait([&](const boost::system::error_code& error, const StopSignal& signal) {
        if (!error) got = signal;
        context.stop();
    });
    context.restart();
    context.run_for(most);
    if (!got) {
        // The wait left pending is cancelled before the next.
        set.cancel();
        context.restart();
        context.poll();
    }
    return got;
}

struct sigaction action_of(int number) {
    struct sigaction current {};
    ::sigaction(number, nullptr, &current);
    return current;
}

// The time is the signal's arrival, not when the set's thread took it.
TEST(StopSignalSet, RecordsWhenEachSignalArrivedNotWhenItWasTaken) {
    boost::asio::io_context context;
    StopSignalSet set(context);
    set.add(SIGUSR1);

    const Duration before = monotonic_now();
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    std::this_thread::sleep_for(300ms);
    const Duration taken_after = monotonic_now();
    const std::optional<StopSignal> own = next_signal(context, set);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->number, SIGUSR1);
    EXPECT_GE(own->at, before);
    EXPECT_LT(own->at, taken_after) << "the time is when the set's thread took the signal";
}

// A child forked without exec inherits the handler but not the sets: its
// signal has the action it had without them (here the default, which ends
// it) and never reaches the parent's set as a signal of the parent's own.
TEST(StopSignalSet, AForkedChildsSignalEndsItAndNeverReachesTheParentsSet) {
    boost::asio::io_context context;
    StopSignalSet set(context);
    set.add(SIGUSR1);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) ::pause();
    }
    ASSERT_EQ(::kill(child, SIGUSR1), 0);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; ++i) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) ::usleep(10'000);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(ended, child) << "the child's signal did not end it";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << "wait status " << status;

    // The child's signal wrote nothing the parent's set takes (a write of
    // the child's would be in the pipe before the child ended).
    EXPECT_FALSE(next_signal(context, set, 300ms).has_value()) << "the child's signal reached the parent's set";
}

// Two sets listening at once (two blocking runs) each get the signal; the
// action the signal had before comes back when the last stops listening,
// and while any listens the handler restarts what it interrupts.
TEST(StopSignalSet, EverySetGetsTheSignalAndTheEarlierActionComesBackAfterTheLast) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, nullptr), 0);
    {
        boost::asio::io_context first_context, second_context;
        std::optional<StopSignalSet> first(std::in_place, first_context);
        StopSignalSet second(second_context);
        first->add(SIGUSR2);
        second.add(SIGUSR2);
        second.add(SIGUSR2);
        EXPECT_EQ(second.signal_numbers().size(), 1u);
        const struct sigaction taken = action_of(SIGUSR2);
        EXPECT_NE(taken.sa_flags & SA_SIGINFO, 0);
        EXPECT_NE(taken.sa_flags & SA_RESTART, 0);

        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        const std::optional<StopSignal> to_first = next_signal(first_context, *first);
        const std::optional<StopSignal> to_second = next_signal(second_context, second);
        ASSERT_TRUE(to_first && to_second);
        EXPECT_EQ(to_first->at, to_second->at);

        first.reset();
        EXPECT_NE(action_of(SIGUSR2).sa_flags & SA_SIGINFO, 0) << "the other set still listens";
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        EXPECT_TRUE(next_signal(second_context, second).has_value());
    }
    const struct sigaction after = action_of(SIGUSR2);
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    std::signal(SIGUSR2, SIG_DFL);
}

// Waits on `program` (a program's own Asio set) and on `set` at once: which
// of the two got a signal within 10 s.
struct Got {
    bool program = false;
    bool set = false;
};

Got wait_both(boost::asio::io_context& context, boost::asio::signal_set* program, StopSignalSet* set) {
    Got got;
    int pending = 0;
    auto done = [&] {
        if (--pending == 0) context.stop();
    };
    if (program != nullptr) {
        ++pending;
        program->async_wait([&](const boost::system::error_code& error, int) {
            got.program = !error;
            done();
        });
    }
    if (set != nullptr) {
        ++pending;
        set->async_wait([&](const boost::system::error_code& error, const StopSignal&) {
            got.set = !error;
            done();
        });
    }
    context.restart();
    context.run_for(10s);
    // A wait left pending is cancelled before the next.
    if (program != nullptr) program->cancel();
    if (set != nullptr) set->cancel();
    context.restart();
    context.poll();
    return got;
}

// A program's own Asio signal_set, made before the set or while it listens,
// gets each signal as the set does; either going away leaves the other
// listening, and the action comes back as Asio would leave it.
TEST(StopSignalSet, AProgramsOwnAsioSetsShareEachSignalWithIt) {
    ASSERT_NE(std::signal(SIGUSR2, SIG_DFL), SIG_ERR);
    boost::asio::io_context context;
    {
        // Made before the set.
        std::optional<boost::asio::signal_set> before(std::in_place, context, SIGUSR2);
        std::optional<StopSignalSet> set(std::in_place, context);
        set->add(SIGUSR2);
        EXPECT_NE(action_of(SIGUSR2).sa_flags & SA_RESTART, 0);
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        Got got = wait_both(context, &*before, &*set);
        EXPECT_TRUE(got.program && got.set) << "made before: program " << got.program << ", set " << got.set;

        // Made while the set listens.
        boost::asio::signal_set during(context, SIGUSR2);
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        got = wait_both(context, &during, &*set);
        EXPECT_TRUE(got.program && got.set) << "made during: program " << got.program << ", set " << got.set;

        // The program's first set going away leaves the others listening.
        before.reset();
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        got = wait_both(context, &during, &*set);
        EXPECT_TRUE(got.program && got.set) << "after the program's set went away";

        // The set going away leaves the program's set listening: a signal
        // is the program's, not the default action's.
        set.reset();
        EXPECT_EQ(action_of(SIGUSR2).sa_flags & SA_SIGINFO, 0);
        EXPECT_NE(action_of(SIGUSR2).sa_handler, SIG_DFL);
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        got = wait_both(context, &during, nullptr);
        EXPECT_TRUE(got.program) << "after the set went away";
    }
    EXPECT_EQ(action_of(SIGUSR2).sa_handler, SIG_DFL) << "no set listens: the default action, as Asio leaves it";

    {
        // A program's set made before, gone while the set listens: the
        // set's end leaves the default, as Asio would.
        std::optional<boost::asio::signal_set> before(std::in_place, context, SIGUSR2);
        StopSignalSet set(context);
        set.add(SIGUSR2);
        before.reset();
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        EXPECT_TRUE(wait_both(context, nullptr, &set).set);
        set.clear();
        const struct sigaction after = action_of(SIGUSR2);
        EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
        EXPECT_EQ(after.sa_handler, SIG_DFL);
    }
}

TEST(StopSignalSet, ClearToDefaultGivesTheDefaultActionWhateverCameBefore) {
    ASSERT_NE(std::signal(SIGUSR1, SIG_IGN), SIG_ERR);
    boost::asio::io_context context;
    StopSignalSet set(context);
    set.add(SIGUSR1);
    set.clear_to_default();
    EXPECT_TRUE(set.signal_numbers().empty());
    const struct sigaction after = action_of(SIGUSR1);
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace norvik::core
