#pragma once
// Internal to norvik.trader_core.backtesting.engine: the bars of a run and
// where they come from.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/table.hpp"
#include "norvik/trader_core/backtesting/engine.hpp"

namespace norvik::trader_core::backtesting::engine::detail {

// The range of a run: inclusive bounds as instants (UTC), and the calendar
// dates they fall on (the history client's query, the benchmark's range).
struct BarRange {
    std::optional<core::DateTime> start{};
    std::optional<core::DateTime> end{};
    std::optional<core::Date> start_date{};
    std::optional<core::Date> end_date{};
};

// Reads run()'s texts: "YYYY-MM-DD" (an end date covers its whole day) or an
// ISO-8601 date-time (naive as UTC); empty counts as absent. ValueError
// "Invalid start date: '<text>' (expected YYYY-MM-DD)" (likewise "end"), and
// "end (<end>) must not be before start (<start>)".
BarRange parse_range(const std::optional<std::string>& start, const std::optional<std::string>& end);

// One symbol's bars, oldest first. The symbols of one run share their
// columns' blocks, each viewing its own rows.
struct SymbolBars {
    std::string symbol{};  // upper case
    core::Column times{};  // bar times, microseconds since 1970 UTC (int64)
    std::span<const std::int64_t> micros{};  // times' values
    // timestamp (aware UTC), open, high, low, close, volume (reals), with
    // default labels.
    core::Table table{};
};

// Bars of `symbols` from config.csv_path, one reading of the file; the
// provider's failures propagate (DataProviderError), a column mapping with a
// name that is no column role is a ValueError.
std::vector<SymbolBars> load_csv_bars(const BacktestConfig& config, const std::vector<std::string>& symbols,
                                      const BarRange& range);

// Bars of `symbols` from the backend's history at `access`, with
// config.interval; rows without a readable time or a finite close are
// skipped, rows outside the range dropped. The client's failures propagate.
std::vector<SymbolBars> load_backend_bars(const BackendAccess& access, const BacktestConfig& config,
                                          const std::vector<std::string>& symbols, const BarRange& range,
                                          const std::shared_ptr<core::Clock>& clock);

}  // namespace norvik::trader_core::backtesting::engine::detail
