/*
 * Turns the words of a command line into an Options record, or into an exit status with its text
 * already written. parse() owns the record and passes it to build_parser(), where the add_ helpers
 * bind each option to one field by reference, so CLI11 fills the record while it parses. Range,
 * membership and file checks run inside that parse and end as exceptions, which parse() maps to a
 * status. The one rule that spans two options is checked afterwards, because a validator sees a
 * single value.
 */
#include "norvik_sim/program_options.hpp"

#include <algorithm>
#include <ostream>

#include <CLI/CLI.hpp>

#include "norvik/core/number_text.hpp"

namespace norvik::sim::program {

namespace {

// Shown as the footer of the main --help. The file names are plain text here: sim.lock, for one,
// repeats kRunFolderLockName, so a rename there has to be made here as well.
constexpr const char* kFiles =
    "Files in the run folder (--run-dir):\n"
    "  token        the API token, mode 0600; written only when NORVIK_SIM_TOKEN is unset\n"
    "  admin-token  the control API token (ctl reads it), mode 0600; written only when\n"
    "               NORVIK_SIM_ADMIN_TOKEN is unset\n"
    "  ready.json   port and URLs, written once the simulator listens (no secrets)\n"
    "  settings.json, sim.env\n"
    "               \". sim.env\" points norvik-paper at this simulator (NORVIK_SETTINGS,\n"
    "               PSX_TERMINAL_BASE_URL, ARDENT_CACHE_DB)\n"
    "  sim.log      access and event log (query values redacted)\n"
    "  summary.json, ledger.json\n"
    "               written at stop (SIGINT, SIGTERM, --duration or ctl shutdown); a\n"
    "               later start on the same folder takes ledger.json over\n"
    "  ticks.csv    with --dump-ticks\n"
    "  sim.lock     held while a simulator runs on the folder (its pid and port); a\n"
    "               second simulator on the folder exits 1 and leaves it alone\n"
    "Environment: NORVIK_SIM_TOKEN, NORVIK_SIM_ADMIN_TOKEN, NORVIK_SIM_API_KEY with\n"
    "NORVIK_SIM_SECRET_KEY (both or neither; never written).";

// Shared by ctl_verbs() and the footer of "ctl --help", so both print the same list. It is help
// text only: the parser collects the verb and its arguments as bare words and does not compare
// them with this list.
constexpr const char* kCtlVerbs =
    "Verbs:\n"
    "  state                            clock, market, connections, orders, fault hits\n"
    "  faults                           the fault rules with their hit counters\n"
    "  fault add RULE...                add a rule, e.g. fault add ws.market drop after=30s\n"
    "  fault clear [ID]                 remove one rule, or all\n"
    "  clock pause|resume               stop or restart the sim clock\n"
    "  clock advance SEC | step N       move a manual clock\n"
    "  clock speed S                    sim seconds per real second\n"
    "  market open|closed|calendar      force the market state\n"
    "  cash set|delta AMOUNT [ACCOUNT]  change an account's cash (default: the first account)\n"
    "  send FRAME [CONN]                a raw frame to every /ws/market connection, or one\n"
    "  shutdown                         stop the simulator as SIGTERM would";

// CLI11 validators of texts the program reads as numbers or paths.
std::string load_check(const std::string& text) {
    // A CLI11 validator returns an empty string to accept and a message to refuse. "max" is let
    // through before the number test; after that "250" passes, while "0" and "-5" get the message.
    // The option keeps the text as typed, so whoever reads it has to tell "max" from a number
    // again.
    if (text == "max") return {};
    const auto value = core::parse_decimal(text);
    return value && *value > 0 ? std::string() : std::string("a positive number of ticks per second, or max");
}

// Accepts "/psx" and "/a/b"; refuses "psx", "/psx/" and a lone "/". The length test comes first,
// so p[0] and p.back() are not reached for an empty text.
std::string prefix_check(const std::string& p) {
    return p.size() > 1 && p[0] == '/' && p.back() != '/' ? std::string() : std::string("a path such as /psx");
}

// CLI11 keeps references to the fields of `o`, here and in the helpers below, so the record must
// neither move nor end before the parser has done its work.
void add_network(CLI::App& app, Options& o) {
    // The match is exact: "localhost" is refused although it usually names the same address.
    app.add_option("--host", o.host, "127.0.0.1 or ::1")->check(CLI::IsMember({"127.0.0.1", "::1"}));
    app.add_option("--port", o.port, "0: a free port")->check(CLI::Range(0, 65535));
    // The optional stays empty when the option is not given, which keeps "use the main port" apart
    // from an explicit 0, "pick a free one".
    app.add_option("--terminal-port", o.terminal_port,
                   "a second port for the PSX Terminal API alone (0: a free one; default: the main port)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--terminal-prefix", o.terminal_prefix, "path prefix of the PSX Terminal API")->check(prefix_check);
    // Neither TLS option can see the other from its own validator; parse() checks that they come
    // as a pair.
    app.add_option("--tls-cert", o.tls_cert, "TLS only (https, wss): the certificate chain PEM file (with --tls-key)");
    app.add_option("--tls-key", o.tls_key, "TLS only (https, wss): the private key PEM file (with --tls-cert)");
    app.add_option("--max-connections", o.max_connections, "concurrent connections")->check(CLI::Range(1, 4096));
}

void add_run(CLI::App& app, Options& o) {
    app.add_option("--run-dir", o.run_dir, "run folder (its files: see below)");
    app.add_option("--duration", o.duration, "exit after this many seconds (0: at a stop signal only)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--log-level", o.log_level,
                   "sim.log detail: debug (settings too), info (access and events), warning or error (problems only)")
        ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
}

void add_clock_and_market(CLI::App& app, Options& o) {
    // The field stays empty when the option is absent, so that a clock chosen by the user can be
    // told from one derived from --speed or --load. The description states the default because the
    // record holds none.
    app.add_option("--clock", o.clock,
                   "real, compressed or manual (default: compressed when --speed > 1 or with --load, else real)")
        ->check(CLI::IsMember({"real", "compressed", "manual"}));
    // The same limits as in SimClock's constructor and set_speed(), which throw a ValueError
    // outside them. Change them together, or a speed accepted here fails only once the clock is
    // built.
    app.add_option("--speed", o.speed, "sim seconds per real second")->check(CLI::Range(1.0, 3600.0));
    app.add_option("--start", o.start,
                   "sim start, ISO 8601 (default: now on the real clock, else the latest trading day's 09:30 PKT)");
    app.add_option("--market", o.market, "calendar, open or closed")->check(CLI::IsMember({"calendar", "open", "closed"}));
    app.add_option("--data-delay-min", o.data_delay_min, "calendar mode: minutes after the day's open before can_trade")
        ->check(CLI::Range(0.0, 600.0));
    app.add_option("--closed-gap-sec", o.closed_gap_sec,
                   "compressed calendar mode: real seconds a closed period takes (0: none)")
        ->check(CLI::Range(0.0, 3600.0));
}

void add_data_and_stream(CLI::App& app, Options& o) {
    app.add_option("--symbols", o.symbols,
                   "streamed symbols, comma separated (default: the universe's REG names, 20 built in)");
    app.add_option("--universe", o.universe, "a JSON list of instruments instead of the built-in set")
        ->check(CLI::ExistingFile);
    app.add_option("--seed", o.seed, "market model seed");
    app.add_option("--history-days", o.history_days, "trading days of candle history")->check(CLI::Range(0, 1000));
    // The lower bound also keeps the interval above zero, which SimClock's constructor demands.
    app.add_option("--tick-interval", o.tick_interval, "real seconds between stream steps")->check(CLI::Range(0.01, 60.0));
    app.add_option("--style", o.style, "stream style: ticks, pulses or mixed (pulses need --clock real)")
        ->check(CLI::IsMember({"ticks", "pulses", "mixed"}));
    app.add_option("--pulse-interval", o.pulse_interval, "real seconds between price pulses")->check(CLI::Range(0.1, 3600.0));
    app.add_option("--klines", o.klines, "kline frames at each completed minute: on or off")->check(CLI::IsMember({"on", "off"}));
    app.add_option("--app-ping", o.app_ping, "real seconds between application pings on /ws/market (0: none)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_flag("--strict-pong", o.strict_pong, "close a /ws/market connection with 1008 after 2 missed pongs");
    app.add_option("--stream-auth", o.stream_auth, "/ws/market credentials: required, optional or off")
        ->check(CLI::IsMember({"required", "optional", "off"}));
    app.add_flag("--enforce-limits", o.enforce_limits,
                 "/ws/market: 5 connections per client address, 20 subscriptions per connection (100 symbols)");
    // Text rather than a number, because "max" is a valid value and empty means off; load_check
    // vets it.
    app.add_option("--load", o.load,
                   "throughput mode for client benchmarks: every symbol prints at every step, and steps run "
                   "unpaced to carry this many ticks per second (\"max\": as fast as the clients read); "
                   "implies --clock compressed (default: off)")
        ->check(load_check);
}

void add_ledger_and_outputs(CLI::App& app, Options& o) {
    // default_str() replaces the captured default, so --help shows the amount as repr_double()
    // writes it and not in CLI11's own rendering of a double.
    app.add_option("--initial-cash", o.initial_cash, "cash of the paper account")
        ->check(CLI::NonNegativeNumber)
        ->default_str(core::repr_double(o.initial_cash));
    // A fraction in spite of the field's name: the default 0.0015 is 0.15 percent, and typing 0.15
    // would pass the range check and mean 15 percent.
    app.add_option("--fill-commission-pct", o.fill_commission_pct, "commission as a fraction of the notional")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--accounts", o.accounts,
                   "a JSON list of further paper accounts, each {\"account_id\", \"token\", and optionally "
                   "\"initial_cash\", \"user_id\", \"api_key\" + \"secret_key\"}")
        ->check(CLI::ExistingFile);
    app.add_flag("--fresh-ledger", o.fresh_ledger, "start with an empty ledger even when the run folder holds a ledger.json");
    app.add_option("--terminal-rate-limit", o.terminal_rate_limit,
                   "PSX Terminal requests per minute per client (0: no limit)")
        ->check(CLI::NonNegativeNumber);
    // Each use appends to the vector, so rules keep their command line order. Their syntax is not
    // checked here. The empty default_str() keeps a rendering of the empty vector out of --help.
    app.add_option("--fault", o.faults, "a fault rule, e.g. \"ws.market drop after=30s\" (repeatable; default: none)")
        ->default_str("");
    app.add_option("--scenario", o.scenario, "a JSON file holding a list of fault rules")->check(CLI::ExistingFile);
    app.add_flag("--dump-ticks", o.dump_ticks, "write every emitted print to ticks.csv in the run folder");
    app.add_option("--oracle-interval", o.oracle_interval, "bar minutes of the oracle bars in summary.json")
        ->check(CLI::Range(1, 60));
}

}  // namespace

const char* ctl_verbs() { return kCtlVerbs; }

std::unique_ptr<CLI::App> build_parser(Options& into) {
    auto app = std::make_unique<CLI::App>("norvik-sim: the local backend and market simulator", kProgram);
    // Every option's default in --help, from the record's initial values.
    app->option_defaults()->always_capture_default();
    // CLI11 copies the option defaults into an option when it is created, so these calls have to
    // follow option_defaults(). Their order is also the order of the options in --help.
    add_network(*app, into);
    add_run(*app, into);
    add_clock_and_market(*app, into);
    add_data_and_stream(*app, into);
    add_ledger_and_outputs(*app, into);
    app->footer(kFiles);
    // The project's version, from the build (CMake's project version).
    app->set_version_flag("--version", std::string(kProgram) + " " + NORVIK_VERSION, "print the version and exit");
    // No subcommand is required: a command line without "ctl" parses as a request to run the
    // simulator.
    CLI::App* ctl = app->add_subcommand("ctl", "call the control API of a running simulator (ctl --help: the verbs)");
    // A field of its own, apart from the main --run-dir. "ctl --run-dir x" sets ctl_run_dir,
    // whereas "--run-dir x ctl" sets run_dir and leaves ctl_run_dir at its default.
    ctl->add_option("--run-dir", into.ctl_run_dir, "the simulator's run folder (ready.json, admin-token)")
        ->capture_default_str();
    // Without leading dashes the name makes a positional, which gathers the remaining words: "ctl
    // clock advance 60" gives {"clock", "advance", "60"}.
    ctl->add_option("args", into.ctl_args, "verb and arguments (see below)")->default_str("");
    ctl->footer(std::string(kCtlVerbs) + "\nNORVIK_SIM_ADMIN_TOKEN, when set, is used instead of the admin-token file.");
    return app;
}

Parsed parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Parsed parsed;
    std::unique_ptr<CLI::App> app = build_parser(parsed.options);
    try {
        // CLI11's vector overload of parse() expects the words last first and consumes the vector
        // it is given, hence a reversed copy: {"ctl", "state"} goes in as {"state", "ctl"}.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Help and version requests are exceptions derived from ParseError, so their handlers must
        // stand before that one; behind it, --help would end as an option error with status 2.
        out << app->help();  // the selected subcommand's help when one was named
        out.flush();
        parsed.exit_status = 0;
        return parsed;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        out.flush();
        parsed.exit_status = 0;
        return parsed;
    } catch (const CLI::ParseError& e) {
        // Uses the fixed status 2 instead of CLI11's own exit code, which differs from one kind of
        // error to another.
        err << kProgram << ": " << e.what() << "\nRun with --help for more information.\n";
        err.flush();
        parsed.exit_status = 2;
        return parsed;
    }
    // Set only after a successful parse; the early returns above leave it false, so a caller has
    // to look at exit_status first.
    parsed.options.ctl = app->got_subcommand("ctl");
    // Unequal emptiness means exactly one of the two was given. A ctl call is exempt, as it only
    // talks to a running simulator and serves no TLS itself.
    if (!parsed.options.ctl && parsed.options.tls_cert.empty() != parsed.options.tls_key.empty()) {
        err << kProgram << ": --tls-cert and --tls-key go together: give both or neither\n";
        err.flush();
        parsed.exit_status = 2;
    }
    return parsed;
}

}  // namespace norvik::sim::program
