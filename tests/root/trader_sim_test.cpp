// Whole paper-trading runs of the Trader facade against the simulator's
// backend on loopback: the token is validated there, the market stream
// delivers two ticks in consecutive bar intervals, the bar close reaches the
// user strategy through the bridge and the order fills; the run ends on
// stop() or on SIGINT, SIGTERM or SIGHUP and cleans up.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/json.hpp"
#include "norvik/dashboard/runtime.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader.hpp"
#include "norvik/trader_detail.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/error_assert.hpp"
#include "support/held_console.hpp"
#include "support/scaled_clock.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader {
namespace {

using norvik::testing::ScopedEnv;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using ::testing::HasSubstr;

constexpr const char* kToken = "facade-SECRET-token";

class Buyer : public strategy::Strategy {
public:
    std::string class_name() const override { return "Buyer"; }
    void on_start() override { ++starts; }
    void on_end() override { ++ends; }
    void on_data(const SymbolTables& data) override {
        if (during_data) during_data();
        for (const std::string& symbol : data.symbols()) place_order(symbol, "BUY", 10);
        ++calls;
    }
    std::atomic<int> starts{0}, ends{0}, calls{0};
    std::function<void()> during_data;
};

std::string tick_frame(const std::string& symbol, double price, const core::DateTime& at) {
    Json ticks = Json::object();
    ticks[symbol] = Json{{"last", price}, {"volume", 100}, {"timestamp_ms", at.unix_millis()}};
    return core::json::dump_line(Json{{"type", "market_ticks"}, {"ticks", ticks}});
}

// Whether a child forked now, which takes `number` as its own (the action
// the program gave it, as without any set), ends by it when sent it.
bool a_forked_child_ends_by(int number) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        for (;;) ::pause();
    }
    ::kill(child, number);
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == number;
}

void (*sigpipe_action())(int) {
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    return current.sa_handler;
}

// Whether a write to a pipe without a reader fails with EPIPE rather than
// ending the process, as SIGPIPE's action stands now, where that is a
// handler (a program's SIG_IGN would do as much, but the runs put in no
// SIG_IGN: a program they exec must start with the default): the handler
// is there, and returns when called.
bool a_write_without_reader_fails_harmlessly() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0) return false;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) return false;
    current.sa_handler(SIGPIPE);
    return true;
}

// Whether a program exec'd now starts with SIGPIPE ignored (its SigIgn mask,
// as /proc shows it).
bool an_execd_child_ignores_sigpipe() {
    FILE* const child = ::popen("grep '^SigIgn:' /proc/self/status", "r");
    if (child == nullptr) return false;
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    ::pclose(child);
    if (!read) return false;
    const unsigned long long mask = std::strtoull(line + std::strlen("SigIgn:"), nullptr, 16);
    return (mask & (1ULL << (SIGPIPE - 1))) != 0;
}

class TraderSimTest : public ::testing::Test {
protected:
    ScopedEnv no_key{"NORVIK_API_KEY_ID", nullptr};
    ScopedEnv no_salt{"ARDENT_ACCOUNT_SALT", nullptr};
    TempDir tmp;
    sim::SimServer server{{.backend = {.token = kToken}}};
    // A trailing "//" on the configured URL is dropped by the run.
    config::ScopedSettings settings{config::Settings{.backend_url = server.url() + "//",
                                                     .backend_ws_base_paper = server.ws_url()}};
    utils::logger::LogCapture log;
    std::ostringstream out, err;
    utils::logger::ScopedConsole console{out, err, false};
    std::shared_ptr<Buyer> user = std::make_shared<Buyer>();

    void SetUp() override {
        const core::DateTime first = core::DateTime::utc(2025, 3, 3, 5, 0, 5);
        server.script(sim::Socket::market,
                      {.on_connect = {{tick_frame("OGDC", 100.0, first)},
                                      {tick_frame("OGDC", 101.0, first + std::chrono::minutes(15))}}});
    }
    void TearDown() override {
        EXPECT_FALSE(log.contains(kToken));
        EXPECT_THAT(out.str() + err.str(), ::testing::Not(HasSubstr(kToken)));
    }

    // Runs the trader on a thread of its own; `end` ends the run once the
    // strategy has been called.
    std::exception_ptr run_until_first_bar(Trader& trader, const std::function<void()>& end) {
        return run_until_first_bar_with(trader, {}, end);
    }
    std::exception_ptr run_until_first_bar_with(Trader& trader, SimRunOptions options,
                                                const std::function<void()>& end = nullptr) {
        options.api_token = kToken;
        options.base_dir = tmp.path();
        std::exception_ptr failure;
        std::thread runner([&] {
            try {
                trader.run_sim_trading(options);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        const bool called = wait_until([&] { return user->calls.load() > 0; });
        // Give the order's fill a moment to be recorded before ending.
        wait_until([&] { return trader.engine() && trader.engine()->portfolio()->get_position("OGDC").has_value(); },
                   std::chrono::milliseconds(1000));
        if (called && end)
            end();
        else
            trader.stop();
        runner.join();
        EXPECT_TRUE(called) << "the strategy was never called";
        return failure;
    }
};

TEST_F(TraderSimTest, TokenRunTradesOnTheFirstBarCloseAndStopsCleanly) {
    Trader trader(user, {"ogdc"});
    // A nested blocking run on the run's own thread is refused.
    std::string nested;
    user->during_data = [&] {
        try {
            Trader other(std::make_shared<Buyer>(), {"X"});
            other.run_sim_trading();
        } catch (const RuntimeError& e) {
            nested = e.what();
        }
    };
    const std::exception_ptr failure = run_until_first_bar(trader, [&] { trader.stop(); });
    EXPECT_FALSE(failure);
    EXPECT_THAT(nested, ::testing::StartsWith("Cannot run paper trading inside an existing event loop.\n"));

    // The token was validated at the settings' URL with the slashes dropped.
    bool validated = false;
    for (const sim::RecordedRequest& r : server.requests())
        if (r.path == "/auth/validate") validated = true;
    EXPECT_TRUE(validated);

    const auto engine = trader.engine();
    ASSERT_TRUE(engine);
    const auto& c = *engine->config();
    EXPECT_EQ(c.backend_url, server.url());
    EXPECT_EQ(c.api_token, kToken);
    EXPECT_TRUE(c.require_token);
    EXPECT_FALSE(c.local_mode);
    EXPECT_EQ(c.user_id, trader._compute_user_id(kToken));
    EXPECT_FALSE(engine->is_running());

    const auto position = engine->portfolio()->get_position("OGDC");
    ASSERT_TRUE(position);
    EXPECT_EQ(position->quantity, 10.0);
    EXPECT_EQ(user->starts, 1);
    EXPECT_EQ(user->ends, 1);
    // The bar-close road runs no polling cycle.
    EXPECT_FALSE(trader.get_metrics());
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "logs"));
}

// The first run's engine outlives the run in the Trader, with its store
// open for writing; the second run opens the same store (one writer per
// file) and finds the first run's fill in it.
TEST_F(TraderSimTest, ASecondRunAfterTheFirstEndedOpensItsStore) {
    Trader trader(user, {"ogdc"});
    ASSERT_FALSE(run_until_first_bar(trader, [&] { trader.stop(); }));
    ASSERT_TRUE(trader.engine());
    const std::weak_ptr<TradingEngine> first_engine = trader.engine();
    const auto first_position = trader.engine()->portfolio()->get_position("OGDC");
    ASSERT_TRUE(first_position);

    user->calls = 0;
    const std::exception_ptr failure = run_until_first_bar(trader, [&] { trader.stop(); });
    std::string failure_text;
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        failure_text = e.what();
    }
    EXPECT_EQ(failure_text, "");
    const auto second_engine = trader.engine();
    ASSERT_TRUE(second_engine);
    EXPECT_TRUE(first_engine.expired()) << "the first run's engine (and its store) outlived the second's start";
    const auto position = second_engine->portfolio()->get_position("OGDC");
    ASSERT_TRUE(position);
    EXPECT_GE(position->quantity, first_position->quantity);
}

TEST_F(TraderSimTest, SigintDuringTheMainLoopEndsTheRunNormally) {
    Trader trader(user, {"OGDC"});
    const std::exception_ptr failure = run_until_first_bar(trader, [] { ::kill(::getpid(), SIGINT); });
    EXPECT_FALSE(failure);
    ASSERT_TRUE(trader.engine());
    EXPECT_FALSE(trader.engine()->is_running());
    EXPECT_EQ(user->ends, 1);
}

// A push of the engine's revaluation publish standing in for a program's push
// over a network: the first revaluation message takes `first_takes` (real
// time), the others pass at once. Shared with the push, which may outlive
// the test's scope.
struct SlowRevaluationPush {
    std::chrono::milliseconds first_takes;
    std::atomic<int> messages{0};
    std::atomic<bool> first_started{false}, first_ended{false};

    static std::function<void(const Json&)> of(const std::shared_ptr<SlowRevaluationPush>& push) {
        return [push](const Json& message) {
            if (message.value("type", "") != "revaluation") return;
            if (push->messages++ > 0) return;
            push->first_started = true;
            std::this_thread::sleep_for(push->first_takes);
            push->first_ended = true;
        };
    }
};

// What a run's failure says ("" for none).
std::string failure_text(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A run that revalues every second, with no backend as the books' source of
// truth (a revaluation runs only then).
SimRunOptions revaluing_options() {
    SimRunOptions options;
    options.revaluation_interval = 1;
    options.engine_settings = Json{{"local_mode", true}};
    return options;
}

// A stop signal while a revaluation publish takes 2.5 s: the run's end waits
// for the publish and its task, within the stop's bound, then ends its loop
// with no thread left on it (a sanitizer build sees no use of it after
// that), and the same Trader runs the bot again at once.
TEST_F(TraderSimTest, AStopWaitsForTheRevaluationPublishUnderWayAndTheBotRunsAgain) {
    const auto push = std::make_shared<SlowRevaluationPush>(std::chrono::milliseconds(2500));
    Trader trader(user, {"OGDC"});
    trader._set_in_process_push(SlowRevaluationPush::of(push));
    std::chrono::steady_clock::time_point signalled;
    bool in_publish_at_signal = false;
    const std::exception_ptr failure = run_until_first_bar_with(trader, revaluing_options(), [&] {
        if (!wait_until([&] { return push->first_started.load(); })) return trader.stop();
        in_publish_at_signal = !push->first_ended;
        signalled = std::chrono::steady_clock::now();
        ::kill(::getpid(), SIGINT);
    });
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_FALSE(failure);
    ASSERT_TRUE(in_publish_at_signal) << "the stop signal did not come while the publish ran";
    EXPECT_TRUE(push->first_ended) << "the run returned before its revaluation publish ended";
    EXPECT_LT(took, core::run_bounds::kStopBound);
    EXPECT_THAT(out.str() + err.str(), ::testing::Not(HasSubstr("Gave up waiting")));

    const std::weak_ptr<TradingEngine> first_engine = trader.engine();
    user->calls = 0;
    EXPECT_FALSE(run_until_first_bar_with(trader, revaluing_options(), [&] { trader.stop(); }));
    EXPECT_TRUE(first_engine.expired());
    ASSERT_TRUE(trader.engine());
    EXPECT_FALSE(trader.engine()->is_running());
}

// A publish that outlasts the stop's bound (here on a clock twice as fast as
// real time, so that the bound's 9 s pass in 4.5): the run's end stops
// waiting with one line and gives its loop up with the run, never destroying
// it under the publish; the Trader refuses another run as after any run given
// up on. The engine and its store go once the publish ends (the Trader gone
// by then), and the bot runs again in the process.
TEST_F(TraderSimTest, ARevaluationPublishPastTheStopsBoundKeepsItsLoopAndReleasesTheEngineWhenItEnds) {
    const auto push = std::make_shared<SlowRevaluationPush>(std::chrono::milliseconds(7000));
    std::weak_ptr<TradingEngine> given_up;
    {
        Trader trader(user, {"OGDC"});
        trader._set_in_process_push(SlowRevaluationPush::of(push));
        SimRunOptions options = revaluing_options();
        options.clock = std::make_shared<testing::ScaledClock>(2.0);
        bool in_publish_at_signal = false;
        const std::exception_ptr failure = run_until_first_bar_with(trader, options, [&] {
            if (!wait_until([&] { return push->first_started.load(); })) return trader.stop();
            in_publish_at_signal = !push->first_ended;
            ::kill(::getpid(), SIGINT);
        });
        EXPECT_FALSE(failure);
        ASSERT_TRUE(in_publish_at_signal) << "the stop signal did not come while the publish ran";
        ASSERT_FALSE(push->first_ended) << "the publish ended before the run's end stopped waiting for it";
        const std::string output = out.str() + err.str();
        EXPECT_THAT(output, HasSubstr("⚠️ Gave up waiting for the revaluation publish to end after 9.0s"));
        EXPECT_THAT(output, ::testing::Not(HasSubstr("Gave up waiting for the trading run to stop")));
        EXPECT_THAT(output, HasSubstr("Trading session stopped"));
        EXPECT_ERROR(trader.run_sim_trading({.api_token = kToken, .base_dir = tmp.path()}), RuntimeError,
                     "Cannot run paper trading again: this Trader gave up waiting for its last run to stop, whose "
                     "engine is kept as it was.");
        given_up = trader.engine();
        ASSERT_FALSE(given_up.expired());
    }
    // The Trader is gone; the publish still holds the engine, and lets go of
    // it when it ends.
    const bool gone = !given_up.lock();
    EXPECT_FALSE(gone && !push->first_ended) << "the engine went while its publish still ran";
    EXPECT_TRUE(wait_until([&] { return given_up.expired(); }, std::chrono::seconds(15)))
        << "the engine outlived its revaluation publish";
    EXPECT_TRUE(push->first_ended);
    // The engine's end (its store's close) runs on the publish's thread: the
    // store opens again once it has.
    const std::filesystem::path store_file =
        trader_core::execution::cycle_engine::portfolio_store_file(tmp.path(), "default");
    EXPECT_TRUE(wait_until([&] {
        try {
            trader_core::portfolio::service::PortfolioService::open({.db_url = "sqlite:///" + store_file.string()});
            return true;
        } catch (const trader_core::portfolio::service::StoreInUseError&) {
            return false;
        }
    })) << "the bot's store stayed in use after its engine went";

    // A strategy object of its own: a Trader's strategy keeps that Trader's
    // books as long as it lives.
    user = std::make_shared<Buyer>();
    Trader again(user, {"OGDC"});
    const std::exception_ptr failure = run_until_first_bar(again, [&] { again.stop(); });
    EXPECT_EQ(failure_text(failure), "");
    ASSERT_TRUE(again.engine());
    EXPECT_TRUE(again.engine()->portfolio()->get_position("OGDC").has_value());
}

// Awaited on a program's own loop, a stop while a revaluation publish takes
// 1.5 s: the engine's stop gives the publish until its save bound to hand
// its pass back, so the run returns with no thread left to reach that loop,
// which the program may then end at once, undrained (a sanitizer build sees
// no use of it after its end).
TEST_F(TraderSimTest, AnAwaitedRunStoppedInAPublishLeavesNoThreadOnTheProgramsLoop) {
    const auto push = std::make_shared<SlowRevaluationPush>(std::chrono::milliseconds(1500));
    Trader trader(user, {"OGDC"});
    trader._set_in_process_push(SlowRevaluationPush::of(push));
    SimRunOptions options = revaluing_options();
    options.api_token = kToken;
    options.base_dir = tmp.path();
    auto loop = std::make_unique<boost::asio::io_context>();
    std::atomic<bool> done{false};
    std::exception_ptr outcome;
    boost::asio::co_spawn(*loop, trader.start_sim_trading(options), [&](std::exception_ptr error) {
        outcome = error;
        done = true;
    });
    std::thread program([&] {
        while (!done && loop->run_one() > 0) {
        }
    });
    const bool started = wait_until([&] { return push->first_started.load(); }, std::chrono::seconds(10));
    const bool in_publish_at_stop = started && !push->first_ended;
    trader.stop();
    program.join();
    const bool ended_before_return = push->first_ended;
    loop.reset();
    ASSERT_TRUE(in_publish_at_stop) << "the stop did not come while the publish ran";
    EXPECT_TRUE(done);
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(ended_before_return) << "the run returned while its publish could still reach the loop";
}

// A clock 40 times faster than real time on which every sleep of one second
// (the engine's heartbeat) neither ends nor listens to a cancellation
// until released.
class StuckHeartbeatClock final : public core::Clock {
public:
    testing::ScaledClock inner{40.0};
    core::Event released;

    core::DateTime now() const override { return inner.now(); }
    core::Duration monotonic() const override { return inner.monotonic(); }
    void sleep_for(core::Duration d) override { inner.sleep_for(d); }
    boost::asio::awaitable<void> async_sleep_until(core::Duration deadline) override {
        // The clock runs on between the caller's reading and this one.
        const core::Duration left = deadline - inner.monotonic();
        if (left > std::chrono::seconds(1) || left < std::chrono::milliseconds(900)) return inner.async_sleep_until(deadline);
        return stuck();
    }
    using core::Clock::async_sleep_until;

private:
    boost::asio::awaitable<void> stuck() {
        auto wait = [this]() -> boost::asio::awaitable<void> { co_await released.wait(); };
        co_await boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor, std::move(wait),
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    }
};

// The program's run waits for its task within a bound: a run whose main loop
// does not end on the stop signal is given up on 8 s (of the run's clock)
// after it, and the rest of the stop still runs.
TEST_F(TraderSimTest, SigintGivesUpOnAMainLoopThatIgnoresItsCancellationAndStillStopsTheEngine) {
    const auto clock = std::make_shared<StuckHeartbeatClock>();
    Trader trader(user, {"OGDC"});
    const std::exception_ptr failure =
        run_until_first_bar_with(trader, {.clock = clock}, [] { ::kill(::getpid(), SIGINT); });
    clock->released.set();
    EXPECT_FALSE(failure);
    const std::string output = out.str() + err.str();
    EXPECT_THAT(output, HasSubstr("⚠️ Gave up waiting for the trading run to stop after 8.0s"));
    EXPECT_THAT(output, HasSubstr("Trading session stopped"));
    ASSERT_TRUE(trader.engine());
    EXPECT_FALSE(trader.engine()->is_running());
    EXPECT_EQ(user->ends, 1);
}

// A run given up on keeps its loop, engine and strategy for good: the Trader
// refuses another paper-trading run (the refusal comes before anything the
// run's options would fail on) and keeps that run's stopped engine.
TEST_F(TraderSimTest, ATraderThatGaveUpOnARunRefusesAnotherAndKeepsThatRunsEngine) {
    const auto clock = std::make_shared<StuckHeartbeatClock>();
    Trader trader(user, {"OGDC"});
    ASSERT_FALSE(run_until_first_bar_with(trader, {.clock = clock}, [] { ::kill(::getpid(), SIGINT); }));
    clock->released.set();
    ASSERT_THAT(out.str() + err.str(), HasSubstr("⚠️ Gave up waiting for the trading run to stop after 8.0s"));
    const std::shared_ptr<TradingEngine> given_up = trader.engine();
    ASSERT_TRUE(given_up);

    const std::string refusal =
        "Cannot run paper trading again: this Trader gave up waiting for its last run to stop, whose engine is kept "
        "as it was.";
    auto options = [&] {
        SimRunOptions o{.api_token = kToken, .base_dir = tmp.path()};
        o.engine_settings = Json::parse(R"({"token": "x"})");  // would fail as an unknown keyword
        return o;
    };
    EXPECT_ERROR(trader.run_sim_trading(options()), RuntimeError, refusal);
    boost::asio::io_context loop;
    std::exception_ptr awaited;
    bool done = false;
    boost::asio::co_spawn(loop, trader.start_sim_trading(options()), [&](std::exception_ptr e) {
        awaited = e;
        done = true;
    });
    loop.run();
    ASSERT_TRUE(done);
    ASSERT_TRUE(awaited);
    EXPECT_ERROR(std::rethrow_exception(awaited), RuntimeError, refusal);

    EXPECT_EQ(trader.engine(), given_up);
    EXPECT_NO_THROW(trader.stop());
    EXPECT_FALSE(given_up->is_running());
    EXPECT_EQ(user->ends, 1);
    // The run given up on is never resumed, and keeps no SIGPIPE rule past
    // its call: the action is the program's again (the test's default).
    EXPECT_EQ(sigpipe_action(), SIG_DFL);
}

// Service managers stop programs with SIGTERM, closing terminals with SIGHUP:
// the blocking run ends on them as on SIGINT. While it lasts a write to a
// console gone away must not kill the process: SIGPIPE is made harmless,
// then its default restored.
class TraderStopSignalTest : public TraderSimTest, public ::testing::WithParamInterface<int> {
protected:
    static void (*disposition(int number))(int) {
        struct sigaction current {};
        ::sigaction(number, nullptr, &current);
        return current.sa_handler;
    }
};

TEST_P(TraderStopSignalTest, DuringTheMainLoopEndsTheRunNormally) {
    const int stop_signal = GetParam();
    ASSERT_NE(std::signal(stop_signal, SIG_DFL), SIG_ERR);
    ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    Trader trader(user, {"OGDC"});
    bool pipe_ignored = false;
    const std::exception_ptr failure = run_until_first_bar(trader, [&] {
        pipe_ignored = a_write_without_reader_fails_harmlessly();
        ::kill(::getpid(), stop_signal);
    });
    EXPECT_FALSE(failure);
    ASSERT_TRUE(trader.engine());
    EXPECT_FALSE(trader.engine()->is_running());
    EXPECT_EQ(user->ends, 1);
    EXPECT_TRUE(pipe_ignored);
    EXPECT_EQ(disposition(SIGPIPE), SIG_DFL);
    // The signal's action after the run is the program's (the default): a
    // child forked now, which takes it as its own, ends by it.
    EXPECT_TRUE(a_forked_child_ends_by(stop_signal));
}

INSTANTIATE_TEST_SUITE_P(SigtermAndSighup, TraderStopSignalTest, ::testing::Values(SIGTERM, SIGHUP));

// Two runs at once on two threads, one awaited on the program's own loop,
// the other blocking: a write without a reader fails harmlessly while either
// lasts, whichever ends first, while a program exec'd meanwhile starts with
// SIGPIPE's default; SIGPIPE has its default action back once both have
// ended. A SIG_IGN the program sets during a run stays after the last.
TEST_F(TraderSimTest, SigpipeIsIgnoredUntilTheLastOfTwoRunsEndsAwaitedOrBlocking) {
    for (const bool awaited_ends_first : {true, false}) {
        SCOPED_TRACE(awaited_ends_first ? "the awaited run ends first" : "the blocking run ends first");
        ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
        const std::string suffix = awaited_ends_first ? "1" : "2";
        Trader awaited(std::make_shared<Buyer>(), {"OGDC"}, {.bot_id = "awaited" + suffix});
        Trader blocking(std::make_shared<Buyer>(), {"OGDC"}, {.bot_id = "blocking" + suffix});
        const SimRunOptions options{.api_token = kToken, .base_dir = tmp.path()};

        boost::asio::io_context program;
        std::atomic<bool> awaited_done{false};
        std::exception_ptr awaited_failure, blocking_failure;
        boost::asio::co_spawn(program, awaited.start_sim_trading(options), [&](std::exception_ptr failure) {
            awaited_failure = failure;
            awaited_done = true;
        });
        std::thread awaited_thread([&] { program.run(); });
        std::thread blocking_thread([&] {
            try {
                blocking.run_sim_trading(options);
            } catch (...) {
                blocking_failure = std::current_exception();
            }
        });
        const auto running = [](Trader& trader) { return trader.engine() && trader.engine()->is_running(); };
        EXPECT_TRUE(wait_until([&] { return running(awaited) && running(blocking); }, std::chrono::seconds(30)));
        EXPECT_TRUE(a_write_without_reader_fails_harmlessly()) << "while both run";
        EXPECT_FALSE(an_execd_child_ignores_sigpipe()) << "while both run";

        Trader& first = awaited_ends_first ? awaited : blocking;
        Trader& second = awaited_ends_first ? blocking : awaited;
        first.stop();
        if (awaited_ends_first) {
            awaited_thread.join();
        } else {
            blocking_thread.join();
        }
        EXPECT_TRUE(a_write_without_reader_fails_harmlessly()) << "the other run still lasts";
        second.stop();
        if (awaited_ends_first) {
            blocking_thread.join();
        } else {
            awaited_thread.join();
        }
        EXPECT_TRUE(awaited_done.load());
        EXPECT_FALSE(awaited_failure);
        EXPECT_FALSE(blocking_failure);
        EXPECT_EQ(sigpipe_action(), SIG_DFL) << "both ended";
    }

    // The program's own SIG_IGN, set during a run, is its own: it stays.
    ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    Trader trader(std::make_shared<Buyer>(), {"OGDC"}, {.bot_id = "ignoring"});
    boost::asio::io_context program;
    bool ended = false;
    boost::asio::co_spawn(program, trader.start_sim_trading({.api_token = kToken, .base_dir = tmp.path()}),
                          [&](std::exception_ptr) { ended = true; });
    std::thread program_thread([&] { program.run(); });
    EXPECT_TRUE(wait_until([&] { return trader.engine() && trader.engine()->is_running(); },
                           std::chrono::seconds(30)));
    ASSERT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR);
    trader.stop();
    program_thread.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(sigpipe_action(), SIG_IGN) << "the program's own ignore, set during the run";
    std::signal(SIGPIPE, SIG_DFL);
}

// A stop signal that reaches a thread held in a write (a strategy's own
// console that stopped reading: a pager waiting, a terminal paused) does not
// cut that write: it goes on, whole, once the console reads again, and the
// run stops as on any SIGINT.
TEST_F(TraderSimTest, AStopSignalDoesNotCutAWriteHeldByAConsoleThatStoppedReading) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int read_end = ends[0], write_end = ends[1];
    ASSERT_EQ(::fcntl(read_end, F_SETFL, O_NONBLOCK), 0);
    ASSERT_TRUE(testing::shrink_pipe(write_end));
    const std::size_t filled = testing::fill_pipe("/proc/self/fd/" + std::to_string(write_end), 'f');
    ASSERT_EQ(filled, testing::kHeldConsoleBytes);
    const std::string line(100, 'w');
    std::atomic<pid_t> tid{0};
    std::atomic<ssize_t> written{0};
    std::atomic<int> error{0};
    std::thread console_writer;
    bool held = false;
    Trader trader(user, {"OGDC"});
    const std::exception_ptr failure = run_until_first_bar(trader, [&] {
        console_writer = std::thread([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            const ssize_t n = ::write(write_end, line.data(), line.size());
            error = n < 0 ? errno : 0;
            written = n;
        });
        held = wait_until([&] { return tid != 0 && testing::held_in_write(::getpid(), tid, write_end); });
        ::pthread_kill(console_writer.native_handle(), SIGINT);
    });
    // The console reads again.
    std::string text;
    wait_until(
        [&] {
            char buffer[8192];
            const ssize_t n = ::read(read_end, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
            return text.size() >= filled + line.size();
        },
        std::chrono::seconds(5));
    console_writer.join();
    ::close(read_end);
    ::close(write_end);
    EXPECT_TRUE(held) << "the write was not held";
    EXPECT_EQ(written, static_cast<ssize_t>(line.size())) << std::strerror(error);
    EXPECT_EQ(text.substr(std::min(text.size(), filled)), line);
    EXPECT_FALSE(failure);
    ASSERT_TRUE(trader.engine());
    EXPECT_FALSE(trader.engine()->is_running());
    EXPECT_EQ(user->ends, 1);
}

// The forced quit's line names only what is there: an account file the
// stop had not saved is named as holding the last save where it exists,
// and as none yet where it does not (a bot's first run, stopped before its
// first save).
TEST(ForcedQuitText, NamesAnAccountFileAsItIsWhenTheLineIsMade) {
    TempDir tmp;
    const std::filesystem::path saved = tmp.write("accounts/a-st.json", "{}"), none = tmp / "accounts/b-st.json";
    namespace ce = trader_core::execution::cycle_engine;
    struct Case {
        const char* name;
        ce::StopProgress progress;
        std::string line;
    };
    const Case cases[] = {
        {"a file from an earlier save",
         {.begun = true, .has_session = true, .session_ended = true, .account_file = saved},
         "⚠️ Stop forced by a second stop signal: quitting before the stop finished; not yet saved: the account "
         "file (" + saved.string() + " holds the last save before the stop) and the portfolio store's record of it; "
         "the session's end was recorded"},
        {"no file yet",
         {.begun = true, .has_session = true, .session_ended = true, .account_file = none},
         "⚠️ Stop forced by a second stop signal: quitting before the stop finished; not yet saved: the account "
         "file (there is none yet at " + none.string() + ": the next start takes the portfolio store's book); the "
         "session's end was recorded"},
        {"no file yet, the session's end not recorded",
         {.begun = true, .has_session = true, .account_file = none},
         "⚠️ Stop forced by a second stop signal: quitting before the stop finished; not yet saved: the account "
         "file (there is none yet at " + none.string() + ": the next start takes the portfolio store's book); the "
         "session's end (backend down)"},
        {"the file saved, its record not",
         {.begun = true, .account_file_saved = true, .account_file = saved},
         "⚠️ Stop forced by a second stop signal: quitting before the stop finished; not yet saved: the portfolio "
         "store's record of the account save (the account file " + saved.string() + " was saved)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::forced_quit_text(c.progress, "backend down"), c.line) << c.name;
}

// The line of a stop that has shown nothing for a while names what it waits
// for: a store write held by another program's lock (the stop's record of
// the account save named as such), else the step the stop is in, with the
// time left where the wait has a bound; each wait has its own name. Only a
// blocking run's line tells of the forced quit.
TEST(StopWaitLine, NamesWhatTheStopWaitsForAndHowLongAtMost) {
    namespace ce = trader_core::execution::cycle_engine;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto signal_at = std::chrono::steady_clock::time_point(seconds(1000));
    const std::string head = "⏳ Stop under way: waiting for ", tail = "; a second Ctrl-C forces the quit";
    const std::string store = "user_data/portfolios/st.db";
    const ce::StopProgress recording{
        .begun = true, .has_session = true, .session_ended = true, .account_file_saved = true};
    const ce::StopProgress session{.begun = true, .has_session = true};
    const ce::StopProgress writing{.begun = true, .has_session = true, .session_ended = true,
                                   .account_file_writing = true, .account_file = "user_data/accounts/u-st.json"};
    const ce::StopProgress last_steps{.begun = true, .session_ended = true, .account_file_saved = true,
                                      .account_save_recorded = true};
    const ce::StopProgress finished{.begun = true, .session_ended = true, .account_file_saved = true,
                                    .account_save_recorded = true, .finished = true};
    const ce::StopProgress running{};
    struct Case {
        const char* name;
        const ce::StopProgress* progress;
        bool store_wait;
        bool run_ended;
        milliseconds after_signal;
        std::string wait, what;
    };
    const Case cases[] = {
        {"a store write before the stop began", nullptr, true, false, milliseconds(500), "store " + store,
         "a write of the run to the portfolio store " + store +
             ", held up by another program's write lock on it (at most 4.5 s more)"},
        {"the stop's record of the account save under the lock", &recording, true, false, milliseconds(900),
         "record",
         "the portfolio store " + store +
             " to record the account save, held up by another program's write lock on it (at most 4.1 s more)"},
        {"the stop's record between its attempts", &recording, false, false, seconds(2), "record",
         "the portfolio store to record the account save (the stop keeps trying, at most 4.0 s more)"},
        {"the stop's record past its bound", &recording, false, false, milliseconds(6500), "last steps",
         "the stop's last steps (a revaluation publish under way, the telemetry's close)"},
        {"the session's end", &session, false, false, milliseconds(700), "session",
         "the stop to record the session's end"},
        {"the account file's write", &writing, false, false, milliseconds(700), "account file",
         "the stop to write the account file user_data/accounts/u-st.json"},
        {"the stop's last steps", &last_steps, false, false, seconds(1), "last steps",
         "the stop's last steps (a revaluation publish under way, the telemetry's close)"},
        {"the run's loop winding down", &finished, false, true, seconds(1), "wind-down",
         "the run's loop to wind down (its tasks and connections ending; at most 8.0 s more)"},
        {"a step of the running run", &running, false, false, milliseconds(600), "step",
         "the run's current step to end (a strategy or a write still running)"},
        {"no engine yet", nullptr, false, false, milliseconds(600), "step",
         "the run's current step to end (a strategy or a write still running)"},
        {"an earlier run's engine, its stop finished", &finished, false, false, milliseconds(600), "step",
         "the run's current step to end (a strategy or a write still running)"},
    };
    for (const Case& c : cases) {
        detail::StopWaitSeen seen{.signal_at = signal_at, .progress = c.progress, .run_ended = c.run_ended};
        if (c.store_wait) {
            seen.store_file = store;
            seen.store_gives_up = signal_at + seconds(5);
        }
        const detail::StopWaitLine line = detail::stop_wait_line(seen, signal_at + c.after_signal);
        EXPECT_EQ(line.line, head + c.what + tail) << c.name;
        EXPECT_EQ(line.wait, c.wait) << c.name;
        // An awaited run's stop: its signals are its program's, so no
        // forced quit is promised.
        seen.blocking = false;
        const detail::StopWaitLine awaited = detail::stop_wait_line(seen, signal_at + c.after_signal);
        EXPECT_EQ(awaited.line, head + c.what) << c.name << ", awaited";
        EXPECT_EQ(awaited.wait, c.wait) << c.name << ", awaited";
    }
}

// A program's own Asio signal_set for SIGINT, counting what it gets on the
// program's loop (a thread of its own).
class ProgramSignals {
public:
    explicit ProgramSignals(boost::asio::io_context& context) : set_(context, SIGINT) { wait(); }
    int got() const { return got_.load(); }

private:
    void wait() {
        set_.async_wait([this](const boost::system::error_code& error, int) {
            if (error) return;
            ++got_;
            wait();
        });
    }
    boost::asio::signal_set set_;
    std::atomic<int> got_{0};
};

// The run shares its stop signals as Asio's signal_sets do: a program's own
// set, made before the blocking run or during it, gets each SIGINT, and the
// run still stops on it; a set of the program's that went away leaves the
// run's watch working, and once the run has ended the program's sets go on
// getting them (the process is not ended by the default action).
TEST_F(TraderSimTest, AProgramsOwnAsioSignalSetsShareEachStopSignalWithTheRun) {
    ASSERT_NE(std::signal(SIGINT, SIG_DFL), SIG_ERR);
    boost::asio::io_context program;
    auto work = boost::asio::make_work_guard(program);
    std::thread program_thread([&] { program.run(); });
    std::optional<ProgramSignals> before(std::in_place, program);
    std::optional<ProgramSignals> during;
    Trader trader(user, {"OGDC"});
    const std::exception_ptr failure = run_until_first_bar(trader, [&] {
        during.emplace(program);
        // Made and gone while the run listens.
        { const ProgramSignals gone(program); }
        ::kill(::getpid(), SIGINT);
    });
    EXPECT_FALSE(failure);
    ASSERT_TRUE(trader.engine());
    EXPECT_FALSE(trader.engine()->is_running()) << "the run did not stop on the signal";
    EXPECT_EQ(user->ends, 1);
    EXPECT_TRUE(wait_until([&] { return before->got() == 1 && during->got() == 1; }))
        << "made before: " << before->got() << ", made during: " << during->got();

    // After the run, the program's sets still take SIGINT.
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(wait_until([&] { return before->got() == 2 && during->got() == 2; }))
        << "made before: " << before->got() << ", made during: " << during->got();
    boost::asio::post(program, [&] {
        before.reset();
        during.reset();
    });
    work.reset();
    program_thread.join();
    // With the program's sets gone, SIGINT's action is the program's again
    // (the default): a child forked now, which takes it as its own, ends by it.
    EXPECT_TRUE(a_forked_child_ends_by(SIGINT));
}

std::atomic<int> g_own_calls{0};
void count_own_plain(int) { ++g_own_calls; }
void count_own_info(int, siginfo_t*, void*) { ++g_own_calls; }

// A handler the program set for SIGINT before the blocking run, plain or
// SA_SIGINFO, is called for the run's stop signal as the run stops on it,
// and for each SIGINT after the run (within the stop's window and past it).
TEST_F(TraderSimTest, AProgramsOwnHandlerIsCalledForTheRunsStopSignal) {
    for (const bool with_info : {false, true}) {
        SCOPED_TRACE(with_info ? "SA_SIGINFO" : "plain");
        g_own_calls = 0;
        user->calls = 0;
        struct sigaction own {};
        if (with_info) {
            own.sa_sigaction = count_own_info;
            own.sa_flags = SA_SIGINFO;
        } else {
            own.sa_handler = count_own_plain;
        }
        ::sigemptyset(&own.sa_mask);
        ASSERT_EQ(::sigaction(SIGINT, &own, nullptr), 0);
        Trader trader(user, {"OGDC"});
        const std::exception_ptr failure = run_until_first_bar(trader, [] { ::kill(::getpid(), SIGINT); });
        EXPECT_FALSE(failure);
        ASSERT_TRUE(trader.engine());
        EXPECT_FALSE(trader.engine()->is_running()) << "the run did not stop on the signal";
        EXPECT_EQ(g_own_calls.load(), 1);
        ::kill(::getpid(), SIGINT);
        EXPECT_TRUE(wait_until([] { return g_own_calls.load() == 2; })) << "within the window: " << g_own_calls;
        std::this_thread::sleep_for(core::run_bounds::kSameStopWindow);
        ::kill(::getpid(), SIGINT);
        EXPECT_TRUE(wait_until([] { return g_own_calls.load() == 3; })) << "past the window: " << g_own_calls;
        std::signal(SIGINT, SIG_DFL);
    }
}

// Started under nohup (SIGHUP ignored), a run keeps going through a hang-up
// and leaves SIGHUP ignored.
TEST_F(TraderSimTest, AnIgnoredSighupStaysIgnored) {
    ASSERT_NE(std::signal(SIGHUP, SIG_IGN), SIG_ERR);
    Trader trader(user, {"OGDC"});
    bool running_after_hangup = false;
    const std::exception_ptr failure = run_until_first_bar(trader, [&] {
        ::kill(::getpid(), SIGHUP);  // discarded at once: the disposition is SIG_IGN
        running_after_hangup = trader.engine() && trader.engine()->is_running();
        trader.stop();
    });
    struct sigaction after {};
    ::sigaction(SIGHUP, nullptr, &after);
    std::signal(SIGHUP, SIG_DFL);
    EXPECT_FALSE(failure);
    EXPECT_TRUE(running_after_hangup);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

TEST_F(TraderSimTest, RefusedTokenFailsTheRunBeforeAnyEngine) {
    Trader trader(user, {"OGDC"});
    try {
        trader.run_sim_trading({.api_token = "not-the-token", .base_dir = tmp.path()});
        FAIL() << "the run did not fail";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "API token was rejected by the backend");
    }
    EXPECT_FALSE(trader.engine());
    EXPECT_EQ(user->ends, 0);
}

TEST_F(TraderSimTest, BaseUrlWinsTrimmedWithItsSlashAndAUrlWithoutCredentialIsStillChecked) {
    Trader trader(user, {"OGDC"});
    const std::exception_ptr failure = run_until_first_bar_with(
        trader, {.backend_url = "http://127.0.0.1:9", .base_url = "  " + server.url() + "/  "});
    EXPECT_FALSE(failure);
    ASSERT_TRUE(trader.engine());
    EXPECT_EQ(trader.engine()->config()->backend_url, server.url() + "/");

    EXPECT_ERROR(trader.run_sim_trading({.backend_url = server.url(), .base_dir = tmp.path()}), ValueError,
                 "API token is required. Set ARDENT_TOKEN or pass api_token.");
}

// ---- Dashboard ---------------------------------------------------------------------

TEST_F(TraderSimTest, DashboardIsMadeOnceKeptAndClosedOnlyByTheRunThatOwnsIt) {
    Trader trader(user, {"OGDC"});
    const DashboardActivation off{.enable = false, .port = 0, .log_dir = tmp.path() / "logs"};
    EXPECT_EQ(trader._activate_dashboard(off), (std::pair<std::shared_ptr<DashboardHandle>, bool>{nullptr, false}));

    // An owned run: started, then closed by the run's clean-up.
    std::exception_ptr failure = run_until_first_bar_with(trader, {.dashboard = true, .dashboard_port = 0,
                                                                   .dashboard_auto_open = false});
    EXPECT_FALSE(failure);
    const auto handle = trader.dashboard_handle();
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->running());
    EXPECT_EQ(handle->options().bot_id, "default");
    EXPECT_EQ(handle->options().log_dir, tmp.path() / "logs");

    // A run with the dashboard off restarts the kept handle and leaves it running.
    user->calls = 0;
    failure = run_until_first_bar_with(trader, {});
    EXPECT_FALSE(failure);
    EXPECT_EQ(trader.dashboard_handle(), handle);
    EXPECT_TRUE(handle->running());
    EXPECT_FALSE(handle->owned());
    handle->close();
}

TEST_F(TraderSimTest, OwnedDashboardIsClosedWhenTheRunFailsToStart) {
    class NotAFeed : public data::data_service::DataService {
    public:
        bool offers(data::data_service::DataOp) const override { return false; }
        std::string type_name() const override { return "NotAFeed"; }
    };
    Trader trader(user, {"OGDC"});
    SimRunOptions o{.dashboard = true, .dashboard_port = 0, .dashboard_auto_open = false};
    o.data_service = std::make_shared<NotAFeed>();
    o.base_dir = tmp.path();
    EXPECT_THROW(trader.run_sim_trading(std::move(o)), ValueError);
    ASSERT_TRUE(trader.dashboard_handle());
    EXPECT_FALSE(trader.dashboard_handle()->running());
    EXPECT_FALSE(trader.engine());
}

TEST_F(TraderSimTest, RemoteDashboardHostNeedsTheSwitch) {
    Trader trader(user, {"OGDC"});
    EXPECT_ERROR(trader._activate_dashboard({.enable = true, .host = "0.0.0.0", .port = 0}), ValueError,
                 "Dashboard host 0.0.0.0 is not loopback; pass dashboard_allow_remote=true to expose it");
    EXPECT_FALSE(trader.dashboard_handle());
    for (const char* host : {"127.0.0.1", "localhost"}) {
        Trader local(user, {"OGDC"});
        const auto [handle, owned] = local._activate_dashboard(
            {.enable = true, .host = host, .port = 0, .auto_open = false, .log_dir = tmp.path() / "logs"});
        ASSERT_TRUE(handle) << host;
        EXPECT_TRUE(owned);
        EXPECT_TRUE(handle->running());
        EXPECT_TRUE(handle->owned());
        handle->close();
    }
}

}  // namespace
}  // namespace norvik::trader
