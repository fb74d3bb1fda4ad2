#pragma once
// The further paper accounts of an accounts file (--accounts): a JSON list
// of objects,
//   {"account_id": "SIM-PAPER-2", "token": "...", "initial_cash": 500000,
//    "user_id": "trader-2", "api_key": "...", "secret_key": "..."}
// "account_id" and "token" are needed; "initial_cash" defaults to
// `default_cash`, "user_id" to "sim-user-<account_id>", and the key pair
// (both or none) to none. Any other key, or a value of the wrong type, is a
// ValueError naming the entry (never a credential). The Backend checks the
// ids and tokens themselves (characters, lengths, duplicates).

#include <vector>

#include "norvik/core/json.hpp"
#include "norvik_sim/backend.hpp"

namespace norvik::sim {

std::vector<AccountOptions> parse_accounts(const core::json::Json& list, double default_cash);

}  // namespace norvik::sim
