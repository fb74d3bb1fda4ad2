#pragma once
// Internal to norvik.data.bar_stream_feed: StreamTime, the market stream's
// own time and the rule that keeps one frame of the stream from moving bars.
//
// The stream's time is the latest time stamp applied from an entry of the
// feed's own symbols (the receipt clock plays no part once the stream has
// one: a compressed or shifted simulator runs hours away from it). Entries of
// other symbols are judged by it but never move it, so a symbol nobody trades
// cannot walk it forward.
//
// Entries are judged against the stream's time as it stood when their frame
// (one message of the stream) began. An entry more than one tolerance (the
// bar interval) beyond it is a jump. A jump is confirmed only by an entry of
// the feed's own symbols that arrives in a later frame than a held entry and
// lies within one tolerance of it: the stream itself moved there. Until then
// the jump's entries are held, changing nothing; once confirmed, every held
// entry stamped no more than one tolerance after the confirming one (the
// first print after a night, however sparse the prints that follow it) is
// released, in arrival order, to be applied before it. A frame can therefore
// never confirm its own jump, whatever else it carries. A burst spread over
// two frames still passes: the stream is the backend's own, and the rule
// guards against one bad frame, not against a backend that keeps lying.
//
// A held entry is dropped when an entry of the feed's own symbols in a later
// frame stays within one tolerance of the stream's time (the stream did not
// move), when its symbol holds kMaxHeldPerSymbol newer ones, or at once when
// `max_held_symbols` other symbols already hold entries. Entries at or behind
// the stream's time are always taken (late ones join the open bar, as the
// binner does with them).
//
// An entry without a time stamp is placed at its receipt time while that is
// within one tolerance of the stream's time (a stream in real time), and
// when the stream has no time at all (a stream that carries no stamps). A
// receipt time further away (a compressed or shifted simulator) is no time
// of the stream, and there is no other time to place the entry at without
// moving a bar or its prices: it is refused. Such entries are never held and
// never confirm or drop a held one.
//
// Pure: every time is passed in, nothing is read from a clock. Not
// synchronised; the feed's loop thread owns it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/data/tick_binner.hpp"

namespace norvik::data::bar_stream_feed {

class StreamTime {
public:
    static constexpr std::size_t kMaxHeldPerSymbol = 64;

    // `tolerance`: how far beyond the stream's time an entry may be without
    // confirmation (the bar interval). ValueError when not positive.
    explicit StreamTime(core::Duration tolerance, std::size_t max_held_symbols = 10'000);

    // A new frame of the stream begins: the entries offered from now on
    // arrived in a later frame than all those offered before.
    void next_frame();

    // An entry that will never be applied, with the reason (one line, for
    // "Skipped bad entry for {SYM}: {reason}").
    struct Dropped {
        std::string symbol;
        std::string reason;
    };
    // What to do with an offered entry, and with the held ones.
    struct Outcome {
        // Apply the entry now (after `released`); false: it is held.
        bool apply = true;
        // The entry confirmed a jump (`released` then holds its entries).
        bool confirmed = false;
        // Held entries to apply before this one, in arrival order.
        std::vector<tick_binner::RawTick> released{};
        // Held entries dropped, in arrival order.
        std::vector<Dropped> dropped{};
    };
    // Judges a stamped entry (its stamp is `tick.timestamp`, an aware time);
    // `own`: the entry is of one of the feed's own symbols. An entry held is
    // kept here until released or dropped. Nothing moves the stream's time
    // until accept() is called for what was applied.
    Outcome offer(const tick_binner::RawTick& tick, bool own);
    // An offered or released entry was applied: the stream's time moves on to
    // `stamp` when the entry is of an own symbol and later.
    void accept(const core::DateTime& stamp, bool own);

    // The verdict on an entry without a time stamp received at `receipt`
    // (accepted: placed at `receipt`). Changes nothing.
    struct Verdict {
        bool accepted = true;
        std::string reason{};
    };
    Verdict judge_unstamped(const core::DateTime& receipt) const;

    // The stream's time (none before the first applied stamp of an own
    // symbol).
    std::optional<core::DateTime> now() const { return now_; }
    // How many entries are held.
    std::size_t held_count() const noexcept { return held_.size(); }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    template <class T>
    using BySymbol = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

    using ByStamp = std::multimap<std::int64_t, std::uint64_t>;  // unix microseconds -> arrival number
    struct Held {
        tick_binner::RawTick tick;
        ByStamp::iterator by_stamp;
    };

    // The reference a stamp is judged against: the stream's time when the
    // frame began (or, in the stream's first frame, as it is now).
    std::optional<std::int64_t> reference() const;
    std::string reason(const core::DateTime& stamp) const;
    void hold(const tick_binner::RawTick& tick, std::int64_t at, std::vector<Dropped>& dropped);
    void release_up_to(std::int64_t limit, std::vector<tick_binner::RawTick>& released);
    void drop_earlier_frames(std::vector<Dropped>& dropped);
    // Forgets held entry `found` (its by-stamp index too, and its stamp among
    // the earlier frames').
    void forget(std::map<std::uint64_t, Held>::iterator found);

    std::int64_t tolerance_;  // microseconds
    std::size_t max_held_symbols_;
    std::optional<core::DateTime> now_;
    std::int64_t now_us_ = 0;
    std::optional<std::int64_t> frame_base_;  // the stream's time when the frame began

    // The held entries by arrival number (arrival order), by stamp, and per
    // symbol (arrival numbers, oldest first). Entries numbered from
    // first_of_frame_ on arrived in the current frame; earlier_stamps_ holds
    // the stamps of the others (a confirming entry is found by one look).
    std::map<std::uint64_t, Held> held_;
    ByStamp by_stamp_;
    std::multiset<std::int64_t> earlier_stamps_;
    BySymbol<std::deque<std::uint64_t>> per_symbol_;
    std::uint64_t next_arrival_ = 0;
    std::uint64_t first_of_frame_ = 0;
};

}  // namespace norvik::data::bar_stream_feed
