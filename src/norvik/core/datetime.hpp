#pragma once
// Calendar dates, wall-clock date-times and time zones.
//
// DateTime is a wall-clock time with microsecond resolution, either naive (no
// zone: a reading of some clock nobody named) or aware (it carries its UTC
// offset and so denotes one instant). An aware value that came from a named
// zone (an IANA zone, the application's own zone table, the host's local zone)
// also remembers that zone, so that calendar operations (replace(),
// add_days(), with_zone()) re-resolve the offset for the new wall time:
//   - a wall time that occurs twice (clocks turned back) takes the earlier
//     instant (the offset before the transition);
//   - a wall time that does not occur (clocks turned forward) is shifted
//     forward by the length of the gap (it is read with the offset in force
//     before the transition: 02:30 in a one-hour spring gap becomes 03:30).
//
// Comparison and arithmetic follow one rule: naive values compare and
// subtract by their wall clock, aware values by their instant (whatever their
// offsets), and mixing the two is a TypeError for ordering and subtraction,
// while equality between them is simply false.
//
// Range: wall-clock years 1 to 9999. Building a value with a field out of its
// range (year 0, month 13, ...) is a ValueError; arithmetic or a zone
// conversion whose wall-clock result leaves the range is an OverflowError
// ("date value out of range").
//
// Values are small (16 bytes), trivially copyable and immutable; every const
// member is safe from any number of threads. TimeZone lookups are safe from
// any thread and cached for the life of the process. Host-local conversions
// follow the OS rules (localtime_r, honouring TZ); like every C library
// reader of TZ they must not run while another thread changes the
// environment (tests that pin TZ with setenv + tzset do so before they
// convert, and restore it afterwards).

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::core {

class DateTime;

// A span of time with microsecond resolution. Spans of whole days, hours,
// minutes and seconds convert to it implicitly (std::chrono::hours{1}).
using Duration = std::chrono::microseconds;

// The span in seconds as a double (a difference "read in seconds").
double total_seconds(Duration d) noexcept;

// `seconds` rounded to the nearest microsecond, ties to even
// (0.0000005 -> 0 us, 0.0000015 -> 2 us). Not a finite number, or a span
// beyond +/-2^63 microseconds: ValueError.
Duration duration_from_seconds(double seconds);

// A calendar date, years 1 to 9999 (proleptic Gregorian). 4 bytes.
class Date {
public:
    // 1970-01-01.
    constexpr Date() noexcept = default;

    // ValueError for a field out of range: "year 0 is out of range",
    // "month must be in 1..12", "day is out of range for month".
    static Date from_ymd(int year, int month, int day);

    // Strict "YYYY-MM-DD" (exactly 4, 2 and 2 digits); none on anything else.
    static std::optional<Date> parse_iso(std::string_view text);

    int year() const noexcept;
    int month() const noexcept;  // 1..12
    int day() const noexcept;    // 1..31
    int weekday() const noexcept;      // Monday 0 .. Sunday 6
    int day_of_year() const noexcept;  // 1..366

    // Days since 1970-01-01 (negative before it).
    std::int32_t days_since_epoch() const noexcept { return days_; }

    // The date `n` calendar days later (earlier when negative);
    // OverflowError outside years 1..9999.
    Date add_days(std::int64_t n) const;

    // "YYYY-MM-DD".
    std::string isoformat() const;

    // Formats like DateTime::strftime at midnight of this date (naive).
    std::string strftime(std::string_view format) const;

    // Whole days from `b` to `a`.
    friend std::int64_t operator-(Date a, Date b) noexcept {
        return std::int64_t{a.days_} - std::int64_t{b.days_};
    }
    friend constexpr bool operator==(Date, Date) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(Date, Date) noexcept = default;

private:
    explicit constexpr Date(std::int32_t days) noexcept : days_(days) {}
    friend class DateTime;

    std::int32_t days_ = 0;
};

std::ostream& operator<<(std::ostream& os, Date d);

// A time zone: a fixed UTC offset, a zone of the OS tz database (IANA rules
// through Howard Hinnant's date/tz), a zone of the application's own table,
// or the host's local zone. A small, cheap-to-copy handle; the zones it
// refers to live for the whole process.
//
// The application's own zone table holds "UTC" (offset 0) and
// "Asia/Karachi" (fixed +05:00, abbreviation "PKT", the exchange zone without
// its historical daylight-saving years); find() consults it only when the tz
// database has no such zone. A missing or unreadable tz database counts as
// "zone not found".
class TimeZone {
public:
    enum class Kind : std::uint8_t {
        fixed_offset,  // TimeZone::fixed(), UTC, offsets read from text
        database,      // a zone of the OS tz database
        builtin,       // a zone of the application's own table
        host_local,    // the host's local zone (localtime_r)
    };

    // UTC.
    constexpr TimeZone() noexcept = default;

    // Offset 0, named "UTC".
    static TimeZone utc() noexcept { return TimeZone(); }

    // A zone that is always `offset` ahead of UTC (negative: behind). Named
    // like its abbreviation: "UTC" for 0, else "UTC+05:00" ("UTC-03:30",
    // "UTC+05:30:15" with seconds). ValueError unless |offset| < 24 h.
    static TimeZone fixed(std::chrono::seconds offset);

    // The host's local zone: offsets and abbreviations as localtime_r gives
    // them for each instant (so TZ is honoured, read when tzset() last ran).
    // Named "localtime".
    static TimeZone local();

    // The zone called `name`: the tz database first, then the application's
    // own table; none when neither has it. A name that fails is_safe_name()
    // is never looked up and gives none (use get() or check_name() to make it
    // an error instead).
    static std::optional<TimeZone> find(std::string_view name);

    // Only the OS tz database. None when the name is unknown, unsafe, or the
    // database (or the zone's file) is missing or unreadable.
    static std::optional<TimeZone> find_in_database(std::string_view name);

    // Only the application's own table ("UTC", "Asia/Karachi").
    static std::optional<TimeZone> find_builtin(std::string_view name);

    // find(), with errors: ValueError for an unsafe name (check_name()),
    // KeyError "No time zone found with key {name}" when not found.
    static TimeZone get(std::string_view name);

    // True unless the name could reach outside the zone folder when read as
    // a file: it contains "..", a NUL character, or starts with "/". Checked
    // before any file is read.
    static bool is_safe_name(std::string_view name) noexcept;

    // ValueError naming the problem when !is_safe_name(name).
    static void check_name(std::string_view name);

    Kind kind() const noexcept;

    // "Asia/Karachi", "UTC", "UTC+05:00", "localtime".
    std::string name() const;

    // True when the offset never changes (fixed offsets and the application's
    // own zones).
    bool is_fixed() const noexcept;

    // The offset from UTC in force at the instant `unix_micros`
    // (microseconds since 1970-01-01T00:00:00Z).
    std::chrono::seconds offset_at(std::int64_t unix_micros) const;

    // The zone's abbreviation at that instant ("PKT", "UTC", "EST", or
    // "UTC+05:00" for a fixed offset other than 0).
    std::string abbreviation_at(std::int64_t unix_micros) const;

    // Same zone handle (two lookups of one name are equal; a fixed offset of
    // 0 and the database's "UTC" are different zones).
    friend constexpr bool operator==(TimeZone, TimeZone) noexcept = default;

private:
    friend class DateTime;
    constexpr TimeZone(std::int32_t offset_s, std::uint16_t id) noexcept
        : offset_s_(offset_s), id_(id) {}

    // The offset for wall time `wall_micros` (as if UTC), with the rules of
    // the file comment for repeated and skipped wall times.
    std::int32_t resolve_wall(std::int64_t wall_micros) const;

    std::int32_t offset_s_ = 0;  // the offset when id_ == 0
    std::uint16_t id_ = 0;       // 0: fixed offset; else a registered zone
};

// Test seam: while an instance lives, the OS tz database counts as missing in
// every thread (find_in_database() gives none; find() falls back to the
// application's own table, so "Asia/Karachi" is fixed +05:00). Zones already
// found keep working. Instances nest.
class ScopedTzDatabaseMissing {
public:
    ScopedTzDatabaseMissing();
    ~ScopedTzDatabaseMissing();
    ScopedTzDatabaseMissing(const ScopedTzDatabaseMissing&) = delete;
    ScopedTzDatabaseMissing& operator=(const ScopedTzDatabaseMissing&) = delete;
};

// Fields of a date-time, as read or built.
struct DateTimeFields {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
};

// The fields replace() changes; unset ones keep their value:
// dt.replace({.hour = 9, .minute = 30, .second = 0, .microsecond = 0}).
struct ReplaceFields {
    std::optional<int> year{};
    std::optional<int> month{};
    std::optional<int> day{};
    std::optional<int> hour{};
    std::optional<int> minute{};
    std::optional<int> second{};
    std::optional<int> microsecond{};
};

class DateTime {
public:
    // Naive 1970-01-01T00:00:00.
    constexpr DateTime() noexcept = default;

    // ---- Building --------------------------------------------------------

    // A naive value from fields. ValueError for a field out of range, with
    // the messages "year 0 is out of range", "month must be in 1..12", "day is
    // out of range for month", "hour must be in 0..23", "minute must be in
    // 0..59", "second must be in 0..59", "microsecond must be in 0..999999".
    static DateTime naive(int year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0, int microsecond = 0);
    static DateTime naive(const DateTimeFields& f);

    // The wall time given by the fields in `zone` (offset resolved as the
    // file comment says). Same ValueErrors as naive().
    static DateTime in_zone(const TimeZone& zone, int year, int month, int day, int hour = 0,
                            int minute = 0, int second = 0, int microsecond = 0);

    // Shorthand for in_zone(TimeZone::utc(), ...).
    static DateTime utc(int year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0, int microsecond = 0);

    // Naive `date` at `time_of_day` after midnight (0 <= time_of_day < 24 h,
    // else ValueError).
    static DateTime combine(Date date, Duration time_of_day = Duration::zero());

    // Aware UTC values for an instant given since 1970-01-01T00:00:00Z:
    // microseconds and milliseconds exactly, seconds as a double rounded to
    // the nearest microsecond (ties to even). ValueError when the UTC year
    // leaves 1..9999 or the double is not a number; OverflowError for an
    // infinite double.
    static DateTime from_unix_micros(std::int64_t micros);
    static DateTime from_unix_millis(std::int64_t millis);
    static DateTime from_unix_seconds(double seconds);

    // ---- Reading ---------------------------------------------------------

    bool is_aware() const noexcept { return kind_ != 0; }
    bool is_naive() const noexcept { return kind_ == 0; }

    // Wall-clock fields (of the value's own zone when aware).
    DateTimeFields fields() const noexcept;
    int year() const noexcept;
    int month() const noexcept;
    int day() const noexcept;
    int hour() const noexcept;
    int minute() const noexcept;
    int second() const noexcept;
    int microsecond() const noexcept;
    int weekday() const noexcept;  // Monday 0 .. Sunday 6
    Date date() const noexcept;
    // Time since the wall clock's midnight, 0 <= t < 24 h.
    Duration time_of_day() const noexcept;

    // Offset from UTC; none for a naive value.
    std::optional<std::chrono::seconds> utc_offset() const noexcept {
        if (!is_aware()) return std::nullopt;
        return std::chrono::seconds{offset_s_};
    }
    // The zone (a fixed offset when the value came from text or an offset);
    // none for a naive value.
    std::optional<TimeZone> zone() const noexcept {
        if (!is_aware()) return std::nullopt;
        return zone_ == 0 ? TimeZone(offset_s_, 0) : TimeZone(0, zone_);
    }
    // The zone's abbreviation at this instant ("PKT", "UTC", "UTC+05:00");
    // none for a naive value.
    std::optional<std::string> tzname() const;

    // The instant, since 1970-01-01T00:00:00Z. Aware values only (TypeError
    // for a naive one: it denotes no instant). Millis round down.
    std::int64_t unix_micros() const {
        if (!is_aware()) throw_naive_instant();
        return micros_;
    }
    std::int64_t unix_millis() const;
    double unix_seconds() const;

    // ---- Zones -----------------------------------------------------------

    // The same instant in another zone. Aware values only (TypeError for a
    // naive one: attach its zone with with_zone() first).
    DateTime to_zone(const TimeZone& zone) const;
    DateTime to_utc() const;
    // The same instant in the host's local zone.
    DateTime to_local() const;

    // The same wall clock in `zone` (a naive value becomes aware; an aware
    // one changes zone, not wall clock). The offset is resolved for the
    // wall time as the file comment says.
    DateTime with_zone(const TimeZone& zone) const;
    DateTime with_offset(std::chrono::seconds offset) const;
    // The wall clock without a zone.
    DateTime without_zone() const noexcept;

    // ---- Calendar arithmetic ---------------------------------------------

    // The fields changed (validated as in naive()); a named zone re-resolves
    // its offset for the new wall time, a fixed offset is kept.
    DateTime replace(const ReplaceFields& changes) const;
    // Midnight of the same wall-clock date, same zone.
    DateTime start_of_day() const;
    // The same wall time `n` calendar days later (earlier when negative);
    // a named zone re-resolves its offset (so "09:00 tomorrow" stays 09:00
    // across a daylight-saving change). OverflowError outside the range.
    DateTime add_days(std::int64_t n) const;

    // Elapsed-time arithmetic: a naive value moves its wall clock, an aware
    // one its instant (a named zone then gives the offset in force at the new
    // instant; use add_days() for calendar days). OverflowError outside the
    // range.
    friend DateTime operator+(const DateTime& t, Duration d);
    friend DateTime operator+(Duration d, const DateTime& t) { return t + d; }
    friend DateTime operator-(const DateTime& t, Duration d);
    DateTime& operator+=(Duration d) { return *this = *this + d; }
    DateTime& operator-=(Duration d) { return *this = *this - d; }

    // a - b: the wall-clock difference of two naive values, the elapsed time
    // between two aware ones. TypeError "can't subtract offset-naive and
    // offset-aware datetimes" when mixed.
    friend Duration operator-(const DateTime& a, const DateTime& b);

    // ---- Comparison ------------------------------------------------------

    // Naive == naive by wall clock; aware == aware by instant; naive and
    // aware are never equal.
    friend bool operator==(const DateTime& a, const DateTime& b) noexcept;
    // TypeError "can't compare offset-naive and offset-aware datetimes" when
    // mixed.
    friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b);

    // Consistent with ==.
    std::size_t hash() const noexcept;

    // ---- Text ------------------------------------------------------------

    // "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only when the microseconds are
    // not 0, then "+HH:MM" only when aware ("+HH:MM:SS" for an offset with
    // seconds). `sep` replaces the "T".
    std::string isoformat(char sep = 'T') const;

    // The text form: isoformat(' '), e.g. "2025-10-20 05:15:00+00:00".
    std::string to_string() const { return isoformat(' '); }

    // Formats with the C-locale directives
    //   %Y year (4 digits)   %m month 01-12   %d day 01-31   %H hour 00-23
    //   %M minute   %S second   %f microseconds (6 digits)   %j day of year 001-366
    //   %y year % 100 (2 digits)   %I hour 01-12   %p AM/PM
    //   %a Mon..Sun   %A Monday..Sunday   %b Jan..Dec   %B January..December
    //   %z +HHMM ("+HHMMSS" with seconds; empty when naive)
    //   %Z zone abbreviation ("PKT", "UTC"; empty when naive)
    //   %F %Y-%m-%d   %T %H:%M:%S   %% a percent sign
    // Any other directive, or a lone "%" at the end: ValueError.
    std::string strftime(std::string_view format) const;

    // Strict ISO 8601, for stored and network text. Accepted, nothing else
    // (no surrounding blanks):
    //   YYYY-MM-DD                      naive midnight
    //   YYYY-MM-DD<s>HH:MM[:SS[<f>]][<zone>]
    //     <s>    "T" or one blank
    //     <f>    "." or "," then 1 to 9 digits; digits past the 6th are
    //            dropped (truncated, not rounded)
    //     <zone> "Z", or +/- then HH, HHMM, HH:MM or HH:MM:SS (< 24 h)
    // Fields are fixed width with their ranges checked (year 0001-9999,
    // hour 00-23, no leap second). With a zone the value is aware with that
    // fixed offset; without one it is naive. None on any failure.
    static std::optional<DateTime> parse_iso(std::string_view text);

    // parse_iso(), with ValueError "Invalid isoformat string: '{text}'".
    static DateTime from_iso(std::string_view text);

private:
    friend class TimeZone;
    friend class Date;

    // Aware: the instant; naive: the wall clock read as if UTC.
    std::int64_t micros_ = 0;
    std::int32_t offset_s_ = 0;  // aware only
    std::uint16_t zone_ = 0;     // aware only: TimeZone::id_ (0: fixed offset)
    std::uint8_t kind_ = 0;      // 0 naive, 1 aware

    std::int64_t wall_micros() const noexcept {
        return micros_ + std::int64_t{offset_s_} * 1'000'000;
    }
    // TypeError: a naive value denotes no instant.
    [[noreturn]] static void throw_naive_instant();
    static DateTime make_naive(std::int64_t wall_micros);
    static DateTime make_aware(std::int64_t wall_micros, const TimeZone& zone);
    static DateTime make_instant(std::int64_t unix_micros, const TimeZone& zone);
};

std::ostream& operator<<(std::ostream& os, const DateTime& t);

// Options of parse_lenient().
struct LenientOptions {
    // Also read a bare decimal number as a time stamp. The number is an
    // optional "-", 1 to 18 digits, then optionally "." and 0 to 9 fraction
    // digits (no "+", no exponent, no thousands separators). Then:
    //   - exactly eight digits (no sign, no fraction) from 19000101 to
    //     29991231 are a YYYYMMDD date: naive midnight of that date (none
    //     when it is no calendar date, such as 20240231);
    //   - any other number counts time since 1970-01-01T00:00:00Z:
    //     milliseconds when it is above 10^12 (strictly), else seconds
    //     (10^12 itself is seconds); the result is aware UTC, fraction digits
    //     kept down to the nanosecond (truncated beyond it).
    // A count whose instant falls outside years 1..9999 gives none.
    bool numeric = false;
};

// A date-time with the nanoseconds beyond its microseconds, for text that
// carries them (CSV time stamps with 9 fraction digits).
struct PreciseDateTime {
    DateTime value;
    int nanosecond = 0;  // 0..999, beyond value.microsecond()

    // Like DateTime::isoformat, but with 9 fraction digits when `nanosecond`
    // is not 0.
    std::string isoformat(char sep = 'T') const;
    // Same instant in UTC, nanoseconds kept (aware values only).
    PreciseDateTime to_utc() const;

    friend bool operator==(const PreciseDateTime&, const PreciseDateTime&) noexcept = default;
    // Ordered by value, then nanoseconds; TypeError when naive meets aware.
    friend std::strong_ordering operator<=>(const PreciseDateTime& a, const PreciseDateTime& b);
};

// The date-time forms users' files contain. Surrounding blanks are ignored;
// then exactly one of:
//   YYYY-MM-DD                       (also 1-digit month or day: 2024-1-5)
//   YYYY/MM/DD
//   MM/DD/YYYY                       (month first: 01/02/2024 is 2 January)
// each optionally followed by a time,
//   <s>H:MM[:SS[.f]][<zone>]
//     <s>     "T" (ISO form only) or one or more blanks
//     H       hour, 1 or 2 digits; minutes and seconds 2 digits
//     .f      1 to 9 fraction digits; the 7th to 9th go to `nanosecond`
//     <zone>  optionally after blanks: "Z", or +/- then HH, HHMM, HH:MM or
//             HH:MM:SS (< 24 h)
// Fields are range-checked (years 1..9999). A date alone gives midnight.
// With a zone the value is aware (fixed offset), else naive. With
// options.numeric, bare numbers are read as LenientOptions says. None when the
// text is none of these forms. Never throws.
std::optional<PreciseDateTime> parse_lenient(std::string_view text,
                                             const LenientOptions& options = {});

}  // namespace norvik::core

template <>
struct std::hash<norvik::core::DateTime> {
    std::size_t operator()(const norvik::core::DateTime& t) const noexcept { return t.hash(); }
};
