#pragma once
// Money rounding of the package. Both functions return numbers, not text: the
// callers multiply, add and store what comes back.
// Pure functions: safe from any thread.

namespace norvik::utils::currency {

// A price rounded for quoting: 2 decimal places, half-even on the exact binary
// value (100.125 -> 100.12). Non-finite values come back unchanged.
double format_price(double price);

// A PKR amount rounded to 2 decimal places, half-even on the exact binary
// value, as it is stored and reported. Non-finite values come back unchanged.
double format_pkr(double amount);

}  // namespace norvik::utils::currency
