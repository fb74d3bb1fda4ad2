#pragma once
// The application pings of one /ws/market connection and their pongs.
//
// The server sends {"type":"ping","timestamp":<epoch ms>}; a pong answers
// it when its "timestamp" is that number and it arrives within the time-out
// (10 s by default). A ping that stays unanswered past its time-out counts
// as missed once; a pong that comes later, or echoes no ping in flight,
// changes no count.
//
// Not synchronised: the simulator's loop owns it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"

namespace norvik::sim {

class PongTracker {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit PongTracker(core::Duration timeout = std::chrono::seconds(10));

    // The text of the next ping sent at wall time `epoch_ms`: its timestamp
    // is `epoch_ms`, moved on by one when it would not be later than the
    // previous ping's (so every echo names one ping).
    std::int64_t next_timestamp(std::int64_t epoch_ms);
    static std::string ping_frame(std::int64_t timestamp);
    // A ping with `timestamp` went out at `now`.
    void sent(std::int64_t timestamp, TimePoint now);
    // A client message of type "pong" arrived at `now`; true when it
    // answers a ping in flight (that ping is then answered).
    bool received(const core::json::Json& pong, TimePoint now);
    // Pings whose time-out has passed at `now` become misses; returns how
    // many did.
    int expire(TimePoint now);
    // When the oldest ping in flight times out (none without one).
    std::optional<TimePoint> next_deadline() const;

    std::int64_t answered() const noexcept { return answered_; }
    std::int64_t missed() const noexcept { return missed_; }

private:
    struct Pending {
        std::int64_t timestamp;
        TimePoint deadline;
    };
    std::chrono::steady_clock::duration timeout_;
    std::deque<Pending> pending_;
    std::int64_t last_timestamp_ = 0;
    std::int64_t answered_ = 0;
    std::int64_t missed_ = 0;
};

}  // namespace norvik::sim
