// The norvik-sim program: the run folder it leaves, its credentials and
// access log, a clean stop on SIGINT, TLS and the ctl command.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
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
#include "norvik/core/files.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/csv.hpp"
#include "norvik/core/json.hpp"
#include "support/child_process.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::core::json::Json;
using norvik::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as an empty string, not as an error: the stream inserts
// nothing and str() stays "". Polls such as the one for first.out and the ready_pid lambda use
// this, since they read files that may not exist yet.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file under `dir` with its content and modification time, by path
// relative to `dir`.
std::map<std::string, std::pair<std::string, fs::file_time_type>> folder_snapshot(const fs::path& dir) {
    // Keyed by relative path, so two snapshots of one folder compare with == whatever order the
    // iterator walks in. The write time is kept next to the content, so a file rewritten with the
    // same bytes still counts as changed.
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), dir).string()] = {read_text(entry.path()), entry.last_write_time()};
        }
    }
    return files;
}

// One norvik-sim process without the caller's NORVIK_SIM_ settings.
class Program : public norvik::testing::ChildProcess {
public:
    // With `output`: its standard output and error go to output.out and
    // output.err. With `cwd`: it runs in that folder.
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output = {},
            const fs::path& cwd = {})
        : ChildProcess(with_program(args), {.environment = norvik::testing::inherited_environment({"NORVIK_SIM_"}, env),
                                            .cwd = cwd,
                                            .stdout_file = output.empty() ? fs::path() : fs::path(output.string() + ".out"),
                                            .stderr_file = output.empty() ? fs::path() : fs::path(output.string() + ".err")}) {}

private:
    // Static because it runs in the initialiser of the base class, before the Program object
    // itself exists. The program's path goes first, as argv[0]; the caller's arguments follow in
    // their order.
    static std::vector<std::string> with_program(const std::vector<std::string>& args) {
        std::vector<std::string> all{NORVIK_SIM_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

// One run from start to stop: first the files that exist once the program is ready, then its
// answers over HTTP, and after the SIGINT the files a clean stop leaves. The later checks count on
// the earlier requests, since the summary counts them and the access log lists them.
TEST(SimProgram, WritesItsRunFolderAnswersOnlyTheTokenAndStopsCleanlyOnSigint) {
    // Declared before the Program, so it is destroyed after it: the folder object outlives the
    // process that writes into it. The other tests keep the same order.
    norvik::testing::TempDir temp;
    const fs::path run = temp.path() / "sim";
    // Port 0 lets the system pick a free port, which the test learns from ready.json. Speed 60
    // with a tick every 0.05 s makes 60 * 0.05 = 3 sim seconds a step.
    Program program({"--port", "0", "--run-dir", run.string(), "--symbols", "OGDC,HBL", "--market", "open", "--speed",
                     "60", "--tick-interval", "0.05", "--seed", "42"},
                    {});
    ASSERT_GT(program.pid(), 0);
    // ready.json is the signal that start-up is far enough along. settings.json, sim.env and the
    // token file are read below without a wait of their own, so the program must have written them
    // before it.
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
    // The pid ties ready.json to this very process. The restart after a SIGKILL, further down,
    // depends on that field to tell a new file from an old one.
    EXPECT_EQ(ready["pid"], static_cast<long>(program.pid()));
    const Json settings = norvik::core::json::parse(read_text(run / "settings.json"));
    EXPECT_EQ(settings["backend_url"], base);
    EXPECT_EQ(settings["paper_account_id"], "SIM-PAPER-1");
    EXPECT_THAT(read_text(run / "sim.env"), HasSubstr("export NORVIK_SETTINGS=" + (run / "settings.json").string()));

    // No NORVIK_SIM_TOKEN: a generated token in a file of the owner only.
    struct stat info {};
    // st_mode also holds the file type, so the mask is needed: a regular file of the owner reads
    // as 0100600, and 0100600 & 0777 leaves 0600. Any bit for group or others would fail the
    // comparison.
    ASSERT_EQ(stat((run / "token").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    // The trailing newline has to go: the header must carry the bare token, and the searches for
    // the token in the log and the JSON files would miss it if the newline were part of the text.
    std::string token = read_text(run / "token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    // An ASSERT, because the rest is meaningless with an empty token: each string contains the
    // empty string, so the checks that files do not hold the token would fail for the wrong
    // reason.
    ASSERT_GE(token.size(), 32u);

    norvik::core::http::Client http;
    // One request without the header and one with a wrong token. Both must end in 401, and the
    // summary is expected to count exactly these two under "GET /auth/validate 401"; the good
    // request that follows has status 200 and so does not add to that key.
    EXPECT_EQ(http.get(base + "/auth/validate", {}, {}).status, 401);
    EXPECT_EQ(http.get(base + "/auth/validate", {}, {{"X-Ardent-Token", "wrong"}}).status, 401);
    const auto valid = http.get(base + "/auth/validate", {}, {{"X-Ardent-Token", token}});
    EXPECT_EQ(valid.status, 200);
    EXPECT_EQ(valid.json()["account_id"], "SIM-PAPER-1");
    EXPECT_EQ(http.get(base + "/market/status", {}, {{"X-Ardent-Token", token}}).json()["is_open"], true);
    // Let the compressed clock take a few steps (3 sim seconds each).
    const auto sim_start = norvik::core::DateTime::from_iso(ready["sim_start"].get<std::string>());
    // Twelve sim seconds are 12 / 3 = 4 steps, about 0.2 s of real time. Waiting on the
    // simulator's own timestamp instead of sleeping makes sure that some steps were taken before
    // the stop, which the check for OGDC prints needs.
    EXPECT_TRUE(wait_until([&] {
        const Json status = http.get(base + "/market/status", {}, {{"X-Ardent-Token", token}}).json();
        return norvik::core::DateTime::from_iso(status["timestamp"].get<std::string>()) >=
               sim_start + std::chrono::seconds(12);
    }));
    // A credential in the query is redacted in the access log; listed keys are not.
    EXPECT_EQ(http.get(base + "/orders?status=QUEUED&token=" + token + "&bot_id=b1", {}, {{"X-Ardent-Token", token}}).status,
              200);

    // An exit code of 0 is the clean stop. The log, summary.json and ledger.json are read only
    // after it, when the process can no longer write to them.
    EXPECT_EQ(program.interrupt(), 0);
    const std::string log = read_text(run / "sim.log");
    EXPECT_THAT(log, HasSubstr("GET /orders?status=QUEUED&token=<redacted>&bot_id=b1 200"));
    EXPECT_THAT(log, Not(HasSubstr(token)));
    const Json summary = norvik::core::json::parse(read_text(run / "summary.json"));
    EXPECT_GT(summary["symbols"]["OGDC"]["prints"].get<int>(), 0);
    EXPECT_EQ(summary["http"]["GET /auth/validate 401"], 2);
    const Json ledger = norvik::core::json::parse(read_text(run / "ledger.json"));
    // No order was sent in this run, so the cash must still be the full starting amount.
    EXPECT_EQ(ledger["cash"], 1'000'000.0);
    EXPECT_THAT(read_text(run / "summary.json") + read_text(run / "ledger.json") + read_text(run / "ready.json"),
                Not(HasSubstr(token)));
}

// Two independent parts: a token from the environment is accepted and leaves no token file, and a
// host other than loopback ends the program before it gets ready.
TEST(SimProgram, TakesTheTokenFromTheEnvironmentAndRefusesOtherAddressesThanLoopback) {
    norvik::testing::TempDir temp;
    {
        const fs::path run = temp.path() / "env";
        // No port option here: the test takes whatever port ready.json names.
        Program program({"--run-dir", run.string(), "--market", "closed"}, {"NORVIK_SIM_TOKEN=shell-token_1"});
        ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); }));
        EXPECT_FALSE(fs::exists(run / "token"));
        const int port = norvik::core::json::parse(read_text(run / "ready.json"))["port"].get<int>();
        norvik::core::http::Client http;
        EXPECT_EQ(http.get("http://127.0.0.1:" + std::to_string(port) + "/auth/validate", {},
                           {{"X-Ardent-Token", "shell-token_1"}})
                      .status,
                  200);
        // The inner block ends right after this, so the first process is gone before the refused
        // ones are started.
        EXPECT_EQ(program.interrupt(), 0);
    }
    // The wildcard address and a private network address: both would make the simulator reachable
    // from other machines. Each host gets its own run folder, so the missing ready.json speaks for
    // that start alone.
    for (const std::string host : {"0.0.0.0", "192.168.1.1"}) {
        const fs::path run = temp.path() / ("wide-" + host);
        Program program({"--run-dir", run.string(), "--host", host}, {});
        // Tells a program that could not be started at all from one that started and refused,
        // since both would leave no ready.json.
        ASSERT_GT(program.pid(), 0);
        // The result is empty if the process has not ended within the time, so it must be checked
        // before it is dereferenced. The value is a raw wait status, hence WEXITSTATUS.
        const std::optional<int> status = program.wait(std::chrono::seconds(5));
        ASSERT_TRUE(status) << host;
        EXPECT_NE(WEXITSTATUS(*status), 0) << host;
        EXPECT_FALSE(fs::exists(run / "ready.json")) << host;
    }
}

// The first part compares the counters of a load run with each other, the second feeds bad option
// sets and expects an early end.
TEST(SimProgram, TheLoadOptionStreamsEverySymbolAtEveryStepAndRefusesABadRateOrARealClock) {
    norvik::testing::TempDir temp;
    {
        const fs::path run = temp.path() / "load";
        Program program({"--run-dir", run.string(), "--symbols", "OGDC,HBL", "--market", "open", "--load", "2000"}, {});
        ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); })) << "no ready.json";
        // Neither --clock nor --speed is passed, yet the clock must come out as compressed.
        EXPECT_EQ(norvik::core::json::parse(read_text(run / "ready.json"))["clock"], "compressed");
        // A plain sleep is enough: the checks below need more than zero steps but no particular
        // number, so a slow machine changes the counts without breaking the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(program.interrupt(), 0);
        const Json summary = norvik::core::json::parse(read_text(run / "summary.json"));
        const std::int64_t prints = summary["symbols"]["OGDC"]["prints"].get<std::int64_t>();
        EXPECT_GT(prints, 0);
        // Equal counts mean that no symbol skipped a step. The frames match the prints of one
        // symbol and not the sum: after 50 steps the test expects 50 prints for OGDC, 50 for HBL
        // and 50 frames, not 100.
        EXPECT_EQ(summary["symbols"]["HBL"]["prints"].get<std::int64_t>(), prints);
        EXPECT_EQ(summary["frames"].get<std::int64_t>(), prints);
    }
    // A negative rate, a rate that is no number, and a good rate with the real clock, where the
    // clock alone can be the cause of the refusal.
    const std::vector<std::vector<std::string>> refused{{"--load", "-5"}, {"--load", "lots"}, {"--load", "1000", "--clock", "real"}};
    for (const auto& extra : refused) {
        // extra[1] is the rate as text, which differs in the three cases, so the folders do too:
        // refused--5, refused-lots and refused-1000.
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

// --dump-ticks: ticks.csv holds exactly the prints behind summary.json's
// oracle bars.
TEST(SimProgram, DumpsEveryEmittedPrintToTicksCsvInStepWithTheSummary) {
    // The summary and ticks.csv are two separate records of the same run. The test rebuilds minute
    // bars from the rows of the file and demands that they equal the summary's bars, which fails
    // if a print is missing, doubled or out of order.
    norvik::testing::TempDir temp;
    const fs::path run = temp.path() / "sim";
    Program program({"--run-dir", run.string(), "--symbols", "OGDC,HBL", "--market", "open", "--speed", "600",
                     "--tick-interval", "0.02", "--seed", "9", "--dump-ticks", "--klines", "off", "--app-ping", "0.5",
                     "--stream-auth", "required"},
                    {});
    ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); })) << "no ready.json";
    // 12 sim seconds a step: ten sim minutes are about 50 steps.
    const Json ready = norvik::core::json::parse(read_text(run / "ready.json"));
    std::string token = read_text(run / "token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    const auto sim_start = norvik::core::DateTime::from_iso(ready["sim_start"].get<std::string>());
    norvik::core::http::Client http;
    // Ten sim minutes give bars for several minutes, so the change from one bar to the next is
    // tested too and not just a single bar.
    EXPECT_TRUE(wait_until([&] {
        const Json status = http.get(ready["backend_url"].get<std::string>() + "/market/status", {}, {{"X-Ardent-Token", token}}).json();
        return norvik::core::DateTime::from_iso(status["timestamp"].get<std::string>()) >= sim_start + std::chrono::minutes(10);
    }));
    EXPECT_EQ(program.interrupt(), 0);

    const Json summary = norvik::core::json::parse(read_text(run / "summary.json"));
    const std::string text = read_text(run / "ticks.csv");
    norvik::core::csv::Reader reader(text);
    std::vector<std::string_view> fields;
    // This first call takes the header line, so the loop below starts at the data rows.
    ASSERT_TRUE(reader.next(fields));
    // The fields are string views, so they are copied into strings to compare them with the
    // expected names. The order matters, as the rows are read by index below.
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()),
              (std::vector<std::string>{"symbol", "time", "price", "volume", "bid", "ask"}));
    // Minute bars rebuilt from the rows: symbol -> minute -> {open, high, low, close, volume}.
    std::map<std::string, std::map<std::string, std::vector<double>>> bars;
    std::int64_t rows = 0;
    while (reader.next(fields)) {
        // An ASSERT, since the lines below use the indexes 0 to 5 without a check of their own.
        ASSERT_EQ(fields.size(), 6u);
        ++rows;
        const double price = std::stod(std::string(fields[2]));
        const double volume = std::stod(std::string(fields[3]));
        // Bid below ask, strictly: a spread of zero would fail.
        EXPECT_LT(std::stod(std::string(fields[4])), std::stod(std::string(fields[5])));
        const auto time = norvik::core::DateTime::from_iso(fields[1]);
        // Takes off the part of the time beyond the full minute: 125'000 ms gives 125'000 - 5'000
        // = 120'000 ms, the start of the third minute. The key is the ISO text, so it must be
        // written exactly as the timestamps in the summary for the lookup below to find it.
        const std::string minute = norvik::core::DateTime::from_unix_millis(time.unix_millis() - time.unix_millis() % 60'000).isoformat();
        // try_emplace inserts only when the minute is new, so the first row of a minute sets the
        // open and later rows leave it alone. Prices of 100, 103, 99 and 101 in one minute end as
        // open 100, high 103, low 99 and close 101. Open and close depend on the row order, so the
        // file must list the prints of a symbol in the order they happened.
        auto [it, fresh] = bars[std::string(fields[0])].try_emplace(minute, std::vector<double>{price, price, price, price, 0.0});
        std::vector<double>& bar = it->second;
        bar[1] = std::max(bar[1], price);
        bar[2] = std::min(bar[2], price);
        bar[3] = price;
        bar[4] += volume;
    }
    // Guards against a run with hardly any prints, where the comparisons below would prove little.
    ASSERT_GT(rows, 20);
    // Three counts must agree: the rows read here, the summary's total over the symbols, and the
    // row count it gives for the file. With nothing dropped, the file is complete.
    EXPECT_EQ(rows, summary["prints"].get<std::int64_t>());
    EXPECT_EQ(summary["ticks_csv"]["rows"], rows);
    EXPECT_EQ(summary["ticks_csv"]["dropped"], 0);
    for (const std::string symbol : {"OGDC", "HBL"}) {
        const Json& oracle = summary["symbols"][symbol]["bars_1m"];
        // The same number of bars on both sides, and each of the summary's bars found among the
        // rebuilt ones, together mean that neither side has a minute the other lacks.
        ASSERT_EQ(oracle.size(), bars[symbol].size()) << symbol;
        for (const Json& bar : oracle) {
            const std::string start = bar["timestamp"];
            ASSERT_TRUE(bars[symbol].contains(start)) << symbol << " " << start;
            // Doubles are compared exactly, without a tolerance. The prices in the file must
            // therefore parse back to the very values behind the summary, and the volumes must add
            // up to the same sum.
            EXPECT_EQ(bars[symbol][start], (std::vector<double>{bar["open"], bar["high"], bar["low"], bar["close"], bar["volume"]}))
                << symbol << " " << start;
        }
    }
}

// Each case is a start that has to end with exit code 1, a message that names the cause, and no
// ready.json.
TEST(SimProgram, RefusesPulsesOnACompressedClockAndAHalfKeyPair) {
    norvik::testing::TempDir temp;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string message;
    };
    // The first two combine a stream style with a compressed and with a manual clock. The third
    // sets one key of the pair. The fourth sets both, so that the pair rule is met and the check
    // of the key itself is reached: "key 1" has five characters, well within the length, so it is
    // the blank that is refused.
    const Case cases[] = {
        {{"--speed", "60", "--style", "pulses"}, {}, "the pulses stream style needs the real clock"},
        {{"--clock", "manual", "--style", "mixed"}, {}, "the mixed stream style needs the real clock"},
        {{}, {"NORVIK_SIM_API_KEY=key-1"}, "NORVIK_SIM_API_KEY and NORVIK_SIM_SECRET_KEY go together"},
        {{}, {"NORVIK_SIM_API_KEY=key 1", "NORVIK_SIM_SECRET_KEY=s"}, "NORVIK_SIM_API_KEY must be 1-256 characters"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // n goes up here, before the output name is built: the first case uses run0 and errors1,
        // the second run1 and errors2. Both names stay unique per case.
        const fs::path run = temp.path() / ("run" + std::to_string(n++));
        std::vector<std::string> args{"--run-dir", run.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const fs::path errors = temp.path() / ("errors" + std::to_string(n));
        Program program(args, c.env, errors);
        const std::optional<int> status = program.wait(std::chrono::seconds(5));
        ASSERT_TRUE(status) << c.message;
        EXPECT_EQ(WEXITSTATUS(*status), 1) << c.message;
        // Both streams are joined, so the test asks that the message is printed without fixing
        // which of the two carries it.
        EXPECT_THAT(read_text(errors.string() + ".out") + read_text(errors.string() + ".err"), HasSubstr(c.message));
        EXPECT_FALSE(fs::exists(run / "ready.json")) << c.message;
    }
}

// Each case runs the program once with a log level and a data delay, asks for the market status
// once, and then looks for three lines in the log.
TEST(SimProgram, LogLevelAndDataDelayOptions) {
    norvik::testing::TempDir temp;
    // access_lines also stands for the "stopped" line, which is expected at the same levels as the
    // request line. settings_line is the stream settings line, expected at debug alone.
    struct Case {
        std::string level;
        std::string delay;
        bool access_lines;
        bool settings_line;
        bool can_trade;
    };
    // A manual clock at monday 09:40 PKT: ten minutes after the open.
    const Case cases[] = {
        {"debug", "5", true, true, true},
        {"info", "15", true, false, false},
        {"warning", "0", false, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const fs::path run = temp.path() / ("run" + std::to_string(n++));
        Program program({"--run-dir", run.string(), "--clock", "manual", "--start", "2025-10-20T09:40:00+05:00", "--market",
                         "calendar", "--log-level", c.level, "--data-delay-min", c.delay},
                        {"NORVIK_SIM_TOKEN=level-token"});
        ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); })) << "no ready.json";
        const int port = norvik::core::json::parse(read_text(run / "ready.json"))["port"].get<int>();
        norvik::core::http::Client http;
        const Json status =
            http.get("http://127.0.0.1:" + std::to_string(port) + "/market/status", {}, {{"X-Ardent-Token", "level-token"}}).json();
        // The market itself is open in all three cases, even with the delay of 15: the delay holds
        // back trading, not the open state.
        EXPECT_EQ(status["is_open"], true);
        EXPECT_EQ(status["can_trade"], c.can_trade);
        EXPECT_EQ(program.interrupt(), 0);
        // A missing sim.log counts as an empty log, so the warning case passes whether or not the
        // file was created.
        const std::string log = fs::exists(run / "sim.log") ? read_text(run / "sim.log") : std::string();
        // The comparison covers both directions: the line must be there when it is expected and
        // must be absent when it is not.
        EXPECT_EQ(log.find("GET /market/status 200") != std::string::npos, c.access_lines) << log;
        EXPECT_EQ(log.find("stream: style ticks, klines on") != std::string::npos, c.settings_line) << log;
        EXPECT_EQ(log.find("stopped") != std::string::npos, c.access_lines) << log;
    }
}

// Four starts on one folder, each building on what the last one saved: a purchase, a restart that
// must carry it over, a restart that drops the ledger, and a ledger of another account that must
// be refused.
TEST(SimProgram, ARestartOnTheSameRunFolderKeepsTheLedgerUnlessFresh) {
    norvik::testing::TempDir temp;
    const fs::path run = temp.path() / "sim";
    // A fixed token, so the same header is valid for each of the starts.
    const std::vector<std::string> env{"NORVIK_SIM_TOKEN=ledger-token"};
    const norvik::core::http::Headers auth{{"X-Ardent-Token", "ledger-token"}};
    norvik::core::http::Client http;
    // Starts the program; its base URL.
    const auto start = [&](Program& program) {
        // EXPECT and not ASSERT in here: the fatal assertions of GoogleTest return without a
        // value, which does not compile in a lambda that returns the base URL.
        EXPECT_GT(program.pid(), 0);
        EXPECT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); })) << "no ready.json";
        const Json ready = norvik::core::json::parse(read_text(run / "ready.json"));
        const std::string base = ready["backend_url"].get<std::string>();
        // Orders fill from the market's first step on (its clock has moved).
        const Json first_status = http.get(base + "/market/status", {}, auth).json();
        // Any change of the timestamp will do, since one step is enough for orders to fill.
        // Without this wait the first purchase could reach the simulator before its market has
        // moved.
        EXPECT_TRUE(wait_until([&] {
            return http.get(base + "/market/status", {}, auth).json()["timestamp"] != first_status["timestamp"];
        }));
        return base;
    };
    // Posts a purchase for bot b1 and hands back the order from the answer, so that callers can
    // check its status and keep its id.
    const auto buy = [&](const std::string& base, int quantity) {
        const auto answer = http.post_json(base + "/orders", Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", quantity},
                                                                  {"bot_id", "b1"}}, auth);
        EXPECT_EQ(answer.status, 201);
        return answer.json()["order"];
    };
    const std::vector<std::string> args{"--run-dir", run.string(), "--symbols", "OGDC", "--market", "open",
                                        "--speed", "60", "--tick-interval", "0.02"};
    Json first;
    double cash = 0;
    {
        Program program(args, env);
        const std::string base = start(program);
        first = buy(base, 10);
        EXPECT_EQ(first["status"], "FILLED");
        // Kept for the next start, which must report exactly this value.
        cash = http.get(base + "/bots/b1/state", {}, auth).json()["cash"].get<double>();
        EXPECT_LT(cash, 1'000'000.0);
        EXPECT_EQ(program.interrupt(), 0);
    }
    // The old file has to go before the next start. Otherwise start() would find it at once and
    // use the port of the process that has just ended.
    fs::remove(run / "ready.json");
    {
        Program program(args, env);
        const std::string base = start(program);
        const Json state = http.get(base + "/bots/b1/state", {}, auth).json();
        // Compared without a tolerance: the amount must survive being written to the ledger and
        // read back.
        EXPECT_EQ(state["cash"].get<double>(), cash);
        ASSERT_EQ(state["positions"].size(), 1u);
        EXPECT_EQ(state["positions"][0]["qty"].get<double>(), 10.0);
        const Json executions = http.get(base + "/executions?limit=100&bot_id=b1", {}, auth).json()["executions"];
        ASSERT_EQ(executions.size(), 1u);
        // The one saved execution must still point to the order of the first run, so ids are kept
        // and not given out anew on loading.
        EXPECT_EQ(executions[0]["order_id"], first["id"]);
        // New ids follow the saved ones; a sale of the carried holding fills.
        const Json second = buy(base, 5);
        EXPECT_NE(second["id"], first["id"]);
        // 15 is the 10 shares carried over plus the 5 bought just now, so the sale needs both
        // holdings. A restart that lost the old ones would have 5 to sell.
        const auto sale = http.post_json(base + "/orders", Json{{"symbol", "OGDC"}, {"side", "SELL"}, {"quantity", 15},
                                                                {"bot_id", "b1"}}, auth);
        EXPECT_EQ(sale.json()["order"]["status"], "FILLED");
        // Two purchases and one sale; the first comes from the saved ledger.
        EXPECT_EQ(http.get(base + "/orders?bot_id=b1", {}, auth).json()["count"], 3);
        EXPECT_EQ(program.interrupt(), 0);
    }
    fs::remove(run / "ready.json");
    {
        // The lambda adds the flag to a copy, so `args` stays as it was for the last start, which
        // must read the saved ledger.
        Program program([&] { auto a = args; a.push_back("--fresh-ledger"); return a; }(), env);
        const std::string base = start(program);
        EXPECT_EQ(http.get(base + "/bots/b1/state", {}, auth).json()["cash"].get<double>(), 1'000'000.0);
        EXPECT_EQ(http.get(base + "/orders?bot_id=b1", {}, auth).json()["count"], 0);
        EXPECT_EQ(program.interrupt(), 0);
    }
    // Another account's ledger stops the start with a message.
    norvik::core::atomic_write_file(run / "ledger.json", R"({"account_id":"OTHER","cash":5,"orders":[],"executions":[]})");
    fs::remove(run / "ready.json");
    const fs::path output = temp.path() / "refused";
    // Started without --fresh-ledger, so it has to load the ledger written above, whose account is
    // not its own.
    Program refused(args, env, output);
    const std::optional<int> status = refused.wait(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_THAT(read_text(output.string() + ".out") + read_text(output.string() + ".err"),
                HasSubstr("the saved ledger is of account 'OTHER', not SIM-PAPER-1"));
}

// The same accounts are looked at from several sides: ready.json, the HTTP answers, the ctl
// command and the ledger after the stop. At the end a broken accounts file must stop a new start.
TEST(SimProgram, AnAccountsFileAddsAccountsThatCtlAndTheLedgerKnow) {
    norvik::testing::TempDir temp;
    const fs::path run = temp.path() / "sim";
    const fs::path accounts = temp.path() / "accounts.json";
    norvik::core::atomic_write_file(
        accounts, R"([{"account_id": "SIM-PAPER-2", "token": "second-token", "initial_cash": 5000, "user_id": "trader-2"}])");
    // One environment for the simulator and for the ctl calls, so both hold the same admin token.
    const std::vector<std::string> env{"NORVIK_SIM_TOKEN=first-token", "NORVIK_SIM_ADMIN_TOKEN=admin-token"};
    const fs::path output = temp.path() / "sim-output";
    Program program({"--run-dir", run.string(), "--market", "open", "--history-days", "1", "--accounts", accounts.string()},
                    env, output);
    ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); })) << "no ready.json";
    const Json ready = norvik::core::json::parse(read_text(run / "ready.json"));
    // The built-in account comes first and the ones from the file follow.
    EXPECT_EQ(ready["accounts"], Json::array({"SIM-PAPER-1", "SIM-PAPER-2"}));
    const std::string base = ready["backend_url"].get<std::string>();
    norvik::core::http::Client http;
    const norvik::core::http::Headers second{{"X-Ardent-Token", "second-token"}};
    const Json who = http.get(base + "/auth/validate", {}, second).json();
    EXPECT_EQ(who["account_id"], "SIM-PAPER-2");
    EXPECT_EQ(who["user_id"], "trader-2");

    // ctl moves the named account's cash (the first account's without a name).
    const auto ctl = [&](std::vector<std::string> args) {
        // Puts the fixed part in front: cash set 7000 SIM-PAPER-2 becomes ctl --run-dir <run> cash
        // set 7000 SIM-PAPER-2. The arguments are taken by value, so the caller's list is not
        // touched.
        args.insert(args.begin(), {"ctl", "--run-dir", run.string()});
        // All calls write to the same ctl.out and ctl.err, so a check of the output refers to the
        // latest call.
        Program call(args, env, temp.path() / "ctl");
        const std::optional<int> status = call.wait(std::chrono::seconds(10));
        // -1 stands for a call that did not end in time or was ended by a signal. Exit codes lie
        // between 0 and 255, so it cannot be mistaken for one.
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    EXPECT_EQ(ctl({"cash", "set", "7000", "SIM-PAPER-2"}), 0);
    EXPECT_EQ(ctl({"cash", "delta", "-100"}), 0);
    // The unknown account must stay the last of the three calls: the detail read from ctl.out
    // below is the answer to this one.
    EXPECT_EQ(ctl({"cash", "set", "1", "NOBODY"}), 1);
    EXPECT_EQ(http.get(base + "/bots/b2/state", {}, second).json()["cash"], 7000.0);
    EXPECT_EQ(norvik::core::json::parse(read_text(temp.path() / "ctl.out"))["detail"], "no such account");

    EXPECT_EQ(program.interrupt(), 0);
    const Json ledger = norvik::core::json::parse(read_text(run / "ledger.json"));
    // 1'000'000 - 100 = 999'900: the delta without a name went to the first account. That account
    // keeps its place at the top level of the ledger, while the added one is listed under
    // "accounts" with the 7000 that ctl set.
    EXPECT_EQ(ledger["cash"], 999'900.0);
    EXPECT_EQ(ledger["accounts"], Json::parse(R"([{"account_id": "SIM-PAPER-2", "cash": 7000.0}])"));
    for (const char* file : {"ready.json", "ledger.json", "summary.json", "sim.log"}) {
        EXPECT_THAT(read_text(run / file), Not(HasSubstr("second-token"))) << file;
    }

    // A malformed accounts file stops the start and says why, without a token.
    norvik::core::atomic_write_file(accounts, R"([{"account_id": "SIM-PAPER-2", "token": "second-token", "cash": 5}])");
    fs::remove(run / "ready.json");
    // The entry has "cash" where the good file above has "initial_cash". An unknown key must stop
    // the start instead of being passed over, and the message counts entries from 1.
    Program refused({"--run-dir", run.string(), "--accounts", accounts.string()}, env, output);
    const std::optional<int> status = refused.wait(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string said = read_text(output.string() + ".out") + read_text(output.string() + ".err");
    EXPECT_THAT(said, HasSubstr("the accounts file " + accounts.string() + ": account entry 1 has an unknown key \"cash\""));
    // The broken entry holds a token too, so the error may name the key but must not print the
    // entry as a whole.
    EXPECT_THAT(said, Not(HasSubstr("second-token")));
}

// Without --terminal-port the Terminal is found under /psx on the backend's own port, as the first
// test checks. Here it must have a different port, and that port must answer nothing but the
// Terminal's routes.
TEST(SimProgram, TheTerminalCanHaveAPortOfItsOwn) {
    norvik::testing::TempDir temp;
    const fs::path run = temp.path() / "sim";
    Program program({"--run-dir", run.string(), "--market", "open", "--terminal-port", "0", "--history-days", "1"},
                    {"NORVIK_SIM_TOKEN=terminal-token"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); })) << "no ready.json";
    const Json ready = norvik::core::json::parse(read_text(run / "ready.json"));
    const std::string backend = ready["backend_url"];
    const std::string terminal = ready["terminal_base_url"];
    // These two are ASSERTs because the code below cuts the last four characters off the URL and
    // needs "/psx" to be there.
    ASSERT_TRUE(terminal.starts_with("http://127.0.0.1:")) << terminal;
    ASSERT_TRUE(terminal.ends_with("/psx")) << terminal;
    EXPECT_NE(terminal, backend + "/psx");
    // The newline is part of the expected text, so the line must end right after the URL.
    EXPECT_THAT(read_text(run / "sim.env"), HasSubstr("export PSX_TERMINAL_BASE_URL=" + terminal + "\n"));
    norvik::core::http::Client http;
    // Sent without a token: the Terminal's symbol list is open to a caller with no credentials.
    const auto symbols = http.get(terminal + "/symbols");
    EXPECT_EQ(symbols.status, 200);
    EXPECT_EQ(symbols.json()["success"], true);
    // 4 is the length of "/psx", so a URL ending in :4000/psx becomes one ending in :4000.
    const std::string terminal_root = terminal.substr(0, terminal.size() - 4);
    // Only the Terminal there: the backend's routes and the control API are not.
    EXPECT_EQ(http.get(terminal_root + "/health").status, 404);
    // This request carries the valid token, so a 404 means that the route does not exist on this
    // port; a credential problem would show as 401.
    EXPECT_EQ(http.get(terminal_root + "/auth/validate", {}, {{"X-Ardent-Token", "terminal-token"}}).status, 404);
    EXPECT_EQ(http.get(terminal_root + "/_sim/state").status, 404);
    // The counterpart to the 404 above: the same path does exist on the backend's port.
    EXPECT_EQ(http.get(backend + "/health").status, 200);
    EXPECT_EQ(program.interrupt(), 0);
}

// With a certificate and key, each URL the program writes must switch to https or wss. A client
// that knows the certificate, and then ctl with the run folder as its one hint, must both get
// through.
TEST(SimProgram, WithTlsItWritesHttpsAndWssUrlsAndCtlTrustsTheCertificate) {
    norvik::testing::TempDir temp;
    const norvik::testing::TestCertificate certificate;
    const auto files = certificate.write(temp.path());
    const fs::path run = temp.path() / "sim";
    Program program({"--run-dir", run.string(), "--market", "open", "--clock", "manual", "--tls-cert", files.cert.string(),
                     "--tls-key", files.key.string()},
                    {"NORVIK_SIM_TOKEN=tls-token"}, temp.path() / "sim-output");
    ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); })) << "no ready.json";
    const Json ready = norvik::core::json::parse(read_text(run / "ready.json"));
    const std::string port = std::to_string(ready["port"].get<int>());
    const std::string base = "https://127.0.0.1:" + port;
    EXPECT_EQ(ready["backend_url"], base);
    EXPECT_EQ(ready["ws_base"], "wss://127.0.0.1:" + port);
    EXPECT_EQ(ready["terminal_base_url"], base + "/psx");
    // The path of the certificate is published in the run folder. The key must not be, as the
    // search for the PEM marker below makes sure.
    EXPECT_EQ(ready["tls_cert"], files.cert.string());
    const Json settings = norvik::core::json::parse(read_text(run / "settings.json"));
    EXPECT_EQ(settings["backend_url"], base);
    // The paper and the live stream base both point to the simulator, so a program using these
    // settings reaches it in either mode.
    EXPECT_EQ(settings["backend_ws_base_paper"], "wss://127.0.0.1:" + port);
    EXPECT_EQ(settings["backend_ws_base_live"], "wss://127.0.0.1:" + port);
    EXPECT_THAT(read_text(run / "sim.env"), HasSubstr("export PSX_TERMINAL_BASE_URL=" + base + "/psx\n"));
    EXPECT_THAT(read_text(run / "ready.json") + read_text(run / "settings.json") + read_text(run / "sim.env"),
                Not(HasSubstr("PRIVATE KEY")));

    // The test certificate is handed over as the CA file, so this client can verify a server that
    // no public authority vouches for.
    norvik::core::http::Client https(norvik::core::http::ClientOptions{.ca_file = files.cert});
    EXPECT_EQ(https.get(base + "/auth/validate", {}, {{"X-Ardent-Token", "tls-token"}}).status, 200);
    // The port speaks TLS and nothing else: a plain http request has to fail with an error instead
    // of getting an answer.
    EXPECT_THROW(norvik::core::http::Client().get("http://127.0.0.1:" + port + "/health"), norvik::Error);

    // ctl reaches the control API over https.
    const fs::path output = temp.path() / "ctl";
    // ctl gets no certificate option and no token in its environment, so it must find all it needs
    // through the run folder. The clock step fits the manual clock chosen above.
    Program ctl({"ctl", "--run-dir", run.string(), "clock", "step", "3"}, {}, output);
    const std::optional<int> status = ctl.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(output.string() + ".out") << read_text(output.string() + ".err");
    // Uses the same output files as the step before, which has ended by now, so ctl.out is read as
    // the answer to this call.
    Program state({"ctl", "--run-dir", run.string(), "state"}, {}, output);
    ASSERT_TRUE(state.wait(std::chrono::seconds(10)));
    const Json answer = norvik::core::json::parse(read_text(output.string() + ".out"));
    EXPECT_TRUE(answer.contains("connections")) << answer;
    EXPECT_EQ(program.interrupt(), 0);
}

// Two kinds of failure with different exit codes: a wrong combination of options ends with 2,
// while a file that cannot be read is found out later and ends with 1.
TEST(SimProgram, TlsNeedsTheCertificateAndTheKeyBothReadable) {
    norvik::testing::TempDir temp;
    const norvik::testing::TestCertificate certificate;
    const auto files = certificate.write(temp.path());
    // This path is never created, so opening it fails with errno 2, which the expected message
    // quotes along with the path.
    const fs::path missing = temp.path() / "absent-key.pem";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"half", {"--tls-cert", files.cert.string()}, 2, "--tls-cert and --tls-key go together"},
        {"unreadable",
         {"--tls-cert", files.cert.string(), "--tls-key", missing.string()},
         1,
         "cannot read the TLS key file: [Errno 2] No such file or directory: '" + missing.string() + "'"},
    };
    for (const Case& c : cases) {
        const fs::path run = temp.path() / c.name;
        const fs::path output = temp.path() / (c.name + "-output");
        std::vector<std::string> args{"--run-dir", run.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Program program(args, {}, output);
        const std::optional<int> status = program.wait(std::chrono::seconds(5));
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ(WEXITSTATUS(*status), c.exit_code) << c.name;
        EXPECT_THAT(read_text(output.string() + ".out") + read_text(output.string() + ".err"), HasSubstr(c.message)) << c.name;
        EXPECT_FALSE(fs::exists(run / "ready.json")) << c.name;
    }
}

// The program's own surface: an option error ends with 2, and a port in
// use is named in one line without a library source path, with no
// credential file left behind.
TEST(SimProgram, EndsOptionErrorsWithTwoAndNamesAPortInUseLeavingNoFiles) {
    // Two parts: a port out of range, caught as an option error, and a port already taken by a
    // first simulator, found when the second one tries to start.
    norvik::testing::TempDir temp;
    {
        const fs::path output = temp.path() / "bad-option";
        Program program({"--run-dir", (temp.path() / "bad").string(), "--port", "70000"}, {}, output);
        const std::optional<int> status = program.wait(std::chrono::seconds(5));
        ASSERT_TRUE(status);
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        // Searched in the standard error alone: an option error belongs there.
        EXPECT_THAT(read_text(output.string() + ".err"), HasSubstr("--port: Value 70000 not in range 0 to 65535"));
    }
    const fs::path first_run = temp.path() / "first";
    // The first simulator takes any free port and stays up. Its port, read from ready.json, is
    // then given to the second one, so the clash is certain without a fixed port number.
    Program first({"--run-dir", first_run.string(), "--market", "closed", "--history-days", "1"}, {});
    ASSERT_TRUE(wait_until([&] { return fs::exists(first_run / "ready.json"); })) << "no ready.json";
    const std::string port = std::to_string(norvik::core::json::parse(read_text(first_run / "ready.json"))["port"].get<int>());
    const fs::path second_run = temp.path() / "second";
    // Created beforehand because fs::is_empty throws for a path that does not exist. The second
    // simulator has a folder of its own, so the port is the one thing the two share.
    fs::create_directories(second_run);
    const fs::path output = temp.path() / "in-use";
    Program second({"--run-dir", second_run.string(), "--port", port, "--market", "closed", "--history-days", "1"}, {}, output);
    const std::optional<int> status = second.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string said = read_text(output.string() + ".out") + read_text(output.string() + ".err");
    // Compared as a whole over both streams, so any extra line or source path in the output would
    // fail the test.
    EXPECT_EQ(said, "norvik-sim: port " + port + " on 127.0.0.1 is in use (try --port 0)\n");
    EXPECT_TRUE(fs::is_empty(second_run)) << "files of the failed start are left";
    EXPECT_EQ(first.interrupt(), 0);
}

// A second simulator on a run folder in use (the simulator block of docs/simulator.md,
// run again in a second terminal) exits 1 naming the first one as the
// folder was given, and leaves every file of the folder as it was: the
// first keeps its folder, and ctl still reaches it through it.
TEST(SimProgram, ASecondSimulatorOnAFolderInUseExitsOneAndLeavesTheFolderToTheFirst) {
    norvik::testing::TempDir temp;
    const fs::path run = temp.path() / "sim";
    // No NORVIK_SIM_TOKEN: each start would write token files of its own.
    const std::vector<std::string> args{"--port", "0", "--run-dir", "sim", "--market", "open", "--speed", "60",
                                        "--tick-interval", "0.05", "--history-days", "1"};
    Program first(args, {}, temp.path() / "first", temp.path());
    ASSERT_GT(first.pid(), 0);
    // Its line on the standard output comes after its last start-up line in
    // sim.log (ready.json comes before those).
    ASSERT_TRUE(wait_until([&] { return read_text(temp.path() / "first.out").find("listening on") != std::string::npos; }))
        << "no start-up line";
    const int port = norvik::core::json::parse(read_text(run / "ready.json"))["port"].get<int>();
    // Taken after the last start-up line, because a later line in sim.log would look like a change
    // made by the second simulator. For the same reason no request is sent to the first one until
    // the loop is done: ctl comes after it.
    const auto before = folder_snapshot(run);
    for (const char* name : {"ready.json", "settings.json", "sim.env", "token", "admin-token", "sim.log", "sim.lock"}) {
        EXPECT_TRUE(before.count(name)) << name;
    }

    // Once plain and once with --fresh-ledger, which must not drop anything from the folder before
    // the folder is known to be free.
    for (const char* extra : {"", "--fresh-ledger"}) {
        SCOPED_TRACE(extra);
        std::vector<std::string> second_args = args;
        // The empty string starts with '\0', so nothing is added for it; an empty argument would
        // be an option error of its own.
        if (*extra) second_args.push_back(extra);
        const fs::path output = temp.path() / "second";
        Program second(second_args, {}, output, temp.path());
        const std::optional<int> status = second.wait(std::chrono::seconds(10));
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        // The pid and port in the message are those of the first simulator, so the second must
        // have learned them from the folder. The text is compared in full, so nothing else may be
        // printed.
        EXPECT_EQ(read_text(output.string() + ".err"),
                  "run folder sim is in use by norvik-sim (pid " + std::to_string(first.pid()) + ", port " +
                      std::to_string(port) + "); stop it or pass another --run-dir\n");
        EXPECT_EQ(read_text(output.string() + ".out"), "");
        // The comparison is made inside EXPECT_TRUE, so a failure does not print the contents of
        // all the files, the tokens among them.
        EXPECT_TRUE(folder_snapshot(run) == before) << "the second start changed the run folder";
    }

    const fs::path ctl_output = temp.path() / "ctl";
    // Given the folder and nothing else, ctl has to find the port and the admin token there. It
    // would fail if the refused starts had replaced those files.
    Program ctl({"ctl", "--run-dir", "sim", "state"}, {}, ctl_output, temp.path());
    const std::optional<int> ctl_status = ctl.wait(std::chrono::seconds(10));
    ASSERT_TRUE(ctl_status);
    EXPECT_EQ(WEXITSTATUS(*ctl_status), 0) << read_text(ctl_output.string() + ".err");
    EXPECT_TRUE(norvik::core::json::parse(read_text(ctl_output.string() + ".out")).is_object());

    EXPECT_EQ(first.interrupt(), 0);
    EXPECT_TRUE(fs::exists(run / "ledger.json"));
    EXPECT_FALSE(fs::exists(run / "sim.lock")) << "a clean stop leaves no lock file";
}

// A simulator killed with -9 leaves its folder free: the kernel drops its
// lock, and the next start on the folder takes it at once.
TEST(SimProgram, AFolderOfASimulatorKilledWithSigkillIsTakenAtOnce) {
    // Starts one simulator, kills it without a chance to clean up, and starts a second on the same
    // folder with the same arguments. The second must replace what the first one left.
    norvik::testing::TempDir temp;
    const fs::path run = temp.path() / "sim";
    const std::vector<std::string> args{"--port", "0", "--run-dir", run.string(), "--market", "open", "--speed", "60",
                                        "--tick-interval", "0.05", "--history-days", "1"};
    // Gives 0 while ready.json is missing, incomplete or without a pid, and no child has the pid
    // 0, so a poll simply goes on. Checking the pid and not just the file matters for the second
    // start: the killed process leaves its ready.json behind, so waiting for the file to exist
    // would end at once.
    const auto ready_pid = [&] {
        const std::optional<Json> ready = norvik::core::json::try_parse(read_text(run / "ready.json"));
        return ready && ready->contains("pid") ? (*ready)["pid"].get<long>() : 0L;
    };
    {
        Program killed(args, {});
        ASSERT_GT(killed.pid(), 0);
        const long killed_pid = killed.pid();
        ASSERT_TRUE(wait_until([&] { return ready_pid() == killed_pid; })) << "no ready.json";
        // SIGKILL cannot be caught, so none of the clean-up of a normal stop runs. WIFSIGNALED
        // below confirms that the process did not end by itself first.
        killed.signal(SIGKILL);
        const std::optional<int> status = killed.wait(std::chrono::seconds(5));
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFSIGNALED(*status));
    }
    // What the killed one left: its lock file, no longer locked by anyone.
    ASSERT_TRUE(fs::exists(run / "sim.lock"));

    const fs::path output = temp.path() / "next";
    Program next(args, {}, output);
    ASSERT_GT(next.pid(), 0);
    // True only once the new process has overwritten the old ready.json, so the port and URL read
    // from it afterwards are the new ones.
    ASSERT_TRUE(wait_until([&] { return ready_pid() == next.pid(); }))
        << read_text(output.string() + ".err") << read_text(output.string() + ".out");
    const Json ready = norvik::core::json::parse(read_text(run / "ready.json"));
    // The lock file must name its new owner. Otherwise a third start would be told the pid and
    // port of the dead process. The two fields must be its entire content.
    EXPECT_EQ(norvik::core::json::parse(read_text(run / "sim.lock")),
              (Json{{"pid", static_cast<long>(next.pid())}, {"port", ready["port"]}}));
    // Reachable through its folder, with the admin token it wrote there.
    std::string admin = read_text(run / "admin-token");
    while (!admin.empty() && admin.back() == '\n') admin.pop_back();
    norvik::core::http::Client http;
    // The admin token file is written anew or kept by the new process; either way the token found
    // in the folder has to open the control API.
    EXPECT_EQ(http.get(ready["backend_url"].get<std::string>() + "/_sim/state", {}, {{"X-Sim-Admin", admin}}).status, 200);
    EXPECT_EQ(next.interrupt(), 0);
}

}  // namespace
