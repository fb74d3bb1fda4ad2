#pragma once
// Whole-file text reading for the line-oriented state files (JSON lines,
// small JSON files) that readers take apart themselves.
//
// Stateless; safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/ascii.hpp"

namespace norvik::core {

// The whole content of the file at `path`, checked to be UTF-8 (a
// norvik::ValueError "'utf-8' codec can't decode byte 0x.. in position n:
// ..." otherwise; a byte-order mark is kept as text). None when nothing is
// there, also when the file vanished after an existence check; any other
// failure to read (a folder, no permission) is a norvik::OSError naming the
// path.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// The lines of `text`, each ended by "\n", "\r" or "\r\n" (the ends are not
// part of the lines); a last line without an end counts, an empty text has
// no lines.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace norvik::core
