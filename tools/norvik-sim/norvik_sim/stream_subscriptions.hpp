#pragma once
// Client "subscribe" messages on /ws/market. No system client sends one and
// they never change what is pushed (every streamed symbol goes to
// everyone), but each is answered as the pulse client expects:
//   {"type":"subscribe","requestId":R,"symbols":["OGDC",...]}
//   -> one {"type":"subscribeResponse","requestId":R,"status":"success",
//      "subscriptionKey":"REG:OGDC"} per symbol.
// With a market, a symbol it does not stream is refused: a
// subscribeResponse with status "error" and a "message" naming it, followed
// by {"type":"error","message":"..."} naming it too (the bar stream feed
// logs such a message; it ignores subscribeResponse). The request's other
// symbols are answered as usual and keep streaming.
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

// The answers to one subscribe message, in order. `mine`: the connection's
// symbols (the accepted ones are added). `streamed`: the market's symbols
// (null: no market, every symbol is accepted).
std::vector<std::string> subscribe_answers(const core::json::Json& message, std::set<std::string>& mine, bool enforce_limits,
                                           const std::vector<std::string>* streamed = nullptr);

// The text naming a symbol that is not streamed, with those that are.
std::string not_streamed_text(const std::string& symbol, const std::vector<std::string>& streamed);

}  // namespace norvik::sim
