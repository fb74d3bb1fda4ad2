#pragma once
// The package's JSON text layer over nlohmann::ordered_json. Everything a
// module writes to a file or sends to a peer goes through the writers here,
// never through ordered_json::dump().
//
// Writer forms (the texts Python's json.dumps gives for the same value):
//   dump_indented: indent 2 (or the given indent; a negative indent counts as
//                  0, which still breaks lines), ", " never appears: items end
//                  with "," + newline, keys are followed by ": ". No final line
//                  break. Empty containers print as "[]" and "{}".
//   dump_line:     one line with ", " between items and ": " after keys.
//   dump_compact:  one line with "," and ":" and no blanks.
// In all forms: members keep their order; non-ASCII characters are escaped as
// \uXXXX with lower-case hex digits (surrogate pairs above U+FFFF), and so is
// DEL, unless ensure_ascii is false (then they are copied as UTF-8); control
// characters use \n, \r, \t, \b, \f or \u00XX; "/" is not escaped; integers
// (int64 and uint64) print as integers; reals print in their shortest
// round-trip form with ".0" on whole values (repr_double); non-finite reals
// print as the tokens NaN, Infinity and -Infinity. A string that is not valid
// UTF-8 is a ValueError, a binary value a TypeError.
//
// Reader: a strict recursive-descent parser building ordered_json directly.
// It accepts standard JSON (RFC 8259) plus the tokens NaN, Infinity and
// -Infinity (read as reals). null stays null (it means "none", which differs
// from NaN). A number without fraction or exponent is an integer: int64 when
// it fits, else uint64 when it fits, else a real; "-0" is the integer 0 and
// "-0.0" the real -0.0 (as Python reads them). A number too large for a double
// reads as +-Infinity and one too small as a zero of its sign. Duplicate keys
// keep the last value in the first key's place. Leading and trailing
// whitespace (space, tab, CR, LF) is allowed; anything else after the value is
// an error. Nesting deeper than 512 levels is an error. Invalid UTF-8 in
// strings is an error, so every string read is valid UTF-8. A \u escape of a
// lone surrogate (one not part of a high-low pair) reads as U+FFFD, the
// replacement character (Python would keep the lone surrogate, which UTF-8
// cannot hold). A UTF-8 byte-order mark is not skipped (it is an error).
// Error messages are Python's: "Expecting value", "Expecting ',' delimiter",
// "Expecting ':' delimiter", "Expecting property name enclosed in double
// quotes", "Unterminated string starting at", "Invalid control character at",
// "Invalid \escape", "Invalid \uXXXX escape", "Extra data", plus "Invalid
// UTF-8 at" and "Nesting too deep", each followed by the position; columns and
// "char" count code points.
//
// All functions are safe to call from any thread on distinct or shared
// const values.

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

// Whether a and b are the same value in every detail the writer shows: same
// kinds (an integer never equals a real, int64 never equals uint64), members
// in the same order, reals equal bit for bit except that every NaN equals
// every NaN (so 0.0 and -0.0 differ). Used to check round trips.
bool identical(const Json& a, const Json& b) noexcept;

// How a value reads as a condition: null, false, 0, 0.0, "", and empty
// arrays, objects and binaries are false; everything else (NaN and the text
// "false" included) is true.
bool truthy(const Json& value) noexcept;

// The name the package's messages give a value's kind, after the dynamic
// types such records come from: "NoneType", "bool", "int", "float", "str",
// "list", "dict", "bytes".
const char* type_name(const Json& value) noexcept;

// A value as a CSV field: text as it is, integers in decimal, reals in
// their shortest round-trip form (repr_double), booleans as "True"/"False",
// null as "", arrays and objects as dump_line text.
std::string field_text(const Json& value);

}  // namespace norvik::core::json
