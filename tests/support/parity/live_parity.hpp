#pragma once
// Live trading against a backtest of the same bars: the checks shared by the
// end-to-end parity test (norvik-paper on norvik-sim) and the socket-free
// replay of the unit suite.
//
// What a live run on the bar-close road promises against the backtest engine
// run over the bars binned from the prints the engine received:
//   - every bar the engine closed equals the binned bar of its interval, and
//     the engine's history when it asked its template was exactly the bars it
//     had closed so far;
//   - the template's answer at each bar, asked over the engine's bars as the
//     bar-close road asks it, equals the whole-range signal the backtest
//     reads;
//   - the trades are the same: symbol, bar, side and shares;
//   - a live fill is priced at the first print of its symbol after its bar,
//     moved to the synthetic ask (buy) or bid (sell); a backtest fill at the
//     bar's close;
//   - each run's final cash is its initial cash moved by its own fills at
//     those prices and the commission, to the cent.
// The engine's bar still open when it stopped has no counterpart: the
// backtest runs over the engine's closed bars only.
//
// Failures are reported through GoogleTest (EXPECT/ADD_FAILURE), so one run
// shows every broken promise at once.
//
// Not installed; compiled into the tests that use it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/tick_binner.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::testing::parity {

// One print of the market stream as the simulator's tick dump records it.
struct Print {
    std::string symbol;
    core::DateTime time;
    double price = 0.0;
    std::int64_t volume = 0;
};

// A bar from the engine's "📊 Bar closed: ..." line and the history size the
// line reports ("Total bars: N").
struct LoggedBar {
    data::tick_binner::AggregatedBar bar;
    std::int64_t total_bars = 0;
};

// One fill: the start of the bar it belongs to, the side, shares, price and fees.
struct Fill {
    std::string symbol;
    core::DateTime bar;
    std::string side;
    std::int64_t quantity = 0;
    double price = 0.0;
    double fees = 0.0;
};

// What one live run left: its bars per symbol (in closing order), its fills
// (oldest first) and its final cash.
struct LiveRun {
    std::map<std::string, std::vector<LoggedBar>> bars;
    std::vector<Fill> fills;
    double final_cash = 0.0;
};

// The settings both sides share.
struct Terms {
    // A fresh template each call, with the parameters the live run used.
    std::function<std::shared_ptr<trader_core::strategies::base::BaseStrategy>()> make_template;
    double initial_cash = 0.0;
    double position_notional = 0.0;
    // Commission as a fraction of the notional (the engine's and the
    // backtest's default).
    double commission_pct_notional = 0.0015;
    int interval_minutes = 15;
    // Where the backtest's bar file is written.
    std::filesystem::path work_dir;
};

// Figures of one comparison, for the test's own checks and its log.
struct Figures {
    std::size_t bars = 0;
    std::size_t signals = 0;  // bars with a buy or sell signal
    std::size_t live_buys = 0, live_sells = 0;
    std::size_t backtest_trades = 0;
    double live_cash = 0.0, backtest_cash = 0.0;
};

// The bars of the "📊 Bar closed: ..." lines in `console`, per symbol in order.
std::map<std::string, std::vector<LoggedBar>> logged_bars(const std::string& console);

// Fills from trade rows as the portfolio store and the backtest give them
// ({"ts", "symbol", "side", "quantity", "price", "fees", ...}).
std::vector<Fill> fills_of(const core::json::Json& trade_rows);

// The prints of a tick dump (header symbol,time,price,volume,bid,ask).
std::vector<Print> read_tick_dump(const std::filesystem::path& file);

// Runs the backtest over the bars binned from `seen` (the prints the live
// engine received, in arrival order), limited to each symbol's bars the
// engine closed, and checks every promise above.
Figures check_parity(const std::vector<Print>& seen, const LiveRun& live, const Terms& terms);

// One line of figures for a test's log.
std::string describe(const Figures& figures);

}  // namespace norvik::testing::parity
