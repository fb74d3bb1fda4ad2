#pragma once
// ASCII-only text helpers. Symbols, keys and the numeric text the package
// reads are ASCII, so case changes and trimming never touch other bytes.
// Stateless; safe from any thread.

#include <string>
#include <string_view>

namespace norvik::core {

// Space, \t, \n, \r, \v or \f.
constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `text` without ASCII white space at either end.
constexpr std::string_view trim_ascii(std::string_view text) noexcept {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// `text` with a-z upper-cased; every other byte unchanged.
inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// `text` with A-Z lower-cased; every other byte unchanged.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace norvik::core
