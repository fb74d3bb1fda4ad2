// The batch loops of the split window sums (series_window.cpp) and moments
// (series_window_var.cpp): the hi and lo parts of the values (and of their
// squares) entering and leaving the windows, the means' rounding test and
// the variances' test of the squares' sum. Each is written once
// (series_window_lanes.hpp) over a vector of doubles and compiled twice:
// four lanes with fused multiply-add for processors that have AVX2 and FMA
// (chosen once, at the first call), two lanes otherwise, where the exact
// product that FMA gives comes from Dekker's split instead. Both give the
// same results: every operation either is exact or only shapes a guess that
// the test then proves or leaves undecided.
#include <bit>
#include <cstring>

#include "norvik/core/series_window_detail.hpp"

namespace norvik::core::series::window_detail {

namespace {

// Two lanes and Dekker's products: any processor (SSE2 on x86-64). A build
// for processors with fused multiply-add uses it here too: one instruction
// in place of Dekker's seven, with the same exact product.
namespace narrow {
constexpr int kLanes = 2;
#if defined(__FMA__)
constexpr bool kFusedProducts = true;
#else
constexpr bool kFusedProducts = false;
#endif
#include "norvik/core/series_window_lanes.hpp"
}  // namespace narrow

#if defined(__x86_64__)
// Four lanes of AVX2 with fused multiply-add: every function of the loops
// (their lambdas included) compiled for x86-64-v3, in each compiler's own
// words.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("arch=x86-64-v3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
#endif
namespace wide {
constexpr int kLanes = 4;
constexpr bool kFusedProducts = true;
#include "norvik/core/series_window_lanes.hpp"
}  // namespace wide
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
namespace wide = narrow;  // other processors: the portable loops only
#endif

using SumsFn = std::size_t (*)(const double*, std::size_t, std::size_t, const SplitScale&, double&, double&, double*,
                               double*);
using MeansFn = std::size_t (*)(const double*, const double*, std::size_t, std::size_t, double*, std::uint32_t*);
using MomentSumsFn = std::size_t (*)(const double*, std::size_t, std::size_t, const MomentScales&, MomentSums&,
                                     const MomentRows&);
using MomentVariancesFn = std::size_t (*)(const MomentRows&, std::size_t, std::size_t, double*, std::uint32_t*);

}  // namespace

bool wide_lanes_available() {
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return wide;
#else
    return false;
#endif
}

std::size_t split_sums_on(int lanes, const double* in, std::size_t w, std::size_t len, const SplitScale& scale,
                          double& hi_sum, double& lo_sum, double* hi, double* lo) {
    const SumsFn fn = lanes == 4 ? wide::sums : narrow::sums;
    return fn(in, w, len, scale, hi_sum, lo_sum, hi, lo);
}

std::size_t split_means_on(int lanes, const double* hi, const double* lo, std::size_t len, std::size_t w, double* out,
                           std::uint32_t* undecided) {
    const MeansFn fn = lanes == 4 ? wide::means : narrow::means;
    return fn(hi, lo, len, w, out, undecided);
}

std::size_t split_sums(const double* in, std::size_t w, std::size_t len, const SplitScale& scale, double& hi_sum,
                       double& lo_sum, double* hi, double* lo) {
    static const SumsFn fn = wide_lanes_available() ? wide::sums : narrow::sums;
    return fn(in, w, len, scale, hi_sum, lo_sum, hi, lo);
}

std::size_t split_means(const double* hi, const double* lo, std::size_t len, std::size_t w, double* out,
                        std::uint32_t* undecided) {
    static const MeansFn fn = wide_lanes_available() ? wide::means : narrow::means;
    return fn(hi, lo, len, w, out, undecided);
}

std::size_t moment_sums_on(int lanes, const double* in, std::size_t w, std::size_t len, const MomentScales& scales,
                           MomentSums& sums, const MomentRows& rows) {
    const MomentSumsFn fn = lanes == 4 ? wide::moment_sums : narrow::moment_sums;
    return fn(in, w, len, scales, sums, rows);
}

std::size_t moment_variances_on(int lanes, const MomentRows& rows, std::size_t len, std::size_t w, double* out,
                                std::uint32_t* undecided) {
    const MomentVariancesFn fn = lanes == 4 ? wide::moment_variances : narrow::moment_variances;
    return fn(rows, len, w, out, undecided);
}

std::size_t moment_sums(const double* in, std::size_t w, std::size_t len, const MomentScales& scales, MomentSums& sums,
                        const MomentRows& rows) {
    static const MomentSumsFn fn = wide_lanes_available() ? wide::moment_sums : narrow::moment_sums;
    return fn(in, w, len, scales, sums, rows);
}

std::size_t moment_variances(const MomentRows& rows, std::size_t len, std::size_t w, double* out,
                             std::uint32_t* undecided) {
    static const MomentVariancesFn fn = wide_lanes_available() ? wide::moment_variances : narrow::moment_variances;
    return fn(rows, len, w, out, undecided);
}

}  // namespace norvik::core::series::window_detail
