#pragma once
// norvik.utils.uid_mint: unique order id texts. No state of its own: every
// call draws fresh randomness from Boost.Uuid's random generator (the
// operating system's random source, never a time-seeded PRNG) and the time
// stamp is read afresh from norvik::core::default_clock().
//
// Safe to call from any thread.

#include <string>

namespace norvik::utils::uid_mint {

// A fresh random version-4 UUID in canonical text form: 36 characters, 32
// lower-case hexadecimal digits in groups of 8-4-4-4-12 joined by "-"
// ("1b4e28ba-2fa1-41d2-883f-0016d3cca427").
std::string generate_order_id();

// The current UTC time as "%Y%m%d%H%M%S" (14 digits, fractions of a second
// dropped), "-", and the first 8 hexadecimal digits of a fresh random UUID:
// 23 characters ("20250314093005-1b4e28ba"). The date is the UTC date, not
// the exchange's.
std::string generate_order_id_with_timestamp();

}  // namespace norvik::utils::uid_mint
