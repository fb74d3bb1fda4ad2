#pragma once
// norvik.data.run_mode: the three ways a trading run gets its market data,
// kept strictly apart.
//
//   LIVE        "live"        real-time data over the WebSocket stream, no
//                             delay; failures surface at once, no fallback.
//   BACKTEST    "backtest"    historical data from the market-data toolkit; a
//                             15-minute delay is acceptable.
//   WARM_START  "warm_start"  replay from the market open until now through the
//                             toolkit, then switch to the WebSocket stream.
//
// A member equals only itself: TradingMode is a scoped enumeration, so it
// never compares equal to its value text (compare value(mode) == "live" if a
// text comparison is really meant). Its text form, also when formatted with
// fmt or written to a stream, is the value ("warm_start"), never the member
// name. This is not the run settings' ClientMode (norvik.run_settings).
//
// Everything here is a pure function; safe from any thread.

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norvik::data::run_mode {

enum class TradingMode { LIVE, BACKTEST, WARM_START };

// The members in their declared order.
inline constexpr std::array<TradingMode, 3> kTradingModes = {
    TradingMode::LIVE, TradingMode::BACKTEST, TradingMode::WARM_START};

// The value text: "live", "backtest" or "warm_start". Points at static storage.
std::string_view value(TradingMode mode) noexcept;

// The text form; the same as value().
std::string to_string(TradingMode mode);

// The member whose value is exactly `text` ("live", ...), or none. Member
// names ("LIVE") are not values and give none.
std::optional<TradingMode> parse_trading_mode(std::string_view text) noexcept;

// The mode needs a WebSocket connection: LIVE and WARM_START.
bool requires_websocket(TradingMode mode) noexcept;
// The mode may use historical or delayed data: BACKTEST and WARM_START.
bool allows_historical(TradingMode mode) noexcept;
// The mode may fall back to REST requests (for data other than prices):
// every member but LIVE.
bool allows_rest_fallback(TradingMode mode) noexcept;

std::ostream& operator<<(std::ostream& out, TradingMode mode);

}  // namespace norvik::data::run_mode

template <>
struct fmt::formatter<norvik::data::run_mode::TradingMode> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(norvik::data::run_mode::TradingMode mode, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(norvik::data::run_mode::value(mode), ctx);
    }
};
