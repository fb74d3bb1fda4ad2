#include "norvik/client.hpp"

#include <cctype>
#include <mutex>
#include <utility>

#include "norvik/config.hpp"
#include "norvik/core/http.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::client {
namespace {

std::shared_ptr<spdlog::logger> module_logger() {
    static auto logger = utils::logger::get_logger("norvik.client");
    return logger;
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "http://host..." to a host other than the loopback one.
bool plain_http_to_remote_host(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (ascii_lower(url.substr(0, scheme.size())) != scheme) return false;
    std::string_view rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    const std::string_view host =
        rest.starts_with('[') ? rest.substr(0, rest.find(']') + 1) : rest.substr(0, rest.find(':'));
    const std::string lower = ascii_lower(host);
    return !(lower == "localhost" || lower.starts_with("127.") || lower == "[::1]");
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string fill_symbol(std::string_view path_template, const std::string& symbol) {
    std::string path(path_template);
    constexpr std::string_view marker = "{symbol}";
    if (const auto at = path.find(marker); at != std::string::npos) {
        path.replace(at, marker.size(), core::http::encode_path_segment(symbol));
    }
    return path;
}

}  // namespace

TradingClient::TradingClient() = default;

TradingClient::TradingClient(std::string base_url, std::string api_token, TradingClientOptions options)
    : base_url_(without_trailing_slashes(std::move(base_url))), api_token_(std::move(api_token)) {
    if (base_url_.empty()) throw ValueError("base_url is required");
    if (api_token_.empty()) throw ValueError("api_token is required");
    core::http::ClientOptions client_options;
    client_options.timeouts = core::http::Timeouts::both(options.timeout);
    client_options.follow_redirects = false;
    client_options.ca_file = std::move(options.ca_file);
    http_ = std::make_shared<core::http::Client>(std::move(client_options));
    if (plain_http_to_remote_host(base_url_)) {
        module_logger()->warn("The API token will be sent over plain http to a non-loopback host: {}",
                              core::http::redact_url(base_url_));
    }
}

TradingClient::~TradingClient() = default;

std::shared_ptr<TradingClient> TradingClient::from_env(const TradingClientOptions& options) {
    std::optional<std::string> base_url = non_empty(options.base_url);
    std::optional<std::string> api_token = non_empty(options.api_token);
    if (!base_url || !api_token) {
        const std::shared_ptr<const config::Settings> settings = config::get_settings();
        if (!base_url && settings) base_url = non_empty(settings->backend_url);
        if (!api_token && settings) api_token = non_empty(settings->api_token);
    }
    if (!base_url) {
        throw ValueError(std::string("backend_url is not set (pass base_url or set it in the settings file named by ") +
                         config::kSettingsEnvVar + ")");
    }
    if (!api_token) {
        throw ValueError(std::string("api_token is not set (pass api_token or set it in the settings file named by ") +
                         config::kSettingsEnvVar + ")");
    }
    return std::make_shared<TradingClient>(std::move(*base_url), std::move(*api_token), options);
}

Json TradingClient::get_historical(const std::string& symbol, const std::optional<std::string>& start,
                                   const std::optional<std::string>& end, const std::string& interval) {
    return get_json(Endpoints::historical, symbol, start, end, interval);
}

Json TradingClient::get_historical_intraday(const std::string& symbol, const std::optional<std::string>& start,
                                            const std::optional<std::string>& end, const std::string& interval) {
    return get_json(Endpoints::historical_intraday, symbol, start, end, interval);
}

void TradingClient::close() {
    std::shared_ptr<core::http::Client> released;
    {
        std::lock_guard lock(mutex_);
        released = std::move(http_);
        closed_.store(true);
    }
}

Json TradingClient::get_json(std::string_view path_template, const std::string& symbol,
                             const std::optional<std::string>& start, const std::optional<std::string>& end,
                             const std::string& interval) {
    std::shared_ptr<core::http::Client> http;
    {
        std::lock_guard lock(mutex_);
        http = http_;
    }
    if (!http) throw RuntimeError("TradingClient is closed");
    core::http::Request request;
    request.method = core::http::Method::Get;
    request.url = base_url_ + fill_symbol(path_template, symbol);
    if (start) request.query.emplace_back("start", *start);
    if (end) request.query.emplace_back("end", *end);
    request.query.emplace_back("interval", interval);
    request.headers.set("X-Ardent-Token", api_token_);
    request.headers.set("Accept", "application/json");
    const core::http::Response response = http->request(request);
    response.raise_for_status();
    return response.json();
}

}  // namespace norvik::client
