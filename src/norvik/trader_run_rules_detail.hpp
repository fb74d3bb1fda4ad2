#pragma once
// Internal to norvik.trader: what a paper run sets for the whole process
// while it lasts (trader_run_rules.cpp). Only the process's signal actions
// and the console's keep rule are touched here, nothing of a run's own.

#include "norvik/utils/logger.hpp"

namespace norvik::core {
class StopSignalSet;
}

namespace norvik::trader::detail {

// While one lives, a write to a pipe or socket without a reader (a terminal,
// pager or `| head` gone) fails with EPIPE instead of killing the process,
// so the run trades on and its clean stop still runs; console writes then
// fail quietly. Process-wide and nested: the first holder ignores SIGPIPE
// where it had the default action, the last one gives the default back,
// unless the program has set another action meanwhile (which stays).
// Holders on several threads end in any order.
class SigpipeIgnored {
public:
    SigpipeIgnored();
    ~SigpipeIgnored();
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;
};

// What a paper run sets for the whole process while it lasts, awaited or
// blocking, held as one: no console holds it (utils/logger.hpp's keep
// rule), and a console gone away does not end it (SigpipeIgnored). Both
// nest across runs on several threads.
class PaperRunRules {
public:
    PaperRunRules() = default;
    PaperRunRules(const PaperRunRules&) = delete;
    PaperRunRules& operator=(const PaperRunRules&) = delete;

private:
    SigpipeIgnored sigpipe_;
    utils::logger::ConsoleKeepScope console_;
};

// SIGINT always; service managers stop programs with SIGTERM, a closing
// terminal with SIGHUP: both stop the run as SIGINT does, unless the process
// was started to ignore them (nohup). The set's handler restarts what it
// interrupts (SA_RESTART, core/stop_signals.hpp): a stop signal must not cut
// what a thread of the process is in the middle of, a write held by a reader
// that stopped (a user's strategy printing through C's stdio to a paused
// console), which the cut would fail (the C library drops what it held, and
// the stream stays failed); sleeps and waits still end at the signal, as
// POSIX has it. The console's own lines do not rely on this: no console
// write waits for its console (utils/logger.hpp).
void add_stop_signals(core::StopSignalSet& signals);

}  // namespace norvik::trader::detail
