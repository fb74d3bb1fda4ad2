// The stream demo: its line formats, a run against the loopback server, and
// the program itself.

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "pulse_client_support.hpp"

namespace norvik::data::pulse_client::test {
namespace {

using norvik::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests the demo at three levels: the line formatters called directly, run_demo on the event loop
// against a loopback server, and the built program started through a shell. The fixture points the
// settings at the server and gathers the printed lines under a mutex, because the demo prints on
// the loop while the test thread reads. Time comes from a manual clock, so a test first waits
// until the demo is sleeping and then advances 60 s to end it.
TEST(PulseDemoFormat, TickAndConnectionLines) {
    struct Case {
        double price, change_percent, bid, ask;
        const char* expected;
    };
    // Two decimals throughout: 0.125 is an exact tie and goes to the even digit, +0.12%. A change
    // of zero still carries a plus sign.
    const Case cases[] = {
        {101.5, 1.5, 101.45, 101.55, "📊 OGDC: Rs. 101.50 (+1.50%) [Bid: 101.45, Ask: 101.55]"},
        {7, -0.25, 6.99, 7.01, "📊 OGDC: Rs. 7.00 (-0.25%) [Bid: 6.99, Ask: 7.01]"},
        {7, 0, 0, 0, "📊 OGDC: Rs. 7.00 (+0.00%) [Bid: 0.00, Ask: 0.00]"},
        {1234.565, 0.125, 1234.005, 1.0, "📊 OGDC: Rs. 1234.57 (+0.12%) [Bid: 1234.01, Ask: 1.00]"},
    };
    for (const Case& c : cases) {
        TickData tick{.symbol = "OGDC", .price = c.price, .change_percent = c.change_percent, .bid = c.bid,
                      .ask = c.ask, .market_state = "UNKNOWN"};
        EXPECT_EQ(format_tick_line(tick), c.expected);
    }
    EXPECT_EQ(format_connection_line(true), "🔌 Connected");
    EXPECT_EQ(format_connection_line(false), "🔌 Disconnected");
}

class DemoTest : public StreamTest {
protected:
    std::mutex mutex;
    std::vector<std::string> printed;
    // Holds the override for the fixture's lifetime; as a member of the derived class it is
    // released before the base fixture is torn down.
    std::unique_ptr<config::ScopedSettings> settings;

    DemoTest() {
        config::Settings s;
        s.backend_ws_base_paper = server.url("");
        settings = std::make_unique<config::ScopedSettings>(s);
    }

    std::vector<std::string> output() {
        std::lock_guard lock(mutex);
        return printed;
    }

    norvik::testing::Spawned<void> run_demo_on_loop() {
        return norvik::testing::Spawned<void>(loop.executor(), [this]() -> asio::awaitable<void> {
            DemoOptions o;
            o.client.clock = clock;
            o.print = [this](std::string_view line) {
                std::lock_guard lock(mutex);
                printed.emplace_back(line);
            };
            auto demo = run_demo(std::move(o));
            co_await std::move(demo);
        });
    }
};

TEST_F(DemoTest, StreamsForTheDurationThenPrintsTheCacheAndStops) {
    auto demo = run_demo_on_loop();
    ASSERT_TRUE(server.wait_for_connections(1));
    // The settings hold just the server's base address, so this path was added by the client side.
    EXPECT_EQ(server.last_target(), "/ws/market");
    // Ping, receive time-out and the demo's own wait.
    ASSERT_TRUE(clock->wait_for_sleepers(3));
    server.send_text(R"({"type": "market_ticks", "ticks": {
        "OGDC": {"last": 101.5, "change_percent": 1.5, "bid": 101.4, "ask": 101.6},
        "HBL": {"last": 7, "change_percent": -0.25}}})");
    // The connection line and both ticks must be out before the clock moves, or the demo could
    // finish before printing them.
    ASSERT_TRUE(wait_until([&] { return output().size() == 3; }));
    clock->advance(60s);
    ASSERT_TRUE(demo.wait());
    demo.get();
    // HBL came without a book, so its bid and ask are derived from the price: 7 ∓ 0.0035 rounds to
    // 7.00 twice.
    EXPECT_THAT(output(), ElementsAre("🔌 Connected", "📊 OGDC: Rs. 101.50 (+1.50%) [Bid: 101.40, Ask: 101.60]",
                                      "📊 HBL: Rs. 7.00 (-0.25%) [Bid: 7.00, Ask: 7.00]", "\n📈 Cached Prices:",
                                      "  OGDC: Rs. 101.50", "  HBL: Rs. 7.00", "🔌 Disconnected", "🔌 Disconnected"));
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(server.wait_for_client_close(), 1000);
}

TEST_F(DemoTest, WithoutAServerOnlyTheEmptyCacheIsPrinted) {
    server.refuse_upgrade(503);
    auto demo = run_demo_on_loop();
    ASSERT_TRUE(wait_lines("WebSocket connection failed: ", 1));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The clock has not moved, so a failed connection leaves the demo waiting its full duration.
    EXPECT_EQ(clock->next_deadline(), clock->monotonic() + 60s);
    clock->advance(60s);
    ASSERT_TRUE(demo.wait());
    demo.get();
    EXPECT_THAT(output(), ElementsAre("\n📈 Cached Prices:"));
}

// The program ends at once, with the reason, when it has no stream address.
TEST(PulseDemoProgram, WithoutSettingsItFailsWithTheReason) {
    norvik::testing::ScopedEnv no_settings("NORVIK_SETTINGS", nullptr);
    // popen reads standard output alone, so the shell merges standard error into it.
    FILE* pipe = ::popen(NORVIK_PULSE_DEMO_PATH " 2>&1", "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // pclose returns a wait status, which has to be unpacked before the exit code can be compared.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_THAT(out, HasSubstr("norvik-pulse-demo: ValueError: "));
    EXPECT_THAT(out, HasSubstr("backend_ws_base_paper"));
}

}  // namespace
}  // namespace norvik::data::pulse_client::test
