#pragma once
// Internal to the portfolio store library: the layout of SQLite's
// write-ahead log (the SQLite file format's WAL section), as the store's VFS
// (service_store_wal.cpp) and the lock file's log records
// (service_store_log_record.cpp) read it, SQLite's lock-byte page, and what
// tests and benchmarks read of the records.
//
// The log: a 32-byte header, then frames, each a 24-byte header and a page.
// Header, big-endian u32s: magic (kLogMagic, | 1 where the checksums are
// big-endian), version (kLogVersion), page size, checkpoint sequence, salt 1,
// salt 2, checksum 1, checksum 2 (of the 24 bytes before). Frame header:
// page number, the database's size in pages after a commit (zero in every
// frame but a transaction's last), salt 1, salt 2 (the header's: a frame of
// another generation holds others), checksum 1, checksum 2 (running over
// the header's and every earlier frame's).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace norvik::trader_core::portfolio::service::detail::log_layout {

inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::size_t kFrameHeaderBytes = 24;
inline constexpr std::uint32_t kLogMagic = 0x377f0682;
inline constexpr std::uint32_t kLogVersion = 3007000;
// Offsets in the header.
inline constexpr std::size_t kPageSizeAt = 8;
inline constexpr std::size_t kSaltsAt = 16;
inline constexpr std::size_t kHeaderChecksumAt = 24;
// Offsets in a frame's header.
inline constexpr std::size_t kSizeAfterAt = 4;
inline constexpr std::size_t kFrameSaltsAt = 8;
inline constexpr std::size_t kFrameChecksumAt = 16;

inline constexpr std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// SQLite's lock-byte page: the page of the database file that holds byte
// offset 2^30 (where SQLite's file locks lie). SQLite never writes it, never
// reads it and never puts it in the log; a database that grows past it
// leaves whatever the file holds there (a hole of zeros, mostly). No page of
// the database.
inline constexpr std::uint64_t kLockByteOffset = std::uint64_t{1} << 30;
inline constexpr std::uint64_t lock_byte_page(std::uint32_t page_size) { return kLockByteOffset / page_size + 1; }

}  // namespace norvik::trader_core::portfolio::service::detail::log_layout

namespace norvik::trader_core::portfolio::service::detail {

// How many log records this process has made by a pass over the whole
// database file (the others were the previous record updated with the pages
// the ending generation changed: service_store_log_record.cpp).
std::uint64_t log_records_by_full_pass() noexcept;

// A record's page digests as the records keep them, or a file's.
struct PageDigests {
    std::uint32_t page_size = 0;
    std::vector<std::uint64_t> digests;  // page p at p - 1
};
// The newest whole record in the lock file open as `lock_fd`; none when it
// holds none.
std::optional<PageDigests> newest_log_record(int lock_fd);
// The digest of each page of the file open as `file_fd`, as a record takes
// them; none when it cannot be read or is no whole number of pages.
std::optional<PageDigests> file_page_digests(int file_fd, std::uint32_t page_size);

}  // namespace norvik::trader_core::portfolio::service::detail
