// The two programs as a user first meets them, run as processes: their
// version, what norvik-paper says about a --config path that names no
// file and about a strategy direction its template does not know, and the
// exit status of an unknown --strategy, which the README's "Exit statuses"
// must give.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using norvik::testing::ChildProcess;
using norvik::testing::TempDir;
using ::testing::EndsWith;
using ::testing::StartsWith;

struct Finished {
    int status = -1;  // exit code; -1 when it ended on a signal or did not end
    std::string out, err;
};

Finished run(const std::vector<std::string>& argv, const TempDir& tmp) {
    ChildProcess child(argv, {.environment = norvik::testing::inherited_environment(
                                  {"NORVIK_", "ARDENT_"}, {"ARDENT_TOKEN=program-messages-token", "NO_COLOR=1"}),
                              .cwd = tmp.path(),
                              .stdout_file = tmp / "out.txt",
                              .stderr_file = tmp / "err.txt"});
    const std::optional<int> raw = child.wait(std::chrono::seconds(30));
    Finished done;
    if (raw && WIFEXITED(*raw)) done.status = WEXITSTATUS(*raw);
    done.out = TempDir::read(tmp / "out.txt");
    done.err = TempDir::read(tmp / "err.txt");
    return done;
}

// The version is the one the build was configured with (CMake's project
// version), the same in both programs; --version needs no other option.
TEST(ProgramVersion, BothProgramsPrintTheProjectVersionAndExitZero) {
    const std::string version = NORVIK_PROJECT_VERSION;
    ASSERT_THAT(version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
    struct Case {
        const char* program;
        const char* name;
    };
    for (const Case& c : {Case{NORVIK_PAPER_PROGRAM, "norvik-paper"}, Case{NORVIK_SIM_PROGRAM, "norvik-sim"}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const Finished done = run({c.program, "--version"}, tmp);
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(done.out, std::string(c.name) + " " + version + "\n");
        EXPECT_EQ(done.err, "");
    }
}

TEST(NorvikPaperMessages, ConfigPathsThatNameNoFileAndUnknownDirectionsSaySoWithStatusOne) {
    const std::vector<std::string> start = {NORVIK_PAPER_PROGRAM, "--symbols", "OGDC"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string starts, ends;
    };
    const std::vector<Case> cases{
        {"a relative .json path",
         {"--strategy", "sma_momentum", "--config", "./nope.json"},
         "ArgumentError: Invalid JSON config string: Expecting value",
         " (no file named './nope.json' exists)\n"},
        {"a path in a folder",
         {"--strategy", "sma_momentum", "--config", "configs/sma"},
         "ArgumentError: Invalid JSON config string: Expecting value",
         " (no file named 'configs/sma' exists)\n"},
        {"a bare .json name",
         {"--strategy", "sma_momentum", "--config", "sma.json"},
         "ArgumentError: Invalid JSON config string: Expecting value",
         " (no file named 'sma.json' exists)\n"},
        {"a direction in capitals",
         {"--strategy", "opening_range_breakout", "--config", R"({"direction": "Long"})"},
         "Invalid configuration for 'opening_range_breakout': direction must be 'long', 'short' or 'both', got "
         "'Long'\n",
         ""},
        {"a direction of another template",
         {"--strategy", "vwap_reversion_trend", "--config", R"({"direction": "long"})"},
         "Invalid configuration for 'vwap_reversion_trend': direction must be 'reversion' or 'trend', got 'long'\n",
         ""},
        {"a direction the template lacks",
         {"--strategy", "time_of_day_momentum", "--config", R"({"direction": "both"})"},
         "Invalid configuration for 'time_of_day_momentum': direction must be 'long' or 'short', got 'both'\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::vector<std::string> argv = start;
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Finished done = run(argv, tmp);
        EXPECT_EQ(done.status, 1) << done.out << done.err;
        EXPECT_THAT(done.err, StartsWith(c.starts));
        EXPECT_THAT(done.err, EndsWith(c.ends));
        EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
    }
}

// The status the README's "Exit statuses" list gives for an unknown
// --strategy: the N of the item "- `N`: …" (its lines joined) that names
// one; -1 when no item or more than one does.
int documented_status_of_an_unknown_strategy() {
    std::ifstream in(NORVIK_README);
    std::stringstream text;
    text << in.rdbuf();
    std::istringstream lines(text.str());
    bool inside = false;
    std::vector<std::pair<int, std::string>> items;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) inside = line == "### Exit statuses";
        if (!inside) continue;
        if (line.starts_with("- `") && line.find("`:") != std::string::npos) {
            items.emplace_back(std::stoi(line.substr(3)), line.substr(line.find("`:") + 2));
        } else if (line.starts_with("  ") && !items.empty()) {
            items.back().second += " " + line.substr(2);
        }
    }
    int status = -1;
    for (const auto& [number, said] : items) {
        if (said.find("unknown strategy") == std::string::npos && said.find("unknown `--strategy`") == std::string::npos)
            continue;
        if (status != -1) return -1;
        status = number;
    }
    return status;
}

TEST(NorvikPaperMessages, AnUnknownStrategyIsACommandLineErrorWithTheStatusTheReadmeGives) {
    const int documented = documented_status_of_an_unknown_strategy();
    EXPECT_EQ(documented, 2) << "the README's exit statuses: 2 for a command-line error";
    // A name no template has, and a template's name in other letters (the
    // choices compare exactly).
    for (const char* name : {"no_such_template", "SMA_Momentum"}) {
        SCOPED_TRACE(name);
        TempDir tmp;
        const Finished done = run({NORVIK_PAPER_PROGRAM, "--strategy", name, "--symbols", "OGDC"}, tmp);
        EXPECT_EQ(done.status, documented) << done.err;
        EXPECT_EQ(done.status, 2) << done.err;
        EXPECT_THAT(done.err, StartsWith("usage: norvik-paper [-h] --strategy {atr_breakout,"));
        EXPECT_THAT(done.err, ::testing::HasSubstr("\nnorvik-paper: error: --strategy: ")) << done.err;
        EXPECT_THAT(done.err, ::testing::HasSubstr(name)) << done.err;
        EXPECT_EQ(done.out, "");
    }
}

}  // namespace
