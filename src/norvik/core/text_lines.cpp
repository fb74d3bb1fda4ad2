/*
 * Loads whole files as checked UTF-8 and cuts text into lines. The lines are views into the
 * caller's text, so that text must outlive them and stay unchanged.
 */
#include "norvik/core/text_lines.hpp"

#include "norvik/core/csv.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = csv::read_file_bytes(path);
    } catch (const FileNotFoundError&) {
        return std::nullopt;
    }
    if (csv::utf8_valid_prefix(bytes) != bytes.size()) {
        // decode_text gives the standard message; a byte-order mark is data
        // here, so it is checked but not removed.
        csv::decode_text(bytes, "utf-8");
    }
    return bytes;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // Taking "\r\n" as one end avoids a false empty line: "a\r\n\nb" gives "a", "" and "b".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace norvik::core
