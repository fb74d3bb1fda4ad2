#pragma once
// Helpers shared by the sources of norvik.data.terminal_gateway; not part of
// its interface. Values follow the JSON reading of the API's payloads: an
// "empty" value is null, false, a zero, an empty text, list or object.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::terminal_gateway::detail {

using Json = core::json::Json;

// The API answered 404: a DataProviderError of its own type, so that callers
// that must tell "no such data" from a passing failure can. Not final, so
// that it can carry a nested cause.
class NotFoundError : public norvik::DataProviderError {
public:
    using norvik::DataProviderError::DataProviderError;
};

std::shared_ptr<spdlog::logger> logger();

using core::ascii_lower;
using core::ascii_upper;
inline std::string_view ascii_trim(std::string_view text) noexcept { return core::trim_ascii(text); }

using core::json::truthy;

// The member `key` of an object, or null when it is absent (or `object` is
// not an object).
Json member(const Json& object, std::string_view key);

// `value` when it is an object; an empty object when it is empty; a
// TypeError "Invalid response shape from <endpoint>" otherwise.
Json object_or_empty(const Json& value, std::string_view endpoint);

// A percentage of the API as the gateway reports it: value x 100, keeping an
// integer an integer (a boolean counts as 0 or 1). Null and non-numbers are a
// TypeError.
Json times_100(const Json& value);
// member(object, "changePercent") x 100, or the integer 0 when the member is
// absent (a null member is the TypeError of times_100).
Json percent_member(const Json& object, std::string_view key = "changePercent");

// A value read as a real: a number as is, a boolean as 0 or 1, a text parsed
// as a decimal real (ASCII blanks around it; "inf", "infinity", "nan" with a
// sign allowed) or a ValueError, anything else a TypeError.
double to_float(const Json& value);
// to_float, with every empty value read as 0.0.
double to_float_or_zero(const Json& value);
// An empty value as 0, else the integer part of a number (a non-finite real
// is a ValueError or OverflowError), or a text of an optionally signed whole
// number (ValueError otherwise); anything else a TypeError.
Json to_integer_or_zero(const Json& value);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string utc_iso(const core::DateTime& when);

// ISO 8601 date or date and time, as the candle rules accept it: a date alone
// (midnight), "T" or a blank before the time, hours alone or with minutes
// and seconds (fraction allowed), an optional "Z" or offset. Naive without an
// offset. None when it does not parse.
std::optional<core::DateTime> parse_loose_iso(std::string_view text);

}  // namespace norvik::data::terminal_gateway::detail
