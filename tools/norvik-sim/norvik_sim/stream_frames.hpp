#pragma once
// The /ws/market frames other than "market_ticks" (market.hpp builds those):
//   kline   one completed one-minute candle:
//           {"type":"kline","symbol":S,"kline":{"symbol":S,"interval":"1m",
//           "open","high","low","close","volume","timestamp":<start ms>}}
//   hb, market_prices   a price pulse over every symbol (its latest price,
//           the previous close before its first print):
//           {"type":..,"prices":{S:last},"bid":{S:bid},"ask":{S:ask}}; the
//           book maps hold the symbols with a book (one print or more) but
//           leave out one symbol in ten (a different one from pulse to
//           pulse), so the clients' synthetic-book paths run.
// Stream styles: "ticks" (market_ticks only), "pulses" (hb pulses instead
// of market_ticks), "mixed" (market_ticks, and hb plus market_prices
// pulses).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvik/data/tick_binner.hpp"
#include "norvik_sim/market.hpp"

namespace norvik::sim {

enum class StreamStyle { ticks, pulses, mixed };

std::optional<StreamStyle> parse_stream_style(std::string_view text);
std::string to_string(StreamStyle style);

std::string kline_frame(const data::tick_binner::AggregatedBar& bar);

// A pulse of `type` ("hb" or "market_prices"); `pulse_number` picks the
// symbols left out of the book maps (symbol i when (i + n) % 10 == 0).
// None without symbols.
std::optional<std::string> pulse_frame(const Market& market, std::string_view type, std::uint64_t pulse_number);

}  // namespace norvik::sim
