#pragma once
// Exact sums and correctly rounded quotients for tests, by a road of their
// own: Shewchuk's nonoverlapping partials (as Python's math.fsum keeps them)
// and exact products from fused multiply-add. Slow and simple, independent
// of the code they check.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace norvik::core::testing {

// Doubles whose exact sum is the sum of every value added, none of them
// overlapping, smallest first.
class Partials {
public:
    void add(double x) {
        std::size_t kept = 0;
        for (std::size_t j = 0; j < p_.size(); ++j) {
            double y = p_[j];
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y, lo = y - (hi - x);
            if (lo != 0.0) p_[kept++] = lo;
            x = hi;
        }
        p_.resize(kept);
        p_.push_back(x);
    }

    // The exact sum rounded once, ties to even (math.fsum's last step).
    double rounded() const {
        std::size_t n = p_.size();
        if (n == 0) return 0.0;
        double hi = p_[--n], lo = 0.0;
        while (n > 0) {
            const double x = hi, y = p_[--n];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0.0) break;
        }
        if (n > 0 && ((lo < 0 && p_[n - 1] < 0) || (lo > 0 && p_[n - 1] > 0))) {
            const double y = lo * 2, x = hi + y;
            if (x - hi == y) hi = x;
        }
        return hi;
    }

    // -1, 0 or 1: the sign of the exact sum (the largest nonzero partial's).
    int sign() const {
        for (std::size_t j = p_.size(); j-- > 0;) {
            if (p_[j] != 0.0) return p_[j] > 0 ? 1 : -1;
        }
        return 0;
    }

private:
    std::vector<double> p_;
};

inline double exact_sum(std::span<const double> values) {
    Partials p;
    for (double v : values) p.add(v);
    return p.rounded();
}

// The exact sum of `values` divided by `den` (below 2^53), correctly rounded,
// for quotients in the normal range: a first guess moved one double at a
// time while the exact residual sum - q * den says another is nearer.
inline double exact_quotient(std::span<const double> values, double den) {
    Partials sum;
    for (double v : values) sum.add(v);
    double q = sum.rounded() / den;
    const auto compare = [&](double q_, double offset) {
        // sign of sum - q_ * den - offset, exactly
        Partials r = sum;
        const double p = q_ * den;
        r.add(-p);
        r.add(-std::fma(q_, den, -p));
        r.add(-offset);
        return r.sign();
    };
    for (int step = 0; step < 8; ++step) {
        const double up = std::nextafter(q, INFINITY), down = std::nextafter(q, -INFINITY);
        const double half_up = (up - q) * den * 0.5, half_down = (q - down) * den * 0.5;
        const int above = compare(q, half_up), below = compare(q, -half_down);
        int exp = 0;
        const bool odd = (static_cast<std::int64_t>(std::ldexp(std::frexp(q, &exp), 53)) & 1) != 0;
        if (above > 0 || (above == 0 && odd)) {
            q = up;
        } else if (below < 0 || (below == 0 && odd)) {
            q = down;
        } else {
            return q;
        }
    }
    return std::nan("");  // no fixed point: a bug in the guess
}

}  // namespace norvik::core::testing
