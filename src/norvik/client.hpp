#pragma once
// norvik.client: TradingClient, the authenticated client of the backend's
// REST API. Every request carries the API token in the header
// "X-Ardent-Token". This module holds the operations the package's modules
// call; the engine's order and portfolio operations join it later.
//
// The token is a secret: it travels only in its header (never in a URL), is
// never logged, printed or put in an error message, and redirects are never
// followed (the header would travel with them). A token about to be sent
// over plain http to a host other than the loopback one gets one warning on
// the module logger "norvik.client", naming the URL without its query.
//
// Errors of a call: those of norvik::core::http::Client (OSError and its
// kinds for transport failures, ValueError for a malformed URL),
// core::http::HttpStatusError for a 4xx or 5xx answer, norvik::ValueError
// for a 2xx answer that is not JSON, norvik::RuntimeError "TradingClient is
// closed" after close().
//
// Thread safety: every member may be called from any thread at once.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvik::core::http {
class Client;
}

namespace norvik::client {

using Json = nlohmann::ordered_json;

// The backend's REST endpoints this client calls, relative to the base URL.
// ASSUMED: the backend's documentation was not available, so these paths are
// our assumption about its API, kept in this one table so that a correction
// touches nothing else. "{symbol}" is replaced by the percent-encoded symbol.
struct Endpoints {
    // Daily bars; query: start, end (when given), interval.
    static constexpr std::string_view historical = "/market/historical/{symbol}";
    // Intraday candles; query: start, end, interval. Answer: a list whose
    // first element holds "candles", each candle
    // [time stamp, open, high, low, close, volume].
    static constexpr std::string_view historical_intraday = "/market/historical/{symbol}/intraday";
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

// The options of from_env (the keyword options a caller may hand on).
struct TradingClientOptions {
    // None or empty: the settings object's "backend_url".
    std::optional<std::string> base_url = std::nullopt;
    // None or empty: the settings object's "api_token". Secret.
    std::optional<std::string> api_token = std::nullopt;
    // Bound on connecting and on each wait for data.
    std::chrono::milliseconds timeout = kDefaultTimeout;
    // Extra CA certificates to trust (a private backend); verification stays on.
    std::optional<std::filesystem::path> ca_file = std::nullopt;

    bool operator==(const TradingClientOptions&) const = default;
};

class TradingClient {
public:
    // A client of the backend at `base_url` (http or https; trailing "/"
    // ignored) sending `api_token`. ValueError "base_url is required" or
    // "api_token is required" when either is empty.
    TradingClient(std::string base_url, std::string api_token, TradingClientOptions options = {});
    virtual ~TradingClient();
    TradingClient(const TradingClient&) = delete;
    TradingClient& operator=(const TradingClient&) = delete;

    // A client configured from `options`, each absent value taken from the
    // process's settings object (norvik::config::get_settings(), the file
    // named by NORVIK_SETTINGS). ValueError "backend_url is not set (pass
    // base_url or set it in the settings file named by NORVIK_SETTINGS)" when
    // neither gives a URL, and likewise for "api_token"; a settings file that
    // fails to load propagates its error.
    static std::shared_ptr<TradingClient> from_env(const TradingClientOptions& options = {});

    // Daily bars of `symbol`: GET Endpoints::historical with the query
    // start and end (each only when given, passed as text unparsed) and
    // interval. The answer's JSON is returned unchanged.
    virtual Json get_historical(const std::string& symbol, const std::optional<std::string>& start = std::nullopt,
                                const std::optional<std::string>& end = std::nullopt,
                                const std::string& interval = "1d");

    // Intraday candles of `symbol`: GET Endpoints::historical_intraday with the
    // query start, end (when given) and interval. The answer's JSON is
    // returned unchanged.
    virtual Json get_historical_intraday(const std::string& symbol,
                                         const std::optional<std::string>& start = std::nullopt,
                                         const std::optional<std::string>& end = std::nullopt,
                                         const std::string& interval = "1m");

    // Releases the connections (a call still running keeps its own until it
    // returns). Later calls fail with RuntimeError; closing again does
    // nothing.
    virtual void close();

    bool is_closed() const noexcept { return closed_.load(); }
    const std::string& base_url() const noexcept { return base_url_; }

protected:
    // For subclasses that answer without HTTP (test doubles): no base URL,
    // no token, no connections.
    TradingClient();

private:
    Json get_json(std::string_view path_template, const std::string& symbol, const std::optional<std::string>& start,
                  const std::optional<std::string>& end, const std::string& interval);

    std::string base_url_;
    std::string api_token_;
    mutable std::mutex mutex_;
    std::shared_ptr<core::http::Client> http_;  // null once closed
    std::atomic<bool> closed_{false};
};

}  // namespace norvik::client
