/*
 * Decides whether a request may open a market stream, and converts the mode to and from its text.
 * The overload for a single set of credentials wraps it in a list for the other one. That one
 * picks the kind of credential presented, compares it with the accepted sets and applies the mode
 * last; a refusal sets status 401.
 */
#include "norvik_sim/stream_auth.hpp"

namespace norvik::sim {

// The match is exact: "Required" or an empty text gives none.
std::optional<StreamAuth> parse_stream_auth(std::string_view text) {
    if (text == "required") return StreamAuth::required;
    if (text == "optional") return StreamAuth::optional;
    if (text == "off") return StreamAuth::off;
    return std::nullopt;
}

std::string to_string(StreamAuth mode) {
    switch (mode) {
        case StreamAuth::required: return "required";
        case StreamAuth::optional: return "optional";
        case StreamAuth::off: return "off";
    }
    return "optional";
}

StreamAdmission admit_market_stream(StreamAuth mode, const RecordedRequest& request, const StreamCredentials& accepted) {
    return admit_market_stream(mode, request, std::vector<StreamCredentials>{accepted});
}

StreamAdmission admit_market_stream(StreamAuth mode, const RecordedRequest& request,
                                    const std::vector<StreamCredentials>& accepted) {
    const std::optional<std::string> token = request.param("token");
    const std::optional<std::string> key = request.param("api_key");
    const std::optional<std::string> secret = request.param("secret_key");
    StreamAdmission verdict;
    bool valid = false;
    // A token takes precedence: a wrong one is not rescued by a correct key pair.
    if (token) {
        verdict.kind = "token";
        for (const StreamCredentials& each : accepted) {
            // `valid` stands last so that a match does not skip later comparisons. An empty
            // accepted token matches nothing.
            valid = (!each.token.empty() && same_secret(*token, each.token)) || valid;
        }
    } else if (key || secret) {
        verdict.kind = "api_key";
        for (const StreamCredentials& each : accepted) {
            // Both halves are compared, whatever the first gives.
            const bool key_ok = key && same_secret(*key, each.api_key);
            const bool secret_ok = secret && same_secret(*secret, each.secret_key);
            valid = (!each.api_key.empty() && !each.secret_key.empty() && key_ok && secret_ok) || valid;
        }
    } else {
        verdict.kind = "none";
    }
    if (mode == StreamAuth::off) return verdict;
    if (verdict.kind == "none") {
        if (mode == StreamAuth::required) verdict.status = 401;
        return verdict;
    }
    // Wrong credentials are refused in optional mode too; it only admits requests that carry none.
    if (!valid) verdict.status = 401;
    return verdict;
}

}  // namespace norvik::sim
