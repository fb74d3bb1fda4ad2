#pragma once
// Stop signals as Asio's signal sets share them, with the time each came.
//
// A StopSignalSet listens through an Asio signal_set of its own, so it
// shares each signal with every other Asio signal_set of the process (a
// program's own, made before the set or while it listens, and the library's
// TickFeed and core::run_interruptible): each set gets every signal it
// listens to, and a set going away leaves the others listening.
//
// Over Asio's handler the set puts a handler of its own, which passes each
// signal on to Asio's and does only async-signal-safe work besides:
//   - it records when the signal arrived (CLOCK_MONOTONIC), each arrival its
//     own, so that a set's owner can tell signals that came together from
//     one sent later, however late its thread takes them;
//   - it calls the program's own handler, plain or SA_SIGINFO, that was the
//     signal's action when a set took it (a handler of the program's is
//     never replaced: it gets each signal the sets get, a one-shot
//     SA_RESETHAND one included), last, with the signal mask its own action
//     asks for, and keeps nothing of its own across that call: a handler
//     that jumps out (siglongjmp to a prompt) or calls exit() leaves the
//     next set to take and get each signal as usual. A handler of the
//     program's that passes the signal on to the action it replaced, where
//     that was the module's handler, reaches nothing twice: each signal
//     reaches the program's handler once and the sets once;
//   - it restarts what the signal interrupts (SA_RESTART) while a set
//     listens: a stop signal must not cut what another thread of the
//     process is in the middle of (a write held by a reader that stopped);
//     sleeps and waits still end at it, as POSIX has it;
//   - in a child forked without exec, which inherits the handler but not
//     the sets (and shares Asio's pipe with its parent), the signal takes the
//     action it would have had without any Asio set: the program's own
//     handler, else the default (SIG_IGN stays ignored). It never reaches
//     Asio's handler, and so never the parent's sets, whatever sets the
//     program made before the first set.
// A set takes its signals whatever their action when it begins to listen (a
// handler the program set just before, SIG_IGN, the default, the module's
// own handler as a hold left it or as a program's signal() put it back,
// whatever its flags): every set gets its signals. The module's handler is
// never taken for the program's action.
//
// When the handler is the action, and when the program's is back:
//   - while a set listens, the handler is the action;
//   - when the last set stops listening to a signal, the action the program
//     gave (the one in place when a set last took it) is the signal's again,
//     exactly as sigaction() gave it (handler, flags, mask; SIG_IGN; the
//     default), so that sigaction() reads it back and a child exec'd later
//     inherits it as it would without the sets. A handler or SIG_IGN comes
//     back at once;
//   - the default comes back at once too, unless a set was told to linger
//     (linger_until): until then a signal belongs to the stop the set's owner
//     began, and the handler stays the action so that it does not end the
//     process (it takes none of the program's action but its own Asio sets,
//     which get it). The hold ends at its time, on a thread of the module's
//     that takes no signal, is never joined and touches only what lives for
//     the process's life: the process's end included;
//   - where the program has put an action of its own over the handler
//     meanwhile (its own thread, during a run or a hold), that one stays:
//     nothing of the module's puts an older action back;
//   - where a program's own Asio signal_set still listens when the default
//     comes back, Asio's handler is the action, as Asio would have left it.
//
// What the sharing stands on (Asio 1.26, Boost 1.81; its tests pin each):
// signal_set::add does not call sigaction for a signal that already has a
// registration (so the handler stays over Asio's), removing the last
// registration sets SIG_DFL, Asio's handler is the plain sa_handler
// boost_asio_signal_handler, and Asio counts each signal's registrations
// where the handler can read them. The module keeps a registration of its
// own of each signal a set took, so that Asio never changes its action,
// until the program's action is the default again, which Asio's last
// removal gives. Limit: where the program's action was a handler or SIG_IGN
// when a set took the signal, that registration stays (removing it would
// give the default for a moment, in which a signal ends the process), and
// an Asio signal_set the program makes for the signal once the sets have
// let go does not get it (Asio would have put its handler over the
// program's action, which the module leaves in place) until a set takes it
// again.
//
// Threads: a set is used from one thread at a time (its io_context's, or the
// owner's before the context runs); sets on different threads are
// independent.

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "norvik/core/datetime.hpp"

namespace norvik::core {

// One signal as it arrived.
struct StopSignal {
    int number = 0;
    // When it arrived: CLOCK_MONOTONIC, read in the handler when it came,
    // however late the set took it. Real time, not a run's clock: the
    // senders are real processes and people. The arrivals of one signal
    // number are kept in a small ring: a set that falls more than that
    // behind, or takes a signal that came at the very moment it began
    // listening, is given that number's latest arrival (or the time it took
    // the signal, before any).
    Duration at{};
};

// Whether `later` belongs to the stop `first` began: it arrived less than
// `window` after `first`, whoever sent it. One action of a user's can reach
// a program as several signals at one moment: a Ctrl-C reaches the whole
// foreground group, and GNU timeout there passes it on (to the program,
// then to its group); a closed terminal window's shell passes its SIGHUP on
// to its job while the kernel hangs up the job's group.
bool same_stop(const StopSignal& first, const StopSignal& later, Duration window) noexcept;

class StopSignalSet {
public:
    using Handler = std::function<void(const boost::system::error_code&, const StopSignal&)>;

    // A set listening to no signal yet.
    explicit StopSignalSet(boost::asio::io_context& context);
    // Stops listening (see clear()); a wait still pending is cancelled.
    ~StopSignalSet();
    StopSignalSet(const StopSignalSet&) = delete;
    StopSignalSet& operator=(const StopSignalSet&) = delete;

    // Listens to `signal_number` from now on (once, however often it is
    // added). Throws std::system_error when it cannot.
    void add(int signal_number);
    // Stops listening to every signal of the set; each signal no set listens
    // to any more has the program's action again (see the head comment),
    // once the set's hold, if any, has ended.
    void clear() noexcept;
    // Stops listening, and gives every signal the set listened to its
    // default action at once (SIG_DFL), whatever other sets or the earlier
    // action: for a process about to end by one of them, so that the next
    // one ends it.
    void clear_to_default() noexcept;
    // Keeps the set's signals held after it stops listening (clear(), or
    // its end) until `until` (CLOCK_MONOTONIC, as StopSignal::at): a signal
    // whose program's action is the default, landing meanwhile with no set
    // listening, does not end the process: it is dropped, as if a set still
    // listened, and a program's own Asio sets still get it; a set made
    // meanwhile listens as usual. A program's handler or SIG_IGN is the
    // action again at once (the hold would change nothing of it). For a stop
    // begun at a signal: another within its window belongs to that stop,
    // also once its run has returned. The hold ends at `until` whatever the
    // process does, its end included, on a thread that is never joined. Not
    // applied by clear_to_default(), which also ends an earlier set's hold
    // of its signals; the latest call counts.
    void linger_until(Duration until) noexcept { linger_until_ = until; }
    // The signals the set listens to.
    const std::vector<int>& signal_numbers() const noexcept { return numbers_; }

    // Calls `handler` on the set's io_context with the next signal the set
    // got (signals that came before this call included, in the order they
    // came), or with operation_aborted when the set is destroyed first. One
    // wait at a time.
    void async_wait(Handler handler);
    // Ends a pending wait with operation_aborted.
    void cancel() noexcept;

private:
    struct Taken;

    std::vector<int> numbers_;
    // Which arrival of each number the set takes next (shared with the
    // wait's handler).
    std::shared_ptr<Taken> taken_;
    Duration linger_until_{};
    boost::asio::signal_set set_;
};

// From now on `signal_number` is ignored once no set listens to it and no
// hold is on: at once when none does, else when the last lets go and its
// hold has ended (rather than taking the action the program gave). For a program whose end is its stop's,
// where a terminal's hangup asks nothing more of it. Throws
// std::system_error for a number that is no signal's.
void ignore_after_sets(int signal_number);

}  // namespace norvik::core
