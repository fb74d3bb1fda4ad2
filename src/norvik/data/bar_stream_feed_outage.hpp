#pragma once
// Internal to norvik.data.bar_stream_feed: a silence of the market stream
// while the market was open, and the one console line that reports it.
//
// A silence is the span from the stream's time before a confirmed jump to the
// first stamp after it. The exchange's calendar explains a silence in which a
// trading session opens (the overnight, weekend or Friday-break jump of a
// market that follows the calendar): then only the calendar's session time
// within the span was open market. A silence in which no session opens is
// open market throughout: the market printed at its start and nothing says it
// closed since (a market kept open outside the calendar's hours is silent
// too). An outage is a silence of more than one bar interval of open market.
//
// The feed builds no bars for the intervals of an outage and asks nobody for
// them; the line only says what is missing.
//
// Pure functions of the times passed in; any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvik/core/datetime.hpp"

namespace norvik::data::bar_stream_feed {

struct Outage {
    core::DateTime from;
    core::DateTime to;
    // The starts of the bar intervals after the one holding `from` and
    // before the one holding `to` that lie, at least in part, in open
    // market; oldest first, at most kMaxIntervals of them.
    std::vector<core::DateTime> intervals{};
    // More such intervals than listed.
    bool more = false;

    static constexpr std::size_t kMaxIntervals = 10'000;
};

// The start of the bar interval holding a moment (the binner's rule).
using IntervalAlign = std::function<core::DateTime(const core::DateTime&)>;

// The outage of the silence from `from` to `to` (aware times) with bars of
// `interval`, or none when the market was open for no more than one interval
// of it.
std::optional<Outage> find_outage(const core::DateTime& from, const core::DateTime& to, core::Duration interval,
                                  const IntervalAlign& align);

// The console line of `outage`: "Market stream silent from {from} to {to}
// while the market was open", then, for the symbols that miss intervals,
// "; intervals without a bar: " and per symbol "{SYM} {count} ({first} to
// {last})" ("{SYM} 1 ({start})" for one, "{count}+" when more were not
// counted), comma-separated. `symbols`: each symbol with the start of its
// open bar when the silence began (none: no open bar); it misses the
// outage's intervals after that start. At most kMaxSymbolsShown symbols are
// named, then ", and {n} more symbols". Symbols are shown as given: the
// caller escapes text that came from a peer.
std::string outage_line(const Outage& outage,
                        const std::vector<std::pair<std::string, std::optional<core::DateTime>>>& symbols);

inline constexpr std::size_t kMaxSymbolsShown = 20;

}  // namespace norvik::data::bar_stream_feed
