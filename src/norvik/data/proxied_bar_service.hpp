#pragma once
// norvik.data.proxied_bar_service: ProxiedBarService, the default data
// service of a stand-alone backtest. It fetches bars only through the
// authenticated backend client (norvik::client::TradingClient): daily bars
// are the client's answer handed through unchanged, intraday bars are the
// client's candle lists flattened into rows.
//
// Results: {"symbol": <the symbol as passed>, "data": ...}. Intraday rows are
// {"datetime", "open", "high", "low", "close", "volume"} in this order, each
// value the matching element of one candle, unchanged (no conversion of time
// or type).
//
// Failures are not caught: every error of the client reaches the caller
// unchanged and no partial result is returned. Reading an intraday answer:
// a first element without "candles" is a norvik::KeyError "'candles'"; an
// answer that is not a list, or a first element that is not an object, or
// candles that are not a list of lists, is a norvik::TypeError; a candle of
// more or fewer than six values is a norvik::ValueError ("too many values to
// unpack (expected 6)" / "not enough values to unpack (expected 6, got
// <n>)"), raised when the conversion reaches it.
//
// Thread safety: the service adds no lock and no state of its own besides
// its client; it is as safe as that client (TradingClient is safe from any
// thread).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "norvik/client.hpp"

namespace norvik::core {
class Clock;
}

namespace norvik::data::proxied_bar_service {

using Json = nlohmann::ordered_json;

// The start of the intraday road when the caller gives none.
inline constexpr const char* kDefaultIntradayStart = "2025-10-20";

// Builds the service's own client from the collected options; the default is
// TradingClient::from_env. A seam for tests.
using ClientFactory =
    std::function<std::shared_ptr<client::TradingClient>(const client::TradingClientOptions& client_kwargs)>;

class ProxiedBarService {
public:
    // With `client`: the service uses it and never closes it; `client_kwargs`
    // and `factory` are ignored. Without: the service builds its own client
    // with factory(client_kwargs) (TradingClient::from_env by default), owns
    // it and closes it in close(); a failure of the factory ends the
    // construction with that failure. `clock` gives the current date of the
    // intraday road (null: core::default_clock(), taken here).
    explicit ProxiedBarService(std::shared_ptr<client::TradingClient> client = nullptr,
                               client::TradingClientOptions client_kwargs = {}, ClientFactory factory = nullptr,
                               std::shared_ptr<core::Clock> clock = nullptr);

    // Closes the client when the service built it (each call closes it
    // again); otherwise does nothing. The service stays usable: later fetches
    // still go to the client, whatever it does once closed.
    void close();

    // Runs body(*this), then close(), also when body throws (the exception
    // then propagates; a failure of close() replaces it, as a failure while
    // leaving a scope does). Returns what body returns.
    template <class Body>
    auto use(Body&& body) -> std::invoke_result_t<Body, ProxiedBarService&> {
        using Result = std::invoke_result_t<Body, ProxiedBarService&>;
        if constexpr (std::is_void_v<Result>) {
            try {
                std::forward<Body>(body)(*this);
            } catch (...) {
                close();
                throw;
            }
            close();
        } else {
            Result result = [&]() -> Result {
                try {
                    return std::forward<Body>(body)(*this);
                } catch (...) {
                    close();
                    throw;
                }
            }();
            close();
            return result;
        }
    }

    // Daily road when `interval` is exactly "1d" (case-sensitive):
    // client.get_historical(symbol, start_date, end_date, "1d"), answer under
    // "data" unchanged, no dates filled in. Any other interval text is passed
    // on unchecked to client.get_historical_intraday(symbol, start, end,
    // interval), with start = start_date unless absent or empty, else
    // "2025-10-20", and end = end_date unless absent or empty, else the
    // current UTC date of the service's clock as "YYYY-MM-DD"; an
    // empty or null answer gives no rows, else the rows of the first
    // element's "candles".
    Json get_historical(const std::string& symbol, const std::optional<std::string>& start_date = std::nullopt,
                        const std::optional<std::string>& end_date = std::nullopt,
                        const std::string& interval = "1d");

    const std::shared_ptr<client::TradingClient>& client() const noexcept { return client_; }
    bool owns_client() const noexcept { return owns_client_; }

private:
    std::shared_ptr<client::TradingClient> client_;
    bool owns_client_;
    std::shared_ptr<core::Clock> clock_;
};

}  // namespace norvik::data::proxied_bar_service
