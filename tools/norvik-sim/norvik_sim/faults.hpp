#pragma once
// Scripted faults of the simulator's HTTP routes and WebSocket endpoints.
// A test (or, later, the simulator's command line and control API) adds
// rules; the first rule that matches a request or connection applies, and a
// rule with a count stops matching once used that many times.

#include <string>
#include <vector>

#include "norvik/core/clock.hpp"

namespace norvik::sim {

// What happens to an HTTP request that matches.
struct RouteFault {
    enum class Action {
        none,      // answered normally (with `delay`: a slow answer)
        status,    // answered with `status` and `body`; the route does not run
        not_json,  // status 200 with a body that is not JSON; the route does not run
        array,     // the route runs; its answer comes wrapped in a JSON list
        empty,     // status 200 with an empty body; the route does not run
        reset,     // the connection is reset without an answer; the route does not run
        redirect,  // 302 to `body` (a URL); the route does not run
    };

    // "GET", "POST", ... or "*" for any.
    std::string method = "*";
    // The path as sent; "*" matches any run of characters ("/bots/*/state").
    std::string path = "*";
    Action action = Action::none;
    int status = 500;
    std::string body = R"({"detail":"injected failure"})";
    // Real time waited before acting.
    core::Duration delay{};
    // Requests it applies to; 0: every matching request.
    int count = 0;
    // With `status`: the Retry-After header's value when not empty.
    std::string retry_after{};
};

// The two WebSocket endpoints.
enum class Socket { market, account };

// How connections to a socket accepted from now on are handled.
struct SocketScript {
    // Non-zero: the upgrade is answered with this HTTP status and closed.
    int refuse_status = 0;
    // Sent right after the upgrade, in order (text frames unless `binary`).
    struct Frame {
        std::string data;
        bool binary = false;
    };
    std::vector<Frame> on_connect{};
    // No application frames at all (account updates, pushes and commands are
    // dropped); the connection keeps reading, so protocol pings are answered.
    bool silence = false;
};

}  // namespace norvik::sim
