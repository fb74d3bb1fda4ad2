// The lock file's records of the store's log: which file each log
// generation was written on, by content.
//
// SQLite starts a log generation (writes the log's header, with new salts,
// at offset 0) only when the database file holds every frame of the
// previous generation, or when there is no previous one. From then until
// the next start the file changes only by checkpoints, each of which copies
// committed frames of this generation into it (and may cut the file to the
// last commit's size, or extend it to that size before it copies). So at any
// later moment each page of the file that SQLite reads from the file, not
// from the log, is what it was at the start. SQLite's recovery takes from a
// log its frames up to the last commit: it reads each page those frames hold
// from the log, whatever the file holds there (a hole a checkpoint that a
// reader's snapshot held back left while it wrote a higher page, a page
// write torn by a power loss, a part of a page at the file's end where a
// kill cut short the write that extended it), reads every other page up to
// the last
// commit's size from the file, ignores the file past that size, and never
// reads SQLite's lock-byte page (the page holding byte 2^30, which it never
// writes: service_store_log_detail.hpp). So a file gives the run's whole
// book with a log wherever each page up to the last commit's size that the
// log does not hold, the lock-byte page aside, is as it was at the
// generation's start. That is the rule here: the store's VFS calls
// record_log_start() as the header is about to be written, which writes
// into "<database>.lock" the salts, the page size, the file's page count
// and a digest of each of its pages, and syncs that before the header goes
// out; an open finds the record of the log's salts (fit_of_log) and lets
// the log in only where each such page of the file matches the record
// (fits). Such a record travels with the lock file: a copy of the file the
// log was written on fits whatever its inode; a backup from before the
// generation, a file changed elsewhere (a renamed store used under its new
// name and moved back), or any file that merely got the dead file's inode
// does not, as the pages the log does not hold differ. A generation started
// by another program than the store has no record. The file is judged on
// its whole pages: a part of a page at its end is as good as missing where
// SQLite reads that page from the file.
//
// Recovery runs only for the first connection on the store. Where another
// process kept the store open across the end of the run (a database
// browser, a script), its shared index ("-shm") stays in use and the next
// connection reads by it: every page whose latest frame up to the index's
// last one is among the frames the index marks copied into the file
// (nBackfill) is read from the file. So beside such an index (of the log's
// salts) the open judges by it (fits_by_index): such a page must be that
// frame's page in the file, only pages of later frames may be anything,
// and the others must be as recorded. A backup put back while a reader
// stayed open, which recovery alone would read whole with the log, mixes
// older pages of the first frames with the later ones there, and is
// refused; the very file holds what the checkpoints copied, and passes.
//
// What a record costs is what the ending generation changed, not the
// store's size. When the log restarts, the file is the previous
// generation's start with every page its frames name copied in (the
// checkpoint that completed it cut or extended the file to its last
// commit's size). So the new record is the previous one (found by the
// salts of the log still on disk) with the pages those frames name (read
// from the old log's frame headers before the new header overwrites it)
// digested again from the file, every page past the previous record's
// count and the lock-byte page digested from the file too, and the page
// count taken from the file's size: what a pass over the whole file would
// give. Where that cannot be vouched for, the record is one pass of the
// whole file, as is the first log after an open: no log on disk (a new log,
// one a TRUNCATE checkpoint emptied), no record of its salts or one of
// another page size, a log with no commit, a file whose size is not the
// last commit's, or a page past the previous record's count that no frame
// names (the file changed outside the log). So is a file of no more pages
// than the ending generation has frames, which costs no more to read whole:
// told by the log's frame at the file's page count, before any frame is
// checksummed; where the generation does not reach it, its walk reads fewer
// frames than the file has pages, so a small store's restart reads no more
// of the log than of the file. Not the log file's size,
// which a read held open for a while lets grow past the file, and which
// SQLite keeps until the store closes while later generations are short.
// Of the lock file's other records a restart reads only the heads (their
// places and sequences), not their digests.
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
// open treats the store as one from before the records (it checks the file
// with the log taken in: the rule at integrity_with_log in
// service_store_moved.cpp); only when even that fails does the header write
// fail, so a log never goes out beside a record that does not vouch for it.
//
// Record layout, integers little-endian: "NRVKLOGR", u32 version (1), u32
// page size, u32 salt 1, u32 salt 2 (as the log header holds them), u64
// sequence (one above the newest record's), u64 page count, one u64 digest
// per page, and a u64 digest of everything before it. A digest is the first
// 8 bytes of the SHA-1 of the bytes (OpenSSL), compared for equality only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_log_detail.hpp"

namespace norvik::trader_core::portfolio::service::detail {
namespace {

namespace fs = std::filesystem;
using log_layout::be32;
using log_layout::le32;
using log_layout::le64;
using log_layout::kFrameHeaderBytes;
using log_layout::kLogMagic;
constexpr std::size_t kLogHeaderBytes = log_layout::kHeaderBytes;

constexpr std::array<unsigned char, 8> kMagic = {'N', 'R', 'V', 'K', 'L', 'O', 'G', 'R'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeadBytes = 40;  // up to the digests
// Pages read in one call when a file's pages are digested.
constexpr std::size_t kReadPages = 64;

// OpenSSL's state (its default library context and the digests fetched
// from it) is kept for the process's life: a store may be written, a new
// log's record digested, while another thread's exit() runs, after the
// handler OpenSSL registers with atexit() would have freed it. Asked for as
// this library loads, before anything in the process can initialise OpenSSL
// with that handler (the first initialisation decides).
[[maybe_unused]] const bool g_openssl_kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::atomic<LogRecordHook> record_hook{nullptr};
std::atomic<LogJudgementHook> judgement_hook{nullptr};
std::atomic<std::uint64_t> full_passes{0};
std::atomic<std::uint64_t> frames_walked{0};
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

struct Record {
    off_t at = 0;
    std::size_t length = 0;  // bytes, checksum included
    std::uint32_t page_size = 0;
    Salts salts;
    std::uint64_t sequence = 0;
    std::vector<std::uint64_t> digests;  // one a page
    bool checked = true;                 // its checksum checked, its digests read
};

std::size_t record_length(std::uint64_t pages) { return kHeadBytes + 8 * pages + 8; }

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

// Every whole record of the lock file `fd` (see the file comment). With
// `only`, a record of other salts is read by its head alone, its checksum
// unchecked (`checked` false, no digests): its place and sequence, which a
// new record's placing needs, without reading a record of every page.
std::vector<Record> read_records(int fd, Digester& digest, const std::optional<Salts>& only = std::nullopt) {
    std::vector<Record> records;
    struct stat lock {};
    if (::fstat(fd, &lock) != 0) return records;
    const auto size = static_cast<std::uint64_t>(lock.st_size);
    std::vector<unsigned char> bytes;
    for (std::uint64_t at = kLogRecordsAt; at + record_length(0) <= size; at += kLogRecordsAt) {
        unsigned char head[kHeadBytes];
        if (!read_at(fd, head, sizeof head, at, AtEnd::kFails)) break;
        if (!std::equal(kMagic.begin(), kMagic.end(), head) || le32(head + 8) != kVersion) continue;
        const std::uint64_t pages = le64(head + 32);
        if (pages > (size - at) / 8) continue;
        const std::size_t length = record_length(pages);
        if (at + length > size) continue;
        const Salts salts{le32(head + 16), le32(head + 20)};
        if (only && salts != *only) {
            records.push_back({static_cast<off_t>(at), length, le32(head + 12), salts, le64(head + 24), {}, false});
            continue;
        }
        bytes.resize(length);
        if (!read_at(fd, bytes.data(), length, at, AtEnd::kFails)) continue;
        if (digest(bytes.data(), length - 8) != le64(bytes.data() + length - 8)) continue;
        Record record{static_cast<off_t>(at), length, le32(head + 12), salts, le64(head + 24), {}, true};
        record.digests.reserve(pages);
        for (std::uint64_t p = 0; p < pages; ++p) record.digests.push_back(le64(bytes.data() + kHeadBytes + 8 * p));
        records.push_back(std::move(record));
    }
    return records;
}

// Sets digests[p - 1] to the digest of page p of a file, for each page
// number p of `pages` (ascending, each at most digests.size()), read by
// `read(into, bytes, offset)`: a run of consecutive pages in one read of up
// to kReadPages pages. False when a read fails.
template <class Read>
bool digest_pages(const std::vector<std::uint64_t>& pages, std::uint32_t page_size, Read read, Digester& digest,
                  std::vector<std::uint64_t>& digests) {
    std::vector<unsigned char> chunk(kReadPages * page_size);
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t count = 1;
        while (i + count < pages.size() && count < kReadPages && pages[i + count] == pages[i] + count) ++count;
        if (!read(chunk.data(), count * page_size, (pages[i] - 1) * page_size)) return false;
        for (std::size_t k = 0; k < count; ++k) {
            digests[pages[i + k] - 1] = digest(chunk.data() + k * page_size, page_size);
        }
        i += count;
    }
    return true;
}

// The digest of each whole page of a file of `size` bytes, read by
// `read(into, bytes, offset)`, up to the first that cannot be read (a file
// cut short while it is read).
template <class Read>
std::vector<std::uint64_t> whole_page_digests(std::uint64_t size, std::uint32_t page_size, Read read,
                                              Digester& digest) {
    std::vector<std::uint64_t> digests;
    if (page_size == 0) return digests;
    const std::uint64_t pages = size / page_size;
    digests.reserve(pages);
    std::vector<unsigned char> chunk(kReadPages * page_size);
    for (std::uint64_t first = 0; first < pages; first += kReadPages) {
        const std::uint64_t count = std::min<std::uint64_t>(kReadPages, pages - first);
        if (!read(chunk.data(), count * page_size, first * page_size)) {
            // Page by page: those before the one that fails are whole.
            for (std::uint64_t i = 0; i < count && read(chunk.data(), page_size, (first + i) * page_size); ++i) {
                digests.push_back(digest(chunk.data(), page_size));
            }
            return digests;
        }
        for (std::uint64_t i = 0; i < count; ++i) digests.push_back(digest(chunk.data() + i * page_size, page_size));
    }
    return digests;
}

// The digest of each page of a file of `size` bytes, as a record takes
// them; none when a read fails or the size is no whole number of pages.
template <class Read>
std::optional<std::vector<std::uint64_t>> page_digests(std::uint64_t size, std::uint32_t page_size, Read read,
                                                       Digester& digest) {
    if (page_size == 0 || size % page_size != 0) return std::nullopt;
    std::vector<std::uint64_t> digests = whole_page_digests(size, page_size, read, digest);
    if (digests.size() != size / page_size) return std::nullopt;
    return digests;
}

// A page's latest frame in the log up to the live index's last one, and,
// where the index marks that frame copied into the file, its page's digest.
struct LatestFrame {
    std::uint32_t frame = 0;
    std::uint64_t digest = 0;
};

// The log as the next connection reads it: what SQLite's recovery takes
// from it (its salts and page size, the pages its frames up to the last
// commit hold, the database's size in pages after that commit) and, beside
// a live shared index of the log's generation, each page's latest frame up
// to the index's last.
struct LogFrames {
    Salts salts;
    std::uint32_t page_size = 0;
    std::set<std::uint32_t> pages;
    std::uint32_t size_after = 0;
    bool committed = false;  // false: SQLite's recovery takes nothing from the log
    std::map<std::uint32_t, LatestFrame> latest;
    // The commits up to the index's last frame: their frames and the
    // database's size in pages after each.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> index_commits;
    bool reached_index_end = false;  // the log holds every frame up to the index's last
};

LogFrames read_log(const fs::path& log_path, const std::optional<LiveIndex>& index, Digester& digest) {
    LogFrames log;
    const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return log;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::set<std::uint32_t> pending;
    const LogWalk walk = walk_log(log_reader_of(fd), [&](const LogFrame& frame) {
        pending.insert(frame.page);
        if (frame.size_after != 0) {
            log.pages.merge(pending);
            pending.clear();
            log.size_after = frame.size_after;
            log.committed = true;
        }
        if (index && frame.number <= index->last_frame) {
            LatestFrame& latest = log.latest[frame.page];
            latest.frame = frame.number;
            latest.digest = frame.number <= index->backfilled ? digest(frame.page_bytes, frame.page_size) : 0;
            if (frame.size_after != 0) log.index_commits.emplace_back(frame.number, frame.size_after);
            log.reached_index_end = frame.number == index->last_frame;
        }
        return true;
    });
    if (walk.salts) {
        log.salts = *walk.salts;
        log.page_size = walk.page_size;
    }
    return log;
}

// Whether a file whose whole pages have the digests `file` fits the log
// `log` by the record `record` as SQLite's recovery reads them (see the
// file comment): every page it reads from the file (up to the last commit's
// size, not held by the log, not the lock-byte page) is a whole page of the
// file and as the record says. A page the log holds may be anything, a
// part of a page at the file's end included; so may the file past the last
// commit's size.
bool fits(const std::vector<std::uint64_t>& file, const Record& record, const LogFrames& log) {
    const std::uint64_t lock_byte = log_layout::lock_byte_page(log.page_size);
    auto held = log.pages.begin();
    for (std::uint64_t p = 1; p <= log.size_after; ++p) {
        while (held != log.pages.end() && *held < p) ++held;
        if (p == lock_byte || (held != log.pages.end() && *held == p)) continue;
        if (p > file.size() || p > record.digests.size() || file[p - 1] != record.digests[p - 1]) return false;
    }
    return true;
}

// Whether the file fits the log as a connection reads them by the live
// shared index `index` (its salts the log's): up to the index's database
// size, a page whose latest frame up to the index's last one is past the
// frames copied into the file is read from the log and may be anything; a
// page whose latest such frame was copied is read from the file, which must
// hold that frame's page, unless a commit from that frame on left the
// database smaller than the page (a checkpoint copies no page past its
// commit's size, and what the database held there before it shrank is no
// part of it since); a page no such frame holds is read from the file and
// must be as the record says (the lock-byte page aside).
bool fits_by_index(const std::vector<std::uint64_t>& file, const Record& record, const LogFrames& log,
                   const LiveIndex& index) {
    const std::uint64_t lock_byte = log_layout::lock_byte_page(log.page_size);
    // The least size after any commit from each commit on.
    std::vector<std::uint32_t> least_after(log.index_commits.size());
    for (std::size_t i = least_after.size(); i-- > 0;) {
        least_after[i] = log.index_commits[i].second;
        if (i + 1 < least_after.size()) least_after[i] = std::min(least_after[i], least_after[i + 1]);
    }
    for (std::uint64_t p = 1; p <= index.pages; ++p) {
        if (p == lock_byte) continue;
        const auto latest = log.latest.find(static_cast<std::uint32_t>(p));
        if (latest != log.latest.end()) {
            if (latest->second.frame > index.backfilled) continue;
            const auto from = std::lower_bound(log.index_commits.begin(), log.index_commits.end(),
                                               std::pair<std::uint32_t, std::uint32_t>{latest->second.frame, 0});
            if (from != log.index_commits.end() && least_after[from - log.index_commits.begin()] < p) continue;
            if (p > file.size() || file[p - 1] != latest->second.digest) return false;
            continue;
        }
        if (p > file.size() || p > record.digests.size() || file[p - 1] != record.digests[p - 1]) return false;
    }
    return true;
}

Salts salts_of(const unsigned char* header) {
    return {be32(header + log_layout::kSaltsAt), be32(header + log_layout::kSaltsAt + 4)};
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

// The record of the database file as the log restarts, made from the
// record of the ending generation (see the file comment): `records` are the
// lock file's, `salts` those of the log on disk, read through `log`, `size`
// the file's size in bytes, its pages read by `read`. None where the result
// cannot be vouched for: the caller then makes the record by a pass over
// the whole file.
template <class Read>
std::optional<std::vector<std::uint64_t>> updated_digests(const std::vector<Record>& records, sqlite3_file* log,
                                                          const Salts& salts, std::uint64_t size,
                                                          std::uint32_t page_size, Read read, Digester& digest) {
    const Record* previous = nullptr;
    for (const Record& r : records) {
        if (r.checked && r.salts == salts && r.page_size == page_size &&
            (!previous || r.sequence > previous->sequence)) {
            previous = &r;
        }
    }
    if (!previous || page_size == 0) return std::nullopt;
    // Every page a frame of the ending generation names, and the size after
    // its last commit. A frame past the last commit (a transaction rolled
    // back) names a page that is only digested again.
    std::vector<std::uint64_t> named;
    std::uint64_t size_after = 0;
    const LogReader read_log = [log](unsigned char* into, std::size_t bytes, std::uint64_t offset) {
        // A read past the log's end gives zeros there (SQLITE_IOERR_SHORT_READ).
        const int rc = log->pMethods->xRead(log, into, static_cast<int>(bytes), static_cast<sqlite3_int64>(offset));
        return rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ;
    };
    // A file of no more pages than the ending generation has frames costs no
    // more to read whole than those frames: the record is then a pass over
    // the whole file, decided here, before any frame is checksummed, by the
    // log's frame at the file's page count. SQLite writes a generation's
    // frames in order from the header, each with the header's salts, and a
    // frame of any other generation holds other salts; so a generation of at
    // least that many frames holds a frame of its salts there, and one of
    // fewer holds none there unless a frame before it does not hold (torn by
    // a kill, or left by a transaction rolled back and partly written over):
    // then the pass was not needed, and gives the same record. Past this,
    // the generation has fewer frames than the file has pages, and its walk
    // reads no more of the log than the pass would read of the file. (Not
    // the log file's size: a log that a held read let grow keeps its size
    // until the store closes, while its later generations may be short.)
    const std::uint64_t file_pages = size / page_size;
    if (file_pages == 0) return std::nullopt;
    // A log that cannot be read there cannot be walked either: the pass,
    // which reads the file alone.
    unsigned char at_file_pages[kFrameHeaderBytes];
    if (!read_log(at_file_pages, sizeof at_file_pages,
                  kLogHeaderBytes + (file_pages - 1) * (kFrameHeaderBytes + page_size))) {
        return std::nullopt;
    }
    if (be32(at_file_pages) != 0 && Salts{be32(at_file_pages + log_layout::kFrameSaltsAt),
                                          be32(at_file_pages + log_layout::kFrameSaltsAt + 4)} == salts) {
        return std::nullopt;
    }
    const LogWalk walk = walk_log(read_log, [&](const LogFrame& frame) {
        named.push_back(frame.page);
        if (frame.size_after != 0) size_after = frame.size_after;
        return true;
    });
    frames_walked.fetch_add(walk.frames);
    if (walk.read_failed || walk.salts != salts || walk.page_size != page_size) return std::nullopt;
    // The checkpoint that completed the generation left the file at its
    // last commit's size.
    if (size_after == 0 || size != size_after * page_size) return std::nullopt;
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    named.erase(std::upper_bound(named.begin(), named.end(), size_after), named.end());
    std::vector<std::uint64_t> digests(size_after);
    const std::uint64_t kept = std::min<std::uint64_t>(size_after, previous->digests.size());
    std::copy_n(previous->digests.begin(), kept, digests.begin());
    // A page past the previous record's count reached the file through the
    // log; one that no frame names came from elsewhere.
    const std::uint64_t lock_byte = log_layout::lock_byte_page(page_size);
    const auto first_new = std::upper_bound(named.begin(), named.end(), kept);
    if (static_cast<std::uint64_t>(named.end() - first_new) + (lock_byte > kept && lock_byte <= size_after ? 1 : 0) !=
        size_after - kept) {
        return std::nullopt;
    }
    // The lock-byte page, which no frame names, holds whatever the file
    // holds there: digested again too.
    if (lock_byte <= size_after) named.insert(std::lower_bound(named.begin(), named.end(), lock_byte), lock_byte);
    named.erase(std::unique(named.begin(), named.end()), named.end());
    if (!digest_pages(named, page_size, read, digest, digests)) return std::nullopt;
    return digests;
}

// Writes the record of the log generation whose header is `header` into the
// lock file `fd`: the database's pages read through `database`, the log's
// salts on disk through `log`. False when it could not be written and
// synced whole.
bool write_record(int fd, sqlite3_file* database, sqlite3_file* log, const unsigned char* header) {
    Digester digest;
    const std::uint32_t page_size = be32(header + log_layout::kPageSizeAt);
    sqlite3_int64 size = 0;
    if (database->pMethods->xFileSize(database, &size) != SQLITE_OK || size < 0) return false;
    const auto read = [database](unsigned char* into, std::uint64_t bytes, std::uint64_t offset) {
        return database->pMethods->xRead(database, into, static_cast<int>(bytes),
                                         static_cast<sqlite3_int64>(offset)) == SQLITE_OK;
    };
    std::optional<Salts> on_disk;
    unsigned char old_header[kLogHeaderBytes];
    if (log->pMethods->xRead(log, old_header, sizeof old_header, 0) == SQLITE_OK &&
        (be32(old_header) & ~1u) == kLogMagic) {
        on_disk = salts_of(old_header);
    }
    // Only the record of the log on disk is read whole: the previous one.
    const std::vector<Record> records = read_records(fd, digest, on_disk);
    std::optional<std::vector<std::uint64_t>> pages;
    if (on_disk) {
        pages = updated_digests(records, log, *on_disk, static_cast<std::uint64_t>(size), page_size, read, digest);
    }
    const bool full_pass = !pages;
    if (full_pass) pages = page_digests(static_cast<std::uint64_t>(size), page_size, read, digest);
    if (!pages) return false;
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
    if (full_pass) full_passes.fetch_add(1);
    return true;
}

// Judgements of one log before the open takes the last one's outcome.
constexpr int kJudgements = 8;

// What a judgement's view of the store's files rests on: the log's stamp
// (identity, size, last change) and header, the shared index's headers and
// copied-frame mark, and the file's stamp.
struct StateStamp {
    std::optional<FileStamp> log;
    std::array<unsigned char, kLogHeaderBytes> log_header{};
    std::array<unsigned char, log_layout::kIndexBackfillAt + 4> index{};
    std::optional<FileStamp> file;
    bool operator==(const StateStamp&) const = default;
};

StateStamp stamp_of(const fs::path& log_path, const std::string& index_path, int file_fd) {
    StateStamp stamp;
    if (const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        stamp.log = file_stamp_of(fd);
        if (stamp.log) (void)::pread(fd, stamp.log_header.data(), stamp.log_header.size(), 0);
        ::close(fd);
    }
    if (const int fd = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
        (void)::pread(fd, stamp.index.data(), stamp.index.size(), 0);
        ::close(fd);
    }
    stamp.file = file_stamp_of(file_fd);
    return stamp;
}

// One judgement of the log at `log_path` beside the file `file_fd` by the
// lock file's records (see fit_of_log).
LogFit judge_fit(int lock_fd, int file_fd, const fs::path& log_path, const std::string& index_path,
                 Digester& digest) {
    const std::vector<Record> records = read_records(lock_fd, digest);
    if (records.empty()) return LogFit::kNoRecord;
    const std::optional<LiveIndex> index = live_index(index_path);
    const LogFrames log = read_log(log_path, index, digest);
    // Beside another process that has the index of this log generation in
    // use, the next connection reads by that index, not by a recovery of the
    // log (an index of other salts, or one that names no frame, leaves the
    // judgement to the recovery's view, which refuses more).
    const bool by_index = index && index->last_frame > 0 && log.page_size != 0 && index->salts == log.salts &&
                          index->page_size == log.page_size;
    // A log SQLite takes nothing from leaves any file as it is.
    if (!by_index && !log.committed) return LogFit::kFits;
    // An index that names frames the log does not hold has no file to fit.
    if (by_index && !log.reached_index_end) return LogFit::kAnotherFileBesideOpenStore;
    struct stat file {};
    if (::fstat(file_fd, &file) != 0) return LogFit::kAnotherFile;
    const auto read = [file_fd](unsigned char* into, std::uint64_t bytes, std::uint64_t offset) {
        return read_at(file_fd, into, bytes, offset, AtEnd::kFails);
    };
    std::optional<std::vector<std::uint64_t>> pages;
    bool recorded = false;
    for (const Record& record : records) {
        if (record.salts != log.salts || record.page_size != log.page_size) continue;
        recorded = true;
        if (!pages) pages = whole_page_digests(static_cast<std::uint64_t>(file.st_size), log.page_size, read, digest);
        if (by_index ? fits_by_index(*pages, record, log, *index) : fits(*pages, record, log)) return LogFit::kFits;
    }
    if (!recorded) return LogFit::kUnrecordedLog;
    return by_index ? LogFit::kAnotherFileBesideOpenStore : LogFit::kAnotherFile;
}

}  // namespace

int record_log_start(const char* log_name, sqlite3_file* database, sqlite3_file* log,
                     const unsigned char* header) noexcept {
    const std::string_view name = log_name ? log_name : "";
    if (!name.ends_with(kLogSuffix) || database == nullptr || database->pMethods == nullptr) return SQLITE_OK;
    std::string lock_path;
    try {
        lock_path = lock_file_of(database_of_log(name));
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
    // The judgement reads the records, the shared index, the log and the
    // file one after another, while other programs on the store may
    // checkpoint (copying frames into the file, then restarting or emptying
    // the log) or close it (the last connection folds the log in and
    // deletes it). The index is read first: a checkpoint writes and syncs
    // the file before it marks frames copied, so the file read after is at
    // least as far as the marks. Copies into the file change only pages the
    // log holds, which the judgement lets be anything; but a log emptied or
    // deleted while its frames are read, or a file cut while it is read,
    // gives a view of no one state. So a judgement that does not find the
    // file fitting is made again while the log, the index or the file
    // changed under it (a few times at most: without a writer, which
    // the claim keeps out, they change only by such a checkpoint or close).
    // One that finds it fitting stands: nothing those programs do makes a
    // file that is not the log's fit it. Where every try saw a change (a
    // program that goes on checkpointing the store, or writing it through
    // plain SQLite, which no claim keeps out), the last one's outcome is no
    // judgement of the file, and the open says the files kept changing.
    Digester digest;
    const std::string database(database_of_log(log_path.string()));
    const std::string index_path = shared_index_of(database);
    LogFit fit = LogFit::kNoRecord;
    for (int judgement = 1; judgement <= kJudgements; ++judgement) {
        const StateStamp before = stamp_of(log_path, index_path, file_fd);
        fit = judge_fit(lock_fd, file_fd, log_path, index_path, digest);
        if (fit == LogFit::kFits || fit == LogFit::kNoRecord) return fit;
        if (const LogJudgementHook hook = judgement_hook.load()) hook();
        if (stamp_of(log_path, index_path, file_fd) == before) return fit;
    }
    // Each try saw another state: its outcome tells nothing of the file.
    return LogFit::kKeptChanging;
}

void set_log_judgement_hook(LogJudgementHook hook) noexcept { judgement_hook.store(hook); }

std::uint64_t log_records_by_full_pass() noexcept { return full_passes.load(); }

std::uint64_t log_record_frames_walked() noexcept { return frames_walked.load(); }

std::optional<PageDigests> newest_log_record(int lock_fd) {
    Digester digest;
    const std::vector<Record> records = read_records(lock_fd, digest);
    const auto newest = std::max_element(records.begin(), records.end(),
                                         [](const Record& a, const Record& b) { return a.sequence < b.sequence; });
    if (newest == records.end()) return std::nullopt;
    return PageDigests{newest->page_size, newest->digests};
}

std::optional<PageDigests> file_page_digests(int file_fd, std::uint32_t page_size) {
    Digester digest;
    struct stat file {};
    if (::fstat(file_fd, &file) != 0) return std::nullopt;
    const auto read = [file_fd](unsigned char* into, std::uint64_t bytes, std::uint64_t offset) {
        return read_at(file_fd, into, bytes, offset, AtEnd::kFails);
    };
    std::optional<std::vector<std::uint64_t>> digests =
        page_digests(static_cast<std::uint64_t>(file.st_size), page_size, read, digest);
    if (!digests) return std::nullopt;
    return PageDigests{page_size, std::move(*digests)};
}

}  // namespace norvik::trader_core::portfolio::service::detail
