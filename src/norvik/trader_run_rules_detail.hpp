#pragma once
// Internal to norvik.trader: what a paper run sets for the whole process
// while it lasts (trader_run_rules.cpp). Only the process's signal actions
// and the console's keep rule are touched here, nothing of a run's own.

#include <optional>

#include "norvik/utils/logger.hpp"

namespace norvik::core {
class StopSignalSet;
}

namespace norvik::trader::detail {

// While one lives, a write to a pipe or socket without a reader (a terminal,
// pager or `| head` gone) fails with EPIPE instead of killing the process,
// so the run trades on and its clean stop still runs; console writes then
// fail quietly. Process-wide and nested: each holder, where SIGPIPE has the
// default action, puts in a handler of the run's that does nothing (not
// SIG_IGN: a child exec'd meanwhile starts with the default, and the
// program's own SIG_IGN is told from it); the last one to go gives the
// default back, only where that handler still stands: an action the program
// set meanwhile (SIG_IGN included) stays. Holders on several threads end in
// any order.
class SigpipeIgnored {
public:
    SigpipeIgnored();
    ~SigpipeIgnored();
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;
};

// What a paper run sets for the whole process while it lasts, awaited or
// blocking: no console holds it (utils/logger.hpp's keep rule), and a
// console gone away does not end it (SigpipeIgnored, unless `sigpipe` is
// false: an awaited run inside a blocking run's call, whose own rules hold
// SIGPIPE's for as long as that call, and no longer: a run given up on is
// never resumed, and must not keep SIGPIPE's rule from the program or a
// later run). Both nest across runs on several threads.
class PaperRunRules {
public:
    explicit PaperRunRules(bool sigpipe = true) {
        if (sigpipe) sigpipe_.emplace();
    }
    PaperRunRules(const PaperRunRules&) = delete;
    PaperRunRules& operator=(const PaperRunRules&) = delete;

private:
    std::optional<SigpipeIgnored> sigpipe_;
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
