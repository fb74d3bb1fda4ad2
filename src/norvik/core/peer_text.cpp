#include "norvik/core/peer_text.hpp"

namespace norvik::core {
namespace {

// Length of the UTF-8 sequence starting with `lead`; 1 for a byte that starts
// none, so invalid text still advances.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

}  // namespace

std::string peer_text_for_log(std::string_view text, std::span<const std::string> secrets) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) continue;
        clean.push_back(c);
    }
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
