#pragma once
// Number text in the forms the package prints and stores. All functions are
// pure and safe to call from any thread.

#include <bit>
#include <cstdint>
#include <cstring>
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

namespace detail {

DecimalRead read_decimal_general(std::string_view text, const DecimalOptions& options);

// The digits of a plain decimal, as read_plain_decimal found them.
struct PlainDigits {
    unsigned long long mantissa = 0;  // the digits as one integer, exact up to 19 digits
    long digits = 0;                  // digits in all, leading zeros included
    long fraction = 0;                // digits after the point
    bool negative = false;
};

// A plain decimal of more than 15 digits (a file written with 17 significant
// digits holds nothing else). Up to 19 digits the integer of its digits is
// exact and is divided by the power of ten exactly (correctly rounded, ties
// to even: the double from_chars gives), through multiply_by_reciprocal
// where it can tell; longer ones go to std::from_chars.
// Values beyond the range of a double go on to the general path and its
// rules.
DecimalRead read_long_plain_decimal(std::string_view text, const PlainDigits& parts, const DecimalOptions& options);

// m / 10^k correctly rounded (ties to even), for m from 2^53 to 2^64 - 1 and
// k up to 19, by one multiplication of m with a 128-bit reciprocal of 5^k:
// true with the result in `out`, or false (out untouched) when the product's
// bits lie too near a rounding boundary for it to tell which way the exact
// quotient rounds (then divide exactly): about one value in 500 from k = 4
// on; more for k of 1 to 3, where exact quotients are frequent.
bool multiply_by_reciprocal(std::uint64_t m, long k, double& out) noexcept;

// Appends the run of digits at [p, end) to `value` (value * 10 + digit for
// each, wrapping on long runs) and returns where the run ends. Eight digits
// at a time while they last, then four: one digit after another would make
// a chain of a multiply and an add per digit, the most of reading a long
// number.
inline const char* accumulate_digits(const char* p, const char* end, unsigned long long& value) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // Every byte in '0'..'9': no byte below 0x30 or above 0x39.
            if (((word + 0x4646464646464646ULL) | (word - 0x3030303030303030ULL)) & 0x8080808080808080ULL) break;
            word -= 0x3030303030303030ULL;
            word = word * 10 + (word >> 8);  // pairs of digits
            word = (((word & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
                    (((word >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
                   32;
            value = value * 100000000ULL + static_cast<std::uint32_t>(word);
            p += 8;
        }
        if (end - p >= 4) {
            std::uint32_t word;
            std::memcpy(&word, p, 4);
            if (!(((word + 0x46464646U) | (word - 0x30303030U)) & 0x80808080U)) {
                word -= 0x30303030U;
                word = word * 10 + (word >> 8);  // pairs of digits in bytes 0 and 2
                value = value * 10000ULL + (word & 0xFF) * 100 + ((word >> 16) & 0xFF);
                p += 4;
            }
        }
    }
    while (p != end && static_cast<unsigned>(*p - '0') < 10) value = value * 10 + static_cast<unsigned>(*p++ - '0');
    return p;
}

enum class PlainDecimal {
    read,   // read, into `out`
    long_digits,  // the plain form, with more than 15 digits
    other,  // not the plain form
};

// Plain decimals ("100.25", "-3", "1200", "5.", ".5") with nothing around
// them. Up to 15 digits, the digits form an exact integer m below 2^53 and
// 10^k is exact for k <= 15, so the one division m / 10^k is correctly
// rounded, the same double as from_chars gives; longer ones are only
// recognised, their digits left in `parts`.
inline PlainDecimal read_plain_decimal(std::string_view text, double& out, PlainDigits& parts) noexcept {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    const char* const int_begin = p;
    unsigned long long mantissa = 0;  // may wrap on long runs, which are not read here
    p = accumulate_digits(p, end, mantissa);
    const auto int_digits = p - int_begin;
    long fraction = 0;
    if (p != end && *p == '.') {
        const char* const fraction_begin = ++p;
        p = accumulate_digits(p, end, mantissa);
        fraction = p - fraction_begin;
    }
    const auto digits = int_digits + fraction;
    if (p != end || digits == 0) return PlainDecimal::other;
    if (digits > 15) {
        parts = {mantissa, digits, fraction, negative};
        return PlainDecimal::long_digits;
    }
    const double value = static_cast<double>(mantissa) / kPow10[fraction];
    out = negative ? -value : value;
    return PlainDecimal::read;
}

}  // namespace detail

// Reads `text` as a whole under `options`. Plain decimals ("101.25", "-3")
// take an inline path (CSV files hold millions), long ones a short exact
// path; everything else the general one.
inline DecimalRead read_decimal(std::string_view text, const DecimalOptions& options = kFiniteDecimal) {
    double value = 0.0;
    detail::PlainDigits parts;
    switch (detail::read_plain_decimal(text, value, parts)) {
        case detail::PlainDecimal::read:
            return {value, DecimalStatus::ok};
        case detail::PlainDecimal::long_digits:
            return detail::read_long_plain_decimal(text, parts, options);
        case detail::PlainDecimal::other:
            break;
    }
    return detail::read_decimal_general(text, options);
}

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
