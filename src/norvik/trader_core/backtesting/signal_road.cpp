#include "norvik/trader_core/backtesting/signal_road.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <typeinfo>

#include "norvik/trader_core/strategies/intraday.hpp"
#include "norvik/trader_core/strategies/intraday_detail.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/reversal.hpp"

namespace norvik::trader_core::backtesting::engine::detail {

namespace {

namespace intraday = strategies::intraday;
namespace momentum = strategies::momentum;
namespace reversal = strategies::reversal;
using intraday::detail::kMicrosPerMinute;

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
bool is(const strategies::base::BaseStrategy& s) {
    return typeid(s) == typeid(T);
}

// Rows a window of `period` plus `extra` rows spans, for a period as the
// template holds it (one below 1 fails on both roads alike).
std::size_t span_of(std::int64_t period, std::size_t extra) {
    return static_cast<std::size_t>(std::max<std::int64_t>(period, 1)) + extra;
}

// How many rows, up to the bar, the signal of a momentum or reversal
// template at that bar reads: every value of those is a function of its own
// window's values alone (rolling sums, means, extremes, bit for bit whatever
// row the series starts at), so over any window holding these rows it is the
// whole-range value. kUnbounded for a template whose values carry the whole
// history (exponential means, running sums), or one not listed.
std::size_t rows_read(const strategies::base::BaseStrategy& s) {
    // A crossing compares the bar's state with the previous bar's: one row
    // more than the window.
    if (is<momentum::SMAMomentumStrategy>(s)) {
        return span_of(dynamic_cast<const momentum::SMAMomentumStrategy&>(s).ma_period, 1);
    }
    if (is<momentum::DualSMAMomentumStrategy>(s)) {
        const auto& t = dynamic_cast<const momentum::DualSMAMomentumStrategy&>(s);
        return span_of(std::max(t.fast_period, t.slow_period), 1);
    }
    if (is<momentum::StochasticStrategy>(s)) {  // crossings of %K; %D is not read
        return span_of(dynamic_cast<const momentum::StochasticStrategy&>(s).k_period, 1);
    }
    if (is<momentum::WilliamsRStrategy>(s)) {
        return span_of(dynamic_cast<const momentum::WilliamsRStrategy&>(s).period, 1);
    }
    if (is<momentum::CCIStrategy>(s)) return span_of(dynamic_cast<const momentum::CCIStrategy&>(s).period, 1);
    if (is<momentum::ATRBreakoutStrategy>(s)) {
        // The band of the bar and of the bar before; a true range reads the
        // close before its row (the window's first row has none).
        return span_of(dynamic_cast<const momentum::ATRBreakoutStrategy&>(s).period, 2);
    }
    if (is<reversal::BollingerReversalStrategy>(s)) {
        return span_of(dynamic_cast<const reversal::BollingerReversalStrategy&>(s).period, 0);
    }
    if (is<reversal::VWAPReversionStrategy>(s)) {
        return span_of(dynamic_cast<const reversal::VWAPReversionStrategy&>(s).lookback, 0);
    }
    return kUnbounded;  // RSI and MACD (exponential means), OBV (a running sum), any other class
}

// Marks every row from `first` on (rows past the first `window` hold a
// history longer than the window).
void ask_from(std::vector<std::uint8_t>& ask, std::size_t first) {
    for (std::size_t k = first; k < ask.size(); ++k) ask[k] = 1;
}

bool has_seconds(core::Duration time_of_day) { return time_of_day.count() % kMicrosPerMinute != 0; }

// The bars' sessions as the intraday templates read them (exchange dates and
// clock times of the same reader), each a run of rows.
struct SessionView {
    struct Session {
        std::size_t begin = 0, end = 0;  // rows [begin, end)
        bool seconds = false;            // a time stamp with seconds or a fraction
    };
    std::vector<Session> sessions;
    std::vector<std::int64_t> time_of_day;  // microseconds since the exchange midnight, per row
    // False when a stamp is missing, or the exchange offset moves within the
    // bars (a minute of the clock is then not a minute of time, and a date's
    // rows may not follow one another): the backtest then asks at every bar.
    bool usable = true;

    explicit SessionView(const SymbolBars& bars) {
        const core::Column& ts = bars.table.column("timestamp");
        intraday::detail::StampReader stamps(ts);
        const std::size_t n = stamps.size();
        time_of_day.resize(n);
        std::int64_t offset = 0;
        std::int32_t previous_day = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (!stamps.present(k)) {
                usable = false;
                return;
            }
            const std::int32_t day = stamps.day(k);
            time_of_day[k] = stamps.time_of_day(k);
            const std::int64_t wall = std::int64_t{day} * intraday::detail::kMicrosPerDay + time_of_day[k];
            const std::int64_t row_offset = wall - bars.micros[k];
            if (k == 0) offset = row_offset;
            if (row_offset != offset) {
                usable = false;
                return;
            }
            // The bars are in time order under one offset: each date's rows
            // follow one another.
            if (k == 0 || day != previous_day) {
                if (!sessions.empty()) sessions.back().end = k;
                sessions.push_back(Session{k, n, false});
            }
            previous_day = day;
            if (time_of_day[k] % kMicrosPerMinute != 0) sessions.back().seconds = true;
        }
    }
};

// Within each session, the rows whose session so far holds more than
// `window` rows: the per-bar path sees the session only from the window's
// first row.
void ask_past_window_in_sessions(std::vector<std::uint8_t>& ask, const SessionView& view, std::size_t window) {
    for (const SessionView::Session& s : view.sessions) {
        if (s.end - s.begin > window) {
            for (std::size_t k = s.begin + window; k < s.end; ++k) ask[k] = 1;
        }
    }
}

void ask_session(std::vector<std::uint8_t>& ask, const SessionView::Session& s) {
    for (std::size_t k = s.begin; k < s.end; ++k) ask[k] = 1;
}

bool any_missing(std::span<const double> values, const SessionView::Session& s) {
    for (std::size_t k = s.begin; k < s.end; ++k) {
        if (!std::isfinite(values[k])) return true;
    }
    return false;
}

void opening_range(std::vector<std::uint8_t>& ask, const intraday::OpeningRangeBreakoutStrategy& t,
                   const SymbolBars& bars, std::span<const std::int8_t> signals, const SessionView& view,
                   std::size_t window) {
    if (has_seconds(t._end_t)) return ask_from(ask, 0);  // the session end in exact time, or in minutes
    const auto high = bars.table.column("high").reals();
    const auto low = bars.table.column("low").reals();
    const std::int64_t end = t._end_minute * kMicrosPerMinute;
    const std::int64_t range = intraday::detail::saturating_mul(t.range_minutes, kMicrosPerMinute);
    for (const SessionView::Session& s : view.sessions) {
        // Seconds move the range end (exact time, or whole minutes); a missing
        // bound of the range is skipped by one road and fatal to the other.
        if (s.seconds || any_missing(high, s) || any_missing(low, s)) {
            ask_session(ask, s);
            continue;
        }
        std::size_t k = s.begin;
        while (k < s.end && view.time_of_day[k] < end) ++k;
        if (k == s.end) continue;
        // The session-end bar: both roads give the exit there, unless it lies
        // inside the opening range (the whole range then gives the session
        // nothing when no later bar leaves the range; the per-bar path
        // answers by its own rules).
        if (view.time_of_day[k] - view.time_of_day[s.begin] < range) ask[k] = 1;
        // Later bars: the per-bar path holds; the whole range keeps the
        // breakouts it found there.
        for (++k; k < s.end; ++k) {
            if (signals[k] != 0) ask[k] = 1;
        }
    }
    ask_past_window_in_sessions(ask, view, window);
}

void gap(std::vector<std::uint8_t>& ask, const SymbolBars& bars, const SessionView& view) {
    // Only a session's first bar signals, and the per-bar path reads the bar
    // before it, always inside the window. The whole range takes the last
    // close of the previous session that is present and the first open of
    // the session that is; the per-bar path those two bars' values as they are.
    const auto open = bars.table.column("open").reals();
    const auto close = bars.table.column("close").reals();
    for (std::size_t i = 1; i < view.sessions.size(); ++i) {
        const std::size_t k = view.sessions[i].begin;
        if (std::isnan(close[k - 1]) || std::isnan(open[k])) ask[k] = 1;
    }
}

void session_vwap(std::vector<std::uint8_t>& ask, const intraday::VWAPIntradayStrategy& t, const SymbolBars& bars,
                  std::span<const std::int8_t> signals, const SessionView& view, std::size_t window) {
    // At a threshold of 0 or below the two roads settle a bar in both zones
    // differently.
    if (!(t.threshold_pct > 0.0)) return ask_from(ask, 0);
    const auto close = bars.table.column("close").reals();
    const auto volume = bars.table.column("volume").reals();
    for (const SessionView::Session& s : view.sessions) {
        // A missing value is skipped by the whole range's sums and ends the
        // per-bar path's; a VWAP of 0 holds per bar alone.
        bool ask_all = any_missing(close, s) || any_missing(volume, s);
        for (std::size_t k = s.begin; k < s.end && !ask_all; ++k) ask_all = close[k] <= 0.0;
        if (ask_all) {
            ask_session(ask, s);
            continue;
        }
        // A session's first bar: the per-bar path holds, the whole range
        // compares it with the bar before (its VWAP is its close only up to
        // rounding, so it may leave a zone there).
        if (signals[s.begin] != 0) ask[s.begin] = 1;
    }
    ask_past_window_in_sessions(ask, view, window);
}

void time_of_day(std::vector<std::uint8_t>& ask, const intraday::TimeOfDayMomentumStrategy& t,
                 const SessionView& view, std::size_t window) {
    if (has_seconds(t._entry_t) || has_seconds(t._exit_t)) return ask_from(ask, 0);
    for (const SessionView::Session& s : view.sessions) {
        if (s.seconds) ask_session(ask, s);
    }
    ask_past_window_in_sessions(ask, view, window);
}

}  // namespace

std::vector<std::uint8_t> bars_to_ask(const strategies::base::BaseStrategy& strategy, const SymbolBars& bars,
                                      std::span<const std::int8_t> signals, std::size_t window) {
    const std::size_t n = bars.micros.size();
    std::vector<std::uint8_t> ask(n, 0);
    const bool orb = is<intraday::OpeningRangeBreakoutStrategy>(strategy);
    const bool gap_template = is<intraday::GapStrategy>(strategy);
    const bool vwap = is<intraday::VWAPIntradayStrategy>(strategy);
    const bool tod = is<intraday::TimeOfDayMomentumStrategy>(strategy);
    if (orb || gap_template || vwap || tod) {
        const SessionView view(bars);
        if (!view.usable) {
            ask_from(ask, 0);
        } else if (orb) {
            opening_range(ask, dynamic_cast<const intraday::OpeningRangeBreakoutStrategy&>(strategy), bars, signals,
                          view, window);
        } else if (gap_template) {
            gap(ask, bars, view);
        } else if (vwap) {
            session_vwap(ask, dynamic_cast<const intraday::VWAPIntradayStrategy&>(strategy), bars, signals, view,
                         window);
        } else {
            time_of_day(ask, dynamic_cast<const intraday::TimeOfDayMomentumStrategy&>(strategy), view, window);
        }
        return ask;
    }
    // Past the first `window` rows the per-bar path no longer sees every bar
    // so far: the whole-range signal is its answer only where the signal reads
    // no more rows than the window holds (or the class says its answers are
    // bounded so).
    const std::size_t reads = strategy.bounds_own_history_window() ? 0 : rows_read(strategy);
    if (reads > window) ask_from(ask, window);
    return ask;
}

}  // namespace norvik::trader_core::backtesting::engine::detail
