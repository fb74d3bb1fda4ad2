// StopSignalSet records each signal with its sender, as the kernel gives it;
// repeats() tells one sender's signal sent twice at one moment from a second
// signal. The real-signal tests use SIGUSR1 and SIGUSR2, which nothing else
// in this program takes.
#include "norvik/core/stop_signals.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace norvik::core {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWindow = 500ms;

struct RepeatCase {
    const char* name;
    StopSignal first;
    StopSignal later;
    bool repeats;
};

StopSignal sent(int code, pid_t sender, uid_t uid, Duration at) {
    return StopSignal{.number = SIGINT, .code = code, .sender = sender, .sender_uid = uid, .at = at};
}

TEST(StopSignalRepeats, OnlyTheSameProcessWithinTheWindowRepeatsASignal) {
    const Duration t = 10s;
    const RepeatCase cases[] = {
        {"kill then kill of the group, 2 ms apart", sent(SI_USER, 40, 1000, t), sent(SI_USER, 40, 1000, t + 2ms), true},
        {"just inside the window", sent(SI_USER, 40, 1000, t), sent(SI_USER, 40, 1000, t + 499ms), true},
        {"at the window's end", sent(SI_USER, 40, 1000, t), sent(SI_USER, 40, 1000, t + 500ms), false},
        {"a second kill typed later in the same shell", sent(SI_USER, 40, 1000, t), sent(SI_USER, 40, 1000, t + 2s),
         false},
        {"sigqueue and tgkill count as the process's", sent(SI_QUEUE, 40, 1000, t), sent(SI_TKILL, 40, 1000, t + 1ms),
         true},
        {"another process at the same moment", sent(SI_USER, 40, 1000, t), sent(SI_USER, 41, 1000, t + 1ms), false},
        {"the same pid of another user", sent(SI_USER, 40, 1000, t), sent(SI_USER, 40, 0, t + 1ms), false},
        {"two Ctrl-C from the terminal", sent(SI_KERNEL, 0, 0, t), sent(SI_KERNEL, 0, 0, t + 1ms), false},
        {"Ctrl-C, then a kill", sent(SI_KERNEL, 0, 0, t), sent(SI_USER, 0, 0, t + 1ms), false},
        {"a kill, then Ctrl-C", sent(SI_USER, 40, 1000, t), sent(SI_KERNEL, 0, 0, t + 1ms), false},
        {"recorded before the first", sent(SI_USER, 40, 1000, t), sent(SI_USER, 40, 1000, t - 1ms), false},
    };
    for (const RepeatCase& c : cases) EXPECT_EQ(repeats(c.first, c.later, kWindow), c.repeats) << c.name;
}

Duration monotonic_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(now.tv_sec) +
                                                std::chrono::nanoseconds(now.tv_nsec));
}

// The set's next signal, waited for at most 10 s.
std::optional<StopSignal> next_signal(boost::asio::io_context& context, StopSignalSet& set) {
    std::optional<StopSignal> got;
    set.async_wait([&](const boost::system::error_code& error, const StopSignal& signal) {
        if (!error) got = signal;
        context.stop();
    });
    context.restart();
    context.run_for(10s);
    return got;
}

struct sigaction action_of(int number) {
    struct sigaction current {};
    ::sigaction(number, nullptr, &current);
    return current;
}

TEST(StopSignalSet, RecordsEachSignalsSenderAndWhenItCame) {
    boost::asio::io_context context;
    StopSignalSet set(context);
    set.add(SIGUSR1);

    const Duration before = monotonic_now();
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    const std::optional<StopSignal> own = next_signal(context, set);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->number, SIGUSR1);
    EXPECT_EQ(own->code, SI_USER);
    EXPECT_TRUE(own->user_sent());
    EXPECT_EQ(own->sender, ::getpid());
    EXPECT_EQ(own->sender_uid, ::getuid());
    EXPECT_GE(own->at, before);
    EXPECT_LE(own->at, monotonic_now());

    // Another process's signal names that process.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::kill(parent, SIGUSR1);
        ::_exit(0);
    }
    const std::optional<StopSignal> other = next_signal(context, set);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->sender, child);
    EXPECT_EQ(other->code, SI_USER);
    EXPECT_FALSE(repeats(*own, *other, kWindow));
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

    // The set's next record is the parent's own signal, sent after the child's.
    const Duration before = monotonic_now();
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    const std::optional<StopSignal> next = next_signal(context, set);
    ASSERT_TRUE(next.has_value());
    EXPECT_GE(next->at, before) << "the child's signal reached the parent's set";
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
