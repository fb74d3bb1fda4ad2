#include "norvik/core/number_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "norvik/core/ascii.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/number_text_detail.hpp"

namespace norvik::core {

namespace {

// Fixed-point text of a finite double with up to this many decimals fits in
// kFixedBuffer: 309 integer digits, sign, point, decimals.
constexpr int kMaxDecimals = 340;
constexpr std::size_t kFixedBuffer = 320 + kMaxDecimals + 8;

// Python's round() limits: beyond these, every double is already rounded
// (n too large) or rounds to zero (n too small).
constexpr int kRoundDigitsMax = 323;
constexpr int kRoundDigitsMin = -308;

// Powers of ten that a double holds exactly.
constexpr int kFastPowers = 22;
constexpr double kPowersOfTen[kFastPowers + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Our own fixed-point text back to a double: exact, nothing around it.
constexpr DecimalOptions kExactText{.trim = false, .plus_sign = false};

double parse_double(std::string_view text, double fallback) {
    const DecimalRead read = read_decimal(text, kExactText);
    return read ? read.value : fallback;
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// `text` (a sign already taken off) in the accepted form. `magnitude` is
// the power of ten just above the leading significant digit (1 for "5",
// -2 for "0.005", 301 for "1e300"), clamped far beyond the double range; it
// tells overflow from underflow when from_chars reports either.
bool scan_decimal(std::string_view text, std::int64_t& magnitude) noexcept {
    std::size_t i = 0;
    std::size_t digits = 0;
    bool seen = false;  // a non-zero digit
    magnitude = 0;
    for (; i < text.size() && is_digit(text[i]); ++i, ++digits) {
        if (text[i] != '0') seen = true;
        if (seen) ++magnitude;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]); ++i, ++digits) {
            if (seen) continue;
            if (text[i] != '0') {
                seen = true;
            } else {
                --magnitude;
            }
        }
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        const std::size_t first = i;
        std::int64_t exponent = 0;
        constexpr std::int64_t kFar = 1'000'000'000;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), kFar);
        }
        if (i == first) return false;
        magnitude += negative ? -exponent : exponent;
    }
    return i == text.size();
}

// `text` without "_" that stands between two digits; false when a "_"
// stands anywhere else.
bool drop_separators(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            out.push_back(text[i]);
            continue;
        }
        if (i == 0 || i + 1 == text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1])) return false;
    }
    return true;
}

// Fixed-point text with `decimals` places of the exact binary value of a
// finite x, ties to even (std::to_chars is exact).
std::string fixed_text(double x, int decimals) {
    char buffer[kFixedBuffer];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals);
    if (ec != std::errc()) throw ValueError("number too long to format");
    return std::string(buffer, end);
}

void check_decimals(int decimals) {
    if (decimals < 0 || decimals > kMaxDecimals) {
        throw ValueError("decimals must be between 0 and " + std::to_string(kMaxDecimals) + ", got " +
                         std::to_string(decimals));
    }
}

const char* non_finite_text(double x) {
    if (std::isnan(x)) return "nan";
    return x < 0 ? "-inf" : "inf";
}

// Rounds a finite x to a multiple of 10^places (places >= 1), ties to even,
// on its exact value: the integer part of a double is exact, and so is its
// fractional part, which only decides a tie.
double round_to_tens(double x, int places) {
    double whole = std::trunc(x);
    bool has_fraction = whole != x;
    bool negative = std::signbit(x);
    char buffer[kFixedBuffer];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(whole), std::chars_format::fixed, 0);
    if (ec != std::errc()) return x;
    std::string digits(buffer, end);
    int length = static_cast<int>(digits.size());
    std::string kept;
    bool round_up = false;
    if (length < places) {
        // |x| < 10^(places-1), below half of 10^places: the result is zero.
        kept.assign(1, '0');
    } else {
        kept = digits.substr(0, static_cast<std::size_t>(length - places));
        if (kept.empty()) kept.assign(1, '0');
        std::string_view rest(digits.data() + (length - places), static_cast<std::size_t>(places));
        char first = rest[0];
        bool rest_beyond_first = has_fraction || rest.find_first_not_of('0', 1) != std::string_view::npos;
        if (first > '5' || (first == '5' && rest_beyond_first)) {
            round_up = true;
        } else if (first == '5') {
            round_up = ((kept.back() - '0') % 2) == 1;
        }
    }
    if (round_up) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') {
            kept[static_cast<std::size_t>(i)] = '0';
            --i;
        }
        if (i < 0) {
            kept.insert(kept.begin(), '1');
        } else {
            ++kept[static_cast<std::size_t>(i)];
        }
    }
    std::string text = negative ? "-" : "";
    text += kept;
    if (kept != "0") text.append(static_cast<std::size_t>(places), '0');
    double result = parse_double(text, x);
    if (std::isinf(result)) return x;
    return result;
}

}  // namespace

namespace detail {

namespace {

// Eight bytes of text as one word, the first byte lowest (callers check for
// a little-endian host).
std::uint64_t load_eight(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// Whether every byte of `word` is an ASCII digit: no byte below 0x30 or
// above 0x39 (a borrow only runs up from a byte that already fails).
constexpr bool all_digits(std::uint64_t word) noexcept {
    return (((word + 0x4646464646464646ULL) | (word - 0x3030303030303030ULL)) & 0x8080808080808080ULL) == 0;
}

// The value of a word of eight ASCII digits, its first byte the most
// significant: pairs, then fours, then the eight, by multiplications that
// keep each step inside its bytes.
constexpr std::uint32_t eight_digit_value(std::uint64_t word) noexcept {
    word -= 0x3030303030303030ULL;
    word = word * 10 + (word >> 8);  // pairs of digits
    word = (((word & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
            (((word >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
           32;
    return static_cast<std::uint32_t>(word);
}

// Appends the run of digits at [p, end) to `value` (value * 10 + digit for
// each, wrapping on long runs) and returns where the run ends. Eight digits
// at a time while they last, then four: one digit after another would make
// a chain of a multiply and an add per digit, the most of reading a long
// number.
const char* accumulate_digits(const char* p, const char* end, unsigned long long& value) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            const std::uint64_t word = load_eight(p);
            if (!all_digits(word)) break;
            value = value * 100000000ULL + eight_digit_value(word);
            p += 8;
        }
        if (end - p >= 4) {
            std::uint32_t word;
            std::memcpy(&word, p, 4);
            if (!(((word + 0x46464646U) | (word - 0x30303030U)) & 0x80808080U)) {
                word -= 0x30303030U;
                word = word * 10 + (word >> 8);  // pairs of digits in bytes 0 and 2
                value = value * 10000ULL + (word & 0xFF) * 100 + ((word >> 16) & 0xFF);
                p += 4;
            }
        }
    }
    while (p != end && static_cast<unsigned>(*p - '0') < 10) value = value * 10 + static_cast<unsigned>(*p++ - '0');
    return p;
}

}  // namespace

DecimalRead read_decimal_general(std::string_view text, const DecimalOptions& options) {
    constexpr DecimalRead kInvalid{0.0, DecimalStatus::invalid};
    if (options.trim) text = trim_ascii(text);
    std::string cleaned;
    if (options.digit_separators && text.find('_') != std::string_view::npos) {
        if (!drop_separators(text, cleaned)) return kInvalid;
        text = cleaned;
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || (text.front() == '+' && options.plus_sign))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return kInvalid;
    const double sign = negative ? -1.0 : 1.0;
    if (iequals_ascii(text, "inf") || iequals_ascii(text, "infinity") || iequals_ascii(text, "nan")) {
        if (!options.non_finite) return {0.0, DecimalStatus::non_finite};
        const double magnitude = (text.size() == 3 && (text[0] == 'n' || text[0] == 'N'))
                                     ? std::numeric_limits<double>::quiet_NaN()
                                     : std::numeric_limits<double>::infinity();
        return {std::copysign(magnitude, sign), DecimalStatus::ok};
    }
    std::int64_t magnitude = 0;
    if (!scan_decimal(text, magnitude)) return kInvalid;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars says "out of range" for a result that rounds to zero
        // or to infinity alike; both lie far from 1.
        if (magnitude <= 0) return {std::copysign(0.0, sign), DecimalStatus::ok};
        if (options.overflow == DecimalOverflow::refuse) return {0.0, DecimalStatus::overflow};
        return {std::copysign(std::numeric_limits<double>::infinity(), sign), DecimalStatus::ok};
    }
    if (ec != std::errc() || end != text.data() + text.size()) return kInvalid;
    return {std::copysign(value, sign), DecimalStatus::ok};
}

// m / 10^k correctly rounded (ties to even), for m of 2^53 and more and k up
// to 19. As m / 10^k = (m / 5^k) * 2^-k, it is q * 2^-(s+k) with
// q = m * 2^s / 5^k: s is chosen so that the high word of m * 2^s is below
// 5^k (one 128-by-64-bit division, no overflow) while q keeps at least 62
// bits, and q with its remainder holds every bit the rounding needs; the
// power of two is exact.
double divide_by_power_of_ten(std::uint64_t m, long k) noexcept {
    const std::uint64_t d = kPowersOfFive[k];
    const int m_bits = 64 - __builtin_clzll(m);
    const int d_bits = 64 - __builtin_clzll(d);
    const int s = 64 - m_bits + d_bits - 1;  // 0..63: m_bits >= 54, d_bits <= 45
    const std::uint64_t high = s == 0 ? 0 : m >> (64 - s);
    const std::uint64_t low = m << s;
    std::uint64_t q = 0;
    std::uint64_t r = 0;
#if defined(__x86_64__)
    // The compiler would call a general 128-bit routine for this.
    __asm__("divq %[d]" : "=a"(q), "=d"(r) : "a"(low), "d"(high), [d] "r"(d));
#else
    const unsigned __int128 n = (static_cast<unsigned __int128>(high) << 64) | low;
    q = static_cast<std::uint64_t>(n / d);
    r = static_cast<std::uint64_t>(n % d);
#endif
    const int lz = __builtin_clzll(q);  // 0 or 1
    const std::uint64_t top = q << lz;
    std::uint64_t mantissa = top >> 11;
    const bool half = (top >> 10) & 1;
    const bool beyond_half = (top & 0x3FF) != 0 || r != 0;
    if (half && (beyond_half || (mantissa & 1))) ++mantissa;  // 2^53 is still exact
    // Scaled by an exact power of two (the exponent lies within -63..11).
    const int exponent = 11 - lz - s - static_cast<int>(k);
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(1023 + exponent) << 52);
    return static_cast<double>(mantissa) * scale;
}

DecimalRead read_long_plain_decimal(std::string_view text, const DecimalOptions& options) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    const char* const int_begin = p;
    unsigned long long mantissa = 0;  // wraps beyond 19 digits, which go to from_chars
    p = accumulate_digits(p, end, mantissa);
    long digits = p - int_begin;
    long fraction = 0;
    if (p != end && *p == '.') {
        const char* const fraction_begin = ++p;
        p = accumulate_digits(p, end, mantissa);
        fraction = p - fraction_begin;
        digits += fraction;
    }
    if (p == end && digits > 0 && digits <= 19) {
        const double magnitude = divide_exactly(mantissa, fraction);
        return {negative ? -magnitude : magnitude, DecimalStatus::ok};
    }
    double value = 0.0;
    const auto [last, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc() && last == end) return {value, DecimalStatus::ok};
    return read_decimal_general(text, options);
}

bool read_finite_decimal_rest(std::string_view text, const DecimalOptions& options, double& out) {
    const DecimalRead read = read_decimal(text, options);
    if (!read || !std::isfinite(read.value)) return false;
    out = read.value;
    return true;
}

}  // namespace detail

DecimalRead read_decimal(std::string_view text, const DecimalOptions& options) {
    return detail::read_decimal_inline(text, options);
}

bool read_finite_decimal(std::string_view text, const DecimalOptions& options, double& out) {
    return detail::read_finite_decimal_inline(text, options, out);
}

IntegerRead read_integer(std::string_view text, const IntegerOptions& options) noexcept {
    if (options.trim) text = trim_ascii(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || (text.front() == '+' && options.plus_sign))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return {};
    // The magnitude is checked against the bound of its sign, so the most
    // negative value reads without passing through an overflow.
    const std::uint64_t bound = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (const char c : text) {
        const auto digit = static_cast<unsigned>(c - '0');
        if (digit > 9) return {};
        if (overflow || magnitude > (bound - digit) / 10) {
            overflow = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (overflow) return {0, IntegerStatus::overflow};
    const std::int64_t value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return {value, IntegerStatus::ok};
}

void append_repr_double(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += non_finite_text(x);
        return;
    }
    // Shortest round-trip digits and exponent, as d.ddde±XX, rearranged in a
    // local buffer so that the caller's string grows once.
    char scientific[32];
    auto [end, ec] = std::to_chars(scientific, scientific + sizeof scientific, x, std::chars_format::scientific);
    (void)ec;
    const char* p = scientific;
    char text[48];
    char* q = text;
    if (*p == '-') *q++ = *p++;
    char digits[20];
    std::size_t count = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    ++p;  // 'e'
    bool negative_exponent = *p == '-';
    ++p;  // sign
    int exponent = 0;
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative_exponent) exponent = -exponent;

    if (exponent < -4 || exponent >= 16) {
        *q++ = digits[0];
        if (count > 1) {
            *q++ = '.';
            std::memcpy(q, digits + 1, count - 1);
            q += count - 1;
        }
        *q++ = 'e';
        *q++ = exponent < 0 ? '-' : '+';
        int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude >= 100) *q++ = static_cast<char>('0' + magnitude / 100);
        *q++ = static_cast<char>('0' + (magnitude / 10) % 10);
        *q++ = static_cast<char>('0' + magnitude % 10);
    } else {
        int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            *q++ = '0';
            *q++ = '.';
            for (int i = point; i < 0; ++i) *q++ = '0';
            std::memcpy(q, digits, count);
            q += count;
        } else if (static_cast<std::size_t>(point) < count) {
            std::memcpy(q, digits, static_cast<std::size_t>(point));
            q += point;
            *q++ = '.';
            std::memcpy(q, digits + point, count - static_cast<std::size_t>(point));
            q += count - static_cast<std::size_t>(point);
        } else {
            std::memcpy(q, digits, count);
            q += count;
            for (std::size_t i = count; i < static_cast<std::size_t>(point); ++i) *q++ = '0';
            *q++ = '.';
            *q++ = '0';
        }
    }
    out.append(text, static_cast<std::size_t>(q - text));
}

std::string repr_double(double x) {
    std::string out;
    append_repr_double(out, x);
    return out;
}

double round_half_even(double x, int n) {
    if (!std::isfinite(x) || x == 0.0) return x;
    if (n > kRoundDigitsMax) return x;
    if (n < kRoundDigitsMin) return std::copysign(0.0, x);
    if (n < 0 && -n <= kFastPowers) {
        // As below, with y = x / 10^-n (also one correctly rounded, monotonic
        // operation) and R * 10^-n as the result.
        double scale = kPowersOfTen[-n];
        double y = x / scale;
        double magnitude = std::fabs(y);
        if (magnitude < 0x1p52 && magnitude - std::floor(magnitude) != 0.5) {
            return std::nearbyint(y) * scale;
        }
    }
    if (n < 0) return round_to_tens(x, -n);
    if (n <= kFastPowers) {
        // Fast path (under the default rounding mode). Below 2^52 every
        // k + 0.5 is a double, and rounding x * 10^n to a double is monotonic,
        // so the computed y lies on the same side of each such midpoint as
        // the exact product, or on it. Off the midpoint, the nearest integer R
        // of y is the exact half-even rounding, and R / 10^n (both exact, one
        // IEEE division) is the correctly rounded result the text path gives.
        // On it (a tie, or only nearly one), the text path decides.
        double scale = kPowersOfTen[n];
        double y = x * scale;
        double magnitude = std::fabs(y);
        if (magnitude < 0x1p52 && magnitude - std::floor(magnitude) != 0.5) {
            return std::nearbyint(y) / scale;
        }
    }
    char buffer[kFixedBuffer];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, n);
    if (ec != std::errc()) return x;
    return parse_double(std::string_view(buffer, static_cast<std::size_t>(end - buffer)), x);
}

std::string format_fixed(double x, int decimals) {
    check_decimals(decimals);
    if (!std::isfinite(x)) return non_finite_text(x);
    return fixed_text(x, decimals);
}

std::string format_thousands(double x, int decimals) {
    check_decimals(decimals);
    if (!std::isfinite(x)) return non_finite_text(x);
    std::string plain = fixed_text(x, decimals);
    std::string_view body(plain);
    bool negative = false;
    if (!body.empty() && body.front() == '-') {
        negative = true;
        body.remove_prefix(1);
    }
    if (negative && body.find_first_not_of("0.") == std::string_view::npos) negative = false;
    std::size_t point = body.find('.');
    std::string_view whole = body.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : body.substr(point);
    std::string out;
    out.reserve(plain.size() + plain.size() / 3 + 1);
    if (negative) out += '-';
    std::size_t lead = whole.size() % 3;
    if (lead == 0) lead = 3;
    out.append(whole.substr(0, lead));
    for (std::size_t i = lead; i < whole.size(); i += 3) {
        out += ',';
        out.append(whole.substr(i, 3));
    }
    out.append(fraction);
    return out;
}

}  // namespace norvik::core
