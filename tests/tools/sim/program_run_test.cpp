// The norvik-sim program in-process (norvik_sim/program.hpp): its option
// record and help texts, option errors, a start that cannot bind, and a run
// stopped through its control API.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/files.hpp"
#include "norvik/core/json.hpp"
#include "norvik_sim/program.hpp"
#include "norvik_sim/program_options.hpp"
#include "norvik_sim/run_folder_lock.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace norvik::sim::program {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

// One call of main() with its own streams and environment.
struct Call {
    // Starts at a value no test expects, so a status that was never filled in cannot pass for 0, 1
    // or 2.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end on the calling thread and reads both streams only after main has
// returned, so a caller sees no output while a server is still running. With the default empty env
// the program looks up its variables in an empty map, not in the environment of the test runner. A
// stop source is needed only for calls that may go on serving.
Call call_main(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}, StopSource* stop = nullptr) {
    std::ostringstream out, err;
    Seams seams;
    seams.out = &out;
    seams.err = &err;
    seams.stop = stop;
    // The lambda keeps its own copy of the map. A name that is missing gives nullopt, which keeps
    // an unset variable distinct from one set to an empty string.
    seams.getenv = [env](const std::string& name) -> std::optional<std::string> {
        const auto found = env.find(name);
        return found == env.end() ? std::nullopt : std::optional(found->second);
    };
    Call call;
    call.status = main(args, seams);
    call.out = out.str();
    call.err = err.str();
    return call;
}

// The help line of `option` (its first line; CLI11 may wrap the text).
std::string help_line(const std::string& help, const std::string& option) {
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        // The spaces on both sides make this a match on the whole option name at an indented
        // entry: "--port" does not find the line of "--terminal-port", and a mention inside a
        // sentence, with one space before it, is passed over.
        if (line.find("  " + option + " ") != std::string::npos) return line;
    }
    // An empty line contains none of the expected defaults, so an option missing from the help
    // fails its check.
    return {};
}

TEST(SimProgramOptions, HelpShowsEachDefaultAndNamesTheFilesOfTheRunFolder) {
    const Call help = call_main({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The equals sign belongs to the expected text, so a bare number in a description does not
    // count as the shown default.
    const std::pair<std::string, std::string> defaults[] = {
        {"--host", "=127.0.0.1"},        {"--port", "=0"},            {"--terminal-prefix", "=/psx"},
        {"--max-connections", "=64"},    {"--run-dir", "=run/sim"},   {"--duration", "=0"},
        {"--log-level", "=info"},        {"--speed", "=1"},           {"--market", "=calendar"},
        {"--data-delay-min", "=15"},     {"--closed-gap-sec", "=2"},  {"--seed", "=1"},
        {"--history-days", "=120"},      {"--tick-interval", "=1"},   {"--style", "=ticks"},
        {"--pulse-interval", "=15"},     {"--klines", "=on"},         {"--app-ping", "=20"},
        {"--stream-auth", "=optional"},  {"--initial-cash", "=1000000"}, {"--fill-commission-pct", "=0.0015"},
        {"--terminal-rate-limit", "=0"}, {"--oracle-interval", "=15"},
    };
    // Each default is looked up on the line of its own option because several share a value:
    // --data-delay-min, --pulse-interval and --oracle-interval all show =15, and a search of the
    // whole help could find the wrong one.
    for (const auto& [option, shown] : defaults) {
        EXPECT_THAT(help_line(help.out, option), HasSubstr(shown)) << option;
    }
    // Options without a value of their own say what their absence means.
    const std::pair<std::string, std::string> described[] = {
        {"--clock", "default: compressed when --speed > 1"},
        {"--symbols", "default: the universe's REG names"},
        {"--terminal-port", "default: the main port"},
        {"--start", "default: now on the real clock"},
        {"--load", "default: off"},
    };
    // These are searched in the whole help, since a description may run past the one line that
    // help_line returns.
    for (const auto& [option, text] : described) {
        EXPECT_THAT(help.out, HasSubstr(text)) << option;
    }
    // Besides the file names, the help must name the variables that decide whether a token file is
    // written. The in-process run below shows the effect: with NORVIK_SIM_TOKEN set there is no
    // token file, while admin-token is still written.
    for (const char* file : {"token ", "admin-token ", "NORVIK_SIM_TOKEN is unset", "NORVIK_SIM_ADMIN_TOKEN is unset",
                             "sim.env", "ready.json", "summary.json, ledger.json"}) {
        EXPECT_THAT(help.out, HasSubstr(file));
    }
}

TEST(SimProgramOptions, CtlHelpListsTheVerbs) {
    const Call help = call_main({"ctl", "--help"});
    EXPECT_EQ(help.status, 0);
    // The two leading spaces tie each verb to an indented entry of the list rather than to a
    // mention in running text.
    for (const char* verb : {"  state ", "  faults ", "  fault add RULE", "  fault clear [ID]", "  clock pause|resume",
                             "  clock advance SEC | step N", "  clock speed S", "  market open|closed|calendar",
                             "  cash set|delta AMOUNT [ACCOUNT]", "  send FRAME [CONN]", "  shutdown "}) {
        EXPECT_THAT(help.out, HasSubstr(verb));
    }
    // The same default as the server's own --run-dir, so a ctl call without the option looks in
    // the folder of a default run.
    EXPECT_THAT(help.out, HasSubstr("--run-dir TEXT=run/sim"));
}

TEST(SimProgramOptions, OptionErrorsEndWithStatusTwoAndNameTheOption) {
    // One case for each kind of refusal: a number out of range (70000 is above 65535), a value
    // outside a fixed set, text where a number belongs, a value with a rule of its own, an unknown
    // option, and two options that depend on each other.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--port", "70000"}, "--port: Value 70000 not in range 0 to 65535"},
        {{"--host", "0.0.0.0"}, "--host: 0.0.0.0 not in {127.0.0.1,::1}"},
        {{"--speed", "fast"}, "--speed"},
        {{"--load", "-5"}, "a positive number of ticks per second, or max"},
        {{"--no-such-option"}, "--no-such-option"},
        {{"--tls-cert", "cert.pem"}, "--tls-cert and --tls-key go together: give both or neither"},
    };
    for (const auto& [args, message] : cases) {
        const Call call = call_main(args);
        // Status 2 is for wrong usage; a start that fails with valid options ends with 1, as the
        // tests below check.
        EXPECT_EQ(call.status, 2) << args[0];
        EXPECT_THAT(call.err, HasSubstr(message)) << args[0];
        EXPECT_THAT(call.err, ::testing::StartsWith("norvik-sim: ")) << args[0];
        EXPECT_EQ(call.out, "") << args[0];
    }
}

TEST(SimProgramOptions, ParseFillsTheRecord) {
    std::ostringstream out, err;
    const Parsed parsed = parse({"--port", "8080", "--symbols", "OGDC,HBL", "--fault", "ws.market drop after=30s", "--fault",
                                 "listen refuse", "--fresh-ledger", "--terminal-port", "0"},
                                out, err);
    // The fields below mean something only if parsing did not already settle how the program ends,
    // so a set exit_status stops the test here and prints the error text.
    ASSERT_FALSE(parsed.exit_status) << err.str();
    EXPECT_EQ(parsed.options.port, 8080);
    EXPECT_EQ(parsed.options.symbols, "OGDC,HBL");
    // A repeated --fault adds to the list in the order given, and a rule with spaces stays one
    // entry. --symbols, in contrast, is kept as the raw comma-separated text.
    EXPECT_EQ(parsed.options.faults, (std::vector<std::string>{"ws.market drop after=30s", "listen refuse"}));
    EXPECT_TRUE(parsed.options.fresh_ledger);
    // An explicit 0 must survive parsing, because leaving the option out means something else: the
    // help says the main port is used then.
    EXPECT_EQ(parsed.options.terminal_port, 0);
    EXPECT_EQ(parsed.options.speed, 1.0);
    EXPECT_FALSE(parsed.options.ctl);
    // After ctl, --run-dir goes into a field of its own and the remaining words are kept unparsed,
    // in order, as the verb and its arguments.
    const Parsed ctl = parse({"ctl", "--run-dir", "elsewhere", "clock", "step", "3"}, out, err);
    EXPECT_TRUE(ctl.options.ctl);
    EXPECT_EQ(ctl.options.ctl_run_dir, "elsewhere");
    EXPECT_EQ(ctl.options.ctl_args, (std::vector<std::string>{"clock", "step", "3"}));
}

// A port that is taken: one line naming it, no library source path, and
// no file of the start left in the run folder (nor the folder it made).
TEST(SimProgram, APortInUseIsNamedAndTheStartLeavesNoFiles) {
    TempDir temp;
    SimServerOptions taken_options;
    taken_options.market = MarketOptions{.symbols = {"OGDC"}, .mode = MarketMode::closed};
    // A real server occupies the port for the whole test, so each start below meets a true bind
    // conflict.
    const SimServer taken(taken_options);
    const std::string port = std::to_string(taken.port());
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string message;
    };
    // In the second case the main port keeps its default of 0, so the conflict can only come from
    // the terminal port, and the hint must name that option instead.
    const Case cases[] = {
        {"main port", {"--port", port}, "norvik-sim: port " + port + " on 127.0.0.1 is in use (try --port 0)\n"},
        {"terminal port",
         {"--terminal-port", port},
         "norvik-sim: port " + port + " on 127.0.0.1 is in use (try --terminal-port 0)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A run folder that exists (kept, but left as it was) and one the start makes (removed again).
        const fs::path existing = temp / (c.name + "-existing");
        fs::create_directories(existing);
        for (const fs::path& run : {existing, temp / (c.name + "-new")}) {
            std::vector<std::string> args{"--run-dir", run.string(), "--market", "closed", "--history-days", "1"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Call call = call_main(args);
            EXPECT_EQ(call.status, 1);
            // Comparing the whole text, newline included, also proves that nothing else was
            // printed.
            EXPECT_EQ(call.err, c.message);
            EXPECT_THAT(call.err, Not(HasSubstr(".hpp")));
            EXPECT_EQ(call.out, "");
            if (run == existing) {
                EXPECT_TRUE(fs::is_directory(run));
                EXPECT_TRUE(fs::is_empty(run)) << "a file of the failed start is left";
            } else {
                EXPECT_FALSE(fs::exists(run));
            }
        }
    }
}

// A start on a run folder another simulator holds, at each moment of the
// holder's start: the one line names the holder's pid, and its port once
// the holder has one ("not yet known" in between); status 1, and the
// folder keeps only the holder's lock file, as the holder wrote it.
TEST(SimProgram, AStartOnAHeldFolderPrintsOneLineAndWritesNothingThere) {
    TempDir temp;
    // The holder is this test process itself, so the lock must also refuse a second start inside
    // the same process.
    const std::string pid = std::to_string(::getpid());
    struct Case {
        std::string name;
        // Without a value set_port is not called, which leaves the lock as it is before the holder
        // has bound. The 40123 of the other case is only recorded; nothing listens on it.
        std::optional<int> holder_port;
        std::string port_text;
    };
    const Case cases[] = {
        {"before the holder binds", std::nullopt, "not yet known"},
        {"once it listens", 40123, "40123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run = temp / c.name;
        fs::create_directories(run);
        FolderHolder unused;
        // The lock must stay held until the end of the loop body, past the refused start and the
        // checks of the folder.
        std::optional<RunFolderLock> holder = RunFolderLock::acquire(run, unused);
        ASSERT_TRUE(holder);
        if (c.holder_port) holder->set_port(*c.holder_port);
        // Read after set_port, so that any later difference comes from the refused start and not
        // from the holder.
        const std::string lock_file = TempDir::read(run / kRunFolderLockName);

        // A start the lock failed to refuse stops at once instead of serving on.
        ManualStop stop;
        stop.request();
        const Call call =
            call_main({"--run-dir", run.string(), "--market", "closed", "--history-days", "1", "--dump-ticks"}, {}, &stop);
        EXPECT_EQ(call.status, 1);
        EXPECT_EQ(call.err, "run folder " + run.string() + " is in use by norvik-sim (pid " + pid + ", port " + c.port_text +
                                "); stop it or pass another --run-dir\n");
        EXPECT_EQ(call.out, "");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(run)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{kRunFolderLockName});
        EXPECT_EQ(TempDir::read(run / kRunFolderLockName), lock_file);
    }
}

// A run in-process: it writes its folder, takes a control call and stops
// on POST /_sim/shutdown with its summary and ledger written.
TEST(SimProgram, RunsInProcessAndStopsOnTheShutdownCall) {
    TempDir temp;
    const fs::path run = temp / "sim";
    ManualStop stop;
    std::promise<Call> done;
    // call_main blocks until the server stops, so it runs on its own thread and hands its result
    // back through the promise.
    std::thread serving([&] {
        done.set_value(call_main({"--run-dir", run.string(), "--market", "open", "--clock", "manual", "--symbols", "OGDC",
                                  "--history-days", "1"},
                                 {{"NORVIK_SIM_TOKEN", "run-token"}}, &stop));
    });
    std::future<Call> result = done.get_future();
    // The ctl calls below find the server through its run folder, so they wait until ready.json is
    // there.
    const bool ready = wait_until([&] { return fs::exists(run / "ready.json"); });
    if (!ready) stop.request();
    ASSERT_TRUE(ready);
    EXPECT_FALSE(fs::exists(run / "token"));  // the environment gave it
    struct stat info {};
    ASSERT_EQ(stat((run / "admin-token").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // This call gets neither a port nor a token, and its environment is empty; the run folder is
    // all it has to reach the server.
    const Call stepped = call_main({"ctl", "--run-dir", run.string(), "clock", "step", "2"});
    EXPECT_EQ(stepped.status, 0) << stepped.err;
    // A verb without its argument is wrong usage and prints the list of verbs, checked here by the
    // line of an unrelated one. The server keeps running, as the shutdown call that follows still
    // succeeds.
    const Call usage = call_main({"ctl", "--run-dir", run.string(), "clock"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_THAT(usage.err, HasSubstr("cash set|delta AMOUNT [ACCOUNT]"));
    const Call shutdown = call_main({"ctl", "--run-dir", run.string(), "shutdown"});
    EXPECT_EQ(shutdown.status, 0) << shutdown.err;

    // A bounded wait turns a server that ignores the shutdown call into a failure after ten
    // seconds instead of a hang. The stop source then ends it, so that the join can return.
    const bool stopped = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!stopped) stop.request();
    serving.join();
    ASSERT_TRUE(stopped);
    const Call served = result.get();
    EXPECT_EQ(served.status, 0) << served.err;
    // The port was chosen at run time, so the expected text ends just before it.
    EXPECT_THAT(served.out, HasSubstr("norvik-sim listening on http://127.0.0.1:"));
    const Json summary = core::json::parse(TempDir::read(run / "summary.json"));
    // One entry, because --symbols named only OGDC.
    EXPECT_EQ(summary["symbols"].size(), 1u);
    EXPECT_TRUE(fs::exists(run / "ledger.json"));
    EXPECT_THAT(TempDir::read(run / "sim.log"), HasSubstr("stopping on request"));
}

}  // namespace
}  // namespace norvik::sim::program
