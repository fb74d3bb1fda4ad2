#pragma once
// The numbered lines chatty_trader prints, and how a test reads one back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::testing {

// Lines printed per bar, and each line's length (its line break left out):
// 200 KiB a bar, so that a console which does not read is left more than its
// 1 MiB room within a few bars.
inline constexpr int kLinesPerBar = 200;
inline constexpr std::size_t kLineBytes = 1023;

inline constexpr std::string_view kChattyHead = "[chatty] #";

// Line `seq` (numbered from 0 over the run), printed at bar `bar`: its head,
// its number and bar, then a filling whose letter follows its number, to
// kLineBytes.
inline std::string chatty_line(std::uint64_t seq, std::uint64_t bar) {
    std::string line = std::string(kChattyHead) + std::to_string(seq) + " bar " + std::to_string(bar) + " ";
    line.resize(kLineBytes, static_cast<char>('a' + seq % 26));
    return line;
}

// The number of `line` when it is one of chatty_trader's lines whole (its
// number, bar and filling all as printed); none otherwise.
inline std::optional<std::uint64_t> chatty_number(std::string_view line) {
    if (!line.starts_with(kChattyHead)) return std::nullopt;
    std::uint64_t seq = 0, bar = 0;
    std::size_t at = kChattyHead.size();
    const auto digits = [&](std::uint64_t& into) {
        const std::size_t from = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') into = into * 10 + (line[at++] - '0');
        return at > from;
    };
    if (!digits(seq) || !line.substr(at).starts_with(" bar ")) return std::nullopt;
    at += 5;
    if (!digits(bar)) return std::nullopt;
    if (line != chatty_line(seq, bar)) return std::nullopt;
    return seq;
}

}  // namespace norvik::testing
