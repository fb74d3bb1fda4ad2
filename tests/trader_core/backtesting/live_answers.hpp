#pragma once
// What a backtest must trade: a strategy's answers at every bar over the bars
// paper trading hands it there (the live feed's window), and the fills those
// answers make while cash never binds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/table.hpp"
#include "norvik/data/live_bar_window.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::trader_core::backtesting::engine::testing_support {

using Answer = strategies::base::BaseStrategy::Answer;
using Fills = std::vector<std::pair<std::string, std::string>>;  // (bar time, side)

// The live feed's window: what paper trading hands a strategy at each bar.
inline constexpr auto kLiveWindow = static_cast<std::size_t>(norvik::data::live_bar_window::kMaxBarHistory);

// One symbol's bars: a CSV file for the backtest, and the table the engine
// hands a strategy (timestamp aware UTC, then the prices and the volume).
struct BarRows {
    std::vector<std::int64_t> micros;  // UTC
    std::vector<double> open, high, low, close, volume;

    std::size_t size() const { return close.size(); }

    std::string csv() const {
        std::string out = "timestamp,open,high,low,close,volume\n";
        for (std::size_t k = 0; k < size(); ++k) {
            out += core::DateTime::from_unix_micros(micros[k]).isoformat() + ',' + core::repr_double(open[k]) + ',' +
                   core::repr_double(high[k]) + ',' + core::repr_double(low[k]) + ',' +
                   core::repr_double(close[k]) + ',' + core::repr_double(volume[k]) + '\n';
        }
        return out;
    }

    core::Table table() const {
        std::vector<core::DateTime> stamps;
        for (const std::int64_t m : micros) stamps.push_back(core::DateTime::from_unix_micros(m));
        return core::Table({
            {"timestamp", core::Column::datetimes(std::move(stamps), {}, core::ZoneHint::of(core::TimeZone::utc()))},
            {"open", core::Column::reals(open)},
            {"high", core::Column::reals(high)},
            {"low", core::Column::reals(low)},
            {"close", core::Column::reals(close)},
            {"volume", core::Column::reals(volume)},
        });
    }
};

// The class's answer at every bar over the last `window` bars up to it.
inline std::vector<Answer> answers_at_every_bar(strategies::base::BaseStrategy& strategy, const core::Table& all,
                                                std::size_t window = kLiveWindow) {
    std::vector<Answer> out;
    for (std::size_t k = 0; k < all.num_rows(); ++k) {
        out.push_back(strategy.answer("HBL", all.slice(k + 1 > window ? k + 1 - window : 0, k + 1)));
    }
    return out;
}

// The class's answer at every bar as its generate_signals gives it on the last
// of the last `window` bars up to it: for a template, what its answer()
// stands for, computed through the table.
inline std::vector<Answer> table_answers_at_every_bar(strategies::base::BaseStrategy& strategy,
                                                      const core::Table& all, std::size_t window = kLiveWindow) {
    std::vector<Answer> out;
    for (std::size_t k = 0; k < all.num_rows(); ++k) {
        const core::Table signals = strategy.generate_signals(all.slice(k + 1 > window ? k + 1 - window : 0, k + 1));
        const std::int64_t s = signals.column("signal").ints().back();
        out.push_back(s == 1 ? Answer::buy : s == -1 ? Answer::sell : Answer::hold);
    }
    return out;
}

// The signal of every row of the class's whole-range signals, as answers.
inline std::vector<Answer> whole_range_answers(strategies::base::BaseStrategy& strategy, const core::Table& all) {
    const core::Table signals = strategy.generate_signals(all);
    std::vector<Answer> out;
    for (const std::int64_t s : signals.column("signal").ints()) {
        out.push_back(s == 1 ? Answer::buy : s == -1 ? Answer::sell : Answer::hold);
    }
    return out;
}

// What a backtest's whole-range road reads at every bar: the class's
// whole-range signal, but its answer over the last `window` bars at the
// rows its statement of partings marks (BaseStrategy::mark_window_partings,
// handed the rows' UTC `micros`). `asked`, when given, receives the count
// of rows marked.
inline std::vector<Answer> road_answers(strategies::base::BaseStrategy& strategy, const core::Table& all,
                                        std::span<const std::int64_t> micros, std::size_t window = kLiveWindow,
                                        std::size_t* asked = nullptr) {
    const core::Table signals = strategy.generate_signals(all);
    std::vector<std::int8_t> values;
    for (const std::int64_t s : signals.column("signal").ints()) values.push_back(s == 1 ? 1 : s == -1 ? -1 : 0);
    std::vector<std::uint8_t> ask(values.size(), 0);
    strategies::base::WindowRoad road{all, micros, window, values, ask};
    strategy.mark_window_partings(road);
    std::vector<Answer> out;
    std::size_t count = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (ask[k] != 0) {
            ++count;
            out.push_back(strategy.answer("HBL", all.slice(k + 1 > window ? k + 1 - window : 0, k + 1)));
        } else {
            out.push_back(values[k] == 1 ? Answer::buy : values[k] == -1 ? Answer::sell : Answer::hold);
        }
    }
    if (asked != nullptr) *asked = count;
    return out;
}

// (time, side) of every fill the answers make at the bars of `micros` (UTC
// microseconds), with cash that never binds: each BUY buys, each SELL sells
// what is held (nothing when nothing is).
inline Fills fills_of(const std::vector<Answer>& answers, const std::vector<std::int64_t>& micros) {
    Fills out;
    bool holding = false;
    for (std::size_t k = 0; k < answers.size(); ++k) {
        const std::string ts = core::DateTime::from_unix_micros(micros[k]).isoformat();
        if (answers[k] == Answer::buy) {
            out.emplace_back(ts, "BUY");
            holding = true;
        } else if (answers[k] == Answer::sell && holding) {
            out.emplace_back(ts, "SELL");
            holding = false;
        }
    }
    return out;
}

// The (time, side) of a backtest result's trades.
inline Fills fills_of(const core::json::Json& result) {
    Fills out;
    for (const core::json::Json& t : result["trades"]) {
        out.emplace_back(t["ts"].get<std::string>(), t["side"].get<std::string>());
    }
    return out;
}

}  // namespace norvik::trader_core::backtesting::engine::testing_support
