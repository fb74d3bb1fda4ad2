#pragma once
// The decimal reader's inline reading: the plain forms read in place, the
// rest handed to number_text.cpp. Internal (not installed): included by
// number_text.cpp, which builds read_decimal and read_finite_decimal on it,
// by the sources that read numbers by the million (the CSV bar reader) and
// by the reader's tests. Pure and safe to call from any thread.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "norvik/core/number_text.hpp"

namespace norvik::core {

namespace detail {

DecimalRead read_decimal_general(std::string_view text, const DecimalOptions& options);

// A text of more than 15 bytes after its sign that read_plain_decimal did
// not read. In the plain form with up to 19 digits, the integer of its
// digits is exact and is divided by the power of ten exactly (correctly
// rounded, ties to even: the double from_chars gives); longer ones go to
// std::from_chars. Values beyond the range of a double and texts not in
// the plain form go on to the general path and its rules.
DecimalRead read_long_plain_decimal(std::string_view text, const DecimalOptions& options);

// m / 10^k correctly rounded (ties to even) by one exact 128-by-64-bit
// division, for m of 2^53 and more and k up to 19.
double divide_by_power_of_ten(std::uint64_t m, long k) noexcept;

// read_finite_decimal for texts its inline reading leaves.
bool read_finite_decimal_rest(std::string_view text, const DecimalOptions& options, double& out);

// 5^k for k up to 19 (all below 2^45).
inline constexpr std::uint64_t kPowersOfFive[20] = {
    1ULL,          5ULL,           25ULL,           125ULL,           625ULL,           3125ULL,          15625ULL,
    78125ULL,      390625ULL,      1953125ULL,      9765625ULL,       48828125ULL,      244140625ULL,     1220703125ULL,
    6103515625ULL, 30517578125ULL, 152587890625ULL, 762939453125ULL,  3814697265625ULL, 19073486328125ULL};

// For each k from 1 to 19: R = 2^(63 + b) / 5^k rounded down, b the bit
// length of 5^k, so that R lies in [2^63, 2^64) (5^k is no power of two),
// and the exponent 12 - b - k that places the top bits of m * R.
struct Reciprocal {
    std::uint64_t r;
    int exponent;
};

constexpr std::array<Reciprocal, 20> make_reciprocals() {
    std::array<Reciprocal, 20> out{};
    for (int k = 1; k < 20; ++k) {
        const std::uint64_t d = kPowersOfFive[k];
        const int b = 64 - std::countl_zero(d);
        const unsigned __int128 r = (static_cast<unsigned __int128>(1) << (63 + b)) / d;
        out[static_cast<std::size_t>(k)] = {static_cast<std::uint64_t>(r), 12 - b - k};
    }
    return out;
}

inline constexpr std::array<Reciprocal, 20> kReciprocals = make_reciprocals();

// m / 10^k correctly rounded (ties to even), for m from 1 to 2^64 - 1 and k
// up to 19, by one 64-by-64-bit multiplication of m, shifted to 64 bits,
// with a reciprocal of 5^k: true with the result in `out`, or false (out
// untouched) when the product's bits lie too near a rounding boundary for
// it to tell which way the exact quotient rounds (then divide exactly):
// about one value in 340 from k = 4 on; more for k of 1 to 3 and small m,
// where exact quotients are frequent.
[[gnu::always_inline]] inline bool multiply_by_reciprocal(std::uint64_t m, long k, double& out) noexcept {
    if (k == 0) {
        out = static_cast<double>(m);  // one correctly rounded conversion
        return true;
    }
    if (m == 0) {
        out = 0.0;
        return true;
    }
    // With n = m * 2^s in [2^63, 2^64), P = n * R falls short of the exact
    // X = n * 2^(63 + b) / 5^k by less than n < 2^64, as R falls short of
    // 2^(63 + b) / 5^k by less than 1. Q, the 64 bits of P from its top bit
    // (P / 2^64, or P / 2^63 when that is below 2^63), is therefore short of
    // X at the same scale by less than 3 units.
    const int s = std::countl_zero(m);
    const std::uint64_t n = m << s;
    const Reciprocal& r = kReciprocals[static_cast<std::size_t>(k)];
    const unsigned __int128 p = static_cast<unsigned __int128>(n) * r.r;
    const auto high = static_cast<std::uint64_t>(p >> 64);  // at least 2^62
    const auto lz = (high >> 63) ^ 1;                       // 0 or 1
    const std::uint64_t q = (high << lz) | ((static_cast<std::uint64_t>(p) >> 63) & lz);
    // Q keeps 53 bits, a half bit and 10 bits below it. When those 10 bits
    // lie in 1..1021, adding up to 2 units to Q leaves the kept bits and the
    // half bit as they are and the bits below non-zero: the exact quotient
    // lies strictly between the tie and the next double's boundary, so the
    // half bit alone decides, with no remainder needed.
    const std::uint64_t below = q & 0x3FF;
    if (below == 0 || below > 0x3FF - 2) return false;
    const std::uint64_t mantissa = (q >> 11) + ((q >> 10) & 1);  // 2^53 is still exact
    const int exponent = r.exponent - s - static_cast<int>(lz);  // within -127..12
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(1023 + exponent) << 52);
    out = static_cast<double>(mantissa) * scale;
    return true;
}

// m / 10^k correctly rounded, for any m below 2^64 and k up to 19.
[[gnu::always_inline]] inline double divide_exactly(std::uint64_t m, long k) noexcept {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
    // Below 2^53 both are exact doubles: one correctly rounded division.
    if (m < (std::uint64_t{1} << 53)) return static_cast<double>(m) / kPow10[k];
    double out;
    if (multiply_by_reciprocal(m, k, out)) return out;
    return divide_by_power_of_ten(m, k);
}

#if defined(__SSE2__) && defined(__x86_64__)
// For each position of the point in a text's first 16 bytes, the bytes from
// the first through the point (0xFF), which read_long_words moves up by one.
inline constexpr auto kThroughPoint = [] {
    std::array<std::array<unsigned char, 16>, 16> masks{};
    for (std::size_t point = 0; point < 16; ++point) {
        for (std::size_t b = 0; b <= point; ++b) masks[point][b] = 0xFF;
    }
    return masks;
}();
#endif

// The magnitude of [p, end), a text of 16 to 20 bytes made of digits and
// one point among its first sixteen bytes (the form of 15 to 19
// significant digits written in full, "100.23720598557762"), read with no
// loop: in the first sixteen bytes, the digits before the point move one
// byte up over it and a zero takes the first byte, which leaves the same
// number with its digits back to back; those sixteen digits convert in
// vector lanes (pairs, fours, eights) and the last zero to four bytes on
// their own. False, with `out` untouched, for any other text, for the few
// values whose quick quotient cannot tell the rounding, and always where
// the vector instructions are missing: the general reading follows.
[[gnu::always_inline]] inline bool read_long_words(const char* p, const char* end, double& out) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    const auto length = static_cast<unsigned>(end - p);  // 16..20
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto points = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('.'))));
    if (points == 0) return false;
    const auto point = static_cast<unsigned>(std::countr_zero(points));
    const __m128i digits = _mm_sub_epi8(text, _mm_set1_epi8('0'));
    const __m128i moved = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kThroughPoint[point].data()));
    const __m128i joined = _mm_or_si128(_mm_and_si128(moved, _mm_slli_si128(digits, 1)), _mm_andnot_si128(moved, digits));
    // Every byte a digit (0..9 once '0' is taken off): a second point, a
    // sign, a blank or an exponent letter is not.
    const __m128i over_nine = _mm_subs_epu8(joined, _mm_set1_epi8(9));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over_nine, _mm_setzero_si128())) != 0xFFFF) return false;
    // The last length - 16 bytes, after '0's.
    const unsigned rest = length - 16;  // 0..4
    std::uint32_t tail;
    std::memcpy(&tail, end - 4, 4);
    static constexpr std::uint32_t kLastBytes[] = {0, 0xFF000000U, 0xFFFF0000U, 0xFFFFFF00U, 0xFFFFFFFFU};
    const std::uint32_t last_bytes = kLastBytes[rest];
    tail = (tail & last_bytes) | (0x30303030U & ~last_bytes);
    if (((tail + 0x46464646U) | (tail - 0x30303030U)) & 0x80808080U) return false;  // as all_digits
    tail -= 0x30303030U;
    tail = tail * 10 + (tail >> 8);  // pairs of digits in bytes 0 and 2
    const std::uint32_t last = (tail & 0xFF) * 100 + ((tail >> 16) & 0xFF);
    // Pairs of digits (first * 10 + second), then fours, then eights.
    const __m128i zero = _mm_setzero_si128();
    const __m128i tens = _mm_set1_epi32(0x0001000A);
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(joined, zero), tens),
                                          _mm_madd_epi16(_mm_unpackhi_epi8(joined, zero), tens));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
    const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
    // Each half taken from its lane (a 64-bit move split in two went through
    // memory).
    const auto first = static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights));
    const auto second = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(eights, 1)));
    // The first eight digits' value is below 10^7 (the first is the zero).
    static constexpr std::uint64_t kPow10[] = {1,         10,         100,         1000,         10000,
                                               100000,    1000000,    10000000,    100000000,    1000000000,
                                               10000000000, 100000000000, 1000000000000};
    const std::uint64_t m = first * kPow10[8 + rest] + second * kPow10[rest] + last;
    const auto k = static_cast<long>(length - 1 - point);
    static constexpr double kPow10Real[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                            1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
    if (m < (std::uint64_t{1} << 53)) {
        out = static_cast<double>(m) / kPow10Real[k];  // both exact: one correctly rounded division
        return true;
    }
    // Where the quick quotient cannot tell (about one value in 340), the
    // general reading divides exactly; no call here keeps this path lean.
    return multiply_by_reciprocal(m, k, out);
#else
    (void)p;
    (void)end;
    (void)out;
    return false;
#endif
}

enum class PlainDecimal {
    read,       // read, into `out`
    long_text,  // more than 15 bytes after the sign, not read here
    other,      // not the plain form
};

// Plain decimals ("100.25", "-3", "1200", "5.", ".5") with nothing around
// them. Up to 15 bytes after the sign, the digits form an exact integer m
// below 10^15 < 2^53 and 10^k is exact for k <= 15, so the one division
// m / 10^k is correctly rounded, the same double as from_chars gives; one
// byte at a time is the quickest way through so few. Texts of 16 to 20
// bytes with the point among the first sixteen take read_long_words; other
// long ones are left to read_long_plain_decimal. A value read here is
// always finite.
[[gnu::always_inline]] inline PlainDecimal read_plain_decimal(std::string_view text, double& out) noexcept {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    if (end - p >= 16) {
        double magnitude;
        if (end - p > 20 || !read_long_words(p, end, magnitude)) return PlainDecimal::long_text;
        out = negative ? -magnitude : magnitude;
        return PlainDecimal::read;
    }
    std::uint64_t mantissa = 0;
    const char* point = nullptr;
    for (const char* q = p; q != end; ++q) {
        const unsigned digit = static_cast<unsigned char>(*q) - static_cast<unsigned>('0');
        if (digit < 10) {
            mantissa = mantissa * 10 + digit;
        } else if (*q == '.' && point == nullptr) {
            point = q;
        } else {
            return PlainDecimal::other;
        }
    }
    if (end - p == (point != nullptr ? 1 : 0)) return PlainDecimal::other;  // no digit
    const double value = static_cast<double>(mantissa) / kPow10[point != nullptr ? end - point - 1 : 0];
    out = negative ? -value : value;
    return PlainDecimal::read;
}

// Reads `text` as a whole under `options`. Plain decimals ("101.25", "-3")
// take an inline path (CSV files hold millions), long ones a short exact
// path; everything else the general one.
[[gnu::always_inline]] inline DecimalRead read_decimal_inline(std::string_view text, const DecimalOptions& options) {
    double value = 0.0;
    switch (read_plain_decimal(text, value)) {
        case PlainDecimal::read:
            return {value, DecimalStatus::ok};
        case PlainDecimal::long_text:
            return read_long_plain_decimal(text, options);
        case PlainDecimal::other:
            break;
    }
    return read_decimal_general(text, options);
}

// As read_decimal, for callers that keep finite values only (the cells of a
// file of prices): true with the value in `out`, or false, `out` untouched,
// when the text is no number under `options` or reads as an infinity or a
// NaN. Plain decimals, finite by their form, need no further test.
[[gnu::always_inline]] inline bool read_finite_decimal_inline(std::string_view text, const DecimalOptions& options,
                                                              double& out) {
    if (read_plain_decimal(text, out) == PlainDecimal::read) return true;
    // The rest out of line, so that the common case keeps to a few registers.
    return read_finite_decimal_rest(text, options, out);
}

}  // namespace detail

}  // namespace norvik::core
