#pragma once
// The equity curve the dashboard draws (part of norvik.dashboard.runtime):
// a run's points thinned to a bounded number, so that a curve of a whole run
// (about one stored point a second, hours or days of them) stays a few
// hundred kilobytes of JSON and a chart a browser draws at once.
//
// Thinning keeps the first point, then splits the rest into equal runs of
// consecutive points (equal in count, not in time) and keeps the last point
// of each: the first and the last point are always kept, order is kept, and
// no two kept points are further apart than one run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norvik::dashboard::runtime {

// Points of the equity curve the page draws at most.
inline constexpr std::size_t kCurvePointsShown = 1000;

// The positions (0-based, ascending) of the points kept when `count` points
// are thinned to at most `bound`: all of them when count <= bound; else
// position 0 and, for k = 1 .. bound-1, floor(k * (count-1) / (bound-1)),
// the last position of the k-th of bound-1 equal runs. A bound below 2 counts
// as 2 (the first and the last point are always kept).
std::vector<std::size_t> thinned_positions(std::size_t count, std::size_t bound);

struct CurvePoint {
    std::string timestamp;  // ISO 8601, as stored
    double equity = 0.0;
    double cash = 0.0;
    double positions_value = 0.0;
};

// A run's curve fed one point at a time, in order, in bounded memory: it
// keeps every stride-th point (stride 1, doubled each time more than twice
// `bound` points are kept) and always the newest point. shown() thins what
// is kept to at most `bound` points, the run's first and newest among them.
// Not thread safe: one caller at a time.
class RunCurve {
public:
    explicit RunCurve(std::size_t bound = kCurvePointsShown);

    void add(CurvePoint point);
    // At most `bound` points, oldest first; empty before the first add().
    std::vector<CurvePoint> shown() const;

    // Points added so far, and points held now (at most 2 * bound + 1).
    std::uint64_t added() const noexcept { return added_; }
    std::size_t held() const noexcept { return kept_.size() + (added_ > 0 && !newest_kept() ? 1 : 0); }

private:
    struct Kept {
        std::uint64_t sequence = 0;
        CurvePoint point;
    };
    bool newest_kept() const noexcept { return !kept_.empty() && kept_.back().sequence + 1 == added_; }

    std::size_t bound_;
    std::uint64_t stride_ = 1;
    std::uint64_t added_ = 0;
    std::vector<Kept> kept_;
    CurvePoint newest_;
};

}  // namespace norvik::dashboard::runtime
