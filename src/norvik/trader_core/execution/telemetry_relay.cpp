// BackendRelayTelemetry: the sink that forwards to the backend.

#include <chrono>

#include <spdlog/spdlog.h>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/trader_core/execution/telemetry.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::telemetry {

namespace {
constexpr core::Duration kWarningSpacing = std::chrono::minutes(1);
const char* const kModule = "norvik.trader_core.execution.telemetry";
}  // namespace

BackendRelayTelemetry::BackendRelayTelemetry(std::shared_ptr<client::TelemetryClient> client,
                                             std::shared_ptr<core::Clock> clock)
    : client_(std::move(client)), clock_(clock ? std::move(clock) : core::default_clock()) {
    if (!client_) throw ValueError("BackendRelayTelemetry needs a telemetry client");
}

template <class F>
void BackendRelayTelemetry::relay(const char* what, F&& call) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
    }
    try {
        call();
    } catch (const Error& failure) {
        const core::Duration now = clock_->monotonic();
        bool warn = false;
        {
            std::lock_guard lock(mutex_);
            if (!last_warning_ || now - *last_warning_ >= kWarningSpacing) {
                last_warning_ = now;
                warn = true;
            }
        }
        if (warn) {
            norvik::utils::logger::get_logger(kModule)->warn("Backend telemetry relay: {} failed: {}", what,
                                                              failure.what());
        }
    }
}

void BackendRelayTelemetry::publish(const CycleReport& report) {
    relay("cycle report", [&] { client_->push_cycle_report(report.to_json()); });
}

void BackendRelayTelemetry::publish_intraday(const std::string& symbol, const std::vector<IntradayPoint>& points) {
    relay("intraday points", [&] {
        Json rows = Json::array();
        for (const IntradayPoint& point : points) rows.push_back(point.to_json());
        client_->push_intraday(symbol, rows);
    });
}

void BackendRelayTelemetry::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

}  // namespace norvik::trader_core::execution::telemetry
