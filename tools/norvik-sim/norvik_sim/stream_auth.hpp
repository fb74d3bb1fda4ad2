#pragma once
// Who may open /ws/market. The query carries the credential: "token", or
// the pair "api_key" + "secret_key". Modes:
//   required  a valid credential, else 401 at the upgrade;
//   optional  no credential is accepted too (the engine's revaluation
//             connects without one); a wrong one is 401;
//   off       nothing is checked.
// Secrets are compared in constant time and never logged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik_sim/http_exchange.hpp"

namespace norvik::sim {

enum class StreamAuth { required, optional, off };

std::optional<StreamAuth> parse_stream_auth(std::string_view text);
std::string to_string(StreamAuth mode);

// The credentials /ws/market accepts. The key pair is optional (both empty:
// none).
struct StreamCredentials {
    std::string token{};
    std::string api_key{};
    std::string secret_key{};
};

struct StreamAdmission {
    // "token" (a token was given), "api_key" (a key or a secret was given)
    // or "none".
    std::string kind;
    // 0: accepted; otherwise the HTTP status of the refusal (401).
    int status = 0;
};

// The verdict on an upgrade request to /ws/market. A given token wins over
// a key pair; a key without its secret (or the reverse) is a wrong
// credential.
StreamAdmission admit_market_stream(StreamAuth mode, const RecordedRequest& request, const StreamCredentials& accepted);
// The same with the credentials of several accounts: any one of them will do
// (all are compared, so the time does not tell which matched).
StreamAdmission admit_market_stream(StreamAuth mode, const RecordedRequest& request,
                                    const std::vector<StreamCredentials>& accepted);

}  // namespace norvik::sim
