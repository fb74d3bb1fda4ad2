#include "norvik/data/bar_stream_feed_time.hpp"

#include <algorithm>
#include <utility>

#include "norvik/utils/exceptions.hpp"

namespace norvik::data::bar_stream_feed {

using tick_binner::RawTick;

StreamTime::StreamTime(core::Duration tolerance, std::size_t max_held_symbols)
    : tolerance_(tolerance.count()), max_held_symbols_(max_held_symbols) {
    if (tolerance_ <= 0) throw ValueError("the stream time tolerance must be positive");
}

void StreamTime::next_frame() {
    for (auto it = held_.lower_bound(first_of_frame_); it != held_.end(); ++it) {
        earlier_stamps_.insert(it->second.by_stamp->first);
    }
    first_of_frame_ = next_arrival_;
    frame_base_ = now_ ? std::optional<std::int64_t>(now_us_) : std::nullopt;
}

std::optional<std::int64_t> StreamTime::reference() const {
    if (frame_base_) return frame_base_;
    return now_ ? std::optional<std::int64_t>(now_us_) : std::nullopt;
}

StreamTime::Outcome StreamTime::offer(const RawTick& tick, bool own) {
    Outcome out;
    const std::int64_t at = tick.timestamp.unix_micros();
    const std::optional<std::int64_t> base = reference();
    if (!base || at - *base <= tolerance_) {
        // The stream stayed where it was: what an earlier frame held was no
        // move of the stream.
        if (own) drop_earlier_frames(out.dropped);
        return out;
    }
    // Confirmed by an own entry of a later frame about as far as an entry
    // held before (within one tolerance of it): the stream itself moved on.
    const auto near = earlier_stamps_.lower_bound(at - tolerance_);
    if (own && near != earlier_stamps_.end() && *near <= at + tolerance_) {
        out.confirmed = true;
        release_up_to(at + tolerance_, out.released);
        // The rest of this frame is judged from the confirmed time.
        frame_base_ = at;
        return out;
    }
    out.apply = false;
    hold(tick, at, out.dropped);
    return out;
}

void StreamTime::accept(const core::DateTime& stamp, bool own) {
    if (!own) return;
    const std::int64_t at = stamp.unix_micros();
    if (!now_ || at > now_us_) {
        now_ = stamp;
        now_us_ = at;
    }
}

std::string StreamTime::reason(const core::DateTime& stamp) const {
    return "time stamp " + stamp.to_string() + " is more than one bar interval ahead of the stream's time " +
           (now_ ? now_->to_string() : std::string("(none)")) + " and nothing confirms it";
}

void StreamTime::hold(const RawTick& tick, std::int64_t at, std::vector<Dropped>& dropped) {
    auto queue = per_symbol_.find(tick.symbol);
    if (queue == per_symbol_.end()) {
        if (per_symbol_.size() >= max_held_symbols_) {
            dropped.push_back({tick.symbol, reason(tick.timestamp)});
            return;
        }
        queue = per_symbol_.emplace(tick.symbol, std::deque<std::uint64_t>{}).first;
    }
    if (queue->second.size() >= kMaxHeldPerSymbol) {
        const auto oldest = held_.find(queue->second.front());
        queue->second.pop_front();
        dropped.push_back({oldest->second.tick.symbol, reason(oldest->second.tick.timestamp)});
        forget(oldest);
    }
    const std::uint64_t arrival = next_arrival_++;
    const ByStamp::iterator indexed = by_stamp_.emplace(at, arrival);
    queue->second.push_back(arrival);
    held_.emplace(arrival, Held{tick, indexed});
}

void StreamTime::forget(std::map<std::uint64_t, Held>::iterator found) {
    if (found->first < first_of_frame_) earlier_stamps_.erase(earlier_stamps_.find(found->second.by_stamp->first));
    by_stamp_.erase(found->second.by_stamp);
    held_.erase(found);
}

void StreamTime::release_up_to(std::int64_t limit, std::vector<RawTick>& released) {
    std::vector<std::uint64_t> arrivals;
    for (auto it = by_stamp_.begin(); it != by_stamp_.end() && it->first <= limit; ++it) arrivals.push_back(it->second);
    std::sort(arrivals.begin(), arrivals.end());
    for (const std::uint64_t arrival : arrivals) {
        const auto found = held_.find(arrival);
        const auto queue = per_symbol_.find(found->second.tick.symbol);
        // A symbol holds at most kMaxHeldPerSymbol entries: the search is short.
        queue->second.erase(std::find(queue->second.begin(), queue->second.end(), arrival));
        if (queue->second.empty()) per_symbol_.erase(queue);
        released.push_back(std::move(found->second.tick));
        forget(found);
    }
}

void StreamTime::drop_earlier_frames(std::vector<Dropped>& dropped) {
    // Arrival order is frame order: the earlier frames' entries come first,
    // and each is the oldest its symbol holds when its turn comes.
    while (!held_.empty() && held_.begin()->first < first_of_frame_) {
        const auto oldest = held_.begin();
        const auto queue = per_symbol_.find(oldest->second.tick.symbol);
        queue->second.pop_front();
        if (queue->second.empty()) per_symbol_.erase(queue);
        dropped.push_back({oldest->second.tick.symbol, reason(oldest->second.tick.timestamp)});
        forget(oldest);
    }
}

StreamTime::Verdict StreamTime::judge_unstamped(const core::DateTime& receipt) const {
    if (!now_) return {};
    // A receipt time within the tolerance of the stream's time is as good
    // as a stamp (a stream in real time); one hours away is not.
    const std::int64_t off = receipt.unix_micros() - now_us_;
    if (off <= tolerance_ && -off <= tolerance_) return {};
    return {false, "no time stamp, and its receipt time " + receipt.to_string() +
                       " is more than one bar interval from the stream's time " + now_->to_string()};
}

}  // namespace norvik::data::bar_stream_feed
