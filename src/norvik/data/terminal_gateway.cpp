// TerminalGateway: settings, construction, the request layer and the
// read-through cache. The data operations live in the other
// terminal_gateway_*.cpp files.

#include "norvik/data/terminal_gateway.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "norvik/core/http.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/data/terminal_gateway_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::terminal_gateway {

using detail::ascii_lower;
using detail::ascii_trim;
using detail::ascii_upper;
using detail::logger;

// ---------------------------------------------------------------------------
// Settings

namespace {

// Ties an environment variable to the setting it fills. The pointer to member lets one loop assign
// every setting, so a further variable needs just a row in the table below.
struct TtlVariable {
    const char* name;
    std::int64_t TtlSettings::*field;
};

constexpr TtlVariable kTtlVariables[] = {
    {"PSX_TERMINAL_PRICE_TTL", &TtlSettings::price},
    {"PSX_TERMINAL_INTRADAY_TTL", &TtlSettings::intraday},
    {"PSX_TERMINAL_HISTORICAL_TTL", &TtlSettings::historical},
    {"PSX_TERMINAL_METADATA_TTL", &TtlSettings::metadata},
};

// Remembers the outcome of reading the environment, whether settings or an error text, so that
// later calls need not read it again. The mutex guards the other three fields, and load() expects
// its caller to hold it.
struct ModuleSettings {
    std::mutex mutex;
    bool loaded = false;
    TtlSettings settings{};
    std::optional<std::string> error{};

    void load() {
        try {
            // The assignment happens after the whole read has succeeded, so a bad variable cannot
            // leave a mixture of old and new values.
            settings = detail::read_ttl_settings();
            error.reset();
        } catch (const norvik::ValueError& e) {
            settings = TtlSettings{};
            // Kept as text instead of being thrown from here, so module_ttl_settings can raise the
            // same failure on every call until a reload succeeds.
            error = e.what();
        }
        // Set after a failure too: a bad environment is not read again until
        // reload_module_ttl_settings is called.
        loaded = true;
    }
};

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
ModuleSettings& module_settings() {
    // Initialization of a local static is thread-safe, so threads arriving together for the first
    // time get the same instance.
    static ModuleSettings* const instance = new ModuleSettings;
    return *instance;
}

}  // namespace

std::int64_t detail::parse_ttl_setting(std::string_view name, std::string_view text) {
    if (const auto value = core::parse_integer(text)) return *value;
    throw norvik::ValueError("Invalid value for " + std::string(name) + ": '" + std::string(text) +
                             "' (expected a whole number of seconds)");
}

TtlSettings detail::read_ttl_settings() {
    TtlSettings settings;
    for (const auto& variable : kTtlVariables) {
        // An unset variable leaves the default of TtlSettings in place. The first malformed one
        // throws and the partly filled local is dropped.
        if (const char* value = std::getenv(variable.name))
            settings.*variable.field = parse_ttl_setting(variable.name, value);
    }
    return settings;
}

// Reads the environment on the first call and answers from the stored outcome afterwards. The
// settings are returned by value, so the caller's copy needs no lock and does not follow a later
// reload.
TtlSettings module_ttl_settings() {
    auto& state = module_settings();
    std::lock_guard lock(state.mutex);
    if (!state.loaded) state.load();
    if (state.error) throw norvik::ValueError(*state.error);
    return state.settings;
}

// A malformed variable does not throw here; the error is stored and surfaces at the next
// module_ttl_settings call, for instance when a gateway is constructed.
void reload_module_ttl_settings() {
    auto& state = module_settings();
    std::lock_guard lock(state.mutex);
    state.load();
}

// ---------------------------------------------------------------------------
// Arguments and cache keys

bool Arg::is_none() const {
    // json() gives a null pointer when the argument holds a date-time, which therefore does not
    // count as none.
    const Json* value = json();
    return value && value->is_null();
}

std::string Arg::text() const {
    if (const core::DateTime* when = date_time()) return when->isoformat(' ');
    // Dereferenced without a test: an argument that holds no date-time holds a JSON value.
    const Json& value = *json();
    switch (value.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return core::repr_double(value.get<double>());
        // The bare text without JSON quotes, so the number 5 and the string "5" come out alike.
        case Json::value_t::string: return value.get<std::string>();
        default: return core::json::dump_line(value);
    }
}

namespace detail {

KeyPart::KeyPart(const char* text) : text_(ascii_lower(text)) {}
KeyPart::KeyPart(std::string_view text) : text_(ascii_lower(text)) {}
KeyPart::KeyPart(const std::string& text) : text_(ascii_lower(text)) {}
KeyPart::KeyPart(std::int64_t number) : text_(std::to_string(number)) {}
// Key parts are lower-cased, so "OGDC" and "ogdc" lead to the same cache entry.
KeyPart::KeyPart(const Arg& value) : text_(value.is_none() ? "none" : ascii_lower(value.text())) {}

// Joins the kind, kept in its own case, and the parts with "::". Kind "price" with the parts
// "OGDC" and 5 gives "price::ogdc::5". The order of the parts matters, so reading and writing an
// entry must list them alike.
std::string build_cache_key(std::string_view kind, std::initializer_list<KeyPart> parts) {
    std::string key(kind);
    for (const auto& part : parts) {
        key += "::";
        key += part.text();
    }
    return key;
}

}  // namespace detail

std::string psx_ticks_market(std::string_view symbol) {
    std::string text = ascii_upper(ascii_trim(symbol));
    // A P followed by a digit selects "BNB": " p01x" is trimmed and upper-cased to "P01X" and
    // matches, while "PPL" has a letter in second place and gives "REG". The size test comes first
    // because text[1] is read after it.
    if (text.size() >= 2 && text[0] == 'P' && text[1] >= '0' && text[1] <= '9') return "BNB";
    return "REG";
}

// ---------------------------------------------------------------------------
// Construction

namespace {

// The first source present wins: a non-empty option, then the two variables in this order, then
// the built-in default. An empty option counts as not given.
std::string resolve_base_url(const std::optional<std::string>& given) {
    if (given && !given->empty()) return *given;
    if (const char* value = std::getenv("PSX_TERMINAL_BASE_URL")) return value;
    if (const char* value = std::getenv("PSX_TERMINAL_BASE")) return value;
    return std::string(kDefaultBaseUrl);
}

std::chrono::milliseconds timeout_bound(core::Duration timeout) {
    // Zero or negative: no bound of ours. A positive bound below a
    // millisecond still bounds.
    if (timeout <= core::Duration::zero()) return std::chrono::milliseconds(0);
    constexpr std::chrono::milliseconds kLongest(1'000'000'000'000);
    // Rounding up turns 0.4 ms into 1 ms; rounding down would give 0, which means no bound. Longer
    // timeouts are capped at kLongest.
    return std::min(std::chrono::ceil<std::chrono::milliseconds>(timeout), kLongest);
}

}  // namespace

// Throws ValueError when a TTL variable is malformed, since module_ttl_settings raises the stored
// error. The resolved clock is shared with the request layer and with a cache created here; a
// cache passed in is used as it comes.
TerminalGateway::TerminalGateway(GatewayOptions options)
    : clock_(options.clock ? std::move(options.clock) : core::default_clock()), ttl_(module_ttl_settings()) {
    std::shared_ptr<TtlCache> cache =
        options.cache ? std::move(options.cache) : std::make_shared<TtlCache>(std::nullopt, clock_);
    requests_ = std::make_unique<detail::RequestLayer>(resolve_base_url(options.base_url), options.timeout,
                                                       std::move(cache), clock_);
    // Uses the accessor, so it must follow the creation of requests_.
    logger()->info("TerminalGateway initialized with base_url: {}", core::http::redact_url(base_url()));
}

// Defaulted here, where RequestLayer is a complete type, as unique_ptr needs in order to delete
// it.
TerminalGateway::~TerminalGateway() = default;

const std::string& TerminalGateway::base_url() const { return requests_->base_url(); }
core::Duration TerminalGateway::timeout() const { return requests_->timeout(); }
const std::shared_ptr<TtlCache>& TerminalGateway::cache() const { return requests_->cache(); }

// Lets free functions reach the private request layer. The reference is valid no longer than the
// gateway itself.
detail::RequestLayer& detail::request_layer(TerminalGateway& gateway) { return *gateway.requests_; }

// Lists the supported operations explicitly, so an operation added to DataOp is reported as not
// offered until it gets a case here.
bool TerminalGateway::offers(data_service::DataOp op) const {
    switch (op) {
        case data_service::DataOp::GetIntraday:
        case data_service::DataOp::GetPrice:
        case data_service::DataOp::GetCompanySnapshot:
        case data_service::DataOp::GetLatestPrices: return true;
        default: return false;
    }
}

// ---------------------------------------------------------------------------
// Request layer

TerminalGateway::ApiPath TerminalGateway::ApiPath::fixed(std::string_view path) {
    return ApiPath{std::string(path), std::string(path)};
}

// Appends the text unencoded to both forms, so it must already be fit for a URL. Use add_segment
// for values such as symbols.
TerminalGateway::ApiPath& TerminalGateway::ApiPath::add(std::string_view text) {
    endpoint += text;
    wire += text;
    return *this;
}

// Encodes the text for the wire form and keeps it readable in endpoint, which is what log lines
// and error messages show.
TerminalGateway::ApiPath& TerminalGateway::ApiPath::add_segment(std::string_view text) {
    endpoint += text;
    wire += core::http::encode_path_segment(text);
    return *this;
}

Json TerminalGateway::make_request(const ApiPath& path, const QueryParams& params, int max_retries) {
    return requests_->make_request(path, params, max_retries);
}

Json TerminalGateway::make_request(std::string_view fixed_path, const QueryParams& params, int max_retries) {
    return requests_->make_request(fixed_path, params, max_retries);
}

namespace detail {

namespace {

// The HTTP library's description of a failure without the request's URL:
// the "GET <url> failed: " lead is dropped and any other mention of the URL
// becomes the endpoint.
std::string failure_text(const std::exception& error, const std::string& url, const std::string& endpoint) {
    std::string text = error.what();
    // The search uses the redacted form, since that is how the URL is expected to appear in the
    // error text.
    const std::string shown = core::http::redact_url(url);
    const std::string lead = "GET " + shown + " failed: ";
    if (text.rfind(lead, 0) == 0) text.erase(0, lead.size());
    // An empty search text would match at every position, and the loop below would never end.
    if (!shown.empty()) {
        // The search resumes behind the inserted endpoint, so an endpoint that itself contains the
        // searched text is not replaced again.
        for (std::size_t at = text.find(shown); at != std::string::npos; at = text.find(shown, at + endpoint.size()))
            text.replace(at, shown.size(), endpoint);
    }
    return text;
}

// For an answer of status 400-599: true after the wait before another
// attempt (a 503 or a 429 while `may_retry`), else the failure it stands
// for, with the status error as its cause.
bool wait_to_retry_after_status(const core::http::Response& response, const std::string& endpoint, int attempt,
                                int max_retries, bool may_retry, core::Clock& clock) {
    try {
        // Throwing and catching at once makes the status error the current exception, which the
        // raise_with_cause calls below need in order to attach it.
        response.raise_for_status();
    } catch (const core::http::HttpStatusError&) {
        const int status = response.status;
        if (status == 404) {
            logger()->warn("Data not found for {} (404)", endpoint);
            // A 404 is final whatever attempts remain, and has its own exception type so that
            // callers can tell it from an outage.
            norvik::raise_with_cause(detail::NotFoundError("Data not found: " + endpoint));
        }
        if (status == 503) {
            if (may_retry) {
                // Doubles with each attempt, counted from 0: 1 s, 2 s, 4 s. With max_retries 3 the
                // waits are 1 s and 2 s, and a third 503 raises.
                double wait = std::ldexp(1.0, attempt);
                logger()->warn("Service unavailable (503) for {}, retrying in {}s (attempt {}/{})", endpoint,
                               core::repr_double(wait), attempt + 1, max_retries);
                clock.sleep_for(core::duration_from_seconds(wait));
                return true;
            }
            logger()->error("Max retries exceeded for {} after {} attempts", endpoint, max_retries);
            norvik::raise_with_cause(norvik::DataProviderError("Service unavailable (503) for " + endpoint + " after " +
                                                               std::to_string(max_retries) + " retries"));
        }
        if (status == 429) {
            if (may_retry) {
                // Three times the 503 wait: 3 s, 6 s, 12 s for attempts 0, 1 and 2.
                double wait = 3.0 * std::ldexp(1.0, attempt);
                logger()->warn("Rate limit exceeded (429) for {}, waiting {:.0f}s", endpoint, wait);
                clock.sleep_for(core::duration_from_seconds(wait));
                return true;
            }
            norvik::raise_with_cause(norvik::DataProviderError("Rate limit exceeded (429) for " + endpoint));
        }
        // Any other error status, a 500 for example, fails at once without a retry.
        norvik::raise_with_cause(norvik::DataProviderError("Request failed for " + endpoint + ": " +
                                                           std::to_string(status) + " " + response.reason));
    }
    return false;
}

// The "data" of a successful answer (an empty object when it has none).
Json answer_data(const core::http::Response& response, const std::string& endpoint) {
    Json body;
    try {
        body = core::json::parse(response.body);
    } catch (const norvik::ValueError&) {
        norvik::raise_with_cause(norvik::DataProviderError("Invalid JSON response from " + endpoint));
    }
    // Valid JSON of another shape, such as an array, is a TypeError, unlike the DataProviderError
    // for text that does not parse.
    if (!body.is_object()) throw norvik::TypeError("Invalid response shape from " + endpoint);
    if (!detail::truthy(detail::member(body, "success")))
        throw norvik::DataProviderError("API returned success=false for " + endpoint);
    auto data = body.find("data");
    // Applies to an absent key; a "data" that is present but null is returned as null.
    if (data == body.end()) return Json::object();
    // Moves the value out of the local body; returning *data alone would copy it.
    return std::move(*data);
}

}  // namespace

RequestLayer::RequestLayer(std::string base_url, core::Duration timeout, std::shared_ptr<TtlCache> cache,
                           std::shared_ptr<core::Clock> clock)
    : base_url_(std::move(base_url)),
      timeout_(timeout),
      cache_(std::move(cache)),
      clock_(clock ? std::move(clock) : core::default_clock()) {
    core::http::ClientOptions session;
    // The session gets the rounded and capped bound, while timeout_ keeps the caller's value for
    // timeout().
    session.timeouts = core::http::Timeouts::both(timeout_bound(timeout_));
    session.follow_redirects = true;
    session.max_redirects = kMaxRedirects;
    session.default_headers.set("User-Agent",
                                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                "Chrome/120.0.0.0 Safari/537.36");
    session.default_headers.set("Accept", "application/json");
    session_ = std::make_unique<core::http::Client>(std::move(session));
}

RequestLayer::~RequestLayer() = default;

Json RequestLayer::make_request(std::string_view fixed_path, const QueryParams& params, int max_retries) {
    return make_request(ApiPath::fixed(fixed_path), params, max_retries);
}

// Waits for its slot, then sends the request until an answer is usable, a failure is final or the
// attempts run out. Errors name path.endpoint, while path.wire goes into the URL.
Json RequestLayer::make_request(const ApiPath& path, const QueryParams& params, int max_retries) {
    const std::string& endpoint = path.endpoint;
    const std::string url = base_url_ + path.wire;

    {
        // Held through the wait, so later callers queue behind this one.
        std::lock_guard lock(request_lock_);
        // Empty until the first request, which goes out without a wait.
        if (last_request_time_) {
            core::Duration elapsed = clock_->monotonic() - *last_request_time_;
            if (elapsed < kMinRequestInterval) clock_->sleep_for(kMinRequestInterval - elapsed);
        }
        // Read again after the sleep. Reusing the earlier reading would date this slot too early
        // and let the next caller through too soon.
        last_request_time_ = clock_->monotonic();
    }

    core::http::Request request;
    request.method = core::http::Method::Get;
    request.url = url;
    request.query = params;

    // max_retries counts all attempts, the first included: 3 means at most three requests. The
    // lock is released by now, so backoff waits do not hold up other callers, and the minimum
    // interval is applied once per call, not per attempt.
    for (int attempt = 0; attempt < max_retries; ++attempt) {
        const bool may_retry = attempt < max_retries - 1;
        core::http::Response response;
        try {
            response = session_->request(request);
        } catch (const norvik::TimeoutError&) {
            if (may_retry) {
                logger()->warn("Timeout for {}, retrying (attempt {}/{})", endpoint, attempt + 1, max_retries);
                // Timeouts wait a fixed second, without the doubling used for 503 and 429.
                clock_->sleep_for(std::chrono::seconds(1));
                continue;
            }
            norvik::raise_with_cause(norvik::DataProviderError("Request timeout for " + endpoint));
        } catch (const norvik::Error& e) {
            // Other library errors, such as a failed connection, are not retried.
            norvik::raise_with_cause(
                norvik::DataProviderError("Request failed for " + endpoint + ": " + failure_text(e, url, endpoint)));
        }

        // A status outside this range goes straight to answer_data. The helper returns true after
        // its wait, and that happens only while may_retry holds.
        if (response.status >= 400 && response.status <= 599 &&
            wait_to_retry_after_status(response, endpoint, attempt, max_retries, may_retry, *clock_)) {
            continue;
        }
        return answer_data(response, endpoint);
    }
    // Reached when max_retries is 0 or below, as the last attempt of the loop either returns or
    // throws.
    throw norvik::DataProviderError("Failed to fetch " + endpoint + " after " + std::to_string(max_retries) +
                                    " attempts");
}

// Answers from the cache when it can, otherwise calls fetch and stores the result for ttl_seconds.
// No lock spans lookup and fetch, so two callers missing the same key at the same time both call
// fetch.
Json RequestLayer::get_cached_or_call(const std::string& cache_key, std::int64_t ttl_seconds,
                                         std::string_view fetch_name, const Fetch& fetch, const Accept& accept) {
    // Lookup errors (a database failure) reach the caller unchanged.
    auto entry = cache_->get(cache_key);
    // An entry may come back expired, hence the test. With an accept function, a fresh entry it
    // rejects is treated as a miss and fetched anew.
    if (entry && !entry->expired() && (!accept || accept(entry->value))) {
        logger()->debug("Cache HIT: {}", cache_key);
        return std::move(entry->value);
    }
    try {
        logger()->debug("Cache MISS: {}, calling function...", cache_key);
        Fetched result = fetch();
        // A null result, or one whose store flag is off, is returned but not kept, so the next
        // call fetches again. Storing comes before the move below, which empties result.value.
        if (!result.value.is_null() && result.store) cache_->set(cache_key, result.value, ttl_seconds);
        return std::move(result.value);
    } catch (const std::exception& e) {
        logger()->error("Error calling {}: {}", fetch_name, e.what());
        // Covers the cache write as well as fetch, since both run inside the try block; the
        // original exception stays attached as the cause.
        norvik::raise_with_cause(norvik::DataProviderError(std::string("PSX Terminal API call failed: ") + e.what()));
    }
}

}  // namespace detail

}  // namespace norvik::data::terminal_gateway
