#pragma once
// The norvik-sim command line: every option of the program as one record,
// the CLI11 parser that fills it, and parse(), which turns a command line
// into the record or into an exit status.
//
// "norvik-sim --help" shows each option with its default and names the
// files the simulator writes into its run folder; "norvik-sim ctl --help"
// lists the control verbs; "norvik-sim --version" prints "norvik-sim
// <version>" (the project's version as the build was configured). Exit
// statuses of parse(): 0 after a help or version text (written to `out`), 2
// for an option error (one message and a hint on `err`).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace norvik::sim::program {

inline constexpr const char* kProgram = "norvik-sim";

// The options, under their names (the defaults are the program's).
struct Options {
    // Network.
    std::string host = "127.0.0.1";
    int port = 0;
    std::optional<int> terminal_port{};
    std::string terminal_prefix = "/psx";
    std::string tls_cert{};
    std::string tls_key{};
    std::size_t max_connections = 64;
    // Run folder.
    std::string run_dir = "run/sim";
    double duration = 0.0;  // 0: until a stop signal
    std::string log_level = "info";
    // Clock and market.
    std::string clock{};  // empty: compressed when speed > 1 or a load is given, else real
    double speed = 1.0;
    std::string start{};  // empty: the clock's own start
    std::string market = "calendar";
    double data_delay_min = 15.0;
    double closed_gap_sec = 2.0;
    // Data.
    std::string symbols{};  // empty: the universe's REG names
    std::string universe{};
    std::uint64_t seed = 1;
    int history_days = 120;
    // Stream.
    double tick_interval = 1.0;
    std::string style = "ticks";
    double pulse_interval = 15.0;
    std::string klines = "on";
    double app_ping = 20.0;
    bool strict_pong = false;
    std::string stream_auth = "optional";
    bool enforce_limits = false;
    std::string load{};  // empty: off
    // Ledger.
    double initial_cash = 1'000'000.0;
    double fill_commission_pct = 0.0015;
    std::string accounts{};
    bool fresh_ledger = false;
    // Terminal, faults and outputs.
    int terminal_rate_limit = 0;
    std::vector<std::string> faults{};
    std::string scenario{};
    bool dump_ticks = false;
    int oracle_interval = 15;

    // The "ctl" subcommand: call the control API of a running simulator.
    bool ctl = false;
    std::string ctl_run_dir = "run/sim";
    std::vector<std::string> ctl_args{};
};

// The control verbs of "norvik-sim ctl", one per line with what each does
// (the text of "ctl --help" and of the ctl usage message).
const char* ctl_verbs();

// The parser "norvik-sim" with its options and the "ctl" subcommand,
// writing into `into` (`into.ctl` is set by parse(), not by the parser).
std::unique_ptr<CLI::App> build_parser(Options& into);

struct Parsed {
    Options options{};
    // Set when the program is to end at once with this status.
    std::optional<int> exit_status{};
};

// Parses `args` (without the program name). Beyond the parser's checks:
// --tls-cert and --tls-key go together.
Parsed parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace norvik::sim::program
