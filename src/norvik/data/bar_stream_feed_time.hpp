#pragma once
// Internal to norvik.data.bar_stream_feed: StreamTime, the market stream's
// own time and the rule that keeps one entry stamped far from it from
// moving bars.
//
// The stream's time is the latest time stamp accepted from the stream (the
// receipt clock plays no part once the stream has one: a compressed or
// shifted simulator runs hours away from it). A stamped entry more than one
// tolerance (the bar interval) beyond that time is a jump; a jump is taken
// only once confirmed, that is when another entry (of another symbol, or the
// same symbol's next one) is also a jump to within one tolerance of it. Until
// then the entry is refused, and the feed skips it. An entry of the same
// symbol that is no jump withdraws that symbol's unconfirmed jump. Entries at
// or behind the stream's time are always taken (late ones join the open bar,
// as the binner does with them).
//
// An entry without a time stamp is placed at its receipt time while that is
// within one tolerance of the stream's time (a stream in real time), and
// when the stream has no time at all (a stream that carries no stamps). A
// receipt time further away (a compressed or shifted simulator) is no time
// of the stream, and there is no other time to place the entry at without
// moving a bar or its prices: it is refused.
//
// Pure: every time is passed in, nothing is read from a clock. Not
// synchronised; the feed's loop thread owns it. Holds at most `max_jumps`
// unconfirmed jumps (a refused jump of a further symbol is not remembered).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "norvik/core/datetime.hpp"

namespace norvik::data::bar_stream_feed {

class StreamTime {
public:
    // `tolerance`: how far beyond the stream's time an entry may be without
    // confirmation (the bar interval). ValueError when not positive.
    explicit StreamTime(core::Duration tolerance, std::size_t max_jumps = 10'000);

    // The verdict on a stamped entry: accepted, or refused with the reason
    // (one line, for "Skipped bad entry for {SYM}: {reason}").
    struct Verdict {
        bool accepted = true;
        std::string reason{};
    };
    // Judges an entry of `symbol` stamped `stamp` (an aware time). A refusal
    // is recorded as the symbol's unconfirmed jump; an acceptance changes
    // nothing until accept() is called for it.
    Verdict judge(std::string_view symbol, const core::DateTime& stamp);
    // The entry judged accepted was applied: the stream's time moves on to
    // `stamp` when later, and the unconfirmed jumps that are no longer beyond the stream's time (and the
    // symbol's own) are forgotten.
    void accept(std::string_view symbol, const core::DateTime& stamp);

    // The verdict on an entry without a time stamp received at `receipt`
    // (accepted: placed at `receipt`). Changes nothing.
    Verdict judge_unstamped(const core::DateTime& receipt) const;

    // The stream's time (none before the first accepted stamp).
    std::optional<core::DateTime> now() const { return now_; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    template <class T>
    using BySymbol = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

    using JumpsByTime = std::multimap<std::int64_t, std::string>;  // unix microseconds -> symbol

    void forget_jump(std::string_view symbol);

    std::int64_t tolerance_;  // microseconds
    std::size_t max_jumps_;
    std::optional<core::DateTime> now_;
    std::int64_t now_us_ = 0;
    // The unconfirmed jumps, by time (a confirming entry is found by one
    // search) and by symbol.
    JumpsByTime jumps_by_time_;
    BySymbol<JumpsByTime::iterator> jumps_;
};

}  // namespace norvik::data::bar_stream_feed
