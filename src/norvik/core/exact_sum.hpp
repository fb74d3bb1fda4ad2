#pragma once
// The exact sum of doubles, rounded once when it is read.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvik::core {

// Sums finite doubles without any rounding error: the sum is held as a
// fixed-point integer whose unit is 2^-1074 (the smallest subnormal), wide
// enough for any finite double and for more terms than memory holds. Reading
// it rounds once to the nearest double, ties to even, subnormal and infinite
// results included: value() is the correctly rounded sum, quotient(den) the
// correctly rounded sum / den. So a sum does not depend on the order of its
// terms, n equal values have exactly that value as their mean, and adding
// then subtracting a term leaves no trace.
//
// Terms must be finite: callers keep NaN and infinities apart (any of them
// decides a sum on its own); one passed anyway is taken as a number beyond
// the double range, never read outside the digits. add() costs the same for any term; reading
// costs time in proportion to the span of the exponents of the terms held
// (a few digits for terms of similar size, at most about 70).
//
// Not safe to share between threads; every member may be called from one
// thread at a time.
class ExactSum {
public:
    // Back to an empty sum.
    void clear();

    void add(double x) { add_signed(x, false); }
    // add(-x): removes a term added before without a trace.
    void subtract(double x) { add_signed(x, true); }

    // The sum, correctly rounded (an infinity beyond the double range; +0.0
    // for an empty or cancelled sum).
    double value();
    // The sum divided by `den` (at least 1), correctly rounded.
    double quotient(std::uint64_t den);

private:
    // Base-2^32 digits of the sum in 64-bit words: each add moves three of
    // them by less than 2^32, so carries are moved up only now and then.
    // 2046 bit positions of finite doubles, 64 bits of room for the count of
    // terms and a spare digit for the carries.
    static constexpr int kDigits = 68 + 3;
    using Digits = std::array<std::int64_t, kDigits + 1>;

    struct Top;
    // Inline: a rolling window adds and removes terms on every row.
    void add_signed(double x, bool negate) {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
        std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
        if (biased != 0) m |= std::uint64_t{1} << 52;
        if (m == 0) return;
        // x = m * 2^(p - 1074), p >= 0: three digits from digit p / 32 up.
        const int p = biased == 0 ? 0 : biased - 1;
        const int j = p >> 5;
        const unsigned __int128 v = static_cast<unsigned __int128>(m) << (p & 31);
        const std::int64_t sign = ((bits >> 63) != 0) != negate ? -1 : 1;
        const auto at = static_cast<std::size_t>(j);
        d_[at] += sign * static_cast<std::int64_t>(v & 0xffffffffU);
        d_[at + 1] += sign * static_cast<std::int64_t>((v >> 32) & 0xffffffffU);
        d_[at + 2] += sign * static_cast<std::int64_t>(v >> 64);
        lo_ = std::min(lo_, j);
        hi_ = std::max(hi_, j + 2);
        // Far below the 2^31 adds a digit could take.
        if (++adds_ == (1 << 24)) [[unlikely]] {
            normalize(d_, lo_, hi_);
            adds_ = 0;
        }
    }
    static void normalize(Digits& d, int& lo, int& hi);
    Top top();

    Digits d_{};
    // Only digits in [lo_, hi_] may be nonzero: the work of clear() and of
    // reading follows the span of the terms actually summed.
    int lo_ = kDigits, hi_ = -1;
    int adds_ = 0;  // since the last normalisation
};

// num / den (den at least 1) correctly rounded, as ExactSum rounds: for sums
// held as one integer (of paisa, say). Whole quotients of integers up to 2^53
// take one division.
double rounded_quotient_wide(__int128 num, std::uint64_t den);
inline double rounded_quotient(__int128 num, std::uint64_t den) {
    constexpr __int128 kExact = __int128{1} << 53;
    if (num >= -kExact && num <= kExact && den <= (std::uint64_t{1} << 53)) {
        return static_cast<double>(static_cast<std::int64_t>(num)) / static_cast<double>(den);
    }
    return rounded_quotient_wide(num, den);
}

}  // namespace norvik::core
