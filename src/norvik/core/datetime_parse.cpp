// The date-time parsers: strict ISO 8601 and the lenient forms of users'
// files. Both are hand-written scanners that never throw on bad text.
#include <string>

#include "norvik/core/datetime.hpp"
#include "norvik/core/datetime_detail.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core {

namespace dd = datetime_detail;

namespace {

// A cursor over text it only views, so the text must outlive it. accept() and the fixed-width
// digits() leave the position alone on failure, but the ranged digits() keeps what it consumed, so
// its callers give up rather than try another form.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    // The NUL returned at the end is neither a digit nor a separator, so callers can test the next
    // character without an end check.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    bool accept(char c) {
        // The at_end() test matters for accept('\0'): the end marker from peek() would match and
        // push the position past the text.
        if (peek() != c || at_end()) return false;
        ++pos_;
        return true;
    }

    // Exactly `n` digits.
    bool digits(int n, int& value) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ + std::size_t(i) >= text_.size() || !is_digit(text_[pos_ + i])) return false;
            v = v * 10 + (text_[pos_ + i] - '0');
        }
        // The position moves only once all `n` digits are seen.
        pos_ += std::size_t(n);
        value = v;
        return true;
    }

    // `min` to `max` digits, as many as there are.
    bool digits(int min, int max, int& value, int& count) {
        int v = 0;
        int n = 0;
        // Stops at `max` even if more digits follow, so a caller that cares must look at peek().
        // With a `max` of at most 9 the value fits an int.
        while (n < max && pos_ < text_.size() && is_digit(text_[pos_])) {
            v = v * 10 + (text_[pos_] - '0');
            ++pos_;
            ++n;
        }
        if (n < min) return false;
        value = v;
        count = n;
        return true;
    }

    // Returns how many blanks were passed, so that parse_lenient() can insist on at least one.
    int skip_blanks() {
        int n = 0;
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
            ++pos_;
            ++n;
        }
        return n;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool fields_valid(int y, int mo, int d, int h, int mi, int s) {
    // The month is tested before days_in_month(), which indexes its table with it. A leap second
    // (60) is refused.
    return y >= 1 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 && d <= dd::days_in_month(y, mo) &&
           h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59;
}

// The fields must have passed fields_valid(). Example: 1970-01-02 00:00:01 gives 86'400'000'000 +
// 1'000'000 microseconds.
std::int64_t wall_of(int y, int mo, int d, int h, int mi, int s, std::int64_t us) {
    return dd::days_from_civil(y, mo, d) * dd::kMicrosPerDay +
           ((h * 60LL + mi) * 60 + s) * dd::kMicrosPerSecond + us;
}

// A fraction of 1 to 9 digits after its separator, as nanoseconds.
bool fraction(Scanner& s, std::int64_t& nanos) {
    int value = 0;
    int count = 0;
    if (!s.digits(1, 9, value, count)) return false;
    if (Scanner::is_digit(s.peek())) return false;  // more than 9 digits
    std::int64_t v = value;
    // Pads to nine places: "5" has count 1 and is multiplied eight times, giving 500'000'000.
    for (int i = count; i < 9; ++i) v *= 10;
    nanos = v;
    return true;
}

// "Z", or a sign then HH, HHMM, HH:MM or HH:MM:SS, below 24 hours.
bool zone_suffix(Scanner& s, std::int32_t& offset_s) {
    if (s.accept('Z')) {
        offset_s = 0;
        return true;
    }
    int sign = 0;
    if (s.accept('+')) {
        sign = 1;
    } else if (s.accept('-')) {
        sign = -1;
    } else {
        return false;
    }
    int h = 0;
    int m = 0;
    int sec = 0;
    if (!s.digits(2, h)) return false;
    if (s.accept(':')) {
        if (!s.digits(2, m)) return false;
        if (s.accept(':') && !s.digits(2, sec)) return false;
    } else if (Scanner::is_digit(s.peek())) {
        if (!s.digits(2, m)) return false;
    }
    // Keeps the offset within 86'399 seconds either way, the range TimeZone::fixed() enforces;
    // parse_iso() builds its TimeZone without that check.
    if (h > 23 || m > 59 || sec > 59) return false;
    // The sign covers the whole offset: "-05:30" gives -(5 * 60 + 30) * 60 = -19'800.
    offset_s = sign * ((h * 60 + m) * 60 + sec);
    return true;
}

}  // namespace

std::optional<Date> Date::parse_iso(std::string_view text) {
    Scanner s(text);
    int y = 0;
    int mo = 0;
    int d = 0;
    if (!s.digits(4, y) || !s.accept('-') || !s.digits(2, mo) || !s.accept('-') ||
        !s.digits(2, d) || !s.at_end() || !fields_valid(y, mo, d, 0, 0, 0)) {
        return std::nullopt;
    }
    return Date(static_cast<std::int32_t>(dd::days_from_civil(y, mo, d)));
}

// A date alone means midnight. Once a time starts, hours and minutes are required, and a fraction
// can only follow seconds. No blanks are skipped, so one before the zone suffix fails.
std::optional<DateTime> DateTime::parse_iso(std::string_view text) {
    Scanner s(text);
    int y = 0;
    int mo = 0;
    int d = 0;
    if (!s.digits(4, y) || !s.accept('-') || !s.digits(2, mo) || !s.accept('-') || !s.digits(2, d)) {
        return std::nullopt;
    }
    int h = 0;
    int mi = 0;
    int sec = 0;
    std::int64_t nanos = 0;
    std::int32_t offset_s = 0;
    bool aware = false;
    if (!s.at_end()) {
        if (!s.accept('T') && !s.accept(' ')) return std::nullopt;
        if (!s.digits(2, h) || !s.accept(':') || !s.digits(2, mi)) return std::nullopt;
        if (s.accept(':')) {
            if (!s.digits(2, sec)) return std::nullopt;
            if ((s.accept('.') || s.accept(',')) && !fraction(s, nanos)) return std::nullopt;
        }
        if (!s.at_end()) {
            if (!zone_suffix(s, offset_s) || !s.at_end()) return std::nullopt;
            aware = true;
        }
    }
    if (!fields_valid(y, mo, d, h, mi, sec)) return std::nullopt;
    // Digits beyond microseconds are cut off, not rounded: ".123456789" keeps 123'456.
    const std::int64_t wall = wall_of(y, mo, d, h, mi, sec, nanos / 1000);
    DateTime t = make_naive(wall);
    // Zone id 0 marks a plain fixed offset, so no registry entry is involved.
    return aware ? make_aware(wall, TimeZone(offset_s, 0)) : t;
}

DateTime DateTime::from_iso(std::string_view text) {
    if (auto t = parse_iso(text)) return *t;
    throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
}

namespace {

// A bare number read as LenientOptions::numeric says; `handled` tells whether
// the text had the shape of a number at all.
std::optional<PreciseDateTime> parse_numeric_stamp(std::string_view text, bool& handled) {
    // Stays false on each return before the whole text is consumed. Once true, an empty result
    // means a number that was refused, and parse_lenient() does not go on to the date forms.
    handled = false;
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    const std::size_t int_begin = i;
    std::int64_t whole = 0;
    while (i < text.size() && Scanner::is_digit(text[i])) {
        // Eighteen digits stay below 10^18, which fits 64 bits.
        if (i - int_begin >= 18) return std::nullopt;
        whole = whole * 10 + (text[i] - '0');
        ++i;
    }
    const std::size_t int_digits = i - int_begin;
    if (int_digits == 0) return std::nullopt;
    std::int64_t frac_nanos = 0;  // the fraction as billionths of the unit
    bool has_point = false;
    if (i < text.size() && text[i] == '.') {
        has_point = true;
        ++i;
        int count = 0;
        while (i < text.size() && Scanner::is_digit(text[i])) {
            if (count == 9) return std::nullopt;
            frac_nanos = frac_nanos * 10 + (text[i] - '0');
            ++count;
            ++i;
        }
        for (; count < 9; ++count) frac_nanos *= 10;
    }
    if (i != text.size()) return std::nullopt;
    handled = true;

    // Eight bare digits in this range are a date: 20240131 splits into 2024, 1 and 31. An
    // impossible date such as 20240231 is refused, not reread as seconds. A sign or a point makes
    // the text a timestamp.
    if (!negative && !has_point && int_digits == 8 && whole >= 19000101 && whole <= 29991231) {
        const int y = static_cast<int>(whole / 10000);
        const int mo = static_cast<int>(whole / 100 % 100);
        const int d = static_cast<int>(whole % 100);
        if (!fields_valid(y, mo, d, 0, 0, 0)) return std::nullopt;
        return PreciseDateTime{DateTime::naive(y, mo, d), 0};
    }

    constexpr std::int64_t kMillisThreshold = 1'000'000'000'000;
    // The unit depends on magnitude alone, as `whole` carries no sign: exactly 10^12 still counts
    // as seconds, anything above as milliseconds.
    const bool millis = whole > kMillisThreshold || (whole == kMillisThreshold && frac_nanos > 0);
    const __int128 unit_ns = millis ? 1'000'000 : 1'000'000'000;
    // 128 bits are needed, since 10^12 seconds is already 10^21 nanoseconds. For 1700000000000.5
    // the fraction adds 500'000 ns.
    __int128 total = __int128{whole} * unit_ns + __int128{frac_nanos} * unit_ns / 1'000'000'000;
    if (negative) total = -total;
    __int128 micros = total / 1000;
    __int128 nanos = total % 1000;
    // Division truncates toward zero, so negative remainders are shifted to keep nanos in 0..999:
    // -500 ns becomes micros -1 and nanos 500.
    if (nanos < 0) {
        nanos += 1000;
        micros -= 1;
    }
    constexpr __int128 kMinMicros = dd::kMinWall;
    constexpr __int128 kMaxMicros = dd::kMaxWall;
    // Checked before narrowing, so the cast to 64 bits cannot lose anything.
    if (micros < kMinMicros || micros > kMaxMicros) return std::nullopt;
    return PreciseDateTime{DateTime::from_unix_micros(static_cast<std::int64_t>(micros)), static_cast<int>(nanos)};
}

}  // namespace

// Trims blanks, tries a bare number if the options ask for it, then picks the date form by the
// length of the first digit run: four for a year, one or two for a month.
std::optional<PreciseDateTime> parse_lenient(std::string_view text, const LenientOptions& options) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);

    if (options.numeric) {
        bool handled = false;
        auto stamp = parse_numeric_stamp(text, handled);
        if (handled) return stamp;
    }

    Scanner s(text);
    int y = 0;
    int mo = 0;
    int d = 0;
    int count = 0;
    bool iso_dash = false;
    int first = 0;
    if (!s.digits(1, 4, first, count)) return std::nullopt;
    if (count == 4) {  // YYYY-MM-DD or YYYY/MM/DD
        y = first;
        char sep = s.peek();
        if (sep != '-' && sep != '/') return std::nullopt;
        iso_dash = sep == '-';
        // The same separator must come again, so "2024/01-05" is refused.
        s.accept(sep);
        if (!s.digits(1, 2, mo, count) || !s.accept(sep) || !s.digits(1, 2, d, count)) {
            return std::nullopt;
        }
    } else if (count <= 2) {  // MM/DD/YYYY
        mo = first;
        if (!s.accept('/') || !s.digits(1, 2, d, count) || !s.accept('/') || !s.digits(4, y)) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (Scanner::is_digit(s.peek())) return std::nullopt;

    int h = 0;
    int mi = 0;
    int sec = 0;
    std::int64_t nanos = 0;
    std::int32_t offset_s = 0;
    bool aware = false;
    if (!s.at_end()) {
        // 'T' is accepted only after the dashed form; otherwise at least one blank must divide
        // date and time.
        if (!(iso_dash && s.accept('T')) && s.skip_blanks() == 0) return std::nullopt;
        if (!s.digits(1, 2, h, count) || !s.accept(':') || !s.digits(2, mi)) return std::nullopt;
        if (s.accept(':')) {
            if (!s.digits(2, sec)) return std::nullopt;
            if (s.accept('.') && !fraction(s, nanos)) return std::nullopt;
        }
        // Unlike the strict parser, this allows blanks before the zone suffix, as in "10:00
        // +05:00".
        s.skip_blanks();
        if (!s.at_end()) {
            if (!zone_suffix(s, offset_s) || !s.at_end()) return std::nullopt;
            aware = true;
        }
    }
    if (!fields_valid(y, mo, d, h, mi, sec)) return std::nullopt;
    const DateTime naive_value =
        DateTime::naive(y, mo, d, h, mi, sec, static_cast<int>(nanos / 1000));
    PreciseDateTime out;
    out.value = aware ? naive_value.with_offset(std::chrono::seconds{offset_s}) : naive_value;
    // The part DateTime cannot hold: ".123456789" puts 123'456 microseconds in `value` and 789
    // here.
    out.nanosecond = static_cast<int>(nanos % 1000);
    return out;
}

std::string PreciseDateTime::isoformat(char sep) const {
    if (nanosecond == 0) return value.isoformat(sep);
    std::string out;
    out.reserve(40);
    // The zone is dropped first so that the count is of the wall clock, not the instant. The
    // fraction is left out because nine digits are appended below.
    dd::append_iso_wall(out, (value.without_zone() - DateTime()).count(), sep, false);
    out.push_back('.');
    dd::append_digits(out, std::int64_t{value.microsecond()} * 1000 + nanosecond, 9);
    if (const auto offset = value.utc_offset()) {
        dd::append_offset(out, static_cast<std::int32_t>(offset->count()), true);
    }
    return out;
}

// Offsets are whole seconds, so the nanosecond part carries over unchanged.
PreciseDateTime PreciseDateTime::to_utc() const { return {value.to_utc(), nanosecond}; }

// Nanoseconds only break ties. This also orders times before 1970 correctly, as the numeric parser
// makes that part count forward from the microsecond.
std::strong_ordering operator<=>(const PreciseDateTime& a, const PreciseDateTime& b) {
    if (const auto c = a.value <=> b.value; c != 0) return c;
    return a.nanosecond <=> b.nanosecond;
}

}  // namespace norvik::core
