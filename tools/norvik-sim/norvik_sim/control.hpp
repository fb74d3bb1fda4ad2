#pragma once
// The simulator's control API under /_sim/ (loopback only, like the whole
// port). Every request needs the header "X-Sim-Admin: <admin token>"
// (compared in constant time); otherwise 401. Routes:
//   GET    /_sim/state                  clock, market, connections, orders,
//                                       executions, accounts, positions (by
//                                       account), faults, counters,
//                                       trade_reports
//   POST   /_sim/faults                 a rule (object or text), a list of
//                                       them, or {"rule": "<text>"}; 201 {"ids"}
//   DELETE /_sim/faults[/{id}]          every rule, or one (404 when unknown)
//   POST   /_sim/clock                  {"action": "pause"|"resume"|"advance"
//                                       |"step", "seconds": .., "n": ..} or
//                                       {"speed": ..}
//   POST   /_sim/market                 {"mode": "open"|"closed"|"calendar"}
//   POST   /_sim/accounts/{id}/cash     {"delta": ..} or {"set": ..}; pushes
//                                       ACCOUNT_UPDATE
//   POST   /_sim/ws/market/send         {"frame": <text or JSON>, "conn": N}
//   POST   /_sim/shutdown               asks the program to stop
// Bad bodies are 422 {"detail": ...}; unknown routes 404.

#include <optional>
#include <string>

#include "norvik/core/json.hpp"
#include "norvik_sim/backend.hpp"
#include "norvik_sim/fault_rules.hpp"
#include "norvik_sim/http_exchange.hpp"
#include "norvik_sim/market.hpp"

namespace norvik::sim {

// What the control API works on; the server implements it on its loop.
class SimControl {
public:
    virtual ~SimControl() = default;
    virtual core::json::Json state() = 0;
    virtual FaultBook& fault_rules() = 0;
    // Sim time in Unix seconds (0 without a market).
    virtual double sim_now() = 0;
    virtual Market* sim_market() = 0;
    virtual Backend& sim_backend() = 0;
    virtual int step_market(int n) = 0;
    // Sends a frame to every market connection, or to the conn-th; returns
    // how many got it.
    virtual int send_market(const std::string& frame, std::optional<int> conn) = 0;
    virtual void shutdown() = 0;
};

// Answers one request under /_sim/ (the path still holds the prefix).
Reply handle_control(SimControl& control, const std::string& admin_token, const RecordedRequest& request);

}  // namespace norvik::sim
