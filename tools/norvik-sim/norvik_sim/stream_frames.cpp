/*
 * Builds the JSON texts pushed on /ws/market and converts stream style names to and from their
 * enum. A candle frame depends only on the bar it is given, while a pulse reads each symbol's day
 * from the market at the time of the call. Nothing is kept between calls, so the caller must
 * advance the pulse number for the gaps in the book maps to move.
 */
#include "norvik_sim/stream_frames.hpp"

namespace norvik::sim {

using core::json::Json;

std::optional<StreamStyle> parse_stream_style(std::string_view text) {
    if (text == "ticks") return StreamStyle::ticks;
    if (text == "pulses") return StreamStyle::pulses;
    if (text == "mixed") return StreamStyle::mixed;
    return std::nullopt;
}

std::string to_string(StreamStyle style) {
    switch (style) {
        case StreamStyle::ticks: return "ticks";
        case StreamStyle::pulses: return "pulses";
        case StreamStyle::mixed: return "mixed";
    }
    return "ticks";
}

std::string kline_frame(const data::tick_binner::AggregatedBar& bar) {
    Json candle = Json::object();
    candle["symbol"] = bar.symbol;
    candle["interval"] = "1m";
    candle["open"] = bar.open;
    candle["high"] = bar.high;
    candle["low"] = bar.low;
    candle["close"] = bar.close;
    candle["volume"] = bar.volume;
    candle["timestamp"] = bar.timestamp.unix_millis();
    Json frame = Json::object();
    frame["type"] = "kline";
    frame["symbol"] = bar.symbol;
    frame["kline"] = std::move(candle);
    return core::json::dump_compact(frame);
}

std::optional<std::string> pulse_frame(const Market& market, std::string_view type, std::uint64_t pulse_number) {
    Json prices = Json::object();
    Json bids = Json::object();
    Json asks = Json::object();
    std::uint64_t index = 0;
    for (const std::string& symbol : market.symbols()) {
        // Counted before the price check, so a symbol's turn depends only on its place in the
        // list: pulse 3 drops the books at positions 7, 17, 27.
        const std::uint64_t position = index++;
        const SymbolDay day = market.day(symbol);
        // Written as a negation so that a NaN price is skipped too.
        if (!(day.last > 0.0)) continue;
        prices[symbol] = day.last;
        if ((position + pulse_number) % 10 == 0) continue;  // no book for this one in this pulse
        if (day.bid > 0.0 && day.ask > 0.0) {
            bids[symbol] = day.bid;
            asks[symbol] = day.ask;
        }
    }
    // Also none when there are symbols but not one has a price yet.
    if (prices.empty()) return std::nullopt;
    Json frame = Json::object();
    frame["type"] = type;
    frame["prices"] = std::move(prices);
    frame["bid"] = std::move(bids);
    frame["ask"] = std::move(asks);
    return core::json::dump_compact(frame);
}

}  // namespace norvik::sim
