// The process-wide rules a paper run holds: SIGPIPE ignored (a console gone does
// not end the run), no console holding it, and which signals stop a blocking run.
// Touches the process's signal actions and the console's keep rule, nothing of a run.
#include "norvik/trader_run_rules_detail.hpp"

#include <signal.h>

#include <csignal>
#include <mutex>

#include "norvik/core/stop_signals.hpp"

namespace norvik::trader {

namespace {

// True when the process ignores `signal_number` (as nohup leaves SIGHUP).
bool ignored_signal(int signal_number) {
    struct sigaction current {};
    return ::sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

// SigpipeIgnored's state, shared by its holders on every thread.
struct SigpipeState {
    int holders = 0;
    bool changed = false;  // the first holder ignored it
};

std::mutex& sigpipe_mutex() {
    static std::mutex m;
    return m;
}

SigpipeState& sigpipe_state() {
    static SigpipeState state;
    return state;
}

const struct sigaction& plain_action(void (*handler)(int)) {
    static struct sigaction actions[2] = {};
    struct sigaction& action = actions[handler == SIG_IGN ? 1 : 0];
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    return action;
}

}  // namespace

detail::SigpipeIgnored::SigpipeIgnored() {
    const std::lock_guard<std::mutex> lock(sigpipe_mutex());
    SigpipeState& state = sigpipe_state();
    if (state.holders++ > 0) return;
    struct sigaction current {};
    state.changed = ::sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
                    current.sa_handler == SIG_DFL && ::sigaction(SIGPIPE, &plain_action(SIG_IGN), nullptr) == 0;
}

detail::SigpipeIgnored::~SigpipeIgnored() {
    const std::lock_guard<std::mutex> lock(sigpipe_mutex());
    SigpipeState& state = sigpipe_state();
    if (--state.holders > 0 || !state.changed) return;
    state.changed = false;
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_IGN)
        ::sigaction(SIGPIPE, &plain_action(SIG_DFL), nullptr);
}

void detail::add_stop_signals(core::StopSignalSet& signals) {
    signals.add(SIGINT);
    for (const int stop_signal : {SIGTERM, SIGHUP}) {
        if (!ignored_signal(stop_signal)) signals.add(stop_signal);
    }
}

}  // namespace norvik::trader
