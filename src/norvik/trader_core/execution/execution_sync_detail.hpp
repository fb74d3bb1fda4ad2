#pragma once
// How the engine's backend steps read backend values (not installed API):
// the execution sync, the account-update frames, the reconciliation and the
// staged-order report share these.

#include <optional>
#include <string>
#include <string_view>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"

namespace norvik::trader_core::execution::cycle_engine::detail {

// The aware ISO 8601 time of `object[key]` in UTC; none when it is missing,
// not text, unreadable or naive.
std::optional<core::DateTime> backend_time(const core::json::Json& object, const char* key);

// A backend value read as a real number: a JSON number, or text that spells
// one (as Python's float() reads it, "nan" and "inf" included). Booleans
// count as 1 and 0. TypeError for null, lists and objects; ValueError for
// other text.
double backend_real(const core::json::Json& value, std::string_view field);

// The text form of a backend value in a console line: text as
// core::peer_text_for_log shows it, null "None", numbers in their shortest
// form.
std::string backend_text(const core::json::Json& value);

}  // namespace norvik::trader_core::execution::cycle_engine::detail
