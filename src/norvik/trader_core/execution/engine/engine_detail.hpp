#pragma once
// Small helpers shared by the engine's source files (not installed API).

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/cancellation.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine::detail {

// A console rule of 70 "=". Never destroyed: the engine's threads print it
// while another thread's exit() may destroy static objects.
inline const std::string& kRule70 = *new std::string(70, '=');

// The engine's logger.
inline auto engine_logger() { return norvik::utils::logger::get_logger("norvik.trader_core.execution.cycle_engine"); }

// A setting counts as given when present and not empty.
inline bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// The items joined by ", ".
inline std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

// Inside a catch-all guard: rethrows the exception being handled when it is
// a cancellation or a user interrupt, which no guard may swallow.
inline void rethrow_if_stop(const std::exception& e) {
    if (core::is_cancellation(e) || dynamic_cast<const core::Interrupt*>(&e)) throw;
}

// A share count as JSON: an integer when whole, else the real number.
inline core::json::Json quantity_json(double quantity) {
    if (std::isfinite(quantity) && quantity == std::trunc(quantity) && std::fabs(quantity) < 9.0e15)
        return static_cast<std::int64_t>(quantity);
    return quantity;
}

// The zone the settings name ("Asia/Karachi" by default); none when it
// cannot be built.
std::optional<core::TimeZone> configured_zone();

// The exchange zone: `cached` when set, else the configured zone (kept in
// `cached` when found).
inline std::optional<core::TimeZone> exchange_zone(std::optional<core::TimeZone>& cached) {
    if (!cached) cached = configured_zone();
    return cached;
}

// `t`'s calendar date in the exchange zone (its own date when naive or
// without a zone).
inline core::Date exchange_date(const core::DateTime& t, std::optional<core::TimeZone>& cached) {
    if (t.is_naive()) return t.date();
    const std::optional<core::TimeZone> zone = exchange_zone(cached);
    return zone ? t.to_zone(*zone).date() : t.date();
}

// A record value read as a real number: numbers, booleans (1.0 and 0.0) and
// decimal text (blanks around it, the non-finite spellings). TypeError for
// null, lists and objects, ValueError for text that is no number; `what`
// names the value in the message.
inline double real_of(const core::json::Json& value, std::string_view what) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (const core::DecimalRead read = core::read_decimal(text, core::kLenientDecimal)) return read.value;
        throw ValueError(std::string(what) + " is not a number: '" + text + "'");
    }
    throw TypeError(std::string(what) + " must be a number, not " + core::json::type_name(value));
}

// The entry `key` of the record `row`: KeyError naming the key when it is
// missing, TypeError when `row` is no object.
inline const core::json::Json& required(const core::json::Json& row, const char* key) {
    if (!row.is_object()) throw TypeError(std::string("a row must be an object, not ") + core::json::type_name(row));
    const auto it = row.find(key);
    if (it == row.end()) throw KeyError(std::string("'") + key + "'");
    return *it;
}

// The entry `key` of `row`, or `fallback` when `row` has none.
inline const core::json::Json& entry_or(const core::json::Json& row, const char* key,
                                        const core::json::Json& fallback) {
    if (!row.is_object()) return fallback;
    const auto it = row.find(key);
    return it == row.end() ? fallback : *it;
}

// A record value in its plain text form, as the console prints values it
// does not format: text as is, integers as digits, reals in their shortest
// form ("10.0", "0.5"), booleans "True"/"False", null "None".
inline std::string plain_text(const core::json::Json& value) {
    switch (value.type()) {
        case core::json::Json::value_t::string: return value.get<std::string>();
        case core::json::Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case core::json::Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case core::json::Json::value_t::number_float: return core::repr_double(value.get<double>());
        case core::json::Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case core::json::Json::value_t::null: return "None";
        default: return core::json::dump_line(value);
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine::detail
