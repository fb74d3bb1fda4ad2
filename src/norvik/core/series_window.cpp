// Rolling sums, means and variances from exact window sums: a row's value is a
// function of its window's values alone, whatever row the series starts at.
//
// Two exact representations of a window's sum:
//   - the paisa grid: values that are the nearest double to a whole number of
//     hundredths (every price read from text with two decimals, every whole
//     volume) are summed as integers of hundredths, in 64 and 128 bits;
//   - otherwise the sum of the doubles themselves, held exactly in fixed
//     point (WindowSum below: one scaled 128-bit integer, or ExactSum when
//     the values span too many orders of magnitude for it), kept only while
//     the window holds a value off the grid.
// Either sum is rounded once into the result, so the result does not depend on
// how the window was reached, only on what it holds.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "norvik/core/series.hpp"
#include "norvik/core/series_detail.hpp"

namespace norvik::core::series {

namespace {

using norvik::core::detail::kNaN;

using u128 = unsigned __int128;
using i128 = __int128;

int bit_length(u128 v) {
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    if (hi != 0) return 128 - std::countl_zero(hi);
    return 64 - std::countl_zero(static_cast<std::uint64_t>(v));
}

// (m + d) * 2^exp correctly rounded to nearest, ties to even, where d in
// [0, 1) is nonzero exactly when `sticky`. m holds at least 55 bits.
[[gnu::always_inline]] inline double round_bits(std::uint64_t m, bool sticky, int exp) {
    const int drop = 64 - std::countl_zero(m) - 53;
    const std::uint64_t keep = m >> drop, rem = m & ((std::uint64_t{1} << drop) - 1);
    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
    // Bitwise, not short-circuit: a branch here is a coin toss per row.
    const bool up = (rem > half) | ((rem == half) & (sticky | ((keep & 1) != 0)));
    const std::uint64_t mant = keep + (up ? 1 : 0);  // 2^52 .. 2^53
    const int e = exp + drop + 52 + (mant >> 53 != 0 ? 1 : 0);  // the result's binary exponent
    if (e < -1022 || e > 1023) return std::ldexp(static_cast<double>(mant), exp + drop);
    // A normal double built directly: the library call costs more than the rest.
    const std::uint64_t bits = (static_cast<std::uint64_t>(e + 1023) << 52) |
                               ((mant >> (mant >> 53)) & ((std::uint64_t{1} << 52) - 1));
    double out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// (t + d) * 2^exp / den correctly rounded (outside the subnormal range), d as
// above. With `sticky`, t must have at least 55 bits more than den.
double round_ratio(u128 t, bool sticky, int exp, std::uint64_t den) {
    if (t == 0) return 0.0;
    const int len = bit_length(t);
    if (len > 126) {
        const int sh = len - 126;
        sticky = sticky || (t & ((u128{1} << sh) - 1)) != 0;
        t >>= sh;
        exp += sh;
    } else if (!sticky) {
        t <<= 126 - len;  // exact: room for a long quotient
        exp -= 126 - len;
    }
    u128 q = t;
    if (den != 1) {
        q = t / den;
        sticky = sticky || q * den != t;
    }
    const int qlen = bit_length(q);
    if (qlen > 64) {
        const int sh = qlen - 64;
        sticky = sticky || (q & ((u128{1} << sh) - 1)) != 0;
        q >>= sh;
        exp += sh;
    }
    return round_bits(static_cast<std::uint64_t>(q), sticky, exp);
}

// num / den correctly rounded.
double rounded_quotient(i128 num, std::uint64_t den) {
    constexpr i128 kExact = i128{1} << 53;
    if (num >= -kExact && num <= kExact && den <= (std::uint64_t{1} << 53)) {
        return static_cast<double>(static_cast<std::int64_t>(num)) / static_cast<double>(den);
    }
    const bool negative = num < 0;
    const double v = round_ratio(negative ? static_cast<u128>(-num) : static_cast<u128>(num), false, 0, den);
    return negative ? -v : v;
}

// floor(n / d) for a fixed d in [2, 2^32) and any 64-bit n, by one
// multiplication (Granlund and Montgomery: m = ceil(2^(64 + l) / d) with
// l = ceil(log2 d), which takes 65 bits; its low 64 are kept).
class Divider {
public:
    explicit Divider(std::uint64_t d) : shift_(64 - std::countl_zero(d - 1)) {
        const u128 m = ((u128{1} << (64 + shift_)) + d - 1) / d;
        magic_ = static_cast<std::uint64_t>(m);  // m - 2^64
    }
    std::uint64_t divide(std::uint64_t n) const {
        const auto hi = static_cast<std::uint64_t>((static_cast<u128>(n) * magic_) >> 64);
        return (hi + ((n - hi) >> 1)) >> (shift_ - 1);
    }

private:
    int shift_;
    std::uint64_t magic_ = 0;
};

// ---- Exact sums of doubles ---------------------------------------------------------

// A finite double as m * 2^q, m a whole number below 2^53 (0 for zeros).
struct Parts {
    std::uint64_t m;
    int q;
    bool negative;
};

Parts parts_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased != 0) m |= std::uint64_t{1} << 52;
    return {m, (biased == 0 ? 1 : biased) - 1075, (bits >> 63) != 0};
}

// The exact sum of finite doubles, as an integer multiple of 2^-1074 (the
// smallest double's unit) in base-2^32 digits. Digits may leave [0, 2^32)
// between normalisations; each add moves a digit by less than 2^32, so a
// normalisation every 2^24 adds keeps them far from overflowing. Only digits in
// [lo, hi] can be nonzero, which keeps the work proportional to the spread of
// the exponents actually summed.
class ExactSum {
public:
    void clear() {
        for (int j = lo_; j <= hi_; ++j) d_[static_cast<std::size_t>(j)] = 0;
        lo_ = kDigits;
        hi_ = -1;
        adds_ = 0;
    }

    void add(double x, bool subtract = false) {
        const Parts parts = parts_of(x);
        if (parts.m == 0) return;
        const int p = parts.q + 1074;  // x = m * 2^(p - 1074), p >= 0
        const int j = p >> 5;
        const u128 v = static_cast<u128>(parts.m) << (p & 31);
        const bool negative = parts.negative != subtract;
        const std::int64_t sign = negative ? -1 : 1;
        d_[static_cast<std::size_t>(j)] += sign * static_cast<std::int64_t>(v & 0xffffffffU);
        d_[static_cast<std::size_t>(j) + 1] += sign * static_cast<std::int64_t>((v >> 32) & 0xffffffffU);
        d_[static_cast<std::size_t>(j) + 2] += sign * static_cast<std::int64_t>(v >> 64);
        lo_ = std::min(lo_, j);
        hi_ = std::max(hi_, j + 2);
        if (++adds_ == kAddsPerNormalize) [[unlikely]] {
            normalize(d_, lo_, hi_);
            adds_ = 0;
        }
    }

    // The sum correctly rounded (infinite beyond the double range).
    double value() {
        Top top = this->top();
        if (top.t == 0) return 0.0;
        const double v = round_ratio(top.t, top.sticky, top.exp, 1);
        return top.negative ? -v : v;
    }

    // The sum divided by `den` (at most 2^32), correctly rounded.
    double quotient(std::uint64_t den) {
        Top top = this->top();
        if (top.t == 0) return 0.0;
        const double v = round_ratio(top.t, top.sticky, top.exp, den);
        return top.negative ? -v : v;
    }

private:
    // 2046 bit positions of finite doubles, 64 bits of headroom for the count
    // of terms and a spare digit for the carries.
    static constexpr int kDigits = 68 + 3;
    using Digits = std::array<std::int64_t, kDigits + 1>;

    struct Top {
        u128 t = 0;  // the leading bits of |sum|: |sum| = (t + d) * 2^exp
        bool sticky = false;
        int exp = 0;
        bool negative = false;
    };

    // Carries moved up so that digits lo..hi-1 lie in [0, 2^32) and digit hi
    // in (-2^32, 2^32); its sign is the sum's. Zero digits at both ends are
    // dropped from the range.
    static void normalize(Digits& d, int& lo, int& hi) {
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

    Top top() {
        normalize(d_, lo_, hi_);
        adds_ = 0;
        Top out;
        if (lo_ > hi_) return out;
        int lo = lo_, hi = hi_;
        const Digits* digits = &d_;
        Digits magnitude;
        if (d_[hi_] < 0) {
            out.negative = true;
            for (int j = lo; j <= hi; ++j) magnitude[j] = -d_[j];
            magnitude[hi + 1] = 0;
            normalize(magnitude, lo, hi);
            digits = &magnitude;
        }
        const Digits& d = *digits;
        // Four digits from the top one down (the top one is nonzero).
        const int base = hi - 3;
        for (int j = hi; j >= base; --j) {
            out.t = (out.t << 32) | static_cast<u128>(j >= lo ? d[j] : 0);
        }
        out.exp = 32 * base - 1074;
        for (int j = lo; j < base; ++j) out.sticky = out.sticky || d[j] != 0;
        const int len = bit_length(out.t);
        if (len > 126) {
            const int sh = len - 126;
            out.sticky = out.sticky || (out.t & ((u128{1} << sh) - 1)) != 0;
            out.t >>= sh;
            out.exp += sh;
        }
        return out;
    }

    // Far below the 2^31 adds a digit could take.
    static constexpr int kAddsPerNormalize = 1 << 24;

    Digits d_{};
    int lo_ = kDigits, hi_ = -1;
    int adds_ = 0;
};

// The exact sum of the finite values of a window. Values within some 70
// binary orders of magnitude of each other (nearly every column) are summed
// in one 128-bit integer scaled by a power of two, the finest unit seen;
// beyond that, in an ExactSum. Both round alike, so which one holds a
// window's sum never shows in its results.
class WindowSum {
public:
    // At most `terms` values are held at once.
    explicit WindowSum(std::size_t terms) : limit_(124 - bit_length(static_cast<u128>(terms) + 1)) {}

    void assign(std::span<const double> values) {
        reset_fixed();
        for (double v : values) {
            if (std::isfinite(v) && !add_fixed(v, false)) break;
        }
        if (!fixed_) assign_wide(values);
    }

    // False once the sum has left the 128-bit range: assign it again.
    bool add(double v, bool subtract) {
        if (!fixed_) {
            wide_->add(v, subtract);
            return true;
        }
        return add_fixed(v, subtract);
    }

    // The sum as a scaled integer, while it is one: sum = fixed_units() *
    // 2^fixed_scale().
    bool fixed() const { return fixed_; }
    int fixed_scale() const { return scale_; }
    i128 fixed_units() const { return acc_; }
    // Sets the scaled integer (fixed() and the scale unchanged) after terms
    // below 2^top_bits units each were added and removed outside.
    void set_fixed_units(i128 units, int top_bits) {
        acc_ = units;
        top_ = std::max(top_, scale_ + top_bits);
    }

    void assign_wide(std::span<const double> values) {
        fixed_ = false;
        ExactSum& wide = wide_ ? *wide_ : wide_.emplace();
        wide.clear();
        for (double v : values) {
            if (std::isfinite(v)) wide.add(v);
        }
    }

    // The sum, correctly rounded.
    double value() {
        if (!fixed_) return wide_->value();
        if (acc_ == 0) return 0.0;
        const bool negative = acc_ < 0;
        const u128 u = negative ? static_cast<u128>(-acc_) : static_cast<u128>(acc_);
        double v;
        if (u < (u128{1} << 63)) {
            v = static_cast<double>(static_cast<std::int64_t>(u)) * unit_;  // one rounding, then exact
        } else {
            v = round_ratio(u, false, scale_, 1);
        }
        return negative ? -v : v;
    }

    // The sum divided by `den` (at most 2^32), correctly rounded.
    double quotient(std::uint64_t den) {
        if (!fixed_) return wide_->quotient(den);
        if (acc_ == 0) return 0.0;
        const bool negative = acc_ < 0;
        const u128 u = negative ? static_cast<u128>(-acc_) : static_cast<u128>(acc_);
        double v;
        if (u >> 64 == 0 && den <= 256) {
            // 64 bits over at most 8 leave a quotient of 56 bits or more.
            const int s = std::countl_zero(static_cast<std::uint64_t>(u));
            const std::uint64_t t = static_cast<std::uint64_t>(u) << s;
            const std::uint64_t q = t / den;
            v = round_bits(q, q * den != t, scale_ - s);
        } else {
            v = round_ratio(u, false, scale_, den);
        }
        return negative ? -v : v;
    }

private:
    static constexpr int kNoScale = std::numeric_limits<int>::max();

    void reset_fixed() {
        fixed_ = true;
        acc_ = 0;
        scale_ = kNoScale;
        top_ = std::numeric_limits<int>::min();
    }

    bool add_fixed(double v, bool subtract) {
        const Parts p = parts_of(v);
        if (p.m == 0) return true;
        if (scale_ == kNoScale) set_scale(p.q);
        top_ = std::max(top_, p.q + 53);
        if (p.q < scale_) {
            if (top_ - p.q > limit_) return fixed_ = false;
            acc_ <<= scale_ - p.q;  // exact: every term stays below 2^limit_
            set_scale(p.q);
        } else if (top_ - scale_ > limit_) {
            return fixed_ = false;
        }
        const i128 term = static_cast<i128>(p.m) << (p.q - scale_);
        acc_ += p.negative != subtract ? -term : term;
        return true;
    }

    void set_scale(int q) {
        scale_ = q;
        unit_ = std::ldexp(1.0, q);
    }

    int limit_;          // bits a term may take so that no sum overflows
    bool fixed_ = true;  // acc_ holds the sum (else wide_)
    i128 acc_ = 0;       // the sum in units of 2^scale_
    int scale_ = kNoScale;
    int top_ = std::numeric_limits<int>::min();  // bit above the largest term since the last assign
    double unit_ = 1.0;                          // 2^scale_
    // Made on first need: its digits are half a kilobyte to clear, which
    // would dominate the windows of a short series.
    std::optional<ExactSum> wide_;
};

// ---- Windows -----------------------------------------------------------------------

// Grid units (hundredths) of a value, or one of the two marks below.
constexpr std::int64_t kOffGrid = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNonFinite = kOffGrid + 1;
// Bounds that keep every integer sum below exact: |units| <= 2^40 (values up
// to about 1.1e10) and windows of at most 2^22 rows give sums below 2^62 and
// sums of squares below 2^124.
constexpr double kGridUnitsMax = 0x1p40;
constexpr std::size_t kGridWindowMax = std::size_t{1} << 22;
// The fast path's sums stay in 64 bits with room to spare.
constexpr std::size_t kFastWindowMax = std::size_t{1} << 20;
constexpr std::size_t kBatch = 256;
constexpr double kRound = 0x1.8p52;  // (y + kRound) - kRound is y's nearest integer for |y| < 2^51

std::int64_t grid_units(double v) {
    const double y = v * 100.0;
    if (!(std::fabs(y) <= kGridUnitsMax)) return std::isfinite(v) ? kOffGrid : kNonFinite;
    const double r = (y + kRound) - kRound;
    return r / 100.0 == v ? static_cast<std::int64_t>(r) : kOffGrid;
}

// Counts of the values of a window that no sum can carry.
struct NonFinite {
    std::size_t nan = 0, pos_inf = 0, neg_inf = 0;

    void add(double v, int sign) {
        std::size_t& c = std::isnan(v) ? nan : (v > 0 ? pos_inf : neg_inf);
        c = sign > 0 ? c + 1 : c - 1;
    }
    bool any() const { return nan + pos_inf + neg_inf != 0; }
    // The sum of a window holding these values.
    double sum() const {
        if (nan != 0 || (pos_inf != 0 && neg_inf != 0)) return kNaN;
        return pos_inf != 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
};

// Two lanes at a time where the compiler's own vectoriser would not (its
// cheap model at -O2 declines loops with a remainder): the grid test and the
// divisions bound the speed of the window sums.
using Lanes = double __attribute__((vector_size(16)));
using LaneMask = std::int64_t __attribute__((vector_size(16)));

Lanes load(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// change[j] = grid units of in[j] less those of old[j] (old values known to be
// on the grid). Returns len when every in[j] is on the grid, else something
// less (the caller finds the first one off it).
std::size_t grid_changes(const double* in, const double* old, std::size_t len, double* change) {
    const Lanes hundred = {100.0, 100.0}, round = {kRound, kRound}, limit = {kGridUnitsMax, kGridUnitsMax};
    LaneMask ok = {0, 0};  // minus the count of lanes found on the grid
    std::size_t j = 0;
    for (; j + 2 <= len; j += 2) {
        const Lanes v = load(in + j), y = v * hundred;
        const Lanes r = (y + round) - round;
        const Lanes d = r - (((load(old + j) * hundred) + round) - round);
        std::memcpy(change + j, &d, sizeof d);
        ok += (y <= limit) & (y >= -limit) & (r / hundred == v);
    }
    const auto pairs = static_cast<std::int64_t>(j / 2);
    bool all = ok[0] == -pairs && ok[1] == -pairs;
    for (; j < len; ++j) {
        const std::int64_t k = grid_units(in[j]);
        all = all && k > kNonFinite;
        change[j] = static_cast<double>(k) - ((old[j] * 100.0 + kRound) - kRound);
    }
    return all ? len : 0;
}

void divide(double* out, std::size_t len, double den) {
    const Lanes by = {den, den};
    std::size_t j = 0;
    for (; j + 2 <= len; j += 2) {
        const Lanes q = load(out + j) / by;
        std::memcpy(out + j, &q, sizeof q);
    }
    for (; j < len; ++j) out[j] /= den;
}

enum class Stat { sum, mean, var };

// One window sliding over the series, one row at a time. Grid values go into
// integer sums; while the window holds a finite value off the grid, the exact
// sums of the doubles (rebuilt from the window when that starts) are kept
// too. A rebuild happens at most once per `w` rows, so the work stays linear.
template <Stat S>
class SlidingWindow {
public:
    SlidingWindow(std::span<const double> x, std::size_t w)
        : x_(x), w_(w), grid_(w <= kGridWindowMax), sum_(make_sum(w)) {}

    // Row i enters the window, row i - w leaves it.
    void step(std::size_t i) {
        const double in = x_[i];
        const std::int64_t k = units_of(in);
        if (k > kNonFinite) [[likely]] {
            add_units(k);
        } else {
            count(in, k, 1);
            if (k == kOffGrid) last_off_grid_ = i;
        }
        if (i >= w_) {
            const std::int64_t old = units_of(x_[i - w_]);
            if (old > kNonFinite) [[likely]] {
                remove_units(old);
            } else {
                count(x_[i - w_], old, -1);
            }
        }
        if constexpr (S == Stat::var) run_ = (i > 0 && in == x_[i - 1]) ? run_ + 1 : 1;
        if (off_grid_ != 0) [[unlikely]] {
            keep_exact(i);
        } else {
            exact_live_ = false;
        }
    }

    // The statistic of the window ending at the last row stepped.
    double value() {
        if (bad_.any()) [[unlikely]] {
            if constexpr (S == Stat::var) return kNaN;
            else return S == Stat::mean ? bad_.sum() / static_cast<double>(w_) : bad_.sum();
        }
        if (off_grid_ != 0) [[unlikely]] return exact_value();
        if constexpr (S == Stat::sum) {
            return rounded_quotient(units_sum_, 100);
        } else if constexpr (S == Stat::mean) {
            return rounded_quotient(units_sum_, 100 * static_cast<std::uint64_t>(w_));
        } else {
            // w * sum(k^2) - (sum k)^2 = w * sum((k - mean)^2), exactly.
            const auto w = static_cast<i128>(w_);
            const i128 spread = w * squares_ - static_cast<i128>(units_sum_) * units_sum_;
            return rounded_quotient(spread, static_cast<std::uint64_t>(w_ * (w_ - 1)) * 10'000);
        }
    }

    // Whether the window holds grid values only, so that the rows ahead may
    // take fast_run.
    bool clean() const { return off_grid_ == 0 && !bad_.any() && grid_ && w_ <= kFastWindowMax; }

    // Whether the rows ahead may take off_grid_run: the window holds a value
    // off the grid and no value that is not finite, and its exact sum is one
    // scaled integer of moderate size whose results are normal doubles.
    bool off_grid_ready() const requires(S != Stat::var) {
        if (off_grid_ == 0 || bad_.any() || !grid_ || !exact_live_ || !sum_.fixed()) return false;
        if (S == Stat::mean && (w_ < 2 || w_ > kDividedWindowMax)) return false;
        const int scale = sum_.fixed_scale();
        return scale >= -kScaleLimit && scale <= kScaleLimit;
    }

    // Sums or means of the rows from `first` (at least w) while each window
    // holds a value off the grid and its values stay multiples of the fixed
    // sum's unit below 2^62 units: the same results as step and value, from the
    // same exact sum, in batches. The terms and the grid test (each row's
    // value once) come first, without a carried dependency; then the running
    // sum; then each result, rounded as WindowSum::quotient rounds it, with
    // the division done by a multiplication. Returns the first row not done;
    // the window then stands as step would have left it on the row before.
    std::size_t off_grid_run(std::size_t first, double* out) requires(S != Stat::var) {
        const std::size_t n = x_.size();
        const int scale = sum_.fixed_scale();
        const double to_units = std::ldexp(1.0, -scale), unit = std::ldexp(1.0, scale);
        constexpr int kTermBits = 62;  // a term and a difference of two fit 64 bits
        const double bound = std::ldexp(1.0, kTermBits);
        const Divider divider(S == Stat::mean ? w_ : 2);
        i128 acc = sum_.fixed_units();
        std::size_t last_off = last_off_grid_;
        std::array<std::int64_t, kBatch> terms;
        std::array<i128, kBatch> sums;
        std::array<bool, kBatch> off;
        std::size_t i = first;
        while (i < n) {
            const std::size_t len = std::min(kBatch, n - i);
            const double* in = x_.data() + i;
            const double* old = in - w_;
            std::size_t end = len;
            for (std::size_t j = 0; j < len; ++j) {
                const double y = in[j] * to_units, y_old = old[j] * to_units;
                if (!(std::fabs(y) < bound && std::fabs(y_old) < bound)) {  // also not finite
                    end = j;
                    break;
                }
                const auto t = static_cast<std::int64_t>(y), t_old = static_cast<std::int64_t>(y_old);
                if (static_cast<double>(t) != y || static_cast<double>(t_old) != y_old) {  // below the unit
                    end = j;
                    break;
                }
                terms[j] = t - t_old;
                const double g = in[j] * 100.0, r = (g + kRound) - kRound;
                off[j] = !(std::fabs(g) <= kGridUnitsMax && r / 100.0 == in[j]);
            }
            std::size_t done = 0;
            for (; done < end; ++done) {
                if (off[done]) last_off = i + done;
                if (last_off + w_ <= i + done) break;  // a window on the grid alone
                acc += terms[done];
                sums[done] = acc;
            }
            for (std::size_t j = 0; j < done; ++j) out[i + j] = scaled_result(sums[j], divider, unit, scale);
            i += done;
            if (done < len) break;
        }
        leave_off_grid_run(i, acc, kTermBits, last_off);
        return i;
    }

    // Sums or means of the rows from `first` (at least w, the window clean)
    // while their values are on the grid, in batches: the grid test and the
    // division, which bound the speed, in loops without a carried dependency
    // (so the compiler may do them two at a time); the running integer sum
    // alone in between. Returns the first row not done.
    std::size_t fast_run(std::size_t first, double* out) requires(S != Stat::var) {
        const std::size_t n = x_.size();
        const double den = S == Stat::mean ? 100.0 * static_cast<double>(w_) : 100.0;
        constexpr std::int64_t kExact = std::int64_t{1} << 53;
        std::array<double, kBatch> change;
        for (std::size_t b = first; b < n; b += kBatch) {
            const std::size_t len = std::min(kBatch, n - b);
            const double* in = x_.data() + b;
            const double* old = in - w_;
            std::size_t end = grid_changes(in, old, len, change.data());
            if (end != len) {
                end = 0;
                while (units_of(in[end]) > kNonFinite) ++end;
            }
            std::size_t big = 0;  // rows whose sum is beyond 2^53: rounded apart
            std::array<std::size_t, kBatch> wide_rows;  // left uninitialised: filled up to `big`
            std::array<double, kBatch> wide_values;
            for (std::size_t j = 0; j < end; ++j) {
                units_sum_ += static_cast<std::int64_t>(change[j]);
                out[b + j] = static_cast<double>(units_sum_);
                if (units_sum_ > kExact || units_sum_ < -kExact) [[unlikely]] {
                    wide_rows[big] = j;
                    wide_values[big++] = rounded_quotient(units_sum_, static_cast<std::uint64_t>(den));
                }
            }
            divide(out + b, end, den);
            for (std::size_t j = 0; j < big; ++j) out[b + wide_rows[j]] = wide_values[j];
            if (end < len) return b + end;
        }
        return n;
    }

private:
    // Results off the grid in the normal range: scales within this bound
    // (terms below 2^62 units, sums of at most 2^22 of them); means over at
    // most 256 rows, as WindowSum's own quick quotient.
    static constexpr int kScaleLimit = 960;
    static constexpr std::size_t kDividedWindowMax = 256;

    // WindowSum::value or quotient(w) of a sum of `units` * 2^scale: the same
    // rounding, the division of the usual sums (below 2^63 units) by a
    // multiplication.
    double scaled_result(i128 units, const Divider& divider, double unit, int scale) const {
        if (units == 0) return 0.0;
        const bool negative = units < 0;
        const u128 wide = negative ? static_cast<u128>(-units) : static_cast<u128>(units);
        if (wide >> 63 != 0) [[unlikely]] {
            const double v = round_ratio(wide, false, scale, S == Stat::mean ? w_ : 1);
            return negative ? -v : v;
        }
        const auto u = static_cast<std::uint64_t>(wide);
        double v;
        if constexpr (S == Stat::sum) {
            v = static_cast<double>(u) * unit;
        } else {
            const int shift = std::countl_zero(u);
            const std::uint64_t t = u << shift;
            const std::uint64_t q = divider.divide(t);
            v = round_bits(q, q * w_ != t, scale - shift);
        }
        return negative ? -v : v;
    }

    // The window's state after the rows before `next` went through
    // off_grid_run: the exact sum, and the grid counts rebuilt from the
    // window (at most once per run, and a run ends only where a row would
    // change the scale, hold a value that is not finite, or leave the window
    // on the grid alone).
    void leave_off_grid_run(std::size_t next, i128 acc, int term_bits, std::size_t last_off) {
        sum_.set_fixed_units(acc, term_bits);
        last_off_grid_ = last_off;
        units_sum_ = 0;
        off_grid_ = 0;
        for (std::size_t j = next - w_; j < next; ++j) {
            const std::int64_t k = units_of(x_[j]);
            if (k > kNonFinite) {
                units_sum_ += k;
            } else {
                ++off_grid_;  // finite: the run checked every value
            }
        }
    }

    std::int64_t units_of(double v) const {
        return grid_ ? grid_units(v) : (std::isfinite(v) ? kOffGrid : kNonFinite);
    }

    void add_units(std::int64_t k) {
        units_sum_ += k;
        if constexpr (S == Stat::var) squares_ += static_cast<i128>(k) * k;
    }
    void remove_units(std::int64_t k) {
        units_sum_ -= k;
        if constexpr (S == Stat::var) squares_ -= static_cast<i128>(k) * k;
    }

    void count(double v, std::int64_t mark, int sign) {
        if (mark == kOffGrid) {
            off_grid_ = sign > 0 ? off_grid_ + 1 : off_grid_ - 1;
        } else {
            bad_.add(v, sign);
        }
    }

    using Sum = std::conditional_t<S == Stat::var, ExactSum, WindowSum>;
    static Sum make_sum(std::size_t w) {
        if constexpr (S == Stat::var) return ExactSum{};
        else return WindowSum(w);
    }

    // False when the sum must be assigned again from the window.
    bool add_exact(double v, bool subtract) {
        if (!std::isfinite(v)) return true;
        if constexpr (S == Stat::var) {
            sum_.add(v, subtract);
            const double sq = v * v;
            squares_exact_.add(sq, subtract);
            squares_exact_.add(std::fma(v, v, -sq), subtract);
            return true;
        } else {
            return sum_.add(v, subtract);
        }
    }

    void keep_exact(std::size_t i) {
        const std::size_t first = i + 1 >= w_ ? i + 1 - w_ : 0;
        const std::span<const double> window = x_.subspan(first, i + 1 - first);
        if (exact_live_) {
            bool kept = add_exact(x_[i], false);
            if (i >= w_) kept = add_exact(x_[i - w_], true) && kept;
            if constexpr (S != Stat::var) {
                if (!kept) sum_.assign_wide(window);
            }
            return;
        }
        if constexpr (S == Stat::var) {
            sum_.clear();
            squares_exact_.clear();
            for (double v : window) add_exact(v, false);
        } else {
            sum_.assign(window);
        }
        exact_live_ = true;
    }

    double exact_value() {
        if constexpr (S == Stat::sum) {
            return sum_.value();
        } else if constexpr (S == Stat::mean) {
            return sum_.quotient(w_);
        } else {
            if (run_ >= w_) return 0.0;  // equal values: no rounding may show
            return exact_variance();
        }
    }

    // From the exact sums, each taken to two doubles (hi + lo, together 106
    // bits or more), in double-double arithmetic: a function of the sums, so
    // of the window, whose error is far below the variance of any window
    // whose spread is not lost in the doubles' own rounding.
    double exact_variance() {
        const auto split = [](ExactSum& s) {
            const double hi = s.value();
            s.add(hi, true);
            const double lo = s.value();
            s.add(hi, false);
            return std::pair{hi, lo};
        };
        const auto [s_hi, s_lo] = split(sum_);
        const auto [q_hi, q_lo] = split(squares_exact_);
        const double w = static_cast<double>(w_);
        // w * q - s^2 with the products' errors kept.
        const double wq = w * q_hi, wq_err = std::fma(w, q_hi, -wq) + w * q_lo;
        const double ss = s_hi * s_hi, ss_err = std::fma(s_hi, s_hi, -ss) + 2.0 * s_hi * s_lo;
        const double spread = (wq - ss) + (wq_err - ss_err);
        return std::max(0.0, spread / (w * (w - 1.0)));
    }

    std::span<const double> x_;
    std::size_t w_;
    bool grid_;
    std::int64_t units_sum_ = 0;
    i128 squares_ = 0;
    std::size_t off_grid_ = 0;  // finite values off the grid in the window
    std::size_t last_off_grid_ = 0;  // the row of the latest of them
    NonFinite bad_;
    std::size_t run_ = 0;  // equal values ending at the last row
    bool exact_live_ = false;
    Sum sum_;
    struct None {};
    [[no_unique_address]] std::conditional_t<S == Stat::var, ExactSum, None> squares_exact_;  // variances only
};

template <Stat S>
std::vector<double> rolling_exact(std::span<const double> x, std::int64_t window) {
    check_window(window);
    const auto w = static_cast<std::size_t>(window);
    const std::size_t n = x.size();
    std::vector<double> out = result_reals(n, kNaN);
    if (w == 0 || n < w || (S == Stat::var && w < 2)) return out;
    SlidingWindow<S> win(x, w);
    for (std::size_t i = 0; i + 1 < w; ++i) win.step(i);
    for (std::size_t i = w - 1; i < n; ++i) {
        if constexpr (S != Stat::var) {
            if (i >= w && win.clean()) {
                i = win.fast_run(i, out.data());
                if (i == n) break;
            } else if (i >= w && win.off_grid_ready()) {
                i = win.off_grid_run(i, out.data());
                if (i == n) break;
            }
        }
        win.step(i);
        out[i] = win.value();
    }
    return out;
}

}  // namespace

std::vector<double> rolling_sum(std::span<const double> x, std::int64_t window) {
    return rolling_exact<Stat::sum>(x, window);
}

std::vector<double> rolling_mean(std::span<const double> x, std::int64_t window) {
    return rolling_exact<Stat::mean>(x, window);
}

std::vector<double> rolling_var(std::span<const double> x, std::int64_t window) {
    return rolling_exact<Stat::var>(x, window);
}

std::vector<double> rolling_std(std::span<const double> x, std::int64_t window) {
    std::vector<double> v = rolling_var(x, window);
    for (double& d : v) d = std::sqrt(d);
    return v;
}

}  // namespace norvik::core::series
