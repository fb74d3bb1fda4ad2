#pragma once
// Column operations over plain arrays of reals (NaN is the missing value) and
// over Table columns: rolling windows, exponential means, shifts and changes,
// cumulative sums, row-wise maxima, clipping, grouping by date, ISO text read
// as UTC instants and calendar resampling of bars.
//
// Every operation is linear in the rows (rolling_apply calls its callback once
// per window) and causal unless it says otherwise: the output of row i depends
// only on rows 0..i, so appending rows never changes earlier outputs, bit for
// bit. Inputs are never modified; each call returns new values.
//
// Rolling windows: the window of row i holds rows i-window+1..i. A value
// exists only when all `window` values are present, so the first window-1
// rows and every row whose window holds a NaN are NaN. A window below 0 is a
// ValueError "window must be an integer 0 or greater"; a window of 0 gives NaN
// everywhere. Min and max are always one of the window's values.
//
// Window sums, means and variances are functions of the window's values alone:
// a row's value is the same, bit for bit, whatever row the series starts at
// and whether it was computed over a long range or a short one. They come
// from the window's exact sum, rounded once:
//   - values on the paisa grid (each the nearest double to a whole number of
//     hundredths, |x| up to about 1.1e10: prices read from text with up to
//     two decimals, whole volumes) are summed as integers of hundredths while
//     the window holds only such values (and is at most 2^22 rows); the sum
//     and mean are then the decimal quotient correctly rounded, so a close on
//     the grid equals its window mean exactly when window * close equals the
//     window's sum in paisa, and lies on the same side of it as that integer
//     comparison says (for every grid value when the window is at most 4,000
//     rows; beyond that, for values below 4.5e13 / window);
//   - other windows use the exact sum of the doubles themselves: the sum and
//     the mean are correctly rounded from it, ties to even, subnormal results
//     included. Non-finite values decide a window on their own, as IEEE
//     addition would (NaN, or infinities of both signs, give NaN).
// How a window is summed (as integers of hundredths, as an exact pair of
// doubles, or digit by digit when its values lie too far apart in size) is
// decided by its own values alone, never by values that have left it, and
// never shows in its result.
// A window of equal values has a mean equal to the value and a variance of
// exactly 0. Variances on the grid are correctly rounded from exact integer
// sums. Off the grid they are computed from the exact sums in double-double
// arithmetic (a function of the window), and are not always correctly
// rounded: for windows of fewer than 2^26 rows whose nonzero values lie
// within [2^-400, 2^400] in magnitude, the error is at most
// 3 * 2^-53 * V + 2^-101 * Q / (window - 1), V being the exact variance and Q
// the exact sum of squares. The first term is under 3 units in the last place
// (measured over walks and returns: a quarter to a third of the rows 1 ulp
// off the correctly rounded variance, a few in a thousand 2 ulps). The second
// is the squares' sum cancelling: it passes an ulp only where the window's
// mean is more than about 10^7 of its standard deviations (relative error
// about 2^-101 * (mean / deviation)^2: windows of 20 prices near 1e6 moving
// by 1e-3 are off by tens of ulps typically, by up to a relative 2e-13).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/table.hpp"

namespace norvik::core::series {

// ---- Result buffers --------------------------------------------------------------

// `n` copies of `value`, in a vector meant to become a column. A block of
// 2 MiB or more is offered to the kernel for huge pages before its first
// write, as the table's own large buffers are: a result of a million rows
// then costs a few page faults instead of one per 4 KiB page on every call
// (glibc hands freed blocks of that size back to the kernel). Only the
// memory's backing changes, never the allocator's settings. Every operation
// here makes its results this way; callers that build result columns of
// their own (strategies) should too.
std::vector<double> result_reals(std::size_t n, double value);
std::vector<std::int64_t> result_ints(std::size_t n, std::int64_t value);

// ---- Rolling windows -----------------------------------------------------------

std::vector<double> rolling_sum(std::span<const double> x, std::int64_t window);
std::vector<double> rolling_mean(std::span<const double> x, std::int64_t window);
std::vector<double> rolling_min(std::span<const double> x, std::int64_t window);
std::vector<double> rolling_max(std::span<const double> x, std::int64_t window);
// Sample variance and standard deviation (divisor window - 1): NaN for a
// window of 1, and NaN for a window holding an infinity.
std::vector<double> rolling_var(std::span<const double> x, std::int64_t window);
std::vector<double> rolling_std(std::span<const double> x, std::int64_t window);

// ValueError unless window >= 0.
void check_window(std::int64_t window);

// f(window values as a plain array) -> double, called once per complete window
// without NaN, oldest value first; other rows are NaN.
template <class F>
std::vector<double> rolling_apply(std::span<const double> x, std::int64_t window, F&& f) {
    check_window(window);
    const std::size_t n = x.size();
    std::vector<double> out = result_reals(n, std::numeric_limits<double>::quiet_NaN());
    if (window == 0) return out;
    const auto w = static_cast<std::size_t>(window);
    std::size_t present_run = 0;  // rows since the last NaN
    for (std::size_t i = 0; i < n; ++i) {
        present_run = std::isnan(x[i]) ? 0 : present_run + 1;
        if (present_run >= w) out[i] = f(x.subspan(i + 1 - w, w));
    }
    return out;
}

// The mean of one window of values: what rolling_mean(window, window.size())
// gives at its last row, bit for bit (the same exact sum, rounded once by the
// same rule), without a result buffer; NaN for an empty window. For callers
// that need the means of a few windows only (a strategy answering at the
// newest bar).
double window_mean(std::span<const double> window);
// The means of the last two windows of `window` values of x (which holds at
// least window + 1 values; ValueError otherwise): {window_mean of the one
// ending at the row before the last, window_mean of the one ending at the
// last row}, with the grid test made once for the values they share.
std::pair<double, double> last_two_window_means(std::span<const double> x, std::size_t window);

// ---- Exponential means -----------------------------------------------------------
// Recursive form without bias correction, weight alpha: NaN before the first
// present value, which seeds the mean; each later present x gives
// (1 - alpha) * m + alpha * x (m unchanged when x equals it, so a constant
// series keeps its value exactly); a NaN row repeats the previous mean, and
// the first present x after k NaN rows gives (w * m + alpha * x) / (w + alpha)
// with w = (1 - alpha)^(k + 1). No minimum number of rows.

// ValueError "alpha must satisfy: 0 < alpha <= 1".
std::vector<double> ewm_mean(std::span<const double> x, double alpha);
// alpha = 2 / (span + 1); ValueError "span must satisfy: span >= 1".
// The MACD template's answers over the live window are proven from these
// means' rounding, and its window answers are computed by EwmStep bit for
// bit like them: see the derivation at the head of
// trader_core/strategies/momentum_window_road.cpp before changing a step.
std::vector<double> ewm_mean_span(std::span<const double> x, double span);
// ewm_mean_span's alpha: 2 / (span + 1).
inline double ewm_alpha_of_span(double span) noexcept { return 2.0 / (span + 1.0); }

// The mean ewm_mean computes, one value at a time: push(x) takes the next
// value and returns the mean at it (NaN before the first present value).
// ewm_mean runs exactly this step, so a caller that pushes the values of a
// span gets ewm_mean's values over that span bit for bit, without a column.
// alpha is taken as given (ewm_mean's checks are the caller's).
class EwmStep {
public:
    explicit EwmStep(double alpha) noexcept : alpha_(alpha), beta_(1.0 - alpha) {}

    double push(double v) noexcept {
        if (!seeded_) [[unlikely]] {
            if (v == v) {
                m_ = v;
                seeded_ = true;
            }
            return m_;
        }
        if (v != v) [[unlikely]] {
            gap_ *= beta_;  // beta to the number of missing values since the last present one
        } else if (gap_ != 1.0) [[unlikely]] {
            const double wt = gap_ * beta_;
            if (v != m_) m_ = (wt * m_ + alpha_ * v) / (wt + alpha_);
            gap_ = 1.0;
        } else {
            const double next = beta_ * m_ + alpha_ * v;
            m_ = v == m_ ? m_ : next;
        }
        return m_;
    }
    // The mean after the last value pushed (NaN before the first present one).
    double mean() const noexcept { return m_; }

private:
    double alpha_, beta_;
    double m_ = std::numeric_limits<double>::quiet_NaN();
    double gap_ = 1.0;
    bool seeded_ = false;
};
// alpha = 1 / period; ZeroDivisionError "division by zero" for 0, else
// alpha's ValueError when outside (0, 1].
std::vector<double> ewm_mean_smoothing(std::span<const double> x, double period);

// ---- Shifts and changes ------------------------------------------------------------
// Row i reads row i - periods (a negative `periods` reads later rows, and is
// then not causal); rows with no such row are NaN.

std::vector<double> shift(std::span<const double> x, std::int64_t periods = 1);
// x[i] - x[i - periods].
std::vector<double> diff(std::span<const double> x, std::int64_t periods = 1);
// x[i] / x[i - periods] - 1, missing values not filled (a NaN on either side
// gives NaN; a zero base gives an infinity or NaN as IEEE division does).
std::vector<double> pct_change(std::span<const double> x, std::int64_t periods = 1);

// ---- Cumulative sums and row-wise operations ---------------------------------------

enum class MissingInSum {
    skip,    // a NaN row is NaN; the sum goes on past it
    poison,  // from the first NaN on, every row is NaN
};

std::vector<double> cumsum(std::span<const double> x, MissingInSum missing = MissingInSum::skip);
// The same within groups: row i continues the sum of the earlier rows with the
// same group code (groups need not be contiguous). A negative code is no group:
// that row is NaN. ValueError when the lengths differ.
std::vector<double> cumsum_by_group(std::span<const double> x, std::span<const std::int64_t> groups,
                                    MissingInSum missing = MissingInSum::skip);

// The largest present value of each row across the arrays, NaN when all are
// missing. ValueError when the lengths differ.
std::vector<double> row_max(std::initializer_list<std::span<const double>> columns);
std::vector<double> row_max(std::span<const std::span<const double>> columns);

// Each value limited to [lower, upper] (an absent bound does not limit); NaN
// stays NaN.
std::vector<double> clip(std::span<const double> x, std::optional<double> lower, std::optional<double> upper);

// ---- Dates -------------------------------------------------------------------------

// Rows grouped by the calendar date of a datetime column's values as they
// stand (the wall-clock date in each value's own zone; naive values as they
// are; nothing converted).
struct DateGroups {
    std::vector<Date> dates;                     // distinct dates, ascending
    std::vector<std::int64_t> codes;             // per row: index into dates, -1 when missing
    std::vector<std::vector<std::size_t>> rows;  // per date: its row positions, in table order
};

// TypeError unless `datetimes` is a datetime column.
DateGroups group_by_date(const Column& datetimes);

enum class TextForm {
    iso,      // DateTime::parse_iso: YYYY-MM-DD, or a date-time with or without offset
    lenient,  // parse_lenient: the forms users' files contain
};
enum class OnBadValue {
    raise,    // ValueError "Invalid isoformat string: '{text}'"
    missing,  // the row becomes missing
};

// Aware UTC date-times (zone hint UTC) from a text column: text with an offset
// is converted to UTC, text without one is taken as UTC (a date alone is its
// midnight UTC). A datetime column is converted value by value in the same
// way (naive values taken as UTC). Missing stays missing. TypeError for other
// kinds.
Column parse_utc(const Column& values, TextForm form = TextForm::iso, OnBadValue on_bad = OnBadValue::raise);

// ---- Calendar resampling ------------------------------------------------------------

enum class CalendarRule {
    week_ending_sunday,  // weeks ending on Sunday, labelled by the Sunday
    month_start,         // calendar months, labelled by their first day
    year_start,          // calendar years, labelled by 1 January
};

// Bars of one symbol into calendar periods. `bars` has a time column
// (`time_column`: ISO text as parse_utc reads it, or date-times) and `open`,
// `high`, `low`, `close` (anything to_real takes) and `volume` (int64,
// nullable int64 or real).
//
// Rows are taken in order of their UTC instant (stable; rows with a missing
// time are left out). Each row belongs to the period of the wall-clock date it
// carries in its own offset (a daily bar of 2025-12-01 stamped at local
// midnight +05:00 belongs to December, although its instant is still in
// November in UTC). Per period: the first present open, the largest high, the
// smallest low, the last present close, the sum of the present volumes (0
// when none). Periods without a present open are dropped (so no empty period
// is ever made).
//
// Result: `time_column` holding the period label as text
// "YYYY-MM-DD 00:00:00+00:00", then `open`, `high`, `low`, `close` (real) and
// `volume` (the input's kind; never missing), periods ascending, labels 0, 1,
// ... KeyError for a missing column; ValueError for unreadable time text.
Table resample_ohlcv(const Table& bars, CalendarRule rule, std::string_view time_column = "datetime");

// The label date of the period holding `date`.
Date period_label(Date date, CalendarRule rule);

}  // namespace norvik::core::series
