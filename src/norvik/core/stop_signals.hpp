#pragma once
// Stop signals with their senders.
//
// Asio's signal_set says which signal came, never who sent it, and a
// blocking run must tell one sender's signal sent twice at one moment from a
// second signal someone sends to force the quit: GNU timeout sends its signal
// to the program and then to the program's process group (kill(pid), then
// kill(0)), a script may send one kill to a process and one to its group,
// and a service manager may follow its SIGTERM with a SIGHUP at once. A
// StopSignalSet takes its signals with a handler of its own (SA_SIGINFO),
// which records each signal's number, its sender as the kernel gives it
// (si_code, si_pid, si_uid) and when it arrived, and hands the record to the
// set's io_context through a pipe. The handler does only async-signal-safe
// work: clock_gettime, write(2) of one record per listening set (a record is
// smaller than PIPE_BUF, so no reader ever sees part of one), and atomics.
//
// Signals that arrive together before the first is handled merge into one,
// as POSIX has it for the standard signals: the set then records one.
//
// Several sets may listen at once (two blocking runs on two threads): each
// gets every signal it listens to. While any set listens to a signal, its
// action is the sets' handler, with SA_RESTART, so a signal does not cut
// what another thread of the process is in the middle of (a write held by
// a reader that stopped): sleeps and waits still end at it, as POSIX has it.
// When the last set stops listening to it, the action it had before the
// first set took it comes back (SIG_IGN for a process started to ignore it).
//
// Threads: a set is used from one thread at a time (its io_context's, or
// the owner's before the context runs); the handler runs on whichever thread
// the signal reaches, and sets on different threads are independent.

#include <sys/types.h>

#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "norvik/core/datetime.hpp"

namespace norvik::core {

// One signal as it arrived.
struct StopSignal {
    int number = 0;
    // siginfo's si_code: SI_USER (kill), SI_QUEUE (sigqueue), SI_TKILL
    // (tgkill, raise) for a process's signal; SI_KERNEL for the kernel's own
    // (a terminal's Ctrl-C, a hang-up).
    int code = 0;
    // The sending process and its real user id, for a process's signal.
    pid_t sender = 0;
    uid_t sender_uid = 0;
    // When it arrived: CLOCK_MONOTONIC, read in the handler. Real time, not
    // a run's clock: the senders are real processes.
    Duration at{};

    // Sent by a process (kill(2), sigqueue(3), tgkill(2), raise(3)), not by
    // the kernel.
    bool user_sent() const noexcept;
};

// Whether `later` is `first` sent once more at the same moment rather than a
// signal of its own: both were sent by a process, by the same process (the
// same si_pid and si_uid), and `later` arrived less than `window` after
// `first`. The kernel's signals (each Ctrl-C a key press of its own) and any
// other sender's never repeat one. The window is what tells two signals of
// one shell apart (its kill is a builtin: every kill typed in it has the
// shell's pid), so it must stay below the time a person takes to send a
// signal again.
bool repeats(const StopSignal& first, const StopSignal& later, Duration window) noexcept;

class StopSignalSet {
public:
    using Handler = std::function<void(const boost::system::error_code&, const StopSignal&)>;

    // A set listening to no signal yet. Throws std::system_error when the
    // pipe cannot be made.
    explicit StopSignalSet(boost::asio::io_context& context);
    // Stops listening (see clear()); a wait still pending is cancelled.
    ~StopSignalSet();
    StopSignalSet(const StopSignalSet&) = delete;
    StopSignalSet& operator=(const StopSignalSet&) = delete;

    // Listens to `signal_number` from now on (once, however often it is
    // added). Throws std::system_error when its action cannot be set.
    void add(int signal_number);
    // Stops listening to every signal of the set; each signal no set listens
    // to any more gets back the action it had before.
    void clear() noexcept;
    // Stops listening, and gives every signal the set listened to its
    // default action at once (SIG_DFL), whatever other sets or the earlier
    // action: for a process about to end by one of them, so that the next
    // one ends it.
    void clear_to_default() noexcept;
    // The signals the set listens to.
    const std::vector<int>& signal_numbers() const noexcept { return numbers_; }

    // Calls `handler` on the set's io_context with the next signal the set
    // recorded (signals that came before this call included, in the order
    // they came), or with operation_aborted when the set is destroyed first.
    // One wait at a time.
    void async_wait(Handler handler);

private:
    std::vector<int> numbers_;
    int write_fd_ = -1;
    bool listening_ = false;
    boost::asio::posix::stream_descriptor reader_;
    unsigned char record_[32] = {};
};

}  // namespace norvik::core
