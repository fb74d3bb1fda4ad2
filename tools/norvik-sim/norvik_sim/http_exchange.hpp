#pragma once
// The plain request and answer records the simulator's HTTP routes work on,
// free of any transport type so that route code and tests need no Beast.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvik/core/json.hpp"

namespace norvik::sim {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct RecordedRequest {
    std::string method{};
    // The request target exactly as sent ("/bots/a%2Fb/state?x=1").
    std::string target{};
    // The target's path as sent (still percent-encoded), without the query.
    std::string path{};
    // The query as sent (after "?", still encoded); "" without one.
    std::string raw_query{};
    // Query parameters percent-decoded, in the order sent.
    Fields query{};
    // Header fields in the order sent.
    Fields headers{};
    std::string body{};

    // First header of that name (ASCII case ignored), or none.
    std::optional<std::string> header(std::string_view name) const;
    // First query parameter of that name, or none.
    std::optional<std::string> param(std::string_view name) const;
};

// One answer.
struct Reply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    Fields headers{};
};

// A JSON answer (one line).
Reply json_reply(const core::json::Json& body, int status = 200);
// {"detail": text} with that status.
Reply detail(int status, const std::string& text);
// Equal texts, in time that depends on the lengths only (for secrets).
bool same_secret(std::string_view a, std::string_view b);

// Percent-decodes `text` ("+" stays "+"); a malformed escape is kept as it
// stands.
std::string percent_decode(std::string_view text);

// The non-empty segments of a path, each percent-decoded.
std::vector<std::string> path_segments(std::string_view path);

// Splits a request target into path, raw query and decoded parameters.
void split_target(std::string_view target, RecordedRequest& request);

}  // namespace norvik::sim
