#pragma once
// Named parameters that arrive at run time (strategy parameters from a
// registry or a JSON config entry, extra run options): a JSON object read
// through typed accessors.
//
// Rules:
//  - An integer widens to a real; nothing else converts (a real is never an
//    integer, a bool is never a number, a number is never text).
//  - Every failure is a norvik::TypeError naming the parameter:
//      wrong type:    "parameter 'ma_period' must be an integer, not str"
//      missing:       "missing required argument 'ma_period'"
//      unknown name:  "unexpected keyword argument 'foo'"   (reject_unknown)
//      not an object: "parameters must be an object, not list"
//    The received kind is named as Python names it: None, bool, int, float,
//    str, list, dict. The one exception: an integer that does not fit int64
//    asked for as an integer is a norvik::ValueError
//    ("parameter 'n' is out of range for an integer: 18446744073709551615").
//  - Every accessor marks the name as read, whether it was present or not;
//    reject_unknown() then refuses any given name nobody read. A constructor
//    reads what it takes and ends with reject_unknown():
//
//        MaCross::MaCross(const ParamMap& params)
//            : fast_(params.integer_or("fast", 10)),
//              slow_(params.integer_or("slow", 30)),
//              symbol_(params.optional_text_or("symbol", std::nullopt)) {
//            params.reject_unknown();
//        }
//
// Thread safety: accessors are const but record reads, so one ParamMap is
// used by one thread at a time (copies are independent).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/json.hpp"

namespace norvik::core {

class ParamMap {
public:
    // No parameters.
    ParamMap();
    // `object` must be a JSON object, else TypeError.
    explicit ParamMap(json::Json object);

    // Whether `name` was given (this does not count as reading it).
    bool contains(std::string_view name) const;
    bool empty() const;
    std::size_t size() const;
    // The given names in their order.
    std::vector<std::string> names() const;
    // The whole object as given.
    const json::Json& object() const { return object_; }

    // Required parameters: missing is a TypeError, as is a wrong type.
    double real(std::string_view name) const;
    std::int64_t integer(std::string_view name) const;
    bool boolean(std::string_view name) const;
    std::string text(std::string_view name) const;
    // null is none.
    std::optional<std::string> optional_text(std::string_view name) const;
    // A list whose items are all text.
    std::vector<std::string> text_list(std::string_view name) const;
    // The value as given, of any kind.
    const json::Json& raw(std::string_view name) const;

    // Optional parameters: the default when the name is absent; a present
    // value must have the right type (null is a wrong type except for
    // optional_text_or, where it is none and does not take the default).
    double real_or(std::string_view name, double fallback) const;
    std::int64_t integer_or(std::string_view name, std::int64_t fallback) const;
    bool boolean_or(std::string_view name, bool fallback) const;
    std::string text_or(std::string_view name, std::string fallback) const;
    std::optional<std::string> optional_text_or(std::string_view name, std::optional<std::string> fallback) const;
    std::vector<std::string> text_list_or(std::string_view name, std::vector<std::string> fallback) const;
    // The value as given, or none when absent.
    std::optional<json::Json> raw_or_none(std::string_view name) const;

    // Throws TypeError "unexpected keyword argument '<name>'" for the first
    // given name (in order) that no accessor read and that is not listed in
    // `also_known`.
    void reject_unknown(const std::vector<std::string>& also_known = {}) const;

private:
    // The value given for `name`, or null; marks the name as read.
    const json::Json* find(std::string_view name) const;
    const json::Json& require(std::string_view name) const;

    json::Json object_;
    mutable std::vector<std::string> read_;
};

}  // namespace norvik::core
