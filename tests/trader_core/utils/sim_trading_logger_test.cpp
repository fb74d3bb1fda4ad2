/*
 * Runs the simulated trading logger against a temporary folder and checks both ways an entry
 * leaves it: as a JSON line in the file of its stream, and as a call to an optional backend hook.
 * The file line is written for each entry, while hook calls pass through a bounded queue that may
 * drop entries when the backend is slow or the logger closes. GatedHook stalls the backend on
 * purpose, and a manual clock decides when the closing limit is reached, so the timing cases do
 * not depend on real delays. The last tests cover rotation, deletion and a second writer of the
 * same file.
 */
#include "norvik/trader_core/utils/sim_trading_logger.hpp"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/files.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/fake_file_ops.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::utils::sim_trading_logger {
namespace {

namespace fs = std::filesystem;
using core::DateTime;

// Parses one JSON value per newline-terminated line. After the loop start is just past the last
// newline, so it equals the text size only if nothing is left unterminated; an empty file passes
// and gives no lines. The check is an EXPECT because ASSERT macros cannot be used in a function
// that returns a value.
std::vector<Json> lines_of(const fs::path& file) {
    std::vector<Json> out;
    const std::string text = testing::TempDir::read(file);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(core::json::parse(text.substr(start, end - start)));
    }
    EXPECT_EQ(start, text.size()) << "unterminated last line";
    return out;
}

// Returns the keys in the object's own iteration order, so a caller can also check the order of
// the fields in a line.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// A hook that records calls and can hold them at a gate.
struct GatedHook {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int entered = 0;
    std::vector<std::pair<std::string, std::string>> calls;  // stream, message

    BackendHook hook() {
        // The call is counted in entered before the gate and recorded in calls only after it, so a
        // test can tell a call in progress from a finished one. Waiting releases the mutex, which
        // lets set_open and wait_entered run meanwhile. The lambda keeps a pointer to this object,
        // so the gate must outlive the logger that uses it.
        return [this](const std::string&, const std::string& message, const Json&, const std::string& stream) {
            std::unique_lock lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            calls.emplace_back(stream, message);
        };
    }
    void set_open(bool value) {
        std::lock_guard lock(mutex);
        open = value;
        changed.notify_all();
    }
    // Gives up after 5 real seconds and returns false, so a hook that is never called fails the
    // test and does not hang it.
    bool wait_entered(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return entered >= n; });
    }
};

class SimTradingLoggerTest : public ::testing::Test {
protected:
    testing::TempDir tmp;
    // Time stands still until a test advances it; system entries are stamped from this clock.
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(DateTime::utc(2025, 1, 6, 4, 0));
    // The wall time stays 09:30 and gains the offset, so it is written as
    // 2025-01-06T09:30:00+05:00. It differs from the clock's 04:00 UTC, which shows which of the
    // two a line was stamped with.
    DateTime t = DateTime::naive(2025, 1, 6, 9, 30).with_offset(std::chrono::hours(5));
};

TEST_F(SimTradingLoggerTest, WritesOneLinePerCallToEachStreamAndFeedsTheHook) {
    std::vector<std::tuple<std::string, std::string, Json, std::string>> pushed;
    std::mutex pushed_mutex;
    {
        // The logger lives in an inner scope so that its destructor has delivered the queued hook
        // calls before pushed is examined. The lambda refers to pushed and its mutex, which are
        // therefore declared outside.
        SimTradingLogger logger({.bot_id = "b1",
                                 .log_root = tmp.path(),
                                 .backend_hook =
                                     [&](const std::string& level, const std::string& message, const Json& context,
                                         const std::string& stream) {
                                         std::lock_guard lock(pushed_mutex);
                                         pushed.emplace_back(level, message, context, stream);
                                     },
                                 .clock = clock});
        logger.log_system("bot_started", "Paper trading engine started", "info", Json{{"symbols", {"OGDC"}}});
        logger.log_system("cycle_error", "boom", "error");
        // The amounts fit together: 98,985 in cash plus the cost of 1,015 is 100,000, and 10
        // shares at the later price of 102 bring equity to 100,005.
        logger.log_trade({.timestamp = t, .symbol = "OGDC", .side = "BUY", .quantity = 10, .price = 101.5,
                          .cost = 1015.0, .cash_after = 98'985.0});
        logger.log_price_update({.timestamp = t, .symbol = "OGDC", .new_price = 102.0, .position_qty = 10});
        logger.log_portfolio_snapshot({.timestamp = t, .cash = 98'985.0, .equity = 100'005.0});
    }
    const fs::path dir = tmp / "b1";
    const std::vector<Json> system = lines_of(dir / "system.jsonl");
    ASSERT_EQ(system.size(), 2u);
    EXPECT_EQ(system[0], (Json{{"timestamp", "2025-01-06T04:00:00+00:00"},
                               {"event", "bot_started"},
                               {"level", "info"},
                               {"message", "Paper trading engine started"},
                               {"context", {{"symbols", {"OGDC"}}}}}));
    // A context that was not given is written as an empty object, not as null.
    EXPECT_EQ(system[1]["context"], Json::object());
    const std::vector<Json> trades = lines_of(dir / "trades.jsonl");
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(keys_of(trades[0]),
              (std::vector<std::string>{"timestamp", "symbol", "side", "quantity", "price", "cost", "commission",
                                        "cash_before", "cash_after", "position_before", "position_after",
                                        "realized_pnl", "equity_after", "unrealized_after", "slippage_value"}));
    EXPECT_EQ(trades[0]["timestamp"], "2025-01-06T09:30:00+05:00");
    const std::vector<Json> prices = lines_of(dir / "prices.jsonl");
    ASSERT_EQ(prices.size(), 1u);
    EXPECT_TRUE(prices[0]["old_price"].is_null());
    EXPECT_EQ(lines_of(dir / "portfolio.jsonl").size(), 1u);

    // The destructor handed everything to the hook, in order.
    ASSERT_EQ(pushed.size(), 5u);
    EXPECT_EQ(std::get<0>(pushed[1]), "error");
    EXPECT_EQ(std::get<3>(pushed[1]), "system");
    EXPECT_EQ(std::get<3>(pushed[2]), "trades");
    // The message shows the quantity as 10.0, although 10 was passed, and the price with two
    // places.
    EXPECT_EQ(std::get<1>(pushed[2]), "BUY 10.0 OGDC @ 101.50");
    // Without a trade id or store id the hook receives the same object that went into the file.
    EXPECT_EQ(std::get<2>(pushed[2]), trades[0]);
    EXPECT_EQ(std::get<3>(pushed[4]), "portfolio");
}

TEST_F(SimTradingLoggerTest, ATradesHookContextCarriesTheStoresTradeIdAndStoreIdAndTheFileLineStays) {
    std::vector<Json> contexts;
    std::mutex contexts_mutex;
    {
        SimTradingLogger logger({.bot_id = "b1",
                                 .log_root = tmp.path(),
                                 .backend_hook =
                                     [&](const std::string&, const std::string&, const Json& context, const std::string&) {
                                         std::lock_guard lock(contexts_mutex);
                                         contexts.push_back(context);
                                     },
                                 .clock = clock});
        logger.log_trade({.timestamp = t, .symbol = "OGDC", .side = "BUY", .quantity = 10, .price = 101.5, .trade_id = 7,
                          .store_id = "store-a"});
        logger.log_trade({.timestamp = t, .symbol = "OGDC", .side = "SELL", .quantity = 10, .price = 101.5});
    }
    const std::vector<Json> trades = lines_of(tmp / "b1" / "trades.jsonl");
    ASSERT_EQ(trades.size(), 2u);
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_FALSE(trades[0].contains("trade_id"));
    EXPECT_FALSE(trades[0].contains("store_id"));
    // Starting from the file line allows the hook context to differ by the two ids and nothing
    // else.
    Json expected = trades[0];
    expected["trade_id"] = 7;
    expected["store_id"] = "store-a";
    EXPECT_EQ(contexts[0], expected);
    EXPECT_EQ(contexts[1], trades[1]);  // no id: no key
}

TEST_F(SimTradingLoggerTest, AFullQueueDropsTheOldestWithOneWarning) {
    GatedHook gate;
    // Closed before the logger exists, so that the first hook call is sure to block.
    gate.set_open(false);
    norvik::utils::logger::LogCapture capture;
    {
        SimTradingLogger logger({.bot_id = "b1", .log_root = tmp.path(), .backend_hook = gate.hook(), .clock = clock});
        logger.log_system("e", "m0");
        // Without this wait m0 might still be in the queue and be dropped as the oldest entry,
        // which would shift the expected messages.
        ASSERT_TRUE(gate.wait_entered(1));  // m0 is with the hook; the queue is empty
        // Entries m1 to m1005 are 1005 for a queue of 1000, so the five oldest go and m6 to m1005
        // remain. With m0 that makes 1001 calls.
        for (int i = 1; i <= static_cast<int>(kQueueLimit) + 5; ++i) logger.log_system("e", "m" + std::to_string(i));
        gate.set_open(true);
        // Waits for the deliveries while the logger is still open, so the count does not depend on
        // how closing drains the queue.
        ASSERT_TRUE(testing::wait_until([&] {
            std::lock_guard lock(gate.mutex);
            return gate.calls.size() == kQueueLimit + 1;
        }));
    }
    ASSERT_EQ(gate.calls.size(), kQueueLimit + 1);
    EXPECT_EQ(gate.calls[0].second, "[e] m0");
    EXPECT_EQ(gate.calls[1].second, "[e] m6");  // m1..m5 were dropped
    EXPECT_EQ(gate.calls.back().second, "[e] m1005");
    const auto warnings = capture.texts_of("norvik.trader_core.utils.sim_trading_logger");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Backend log queue full (1000 entries): dropping the oldest entries");
    // Every line still reached its file.
    EXPECT_EQ(lines_of(tmp / "b1" / "system.jsonl").size(), kQueueLimit + 6);
}

// The hook holds m0 while four more entries wait. In the first case the gate opens before the
// clock moves, so all 5 arrive; in the second the clock moves 2 seconds first, so m0 still
// completes but the four queued entries are given up.
TEST_F(SimTradingLoggerTest, ClosingDrainsForAtMostTwoSecondsOfItsClock) {
    struct Case {
        core::Duration waited;
        std::size_t delivered;
    };
    for (const Case c : {Case{std::chrono::milliseconds(1'500), 5u}, Case{std::chrono::seconds(2), 1u}}) {
        GatedHook gate;
        gate.set_open(false);
        auto logger = std::make_unique<SimTradingLogger>(SimTradingLoggerOptions{
            .bot_id = "b1", .log_root = tmp.path(), .backend_hook = gate.hook(), .clock = clock});
        for (int i = 0; i < 5; ++i) logger->log_system("e", "m" + std::to_string(i));
        ASSERT_TRUE(gate.wait_entered(1));
        // close() blocks while it drains, so it needs a thread of its own while the test moves the
        // gate and the clock.
        std::thread closer([&] { logger->close(); });
        // The clock may move only once closing has begun; time that passes earlier would not count
        // against the limit.
        ASSERT_TRUE(testing::wait_until([&] { return logger->closing(); }));
        if (c.delivered == 5u) {
            gate.set_open(true);  // the backend answers within the limit
            ASSERT_TRUE(testing::wait_until([&] {
                std::lock_guard lock(gate.mutex);
                return gate.calls.size() == 5u;
            }));
            clock->advance(c.waited);
        } else {
            clock->advance(c.waited);  // the first call outlasts the limit
            gate.set_open(true);
        }
        closer.join();
        EXPECT_EQ(gate.calls.size(), c.delivered);
    }
}

TEST_F(SimTradingLoggerTest, RefusesAnUnsafeBotIdAndWorksWithoutAHook) {
    // The bot id becomes a folder name under log_root, and this one would lead out of it.
    EXPECT_THROW(SimTradingLogger({.bot_id = "../b", .log_root = tmp.path()}), ValueError);
    SimTradingLogger plain({.bot_id = "b2", .log_root = tmp.path(), .clock = clock});
    plain.log_portfolio_snapshot({.timestamp = t});
    // The logger is still open here, so the line must have reached the file by the time the call
    // returned.
    EXPECT_EQ(lines_of(tmp / "b2" / "portfolio.jsonl").size(), 1u);
}

TEST_F(SimTradingLoggerTest, KeepsItsStreamFilesOpenAndFollowsAMovedOrDeletedFile) {
    testing::FakeFileOps counting;
    // Installed before the logger is built and removed after it is destroyed, so the counts cover
    // its whole life.
    core::ScopedFileOps scope(counting);
    SimTradingLogger logger({.bot_id = "b3", .log_root = tmp.path(), .clock = clock});
    const TradeLogEntry trade{.timestamp = t, .symbol = "OGDC", .side = "BUY", .quantity = 10, .price = 101.5};
    for (int i = 0; i < 3; ++i) logger.log_trade(trade);
    EXPECT_EQ(counting.opens, 1);
    EXPECT_EQ(counting.closes, 0);

    const fs::path trades = tmp / "b3" / "trades.jsonl";
    fs::rename(trades, tmp / "b3" / "trades.1.jsonl");  // rotated away
    // An open descriptor follows a renamed file on POSIX, so the logger has to notice that the
    // path no longer leads to its file. Otherwise this line would be the fourth in trades.1.jsonl.
    logger.log_trade(trade);
    EXPECT_EQ(lines_of(tmp / "b3" / "trades.1.jsonl").size(), 3u);
    EXPECT_EQ(lines_of(trades).size(), 1u);

    fs::remove(trades);
    // The first call after the deletion creates the file again and the second reuses it, which
    // makes three opens in all: at the start, after the rename and after the removal.
    logger.log_trade(trade);
    logger.log_trade(trade);
    EXPECT_EQ(lines_of(trades).size(), 2u);
    EXPECT_EQ(counting.opens, 3);
}

TEST_F(SimTradingLoggerTest, AnotherWriterOfTheSameFileNeverSplitsALine) {
    constexpr int kLoggerThreads = 4;
    constexpr int kOtherThreads = 2;
    constexpr int kLines = 150;
    {
        SimTradingLogger logger({.bot_id = "b4", .log_root = tmp.path(), .clock = clock});
        const fs::path trades = logger.stream_dir() / "trades.jsonl";
        std::vector<std::thread> threads;
        for (int n = 0; n < kLoggerThreads; ++n) {
            // n is captured by value because the loop goes on changing it while the thread runs.
            threads.emplace_back([&logger, n, this] {
                for (int i = 0; i < kLines; ++i) {
                    logger.log_trade({.timestamp = t,
                                      .symbol = "S" + std::to_string(n),
                                      .side = "BUY",
                                      .quantity = static_cast<double>(i)});
                }
            });
        }
        // Another process's journal writer, appending whole lines of its own.
        for (int n = 0; n < kOtherThreads; ++n) {
            threads.emplace_back([&trades, n] {
                // These lines have no symbol key, which is how they are told apart below, and are
                // over 200 characters long.
                const std::string line = "{\"other\": \"" + std::string(200 + n, static_cast<char>('a' + n)) + "\"}";
                for (int i = 0; i < kLines; ++i) core::append_line(trades, line);
            });
        }
        // The threads use the logger and the path by reference, so they must end before this scope
        // does.
        for (auto& thread : threads) thread.join();
    }
    const std::vector<Json> lines = lines_of(tmp / "b4" / "trades.jsonl");  // each line whole JSON
    // Six threads of 150 lines make 900, of which the four logger threads wrote 600. A lost or
    // merged line would change the count.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>((kLoggerThreads + kOtherThreads) * kLines));
    int from_logger = 0;
    for (const Json& line : lines) from_logger += line.contains("symbol") ? 1 : 0;
    EXPECT_EQ(from_logger, kLoggerThreads * kLines);
}

}  // namespace
}  // namespace norvik::trader_core::utils::sim_trading_logger
