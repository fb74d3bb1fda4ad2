#pragma once
// Calendar arithmetic shared by the datetime sources (not a public header).

#include <cstdint>
#include <string>

#include <date/date.h>

namespace norvik::core::datetime_detail {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Days from 1970-01-01 to 0001-01-01 and to 9999-12-31.
inline constexpr std::int64_t kMinDay =
    date::sys_days{date::year{1} / 1 / 1}.time_since_epoch().count();
inline constexpr std::int64_t kMaxDay =
    date::sys_days{date::year{9999} / 12 / 31}.time_since_epoch().count();
// The wall-clock range, as microseconds since 1970-01-01T00:00:00 read as UTC.
inline constexpr std::int64_t kMinWall = kMinDay * kMicrosPerDay;
inline constexpr std::int64_t kMaxWall = (kMaxDay + 1) * kMicrosPerDay - 1;

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

inline std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
    return a - floor_div(a, b) * b;
}

struct Civil {
    int year;
    int month;
    int day;
};

inline Civil civil_from_days(std::int64_t days) noexcept {
    const date::year_month_day ymd{date::sys_days{date::days{days}}};
    return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
}

// The caller has checked the fields.
inline std::int64_t days_from_civil(int y, int m, int d) noexcept {
    return date::sys_days{date::year{y} / date::month{unsigned(m)} / date::day{unsigned(d)}}
        .time_since_epoch()
        .count();
}

// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
inline int weekday_from_days(std::int64_t days) noexcept {
    return int(floor_mod(days + 3, 7));
}

inline int days_in_month(int y, int m) noexcept {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

// Throws ValueError with the message of the first field out of range.
void check_fields(int year, int month, int day, int hour, int minute, int second,
                  int microsecond);

// Appends `value` with at least `width` digits (value >= 0).
inline void append_digits(std::string& out, std::int64_t value, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(buf[--n]);
}

// "+HH:MM", or "+HH:MM:SS" when the offset has seconds; `colon` false gives
// "+HHMM[SS]".
inline void append_offset(std::string& out, std::int32_t offset_s, bool colon) {
    out.push_back(offset_s < 0 ? '-' : '+');
    const std::int32_t off = offset_s < 0 ? -offset_s : offset_s;
    append_digits(out, off / 3600, 2);
    if (colon) out.push_back(':');
    append_digits(out, off / 60 % 60, 2);
    if (off % 60 != 0) {
        if (colon) out.push_back(':');
        append_digits(out, off % 60, 2);
    }
}

// The wall clock `wall_micros` (seconds and fraction) as ISO text without an
// offset: "YYYY-MM-DD<sep>HH:MM:SS[.ffffff]".
void append_iso_wall(std::string& out, std::int64_t wall_micros, char sep, bool with_fraction);

}  // namespace norvik::core::datetime_detail
