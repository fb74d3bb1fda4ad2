// The engine killed with SIGKILL in the middle of its work: between a fill's
// store commit and the account save, and at an arbitrary moment of a run of
// fills. Each kill is followed by a new construction over the same folder,
// which must find the account file and the store in agreement and nothing
// gone backwards.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ds = norvik::data::data_service;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::TempDir;

class PriceOnlyService : public ds::DataService {
public:
    bool offers(ds::DataOp op) const override { return op == ds::DataOp::GetLatestPrice; }
    std::optional<double> get_latest_price(const std::string&) override { return 10.0; }
    std::string type_name() const override { return "PriceOnlyService"; }
};

class EngineKillTest : public ::testing::Test {
protected:
    TempDir dir;

    ce::EngineOptions options() const {
        ce::EngineOptions o;
        o.data_service = std::make_shared<PriceOnlyService>();
        o.config = std::make_shared<ce::EngineConfig>();
        o.bot_id = "k1";
        o.clock = std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
        o.base_dir = dir.path();
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        return o;
    }
    std::filesystem::path account_path() const { return dir / "user_data/accounts/default-k1.json"; }
    double file_qty() const {
        if (!std::filesystem::exists(account_path())) return 0.0;
        const Json saved = Json::parse(TempDir::read(account_path()));
        return saved["positions"].contains("ABC") ? saved["positions"]["ABC"]["qty"].get<double>() : 0.0;
    }

    // Runs `body` in a child process and expects it to die of SIGKILL
    // (raised by itself or sent by `killer`, which gets the child's pid).
    template <typename Body>
    void run_child_killed(Body body, const std::function<void(pid_t)>& killer = nullptr) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            body();
            _exit(0);  // reached only when nothing killed it
        }
        if (killer) killer(pid);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with status " << WEXITSTATUS(status);
        ASSERT_EQ(WTERMSIG(status), SIGKILL);
    }

    // A new engine over the folder: the restore must leave the file and the
    // store holding the same position and cash. Returns the position.
    double reopen_and_check() {
        auto engine = ce::TradingEngine::create({"ABC"}, nullptr, options());
        const auto position = engine->portfolio()->get_position("ABC");
        const double store_qty = position ? position->quantity : 0.0;
        EXPECT_EQ(file_qty(), store_qty);
        if (std::filesystem::exists(account_path())) {
            const Json saved = Json::parse(TempDir::read(account_path()));
            EXPECT_NEAR(saved["cash"].get<double>(), engine->portfolio()->get_summary().cash, 1e-6);
        } else {
            EXPECT_EQ(engine->portfolio()->trade_count(), 0);  // killed before its first fill
        }
        EXPECT_FALSE(engine->portfolio()->has_trades_after_account_save());
        return store_qty;
    }
};

TEST_F(EngineKillTest, KilledBetweenTheStoreCommitAndTheAccountSave) {
    run_child_killed([this] {
        int fills = 0;
        ce::EngineOptions o = options();
        o.after_fill_commit = [&fills] {
            if (++fills == 2) raise(SIGKILL);
        };
        auto engine = ce::TradingEngine::create({"ABC"}, nullptr, o);
        engine->execute_order("ABC", "BUY", 100, {.price = 10.0});
        engine->execute_order("ABC", "BUY", 50, {.price = 10.0});
    });
    // Both fills are in the store; the file, written off the orders, has
    // neither yet.
    EXPECT_FALSE(std::filesystem::exists(account_path()));
    EXPECT_EQ(reopen_and_check(), 150.0);
    EXPECT_EQ(file_qty(), 150.0);
    EXPECT_EQ(reopen_and_check(), 150.0);  // and it stays there
}

TEST_F(EngineKillTest, KilledAtAnyMomentOfARunOfFills) {
    // The child reports each finished fill through a pipe; the parent waits
    // for a few of them, then kills at a moment of the fills that follow.
    struct Kill {
        int fills_seen;
        std::chrono::microseconds then;
    };
    double last = 0.0;
    for (const Kill k : {Kill{1, std::chrono::microseconds(0)}, Kill{3, std::chrono::microseconds(300)},
                         Kill{2, std::chrono::microseconds(1500)}, Kill{5, std::chrono::microseconds(50)},
                         Kill{4, std::chrono::microseconds(4000)}}) {
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        run_child_killed(
            [&] {
                close(done[0]);
                auto engine = ce::TradingEngine::create({"ABC"}, nullptr, options());
                for (int i = 0; i < 100000; ++i) {
                    const bool sell = i % 3 == 2;  // two buys, then a sale
                    engine->execute_order("ABC", sell ? "SELL" : "BUY", 10, {.price = 10.0});
                    const char one = 1;
                    if (write(done[1], &one, 1) != 1) _exit(3);
                }
                _exit(4);
            },
            [&](pid_t pid) {
                close(done[1]);
                for (int seen = 0; seen < k.fills_seen; ++seen) {
                    char one = 0;
                    ASSERT_EQ(read(done[0], &one, 1), 1);
                }
                std::this_thread::sleep_for(k.then);
                kill(pid, SIGKILL);
                close(done[0]);
            });
        const double now = reopen_and_check();
        // At least the reported fills stand: two buys and a sale of 10 in each three.
        EXPECT_GE(now, last + 10.0) << "after " << k.fills_seen << " fills";
        EXPECT_EQ(std::fmod(now, 10.0), 0.0);
        last = now;
    }
}

}  // namespace
