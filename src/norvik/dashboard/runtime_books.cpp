#include "norvik/dashboard/runtime_books.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::dashboard::runtime {

namespace {

namespace ps = trader_core::portfolio::service;

// Stored points read per store call while catching up with a long run.
constexpr std::size_t kPointsPerRead = 5000;

class Books {
public:
    Books(std::shared_ptr<ps::PortfolioService> portfolio, std::size_t max_points)
        : portfolio_(std::move(portfolio)), curve_(max_points) {
        try {
            after_id_ = portfolio_->last_stored_equity_point_id();
        } catch (const AttributeError&) {
            after_id_.reset();  // a service without stored points: no curve of its own
        }
    }

    Json read() {
        std::lock_guard lock(mutex_);
        const ps::PortfolioSummary summary = portfolio_->get_summary();
        Json books = Json::object();
        books["equity"] = summary.equity;
        books["cash"] = summary.cash;
        books["positions_value"] = summary.equity - summary.cash;
        books["positions"] = summary.positions.is_array() ? Json(summary.positions) : Json::array();
        if (after_id_) {
            catch_up();
            Json curve = Json::array();
            for (const CurvePoint& point : curve_.shown()) {
                curve.push_back(Json{{"timestamp", point.timestamp},
                                     {"equity", point.equity},
                                     {"cash", point.cash},
                                     {"positions_value", point.positions_value}});
            }
            books["equity_curve"] = std::move(curve);
        }
        return books;
    }

private:
    // Adds the points stored since the last read.
    void catch_up() {
        for (;;) {
            const std::vector<ps::StoredEquityPoint> page = portfolio_->stored_equity_points(*after_id_, kPointsPerRead);
            for (const ps::StoredEquityPoint& stored : page) {
                after_id_ = stored.id;
                // A store written before its figures were held to the money
                // range may hold a point of Inf: no figure to draw.
                const ps::EquityPoint& point = stored.point;
                if (!std::isfinite(point.equity) || !std::isfinite(point.cash) || !std::isfinite(point.positions_value))
                    continue;
                curve_.add(CurvePoint{point.ts.isoformat(), point.equity, point.cash, point.positions_value});
            }
            if (page.size() < kPointsPerRead) return;
        }
    }

    std::mutex mutex_;
    std::shared_ptr<ps::PortfolioService> portfolio_;
    std::optional<std::int64_t> after_id_;
    RunCurve curve_;
};

}  // namespace

StateSource books_source(std::shared_ptr<ps::PortfolioService> portfolio, std::size_t max_points) {
    if (!portfolio) return {};
    auto books = std::make_shared<Books>(std::move(portfolio), max_points);
    return [books] { return books->read(); };
}

}  // namespace norvik::dashboard::runtime
