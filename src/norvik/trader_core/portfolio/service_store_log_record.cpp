// The lock file's records of the store's log: which file each log
// generation was written on, by content.
//
// SQLite starts a log generation (writes the log's header, with new salts,
// at offset 0) only when the database file holds every frame of the
// previous generation, or when there is no previous one. From then until
// the next start the file changes only by checkpoints, each of which copies
// committed frames of this generation into it (and may cut the file to the
// last commit's size). So at any later moment each page of the file that
// generation was written on is either what it was at the start or the page
// of one of the generation's frames; and any file in that state takes the
// log in to give the run's whole book: a page the log holds is read from the
// log, every other one is as it was at the start. That is the rule here:
// the store's VFS calls record_log_start() as the header is about to be
// written, which writes into "<database>.lock" the salts, the page size, the
// file's page count and a digest of each of its pages, and syncs that before
// the header goes out; an open finds the record of the log's salts
// (fit_of_log) and lets the log in only where each page of the file matches
// the record or one of the log's valid frames, and every page the file
// lacks is one the log holds or lies beyond the last commit's size. Such a
// record travels with the lock file: a copy of the file the log was written
// on fits whatever its inode; a backup from before the generation, a file
// changed elsewhere (a renamed store used under its new name and moved
// back), or any file that merely got the dead file's inode does not. A
// generation started by another program than the store has no record: an
// open after a crash refuses it, as it cannot tell.
//
// The lock file: its text lines (the holder's pid, "file <inode>") stay in
// its first kLogRecordsAt bytes, which older code reads and rewrites; the
// records sit at kLogRecordsAt-aligned offsets after them, each whole or
// failing its checksum. The newest record and the one of the salts the log
// holds on disk are never overwritten by a new one (a kill between a new
// record's sync and the header leaves the log of the old salts, whose
// record must still be there); other records are cut away. A record that
// cannot be written or synced (the disk full) takes every record with it
// (the file cut back to its text lines, which needs no space), so that an
// open falls back to the "file <inode>" line as for a store from before
// the records; only when even that fails does the header write fail, so a
// log never goes out beside a record that does not vouch for it.
//
// Record layout, integers little-endian: "NRVKLOGR", u32 version (1), u32
// page size, u32 salt 1, u32 salt 2 (as the log header holds them), u64
// sequence (one above the newest record's), u64 page count, one u64 digest
// per page, and a u64 digest of everything before it. A digest is the first
// 8 bytes of the SHA-1 of the bytes (OpenSSL), compared for equality only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "norvik/trader_core/portfolio/service_detail.hpp"

namespace norvik::trader_core::portfolio::service::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::array<unsigned char, 8> kMagic = {'N', 'R', 'V', 'K', 'L', 'O', 'G', 'R'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeadBytes = 40;  // up to the digests
constexpr std::size_t kLogHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;
constexpr std::uint32_t kLogMagic = 0x377f0682;  // | 1: big-endian checksums
constexpr std::uint32_t kLogVersion = 3007000;
// Pages read in one call when a whole file is digested.
constexpr std::size_t kReadPages = 64;

std::atomic<LogRecordHook> record_hook{nullptr};

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
// SHA-1 of a run of bytes, cut to 64 bits; one context reused.
class Digester {
public:
    Digester() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {
        if (!md_ || !ctx_) throw std::bad_alloc();
    }
    std::uint64_t operator()(const unsigned char* data, std::size_t size) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) != 1 || EVP_DigestUpdate(ctx_.get(), data, size) != 1 ||
            EVP_DigestFinal_ex(ctx_.get(), out, &length) != 1 || length < 8) {
            throw std::bad_alloc();
        }
        return le64(out);
    }

private:
    struct FreeMd {
        void operator()(EVP_MD* md) const { EVP_MD_free(md); }
    };
    struct FreeCtx {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD, FreeMd> md_;
    std::unique_ptr<EVP_MD_CTX, FreeCtx> ctx_;
};

struct Salts {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    bool operator==(const Salts&) const = default;
};

struct Record {
    off_t at = 0;
    std::size_t length = 0;  // bytes, checksum included
    std::uint32_t page_size = 0;
    Salts salts;
    std::uint64_t sequence = 0;
    std::vector<std::uint64_t> digests;  // one a page
};

std::size_t record_length(std::uint64_t pages) { return kHeadBytes + 8 * pages + 8; }

bool pread_all(int fd, void* into, std::size_t size, off_t at) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

bool pwrite_all(int fd, const void* from, std::size_t size, off_t at) {
    const auto* bytes = static_cast<const unsigned char*>(from);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

// Every whole record of the lock file `fd` (see the file comment).
std::vector<Record> read_records(int fd, Digester& digest) {
    std::vector<Record> records;
    struct stat lock {};
    if (::fstat(fd, &lock) != 0) return records;
    const auto size = static_cast<std::uint64_t>(lock.st_size);
    std::vector<unsigned char> bytes;
    for (std::uint64_t at = kLogRecordsAt; at + record_length(0) <= size; at += kLogRecordsAt) {
        unsigned char head[kHeadBytes];
        if (!pread_all(fd, head, sizeof head, static_cast<off_t>(at))) break;
        if (!std::equal(kMagic.begin(), kMagic.end(), head) || le32(head + 8) != kVersion) continue;
        const std::uint64_t pages = le64(head + 32);
        if (pages > (size - at) / 8) continue;
        const std::size_t length = record_length(pages);
        if (at + length > size) continue;
        bytes.resize(length);
        if (!pread_all(fd, bytes.data(), length, static_cast<off_t>(at))) continue;
        if (digest(bytes.data(), length - 8) != le64(bytes.data() + length - 8)) continue;
        Record record{static_cast<off_t>(at), length, le32(head + 12), {le32(head + 16), le32(head + 20)},
                      le64(head + 24), {}};
        record.digests.reserve(pages);
        for (std::uint64_t p = 0; p < pages; ++p) record.digests.push_back(le64(bytes.data() + kHeadBytes + 8 * p));
        records.push_back(std::move(record));
    }
    return records;
}

// The digest of each page of a file of `size` bytes, read by `read(into,
// bytes, offset)`; none when a read fails or the size is no whole number of
// pages.
template <class Read>
std::optional<std::vector<std::uint64_t>> page_digests(std::uint64_t size, std::uint32_t page_size, Read read,
                                                       Digester& digest) {
    if (page_size == 0 || size % page_size != 0) return std::nullopt;
    const std::uint64_t pages = size / page_size;
    std::vector<std::uint64_t> digests;
    digests.reserve(pages);
    std::vector<unsigned char> chunk(kReadPages * page_size);
    for (std::uint64_t first = 0; first < pages; first += kReadPages) {
        const std::uint64_t count = std::min<std::uint64_t>(kReadPages, pages - first);
        if (!read(chunk.data(), count * page_size, first * page_size)) return std::nullopt;
        for (std::uint64_t i = 0; i < count; ++i) digests.push_back(digest(chunk.data() + i * page_size, page_size));
    }
    return digests;
}

// The log's checksum (SQLite's file format: pairs of 32-bit words in the
// byte order the log's magic names, summed crosswise) of `size` bytes
// (a multiple of 8), seeded with `sums`.
void log_checksum(bool big_endian, const unsigned char* data, std::size_t size, std::uint32_t sums[2]) {
    std::uint32_t s1 = sums[0], s2 = sums[1];
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint32_t x0 = big_endian ? be32(data + i) : le32(data + i);
        const std::uint32_t x1 = big_endian ? be32(data + i + 4) : le32(data + i + 4);
        s1 += x0 + s2;
        s2 += x1 + s1;
    }
    sums[0] = s1;
    sums[1] = s2;
}

// What SQLite's recovery takes from a log: its salts and page size, and
// each page's frames up to the last commit (their digests), with the
// database's size in pages after that commit.
struct LogFrames {
    Salts salts;
    std::uint32_t page_size = 0;
    std::map<std::uint32_t, std::vector<std::uint64_t>> pages;
    std::uint32_t size_after = 0;
    bool committed = false;  // false: SQLite takes nothing from the log
};

LogFrames read_log(const fs::path& log_path, Digester& digest) {
    LogFrames log;
    const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return log;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    unsigned char header[kLogHeaderBytes];
    if (!pread_all(fd, header, sizeof header, 0)) return log;
    const std::uint32_t magic = be32(header);
    const std::uint32_t page_size = be32(header + 8);
    if ((magic & ~1u) != kLogMagic || be32(header + 4) != kLogVersion || page_size < 512 || page_size > 65536 ||
        (page_size & (page_size - 1)) != 0) {
        return log;
    }
    const bool big_endian = (magic & 1u) != 0;
    std::uint32_t sums[2] = {0, 0};
    log_checksum(big_endian, header, 24, sums);
    if (sums[0] != be32(header + 24) || sums[1] != be32(header + 28)) return log;
    log.salts = {be32(header + 16), be32(header + 20)};
    log.page_size = page_size;
    std::map<std::uint32_t, std::vector<std::uint64_t>> pending;
    std::vector<unsigned char> frame(kFrameHeaderBytes + page_size);
    for (off_t at = kLogHeaderBytes; pread_all(fd, frame.data(), frame.size(), at);
         at += static_cast<off_t>(frame.size())) {
        const unsigned char* page = frame.data() + kFrameHeaderBytes;
        const std::uint32_t number = be32(frame.data());
        if (number == 0 || Salts{be32(frame.data() + 8), be32(frame.data() + 12)} != log.salts) break;
        log_checksum(big_endian, frame.data(), 8, sums);
        log_checksum(big_endian, page, page_size, sums);
        if (sums[0] != be32(frame.data() + 16) || sums[1] != be32(frame.data() + 20)) break;
        pending[number].push_back(digest(page, page_size));
        if (const std::uint32_t size_after = be32(frame.data() + 4); size_after != 0) {
            for (auto& [p, digests] : pending) {
                auto& kept = log.pages[p];
                kept.insert(kept.end(), digests.begin(), digests.end());
            }
            pending.clear();
            log.size_after = size_after;
            log.committed = true;
        }
    }
    return log;
}

// Whether a file whose pages have the digests `file` fits the log `log` by
// the record `record` (see the file comment).
bool fits(const std::vector<std::uint64_t>& file, const Record& record, const LogFrames& log) {
    const auto in_log = [&](std::uint64_t page, std::uint64_t digest) {
        const auto it = log.pages.find(static_cast<std::uint32_t>(page));
        return it != log.pages.end() && std::find(it->second.begin(), it->second.end(), digest) != it->second.end();
    };
    for (std::uint64_t p = 1; p <= file.size(); ++p) {
        const std::uint64_t d = file[p - 1];
        if (p <= record.digests.size() && record.digests[p - 1] == d) continue;
        if (!in_log(p, d)) return false;
    }
    for (std::uint64_t p = file.size() + 1; p <= record.digests.size() && p <= log.size_after; ++p) {
        if (!log.pages.count(static_cast<std::uint32_t>(p))) return false;
    }
    return true;
}

// The first offset, kLogRecordsAt-aligned, where `length` bytes overlap
// none of `kept`.
off_t place(const std::vector<const Record*>& kept, std::size_t length) {
    const auto round_up = [](std::uint64_t n) { return (n + kLogRecordsAt - 1) / kLogRecordsAt * kLogRecordsAt; };
    std::vector<std::uint64_t> candidates{kLogRecordsAt};
    for (const Record* r : kept) candidates.push_back(round_up(static_cast<std::uint64_t>(r->at) + r->length));
    std::sort(candidates.begin(), candidates.end());
    for (const std::uint64_t at : candidates) {
        const bool clear = std::all_of(kept.begin(), kept.end(), [&](const Record* r) {
            const auto from = static_cast<std::uint64_t>(r->at);
            return at + length <= from || at >= from + r->length;
        });
        if (clear) return static_cast<off_t>(at);
    }
    return static_cast<off_t>(candidates.back());  // past every kept record: never reached
}

// Cuts the lock file back to its text lines; false when it could not.
bool drop_records(int fd) {
    struct stat lock {};
    if (::fstat(fd, &lock) != 0) return false;
    if (lock.st_size <= static_cast<off_t>(kLogRecordsAt)) return true;
    if (::ftruncate(fd, static_cast<off_t>(kLogRecordsAt)) != 0) return false;
    (void)::fsync(fd);
    return true;
}

// Writes the record of the log generation whose header is `header` into the
// lock file `fd`: the database's pages read through `database`, the log's
// salts on disk through `log`. False when it could not be written and
// synced whole.
bool write_record(int fd, sqlite3_file* database, sqlite3_file* log, const unsigned char* header) {
    Digester digest;
    const std::uint32_t page_size = be32(header + 8);
    sqlite3_int64 size = 0;
    if (database->pMethods->xFileSize(database, &size) != SQLITE_OK || size < 0) return false;
    const auto read = [database](unsigned char* into, std::uint64_t bytes, std::uint64_t offset) {
        return database->pMethods->xRead(database, into, static_cast<int>(bytes),
                                         static_cast<sqlite3_int64>(offset)) == SQLITE_OK;
    };
    const std::optional<std::vector<std::uint64_t>> pages =
        page_digests(static_cast<std::uint64_t>(size), page_size, read, digest);
    if (!pages) return false;

    const std::vector<Record> records = read_records(fd, digest);
    std::optional<Salts> on_disk;
    unsigned char old_header[kLogHeaderBytes];
    if (log->pMethods->xRead(log, old_header, sizeof old_header, 0) == SQLITE_OK &&
        (be32(old_header) & ~1u) == kLogMagic) {
        on_disk = Salts{be32(old_header + 16), be32(old_header + 20)};
    }
    std::vector<const Record*> kept;
    const Record* newest = nullptr;
    for (const Record& r : records) {
        if (!newest || r.sequence > newest->sequence) newest = &r;
        if (on_disk && r.salts == *on_disk) kept.push_back(&r);
    }
    if (newest && std::find(kept.begin(), kept.end(), newest) == kept.end()) kept.push_back(newest);

    std::vector<unsigned char> bytes(record_length(pages->size()));
    std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
    std::size_t end_of = kMagic.size();
    const auto put = [&](std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes[end_of++] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(kVersion, 4);
    put(page_size, 4);
    put(be32(header + 16), 4);
    put(be32(header + 20), 4);
    put(newest ? newest->sequence + 1 : 1, 8);
    put(pages->size(), 8);
    for (const std::uint64_t d : *pages) put(d, 8);
    put(digest(bytes.data(), end_of), 8);

    const off_t at = place(kept, bytes.size());
    if (!pwrite_all(fd, bytes.data(), bytes.size(), at) || ::fsync(fd) != 0) return false;
    // Records past the kept ones and the new one are stale: cut them away.
    std::uint64_t end = static_cast<std::uint64_t>(at) + bytes.size();
    for (const Record* r : kept) end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(r->at) + r->length);
    struct stat lock {};
    if (::fstat(fd, &lock) == 0 && static_cast<std::uint64_t>(lock.st_size) > end) {
        (void)::ftruncate(fd, static_cast<off_t>(end));
    }
    return true;
}

}  // namespace

int record_log_start(const char* log_name, sqlite3_file* database, sqlite3_file* log,
                     const unsigned char* header) noexcept {
    const std::string_view name = log_name ? log_name : "";
    if (!name.ends_with("-wal") || database == nullptr || database->pMethods == nullptr) return SQLITE_OK;
    std::string lock_path;
    try {
        lock_path = std::string(name.substr(0, name.size() - 4)) + ".lock";
    } catch (...) {
        return SQLITE_NOMEM;
    }
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // No lock file (a database opened through the VFS without a claim):
    // nothing vouches for any log of it, and nothing needs dropping.
    if (fd < 0) return errno == ENOENT ? SQLITE_OK : SQLITE_IOERR_WRITE;
    bool written = false;
    try {
        written = write_record(fd, database, log, header);
    } catch (...) {
        written = false;
    }
    const bool settled = written || drop_records(fd);
    ::close(fd);
    if (written) {
        if (const LogRecordHook hook = record_hook.load()) hook();
    }
    return settled ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

void set_log_record_hook(LogRecordHook hook) noexcept { record_hook.store(hook); }

LogFit fit_of_log(int lock_fd, int file_fd, const fs::path& log_path) {
    Digester digest;
    const std::vector<Record> records = read_records(lock_fd, digest);
    if (records.empty()) return LogFit::kNoRecord;
    const LogFrames log = read_log(log_path, digest);
    // A log SQLite takes nothing from leaves any file as it is.
    if (!log.committed) return LogFit::kFits;
    struct stat file {};
    if (::fstat(file_fd, &file) != 0) return LogFit::kAnotherFile;
    const auto read = [file_fd](unsigned char* into, std::uint64_t bytes, std::uint64_t offset) {
        return pread_all(file_fd, into, bytes, static_cast<off_t>(offset));
    };
    std::optional<std::vector<std::uint64_t>> pages;
    for (const Record& record : records) {
        if (record.salts != log.salts || record.page_size != log.page_size) continue;
        if (!pages) pages = page_digests(static_cast<std::uint64_t>(file.st_size), log.page_size, read, digest);
        if (pages && fits(*pages, record, log)) return LogFit::kFits;
    }
    const bool recorded = std::any_of(records.begin(), records.end(), [&](const Record& record) {
        return record.salts == log.salts && record.page_size == log.page_size;
    });
    return recorded ? LogFit::kAnotherFile : LogFit::kUnrecordedLog;
}

}  // namespace norvik::trader_core::portfolio::service::detail
