#include "norvik/data/bar_stream_feed_time.hpp"

#include "norvik/utils/exceptions.hpp"

namespace norvik::data::bar_stream_feed {

StreamTime::StreamTime(core::Duration tolerance, std::size_t max_jumps)
    : tolerance_(tolerance.count()), max_jumps_(max_jumps) {
    if (tolerance_ <= 0) throw ValueError("the stream time tolerance must be positive");
}

StreamTime::Verdict StreamTime::judge(std::string_view symbol, const core::DateTime& stamp) {
    const std::int64_t at = stamp.unix_micros();
    if (!now_ || at - now_us_ <= tolerance_) return {};
    // Another unconfirmed jump about as far (the same symbol's last one
    // included): the stream itself moved on.
    const auto near = jumps_by_time_.lower_bound(at - tolerance_);
    if (near != jumps_by_time_.end() && near->first - at <= tolerance_) return {};

    forget_jump(symbol);
    if (jumps_.size() < max_jumps_) {
        const auto placed = jumps_by_time_.emplace(at, std::string(symbol));
        jumps_.emplace(placed->second, placed);
    }
    return {false, "time stamp " + stamp.to_string() + " is more than one bar interval ahead of the stream's time " +
                       now_->to_string() + " and nothing confirms it"};
}

void StreamTime::accept(std::string_view symbol, const core::DateTime& stamp) {
    const std::int64_t at = stamp.unix_micros();
    if (!now_ || at > now_us_) {
        now_ = stamp;
        now_us_ = at;
    }
    if (jumps_.empty()) return;
    // The symbol's own jump is confirmed or withdrawn by this entry; a jump
    // the stream's time has reached is no jump any more.
    forget_jump(symbol);
    const auto reached = jumps_by_time_.upper_bound(now_us_ + tolerance_);
    for (auto it = jumps_by_time_.begin(); it != reached;) {
        jumps_.erase(it->second);
        it = jumps_by_time_.erase(it);
    }
}

void StreamTime::forget_jump(std::string_view symbol) {
    const auto found = jumps_.find(symbol);
    if (found == jumps_.end()) return;
    const JumpsByTime::iterator entry = found->second;
    jumps_.erase(found);
    jumps_by_time_.erase(entry);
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
