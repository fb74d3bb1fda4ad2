/*
 * Checks an API token with a single backend request, and works out locally which account a run
 * belongs to. require_token tests its inputs before any network traffic, sends the token, then
 * judges the status code first and the JSON body second. A refused token ends as ValueError and a
 * missing verdict as ConnectionError, so a caller can tell a bad token from a backend in trouble.
 * resolve_account_context shares no state with it and consults the settings when no account id is
 * given.
 */
#include "norvik/auth.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "norvik/client.hpp"
#include "norvik/config.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/peer_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::auth {
namespace {

// The logger is looked up once, on the first call, even when several threads arrive together,
// because the language initialises a function-local static exactly once.
std::shared_ptr<spdlog::logger> module_logger() {
    // Never destroyed (see get_logger()).
    static const auto* const logger = new std::shared_ptr<spdlog::logger>(utils::logger::get_logger("norvik.auth"));
    return *logger;
}

// None and blank text both become an empty string, so callers need a single empty() test.
std::string trimmed(const std::optional<std::string>& text) {
    return text ? std::string(core::trim_ascii(*text)) : std::string();
}

// The 2xx answer's JSON object. Anything else is no verdict on the token:
// ConnectionError naming what came back (never the body, which may echo
// the token).
core::http::Json answer_object(const core::http::Response& response) {
    const std::optional<core::http::Json> answer = response.try_json();
    if (answer && answer->is_object()) return *answer;
    std::string what;
    if (core::trim_ascii(response.body).empty())
        what = "an empty body";
    else if (!answer)
        what = "a body that is not JSON";
    else
        what = std::string("a JSON ") + answer->type_name() + ", not an object";
    throw ConnectionError("Could not validate API token: unexpected answer from " +
                          core::http::redact_url(response.url) + ": " + what);
}

}  // namespace

std::string require_token(std::optional<std::string> api_token, std::optional<std::string> backend_url,
                          core::Duration timeout) {
    const std::string token = trimmed(api_token);
    if (token.empty()) throw ValueError("API token is required. Set ARDENT_TOKEN or pass api_token.");
    std::string base = trimmed(backend_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) throw ValueError("backend_url is required to validate the API token");
    const core::http::UrlOrigin origin = core::http::url_origin(base);
    if (origin.scheme != "http" && origin.scheme != "https") {
        throw ValueError("backend_url must be an http or https URL: " + core::http::redact_url(base));
    }
    if (core::http::is_clear_text_to_remote_host(base)) {
        module_logger()->warn("The API token will be sent over plain http to a non-loopback host: {}",
                              core::http::redact_url(base));
    }

    core::http::ClientOptions options;
    options.timeouts = core::http::Timeouts::both(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    // A 3xx answer therefore comes back as it is, fails the ok() test below and ends as
    // ConnectionError.
    options.follow_redirects = false;
    const core::http::Client http(std::move(options));
    core::http::Headers headers;
    headers.set(std::string(client::Endpoints::token_header), token);
    headers.set("Accept", "application/json");
    core::http::Response response;
    try {
        response = http.get(base + std::string(client::Endpoints::auth_validate), {}, std::move(headers));
    } catch (const OSError& e) {
        throw ConnectionError(std::string("Could not validate API token: ") + e.what());
    }
    // Has to come before the ok() test, which would report these two verdicts on the token as a
    // ConnectionError.
    if (response.status == 401 || response.status == 403) throw ValueError("API token was rejected by the backend");
    if (!response.ok()) {
        // The reason phrase is the server's text.
        const std::vector<std::string> secrets = {token, core::http::percent_encode(token)};
        // The secrets list holds the token both raw and percent-encoded, since the reason phrase
        // could echo either form.
        throw ConnectionError("Could not validate API token: " + std::to_string(response.status) + " " +
                              core::peer_text_for_log(response.reason, secrets) + " from " +
                              core::http::redact_url(response.url));
    }
    const core::http::Json answer = answer_object(response);
    // A JSON false in either member is enough to refuse, even beside a true in the other. A
    // missing member, null, 0 or the text "false" does not refuse.
    for (const char* verdict : {"success", "valid"}) {
        const auto member = answer.find(verdict);
        if (member != answer.end() && member->is_boolean() && !member->get<bool>())
            throw ValueError("API token was rejected by the backend");
    }
    const auto given = answer.find("token");
    if (given != answer.end() && given->is_string() && !given->get<std::string>().empty()) {
        return given->get<std::string>();
    }
    return token;
}

AccountContext resolve_account_context(std::optional<std::string> account_id, std::string bot_id, std::string mode) {
    // With an id given, `mode` is ignored: kLiveAccountId with mode "PAPER" still gives "LIVE".
    if (account_id && !account_id->empty()) {
        if (*account_id == kLiveAccountId) return AccountContext{std::move(account_id), std::move(bot_id), "LIVE", false};
        return AccountContext{std::move(account_id), std::move(bot_id), "PAPER", true};
    }
    std::optional<std::string> paper_account;
    if (const std::shared_ptr<const config::Settings> settings = config::get_settings();
        settings && settings->paper_account_id && !settings->paper_account_id->empty()) {
        paper_account = settings->paper_account_id;
    }
    // Compared before `mode` is moved from: the braces below evaluate left to right, so a
    // comparison written there would read a moved-from string. The match is exact, so "paper"
    // gives false.
    const bool is_paper = mode == "PAPER";
    return AccountContext{std::move(paper_account), std::move(bot_id), std::move(mode), is_paper};
}

}  // namespace norvik::auth
