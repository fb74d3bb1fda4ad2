#pragma once
// Return and risk statistics of a series of portfolio values (or of the
// period returns computed from it): period returns, annualised volatility,
// Sharpe and Sortino ratios, the largest peak-to-trough drawdown and the
// compound annual growth rate.
//
// Inputs are oldest first. Where a figure cannot be computed from the data
// (too few values, no dispersion, a non-positive input) the result is absent
// (an empty optional or list, a zero DrawdownSummary) rather than an error.
// Means are exact: the values are summed without rounding error and the mean
// rounded once, so equal values have themselves as mean and a sample standard
// deviation (divisor n - 1) of exactly 0. Annualising multiplies a mean per
// period by periods_per_year and a deviation by periods_per_year to the power
// 0.5. Results are rounded half-even on their exact binary value.
//
// Pure functions: safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvik::trader_core::utils::risk {

// The largest drawdown of a series, chosen by its amount.
struct DrawdownSummary {
    // Largest fall from a running peak to a later value, not rounded.
    double max_drawdown = 0.0;
    // That fall in percent of its own peak, rounded to 2 places; 0.0 when the
    // peak is not above 0.
    double max_drawdown_pct = 0.0;
    double peak_value = 0.0;
    double trough_value = 0.0;
    // 0-based positions in the input.
    std::int64_t peak_index = 0;
    std::int64_t trough_index = 0;
};

// Sharpe ratio: (mean * periods_per_year - risk_free_rate) / (sample standard
// deviation * periods_per_year^0.5), rounded to 4 places. risk_free_rate is an
// annual rate, subtracted after annualising. Absent for fewer than 2 returns,
// a deviation of 0 or an annualised deviation of 0 or less (periods_per_year
// 0). A negative periods_per_year is a TypeError once the data is dispersed
// enough to reach the annualising step.
std::optional<double> calculate_sharpe_ratio(std::span<const double> returns, double risk_free_rate = 0.0,
                                             int periods_per_year = 252);

// Sortino ratio: as the Sharpe ratio over the mean of all the returns, with
// the sample standard deviation of the downside returns (those strictly below
// risk_free_rate, about their own mean) in place of the deviation. The same
// risk_free_rate is the per-period threshold and the annual rate subtracted.
// Absent for fewer than 2 returns, fewer than 2 downside returns, a downside
// deviation of 0 or an annualised one of 0 or less. Rounded to 4 places.
std::optional<double> calculate_sortino_ratio(std::span<const double> returns, double risk_free_rate = 0.0,
                                              int periods_per_year = 252);

// One pass with a running peak (an equal later high does not move it); the
// largest fall in amount wins, the earliest among equal falls. Fewer than 2
// values: zeros with the single value (or 0.0) as peak and trough at index 0.
DrawdownSummary calculate_max_drawdown(std::span<const double> portfolio_values);

// Annualised volatility: sample standard deviation * periods_per_year^0.5,
// rounded to 4 places, a fraction (0.2245 is 22.45 % a year); 0.0 for equal
// returns. Absent for fewer than 2 returns; a negative periods_per_year is a
// TypeError.
std::optional<double> calculate_volatility(std::span<const double> returns, int periods_per_year = 252);

// Period returns (value - prev) / prev for each step whose previous value is
// above 0; a step after a value of 0 or less adds nothing (so the result may
// be shorter than n - 1 and no longer aligned with the steps). Empty for
// fewer than 2 values.
std::vector<double> calculate_returns(std::span<const double> portfolio_values);

// Compound annual growth rate in percent, every year 365 days:
// ((final_value / initial_value)^(365.0 / days) - 1) * 100, rounded to 2
// places. Absent when initial_value, final_value or days is 0 or less. A power
// beyond the range of a double is an OverflowError.
std::optional<double> calculate_cagr(double initial_value, double final_value, std::int64_t days);

}  // namespace norvik::trader_core::utils::risk
