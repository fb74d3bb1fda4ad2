#pragma once
// Number text in the forms the package prints and stores. All functions are
// pure and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::core {

// Shortest text that reads back as the same double, with ".0" on whole values
// ("1.0", "0.30000000000000004"), exponent form below 1e-4 and from 1e16 in
// magnitude ("1e-05", "1.5e-07", "1e+16"), and "inf", "-inf", "nan".
// Negative zero is "-0.0".
std::string repr_double(double x);
// Appends repr_double(x) to `out` (the JSON writer's form, without a
// temporary string).
void append_repr_double(std::string& out, double x);

// Rounds the exact binary value of x to n decimal places, ties to even
// (0.125 -> 0.12, 2.675 -> 2.67 because 2.675 is stored below the tie).
// n may be negative (round to tens, hundreds, ...). The results are those of
// Python's round(x, n): a value that rounds to zero keeps its sign (-0.0),
// n above 323 returns x, n below -308 returns a zero of x's sign. Non-finite
// x is returned unchanged; a result that would overflow keeps x (where
// Python raises OverflowError).
double round_half_even(double x, int n);

// Fixed-point text of x with `decimals` places, rounded as round_half_even
// does, with "," between groups of three digits: format_thousands(1234567.891, 2)
// is "1,234,567.89". A value that rounds to zero prints without a sign
// ("0.00", never "-0.00", where Python's format(x, ",.2f") keeps the "-");
// non-finite values print as "inf", "-inf", "nan". `decimals` must be in
// 0..340, else ValueError.
std::string format_thousands(double x, int decimals);

// Fixed-point text of x with `decimals` places, rounded as round_half_even
// does, no grouping ("-0.00" is kept when x is negative and rounds to zero,
// as printf does). `decimals` must be in 0..340, else ValueError.
std::string format_fixed(double x, int decimals);

// ---- Reading a decimal number ---------------------------------------------
//
// The one reader of decimal text. The accepted form is
//   [sign] digits [. digits] [(e|E) [sign] digits]
// with at least one digit before or after the point ("5.", ".5"); no hex, no
// blanks inside, no "nan(...)". The options add what a caller's own rules
// allow around that form. Values read exactly (std::from_chars: the nearest
// double, ties to even); a value too small for a double reads as a zero of
// its sign.

// What a value beyond the range of a double does.
enum class DecimalOverflow {
    refuse,    // status DecimalStatus::overflow
    infinity,  // reads as an infinity of its sign, as strtod does
};

struct DecimalOptions {
    // ASCII white space around the number is skipped.
    bool trim = true;
    // A leading "+" is taken (a "-" always is).
    bool plus_sign = true;
    // "_" is taken between two digits ("1_000.5").
    bool digit_separators = false;
    // "inf", "infinity" and "nan" in any ASCII case, after an optional sign,
    // read as the non-finite values; else they are DecimalStatus::non_finite.
    bool non_finite = false;
    DecimalOverflow overflow = DecimalOverflow::refuse;
};

// Only finite numbers: blanks around and a "+" allowed, non-finite
// spellings and overflow refused. The rule of the stream readers.
inline constexpr DecimalOptions kFiniteDecimal{};

// Text to float as Python's float() reads it, without "_" separators:
// blanks, "+", the non-finite spellings, overflow to an infinity.
inline constexpr DecimalOptions kLenientDecimal{.non_finite = true, .overflow = DecimalOverflow::infinity};

enum class DecimalStatus {
    ok,
    invalid,     // not a number in the accepted form
    non_finite,  // a non-finite spelling the options refuse
    overflow,    // beyond the range of a double, refused by the options
};

struct DecimalRead {
    double value = 0.0;  // meaningful only when status is ok
    DecimalStatus status = DecimalStatus::invalid;

    explicit operator bool() const noexcept { return status == DecimalStatus::ok; }
};

// Reads `text` as a whole under `options`. Plain decimals ("101.25", "-3")
// take a short path, long ones a short exact path; everything else the
// general one. Sources that read numbers by the million (a CSV file of bars)
// take the same reading inlined from number_text_detail.hpp.
DecimalRead read_decimal(std::string_view text, const DecimalOptions& options = kFiniteDecimal);

// As read_decimal, for callers that keep finite values only (the cells of a
// file of prices): true with the value in `out`, or false, `out` untouched,
// when the text is no number under `options` or reads as an infinity or a
// NaN.
bool read_finite_decimal(std::string_view text, const DecimalOptions& options, double& out);

// The value, or none when the status is not ok.
inline std::optional<double> parse_decimal(std::string_view text, const DecimalOptions& options = kFiniteDecimal) {
    const DecimalRead read = read_decimal(text, options);
    if (!read) return std::nullopt;
    return read.value;
}

// ---- Reading an integer -----------------------------------------------------
//
// The one reader of integer text, beside the decimal one: [sign] digits, in
// base 10, into an int64 (-9223372036854775808 included). Digits only: no
// "_", no point, no exponent, no blanks inside. Each caller turns the status
// into its own message.

struct IntegerOptions {
    // ASCII white space around the number is skipped.
    bool trim = true;
    // A leading "+" is taken (a "-" always is).
    bool plus_sign = true;
};

enum class IntegerStatus {
    ok,
    invalid,   // not [sign] digits; text with a bad character is invalid even when its digits would overflow
    overflow,  // [sign] digits beyond the int64 range
};

struct IntegerRead {
    std::int64_t value = 0;  // meaningful only when status is ok
    IntegerStatus status = IntegerStatus::invalid;

    explicit operator bool() const noexcept { return status == IntegerStatus::ok; }
};

IntegerRead read_integer(std::string_view text, const IntegerOptions& options = {}) noexcept;

// The value, or none when the status is not ok.
inline std::optional<std::int64_t> parse_integer(std::string_view text, const IntegerOptions& options = {}) noexcept {
    const IntegerRead read = read_integer(text, options);
    if (!read) return std::nullopt;
    return read.value;
}

}  // namespace norvik::core
