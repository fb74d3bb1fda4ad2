#pragma once
// Shared fixtures of the stream client's tests: a pinned host zone, a manual
// clock, a recorder of delivered ticks, a fake REST gateway and helpers that
// run the client's coroutines on a loop thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/data/pulse_client.hpp"
#include "norvik/utils/logger.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_server.hpp"

namespace norvik::data::pulse_client::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Pins the host's zone for the scope (tzset after setting and restoring).
class ScopedTz {
public:
    explicit ScopedTz(const char* value) : env_("TZ", value) { tzset(); }
    ~ScopedTz() = default;

private:
    norvik::testing::ScopedEnv env_;
    struct TzsetOnExit {
        ~TzsetOnExit() { tzset(); }
    } tzset_on_exit_;  // destroyed after env_ has restored TZ
};

// 2024-01-01T00:00:00Z; 05:00 on the pinned host zone (UTC+5, no DST).
inline constexpr std::int64_t kStartMicros = 1'704'067'200'000'000;
inline constexpr const char* kHostZone = "PKT-5";

inline core::DateTime local_at(int hour, int minute, int second, int micro = 0) {
    return core::DateTime::naive(2024, 1, 1, hour, minute, second, micro);
}

// Records every delivered tick; thread-safe.
class TickRecorder {
public:
    PSXPulseClient::TickCallback callback() {
        return [this](const TickData& tick) {
            std::lock_guard lock(mutex_);
            ticks_.push_back(tick);
        };
    }
    std::vector<TickData> ticks() const {
        std::lock_guard lock(mutex_);
        return ticks_;
    }
    std::vector<std::string> symbols() const {
        std::vector<std::string> out;
        for (const auto& t : ticks()) out.push_back(t.symbol);
        return out;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return ticks_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<TickData> ticks_;
};

// Lines of one logger that contain `needle`.
inline std::size_t count_lines(const utils::logger::LogCapture& capture, std::string_view needle) {
    const auto texts = capture.texts_of(kLoggerName);
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.find(needle) != std::string::npos;
    }));
}

// Runs one coroutine to its end on a fresh io_context of the calling thread.
template <class T>
T run_here(asio::awaitable<T> task) {
    asio::io_context ctx;
    std::exception_ptr error;
    std::optional<T> value;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) value.emplace(std::move(v));
    });
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

inline void run_here(asio::awaitable<void> task) {
    asio::io_context ctx;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { error = e; });
    ctx.run();
    if (error) std::rethrow_exception(error);
}

// A REST gateway stand-in: answers get_price from a script, counts calls.
class FakeGateway final : public data_service::DataService {
public:
    struct Script {
        std::mutex mutex;
        std::vector<std::string> calls;
        std::function<data_service::PriceQuote(const std::string&)> answer;
    };
    explicit FakeGateway(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    bool offers(data_service::DataOp op) const override { return op == data_service::DataOp::GetPrice; }
    std::string type_name() const override { return "FakeGateway"; }
    data_service::PriceQuote get_price(const std::string& symbol) override {
        std::function<data_service::PriceQuote(const std::string&)> answer;
        {
            std::lock_guard lock(script_->mutex);
            script_->calls.push_back(symbol);
            answer = script_->answer;
        }
        return answer(symbol);
    }

private:
    std::shared_ptr<Script> script_;
};

// A client with a manual clock, a pinned zone and no connection: for calling
// handle_message and the cache operations directly.
class DirectClientTest : public ::testing::Test {
protected:
    ScopedTz tz{kHostZone};
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(core::DateTime::from_unix_micros(kStartMicros));
    std::shared_ptr<FakeGateway::Script> gateway = std::make_shared<FakeGateway::Script>();
    std::atomic<int> gateways_made{0};
    std::unique_ptr<PSXPulseClient> client = make_client();
    TickRecorder recorder;

    DirectClientTest() {
        gateway->answer = [](const std::string& symbol) -> data_service::PriceQuote {
            throw std::runtime_error("no quote for " + symbol);
        };
        client->register_tick_callback(recorder.callback());
    }

    std::unique_ptr<PSXPulseClient> make_client() {
        return std::make_unique<PSXPulseClient>(PulseClientOptions{
            .ws_url = "ws://127.0.0.1:9/ws/market",
            .clock = clock,
            .gateway_factory =
                [this]() -> std::unique_ptr<data_service::DataService> {
                ++gateways_made;
                return std::make_unique<FakeGateway>(gateway);
            },
        });
    }

    void handle(const std::string& frame) { run_here(client->handle_message(frame)); }

    std::optional<TickData> cached(const std::string& symbol) {
        // A cache hit never reaches the gateway; a miss would be recorded.
        const std::size_t before = gateway_calls().size();
        auto tick = client->get_tick(symbol);
        if (gateway_calls().size() != before) return std::nullopt;
        return tick;
    }

    std::vector<std::string> gateway_calls() {
        std::lock_guard lock(gateway->mutex);
        return gateway->calls;
    }
};

// Records connection changes; thread-safe.
class ConnectionLog {
public:
    PSXPulseClient::ConnectionCallback callback() {
        return [this](bool connected) {
            std::lock_guard lock(mutex_);
            changes_.push_back(connected);
        };
    }
    std::vector<bool> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<bool> changes_;
};

// A client against the loopback WebSocket server, run on a loop thread of its
// own; time moves only through the manual clock.
class StreamTest : public ::testing::Test {
protected:
    ScopedTz tz{kHostZone};
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(core::DateTime::from_unix_micros(kStartMicros));
    norvik::testing::WsTestServer server;
    norvik::testing::LoopThread loop;
    utils::logger::LogCapture capture;
    TickRecorder recorder;
    // Callbacks may run until the client has stopped, so whatever they touch
    // lives in the fixture, beside the client.
    ConnectionLog connections;
    ConnectionLog second;
    std::unique_ptr<PSXPulseClient> client;

    void TearDown() override {
        if (client && client->is_running()) stop();
        client.reset();
    }

    PulseClientOptions options(std::string target = "/ws/market") const {
        return PulseClientOptions{.ws_url = server.url(target), .clock = clock};
    }

    void make(PulseClientOptions o) {
        client = std::make_unique<PSXPulseClient>(std::move(o));
        client->register_tick_callback(recorder.callback());
    }

    // Runs a coroutine on the loop and waits for its outcome.
    template <class T, class F>
    T run(F make_task) {
        norvik::testing::Spawned<T> task(loop.executor(), std::move(make_task));
        if (!task.wait()) throw std::runtime_error("the client coroutine did not finish in time");
        return task.get();
    }

    bool start(std::vector<std::string> symbols = {}) {
        return run<bool>([this, symbols]() -> asio::awaitable<bool> {
            auto starting = client->start(symbols);
            co_return co_await std::move(starting);
        });
    }
    // Starts the client and waits until the server holds the connection, so
    // that the server's scripts have a connection to act on.
    void start_streaming(std::vector<std::string> symbols = {}) {
        const std::size_t before = server.connection_count();
        ASSERT_TRUE(start(std::move(symbols)));
        ASSERT_TRUE(server.wait_for_connections(before + 1));
    }
    bool connect() {
        return run<bool>([this]() -> asio::awaitable<bool> { co_return co_await client->connect(); });
    }
    void disconnect() {
        run<void>([this]() -> asio::awaitable<void> { co_await client->disconnect(); });
    }
    void stop() {
        auto done = client->request_stop();
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        done.get();
    }

    std::size_t lines_with(std::string_view needle) const { return count_lines(capture, needle); }
    bool wait_lines(std::string_view needle, std::size_t n) const {
        return norvik::testing::wait_until([&] { return lines_with(needle) >= n; });
    }
    std::vector<std::string> lines() const { return capture.texts_of(kLoggerName); }
};

}  // namespace norvik::data::pulse_client::test
