/*
 * Turns a table of bars into a copy with level columns and a signal of 1, -1 or 0 per row, for two
 * rules that bet on a return to a rolling average. A template is built from typed fields or from a
 * parameter map, which is first read into those fields. Signal generation settles the close
 * column, checks the window length, computes rolling statistics and then decides each row by
 * itself, carrying no position from row to row. Results are gathered in local vectors and attached
 * to the table at the end, so the template's fields are only read.
 */
#include "norvik/trader_core/strategies/reversal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "norvik/core/series.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::strategies::reversal {

namespace {

namespace series = core::series;
using base::check_window;
using base::ReprBuilder;
using base::saturating_add;
using core::Column;
using core::ParamMap;
using core::Table;

// A key absent from the map keeps the struct's own default, so defaults are stated in one place.
// The unknown-key check takes no list of names and therefore comes after the reads.
BollingerReversalParams read_bollinger(const ParamMap& p) {
    BollingerReversalParams out;
    out.period = p.integer_or("period", out.period);
    out.std_dev = p.real_or("std_dev", out.std_dev);
    out.symbol = p.optional_text_or("symbol", out.symbol);
    p.reject_unknown();
    return out;
}

VWAPReversionParams read_vwap(const ParamMap& p) {
    VWAPReversionParams out;
    out.lookback = p.integer_or("lookback", out.lookback);
    out.threshold_pct = p.real_or("threshold_pct", out.threshold_pct);
    out.symbol = p.optional_text_or("symbol", out.symbol);
    p.reject_unknown();
    return out;
}

}  // namespace

// ---- BollingerReversalStrategy -----------------------------------------------------

BollingerReversalStrategy::BollingerReversalStrategy(const Params& params) : BollingerReversalParams(params) {
    // The saturating sum keeps a huge period from overflowing, and the floor of 2 covers negative
    // ones: 20 gives 22, while -5 gives -3 and then 2.
    min_history_bars = std::max<std::int64_t>(saturating_add(period, 2), 2);
}

// Delegates to the typed constructor, so both ways of building derive min_history_bars by the same
// rule.
BollingerReversalStrategy::BollingerReversalStrategy(const ParamMap& params)
    : BollingerReversalStrategy(read_bollinger(params)) {}

Table BollingerReversalStrategy::_ensure_close(const Table& df) {
    return base::ensure_close(df, "DataFrame must have 'close' or 'price' column");
}

Table BollingerReversalStrategy::generate_signals(const Table& historical_data) {
    Table df = _ensure_close(historical_data);
    // Construction accepts any period, so the check belongs here, ahead of the rolling calls that
    // use it.
    check_window("period", period);
    const Column close_col = base::real_column(df, "close");
    const auto close = close_col.reals();
    const std::size_t n = close.size();
    std::vector<double> ma = series::rolling_mean(close, period);
    std::vector<double> sd = series::rolling_std(close, period);
    std::vector<double> upper = series::result_reals(n, 0.0);
    std::vector<double> lower = series::result_reals(n, 0.0);
    std::vector<std::int64_t> signal(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // With a mean of 100, a deviation of 1.5 and std_dev 2, the bands are 103 and 97, and a
        // close of exactly 97 buys. A missing deviation makes both bands NaN; comparisons with NaN
        // are false, so the row holds.
        upper[i] = ma[i] + std_dev * sd[i];
        lower[i] = ma[i] - std_dev * sd[i];
        std::int64_t s = 0;
        if (close[i] <= lower[i]) s = 1;
        // Tested after the buy so that it overwrites it: with a deviation of 0 both bands equal
        // the mean, and a close equal to it gives -1.
        if (close[i] >= upper[i]) s = -1;
        if (std::isnan(ma[i])) s = 0;
        signal[i] = s;
    }
    // The vectors are moved from here on, so nothing below may read them.
    df.set_column("ma", Column::reals(std::move(ma)));
    df.set_column("std", Column::reals(std::move(sd)));
    df.set_column("upper", Column::reals(std::move(upper)));
    df.set_column("lower", Column::reals(std::move(lower)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

void BollingerReversalStrategy::mark_window_partings(base::WindowRoad& road) const {
    // With a period of 20, a window of 20 rows still holds all that its last row reads; one of 19
    // does not.
    base::ask_when_reading_past_window(road, period, 0);
}

std::string BollingerReversalStrategy::class_name() const { return "BollingerReversalStrategy"; }

std::string BollingerReversalStrategy::repr() const {
    return ReprBuilder(class_name()).field("period", period).field("std_dev", std_dev).field("symbol", symbol).str();
}

// ---- VWAPReversionStrategy ----------------------------------------------------------

VWAPReversionStrategy::VWAPReversionStrategy(const Params& params) : VWAPReversionParams(params) {
    min_history_bars = std::max<std::int64_t>(saturating_add(lookback, 2), 2);
}

VWAPReversionStrategy::VWAPReversionStrategy(const ParamMap& params) : VWAPReversionStrategy(read_vwap(params)) {}

Table VWAPReversionStrategy::generate_signals(const Table& historical_data) {
    // Both columns are tested up front so that lacking either gives the same error, before any
    // table is derived.
    const bool has_close = historical_data.has_column("close") || historical_data.has_column("price");
    if (!has_close || !historical_data.has_column("volume")) {
        throw ValueError("DataFrame must include 'close' and 'volume'");
    }
    Table df = base::ensure_close(historical_data, "DataFrame must include 'close' and 'volume'");
    check_window("lookback", lookback);
    const Column close_col = base::real_column(df, "close");
    const Column volume_col = base::real_column(df, "volume");
    const auto price = close_col.reals();
    const auto raw_volume = volume_col.reals();
    const std::size_t n = price.size();

    std::vector<double> volume = series::result_reals(n, 0.0);
    std::vector<double> pv = series::result_reals(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // A negative volume would subtract from both sums, so it weighs nothing. A NaN volume
        // fails the test and stays NaN, as does its product.
        volume[i] = raw_volume[i] < 0 ? 0.0 : raw_volume[i];
        pv[i] = price[i] * volume[i];
    }
    // Holds the sum of price times volume until the loop below divides it in place. Both sums must
    // span the same rows: prices 10 and 20 with volumes 1 and 3 give 70 / 4 = 17.5.
    std::vector<double> vwap = series::rolling_sum(pv, lookback);
    const std::vector<double> sum_volume = series::rolling_sum(volume, lookback);
    std::vector<std::int64_t> signal(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // A window whose volumes are all 0 gives 0 / 0, which is NaN, and the row ends as a hold.
        vwap[i] /= sum_volume[i];
        // In percent, the unit of threshold_pct: a price of 99 against 100 is -1, which buys at
        // the default 0.8, while 99.5 is -0.5 and holds.
        const double distance = (price[i] - vwap[i]) / vwap[i] * 100.0;
        std::int64_t s = 0;
        if (distance <= -threshold_pct) s = 1;
        if (distance >= threshold_pct) s = -1;
        if (std::isnan(vwap[i])) s = 0;
        signal[i] = s;
    }
    df.set_column("vwap", Column::reals(std::move(vwap)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

void VWAPReversionStrategy::mark_window_partings(base::WindowRoad& road) const {
    base::ask_when_reading_past_window(road, lookback, 0);
}

std::string VWAPReversionStrategy::class_name() const { return "VWAPReversionStrategy"; }

std::string VWAPReversionStrategy::repr() const {
    return ReprBuilder(class_name())
        .field("lookback", lookback)
        .field("threshold_pct", threshold_pct)
        .field("symbol", symbol)
        .str();
}

// ---- Exports ---------------------------------------------------------------------------

const ExportTable& exports() {
    // Never destroyed, as every process-wide object of the library's.
    static const auto* const table = new ExportTable(
        "norvik.trader_core.strategies.reversal",
        {
            make_strategy_class<BollingerReversalStrategy>("BollingerReversalStrategy"),
            make_strategy_class<VWAPReversionStrategy>("VWAPReversionStrategy"),
        });
    // Initialisation of the local static runs once, even when first calls coincide, so every
    // caller gets the same table.
    return *table;
}

}  // namespace norvik::trader_core::strategies::reversal
