/*
 * Answers questions about the trading day and cycle alignment from a moment and the configuration
 * read during the call. now_tz supplies the moment wherever the caller gives none,
 * configured_window the opening hours, and alignment_or_configured the divisor for both alignment
 * functions. is_market_open puts the market-status question first and falls back on the window,
 * while next_market_open builds on today_session_window. The one piece of state kept here is the
 * replacement query, guarded by query_mutex.
 */
#include "norvik/utils/clock_tools.hpp"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/settings_resolver.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/session_clock_service.hpp"

namespace norvik::utils::clock_tools {
namespace {

using core::DateTime;

constexpr std::int64_t kDefaultAlignment = 15;

struct Window {
    int open_hour = 9;
    int open_minute = 0;
    int close_hour = 15;
    int close_minute = 30;
};

// A field of the window, checked as DateTime checks its fields.
int checked(std::int64_t value, const char* name, int max) {
    // The range is tested on the 64-bit value, before the cast: narrowed first, 4294967305 would
    // turn into a valid 9.
    if (value < 0 || value > max) {
        throw ValueError(std::string(name) + " must be in 0.." + std::to_string(max));
    }
    return static_cast<int>(value);
}

Window configured_window() {
    Window w;
    // Holding the shared pointer keeps the settings alive while `s` refers into them.
    std::shared_ptr<const core::ResolvedSettings> settings = core::resolved_settings();
    if (settings && settings->session_clock) {
        const core::SessionWindowSettings& s = *settings->session_clock;
        w.open_hour = checked(s.open_hour.value_or(9), "hour", 23);
        w.open_minute = checked(s.open_minute.value_or(0), "minute", 59);
        w.close_hour = checked(s.close_hour.value_or(15), "hour", 23);
        w.close_minute = checked(s.close_minute.value_or(30), "minute", 59);
    }
    return w;
}

// Surrounding blanks and a sign allowed, then decimal digits only.
std::int64_t parse_alignment(std::string_view text) {
    auto invalid = [&] {
        return ValueError("ARDENT_ALIGN_MIN must be a whole number of minutes, got '" + std::string(text) + "'");
    };
    std::string_view s = core::trim_ascii(text);
    // One sign at most is taken off, and the digit loop rejects the rest: " +15 " gives 15 and
    // "-5" gives -5, while "+-5", "1.5" and a lone "-" are errors.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) throw invalid();
    for (char c : s)
        if (c < '0' || c > '9') throw invalid();
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Digits alone can still exceed 64 bits; from_chars reports that, and it becomes the same
    // ValueError.
    if (error != std::errc() || end != s.data() + s.size()) throw invalid();
    return negative ? -value : value;
}

std::int64_t configured_alignment() {
    std::shared_ptr<const core::ResolvedSettings> settings = core::resolved_settings();
    // With a settings object the environment is not read at all, so a malformed ARDENT_ALIGN_MIN
    // cannot fail the call.
    if (settings) return settings->alignment_minutes.value_or(kDefaultAlignment);
    const char* env = std::getenv("ARDENT_ALIGN_MIN");
    return env ? parse_alignment(env) : kDefaultAlignment;
}

std::int64_t alignment_or_configured(std::optional<std::int64_t> given) {
    const std::int64_t a = given ? *given : configured_alignment();
    // Tested before any division, since dividing an integer by zero is undefined behaviour in C++.
    if (a == 0) throw ZeroDivisionError("integer division or modulo by zero");
    return a;
}

// Floor division, as the alignment arithmetic is defined (C++ truncates).
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Truncation rounds towards zero, so an inexact quotient of operands with different signs is
    // one too high: 7 / -5 truncates to -1 and becomes -2.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

DateTime at_time(const DateTime& t, int hour, int minute) {
    return t.replace({.hour = hour, .minute = minute, .second = 0, .microsecond = 0});
}

std::mutex& query_mutex() {
    static std::mutex m;
    return m;
}

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
std::function<bool()>& query_override() {
    static auto* const query = new std::function<bool()>;
    return *query;
}

bool ask_market_status_service() {
    // The query is copied under the lock and called after its release, so a slow query holds up no
    // other thread and one that opens a scope itself does not deadlock.
    std::function<bool()> query;
    {
        std::lock_guard lock(query_mutex());
        query = query_override();
    }
    if (query) return query();
    return session_clock_service::get_session_clock_service().is_market_open();
}

}  // namespace

DateTime now_tz(const std::shared_ptr<core::Clock>& clock) {
    std::string name = "Asia/Karachi";
    std::shared_ptr<const core::ResolvedSettings> settings = core::resolved_settings();
    if (settings) {
        if (settings->timezone) name = *settings->timezone;
    } else if (const char* env = std::getenv("ARDENT_TZ")) {
        name = env;
    }
    core::TimeZone::check_name(name);
    std::optional<core::TimeZone> zone = core::TimeZone::find_in_database(name);
    if (!zone) zone = core::TimeZone::find_builtin(name);
    if (!zone) zone = core::TimeZone::find("UTC");
    // The last step needs no lookup to succeed, so `zone` is set whatever the database holds.
    if (!zone) zone = core::TimeZone::utc();
    return (clock ? clock : core::default_clock())->now().to_zone(*zone);
}

bool is_market_open(std::optional<DateTime> at) {
    try {
        return ask_market_status_service();
    } catch (...) {
        // Cancellation is the one failure passed on; swallowed here, it would let a cancelled
        // caller carry on with the window's answer.
        if (core::is_cancellation(std::current_exception())) throw;
    }
    const DateTime t = at ? *at : now_tz();
    const Window w = configured_window();
    const core::Duration tod = t.time_of_day();
    const core::Duration open = std::chrono::hours(w.open_hour) + std::chrono::minutes(w.open_minute);
    const core::Duration close = std::chrono::hours(w.close_hour) + std::chrono::minutes(w.close_minute);
    // Compared to the microsecond: with the default window 15:30:00 is open and 15:30:00.000001 is
    // not. Weekdays count from Monday as 0.
    return open <= tod && tod <= close && t.weekday() < 5;
}

std::int64_t minutes_until_next_alignment(std::optional<std::int64_t> alignment_minutes) {
    const std::int64_t a = alignment_or_configured(alignment_minutes);
    const DateTime t = now_tz();
    // At 10:07:30 with 15, steps is 1 and the boundary 10:15, 7.5 minutes away, so the result is
    // 7. At 10:45:00 steps is 4, which gives 60 minutes, the boundary 11:00 and the result 15.
    const std::int64_t steps = floor_div(t.minute(), a) + 1;
    std::int64_t m = 0;
    std::int64_t micros = 0;
    if (__builtin_mul_overflow(steps, a, &m) || __builtin_mul_overflow(m, std::int64_t{60'000'000}, &micros)) {
        throw OverflowError("date value out of range");
    }
    // The offset is added as a duration because it may be 60 minutes or more, which is no valid
    // minute field.
    const DateTime boundary = at_time(t, t.hour(), 0) + core::Duration(micros);
    const std::int64_t minutes = floor_div((boundary - t).count(), 60'000'000);
    // A negative alignment can put the boundary in the past: -5 at minute 7 gives steps -1 and
    // minute 5, hence 0.
    return minutes < 0 ? 0 : minutes;
}

bool is_alignment_minute(std::optional<std::int64_t> alignment_minutes, std::optional<DateTime> at) {
    const std::int64_t a = alignment_or_configured(alignment_minutes);
    const DateTime t = at ? *at : now_tz();
    // A zero remainder is the same under floor and truncating modulo.
    return t.minute() % a == 0 && t.second() < 5;
}

std::pair<DateTime, DateTime> today_session_window(std::optional<DateTime> at) {
    const DateTime t = at ? *at : now_tz();
    const Window w = configured_window();
    return {at_time(t, w.open_hour, w.open_minute), at_time(t, w.close_hour, w.close_minute)};
}

DateTime next_market_open(std::optional<DateTime> after) {
    const DateTime ref = after ? *after : now_tz();
    // Passing `ref` on, not the empty `after`, keeps both on one date even when midnight falls
    // between two clock readings.
    const DateTime start = today_session_window(ref).first;
    if (ref < start && ref.weekday() < 5) return start;
    // From Friday 16:00 this starts at Saturday and the loop moves on to Monday. Saturday 08:00
    // also lands here, although it is before that day's start.
    DateTime candidate = start.add_days(1);
    while (candidate.weekday() >= 5) candidate = candidate.add_days(1);
    return candidate;
}

ScopedMarketStatusQuery::ScopedMarketStatusQuery(std::function<bool()> query) {
    std::lock_guard lock(query_mutex());
    // Both moves happen under one lock, so no other thread sees the gap between them. An empty
    // `query` makes is_market_open ask the service itself.
    previous_ = std::move(query_override());
    query_override() = std::move(query);
}

ScopedMarketStatusQuery::~ScopedMarketStatusQuery() {
    std::lock_guard lock(query_mutex());
    query_override() = std::move(previous_);
}

}  // namespace norvik::utils::clock_tools
