// norvik-paper: main(argv) with the run replaced by a recorder, so every
// preparation step, message and exit status is checked without a backend.
#include "norvik/cli/sim_trading.hpp"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cli = norvik::cli::sim_trading;
namespace fs = std::filesystem;
using norvik::testing::ScopedCwd;
using norvik::testing::ScopedEnv;
using norvik::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// run() passes this by default, and TokenNeverShowsInMessages searches the printed text for it, so
// it must stay a string that no message would contain by chance.
constexpr const char* kToken = "tok-SECRET-41";

// What the run seam was handed, kept so a test can look at it after main() has returned. The
// strategy is held by shared pointer, so it stays alive until the record is reset or replaced.
struct Recorded {
    std::vector<std::string> symbols;
    std::string bot_id;
    norvik::trader::Json config;
    std::shared_ptr<norvik::trader_core::strategies::base::BaseStrategy> strategy;
    norvik::trader::SimRunOptions options;
};

// Fixture that calls main() in a temporary working directory with captured streams. GoogleTest
// builds a new one for each test, but several runs inside one test share its streams and its
// record. Member order matters: cwd is built from tmp, and destruction in reverse order ends cwd
// before tmp goes.
class CliTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedCwd cwd{tmp.path()};
    norvik::config::ScopedSettings settings{norvik::config::Settings{}};
    // Both streams collect the text of successive runs. A test that compares a whole message after
    // an earlier run has to clear the stream first with str("").
    std::ostringstream out, err;
    // The answer to a lookup of ARDENT_TOKEN; empty means the variable is not set.
    std::optional<std::string> env_token;
    // Filled only when main() gets as far as the run, so an empty value after a call proves that
    // preparation stopped earlier. run() does not clear it: a test that needs a fresh answer after
    // a successful run must reset it.
    std::optional<Recorded> recorded;
    // Optional action inside the replaced run, used to throw what a real run might throw.
    std::function<void()> during_run;

    // Takes the arguments without a program name and returns the exit status. The token goes at
    // the end, so cases about other options are not refused for want of one; tests of the token
    // sources and of the help pass false.
    int run(std::vector<std::string> argv, bool with_token = true) {
        if (with_token) {
            argv.push_back("--token");
            argv.push_back(kToken);
        }
        cli::MainSeams seams;
        seams.out = &out;
        seams.err = &err;
        // Reads env_token at the time of the lookup, so a test can change it between two runs. Any
        // other name looks unset, whatever the real environment holds.
        seams.getenv = [this](const std::string& name) -> std::optional<std::string> {
            if (name == "ARDENT_TOKEN") return env_token;
            return std::nullopt;
        };
        seams.run = [this](norvik::trader::Trader& trader, norvik::trader::SimRunOptions options) {
            // Recorded before during_run is called, so the record is there even when that action
            // throws.
            recorded = Recorded{trader.symbols(), trader.bot_id(), trader.config(), trader.engine_strategy(),
                                std::move(options)};
            if (during_run) during_run();
        };
        return cli::main(argv, seams);
    }
};

TEST_F(CliTest, SymbolListsAreSplitUpperCasedAndKeepDuplicates) {
    struct Case {
        std::string raw;
        std::vector<std::string> expected;
    };
    // Commas and white space both separate, and empty pieces vanish: "OGDC,,HBL OGDC" gives three
    // symbols, not four, and the second OGDC stays.
    for (const Case& c : {Case{"ogdc, hbl", {"OGDC", "HBL"}}, Case{"OGDC,,HBL OGDC", {"OGDC", "HBL", "OGDC"}},
                          Case{"  mebl\tluck ", {"MEBL", "LUCK"}}}) {
        // Without the reset, a run that never reached the seam could be judged by the symbols of
        // the case before it.
        recorded.reset();
        EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", c.raw}), 0) << c.raw << err.str();
        ASSERT_TRUE(recorded) << c.raw;
        EXPECT_EQ(recorded->symbols, c.expected) << c.raw;
    }
}

TEST_F(CliTest, EmptySymbolListsFailWithStatusOneNotAUsageError) {
    // Each of these is a value as far as the option parser can tell, so the refusal comes from the
    // later splitting step, with status 1 instead of the parser's 2.
    for (const std::string raw : {",", ",,,", "   "}) {
        err.str("");
        EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", raw}), 1) << raw;
        EXPECT_EQ(err.str(), "ArgumentError: At least one symbol must be provided.\n") << raw;
        EXPECT_FALSE(recorded);
    }
    // The same refusal at its source: the exception carries the text, and main() turns it into a
    // line that starts with the exception's name.
    EXPECT_THROW(cli::_parse_symbols(","), cli::ArgumentError);
}

// Control characters never reach the console inside a symbol; white space
// still separates symbols.
TEST_F(CliTest, SymbolListsWithControlCharactersFailWithStatusOne) {
    struct Case {
        std::string raw;
        std::string message;
    };
    // Positions count from 1 and in characters, not bytes. In "ÖGDC \x7f" the first letter takes
    // two bytes but counts once, so the control character is at 6, not 7. U+009B is itself two
    // bytes in UTF-8 and is reported as one character. The explicit length 4 keeps the NUL, which
    // would otherwise end the string.
    const std::vector<Case> cases = {
        {"OGDC,\x1b[2J", "Symbol list has control character U+001B at position 6."},
        {"OGDC\x07", "Symbol list has control character U+0007 at position 5."},
        {std::string("HBL\0", 4), "Symbol list has control character U+0000 at position 4."},
        {"ÖGDC \x7f", "Symbol list has control character U+007F at position 6."},
        {"OGDC,HBL\xc2\x9b", "Symbol list has control character U+009B at position 9."},
    };
    for (const Case& c : cases) {
        err.str("");
        EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", c.raw}), 1) << c.message;
        EXPECT_EQ(err.str(), "ArgumentError: " + c.message + "\n");
        EXPECT_FALSE(recorded) << c.message;
    }
    // Carriage return, line feed, vertical tab and form feed are control characters too, but they
    // count as white space and so separate symbols instead of being refused.
    ASSERT_EQ(run({"--strategy", "sma_momentum", "--symbols", "ogdc\r\nhbl\vluck\fmebl"}), 0) << err.str();
    EXPECT_EQ(recorded->symbols, (std::vector<std::string>{"OGDC", "HBL", "LUCK", "MEBL"}));
}

TEST_F(CliTest, CommandLineErrorsExitWithStatusTwoAndTheUsageLine) {
    // run() adds a token to each of these, so a missing token cannot be the cause of the status 2.
    const std::vector<std::vector<std::string>> cases = {
        {"--strategy", "SMA_MOMENTUM", "--symbols", "OGDC"},  // choices compare exactly
        {"--symbols", "OGDC"},                                // --strategy missing
        {"--strategy", "sma_momentum", "--symbols", "OGDC", "--capital", "lots"},
        {"--strategy", "sma_momentum", "--symbols", "OGDC", "--nope"},
    };
    for (const auto& argv : cases) {
        err.str("");
        EXPECT_EQ(run(argv), 2) << argv[1];
        EXPECT_THAT(err.str(), StartsWith("usage: norvik-paper [-h] --strategy {atr_breakout,")) << argv[1];
        EXPECT_THAT(err.str(), HasSubstr("norvik-paper: error: ")) << argv[1];
        EXPECT_FALSE(recorded);
    }
}

// --capital -5 would start a run with cash -5; a typed 0 is no capital either.
// A refusal names the option as the user typed it.
TEST_F(CliTest, CapitalSizingAndCycleOutsideTheirRangesFailWithStatusOne) {
    // Set in the process environment, because the getenv seam answers only for ARDENT_TOKEN. The
    // last two runs use a cycle of one minute; cycles of 0 and -15 are refused even with this
    // variable set.
    ScopedEnv fast("ARDENT_ALLOW_FAST_CYCLE", "1");
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // The upper limit is exclusive: 2^53 = 9,007,199,254,740,992 paisa, divided by 100, is
    // 90,071,992,547,409.92, and exactly that amount is refused. Doubles hold every whole number
    // up to 2^53, so smaller amounts keep their paisa exact. The messages show the parsed number,
    // not the typed text: "-5" comes back as -5.0 and 1e14 as 100000000000000.0.
    const std::vector<Case> cases = {
        {{"--capital", "-5"}, "--capital must be a finite number above zero, got -5.0"},
        {{"--capital", "0"}, "--capital must be a finite number above zero, got 0.0"},
        {{"--capital", "nan"}, "--capital must be a finite number above zero, got nan"},
        {{"--capital", "inf"}, "--capital must be a finite number above zero, got inf"},
        {{"--position-notional", "-1"}, "--position-notional must be a finite number above zero, got -1.0"},
        {{"--position-notional", "0"}, "--position-notional must be a finite number above zero, got 0.0"},
        {{"--capital", "90071992547409.92"},
         "--capital must be below 2^53 paisa (90,071,992,547,409.92), got 90071992547409.92"},
        {{"--capital", "1e20"}, "--capital must be below 2^53 paisa (90,071,992,547,409.92), got 1e+20"},
        {{"--capital", "1e300"}, "--capital must be below 2^53 paisa (90,071,992,547,409.92), got 1e+300"},
        {{"--position-notional", "1e14"},
         "--position-notional must be below 2^53 paisa (90,071,992,547,409.92), got 100000000000000.0"},
        {{"--position-notional", "1e20"},
         "--position-notional must be below 2^53 paisa (90,071,992,547,409.92), got 1e+20"},
        {{"--cycle-minutes", "0"}, "cycle_minutes must be at least 1, got 0"},
        {{"--cycle-minutes", "-15"}, "cycle_minutes must be at least 1, got -15"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"--strategy", "sma_momentum", "--symbols", "OGDC"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        err.str("");
        EXPECT_EQ(run(argv), 1) << c.message;
        EXPECT_EQ(err.str(), "ValueError: " + c.message + "\n");
        EXPECT_FALSE(recorded) << c.message;
    }
    // 0.01 is a single paisa, the smallest whole amount above zero, and a cycle of 1 is the lowest
    // that the check allows.
    EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--capital", "0.01", "--cycle-minutes", "1"}), 0)
        << err.str();
    // The largest capital kept in whole paisa starts a run.
    EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--capital", "90071992547409.9",
                   "--cycle-minutes", "1"}),
              0)
        << err.str();
}

TEST_F(CliTest, HelpShowsTheDescriptionAndTheTokenWarningAndExitsZero) {
    // Neither a token nor the required --strategy is given: help has to end the program before
    // either is asked for.
    EXPECT_EQ(run({"--help"}, false), 0);
    EXPECT_THAT(out.str(), HasSubstr("Local terminal-only paper trading runner for Norvik strategies."));
    EXPECT_THAT(out.str(), HasSubstr("API token for the backend, which validates it (shown in the process list: "
                                     "prefer --token-file or ARDENT_TOKEN)"));
    EXPECT_THAT(out.str(), Not(HasSubstr("never sent to cloud")));
    EXPECT_THAT(out.str(), HasSubstr("--warm-start"));
}

// The help names the CSV files a run without --metrics-path or --trades-path
// writes (RunReceivesTheOptionsOfTheCommandLine checks those names).
TEST_F(CliTest, HelpNamesTheDefaultCsvFilesAsTheyAreWritten) {
    EXPECT_EQ(run({"--help"}, false), 0);
    std::string help = out.str();
    // CLI11 wraps long descriptions: read the help as one line of words.
    std::string words;
    // Turns each run of white space into one blank, so a phrase broken over two indented lines
    // still matches as a single sentence.
    for (std::size_t i = 0; i < help.size();) {
        // The cast is needed because isspace is undefined for negative values, which a plain char
        // may have for bytes above 0x7F.
        if (std::isspace(static_cast<unsigned char>(help[i]))) {
            while (i < help.size() && std::isspace(static_cast<unsigned char>(help[i]))) ++i;
            words += ' ';
        } else {
            words += help[i++];
        }
    }
    EXPECT_THAT(words, HasSubstr("Defaults to logs/paper_cli/<bot>-<time>-metrics.csv (<time>: the local start time "
                                 "as YYYYMMDD-HHMMSS)."));
    EXPECT_THAT(words, HasSubstr("Defaults to logs/paper_cli/<bot>-<time>-trades.csv."));
    // The written names have a hyphen before the kind of file, so help text with an underscore
    // there would name files that no run creates.
    EXPECT_THAT(words, Not(HasSubstr("_metrics.csv")));
    EXPECT_THAT(words, Not(HasSubstr("_trades.csv")));
}

TEST_F(CliTest, RunReceivesTheOptionsOfTheCommandLine) {
    ASSERT_EQ(run({"--strategy", "gap_strategy", "--symbols", "OGDC", "--capital", "2500000", "--position-notional",
                   "50000", "--cycle-minutes", "30", "--max-cycles", "3", "--warm-start", "--detailed"}),
              0)
        << err.str();
    ASSERT_TRUE(recorded);
    // With no --bot-id, the id is "paper-" followed by the strategy name; the default CSV names
    // below start with it.
    EXPECT_EQ(recorded->bot_id, "paper-gap_strategy");
    EXPECT_EQ(recorded->config["cycle_minutes"], 30);
    EXPECT_EQ(recorded->config["initial_cash"], 2500000.0);
    EXPECT_EQ(recorded->config["position_notional"], 50000.0);
    const auto& o = recorded->options;
    EXPECT_EQ(o.api_token, kToken);
    EXPECT_TRUE(o.warm_start);
    EXPECT_EQ(o.max_cycles, 3);
    EXPECT_EQ(o.log_dir, fs::path("logs"));
    // The relative folder ends up under tmp because the fixture has changed the working directory.
    // It exists although the run was replaced, so main() itself makes it.
    EXPECT_TRUE(fs::is_directory(tmp / "logs"));
    EXPECT_EQ(o.engine_settings["detailed_logs"], true);
    EXPECT_EQ(o.mode, norvik::trader::TradingMode::LIVE);
    EXPECT_TRUE(fs::is_directory(tmp / "logs/paper_cli"));
    for (const auto& [key, suffix] : {std::pair{"metrics_path", "-metrics.csv"}, std::pair{"trades_path", "-trades.csv"}}) {
        const fs::path path = o.engine_settings[key].get<std::string>();
        EXPECT_EQ(path.parent_path(), fs::path("logs/paper_cli")) << key;
        const std::string name = path.filename().string();
        EXPECT_THAT(name, StartsWith("paper-gap_strategy-")) << name;
        EXPECT_THAT(name, ::testing::EndsWith(suffix)) << name;
        // The 15 is the length of YYYYMMDD-HHMMSS: 8 digits, a hyphen and 6 digits. Checking the
        // length avoids depending on the clock.
        EXPECT_EQ(name.size(), std::string("paper-gap_strategy-").size() + 15 + std::string(suffix).size()) << name;
        // Preparation makes the folder but not the CSV file.
        EXPECT_FALSE(fs::exists(path)) << name;
    }
}

TEST_F(CliTest, ColdStartWinsAndGivenPathsSkipTheDefaultFolder) {
    // Both start flags are given, to show that --cold-start wins over --warm-start. Both CSV paths
    // are given too, since the default folder would otherwise be needed for the missing one.
    ASSERT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--warm-start", "--cold-start", "--bot-id",
                   "alpha", "--metrics-path", "out/m/metrics.csv", "--trades-path", "out/t/trades.csv", "--log-dir",
                   "run-logs"}),
              0)
        << err.str();
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(recorded->options.warm_start);
    EXPECT_EQ(recorded->bot_id, "alpha");
    EXPECT_EQ(recorded->options.max_cycles, std::nullopt);
    EXPECT_EQ(recorded->options.engine_settings["metrics_path"], "out/m/metrics.csv");
    // The parent folders of the given paths are made before the run, including the nested levels.
    EXPECT_TRUE(fs::is_directory(tmp / "out/m"));
    EXPECT_TRUE(fs::is_directory(tmp / "out/t"));
    EXPECT_FALSE(fs::exists(tmp / "logs/paper_cli"));
    EXPECT_TRUE(fs::is_directory(tmp / "run-logs"));
    EXPECT_EQ(recorded->options.engine_settings["detailed_logs"], false);
}

TEST_F(CliTest, StrategyConfigurationFromTextOrFile) {
    ASSERT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--config", R"({"ma_period": 30})"}), 0) << err.str();
    // The record holds the base type; a null result here means that another strategy was built.
    auto sma = std::dynamic_pointer_cast<norvik::trader_core::strategies::momentum::SMAMomentumStrategy>(recorded->strategy);
    ASSERT_TRUE(sma);
    EXPECT_EQ(sma->ma_period, 30);

    tmp.write("cfg.json", R"({"ma_period": 12})");
    recorded.reset();
    // The blanks around the name are dropped before the file is looked for.
    ASSERT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--config", "  cfg.json  "}), 0) << err.str();
    sma = std::dynamic_pointer_cast<norvik::trader_core::strategies::momentum::SMAMomentumStrategy>(recorded->strategy);
    ASSERT_TRUE(sma);
    EXPECT_EQ(sma->ma_period, 12);

    recorded.reset();
    ASSERT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--config", ""}), 0) << err.str();
    sma = std::dynamic_pointer_cast<norvik::trader_core::strategies::momentum::SMAMomentumStrategy>(recorded->strategy);
    ASSERT_TRUE(sma);
    // The expected value is read from the parameter struct, so a new default there needs no change
    // here.
    EXPECT_EQ(sma->ma_period, norvik::trader_core::strategies::momentum::SMAMomentumParams{}.ma_period);
}

TEST_F(CliTest, BadConfigurationsFailWithStatusOne) {
    tmp.write("broken.json", "{\"ma_period\": ");
    fs::create_directory(tmp / "folder");
    struct Case {
        std::string config;
        std::string prefix;
    };
    // The prefix tells which step refused. Text that names no regular file is parsed as JSON
    // itself, which is why an existing folder gives the "config string" message, while broken.json
    // is read and blamed as a file. The last two are valid JSON and fail only when the strategy is
    // built, so their message has no exception name in front.
    for (const Case& c : {Case{"   ", "ArgumentError: Invalid JSON config string: "},
                          Case{"{nope", "ArgumentError: Invalid JSON config string: "},
                          Case{"folder", "ArgumentError: Invalid JSON config string: "},
                          Case{"broken.json", "ArgumentError: Invalid JSON in config file: "},
                          Case{R"({"no_such_param": 1})", "Invalid configuration for 'sma_momentum': "},
                          Case{"null", "Invalid configuration for 'sma_momentum': "}}) {
        err.str("");
        EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--config", c.config}), 1) << c.config;
        EXPECT_THAT(err.str(), StartsWith(c.prefix)) << c.config;
        EXPECT_FALSE(recorded) << c.config;
    }
}

// A text that fails as JSON but reads as a file name says why no file was
// read; other texts keep the parser's message alone.
TEST_F(CliTest, ConfigTextsThatLookLikePathsSayWhyNoFileWasRead) {
    fs::create_directory(tmp / "folder");
    struct Case {
        std::string config;
        std::string ending;  // after the parser's message
    };
    // A slash or a .json ending makes a text look like a path; "nope" has neither and gets no
    // hint. "folder/" does exist, so its hint gives the wrong kind of file as the reason, not a
    // missing one.
    for (const Case& c : {Case{"./nope.json", " (no file named './nope.json' exists)"},
                          Case{"nope.json", " (no file named 'nope.json' exists)"},
                          Case{"configs/sma", " (no file named 'configs/sma' exists)"},
                          Case{"folder/", " ('folder/' is not a regular file)"},
                          Case{"nope", ""},
                          Case{"{nope", ""}}) {
        err.str("");
        EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--config", c.config}), 1) << c.config;
        const std::string text = err.str();
        EXPECT_THAT(text, StartsWith("ArgumentError: Invalid JSON config string: Expecting ")) << c.config;
        if (c.ending.empty()) {
            EXPECT_THAT(text, Not(HasSubstr("file"))) << c.config;
        } else {
            EXPECT_THAT(text, ::testing::EndsWith(c.ending + "\n")) << c.config;
        }
    }
}

TEST(CliStrategyBuilder, ValuesATemplateRefusesAreAnExitRequestNamingThem) {
    try {
        cli::_build_strategy("opening_range_breakout", norvik::trader::Json{{"direction", "Long"}});
        // Reached only if nothing was thrown; without it the test would pass when the builder
        // accepts the value.
        FAIL() << "no exit request";
    } catch (const cli::ExitRequest& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(std::string(e.what()), "Invalid configuration for 'opening_range_breakout': direction must be "
                                         "'long', 'short' or 'both', got 'Long'");
    }
}

TEST(CliStrategyBuilder, UnknownNameIsAnExitRequestListingTheTemplates) {
    try {
        cli::_build_strategy("No_Such", norvik::trader::Json::object());
        FAIL() << "no exit request";
    } catch (const cli::ExitRequest& e) {
        // The builder's own code for an unknown name is 1. On the command line the option's list
        // of choices refuses such a name first, with status 2.
        EXPECT_EQ(e.code(), 1);
        EXPECT_THAT(std::string(e.what()), StartsWith("Unknown strategy 'No_Such'. Available templates: atr_breakout, "
                                                      "bollinger_reversal, cci, dual_sma_momentum, "));
        EXPECT_THAT(std::string(e.what()), ::testing::EndsWith(", vwap_reversion_trend, williams_r"));
    }
    // The builder itself accepts any case and surrounding blanks.
    EXPECT_TRUE(cli::_build_strategy(" SMA_Momentum ", norvik::trader::Json::object()));
}

TEST_F(CliTest, LogDirThatIsAFileFailsTheRun) {
    // A regular file already has the name, so the folder cannot be made. Only the start of the
    // message is compared, as the rest is the cause's own text.
    tmp.write("taken", "x");
    EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--log-dir", "taken"}), 1);
    EXPECT_THAT(err.str(), StartsWith("Paper trading failed: "));
    EXPECT_FALSE(recorded);
}

TEST_F(CliTest, RunFailuresAndInterruptsEndAsThePartSays) {
    // An error thrown by the run goes to the error stream with status 1, while an interrupt below
    // counts as a normal end: status 0 and a line on the output stream.
    during_run = [] { throw norvik::ConnectionError("backend unreachable"); };
    EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC"}), 1);
    EXPECT_EQ(err.str(), "Paper trading failed: backend unreachable\n");

    during_run = [] { throw norvik::core::Interrupt(); };
    err.str("");
    EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC"}), 0);
    // The comparison covers both runs, as out is not cleared in between, so it also shows that the
    // failed run printed nothing there.
    EXPECT_EQ(out.str(), "\nPaper trading stopped by user.\n");
    EXPECT_EQ(err.str(), "");
}

TEST_F(CliTest, UnsafeBotIdFailsBeforeAnyFolderIsMade) {
    // The id becomes part of file names, where a slash or ".." could lead out of the log folder.
    // Checking it first means that a refused run leaves nothing on disk.
    for (const std::string bad : {"..", "a/b"}) {
        err.str("");
        EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--bot-id", bad}), 1) << bad;
        EXPECT_EQ(err.str(), "ValueError: Unsafe path component: '" + bad + "'\n");
        EXPECT_FALSE(fs::exists(tmp / "logs")) << bad;
    }
    err.str("");
    // The message shows the control characters as escapes, so the raw bytes never reach the
    // console. The position is that of the first one: "bot" fills 1 to 3, so U+001B is at 4.
    EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--bot-id", "bot\x1b]0;x\x07"}), 1);
    EXPECT_EQ(err.str(), "ValueError: Unsafe path component: 'bot\\x1b]0;x\\x07': control character U+001B at "
                         "position 4\n");
    EXPECT_FALSE(fs::exists(tmp / "logs"));
}

TEST_F(CliTest, TokenSourcesInOrder) {
    const fs::path file = tmp.write("token", "  from-file\n");
    // A token file open to group or others is refused, so the mode is set explicitly instead of
    // being left to the umask.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    env_token = "from-env";

    // All three sources are present here, and each later run drops the strongest one left: the
    // flag wins over the file, and the file over the environment.
    ASSERT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--token", "from-flag", "--token-file",
                   file.string()},
                  false),
              0);
    EXPECT_EQ(recorded->options.api_token, "from-flag");

    ASSERT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--token-file", file.string()}, false), 0);
    EXPECT_EQ(recorded->options.api_token, "from-file");

    ASSERT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC"}, false), 0);
    EXPECT_EQ(recorded->options.api_token, "from-env");

    // The earlier runs left a record; it must go, or the last check could not tell that this run
    // never started.
    recorded.reset();
    env_token.reset();
    EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC"}, false), 2);
    EXPECT_THAT(err.str(), StartsWith("usage: norvik-paper "));
    EXPECT_THAT(err.str(), HasSubstr("a token is required: --token, --token-file or ARDENT_TOKEN\n"));
    EXPECT_FALSE(recorded);
}

TEST_F(CliTest, TokenFileWithWiderPermissionsIsRefused) {
    const fs::path file = tmp.write("token", "secret-in-file\n");
    // Each mode grants group or others at least one right that 0600 does not: both may read, group
    // only, others only, and group with writing.
    for (const mode_t mode : {0644, 0640, 0604, 0660}) {
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        err.str("");
        EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--token-file", file.string()}, false), 1);
        EXPECT_EQ(err.str(), "Refusing token file " + file.string() + ": permissions wider than 0600\n");
        EXPECT_FALSE(recorded);
    }
    err.str("");
    EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--token-file", (tmp / "missing").string()}, false),
              1);
    EXPECT_THAT(err.str(), StartsWith("Cannot read token file "));
}

TEST_F(CliTest, TokenFileThatIsNoRegularFileIsRefusedAsSuch) {
    fs::create_directory(tmp / "dir");
    // The folder's 0700, like the usual mode of /dev/null, is wider than 0600, so the exact
    // message below also shows that the kind of file is reported before its permissions.
    ASSERT_EQ(::chmod((tmp / "dir").c_str(), 0700), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // program that simply opened the path would hang this test.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    for (const std::string& path : {(tmp / "dir").string(), (tmp / "fifo").string(), std::string("/dev/null")}) {
        err.str("");
        EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC", "--token-file", path}, false), 1) << path;
        EXPECT_EQ(err.str(), "Refusing token file " + path + ": not a regular file\n");
        EXPECT_FALSE(recorded) << path;
    }
}

TEST_F(CliTest, TokenNeverShowsInMessages) {
    during_run = [] { throw norvik::ValueError("API token was rejected by the backend"); };
    EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", "OGDC"}), 1);
    EXPECT_EQ(run({"--strategy", "nope", "--symbols", "OGDC"}), 2);
    EXPECT_EQ(run({"--strategy", "sma_momentum", "--symbols", ","}), 1);
    // Neither stream is cleared between the three runs, so this one check covers a failed run, a
    // usage error and a preparation error, each with the token on its command line.
    EXPECT_THAT(out.str() + err.str(), Not(HasSubstr(kToken)));
}

}  // namespace
