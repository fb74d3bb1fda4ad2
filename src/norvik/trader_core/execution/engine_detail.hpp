#pragma once
// Small helpers shared by the engine's source files (not installed API).

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "norvik/core/cancellation.hpp"
#include "norvik/core/datetime.hpp"

namespace norvik::trader_core::execution::cycle_engine::detail {

// A setting counts as given when present and not empty.
inline bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// The items joined by ", ".
inline std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

// Inside a catch-all guard: rethrows the exception being handled when it is
// a cancellation or a user interrupt, which no guard may swallow.
inline void rethrow_if_stop(const std::exception& e) {
    if (core::is_cancellation(e) || dynamic_cast<const core::Interrupt*>(&e)) throw;
}

// The zone the settings name ("Asia/Karachi" by default); none when it
// cannot be built.
std::optional<core::TimeZone> configured_zone();

// The exchange zone: `cached` when set, else the configured zone (kept in
// `cached` when found).
inline std::optional<core::TimeZone> exchange_zone(std::optional<core::TimeZone>& cached) {
    if (!cached) cached = configured_zone();
    return cached;
}

// `t`'s calendar date in the exchange zone (its own date when naive or
// without a zone).
inline core::Date exchange_date(const core::DateTime& t, std::optional<core::TimeZone>& cached) {
    if (t.is_naive()) return t.date();
    const std::optional<core::TimeZone> zone = exchange_zone(cached);
    return zone ? t.to_zone(*zone).date() : t.date();
}

}  // namespace norvik::trader_core::execution::cycle_engine::detail
