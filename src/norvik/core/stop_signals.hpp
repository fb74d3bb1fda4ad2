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
//   - it records when the signal arrived (CLOCK_MONOTONIC), so that a set's
//     owner can tell signals that came together from one sent later, however
//     late its thread takes them;
//   - it restarts what the signal interrupts (SA_RESTART): a stop signal must
//     not cut what another thread of the process is in the middle of (a
//     write held by a reader that stopped); sleeps and waits still end at
//     it, as POSIX has it;
//   - in a child forked without exec, which inherits the handler but not
//     the sets (and shares Asio's pipe with its parent), the signal takes the
//     action it had before the first set took it, and never reaches the
//     parent's sets.
// When the last set stops listening to a signal, the action it would have
// had without the sets comes back: Asio's handler while a program's own
// signal_set still listens to it, else the action it had before the first
// set (SIG_IGN for a process started to ignore it), else the default.
//
// Threads: a set is used from one thread at a time (its io_context's, or the
// owner's before the context runs); sets on different threads are
// independent.

#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "norvik/core/datetime.hpp"

namespace norvik::core {

// One signal as it arrived.
struct StopSignal {
    int number = 0;
    // When it arrived: CLOCK_MONOTONIC, read in the handler (the latest
    // arrival of that signal number when the set took it). Real time, not a
    // run's clock: the senders are real processes and people.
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
    // to any more gets back the action it would have without the sets.
    void clear() noexcept;
    // Stops listening, and gives every signal the set listened to its
    // default action at once (SIG_DFL), whatever other sets or the earlier
    // action: for a process about to end by one of them, so that the next
    // one ends it.
    void clear_to_default() noexcept;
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
    std::vector<int> numbers_;
    boost::asio::signal_set set_;
};

}  // namespace norvik::core
