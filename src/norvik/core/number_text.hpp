#pragma once
// Number text in the forms the package prints and stores. All functions are
// pure and safe to call from any thread.

#include <string>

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

}  // namespace norvik::core
