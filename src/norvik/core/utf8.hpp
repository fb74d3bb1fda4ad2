#pragma once
// The one UTF-8 codec of the package: well-formed UTF-8 as RFC 3629 and
// Unicode's table 3-7 define it (no overlong forms, no surrogates, nothing
// above U+10FFFF). Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::core::utf8 {

// Why a sequence is not well-formed UTF-8.
enum class Fault {
    none,
    start,         // a byte that cannot begin a sequence
    continuation,  // a byte that cannot continue the sequence begun
    truncated,     // the text ends inside a sequence
};

struct Sequence {
    std::size_t length = 0;  // bytes taken; 0 when the sequence is not well-formed
    char32_t code_point = 0;
    Fault fault = Fault::none;
};

// The sequence that starts at `p`, reading no further than `end` (p < end).
inline Sequence decode(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char lead = p[0];
    if (lead < 0x80u) return {1, lead, Fault::none};
    std::size_t length = 0;
    unsigned char low = 0x80u;  // the bounds of the second byte
    unsigned char high = 0xBFu;
    char32_t code_point = 0;
    if (lead >= 0xC2u && lead <= 0xDFu) {
        length = 2;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0u && lead <= 0xEFu) {
        length = 3;
        code_point = lead & 0x0Fu;
        if (lead == 0xE0u) low = 0xA0u;
        if (lead == 0xEDu) high = 0x9Fu;
    } else if (lead >= 0xF0u && lead <= 0xF4u) {
        length = 4;
        code_point = lead & 0x07u;
        if (lead == 0xF0u) low = 0x90u;
        if (lead == 0xF4u) high = 0x8Fu;
    } else {
        return {0, 0, Fault::start};
    }
    const auto available = static_cast<std::size_t>(end - p);
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= available) return {0, 0, Fault::truncated};
        const unsigned char c = p[k];
        if (c < (k == 1 ? low : 0x80u) || c > (k == 1 ? high : 0xBFu)) return {0, 0, Fault::continuation};
        code_point = (code_point << 6) | (c & 0x3Fu);
    }
    return {length, code_point, Fault::none};
}

// Appends the UTF-8 bytes of `code_point` (at most U+10FFFF) to `out`.
inline void append(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The byte offset of the first sequence of `text` that is not well-formed
// (and why, in `fault`), or text.size() with Fault::none when all of it is.
inline std::size_t valid_prefix(std::string_view text, Fault& fault) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    fault = Fault::none;
    while (i < n) {
        // Eight ASCII bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const Sequence sequence = decode(s + i, s + n);
        if (sequence.length == 0) {
            fault = sequence.fault;
            return i;
        }
        i += sequence.length;
    }
    return n;
}

// The first `count` characters (code points) of `text`, which may hold
// invalid bytes: every byte that is not a continuation byte starts one.
inline std::string_view first_characters(std::string_view text, std::size_t count) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// C0 (U+0000-U+001F), DEL (U+007F) and C1 (U+0080-U+009F): the characters
// a terminal may act on instead of showing.
constexpr bool is_control(char32_t code_point) noexcept {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

struct ControlCharacter {
    std::size_t position = 0;  // 1 for the first character of the text
    std::size_t offset = 0;    // its byte offset
    char32_t code_point = 0;
};

// The first control character of `text` (is_control) that is not one of
// the ASCII bytes in `allowed`, or none. Positions count characters (code
// points); a byte that is not well-formed UTF-8 counts as one character and
// is no control character (a C1 control is the two bytes C2 80 to C2 9F).
inline std::optional<ControlCharacter> first_control(std::string_view text,
                                                     std::string_view allowed = {}) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t position = 0;
    for (std::size_t i = 0; i < text.size();) {
        ++position;
        const Sequence sequence = decode(s + i, s + text.size());
        const std::size_t length = sequence.length == 0 ? 1 : sequence.length;
        if (sequence.length != 0 && is_control(sequence.code_point) &&
            !(sequence.code_point < 0x80 && allowed.find(static_cast<char>(sequence.code_point)) != allowed.npos)) {
            return ControlCharacter{position, i, sequence.code_point};
        }
        i += length;
    }
    return std::nullopt;
}

// "U+001B": the code point as Unicode writes it (at least four hex digits).
inline std::string code_point_text(char32_t code_point) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string digits;
    for (char32_t rest = code_point; rest != 0 || digits.size() < 4; rest >>= 4) {
        digits.insert(digits.begin(), kHex[rest & 0xF]);
    }
    return "U+" + digits;
}

}  // namespace norvik::core::utf8
