// The norvik-sim program: the run folder it leaves, its credentials and
// access log, and a clean stop on SIGINT.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "support/child_process.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::core::json::Json;
using norvik::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One norvik-sim process without the caller's NORVIK_SIM_ settings.
class Program : public norvik::testing::ChildProcess {
public:
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env)
        : ChildProcess(with_program(args), {.environment = norvik::testing::inherited_environment({"NORVIK_SIM_"}, env)}) {}

private:
    static std::vector<std::string> with_program(const std::vector<std::string>& args) {
        std::vector<std::string> all{NORVIK_SIM_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

TEST(SimProgram, WritesItsRunFolderAnswersOnlyTheTokenAndStopsCleanlyOnSigint) {
    norvik::testing::TempDir temp;
    const fs::path run = temp.path() / "sim";
    Program program({"--port", "0", "--run-dir", run.string(), "--symbols", "OGDC,HBL", "--market", "open", "--speed",
                     "60", "--tick-interval", "0.05", "--seed", "42"},
                    {});
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); })) << "no ready.json";

    const Json ready = norvik::core::json::parse(read_text(run / "ready.json"));
    const int port = ready["port"].get<int>();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_GT(port, 0);
    EXPECT_EQ(ready["backend_url"], base);
    EXPECT_EQ(ready["ws_base"], "ws://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ready["terminal_base_url"], base + "/psx");
    EXPECT_EQ(ready["account_id"], "SIM-PAPER-1");
    EXPECT_EQ(ready["clock"], "compressed");
    EXPECT_EQ(ready["pid"], static_cast<long>(program.pid()));
    const Json settings = norvik::core::json::parse(read_text(run / "settings.json"));
    EXPECT_EQ(settings["backend_url"], base);
    EXPECT_EQ(settings["paper_account_id"], "SIM-PAPER-1");
    EXPECT_THAT(read_text(run / "sim.env"), HasSubstr("export NORVIK_SETTINGS=" + (run / "settings.json").string()));

    // No NORVIK_SIM_TOKEN: a generated token in a file of the owner only.
    struct stat info {};
    ASSERT_EQ(stat((run / "token").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::string token = read_text(run / "token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    ASSERT_GE(token.size(), 32u);

    norvik::core::http::Client http;
    EXPECT_EQ(http.get(base + "/auth/validate", {}, {}).status, 401);
    EXPECT_EQ(http.get(base + "/auth/validate", {}, {{"X-Ardent-Token", "wrong"}}).status, 401);
    const auto valid = http.get(base + "/auth/validate", {}, {{"X-Ardent-Token", token}});
    EXPECT_EQ(valid.status, 200);
    EXPECT_EQ(valid.json()["account_id"], "SIM-PAPER-1");
    EXPECT_EQ(http.get(base + "/market/status", {}, {{"X-Ardent-Token", token}}).json()["is_open"], true);
    // Let the compressed clock take a few steps (3 sim seconds each).
    const auto sim_start = norvik::core::DateTime::from_iso(ready["sim_start"].get<std::string>());
    EXPECT_TRUE(wait_until([&] {
        const Json status = http.get(base + "/market/status", {}, {{"X-Ardent-Token", token}}).json();
        return norvik::core::DateTime::from_iso(status["timestamp"].get<std::string>()) >=
               sim_start + std::chrono::seconds(12);
    }));
    // A credential in the query is redacted in the access log; listed keys are not.
    EXPECT_EQ(http.get(base + "/orders?status=QUEUED&token=" + token + "&bot_id=b1", {}, {{"X-Ardent-Token", token}}).status,
              200);

    EXPECT_EQ(program.interrupt(), 0);
    const std::string log = read_text(run / "sim.log");
    EXPECT_THAT(log, HasSubstr("GET /orders?status=QUEUED&token=<redacted>&bot_id=b1 200"));
    EXPECT_THAT(log, Not(HasSubstr(token)));
    const Json summary = norvik::core::json::parse(read_text(run / "summary.json"));
    EXPECT_GT(summary["symbols"]["OGDC"]["prints"].get<int>(), 0);
    EXPECT_EQ(summary["http"]["GET /auth/validate 401"], 2);
    const Json ledger = norvik::core::json::parse(read_text(run / "ledger.json"));
    EXPECT_EQ(ledger["cash"], 1'000'000.0);
    EXPECT_THAT(read_text(run / "summary.json") + read_text(run / "ledger.json") + read_text(run / "ready.json"),
                Not(HasSubstr(token)));
}

TEST(SimProgram, TakesTheTokenFromTheEnvironmentAndRefusesOtherAddressesThanLoopback) {
    norvik::testing::TempDir temp;
    {
        const fs::path run = temp.path() / "env";
        Program program({"--run-dir", run.string(), "--market", "closed"}, {"NORVIK_SIM_TOKEN=shell-token_1"});
        ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); }));
        EXPECT_FALSE(fs::exists(run / "token"));
        const int port = norvik::core::json::parse(read_text(run / "ready.json"))["port"].get<int>();
        norvik::core::http::Client http;
        EXPECT_EQ(http.get("http://127.0.0.1:" + std::to_string(port) + "/auth/validate", {},
                           {{"X-Ardent-Token", "shell-token_1"}})
                      .status,
                  200);
        EXPECT_EQ(program.interrupt(), 0);
    }
    for (const std::string host : {"0.0.0.0", "192.168.1.1"}) {
        const fs::path run = temp.path() / ("wide-" + host);
        Program program({"--run-dir", run.string(), "--host", host}, {});
        ASSERT_GT(program.pid(), 0);
        const std::optional<int> status = program.wait(std::chrono::seconds(5));
        ASSERT_TRUE(status) << host;
        EXPECT_NE(WEXITSTATUS(*status), 0) << host;
        EXPECT_FALSE(fs::exists(run / "ready.json")) << host;
    }
}

TEST(SimProgram, TheLoadOptionStreamsEverySymbolAtEveryStepAndRefusesABadRateOrARealClock) {
    norvik::testing::TempDir temp;
    {
        const fs::path run = temp.path() / "load";
        Program program({"--run-dir", run.string(), "--symbols", "OGDC,HBL", "--market", "open", "--load", "2000"}, {});
        ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); })) << "no ready.json";
        EXPECT_EQ(norvik::core::json::parse(read_text(run / "ready.json"))["clock"], "compressed");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(program.interrupt(), 0);
        const Json summary = norvik::core::json::parse(read_text(run / "summary.json"));
        const std::int64_t prints = summary["symbols"]["OGDC"]["prints"].get<std::int64_t>();
        EXPECT_GT(prints, 0);
        EXPECT_EQ(summary["symbols"]["HBL"]["prints"].get<std::int64_t>(), prints);
        EXPECT_EQ(summary["frames"].get<std::int64_t>(), prints);
    }
    const std::vector<std::vector<std::string>> refused{{"--load", "-5"}, {"--load", "lots"}, {"--load", "1000", "--clock", "real"}};
    for (const auto& extra : refused) {
        const fs::path run = temp.path() / ("refused-" + extra[1]);
        std::vector<std::string> args{"--run-dir", run.string(), "--market", "open"};
        args.insert(args.end(), extra.begin(), extra.end());
        Program program(args, {});
        ASSERT_GT(program.pid(), 0);
        const std::optional<int> status = program.wait(std::chrono::seconds(5));
        ASSERT_TRUE(status) << extra[1];
        EXPECT_NE(WEXITSTATUS(*status), 0) << extra[1];
        EXPECT_FALSE(fs::exists(run / "ready.json")) << extra[1];
    }
}

}  // namespace
