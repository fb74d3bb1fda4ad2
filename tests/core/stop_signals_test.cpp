// StopSignalSet shares each signal with the program's own Asio signal_sets
// and its own handler, and records when each arrived; same_stop() tells
// signals that came together from one sent later. The real-signal tests use
// SIGUSR1 and SIGUSR2, which nothing else in this program takes (and, for
// ignore_after_sets, which holds for the process's life, SIGVTALRM and
// SIGPROF; a real-time signal of its own where a test needs one no other has
// taken). The Asio behaviours the sharing stands on are pinned at the end.
#include "norvik/core/stop_signals.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <setjmp.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

#include "support/spawn.hpp"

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

struct sigaction plain_action_of(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    return action;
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

Got wait_both(boost::asio::io_context& context, boost::asio::signal_set* program, StopSignalSet* set,
             Duration most = 10s) {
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
    context.run_for(most);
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
        // is the program's, not the default action's (Asio's handler is the
        // action, as Asio left it).
        set.reset();
        EXPECT_EQ(action_of(SIGUSR2).sa_handler, &boost::asio::detail::boost_asio_signal_handler);
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        got = wait_both(context, &during, nullptr);
        EXPECT_TRUE(got.program) << "after the set went away";
    }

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

// ---- A program's own handler ----

std::atomic<int> g_plain_calls{0};
std::atomic<int> g_info_calls{0};
void count_plain(int) { ++g_plain_calls; }
void count_info(int, siginfo_t*, void*) { ++g_info_calls; }

struct sigaction own_handler(bool with_info) {
    struct sigaction action {};
    if (with_info) {
        action.sa_sigaction = count_info;
        action.sa_flags = SA_SIGINFO;
    } else {
        action.sa_handler = count_plain;
    }
    ::sigemptyset(&action.sa_mask);
    return action;
}

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
    if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
    return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

// The handler of the sets, which take SA_SIGINFO (Asio's is a plain one).
bool sets_handler(const struct sigaction& action) { return (action.sa_flags & SA_SIGINFO) != 0; }

// A handler the program set before the set, plain or SA_SIGINFO, is called
// for each signal the set gets, and is the signal's action again once the
// set has let go.
TEST(StopSignalSet, AProgramsOwnHandlerIsCalledForEachSignalTheSetGets) {
    using norvik::testing::wait_until;
    for (const bool with_info : {false, true}) {
        SCOPED_TRACE(with_info ? "SA_SIGINFO" : "plain");
        g_plain_calls = 0;
        g_info_calls = 0;
        const std::atomic<int>& calls = with_info ? g_info_calls : g_plain_calls;
        const struct sigaction own = own_handler(with_info);
        ASSERT_EQ(::sigaction(SIGUSR1, &own, nullptr), 0);
        {
            boost::asio::io_context context;
            StopSignalSet set(context);
            set.add(SIGUSR1);
            for (int sent = 1; sent <= 2; ++sent) {
                ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
                EXPECT_TRUE(next_signal(context, set).has_value()) << "signal " << sent;
                EXPECT_TRUE(wait_until([&] { return calls.load() == sent; })) << "signal " << sent << ": " << calls;
            }
        }
        EXPECT_TRUE(same_handler(action_of(SIGUSR1), own));
        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
        EXPECT_TRUE(wait_until([&] { return calls.load() == 3; })) << calls;
        std::signal(SIGUSR1, SIG_DFL);
    }
}

// ---- A forked child ----

void exit_42(int) { ::_exit(42); }

// The wait status of `child` once it has ended (10 s at most; else it is
// killed, and none).
std::optional<int> end_of(pid_t child) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return status;
        ::usleep(10'000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return std::nullopt;
}

struct ForkCase {
    const char* name;
    // The program made an Asio set of its own for the signal before the set.
    bool program_set_before;
    // The program's own handler before the set (else the default): it ends
    // the process with status 42.
    bool own_handler;
};

// In a child forked without exec, a signal takes the action it would have
// had without any Asio set: the program's own handler, else the default
// (ending it), also where the program made an Asio set of its own before the
// set (Asio's handler is then the action before the set, and would write the
// child's signal into the pipe the child shares with its parent). It reaches
// neither the parent's set nor the program's.
TEST(StopSignalSet, AForkedChildsSignalIsTheChildsWhateverTheProgramMadeBefore) {
    const ForkCase cases[] = {
        {"a program's Asio set made before", true, false},
        {"a program's own handler", false, true},
        {"a program's own handler, then its Asio set", true, true},
    };
    // A signal of its own for each case: a set that took a signal whose
    // action was the program's handler keeps a registration of it, over
    // which a later Asio set of the program's puts no handler of Asio's.
    int number = SIGRTMIN + 8;
    for (const ForkCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        ASSERT_NE(std::signal(number, c.own_handler ? exit_42 : SIG_DFL), SIG_ERR);
        boost::asio::io_context context;
        std::optional<boost::asio::signal_set> program;
        if (c.program_set_before) program.emplace(context, number);
        StopSignalSet set(context);
        set.add(number);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) ::pause();
        }
        ASSERT_EQ(::kill(child, number), 0);
        const std::optional<int> status = end_of(child);
        ASSERT_TRUE(status.has_value()) << "the child's signal did not end it";
        // A program's handler set before its own Asio set is lost to Asio's,
        // as it is without the sets.
        if (c.own_handler && !c.program_set_before) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 42) << "wait status " << *status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << "wait status " << *status;
        }
        // What the child wrote into the pipe would be there before it ended.
        const Got got = wait_both(context, program ? &*program : nullptr, &set, 300ms);
        EXPECT_FALSE(got.set) << "the child's signal reached the parent's set";
        EXPECT_FALSE(got.program) << "the child's signal reached the program's set";
        set.clear();
        program.reset();
        std::signal(number, SIG_DFL);
    }
}

// ---- Each signal's own arrival ----

// Two signals 600 ms apart, both taken once the second has come, are seen
// as they came (not both at the second's time): a person's second press
// after the window is told from the first however late the set takes them.
TEST(StopSignalSet, EachSignalKeepsItsOwnArrivalTime) {
    boost::asio::io_context context;
    StopSignalSet set(context);
    set.add(SIGUSR1);
    const Duration before = monotonic_now();
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    const Duration first_sent = monotonic_now();
    std::this_thread::sleep_for(600ms);
    const Duration second_sent = monotonic_now();
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    const std::optional<StopSignal> first = next_signal(context, set);
    const std::optional<StopSignal> second = next_signal(context, set);
    ASSERT_TRUE(first && second);
    EXPECT_GE(first->at, before);
    EXPECT_LE(first->at, first_sent) << "the first was given a later arrival's time";
    EXPECT_GE(second->at, second_sent);
    EXPECT_FALSE(same_stop(*first, *second, kWindow));
}

// A set that fell more than the kept arrivals behind is given the latest
// arrival for those written over, and its own for the rest, in order.
TEST(StopSignalSet, ASetFarBehindGetsTheLatestArrivalForTheOnesWrittenOver) {
    boost::asio::io_context context;
    StopSignalSet set(context);
    set.add(SIGUSR2);
    constexpr int kSent = 40;
    std::vector<Duration> sent;
    for (int i = 0; i < kSent; ++i) {
        sent.push_back(monotonic_now());
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    }
    sent.push_back(monotonic_now());
    std::vector<StopSignal> got;
    for (int i = 0; i < kSent; ++i) {
        const std::optional<StopSignal> signal = next_signal(context, set);
        ASSERT_TRUE(signal.has_value()) << "signal " << i;
        got.push_back(*signal);
    }
    const Duration latest = got.back().at;
    EXPECT_GE(latest, sent[kSent - 1]);
    EXPECT_EQ(got.front().at, latest) << "the first was not written over: more than " << kSent << " are kept";
    bool own_since = false;
    for (int i = 0; i < kSent; ++i) {
        const bool own = got[i].at >= sent[i] && got[i].at <= sent[i + 1];
        EXPECT_TRUE(own || (!own_since && got[i].at == latest)) << "signal " << i;
        own_since = own_since || own;
    }
}

// ---- A set that lingers ----

// Runs `body` in a child forked without exec, where the signals it uses are
// its own (its sets take them, so it is their owner); its wait status, or
// none when it did not end within 20 s (it is killed then). `body` returns
// the child's exit status.
std::optional<int> in_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) ::_exit(body());
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return status;
        ::usleep(10'000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return std::nullopt;
}

void sleep_until_monotonic(Duration until) {
    const Duration left = until - monotonic_now();
    if (left > Duration::zero()) std::this_thread::sleep_for(left);
}

bool ended_by(const std::optional<int>& status, int number) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == number;
}

// After the set let go, until its time, a signal takes no default action
// (which would end the process): it is dropped, and reaches no set made
// later. A child forked meanwhile still ends at its own signal, and one that
// calls exit() ends. Past the time the default is the action again, at once,
// whatever the process does: a signal then ends the process by it, also
// while the process ends (exit()'s handlers running).
TEST(StopSignalSet, AHoldDropsItsSignalsUntilItsTimeAndNotAMomentLonger) {
    const int number = SIGRTMIN + 1;
    for (const bool at_exit : {false, true}) {
        SCOPED_TRACE(at_exit ? "at the process's end" : "while it runs");
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        static Duration s_until;
        static int s_number;
        static pid_t s_process;
        s_number = number;
        const std::optional<int> status = in_child([&]() -> int {
            ::close(report[0]);
            ::signal(number, SIG_DFL);
            // Registered first, so it runs last of the end's handlers.
            if (at_exit) {
                s_process = ::getpid();
                std::atexit([] {
                    if (::getpid() != s_process) return;  // a child of its own, inheriting it
                    sleep_until_monotonic(s_until + 50ms);
                    ::kill(::getpid(), s_number);
                    for (int i = 0; i < 100; ++i) ::usleep(10'000);
                });
            }
            boost::asio::io_context context;
            s_until = monotonic_now() + 2s;
            {
                StopSignalSet set(context);
                set.add(number);
                set.linger_until(s_until);
            }
            ::kill(::getpid(), number);
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                for (;;) ::pause();
            }
            ::kill(grandchild, number);
            int grand_status = 0;
            ::waitpid(grandchild, &grand_status, 0);
            if (!WIFSIGNALED(grand_status) || WTERMSIG(grand_status) != number) return 10;
            const pid_t exiting = ::fork();
            if (exiting == 0) std::exit(7);
            ::waitpid(exiting, &grand_status, 0);
            if (!WIFEXITED(grand_status) || WEXITSTATUS(grand_status) != 7) return 11;
            StopSignalSet later(context);
            later.add(number);
            if (next_signal(context, later, 300ms).has_value()) return 12;  // a signal of the hold reached it
            later.clear();
            // Alive through the hold; the signal past it ends the process.
            [[maybe_unused]] const ssize_t n = ::write(report[1], "held\n", 5);
            // The process ends within the hold; its end outlasts it.
            if (at_exit) std::exit(3);
            sleep_until_monotonic(s_until + 50ms);
            ::kill(::getpid(), number);
            return 3;
        });
        ::close(report[1]);
        char text[16] = {};
        [[maybe_unused]] const ssize_t n = ::read(report[0], text, sizeof text - 1);
        ::close(report[0]);
        ASSERT_TRUE(status.has_value()) << "the child did not end";
        EXPECT_EQ(std::string(text), "held\n") << "the hold did not hold: wait status " << *status;
        EXPECT_TRUE(ended_by(status, number)) << "wait status " << *status;
    }
}

std::atomic<int> g_after_calls{0};
void count_after(int) { ++g_after_calls; }

// An action the program sets after the set let go, or while it listened
// (another thread of the program's), stays the action once the hold has
// ended: nothing puts an older one back over it.
TEST(StopSignalSet, AnActionTheProgramSetsDuringOrAfterTheSetStaysAfterTheHold) {
    using norvik::testing::wait_until;
    const int cases[] = {SIGRTMIN + 2, SIGRTMIN + 3};
    for (const int number : cases) {
        const bool during = number == cases[0];
        SCOPED_TRACE(during ? "set by another thread while the set listened" : "set right after the set let go");
        g_after_calls = 0;
        ::signal(number, SIG_DFL);
        boost::asio::io_context context;
        const Duration until = monotonic_now() + 600ms;
        {
            StopSignalSet set(context);
            set.add(number);
            if (during) std::thread([number] { ::signal(number, count_after); }).join();
            set.linger_until(until);
        }
        if (!during) ::signal(number, count_after);
        sleep_until_monotonic(until + 100ms);
        // A set's later work does not change it either.
        StopSignalSet other(context);
        other.add(SIGUSR1);
        other.clear();
        const struct sigaction after = action_of(number);
        EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
        EXPECT_EQ(after.sa_handler, count_after);
        ASSERT_EQ(::kill(::getpid(), number), 0);
        EXPECT_TRUE(wait_until([] { return g_after_calls.load() == 1; })) << g_after_calls;
        ::signal(number, SIG_DFL);
    }
}

// A set made while an earlier one's hold is on takes the signal whatever the
// program set just before (its handler is then called too), gets each
// signal, and the program's action is the signal's again once both are done.
TEST(StopSignalSet, ASetMadeDuringAHoldTakesTheSignalWhateverTheProgramSetJustBefore) {
    using norvik::testing::wait_until;
    const int number = SIGRTMIN + 4;
    g_after_calls = 0;
    ::signal(number, SIG_DFL);
    boost::asio::io_context context;
    const Duration until = monotonic_now() + 800ms;
    {
        StopSignalSet set(context);
        set.add(number);
        set.linger_until(until);
    }
    ::signal(number, count_after);
    std::optional<StopSignalSet> later(std::in_place, context);
    later->add(number);
    EXPECT_TRUE(sets_handler(action_of(number)));
    ASSERT_EQ(::kill(::getpid(), number), 0);
    const std::optional<StopSignal> got = next_signal(context, *later);
    EXPECT_TRUE(got.has_value()) << "the set made during the hold did not get the signal";
    EXPECT_TRUE(wait_until([] { return g_after_calls.load() == 1; })) << g_after_calls;
    // Past the hold the later set still has it.
    sleep_until_monotonic(until + 50ms);
    ASSERT_EQ(::kill(::getpid(), number), 0);
    EXPECT_TRUE(next_signal(context, *later).has_value());
    later.reset();
    const struct sigaction after = action_of(number);
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
    EXPECT_EQ(after.sa_handler, count_after);
    ::signal(number, SIG_DFL);
}

// Meanwhile the program's own handler is still called, and a set made during
// the hold listens as usual.
TEST(StopSignalSet, WhileASetLingersTheProgramsHandlerAndANewSetGetEachSignal) {
    using norvik::testing::wait_until;
    g_plain_calls = 0;
    const int number = SIGRTMIN + 5;
    const struct sigaction own = own_handler(false);
    ASSERT_EQ(::sigaction(number, &own, nullptr), 0);
    boost::asio::io_context context;
    const Duration until = monotonic_now() + 800ms;
    {
        StopSignalSet set(context);
        set.add(number);
        set.linger_until(until);
        ASSERT_EQ(::kill(::getpid(), number), 0);
        EXPECT_TRUE(next_signal(context, set).has_value());
    }
    ASSERT_EQ(::kill(::getpid(), number), 0);
    EXPECT_TRUE(wait_until([] { return g_plain_calls.load() == 2; })) << g_plain_calls;

    std::optional<StopSignalSet> later(std::in_place, context);
    later->add(number);
    ASSERT_EQ(::kill(::getpid(), number), 0);
    EXPECT_TRUE(next_signal(context, *later).has_value()) << "a set made during the hold";
    EXPECT_TRUE(wait_until([] { return g_plain_calls.load() == 3; })) << g_plain_calls;
    sleep_until_monotonic(until + 50ms);
    later.reset();
    EXPECT_TRUE(same_handler(action_of(number), own));
    ::signal(number, SIG_DFL);
}

sigjmp_buf g_prompt;
std::atomic<int> g_jumps{0};
void jump_to_prompt(int) {
    ++g_jumps;
    ::siglongjmp(g_prompt, 1);
}
void exit_5(int) { std::exit(5); }

// A program's handler that never returns leaves nothing of the sets' behind:
// one that jumps back to a prompt (a REPL's Ctrl-C) leaves the next set to
// take and get the signal, and its thread's mask as the jump restores it;
// one that calls exit() on a thread of its program's while a hold is on
// ends the process with its status. Each in a child: on a fault it hangs.
TEST(StopSignalSet, AProgramsHandlerThatNeverReturnsLeavesTheNextSetWorking) {
    const int number = SIGRTMIN + 6;
    const std::optional<int> jumped = in_child([number]() -> int {
        ::signal(number, jump_to_prompt);
        // Static: what changes between the prompt and a jump back to it.
        static boost::asio::io_context context;
        static std::optional<StopSignalSet> set;
        static int rounds = 0;
        if (sigsetjmp(g_prompt, 1) != 0) {
            // Back at the prompt: the set got the signal, which is not
            // blocked here.
            if (!next_signal(context, *set, 2s).has_value()) return 24;
            sigset_t now;
            ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
            if (::sigismember(&now, number) == 1) return 20;
        }
        if (++rounds > 2) return g_jumps.load() == 2 ? 0 : 21;
        // A new set each round: the last let go, the next takes the signal.
        set.reset();
        set.emplace(context);
        set->add(number);
        ::kill(::getpid(), number);  // the handler jumps back to the prompt
        return 22;
    });
    ASSERT_TRUE(jumped.has_value()) << "a set after a handler that jumped out hung";
    EXPECT_TRUE(WIFEXITED(*jumped) && WEXITSTATUS(*jumped) == 0) << "wait status " << *jumped;

    const int exit_number = SIGRTMIN + 7;
    const std::optional<int> exited = in_child([exit_number]() -> int {
        ::signal(exit_number, exit_5);
        boost::asio::io_context context;
        {
            StopSignalSet set(context);
            set.add(exit_number);
            set.linger_until(monotonic_now() + 5s);
        }
        // The signal lands on another thread of the program's.
        sigset_t only;
        ::sigemptyset(&only);
        ::sigaddset(&only, exit_number);
        std::thread other([] {
            for (;;) ::pause();
        });
        ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
        ::kill(::getpid(), exit_number);
        other.join();
        return 23;
    });
    ASSERT_TRUE(exited.has_value()) << "exit() from the program's handler did not end the process";
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 5) << "wait status " << *exited;
}

// ---- The program's action past the sets ----

std::atomic<int> g_chain_calls{0};
// A handler of the program's that passes each signal on to the action it
// replaced, as crash reporters do: SA_SIGINFO, the earlier action read with
// sigaction(); plain, the earlier one as signal() gave it.
struct sigaction g_chained_to {};
void chain_info(int number, siginfo_t* info, void* context) {
    ++g_chain_calls;
    if ((g_chained_to.sa_flags & SA_SIGINFO) != 0)
        g_chained_to.sa_sigaction(number, info, context);
    else if (g_chained_to.sa_handler != SIG_DFL && g_chained_to.sa_handler != SIG_IGN)
        g_chained_to.sa_handler(number);
}
void (*g_chained_plain)(int) = nullptr;
void chain_plain(int number) {
    ++g_chain_calls;
    if (g_chained_plain != SIG_DFL && g_chained_plain != SIG_IGN && g_chained_plain != nullptr) g_chained_plain(number);
}

bool same_action(const struct sigaction& a, const struct sigaction& b) {
    constexpr int kFlags = SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_RESETHAND;
    if (!same_handler(a, b) || (a.sa_flags & kFlags) != (b.sa_flags & kFlags)) return false;
    for (int other = 1; other < NSIG; ++other)
        if (::sigismember(&a.sa_mask, other) != ::sigismember(&b.sa_mask, other)) return false;
    return true;
}

// Once the last set lets go, sigaction() reads the program's own action as
// the program gave it: a handler with its flags (SA_RESTART or not) and
// mask, and SIG_IGN, at once, a hold or not; the default once the hold has
// ended (until then the sets' handler keeps a signal from ending the
// process).
TEST(StopSignalSet, PastTheSetsSigactionReadsTheProgramsOwnAction) {
    struct Case {
        const char* name;
        struct sigaction action;
        bool at_once;
    };
    struct sigaction info_no_restart = own_handler(true);
    ::sigaddset(&info_no_restart.sa_mask, SIGUSR2);
    struct sigaction plain_restart = own_handler(false);
    plain_restart.sa_flags |= SA_RESTART;
    const Case cases[] = {
        {"an SA_SIGINFO handler without SA_RESTART, with a mask", info_no_restart, true},
        {"a plain handler with SA_RESTART", plain_restart, true},
        {"SIG_IGN", plain_action_of(SIG_IGN), true},
        {"the default", plain_action_of(SIG_DFL), false},
    };
    int number = SIGRTMIN + 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        ASSERT_EQ(::sigaction(number, &c.action, nullptr), 0);
        boost::asio::io_context context;
        const Duration until = monotonic_now() + 700ms;
        {
            StopSignalSet set(context);
            set.add(number);
            EXPECT_TRUE(sets_handler(action_of(number)));
            set.linger_until(until);
        }
        if (c.at_once) {
            EXPECT_TRUE(same_action(action_of(number), c.action)) << "right after the set let go";
        } else {
            EXPECT_TRUE(sets_handler(action_of(number))) << "within the hold";
            EXPECT_TRUE(norvik::testing::wait_until([&] { return same_action(action_of(number), c.action); },
                                                    std::chrono::seconds(10)))
                << "past the hold";
            EXPECT_GE(monotonic_now(), until) << "the default came back within the hold";
        }
        std::signal(number, SIG_DFL);
    }
}

// A handler of the program's without SA_RESTART, set before a set that a
// signal reached and that lingers: a blocking read() on the program's thread
// ends with EINTR at the next signal, as it does without the sets (a
// prompt's "Run again?" or a service's loop ending at Ctrl-C or SIGTERM).
TEST(StopSignalSet, PastTheSetsASignalEndsAReadAsTheProgramsHandlerAsks) {
    const int number = SIGRTMIN + 21;
    const std::optional<int> status = in_child([number]() -> int {
        g_plain_calls = 0;
        struct sigaction own = own_handler(false);  // no SA_RESTART
        ::sigaction(number, &own, nullptr);
        boost::asio::io_context context;
        {
            StopSignalSet set(context);
            set.add(number);
            ::kill(::getpid(), number);
            if (!next_signal(context, set).has_value()) return 20;
            set.linger_until(monotonic_now() + 500ms);
        }
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0) return 21;
        const pthread_t reader = ::pthread_self();
        std::thread sender([reader, number] {
            std::this_thread::sleep_for(1500ms);
            ::pthread_kill(reader, number);
        });
        char byte = 0;
        const ssize_t got = ::read(pipe_ends[0], &byte, 1);  // hangs where the read is restarted
        const int error = errno;
        sender.join();
        return got == -1 && error == EINTR && g_plain_calls.load() == 2 ? 0 : 22;
    });
    ASSERT_TRUE(status.has_value()) << "the read did not end at the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// The sets' handler put back by the program's own save and restore with
// signal() (which loses its flags), while a set listens or while a hold
// keeps it, is never taken for the program's action: a set made after it
// gets each signal once, the program's handler is called once per signal
// and nothing calls itself; sigaction() reads the program's action past the
// sets.
TEST(StopSignalSet, TheSetsHandlerPutBackWithSignalIsNeverTakenForTheProgramsAction) {
    struct Case {
        const char* name;
        bool own_handler;
        bool during_the_set;
    };
    const Case cases[] = {
        {"a handler of the program's, saved and restored while the set listened", true, true},
        {"the default, saved and restored while the set listened", false, true},
        {"the default, saved and restored during the hold", false, false},
    };
    int number = SIGRTMIN + 22;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        const std::optional<int> status = in_child([number, c]() -> int {
            g_plain_calls = 0;
            ::signal(number, c.own_handler ? count_plain : SIG_DFL);
            boost::asio::io_context context;
            const auto save_and_restore = [number] {
                void (*const saved)(int) = ::signal(number, SIG_IGN);
                ::signal(number, saved);
            };
            {
                StopSignalSet set(context);
                set.add(number);
                if (c.during_the_set) save_and_restore();
                set.linger_until(monotonic_now() + 3s);
            }
            if (!c.during_the_set) save_and_restore();
            StopSignalSet later(context);
            later.add(number);
            for (int sent = 1; sent <= 2; ++sent) {
                ::kill(::getpid(), number);
                if (!next_signal(context, later).has_value()) return 20;
                if (g_plain_calls.load() != (c.own_handler ? sent : 0)) return 21;
            }
            if (next_signal(context, later, 300ms).has_value()) return 22;  // one signal taken twice
            later.clear();
            if (c.own_handler && !same_handler(action_of(number), own_handler(false))) return 23;
            return 0;
        });
        ASSERT_TRUE(status.has_value()) << "hung";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
}

// A handler of the program's that passes each signal on to the action it
// replaced, put over the sets' handler during a hold or while a set listens
// (another thread of the program's), SA_SIGINFO or plain: a set made after
// it gets each signal once and the handler is called once per signal, with
// no call of the sets' handler calling it again.
TEST(StopSignalSet, AHandlerPassingTheSignalOnToTheSetsHandlerReachesEachOnce) {
    struct Case {
        const char* name;
        bool plain;
        bool during_the_set;
    };
    const Case cases[] = {
        {"SA_SIGINFO, put in during the hold", false, false},
        {"plain, put in during the hold", true, false},
        {"SA_SIGINFO, put in by another thread while the set listened", false, true},
    };
    int number = SIGRTMIN + 25;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        const std::optional<int> status = in_child([number, c]() -> int {
            g_chain_calls = 0;
            ::signal(number, SIG_DFL);
            boost::asio::io_context context;
            const auto chain = [number, c] {
                if (c.plain) {
                    g_chained_plain = ::signal(number, chain_plain);
                    return;
                }
                struct sigaction action {};
                action.sa_sigaction = chain_info;
                action.sa_flags = SA_SIGINFO | SA_RESTART;
                ::sigemptyset(&action.sa_mask);
                ::sigaction(number, &action, &g_chained_to);
            };
            {
                StopSignalSet set(context);
                set.add(number);
                if (c.during_the_set) std::thread(chain).join();
                set.linger_until(monotonic_now() + 3s);
            }
            if (!c.during_the_set) chain();
            StopSignalSet later(context);
            later.add(number);
            for (int sent = 1; sent <= 2; ++sent) {
                ::kill(::getpid(), number);
                if (!next_signal(context, later).has_value()) return 20;
                if (g_chain_calls.load() != sent) return 21;
            }
            if (next_signal(context, later, 300ms).has_value()) return 22;  // one signal taken twice
            return 0;
        });
        ASSERT_TRUE(status.has_value()) << "hung";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
}

sigset_t g_mask_in_handler;
void read_mask(int) { ::pthread_sigmask(SIG_SETMASK, nullptr, &g_mask_in_handler); }

// The program's handler runs with the mask its own action asks for (the
// signal and its sa_mask blocked), not with the sets' handler's full one.
TEST(StopSignalSet, TheProgramsHandlerRunsWithTheMaskItsActionAsksFor) {
    const int number = SIGRTMIN + 29;
    const std::optional<int> status = in_child([number]() -> int {
        struct sigaction own {};
        own.sa_handler = read_mask;
        ::sigemptyset(&own.sa_mask);
        ::sigaddset(&own.sa_mask, SIGUSR2);
        ::sigaction(number, &own, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        boost::asio::io_context context;
        StopSignalSet set(context);
        set.add(number);
        ::kill(::getpid(), number);
        if (!next_signal(context, set).has_value()) return 20;
        if (::sigismember(&g_mask_in_handler, number) != 1) return 21;
        if (::sigismember(&g_mask_in_handler, SIGUSR2) != 1) return 22;
        if (::sigismember(&g_mask_in_handler, SIGUSR1) != 0 || ::sigismember(&g_mask_in_handler, SIGTERM) != 0)
            return 23;  // the sets' handler's full mask
        return 0;
    });
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// ---- Ignored after the sets ----

TEST(StopSignalSet, ASignalIgnoredAfterTheSetsIsIgnoredOnceTheLastLetsGo) {
    ASSERT_NE(std::signal(SIGPROF, SIG_DFL), SIG_ERR);
    ASSERT_NE(std::signal(SIGVTALRM, SIG_DFL), SIG_ERR);
    // No set listens: at once.
    ignore_after_sets(SIGPROF);
    EXPECT_EQ(action_of(SIGPROF).sa_handler, SIG_IGN);
    {
        boost::asio::io_context context;
        StopSignalSet set(context);
        set.add(SIGVTALRM);
        ignore_after_sets(SIGVTALRM);
        EXPECT_TRUE(sets_handler(action_of(SIGVTALRM)));
        ASSERT_EQ(::kill(::getpid(), SIGVTALRM), 0);
        EXPECT_TRUE(next_signal(context, set).has_value()) << "the set still listens";
    }
    const struct sigaction after = action_of(SIGVTALRM);
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// ---- What the sharing stands on ----

void marker(int) {}

struct sigaction marker_action() {
    struct sigaction action {};
    action.sa_handler = marker;
    ::sigemptyset(&action.sa_mask);
    return action;
}

// Asio 1.26 (Boost 1.81), as StopSignalSet uses it: add() installs Asio's
// handler, the plain sa_handler boost_asio_signal_handler, only for a signal
// that has no registration yet (each counted in Asio's signal state, where
// the sets' handler reads the count), so a handler put over it stays when
// another set adds that signal;
// remove() and clear() leave the action while another registration is left,
// and set SIG_DFL at the last, whatever handler is in place. An Asio that
// changes any of this (a later one's add() with flags re-installs its
// handler) breaks the sharing without a word: this fails first.
TEST(AsioSignalSet, BehavesAsTheSharingStandsOn) {
    // A signal no set of this program takes (no registration of the sets'
    // holds it).
    const int number = SIGRTMIN + 15;
    ASSERT_NE(std::signal(number, SIG_DFL), SIG_ERR);
    boost::asio::io_context context;
    boost::system::error_code error;
    boost::asio::signal_set first(context);
    first.add(number, error);
    ASSERT_FALSE(error);
    const struct sigaction asio = action_of(number);
    EXPECT_EQ(asio.sa_flags & SA_SIGINFO, 0) << "Asio's handler is not a plain sa_handler";
    EXPECT_EQ(asio.sa_handler, &boost::asio::detail::boost_asio_signal_handler);
    const std::size_t* const counts = boost::asio::detail::get_signal_state()->registration_count_;
    EXPECT_EQ(counts[number], 1u) << "Asio's count of the signal's registrations";

    const struct sigaction over = marker_action();
    ASSERT_EQ(::sigaction(number, &over, nullptr), 0);
    {
        boost::asio::signal_set second(context);
        second.add(number, error);
        ASSERT_FALSE(error);
        EXPECT_EQ(action_of(number).sa_handler, marker) << "add() put Asio's handler over the one in place";
        EXPECT_EQ(counts[number], 2u);
        second.remove(number, error);
        EXPECT_EQ(action_of(number).sa_handler, marker) << "remove() of a registration not the last";
        second.add(number, error);
        second.clear(error);
        EXPECT_EQ(action_of(number).sa_handler, marker) << "clear() of a registration not the last";
    }
    first.remove(number, error);
    EXPECT_EQ(action_of(number).sa_handler, SIG_DFL) << "remove() of the last registration";

    boost::asio::signal_set again(context);
    again.add(number, error);
    EXPECT_EQ(action_of(number).sa_handler, asio.sa_handler);
    ASSERT_EQ(::sigaction(number, &over, nullptr), 0);
    again.clear(error);
    EXPECT_EQ(action_of(number).sa_handler, SIG_DFL) << "clear() of the last registration";
}

}  // namespace
}  // namespace norvik::core
