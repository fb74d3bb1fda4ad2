#pragma once
// Internal to the portfolio store library: the layout of SQLite's
// write-ahead log (the SQLite file format's WAL section) and of its shared
// index ("-shm", the wal-index), as the store's VFS (service_store_wal.cpp)
// and the lock file's log records (service_store_log_record.cpp) read them,
// the one walk of a log's frames (service_store_log_frames.cpp), SQLite's
// lock-byte page, the names of a store's side files, and what tests and
// benchmarks read of the records.
//
// The log: a 32-byte header, then frames, each a 24-byte header and a page.
// Header, big-endian u32s: magic (kLogMagic, | 1 where the checksums are
// big-endian), version (kLogVersion), page size, checkpoint sequence, salt 1,
// salt 2, checksum 1, checksum 2 (of the 24 bytes before). Frame header:
// page number, the database's size in pages after a commit (zero in every
// frame but a transaction's last), salt 1, salt 2 (the header's: a frame of
// another generation holds others), checksum 1, checksum 2 (running over
// the header's and every earlier frame's).
//
// The shared index, as every connection on the store maps it: two copies of
// a 48-byte header (written in the reverse order they are read; a reader
// takes them only when they are equal, initialised and their checksum
// holds), then the checkpoint's figures. Header, in the host's byte order:
// u32 version, u32 unused, u32 change counter, u8 initialised, u8 checksum
// byte order, u16 page size (65,536 as 1), u32 mxFrame (the last frame of
// the last commit a connection recorded), u32 the database's size in pages
// after it, u32 x2 the last frame's checksum, the salts (8 bytes, as the
// log's header holds them), u32 x2 the checksum of the 40 bytes before (the
// log's checksum, host-order words).
// At byte 96: u32 nBackfill, the frames a checkpoint has copied into the
// database file. The unix VFS locks bytes from 120 on: byte 128 (the "dead
// man switch") is held shared by every process that has the index open,
// and taken exclusive by the first one to open it, which then starts it
// afresh (SQLite's recovery reads the log again).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The shared index's layout.
inline constexpr std::size_t kIndexHeaderBytes = 48;
inline constexpr std::size_t kIndexPageSizeAt = 14;
inline constexpr std::size_t kIndexInitAt = 12;
inline constexpr std::size_t kIndexLastFrameAt = 16;
inline constexpr std::size_t kIndexPagesAt = 20;
inline constexpr std::size_t kIndexSaltsAt = 32;
inline constexpr std::size_t kIndexChecksumAt = 40;
inline constexpr std::size_t kIndexBackfillAt = 96;
inline constexpr off_t kIndexInUseByte = 128;

inline constexpr std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// Little-endian words, as the lock file's log records hold them.
inline constexpr std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline constexpr std::uint64_t le64(const unsigned char* p) {
    return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32);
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

// The side files of the database file SQLite opens as `database`: its log
// and its shared index (named so by SQLite) and the store's lock file, whose
// names are made here only.
inline constexpr std::string_view kLogSuffix = "-wal";
inline std::string log_file_of(std::string_view database) { return std::string(database).append(kLogSuffix); }
inline std::string shared_index_of(std::string_view database) { return std::string(database) + "-shm"; }
inline std::string lock_file_of(std::string_view database) { return std::string(database) + ".lock"; }
// The database whose log is `log` ("<database>-wal"); `log` itself when it
// is not named so.
inline std::string_view database_of_log(std::string_view log) {
    return log.ends_with(kLogSuffix) ? log.substr(0, log.size() - kLogSuffix.size()) : log;
}

// What a read that meets the end of the file gives there: a failure, or
// zeros (as SQLite reads a log past its end).
enum class AtEnd { kFails, kZeros };
// Reads `size` bytes of the file open as `fd` from `offset` into `into`
// (pread(2), again where it was interrupted or gave less); false when a
// read fails, or, with AtEnd::kFails, when the file ends first.
bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset, AtEnd at_end);

// A file's identity, size and last change, as stat(2) gives them: what the
// store compares to tell whether a file changed between two looks at it.
// The last change is st_mtim, which every write moves (not st_ctim: SQLite's
// unix VFS, run as root, changes the log's owner to the file's, to the same,
// at each open, which moves that).
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of the file named `path` (symlinks followed) or open as `fd`;
// none when it cannot be read (no such file).
std::optional<FileStamp> file_stamp_of(const std::string& path);
std::optional<FileStamp> file_stamp_of(int fd);

// A log generation's salts, as its header and each of its frames hold them.
struct Salts {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    bool operator==(const Salts&) const = default;
};

// One frame of a log, as walk_log gives it; `page_bytes` holds the page
// (`page_size` bytes, the header's page size) until the callback returns.
struct LogFrame {
    std::uint32_t number = 0;      // its place in the log, from 1
    std::uint32_t page = 0;        // the database page it holds
    std::uint32_t size_after = 0;  // the database's pages after its commit; 0: not a commit
    const unsigned char* page_bytes = nullptr;
    std::uint32_t page_size = 0;
};

// What walk_log read: the header's page size and salts (none when the log
// has no header SQLite takes: then it takes no frame), how many frames it
// gave, and whether a read failed before the frames ended.
struct LogWalk {
    std::optional<Salts> salts;
    std::uint32_t page_size = 0;
    std::uint32_t frames = 0;
    bool read_failed = false;
};

// Fills `into` with `bytes` bytes of a log from `offset`, zeros past its
// end; false when the read fails.
using LogReader = std::function<bool(unsigned char* into, std::size_t bytes, std::uint64_t offset)>;

// The one walk of a log's frames: the frames SQLite's recovery reads as the
// log's, in order: from the header, each frame of the header's salts whose
// checksum (running from the header's) holds, up to the first that is not.
// `each` is called with each frame; returning false ends the walk there.
// Frames past the last commit are given too: what a commit made is the
// caller's to tell (a frame's size_after).
LogWalk walk_log(const LogReader& read, const std::function<bool(const LogFrame&)>& each);

// A log read through a descriptor (pread(2)).
LogReader log_reader_of(int fd);

// The shared index beside a database as the next connection of the store
// will take it: once another process has it in use (holds its dead man
// switch byte), SQLite keeps it as it is and reads by it, not by a recovery
// of the log. Its last frame (mxFrame), the database's size in pages then,
// the frames copied into the file (nBackfill: SQLite reads every page
// whose latest frame up to the last one is one of those from the file),
// its salts and page size.
struct LiveIndex {
    Salts salts;
    std::uint32_t page_size = 0;
    std::uint32_t last_frame = 0;
    std::uint32_t pages = 0;
    std::uint32_t backfilled = 0;
};
// The index at `shm_path`; none when no process has it in use (the next
// connection starts it afresh from the log) or when its header is not one
// SQLite takes as it is (torn, never initialised: a connection then
// recovers the log).
std::optional<LiveIndex> live_index(const std::string& shm_path);

// How many log records this process has made by a pass over the whole
// database file (the others were the previous record updated with the pages
// the ending generation changed: service_store_log_record.cpp).
std::uint64_t log_records_by_full_pass() noexcept;
// How many frames of ending generations the log restarts' records in this
// process have walked (read and checksummed) to make their records: a
// restart walks none where the generation reaches the file's page count,
// and otherwise no more than the file has pages
// (service_store_log_record.cpp).
std::uint64_t log_record_frames_walked() noexcept;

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
