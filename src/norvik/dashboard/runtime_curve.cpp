/*
 * Keeps a growing equity curve within bounded memory in two stages: add() drops points by sequence
 * number as the run lengthens, and shown() picks an even spread of what is left through
 * thinned_positions(). Both stages keep the first point, and newest_ holds the latest one even
 * when the stride skips it.
 */
#include "norvik/dashboard/runtime_curve.hpp"

#include <algorithm>
#include <utility>

namespace norvik::dashboard::runtime {

std::vector<std::size_t> thinned_positions(std::size_t count, std::size_t bound) {
    bound = std::max<std::size_t>(bound, 2);
    std::vector<std::size_t> positions;
    if (count <= bound) {
        positions.resize(count);
        for (std::size_t i = 0; i < count; ++i) positions[i] = i;
        return positions;
    }
    // count > bound >= 2, so each run holds at least one point and the kept
    // positions strictly increase, ending at count - 1.
    const std::size_t runs = bound - 1;
    // floor(k * (count-1) / runs) without overflow: count-1 = q*runs + r.
    const std::size_t q = (count - 1) / runs;
    // With count 12 and bound 4, runs is 3, q is 3 and r is 2, which gives positions 0, 3, 7 and
    // 11.
    const std::size_t r = (count - 1) % runs;
    positions.reserve(bound);
    positions.push_back(0);
    for (std::size_t k = 1; k <= runs; ++k) positions.push_back(k * q + k * r / runs);
    return positions;
}

RunCurve::RunCurve(std::size_t bound) : bound_(std::max<std::size_t>(bound, 2)) {}

void RunCurve::add(CurvePoint point) {
    const std::uint64_t sequence = added_++;
    // Sequence 0 is a multiple of every stride, so the run's first point is never dropped.
    if (sequence % stride_ == 0) {
        kept_.push_back(Kept{sequence, point});
        if (kept_.size() > 2 * bound_) {
            // With bound 2 the fifth point makes kept_ hold sequences 0 to 4; the stride becomes
            // 2, and 0, 2 and 4 stay.
            stride_ *= 2;
            std::erase_if(kept_, [&](const Kept& kept) { return kept.sequence % stride_ != 0; });
        }
    }
    // The move comes last because kept_ may just have copied the same point.
    newest_ = std::move(point);
}

std::vector<CurvePoint> RunCurve::shown() const {
    std::vector<const CurvePoint*> all;
    all.reserve(kept_.size() + 1);
    for (const Kept& kept : kept_) all.push_back(&kept.point);
    // Without the newest_kept() test, a newest point that fell on the stride would be listed
    // twice.
    if (added_ > 0 && !newest_kept()) all.push_back(&newest_);
    std::vector<CurvePoint> shown;
    const std::vector<std::size_t> positions = thinned_positions(all.size(), bound_);
    shown.reserve(positions.size());
    for (const std::size_t i : positions) shown.push_back(*all[i]);
    return shown;
}

}  // namespace norvik::dashboard::runtime
