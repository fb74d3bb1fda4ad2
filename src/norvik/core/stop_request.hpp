#pragma once
// A run's stop request: whether a stop was asked for, and when the signal
// that asked for it came.
//
// One request per run, shared by whoever asks for the stop (a signal
// handler on a thread of its own) and whatever must see it: a wait that
// blocks the run's thread ends on it (a std::stop_token, read between its
// attempts), and the stop's own bounds count from its time rather than from
// when the stop got to run.
//
// Threads: every member is safe from any thread.

#include <atomic>
#include <limits>
#include <optional>
#include <stop_token>

#include "norvik/core/datetime.hpp"

namespace norvik::core {

class StopRequest {
public:
    // Asks for the stop; `at` is when its signal came (a monotonic time of
    // the run's clock). The first request's time stands; a later one
    // changes nothing.
    void request(Duration at) noexcept {
        Duration::rep none = kNone;
        // The time before the request: whoever sees requested() sees it.
        at_.compare_exchange_strong(none, at.count());
        source_.request_stop();
    }

    bool requested() const noexcept { return source_.stop_requested(); }

    // What a wait that takes a std::stop_token is handed.
    std::stop_token token() const noexcept { return source_.get_token(); }

    // When the first request's signal came; none before any request.
    std::optional<Duration> signalled_at() const noexcept {
        const Duration::rep at = at_.load();
        if (at == kNone) return std::nullopt;
        return Duration(at);
    }

private:
    static constexpr Duration::rep kNone = std::numeric_limits<Duration::rep>::min();
    std::stop_source source_;
    std::atomic<Duration::rep> at_{kNone};
};

}  // namespace norvik::core
