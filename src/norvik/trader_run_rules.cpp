// The process-wide rules a paper run holds: SIGPIPE harmless (a console gone does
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

// The run's own SIGPIPE action: it does nothing, so that a write to a pipe
// or socket without a reader fails with EPIPE and the process goes on. A
// handler rather than SIG_IGN, so that the rule tells its own action from a
// SIG_IGN of the program's (which stays), and a child exec'd during a run
// starts with SIGPIPE's default (exec resets a caught signal, not an ignored
// one).
void run_sigpipe(int) {}

bool is_run_sigpipe(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == &run_sigpipe;
}

bool is_default(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// The holders on every thread; trivially destructible, as a holder may end
// on a thread of the program's while exit() runs.
std::mutex g_sigpipe_mutex;
int g_sigpipe_holders = 0;

}  // namespace

detail::SigpipeIgnored::SigpipeIgnored() {
    const std::lock_guard<std::mutex> lock(g_sigpipe_mutex);
    ++g_sigpipe_holders;
    // Every holder looks, not only the first: the program may have given
    // SIGPIPE its default back since (after a run given up on, say).
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || !is_default(current)) return;
    struct sigaction own {};
    own.sa_handler = &run_sigpipe;
    own.sa_flags = SA_RESTART;
    ::sigemptyset(&own.sa_mask);
    ::sigaction(SIGPIPE, &own, nullptr);
}

detail::SigpipeIgnored::~SigpipeIgnored() {
    const std::lock_guard<std::mutex> lock(g_sigpipe_mutex);
    if (--g_sigpipe_holders > 0) return;
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || !is_run_sigpipe(current)) return;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    ::sigaction(SIGPIPE, &default_action, nullptr);
}

void detail::add_stop_signals(core::StopSignalSet& signals) {
    signals.add(SIGINT);
    for (const int stop_signal : {SIGTERM, SIGHUP}) {
        if (!ignored_signal(stop_signal)) signals.add(stop_signal);
    }
}

}  // namespace norvik::trader
