/*
 * Computes performance figures from portfolio values or from the period returns that
 * calculate_returns derives from them. The ratios and the volatility share one path: an exact
 * mean, a sample deviation about it, annualising, and rounding as the last step. Drawdown and
 * growth rate work on portfolio values directly. Nothing is kept between calls, and the size
 * checks at the top of the public functions are what allow the helpers to divide without checking.
 */
#include "norvik/trader_core/utils/risk.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "norvik/core/exact_sum.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::utils::risk {
namespace {

// An exact sum of doubles (core::ExactSum) with the terms that are not
// finite summed apart, since any of them decides the result on its own.
class Total {
public:
    void add(double x) {
        if (std::isfinite(x)) {
            finite_.add(x);
        } else {
            // Ordinary addition gives the right outcome here: infinities of one sign stay
            // infinite, opposite ones give NaN, and a NaN persists.
            special_ += x;
            has_special_ = true;
        }
    }

    // The sum divided by `count`, rounded once to the nearest double (ties to
    // even).
    double divided_by(std::uint64_t count) {
        if (has_special_) {
            return special_ / static_cast<double>(count);
        }
        return finite_.quotient(count);
    }

private:
    core::ExactSum finite_;
    double special_ = 0.0;
    bool has_special_ = false;
};

// Needs at least one value; the callers here pass two or more.
double mean_of(std::span<const double> values) {
    Total sum;
    for (double v : values) {
        sum.add(v);
    }
    return sum.divided_by(values.size());
}

// Sample standard deviation (divisor n - 1) about `mean`; n >= 2. The squares
// of the deviations are summed exactly (each square split into two doubles).
double sample_std(std::span<const double> values, double mean) {
    Total squares;
    for (double v : values) {
        const double deviation = v - mean;
        const double square = deviation * deviation;
        squares.add(square);
        if (std::isfinite(square)) {
            // The fused operation yields the rounding error of the square, so both terms together
            // stand for the exact square unless it underflows. For an infinite square this term
            // would be minus infinity or NaN and spoil the sum, hence the check.
            squares.add(std::fma(deviation, deviation, -square));
        }
    }
    // For 0.01 and 0.03 about 0.02 the squares add up to 0.0002; divided by 1, the root is about
    // 0.01414.
    return std::sqrt(squares.divided_by(values.size() - 1));
}

// periods_per_year^0.5; a negative count has no real root.
double annualising_factor(int periods_per_year) {
    if (periods_per_year < 0) {
        throw TypeError("periods_per_year must not be negative: " + std::to_string(periods_per_year) +
                        " has no real square root");
    }
    // 252 gives about 15.87. Zero is accepted and gives 0, which the two ratios then treat as no
    // result.
    return std::pow(static_cast<double>(periods_per_year), 0.5);
}

}  // namespace

std::optional<double> calculate_sharpe_ratio(std::span<const double> returns, double risk_free_rate,
                                             int periods_per_year) {
    if (returns.size() < 2) {
        return std::nullopt;
    }
    const double avg_return = mean_of(returns);
    const double std_return = sample_std(returns, avg_return);
    // An exact comparison is enough because equal returns give a deviation of exactly 0.
    if (std_return == 0.0) {
        return std::nullopt;
    }
    // Returns 0.01 and 0.03 over 252 periods give 5.04 / 0.2245, so 22.4499 at a rate of 0.
    const double annual_return = avg_return * periods_per_year;
    const double annual_std = std_return * annualising_factor(periods_per_year);
    if (annual_std <= 0.0) {
        return std::nullopt;
    }
    return core::round_half_even((annual_return - risk_free_rate) / annual_std, 4);
}

std::optional<double> calculate_sortino_ratio(std::span<const double> returns, double risk_free_rate,
                                              int periods_per_year) {
    if (returns.size() < 2) {
        return std::nullopt;
    }
    std::vector<double> downside_returns;
    for (double r : returns) {
        // A NaN fails this test and stays out of the downside set, but it still reaches the mean
        // of all returns and makes the result NaN.
        if (r < risk_free_rate) {
            downside_returns.push_back(r);
        }
    }
    if (downside_returns.size() < 2) {
        return std::nullopt;
    }
    const double avg_return = mean_of(returns);
    const double downside_std = sample_std(downside_returns, mean_of(downside_returns));
    // Two or more equal losses, such as -0.01 twice, end here: the spread among the losses is
    // measured, not their size.
    if (downside_std == 0.0) {
        return std::nullopt;
    }
    const double annual_return = avg_return * periods_per_year;
    const double annual_downside_std = downside_std * annualising_factor(periods_per_year);
    if (annual_downside_std <= 0.0) {
        return std::nullopt;
    }
    return core::round_half_even((annual_return - risk_free_rate) / annual_downside_std, 4);
}

DrawdownSummary calculate_max_drawdown(std::span<const double> portfolio_values) {
    if (portfolio_values.size() < 2) {
        const double v = portfolio_values.empty() ? 0.0 : portfolio_values.front();
        return DrawdownSummary{.peak_value = v, .trough_value = v};
    }
    double running_peak = portfolio_values.front();
    std::int64_t running_peak_index = 0;
    // A series that never falls keeps this starting state, so 100, 110 reports 100 as both peak
    // and trough.
    DrawdownSummary worst{.peak_value = running_peak, .trough_value = running_peak};
    for (std::size_t i = 0; i < portfolio_values.size(); ++i) {
        const double v = portfolio_values[i];
        const auto index = static_cast<std::int64_t>(i);
        if (v > running_peak) {
            running_peak = v;
            running_peak_index = index;
        }
        const double drawdown = running_peak - v;
        // For 100, 120, 90, 130, 105 the fall of 30 from index 1 to 2 is kept with 25 percent; the
        // later fall of 25 does not replace it.
        if (drawdown > worst.max_drawdown) {
            worst.max_drawdown = drawdown;
            worst.max_drawdown_pct = running_peak > 0.0 ? drawdown / running_peak * 100 : 0.0;
            worst.trough_value = v;
            worst.trough_index = index;
            worst.peak_value = running_peak;
            worst.peak_index = running_peak_index;
        }
    }
    worst.max_drawdown_pct = core::round_half_even(worst.max_drawdown_pct, 2);
    return worst;
}

std::optional<double> calculate_volatility(std::span<const double> returns, int periods_per_year) {
    if (returns.size() < 2) {
        return std::nullopt;
    }
    const double deviation = sample_std(returns, mean_of(returns));
    // No test for a zero deviation is needed, as nothing is divided by it.
    return core::round_half_even(deviation * annualising_factor(periods_per_year), 4);
}

std::vector<double> calculate_returns(std::span<const double> portfolio_values) {
    std::vector<double> returns;
    if (portfolio_values.size() < 2) {
        return returns;
    }
    returns.reserve(portfolio_values.size() - 1);
    for (std::size_t i = 1; i < portfolio_values.size(); ++i) {
        const double prev = portfolio_values[i - 1];
        // Values 100, 110, 0, 50 give 0.1 and -1.0; the step from 0 to 50 has no base to divide
        // by.
        if (prev > 0.0) {
            returns.push_back((portfolio_values[i] - prev) / prev);
        }
    }
    return returns;
}

std::optional<double> calculate_cagr(double initial_value, double final_value, std::int64_t days) {
    if (initial_value <= 0.0 || final_value <= 0.0 || days <= 0) {
        return std::nullopt;
    }
    const double growth = final_value / initial_value;
    // Growth from 100 to 121 in 730 days is 1.21^0.5 = 1.1, so 10 percent a year.
    const double power = std::pow(growth, 365.0 / static_cast<double>(days));
    // A tenfold gain in one day means 10^365, beyond a double, and throws. A growth factor that is
    // already infinite passes through as infinity.
    if (std::isinf(power) && std::isfinite(growth)) {
        throw OverflowError("Numerical result out of range");
    }
    return core::round_half_even((power - 1.0) * 100.0, 2);
}

}  // namespace norvik::trader_core::utils::risk
