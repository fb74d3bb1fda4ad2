#pragma once
// norvik.utils.uid_mint: unique order id texts, and the process's one source
// of pseudo-random draws.
//
// The id functions keep no state of their own: every call draws fresh
// randomness from a RandomSource (by default the process's shared one, a
// generator seeded from the operating system's random device, never from the
// time) and the time stamp is read afresh from a Clock (by default
// norvik::core::default_clock()). Tests pass a SeededRandomSource or a
// scripted RandomSource to fix what is drawn.
//
// Safe to call from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace norvik::core {
class Clock;
}

namespace norvik::utils::uid_mint {

// Uniform draws. Implementations must be safe to call from any thread.
class RandomSource {
public:
    virtual ~RandomSource();
    // A real drawn uniformly from [lo, hi). Called with lo <= hi.
    virtual double uniform_real(double lo, double hi) = 0;
    // An integer drawn uniformly from lo to hi, both included. Called with
    // lo <= hi.
    virtual std::int64_t uniform_int(std::int64_t lo, std::int64_t hi) = 0;
};

// A Mersenne Twister (64-bit) behind a mutex. Seeded with a fixed value it
// repeats its draws, for tests and replays; reseed() restarts it.
class SeededRandomSource final : public RandomSource {
public:
    explicit SeededRandomSource(std::uint64_t seed);
    // Seeded from a whole seed sequence (the process's shared source uses
    // words from the operating system's random device).
    explicit SeededRandomSource(std::seed_seq& seeds);
    double uniform_real(double lo, double hi) override;
    std::int64_t uniform_int(std::int64_t lo, std::int64_t hi) override;
    void reseed(std::uint64_t seed);

private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
};

// The process's shared source, seeded once from the operating system's random
// device on first use. Any code in the process may draw from it.
std::shared_ptr<RandomSource> default_random_source();

// A fresh random version-4 UUID in canonical text form: 36 characters, 32
// lower-case hexadecimal digits in groups of 8-4-4-4-12 joined by "-"
// ("1b4e28ba-2fa1-41d2-883f-0016d3cca427"). The 122 bits that RFC 4122 leaves
// random come from two 64-bit draws of `random`.
std::string generate_order_id(RandomSource& random = *default_random_source());

// The current UTC time of `clock` (null: core::default_clock()) as
// "%Y%m%d%H%M%S" (14 digits, fractions of a second dropped), "-", and the
// first 8 hexadecimal digits of a fresh random UUID: 23 characters
// ("20250314093005-1b4e28ba"). The date is the UTC date, not the exchange's.
std::string generate_order_id_with_timestamp(RandomSource& random = *default_random_source(),
                                             const std::shared_ptr<core::Clock>& clock = nullptr);

}  // namespace norvik::utils::uid_mint
