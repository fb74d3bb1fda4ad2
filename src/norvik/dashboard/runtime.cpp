/*
 * Runs a web dashboard for one bot: it holds a JSON state, merges pushed messages and new rows of
 * the trades stream into it, and serves a page and two JSON endpoints. start() first restores
 * history from disk, then creates the HTTP server, whose handler calls Impl::route. publish()
 * passes each message to apply_cycle or apply_revaluation, and both take in the waiting fills
 * before changing the state. A request gets a copy of that state, overlaid with the state source's
 * figures, which are not written back. Separate mutexes guard the state, the source and the server
 * pointer, so requests and pushes never need the lock held by start().
 */
#include "norvik/dashboard/runtime.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "norvik/core/ascii.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/text_lines.hpp"
#include "norvik/dashboard/history_hydrator.hpp"
#include "norvik/dashboard/runtime_page.hpp"
#include "norvik/dashboard/runtime_server.hpp"
#include "norvik/dashboard/runtime_time.hpp"
#include "norvik/dashboard/runtime_trades.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

// POSIX leaves it to the program to declare this variable; open_browser passes it on so that the
// child inherits the environment.
extern char** environ;

namespace norvik::dashboard::runtime {

namespace {

namespace hydrator = history_hydrator;
using Level = utils::logger::Level;

// Recent trades shown after a restore (the session's newest).
constexpr std::size_t kRestoredTrades = 20;
// Recent trades kept when fills from the trades stream are added.
constexpr std::size_t kStreamedTradesKept = 1000;
// The status of a run that streams (revaluations, fills) and has reported no
// polling cycle.
constexpr const char* kLiveStatus = "live";

std::shared_ptr<spdlog::logger> log() { return utils::logger::get_logger(std::string(kLoggerName)); }

// Case and surrounding blanks do not matter: " WARN " gives Level::warn. The handle's constructor
// calls this, so an unknown level makes creating the handle fail.
Level parse_level(const std::string& text) {
    const std::string name = core::ascii_lower(core::trim_ascii(text));
    if (name == "trace") return Level::trace;
    if (name == "debug") return Level::debug;
    if (name == "info") return Level::info;
    if (name == "warning" || name == "warn") return Level::warn;
    if (name == "error") return Level::err;
    if (name == "critical") return Level::critical;
    throw ValueError("Unknown dashboard log level: " + text);
}

// Returns a reference, possibly to `fallback` itself. A temporary fallback is fine only when the
// result is copied or used within the same expression; code that keeps the reference passes a
// named value such as `none`.
const Json& member_or(const Json& object, const char* key, const Json& fallback) {
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The JSON object in `file`, if it holds one.
std::optional<Json> read_object(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    // Exceptions from the read are not handled here; open_session catches them.
    const std::optional<std::string> text = core::read_utf8_file(file);
    if (!text) return std::nullopt;
    std::optional<Json> value = core::json::try_parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// The session a run has open in `bot_dir`: the active-session pointer's
// session while its info file has no end time.
std::optional<std::string> open_session(const std::filesystem::path& bot_dir) {
    try {
        const std::optional<Json> pointer = read_object(bot_dir / "active_session.json");
        if (!pointer) return std::nullopt;
        const auto id = pointer->find("session_id");
        if (id == pointer->end() || !id->is_string()) return std::nullopt;
        const std::string session_id = id->get<std::string>();
        // Called only for its exception: an unsafe id must throw here, before it is joined into
        // the path below.
        core::safe_path_component(session_id);
        const std::optional<Json> info = read_object(bot_dir / session_id / "session_info.json");
        if (!info) return std::nullopt;
        const auto end = info->find("end_time");
        // A missing, null or empty end_time means the session is still open; any other value,
        // whatever its kind, closes it.
        if (end != info->end() && !end->is_null() && !(end->is_string() && end->get_ref<const std::string&>().empty())) {
            return std::nullopt;
        }
        return session_id;
    } catch (const std::exception&) {
        return std::nullopt;  // an unsafe id or an unreadable file: no session shown as current
    }
}

// The exchange's zone as /api/state names it.
Json time_zone() {
    return Json{{"name", kMarketZoneName}, {"utc_offset_minutes", kMarketZoneOffsetMinutes}, {"label", kMarketZoneLabel}};
}

// Each time text the page shows mapped to its display form (built in a
// sorted map: an ordered JSON object looks keys up one by one).
Json time_texts(const Json& state) {
    std::map<std::string, std::string, std::less<>> texts;
    // The original text is the key, so a reader of the state can look up the very string found in
    // a row. Repeated times are converted once, and a text that market_time_text cannot convert
    // gets no entry.
    const auto note = [&texts](const Json& value) {
        if (!value.is_string()) return;
        const std::string& text = value.get_ref<const std::string&>();
        if (texts.find(text) != texts.end()) return;
        if (std::optional<std::string> shown = market_time_text(text)) texts.emplace(text, std::move(*shown));
    };
    // A null that outlives the references member_or returns below; `note` and the kind checks skip
    // it, so absent members need no separate test.
    const Json none;
    note(member_or(state, "updated_at", none));
    if (const Json& cycle = member_or(state, "last_cycle", none); cycle.is_object()) note(member_or(cycle, "timestamp", none));
    // The run's curve is drawn, never listed: its times need no text.
    for (const char* key : {"recent_trades", "equity_history"}) {
        const Json& rows = member_or(state, key, none);
        if (!rows.is_array()) continue;
        for (const Json& row : rows) {
            if (row.is_object()) note(member_or(row, "timestamp", none));
        }
    }
    return Json(texts);
}

// Opens `url` with xdg-open: argv only, no shell; the child is reaped later.
std::optional<pid_t> open_browser(const std::string& url) {
    // A variable that is set but empty counts as no display.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        log()->info("No display: open {} in a browser", url);
        return std::nullopt;
    }
    // posix_spawnp takes non-const char pointers, so the arguments live in local strings that last
    // until the call returns.
    std::string program = "xdg-open";
    std::string target = url;
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = 0;
    // The call returns the error number instead of setting errno, which is why strerror gets `rc`.
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0) {
        log()->warn("Could not open a browser (xdg-open: {}); open {} yourself", std::strerror(rc), url);
        return std::nullopt;
    }
    // The caller must keep the pid and wait for it, or the finished child stays a zombie; start()
    // puts it in `browsers` for reap_browsers.
    return pid;
}

}  // namespace

// Holds the handle's data and the work behind its public methods. Where locks nest, run_mutex is
// taken before state_mutex, as when start() calls restore(); keep that order, since the reverse
// could deadlock.
struct DashboardHandle::Impl {
    // Must stay declared before `hydrator` and `trades`: members are initialised in declaration
    // order, and both are built from these options.
    DashboardOptions options;
    Level level = Level::warn;
    hydrator::SessionHistoryHydrator hydrator;
    std::atomic<bool> owned{false};

    mutable std::mutex state_mutex;  // state and what follows it
    Json state;
    detail::TradeStreamTail trades;
    bool tailing = false;       // from the first start() on
    bool polling_run = false;   // a polling cycle was reported since start()
    std::int64_t run_trades = 0;

    mutable std::mutex source_mutex;  // source
    // Held by shared pointer so that read_source can copy it under the lock and call it after
    // unlocking, even if set_state_source replaces it meanwhile.
    std::shared_ptr<const StateSource> source;
    // Remembers whether the last read failed, so that a lasting failure is logged once rather than
    // on each request.
    std::atomic<bool> source_failing{false};

    mutable std::mutex run_mutex;  // start, close and the server pointer
    std::unique_ptr<detail::HttpServer> server;
    std::vector<pid_t> browsers;  // xdg-open children not reaped yet

    Impl(DashboardOptions opts, Level lvl)
        : options(std::move(opts)),
          level(lvl),
          hydrator(options.bot_id, options.log_dir),
          trades(options.log_dir / "streams" / options.bot_id / "trades.jsonl") {
        // Gives a handle that was never started a complete snapshot to return and to apply pushes
        // to.
        state = base_state(hydrator.empty_state()["snapshot"]);
    }

    // The snapshot with the run's bot, the restored recent trades and an
    // (empty) revaluation curve.
    Json base_state(Json snapshot, const Json& trades = Json::array()) const {
        // Configured symbols replace those of the snapshot; without any, the restored ones stay.
        if (!options.symbols.empty()) {
            Json symbols = Json::array();
            for (const std::string& symbol : options.symbols) symbols.push_back(symbol);
            snapshot["bot"]["symbols"] = std::move(symbols);
        }
        if (snapshot["recent_trades"].empty() && trades.is_array() && !trades.empty()) {
            // With 50 trades this skips 30 and copies indexes 30 to 49; with 5 it skips none.
            const std::size_t skip = trades.size() > kRestoredTrades ? trades.size() - kRestoredTrades : 0;
            Json recent = Json::array();
            for (std::size_t i = skip; i < trades.size(); ++i) recent.push_back(trades[i]);
            snapshot["recent_trades"] = std::move(recent);
        }
        snapshot["equity_curve"] = Json::array();
        snapshot["run_trades"] = 0;
        return snapshot;
    }

    // The files are read before state_mutex is taken, so pushes and requests do not wait for the
    // disk. The whole state is then replaced, including whatever was pushed before start().
    // Unreadable history gives an empty state, not a failed start.
    void restore() {
        Json restored;
        try {
            const Json latest = hydrator.load_latest_session();
            restored = base_state(latest.at("snapshot"), member_or(latest, "trades", Json::array()));
        } catch (const std::exception& e) {
            log()->warn("Dashboard history could not be read, starting empty: {}", e.what());
            restored = base_state(hydrator.empty_state()["snapshot"]);
        }
        std::lock_guard lock(state_mutex);
        state = std::move(restored);
        trades.restart();
        // Until this is set take_new_trades_locked returns at once, so pushes and requests before
        // the first start() add no fills.
        tailing = true;
        polling_run = false;
        run_trades = 0;
    }

    // The caller must hold state_mutex. Once a polling cycle has been reported, the status from
    // the reports stays and is not overwritten with "live".
    void mark_live_locked() {
        if (!polling_run) state["status"] = kLiveStatus;
    }

    // Adds the fills the trades stream got since the last look. Called
    // before a cycle report replaces the recent trades, so that the fills
    // the report already holds are not added again afterwards.
    void take_new_trades_locked() {
        if (!tailing) return;
        std::vector<Json> rows = trades.read_new();
        if (rows.empty()) return;
        Json& recent = state["recent_trades"];
        if (!recent.is_array()) recent = Json::array();
        for (Json& row : rows) recent.push_back(std::move(row));
        // Drops the oldest rows first: 990 kept plus 20 new makes 1010, so the first 10 go.
        if (recent.size() > kStreamedTradesKept) {
            recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(recent.size() - kStreamedTradesKept));
        }
        // Counts every fill taken since start(), including those trimmed above. Moving the
        // elements out left the size of `rows` unchanged.
        run_trades += static_cast<std::int64_t>(rows.size());
        state["run_trades"] = run_trades;
        mark_live_locked();
    }

    // The state as served: the fills so far, the run's books as the state
    // source reads them now, the session open now and the time texts.
    Json snapshot() {
        Json copy;
        {
            // Only taking the fills and copying need the lock; the source call and the file reads
            // below work on the copy.
            std::lock_guard lock(state_mutex);
            take_new_trades_locked();
            copy = state;
        }
        read_source(copy);
        // Read from disk for each snapshot, so a session that opens or ends shows up without any
        // push.
        const std::optional<std::string> session = open_session(hydrator.log_dir());
        copy["current_session"] = session ? Json(*session) : Json(nullptr);
        copy["time_zone"] = time_zone();
        copy["time_text"] = time_texts(copy);
        return copy;
    }

    // Puts the source's figures into `served`; outside the handle's locks,
    // since the source reads the run's store.
    void read_source(Json& served) {
        std::shared_ptr<const StateSource> current;
        {
            std::lock_guard lock(source_mutex);
            current = source;
        }
        // Both a null pointer and an empty function mean there is no source, and the pushed
        // figures stay.
        if (!current || !*current) return;
        try {
            Json books = (*current)();
            // A throwing source or a result of the wrong kind is caught before the loop touches
            // `served`, so the pushed figures remain whole.
            if (!books.is_object()) throw TypeError("the state source gave no JSON object");
            // Only these keys are taken over; one the source leaves out keeps its pushed value,
            // and other keys it returns are ignored.
            for (const char* key : {"equity", "cash", "positions_value", "positions", "equity_curve"}) {
                if (auto it = books.find(key); it != books.end()) served[key] = std::move(*it);
            }
            // exchange returns the earlier value, so this is logged only on the first success
            // after a failure.
            if (source_failing.exchange(false)) log()->info("Dashboard books read again");
        } catch (const std::exception& e) {
            if (!source_failing.exchange(true)) {
                log()->warn("Dashboard books could not be read, showing the pushed figures: {}", e.what());
            }
        }
    }

    // The registry's newest sessions with the open one marked "current" (and
    // listed first when it has no equity record yet, as in a bar-close run).
    Json sessions() const {
        Json listed = hydrator.load_all_sessions(kSessionsListed);
        const std::optional<std::string> open = open_session(hydrator.log_dir());
        if (!open) return listed;
        for (Json& session : listed) {
            if (session["session_id"] == *open) {
                session["current"] = true;
                return listed;
            }
        }
        // Reached when the open session is not in the list, either because it has no equity record
        // or because the registry's newest entries left it out.
        Json current = hydrator.load_session_data(*open);
        // A null id is the empty state's sign that the session folder is missing, for instance
        // when it vanished after open_session looked.
        if (!current["session_id"].is_string()) return listed;
        current["current"] = true;
        listed.insert(listed.begin(), std::move(current));
        // The list held at most kSessionsListed entries before the insertion, so removing the last
        // one is enough.
        if (listed.size() > static_cast<std::size_t>(kSessionsListed)) listed.erase(listed.end() - 1);
        return listed;
    }

    // Replaces only the keys present in the message and adds no point to equity_history, unlike a
    // cycle report.
    void apply_revaluation(const Json& message) {
        std::lock_guard lock(state_mutex);
        take_new_trades_locked();
        for (const char* key : {"equity", "cash", "positions_value", "positions", "equity_curve"}) {
            if (const auto it = message.find(key); it != message.end()) state[key] = *it;
        }
        if (const auto it = message.find("timestamp"); it != message.end()) state["updated_at"] = *it;
        mark_live_locked();
    }

    void apply_cycle(const Json& report) {
        const Json none;
        // Refers either into `report` or to `none`, both of which outlive its uses below.
        const Json& timestamp = member_or(report, "timestamp", none);
        Json point = Json::object();
        point["timestamp"] = timestamp;
        for (const char* key : {"equity", "cash", "positions_value", "status", "total_fees", "avg_slippage_bps"}) {
            // A figure missing from the report becomes null in the history point, whereas the
            // state itself keeps its earlier value for that key.
            point[key] = member_or(report, key, none);
        }
        Json last_cycle = Json::object();
        last_cycle["timestamp"] = timestamp;
        last_cycle["trades"] = member_or(report, "trades", Json::array());
        last_cycle["batches"] = member_or(report, "batches", Json::array());
        last_cycle["total_fees"] = member_or(report, "total_fees", 0.0);
        last_cycle["avg_slippage_bps"] = member_or(report, "avg_slippage_bps", 0.0);

        const auto status = report.find("status");
        const bool initial = status != report.end() && *status == "running";

        std::lock_guard lock(state_mutex);
        take_new_trades_locked();
        // The "running" report of the initial portfolio sync comes on either
        // road; any other cycle report comes from the polling road.
        if (!initial) polling_run = true;
        for (const char* key :
             {"status", "equity", "cash", "positions_value", "positions", "prices", "metrics", "recent_trades"}) {
            // An absent key leaves the earlier value in place, so a partial report does not blank
            // the page.
            if (const auto it = report.find(key); it != report.end()) state[key] = *it;
        }
        state["last_cycle"] = std::move(last_cycle);
        state["updated_at"] = timestamp;
        Json& history = state["equity_history"];
        if (!history.is_array()) history = Json::array();
        history.push_back(std::move(point));
        // Keeps the newest kEquityHistoryLimit points; a restored history longer than that is cut
        // down by the first report.
        if (history.size() > kEquityHistoryLimit) {
            history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kEquityHistoryLimit));
        }
    }

    // HEAD gets the same answer as GET, body included. Paths are compared as whole strings, and
    // anything unlisted gives 404. No run_mutex is needed here.
    detail::HttpAnswer route(std::string_view method, std::string_view path) {
        if (method != "GET" && method != "HEAD") {
            return {.status = 405, .content_type = "text/plain; charset=utf-8", .body = "Method not allowed\n",
                    .headers = {{"Allow", "GET, HEAD"}}};
        }
        if (path == "/" || path == "/index.html") {
            return {.status = 200, .content_type = "text/html; charset=utf-8", .body = std::string(detail::page_html()),
                    .headers = {{"Content-Security-Policy", std::string(detail::kPagePolicy)}}};
        }
        if (path == "/api/state") {
            return {.status = 200, .content_type = "application/json", .body = core::json::dump_compact(snapshot())};
        }
        if (path == "/api/sessions") {
            // A damaged registry or session file can throw while the list is built. The client
            // gets a fixed message with status 500, and the cause goes only to the log.
            try {
                return {.status = 200, .content_type = "application/json", .body = core::json::dump_compact(sessions())};
            } catch (const std::exception& e) {
                log()->warn("Dashboard sessions could not be read: {}", e.what());
                return {.status = 500, .content_type = "application/json",
                        .body = R"({"error": "sessions could not be read"})"};
            }
        }
        return {.status = 404, .content_type = "text/plain; charset=utf-8", .body = "Not found\n"};
    }

    // The caller must hold run_mutex. With WNOHANG waitpid gives 0 while the child still runs,
    // which keeps it in the list; its pid once reaped, or -1 on an error, removes it.
    void reap_browsers() {
        std::erase_if(browsers, [](pid_t pid) {
            int status = 0;
            return ::waitpid(pid, &status, WNOHANG) != 0;
        });
    }
};

// Handles are made as shared pointers because publisher() calls shared_from_this(), which needs a
// shared owner. Port 0 is accepted; bound_port() therefore asks the server for its port instead of
// returning the option.
std::shared_ptr<DashboardHandle> DashboardHandle::create(DashboardOptions options) {
    if (options.port < 0 || options.port > 65535) {
        throw ValueError("Dashboard port must be within 0..65535, got " + std::to_string(options.port));
    }
    if (core::trim_ascii(options.host).empty()) throw ValueError("Dashboard host must not be empty");
    return std::shared_ptr<DashboardHandle>(new DashboardHandle(std::move(options)));
}

DashboardHandle::DashboardHandle(DashboardOptions options) {
    // The level is read before `options` is moved into Impl.
    const Level level = parse_level(options.log_level);
    impl_ = std::make_unique<Impl>(std::move(options), level);
}

// The server's handler refers to Impl, so the server has to be stopped before impl_ is destroyed.
DashboardHandle::~DashboardHandle() { close(); }

const DashboardOptions& DashboardHandle::options() const noexcept { return impl_->options; }

void DashboardHandle::mark_owned(bool owned) { impl_->owned.store(owned); }
bool DashboardHandle::owned() const { return impl_->owned.load(); }

// Holds run_mutex throughout, so of two concurrent calls only one creates a server. A call on a
// running dashboard returns at once and opens no browser, even with auto_open.
void DashboardHandle::start(bool auto_open) {
    Impl& d = *impl_;
    std::lock_guard lock(d.run_mutex);
    if (d.server) return;
    d.reap_browsers();
    // Comes before the server exists, so the first request already sees the restored state.
    d.restore();
    const Level level = d.level;
    detail::AccessLog access;
    // Levels rise from trace to critical, so access lines are logged only for trace, debug and
    // info; otherwise `access` stays default-constructed.
    if (level <= Level::info) {
        access = [](const std::string& line) { log()->info("{}", line); };
    }
    // Held in a local until everything below has succeeded; if a step throws, d.server stays null
    // and start() can be called again.
    auto server = std::make_unique<detail::HttpServer>(
        d.options.host, d.options.port,
        [&d](std::string_view method, std::string_view path) { return d.route(method, path); }, std::move(access));
    const std::string where = "http://" + bracketed(server->address()) + ":" + std::to_string(server->port()) + "/";
    if (!detail::is_loopback_host(d.options.host)) {
        log()->warn("Dashboard bound to {}, which is not loopback: the page shows the portfolio to the network",
                       d.options.host);
    }
    // Printed whatever the level: the one place a user learns the address.
    utils::logger::log_line("Dashboard running at " + where);
    d.server = std::move(server);
    if (auto_open) {
        // A browser that cannot be opened yields no pid and does not make start() fail.
        if (std::optional<pid_t> pid = open_browser(where)) d.browsers.push_back(*pid);
    }
}

bool DashboardHandle::running() const {
    std::lock_guard lock(impl_->run_mutex);
    return impl_->server != nullptr;
}

// Failures are logged rather than thrown, so a malformed message does not interrupt the code that
// reports it.
void DashboardHandle::publish(const Json& message) {
    try {
        if (!message.is_object()) return;
        const auto type = message.find("type");
        // A message without "type" is a cycle report. One whose "type" is present but is not the
        // text "revaluation", null included, is ignored.
        if (type == message.end()) {
            impl_->apply_cycle(message);
        } else if (type->is_string() && type->get_ref<const std::string&>() == "revaluation") {
            impl_->apply_revaluation(message);
        }
        // Other kinds (intraday points) are not shown.
    } catch (const std::exception& e) {
        log()->warn("Dashboard push ignored: {}", e.what());
    }
}

Publisher DashboardHandle::publisher() {
    // The function owns a share of the handle, so pushing stays valid after other owners let go.
    // While a copy exists the destructor does not run, and only an explicit close() stops the
    // server.
    return [self = shared_from_this()](const Json& message) { self->publish(message); };
}

// An empty function is stored as a null pointer, which removes the source. A call already under
// way finishes on its own copy of the old one.
void DashboardHandle::set_state_source(StateSource source) {
    std::shared_ptr<const StateSource> held =
        source ? std::make_shared<const StateSource>(std::move(source)) : std::shared_ptr<const StateSource>();
    std::lock_guard lock(impl_->source_mutex);
    impl_->source = std::move(held);
    // Cleared so that the first failure of the new source is logged, even if the old one was
    // failing.
    impl_->source_failing = false;
}

// Does the same work as a request to /api/state: it takes in new fills, calls the state source and
// reads the session files.
Json DashboardHandle::state() const { return impl_->snapshot(); }

// The pointer is moved out under the lock, but stop() runs without it, so running() and url() need
// not wait for the shutdown. A second close() finds null and does nothing more to the server, and
// start() may follow. Browser children still running stay listed for a later reaping.
void DashboardHandle::close() {
    Impl& d = *impl_;
    std::unique_ptr<detail::HttpServer> server;
    {
        std::lock_guard lock(d.run_mutex);
        server = std::move(d.server);
        d.reap_browsers();
    }
    if (server) server->stop();
}

// The lock covers the use of the server as well as the test, since close() may move the pointer
// away at any moment. Without a server the answer is 0.
int DashboardHandle::bound_port() const {
    std::lock_guard lock(impl_->run_mutex);
    return impl_->server ? impl_->server->port() : 0;
}

// Empty while no server runs, so callers should test for that before using it as a link.
std::string DashboardHandle::url() const {
    std::lock_guard lock(impl_->run_mutex);
    if (!impl_->server) return {};
    return "http://" + bracketed(impl_->server->address()) + ":" + std::to_string(impl_->server->port()) + "/";
}

}  // namespace norvik::dashboard::runtime
