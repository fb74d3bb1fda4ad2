#include "norvik/data/bar_stream_feed_outage.hpp"

#include <algorithm>
#include <chrono>

#include "norvik/utils/session_clock.hpp"

namespace norvik::data::bar_stream_feed {
namespace {

using core::DateTime;
using core::Duration;
using utils::session_clock::PSXSessionClock;
using utils::session_clock::SessionTime;

struct Session {
    DateTime start;
    DateTime end;
};

constexpr int kFriday = 4;

// The exchange's sessions of one exchange day, in order.
std::vector<Session> sessions_on(core::Date day, const core::TimeZone& zone) {
    if (day.weekday() > kFriday) return {};
    const auto at = [&](SessionTime time) {
        return DateTime::in_zone(zone, day.year(), day.month(), day.day(), time.hour, time.minute);
    };
    if (day.weekday() == kFriday) {
        return {{at(PSXSessionClock::MARKET_OPEN_TIME_FRI), at(PSXSessionClock::MARKET_BREAK_START_FRI)},
                {at(PSXSessionClock::MARKET_BREAK_END_FRI), at(PSXSessionClock::MARKET_CLOSE_TIME_FRI)}};
    }
    return {{at(PSXSessionClock::MARKET_OPEN_TIME_MON_THU), at(PSXSessionClock::MARKET_CLOSE_TIME_MON_THU)}};
}

// Calls `visit` with every session that ends after `t`, in order, until it
// returns false or the calendar ends (the last day of year 9999). A week
// always holds sessions, so each call of `visit` comes within a few days of
// exchange time.
template <class Visit>
void sessions_after(const DateTime& t, Visit&& visit) {
    const core::TimeZone zone = utils::session_clock::psx_timezone();
    const core::Date last_day = core::Date::from_ymd(9999, 12, 31);
    for (core::Date day = t.to_zone(zone).date();; day = day.add_days(1)) {
        for (const Session& session : sessions_on(day, zone)) {
            if (session.end > t && !visit(session)) return;
        }
        if (day == last_day) return;
    }
}

bool session_opens_within(const DateTime& from, const DateTime& to) {
    bool opens = false;
    sessions_after(from, [&](const Session& s) {
        if (s.start <= from) return true;  // the session `from` lies in
        opens = s.start <= to;
        return false;
    });
    return opens;
}

// The session time within [from, to), counted until it passes `enough`.
Duration session_time_within(const DateTime& from, const DateTime& to, Duration enough) {
    Duration total = Duration::zero();
    sessions_after(from, [&](const Session& s) {
        if (s.start >= to) return false;
        total += std::min(s.end, to) - std::max(s.start, from);
        return total <= enough;
    });
    return total;
}

// Whether [start, end) meets a session; when not, `next` is the start of the
// next session.
bool meets_session(const DateTime& start, const DateTime& end, DateTime& next) {
    bool meets = false;
    sessions_after(start, [&](const Session& s) {
        meets = s.start < end;
        next = s.start;
        return false;
    });
    return meets;
}

// The start of the interval after the one starting at `start`: bars start
// again at every full hour, so no interval spans more than an hour's step.
DateTime next_interval(const DateTime& start, Duration interval, const IntervalAlign& align) {
    return align(start + std::min<Duration>(interval, std::chrono::hours(1)));
}

}  // namespace

std::optional<Outage> find_outage(const DateTime& from, const DateTime& to, Duration interval,
                                  const IntervalAlign& align) {
    if (to - from <= interval) return std::nullopt;
    const bool calendar = session_opens_within(from, to);
    if (calendar && session_time_within(from, to, interval) <= interval) return std::nullopt;

    Outage outage{from, to};
    const DateTime last = align(to);
    DateTime start = next_interval(align(from), interval, align);
    while (start < last) {
        const DateTime end = next_interval(start, interval, align);
        DateTime next_open = end;
        if (calendar && !meets_session(start, end, next_open)) {
            // Closed market: on to the interval where the next session opens.
            start = std::max(end, align(from.is_aware() ? next_open.to_zone(*from.zone()) : next_open));
            continue;
        }
        if (outage.intervals.size() == Outage::kMaxIntervals) {
            outage.more = true;
            break;
        }
        outage.intervals.push_back(start);
        start = end;
    }
    return outage;
}

std::string outage_line(const Outage& outage,
                        const std::vector<std::pair<std::string, std::optional<DateTime>>>& symbols) {
    std::string line = "Market stream silent from " + outage.from.to_string() + " to " + outage.to.to_string() +
                       " while the market was open";
    std::size_t shown = 0;
    std::size_t unshown = 0;
    for (const auto& [symbol, open_bar] : symbols) {
        const auto first = open_bar ? std::upper_bound(outage.intervals.begin(), outage.intervals.end(), *open_bar)
                                    : outage.intervals.begin();
        const std::size_t count = static_cast<std::size_t>(outage.intervals.end() - first);
        if (count == 0) continue;
        if (shown == kMaxSymbolsShown) {
            ++unshown;
            continue;
        }
        line += shown++ == 0 ? "; intervals without a bar: " : ", ";
        line += symbol + " " + std::to_string(count) + (outage.more ? "+" : "") + " (" + first->to_string();
        if (count > 1) line += " to " + outage.intervals.back().to_string();
        line += ")";
    }
    if (unshown > 0) line += ", and " + std::to_string(unshown) + " more symbols";
    return line;
}

}  // namespace norvik::data::bar_stream_feed
