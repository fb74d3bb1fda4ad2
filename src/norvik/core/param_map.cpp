/*
 * Reads typed values out of a JSON object by parameter name and keeps a list of the names asked
 * for. A typed read goes through find(), which records the name and scans the object, and then
 * through one of the as_* converters, which check the JSON kind before taking the value. The
 * required readers reach find() through require(), which turns absence into an error, while the
 * *_or readers turn it into the fallback. reject_unknown() compares the object with the recorded
 * names, so it has to run after the reads.
 */
#include "norvik/core/param_map.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "norvik/core/ascii.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core {

namespace {

using json::Json;


// Being [[noreturn]] lets the converters end in this call without a return statement after it.
[[noreturn]] void wrong_type(std::string_view name, const char* wanted, const Json& value) {
    throw TypeError("parameter " + repr_text(name) + " must be " + wanted + ", not " + json::type_name(value));
}

// Integers beyond 2^53 in magnitude may round here, since a double cannot hold them all:
// 9007199254740993 becomes 9007199254740992.
double as_real(std::string_view name, const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float: return value.get_ref<const Json::number_float_t&>();
        case Json::value_t::number_integer:
            return static_cast<double>(value.get_ref<const Json::number_integer_t&>());
        case Json::value_t::number_unsigned:
            return static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
        default: wrong_type(name, "a number", value);
    }
}

std::int64_t as_integer(std::string_view name, const Json& value) {
    // is_number_integer() is also true for unsigned values, so these are excluded here and go
    // through the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get_ref<const Json::number_integer_t&>();
    }
    if (value.is_number_unsigned()) {
        auto u = value.get_ref<const Json::number_unsigned_t&>();
        // The limit itself passes: 9223372036854775807 is returned, 9223372036854775808 throws.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw ValueError("parameter " + repr_text(name) + " is out of range for an integer: " + std::to_string(u));
        }
        return static_cast<std::int64_t>(u);
    }
    wrong_type(name, "an integer", value);
}

bool as_boolean(std::string_view name, const Json& value) {
    if (!value.is_boolean()) wrong_type(name, "a bool", value);
    return value.get_ref<const Json::boolean_t&>();
}

std::string as_text(std::string_view name, const Json& value) {
    if (!value.is_string()) wrong_type(name, "a str", value);
    return value.get_ref<const Json::string_t&>();
}

std::optional<std::string> as_optional_text(std::string_view name, const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) wrong_type(name, "a str or None", value);
    return value.get_ref<const Json::string_t&>();
}

// An empty array gives an empty vector. The first item that is not text ends the read, so ["a", 1]
// fails with "not a list holding int" and no partial list is returned.
std::vector<std::string> as_text_list(std::string_view name, const Json& value) {
    if (!value.is_array()) wrong_type(name, "a list of str", value);
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!item.is_string()) {
            throw TypeError("parameter " + repr_text(name) + " must be a list of str, not a list holding " +
                            json::type_name(item));
        }
        items.push_back(item.get_ref<const Json::string_t&>());
    }
    return items;
}

}  // namespace

ParamMap::ParamMap() : object_(Json::object()) {}

ParamMap::ParamMap(json::Json object) : object_(std::move(object)) {
    // The check looks at the member because the argument has already been moved from. The
    // get_ref<object_t> calls in the other methods rely on object_ being an object from here on.
    if (!object_.is_object()) {
        throw TypeError(std::string("parameters must be an object, not ") + json::type_name(object_));
    }
}

// Scans the members directly instead of calling find(), which would record the name and hide it
// from reject_unknown().
bool ParamMap::contains(std::string_view name) const {
    const auto& members = object_.get_ref<const Json::object_t&>();
    return std::any_of(members.begin(), members.end(), [&](const auto& member) { return member.first == name; });
}

bool ParamMap::empty() const { return object_.empty(); }

std::size_t ParamMap::size() const { return object_.size(); }

std::vector<std::string> ParamMap::names() const {
    std::vector<std::string> out;
    for (const auto& member : object_.get_ref<const Json::object_t&>()) out.push_back(member.first);
    return out;
}

const json::Json* ParamMap::find(std::string_view name) const {
    // Recorded before the search, so absent names count too, and only once, so repeated reads do
    // not grow the list. The name is stored as a string of its own because the caller's view may
    // not outlive the call.
    if (std::find(read_.begin(), read_.end(), name) == read_.end()) read_.emplace_back(name);
    for (const auto& member : object_.get_ref<const Json::object_t&>()) {
        // The pointer leads into object_, so it must not be kept beyond the life of this map.
        if (member.first == name) return &member.second;
    }
    return nullptr;
}

const json::Json& ParamMap::require(std::string_view name) const {
    const Json* value = find(name);
    // Only an absent name is null here. A parameter given as JSON null yields a valid pointer and
    // is left to the converter to accept or refuse.
    if (value == nullptr) throw TypeError("missing required argument " + repr_text(name));
    return *value;
}

double ParamMap::real(std::string_view name) const { return as_real(name, require(name)); }

std::int64_t ParamMap::integer(std::string_view name) const { return as_integer(name, require(name)); }

bool ParamMap::boolean(std::string_view name) const { return as_boolean(name, require(name)); }

std::string ParamMap::text(std::string_view name) const { return as_text(name, require(name)); }

std::optional<std::string> ParamMap::optional_text(std::string_view name) const {
    return as_optional_text(name, require(name));
}

std::vector<std::string> ParamMap::text_list(std::string_view name) const {
    return as_text_list(name, require(name));
}

// No copy is made: the reference is valid only while this map lives and keeps its object.
const json::Json& ParamMap::raw(std::string_view name) const { return require(name); }

double ParamMap::real_or(std::string_view name, double fallback) const {
    const Json* value = find(name);
    return value == nullptr ? fallback : as_real(name, *value);
}

std::int64_t ParamMap::integer_or(std::string_view name, std::int64_t fallback) const {
    const Json* value = find(name);
    return value == nullptr ? fallback : as_integer(name, *value);
}

bool ParamMap::boolean_or(std::string_view name, bool fallback) const {
    const Json* value = find(name);
    return value == nullptr ? fallback : as_boolean(name, *value);
}

std::string ParamMap::text_or(std::string_view name, std::string fallback) const {
    const Json* value = find(name);
    // The fallback is this call's own copy, so it can be moved out instead of being copied again.
    return value == nullptr ? std::move(fallback) : as_text(name, *value);
}

std::optional<std::string> ParamMap::optional_text_or(std::string_view name,
                                                      std::optional<std::string> fallback) const {
    const Json* value = find(name);
    return value == nullptr ? std::move(fallback) : as_optional_text(name, *value);
}

std::vector<std::string> ParamMap::text_list_or(std::string_view name, std::vector<std::string> fallback) const {
    const Json* value = find(name);
    return value == nullptr ? std::move(fallback) : as_text_list(name, *value);
}

std::optional<json::Json> ParamMap::raw_or_none(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr) return std::nullopt;
    // Returns a copy, unlike raw(). A parameter given as JSON null comes back as a filled optional
    // holding null, distinct from an absent one.
    return *value;
}

void ParamMap::reject_unknown(const std::vector<std::string>& also_known) const {
    for (const auto& member : object_.get_ref<const Json::object_t&>()) {
        const std::string& name = member.first;
        // Names must match exactly. With {"fast": 5, "Slow": 9} and reads of "fast" and "slow",
        // "Slow" is refused.
        bool known = std::find(read_.begin(), read_.end(), name) != read_.end() ||
                     std::find(also_known.begin(), also_known.end(), name) != also_known.end();
        if (!known) throw TypeError("unexpected keyword argument " + repr_text(name));
    }
}

}  // namespace norvik::core
