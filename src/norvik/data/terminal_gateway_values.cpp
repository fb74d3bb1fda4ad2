// Reading the API's loosely typed values: truth, percentages, numbers and
// time text. Shared by every operation of the gateway.

#include <cmath>
#include <string>

#include "norvik/core/number_text.hpp"
#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/terminal_gateway_detail.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::terminal_gateway::detail {

namespace {

// Comparing characters directly avoids the locale and the undefined behaviour of std::isdigit on
// negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
    // Never destroyed (see get_logger()).
    static const auto* const instance =
        new std::shared_ptr<spdlog::logger>(utils::logger::get_logger(std::string(kLoggerName)));
    return *instance;
}

// A missing key, a null value and a non-object all give null, so callers that must tell them apart
// have to search the object themselves. The result is a copy, and changing it leaves the object as
// it was.
Json member(const Json& object, std::string_view key) {
    if (!object.is_object()) return Json();
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// Falsy non-objects count as no data and give an empty object; truthy ones, such as a filled
// array, throw. The endpoint is used for the message alone.
Json object_or_empty(const Json& value, std::string_view endpoint) {
    if (value.is_object()) return value;
    if (!truthy(value)) return Json::object();
    throw norvik::TypeError("Invalid response shape from " + std::string(endpoint));
}

// The number's kind is kept where possible: 2 gives 200, 0.02 gives 2.0 and true gives 100. Null,
// text, arrays and objects throw TypeError.
Json times_100(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return Json(value.get<bool>() ? 100 : 0);
        case Json::value_t::number_integer: {
            std::int64_t n = value.get<std::int64_t>();
            std::int64_t out = 0;
            // 92233720368547758 is the largest value whose product still fits; from the next one
            // on the result is a double and may lose its last digits.
            if (!__builtin_mul_overflow(n, std::int64_t{100}, &out)) return Json(out);
            return Json(static_cast<double>(n) * 100.0);
        }
        case Json::value_t::number_unsigned: {
            std::uint64_t n = value.get<std::uint64_t>();
            std::uint64_t out = 0;
            if (!__builtin_mul_overflow(n, std::uint64_t{100}, &out)) return Json(out);
            return Json(static_cast<double>(n) * 100.0);
        }
        case Json::value_t::number_float: return Json(value.get<double>() * 100.0);
        default:
            throw norvik::TypeError(std::string("unsupported operand type(s) for *: '") + core::json::type_name(value) +
                                    "' and 'int'");
    }
}

// Only an absent key or a non-object counts as 0. A key that is present with null goes on to
// times_100() and throws, so this is stricter than member().
Json percent_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return Json(0);
    auto it = object.find(key);
    if (it == object.end()) return Json(0);
    return times_100(*it);
}

// Integers beyond 2^53 may be rounded by the conversion to double. Text that does not parse throws
// ValueError, while null, arrays and objects throw TypeError.
double to_float(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
        case Json::value_t::number_float: return value.get<double>();
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (auto real = core::parse_decimal(text, core::kLenientDecimal)) return *real;
            throw norvik::ValueError("could not convert string to float: '" + text + "'");
        }
        default:
            throw norvik::TypeError(std::string("float() argument must be a string or a real number, not '") +
                                    core::json::type_name(value) + "'");
    }
}

// Zero stands in for falsy values only; truthy text that is not a number still throws.
double to_float_or_zero(const Json& value) { return truthy(value) ? to_float(value) : 0.0; }

Json to_integer_or_zero(const Json& value) {
    if (!truthy(value)) return Json(0);
    switch (value.type()) {
        // A boolean that gets past the truth test is true, hence the constant.
        case Json::value_t::boolean: return Json(1);
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return value;
        case Json::value_t::number_float: {
            double x = value.get<double>();
            // NaN and infinity are refused before the cast, because converting them to an integer
            // is undefined behaviour.
            if (std::isnan(x)) throw norvik::ValueError("cannot convert float NaN to integer");
            if (std::isinf(x)) throw norvik::OverflowError("cannot convert float infinity to integer");
            // The fraction is cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
            double whole = std::trunc(x);
            // The bound lies just inside the 64-bit limit of about 9.223e18. The limit itself is
            // not exact as a double and would round up to 2^63, which the cast cannot hold.
            if (whole >= -9.2e18 && whole <= 9.2e18) return Json(static_cast<std::int64_t>(whole));
            throw norvik::OverflowError("integer out of range: " + core::repr_double(x));
        }
        case Json::value_t::string: {
            const auto& raw = value.get_ref<const std::string&>();
            const core::IntegerRead read = core::read_integer(raw);
            // Overflow is tested before the general failure so that a well-formed but too large
            // number is not reported as an invalid literal.
            if (read.status == core::IntegerStatus::overflow) throw norvik::OverflowError("integer out of range: " + raw);
            if (!read) throw norvik::ValueError("invalid literal for int() with base 10: '" + raw + "'");
            return Json(read.value);
        }
        default:
            throw norvik::TypeError(std::string("int() argument must be a string or a real number, not '") +
                                    core::json::type_name(value) + "'");
    }
}

// Converting first makes equal instants give equal text: 10:00 at +05:00 is written as 05:00 UTC.
std::string utc_iso(const core::DateTime& when) { return when.to_utc().isoformat(); }

std::optional<core::DateTime> parse_loose_iso(std::string_view text) {
    // "YYYY-MM-DD<s>HH" with nothing or an offset after it: the strict reader
    // wants minutes, so add them.
    if (text.size() >= 13 && (text[10] == 'T' || text[10] == ' ') && is_digit(text[11]) && is_digit(text[12]) &&
        (text.size() == 13 || text[13] == '+' || text[13] == '-' || text[13] == 'Z')) {
        // The first 13 characters end with the hour, so "YYYY-MM-DDT09+05:00" becomes
        // "YYYY-MM-DDT09:00+05:00". With nothing after the hour, substr(13) is a valid empty tail.
        std::string expanded(text.substr(0, 13));
        expanded += ":00";
        expanded += text.substr(13);
        return core::DateTime::parse_iso(expanded);
    }
    // Text that already has minutes has ':' at index 13 and arrives here unchanged, as does
    // anything else that does not fit the short form.
    return core::DateTime::parse_iso(text);
}

}  // namespace norvik::data::terminal_gateway::detail
