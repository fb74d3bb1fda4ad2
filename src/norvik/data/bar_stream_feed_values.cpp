/*
 * Turns loosely typed JSON values into doubles, 64-bit integers and text, and sorts caught errors
 * into stop signals and ordinary failures. The numeric conversions switch on the JSON type:
 * booleans and numbers are answered in place, strings go to the two text helpers, and other types
 * are a TypeError. Nothing is clamped or defaulted, so a caller gets either a representable value
 * or an exception. The conversions keep no state; the logger is the one shared object, made on
 * first use.
 */
#include "norvik/data/bar_stream_feed_values.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::bar_stream_feed::detail {

namespace {

// Text that is a number but too large, such as "1e999", gets the "not finite" message, while "abc"
// leaves the switch for the conversion message below it.
double real_from_text(const std::string& original) {
    const core::DecimalRead read = core::read_decimal(original, core::kFiniteDecimal);
    switch (read.status) {
        case core::DecimalStatus::ok: return read.value;
        case core::DecimalStatus::non_finite:
        case core::DecimalStatus::overflow: throw ValueError("not a finite number: " + core::repr_text(original));
        case core::DecimalStatus::invalid: break;
    }
    throw ValueError("could not convert string to float: " + core::repr_text(original));
}

std::int64_t int_from_text(const std::string& original) {
    const core::IntegerRead read = core::read_integer(original);
    // Tested before the general failure so that a well-spelled integer beyond 64 bits is reported
    // as too large, not as bad spelling.
    if (read.status == core::IntegerStatus::overflow) {
        throw OverflowError("int too large to convert to a 64-bit integer: " + core::repr_text(original));
    }
    if (!read) throw ValueError("invalid literal for int() with base 10: " + core::repr_text(original));
    return read.value;
}

}  // namespace

bool is_set(const Json& value) noexcept { return core::json::truthy(value); }

// Null also stands for a member that is 0, false or empty, so callers cannot tell these from an
// absent key. The pointer refers into `object` and is valid only while that lives unchanged.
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
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        case Json::value_t::number_integer: result = static_cast<double>(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: result = static_cast<double>(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: result = value.get<double>(); break;
        case Json::value_t::string: return real_from_text(value.get_ref<const std::string&>());
        default:
            throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                            core::json::type_name(value) + "'");
    }
    // Only the float case can fail here, since 64-bit integers lie well inside a double's range.
    if (!std::isfinite(result)) throw ValueError("not a finite number: " + core::repr_double(result));
    return result;
}

std::int64_t to_int(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const std::uint64_t u = value.get<std::uint64_t>();
            // 9223372036854775808 is one past the limit and would turn negative in the cast below.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw OverflowError("int too large to convert to a 64-bit integer: " + std::to_string(u));
            }
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // NaN must be caught first: it compares false with both range limits below and would
            // reach the cast, which is undefined for it.
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
            const double t = std::trunc(d);
            // 2^63 is the first double outside the range; -2^63 is inside.
            if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
                throw OverflowError("int too large to convert to a 64-bit integer: " + core::repr_double(d));
            }
            return static_cast<std::int64_t>(t);
        }
        // Text is not truncated as floats are: the number 2.9 gives 2, the text "2.9" is a
        // ValueError.
        case Json::value_t::string: return int_from_text(value.get_ref<const std::string&>());
        default:
            throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                            core::json::type_name(value) + "'");
    }
}

std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return core::json::dump_line(value);
}

bool is_stop_signal(const std::exception_ptr& error) noexcept {
    // Rethrowing a null exception_ptr is undefined, hence the early answer.
    if (!error) return false;
    try {
        // An exception_ptr can only be examined by rethrowing it; the handlers catch everything,
        // which the noexcept relies on.
        std::rethrow_exception(error);
    } catch (const core::Interrupt&) {
        return true;
    } catch (const std::exception& e) {
        return core::is_cancellation(e);
    } catch (...) {
    }
    return false;
}

// Needs a non-null `error`, as there is no null test here. The text is copied out before the
// exception can be released.
std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

// Concurrent first calls wait for one initialisation, and the reference stays valid even while
// other static objects are being destroyed.
const std::shared_ptr<spdlog::logger>& logger() {
    // Never destroyed (see get_logger()).
    static const auto* const instance =
        new std::shared_ptr<spdlog::logger>(utils::logger::get_logger("norvik.data.bar_stream_feed"));
    return *instance;
}

}  // namespace norvik::data::bar_stream_feed::detail
