/*
 * Builds order id texts from 64-bit draws of a RandomSource and holds the mutex-guarded generator
 * that supplies them by default. Both id functions go through random_uuid_text(); the time-stamped
 * one keeps its leading digits behind the clock's UTC second. Each draw locks separately, so
 * threads sharing a source may interleave their draws, and a fixed seed repeats the same ids as
 * long as the order of draws is the same.
 */
#include "norvik/utils/uid_mint.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include <date/date.h>

#include "norvik/core/clock.hpp"

namespace norvik::utils::uid_mint {
namespace {

std::uint64_t draw_bits(RandomSource& random) {
    // The cast wraps modulo 2^64, so each signed value maps to its own bit pattern: -1 becomes 64
    // one bits.
    return static_cast<std::uint64_t>(
        random.uniform_int(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
}

std::string random_uuid_text(RandomSource& random) {
    std::uint64_t high = draw_bits(random);
    std::uint64_t low = draw_bits(random);
    // Replaces the top digit of the third group: a1d2 becomes 41d2.
    high = (high & ~std::uint64_t{0xf000}) | std::uint64_t{0x4000};         // version 4
    // Keeps the lower two bits of the fourth group's first digit, which ends up 8, 9, a or b: f
    // becomes b.
    low = (low & ~(std::uint64_t{0xc} << 60)) | (std::uint64_t{0x8} << 60);  // variant 10xx
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xffff),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return text;
}

}  // namespace

RandomSource::~RandomSource() = default;

SeededRandomSource::SeededRandomSource(std::uint64_t seed) : engine_(seed) {}

SeededRandomSource::SeededRandomSource(std::seed_seq& seeds) : engine_(seeds) {}

double SeededRandomSource::uniform_real(double lo, double hi) {
    std::lock_guard lock(mutex_);
    return std::uniform_real_distribution<double>(lo, hi)(engine_);
}

std::int64_t SeededRandomSource::uniform_int(std::int64_t lo, std::int64_t hi) {
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(engine_);
}

void SeededRandomSource::reseed(std::uint64_t seed) {
    std::lock_guard lock(mutex_);
    // Under the same lock as the draws, so a reseed never lands in the middle of one.
    engine_.seed(seed);
}

std::shared_ptr<RandomSource> default_random_source() {
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static const auto* const source = [] {
        std::random_device device;
        std::array<std::uint32_t, 16> words{};
        for (auto& word : words) word = device();
        std::seed_seq seeds(words.begin(), words.end());
        return new std::shared_ptr<RandomSource>(std::make_shared<SeededRandomSource>(seeds));
    }();
    return *source;
}

std::string generate_order_id(RandomSource& random) { return random_uuid_text(random); }

std::string generate_order_id_with_timestamp(RandomSource& random, const std::shared_ptr<core::Clock>& clock) {
    const std::int64_t micros = (clock ? clock : core::default_clock())->now().unix_micros();
    auto tp = date::sys_time<std::chrono::microseconds>(std::chrono::microseconds(micros));
    // floor rounds down before 1970 too: -1 microsecond gives 23:59:59 of the previous day, where
    // truncation would give 00:00:00.
    auto seconds = date::floor<std::chrono::seconds>(tp);
    auto day = date::floor<date::days>(seconds);
    date::year_month_day ymd(day);
    date::hh_mm_ss<std::chrono::seconds> hms(seconds - day);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    // These 8 digits are the top 32 bits of the first draw, clear of the version and variant bits;
    // both draws are still consumed.
    return std::string(stamp) + "-" + random_uuid_text(random).substr(0, 8);
}

}  // namespace norvik::utils::uid_mint
