// Backtest helpers: the buy-and-hold benchmark over 10 symbols x 5 years of
// daily bars (ms per call), and one bracket resolution over a 360-minute
// session, window lookup included (ns per call).

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/table.hpp"
#include "norvik/trader_core/backtesting/hold_benchmark.hpp"
#include "norvik/trader_core/backtesting/intrabar.hpp"

namespace {

namespace bt = norvik::trader_core::backtesting;
using norvik::core::Column;
using norvik::core::Date;
using norvik::core::DateTime;
using norvik::core::Table;

// A deterministic wobble around `base`.
double price_at(double base, std::size_t i) {
    // Multiplying by 7919 moves the remainder on by 6 modulo 41, so the wobble visits all 41
    // levels before it repeats, between -2.5 % and about +2.4 % of base. The last term adds a
    // drift of 0.02 % of base per index: with base 100, index 0 gives 97.50 and index 1 about
    // 98.25.
    return base * (1.0 + 0.05 * static_cast<double>((i * 7919) % 41) / 41.0 - 0.025 +
                   0.0002 * static_cast<double>(i));
}

// Builds one row per weekday among `days` calendar days from `first`, so the table has fewer rows
// than `days`.
Table daily_bars(double base, Date first, std::size_t days) {
    std::vector<std::string> dt;
    std::vector<double> open, close;
    for (std::size_t i = 0; i < days; ++i) {
        const Date d = first.add_days(static_cast<std::int64_t>(i));
        // Skipped days still use up their index, so the price moves on over a weekend and Monday's
        // open differs from Friday's close.
        if (d.weekday() >= 5) continue;
        dt.push_back(d.isoformat());
        open.push_back(price_at(base, i));
        // The next index's price, so a day closes exactly where the following calendar day opens.
        close.push_back(price_at(base, i + 1));
    }
    return Table{{"datetime", Column::texts(dt)}, {"open", Column::reals(open)}, {"close", Column::reals(close)}};
}

// The tables are built before the timed loop, so an iteration covers only compute_hold_benchmark.
void BM_HoldBenchmark10Symbols5Years(benchmark::State& state) {
    bt::hold_benchmark::DataMap data;
    std::vector<std::string> symbols;
    for (int s = 0; s < 10; ++s) {
        const std::string symbol = "SYM" + std::to_string(s);
        symbols.push_back(symbol);
        // 5 * 365 + 1 is 1826 calendar days, 2020-01-01 to 2024-12-30; the bases run from 50 to
        // 140, so each symbol has its own price level.
        data.emplace(symbol, daily_bars(50.0 + 10.0 * s, Date::from_ymd(2020, 1, 1), 5 * 365 + 1));
    }
    bt::config::BacktestConfig config{.min_lot = 100, .enable_detailed_fees = true, .enable_cdc_custody_fee = true};
    for (auto _ : state) {
        auto result = bt::hold_benchmark::compute_hold_benchmark(data, symbols, "2020-01-01", "2024-12-31",
                                                                 10'000'000.0, config);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_HoldBenchmark10Symbols5Years)->Unit(benchmark::kMillisecond);

// 60 sessions of 360 one-minute candles (09:30 to 15:30 Karachi, 04:30 to
// 10:30 UTC) from 2025-10-21 on.
norvik::trader_core::data::sources::BarTables minute_sessions() {
    std::vector<std::string> dt;
    std::vector<double> o, h, l, c;
    std::vector<std::int64_t> v;
    // Consecutive calendar days with no weekend skipped: day 59 is 2025-12-19, and the table holds
    // 60 * 360 = 21,600 rows.
    for (int day = 0; day < 60; ++day) {
        const Date date = Date::from_ymd(2025, 10, 21).add_days(day);
        for (int m = 0; m < 360; ++m) {
            char text[40];
            // Minutes are counted from 09:00, hence the 30: m = 0 gives 09:30, m = 30 gives 10:00
            // and m = 359 gives 15:29.
            std::snprintf(text, sizeof text, "%sT%02d:%02d:00+05:00", date.isoformat().c_str(), 9 + (30 + m) / 60,
                          (30 + m) % 60);
            dt.emplace_back(text);
            const double p = price_at(100.0, static_cast<std::size_t>(day * 360 + m));
            o.push_back(p);
            // The 0.2 margin exceeds the 0.05 between open and close, so both stay inside the
            // candle's range.
            h.push_back(p + 0.2);
            l.push_back(p - 0.2);
            c.push_back(p + 0.05);
            v.push_back(1000 + m);
        }
    }
    norvik::trader_core::data::sources::BarTables out;
    out.add("ABC", Table{{"datetime", Column::texts(dt)}, {"open", Column::reals(o)}, {"high", Column::reals(h)},
                         {"low", Column::reals(l)}, {"close", Column::reals(c)}, {"volume", Column::ints(v)}});
    return out;
}

void BM_ResolveBracketExit360Minutes(benchmark::State& state) {
    bt::intrabar::IntrabarReplayEngine engine(
        {}, Date::from_ymd(2025, 10, 20),
        [](const std::vector<std::string>&, const std::string&, const std::string&, const std::string&) {
            // The request's arguments are ignored; whatever is asked for, the same generated
            // candles come back.
            return minute_sessions();
        });
    // Loaded once before timing, over the same 60 days that minute_sessions generates, so building
    // the candles is not measured.
    engine.load({"ABC"}, Date::from_ymd(2025, 10, 21), Date::from_ymd(2025, 12, 19));
    // A session in the middle, given in Karachi time; neither leg is reached,
    // so every minute is tested.
    const bt::intrabar::OuterBar bar{DateTime::from_iso("2025-11-20T09:30:00+05:00"),
                                     DateTime::from_iso("2025-11-20T15:30:00+05:00"), 100.0, 104.0, 96.0, 101.0,
                                     DateTime::from_iso("2025-11-20T09:30:00+05:00")};
    const bt::intrabar::BracketExit bracket{.symbol = "ABC", .sl_price = 50.0, .tp_price = 200.0,
                                            .remaining_qty = 1000, .use_volume_caps = true,
                                            .participation_rate = 0.1,
                                            .same_minute_conflict = "OPEN_TO_CLOSE_DIRECTION"};
    for (auto _ : state) {
        // The bracket and the bar are const and reused, so each iteration resolves the same
        // request with the full 1000 remaining.
        auto events = engine.resolve_bracket_exit(bracket, bar);
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_ResolveBracketExit360Minutes);

}  // namespace
