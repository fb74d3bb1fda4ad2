#pragma once
// The package's JSON text layer over nlohmann::ordered_json. Everything a
// module writes to a file or sends to a peer goes through the writers here,
// never through ordered_json::dump().
//
// Writer forms:
//   dump_indented: indent 2 (or the given indent), ", " never appears: items end
//                  with "," + newline, keys are followed by ": ". No final line
//                  break. Empty containers print as "[]" and "{}".
//   dump_line:     one line with ", " between items and ": " after keys.
//   dump_compact:  one line with "," and ":" and no blanks.
// In all forms: non-ASCII characters are escaped as \uXXXX (surrogate pairs
// above U+FFFF) unless ensure_ascii is false; reals print in their shortest
// round-trip form with ".0" on whole values (repr_double); non-finite reals
// print as the tokens NaN, Infinity and -Infinity.
//
// Reader: a strict recursive-descent parser building ordered_json directly.
// It accepts standard JSON plus the tokens NaN, Infinity and -Infinity (read as
// reals). null stays null (it means "none", which differs from NaN). Integers
// that fit int64 (or uint64) stay integers; others become reals. Duplicate
// keys keep the last value in the first key's place. Leading and trailing
// whitespace is allowed; anything else after the value is an error. Nesting
// deeper than 512 levels is an error. Invalid UTF-8 in strings is an error.
// A UTF-8 byte-order mark is not skipped (it is an error).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvik::core::json {

using Json = nlohmann::ordered_json;

struct WriteOptions {
    bool ensure_ascii = true;
};

std::string dump_indented(const Json& value, int indent = 2, WriteOptions options = {});
std::string dump_line(const Json& value, WriteOptions options = {});
std::string dump_compact(const Json& value, WriteOptions options = {});

// Parses one JSON text. Throws norvik::ValueError whose message names the
// problem and its position ("Expecting value: line 1 column 5 (char 4)").
Json parse(std::string_view text);

// Parses one JSON text; none when it is not valid.
std::optional<Json> try_parse(std::string_view text) noexcept;

}  // namespace norvik::core::json
