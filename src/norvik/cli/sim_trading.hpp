#pragma once
// norvik.cli.sim_trading: the "norvik-paper" command line. It starts one
// LIVE paper-trading run of a registered strategy template: it parses the
// options (CLI11), the symbol list and the strategy configuration, builds
// the template, a bot id and the metrics/trades CSV paths, builds one
// trader::Trader and makes one blocking run_sim_trading call.
//
// The API token is the first of --token, --token-file PATH and the
// environment variable ARDENT_TOKEN. A token file must be a regular file
// owned by the user with no group or other permission bits; surrounding
// whitespace (the final newline included) is stripped. The token is never
// echoed, logged or written by this module.
//
// The run is LIVE (the bar-close road): --max-cycles, --detailed and the CSV
// paths are handed to the run but have no effect there.
//
// --capital and --position-notional must be finite numbers above zero (the
// facade would read a capital of 0 as "its default") and below 2^53 paisa;
// a refusal names the option as typed ("--capital must be below 2^53 paisa
// (90,071,992,547,409.92), got 1e+20"). The facade checks the cycle.
//
// --version prints "norvik-paper <version>" (the project's version, as the
// build was configured) and exits 0, like --help, before any other option is
// checked.
//
// Exit statuses: 0 success, help, version, or a stop signal (SIGINT, SIGTERM or
// SIGHUP: the run stops cleanly, see trader::Trader::run_sim_trading; the
// program ignores SIGPIPE, so a console gone away does not end it); 1 a
// failure; 2 a command-line error; kStopNotSaved (3) a run whose stop could
// not save the account file or, for a store file renamed, replaced or
// deleted while the run held it, the store's book (the stop's lines say
// what and where; a line on standard error names it). A second stop signal
// while the run stops forces the quit (signals that arrive within half a
// second of the first, as one Ctrl-C under `timeout` or a closed terminal
// window sends them, are one stop: see trader::Trader::run_sim_trading): one line says what the stop had not
// saved (or, once the stop had finished, that it saved everything), and the
// process ends by that signal (a shell shows 128 + its number: 130 for
// SIGINT). An unknown --strategy is a command-line error (2).
//
// Threads: main() runs on the caller's thread and blocks for the whole run.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/json.hpp"
#include "norvik/trader.hpp"
#include "norvik/utils/exceptions.hpp"

namespace CLI {
class App;
}
namespace norvik::trader_core::strategies::base {
class BaseStrategy;
}

namespace norvik::cli::sim_trading {

using Json = core::json::Json;

// The exit status of a run whose stop could not save the account file or
// the store's book.
inline constexpr int kStopNotSaved = 3;

// A bad option value found after parsing (symbols, configuration).
class ArgumentError : public ValueError {
public:
    explicit ArgumentError(const std::string& message);
    ~ArgumentError() override;
    const char* kind() const noexcept override;
};

// The program must end with `code`, printing `message` alone on standard
// error.
class ExitRequest : public std::exception {
public:
    ExitRequest(int code, std::string message) : code_(code), message_(std::move(message)) {}
    int code() const noexcept { return code_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int code_;
    std::string message_;
};

// The parsed options, read under their names.
struct Arguments {
    std::string strategy;
    std::string symbols;
    std::optional<std::string> config;
    std::optional<std::string> token;        // secret
    std::optional<std::string> token_file;
    double capital = 1000000.0;
    double position_notional = 100000.0;
    std::int64_t cycle_minutes = 15;
    std::optional<std::int64_t> max_cycles;
    std::optional<std::string> bot_id;
    std::optional<std::string> metrics_path;
    std::optional<std::string> trades_path;
    bool warm_start = false;
    bool cold_start = false;
    bool detailed = false;
    std::optional<std::string> log_dir;
};

// The parser "norvik-paper" with its options, writing into `into`.
std::unique_ptr<CLI::App> build_parser(Arguments& into);

// "," become blanks, the text is split at runs of whitespace, each piece is
// trimmed and upper-cased (ASCII); duplicates kept. ArgumentError "At least
// one symbol must be provided." for an empty list; ArgumentError "Symbol list
// has control character U+001B at position N." for the first control
// character (core::utf8::is_control) other than ASCII white space, N
// counting characters of `raw` from 1.
std::vector<std::string> _parse_symbols(std::string_view raw);

// Empty object for none or ""; else the trimmed text names a regular file
// (read and parsed as JSON: ArgumentError "Unable to read config file: ..."
// or "Invalid JSON in config file: ...") or is JSON itself (ArgumentError
// "Invalid JSON config string: ..."). The cause is attached. A text that is
// no JSON but reads as a file name (it ends in ".json" or holds a "/") gets
// why no file was read after the parser's message: " (no file named '<text>'
// exists)" or " ('<text>' is not a regular file)".
Json _load_strategy_config(const std::optional<std::string>& config_arg);

// The registered template under `name` (lower-cased, trimmed), built with
// `config` as its parameters. ExitRequest(1, "Unknown strategy '<name>'.
// Available templates: a, b, ...") for a name not registered;
// ExitRequest(1, "Invalid configuration for '<name>': <text>") when the
// template refuses the parameters with a TypeError (a JSON null included) or
// a ValueError (a value outside what it accepts).
std::shared_ptr<trader_core::strategies::base::BaseStrategy> _build_strategy(const std::string& name,
                                                                             const Json& config);

// `base` ("~/" expanded) when given, else logs/paper_cli/<bot_id>-<local
// time %Y%m%d-%H%M%S>-<suffix> (the folder created); the parent folder is
// created either way, the file is not.
std::filesystem::path _resolve_log_path(const std::optional<std::string>& base, const std::string& suffix,
                                        const std::string& bot_id);

// Reads a token file under the rules in the header comment. ExitRequest(1,
// "Refusing token file PATH: not a regular file") for a folder, FIFO or
// device; ExitRequest(1, "Refusing token file PATH: permissions wider than
// 0600") for a regular file that is not the user's or has group or other
// permission bits; ExitRequest(1, "Cannot read token file PATH: <reason>")
// when it cannot be opened or read.
std::string _read_token_file(const std::string& path);

// Seams for tests.
struct MainSeams {
    // Replaces trader.run_sim_trading(options).
    std::function<void(trader::Trader&, trader::SimRunOptions)> run{};
    // Replaces the process environment (for ARDENT_TOKEN).
    std::function<std::optional<std::string>(const std::string&)> getenv{};
    // Standard output and error (null: std::cout, std::cerr).
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// The program: parses `argv` (without the program name), runs, returns the
// exit status. Messages go to the seams' streams.
int main(const std::vector<std::string>& argv, const MainSeams& seams = {});

}  // namespace norvik::cli::sim_trading
