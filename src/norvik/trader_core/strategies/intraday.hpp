#pragma once
// norvik.trader_core.strategies.intraday: four session-anchored templates
// (opening range breakout, gap, session VWAP, time-of-day momentum).
//
// Each template answers in two ways that agree on the newest bar:
//   - generate_signals(table), the full-range path: a copy of the table with
//     `signal` (int64: 1 buy, -1 sell, 0 hold) for every row, computed per
//     session over the whole table, untruncated;
//   - generate_signal(symbol, table), the per-bar path: "BUY", "SELL" or
//     "HOLD" for the last row, from at most the last 1000 rows and only
//     today's rows among them ("today": the rows whose session date is the
//     last row's), on plain arrays, without copying the table. It is cheap
//     enough to call once per new bar over a growing history. `symbol` is
//     not read.
// The per-bar answer is the signal word of the full-range path's last row on
// the same table, except in the cases each template lists below.
//
// Input table (rows oldest first, columns by exact name):
//   - the time stamps: `ts`, or `timestamp` when there is no `ts` (the live
//     bar history). A datetime column (TypeError from the column otherwise);
//     without either, each template raises its ValueError below.
//   - `close`, or `price` when there is no `close` (the engine's trade table):
//     the full-range output then carries `close` = `price` appended as the
//     last input column. On such a trade table (no `close`, but `price`) the
//     open, high and low a template reads are the trade price too, since a
//     trade is its own bar. Elsewhere a missing `open`, `high`, `low`,
//     `close` or `volume` the template needs is the table's KeyError.
//   - anything else passes through to the full-range output unchanged, except
//     that the opening range, gap and time-of-day outputs never carry a
//     column `_date` (nor the time-of-day output `_time`): those names belong
//     to the session keys, so an input column so named is dropped.
// The input table is never modified. Signals are written by row position, so
// repeated row labels are harmless.
//
// Session date, time of day and minute of day of a row come from its time
// stamp read in the exchange zone: an aware value is converted to
// Asia/Karachi first (so UTC stamps from the engine fall in trading hours); a
// naive value is taken as it stands. A missing time stamp has no session: it
// never signals and is never one of today's rows. Sessions are taken in
// ascending date order; each session's rows keep their table order.
//
// Clock-time fields ("15:25", "14:30:30", "09:30:15.5") are parsed once at
// construction (parse_time_of_day); the derived time (`_end_t`, `_entry_t`,
// `_exit_t`, microseconds since midnight) and minute of day (`_end_minute`,
// `_entry_minute`, `_exit_minute`) are not re-derived when the text field is
// changed later. The full-range paths compare exact times of day (seconds
// count); the per-bar paths compare whole minutes.
//
// Construction: from the parameter aggregate (designated initialisers:
// GapStrategy({.trade_fade = true})) or from a core::ParamMap (names as the
// fields; an integer widens to a real; a wrong type or an unknown name is a
// TypeError; `trade_fade` is a boolean). Nothing is validated beyond the
// clock-time texts. Two templates of the same class are equal when their
// fields are; repr() gives "GapStrategy(gap_threshold_pct=1.5,
// trade_fade=False)".
//
// Threads: both paths read the record and the table and write only their own
// copies; calls on one template may run in parallel while no field changes.

#include <cstdint>
#include <string>
#include <string_view>

#include "norvik/core/datetime.hpp"
#include "norvik/core/param_map.hpp"
#include "norvik/core/table.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::trader_core::strategies::intraday {

using base::BaseStrategy;

// An ISO-8601 time of day "HH:MM", "HH:MM:SS" or "HH:MM:SS.ffffff" (fraction
// of 1 to 9 digits, "." or ",", digits past the sixth dropped) as the time
// since midnight. ValueError "Invalid isoformat string: '<text>'" for
// anything else; a UTC offset or "Z" is a ValueError too, since the
// templates compare exchange clock times.
core::Duration parse_time_of_day(std::string_view text);

// The last `sessions` session dates of the table's last rows: at most the
// last max(sessions * 400, 1000) rows, then, when those hold more than
// `sessions` distinct session dates, only the rows dated on or after the
// sessions-th date from the end (a row without a time stamp is then
// dropped). Otherwise the kept rows as they are (0 sessions keeps them all).
// Rows keep their order and labels; an empty table comes back unchanged.
// Reads `ts` (or `timestamp`): KeyError "'ts'" without either. ValueError
// "sessions must be 0 or greater" for a negative count.
core::Table _truncate_to_recent_sessions(const core::Table& df, std::int64_t sessions = 2);

// The frame every intraday template derives from (each through
// base::StrategyTemplate<Template, SessionAnchoredMixin>, which answers the
// flags for the four). Declares both class flags true (a driver may hand the
// whole history to the per-bar path, and may compute the full range once
// instead of bar by bar), and offers a default per-bar path for a
// session-anchored template without one of its own: the table cut by
// _truncate_to_recent_sessions (default 2 sessions) when it has a
// time-stamp column, whole otherwise, then BaseStrategy's answer from
// generate_signals. The four templates below replace it with their own.
// The whole-range flag's reader is true only where
// whole_range_signals_are_own(): for each of the four templates itself, and
// for a class (built on this frame or derived from a template) that
// overrides that hook to say so; any other class is asked bar by bar through
// its own answer(). Likewise the window flag's reader is true only where
// history_window_is_own(): each of the four templates answers at every bar
// over the live feed's window (data::live_bar_window::kMaxBarHistory bars)
// as over every bar so far wherever the bar's session so far is
// shorter than that window, since its per-bar path reads only today's rows
// (the gap also the row before them): a PSX session has about 375 one-minute
// bars, but a market open around the clock has 1,440 a date, and there the
// two differ. Neither flag promises that the two paths agree: they part on
// the inputs each template lists below, and each template states those bars
// to a backtest (mark_window_partings, beside its signal code), which asks
// the template there: the bars listed below where they can arise on the bars
// and the template's current fields (the clock-time fields as last parsed);
// every bar when a stamp is missing or the exchange offset moves within the
// bars (a minute of the clock is then not a minute of time); and, past the
// window, the bars of a session longer than the window, or every bar past
// the first window for a class that does not say its window is its own. A
// class derived from a template that says what the template says inherits
// that statement. A class on this frame itself states nothing of its own:
// it is handed the live feed's window (this frame's default per-bar path
// reads two sessions, up to 1000 rows) past its first window unless it says
// its window is its own.
//
// On the four templates a derived class's per-bar answer (what paper trading
// and a per-bar backtest act on) is the template's generate_signal unless
// the class overrides generate_signal: the templates' per-bar paths never
// call generate_signals, so overriding that alone changes only the
// whole-range signals.
class SessionAnchoredMixin : public BaseStrategy {
public:
    static constexpr bool _precompute_signals_ok = true;
    static constexpr bool _bounds_own_history_window = true;

    bool precompute_signals_ok() const noexcept override {
        return _precompute_signals_ok && whole_range_signals_are_own();
    }
    bool bounds_own_history_window() const noexcept override {
        return _bounds_own_history_window && history_window_is_own();
    }

    std::string generate_signal(const std::string& symbol, const core::Table& historical_data) override;

protected:
    SessionAnchoredMixin() = default;
};

// ---- OpeningRangeBreakoutStrategy ("opening_range_breakout") ------------------------
// The opening range of a session is its rows whose time stamp is before the
// first row's plus range_minutes; its bounds are the largest high and the
// smallest low there (missing values skipped). After the range, a close that
// moves above the high from at or below it buys, one that moves below the low
// from at or above it sells (the first post-range bar never signals); which
// side signals depends on `direction` (exact text):
//   "long": buys; "short": sells; "both": both. Any other text is refused
//   at construction (a direction assigned later and not one of these: neither
//   side signals).
// The first bar at or after session_end_time carries the exit, replacing a
// breakout there: 1 for "short", -1 otherwise. A session whose rows all lie
// inside the opening range, or none of them (range_minutes <= 0), gets no
// signal at all, not even the exit. No column besides `signal` is added.
// Failures: ValueError "OpeningRangeBreakoutStrategy requires a 'ts' column";
// KeyError for `high`, `low`, `close` when a session needs them.
//
// Per bar: "HOLD" for fewer than 2 rows today, and for range_minutes <= 0.
// The exit word on the first bar at or after the session-end minute, "HOLD"
// on later bars; "HOLD" while the bar is inside the opening range (minutes
// below the first bar's minute + range_minutes); else the crossing of the
// last two post-range closes. Where it parts from the full range: bars after
// the session-end bar (always "HOLD" here); time stamps or session_end_time
// with seconds (whole minutes here); a missing high or low among the opening
// rows (that bound is missing here, so that side never fires); a session with
// rows before the last 1000 (its range starts at the window here); an opening
// range reaching past the session end (the exit word here, nothing there).
struct OpeningRangeBreakoutParams {
    std::int64_t range_minutes = 30;
    std::string direction = "both";
    std::string session_end_time = "15:25";

    bool operator==(const OpeningRangeBreakoutParams&) const = default;
};

class OpeningRangeBreakoutStrategy : public base::StrategyTemplate<OpeningRangeBreakoutStrategy, SessionAnchoredMixin>,
                                     public OpeningRangeBreakoutParams {
public:
    using Params = OpeningRangeBreakoutParams;

    // ValueError when session_end_time is no time of day, and ValueError
    // "direction must be 'long', 'short' or 'both', got '<direction>'".
    // min_history_bars = 2.
    explicit OpeningRangeBreakoutStrategy(const Params& params = {});
    explicit OpeningRangeBreakoutStrategy(const core::ParamMap& params);

    core::Duration _end_t{};       // session_end_time since midnight
    std::int64_t _end_minute = 0;  // its hour * 60 + minute

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string generate_signal(const std::string& symbol, const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // The bars where the whole range parts from the per-bar answers over the
    // window, as listed above (see also SessionAnchoredMixin).
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const OpeningRangeBreakoutStrategy& a, const OpeningRangeBreakoutStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// ---- GapStrategy ("gap_strategy") ------------------------------------------------------
// The gap of a session: (its first present open - the previous session's last
// present close) / that close * 100, the previous session being the previous
// date in the table. The session's first row signals when |gap| reaches
// gap_threshold_pct: continuation buys a gap up (> 0) and sells otherwise;
// trade_fade does the opposite. The table's first session, a previous close of
// 0 and an undefined gap (no open, no previous close) never signal. No exits.
// Failures: ValueError "GapStrategy requires a 'ts' column"; KeyError for
// `open` or `close`.
//
// Per bar: only the first bar of today (exactly one row today) with an earlier
// session in the window can signal; its gap is measured against the close of
// the last earlier row. Where it parts from the full range: that close is
// missing (no signal here, while the full range takes the session's last
// present close).
struct GapParams {
    double gap_threshold_pct = 1.5;
    bool trade_fade = false;

    bool operator==(const GapParams&) const = default;
};

class GapStrategy : public base::StrategyTemplate<GapStrategy, SessionAnchoredMixin>, public GapParams {
public:
    using Params = GapParams;

    // min_history_bars = 2.
    explicit GapStrategy(const Params& params = {});
    explicit GapStrategy(const core::ParamMap& params);

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string generate_signal(const std::string& symbol, const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // As OpeningRangeBreakoutStrategy::mark_window_partings.
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const GapStrategy& a, const GapStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// ---- VWAPIntradayStrategy ("vwap_reversion_trend") ----------------------------------------
// Session VWAP: running sums of close * volume and of volume (negative volumes
// count as 0) restarting each session; a row with a missing close or volume
// is missing and the sums go on past it; a running volume of 0 gives a missing
// VWAP. Deviation d = (close - vwap) / vwap * 100, t = threshold_pct:
// "reversion" buys in d <= -t and sells in d >= t; "trend" buys in d >= t
// and sells in d <= -t (a row in both zones is in the sell zone). Any other
// direction is refused at construction (assigned later, it counts as
// "trend").
// `signal` is the zone on the row where the zone differs from the previous
// row's (across sessions too; the first row never signals). Columns `vwap`,
// `signal`. Failures: ValueError "VWAPIntradayStrategy requires a 'ts'
// column", then "VWAPIntradayStrategy requires a 'volume' column"; KeyError
// for `close`.
//
// Per bar: ValueError "VWAPIntradayStrategy requires 'ts' and 'volume'
// columns" first; "HOLD" with fewer than 2 rows today, a last running volume
// of 0 or a last VWAP of 0 or missing. Where it parts from the full range:
// threshold_pct <= 0 (a row in both zones buys here; a one-row session never
// signals here); a missing close or volume today (the running sums stay
// missing for the rest of the session here, so "HOLD"); a close of 0 or
// below today (a VWAP of 0 holds here alone); a session's first bar ("HOLD"
// here; the full range compares its zone with the bar before's, and its
// VWAP is its close only up to rounding); a session with rows before the
// last 1000 (the VWAP starts at the window here).
struct VWAPIntradayParams {
    double threshold_pct = 0.5;
    std::string direction = "reversion";

    bool operator==(const VWAPIntradayParams&) const = default;
};

class VWAPIntradayStrategy : public base::StrategyTemplate<VWAPIntradayStrategy, SessionAnchoredMixin>,
                             public VWAPIntradayParams {
public:
    using Params = VWAPIntradayParams;

    // ValueError "direction must be 'reversion' or 'trend', got
    // '<direction>'". min_history_bars = 2.
    explicit VWAPIntradayStrategy(const Params& params = {});
    explicit VWAPIntradayStrategy(const core::ParamMap& params);

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string generate_signal(const std::string& symbol, const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // As OpeningRangeBreakoutStrategy::mark_window_partings.
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const VWAPIntradayStrategy& a, const VWAPIntradayStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// ---- TimeOfDayMomentumStrategy ("time_of_day_momentum") -----------------------------------
// In each session, the first bar at or after entry_time is the entry bar: at
// position pos among the session's rows, its momentum is its close minus the
// close lookback_bars rows earlier in the session (no entry when pos <
// lookback_bars). "long" buys on a momentum above 0; "short" sells on a
// momentum of 0 or below; an undefined momentum (a missing close) never
// enters. Any other direction is refused at construction (assigned later, it
// never enters and exits as "short"). The first bar at or after
// exit_time exits: -1 for "long", 1 otherwise (replacing an entry on the same
// bar). No column besides `signal` is added. Failures: ValueError
// "TimeOfDayMomentumStrategy requires a 'ts' column"; then, when signals are
// computed, ValueError "lookback_bars must be 0 or greater, got <n>"; KeyError
// for `close` (full range: only when an entry bar needs it; per bar:
// whenever today has rows).
//
// Per bar: the answer for the last bar when it is the first of today at or
// after the exit minute (exit word) or the entry minute. Where it parts from
// the full range: entry_time or exit_time with seconds (whole minutes here);
// today's rows before the last 1000 (positions count from the window here).
struct TimeOfDayMomentumParams {
    std::string entry_time = "14:30";
    std::string exit_time = "15:15";
    std::string direction = "long";
    std::int64_t lookback_bars = 5;

    bool operator==(const TimeOfDayMomentumParams&) const = default;
};

class TimeOfDayMomentumStrategy : public base::StrategyTemplate<TimeOfDayMomentumStrategy, SessionAnchoredMixin>,
                                  public TimeOfDayMomentumParams {
public:
    using Params = TimeOfDayMomentumParams;

    // ValueError when entry_time or exit_time is no time of day, and
    // ValueError "direction must be 'long' or 'short', got '<direction>'".
    // min_history_bars = lookback_bars + 2.
    explicit TimeOfDayMomentumStrategy(const Params& params = {});
    explicit TimeOfDayMomentumStrategy(const core::ParamMap& params);

    core::Duration _entry_t{};
    core::Duration _exit_t{};
    std::int64_t _entry_minute = 0;
    std::int64_t _exit_minute = 0;

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string generate_signal(const std::string& symbol, const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // As OpeningRangeBreakoutStrategy::mark_window_partings.
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const TimeOfDayMomentumStrategy& a, const TimeOfDayMomentumStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// The module's exports, in this order: OpeningRangeBreakoutStrategy,
// GapStrategy, VWAPIntradayStrategy, TimeOfDayMomentumStrategy.
const ExportTable& exports();

}  // namespace norvik::trader_core::strategies::intraday
