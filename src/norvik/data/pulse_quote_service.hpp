#pragma once
// norvik.data.pulse_quote_service: a ToolkitGateway whose current and latest
// prices come first from the backend market stream (PSXPulseClient), then
// over REST.
//
// A price is looked up in this order: the stream client's tick cache, on a
// miss the client's own one-symbol REST quote (which it then caches), and,
// when the service has no client or the client has no price, the inherited
// market-watch quote (get_market_watch_quote, with its REST synthesis).
// Everything else (indices, symbols, company data, market watch, historical
// candles) is the gateway's, unchanged.
//
// The stream runs on the service's own thread: the first ensure_websocket()
// (also through get_latest_prices()) builds a client, an Asio io_context and
// a thread that runs the context; the client's start() is queued on the
// context before the thread begins, so a stop() that follows always finds it
// there. stop() waits at most kClientStopWait (on the service's clock) for
// the client's stop, then stops the context, joins the thread and drops the
// client; the destructor does the same. A later start builds a new client,
// context and thread. "Started" means only that the thread was launched: a
// client whose connection failed leaves the service started, its prices then
// coming from the client's REST fallback and the market watch.
//
// Thread safety: the service's own members are driven by one caller thread
// at a time (as any gateway call). The client's caches and symbol set have
// their own locks, so the caller reads prices while the stream thread writes
// ticks.
//
// Text case: symbols are upper-cased (ASCII) for the client and kept as given
// in results and log lines.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "norvik/core/clock.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/data/pulse_client.hpp"
#include "norvik/data/toolkit_gateway.hpp"

namespace norvik::data::pulse_quote_service {

using Record = data_service::Record;
using PriceMap = data_service::PriceMap;

// The module's logger name.
inline constexpr std::string_view kLoggerName = "norvik.data.pulse_quote_service";

// Longest wait of stop() for the client's stop.
inline constexpr core::Duration kClientStopWait = std::chrono::seconds(5);

struct QuoteServiceOptions {
    // The gateway's options (cache, toolkit, synthesis bound).
    toolkit_gateway::GatewayOptions gateway{};
    // The options of every client a start builds (stream URL from the
    // settings object and no credentials by default).
    pulse_client::PulseClientOptions client{};
    // Measures stop()'s wait and stamps refreshed candles; null:
    // core::default_clock().
    std::shared_ptr<core::Clock> clock{};
};

class PulseQuoteService : public toolkit_gateway::ToolkitGateway {
public:
    // The gateway's construction (its warning, cache and toolkit), then the
    // info line "PulseQuoteService initialized (WebSocket-first with REST
    // fallback)". Starts nothing.
    explicit PulseQuoteService(QuoteServiceOptions options = {});
    // stop().
    ~PulseQuoteService() override;
    PulseQuoteService(const PulseQuoteService&) = delete;
    PulseQuoteService& operator=(const PulseQuoteService&) = delete;

    // Not started: builds the client (on this thread), queues its start with
    // the upper-cased `symbols` (order and duplicates kept), launches the
    // thread, records the upper-cased symbols as the subscribed set and logs
    // "✅ WebSocket client started for <n> symbols" (n = entries given). Any
    // failure on the way: warning "Failed to start WebSocket client: <error>.
    // Will use REST API fallback.", whatever was made is torn down, and the
    // service stays unstarted. Started: the upper-cased symbols not yet
    // subscribed are added to the client (add_symbol) and to the set; nothing
    // is logged or restarted.
    void ensure_websocket(const std::vector<std::string>& symbols);

    // With a client: its price of the upper-cased symbol (0.0 included; a miss
    // makes the client's REST quote, whose errors reach the caller). Without
    // one, or when it has none: the market-watch quote of the symbol as given;
    // its price is the first of "current", "price", "close", "last" (each
    // falling back to its upper-case key when not truthy) whose value is a
    // finite number, or text that reads as one once every "," is removed;
    // other values are skipped silently. None when no key gives a price or
    // there is no quote. Any failure of the quote: error "Failed to get price
    // for <symbol>: <error>" and none. Never starts the stream.
    std::optional<double> get_current_price(const std::string& symbol);

    // The gateway's intraday rows; with a client, rows and a truthy stream
    // price of the upper-cased symbol, the last row's "close" (else "Close")
    // takes that price and its "ts" (else "time", else "Date") the current
    // time as ISO-8601 text in the host's zone with its offset, each only
    // when the row has the key; debug "Updated <symbol> latest price with
    // WebSocket: <price>". Earlier rows never change. Never starts the stream.
    std::vector<Record> get_intraday(const std::string& symbol, int lookback_days = 2,
                                     bool use_cache = true) override;

    // ensure_websocket(symbols), then one snapshot of the client's cache
    // answers every symbol it holds (keyed by the entry as given; 0.0
    // included); each symbol still missing is asked of get_current_price()
    // and kept when its price is not 0. Symbols without a price are absent.
    // None for `symbols` is a TypeError; `use_cache` changes nothing.
    PriceMap get_latest_prices(const std::optional<std::vector<std::string>>& symbols = std::nullopt,
                               bool use_cache = true) override;

    // get_current_price(symbol).
    std::optional<double> get_latest_price(const std::string& symbol) override;

    // Nothing without a client. Otherwise submits the client's stop to the
    // stream thread and waits at most kClientStopWait for it; info
    // "WebSocket client stopped", or, on an error or the end of the wait,
    // warning "Error stopping WebSocket client: <error>". In every case the
    // context is then stopped, the thread joined, the client dropped and the
    // service unstarted.
    void stop();

    // Whether a start launched the stream thread (and no stop followed).
    bool is_started() const { return started_; }
    // The current client; null when there is none.
    pulse_client::PSXPulseClient* ws_client() const { return client_.get(); }
    // Upper-cased symbols asked for since the latest start (kept after stop).
    const std::set<std::string>& subscribed_symbols() const { return subscribed_; }

    bool offers(data_service::DataOp op) const override;
    std::string type_name() const override { return "PulseQuoteService"; }

private:
    struct Loop;
    void shut_down_loop();

    pulse_client::PulseClientOptions client_options_;
    std::shared_ptr<core::Clock> clock_;
    std::unique_ptr<pulse_client::PSXPulseClient> client_;
    std::unique_ptr<Loop> loop_;
    bool started_ = false;
    std::set<std::string> subscribed_;
};

}  // namespace norvik::data::pulse_quote_service
