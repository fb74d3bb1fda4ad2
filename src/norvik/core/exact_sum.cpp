#include "norvik/core/exact_sum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace norvik::core {

namespace {

using u128 = unsigned __int128;

int bit_length_128(u128 v) {
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    if (hi != 0) return 128 - std::countl_zero(hi);
    return 64 - std::countl_zero(static_cast<std::uint64_t>(v));
}

// (m + d) * 2^exp rounded to the nearest double, ties to even, where d in
// [0, 1) is nonzero exactly when `sticky`; m holds at least 55 bits when
// sticky is set. Correct in the subnormal range and to infinity.
double round_scaled(std::uint64_t m, bool sticky, int exp) {
    if (m == 0) return 0.0;
    const int len = 64 - std::countl_zero(m);
    // Bits below the result's last place: 53 significant bits, fewer below
    // 2^-1022 (the last place is then 2^-1074).
    const int drop = std::max(len - 53, -1074 - exp);
    if (drop <= 0) return std::ldexp(static_cast<double>(m), exp);  // exact (sticky implies drop > 0)
    if (drop > 64) return 0.0;                                      // below half the smallest subnormal
    const std::uint64_t keep = drop == 64 ? 0 : m >> drop;
    const std::uint64_t rem = drop == 64 ? m : m & ((std::uint64_t{1} << drop) - 1);
    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
    // Bitwise, not short-circuit: a branch here is a coin toss per call.
    const bool up = (rem > half) | ((rem == half) & (sticky | ((keep & 1) != 0)));
    const std::uint64_t mant = keep + (up ? 1 : 0);  // at most 2^53
    const int e = exp + drop + 52 + static_cast<int>(mant >> 53);  // the result's exponent when normal
    if (drop != len - 53 || e > 1023) {
        // Subnormal or beyond the range: mant converts exactly and the
        // scaling rounds no further (or gives the infinity).
        return std::ldexp(static_cast<double>(mant), exp + drop);
    }
    // A normal double built directly: the library call costs more than the rest.
    const std::uint64_t bits = (static_cast<std::uint64_t>(e + 1023) << 52) |
                               ((mant >> (mant >> 53)) & ((std::uint64_t{1} << 52) - 1));
    double out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// (t + d) * 2^exp / den rounded to the nearest double, d as above; with
// `sticky`, t has 126 bits.
double round_ratio(u128 t, bool sticky, int exp, std::uint64_t den) {
    if (t == 0) return 0.0;
    if (!sticky) {
        const int len = bit_length_128(t);
        if (len < 126) {
            t <<= 126 - len;  // exact: room for a long quotient
            exp -= 126 - len;
        }
    }
    u128 q = t;
    if (den != 1) {
        q = t / den;
        sticky = sticky || q * den != t;  // q holds at least 126 - 64 = 62 bits
    }
    const int qlen = bit_length_128(q);
    if (qlen > 64) {
        const int sh = qlen - 64;
        sticky = sticky || (q & ((u128{1} << sh) - 1)) != 0;
        q >>= sh;
        exp += sh;
    }
    return round_scaled(static_cast<std::uint64_t>(q), sticky, exp);
}

}  // namespace

// The leading bits of |sum|: |sum| = (t + d) * 2^exp, d in [0, 1) nonzero
// exactly when sticky; t holds 126 bits unless the whole sum is shorter.
struct ExactSum::Top {
    u128 t = 0;
    bool sticky = false;
    int exp = 0;
    bool negative = false;
};

void ExactSum::clear() {
    for (int j = lo_; j <= hi_; ++j) d_[static_cast<std::size_t>(j)] = 0;
    lo_ = kDigits;
    hi_ = -1;
    adds_ = 0;
}

// Carries moved up so that digits lo..hi-1 lie in [0, 2^32) and digit hi in
// (-2^32, 2^32), its sign the sum's; zero digits at both ends leave the range.
void ExactSum::normalize(Digits& d, int& lo, int& hi) {
    if (lo > hi) return;
    for (int j = lo; j < hi || (j < kDigits && (d[j] >= (1LL << 32) || d[j] <= -(1LL << 32))); ++j) {
        const std::int64_t carry = d[j] >> 32;  // floor
        d[j] -= carry * (1LL << 32);
        d[j + 1] += carry;
        hi = std::max(hi, j + 1);
    }
    while (hi > lo && d[hi] == 0) --hi;
    while (lo < hi && d[lo] == 0) ++lo;
    if (lo == hi && d[lo] == 0) {
        lo = kDigits;
        hi = -1;
    }
}

ExactSum::Top ExactSum::top() {
    normalize(d_, lo_, hi_);
    adds_ = 0;
    Top out;
    if (lo_ > hi_) return out;
    int lo = lo_, hi = hi_;
    const Digits* digits = &d_;
    Digits magnitude;
    if (d_[static_cast<std::size_t>(hi_)] < 0) {
        out.negative = true;
        for (int j = lo; j <= hi; ++j) magnitude[static_cast<std::size_t>(j)] = -d_[static_cast<std::size_t>(j)];
        magnitude[static_cast<std::size_t>(hi) + 1] = 0;
        normalize(magnitude, lo, hi);
        digits = &magnitude;
    }
    const Digits& d = *digits;
    // Five digits from the top one down (the top one is nonzero), then 126
    // bits of them.
    const int base = hi - 4;
    u128 high = 0;  // the top four digits
    for (int j = hi; j > base; --j) high = (high << 32) | static_cast<u128>(j >= lo ? d[static_cast<std::size_t>(j)] : 0);
    const auto fifth = static_cast<std::uint64_t>(base >= lo ? d[static_cast<std::size_t>(base)] : 0);
    const int len = bit_length_128(high);  // 97..128
    if (len <= 126) {
        const int take = 126 - len;  // bits of the fifth digit, at most 29
        out.t = (high << take) | static_cast<u128>(fifth >> (32 - take));
        out.sticky = (fifth & ((std::uint64_t{1} << (32 - take)) - 1)) != 0;
        out.exp = 32 * base + (32 - take) - 1074;
    } else {
        const int sh = len - 126;
        out.t = high >> sh;
        out.sticky = (high & ((u128{1} << sh) - 1)) != 0 || fifth != 0;
        out.exp = 32 * (base + 1) + sh - 1074;
    }
    for (int j = lo; j < base && !out.sticky; ++j) out.sticky = d[static_cast<std::size_t>(j)] != 0;
    return out;
}

double ExactSum::value() { return quotient(1); }

double rounded_quotient_wide(__int128 num, std::uint64_t den) {
    if (num == 0) return 0.0;
    const bool negative = num < 0;
    const double v = round_ratio(negative ? -static_cast<u128>(num) : static_cast<u128>(num), false, 0, den);
    return negative ? -v : v;
}

double ExactSum::quotient(std::uint64_t den) {
    const Top top = this->top();
    if (top.t == 0) return 0.0;
    const double v = round_ratio(top.t, top.sticky, top.exp, den);
    return top.negative ? -v : v;
}

}  // namespace norvik::core
