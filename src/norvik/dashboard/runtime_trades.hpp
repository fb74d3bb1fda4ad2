#pragma once
// The run's fills as the dashboard shows them (internal to
// norvik.dashboard.runtime). A bar-close run publishes no cycle report, so
// its trades reach the page from the trading logger's trades stream of the
// bot, <log_dir>/streams/<bot_id>/trades.jsonl (one JSON object per line,
// appended with one write each).
//
// TradeStreamTail follows that file from where it ended when the tail was
// (re)started and turns each new whole line into a recent-trade row
// {"timestamp", "symbol", "side", "quantity", "price", "pnl_realized"} (the
// stream's "realized_pnl"; a missing key gives "", 0 or 0.0). A line counts
// only once its "\n" is there, so a line being appended is read by a later
// call; a line that is not a JSON object is skipped. A file that got shorter
// (replaced or truncated) is read again from its start. A missing or
// unreadable file gives no rows.
//
// Not thread safe: one caller at a time (the handle holds its state lock).

#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvik::dashboard::runtime::detail {

class TradeStreamTail {
public:
    explicit TradeStreamTail(std::filesystem::path file);

    const std::filesystem::path& file() const noexcept { return file_; }

    // Skips what the file holds now (nothing when it is missing).
    void restart();

    // The rows of the whole lines appended since the last call, oldest first.
    std::vector<nlohmann::ordered_json> read_new();

private:
    std::filesystem::path file_;
    std::uintmax_t offset_ = 0;  // bytes up to the end of the last whole line taken
};

}  // namespace norvik::dashboard::runtime::detail
