/*
 * Follows a growing file of JSON lines by a byte offset, the one piece of state that changes
 * between calls. Each read loads just the bytes past the offset, cuts them at the last newline and
 * maps the objects to rows. Without a restart() first, the offset is 0 and the whole file is read.
 */
#include "norvik/dashboard/runtime_trades.hpp"

#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "norvik/core/ascii.hpp"
#include "norvik/core/json.hpp"

namespace norvik::dashboard::runtime::detail {

namespace {

using Json = nlohmann::ordered_json;

std::uintmax_t size_of(const std::filesystem::path& file) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    return ec ? 0 : size;
}

// An explicit null counts as missing and gives the fallback.
Json member(const Json& line, const char* key, Json fallback) {
    const auto it = line.find(key);
    return it == line.end() || it->is_null() ? std::move(fallback) : *it;
}

Json trade_row(const Json& line) {
    Json row = Json::object();
    row["timestamp"] = member(line, "timestamp", "");
    row["symbol"] = member(line, "symbol", "");
    row["side"] = member(line, "side", "");
    row["quantity"] = member(line, "quantity", 0);
    row["price"] = member(line, "price", 0.0);
    row["pnl_realized"] = member(line, "realized_pnl", 0.0);
    return row;
}

}  // namespace

TradeStreamTail::TradeStreamTail(std::filesystem::path file) : file_(std::move(file)) {}

void TradeStreamTail::restart() { offset_ = size_of(file_); }

std::vector<Json> TradeStreamTail::read_new() {
    std::vector<Json> rows;
    const std::uintmax_t size = size_of(file_);
    // A missing file has size 0, so it resets the offset as well.
    if (size < offset_) offset_ = 0;
    if (size == offset_) return rows;
    std::ifstream in(file_, std::ios::binary);
    if (!in) return rows;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string text(static_cast<std::size_t>(size - offset_), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file may have shrunk since its size was taken; keep what was really read.
    text.resize(static_cast<std::size_t>(in.gcount()));
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos) return rows;
    // For "ab\ncd", `end` is 2 and the offset grows by 3, leaving "cd" for a later call.
    offset_ += end + 1;
    std::string_view whole(text.data(), end);
    while (!whole.empty()) {
        const std::size_t cut = whole.find('\n');
        const std::string_view line = core::trim_ascii(whole.substr(0, cut));
        whole.remove_prefix(cut == std::string_view::npos ? whole.size() : cut + 1);
        if (line.empty()) continue;
        const std::optional<Json> value = core::json::try_parse(line);
        // Skipped lines are already behind the offset and are not tried again.
        if (value && value->is_object()) rows.push_back(trade_row(*value));
    }
    return rows;
}

}  // namespace norvik::dashboard::runtime::detail
