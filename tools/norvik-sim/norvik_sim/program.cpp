/*
 * Takes a parsed command line to one of two ends: serving a simulator until a stop, or making one
 * HTTP call to a simulator that already runs. Small converters turn the options and the
 * environment into SimServerOptions; serve() then locks the run folder, starts the server, writes
 * the run files and blocks in a StopSource until finish() writes the closing files. The order of
 * serve()'s locals carries meaning, since they are destroyed in reverse and the server's callbacks
 * refer to the log and the tick dump. The control side learns address, certificate and account
 * from ready.json, and the admin token from the environment or its file. run() and run_ctl() turn
 * a std::exception into one line on the error stream and status 1.
 */
#include "norvik_sim/program.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>
#include <utility>

#include <openssl/rand.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/accounts_file.hpp"
#include "norvik_sim/run_folder_lock.hpp"
#include "norvik_sim/sim_server.hpp"
#include "norvik_sim/tick_dump.hpp"
#include "norvik_sim/universe.hpp"

namespace norvik::sim::program {

namespace fs = std::filesystem;
using core::json::Json;

StopSource::~StopSource() = default;

namespace {

// Shared by the blocking and the waiting side, which must agree: a signal waited for but not
// blocked could take its default action and end the process before sigtimedwait collects it.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

// SIG_BLOCK adds to the thread's mask, so signals blocked earlier stay blocked. A stop signal that
// comes during the start stays pending and is picked up by the first SignalStop::wait().
void block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits in slices of 0.2 s and looks at the deadline between them, so a deadline 1.05 s away is
// noticed after about 1.2 s. The signal is tested first: one already pending wins over a deadline
// that has passed. A slice that runs out and a wait that is interrupted both return -1 and go
// round again.
std::string SignalStop::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    const sigset_t set = stop_signals();
    for (;;) {
        timespec slice{0, 200'000'000};
        const int number = sigtimedwait(&set, nullptr, &slice);
        if (number > 0) return "signal " + std::to_string(number);
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return {};
    }
}

// The signal goes to the process, not to a thread, so whichever thread sits in wait() can take it,
// and the reason then reads "signal 15". Where SIGTERM is not blocked, the default action would
// end the process without finish().
void SignalStop::request() { ::kill(::getpid(), SIGTERM); }

// requested_ is not set back, so a request made before the wait ends it at once, and so do later
// waits. With a deadline the predicate is tested once more at the time-out: a request that just
// made it still yields "request".
std::string ManualStop::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (deadline) {
        return changed_.wait_until(lock, *deadline, [&] { return requested_; }) ? "request" : "";
    }
    changed_.wait(lock, [&] { return requested_; });
    return "request";
}

void ManualStop::request() {
    {
        // The inner scope releases the mutex before the notification, so that a woken waiter does
        // not run straight into a held lock. The flag is set under the mutex because wait() tests
        // it there; otherwise a wake-up could fall between its test and its sleep.
        std::lock_guard lock(mutex_);
        requested_ = true;
    }
    changed_.notify_all();
}

namespace {

// Counted in bytes. The error texts of credential_from() and key_pair_from_environment() spell the
// number out, so they must change with it.
constexpr std::size_t kMaxTokenLength = 256;

// The streams and environment of one call, the seams' or the process's.
struct Io {
    // Holds references to the streams, which must outlive this object, but its own copy of the
    // getenv function.
    explicit Io(const Seams& seams)
        : out(seams.out ? *seams.out : std::cout), err(seams.err ? *seams.err : std::cerr), getenv_(seams.getenv) {}

    // The variable's value; none when unset or empty.
    std::optional<std::string> env(const std::string& name) const {
        // A getenv seam replaces the process environment altogether: when it answers none,
        // std::getenv is not asked.
        std::optional<std::string> value;
        if (getenv_) {
            value = getenv_(name);
        } else if (const char* given = std::getenv(name.c_str())) {
            value = std::string(given);
        }
        // An empty variable counts as unset, so NORVIK_SIM_TOKEN="" leads to a generated token and
        // not to the error for a malformed one.
        if (value && value->empty()) value.reset();
        return value;
    }

    std::ostream& out;
    std::ostream& err;

private:
    std::function<std::optional<std::string>(const std::string&)> getenv_;
};

// Admits only characters that need no escaping in a URL. The ranges are spelled out, so the locale
// has no say in what counts as a letter.
bool url_safe(const std::string& token) {
    return !token.empty() && token.size() <= kMaxTokenLength &&
           std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

// Turns 24 random bytes into 48 lower-case hex digits, which url_safe() would accept as well. The
// high half of a byte comes first: 0xa7 gives 10 and 7, thus "a7". Without random bytes it throws
// and the start fails; there is no weaker fallback.
std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("no random bytes for a token");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Writes `secret` to `path` readable by the owner only (0600).
void write_secret(const fs::path& path, const std::string& secret) {
    // O_NOFOLLOW refuses a path whose last component is a symbolic link, so the secret is not
    // written to the link's target.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw OSError("cannot write " + path.string() + ": " + std::strerror(errno));
    // The mode passed to open() counts only for a file it creates; fchmod() also narrows one left
    // by an earlier run, and comes before the first byte of the secret. A write that stores fewer
    // bytes than asked is a failure, not retried. The newline is taken off again by admin_token().
    const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
                    ::write(fd, "\n", 1) == 1;
    // Taken before close(), which may change errno.
    const int failure = ok ? 0 : errno;
    ::close(fd);
    if (!ok) throw OSError("cannot write " + path.string() + ": " + (failure != 0 ? std::strerror(failure) : "short write"));
}

// A credential: given by the environment, or generated here and to be kept
// in a file of the run folder once the simulator listens.
struct Credential {
    std::string value;
    // Decides in serve() whether the value goes into a file; one given by the environment is not
    // written.
    bool generated = false;
};

// A malformed value stops the start and is not quietly replaced by a generated one. The message
// names the variable but leaves its value out, since run() prints the text.
Credential credential_from(const Io& io, const char* env_name) {
    if (const auto given = io.env(env_name)) {
        if (!url_safe(*given)) {
            throw ValueError(std::string(env_name) + " must be 1-256 characters of A-Z, a-z, 0-9, '_' or '-'");
        }
        return {*given, false};
    }
    return {random_token(), true};
}

// The optional key pair NORVIK_SIM_API_KEY + NORVIK_SIM_SECRET_KEY (both or
// neither; never written anywhere).
std::pair<std::string, std::string> key_pair_from_environment(const Io& io) {
    const auto key = io.env("NORVIK_SIM_API_KEY");
    const auto secret = io.env("NORVIK_SIM_SECRET_KEY");
    // Two empty strings stand for "no key pair"; stream_settings_line() tests for just that.
    if (!key && !secret) return {};
    if (!key || !secret) throw ValueError("NORVIK_SIM_API_KEY and NORVIK_SIM_SECRET_KEY go together: set both or neither");
    for (const auto& [name, value] : {std::pair{"NORVIK_SIM_API_KEY", *key}, std::pair{"NORVIK_SIM_SECRET_KEY", *secret}}) {
        if (!url_safe(value)) throw ValueError(std::string(name) + " must be 1-256 characters of A-Z, a-z, 0-9, '_' or '-'");
    }
    return {*key, *secret};
}

// The comma added at the end closes the last item, so no extra step is needed after the loop.
// Spaces are dropped wherever they stand and empty items skipped: "AB, C D,,E" gives AB, CD, E.
// Order and duplicates are kept.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    for (const char c : text + ",") {
        if (c == ',') {
            if (!item.empty()) out.push_back(item);
            item.clear();
        } else if (c != ' ') {
            item += c;
        }
    }
    return out;
}

// Wall time from the system clock, whatever speed the simulated clock runs at.
std::string stamp() {
    return core::DateTime::from_unix_micros(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count())
        .isoformat();
}

void write_json(const fs::path& path, const Json& value) { core::atomic_write_file(path, core::json::dump_indented(value) + "\n"); }

// Returns the whole content. An empty file gives an empty string: the insertion then sets the
// failbit of `text`, which nothing here tests.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw OSError("cannot read " + path.string() + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Goes through a duration of doubles, so a fractional option such as 0.25 reaches the cast
// unrounded.
core::Duration seconds(double value) {
    return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(value));
}

// The fault rules of --fault and of a scenario file (a JSON list of rule
// objects or texts).
std::vector<FaultRule> fault_rules_of(const Options& o) {
    // Rules from the command line come before those of the scenario file, each group in its given
    // order. serve() calls this before it creates the server, so a rule that throws ends the start
    // with no port bound.
    std::vector<FaultRule> rules;
    for (const std::string& text : o.faults) rules.push_back(parse_fault(text));
    if (o.scenario.empty()) return rules;
    const Json list = core::json::parse(read_file(o.scenario));
    if (!list.is_array()) throw ValueError("the scenario " + o.scenario + " must be a JSON list of rules");
    for (const Json& item : list) rules.push_back(fault_from_json(item));
    return rules;
}

// Precondition: the clock, load and market texts are ones their parsers accept, because the
// results are dereferenced without a test. Options left empty keep the defaults of MarketOptions.
MarketOptions market_options(const Options& o) {
    MarketOptions market;
    market.symbols = o.symbols.empty() ? std::vector<std::string>{} : split_list(o.symbols);
    if (!o.universe.empty()) market.universe = parse_universe(core::json::parse(read_file(o.universe)));
    market.seed = o.seed;
    // An explicit --clock wins. Without one, a speed above 1 or a load of whatever size selects
    // the compressed clock: speed 60 gives compressed, speed 1 without a load gives real.
    market.clock = o.clock.empty() ? (o.speed > 1.0 || !o.load.empty() ? ClockMode::compressed : ClockMode::real)
                                   : *parse_clock_mode(o.clock);
    // "max" travels as 0.0 and "250" as 250.0. With no load given, market.load is left untouched,
    // so unset and "max" stay distinct here.
    if (!o.load.empty()) market.load = o.load == "max" ? 0.0 : *core::parse_decimal(o.load);
    market.speed = o.speed;
    market.tick_interval = seconds(o.tick_interval);
    if (!o.start.empty()) market.start = core::DateTime::from_iso(o.start).to_utc();
    market.mode = *parse_market_mode(o.market);
    market.oracle_interval = o.oracle_interval;
    // The option is in minutes: 15 becomes 900 seconds.
    market.data_delay = seconds(o.data_delay_min * 60.0);
    market.closed_gap = seconds(o.closed_gap_sec);
    return market;
}

// Reads the key pair from the environment too, so half a pair throws here, before the server
// exists. The auth and style texts must be ones their parsers accept, as in market_options().
StreamOptions stream_options(const Options& o, const Io& io) {
    StreamOptions stream;
    stream.app_ping = seconds(o.app_ping);
    stream.strict_pong = o.strict_pong;
    // A text other than "on" switches them off.
    stream.klines = o.klines == "on";
    stream.auth = *parse_stream_auth(o.stream_auth);
    stream.style = *parse_stream_style(o.style);
    stream.pulse_interval = seconds(o.pulse_interval);
    stream.enforce_limits = o.enforce_limits;
    std::tie(stream.api_key, stream.secret_key) = key_pair_from_environment(io);
    return stream;
}

// sim.log, and the request counts by method, path and status that go into
// summary.json. Shared with the server's thread.
class RunLog {
public:
    // A line is written when its level reaches the threshold: "warning" gives 2, which drops info
    // lines (1) and keeps warnings (2). A text that is none of the three named here gives 3,
    // errors only.
    RunLog(fs::path path, const std::string& level)
        : path_(std::move(path)), threshold_(level == "debug" ? 0 : level == "info" ? 1 : level == "warning" ? 2 : 3) {}

    // Levels: 0 debug, 1 info, 2 warning, 3 error.
    void line(int level, const std::string& text) const {
        if (level >= threshold_) core::append_line(path_, stamp() + " " + text);
    }
    void info(const std::string& text) const { line(1, text); }

    // One access line: logged and counted without its query.
    void access(const std::string& text) {
        // The text goes to the log as it came; the steps below cut the query out of the counting
        // key only. Counting does not depend on the log level, so summary.json has the figures
        // even when sim.log lacks the lines.
        info(text);
        const std::size_t space = text.find(' ');
        const std::size_t query = text.find('?', space);
        const std::size_t last = text.rfind(' ');
        // "GET /quotes?symbol=AB 200" has its '?' at 11 and its last space at 21, which gives the
        // key "GET /quotes 200". Without a query find() returns npos and min() picks the last
        // space. The text must hold a space, since substr() throws for npos.
        const std::string key = text.substr(0, std::min(query, last)) + text.substr(last);
        std::lock_guard lock(mutex_);
        ++counts_[key];
    }

    // Copies the counts under the lock, so the result is a snapshot; a request logged later is not
    // in it.
    Json counts() const {
        Json routes = Json::object();
        std::lock_guard lock(mutex_);
        for (const auto& [key, n] : counts_) routes[key] = n;
        return routes;
    }

private:
    fs::path path_;
    int threshold_;
    // Guards counts_ alone; path_ and threshold_ do not change after construction. Mutable because
    // counts() is const.
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t> counts_;
};

// The credentials of a run, held in memory until the port is bound.
struct Credentials {
    Credential token;
    Credential admin;
};

// The callbacks keep references to `log` and `stop`, so both must outlive the server built from
// the result. serve() declares its log before the server, and the stop source belongs to its
// caller.
SimServerOptions server_options(const Options& o, const Io& io, const Credentials& credentials, RunLog& log,
                                StopSource& stop) {
    SimServerOptions options;
    options.host = o.host;
    // The cast keeps the low 16 bits, so the range must have been checked before.
    options.port = static_cast<std::uint16_t>(o.port);
    options.max_connections = o.max_connections;
    options.backend.token = credentials.token.value;
    options.admin_token = credentials.admin.value;
    options.stream = stream_options(o, io);
    // One --seed feeds the faults here and the market in market_options(), so a run is repeated
    // with a single number.
    options.fault_seed = o.seed;
    // POST /_sim/shutdown stops the run as a stop signal would.
    options.on_shutdown = [&stop] { stop.request(); };
    options.backend.initial_cash = o.initial_cash;
    if (!o.accounts.empty()) {
        // Wrapped only to put the file's name in front of the message; exceptions not derived from
        // Error pass through as they are.
        try {
            options.backend.accounts = parse_accounts(core::json::parse(read_file(o.accounts)), o.initial_cash);
        } catch (const Error& error) {
            throw ValueError("the accounts file " + o.accounts + ": " + error.what());
        }
    }
    options.backend.commission_rate = o.fill_commission_pct;
    options.record_requests = false;
    options.access_log = [&log](const std::string& line) { log.access(line); };
    // Level 2, so refusals still show when the log level is "warning" and the access lines do not.
    options.refusal_log = [&log](const std::string& line) { log.line(2, "warning: " + line); };
    options.market = market_options(o);
    options.terminal_prefix = o.terminal_prefix;
    if (o.terminal_port) options.terminal_port = static_cast<std::uint16_t>(*o.terminal_port);
    options.terminal.history_days = o.history_days;
    options.terminal.rate_limit_per_minute = o.terminal_rate_limit;
    // Made absolute because ready.json passes the certificate's path on, and ctl may run in
    // another working directory.
    if (!o.tls_cert.empty()) options.tls = TlsFiles{fs::absolute(o.tls_cert), fs::absolute(o.tls_key)};
    return options;
}

// The files a start writes into the run folder: removed again, with the
// folder when the start made it, unless the start completes.
class StartFiles {
public:
    StartFiles(fs::path dir, bool made_dir) : dir_(std::move(dir)), made_dir_(made_dir) {}
    // A copy would delete the files a second time, or while the original has already been told to
    // keep them.
    StartFiles(const StartFiles&) = delete;
    StartFiles& operator=(const StartFiles&) = delete;
    // Runs during the unwinding of a failed start, so errors go to `ignored`: an exception leaving
    // a destructor would end the process. Files go first, since the folder can be removed only
    // once empty. A folder that still holds something else stays, as does one that was there
    // before the start.
    ~StartFiles() {
        if (kept_) return;
        std::error_code ignored;
        for (const fs::path& path : written_) fs::remove(path, ignored);
        if (made_dir_ && fs::is_empty(dir_, ignored)) fs::remove(dir_, ignored);
    }

    // Records `name` as written by this start; its path.
    fs::path add(const std::string& name) {
        // Recorded before the caller writes, so a file left half written by an exception is
        // removed too. A path that was never created does no harm: remove() does not treat it as
        // an error.
        written_.push_back(dir_ / name);
        return written_.back();
    }
    void keep() { kept_ = true; }

private:
    fs::path dir_;
    bool made_dir_;
    std::vector<fs::path> written_;
    bool kept_ = false;
};

// settings.json, sim.env and ready.json (last: its presence says the rest
// is there); ready.json as written.
Json write_run_files(SimServer& server, const SimServerOptions& options, const Options& o, const fs::path& dir,
                     StartFiles& files) {
    // The URLs and the port come from the server and not from the options, so the files name what
    // was really bound. `dir` is absolute, which keeps the paths written below valid from other
    // working directories.
    const std::string url = server.url();
    const std::string ws = server.ws_url();
    const std::string account = options.backend.account_id;
    // The main account comes first, then the extra ones in the order of the accounts file's parsed
    // list.
    Json account_ids = Json::array({account});
    for (const AccountOptions& extra : options.backend.accounts) account_ids.push_back(extra.account_id);
    // The paper and the live base are the same address, so a client set to either one reaches this
    // simulator.
    write_json(files.add("settings.json"), Json{{"backend_url", url},
                                                {"backend_ws_base_paper", ws},
                                                {"backend_ws_base_live", ws},
                                                {"paper_account_id", account},
                                                {"timezone", "Asia/Karachi"},
                                                {"alignment_minutes", 15}});
    core::atomic_write_file(files.add("sim.env"), "export NORVIK_SETTINGS=" + (dir / "settings.json").string() +
                                                      "\nexport PSX_TERMINAL_BASE_URL=" + server.terminal_url() +
                                                      "\nexport ARDENT_CACHE_DB=" + (dir / "client-cache.db").string() + "\n");
    Json ready{{"pid", static_cast<long>(::getpid())},
               {"port", server.port()},
               {"backend_url", url},
               {"ws_base", ws},
               {"terminal_base_url", server.terminal_url()},
               {"account_id", account},
               {"accounts", account_ids},
               {"clock", to_string(options.market->clock)},
               {"speed", o.speed},
               {"sim_start", server.market()->now().isoformat()},
               {"settings", (dir / "settings.json").string()},
               {"env", (dir / "sim.env").string()}};
    // The public certificate a client is to trust (ctl does).
    if (options.tls) ready["tls_cert"] = options.tls->cert.string();
    write_json(files.add("ready.json"), ready);
    return ready;
}

// Mentions that a key pair is set but not the keys. serve() logs it at level 0, so it appears only
// with "debug".
std::string stream_settings_line(const Options& o, const SimServerOptions& options) {
    return "stream: style " + o.style + ", klines " + o.klines + ", app ping " + std::to_string(o.app_ping) + " s" +
           (o.strict_pong ? " (strict)" : "") + ", auth " + o.stream_auth +
           (options.stream.api_key.empty() ? "" : " (key pair set)") + "; data delay " + std::to_string(o.data_delay_min) +
           " min, closed gap " + std::to_string(o.closed_gap_sec) + " s";
}

// Starts from the market's own summary and adds keys to that object, so a key of the same name
// would be replaced. finish() halts the market first; otherwise the figures could move while they
// are collected.
Json summary_of(SimServer& server, const RunLog& log, const std::string& started_wall, const std::string& started_sim) {
    Backend& backend = server.backend();
    Json by_status = Json::object();
    for (const Json& order : backend.orders()) {
        // Orders are tallied by their status text, a missing one under "UNKNOWN". A first sight
        // starts from 0: FILLED, REJECTED, FILLED gives FILLED 2 and REJECTED 1.
        const std::string status = order.value("status", "UNKNOWN");
        by_status[status] = by_status.value(status, 0) + 1;
    }
    Json summary = server.market()->summary();
    summary["wall_start"] = started_wall;
    summary["wall_end"] = stamp();
    summary["sim_start"] = started_sim;
    const PongCounts pongs = server.pong_counts();
    summary["connections"] = Json{{"market", server.connection_count(Socket::market)},
                                  {"account", server.connection_count(Socket::account)},
                                  {"slow_consumers", server.slow_consumers()}};
    summary["pongs"] = Json{{"pings", pongs.pings}, {"answered", pongs.answered}, {"missed", pongs.missed},
                            {"closed_for_missing", pongs.closed}};
    summary["http"] = log.counts();
    summary["orders_by_status"] = std::move(by_status);
    summary["executions"] = backend.executions().size();
    summary["faults"] = server.rules().list();
    summary["telemetry"] = Json{{"cycle_reports", backend.received("cycle-reports").size()},
                                {"intraday", backend.received("intraday").size()},
                                {"logs", backend.received("logs").size()},
                                {"trades_reported", backend.trades_reported()}};
    return summary;
}

// `ticks` is null in a run without a tick dump. The texts use level 2, so they reach sim.log at
// the level "warning" as well.
void log_stop_warnings(SimServer& server, const RunLog& log, const TickDump* ticks) {
    const PongCounts pongs = server.pong_counts();
    if (pongs.missed > 0) {
        log.line(2, "warning: " + std::to_string(pongs.missed) + " application pings went unanswered (" +
                        std::to_string(pongs.closed) + " connections closed for it)");
    }
    if (server.slow_consumers() > 0) {
        log.line(2, "warning: " + std::to_string(server.slow_consumers()) + " slow consumers were disconnected");
    }
    if (ticks && ticks->dropped() > 0) {
        log.line(2, "warning: ticks.csv reached its size bound; " + std::to_string(ticks->dropped()) + " prints left out");
    }
}

// The stop: streams closed, the market halted (no print after the summary
// is taken: the summary, its oracle bars and ticks.csv hold the same
// prints), summary.json and ledger.json written.
void finish(SimServer& server, const RunLog& log, const fs::path& dir, TickDump* ticks, const std::string& started_wall,
            const std::string& started_sim) {
    // Sent before the close so that clients learn the reason; 1001 is the WebSocket code for an
    // endpoint that is going away.
    server.send(Socket::market, R"({"type":"error","message":"server shutting down"})");
    server.close(Socket::market, 1001);
    server.close(Socket::account, 1001);
    server.halt_market();
    Json summary = summary_of(server, log, started_wall, started_sim);
    if (ticks) {
        // Detached before the flush, so the row and drop counts put into the summary match what
        // was flushed.
        server.market()->set_print_sink(nullptr);  // no print reaches it from here on
        ticks->flush();
        summary["ticks_csv"] = Json{{"rows", ticks->rows()}, {"dropped", ticks->dropped()}};
    }
    write_json(dir / "summary.json", summary);
    log_stop_warnings(server, log, ticks);
    write_json(dir / "ledger.json", server.backend().ledger());
    // Comes last because the summary and the ledger are read from the server. An exception from
    // one of the writes above skips the rest, and run() then returns 1.
    server.stop();
    log.info("stopped");
}

// The run after the checks of the options: see run().
int serve(const Options& o, const Io& io, StopSource& stop) {
    const fs::path dir = fs::absolute(o.run_dir);
    // Asked before create_directories(), after which the answer would be true in either case. It
    // tells StartFiles whether the folder may be removed again.
    const bool made_dir = !fs::exists(dir);
    fs::create_directories(dir);
    StartFiles files(dir, made_dir);
    // Taken before anything is written into the folder, sim.log included.
    // Declared after `files`, so that a failed start removes the lock file
    // before it looks whether a folder it made is empty, and before every
    // writer of the folder, so that it outlives them all.
    FolderHolder holder;
    std::optional<RunFolderLock> lock = RunFolderLock::acquire(dir, holder);
    if (!lock) {
        io.err << run_folder_in_use_message(o.run_dir, holder) << "\n";
        io.err.flush();
        return 1;
    }
    RunLog log(dir / "sim.log", o.log_level);
    // The credentials, options and rules are worked out before the server is constructed, so a bad
    // value fails the start without a port having been opened.
    const Credentials credentials{credential_from(io, "NORVIK_SIM_TOKEN"), credential_from(io, "NORVIK_SIM_ADMIN_TOKEN")};
    SimServerOptions options = server_options(o, io, credentials, log, stop);
    std::vector<FaultRule> rules = fault_rules_of(o);

    // Declared before the server, so that it outlives the server's loop; its
    // sink is handed with the market's options, so that it sees the prints
    // of the first steps too (the market steps from the server's start on).
    std::unique_ptr<TickDump> ticks;
    if (o.dump_ticks && options.market) {
        ticks = std::make_unique<TickDump>(files.add("ticks.csv"));
        // The sink holds a plain pointer while `ticks` keeps the ownership; finish() takes the
        // sink away before the dump is destroyed.
        options.market->print_sink = [dump = ticks.get()](const Print& print) { dump->add(print); };
    }
    SimServer server(options);  // listens from here on
    // From here on, a second start on this folder can name the port in its refusal.
    lock->set_port(server.port());
    // A reused run folder carries its ledger over (orders, executions, cash).
    if (!o.fresh_ledger && fs::exists(dir / "ledger.json")) {
        server.backend().restore(core::json::parse(read_file(dir / "ledger.json")));
        log.info("ledger.json taken over: " + std::to_string(server.backend().orders().size()) + " orders");
    }
    // Done before ready.json is written, as are the ledger and the token files, so a client that
    // waits for that file finds the rules in force and its token in place. The rules are moved out
    // and `rules` is not used again.
    for (FaultRule& rule : rules) server.add_rule(std::move(rule));
    if (credentials.token.generated) write_secret(files.add("token"), credentials.token.value);
    if (credentials.admin.generated) write_secret(files.add("admin-token"), credentials.admin.value);
    const std::string started_wall = stamp();
    const Json ready = write_run_files(server, options, o, dir, files);
    // From here on an exception leaves the files in place, because the start has completed.
    files.keep();
    log.info("listening on " + server.url() + " (clock " + ready["clock"].get<std::string>() + ", market " + o.market + ")");
    log.line(0, stream_settings_line(o, options));
    io.out << "norvik-sim listening on " << server.url() << ", run folder " << dir.string() << "\n";
    // Flushed at once, so a parent process that reads the line through a pipe gets it while the
    // simulator runs.
    io.out.flush();

    // Measured on the steady clock, so neither a change of the system time nor --speed shifts the
    // end: a duration of 1.5 stops after about 1.5 real seconds. Zero means no deadline, and the
    // run waits for a stop request.
    const auto deadline = o.duration > 0 ? std::optional(std::chrono::steady_clock::now() +
                                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                             std::chrono::duration<double>(o.duration)))
                                         : std::nullopt;
    const std::string reason = stop.wait(deadline);
    log.info(reason.empty() ? "stopping after --duration" : "stopping on " + reason);
    finish(server, log, dir, ticks.get(), started_wall, ready["sim_start"].get<std::string>());
    return 0;
}

// The body of one ctl call: method, path and body.
struct CtlCall {
    // The defaults fit the verbs that change something; ctl_call() sets a method only for reads
    // and for clearing faults.
    core::http::Method method = core::http::Method::Post;
    std::string path;
    Json body = Json::object();
};

// std::stod() accepts a number followed by other text, so the used length is compared: "12x" uses
// 2 of 3 characters and is refused, "1e3" gives 1000. Infinity and NaN parse but fail isfinite().
// Its own exceptions for empty or too large input are swallowed, so that all cases end in the same
// message.
double number_of(const std::string& text) {
    std::size_t used = 0;
    try {
        const double value = std::stod(text, &used);
        if (used == text.size() && std::isfinite(value)) return value;
    } catch (const std::exception&) {
    }
    throw ValueError("not a number: " + text);
}

// The call of a verb; none for an unknown verb or wrong arguments.
std::optional<CtlCall> ctl_call(const std::vector<std::string>& args, const Json& ready) {
    // Whether a call comes back depends on `args` alone; `ready` only supplies the default account
    // of "cash". ctl() relies on this when it calls twice. A malformed number is not reported as
    // none: number_of() throws, which ends in status 1 instead of the usage text.
    if (args.empty()) return std::nullopt;
    const std::string& verb = args[0];
    const std::size_t n = args.size();
    CtlCall call;
    if (verb == "state" || verb == "faults") {
        call.method = core::http::Method::Get;
        call.path = "/_sim/" + verb;
    } else if (verb == "fault" && n >= 3 && args[1] == "add") {
        std::string rule;
        // Joins the remaining words with single spaces, so a rule may be typed quoted as one
        // argument or unquoted as several.
        for (std::size_t i = 2; i < n; ++i) rule += (i > 2 ? " " : "") + args[i];
        call.path = "/_sim/faults";
        call.body["rule"] = rule;
    } else if (verb == "fault" && n >= 2 && args[1] == "clear") {
        call.method = core::http::Method::Delete;
        call.path = n > 2 ? "/_sim/faults/" + args[2] : "/_sim/faults";
    } else if (verb == "clock" && n >= 2) {
        call.path = "/_sim/clock";
        // Only "speed" followed by one value sets a speed. Other words go out as an action for the
        // server to judge: "clock advance 60" sends action "advance" with seconds 60.
        if (args[1] == "speed" && n == 3) {
            call.body["speed"] = number_of(args[2]);
        } else {
            call.body["action"] = args[1];
            if (args[1] == "advance" && n == 3) call.body["seconds"] = number_of(args[2]);
            if (args[1] == "step" && n == 3) call.body["n"] = number_of(args[2]);
        }
    } else if (verb == "market" && n == 2) {
        call.path = "/_sim/market";
        call.body["mode"] = args[1];
    } else if (verb == "cash" && (n == 3 || n == 4) && (args[1] == "set" || args[1] == "delta")) {
        // In ctl()'s first pass `ready` is empty and the fixed name fills in; that path is thrown
        // away. The second pass takes the account from ready.json.
        const std::string account = n == 4 ? args[3] : ready.value("account_id", std::string("SIM-PAPER-1"));
        call.path = "/_sim/accounts/" + core::http::encode_path_segment(account) + "/cash";
        call.body[args[1]] = number_of(args[2]);
    } else if (verb == "send" && (n == 2 || n == 3)) {
        call.path = "/_sim/ws/market/send";
        call.body["frame"] = args[1];
        if (n == 3) call.body["conn"] = number_of(args[2]);
    } else if (verb == "shutdown") {
        call.path = "/_sim/shutdown";
    } else {
        return std::nullopt;
    }
    return call;
}

// The environment comes first, as in credential_from(): a simulator started with this variable
// writes no admin-token file, so the caller needs the same variable. From the file, the line end
// added by write_secret() is stripped.
std::string admin_token(const Io& io, const fs::path& dir) {
    if (const auto given = io.env("NORVIK_SIM_ADMIN_TOKEN")) return *given;
    std::string admin = read_file(dir / "admin-token");
    while (!admin.empty() && (admin.back() == '\n' || admin.back() == '\r' || admin.back() == ' ')) admin.pop_back();
    return admin;
}

int ctl(const fs::path& dir, const std::vector<std::string>& args, const Io& io) {
    namespace http = core::http;
    // A trial pass with an empty object checks the arguments before the run folder is read, so a
    // wrong verb gets the usage text and status 2 even when no simulator has run there.
    if (!ctl_call(args, Json::object())) {
        io.err << "usage: norvik-sim ctl [--run-dir DIR] VERB [ARGS...]\n" << ctl_verbs() << "\n";
        io.err.flush();
        return 2;
    }
    const Json ready = core::json::parse(read_file(dir / "ready.json"));
    const std::optional<CtlCall> call = ctl_call(args, ready);
    http::ClientOptions client_options;
    if (ready.contains("tls_cert")) client_options.ca_file = fs::path(ready.at("tls_cert").get<std::string>());
    http::Request request;
    request.method = call->method;
    request.url = ready.at("backend_url").get<std::string>() + call->path;
    request.headers.set("X-Sim-Admin", admin_token(io, dir));
    // Only a POST carries a body; reading state or faults and clearing faults say all they need in
    // the path.
    if (request.method == http::Method::Post) {
        request.headers.set("Content-Type", "application/json");
        request.body = core::json::dump_compact(call->body);
    }
    const http::Response response = http::Client(client_options).request(request);
    // Printed for a refused call too, since the answer holds the reason; the exit status tells the
    // two apart.
    io.out << response.body << "\n";
    io.out.flush();
    return response.ok() ? 0 : 1;
}

}  // namespace

// When an exception arrives here, serve()'s locals are already gone: the server is destroyed, a
// failed start's files are removed and the folder lock is released before the message is printed.
// The stop source lives outside the try block and so outlasts the callbacks that refer to it.
int run(const Options& options, const Seams& seams) {
    const Io io(seams);
    SignalStop signals;
    StopSource& stop = seams.stop ? *seams.stop : static_cast<StopSource&>(signals);
    try {
        return serve(options, io, stop);
    } catch (const std::exception& error) {
        io.err << kProgram << ": " << error.what() << "\n";
        io.err.flush();
        return 1;
    }
}

// Differs from run() in the "ctl" of its message, which shows that the call failed and not a
// start.
int run_ctl(const fs::path& dir, const std::vector<std::string>& args, const Seams& seams) {
    const Io io(seams);
    try {
        return ctl(dir, args, io);
    } catch (const std::exception& error) {
        io.err << kProgram << " ctl: " << error.what() << "\n";
        io.err.flush();
        return 1;
    }
}

// A set exit status, from a help text or an option error, ends the program before a folder is
// touched. The stop signals are not blocked here: the caller does that first, as SignalStop
// requires.
int main(const std::vector<std::string>& args, const Seams& seams) {
    const Io io(seams);
    const Parsed parsed = parse(args, io.out, io.err);
    if (parsed.exit_status) return *parsed.exit_status;
    if (parsed.options.ctl) return run_ctl(parsed.options.ctl_run_dir, parsed.options.ctl_args, seams);
    return run(parsed.options, seams);
}

}  // namespace norvik::sim::program
