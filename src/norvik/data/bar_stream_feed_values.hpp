#pragma once
// Internal to norvik.data.bar_stream_feed: the value rules that the stream
// message handling, the stream shard and historical seeding share.
//
//   is_set   a key holds a value when it is present and its value is
//            truthy (core::json::truthy: not null, the empty text, zero,
//            false, or an empty array or object; NaN counts as set).
//   to_real  numbers as they are (true as 1.0, false as 0.0); text holding a
//            decimal number (ASCII blanks around it, a sign, a fraction and an
//            exponent allowed). Only finite results: NaN and the infinities,
//            whether JSON tokens, spellings ("nan", "inf") or an overflowing
//            exponent, are a ValueError, like text that is no number. null,
//            arrays and objects are a TypeError.
//   to_int   integers as they are; reals truncated toward zero; true 1,
//            false 0; text must spell an integer (ASCII blanks and a sign
//            allowed). Values outside the 64-bit range are an OverflowError,
//            NaN and other text a ValueError, anything else a TypeError.
//
// All functions are pure and safe from any thread; logger() is the feed's
// one named logger, which its sources share.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "norvik/core/json.hpp"

namespace spdlog {
class logger;
}

namespace norvik::data::bar_stream_feed::detail {

using Json = core::json::Json;

bool is_set(const Json& value) noexcept;
// The member `key` of `object` when it is set, else null.
const Json* set_member(const Json& object, std::string_view key) noexcept;

double to_real(const Json& value);
std::int64_t to_int(const Json& value);

// A value as one line of text: strings as themselves, anything else in the
// JSON layer's one-line form.
std::string text_form(const Json& value);

// Whether `error` must pass every "any ordinary error" guard: a cancellation
// or an Interrupt.
bool is_stop_signal(const std::exception_ptr& error) noexcept;
// The error's what() text ("unknown error" for a non-standard exception).
std::string what_of(const std::exception_ptr& error);

// The logger "norvik.data.bar_stream_feed".
const std::shared_ptr<spdlog::logger>& logger();

}  // namespace norvik::data::bar_stream_feed::detail
