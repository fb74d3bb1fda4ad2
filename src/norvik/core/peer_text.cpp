#include "norvik/core/peer_text.hpp"

#include "norvik/core/utf8.hpp"

namespace norvik::core {
namespace {

// "\uFFFD", the replacement character, for a byte that is no UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence starting with `lead` in well-formed text.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// `text` as well-formed UTF-8 without control characters: C0, DEL and C1
// controls dropped (a terminal acts on them: clearing the screen, setting
// the window title, moving the cursor over earlier text), every byte that
// starts no well-formed sequence replaced by U+FFFD (a lone 0x9B is CSI to a
// terminal that reads 8-bit controls, and a log reader may refuse the line).
std::string without_controls(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = bytes + text.size();
    for (const unsigned char* p = bytes; p < end;) {
        const utf8::Sequence sequence = utf8::decode(p, end);
        if (sequence.length == 0) {
            clean += kReplacement;
            ++p;
            continue;
        }
        if (!utf8::is_control(sequence.code_point)) clean.append(reinterpret_cast<const char*>(p), sequence.length);
        p += sequence.length;
    }
    return clean;
}

}  // namespace

std::string peer_text_for_log(std::string_view text, std::span<const std::string> secrets) {
    std::string clean = without_controls(text);
    // Removing control characters first means none can split a secret.
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = clean.find(secret); at != std::string::npos; at = clean.find(secret, at + 3)) {
            clean.replace(at, secret.size(), "***");
        }
    }
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < clean.size() && characters < kPeerTextLimit) {
        end += sequence_length(static_cast<unsigned char>(clean[end]));
        ++characters;
    }
    if (end >= clean.size()) return clean;
    clean.resize(end);
    clean += "\u2026";
    return clean;
}

}  // namespace norvik::core
