#pragma once
// TickDump: every emitted print as one row of a CSV file (RFC 4180, "\r\n"
// line ends), header first:
//   symbol,time,price,volume,bid,ask
//   OGDC,2025-10-20T05:00:03.000Z,231.45,1500,231.44,231.47
// time: the print's sim time in UTC, ISO 8601 with milliseconds; volume:
// the shares of that print. Rows are kept in a buffer of at most
// `buffer_bytes` and written in one write when it fills, and at flush()
// (the destructor flushes too). Once the file and the buffer hold
// `max_bytes` (the last row may pass it), rows are counted as dropped
// instead of written. A failed write stops the dump (counted as
// dropped from then on).
//
// Not synchronised: one thread at a time (the market's sink runs under its
// lock).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "norvik_sim/market_model.hpp"

namespace norvik::sim {

class TickDump {
public:
    // Creates (or empties) the file and writes the header; an OSError when
    // it cannot be opened.
    explicit TickDump(const std::filesystem::path& path, std::size_t buffer_bytes = 64 * 1024,
                      std::uint64_t max_bytes = 1024ull * 1024 * 1024);
    ~TickDump();
    TickDump(const TickDump&) = delete;
    TickDump& operator=(const TickDump&) = delete;

    void add(const Print& print);
    // Writes what the buffer holds.
    void flush();

    std::int64_t rows() const noexcept { return rows_; }
    std::int64_t dropped() const noexcept { return dropped_; }

private:
    bool write_out(const std::string& text);

    std::filesystem::path path_;
    int fd_ = -1;
    std::size_t buffer_bytes_;
    std::uint64_t max_bytes_;
    std::uint64_t written_ = 0;
    std::string buffer_;
    std::int64_t rows_ = 0;
    std::int64_t dropped_ = 0;
};

// The row of one print, without its line end.
std::string tick_row(const Print& print);

}  // namespace norvik::sim
