#pragma once
// Client "subscribe" messages on /ws/market. No system client sends one and
// they never change what is pushed (every symbol goes to everyone), but each
// is answered as the pulse client expects:
//   {"type":"subscribe","requestId":R,"symbols":["OGDC",...]}
//   -> one {"type":"subscribeResponse","requestId":R,"status":"success",
//      "subscriptionKey":"REG:OGDC"} per symbol.
// A message without a list of symbol texts gets one answer with status
// "error". With the limits enforced, a connection holds at most 20
// subscriptions (a symbol beyond them is answered with status "error" and a
// "message"); with at most 5 connections per client address, an address
// holds at most 100 symbols, the third stated limit.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "norvik/core/json.hpp"

namespace norvik::sim {

inline constexpr std::size_t kSubscriptionsPerConnection = 20;
// Open /ws/market connections of one client address (limits enforced).
inline constexpr std::size_t kConnectionsPerAddress = 5;

// The answers to one subscribe message. `mine`: the connection's symbols
// (the accepted ones are added).
std::vector<std::string> subscribe_answers(const core::json::Json& message, std::set<std::string>& mine, bool enforce_limits);

}  // namespace norvik::sim
