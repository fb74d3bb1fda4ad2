// norvik-sim: the local backend and market simulator on one loopback port
// (plain, or TLS only with --tls-cert and --tls-key).
// Writes ready.json, settings.json and sim.env into its run folder once it
// listens, an access log to sim.log (query values redacted), and
// summary.json and ledger.json when it stops (SIGINT, SIGTERM or
// --duration). Started again on the same run folder, it takes its
// ledger.json over (orders, executions, cash of every account), unless
// --fresh-ledger. --accounts adds paper accounts with tokens of their own.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <openssl/rand.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/accounts_file.hpp"
#include "norvik_sim/sim_server.hpp"
#include "norvik_sim/tick_dump.hpp"
#include "norvik_sim/universe.hpp"

namespace fs = std::filesystem;
using norvik::core::json::Json;
namespace sim = norvik::sim;

namespace {

constexpr std::size_t kMaxTokenLength = 256;

bool url_safe(const std::string& token) {
    return !token.empty() && token.size() <= kMaxTokenLength &&
           std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw norvik::RuntimeError("no random bytes for a token");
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw norvik::OSError("cannot write " + path.string() + ": " + std::strerror(errno));
    const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
                    ::write(fd, "\n", 1) == 1;
    const int failure = ok ? 0 : errno;
    ::close(fd);
    if (!ok) throw norvik::OSError("cannot write " + path.string() + ": " + (failure != 0 ? std::strerror(failure) : "short write"));
}

// The token from `env_name`, else a fresh one kept in `file` (0600).
std::string token_from(const char* env_name, const fs::path& file) {
    if (const char* given = std::getenv(env_name); given && *given) {
        if (!url_safe(given)) {
            throw norvik::ValueError(std::string(env_name) + " must be 1-256 characters of A-Z, a-z, 0-9, '_' or '-'");
        }
        return given;
    }
    const std::string token = random_token();
    write_secret(file, token);
    return token;
}

// The optional key pair NORVIK_SIM_API_KEY + NORVIK_SIM_SECRET_KEY (both or
// neither; never written anywhere).
std::pair<std::string, std::string> key_pair_from_environment() {
    const char* key = std::getenv("NORVIK_SIM_API_KEY");
    const char* secret = std::getenv("NORVIK_SIM_SECRET_KEY");
    const bool has_key = key && *key;
    const bool has_secret = secret && *secret;
    if (!has_key && !has_secret) return {};
    if (!has_key || !has_secret) throw norvik::ValueError("NORVIK_SIM_API_KEY and NORVIK_SIM_SECRET_KEY go together: set both or neither");
    for (const auto& [name, value] : {std::pair{"NORVIK_SIM_API_KEY", key}, std::pair{"NORVIK_SIM_SECRET_KEY", secret}}) {
        if (!url_safe(value)) throw norvik::ValueError(std::string(name) + " must be 1-256 characters of A-Z, a-z, 0-9, '_' or '-'");
    }
    return {key, secret};
}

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

std::string stamp() { return norvik::core::DateTime::from_unix_micros(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count()).isoformat(); }

void write_json(const fs::path& path, const Json& value) {
    norvik::core::atomic_write_file(path, norvik::core::json::dump_indented(value) + "\n");
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw norvik::OSError("cannot read " + path.string() + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fault rules of a scenario file: a JSON list of rule objects or texts.
std::vector<sim::FaultRule> scenario_rules(const fs::path& path) {
    const Json list = norvik::core::json::parse(read_file(path));
    if (!list.is_array()) throw norvik::ValueError("the scenario " + path.string() + " must be a JSON list of rules");
    std::vector<sim::FaultRule> rules;
    for (const Json& item : list) rules.push_back(sim::fault_from_json(item));
    return rules;
}

// `norvik-sim ctl`: one call of the control API of the simulator whose run
// folder is `dir`. Prints the answer; 0 on success, 1 otherwise. A TLS
// simulator's certificate (ready.json's "tls_cert") is trusted.
int run_ctl(const fs::path& dir, const std::vector<std::string>& args) {
    namespace http = norvik::core::http;
    const Json ready = norvik::core::json::parse(read_file(dir / "ready.json"));
    const std::string base = ready.at("backend_url").get<std::string>();
    http::ClientOptions client_options;
    if (ready.contains("tls_cert")) client_options.ca_file = fs::path(ready.at("tls_cert").get<std::string>());
    std::string admin;
    if (const char* given = std::getenv("NORVIK_SIM_ADMIN_TOKEN"); given && *given) {
        admin = given;
    } else {
        admin = read_file(dir / "admin-token");
        while (!admin.empty() && (admin.back() == '\n' || admin.back() == '\r' || admin.back() == ' ')) admin.pop_back();
    }
    const auto usage = [] {
        norvik::utils::logger::log_line(
            "usage: norvik-sim ctl --run-dir DIR state | faults | fault add RULE... | fault clear [ID] | "
            "clock pause|resume|advance SEC|step N|speed S | market open|closed|calendar | cash set|delta AMOUNT [ACCOUNT] | "
            "send FRAME [CONN] | shutdown");
        return 2;
    };
    const auto number = [](const std::string& text) {
        try {
            std::size_t used = 0;
            const double value = std::stod(text, &used);
            if (used == text.size() && std::isfinite(value)) return value;
        } catch (const std::exception&) {
        }
        throw norvik::ValueError("not a number: " + text);
    };
    if (args.empty()) return usage();
    const std::string& verb = args[0];
    http::Request request;
    request.method = http::Method::Post;
    Json body = Json::object();
    std::string path;
    if (verb == "state" || verb == "faults") {
        request.method = http::Method::Get;
        path = "/_sim/" + verb;
    } else if (verb == "fault" && args.size() >= 3 && args[1] == "add") {
        std::string rule;
        for (std::size_t i = 2; i < args.size(); ++i) rule += (i > 2 ? " " : "") + args[i];
        path = "/_sim/faults";
        body["rule"] = rule;
    } else if (verb == "fault" && args.size() >= 2 && args[1] == "clear") {
        request.method = http::Method::Delete;
        path = args.size() > 2 ? "/_sim/faults/" + args[2] : "/_sim/faults";
    } else if (verb == "clock" && args.size() >= 2) {
        path = "/_sim/clock";
        if (args[1] == "speed" && args.size() == 3) {
            body["speed"] = number(args[2]);
        } else {
            body["action"] = args[1];
            if (args[1] == "advance" && args.size() == 3) body["seconds"] = number(args[2]);
            if (args[1] == "step" && args.size() == 3) body["n"] = number(args[2]);
        }
    } else if (verb == "market" && args.size() == 2) {
        path = "/_sim/market";
        body["mode"] = args[1];
    } else if (verb == "cash" && (args.size() == 3 || args.size() == 4) && (args[1] == "set" || args[1] == "delta")) {
        const std::string account = args.size() == 4 ? args[3] : ready.value("account_id", std::string("SIM-PAPER-1"));
        path = "/_sim/accounts/" + norvik::core::http::encode_path_segment(account) + "/cash";
        body[args[1]] = number(args[2]);
    } else if (verb == "send" && (args.size() == 2 || args.size() == 3)) {
        path = "/_sim/ws/market/send";
        body["frame"] = args[1];
        if (args.size() == 3) body["conn"] = number(args[2]);
    } else if (verb == "shutdown") {
        path = "/_sim/shutdown";
    } else {
        return usage();
    }
    request.url = base + path;
    request.headers.set("X-Sim-Admin", admin);
    if (request.method == http::Method::Post) {
        request.headers.set("Content-Type", "application/json");
        request.body = norvik::core::json::dump_compact(body);
    }
    const http::Response response = http::Client(client_options).request(request);
    norvik::utils::logger::print_line(response.body);
    return response.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // SIGINT and SIGTERM are taken by the main thread only (sigtimedwait).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    CLI::App app{"norvik-sim: the local backend and market simulator"};
    std::string host = "127.0.0.1";
    int port = 0;
    std::string run_dir = "run/sim";
    double duration = 0.0;
    std::string clock_text;
    double speed = 1.0;
    std::string start_text;
    std::string market_text = "calendar";
    std::string symbols_text;
    std::uint64_t seed = 1;
    double tick_interval = 1.0;
    double initial_cash = 1'000'000.0;
    double commission = 0.0015;
    int oracle_interval = 15;
    std::size_t max_connections = 64;
    std::string terminal_prefix = "/psx";
    int history_days = 120;
    int terminal_rate_limit = 0;
    app.add_option("--host", host, "127.0.0.1 or ::1")->check(CLI::IsMember({"127.0.0.1", "::1"}));
    app.add_option("--port", port, "0: a free port")->check(CLI::Range(0, 65535));
    app.add_option("--run-dir", run_dir, "run folder");
    app.add_option("--duration", duration, "exit after this many seconds")->check(CLI::NonNegativeNumber);
    app.add_option("--clock", clock_text, "real, compressed or manual")->check(CLI::IsMember({"real", "compressed", "manual"}));
    app.add_option("--speed", speed, "sim seconds per real second")->check(CLI::Range(1.0, 3600.0));
    app.add_option("--start", start_text, "sim start (ISO 8601)");
    app.add_option("--market", market_text, "calendar, open or closed")->check(CLI::IsMember({"calendar", "open", "closed"}));
    app.add_option("--symbols", symbols_text, "streamed symbols, comma separated");
    app.add_option("--seed", seed, "market model seed");
    app.add_option("--tick-interval", tick_interval, "real seconds between stream steps")->check(CLI::Range(0.01, 60.0));
    app.add_option("--initial-cash", initial_cash, "cash of the paper account")->check(CLI::NonNegativeNumber);
    app.add_option("--fill-commission-pct", commission, "commission as a fraction of the notional")->check(CLI::Range(0.0, 1.0));
    app.add_option("--oracle-interval", oracle_interval, "bar minutes of the oracle bars")->check(CLI::Range(1, 60));
    app.add_option("--max-connections", max_connections, "concurrent connections")->check(CLI::Range(1, 4096));
    app.add_option("--terminal-prefix", terminal_prefix, "path prefix of the PSX Terminal API")
        ->check([](const std::string& p) { return p.size() > 1 && p[0] == '/' && p.back() != '/' ? "" : "a path such as /psx"; });
    app.add_option("--history-days", history_days, "trading days of candle history")->check(CLI::Range(0, 1000));
    app.add_option("--terminal-rate-limit", terminal_rate_limit, "PSX Terminal requests per minute per client (0: no limit)")
        ->check(CLI::NonNegativeNumber);
    std::string load_text;
    app.add_option("--load", load_text,
                   "throughput mode for client benchmarks: every symbol prints at every step, and steps run "
                   "unpaced to carry this many ticks per second (\"max\": as fast as the clients read); "
                   "implies --clock compressed")
        ->check([](const std::string& text) {
            if (text == "max") return std::string();
            const auto value = norvik::core::parse_decimal(text);
            return value && *value > 0 ? std::string() : std::string("a positive number of ticks per second, or max");
        });
    double app_ping = 20.0;
    bool strict_pong = false;
    std::string klines_text = "on";
    std::string stream_auth_text = "optional";
    bool dump_ticks = false;
    std::string style_text = "ticks";
    double pulse_interval = 15.0;
    std::string log_level = "info";
    double data_delay_min = 15.0;
    double closed_gap_sec = 2.0;
    bool fresh_ledger = false;
    std::optional<int> terminal_port;
    app.add_option("--terminal-port", terminal_port,
                   "a second port for the PSX Terminal API alone (0: a free one; default: the main port)")
        ->check(CLI::Range(0, 65535));
    bool enforce_limits = false;
    app.add_flag("--enforce-limits", enforce_limits,
                 "/ws/market: 5 connections per client address, 20 subscriptions per connection (100 symbols)");
    std::string accounts_file;
    app.add_option("--accounts", accounts_file,
                   "a JSON list of further paper accounts, each {\"account_id\", \"token\", and optionally "
                   "\"initial_cash\", \"user_id\", \"api_key\" + \"secret_key\"}")
        ->check(CLI::ExistingFile);
    std::string universe_file;
    app.add_option("--universe", universe_file, "a JSON list of instruments instead of the built-in set")->check(CLI::ExistingFile);
    app.add_flag("--fresh-ledger", fresh_ledger, "start with an empty ledger even when the run folder holds a ledger.json");
    app.add_option("--log-level", log_level,
                   "sim.log detail: debug (settings too), info (access and events), warning or error (problems only)")
        ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
    app.add_option("--data-delay-min", data_delay_min, "calendar mode: minutes after the day's open before can_trade")
        ->check(CLI::Range(0.0, 600.0));
    app.add_option("--closed-gap-sec", closed_gap_sec,
                   "compressed calendar mode: real seconds a closed period takes (0: none)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--app-ping", app_ping, "real seconds between application pings on /ws/market (0: none)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_flag("--strict-pong", strict_pong, "close a /ws/market connection with 1008 after 2 missed pongs");
    app.add_option("--klines", klines_text, "kline frames at each completed minute: on or off")
        ->check(CLI::IsMember({"on", "off"}));
    app.add_option("--stream-auth", stream_auth_text, "/ws/market credentials: required, optional or off")
        ->check(CLI::IsMember({"required", "optional", "off"}));
    app.add_flag("--dump-ticks", dump_ticks, "write every emitted print to ticks.csv in the run folder");
    app.add_option("--style", style_text, "stream style: ticks, pulses or mixed (pulses need --clock real)")
        ->check(CLI::IsMember({"ticks", "pulses", "mixed"}));
    app.add_option("--pulse-interval", pulse_interval, "real seconds between price pulses")->check(CLI::Range(0.1, 3600.0));
    std::string tls_cert;
    std::string tls_key;
    app.add_option("--tls-cert", tls_cert, "TLS only (https, wss): the certificate chain PEM file (with --tls-key)");
    app.add_option("--tls-key", tls_key, "TLS only (https, wss): the private key PEM file (with --tls-cert)");
    std::vector<std::string> fault_texts;
    std::string scenario;
    app.add_option("--fault", fault_texts, "a fault rule, e.g. \"ws.market drop after=30s\" (repeatable)");
    app.add_option("--scenario", scenario, "a JSON file holding a list of fault rules")->check(CLI::ExistingFile);
    CLI::App* ctl = app.add_subcommand("ctl", "call the control API of a running simulator");
    std::string ctl_dir = "run/sim";
    std::vector<std::string> ctl_args;
    ctl->add_option("--run-dir", ctl_dir, "the simulator's run folder");
    ctl->add_option("args", ctl_args, "verb and arguments");
    CLI11_PARSE(app, argc, argv);
    if (*ctl) {
        try {
            return run_ctl(fs::path(ctl_dir), ctl_args);
        } catch (const std::exception& error) {
            norvik::utils::logger::log_line(std::string("norvik-sim ctl: ") + error.what());
            return 1;
        }
    }
    if (tls_cert.empty() != tls_key.empty()) {
        norvik::utils::logger::log_line("norvik-sim: --tls-cert and --tls-key go together: give both or neither");
        return 2;
    }

    try {
        const fs::path dir = fs::absolute(run_dir);
        fs::create_directories(dir);
        const fs::path log_path = dir / "sim.log";
        // sim.log levels: 0 debug, 1 info, 2 warning, 3 error.
        const int threshold = log_level == "debug" ? 0 : log_level == "info" ? 1 : log_level == "warning" ? 2 : 3;
        const auto log_at = [&](int level, const std::string& line) {
            if (level >= threshold) norvik::core::append_line(log_path, stamp() + " " + line);
        };
        const auto log = [&](const std::string& line) { log_at(1, line); };

        sim::SimServerOptions options;
        options.host = host;
        options.port = static_cast<std::uint16_t>(port);
        options.max_connections = max_connections;
        options.backend.token = token_from("NORVIK_SIM_TOKEN", dir / "token");
        options.admin_token = token_from("NORVIK_SIM_ADMIN_TOKEN", dir / "admin-token");
        const auto seconds = [](double value) {
            return std::chrono::duration_cast<norvik::core::Duration>(std::chrono::duration<double>(value));
        };
        options.stream.app_ping = seconds(app_ping);
        options.stream.strict_pong = strict_pong;
        options.stream.klines = klines_text == "on";
        options.stream.auth = *sim::parse_stream_auth(stream_auth_text);
        options.stream.style = *sim::parse_stream_style(style_text);
        options.stream.pulse_interval = seconds(pulse_interval);
        options.stream.enforce_limits = enforce_limits;
        std::tie(options.stream.api_key, options.stream.secret_key) = key_pair_from_environment();
        options.fault_seed = seed;
        // POST /_sim/shutdown stops the program as SIGTERM would.
        options.on_shutdown = [] { ::kill(::getpid(), SIGTERM); };
        std::vector<sim::FaultRule> rules;
        for (const std::string& text : fault_texts) rules.push_back(sim::parse_fault(text));
        if (!scenario.empty()) {
            for (sim::FaultRule& rule : scenario_rules(scenario)) rules.push_back(std::move(rule));
        }
        options.backend.initial_cash = initial_cash;
        if (!accounts_file.empty()) {
            try {
                options.backend.accounts = sim::parse_accounts(norvik::core::json::parse(read_file(accounts_file)), initial_cash);
            } catch (const norvik::Error& error) {
                throw norvik::ValueError("the accounts file " + accounts_file + ": " + error.what());
            }
        }
        options.backend.commission_rate = commission;
        // Counts by method, path and status (the access line without its query).
        std::mutex counts_mutex;
        std::map<std::string, std::int64_t> counts;
        options.record_requests = false;
        options.access_log = [&](const std::string& line) {
            log(line);
            const std::size_t space = line.find(' ');
            const std::size_t query = line.find('?', space);
            const std::size_t last = line.rfind(' ');
            std::string key = line.substr(0, std::min(query, last)) + line.substr(last);
            std::lock_guard lock(counts_mutex);
            ++counts[key];
        };

        sim::MarketOptions market;
        market.symbols = symbols_text.empty() ? std::vector<std::string>{} : split_list(symbols_text);
        if (!universe_file.empty()) market.universe = sim::parse_universe(norvik::core::json::parse(read_file(universe_file)));
        market.seed = seed;
        market.clock = clock_text.empty() ? (speed > 1.0 || !load_text.empty() ? sim::ClockMode::compressed : sim::ClockMode::real)
                                          : *sim::parse_clock_mode(clock_text);
        if (!load_text.empty()) market.load = load_text == "max" ? 0.0 : *norvik::core::parse_decimal(load_text);
        market.speed = speed;
        market.tick_interval = seconds(tick_interval);
        if (!start_text.empty()) market.start = norvik::core::DateTime::from_iso(start_text).to_utc();
        market.mode = *sim::parse_market_mode(market_text);
        market.oracle_interval = oracle_interval;
        market.data_delay = seconds(data_delay_min * 60.0);
        market.closed_gap = seconds(closed_gap_sec);
        options.market = market;
        options.terminal_prefix = terminal_prefix;
        if (terminal_port) options.terminal_port = static_cast<std::uint16_t>(*terminal_port);
        options.terminal.history_days = history_days;
        options.terminal.rate_limit_per_minute = terminal_rate_limit;
        if (!tls_cert.empty()) options.tls = sim::TlsFiles{fs::absolute(tls_cert), fs::absolute(tls_key)};

        // Declared before the server, so that it outlives the server's loop.
        std::unique_ptr<sim::TickDump> ticks;
        sim::SimServer server(options);
        // A reused run folder carries its ledger over (orders, executions, cash).
        if (!fresh_ledger && fs::exists(dir / "ledger.json")) {
            server.backend().restore(norvik::core::json::parse(read_file(dir / "ledger.json")));
            log("ledger.json taken over: " + std::to_string(server.backend().orders().size()) + " orders");
        }
        for (sim::FaultRule& rule : rules) server.add_rule(std::move(rule));
        if (dump_ticks) {
            ticks = std::make_unique<sim::TickDump>(dir / "ticks.csv");
            server.market()->set_print_sink([dump = ticks.get()](const sim::Print& print) { dump->add(print); });
        }
        const std::string url = server.url();
        const std::string ws = server.ws_url();
        const std::string account = options.backend.account_id;
        Json account_ids = Json::array({account});
        for (const sim::AccountOptions& extra : options.backend.accounts) account_ids.push_back(extra.account_id);

        const Json settings{{"backend_url", url},
                            {"backend_ws_base_paper", ws},
                            {"backend_ws_base_live", ws},
                            {"paper_account_id", account},
                            {"timezone", "Asia/Karachi"},
                            {"alignment_minutes", 15}};
        write_json(dir / "settings.json", settings);
        norvik::core::atomic_write_file(dir / "sim.env", "export NORVIK_SETTINGS=" + (dir / "settings.json").string() +
                                                              "\nexport PSX_TERMINAL_BASE_URL=" + server.terminal_url() +
                                                              "\nexport ARDENT_CACHE_DB=" + (dir / "client-cache.db").string() + "\n");
        const auto started_wall = stamp();
        const auto started_sim = server.market()->now().isoformat();
        Json ready{{"pid", static_cast<long>(::getpid())},
                   {"port", server.port()},
                   {"backend_url", url},
                   {"ws_base", ws},
                   {"terminal_base_url", server.terminal_url()},
                   {"account_id", account},
                   {"accounts", account_ids},
                   {"clock", sim::to_string(market.clock)},
                   {"speed", speed},
                   {"sim_start", started_sim},
                   {"settings", (dir / "settings.json").string()},
                   {"env", (dir / "sim.env").string()}};
        // The public certificate a client is to trust (ctl does).
        if (options.tls) ready["tls_cert"] = options.tls->cert.string();
        write_json(dir / "ready.json", ready);
        log("listening on " + url + " (clock " + sim::to_string(market.clock) + ", market " + market_text + ")");
        log_at(0, "stream: style " + style_text + ", klines " + klines_text + ", app ping " + std::to_string(app_ping) +
                      " s" + (strict_pong ? " (strict)" : "") + ", auth " + stream_auth_text +
                      (options.stream.api_key.empty() ? "" : " (key pair set)") + "; data delay " +
                      std::to_string(data_delay_min) + " min, closed gap " + std::to_string(closed_gap_sec) + " s");
        norvik::utils::logger::print_line("norvik-sim listening on " + url + ", run folder " + dir.string());

        // Waits for a stop signal or the end of --duration.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration);
        int signal_number = 0;
        for (;;) {
            timespec wait{0, 200'000'000};
            signal_number = sigtimedwait(&stop_signals, nullptr, &wait);
            if (signal_number > 0) break;
            if (duration > 0 && std::chrono::steady_clock::now() >= deadline) break;
        }
        log(signal_number > 0 ? "stopping on signal " + std::to_string(signal_number) : "stopping after --duration");

        server.send(sim::Socket::market, R"({"type":"error","message":"server shutting down"})");
        server.close(sim::Socket::market, 1001);
        server.close(sim::Socket::account, 1001);
        // No print after this point: the summary, its oracle bars and
        // ticks.csv hold the same prints.
        server.halt_market();

        sim::Backend& backend = server.backend();
        Json by_status = Json::object();
        const Json orders = backend.orders();
        for (const Json& order : orders) {
            const std::string status = order.value("status", "UNKNOWN");
            by_status[status] = by_status.value(status, 0) + 1;
        }
        Json summary = server.market()->summary();
        summary["wall_start"] = started_wall;
        summary["wall_end"] = stamp();
        summary["sim_start"] = started_sim;
        const sim::PongCounts pongs = server.pong_counts();
        summary["connections"] = Json{{"market", server.connection_count(sim::Socket::market)},
                                      {"account", server.connection_count(sim::Socket::account)},
                                      {"slow_consumers", server.slow_consumers()}};
        summary["pongs"] = Json{{"pings", pongs.pings}, {"answered", pongs.answered}, {"missed", pongs.missed},
                                {"closed_for_missing", pongs.closed}};
        Json routes = Json::object();
        {
            std::lock_guard lock(counts_mutex);
            for (const auto& [key, n] : counts) routes[key] = n;
        }
        summary["http"] = std::move(routes);
        summary["orders_by_status"] = std::move(by_status);
        summary["executions"] = backend.executions().size();
        summary["faults"] = server.rules().list();
        summary["telemetry"] = Json{{"cycle_reports", backend.received("cycle-reports").size()},
                                    {"intraday", backend.received("intraday").size()},
                                    {"logs", backend.received("logs").size()},
                                    {"trades_reported", backend.trades_reported()}};
        if (ticks) {
            server.market()->set_print_sink(nullptr);  // no print reaches it from here on
            ticks->flush();
            summary["ticks_csv"] = Json{{"rows", ticks->rows()}, {"dropped", ticks->dropped()}};
        }
        write_json(dir / "summary.json", summary);
        if (pongs.missed > 0) {
            log_at(2, "warning: " + std::to_string(pongs.missed) + " application pings went unanswered (" +
                          std::to_string(pongs.closed) + " connections closed for it)");
        }
        if (server.slow_consumers() > 0) {
            log_at(2, "warning: " + std::to_string(server.slow_consumers()) + " slow consumers were disconnected");
        }
        if (ticks && ticks->dropped() > 0) {
            log_at(2, "warning: ticks.csv reached its size bound; " + std::to_string(ticks->dropped()) + " prints left out");
        }
        write_json(dir / "ledger.json", backend.ledger());
        server.stop();
        log("stopped");
        return 0;
    } catch (const std::exception& error) {
        norvik::utils::logger::log_line(std::string("norvik-sim: ") + error.what());
        return 1;
    }
}
