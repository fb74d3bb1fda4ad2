#pragma once
// norvik.auth: the API-token check and the account context of a paper run.
//
// require_token asks the backend whether a token is valid (GET
// Endpoints::auth_validate with the token header) and returns the token to
// use. The token is a secret: it travels only in its header, never appears in
// a log line or an error text, redirects are not followed and TLS is
// verified; a token about to cross plain http to a host other than the
// loopback one gets one warning on the logger "norvik.auth".
//
// resolve_account_context is local (no network): it tells a paper account
// from the one live brokerage account and fills in the configured paper
// account when none is given.
//
// Thread safety: both functions may be called from any thread.

#include <optional>
#include <string>

#include "norvik/core/clock.hpp"

namespace norvik::auth {

// The id of the one live brokerage account.
inline constexpr const char* kLiveAccountId = "live-brokerage";

// Returns the token to use: the answer's "token" when it is non-empty text,
// else the given token without surrounding blanks. No member of the answer
// is required (a bare {} passes).
//   - empty or blank `api_token`: ValueError "API token is required. Set
//     ARDENT_TOKEN or pass api_token."
//   - empty or blank `backend_url`: ValueError "backend_url is required to
//     validate the API token"
//   - answer 401 or 403, or a 2xx JSON object whose "success" or "valid"
//     member is false (a JSON boolean): ValueError "API token was rejected
//     by the backend"
//   - a 2xx answer that is not a JSON object (empty, not JSON, a list, ...):
//     ConnectionError "Could not validate API token: unexpected answer from
//     <URL>: <what came back>" (the body itself is never shown)
//   - any other answer outside 200-299, or a transport failure (time-out
//     included): ConnectionError "Could not validate API token: <status and
//     reason, or the failure>" (the URL in it without query or user info;
//     the server's reason phrase as core::peer_text_for_log shows it)
//   - a backend URL that is not http(s): ValueError.
std::string require_token(std::optional<std::string> api_token, std::optional<std::string> backend_url,
                          core::Duration timeout = std::chrono::seconds(5));

struct AccountContext {
    // None: no account (a bot-scoped run).
    std::optional<std::string> account_id{};
    std::string bot_id{};
    // "LIVE" for the live brokerage account; otherwise as resolved below.
    std::string mode{};
    bool is_paper = false;

    bool operator==(const AccountContext&) const = default;
};

// - `account_id` is kLiveAccountId: {that id, bot_id, "LIVE", not paper};
// - another non-empty id: {that id, bot_id, "PAPER", paper};
// - none or empty: {the settings object's "paper_account_id" (none when
//   unset or empty, or without a settings object), bot_id, `mode`,
//   is_paper = (`mode` == "PAPER")}.
// The bot id comes back unchanged. A settings file that fails to load
// propagates its error.
AccountContext resolve_account_context(std::optional<std::string> account_id, std::string bot_id,
                                       std::string mode = "PAPER");

}  // namespace norvik::auth
