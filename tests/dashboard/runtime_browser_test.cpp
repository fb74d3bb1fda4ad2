// The dashboard page in a real browser: headless Chromium loads it from the
// handle's loopback server after two pushed cycle reports, and the rendered
// DOM must show both equity points and the positions. A screenshot of the
// page goes to <build>/artifacts/dashboard.png.
//
// Without Chromium the test fails when CI=true and is skipped otherwise.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/dashboard/runtime.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace norvik::dashboard::runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Real-time bound of one browser run (it takes a few seconds).
constexpr std::chrono::seconds kBrowserLimit{60};

std::optional<fs::path> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Runs `argv` with standard output to `out` and standard error discarded;
// the exit status, or none when it had to be killed at the bound.
std::optional<int> run_program(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<char*> argv;
    std::vector<std::string> owned = args;
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    const auto give_up = std::chrono::steady_clock::now() + kBrowserLimit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> all_matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

Json position(const std::string& symbol, double qty, double avg, double mark) {
    return Json{{"symbol", symbol},           {"qty", qty},
                {"avg_cost", avg},            {"current_price", mark},
                {"market_value", qty * mark}, {"unrealized_pnl", (mark - avg) * qty}};
}

Json cycle_report(const std::string& timestamp, double equity, double cash, Json positions, Json recent) {
    double value = 0.0;
    for (const Json& p : positions) value += p["market_value"].get<double>();
    return Json{{"bot_id", "bot-1"},
                {"timestamp", timestamp},
                {"status", "ok"},
                {"equity", equity},
                {"cash", cash},
                {"positions_value", value},
                {"metrics", Json::object()},
                {"positions", std::move(positions)},
                {"trades", Json::array()},
                {"prices", Json::object()},
                {"batches", Json::array()},
                {"total_fees", 25.0},
                {"avg_slippage_bps", 2.0},
                {"recent_trades", std::move(recent)},
                {"initial_cash", 1000000.0}};
}

TEST(DashboardBrowser, TwoPushedCyclesShowTheirEquityPointsAndThePositions) {
    const std::optional<fs::path> chromium = find_on_path("chromium");
    if (!chromium) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "chromium is not installed (scripts/install-deps.sh installs it); CI needs the browser test";
        }
        GTEST_SKIP() << "chromium is not installed: the dashboard page is not checked in a browser "
                        "(scripts/install-deps.sh installs it)";
    }

    norvik::testing::TempDir tmp;
    auto handle = DashboardHandle::create(DashboardOptions{
        .bot_id = "bot-1", .symbols = {"OGDC", "HBL"}, .port = 0, .log_dir = tmp / "logs"});
    handle->start(false);
    const auto push = handle->publisher();
    push(cycle_report("2024-01-02T10:00:00+05:00", 1000500.0, 898000.0,
                      Json::array({position("OGDC", 1000, 100.0, 101.5)}),
                      Json::array({{{"timestamp", "2024-01-02T09:45:00+05:00"}, {"symbol", "OGDC"}, {"side", "BUY"},
                                    {"quantity", 1000}, {"price", 100.0}, {"pnl_realized", 0.0}}})));
    push(cycle_report("2024-01-02T10:15:00+05:00", 1001250.0, 848000.0,
                      Json::array({position("OGDC", 1000, 100.0, 102.0), position("HBL", 500, 100.0, 100.5)}),
                      Json::array({{{"timestamp", "2024-01-02T10:05:00+05:00"}, {"symbol", "HBL"}, {"side", "BUY"},
                                    {"quantity", 500}, {"price", 100.0}, {"pnl_realized", 0.0}}})));

    const fs::path artifacts = NORVIK_ARTIFACTS_DIR;
    fs::create_directories(artifacts);
    const fs::path screenshot = artifacts / "dashboard.png";
    fs::remove(screenshot);
    const fs::path dom_file = tmp / "dom.html";
    // A query on the page's address must never reach the page.
    const std::string url = handle->url() + "?token=tok-5521";
    const std::optional<int> status = run_program(
        {chromium->string(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--no-default-browser-check", "--disable-extensions", "--disable-dev-shm-usage", "--hide-scrollbars",
         "--mute-audio", "--no-proxy-server", "--disable-background-networking",
         "--disable-component-update", "--user-data-dir=" + (tmp / "profile").string(), "--window-size=1280,1100",
         // Virtual time runs the page's requests and timers without waiting for
         // them in real time; the page marks its body once it has rendered.
         "--virtual-time-budget=3000", "--screenshot=" + screenshot.string(), "--dump-dom", url},
        dom_file);
    handle->close();
    ASSERT_TRUE(status.has_value()) << "chromium did not finish within " << kBrowserLimit.count() << " s";
    EXPECT_EQ(*status, 0);
    const std::string dom = norvik::testing::TempDir::read(dom_file);

    EXPECT_THAT(all_matches(dom, R"re(<body[^>]*data-state="([a-z]+)")re"), ElementsAre("ready")) << dom;
    EXPECT_THAT(all_matches(dom, R"re(<circle[^>]*class="point"[^>]*data-equity="([^"]+)")re"),
                ElementsAre("1000500", "1001250"));
    EXPECT_THAT(all_matches(dom, R"re(<circle[^>]*class="point"[^>]*data-timestamp="([^"]+)")re"),
                ElementsAre("2024-01-02T10:00:00+05:00", "2024-01-02T10:15:00+05:00"));
    EXPECT_THAT(all_matches(dom, R"re(<tr data-symbol="([A-Z]+)")re"), ElementsAre("OGDC", "HBL"));
    // Symbol, qty, avg cost, mark, market value, unrealized P&L of each row.
    EXPECT_THAT(all_matches(dom, R"re(<tr data-symbol="OGDC">(.*?)</tr>)re"),
                ElementsAre("<td>OGDC</td><td>1000</td><td>100.00</td><td>102.00</td><td>102,000.00</td>"
                            "<td class=\"up\">2,000.00</td>"));
    EXPECT_THAT(all_matches(dom, R"re(<tr data-symbol="HBL">(.*?)</tr>)re"),
                ElementsAre("<td>HBL</td><td>500</td><td>100.00</td><td>100.50</td><td>50,250.00</td>"
                            "<td class=\"up\">250.00</td>"));
    EXPECT_THAT(all_matches(dom, R"re(<div class="value" id="equity">([^<]*)<)re"), ElementsAre("1,001,250.00"));
    EXPECT_THAT(all_matches(dom, R"re(<div class="value" id="cash">([^<]*)<)re"), ElementsAre("848,000.00"));
    EXPECT_THAT(all_matches(dom, R"re(<div class="value[^"]*" id="unrealized">([^<]*)<)re"), ElementsAre("2,250.00"));
    EXPECT_THAT(all_matches(dom, R"re(<td id="cycle-time">([^<]*)<)re"), ElementsAre("2024-01-02T10:15:00+05:00"));
    EXPECT_THAT(dom, HasSubstr("<td>2024-01-02T10:05:00+05:00</td><td>HBL</td>"));
    EXPECT_THAT(dom, Not(HasSubstr("tok-5521")));

    ASSERT_TRUE(fs::exists(screenshot));
    std::ifstream png(screenshot, std::ios::binary);
    std::string signature(8, '\0');
    png.read(signature.data(), 8);
    EXPECT_EQ(signature, std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace norvik::dashboard::runtime
