/*
 * Decides fill prices and quantities for resting orders against one bar, and finds the rows next
 * to data gaps. The fill rules work on plain numbers and keep no state; apply_volume_cap
 * separately limits the quantity. Each time-stamp overload ends in the DateTime one or yields a
 * naive midnight. Both gap functions run the same scan over row dates and differ only in recording
 * the row before the step or the one after it.
 */
#include "norvik/trader_core/backtesting/intrabar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::backtesting::intrabar {

std::optional<double> _limit_buy_fill(double open_, double low, double limit_price) {
    // Negating the test, rather than writing low > limit_price, also refuses a NaN low. With limit
    // 100 and low 97, an open of 98 fills at 98 and an open of 102 at 100.
    if (!(low <= limit_price)) return std::nullopt;
    return std::min(open_, limit_price);
}

std::optional<double> _limit_sell_fill(double open_, double high, double limit_price) {
    if (!(high >= limit_price)) return std::nullopt;
    return std::max(open_, limit_price);
}

std::optional<double> _stop_market_sell_fill(double open_, double low, double trigger_price) {
    if (!(low <= trigger_price)) return std::nullopt;
    return std::min(open_, trigger_price);
}

std::optional<double> _stop_limit_sell_fill(double open_, double low, double trigger_price, double limit_price) {
    // With trigger 95, limit 94 and low 92, an open of 96 answers 94, while an open of 93 answers
    // none.
    if (low <= trigger_price && open_ >= limit_price) return limit_price;
    return std::nullopt;
}

std::optional<double> _stop_limit_buy_fill(double open_, double high, double trigger_price, double limit_price) {
    if (high >= trigger_price && open_ <= limit_price) return limit_price;
    return std::nullopt;
}

std::int64_t apply_volume_cap(std::int64_t remaining_qty, std::optional<double> volume, bool use_caps,
                              double participation_rate) {
    if (!use_caps || !volume || std::isnan(*volume) || *volume <= 0.0) return remaining_qty;
    // Truncation drops part shares: volume 1050 at rate 0.25 gives 262.5, so 262 of 300 remaining
    // shares may fill.
    const double cap = std::trunc(*volume * participation_rate);
    if (std::isnan(cap)) throw ValueError("cannot convert float NaN to integer");
    // Both range checks must precede the cast below, since converting a double outside the int64
    // range is undefined.
    if (cap >= 9.2e18) return std::max<std::int64_t>(0, remaining_qty);
    if (cap <= -9.2e18) return 0;
    return std::max<std::int64_t>(0, std::min(remaining_qty, static_cast<std::int64_t>(cap)));
}

core::DateTime _to_naive_utc(const core::DateTime& ts) {
    return ts.is_aware() ? ts.to_utc().without_zone() : ts;
}

core::DateTime _to_naive_utc(core::Date date) { return core::DateTime::combine(date); }

core::DateTime _to_naive_utc(std::string_view text) {
    // The lenient parser sees only text that ISO parsing rejects; either result still has its zone
    // converted.
    if (auto iso = core::DateTime::parse_iso(text)) return _to_naive_utc(*iso);
    if (auto lenient = core::parse_lenient(text)) return _to_naive_utc(lenient->value);
    throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
}

namespace {

std::vector<core::Date> row_dates(const core::Table& df) {
    const core::Column& ts = df.column("ts");
    const auto values = ts.datetimes();
    const auto valid = ts.validity();
    std::vector<core::Date> dates;
    dates.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // An empty validity list means that no row is missing.
        if (!valid.empty() && valid[i] == 0) {
            throw ValueError("ts has no value at row " + std::to_string(i));
        }
        dates.push_back(values[i].date());
    }
    return dates;
}

// Positions i (0..n-2) where a gap starts after row i's date, on or before
// row i+1's.
template <class Add>
void scan_gap_steps(const core::Table& df, std::span<const GapRange> gap_ranges, Add add) {
    // Returning here skips the column lookup, so empty input raises no error about "ts".
    if (df.empty() || gap_ranges.empty()) return;
    const std::vector<core::Date> dates = row_dates(df);
    for (std::size_t i = 0; i + 1 < dates.size(); ++i) {
        if (dates[i] == dates[i + 1]) continue;
        for (const GapRange& gap : gap_ranges) {
            // For rows dated the 3rd and 6th, a gap starting on the 4th or 6th matches, but one
            // starting on the 3rd belongs to the step before.
            if (dates[i] < gap.first && gap.first <= dates[i + 1]) {
                add(i);
                // One match is enough: two gaps starting in the same step must not report the row
                // twice.
                break;
            }
        }
    }
}

}  // namespace

std::set<std::size_t> compute_gap_forced_exit_indices(const core::Table& df, std::span<const GapRange> gap_ranges) {
    std::set<std::size_t> out;
    scan_gap_steps(df, gap_ranges, [&](std::size_t i) { out.insert(i); });
    return out;
}

std::vector<std::size_t> compute_gap_boundary_indices(const core::Table& df, std::span<const GapRange> gap_ranges) {
    std::vector<std::size_t> out;
    scan_gap_steps(df, gap_ranges, [&](std::size_t i) { out.push_back(i + 1); });
    return out;
}

}  // namespace norvik::trader_core::backtesting::intrabar
