#pragma once
// Hashing and comparing short texts (symbols) without a library call or a
// loop over their bytes: a text of up to 16 characters is read as two
// overlapping words, which a few multiplications mix into a hash.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace norvik::core::short_text {

// Loads of 8 and 4 bytes at any address.
[[gnu::always_inline]] inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    return word;
}

[[gnu::always_inline]] inline std::uint64_t load4(const char* p) noexcept {
    std::uint32_t word = 0;
    std::memcpy(&word, p, 4);
    return word;
}

// The bytes of a text of up to 16 characters as two words: two overlapping
// loads of 8 (or 4) bytes, or, below 4 characters, the first, middle and
// last character. Together with the length the words tell any two such
// texts apart.
struct Words {
    std::uint64_t first;
    std::uint64_t last;
};

[[gnu::always_inline]] inline Words words(const char* p, std::size_t n) noexcept {
    if (n >= 8) return {load8(p), load8(p + n - 8)};
    if (n >= 4) return {load4(p), load4(p + n - 4)};
    if (n == 0) return {0, 0};
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    return {byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16, 0};
}

// Equality of two texts; the library's comparison beyond 16 characters.
[[gnu::always_inline]] inline bool equal(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n <= 16) [[likely]] {
        const Words x = words(a.data(), n);
        const Words y = words(b.data(), n);
        return ((x.first ^ y.first) | (x.last ^ y.last)) == 0;
    }
    return std::memcmp(a.data(), b.data(), n) == 0;
}

// A hash of the whole text (every byte and the length count). Texts of up
// to 16 characters take two loads and a few multiplications.
[[gnu::always_inline]] inline std::uint64_t hash(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    if (n > 16) [[unlikely]] {
        for (; n > 16; p += 8, n -= 8) {
            h = (h ^ load8(p)) * 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
    }
    const Words w = words(p, n);
    h = (h ^ w.first) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
    h = (h ^ w.last) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
}

}  // namespace norvik::core::short_text
