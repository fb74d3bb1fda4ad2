#pragma once
// Fault rules of the simulator: what to break, how, when and how often.
//
// A rule = target + action + when + how often, written as text
//   "ws.market drop after=30s"
//   "ws.market silence after=10s for=150s"
//   "http /psx/klines/* status code=429 count=3"   (or "status=429")
//   "http /market/status delay sec=8"
//   "listen refuse after=60s for=20s"
// or as a JSON object with the same keys ({"target": "http", "path": ...,
// "action": "status", "code": 429, "count": 3}).
//
// Targets and actions:
//   ws.market, ws.account [conn=N: only the N-th connection of the socket]
//     events (fire once when the rule becomes active, again every `every`
//     seconds when given): drop, drop_mid_message, close [code=1000|1001|1011],
//     garbage kind=..., error_message [message=...], burst [n=10]
//     states (while active): silence, hang, refuse [status=401|403|429|503],
//     slow [delay=SEC], duplicate, time_skew [sec=-N]
//   http PATHGLOB ("*" matches any run of characters)
//     status code=... [retry_after=SEC], delay sec=..., malformed, empty,
//     shape [kind=array|string], success_false, no_data, reset,
//     redirect [to=URL]
//   listen: refuse (the acceptor is closed while active), accept_close
// When: after= real seconds since the rule was added ("30s", "2m",
// "500ms", "1.5"), "sim:30s" sim seconds, "req=N" / "msg=N" after N
// matching requests / frames; for= how long it stays active (default: for
// ever). How often: count= at most N hits (events: default 1 unless every=),
// nth= only the N-th match, every= every N-th match (states, http) or every
// N seconds (events), prob= hit probability (a seeded generator).
// Rules are evaluated in order; the first rule that hits applies.
//
// FaultBook keeps the rules with their ids and hit counters.
// Thread safety: every FaultBook member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/json.hpp"

namespace norvik::sim {

enum class FaultTarget { ws_market, ws_account, http, listen };

struct FaultRule {
    std::int64_t id = 0;
    FaultTarget target = FaultTarget::http;
    std::string path = "*";  // http only
    std::string action;
    // Action parameters (code, status, sec, delay, kind, n, retry_after, to,
    // message) as given.
    std::map<std::string, std::string> params{};
    std::optional<int> conn{};

    // When.
    std::optional<double> after_seconds{};
    std::optional<double> after_sim_seconds{};
    std::optional<std::int64_t> after_events{};
    std::optional<double> for_seconds{};
    // How often.
    std::int64_t count = 0;  // 0: no bound
    std::int64_t nth = 0;
    double every = 0.0;
    double prob = 1.0;

    // The parameter as a number (`fallback` when absent); a ValueError when
    // it is not one.
    double number(const std::string& key, double fallback) const;
    std::string text(const std::string& key, const std::string& fallback) const;
    // Whether the action fires once (an event) rather than holding (a state).
    bool is_event() const;
    core::json::Json to_json() const;
};

// Parses the text form; a ValueError names what is wrong.
FaultRule parse_fault(std::string_view text);
// Parses the JSON form (an object, or a text in the text form).
FaultRule fault_from_json(const core::json::Json& value);
std::string to_string(FaultTarget target);

class FaultBook {
public:
    using Clock = std::chrono::steady_clock;

    explicit FaultBook(std::uint64_t seed = 1) : rng_(seed) {}

    // Adds a rule (checked: its action must suit its target); returns its id.
    std::int64_t add(FaultRule rule, double sim_now_seconds = 0.0);
    bool remove(std::int64_t id);
    void clear();
    bool empty() const;
    // Every rule with its "hits", in order.
    core::json::Json list() const;
    std::int64_t hits(std::int64_t id) const;
    // Whether the rule's window is open now (nothing counted); false for an
    // unknown id.
    bool holds(std::int64_t id, double sim_now = 0.0);

    // The rule that hits an HTTP request of `path`, counted.
    std::optional<FaultRule> match_http(const std::string& path, double sim_now = 0.0);
    // The refuse rule that hits an upgrade of connection `conn` (1-based).
    std::optional<FaultRule> match_upgrade(FaultTarget socket, int conn, double sim_now = 0.0);
    // The state rule (silence, hang, slow, duplicate, time_skew) that holds
    // for a frame to connection `conn`, counted.
    std::optional<FaultRule> match_frame(FaultTarget socket, int conn, double sim_now = 0.0);
    // Whether a hang holds for connection `conn` now (not counted).
    bool hanging(FaultTarget socket, int conn, double sim_now = 0.0);
    // Event rules due now (each returned once per firing, counted); `frames`
    // is the number of frames sent on each socket so far.
    std::vector<FaultRule> due_events(double sim_now, std::int64_t market_frames, std::int64_t account_frames);
    // listen: whether the acceptor must be closed now; whether an accepted
    // connection is to be closed at once (counted).
    bool refusing_connections(double sim_now = 0.0);
    bool closing_accepted(double sim_now = 0.0);

private:
    struct Entry {
        FaultRule rule;
        Clock::time_point added;
        double added_sim = 0.0;
        std::optional<Clock::time_point> activated{};
        std::int64_t seen = 0;  // matching events (requests, frames) so far
        std::int64_t matched = 0;  // matches inside the window
        std::int64_t hits = 0;
        std::optional<Clock::time_point> last_fired{};
        bool on = false;  // listen refuse: active at the last check
    };

    // Whether the rule's window holds now (also records its activation).
    bool active(Entry& e, double sim_now, std::int64_t events);
    // Counts a match and decides whether it hits (nth, every, prob, count).
    bool counted_hit(Entry& e);
    std::optional<FaultRule> first_state(FaultTarget socket, int conn, double sim_now,
                                         const std::vector<std::string>& actions, bool count);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::int64_t next_id_ = 1;
    std::mt19937_64 rng_;
};

}  // namespace norvik::sim
