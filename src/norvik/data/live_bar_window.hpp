#pragma once
// norvik/data/live_bar_window.hpp: the live feed's window, on its own so that
// what must hand a strategy the same bars as paper trading (the backtest)
// reads it without linking the feed.

namespace norvik::data::live_bar_window {

// The most closed bars the live feed keeps per symbol unless told otherwise:
// the history paper trading hands a strategy at each bar close. A backtest
// hands a strategy the same window, so that it trades what paper trading
// would; tests that stand for paper trading read this name too.
inline constexpr int kMaxBarHistory = 500;

}  // namespace norvik::data::live_bar_window
