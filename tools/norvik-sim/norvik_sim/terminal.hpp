#pragma once
// Terminal: the simulator's PSX Terminal API, mounted under a path prefix
// ("/psx") of the simulator's port. No authentication. Every answer is the
// envelope {"success": true, "data": ...}; an unknown symbol is 404
// {"success": false, "error": "symbol not found"}, an unknown path or
// timeframe 404, a 1h, 4h or 1d candle request whose start lies more than
// 30 days before the sim time 400.
//
// Paths (after the prefix):
//   /ticks/{REG|BNB|IDX}/{SYM}   the symbol's (or index's) tick; changePercent
//                                a fraction, timestamp Unix seconds
//   /fundamentals/{SYM}          price, change, changePercent (percent), ldcp,
//                                market cap, P/E, dividend yield, year high/low
//   /klines/{SYM}/{tf}?limit=&start=&end=   tf 1m, 5m, 15m, 1h, 4h, 1d: the
//                                latest `limit` (100) candles inside
//                                [start, end] (ms), oldest first
//   /companies/{SYM}, /dividends/{SYM}, /symbols
//   /stats/{REG|BNB}, /stats/sectors
//
// Every figure comes from the market: the day of each instrument, and
// candles = a generated history of one-minute candles before the sim start
// (`history_days` trading days, from a model of its own seed) followed by
// the one-minute bars of the prints the stream emitted, the forming one
// last. Longer timeframes are aggregated from those, in the exchange's zone
// (UTC+05:00).
//
// Thread safety: handle() may be called from any thread (the market locks
// itself; the history is built once, under a lock of its own).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/json.hpp"
#include "norvik_sim/http_exchange.hpp"
#include "norvik_sim/market.hpp"

namespace norvik::sim {

struct TerminalOptions {
    // Trading days of generated one-minute history before the sim start.
    int history_days = 120;
    // Requests per minute and client address beyond which 429 (with
    // Retry-After) is answered; 0: no limit.
    int rate_limit_per_minute = 0;
};

// One candle; `time_ms` is the start of its interval (Unix milliseconds).
struct Candle {
    std::int64_t time_ms = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    std::int64_t volume = 0;
};

// Candles of `minutes` aggregated from one-minute candles (oldest first),
// intervals aligned in the exchange's zone (UTC+05:00).
std::vector<Candle> aggregate_candles(const std::vector<Candle>& minutes, int interval_minutes);

class Terminal {
public:
    Terminal(Market& market, TerminalOptions options = {});

    // Answers one request; `path` is the request path without the prefix.
    // `client` names the peer for the rate limit.
    Reply handle(const RecordedRequest& request, std::string_view path, const std::string& client = "");

    // Builds the history now (otherwise the first request does).
    void prepare();

    // One-minute candles of a symbol: history, then the live bars.
    std::vector<Candle> minute_candles(const std::string& symbol);

private:
    Reply ticks(const std::string& market, const std::string& symbol);
    Reply fundamentals(const std::string& symbol);
    Reply klines(const std::string& symbol, const std::string& timeframe, const RecordedRequest& request);
    Reply company(const std::string& symbol);
    Reply dividends(const std::string& symbol);
    Reply stats(const std::string& market);
    Reply sectors();
    const Instrument* find(const std::string& symbol) const;
    const std::vector<Candle>& history(const std::string& symbol);
    void build_history();

    Market& market_;
    TerminalOptions options_;
    std::vector<Instrument> instruments_;
    std::mutex mutex_;
    bool built_ = false;
    std::map<std::string, std::vector<Candle>> history_;
    std::map<std::string, std::pair<std::int64_t, int>> rate_;  // client -> (minute, requests)
};

}  // namespace norvik::sim
