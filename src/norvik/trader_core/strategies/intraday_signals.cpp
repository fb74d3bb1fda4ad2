// The signal paths of the four intraday templates: full range per session,
// the per-bar fast paths over today's rows of the last 1000, and where the
// two part over the live window (each template's mark_window_partings,
// beside its paths: a rule changed in one path changes them).
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "norvik/trader_core/strategies/intraday.hpp"
#include "norvik/trader_core/strategies/intraday_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::strategies::intraday {

namespace {

using base::saturating_add;
using core::Column;
using core::Table;
using detail::kBarWindow;
using detail::kMicrosPerMinute;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kOrbNeedsTs = "OpeningRangeBreakoutStrategy requires a 'ts' column";
constexpr const char* kGapNeedsTs = "GapStrategy requires a 'ts' column";
constexpr const char* kVwapNeedsTs = "VWAPIntradayStrategy requires a 'ts' column";
constexpr const char* kVwapNeedsVolume = "VWAPIntradayStrategy requires a 'volume' column";
constexpr const char* kVwapNeedsBoth = "VWAPIntradayStrategy requires 'ts' and 'volume' columns";
constexpr const char* kTodNeedsTs = "TimeOfDayMomentumStrategy requires a 'ts' column";

// The names of the session keys (date, time of day): the full-range outputs
// never carry columns so named, so an input column of such a name is dropped.
constexpr std::string_view kDateScratch = "_date";
constexpr std::string_view kTimeScratch = "_time";

// A whole-table column read only when a session first needs it, so a missing
// column fails only where the template reads it.
class LazyReals {
public:
    LazyReals(const Table& t, const char* name) : table_(t), name_(name) {}
    std::span<const double> get() {
        if (!column_) column_ = detail::real_values(table_, name_, 0, table_.num_rows());
        return column_->reals();
    }

private:
    const Table& table_;
    const char* name_;
    std::optional<Column> column_;
};

// The window a per-bar path looks at: the last kBarWindow rows.
std::size_t window_begin(std::size_t n) { return n > kBarWindow ? n - kBarWindow : 0; }

void check_lookback(std::int64_t lookback_bars) {
    if (lookback_bars < 0) {
        throw ValueError("lookback_bars must be 0 or greater, got " + std::to_string(lookback_bars));
    }
}

// The instant of an aware stamp, the wall clock of a naive one: what ordering
// two stamps compares.
std::int64_t order_key(const core::DateTime& t) {
    if (t.is_aware()) return t.unix_micros();
    return (t - core::DateTime()).count();
}

// An exact time of day that is no whole minute: the full range compares it
// exactly, the per-bar path by its minute.
bool has_seconds(core::Duration time_of_day) { return time_of_day.count() % kMicrosPerMinute != 0; }

}  // namespace

// ---- OpeningRangeBreakoutStrategy ------------------------------------------------------

Table OpeningRangeBreakoutStrategy::generate_signals(const Table& historical_data) {
    const Column& ts = detail::require_time_column(historical_data, kOrbNeedsTs);
    Table df = detail::output_copy(historical_data);
    const std::size_t n = df.num_rows();
    std::vector<std::int64_t> signal(n, 0);
    detail::StampReader stamps(ts);
    const detail::Sessions sessions = detail::sessions_of(stamps);

    const bool want_long = direction == "long" || direction == "both";
    const bool want_short = direction == "short" || direction == "both";
    const std::int64_t exit_value = direction == "short" ? 1 : -1;
    const std::int64_t range_span = detail::saturating_mul(range_minutes, kMicrosPerMinute);
    LazyReals high(historical_data, "high"), low(historical_data, "low"), close(historical_data, "close");

    std::vector<std::uint8_t> opening;
    std::vector<std::size_t> post;
    for (std::size_t k = 0; k < sessions.count(); ++k) {
        const detail::SessionRows rows = sessions.session(k);
        const bool aware = stamps.value(rows[0]).is_aware();
        const std::int64_t range_end = saturating_add(order_key(stamps.value(rows[0])), range_span);
        opening.assign(rows.size(), 0);
        std::size_t opening_count = 0;
        std::optional<std::size_t> exit_row;  // the first row at or after the session end
        for (std::size_t j = 0; j < rows.size(); ++j) {
            const core::DateTime& t = stamps.value(rows[j]);
            if (t.is_aware() != aware) throw TypeError("can't compare offset-naive and offset-aware datetimes");
            opening[j] = order_key(t) < range_end;
            opening_count += opening[j];
            if (!exit_row && stamps.time_of_day(rows[j]) >= _end_t.count()) exit_row = rows[j];
        }
        if (opening_count == 0 || opening_count == rows.size()) continue;

        const std::span<const double> h = high.get();
        const std::span<const double> l = low.get();
        double or_high = kNaN, or_low = kNaN;  // missing values skipped
        for (std::size_t j = 0; j < rows.size(); ++j) {
            if (!opening[j]) continue;
            const double hv = h[rows[j]], lv = l[rows[j]];
            if (!std::isnan(hv) && (std::isnan(or_high) || hv > or_high)) or_high = hv;
            if (!std::isnan(lv) && (std::isnan(or_low) || lv < or_low)) or_low = lv;
        }
        const std::span<const double> c = close.get();
        post.clear();
        for (std::size_t j = 0; j < rows.size(); ++j) {
            if (!opening[j]) post.push_back(rows[j]);
        }
        // Only a close that crosses a bound from the previous post-range
        // close signals; the first post-range bar has none.
        for (std::size_t p = 1; p < post.size(); ++p) {
            const double prev = c[post[p - 1]], cur = c[post[p]];
            if (want_long && prev <= or_high && cur > or_high) signal[post[p]] = 1;
            if (want_short && prev >= or_low && cur < or_low) signal[post[p]] = -1;
        }
        if (exit_row) signal[*exit_row] = exit_value;
    }
    df.drop_columns_if_present({kDateScratch});
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

std::string OpeningRangeBreakoutStrategy::generate_signal(const std::string&, const Table& historical_data) {
    const Column& ts = detail::require_time_column(historical_data, kOrbNeedsTs);
    const std::size_t n = historical_data.num_rows();
    // No opening range exists, so the full range gives such a session nothing.
    if (n == 0 || range_minutes <= 0) return "HOLD";
    const std::size_t begin = window_begin(n);
    detail::StampReader stamps(ts);
    const std::vector<std::size_t> today = detail::today_rows(detail::session_days(stamps, begin, n));
    if (today.size() < 2) return "HOLD";

    const Column hc = detail::real_values(historical_data, "high", begin, n);
    const Column lc = detail::real_values(historical_data, "low", begin, n);
    const Column cc = detail::real_values(historical_data, "close", begin, n);
    const std::span<const double> h = hc.reals(), l = lc.reals(), c = cc.reals();
    std::vector<std::int64_t> minute(today.size());
    for (std::size_t j = 0; j < today.size(); ++j) minute[j] = stamps.time_of_day(begin + today[j]) / kMicrosPerMinute;

    const std::int64_t range_end_min = saturating_add(minute.front(), range_minutes);
    const std::size_t last = today.size() - 1;
    if (minute[last] >= _end_minute) {
        std::size_t first_hit = 0;
        while (minute[first_hit] < _end_minute) ++first_hit;
        if (first_hit != last) return "HOLD";
        return direction == "short" ? "BUY" : "SELL";
    }
    if (minute[last] < range_end_min) return "HOLD";

    // A missing value among the opening rows makes that bound missing.
    double or_high = -std::numeric_limits<double>::infinity();
    double or_low = std::numeric_limits<double>::infinity();
    std::vector<double> close_post;
    for (std::size_t j = 0; j < today.size(); ++j) {
        const std::size_t r = today[j];
        if (minute[j] < range_end_min) {
            or_high = std::isnan(h[r]) || std::isnan(or_high) ? kNaN : std::max(or_high, h[r]);
            or_low = std::isnan(l[r]) || std::isnan(or_low) ? kNaN : std::min(or_low, l[r]);
        } else {
            close_post.push_back(c[r]);
        }
    }
    if (close_post.size() < 2) return "HOLD";
    const double prev = close_post[close_post.size() - 2], cur = close_post.back();
    if ((direction == "long" || direction == "both") && prev <= or_high && or_high < cur) return "BUY";
    if ((direction == "short" || direction == "both") && prev >= or_low && or_low > cur) return "SELL";
    return "HOLD";
}

void OpeningRangeBreakoutStrategy::mark_window_partings(base::WindowRoad& road) const {
    const detail::RoadSessions view = detail::road_sessions(road);
    // The session end in exact time, or in minutes.
    if (!view.usable || has_seconds(_end_t)) return road.ask_from(0);
    const std::optional<Column> high = detail::optional_reals(road.bars, "high");
    const std::optional<Column> low = detail::optional_reals(road.bars, "low");
    if (!high || !low) return road.ask_from(0);
    const std::int64_t end = _end_minute * kMicrosPerMinute;
    const std::int64_t range = detail::saturating_mul(range_minutes, kMicrosPerMinute);
    for (std::size_t s = 0; s < view.count(); ++s) {
        const std::size_t begin = view.begin(s), stop = view.end(s);
        // Seconds move the range end (exact time, or whole minutes); a missing
        // bound of the range is skipped by one road and fatal to the other.
        if (view.seconds[s] || detail::any_missing(high->reals(), begin, stop) ||
            detail::any_missing(low->reals(), begin, stop)) {
            detail::ask_session(road, view, s);
            continue;
        }
        std::size_t k = begin;
        while (k < stop && view.time_of_day[k] < end) ++k;
        if (k == stop) continue;
        // The session-end bar: both roads give the exit there, unless it lies
        // inside the opening range (the whole range then gives the session
        // nothing when no later bar leaves the range; the per-bar path
        // answers by its own rules).
        if (view.time_of_day[k] - view.time_of_day[begin] < range) road.ask[k] = 1;
        // Later bars: the per-bar path holds; the whole range keeps the
        // breakouts it found there.
        for (++k; k < stop; ++k) {
            if (road.signals[k] != 0) road.ask[k] = 1;
        }
    }
    detail::ask_sessions_past_window(road, view, bounds_own_history_window());
}

// ---- GapStrategy --------------------------------------------------------------------------

Table GapStrategy::generate_signals(const Table& historical_data) {
    const Column& ts = detail::require_time_column(historical_data, kGapNeedsTs);
    Table df = detail::output_copy(historical_data);
    const std::size_t n = df.num_rows();
    std::vector<std::int64_t> signal(n, 0);
    detail::StampReader stamps(ts);
    const detail::Sessions sessions = detail::sessions_of(stamps);
    const Column cc = detail::real_values(historical_data, "close", 0, n);
    const Column oc = detail::real_values(historical_data, "open", 0, n);
    const std::span<const double> close = cc.reals(), open = oc.reals();

    double prev_last_close = kNaN;
    for (std::size_t k = 0; k < sessions.count(); ++k) {
        const detail::SessionRows rows = sessions.session(k);
        double last_close = kNaN, first_open = kNaN;
        for (const std::size_t r : rows) {
            if (!std::isnan(close[r])) last_close = close[r];
            if (std::isnan(first_open) && !std::isnan(open[r])) first_open = open[r];
        }
        if (k > 0 && prev_last_close != 0.0) {
            const double gap_pct = (first_open - prev_last_close) / prev_last_close * 100.0;
            // An undefined gap (no open, no previous close) is no gap at all.
            if (!std::isnan(gap_pct) && !(std::fabs(gap_pct) < gap_threshold_pct)) {
                const bool gap_up = gap_pct > 0.0;
                signal[rows[0]] = gap_up != trade_fade ? 1 : -1;
            }
        }
        prev_last_close = last_close;
    }
    df.drop_columns_if_present({kDateScratch});
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

std::string GapStrategy::generate_signal(const std::string&, const Table& historical_data) {
    const Column& ts = detail::require_time_column(historical_data, kGapNeedsTs);
    const std::size_t n = historical_data.num_rows();
    if (n == 0) return "HOLD";
    const std::size_t begin = window_begin(n);
    detail::StampReader stamps(ts);
    const std::vector<std::int32_t> days = detail::session_days(stamps, begin, n);
    const std::vector<std::size_t> today = detail::today_rows(days);
    if (today.size() != 1) return "HOLD";  // only a session's first bar signals
    const std::int32_t today_date = days.back();
    std::optional<std::size_t> prev_row;
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (days[i] != detail::kNoSession && days[i] < today_date) prev_row = i;
    }
    if (!prev_row) return "HOLD";

    const Column cc = detail::real_values(historical_data, "close", begin, n);
    const Column oc = detail::real_values(historical_data, "open", begin, n);
    const double prev_close = cc.reals()[*prev_row];
    if (prev_close == 0.0) return "HOLD";
    const double gap_pct = (oc.reals()[today.front()] - prev_close) / prev_close * 100.0;
    if (std::isnan(gap_pct) || std::fabs(gap_pct) < gap_threshold_pct) return "HOLD";
    const bool gap_up = gap_pct > 0.0;
    return gap_up != trade_fade ? "BUY" : "SELL";
}

void GapStrategy::mark_window_partings(base::WindowRoad& road) const {
    const detail::RoadSessions view = detail::road_sessions(road);
    const std::optional<Column> open = detail::optional_reals(road.bars, "open");
    const std::optional<Column> close = detail::optional_reals(road.bars, "close");
    if (!view.usable || !open || !close) return road.ask_from(0);
    // Only a session's first bar signals, and the per-bar path reads the bar
    // before it, inside any window of two bars or more. The whole range takes
    // the last close of the previous session that is present and the first
    // open of the session that is; the per-bar path those two bars' values as
    // they are.
    if (road.window < 2) return road.ask_from(0);
    const std::span<const double> o = open->reals(), c = close->reals();
    for (std::size_t s = 1; s < view.count(); ++s) {
        const std::size_t k = view.begin(s);
        if (std::isnan(c[k - 1]) || std::isnan(o[k])) road.ask[k] = 1;
    }
    // Past the window the per-bar path still reads only those two bars.
    if (!bounds_own_history_window()) road.ask_from(road.window);
}

// ---- VWAPIntradayStrategy ------------------------------------------------------------------

Table VWAPIntradayStrategy::generate_signals(const Table& historical_data) {
    const Column& ts = detail::require_time_column(historical_data, kVwapNeedsTs);
    if (!historical_data.has_column("volume")) throw ValueError(kVwapNeedsVolume);
    Table df = detail::output_copy(historical_data);
    const std::size_t n = df.num_rows();
    detail::StampReader stamps(ts);
    const detail::Sessions sessions = detail::sessions_of(stamps);
    const Column cc = detail::real_values(historical_data, "close", 0, n);
    const Column vc = detail::real_values(historical_data, "volume", 0, n);
    const std::span<const double> close = cc.reals(), volume = vc.reals();

    // Running sums per session; a missing value leaves its own row missing and
    // the sum goes on past it.
    std::vector<double> vwap(n, kNaN);
    for (std::size_t k = 0; k < sessions.count(); ++k) {
        double cum_vol = 0.0, cum_pv = 0.0;
        for (const std::size_t r : sessions.session(k)) {
            const double v = volume[r] < 0.0 ? 0.0 : volume[r];
            const double pv = close[r] * v;
            const bool vol_present = !std::isnan(v), pv_present = !std::isnan(pv);
            if (vol_present) cum_vol += v;
            if (pv_present) cum_pv += pv;
            if (vol_present && pv_present && cum_vol != 0.0) vwap[r] = cum_pv / cum_vol;
        }
    }

    const bool reversion = direction == "reversion";
    const double t = threshold_pct;
    std::vector<std::int64_t> signal(n, 0);
    std::int64_t prev_zone = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = (close[i] - vwap[i]) / vwap[i] * 100.0;
        const bool buy = reversion ? d <= -t : d >= t;
        const bool sell = reversion ? d >= t : d <= -t;
        const std::int64_t zone = sell ? -1 : buy ? 1 : 0;  // the sell rule is applied last
        if (i > 0 && zone != prev_zone) signal[i] = zone;
        prev_zone = zone;
    }
    df.set_column("vwap", Column::reals(std::move(vwap)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

std::string VWAPIntradayStrategy::generate_signal(const std::string&, const Table& historical_data) {
    const Column* ts = detail::find_time_column(historical_data);
    if (ts == nullptr || !historical_data.has_column("volume")) throw ValueError(kVwapNeedsBoth);
    const std::size_t n = historical_data.num_rows();
    if (n == 0) return "HOLD";
    const std::size_t begin = window_begin(n);
    detail::StampReader stamps(*ts);
    const std::vector<std::size_t> today = detail::today_rows(detail::session_days(stamps, begin, n));
    const Column cc = detail::real_values(historical_data, "close", begin, n);
    const Column vc = detail::real_values(historical_data, "volume", begin, n);
    if (today.size() < 2) return "HOLD";
    const std::span<const double> close = cc.reals(), volume = vc.reals();

    // Running sums over today's rows; a missing value stays missing from its
    // row on.
    double cum_vol = 0.0, cum_pv = 0.0;
    double prev_vol = 0.0, prev_pv = 0.0;
    for (std::size_t j = 0; j < today.size(); ++j) {
        prev_vol = cum_vol;
        prev_pv = cum_pv;
        const double v = volume[today[j]] < 0.0 ? 0.0 : volume[today[j]];
        cum_vol += v;
        cum_pv += close[today[j]] * v;
    }
    if (cum_vol <= 0.0) return "HOLD";
    const double vwap = cum_pv / cum_vol;
    if (vwap == 0.0 || std::isnan(vwap)) return "HOLD";
    const double prev_vwap = prev_vol == 0.0 ? kNaN : prev_pv / prev_vol;

    const bool reversion = direction == "reversion";
    const double t = threshold_pct;
    const auto zone = [&](double c, double w) -> std::int64_t {
        const double d = (c - w) / w * 100.0;
        if (reversion ? d <= -t : d >= t) return 1;  // the buy zone is tested first
        if (reversion ? d >= t : d <= -t) return -1;
        return 0;
    };
    const std::int64_t last_zone = zone(close[today.back()], vwap);
    const std::int64_t prev_zone = zone(close[today[today.size() - 2]], prev_vwap);
    return detail::signal_word(last_zone != prev_zone ? last_zone : 0);
}

void VWAPIntradayStrategy::mark_window_partings(base::WindowRoad& road) const {
    const detail::RoadSessions view = detail::road_sessions(road);
    // At a threshold of 0 or below the two roads settle a bar in both zones
    // differently.
    if (!view.usable || !(threshold_pct > 0.0)) return road.ask_from(0);
    const std::optional<Column> close = detail::optional_reals(road.bars, "close");
    const std::optional<Column> volume = detail::optional_reals(road.bars, "volume");
    if (!close || !volume) return road.ask_from(0);
    const std::span<const double> c = close->reals(), v = volume->reals();
    for (std::size_t s = 0; s < view.count(); ++s) {
        const std::size_t begin = view.begin(s), stop = view.end(s);
        // A missing value is skipped by the whole range's sums and ends the
        // per-bar path's; a VWAP of 0 holds per bar alone.
        bool ask_all = detail::any_missing(c, begin, stop) || detail::any_missing(v, begin, stop);
        for (std::size_t k = begin; k < stop && !ask_all; ++k) ask_all = c[k] <= 0.0;
        if (ask_all) {
            detail::ask_session(road, view, s);
            continue;
        }
        // A session's first bar: the per-bar path holds, the whole range
        // compares it with the bar before (its VWAP is its close only up to
        // rounding, so it may leave a zone there).
        if (road.signals[begin] != 0) road.ask[begin] = 1;
    }
    detail::ask_sessions_past_window(road, view, bounds_own_history_window());
}

// ---- TimeOfDayMomentumStrategy -------------------------------------------------------------

Table TimeOfDayMomentumStrategy::generate_signals(const Table& historical_data) {
    const Column& ts = detail::require_time_column(historical_data, kTodNeedsTs);
    check_lookback(lookback_bars);
    Table df = detail::output_copy(historical_data);
    const std::size_t n = df.num_rows();
    std::vector<std::int64_t> signal(n, 0);
    detail::StampReader stamps(ts);
    const detail::Sessions sessions = detail::sessions_of(stamps);
    LazyReals close(historical_data, "close");
    const auto lookback = static_cast<std::uint64_t>(lookback_bars);
    const bool is_long = direction == "long", is_short = direction == "short";

    for (std::size_t k = 0; k < sessions.count(); ++k) {
        const detail::SessionRows rows = sessions.session(k);
        for (std::size_t pos = 0; pos < rows.size(); ++pos) {
            if (stamps.time_of_day(rows[pos]) < _entry_t.count()) continue;
            if (pos >= lookback) {
                const std::span<const double> c = close.get();
                const double momentum = c[rows[pos]] - c[rows[pos - lookback]];
                // An undefined momentum (a missing close) enters neither way.
                if (!std::isnan(momentum)) {
                    if (is_long && momentum > 0.0) signal[rows[pos]] = 1;
                    if (is_short && !(momentum > 0.0)) signal[rows[pos]] = -1;
                }
            }
            break;
        }
        for (const std::size_t r : rows) {
            if (stamps.time_of_day(r) >= _exit_t.count()) {
                signal[r] = is_long ? -1 : 1;
                break;
            }
        }
    }
    df.drop_columns_if_present({kDateScratch, kTimeScratch});
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

std::string TimeOfDayMomentumStrategy::generate_signal(const std::string&, const Table& historical_data) {
    const Column& ts = detail::require_time_column(historical_data, kTodNeedsTs);
    check_lookback(lookback_bars);
    const std::size_t n = historical_data.num_rows();
    if (n == 0) return "HOLD";
    const std::size_t begin = window_begin(n);
    detail::StampReader stamps(ts);
    const std::vector<std::size_t> today = detail::today_rows(detail::session_days(stamps, begin, n));
    if (today.empty()) return "HOLD";
    const Column cc = detail::real_values(historical_data, "close", begin, n);
    const std::span<const double> close = cc.reals();

    const std::size_t last = today.size() - 1;
    const auto first_at_or_after = [&](std::int64_t minute) -> std::optional<std::size_t> {
        for (std::size_t j = 0; j < today.size(); ++j) {
            if (stamps.time_of_day(begin + today[j]) / kMicrosPerMinute >= minute) return j;
        }
        return std::nullopt;
    };
    const std::optional<std::size_t> exit_hit = first_at_or_after(_exit_minute);
    if (exit_hit && *exit_hit == last) return direction == "long" ? "SELL" : "BUY";
    const std::optional<std::size_t> entry_hit = first_at_or_after(_entry_minute);
    if (!entry_hit || *entry_hit != last) return "HOLD";
    const auto lookback = static_cast<std::uint64_t>(lookback_bars);
    if (last < lookback) return "HOLD";
    const double momentum = close[today[last]] - close[today[last - lookback]];
    if (std::isnan(momentum)) return "HOLD";
    if (direction == "long" && momentum > 0.0) return "BUY";
    if (direction == "short" && !(momentum > 0.0)) return "SELL";
    return "HOLD";
}

void TimeOfDayMomentumStrategy::mark_window_partings(base::WindowRoad& road) const {
    const detail::RoadSessions view = detail::road_sessions(road);
    // The entry and exit in exact time, or in minutes.
    if (!view.usable || has_seconds(_entry_t) || has_seconds(_exit_t)) return road.ask_from(0);
    for (std::size_t s = 0; s < view.count(); ++s) {
        if (view.seconds[s]) detail::ask_session(road, view, s);
    }
    detail::ask_sessions_past_window(road, view, bounds_own_history_window());
}

}  // namespace norvik::trader_core::strategies::intraday
