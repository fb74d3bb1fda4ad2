#include "norvik/cli/sim_trading.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/param_map.hpp"
#include "norvik/core/stop_signals.hpp"
#include "norvik/core/utf8.hpp"
#include "norvik/strategy_finder.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::cli::sim_trading {

namespace fs = std::filesystem;
using trader_core::strategies::base::BaseStrategy;

ArgumentError::ArgumentError(const std::string& message) : ValueError(message) {}
ArgumentError::~ArgumentError() = default;
const char* ArgumentError::kind() const noexcept { return "ArgumentError"; }

namespace {

constexpr const char* kProgram = "norvik-paper";
// The project's version, from the build (CMake's project version).
constexpr const char* kVersion = NORVIK_VERSION;
constexpr const char* kTokenRequired = "a token is required: --token, --token-file or ARDENT_TOKEN";

std::vector<std::string> sorted_choices() {
    std::vector<std::string> keys = strategy_finder::BUILTIN_STRATEGIES.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string usage_line() {
    return std::string("usage: ") + kProgram + " [-h] --strategy {" + joined(sorted_choices(), ",") +
           "} --symbols SYMBOLS [--config CONFIG] [--token TOKEN] [--token-file PATH] [--capital CAPITAL]"
           " [--position-notional POSITION_NOTIONAL] [--cycle-minutes CYCLE_MINUTES] [--max-cycles MAX_CYCLES]"
           " [--bot-id BOT_ID] [--metrics-path METRICS_PATH] [--trades-path TRADES_PATH] [--warm-start]"
           " [--cold-start] [--detailed] [--log-dir LOG_DIR]";
}

// "~" and "~/..." to the home folder; anything else unchanged.
fs::path expand_home(const std::string& text) {
    if (text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/')) return fs::path(text);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fs::path(text);
    return fs::path(std::string(home) + text.substr(1));
}

std::string local_stamp() {
    return core::default_clock()->now().to_local().strftime("%Y%m%d-%H%M%S");
}

std::string parse_error_text(const std::exception& e) { return e.what(); }

std::string version_text() { return std::string(kProgram) + " " + kVersion; }

// A --config text that fails as JSON but reads as a file name (a ".json"
// suffix or a "/") was most likely meant as a file: say why none was read.
std::string path_hint(const std::string& text) {
    const bool looks_like_path = text.find('/') != std::string::npos ||
                                 (text.size() >= 5 && text.compare(text.size() - 5, 5, ".json") == 0);
    if (!looks_like_path) return {};
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(text), ec);
    if (status.type() == fs::file_type::not_found) return " (no file named '" + text + "' exists)";
    if (!ec && status.type() != fs::file_type::regular) return " ('" + text + "' is not a regular file)";
    return {};
}

}  // namespace

std::unique_ptr<CLI::App> build_parser(Arguments& into) {
    auto app = std::make_unique<CLI::App>("Local terminal-only paper trading runner for Norvik strategies.", kProgram);
    app->add_option("--strategy", into.strategy, "Strategy template name (e.g., sma_momentum, dual_sma_momentum, vwap_reversion).")
        ->required()
        ->check(CLI::IsMember(sorted_choices()));
    app->add_option("--symbols", into.symbols, "Comma or space separated list of PSX symbols (e.g., OGDC, HBL, MEBL).")
        ->required();
    app->add_option("--config", into.config, "Strategy configuration as JSON string or path to JSON file.");
    app->add_option("--token", into.token,
                    "API token for the backend, which validates it (shown in the process list: prefer --token-file "
                    "or ARDENT_TOKEN)");
    app->add_option("--token-file", into.token_file,
                    "File holding the API token (a regular file of yours with mode 0600 or stricter).");
    app->add_option("--capital", into.capital, "Initial virtual cash for the portfolio (default: 1,000,000).");
    app->add_option("--position-notional", into.position_notional,
                    "Target notional allocated per trade (default: 100,000).");
    app->add_option("--cycle-minutes", into.cycle_minutes, "Polling cycle duration in minutes (default: 15).");
    app->add_option("--max-cycles", into.max_cycles,
                    "Optional limit on cycles to run before exiting (default: run indefinitely).");
    app->add_option("--bot-id", into.bot_id, "Optional identifier used for log filenames. Defaults to strategy name.");
    // The default names are those _resolve_log_path gives.
    app->add_option("--metrics-path", into.metrics_path,
                    "Optional path for metrics CSV output. Defaults to logs/paper_cli/<bot>-<time>-metrics.csv "
                    "(<time>: the local start time as YYYYMMDD-HHMMSS).");
    app->add_option("--trades-path", into.trades_path,
                    "Optional path for trades CSV output. Defaults to logs/paper_cli/<bot>-<time>-trades.csv.");
    app->add_flag("--warm-start", into.warm_start,
                  "Replay from market open using previously saved state (explicit opt-in).");
    app->add_flag("--cold-start", into.cold_start, "(Deprecated) Force cold start. Cold start is now the default.");
    app->add_flag("--detailed", into.detailed, "Enable verbose per-cycle logging in the terminal.");
    app->add_option("--log-dir", into.log_dir, "Directory for additional log artifacts (default: logs/).");
    app->set_version_flag("--version", version_text(), "Print the program's version and exit.");
    return app;
}

std::vector<std::string> _parse_symbols(std::string_view raw) {
    // White space separates symbols; any other control character would reach
    // the console inside a symbol.
    if (const std::optional<core::utf8::ControlCharacter> control = core::utf8::first_control(raw, "\t\n\v\f\r")) {
        throw ArgumentError("Symbol list has control character " + core::utf8::code_point_text(control->code_point) +
                            " at position " + std::to_string(control->position) + ".");
    }
    std::string text(raw);
    std::replace(text.begin(), text.end(), ',', ' ');
    std::vector<std::string> symbols;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && core::is_ascii_space(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !core::is_ascii_space(text[j])) ++j;
        if (j > i) {
            std::string piece = core::ascii_upper(core::trim_ascii(std::string_view(text).substr(i, j - i)));
            if (!piece.empty()) symbols.push_back(std::move(piece));
        }
        i = j;
    }
    if (symbols.empty()) throw ArgumentError("At least one symbol must be provided.");
    return symbols;
}

Json _load_strategy_config(const std::optional<std::string>& config_arg) {
    if (!config_arg || config_arg->empty()) return Json::object();
    const std::string text(core::trim_ascii(*config_arg));
    std::error_code ec;
    const bool is_file = !text.empty() && fs::is_regular_file(fs::path(text), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        try {
            throw OSError(ec.message());
        } catch (...) {
            raise_with_cause(ArgumentError("Unable to read config file: " + ec.message()));
        }
    }
    if (is_file) {
        std::string content;
        try {
            std::ifstream in(text, std::ios::binary);
            if (!in) throw OSError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + text + "'");
            std::ostringstream buffer;
            buffer << in.rdbuf();
            if (in.bad()) throw OSError("read failed: '" + text + "'");
            content = buffer.str();
        } catch (const OSError& e) {
            raise_with_cause(ArgumentError(std::string("Unable to read config file: ") + e.what()));
        }
        try {
            return core::json::parse(content);
        } catch (const ValueError& e) {
            raise_with_cause(ArgumentError(std::string("Invalid JSON in config file: ") + e.what()));
        }
    }
    try {
        return core::json::parse(text);
    } catch (const ValueError& e) {
        raise_with_cause(ArgumentError(std::string("Invalid JSON config string: ") + e.what() + path_hint(text)));
    }
}

std::shared_ptr<BaseStrategy> _build_strategy(const std::string& name, const Json& config) {
    const std::string key(core::trim_ascii(core::ascii_lower(name)));
    const std::optional<StrategyClass> cls = strategy_finder::BUILTIN_STRATEGIES.find(key);
    if (!cls)
        throw ExitRequest(1, "Unknown strategy '" + name + "'. Available templates: " + joined(sorted_choices(), ", "));
    std::shared_ptr<StrategyObject> built;
    try {
        built = cls->create(core::ParamMap(config));
    } catch (const TypeError& e) {
        throw ExitRequest(1, "Invalid configuration for '" + name + "': " + e.what());
    } catch (const ValueError& e) {
        // A value the template refuses (a direction it does not know, a time
        // of day that does not parse).
        throw ExitRequest(1, "Invalid configuration for '" + name + "': " + e.what());
    }
    auto strategy = std::dynamic_pointer_cast<BaseStrategy>(built);
    if (!strategy) throw TypeError("'" + key + "' is not a strategy template");
    return strategy;
}

fs::path _resolve_log_path(const std::optional<std::string>& base, const std::string& suffix,
                           const std::string& bot_id) {
    fs::path path;
    if (base && !base->empty()) {
        path = expand_home(*base);
    } else {
        const fs::path folder = fs::path("logs") / "paper_cli";
        fs::create_directories(folder);
        path = folder / (bot_id + "-" + local_stamp() + "-" + suffix);
    }
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    return path;
}

std::string _read_token_file(const std::string& path) {
    const std::string refusal = "Refusing token file " + path + ": ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw ExitRequest(1, "Cannot read token file " + path + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw ExitRequest(1, "Cannot read token file " + path + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw ExitRequest(1, refusal + "not a regular file");
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        throw ExitRequest(1, refusal + "permissions wider than 0600");
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ExitRequest(1, "Cannot read token file " + path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > 64 * 1024) throw ExitRequest(1, "Cannot read token file " + path + ": file too large");
    }
    return std::string(core::trim_ascii(content));
}

namespace {

// Step 1: parses `argv` into `args`. An exit status when the parse ends the
// program: 0 after the help or the version, 2 after a usage error.
std::optional<int> parse_command_line(const std::vector<std::string>& argv, CLI::App& parser, std::ostream& out,
                                      std::ostream& err) {
    try {
        std::vector<std::string> reversed(argv.rbegin(), argv.rend());
        parser.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << parser.help();
        out.flush();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        out.flush();
        return 0;
    } catch (const CLI::ParseError& e) {
        err << usage_line() << "\n" << kProgram << ": error: " << parse_error_text(e) << "\n";
        err.flush();
        return 2;
    }
    return std::nullopt;
}

// The token: --token, else --token-file (ExitRequest when it cannot be read
// or is empty), else ARDENT_TOKEN trimmed; none when none gives one.
std::optional<std::string> find_token(const Arguments& args,
                                      const std::function<std::optional<std::string>(const std::string&)>& getenv) {
    if (args.token && !args.token->empty()) return args.token;
    if (args.token_file && !args.token_file->empty()) {
        std::string token = _read_token_file(*args.token_file);
        if (token.empty()) throw ExitRequest(1, "Token file " + *args.token_file + " is empty");
        return token;
    }
    if (auto env = getenv("ARDENT_TOKEN"); env && !env->empty()) return std::string(core::trim_ascii(*env));
    return std::nullopt;
}

// What steps 2-8 prepare for the run.
struct PreparedRun {
    std::unique_ptr<trader::Trader> facade;
    fs::path metrics_path;
    fs::path trades_path;
    bool warm_start = false;
};

// Steps 2-8: the symbols, the strategy and its config, the bot id, the log
// paths and the facade. Any refusal propagates.
PreparedRun prepare_run(const Arguments& args) {
    const std::vector<std::string> symbols = _parse_symbols(args.symbols);
    const Json config = _load_strategy_config(args.config);
    std::shared_ptr<BaseStrategy> strategy = _build_strategy(args.strategy, config);
    const std::string bot_id = args.bot_id && !args.bot_id->empty() ? *args.bot_id : "paper-" + args.strategy;
    core::safe_path_component(bot_id);  // before any folder is made
    PreparedRun prepared;
    prepared.metrics_path = _resolve_log_path(args.metrics_path, "metrics.csv", bot_id);
    prepared.trades_path = _resolve_log_path(args.trades_path, "trades.csv", bot_id);
    // The facade takes a capital of 0 for "the engine's default"; here it was typed.
    // Both amounts are checked here so that a refusal names the option the user
    // typed; the facade's own checks name its keywords (initial_cash, ...).
    trader::Trader::_validate_amount("--capital", args.capital);
    trader::Trader::_validate_amount("--position-notional", args.position_notional);
    prepared.facade = std::make_unique<trader::Trader>(strategy, symbols,
                                                       trader::TraderOptions{.cycle_minutes = args.cycle_minutes,
                                                                             .initial_cash = args.capital,
                                                                             .position_notional = args.position_notional,
                                                                             .bot_id = bot_id});
    prepared.warm_start = args.warm_start && !args.cold_start;
    return prepared;
}

// After a run that ended (by itself or by a stop signal): what its stop
// could not save, which the stop's own lines named: the account file (the
// engine's stop could not write it), the portfolio store's book (the store,
// whose file was renamed, replaced or deleted while held, could not leave
// its whole book in one file at its close, which comes with the facade's
// end). kStopNotSaved and one line on `err` then, else 0. A record of the
// account save that the store refused busy is not counted: the file and the
// store then hold the same book, and the next start takes it from there.
int stop_status(PreparedRun& prepared, std::uint64_t unsaved_closes_before, std::ostream& err) {
    std::vector<std::string> unsaved;
    if (const std::shared_ptr<trader::TradingEngine> engine = prepared.facade->engine()) {
        const trader_core::execution::cycle_engine::StopProgress progress = engine->stop_progress();
        if (progress.begun && !progress.account_file_saved)
            unsaved.push_back("the account file " + progress.account_file.string());
    }
    prepared.facade.reset();
    if (trader_core::portfolio::service::unsaved_moved_store_closes() != unsaved_closes_before)
        unsaved.push_back("the portfolio store's book");
    if (unsaved.empty()) return 0;
    utils::logger::write_console(err, "Paper trading stopped, but its stop could not save " + joined(unsaved, " or ") +
                                          " (see the lines above); exit status " + std::to_string(kStopNotSaved) +
                                          "\n");
    return kStopNotSaved;
}

// Steps 9-12, the guarded section: the log folder, then the run. A stop by
// the user ends it with 0, any other failure with 1; a stop that could not
// save the account file or the store's book with kStopNotSaved.
int run_guarded(const Arguments& args, PreparedRun& prepared, std::optional<std::string> token,
                const MainSeams& seams, std::ostream& out, std::ostream& err) {
    const std::uint64_t unsaved_closes_before = trader_core::portfolio::service::unsaved_moved_store_closes();
    try {
        fs::path log_dir = args.log_dir && !args.log_dir->empty() ? expand_home(*args.log_dir) : fs::path("logs");
        fs::create_directories(log_dir);
        trader::SimRunOptions run;
        run.api_token = std::move(token);
        run.warm_start = prepared.warm_start;
        run.max_cycles = args.max_cycles;
        run.log_dir = log_dir;
        run.engine_settings = Json::object();
        run.engine_settings["metrics_path"] = prepared.metrics_path.string();
        run.engine_settings["trades_path"] = prepared.trades_path.string();
        run.engine_settings["detailed_logs"] = args.detailed;
        // The program's end is its run's stop's: once the run has returned,
        // however it ended, a terminal's hangup asks nothing more of it (the
        // end writes the run's last lines within its bound and exits), so
        // SIGHUP is ignored from then on rather than ending it midway. A
        // hangup never forces a stop's quit (trader.hpp); SIGINT and SIGTERM
        // take their default action after the stop's window, so a later
        // press ends the program at once, as a forced quit does.
        struct IgnoreHangupAfterTheRun {
            bool real;
            ~IgnoreHangupAfterTheRun() {
                if (!real) return;
                try {
                    core::ignore_after_sets(SIGHUP);
                } catch (...) {
                }
            }
        } ignore_hangup_after_the_run{!seams.run};
        if (seams.run)
            seams.run(*prepared.facade, std::move(run));
        else
            prepared.facade->run_sim_trading(std::move(run));
    } catch (const core::Interrupt&) {
        // Through the console's channel: after a stop signal no console write
        // waits for a console that stopped reading.
        utils::logger::write_console(out, "\nPaper trading stopped by user.\n");
    } catch (const std::exception& e) {
        utils::logger::write_console(err, std::string("Paper trading failed: ") + e.what() + "\n");
        return 1;
    }
    return stop_status(prepared, unsaved_closes_before, err);
}

}  // namespace

int main(const std::vector<std::string>& argv, const MainSeams& seams) {
    utils::logger::begin_console_keep();  // a trading program: no console line ever holds it
    std::ostream& out = seams.out ? *seams.out : std::cout;
    std::ostream& err = seams.err ? *seams.err : std::cerr;
    auto getenv = [&](const std::string& name) -> std::optional<std::string> {
        if (seams.getenv) return seams.getenv(name);
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };

    Arguments args;
    std::unique_ptr<CLI::App> parser = build_parser(args);
    if (const std::optional<int> status = parse_command_line(argv, *parser, out, err)) return *status;

    try {
        std::optional<std::string> token = find_token(args, getenv);
        if (!token || token->empty()) {
            err << usage_line() << "\n" << kProgram << ": error: " << kTokenRequired << "\n";
            err.flush();
            return 2;
        }
        PreparedRun prepared;
        try {
            prepared = prepare_run(args);
        } catch (const ExitRequest&) {
            throw;
        } catch (const std::exception& e) {
            err << describe_error(e) << "\n";
            err.flush();
            return 1;
        }
        // The console lines still kept (a console that stopped reading) are
        // written at the program's end, waiting for the console, or, after a
        // stop signal, for at most a second: this program's end is its
        // stop's (utils/logger.hpp).
        return run_guarded(args, prepared, std::move(token), seams, out, err);
    } catch (const ExitRequest& e) {
        err << e.what() << "\n";
        err.flush();
        return e.code();
    }
}

}  // namespace norvik::cli::sim_trading
