/*
 * Matches pongs to the pings of one connection by their timestamp and counts answered and missed
 * ones. A ping takes its stamp from next_timestamp(), is registered with sent(), and leaves the
 * queue through received() or expire().
 */
#include "norvik_sim/pong_tracker.hpp"

#include <algorithm>

#include "norvik/utils/exceptions.hpp"

namespace norvik::sim {

PongTracker::PongTracker(core::Duration timeout)
    : timeout_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)) {
    if (timeout <= core::Duration::zero()) throw ValueError("the pong time-out must be positive");
}

std::int64_t PongTracker::next_timestamp(std::int64_t epoch_ms) {
    // Stamps strictly increase even when the clock stalls or goes back: 1000 twice gives 1000,
    // then 1001, so an echo fits one ping.
    last_timestamp_ = std::max(epoch_ms, last_timestamp_ + 1);
    return last_timestamp_;
}

std::string PongTracker::ping_frame(std::int64_t timestamp) {
    core::json::Json ping = core::json::Json::object();
    ping["type"] = "ping";
    ping["timestamp"] = timestamp;
    return core::json::dump_compact(ping);
}

// One fixed time-out and a now that never goes back keep the queue sorted by deadline, so expire()
// and next_deadline() need only the front.
void PongTracker::sent(std::int64_t timestamp, TimePoint now) { pending_.push_back(Pending{timestamp, now + timeout_}); }

bool PongTracker::received(const core::json::Json& pong, TimePoint now) {
    // Run first so that a pong at or after its deadline counts as missed, not answered.
    expire(now);
    if (!pong.is_object()) return false;
    const auto stamp = pong.find("timestamp");
    if (stamp == pong.end() || !stamp->is_number_integer()) return false;
    const std::int64_t echoed = stamp->get<std::int64_t>();
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.timestamp == echoed; });
    if (it == pending_.end()) return false;
    pending_.erase(it);
    ++answered_;
    return true;
}

int PongTracker::expire(TimePoint now) {
    int expired = 0;
    while (!pending_.empty() && pending_.front().deadline <= now) {
        pending_.pop_front();
        ++expired;
    }
    missed_ += expired;
    return expired;
}

std::optional<PongTracker::TimePoint> PongTracker::next_deadline() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.front().deadline;
}

}  // namespace norvik::sim
