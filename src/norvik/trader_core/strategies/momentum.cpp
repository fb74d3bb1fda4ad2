// Moving-average, RSI and OBV templates, and the module's export table. The
// range oscillators and the ATR breakout are in momentum_oscillators.cpp.
#include "norvik/trader_core/strategies/momentum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "norvik/core/series.hpp"
#include "norvik/trader_core/strategies/momentum_detail.hpp"
#include "norvik/trader_core/strategies/momentum_window_road.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::strategies::momentum {

namespace {

namespace series = core::series;
using base::check_window;
using base::ReprBuilder;
using base::saturating_add;
using core::Column;
using core::ParamMap;
using core::Table;

using detail::kNaN;

constexpr const char* kCloseOrPrice = "DataFrame must have 'close' or 'price' column";

// The crossing-state rule: the state of a row is 1 where fast > slow, -1
// where fast < slow, 0 otherwise (equal, or either missing); a row signals its
// state when that differs from the previous row's, the first row never.
std::vector<std::int64_t> crossing_state(std::span<const double> fast, std::span<const double> slow) {
    const std::size_t n = fast.size();
    std::vector<std::int64_t> out = series::result_ints(n, 0);
    if (n == 0) return out;
    auto state = [&](std::size_t i) -> std::int64_t {
        return static_cast<std::int64_t>(fast[i] > slow[i]) - static_cast<std::int64_t>(fast[i] < slow[i]);
    };
    std::int64_t prev = state(0);
    out[0] = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t s = state(i);
        out[i] = s != prev ? s : 0;
        prev = s;
    }
    return out;
}

SMAMomentumParams read_sma(const ParamMap& p) {
    SMAMomentumParams out;
    out.ma_period = p.integer_or("ma_period", out.ma_period);
    out.symbol = p.optional_text_or("symbol", out.symbol);
    p.reject_unknown();
    return out;
}

DualSMAMomentumParams read_dual(const ParamMap& p) {
    DualSMAMomentumParams out;
    out.fast_period = p.integer_or("fast_period", out.fast_period);
    out.slow_period = p.integer_or("slow_period", out.slow_period);
    out.symbol = p.optional_text_or("symbol", out.symbol);
    p.reject_unknown();
    return out;
}

RSIMomentumParams read_rsi(const ParamMap& p) {
    RSIMomentumParams out;
    out.period = p.integer_or("period", out.period);
    out.lower_threshold = p.real_or("lower_threshold", out.lower_threshold);
    out.upper_threshold = p.real_or("upper_threshold", out.upper_threshold);
    p.reject_unknown();
    return out;
}

MACDCrossoverParams read_macd(const ParamMap& p) {
    MACDCrossoverParams out;
    out.fast_period = p.integer_or("fast_period", out.fast_period);
    out.slow_period = p.integer_or("slow_period", out.slow_period);
    out.signal_period = p.integer_or("signal_period", out.signal_period);
    p.reject_unknown();
    return out;
}

OBVMomentumParams read_obv(const ParamMap& p) {
    OBVMomentumParams out;
    out.period = p.integer_or("period", out.period);
    p.reject_unknown();
    return out;
}

void check_fast_below_slow(std::int64_t fast, std::int64_t slow) {
    if (fast >= slow) throw ValueError("fast_period must be < slow_period");
}

// The column the templates compute on: `close`, else `price`; ValueError
// `message` without either (as _ensure_close).
const Column& close_or_price(const Table& df, std::string_view message = kCloseOrPrice) {
    if (const auto at = df.find_column("close")) return df.column_at(*at);
    if (const auto at = df.find_column("price")) return df.column_at(*at);
    throw ValueError(std::string(message));
}

BaseStrategy::Answer answer_of_signal(std::int8_t signal) {
    using Answer = BaseStrategy::Answer;
    return signal == 1 ? Answer::buy : signal == -1 ? Answer::sell : Answer::hold;
}

constexpr std::string_view kRsiNoClose = "DataFrame must include 'close' column for RSI strategy";
constexpr std::string_view kMacdNoClose = "DataFrame must include 'close' column for MACD strategy";

// The last `rows` values of `values` (all of them when there are fewer).
std::span<const double> last_rows(std::span<const double> values, std::int64_t rows) {
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(rows, 0));
    return keep >= values.size() ? values : values.last(keep);
}

// The answer for the crossing signal of the last row of `fast` over `slow`
// (spans of equal length ending at the table's last row).
std::string last_crossing_answer(std::span<const double> fast, std::span<const double> slow) {
    const std::vector<std::int64_t> signal = crossing_state(fast, slow);
    const std::int64_t last = signal.empty() ? 0 : signal.back();
    return last == 1 ? "BUY" : last == -1 ? "SELL" : "HOLD";
}

// The crossing signal of the last row of `close` over its `period`-row mean
// (period at least 1), as crossing_state gives it on the whole column: only
// the last two rows' states are needed, and each mean is a function of its
// own window (series::window_mean), so neither a column of means nor one of
// states is built.
BaseStrategy::Answer last_close_crossing(std::span<const double> close, std::int64_t period) {
    const std::size_t n = close.size();
    if (n < 2) return BaseStrategy::Answer::hold;  // the first row never signals
    const auto w = static_cast<std::size_t>(period);
    // Each mean is missing until its window is complete.
    const auto [previous_mean, last_mean] =
        n > w    ? series::last_two_window_means(close, w)
        : n == w ? std::pair{kNaN, series::window_mean(close)}
                 : std::pair{kNaN, kNaN};
    const auto state = [](double value, double mean) {
        return static_cast<int>(value > mean) - static_cast<int>(value < mean);
    };
    const int last = state(close[n - 1], last_mean);
    if (last == 0 || last == state(close[n - 2], previous_mean)) return BaseStrategy::Answer::hold;
    return last == 1 ? BaseStrategy::Answer::buy : BaseStrategy::Answer::sell;
}

}  // namespace

// ---- SMAMomentumStrategy -------------------------------------------------------------

SMAMomentumStrategy::SMAMomentumStrategy(const Params& params) : SMAMomentumParams(params) {
    min_history_bars = std::max<std::int64_t>(saturating_add(ma_period, 2), 2);
}

SMAMomentumStrategy::SMAMomentumStrategy(const ParamMap& params) : SMAMomentumStrategy(read_sma(params)) {}

Table SMAMomentumStrategy::_ensure_close(const Table& df) { return base::ensure_close(df, kCloseOrPrice); }

Table SMAMomentumStrategy::generate_signals(const Table& historical_data) {
    Table df = _ensure_close(historical_data);
    check_window("ma_period", ma_period);
    const Column close = base::real_column(df, "close");
    std::vector<double> ma = series::rolling_mean(close.reals(), ma_period);
    std::vector<std::int64_t> signal = crossing_state(close.reals(), ma);
    df.drop_columns_if_present({"signal_change"});
    df.set_column("ma", Column::reals(std::move(ma)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

// Only the last two rows' means are needed: each is a function of its own
// window, so the last ma_period + 1 closes give exactly the values the whole
// table gives there. A close that is not held as reals takes the whole-table
// road, whose conversion (and its failures) covers every row.
std::string SMAMomentumStrategy::generate_signal(const std::string& symbol, const Table& historical_data) {
    if (historical_data.num_rows() == 0) return "HOLD";
    const Column& close = close_or_price(historical_data);
    check_window("ma_period", ma_period);
    if (close.kind() != core::ColumnKind::real || !answers_from_last_window())
        return BaseStrategy::generate_signal(symbol, historical_data);
    return answer_text(last_close_crossing(close.reals(), ma_period));
}

// As generate_signal, without the text (on_data asks this at every bar).
BaseStrategy::Answer SMAMomentumStrategy::answer(const std::string& symbol, const Table& historical_data) {
    if (historical_data.num_rows() == 0) return Answer::hold;
    const Column& close = close_or_price(historical_data);
    check_window("ma_period", ma_period);
    if (close.kind() != core::ColumnKind::real || !answers_from_last_window())
        return BaseStrategy::answer(symbol, historical_data);
    return last_close_crossing(close.reals(), ma_period);
}

// A derived class may have signals of its own: only the template itself (or
// a class that says so) answers from the last window.
bool SMAMomentumStrategy::answers_from_last_window() const { return is_template_itself(); }

// A crossing compares the row's state with the previous row's: one row more
// than the mean's window.
void SMAMomentumStrategy::mark_window_partings(base::WindowRoad& road) const {
    base::ask_when_reading_past_window(road, ma_period, 1);
}

std::string SMAMomentumStrategy::class_name() const { return "SMAMomentumStrategy"; }

std::string SMAMomentumStrategy::repr() const {
    return ReprBuilder(class_name()).field("ma_period", ma_period).field("symbol", symbol).str();
}

// ---- DualSMAMomentumStrategy --------------------------------------------------------

DualSMAMomentumStrategy::DualSMAMomentumStrategy(const Params& params) : DualSMAMomentumParams(params) {
    check_fast_below_slow(fast_period, slow_period);
    min_history_bars = saturating_add(slow_period, 2);
}

DualSMAMomentumStrategy::DualSMAMomentumStrategy(const ParamMap& params)
    : DualSMAMomentumStrategy(read_dual(params)) {}

Table DualSMAMomentumStrategy::_ensure_close(const Table& df) { return base::ensure_close(df, kCloseOrPrice); }

Table DualSMAMomentumStrategy::generate_signals(const Table& historical_data) {
    Table df = _ensure_close(historical_data);
    check_window("fast_period", fast_period);
    check_window("slow_period", slow_period);
    const Column close = base::real_column(df, "close");
    std::vector<double> fast = series::rolling_mean(close.reals(), fast_period);
    std::vector<double> slow = series::rolling_mean(close.reals(), slow_period);
    std::vector<std::int64_t> signal = crossing_state(fast, slow);
    df.drop_columns_if_present({"signal_change"});
    df.set_column("fast_ma", Column::reals(std::move(fast)));
    df.set_column("slow_ma", Column::reals(std::move(slow)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

// As SMAMomentumStrategy::generate_signal: the last two rows' means come from
// the last max(fast_period, slow_period) + 1 closes.
std::string DualSMAMomentumStrategy::generate_signal(const std::string& symbol, const Table& historical_data) {
    if (historical_data.num_rows() == 0) return "HOLD";
    const Column& close = close_or_price(historical_data);
    check_window("fast_period", fast_period);
    check_window("slow_period", slow_period);
    if (close.kind() != core::ColumnKind::real || !answers_from_last_window())
        return BaseStrategy::generate_signal(symbol, historical_data);
    const std::span<const double> tail =
        last_rows(close.reals(), saturating_add(std::max(fast_period, slow_period), 1));
    const std::vector<double> fast = series::rolling_mean(tail, fast_period);
    const std::vector<double> slow = series::rolling_mean(tail, slow_period);
    return last_crossing_answer(fast, slow);
}

bool DualSMAMomentumStrategy::answers_from_last_window() const { return is_template_itself(); }

void DualSMAMomentumStrategy::mark_window_partings(base::WindowRoad& road) const {
    base::ask_when_reading_past_window(road, std::max(fast_period, slow_period), 1);
}

std::string DualSMAMomentumStrategy::class_name() const { return "DualSMAMomentumStrategy"; }

std::string DualSMAMomentumStrategy::repr() const {
    return ReprBuilder(class_name())
        .field("fast_period", fast_period)
        .field("slow_period", slow_period)
        .field("symbol", symbol)
        .str();
}

// ---- RSIMomentumStrategy ------------------------------------------------------------

RSIMomentumStrategy::RSIMomentumStrategy(const Params& params) : RSIMomentumParams(params) {
    if (lower_threshold >= upper_threshold) throw ValueError("lower_threshold must be < upper_threshold");
    min_history_bars = saturating_add(period, 2);
}

RSIMomentumStrategy::RSIMomentumStrategy(const ParamMap& params) : RSIMomentumStrategy(read_rsi(params)) {}

Table RSIMomentumStrategy::_ensure_close(const Table& df) { return base::ensure_close(df, kRsiNoClose); }

Table RSIMomentumStrategy::generate_signals(const Table& historical_data) {
    Table df = _ensure_close(historical_data);
    check_window("period", period);
    const Column close_col = base::real_column(df, "close");
    const auto close = close_col.reals();
    const std::size_t n = close.size();

    // Average gain and loss: detail::RsiMeans, in one pass (the answers over
    // the live window step the same means: their proof is at the head of
    // momentum_window_road.cpp, which a change here must keep true). The
    // means run row by row; the RSI of a block of rows is then formed in a
    // separate loop that the compiler can vectorise (its divisions are what
    // cost most).
    std::vector<double> rsi = series::result_reals(n, 0.0);
    constexpr std::size_t kBlock = 256;
    double gains[kBlock], losses[kBlock];
    detail::RsiMeans means(period);
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t count = std::min(kBlock, n - start);
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t i = start + j;
            means.push(i > 0 ? close[i] - close[i - 1] : kNaN);
            gains[j] = means.gain;
            losses[j] = means.loss;
        }
        for (std::size_t j = 0; j < count; ++j) rsi[start + j] = detail::rsi_of(gains[j], losses[j]);
    }
    std::vector<std::int64_t> signal = detail::threshold_crossings(rsi, lower_threshold, upper_threshold);
    df.set_column("rsi", Column::reals(std::move(rsi)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

// The answer BaseStrategy::generate_signal gives from generate_signals (the
// same answers and failures): the last row's signal from the same steps over
// the close, no column built, when it holds reals and the class's signals
// are the template's (answers_from_last_window()).
std::string RSIMomentumStrategy::generate_signal(const std::string& symbol, const Table& historical_data) {
    if (historical_data.num_rows() == 0) return "HOLD";
    const Column& close = close_or_price(historical_data, kRsiNoClose);
    check_window("period", period);
    if (close.kind() != core::ColumnKind::real || !answers_from_last_window())
        return BaseStrategy::generate_signal(symbol, historical_data);
    return answer_text(answer_of_signal(detail::rsi_last_signal(close.reals(), *this)));
}

// As generate_signal, without the text (on_data asks this at every bar).
BaseStrategy::Answer RSIMomentumStrategy::answer(const std::string& symbol, const Table& historical_data) {
    if (historical_data.num_rows() == 0) return Answer::hold;
    const Column& close = close_or_price(historical_data, kRsiNoClose);
    check_window("period", period);
    if (close.kind() != core::ColumnKind::real || !answers_from_last_window())
        return BaseStrategy::answer(symbol, historical_data);
    return answer_of_signal(detail::rsi_last_signal(close.reals(), *this));
}

bool RSIMomentumStrategy::answers_from_last_window() const { return is_template_itself(); }

// The means are seeded at the first change the rows hold: over a window, at
// the window's first change. Past the first window the answer there is the
// whole range's means corrected by that seed, where a rounding bound proves
// it, and computed by the template's own steps elsewhere
// (momentum_window_road.hpp). A derived class that says its signals are its
// own is asked where the template's answers part from its whole range.
void RSIMomentumStrategy::mark_window_partings(base::WindowRoad& road) const {
    detail::mark_rsi_partings(road, *this, !is_template_itself());
}

std::string RSIMomentumStrategy::class_name() const { return "RSIMomentumStrategy"; }

std::string RSIMomentumStrategy::repr() const {
    return ReprBuilder(class_name())
        .field("period", period)
        .field("lower_threshold", lower_threshold)
        .field("upper_threshold", upper_threshold)
        .str();
}

// ---- MACDCrossoverStrategy ----------------------------------------------------------

MACDCrossoverStrategy::MACDCrossoverStrategy(const Params& params) : MACDCrossoverParams(params) {
    check_fast_below_slow(fast_period, slow_period);
    min_history_bars = saturating_add(slow_period, signal_period);
}

MACDCrossoverStrategy::MACDCrossoverStrategy(const ParamMap& params) : MACDCrossoverStrategy(read_macd(params)) {}

Table MACDCrossoverStrategy::_ensure_close(const Table& df) { return base::ensure_close(df, kMacdNoClose); }

Table MACDCrossoverStrategy::generate_signals(const Table& historical_data) {
    Table df = _ensure_close(historical_data);
    check_window("fast_period", fast_period);
    check_window("slow_period", slow_period);
    check_window("signal_period", signal_period);
    const Column close = base::real_column(df, "close");
    std::vector<double> ema_fast = series::ewm_mean_span(close.reals(), static_cast<double>(fast_period));
    std::vector<double> ema_slow = series::ewm_mean_span(close.reals(), static_cast<double>(slow_period));
    std::vector<double> macd(ema_fast.size());
    for (std::size_t i = 0; i < macd.size(); ++i) macd[i] = ema_fast[i] - ema_slow[i];
    std::vector<double> macd_signal = series::ewm_mean_span(macd, static_cast<double>(signal_period));
    std::vector<std::int64_t> signal = detail::line_crossings(macd, macd_signal);
    df.set_column("ema_fast", Column::reals(std::move(ema_fast)));
    df.set_column("ema_slow", Column::reals(std::move(ema_slow)));
    df.set_column("macd", Column::reals(std::move(macd)));
    df.set_column("macd_signal", Column::reals(std::move(macd_signal)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

// As RSIMomentumStrategy's.
std::string MACDCrossoverStrategy::generate_signal(const std::string& symbol, const Table& historical_data) {
    if (historical_data.num_rows() == 0) return "HOLD";
    const Column& close = macd_close(historical_data);
    if (close.kind() != core::ColumnKind::real || !answers_from_last_window())
        return BaseStrategy::generate_signal(symbol, historical_data);
    return answer_text(answer_of_signal(detail::macd_last_signal(close.reals(), *this)));
}

BaseStrategy::Answer MACDCrossoverStrategy::answer(const std::string& symbol, const Table& historical_data) {
    if (historical_data.num_rows() == 0) return Answer::hold;
    const Column& close = macd_close(historical_data);
    if (close.kind() != core::ColumnKind::real || !answers_from_last_window())
        return BaseStrategy::answer(symbol, historical_data);
    return answer_of_signal(detail::macd_last_signal(close.reals(), *this));
}

// The close column, after generate_signals' checks in its order.
const Column& MACDCrossoverStrategy::macd_close(const Table& historical_data) const {
    const Column& close = close_or_price(historical_data, kMacdNoClose);
    check_window("fast_period", fast_period);
    check_window("slow_period", slow_period);
    check_window("signal_period", signal_period);
    return close;
}

bool MACDCrossoverStrategy::answers_from_last_window() const { return is_template_itself(); }

// The means are seeded at the first close the rows hold: over a window, at
// the window's first row. Past the first window the answer there is the
// whole range's means corrected by that seed, where a rounding bound proves
// it, and computed by the template's own steps elsewhere
// (momentum_window_road.hpp). A derived class that says its signals are its
// own is asked where the template's answers part from its whole range.
void MACDCrossoverStrategy::mark_window_partings(base::WindowRoad& road) const {
    detail::mark_macd_partings(road, *this, !is_template_itself());
}

std::string MACDCrossoverStrategy::class_name() const { return "MACDCrossoverStrategy"; }

std::string MACDCrossoverStrategy::repr() const {
    return ReprBuilder(class_name())
        .field("fast_period", fast_period)
        .field("slow_period", slow_period)
        .field("signal_period", signal_period)
        .str();
}

// ---- OBVMomentumStrategy ------------------------------------------------------------

OBVMomentumStrategy::OBVMomentumStrategy(const Params& params) : OBVMomentumParams(params) {
    min_history_bars = saturating_add(period, 2);
}

OBVMomentumStrategy::OBVMomentumStrategy(const ParamMap& params) : OBVMomentumStrategy(read_obv(params)) {}

Table OBVMomentumStrategy::_ensure_close_volume(const Table& df) {
    Table out = base::ensure_close(df, "DataFrame must include 'close' column");
    if (!out.has_column("volume")) throw ValueError("OBV strategy requires a 'volume' column");
    return out;
}

Table OBVMomentumStrategy::generate_signals(const Table& historical_data) {
    Table df = _ensure_close_volume(historical_data);
    check_window("period", period);
    const Column close_col = base::real_column(df, "close");
    const Column volume_col = base::real_column(df, "volume");
    const auto close = close_col.reals();
    const auto volume = volume_col.reals();
    const std::size_t n = close.size();

    // Written without data-dependent branches: the direction of a price
    // series changes at random.
    std::vector<double> obv = series::result_reals(n, 0.0);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double change = i > 0 ? close[i] - close[i - 1] : 0.0;
        const double direction = (change > 0 ? 1.0 : 0.0) - (change < 0 ? 1.0 : 0.0);
        const double v = std::max(volume[i], 0.0);  // NaN stays NaN: max keeps its first argument
        const double term = direction * v;
        const bool missing = std::isnan(term);
        sum += missing ? 0.0 : term;
        obv[i] = missing ? kNaN : sum;
    }
    std::vector<double> obv_sma = series::rolling_mean(obv, period);
    std::vector<std::int64_t> signal = detail::line_crossings(obv, obv_sma);
    df.set_column("obv", Column::reals(std::move(obv)));
    df.set_column("obv_sma", Column::reals(std::move(obv_sma)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

// The sum starts at the first row the rows hold: over a window, at the
// window's first row.
void OBVMomentumStrategy::mark_window_partings(base::WindowRoad& road) const { road.ask_from(road.window); }

std::string OBVMomentumStrategy::class_name() const { return "OBVMomentumStrategy"; }

std::string OBVMomentumStrategy::repr() const { return ReprBuilder(class_name()).field("period", period).str(); }

// ---- Exports ---------------------------------------------------------------------------

const ExportTable& exports() {
    // Never destroyed, as every process-wide object of the library's.
    static const auto* const table = new ExportTable(
        "norvik.trader_core.strategies.momentum",
        {
            make_strategy_class<SMAMomentumStrategy>("SMAMomentumStrategy"),
            make_strategy_class<DualSMAMomentumStrategy>("DualSMAMomentumStrategy"),
            make_strategy_class<RSIMomentumStrategy>("RSIMomentumStrategy"),
            make_strategy_class<MACDCrossoverStrategy>("MACDCrossoverStrategy"),
            make_strategy_class<StochasticStrategy>("StochasticStrategy"),
            make_strategy_class<WilliamsRStrategy>("WilliamsRStrategy"),
            make_strategy_class<CCIStrategy>("CCIStrategy"),
            make_strategy_class<ATRBreakoutStrategy>("ATRBreakoutStrategy"),
            make_strategy_class<OBVMomentumStrategy>("OBVMomentumStrategy"),
        });
    return *table;
}

}  // namespace norvik::trader_core::strategies::momentum
