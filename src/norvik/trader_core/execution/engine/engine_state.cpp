// The shared records' own steps: the exchange time of the clock, rooted
// paths, the metrics history and the system events.
#include "norvik/trader_core/execution/engine/engine_state.hpp"

#include <utility>

#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// Carries out the small operations on the records that the engine's parts share. The metrics
// history copies and replaces its records under one mutex, so a reader cannot see one half
// written. The time helpers take a naive time as exchange time and an aware one as a fixed
// instant. A system event goes only to the bus, whose subscribers do the effects.
Reports::Reports() = default;
Reports::~Reports() = default;

std::size_t MetricsHistory::append(Json record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    return records_.size() - 1;
}

void MetricsHistory::replace(std::size_t entry, Json record) {
    std::lock_guard lock(mutex_);
    // An entry from append() can lie past the end once assign() has put in a shorter list; the
    // record is then dropped.
    if (entry < records_.size()) records_[entry] = std::move(record);
}

std::vector<Json> MetricsHistory::snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void MetricsHistory::assign(std::vector<Json> records) {
    std::lock_guard lock(mutex_);
    records_ = std::move(records);
}

core::DateTime EngineState::now_tz() const {
    // Only the zone is taken from this reading; the time itself comes from the state's own clock.
    const core::DateTime zoned = norvik::utils::clock_tools::now_tz();
    const std::optional<core::TimeZone> zone = zoned.zone();
    return zone ? clock->now().to_zone(*zone) : clock->now();
}

std::string EngineState::format_local_time(const core::DateTime& when, std::string_view fmt) {
    const std::optional<core::TimeZone> zone = detail::exchange_zone(local_tz);
    if (!zone) return when.strftime(fmt);
    // A naive 09:15 prints as 09:15; with a zone of +05:30, an aware 03:45 UTC prints as 09:15
    // too.
    const core::DateTime aware = when.is_naive() ? when.with_zone(*zone) : when;
    return aware.to_zone(*zone).strftime(fmt);
}

core::DateTime EngineState::to_utc_timestamp(const std::optional<core::DateTime>& value) {
    if (!value) throw ValueError("Cannot convert NaT to UTC timestamp");
    if (value->is_aware()) return value->to_utc();
    const std::optional<core::TimeZone> zone = detail::exchange_zone(local_tz);
    // Without a known zone the value goes back still naive, so a caller cannot count on an aware
    // result.
    if (!zone) return *value;
    return value->with_zone(*zone).to_utc();
}

std::filesystem::path EngineState::rooted(const std::filesystem::path& path) const {
    if (path.is_absolute() || base_dir.empty()) return path;
    return base_dir / path;
}

std::filesystem::path portfolio_store_file(const std::filesystem::path& base_dir, const std::string& bot_id) {
    // Bot "alpha" with base_dir /srv gives /srv/user_data/portfolios/alpha.db; an empty base_dir
    // leaves the path relative.
    const std::filesystem::path file = std::filesystem::path("user_data/portfolios") / (bot_id + ".db");
    return base_dir.empty() ? file : base_dir / file;
}

void EngineServices::log_system_event(const std::string& event, const std::string& message, const std::string& level,
                                      std::optional<Json> context) {
    reports.bus.publish(SystemEvent{event, message, level, std::move(context)});
}

}  // namespace norvik::trader_core::execution::cycle_engine
