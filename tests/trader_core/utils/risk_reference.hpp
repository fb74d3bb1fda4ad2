/*
 * Computes the three figures from a series of returns with sums that are exact until a single
 * final rounding. LimbSum collects the doubles and rounds once when it divides; mean_of and
 * sample_std are built on it, and the ratio functions scale their results to a year and round to
 * four places. Those functions check for at least two values first, which the helpers rely on, as
 * they divide by the size or the size less one.
 */
#pragma once
// The Sharpe ratio, Sortino ratio and volatility as risk.cpp computed them
// with its own exact-sum class (a fixed-point integer of 64-bit limbs and a
// long division), before that class gave way to the shared one. Kept as the
// reference the current functions must match bit for bit.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "norvik/core/number_text.hpp"

namespace norvik::trader_core::utils::risk::reference {

// The sum is a two's complement integer counted in units of 2^-1074, the smallest double. A finite
// double is below 2^2098 units and the 36 limbs hold 2304 bits, so more additions fit than any
// series could need.
class LimbSum {
public:
    void add(double x) {
        // Infinities and NaN cannot be held in the limbs. They are summed apart as doubles, so
        // opposite infinities give NaN, and they then decide the result alone.
        if (!std::isfinite(x)) {
            special_ += x;
            has_special_ = true;
            return;
        }
        if (x == 0.0) return;
        int exponent = 0;
        const double fraction = std::frexp(std::fabs(x), &exponent);
        // The 53-bit integer is exact. For 1.0 frexp gives 0.5 and exponent 1, so the mantissa is
        // 2^52 and the scale -52; the shift of 1022 means limb 15, bit 62.
        std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
        int scale = exponent - 53;
        // Only subnormals get here. They are multiples of 2^-1074, so the bits shifted out are
        // zeros.
        if (scale < kMinScale) {
            mantissa >>= (kMinScale - scale);
            scale = kMinScale;
        }
        const int shift = scale - kMinScale;
        const int limb = shift / 64;
        const int bit = shift % 64;
        const std::uint64_t low = mantissa << bit;
        // Shifting a 64-bit value by 64 is undefined, hence the separate case for bit 0.
        const std::uint64_t high = bit == 0 ? 0 : mantissa >> (64 - bit);
        if (x > 0) {
            add_at(limb, low, high);
        } else {
            subtract_at(limb, low, high);
        }
    }

    // Needs a count above zero. It works on a copy, so the sum stays usable.
    double divided_by(std::uint64_t count) const {
        if (has_special_) return special_ / static_cast<double>(count);
        Limbs magnitude = limbs_;
        const bool negative = (magnitude[kLimbs - 1] >> 63) != 0;
        if (negative) negate(magnitude);
        Limbs quotient{};
        unsigned __int128 remainder = 0;
        // Long division from the top limb down. The remainder stays below count, so each quotient
        // digit fits in 64 bits.
        for (int i = kLimbs - 1; i >= 0; --i) {
            const unsigned __int128 current = (remainder << 64) | magnitude[i];
            quotient[i] = static_cast<std::uint64_t>(current / count);
            remainder = current % count;
        }
        const int top = highest_bit(quotient);
        if (top < 0 && remainder == 0) return 0.0;
        // Keeps the top 53 bits. A shorter quotient is kept whole, since no double is finer than
        // one unit.
        const int shift = top > 52 ? top - 52 : 0;
        std::uint64_t mantissa = bits(quotient, shift, 53);
        bool round_up = false;
        if (shift > 0) {
            // Rounds half to even: guard is the highest dropped bit, sticky tells whether anything
            // lies below it, the remainder included. A quotient of 2^53 + 1 with no remainder is a
            // tie and goes down to 2^53.
            const bool guard = bits(quotient, shift - 1, 1) != 0;
            const bool sticky = remainder != 0 || any_bit_below(quotient, shift - 1);
            round_up = guard && (sticky || (mantissa & 1) != 0);
        } else {
            // Here only the remainder is dropped, so it is compared with half of count. Three
            // units over 2 give 1 remainder 1, a tie, and the odd 1 goes up to 2.
            const unsigned __int128 twice = remainder * 2;
            round_up = twice > count || (twice == count && (mantissa & 1) != 0);
        }
        mantissa += round_up ? 1 : 0;
        const double value = std::ldexp(static_cast<double>(mantissa), shift + kMinScale);
        return negative ? -value : value;
    }

private:
    static constexpr int kLimbs = 36;
    static constexpr int kMinScale = -1074;
    using Limbs = std::array<std::uint64_t, kLimbs>;

    void add_at(int limb, std::uint64_t low, std::uint64_t high) {
        unsigned __int128 carry = 0;
        for (int i = limb; i < kLimbs; ++i) {
            const std::uint64_t term = i == limb ? low : (i == limb + 1 ? high : 0);
            const unsigned __int128 sum = static_cast<unsigned __int128>(limbs_[i]) + term + carry;
            limbs_[i] = static_cast<std::uint64_t>(sum);
            carry = sum >> 64;
            // The limb after the first must be visited even without a carry, because high belongs
            // there.
            if (carry == 0 && i > limb) break;
        }
    }

    void subtract_at(int limb, std::uint64_t low, std::uint64_t high) {
        std::uint64_t borrow = 0;
        for (int i = limb; i < kLimbs; ++i) {
            const std::uint64_t term = i == limb ? low : (i == limb + 1 ? high : 0);
            const std::uint64_t before = limbs_[i];
            // Going below zero wraps: the borrow runs through to the top limb and sets the sign
            // bit that divided_by reads.
            const std::uint64_t after = before - term - borrow;
            borrow = (before < term || (before - term) < borrow) ? 1 : 0;
            limbs_[i] = after;
            if (borrow == 0 && i > limb) break;
        }
    }

    static void negate(Limbs& value) {
        std::uint64_t carry = 1;
        for (auto& limb : value) {
            // Inverts and adds one; the carry goes on only while a limb wraps to 0.
            limb = ~limb + carry;
            carry = (carry != 0 && limb == 0) ? 1 : 0;
        }
    }

    static int highest_bit(const Limbs& value) {
        for (int i = kLimbs - 1; i >= 0; --i) {
            // The zero test also guards __builtin_clzll, which is undefined for 0.
            if (value[i] != 0) return i * 64 + 63 - __builtin_clzll(value[i]);
        }
        return -1;
    }

    static std::uint64_t bits(const Limbs& value, int position, int count) {
        const int limb = position / 64;
        const int offset = position % 64;
        std::uint64_t result = value[limb] >> offset;
        if (offset != 0 && limb + 1 < kLimbs) result |= value[limb + 1] << (64 - offset);
        return count == 64 ? result : result & ((std::uint64_t{1} << count) - 1);
    }

    static bool any_bit_below(const Limbs& value, int position) {
        const int limb = position / 64;
        const int offset = position % 64;
        if (offset != 0 && (value[limb] & ((std::uint64_t{1} << offset) - 1)) != 0) return true;
        for (int i = 0; i < limb; ++i) {
            if (value[i] != 0) return true;
        }
        return false;
    }

    Limbs limbs_{};
    double special_ = 0.0;
    bool has_special_ = false;
};

inline double mean_of(std::span<const double> values) {
    LimbSum sum;
    for (double v : values) sum.add(v);
    return sum.divided_by(values.size());
}

inline double sample_std(std::span<const double> values, double mean) {
    LimbSum squares;
    for (double v : values) {
        const double deviation = v - mean;
        const double square = deviation * deviation;
        squares.add(square);
        // Adds the rounding error of the square as a second term. For an infinite square the fma
        // would give -inf or NaN and spoil the infinite sum, so it is skipped.
        if (std::isfinite(square)) squares.add(std::fma(deviation, deviation, -square));
    }
    return std::sqrt(squares.divided_by(values.size() - 1));
}

// Callers keep periods_per_year at 0 or more (the error case is not compared).
inline std::optional<double> sharpe_ratio(std::span<const double> returns, double risk_free_rate,
                                          int periods_per_year) {
    if (returns.size() < 2) return std::nullopt;
    const double avg_return = mean_of(returns);
    const double std_return = sample_std(returns, avg_return);
    // Equal returns have no spread and so no ratio. With 0 periods the spread becomes 0 only after
    // scaling, which the later check catches.
    if (std_return == 0.0) return std::nullopt;
    const double annual_return = avg_return * periods_per_year;
    const double annual_std = std_return * std::pow(static_cast<double>(periods_per_year), 0.5);
    if (annual_std <= 0.0) return std::nullopt;
    return core::round_half_even((annual_return - risk_free_rate) / annual_std, 4);
}

inline std::optional<double> sortino_ratio(std::span<const double> returns, double risk_free_rate,
                                           int periods_per_year) {
    if (returns.size() < 2) return std::nullopt;
    std::vector<double> downside_returns;
    for (double r : returns) {
        if (r < risk_free_rate) downside_returns.push_back(r);
    }
    if (downside_returns.size() < 2) return std::nullopt;
    const double avg_return = mean_of(returns);
    // The spread is taken around the mean of the downside returns, not of all returns: -0.01 and
    // -0.03 give a mean of -0.02 and a deviation of about 0.0141.
    const double downside_std = sample_std(downside_returns, mean_of(downside_returns));
    if (downside_std == 0.0) return std::nullopt;
    const double annual_return = avg_return * periods_per_year;
    const double annual_downside_std = downside_std * std::pow(static_cast<double>(periods_per_year), 0.5);
    if (annual_downside_std <= 0.0) return std::nullopt;
    return core::round_half_even((annual_return - risk_free_rate) / annual_downside_std, 4);
}

inline std::optional<double> volatility(std::span<const double> returns, int periods_per_year) {
    if (returns.size() < 2) return std::nullopt;
    const double deviation = sample_std(returns, mean_of(returns));
    // Unlike the ratios, a spread of zero is a valid answer here. Returns of 0.01 and 0.03 over
    // 252 periods give sqrt(0.0002 * 252), rounded to 0.2245.
    return core::round_half_even(deviation * std::pow(static_cast<double>(periods_per_year), 0.5), 4);
}

}  // namespace norvik::trader_core::utils::risk::reference
