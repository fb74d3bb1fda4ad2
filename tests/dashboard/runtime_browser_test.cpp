// The dashboard page in a real browser.
//   - Pushed cycles: headless Chromium loads the page from the handle's
//     loopback server after two pushed cycle reports, and the rendered DOM
//     must show both equity points and the positions. Screenshot:
//     <build>/artifacts/dashboard.png.
//   - A LIVE run: the Trader facade trades two bar closes against the
//     simulator on loopback with the dashboard on; Chromium, driven over the
//     DevTools protocol while the run goes on, must show both fills under
//     "Recent trades" at the exchange's clock, the position they add up to,
//     status "live", the open session among the sessions, a time axis
//     under the equity curve, every table column inside its
//     box and the window at 1280 px; the handle reads the run's store while
//     the run goes on and no longer once it has ended. Screenshot:
//     <build>/artifacts/dashboard-live.png.
//   - A run's curve: a store holding four hours of equity points a second
//     apart, read as a run reads it at each refresh; the page's curve runs
//     from the run's first stored point to its last in at most 1,000 points,
//     and in the refresh that lists a sale the positions table no longer
//     holds what was sold. Screenshot: <build>/artifacts/dashboard-run-curve.png.
//   - Wide figures (eight-figure values, losses in the millions, times with
//     microseconds) keep every table column inside its box and the window
//     at 1280 px.
//
// Without Chromium the tests fail when CI=true and are skipped otherwise.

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>
#include <httplib.h>

#include "norvik/config.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/dashboard/runtime.hpp"
#include "norvik/dashboard/runtime_books.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/blocking_websocket.hpp"
#include "support/child_process.hpp"
#include "support/spawn.hpp"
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

// Finds Chromium; without it a test fails on CI and is skipped elsewhere.
class DashboardBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::optional<fs::path> found = find_on_path("chromium")) {
            chromium = *found;
            return;
        }
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "chromium is not installed (scripts/install-deps.sh installs it); CI needs the browser test";
        }
        GTEST_SKIP() << "chromium is not installed: the dashboard page is not checked in a browser "
                        "(scripts/install-deps.sh installs it)";
    }

    fs::path chromium;
};

TEST_F(DashboardBrowser, TwoPushedCyclesShowTheirEquityPointsAndThePositions) {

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
        {chromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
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
    // Times as the exchange's wall clock to the second, the zone said once.
    EXPECT_THAT(all_matches(dom, R"re(<td id="cycle-time">([^<]*)<)re"), ElementsAre("2024-01-02 10:15:00"));
    EXPECT_THAT(dom, HasSubstr("<td>2024-01-02 10:05:00</td><td>HBL</td>"));
    EXPECT_THAT(all_matches(dom, R"re(<span id="updated-at">([^<]*)<)re"), ElementsAre("2024-01-02 10:15:00"));
    EXPECT_THAT(all_matches(dom, R"re(<span id="time-zone">([^<]*)<)re"), ElementsAre("Asia/Karachi (UTC+05:00)"));
    EXPECT_THAT(dom, Not(HasSubstr("UTC+05:00)</text>")));
    EXPECT_THAT(dom, Not(HasSubstr("tok-5521")));

    ASSERT_TRUE(fs::exists(screenshot));
    std::ifstream png(screenshot, std::ios::binary);
    std::string signature(8, '\0');
    png.read(signature.data(), 8);
    EXPECT_EQ(signature, std::string("\x89PNG\r\n\x1a\n", 8));
}

// ---- Pages driven over the DevTools protocol -----------------------------------------

// Headless Chromium showing one page, driven over the DevTools protocol
// (Runtime.evaluate, Page.captureScreenshot) from the test's thread.
class DevToolsPage {
public:
    DevToolsPage(const fs::path& chromium, const fs::path& profile, const std::string& url)
        : browser_({chromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--no-default-browser-check", "--disable-extensions", "--disable-dev-shm-usage",
                    "--hide-scrollbars", "--mute-audio", "--no-proxy-server", "--disable-background-networking",
                    "--disable-component-update", "--user-data-dir=" + profile.string(), "--window-size=1280,1100",
                    "--remote-debugging-port=0", url},
                   {.stderr_file = profile.parent_path() / "chromium.log"}) {
        // Chromium writes the port it chose into the profile folder.
        const fs::path port_file = profile / "DevToolsActivePort";
        std::string port;
        norvik::testing::wait_until(
            [&] {
                std::ifstream in(port_file);
                return std::getline(in, port) && !port.empty();
            },
            kBrowserLimit);
        if (port.empty()) throw std::runtime_error("chromium opened no DevTools port");
        httplib::Client http("127.0.0.1", std::stoi(port));
        http.set_read_timeout(5);
        std::string socket_url;
        norvik::testing::wait_until(
            [&] {
                const auto targets = http.Get("/json/list");
                if (!targets || targets->status != 200) return false;
                for (const Json& target : core::json::parse(targets->body)) {
                    if (target.value("type", "") == "page" && target.value("url", "").starts_with(url)) {
                        socket_url = target.value("webSocketDebuggerUrl", "");
                    }
                }
                return !socket_url.empty();
            },
            kBrowserLimit);
        if (socket_url.empty()) throw std::runtime_error("chromium shows no page of " + url);
        core::WebSocketOptions options;
        options.max_message_size = std::size_t{32} << 20;  // screenshots
        socket_ = std::make_unique<norvik::testing::BlockingWebSocket>(socket_url, options);
        // The page's own document, loaded (evaluations before that may meet
        // the blank one, or a context that the navigation destroys).
        const bool loaded = norvik::testing::wait_until(
            [&] {
                try {
                    return evaluate("document.readyState === 'complete' && !!document.getElementById('status')") == true;
                } catch (const std::runtime_error&) {
                    return false;
                }
            },
            kBrowserLimit);
        if (!loaded) throw std::runtime_error("the page did not load");
    }

    // The value of a JavaScript expression (a promise is awaited).
    Json evaluate(const std::string& expression) {
        const Json answer = call("Runtime.evaluate", Json{{"expression", expression},
                                                          {"returnByValue", true},
                                                          {"awaitPromise", true}});
        if (answer.contains("exceptionDetails")) throw std::runtime_error("page script failed: " + core::json::dump_compact(answer));
        return answer["result"].value("value", Json());
    }

    void screenshot(const fs::path& png) {
        const std::string encoded = call("Page.captureScreenshot", Json{{"format", "png"}})["data"].get<std::string>();
        std::string bytes(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
        bytes.resize(boost::beast::detail::base64::decode(bytes.data(), encoded.data(), encoded.size()).first);
        std::ofstream(png, std::ios::binary) << bytes;
    }

private:
    Json call(const std::string& method, const Json& params) {
        const int id = ++last_id_;
        socket_->send_text(core::json::dump_compact(Json{{"id", id}, {"method", method}, {"params", params}}));
        const auto give_up = std::chrono::steady_clock::now() + kBrowserLimit;
        while (std::chrono::steady_clock::now() < give_up) {
            const core::WebSocketEvent event = socket_->receive(std::chrono::seconds(1));
            if (event.kind == core::WebSocketEvent::Kind::timeout) continue;
            if (event.kind != core::WebSocketEvent::Kind::text) throw std::runtime_error("DevTools: " + event.data);
            const Json message = core::json::parse(event.data);
            if (message.value("id", 0) != id) continue;  // an event, or an earlier answer
            if (message.contains("error")) throw std::runtime_error("DevTools " + method + ": " + core::json::dump_compact(message));
            return message["result"];
        }
        throw std::runtime_error("DevTools " + method + " got no answer");
    }

    norvik::testing::ChildProcess browser_;
    std::unique_ptr<norvik::testing::BlockingWebSocket> socket_;
    int last_id_ = 0;
};

// Buys `quantity` of each symbol on every closed bar.
class BarBuyer : public strategy::Strategy {
public:
    explicit BarBuyer(std::int64_t quantity) : quantity_(quantity) {}
    std::string class_name() const override { return "BarBuyer"; }
    void on_data(const SymbolTables& data) override {
        for (const std::string& symbol : data.symbols()) place_order(symbol, "BUY", quantity_);
    }

private:
    std::int64_t quantity_;
};

std::string tick_frame(const std::string& symbol, double price, const core::DateTime& at) {
    Json ticks = Json::object();
    ticks[symbol] = Json{{"last", price}, {"volume", 100}, {"timestamp_ms", at.unix_millis()}};
    return core::json::dump_line(Json{{"type", "market_ticks"}, {"ticks", ticks}});
}

// Every table cell inside its section and the window (cells of hidden
// sections aside), once the page has rendered.
constexpr const char* kClippedCells = R"JS(
new Promise(function (done) {
  var giveUp = Date.now() + 20000;
  (function check() {
    if (document.body.dataset.state !== "ready" && Date.now() < giveUp) { setTimeout(check, 50); return; }
    var out = [];
    document.querySelectorAll("table th, table td").forEach(function (c) {
      var section = c.closest("section");
      if (section.hidden) return;
      var r = c.getBoundingClientRect(), box = section.getBoundingClientRect();
      if (r.width === 0 || r.right > box.right + 0.5 || r.right > window.innerWidth + 0.5 || r.left < box.left - 0.5) {
        out.push(c.closest("table").id + ": " + c.textContent);
      }
    });
    done({ state: document.body.dataset.state, width: window.innerWidth, clipped: out });
  })();
})
)JS";

// What the test reads off the rendered page, in one evaluation once the page
// shows two trades, a current session and a status other than the first
// load's (or after 20 s of waiting for that).
constexpr const char* kLivePageFacts = R"JS(
new Promise(function (done) {
  var giveUp = Date.now() + 20000;
  function rows(id) {
    return Array.prototype.map.call(document.querySelectorAll("#" + id + " tbody tr"), function (tr) {
      return { current: tr.classList.contains("current"),
               cells: Array.prototype.map.call(tr.children, function (td) { return td.textContent; }) };
    });
  }
  function facts() {
    return { state: document.body.dataset.state, status: document.getElementById("status").textContent,
             width: window.innerWidth, trades: rows("trades"), sessions: rows("sessions"), positions: rows("positions"),
             zone: document.getElementById("time-zone").textContent,
             time_ticks: document.querySelectorAll("#equity-chart text.x-tick").length,
             time_caption: (document.querySelector("#equity-chart text.x-caption") || {}).textContent || "",
             curves: document.querySelectorAll("#equity-chart polyline").length,
             chart: document.getElementById("equity-chart").textContent,
             last_cycle_hidden: document.getElementById("last-cycle").hidden };
  }
  (function check() {
    var f = facts();
    var done_now = f.state === "ready" && f.trades.length === 2 && f.trades[0].cells.length === 6 &&
                   f.sessions.some(function (s) { return s.current; }) && f.status !== "no_data" && f.time_ticks > 0;
    if (done_now || Date.now() > giveUp) done(f); else setTimeout(check, 100);
  })();
})
)JS";

TEST_F(DashboardBrowser, ALiveRunShowsItsFillsStatusSessionAndTimeAxis) {
    constexpr const char* kToken = "dashboard-live-token";
    norvik::testing::TempDir tmp;
    sim::SimServer server{{.backend = {.token = kToken}}};
    // Ticks in three bar intervals: the second and the third each close a
    // bar, once the engine listens for bar closes.
    const core::DateTime first = core::DateTime::utc(2025, 3, 3, 5, 0, 5);
    server.script(sim::Socket::market, {.on_connect = {{tick_frame("OGDC", 100.0, first)}}});
    config::ScopedSettings settings{
        config::Settings{.backend_url = server.url(), .backend_ws_base_paper = server.ws_url()}};
    utils::logger::LogCapture log;
    std::ostringstream out, err;
    utils::logger::ScopedConsole console{out, err, false};

    trader::Trader trader(std::make_shared<BarBuyer>(40), {"OGDC"});
    std::exception_ptr failure;
    std::thread runner([&] {
        try {
            trader.run_sim_trading({.api_token = kToken,
                                    .dashboard = true,
                                    .dashboard_port = 0,
                                    .dashboard_auto_open = false,
                                    .revaluation_interval = 1,
                                    .base_dir = tmp.path()});
        } catch (...) {
            failure = std::current_exception();
        }
    });
    const auto holds = [&](double quantity) {
        return norvik::testing::wait_until(
            [&] {
                const auto engine = trader.engine();
                if (!engine) return false;
                const auto position = engine->portfolio()->get_position("OGDC");
                return position && position->quantity == quantity;
            },
            std::chrono::seconds(20));
    };
    bool filled = norvik::testing::wait_until(
        [&] { return log.contains("Started real-time portfolio revaluation"); }, std::chrono::seconds(20));
    if (filled) {
        server.send(sim::Socket::market, tick_frame("OGDC", 101.0, first + std::chrono::minutes(15)));
        filled = holds(40.0);
    }
    if (filled) {
        server.send(sim::Socket::market, tick_frame("OGDC", 102.0, first + std::chrono::minutes(30)));
        filled = holds(80.0);
    }

    Json facts;
    const fs::path artifacts = NORVIK_ARTIFACTS_DIR;
    fs::create_directories(artifacts);
    const fs::path screenshot = artifacts / "dashboard-live.png";
    fs::remove(screenshot);
    std::string browser_failure;
    if (filled) {
        try {
            DevToolsPage page(chromium, tmp / "profile", trader.dashboard_handle()->url());
            facts = page.evaluate(kLivePageFacts);
            facts["clipped"] = page.evaluate(kClippedCells)["clipped"];
            page.screenshot(screenshot);
        } catch (const std::exception& e) {
            browser_failure = e.what();
        }
    }
    // While the run goes on, the page's cash is the store's at the moment of
    // the read; once it has ended, the handle reads nothing of the run.
    Json cash_during_run, store_cash_during_run;
    if (filled) {
        const auto store = trader.engine()->portfolio();
        store->apply_cash_adjustment(-1234.5);
        cash_during_run = trader.dashboard_handle()->state()["cash"];
        store_cash_during_run = store->get_summary().cash;
    }
    trader.stop();
    runner.join();
    ASSERT_TRUE(filled) << "the run did not fill twice";
    ASSERT_EQ(browser_failure, "");
    EXPECT_FALSE(failure);
    EXPECT_EQ(cash_during_run, store_cash_during_run);
    {
        const auto store = trader.engine()->portfolio();
        const Json served_after_run = trader.dashboard_handle()->state()["cash"];
        store->apply_cash_adjustment(-1000.0);
        EXPECT_EQ(trader.dashboard_handle()->state()["cash"], served_after_run);
        EXPECT_NE(Json(store->get_summary().cash), served_after_run);
    }

    EXPECT_EQ(facts["state"], "ready") << core::json::dump_compact(facts);
    EXPECT_EQ(facts["status"], "live");
    EXPECT_EQ(facts["width"], 1280);
    // Newest first: symbol, side and quantity of both fills.
    ASSERT_EQ(facts["trades"].size(), 2u) << core::json::dump_compact(facts);
    for (const Json& row : facts["trades"]) {
        ASSERT_EQ(row["cells"].size(), 6u) << core::json::dump_compact(row);
        EXPECT_EQ(row["cells"][1], "OGDC");
        EXPECT_EQ(row["cells"][2], "BUY");
        EXPECT_EQ(row["cells"][3], "40");
    }
    EXPECT_NE(facts["trades"][0]["cells"][0], facts["trades"][1]["cells"][0]) << "two fills at one bar time";
    // The run's session is listed and marked, with the run's two fills.
    std::vector<Json> current;
    for (const Json& row : facts["sessions"])
        if (row["current"] == true) current.push_back(row);
    ASSERT_EQ(current.size(), 1u) << core::json::dump_compact(facts);
    EXPECT_THAT(current[0]["cells"][0].get<std::string>(), HasSubstr("current"));
    EXPECT_EQ(current[0]["cells"][2], "2");
    EXPECT_GT(facts["time_ticks"].get<int>(), 0) << core::json::dump_compact(facts);
    // Times as the exchange's wall clock, the zone named once in the header.
    EXPECT_EQ(facts["time_caption"], "time");
    EXPECT_EQ(facts["zone"], "Asia/Karachi (UTC+05:00)");
    for (const Json& row : facts["trades"]) {
        EXPECT_THAT(row["cells"][0].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    }
    // The positions read with the trades: both fills held.
    ASSERT_EQ(facts["positions"].size(), 1u) << core::json::dump_compact(facts);
    EXPECT_EQ(facts["positions"][0]["cells"][0], "OGDC");
    EXPECT_EQ(facts["positions"][0]["cells"][1], "80");
    EXPECT_EQ(facts["last_cycle_hidden"], true);
    EXPECT_EQ(facts["clipped"], Json::array());

    ASSERT_TRUE(fs::exists(screenshot));
    std::ifstream png(screenshot, std::ios::binary);
    std::string signature(8, '\0');
    png.read(signature.data(), 8);
    EXPECT_EQ(signature, std::string("\x89PNG\r\n\x1a\n", 8));
}

// What the test reads off the rendered page once it shows `trades` trades
// and the run's curve (or after 20 s of waiting for that). The page renders
// a state in one go, so the tables read together are of one refresh.
std::string run_page_facts(int trades) {
    std::string script = R"JS(
new Promise(function (done) {
  var giveUp = Date.now() + 20000;
  function rows(id) {
    return Array.prototype.map.call(document.querySelectorAll("#" + id + " tbody tr"), function (tr) {
      return Array.prototype.map.call(tr.children, function (td) { return td.textContent; });
    });
  }
  function facts() {
    var line = document.querySelector("#equity-chart polyline.curve");
    return { state: document.body.dataset.state, trades: rows("trades"), positions: rows("positions"),
             cash: document.getElementById("cash").textContent,
             equity: document.getElementById("equity").textContent,
             ticks: document.querySelectorAll("#equity-chart text.x-tick").length,
             curve: line ? { count: Number(line.dataset.points), first: line.dataset.first, last: line.dataset.last,
                             drawn: line.getAttribute("points").trim().split(/\s+/).length } : null };
  }
  (function check() {
    var f = facts();
    if ((f.state === "ready" && f.curve && f.trades.length === TRADES && f.trades[0].length === 6) || Date.now() > giveUp) done(f);
    else setTimeout(check, 50);
  })();
})
)JS";
    script.replace(script.find("TRADES"), 6, std::to_string(trades));
    return script;
}

// One line of the trading logger's trades stream, as a fill appends it.
void append_trade(const fs::path& stream, const core::DateTime& at, const std::string& side, double quantity,
                  double price) {
    fs::create_directories(stream.parent_path());
    std::ofstream(stream, std::ios::app | std::ios::binary)
        << core::json::dump_line(Json{{"timestamp", at.to_utc().isoformat()}, {"symbol", "OGDC"}, {"side", side},
                                      {"quantity", quantity}, {"price", price}, {"realized_pnl", 0.0}})
        << "\n";
}

TEST_F(DashboardBrowser, ARunsCurveSpansItsStoredPointsAndPositionsFollowTheTradesWithinARefresh) {
    namespace ps = trader_core::portfolio::service;
    norvik::testing::TempDir tmp;
    auto store = ps::PortfolioService::open(
        {.initial_cash = 1'000'000.0, .db_url = "sqlite:///" + (tmp / "portfolio.db").string(), .bot_id = "bot-1"});
    const core::DateTime open_at = core::DateTime::utc(2026, 12, 15, 4, 30).to_zone(core::TimeZone::fixed(std::chrono::hours(5)));
    // An earlier run's points are not this run's curve.
    store->revalue_and_snapshot(open_at - std::chrono::hours(24), {});
    auto handle = DashboardHandle::create(DashboardOptions{.bot_id = "bot-1", .port = 0, .log_dir = tmp / "logs"});
    handle->start(false);
    // Wired as a run wires it: the books read from the run's store at each refresh.
    handle->set_state_source(books_source(store));
    const fs::path stream = tmp / "logs" / "streams" / "bot-1" / "trades.jsonl";

    // A run of many bars: a buy, then four hours of revaluations a second
    // apart, each stored as the engine's heartbeat stores them.
    store->record_trade({.ts = open_at, .symbol = "OGDC", .side = "BUY", .quantity = 1000, .price = 100.0});
    append_trade(stream, open_at, "BUY", 1000, 100.0);
    constexpr int kRunSeconds = 4 * 3600;
    for (int i = 0; i < kRunSeconds; ++i) {
        store->revalue_and_snapshot(open_at + std::chrono::seconds(i), core::PriceMap{{"OGDC", 100.0 + (i % 900) / 100.0}});
    }
    const core::DateTime last_point = open_at + std::chrono::seconds(kRunSeconds - 1);

    Json before, after;
    std::string browser_failure;
    try {
        DevToolsPage page(chromium, tmp / "profile", handle->url());
        before = page.evaluate(run_page_facts(1));
        // A sale of the whole position: recorded in the store, appended to the stream.
        const core::DateTime sold_at = last_point + std::chrono::seconds(30);
        store->record_trade({.ts = sold_at, .symbol = "OGDC", .side = "SELL", .quantity = 1000, .price = 104.0});
        append_trade(stream, sold_at, "SELL", 1000, 104.0);
        after = page.evaluate(run_page_facts(2));
        const fs::path artifacts = NORVIK_ARTIFACTS_DIR;
        fs::create_directories(artifacts);
        page.screenshot(artifacts / "dashboard-run-curve.png");
    } catch (const std::exception& e) {
        browser_failure = e.what();
    }
    handle->close();
    ASSERT_EQ(browser_failure, "");

    // The curve spans the run, thinned to the bound.
    ASSERT_TRUE(before["curve"].is_object()) << core::json::dump_compact(before);
    EXPECT_EQ(before["curve"]["first"], open_at.isoformat());
    EXPECT_EQ(before["curve"]["last"], last_point.isoformat());
    EXPECT_LE(before["curve"]["count"].get<int>(), static_cast<int>(kCurvePointsShown));
    EXPECT_GE(before["curve"]["count"].get<int>(), static_cast<int>(kCurvePointsShown) / 2);
    EXPECT_EQ(before["curve"]["drawn"], before["curve"]["count"]);
    EXPECT_GT(before["ticks"].get<int>(), 1);
    // Held while only the buy is listed, at the exchange's clock.
    ASSERT_EQ(before["trades"].size(), 1u) << core::json::dump_compact(before);
    EXPECT_EQ(before["trades"][0][0], "2026-12-15 09:30:00");
    ASSERT_EQ(before["positions"].size(), 1u) << core::json::dump_compact(before);
    EXPECT_EQ(before["positions"][0][0], "OGDC");
    EXPECT_EQ(before["positions"][0][1], "1000");

    // In the refresh that lists the sale, the position is gone and the cash is the store's.
    ASSERT_EQ(after["trades"].size(), 2u) << core::json::dump_compact(after);
    EXPECT_EQ(after["trades"][0][2], "SELL");
    EXPECT_EQ(after["trades"][0][0], "2026-12-15 13:30:29");
    EXPECT_EQ(after["positions"], Json::array({Json::array({"none"})})) << core::json::dump_compact(after);
    EXPECT_EQ(after["cash"], "1,004,000.00");
    EXPECT_EQ(after["equity"], "1,004,000.00");
    EXPECT_EQ(after["curve"]["first"], open_at.isoformat());
}

TEST_F(DashboardBrowser, WideFiguresKeepEveryColumnInsideTheWindowAt1280) {
    norvik::testing::TempDir tmp;
    auto handle = DashboardHandle::create(DashboardOptions{.bot_id = "bot-1", .port = 0, .log_dir = tmp / "logs"});
    handle->start(false);
    // A large account: eight-figure values, times with microseconds, losses in the millions.
    Json positions = Json::array({position("NESTLE", 2500, 6512.34, 6098.1), position("OGDC", 150000, 101.23, 99.1)});
    Json trades = Json::array();
    for (const char* symbol : {"NESTLE", "OGDC"}) {
        trades.push_back({{"timestamp", "2024-01-02T10:05:00.123456+05:00"}, {"symbol", symbol}, {"side", "SELL"},
                          {"quantity", 150000}, {"price", 6098.1}, {"pnl_realized", -1035600.25}});
    }
    handle->publish(cycle_report("2024-01-02T10:15:00.654321+05:00", 50002250.0, 20255100.0, positions, trades));

    Json facts;
    try {
        DevToolsPage page(chromium, tmp / "profile", handle->url());
        facts = page.evaluate(kClippedCells);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    handle->close();
    EXPECT_EQ(facts["state"], "ready");
    EXPECT_EQ(facts["width"], 1280);
    EXPECT_EQ(facts["clipped"], Json::array());
}

}  // namespace
}  // namespace norvik::dashboard::runtime
