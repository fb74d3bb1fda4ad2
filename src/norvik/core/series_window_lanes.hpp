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

// ---- Split window moments ----------------------------------------------------

// a * b - p exactly, where p = RN(a * b) and the error is a double (no
// operand or partial product out of the normal range): one fused
// multiply-add, or Dekker's product of the halves of a and b (each of at
// most 26 bits, so that their products are exact).
inline Vec product_error(Vec a, Vec b, Vec p) {
    if constexpr (kFusedProducts) {
        Vec r;
        for (int l = 0; l < kLanes; ++l) r[l] = __builtin_fma(a[l], b[l], -p[l]);
        return r;
    } else {
        const Vec split = splat(134217729.0);  // 2^27 + 1
        const Vec ca = a * split, cb = b * split;
        const Vec a_hi = ca - (ca - a), a_lo = a - a_hi;
        const Vec b_hi = cb - (cb - b), b_lo = b - b_hi;
        return ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo;
    }
}

// s + e = a + b exactly (Knuth's TwoSum).
inline void two_sum(Vec a, Vec b, Vec& s, Vec& e) {
    s = a + b;
    const Vec bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

inline Mask in_band(Vec x, Vec lower, Vec upper) {
    const Vec size = magnitude(x);
    return (size < upper) & ((size >= lower) | (x == 0.0));
}

// One of the three sums as the window slides: the changes of the hi and lo
// parts at the scale whose rounding constant is `round`, scanned and carried.
inline void slide(Vec in, Vec out, Vec round, Vec& hi_carry, Vec& lo_carry, double* hi, double* lo) {
    const Vec in_hi = (in + round) - round, out_hi = (out + round) - round;
    hi_carry = scan(in_hi - out_hi) + hi_carry;
    lo_carry = scan((in - in_hi) - (out - out_hi)) + lo_carry;
    store(hi, hi_carry);
    store(lo, lo_carry);
    hi_carry = last_lane(hi_carry);
    lo_carry = last_lane(lo_carry);
}

std::size_t moment_sums(const double* in, std::size_t w, std::size_t len, const MomentScales& scales, MomentSums& sums,
                        const MomentRows& rows) {
    const double* old = in - w;
    const Vec v_round = splat(scales.value.round), q_round = splat(scales.square.round),
              e_round = splat(scales.error.round);
    const Vec v_lower = splat(scales.value.lower), v_upper = splat(scales.value.upper);
    const Vec q_lower = splat(scales.square.lower), q_upper = splat(scales.square.upper);
    const Vec e_lower = splat(scales.error.lower), e_upper = splat(scales.error.upper);
    Vec v_hi = splat(sums.v_hi), v_lo = splat(sums.v_lo), q_hi = splat(sums.q_hi), q_lo = splat(sums.q_lo),
        e_hi = splat(sums.e_hi), e_lo = splat(sums.e_lo);
    std::size_t j = 0;
    for (; j + kLanes <= len; j += kLanes) {
        const Vec a = load(in + j), b = load(old + j);
        // A value not finite fails the value's band before its square is used.
        const Vec a_sq = a * a, b_sq = b * b;
        const Vec a_err = product_error(a, a, a_sq), b_err = product_error(b, b, b_sq);
        if (!all_set(in_band(a, v_lower, v_upper) & in_band(a_sq, q_lower, q_upper) &
                     in_band(a_err, e_lower, e_upper))) {
            break;
        }
        slide(a, b, v_round, v_hi, v_lo, rows.v_hi + j, rows.v_lo + j);
        slide(a_sq, b_sq, q_round, q_hi, q_lo, rows.q_hi + j, rows.q_lo + j);
        slide(a_err, b_err, e_round, e_hi, e_lo, rows.e_hi + j, rows.e_lo + j);
    }
    sums = {v_hi[0], v_lo[0], q_hi[0], q_lo[0], e_hi[0], e_lo[0]};
    const auto one = [](double a, double b, const SplitScale& scale, double& hi_sum, double& lo_sum) {
        const double a_hi = (a + scale.round) - scale.round, b_hi = (b + scale.round) - scale.round;
        hi_sum += a_hi - b_hi;
        lo_sum += (a - a_hi) - (b - b_hi);
    };
    for (; j < len; ++j) {
        const double a = in[j], b = old[j];
        if (!valid_at(scales, a)) return j;
        const double a_sq = a * a, b_sq = b * b;
        one(a, b, scales.value, sums.v_hi, sums.v_lo);
        one(a_sq, b_sq, scales.square, sums.q_hi, sums.q_lo);
        one(square_error(a, a_sq), square_error(b, b_sq), scales.error, sums.e_hi, sums.e_lo);
        rows.v_hi[j] = sums.v_hi;
        rows.v_lo[j] = sums.v_lo;
        rows.q_hi[j] = sums.q_hi;
        rows.q_lo[j] = sums.q_lo;
        rows.e_hi[j] = sums.e_hi;
        rows.e_lo[j] = sums.e_lo;
    }
    return len;
}

// The variance of each row from its split sums, as variance_from_pairs
// gives it from the exact sums. The values' sum is s_hi + s_lo exactly
// (TwoSum of its two parts: s_hi is the sum rounded, s_lo the rest, a
// double). The squares' sum Q is four doubles (the sq parts' pair, the err
// parts' pair: squares are never negative, so the errors' sum is below
// 2^-52 Q); TwoSums bring it to q + t + g + h exactly, with q = RN(q + t),
// g = RN(g + h) and t, g, h far below q. Where g = 0, or |g + h| (at most
// 2 |g|) cannot move t across half the spacing of the doubles next to q,
// q = RN(Q). The rest, Q - q = t + g + h, is lo + r + h exactly with
// lo = RN(t + g), and lo = RN(Q - q) unless h is nonzero and r + h (within
// 2^-52 |RN(r + h)| of that rounding) reaches half lo's spacing. Rows where
// either test cannot tell, or lo is out of the normal range, are left
// undecided, and so are rows whose variance is below 2^-90 q. Every other
// operation is the formula's own, in its order.
std::size_t moment_variances(const MomentRows& rows, std::size_t len, std::size_t window, double* out,
                             std::uint32_t* undecided) {
    constexpr std::int64_t kExponent = 0x7ff0000000000000LL, kFraction = 0x000fffffffffffffLL;
    constexpr std::int64_t kSign = std::numeric_limits<std::int64_t>::min();
    const Vec w = splat(static_cast<double>(window));
    const Vec den = w * (w - 1.0);
    const Vec smallest = splat(kMeanSmallest);
    std::size_t count = 0;
    // Half the spacing of the doubles next to x, above (away from zero) and
    // below (toward zero: half that at a power of two); x normal.
    const auto halves = [](Vec x, Vec& up, Vec& down) {
        const Mask bits = bits_of(magnitude(x));
        up = from_bits((bits & kExponent) - (std::int64_t{53} << 52));
        down = from_bits(bits_of(up) - (((bits & kFraction) == 0) & (std::int64_t{1} << 52)));
    };
    const auto step = [&](const MomentRows& in, std::size_t at, double* op, std::size_t row, std::size_t lanes) {
        Vec s_hi, s_lo;
        two_sum(load(in.v_hi + at), load(in.v_lo + at), s_hi, s_lo);
        Vec a, b, c, d, e, f, q, t;
        two_sum(load(in.q_hi + at), load(in.q_lo + at), a, b);
        two_sum(load(in.e_hi + at), load(in.e_lo + at), c, d);
        two_sum(b, c, e, f);
        two_sum(a, e, q, t);  // Q = q + t + f + d; q > 0
        Vec g, h;
        two_sum(f, d, g, h);  // Q - q = t + g + h
        const Vec margin = magnitude(g) * 2.0;
        Vec up, down;
        halves(q, up, down);
        Mask ok = ((t + margin) < up) & ((t - margin) > -down);
        ok |= g == 0.0;  // Q = q + t, and q = RN(q + t)
        Vec lo, r;
        two_sum(t, g, lo, r);  // Q - q = lo + r + h, lo = RN(t + g)
        const Vec rh = r + h;
        const Vec rh_out = from_bits(bits_of(rh) ^ (bits_of(lo) & kSign)), rh_margin = magnitude(rh) * 0x1p-52;
        Vec lo_up, lo_down;
        halves(lo, lo_up, lo_down);
        ok &= (h == 0.0) | ((magnitude(lo) >= smallest) & ((rh_out + rh_margin) < lo_up) &
                            ((rh_out - rh_margin) > -lo_down));
        const Vec wq = w * q, wq_err = product_error(w, q, wq) + w * lo;
        const Vec ss = s_hi * s_hi, ss_err = product_error(s_hi, s_hi, ss) + (s_hi * 2.0) * s_lo;
        const Vec var = ((wq - ss) + (wq_err - ss_err)) / den;
        const Vec out = from_bits(bits_of(var) & (var > 0.0));  // max(0, var), NaN to 0 as well
        store(op, out);
        // A window of equal values may come out a little above 0 (by at most
        // about 2^-100 q): such rows are left to the caller, which knows the
        // values.
        ok &= out > q * 0x1p-90;
        if (!all_set(ok)) [[unlikely]] {
            for (std::size_t l = 0; l < lanes; ++l) {
                if (ok[l] == 0) undecided[count++] = static_cast<std::uint32_t>(row + l);
            }
        }
    };
    constexpr auto kWidth = static_cast<std::size_t>(kLanes);
    std::size_t j = 0;
    for (; j + kWidth <= len; j += kWidth) step(rows, j, out + j, j, kWidth);
    if (j < len) {
        // The last few rows through padded copies (the spare lanes hold a
        // window of sum 1 and squares 1).
        double pad[6][kWidth], o[kWidth];
        double* const src[6] = {rows.v_hi, rows.v_lo, rows.q_hi, rows.q_lo, rows.e_hi, rows.e_lo};
        for (int s = 0; s < 6; ++s) {
            for (std::size_t k = 0; k < kWidth; ++k) pad[s][k] = j + k < len ? src[s][j + k] : (s % 2 == 0 ? 1.0 : 0.0);
        }
        const MomentRows padded{pad[0], pad[1], pad[2], pad[3], pad[4], pad[5]};
        step(padded, 0, o, j, len - j);
        for (std::size_t k = 0; j + k < len; ++k) out[j + k] = o[k];
    }
    return count;
}
