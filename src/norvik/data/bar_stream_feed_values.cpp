#include "norvik/data/bar_stream_feed_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::bar_stream_feed::detail {

namespace {

std::string single_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A decimal number: sign, digits with an optional fraction, optional
// exponent. Anything else (hex, "nan", "inf", "1_000", blanks inside) fails.
bool is_decimal(std::string_view s) noexcept {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

// For a decimal number that from_chars found out of range: whether it is
// too large (else too small). Such numbers lie far beyond 1e300 or below
// 1e-300, so the position of the first significant digit decides.
bool overflows(std::string_view s) {
    std::size_t i = (s.front() == '+' || s.front() == '-') ? 1 : 0;
    std::int64_t magnitude = 0;  // the first significant digit is 10^(magnitude - 1)
    bool seen = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (s[i] != '0') seen = true;
        if (seen) ++magnitude;
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (seen) continue;
            if (s[i] != '0') {
                seen = true;
            } else {
                --magnitude;
            }
        }
    }
    std::int64_t exponent = 0;
    if (i < s.size()) {  // 'e' or 'E'
        ++i;
        const bool negative = s[i] == '-';
        if (s[i] == '+' || s[i] == '-') ++i;
        for (; i < s.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

double real_from_text(const std::string& original) {
    const std::string_view text = core::trim_ascii(original);
    if (!is_decimal(text)) {
        std::string_view word = text;
        if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
        const std::string lower = lower_ascii(word);
        if (lower == "nan" || lower == "inf" || lower == "infinity") {
            throw ValueError("not a finite number: " + single_quoted(original));
        }
        throw ValueError("could not convert string to float: " + single_quoted(original));
    }
    // from_chars takes no "+".
    const std::string_view body = text.front() == '+' ? text.substr(1) : text;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        if (overflows(text)) throw ValueError("not a finite number: " + single_quoted(original));
        return body.front() == '-' ? -0.0 : 0.0;
    }
    if (ec != std::errc() || end != body.data() + body.size()) {
        throw ValueError("could not convert string to float: " + single_quoted(original));
    }
    return value;
}

std::int64_t int_from_text(const std::string& original) {
    const std::string_view text = core::trim_ascii(original);
    const std::size_t sign = !text.empty() && (text.front() == '+' || text.front() == '-') ? 1 : 0;
    const std::string_view digits = text.substr(sign);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        throw ValueError("invalid literal for int() with base 10: " + single_quoted(original));
    }
    // from_chars takes no "+".
    const std::string_view body = sign == 1 && text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        throw OverflowError("int too large to convert to a 64-bit integer: " + single_quoted(original));
    }
    if (ec != std::errc() || end != body.data() + body.size()) {
        throw ValueError("invalid literal for int() with base 10: " + single_quoted(original));
    }
    return value;
}

}  // namespace

bool is_set(const Json& value) noexcept { return core::json::truthy(value); }

const Json* set_member(const Json& object, std::string_view key) noexcept {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !is_set(*found)) return nullptr;
    return &*found;
}

double to_real(const Json& value) {
    double result = 0.0;
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer: result = static_cast<double>(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: result = static_cast<double>(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: result = value.get<double>(); break;
        case Json::value_t::string: return real_from_text(value.get_ref<const std::string&>());
        default:
            throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                            core::json::type_name(value) + "'");
    }
    if (!std::isfinite(result)) throw ValueError("not a finite number: " + core::repr_double(result));
    return result;
}

std::int64_t to_int(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const std::uint64_t u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw OverflowError("int too large to convert to a 64-bit integer: " + std::to_string(u));
            }
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
            const double t = std::trunc(d);
            // 2^63 is the first double outside the range; -2^63 is inside.
            if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
                throw OverflowError("int too large to convert to a 64-bit integer: " + core::repr_double(d));
            }
            return static_cast<std::int64_t>(t);
        }
        case Json::value_t::string: return int_from_text(value.get_ref<const std::string&>());
        default:
            throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                            core::json::type_name(value) + "'");
    }
}

std::string trim_ascii(std::string_view text) { return std::string(core::trim_ascii(text)); }

std::string upper_ascii(std::string_view text) { return core::ascii_upper(text); }

std::string lower_ascii(std::string_view text) { return core::ascii_lower(text); }

std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return core::json::dump_line(value);
}

bool is_stop_signal(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const core::Interrupt&) {
        return true;
    } catch (const std::exception& e) {
        return core::is_cancellation(e);
    } catch (...) {
    }
    return false;
}

std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace norvik::data::bar_stream_feed::detail
