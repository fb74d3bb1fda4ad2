// The batch loops of the split window sums over vectors of kLanes doubles,
// with kFusedProducts choosing how an exact product is had. Included by
// series_window_split.cpp once per instruction set, inside a namespace that
// defines those two constants: not a header of its own.

typedef double Vec __attribute__((vector_size(8 * kLanes)));
typedef std::int64_t Mask __attribute__((vector_size(8 * kLanes)));

inline Vec load(const double* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, Vec v) { std::memcpy(p, &v, sizeof v); }
inline Vec splat(double d) {
    Vec v = {};
    return v + d;
}
inline Mask bits_of(Vec v) {
    Mask m;
    std::memcpy(&m, &v, sizeof m);
    return m;
}
inline Vec from_bits(Mask m) {
    Vec v;
    std::memcpy(&v, &m, sizeof v);
    return v;
}
inline Vec magnitude(Vec v) { return from_bits(bits_of(v) & 0x7fffffffffffffffLL); }
// Whether every lane of a comparison's mask is set, folded within the
// registers (reading the lanes one by one goes through memory). A template
// so that only the branch for these lanes is compiled.
template <class M>
inline bool all_set(M m) {
    if constexpr (sizeof(M) == 4 * sizeof(std::int64_t)) {
        m &= __builtin_shufflevector(m, m, 2, 3, 0, 1);
        m &= __builtin_shufflevector(m, m, 1, 0, 3, 2);
    } else {
        m &= __builtin_shufflevector(m, m, 1, 0);
    }
    return m[0] != 0;
}

// s - z * w exactly, where that difference is a double (w a whole number
// below 2^26): one fused multiply-add, or Dekker's split of z into two
// halves of at most 26 bits, whose products with w are exact and whose
// subtractions from s lose nothing (each pair of operands lies within a
// factor of two of the other, or their difference is s - z * w itself).
inline Vec residual(Vec s, Vec z, Vec w) {
    if constexpr (kFusedProducts) {
        Vec r;
        for (int l = 0; l < kLanes; ++l) r[l] = __builtin_fma(-z[l], w[l], s[l]);
        return r;
    } else {
        const Vec p = z * splat(134217729.0);  // 2^27 + 1
        const Vec z_hi = p - (p - z), z_lo = z - z_hi;
        return (s - z_hi * w) - z_lo * w;
    }
}

// Running sums of the parts as the window slides: each lane's change, then
// a scan within the vector (lane k adds lanes 0..k), then the sums carried
// from the last row. Every partial sum is a sum of at most 2 * kLanes parts
// or a window's sum, so exact: the order of the additions does not matter,
// and the scan shortens the chain of dependent additions to one per vector.
template <class V>
inline V scan(V v) {
    const V zero = {};
    if constexpr (sizeof(V) == 4 * sizeof(double)) {
        v += __builtin_shufflevector(v, zero, 4, 0, 1, 2);
        v += __builtin_shufflevector(v, zero, 4, 5, 0, 1);
    } else {
        v += __builtin_shufflevector(v, zero, 2, 0);
    }
    return v;
}
template <class V>
inline V last_lane(V v) {
    if constexpr (sizeof(V) == 4 * sizeof(double)) {
        return __builtin_shufflevector(v, v, 3, 3, 3, 3);
    } else {
        return __builtin_shufflevector(v, v, 1, 1);
    }
}

std::size_t sums(const double* in, std::size_t w, std::size_t len, const SplitScale& scale, double& hi_sum,
                 double& lo_sum, double* hi, double* lo) {
    const double* old = in - w;
    const Vec round = splat(scale.round), lower = splat(scale.lower), upper = splat(scale.upper);
    Vec hi_carry = splat(hi_sum), lo_carry = splat(lo_sum);
    std::size_t j = 0;
    for (; j + kLanes <= len; j += kLanes) {
        const Vec a = load(in + j), b = load(old + j);
        const Vec size = magnitude(a);
        // Not NaN, not infinite, within the scale's band or zero.
        if (!all_set((size < upper) & ((size >= lower) | (a == 0.0)))) break;
        const Vec a_hi = (a + round) - round, b_hi = (b + round) - round;
        hi_carry = scan(a_hi - b_hi) + hi_carry;
        lo_carry = scan((a - a_hi) - (b - b_hi)) + lo_carry;
        store(hi + j, hi_carry);
        store(lo + j, lo_carry);
        hi_carry = last_lane(hi_carry);
        lo_carry = last_lane(lo_carry);
    }
    hi_sum = hi_carry[0];
    lo_sum = lo_carry[0];
    for (; j < len; ++j) {
        const double a = in[j], b = old[j];
        if (!valid_at(scale, a)) return j;
        const double a_hi = (a + scale.round) - scale.round, b_hi = (b + scale.round) - scale.round;
        hi_sum += a_hi - b_hi;
        lo_sum += (a - a_hi) - (b - b_hi);
        hi[j] = hi_sum;
        lo[j] = lo_sum;
    }
    return len;
}

// The mean of a window whose exact sum is hi + lo: the candidate z, then
// the residual of z rounded once. Where |RN(residual)| < w * ulp(z) / 2, z
// is the correctly rounded mean. Lanes where it is not (mostly means half way
// between two doubles) are decided from the exact residual as a pair of
// doubles; the argument is at the top of series_window.cpp.
std::size_t means(const double* hi, const double* lo, std::size_t len, std::size_t window, double* out,
                  std::uint32_t* undecided) {
    constexpr std::int64_t kExponent = 0x7ff0000000000000LL, kFraction = 0x000fffffffffffffLL;
    constexpr std::int64_t kSign = std::numeric_limits<std::int64_t>::min();
    const Vec w = splat(static_cast<double>(window)), inv = splat(1.0 / static_cast<double>(window));
    const Vec half_w = splat(0.5 * static_cast<double>(window));
    const Vec smallest = splat(kMeanSmallest), largest = splat(kMeanLargest);
    std::size_t count = 0;
    const auto step = [&](const double* hp, const double* lp, double* op, std::size_t row, std::size_t lanes) {
        const Vec a = load(hp), b = load(lp);
        // s + c = a + b exactly, |c| at most half an ulp of s.
        const Vec s = a + b, bb = s - a, c = (a - (s - bb)) + (b - bb);
        const Vec q = s * inv;
        Vec z = q + (residual(s, q, w) + c) * inv;
        const Vec r = residual(s, z, w);
        const Vec size = magnitude(z);
        const Mask z_bits = bits_of(size);
        const Vec ulp = from_bits((z_bits & kExponent) - (std::int64_t{52} << 52));
        const Vec up = half_w * ulp;
        const Mask normal = (size >= smallest) & (size <= largest);
        Mask ok = (magnitude(r + c) < up) & ((z_bits & kFraction) != 0) & normal;
        if (!all_set(ok)) [[unlikely]] {
            // r is exact where |r| < |z|; then t + e = r + c exactly, here
            // measured away from zero (the sign of z taken off both).
            const Vec t0 = r + c, tb = t0 - r, e0 = (r - (t0 - tb)) + (c - tb);
            const Mask sign = bits_of(z) & kSign;
            const Vec t = from_bits(bits_of(t0) ^ sign), e = from_bits(bits_of(e0) ^ sign);
            // Half the spacing to the next double toward zero: a quarter of
            // an ulp below a power of two.
            const Vec down = from_bits(bits_of(up) - (((z_bits & kFraction) == 0) & (std::int64_t{1} << 52)));
            const Mask inside =
                ((t < up) | ((t == up) & (e < 0.0))) & ((t > -down) | ((t == -down) & (e > 0.0)));
            const Mask tie_up = (t == up) & (e == 0.0), tie_down = (t == -down) & (e == 0.0);
            const Mask odd = -(z_bits & 1);  // all ones in lanes where z is odd
            // Ties go to the even neighbour: one step of |z|'s bits away from
            // zero or toward it.
            z = from_bits(bits_of(z) + (tie_up & odd & 1) - (tie_down & odd & 1));
            ok = (inside | tie_up | tie_down) & (magnitude(r) < size) & normal;
        }
        store(op, z);
        if (!all_set(ok)) [[unlikely]] {
            for (std::size_t l = 0; l < lanes; ++l) {
                if (ok[l] == 0) undecided[count++] = static_cast<std::uint32_t>(row + l);
            }
        }
    };
    constexpr auto kWidth = static_cast<std::size_t>(kLanes);
    std::size_t j = 0;
    for (; j + kWidth <= len; j += kWidth) step(hi + j, lo + j, out + j, j, kWidth);
    if (j < len) {
        // The last few rows through padded copies (the spare lanes sum 1).
        double h[kWidth], l[kWidth], o[kWidth];
        for (std::size_t k = 0; k < kWidth; ++k) {
            h[k] = j + k < len ? hi[j + k] : 1.0;
            l[k] = j + k < len ? lo[j + k] : 0.0;
        }
        step(h, l, o, j, len - j);
        for (std::size_t k = 0; j + k < len; ++k) out[j + k] = o[k];
    }
    return count;
}
