// DateTime and Date: fields, arithmetic, comparison and text output. Zones
// live in datetime_zone.cpp, the parsers in datetime_parse.cpp.
#include "norvik/core/datetime.hpp"

#include <cmath>
#include <limits>
#include <ostream>

#include "norvik/core/datetime_detail.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core {

namespace dd = datetime_detail;

namespace datetime_detail {

// Throws ValueError for the first bad field, testing from year down to microsecond. The order
// matters: days_in_month() needs a year and month already known to be in range. 2023-02-29 fails
// on the day, and second 60 is refused, so a leap second cannot be represented.
void check_fields(int year, int month, int day, int hour, int minute, int second,
                  int microsecond) {
    if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
    if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
    if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
    if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
    if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
    if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
    if (microsecond < 0 || microsecond > 999'999) throw ValueError("microsecond must be in 0..999999");
}

// Splits a wall-clock count of microseconds since 1970-01-01 into a day number and a time of day.
// Floor division keeps the time of day non-negative before 1970: a count of -1 gives day -1 and
// 86,399,999,999 microseconds, written as 1969-12-31 23:59:59.999999.
void append_iso_wall(std::string& out, std::int64_t wall_micros, char sep, bool with_fraction) {
    const std::int64_t days = floor_div(wall_micros, kMicrosPerDay);
    const std::int64_t tod = wall_micros - days * kMicrosPerDay;
    const Civil c = civil_from_days(days);
    append_digits(out, c.year, 4);
    out.push_back('-');
    append_digits(out, c.month, 2);
    out.push_back('-');
    append_digits(out, c.day, 2);
    out.push_back(sep);
    const std::int64_t secs = tod / kMicrosPerSecond;
    append_digits(out, secs / 3600, 2);
    out.push_back(':');
    append_digits(out, secs / 60 % 60, 2);
    out.push_back(':');
    append_digits(out, secs % 60, 2);
    const std::int64_t us = tod % kMicrosPerSecond;
    // A zero fraction is left out even when asked for; otherwise all six digits are written, so 5
    // microseconds becomes ".000005".
    if (with_fraction && us != 0) {
        out.push_back('.');
        append_digits(out, us, 6);
    }
}

}  // namespace datetime_detail

namespace {

[[noreturn]] void throw_out_of_range() { throw OverflowError("date value out of range"); }

void check_wall(std::int64_t wall) {
    if (wall < dd::kMinWall || wall > dd::kMaxWall) throw_out_of_range();
}

// Detects overflow before the sum is used, since signed overflow is undefined in C++. The sum may
// still lie outside the supported years, so callers range-check it afterwards.
std::int64_t checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) throw_out_of_range();
    return r;
}

// A UTC instant from a factory: its year must be 1..9999 (ValueError).
void check_utc_instant(std::int64_t micros) {
    if (micros >= dd::kMinWall && micros <= dd::kMaxWall) return;
    const std::int64_t days = dd::floor_div(micros, dd::kMicrosPerDay);
    // date's civil conversion is exact well beyond +/-30000 years.
    if (days > -10'000'000 && days < 10'000'000) {
        // Names the year when it can be computed: the first microsecond of year 10000 gives "year
        // 10000 is out of range". Counts ten million days or more from 1970, about 27,000 years,
        // get the general message below.
        throw ValueError("year " + std::to_string(dd::civil_from_days(days).year) +
                         " is out of range");
    }
    throw ValueError("timestamp out of range");
}

// Indexed by weekday() with Monday as 0. The names are fixed English text, so strftime() output
// does not depend on the process locale.
constexpr const char* kDayAbbr[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kDayName[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                    "Friday", "Saturday", "Sunday"};
// Indexed by month minus one, since months count from 1.
constexpr const char* kMonthAbbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthName[] = {"January", "February", "March",     "April",
                                      "May",     "June",     "July",      "August",
                                      "September", "October", "November", "December"};

}  // namespace

// ---- Durations -----------------------------------------------------------

double total_seconds(Duration d) noexcept {
    // A double holds whole numbers exactly up to 2^53, so durations beyond about 285 years may
    // lose single microseconds here.
    return static_cast<double>(d.count()) / 1e6;
}

Duration duration_from_seconds(double seconds) {
    if (!std::isfinite(seconds)) throw ValueError("duration is not a finite number of seconds");
    // Whole and fractional parts separately, so that the rounding of the
    // fraction (ties to even) sees the exact binary value of the input.
    double whole = 0.0;
    // modf gives both parts the sign of the input, so -1.5 splits into -1 and -0.5 and the sum
    // below is -1,500,000.
    double frac = std::modf(seconds, &whole);
    // Rounding can reach a full second: 0.9999999 becomes 1,000,000 microseconds, which the final
    // addition carries over correctly.
    frac = std::nearbyint(frac * 1e6);
    // Must come before the cast and the multiplication. 9.2e12 seconds is 9.2e18 microseconds,
    // just under the 64-bit limit of about 9.22e18, which leaves room for the rounded fraction.
    if (std::fabs(whole) >= 9.2e12) throw ValueError("duration out of range");
    return Duration{static_cast<std::int64_t>(whole) * dd::kMicrosPerSecond +
                    static_cast<std::int64_t>(frac)};
}

// ---- Date ----------------------------------------------------------------

Date Date::from_ymd(int year, int month, int day) {
    // The time fields are passed as zero, so only the three date checks can fail.
    dd::check_fields(year, month, day, 0, 0, 0, 0);
    return Date(static_cast<std::int32_t>(dd::days_from_civil(year, month, day)));
}

// Only the day number is stored, so each of these getters repeats the civil conversion. Code that
// needs several parts does better to convert once, as isoformat() does.
int Date::year() const noexcept { return dd::civil_from_days(days_).year; }
int Date::month() const noexcept { return dd::civil_from_days(days_).month; }
int Date::day() const noexcept { return dd::civil_from_days(days_).day; }
int Date::weekday() const noexcept { return dd::weekday_from_days(days_); }

int Date::day_of_year() const noexcept {
    // Days since 1 January of the same year, plus one: 1 January gives 1, and 31 December gives
    // 365 or 366.
    return int(days_ - dd::days_from_civil(year(), 1, 1)) + 1;
}

Date Date::add_days(std::int64_t n) const {
    // Limits n to the widest move possible between two valid dates, so the addition below cannot
    // overflow. The second check then catches a move that is too long from this particular date.
    if (n < dd::kMinDay - dd::kMaxDay || n > dd::kMaxDay - dd::kMinDay) throw_out_of_range();
    const std::int64_t days = days_ + n;
    if (days < dd::kMinDay || days > dd::kMaxDay) throw_out_of_range();
    return Date(static_cast<std::int32_t>(days));
}

std::string Date::isoformat() const {
    const dd::Civil c = dd::civil_from_days(days_);
    std::string out;
    out.reserve(10);
    dd::append_digits(out, c.year, 4);
    out.push_back('-');
    dd::append_digits(out, c.month, 2);
    out.push_back('-');
    dd::append_digits(out, c.day, 2);
    return out;
}

std::string Date::strftime(std::string_view format) const {
    // combine() gives a naive DateTime, so both types accept the same directives and %z and %Z
    // write nothing for a Date.
    return DateTime::combine(*this).strftime(format);
}

std::ostream& operator<<(std::ostream& os, Date d) { return os << d.isoformat(); }

// ---- DateTime: building --------------------------------------------------

DateTime DateTime::make_naive(std::int64_t wall_micros) {
    // In a naive value micros_ is the wall clock itself; in an aware one it is the UTC instant.
    // Code that reads micros_ directly must know which kind it holds.
    check_wall(wall_micros);
    DateTime t;
    t.micros_ = wall_micros;
    return t;
}

DateTime DateTime::make_aware(std::int64_t wall_micros, const TimeZone& zone) {
    check_wall(wall_micros);
    DateTime t;
    t.kind_ = 1;
    t.zone_ = zone.id_;
    // Zone id 0 means a fixed offset, kept in the value itself, so no lookup is needed. 12:00 at
    // +02:00 is stored as the instant 10:00 UTC.
    if (zone.id_ == 0) {
        t.offset_s_ = zone.offset_s_;
        t.micros_ = wall_micros - std::int64_t{zone.offset_s_} * dd::kMicrosPerSecond;
        return t;
    }
    // The instant read with the resolved offset; across a gap the offset in
    // force at that instant differs, which moves the wall clock forward.
    const std::int64_t guess = zone.resolve_wall(wall_micros);
    // Example of a gap: clocks jump from 02:00 at +1 to 03:00 at +2, and the wall time is 02:30.
    // Read with +1 it is 01:30 UTC, where the offset in force is +2, so the result shows 03:30.
    t.micros_ = wall_micros - guess * dd::kMicrosPerSecond;
    t.offset_s_ = static_cast<std::int32_t>(zone.offset_at(t.micros_).count());
    // Checked again because the offset found at the instant may have moved the wall clock away
    // from the value checked on entry.
    check_wall(t.wall_micros());
    return t;
}

// Keeps the instant and derives the offset from it, the reverse of make_aware(). No gap or
// repeated hour needs resolving, because an instant has exactly one offset in a zone.
DateTime DateTime::make_instant(std::int64_t unix_micros, const TimeZone& zone) {
    DateTime t;
    t.kind_ = 1;
    t.zone_ = zone.id_;
    t.micros_ = unix_micros;
    t.offset_s_ = zone.id_ == 0 ? zone.offset_s_
                                : static_cast<std::int32_t>(zone.offset_at(unix_micros).count());
    // The limit applies to the local wall clock, so an instant near either end of the range can be
    // valid in one zone and throw OverflowError in another.
    check_wall(t.wall_micros());
    return t;
}

DateTime DateTime::naive(int year, int month, int day, int hour, int minute, int second,
                         int microsecond) {
    dd::check_fields(year, month, day, hour, minute, second, microsecond);
    // The 60LL makes the time arithmetic 64-bit; a day's microseconds would not fit in an int. For
    // 01:02:03 the inner sum is 3723 seconds.
    return make_naive(dd::days_from_civil(year, month, day) * dd::kMicrosPerDay +
                      ((hour * 60LL + minute) * 60 + second) * dd::kMicrosPerSecond + microsecond);
}

DateTime DateTime::naive(const DateTimeFields& f) {
    return naive(f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond);
}

DateTime DateTime::in_zone(const TimeZone& zone, int year, int month, int day, int hour,
                           int minute, int second, int microsecond) {
    // The fields are checked as a naive value first, so a bad field is a ValueError. The zone is
    // applied afterwards, and a time inside a gap moves forward as in make_aware().
    return naive(year, month, day, hour, minute, second, microsecond).with_zone(zone);
}

DateTime DateTime::utc(int year, int month, int day, int hour, int minute, int second,
                       int microsecond) {
    return in_zone(TimeZone::utc(), year, month, day, hour, minute, second, microsecond);
}

DateTime DateTime::combine(Date date, Duration time_of_day) {
    // Exactly 24 hours is refused, as it would be midnight of the following day.
    if (time_of_day < Duration::zero() || time_of_day >= std::chrono::hours{24}) {
        throw ValueError("time of day must be at least 0 and less than 24 hours");
    }
    return make_naive(std::int64_t{date.days_} * dd::kMicrosPerDay + time_of_day.count());
}

DateTime DateTime::from_unix_micros(std::int64_t micros) {
    // Factories report a timestamp outside years 1..9999 as ValueError, while arithmetic on
    // existing values throws OverflowError for the same limit.
    check_utc_instant(micros);
    DateTime t;
    t.kind_ = 1;
    t.micros_ = micros;
    return t;
}

DateTime DateTime::from_unix_millis(std::int64_t millis) {
    std::int64_t micros = 0;
    // The product is checked here because a wrapped value could land inside the valid range and
    // pass the check in from_unix_micros().
    if (__builtin_mul_overflow(millis, std::int64_t{1000}, &micros)) {
        throw ValueError("timestamp out of range");
    }
    return from_unix_micros(micros);
}

DateTime DateTime::from_unix_seconds(double seconds) {
    if (std::isnan(seconds)) throw ValueError("Invalid value NaN (not a number)");
    if (std::isinf(seconds)) throw OverflowError("cannot convert float infinity to integer");
    // As duration_from_seconds: the fraction is rounded on its own so that
    // ties go to even on the exact binary value.
    double whole = 0.0;
    double frac = std::modf(seconds, &whole);
    frac = std::nearbyint(frac * 1e6);
    // This bound only keeps the casts and the multiplication within 64 bits; the year range is
    // enforced by from_unix_micros().
    if (std::fabs(whole) >= 9.2e12) throw ValueError("timestamp out of range");
    return from_unix_micros(static_cast<std::int64_t>(whole) * dd::kMicrosPerSecond +
                            static_cast<std::int64_t>(frac));
}

// ---- DateTime: reading ---------------------------------------------------

DateTimeFields DateTime::fields() const noexcept {
    const std::int64_t wall = wall_micros();
    const std::int64_t days = dd::floor_div(wall, dd::kMicrosPerDay);
    // Non-negative thanks to the floor division, so the plain / and % below give correct clock
    // fields before 1970 too.
    const std::int64_t tod = wall - days * dd::kMicrosPerDay;
    const dd::Civil c = dd::civil_from_days(days);
    const std::int64_t secs = tod / dd::kMicrosPerSecond;
    return {c.year,          c.month,       c.day, int(secs / 3600), int(secs / 60 % 60),
            int(secs % 60), int(tod % dd::kMicrosPerSecond)};
}

// These getters read the wall clock, so an aware value reports local fields, not UTC. Each call
// recomputes them; fields() gets them all from one conversion.
int DateTime::year() const noexcept { return date().year(); }
int DateTime::month() const noexcept { return date().month(); }
int DateTime::day() const noexcept { return date().day(); }
int DateTime::hour() const noexcept { return int(time_of_day().count() / 3'600'000'000LL); }
int DateTime::minute() const noexcept { return int(time_of_day().count() / 60'000'000 % 60); }
int DateTime::second() const noexcept { return int(time_of_day().count() / 1'000'000 % 60); }
int DateTime::microsecond() const noexcept { return int(time_of_day().count() % 1'000'000); }
int DateTime::weekday() const noexcept { return date().weekday(); }

Date DateTime::date() const noexcept {
    return Date(static_cast<std::int32_t>(dd::floor_div(wall_micros(), dd::kMicrosPerDay)));
}

Duration DateTime::time_of_day() const noexcept {
    return Duration{dd::floor_mod(wall_micros(), dd::kMicrosPerDay)};
}


std::optional<std::string> DateTime::tzname() const {
    if (!is_aware()) return std::nullopt;
    // Looked up at the instant rather than the wall time, so a repeated hour gets the abbreviation
    // that was in force at that moment.
    return zone()->abbreviation_at(micros_);
}

void DateTime::throw_naive_instant() {
    throw TypeError("a naive DateTime denotes no instant: attach a zone first");
}

std::int64_t DateTime::unix_millis() const {
    // Rounds toward the past, not toward zero: -1 microsecond gives -1 millisecond.
    return dd::floor_div(unix_micros(), 1000);
}

double DateTime::unix_seconds() const {
    return static_cast<double>(unix_micros()) / 1e6;
}

// ---- DateTime: zones -----------------------------------------------------

DateTime DateTime::to_zone(const TimeZone& zone) const {
    if (!is_aware()) {
        throw TypeError("to_zone() needs an aware DateTime: attach its zone with with_zone() first");
    }
    // The instant is unchanged, so the result compares equal to the original; only the offset and
    // the displayed clock differ.
    return make_instant(micros_, zone);
}

DateTime DateTime::to_utc() const { return to_zone(TimeZone::utc()); }

DateTime DateTime::to_local() const { return to_zone(TimeZone::local()); }

DateTime DateTime::with_zone(const TimeZone& zone) const {
    // Keeps the wall clock and reinterprets it in the new zone, so an aware value usually changes
    // its instant. Use to_zone() to keep the instant.
    return make_aware(wall_micros(), zone);
}

DateTime DateTime::with_offset(std::chrono::seconds offset) const {
    return with_zone(TimeZone::fixed(offset));
}

DateTime DateTime::without_zone() const noexcept {
    DateTime t;
    t.micros_ = wall_micros();
    return t;
}

// ---- DateTime: calendar arithmetic ---------------------------------------

DateTime DateTime::replace(const ReplaceFields& c) const {
    const DateTimeFields f = fields();
    const DateTimeFields n{c.year.value_or(f.year),     c.month.value_or(f.month),
                           c.day.value_or(f.day),       c.hour.value_or(f.hour),
                           c.minute.value_or(f.minute), c.second.value_or(f.second),
                           c.microsecond.value_or(f.microsecond)};
    // The merged fields are checked together and never clamped: replacing the month of 31 January
    // with 2 throws ValueError.
    const DateTime wall = naive(n);
    // The zone is applied afresh, so the offset may differ from the old one when the new date
    // falls on the other side of a clock change.
    return is_aware() ? wall.with_zone(*zone()) : wall;
}

DateTime DateTime::start_of_day() const {
    const std::int64_t wall = wall_micros();
    const std::int64_t midnight = wall - dd::floor_mod(wall, dd::kMicrosPerDay);
    // The offset is resolved for midnight itself, not copied from the current time. Where a clock
    // change skips midnight, the result is the later wall time make_aware() gives.
    return is_aware() ? make_aware(midnight, *zone()) : make_naive(midnight);
}

DateTime DateTime::add_days(std::int64_t n) const {
    // Keeps the multiplication below within 64 bits. It is only a coarse limit; the make functions
    // check the resulting wall time.
    if (n < dd::kMinDay - dd::kMaxDay - 1 || n > dd::kMaxDay - dd::kMinDay + 1) throw_out_of_range();
    // Moves the calendar day and keeps the clock time, so across a clock change one day may be 23
    // or 25 hours of elapsed time. operator+ adds elapsed time instead.
    const std::int64_t wall = wall_micros() + n * dd::kMicrosPerDay;
    return is_aware() ? make_aware(wall, *zone()) : make_naive(wall);
}

DateTime operator+(const DateTime& t, Duration d) {
    const std::int64_t moved = checked_add(t.micros_, d.count());
    if (!t.is_aware()) return DateTime::make_naive(moved);
    // The offset is looked up again at the new instant: adding 24 hours across a one-hour spring
    // change shows a clock time one hour later.
    return DateTime::make_instant(moved, *t.zone());
}

DateTime operator-(const DateTime& t, Duration d) {
    // The smallest 64-bit value has no positive counterpart, so negating it below would overflow.
    if (d.count() == std::numeric_limits<std::int64_t>::min()) throw_out_of_range();
    return t + Duration{-d.count()};
}

Duration operator-(const DateTime& a, const DateTime& b) {
    if (a.kind_ != b.kind_) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
    // For aware values this is true elapsed time, whatever their zones; for naive values it is the
    // plain wall-clock difference.
    return Duration{a.micros_ - b.micros_};
}

// ---- DateTime: comparison ------------------------------------------------

bool operator==(const DateTime& a, const DateTime& b) noexcept {
    // Zones are not compared: 12:00 at +02:00 equals 10:00 UTC. A naive and an aware value are
    // simply unequal here, whereas ordering them throws.
    return a.kind_ == b.kind_ && a.micros_ == b.micros_;
}

std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (a.kind_ != b.kind_) throw TypeError("can't compare offset-naive and offset-aware datetimes");
    return a.micros_ <=> b.micros_;
}

std::size_t DateTime::hash() const noexcept {
    // Built from the same two members as operator==, so equal values in different zones hash
    // alike. Adding the zone would break unordered containers. The XOR separates naive and aware
    // values with the same count.
    const std::size_t h = std::hash<std::int64_t>{}(micros_);
    return kind_ != 0 ? h ^ 0x9e3779b97f4a7c15ULL : h;
}

// ---- DateTime: text ------------------------------------------------------

std::string DateTime::isoformat(char sep) const {
    std::string out;
    out.reserve(32);
    dd::append_iso_wall(out, wall_micros(), sep, true);
    if (is_aware()) dd::append_offset(out, offset_s_, true);
    return out;
}

std::string DateTime::strftime(std::string_view format) const {
    const DateTimeFields f = fields();
    std::string out;
    out.reserve(format.size() + 16);
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Steps onto the directive letter and must test the end before format[i] is read.
        if (++i == format.size()) throw ValueError("strftime format ends with a lone '%'");
        switch (format[i]) {
            case 'Y': dd::append_digits(out, f.year, 4); break;
            case 'm': dd::append_digits(out, f.month, 2); break;
            case 'd': dd::append_digits(out, f.day, 2); break;
            case 'H': dd::append_digits(out, f.hour, 2); break;
            case 'M': dd::append_digits(out, f.minute, 2); break;
            case 'S': dd::append_digits(out, f.second, 2); break;
            case 'f': dd::append_digits(out, f.microsecond, 6); break;
            case 'j': dd::append_digits(out, date().day_of_year(), 3); break;
            case 'y': dd::append_digits(out, f.year % 100, 2); break;
            // Maps 0..23 to the 12-hour clock: 0 gives 11 % 12 + 1 = 12, 12 gives 23 % 12 + 1 =
            // 12, and 13 gives 24 % 12 + 1 = 1.
            case 'I': dd::append_digits(out, (f.hour + 11) % 12 + 1, 2); break;
            case 'p': out += f.hour < 12 ? "AM" : "PM"; break;
            case 'a': out += kDayAbbr[weekday()]; break;
            case 'A': out += kDayName[weekday()]; break;
            case 'b': out += kMonthAbbr[f.month - 1]; break;
            case 'B': out += kMonthName[f.month - 1]; break;
            case 'z':
                // A naive value writes nothing for %z or %Z, so surrounding text in the format
                // stays as it is.
                if (is_aware()) dd::append_offset(out, offset_s_, false);
                break;
            case 'Z':
                // Dereferencing is valid only after the is_aware() test, since tzname() is empty
                // for a naive value.
                if (is_aware()) out += *tzname();
                break;
            case 'F':
                dd::append_digits(out, f.year, 4);
                out.push_back('-');
                dd::append_digits(out, f.month, 2);
                out.push_back('-');
                dd::append_digits(out, f.day, 2);
                break;
            case 'T':
                dd::append_digits(out, f.hour, 2);
                out.push_back(':');
                dd::append_digits(out, f.minute, 2);
                out.push_back(':');
                dd::append_digits(out, f.second, 2);
                break;
            case '%': out.push_back('%'); break;
            default:
                // Unknown letters are an error rather than being copied through, so a new
                // directive needs its own case above.
                throw ValueError(std::string("unsupported strftime directive '%") + format[i] + "'");
        }
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const DateTime& t) { return os << t.isoformat(); }

}  // namespace norvik::core
