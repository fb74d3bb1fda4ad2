#pragma once
// norvik.client: the clients of the backend's REST API.
//
//   - TradingClient: history reads for the data modules (from_env,
//     get_historical, get_historical_intraday).
//   - BackendClient: the interface the trading engine holds as its backend
//     client; Ardent is the HTTP client behind it, and TelemetryClient (an
//     Ardent) adds the telemetry relay calls.
//   - PortfolioSyncSession: the warm-start session handed to the portfolio
//     store, a GET to the backend URL followed by a path.
// Every path, query and body these clients send is in the one table
// `Endpoints` below.
//
// Secrets: the API token travels only in its header (never in a URL), is
// never logged, printed or put in an error message, and redirects are never
// followed (the header would travel with them). TLS peers are always
// verified. A token about to be sent over plain http to a host other than
// the loopback one gets one warning on the module logger "norvik.client",
// naming the URL without its query or user info. Bot ids travel as one
// percent-encoded path segment, query values percent-encoded.
//
// Errors of a call: those of norvik::core::http::Client (OSError and its
// kinds ConnectionError and TimeoutError for transport failures, ValueError
// for a malformed URL). TradingClient: core::http::HttpStatusError for a 4xx
// or 5xx answer, norvik::ValueError for a 2xx answer that is not JSON,
// norvik::RuntimeError "TradingClient is closed" after close(). Ardent: see
// its comment.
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

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/http.hpp"

namespace norvik::client {

using Json = nlohmann::ordered_json;

// The backend's wire forms: every path, header name and fixed value the
// clients of this module send. ASSUMED: the backend's documentation was not
// available, so where no caller of ours fixes a form, this table is our
// assumption about the backend's API, kept in this one place so that a
// correction touches nothing else (the fake backend of the tests and the
// simulator serve exactly this table). "{symbol}", "{bot_id}" and
// "{order_id}" are replaced by the value as one percent-encoded path segment;
// query values are percent-encoded too.
struct Endpoints {
    // --- headers ---
    // The API token (or, for an account-scoped run, "Authorization: Bearer").
    static constexpr std::string_view token_header = "X-Ardent-Token";
    static constexpr std::string_view trading_mode_header = "x-trading-mode";
    static constexpr std::string_view trading_mode = "live";
    // Sent with the bearer form when an account id is set.
    static constexpr std::string_view account_header = "X-Account-Id";

    // --- history (TradingClient) ---
    // Daily bars; query: start, end (when given), interval.
    static constexpr std::string_view historical = "/market/historical/{symbol}";
    // Intraday candles; query: start, end, interval. Answer: a list whose
    // first element holds "candles", each candle
    // [time stamp, open, high, low, close, volume].
    static constexpr std::string_view historical_intraday = "/market/historical/{symbol}/intraday";

    // --- service ---
    // GET, no authentication: {"status": "ok", ...}.
    static constexpr std::string_view health = "/health";
    // GET: the market-status record (twelve keys).
    static constexpr std::string_view market_status = "/market/status";
    // GET with the token header: 200 {"valid": true, "token": <the token>,
    // "user_id", "account_id"}, 401 when refused.
    static constexpr std::string_view auth_validate = "/auth/validate";

    // --- orders and executions (Ardent) ---
    // POST body {"symbol", "side", "quantity", "order_type", "bot_id",
    // "account_id"} -> 201 {"order": {...}}. GET query status, bot_id, limit
    // (in that order) -> {"orders": [...], "count": n}.
    static constexpr std::string_view orders = "/orders";
    // DELETE: cancels a queued order.
    static constexpr std::string_view order = "/orders/{order_id}";
    // GET query [since], [after_id], limit, bot_id (in that order; since and
    // after_id left out when none) -> {"executions": [{"execution_id",
    // "order_id", "bot_id", "symbol", "side", "quantity", "price", "fees",
    // "executed_at"}, ...]}, ordered by (executed_at, execution_id), those
    // after (since, after_id).
    static constexpr std::string_view executions = "/executions";
    // POST body: the eight portfolio keys (timestamp as ISO 8601) -> 204.
    static constexpr std::string_view bot_portfolio = "/bots/{bot_id}/portfolio";
    // GET -> {"bot_id", "account_id", "cash", "equity", "positions": [...],
    // "updated_at"}.
    static constexpr std::string_view bot_state = "/bots/{bot_id}/state";

    // --- telemetry relay (TelemetryClient, Ardent::log_event) ---
    // POST {"bot_id", "report"} -> 202.
    static constexpr std::string_view telemetry_cycle_reports = "/telemetry/cycle-reports";
    // POST {"bot_id", "symbol", "points"} -> 202.
    static constexpr std::string_view telemetry_intraday = "/telemetry/intraday";
    // POST {"bot_id", "stream", "level", "message", "context", "timestamp",
    // "bot_label", "user_id"} -> 202.
    static constexpr std::string_view telemetry_logs = "/telemetry/logs";

    // --- streams (WebSocket base: http -> ws, https -> wss) ---
    // Query token (or api_key and secret_key).
    static constexpr std::string_view ws_market = "/ws/market";
    // Query token, account_id. Frames {"event": "ACCOUNT_UPDATE",
    // "account_id", "new_cash", ...}.
    static constexpr std::string_view ws_account_updates = "/ws/account_updates/me";
};

// `path_template` with its one "{...}" placeholder replaced by `value` as one
// percent-encoded path segment (a template without a placeholder is returned
// as it is).
std::string fill_path(std::string_view path_template, std::string_view value);

// The account-update stream URL of a backend: `backend_url` without trailing
// "/", its "https://" turned into "wss://" or "http://" into "ws://" (any
// other scheme is left as it is), then Endpoints::ws_account_updates and the
// query token, account_id, each percent-encoded. The URL carries the token:
// pass it through core::http::redact_url() before it reaches a log line.
std::string account_updates_url(std::string_view backend_url, std::string_view api_token,
                                std::string_view account_id);

inline constexpr core::Duration kDefaultTimeout = std::chrono::seconds(30);

// The options of from_env (the keyword options a caller may hand on).
struct TradingClientOptions {
    // None or empty: the settings object's "backend_url".
    std::optional<std::string> base_url = std::nullopt;
    // None or empty: the settings object's "api_token". Secret.
    std::optional<std::string> api_token = std::nullopt;
    // Bound on connecting and on each wait for data.
    core::Duration timeout = kDefaultTimeout;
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

// ---------------------------------------------------------------------------
// Backend client of the trading engine.

// The portfolio post of a reporting cycle: the eight values in the order
// they are sent.
struct PortfolioUpdate {
    double equity = 0.0;
    double cash = 0.0;
    // The position rows, sent as given (a JSON list).
    Json positions = Json::array();
    double positions_value = 0.0;
    // Sent as ISO 8601 text; a naive value is sent without offset.
    core::DateTime timestamp{};
    std::string status = "ok";
    Json recent_trades = Json::array();
    double initial_cash = 0.0;
};

// What the trading engine calls on its backend client. Ardent (and so
// TelemetryClient) implements it over HTTP; tests may implement it directly.
class BackendClient {
public:
    virtual ~BackendClient() = default;

    // The backend's base URL without trailing "/".
    virtual const std::string& base_url() const = 0;
    // The API token, for a header of the caller's own request. Secret: never
    // log it.
    virtual const std::string& api_token() const = 0;
    // The client's HTTP reader, for GET requests the caller builds itself
    // (its own URL, query and headers; redirects off, TLS verified).
    virtual core::http::Client& reader() = 0;

    // The bot's executions after `since` (ISO 8601 text; none: from the
    // start) and, at that same time, after the execution `after_id`, oldest
    // first, each a map with at least "symbol", "quantity", "price", "side"
    // (and "execution_id", "executed_at" from this backend). `limit` is the
    // page size. Returns a JSON list.
    virtual Json get_order_executions(std::optional<std::string> since = std::nullopt, int limit = 100,
                                      std::optional<std::string> after_id = std::nullopt) = 0;
    // Stages an order at the backend; returns the backend's order record.
    // Throws on any failure.
    virtual Json create_order(const std::string& symbol, const std::string& side, double quantity,
                              const std::string& order_type = "MARKET") = 0;
    // Posts the portfolio of a reporting cycle; throws on any failure.
    virtual void update_portfolio(const PortfolioUpdate& update) = 0;
    // Sends one trading-log line to the backend; throws on any failure.
    virtual void log_event(const std::string& message, const std::string& level, const Json& context,
                           const std::string& stream) = 0;
    // Releases the connections; later calls fail with RuntimeError. Closing
    // again does nothing.
    virtual void close() = 0;
};

inline constexpr std::chrono::seconds kBackendTimeout{5};

// The options of Ardent, as its callers name them.
struct ArdentOptions {
    // Required: the bot the calls act for (one path segment / query value).
    std::string bot_id{};
    // Required. Secret.
    std::string api_token{};
    // The account of an account-scoped run: sent in "X-Account-Id" with the
    // bearer form, and in order bodies.
    std::optional<std::string> account_id = std::nullopt;
    std::string user_id = "default";
    // Required: http or https; trailing "/" ignored.
    std::string backend_url{};
    // Bound on connecting and on each wait for data of one call.
    core::Duration timeout = kBackendTimeout;
    // Send "Authorization: Bearer <token>" (and "X-Account-Id") in place of
    // "X-Ardent-Token".
    bool use_jwt_auth = false;
    // Extra CA certificates to trust (a private backend); verification stays on.
    std::optional<std::filesystem::path> ca_file = std::nullopt;
    // Time stamps of log lines; null: the process clock.
    std::shared_ptr<core::Clock> clock = nullptr;
};

// The RuntimeError of an answer whose status is 400 or more, with the status
// kept so that a caller can tell a refusal from an outage.
class BackendStatusError : public RuntimeError {
public:
    BackendStatusError(const std::string& message, int status);
    ~BackendStatusError() override;
    int status() const noexcept { return status_; }
    // A refusal that sending the same request again cannot change: a status
    // from 400 to 499 other than 408 (time-out), 425 (too early) and 429 (too
    // many requests).
    bool permanent() const noexcept;

private:
    int status_;
};

// The HTTP backend client. Every request carries the authentication headers
// (Endpoints::token_header or the bearer form, and
// "x-trading-mode: live"), "Accept: application/json" and, with a body,
// "Content-Type: application/json".
//
// Errors of a call: transport failures as core::http::Client raises them
// (ConnectionError, TimeoutError: both OSError); a status of 400 or more is a
// BackendStatusError (a RuntimeError) "<METHOD> <path> failed: <status>
// <reason>" (the path without
// query, never the token); an answer that is not JSON, or not of the
// documented shape, is a ValueError; any call after close() is a
// RuntimeError "Ardent client is closed".
class Ardent : public BackendClient {
public:
    // ValueError "backend_url is required", "api_token is required" or
    // "bot_id is required" when one is empty, and for a backend URL that is
    // not http(s) with a host.
    explicit Ardent(ArdentOptions options);
    ~Ardent() override;
    Ardent(const Ardent&) = delete;
    Ardent& operator=(const Ardent&) = delete;

    const std::string& base_url() const override { return base_url_; }
    const std::string& api_token() const override { return options_.api_token; }
    core::http::Client& reader() override;

    const std::string& bot_id() const noexcept { return options_.bot_id; }
    const std::optional<std::string>& account_id() const noexcept { return options_.account_id; }
    const std::string& user_id() const noexcept { return options_.user_id; }

    // GET Endpoints::executions page by page: the first page after (since,
    // after_id), each next page after the last entry of the previous one
    // (since = its "executed_at", after_id = its "execution_id"); paging
    // stops at a page shorter than `limit` or one that brings no new
    // execution id. ValueError when `limit` < 1 or the answer has no
    // "executions" list.
    Json get_order_executions(std::optional<std::string> since = std::nullopt, int limit = 100,
                              std::optional<std::string> after_id = std::nullopt) override;
    // POST Endpoints::orders; returns the answer's "order" object.
    Json create_order(const std::string& symbol, const std::string& side, double quantity,
                      const std::string& order_type = "MARKET") override;
    // POST Endpoints::bot_portfolio.
    void update_portfolio(const PortfolioUpdate& update) override;
    // POST Endpoints::telemetry_logs, stamped with the clock's UTC time.
    void log_event(const std::string& message, const std::string& level, const Json& context,
                   const std::string& stream) override;
    // GET Endpoints::orders with status, bot_id (this bot) and limit.
    Json get_orders(const std::string& status = "QUEUED", int limit = 1000);
    // GET Endpoints::bot_state of this bot.
    Json get_bot_state();
    void close() override;
    bool is_closed() const noexcept { return closed_.load(); }

protected:
    // The label sent with log lines (TelemetryClient: its bot label).
    virtual const std::string& bot_label() const { return options_.bot_id; }

    // One authenticated JSON request to base_url() + `path`; returns the
    // parsed answer (null for an empty body). Errors as in the class comment.
    Json send(core::http::Method method, const std::string& path, const core::http::QueryParams& query = {},
              const std::optional<Json>& body = std::nullopt);

private:
    std::shared_ptr<core::http::Client> http() const;

    ArdentOptions options_;
    std::string base_url_;
    std::shared_ptr<core::Clock> clock_;
    std::shared_ptr<core::http::Client> http_;
    std::atomic<bool> closed_{false};
};

// The options of TelemetryClient, as its callers name them.
struct TelemetryClientOptions {
    std::string bot_id{};
    std::string api_token{};  // secret
    std::optional<std::string> account_id = std::nullopt;
    std::string backend_url{};
    // The name shown for the bot; none or empty: the bot id.
    std::optional<std::string> bot_label = std::nullopt;
    std::string user_id = "default";
    bool use_jwt_auth = false;
    core::Duration timeout = kBackendTimeout;
    std::optional<std::filesystem::path> ca_file = std::nullopt;
    std::shared_ptr<core::Clock> clock = nullptr;
};

// An Ardent that also relays the engine's telemetry: cycle reports and
// intraday points, as the JSON the telemetry records give.
class TelemetryClient : public Ardent {
public:
    // Errors as Ardent's constructor.
    explicit TelemetryClient(TelemetryClientOptions options);

    // POST Endpoints::telemetry_cycle_reports {"bot_id", "report"}.
    void push_cycle_report(const Json& report);
    // POST Endpoints::telemetry_intraday {"bot_id", "symbol", "points"};
    // ValueError when `points` is not a list.
    void push_intraday(const std::string& symbol, const Json& points);

protected:
    const std::string& bot_label() const override { return bot_label_; }

private:
    std::string bot_label_;
};

// ---------------------------------------------------------------------------
// Portfolio sync session (warm start).

// GET requests to the backend URL followed directly by a path (no separator
// is added or removed: a base ending in "/" and a path starting with "/" give
// "//"), with the headers "X-Ardent-Token: <token>" and
// "x-trading-mode: live". The caller cannot add headers. The backend URL and
// the token are read from the provider at each call.
//
// The path must start with "/", and the joined URL must keep the base URL's
// scheme, host and port: otherwise ValueError before any request (a path such
// as "@elsewhere/x" would send the token to another host). An empty backend
// URL or token is a ValueError too. Transport errors as core::http::Client
// raises them; the answer is returned whatever its status.
class PortfolioSyncSession {
public:
    // (backend_url, api_token), read at each call.
    using SettingsProvider = std::function<std::pair<std::string, std::string>()>;

    explicit PortfolioSyncSession(SettingsProvider provider, core::Duration timeout = std::chrono::seconds(30),
                                  std::optional<std::filesystem::path> ca_file = std::nullopt);
    ~PortfolioSyncSession();
    PortfolioSyncSession(const PortfolioSyncSession&) = delete;
    PortfolioSyncSession& operator=(const PortfolioSyncSession&) = delete;

    core::http::Response get(std::string_view path, const core::http::QueryParams& params = {});

private:
    SettingsProvider provider_;
    core::http::Client http_;
    std::atomic<bool> warned_{false};
};

}  // namespace norvik::client
