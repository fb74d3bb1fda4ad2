// The engine's stop_progress() and end_session_now(): how far a stop got
// with the bot's books (what norvik-paper's exit status and a forced quit's
// line are made from), on real files, and the session's end recorded once
// whichever of the stop and a forced quit records it.
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ds = norvik::data::data_service;
namespace fs = std::filesystem;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::TempDir;

class NoData : public ds::DataService {
public:
    bool offers(ds::DataOp) const override { return false; }
    std::string type_name() const override { return "NoData"; }
};

class Holds : public norvik::trader_core::strategies::base::BaseStrategy {
public:
    std::string class_name() const override { return "Holds"; }
    norvik::core::Table generate_signals(const norvik::core::Table& df) override { return df; }
};

class EngineStopProgress : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<norvik::core::ManualClock> clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    const fs::path accounts = dir / "user_data/accounts";
    const fs::path registry = dir / "logs/b1/sessions.jsonl";

    std::shared_ptr<ce::TradingEngine> make() {
        ce::EngineOptions o;
        o.data_service = std::make_shared<NoData>();
        o.config = std::make_shared<ce::EngineConfig>();
        o.bot_id = "b1";
        o.clock = clock;
        o.base_dir = dir.path();
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        return ce::TradingEngine::create({"ABC"}, std::make_shared<Holds>(), std::move(o));
    }

    // The registry's lines that record the session's end.
    std::size_t end_records() const {
        std::istringstream lines(TempDir::read(registry));
        std::size_t ends = 0;
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && norvik::core::json::parse(line)["end_time"].is_string()) ++ends;
        return ends;
    }
};

struct ProgressCase {
    const char* name;
    bool started;
    // The accounts folder replaced by a plain file before the stop: the
    // account file cannot be written.
    bool accounts_unwritable;
    ce::StopProgress expected;
};

TEST_F(EngineStopProgress, TellsHowFarTheStopGotWithTheBooks) {
    const ProgressCase cases[] = {
        {"never started: the stop runs no steps", false, false, {}},
        {"a clean stop", true, false,
         {.begun = true, .has_session = true, .session_ended = true, .account_file_saved = true,
          .account_save_recorded = true, .finished = true}},
        {"an account file that cannot be written", true, true,
         {.begun = true, .has_session = true, .session_ended = true, .account_file_saved = false,
          .account_save_recorded = false, .finished = true}},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "user_data");
        fs::remove_all(dir / "logs");
        auto engine = make();
        if (c.started) engine->start();
        if (c.accounts_unwritable) {
            fs::remove_all(accounts);
            dir.write("user_data/accounts", "not a folder");
        }
        engine->stop();
        const ce::StopProgress progress = engine->stop_progress();
        EXPECT_EQ(progress.begun, c.expected.begun);
        EXPECT_EQ(progress.session_ended, c.expected.session_ended);
        EXPECT_EQ(progress.account_file_saved, c.expected.account_file_saved);
        EXPECT_EQ(progress.account_save_recorded, c.expected.account_save_recorded);
        EXPECT_EQ(progress.finished, c.expected.finished);
        EXPECT_TRUE(progress.has_session);
        EXPECT_EQ(progress.account_file, accounts / "default-b1.json");
        engine.reset();
    }
}

// A forced quit records the session's end while the stop has not: the
// stop then leaves it as it is, and a second call records nothing.
TEST_F(EngineStopProgress, TheSessionsEndIsRecordedOnceWhoeverRecordsItFirst) {
    auto engine = make();
    engine->start();
    ASSERT_EQ(end_records(), 0u);
    EXPECT_TRUE(engine->end_session_now());
    EXPECT_TRUE(engine->stop_progress().session_ended);
    EXPECT_EQ(end_records(), 1u);
    EXPECT_FALSE(engine->end_session_now());
    engine->stop();
    EXPECT_EQ(end_records(), 1u);
    EXPECT_TRUE(engine->stop_progress().session_ended);
    EXPECT_FALSE(engine->end_session_now());
    EXPECT_EQ(end_records(), 1u);
}

}  // namespace
