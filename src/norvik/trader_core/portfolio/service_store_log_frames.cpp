// The one walk of a log's frames, and the shared index as the next
// connection of a store takes it (layouts: service_store_log_detail.hpp);
// the one read of a span of a file, and a file's stamp.
//
// Both the record of a log generation as the log restarts and the open's
// judgement of a killed run's log read the frames SQLite's recovery reads,
// so both go through walk_log: the frames of the header's salts whose
// checksums hold, each from the header's.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "norvik/trader_core/portfolio/service_store_log_detail.hpp"

namespace norvik::trader_core::portfolio::service::detail {
namespace {

using log_layout::be32;
using log_layout::le32;

// Frames read in one call.
constexpr std::size_t kReadFrames = 64;

std::uint32_t host32(const unsigned char* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The log's checksum (SQLite's file format: pairs of 32-bit words in the
// byte order `big_endian` names, summed crosswise) of `size` bytes (a
// multiple of 8), seeded with `sums`.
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

// Whether `header` (a log's 32 bytes) is a log header SQLite takes: its
// magic, version, a page size SQLite allows and its checksum, which it
// leaves in `sums` (the seed of the first frame's).
bool log_header_valid(const unsigned char* header, std::uint32_t sums[2]) {
    const std::uint32_t magic = be32(header);
    const std::uint32_t page_size = be32(header + log_layout::kPageSizeAt);
    if ((magic & ~1u) != log_layout::kLogMagic || be32(header + 4) != log_layout::kLogVersion || page_size < 512 ||
        page_size > 65536 || (page_size & (page_size - 1)) != 0) {
        return false;
    }
    sums[0] = sums[1] = 0;
    log_checksum((magic & 1u) != 0, header, log_layout::kHeaderChecksumAt, sums);
    const unsigned char* checksum = header + log_layout::kHeaderChecksumAt;
    return sums[0] == be32(checksum) && sums[1] == be32(checksum + 4);
}

}  // namespace

LogWalk walk_log(const LogReader& read, const std::function<bool(const LogFrame&)>& each) {
    LogWalk walk;
    unsigned char header[log_layout::kHeaderBytes];
    if (!read(header, sizeof header, 0)) {
        walk.read_failed = true;
        return walk;
    }
    std::uint32_t sums[2];
    if (!log_header_valid(header, sums)) return walk;
    const bool big_endian = (be32(header) & 1u) != 0;
    const Salts salts{be32(header + log_layout::kSaltsAt), be32(header + log_layout::kSaltsAt + 4)};
    walk.salts = salts;
    walk.page_size = be32(header + log_layout::kPageSizeAt);
    const std::size_t frame_bytes = log_layout::kFrameHeaderBytes + walk.page_size;
    std::vector<unsigned char> chunk(kReadFrames * frame_bytes);
    for (std::uint64_t at = log_layout::kHeaderBytes;; at += chunk.size()) {
        if (!read(chunk.data(), chunk.size(), at)) {
            walk.read_failed = true;
            return walk;
        }
        for (std::size_t k = 0; k < kReadFrames; ++k) {
            const unsigned char* frame = chunk.data() + k * frame_bytes;
            const unsigned char* page = frame + log_layout::kFrameHeaderBytes;
            const unsigned char* frame_salts = frame + log_layout::kFrameSaltsAt;
            const std::uint32_t number = be32(frame);
            if (number == 0 || Salts{be32(frame_salts), be32(frame_salts + 4)} != salts) return walk;
            log_checksum(big_endian, frame, 8, sums);
            log_checksum(big_endian, page, walk.page_size, sums);
            const unsigned char* checksum = frame + log_layout::kFrameChecksumAt;
            if (sums[0] != be32(checksum) || sums[1] != be32(checksum + 4)) return walk;
            ++walk.frames;
            const LogFrame given{walk.frames, number, be32(frame + log_layout::kSizeAfterAt), page, walk.page_size};
            if (!each(given)) return walk;
        }
    }
}

bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset, AtEnd at_end) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            if (at_end == AtEnd::kFails) return false;
            std::fill_n(bytes, size, 0);
            return true;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

LogReader log_reader_of(int fd) {
    return [fd](unsigned char* into, std::size_t bytes, std::uint64_t offset) {
        return read_at(fd, into, bytes, offset, AtEnd::kZeros);
    };
}

namespace {

FileStamp stamp_from(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> file_stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_from(st);
}

std::optional<FileStamp> file_stamp_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return stamp_from(st);
}

std::optional<LiveIndex> live_index(const std::string& shm_path) {
    const int fd = ::open(shm_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // An open file description's lock test sees every process's lock on the
    // byte, this one's POSIX locks included.
    struct flock in_use {};
    in_use.l_type = F_WRLCK;
    in_use.l_whence = SEEK_SET;
    in_use.l_start = log_layout::kIndexInUseByte;
    in_use.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &in_use) != 0 || in_use.l_type == F_UNLCK) return std::nullopt;
    unsigned char bytes[log_layout::kIndexBackfillAt + 4];
    if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
    const unsigned char* header = bytes;
    if (std::memcmp(header, bytes + log_layout::kIndexHeaderBytes, log_layout::kIndexHeaderBytes) != 0 ||
        header[log_layout::kIndexInitAt] == 0) {
        return std::nullopt;
    }
    std::uint32_t sums[2] = {0, 0};
    // The index's checksum runs over words in the host's byte order.
    log_checksum(std::endian::native == std::endian::big, header, log_layout::kIndexChecksumAt, sums);
    if (sums[0] != host32(header + log_layout::kIndexChecksumAt) ||
        sums[1] != host32(header + log_layout::kIndexChecksumAt + 4)) {
        return std::nullopt;
    }
    std::uint16_t size_field = 0;
    std::memcpy(&size_field, header + log_layout::kIndexPageSizeAt, sizeof size_field);
    LiveIndex index;
    index.page_size = (size_field & 0xfe00u) + ((size_field & 1u) << 16);
    // SQLite copies the salts' bytes as they are between the index, the
    // log's header and its frames: read as the log's are.
    index.salts = {be32(header + log_layout::kIndexSaltsAt), be32(header + log_layout::kIndexSaltsAt + 4)};
    index.last_frame = host32(header + log_layout::kIndexLastFrameAt);
    index.pages = host32(header + log_layout::kIndexPagesAt);
    index.backfilled = std::min(host32(bytes + log_layout::kIndexBackfillAt), index.last_frame);
    return index;
}

}  // namespace norvik::trader_core::portfolio::service::detail
