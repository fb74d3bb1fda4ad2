/*
 * Turns trading modes into text and back, and tells which data sources a mode may use. Parsing,
 * to_string and streaming all go through value(), so a text changed there changes everywhere.
 */
#include "norvik/data/run_mode.hpp"

namespace norvik::data::run_mode {

std::string_view value(TradingMode mode) noexcept {
    switch (mode) {
        case TradingMode::LIVE: return "live";
        case TradingMode::BACKTEST: return "backtest";
        case TradingMode::WARM_START: return "warm_start";
    }
    // Reached by a number outside the enumeration, such as one made by a cast.
    return "";
}

std::string to_string(TradingMode mode) { return std::string(value(mode)); }

std::optional<TradingMode> parse_trading_mode(std::string_view text) noexcept {
    for (TradingMode mode : kTradingModes)
        if (value(mode) == text) return mode;
    return std::nullopt;
}

bool requires_websocket(TradingMode mode) noexcept {
    return mode == TradingMode::LIVE || mode == TradingMode::WARM_START;
}

bool allows_historical(TradingMode mode) noexcept {
    return mode == TradingMode::BACKTEST || mode == TradingMode::WARM_START;
}

// Defined by exclusion: a newly added mode would be allowed the fallback.
bool allows_rest_fallback(TradingMode mode) noexcept { return mode != TradingMode::LIVE; }

std::ostream& operator<<(std::ostream& out, TradingMode mode) { return out << value(mode); }

}  // namespace norvik::data::run_mode
