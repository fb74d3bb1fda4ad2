// Date-based column operations: grouping by date, ISO text read as UTC
// instants and calendar resampling of bars.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "norvik/core/series.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/series_detail.hpp"

namespace norvik::core::series {

namespace {

using detail::kNaN;

// Groups rows by calendar date, brings date-times to UTC and merges price bars into weeks, months
// or years. The functions keep no state between calls and share small helpers: one tests the
// validity mask, where an empty mask means that no value is missing, and others read text or move
// a time to UTC. Resampling reads the times, sorts the rows by UTC instant, folds each row into
// the bar of its period and then sorts the bars by label.
bool present(std::span<const std::uint8_t> valid, std::size_t i) { return valid.empty() || valid[i]; }

// The form picks the parser. Text that the lenient parser rejects gives an empty result, so
// parse_utc can decide whether to throw or mark the row missing.
std::optional<DateTime> read_text(const std::string& text, TextForm form) {
    if (form == TextForm::iso) return DateTime::parse_iso(text);
    auto precise = parse_lenient(text);
    if (!precise) return std::nullopt;
    return precise->value;
}

// The same instant in UTC; a naive value is taken as UTC already.
DateTime as_utc(const DateTime& t) {
    // The two branches differ: 09:15+05:30 becomes 03:45 UTC, while a naive 09:15 keeps its clock
    // reading and only gains the zone.
    return t.is_aware() ? t.to_utc() : t.with_zone(TimeZone::utc());
}

// Date-times of a text or datetime column as they stand (text read strictly);
// none for a missing value.
std::vector<std::optional<DateTime>> read_times(const Column& c) {
    // Offsets are kept rather than converted, because resample_ohlcv takes each row's period from
    // its own local date.
    std::vector<std::optional<DateTime>> out(c.size());
    if (c.kind() == ColumnKind::text) {
        auto v = c.texts();
        auto valid = c.validity();
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (present(valid, i)) out[i] = DateTime::from_iso(v[i]);
        }
    } else {
        auto v = c.datetimes();  // TypeError for any other kind
        auto valid = c.validity();
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (present(valid, i)) out[i] = v[i];
        }
    }
    return out;
}

// NaN prices mean that no value has been seen yet, which the folding loop relies on. Only the
// total matching the volume column's kind is added to; the other stays 0.
struct PeriodBar {
    Date label;
    double open = kNaN, high = kNaN, low = kNaN, close = kNaN;
    std::int64_t int_volume = 0;
    double real_volume = 0;
};

}  // namespace

// ---- Dates ---------------------------------------------------------------------

DateGroups group_by_date(const Column& datetimes) {
    auto v = datetimes.datetimes();
    auto valid = datetimes.validity();
    const std::size_t n = v.size();
    DateGroups g;
    // Rows with a missing time keep -1 and join no group.
    g.codes.assign(n, -1);
    std::unordered_map<std::int32_t, std::size_t> first_index;  // day -> index in g.dates before sorting
    for (std::size_t i = 0; i < n; ++i) {
        if (!present(valid, i)) continue;
        Date d = v[i].date();
        // The size is read before the push below, so a new day gets the index its date is about to
        // take.
        auto [it, added] = first_index.try_emplace(d.days_since_epoch(), g.dates.size());
        if (added) g.dates.push_back(d);
        g.codes[i] = static_cast<std::int64_t>(it->second);
    }
    std::vector<std::size_t> order(g.dates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return g.dates[a] < g.dates[b]; });
    // The inverse of order, from first-seen index to sorted position. For days 3, 1, 3 the first
    // codes are 0, 1, 0 and rank is {1, 0}, so the final codes are 1, 0, 1 and the rows are {1}
    // and {0, 2}.
    std::vector<std::int64_t> rank(order.size());
    std::vector<Date> sorted(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        rank[order[k]] = static_cast<std::int64_t>(k);
        sorted[k] = g.dates[order[k]];
    }
    g.dates = std::move(sorted);
    g.rows.assign(g.dates.size(), {});
    for (std::size_t i = 0; i < n; ++i) {
        if (g.codes[i] < 0) continue;
        g.codes[i] = rank[static_cast<std::size_t>(g.codes[i])];
        g.rows[static_cast<std::size_t>(g.codes[i])].push_back(i);
    }
    return g;
}

Column parse_utc(const Column& values, TextForm form, OnBadValue on_bad) {
    const std::size_t n = values.size();
    std::vector<DateTime> out(n);
    // Rows marked 0 leave a default DateTime in out, so the mask must travel with the values.
    std::vector<std::uint8_t> valid(n, 1);
    auto valid_in = values.validity();
    if (values.kind() == ColumnKind::text) {
        auto text = values.texts();
        for (std::size_t i = 0; i < n; ++i) {
            if (!present(valid_in, i)) {
                valid[i] = 0;
                continue;
            }
            auto t = read_text(text[i], form);
            if (!t) {
                // Only text that is present but unreadable can throw; a missing input stays
                // missing under either setting.
                if (on_bad == OnBadValue::raise) throw ValueError("Invalid isoformat string: '" + text[i] + "'");
                valid[i] = 0;
                continue;
            }
            out[i] = as_utc(*t);
        }
    } else if (values.kind() == ColumnKind::datetime) {
        auto v = values.datetimes();
        for (std::size_t i = 0; i < n; ++i) {
            if (present(valid_in, i)) out[i] = as_utc(v[i]);
            else valid[i] = 0;
        }
    } else {
        throw TypeError(std::string("cannot read a column of kind ") + kind_name(values.kind()) + " as date-times");
    }
    return Column::datetimes(std::move(out), std::move(valid), ZoneHint::of(TimeZone::utc()));
}

// ---- Calendar resampling ---------------------------------------------------------

Date period_label(Date date, CalendarRule rule) {
    switch (rule) {
        // With weekday counted from Monday as 0, a Wednesday (2) moves 4 days ahead and a Sunday
        // (6) stays put.
        case CalendarRule::week_ending_sunday: return date.add_days(6 - date.weekday());
        case CalendarRule::month_start: return Date::from_ymd(date.year(), date.month(), 1);
        case CalendarRule::year_start: return Date::from_ymd(date.year(), 1, 1);
    }
    return date;
}

Table resample_ohlcv(const Table& bars, CalendarRule rule, std::string_view time_column) {
    const Column& volume_col = bars.column("volume");
    const ColumnKind volume_kind = volume_col.kind();
    // Checked before any row is read, since the loop below treats every kind but real as integers.
    if (volume_kind != ColumnKind::int64 && volume_kind != ColumnKind::nullable_int64 &&
        volume_kind != ColumnKind::real) {
        throw TypeError(std::string("volume of kind ") + kind_name(volume_kind) + " cannot be summed");
    }
    const Column open_col = bars.column("open").to_real();
    const Column high_col = bars.column("high").to_real();
    const Column low_col = bars.column("low").to_real();
    const Column close_col = bars.column("close").to_real();
    auto open = open_col.reals(), high = high_col.reals(), low = low_col.reals(), close = close_col.reals();
    auto times = read_times(bars.column(time_column));

    // Rows with a time, in order of their instant (naive times count as UTC).
    std::vector<std::size_t> order;
    // Slots of rows without a time stay 0 but are not compared, as order leaves those rows out.
    std::vector<std::int64_t> instant(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (!times[i]) continue;
        order.push_back(i);
        instant[i] = as_utc(*times[i]).unix_micros();
    }
    // Stability matters: bars with equal instants keep their table order, which decides whose open
    // and close count.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return instant[a] < instant[b]; });

    std::vector<PeriodBar> periods;
    std::unordered_map<std::int32_t, std::size_t> index;  // label day -> position in periods
    for (std::size_t i : order) {
        // The date is the row's own, not the UTC one: 1 February 02:00+05:30 belongs to February,
        // though its instant falls on 31 January.
        const Date label = period_label(times[i]->date(), rule);
        auto [it, added] = index.try_emplace(label.days_since_epoch(), periods.size());
        if (added) periods.push_back(PeriodBar{label});
        PeriodBar& p = periods[it->second];
        // Takes the earliest open that is not NaN; a NaN here leaves the place free for a later
        // row.
        if (std::isnan(p.open)) p.open = open[i];
        // The negated comparison is also true while p.high is NaN, so the first real value is
        // taken without a separate case. The low works the same way.
        if (!std::isnan(high[i]) && !(high[i] <= p.high)) p.high = high[i];
        if (!std::isnan(low[i]) && !(low[i] >= p.low)) p.low = low[i];
        if (!std::isnan(close[i])) p.close = close[i];
        // Comes after the prices, so a row without volume still shapes the bar.
        if (volume_col.is_missing(i)) continue;
        if (volume_kind == ColumnKind::real) p.real_volume += volume_col.reals()[i];
        else p.int_volume += volume_col.ints()[i];
    }
    // Instant order need not be label order when offsets differ, because labels come from local
    // dates.
    std::sort(periods.begin(), periods.end(), [](const PeriodBar& a, const PeriodBar& b) { return a.label < b.label; });

    std::vector<std::string> labels;
    std::vector<double> o, h, l, c, vr;
    std::vector<std::int64_t> vi;
    for (const PeriodBar& p : periods) {
        // A period with no open at all is dropped together with its volume; a kept one may still
        // have NaN in its other prices.
        if (std::isnan(p.open)) continue;
        labels.push_back(p.label.isoformat() + " 00:00:00+00:00");
        o.push_back(p.open);
        h.push_back(p.high);
        l.push_back(p.low);
        c.push_back(p.close);
        vi.push_back(p.int_volume);
        vr.push_back(p.real_volume);
    }
    Column volume;
    // The result keeps the input's volume kind. A period whose volumes are all missing totals 0.
    switch (volume_kind) {
        case ColumnKind::real: volume = Column::reals(std::move(vr)); break;
        case ColumnKind::nullable_int64: volume = Column::nullable_ints(std::move(vi)); break;
        default: volume = Column::ints(std::move(vi)); break;
    }
    return Table({{std::string(time_column), Column::texts(std::move(labels))},
                  {"open", Column::reals(std::move(o))},
                  {"high", Column::reals(std::move(h))},
                  {"low", Column::reals(std::move(l))},
                  {"close", Column::reals(std::move(c))},
                  {"volume", std::move(volume)}});
}

}  // namespace norvik::core::series
