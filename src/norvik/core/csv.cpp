#include "norvik/core/csv.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/utf8.hpp"

namespace norvik::core::csv {

namespace {

bool usable_dialect_char(char c) { return c != '\r' && c != '\n' && static_cast<unsigned char>(c) < 0x80; }

std::size_t code_points(std::string_view bytes) noexcept {
    std::size_t n = 0;
    for (char c : bytes) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Bytes of `word` equal to the byte repeated in `pattern` get their high bit
// set. Only the lowest flagged byte is sure to be a match (a borrow may flag
// bytes above one), which is all a search for the first needs.
constexpr std::uint64_t flag_bytes(std::uint64_t word, std::uint64_t pattern) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t x = word ^ pattern;
    return (x - kOnes) & ~x & kHighs;
}

std::string hex_byte(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

}  // namespace

// ---- Reader --------------------------------------------------------------------

namespace {

constexpr std::size_t kBlock = 64;

// Bit b set when byte b of the 64 at `p` is the delimiter, CR or LF.
std::uint64_t block_stop_bits(const char* p, char delimiter) noexcept {
#if defined(__SSE2__)
    const __m128i delim = _mm_set1_epi8(delimiter);
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const auto stops = [&](int k) -> std::uint64_t {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, delim),
                                          _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
        return static_cast<unsigned>(_mm_movemask_epi8(hits));
    };
    return stops(0) | stops(1) << 16 | stops(2) << 32 | stops(3) << 48;
#else
    std::uint64_t bits = 0;
    for (std::size_t b = 0; b < kBlock; ++b) {
        const char c = p[b];
        bits |= static_cast<std::uint64_t>(c == delimiter || c == '\r' || c == '\n') << b;
    }
    return bits;
#endif
}

// Where an unquoted field that begins at `i` ends, past the last whole
// block of the text: eight bytes at a time, then byte by byte.
std::size_t stop_in_tail(std::string_view text, std::size_t i, char delimiter) noexcept {
    const char* const p = text.data();
    const std::size_t n = text.size();
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        const std::uint64_t delim = kOnes * static_cast<unsigned char>(delimiter);
        constexpr std::uint64_t cr = kOnes * '\r';
        constexpr std::uint64_t lf = kOnes * '\n';
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            const std::uint64_t flags = flag_bytes(word, delim) | flag_bytes(word, cr) | flag_bytes(word, lf);
            if (flags != 0) return i + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
        }
    }
    while (i < n && p[i] != delimiter && p[i] != '\r' && p[i] != '\n') ++i;
    return i;
}

// The length of the run of ASCII bytes that `text` begins with, rounded
// down to whole blocks of 64 bytes.
std::size_t ascii_prefix(std::string_view text) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    const char* const p = text.data();
    for (; i + kBlock <= text.size(); i += kBlock) {
        const auto at = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k)); };
        const __m128i any = _mm_or_si128(_mm_or_si128(at(0), at(16)), _mm_or_si128(at(32), at(48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
#else
    (void)text;
#endif
    return i;
}

}  // namespace

Reader::Reader(std::string_view text, ReaderOptions options) : text_(text), options_(options) {
    if (!usable_dialect_char(options_.delimiter) || options_.delimiter == options_.quote) {
        throw ValueError("delimiter must be an ASCII character other than the quote, CR or LF");
    }
    if (!usable_dialect_char(options_.quote)) {
        throw ValueError("quote must be an ASCII character other than CR or LF");
    }
}

bool Reader::next(std::vector<std::string_view>& fields) {
    fields.clear();
    hit_end_ = false;
    const char* p = text_.data();
    const std::size_t n = text_.size();
    std::size_t i = pos_;
    if (i >= n) return false;
    record_line_ = line_;

    // A blank line is a record without fields.
    if (p[i] == '\n' || p[i] == '\r') {
        // A CR that ends the text may be the first half of a CRLF whose LF a
        // longer text would hold.
        if (p[i] == '\r' && i + 1 >= n) hit_end_ = true;
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') ++i;
        ++i;
        ++line_;
        pos_ = i;
        return true;
    }

    const char delim = options_.delimiter;
    const char quote = options_.quote;
    const std::size_t limit = options_.field_size_limit;

    // An unquoted field (the common case) is a view of the text, made at
    // once; a quoted one is unescaped into buffer_, and its view is made once
    // the record is complete, as the buffer may move while growing (pieces_
    // notes where those fields go).
    buffer_.clear();
    pieces_.clear();

    // The stop bytes (delimiter, CR, LF) ahead of i in a block of 64 bytes,
    // found at once: each unquoted field ends at the lowest one, which is
    // then cleared, and the next block is found when they run out. The first
    // block starts at the record: a record then crosses into a new block at
    // about the same field each time, which the processor learns to expect,
    // where blocks carried on from record to record would cross at a
    // different field each time and cost a mispredicted branch per record.
    // (Less than a block before the end of the text, an empty block ending at
    // i stands in and the search goes byte by byte.)
    std::size_t block = i - kBlock;  // wraps for small i: block + kBlock is i all the same
    std::uint64_t stops = 0;
    if (i + kBlock <= n) {
        block = i;
        stops = block_stop_bits(p + i, delim);
    }

    for (;;) {
        std::size_t j;
        if (i < n && p[i] == quote) {
            j = read_quoted(i, fields);
            if (hit_end_) {
                i = j;
                break;
            }
            // Stops before the one that ends the field, and it, are behind.
            if (j - block < kBlock) {
                stops &= (~std::uint64_t{0} << (j - block)) << 1;
            } else {
                block = j + 1 - kBlock;
                stops = 0;
            }
        } else {
            while (stops == 0) {
                const std::size_t next = block + kBlock;
                if (next + kBlock > n) break;
                block = next;
                stops = block_stop_bits(p + block, delim);
            }
            if (stops != 0) {
                j = block + static_cast<std::size_t>(std::countr_zero(stops));
                stops &= stops - 1;
            } else {
                // Less than a block left: the search goes on byte by byte.
                j = stop_in_tail(text_, std::max(i, block + kBlock), delim);
            }
            if (limit != 0 && over_limit(std::string_view(p + i, j - i))) throw_over_limit();
            fields.emplace_back(p + i, j - i);
        }
        if (j >= n) {
            i = j;
            hit_end_ = true;
            break;
        }
        const char c = p[j];
        i = j + 1;
        if (c == delim) continue;
        if (c == '\r') {
            if (i >= n) {
                hit_end_ = true;
            } else if (p[i] == '\n') {
                ++i;
            }
        }
        ++line_;
        break;
    }
    pos_ = i;
    for (const Piece& piece : pieces_) {
        fields[piece.field] = std::string_view(buffer_.data() + piece.begin, piece.end - piece.begin);
    }
    return true;
}

std::size_t Reader::read_quoted(std::size_t i, std::vector<std::string_view>& fields) {
    const char* p = text_.data();
    const std::size_t n = text_.size();
    const char delim = options_.delimiter;
    const char quote = options_.quote;
    const std::size_t begin = buffer_.size();
    ++i;
    bool closed = false;
    for (;;) {
        const void* found = std::memchr(p + i, quote, n - i);
        const std::size_t stop = found ? static_cast<std::size_t>(static_cast<const char*>(found) - p) : n;
        for (std::size_t k = i; k < stop; ++k) {
            if (p[k] == '\n' || (p[k] == '\r' && (k + 1 >= n || p[k + 1] != '\n'))) ++line_;
        }
        buffer_.append(p + i, stop - i);
        if (!found) {
            i = n;
            break;
        }
        i = stop + 1;
        if (i < n && p[i] == quote) {
            buffer_.push_back(quote);
            ++i;
            continue;
        }
        closed = true;
        break;
    }
    if (!closed) {
        if (options_.eof_in_quotes_is_error) throw ValueError("unexpected end of data");
        hit_end_ = true;
    } else {
        // Text after the closing quote joins the field as it is.
        std::size_t j = i;
        while (j < n && p[j] != delim && p[j] != '\n' && p[j] != '\r') ++j;
        buffer_.append(p + i, j - i);
        i = j;
    }
    if (options_.field_size_limit != 0 && over_limit(std::string_view(buffer_).substr(begin))) throw_over_limit();
    pieces_.push_back({fields.size(), begin, buffer_.size()});
    fields.emplace_back();
    return i;
}

bool Reader::over_limit(std::string_view field) const noexcept {
    const std::size_t limit = options_.field_size_limit;
    return limit != 0 && field.size() > limit && code_points(field) > limit;
}

void Reader::throw_over_limit() const {
    throw ValueError("field larger than field limit (" + std::to_string(options_.field_size_limit) + ")");
}

std::vector<std::vector<std::string>> read_all(std::string_view text, ReaderOptions options) {
    Reader reader(text, options);
    std::vector<std::vector<std::string>> out;
    std::vector<std::string_view> fields;
    while (reader.next(fields)) out.emplace_back(fields.begin(), fields.end());
    return out;
}

// ---- Writer --------------------------------------------------------------------

namespace {

template <class Field>
std::string format_fields(std::span<const Field> fields, const WriterOptions& options) {
    std::string out;
    std::size_t total = fields.size();
    for (const auto& f : fields) total += std::string_view(f).size();
    out.reserve(total + 8);
    if (fields.size() == 1 && std::string_view(fields[0]).empty()) {
        out.push_back(options.quote);
        out.push_back(options.quote);
        return out;
    }
    bool first = true;
    for (const auto& f : fields) {
        const std::string_view field(f);
        if (!first) out.push_back(options.delimiter);
        first = false;
        bool needs_quotes = false;
        for (char c : field) {
            if (c == options.delimiter || c == options.quote || c == '\r' || c == '\n') {
                needs_quotes = true;
                break;
            }
        }
        if (!needs_quotes) {
            out.append(field);
            continue;
        }
        out.push_back(options.quote);
        for (char c : field) {
            if (c == options.quote) out.push_back(c);
            out.push_back(c);
        }
        out.push_back(options.quote);
    }
    return out;
}

}  // namespace

std::string format_record(std::span<const std::string> fields, const WriterOptions& options) {
    return format_fields(fields, options);
}

std::string format_record(std::span<const std::string_view> fields, const WriterOptions& options) {
    return format_fields(fields, options);
}

void append_record(const std::filesystem::path& path, std::span<const std::string> fields,
                   const WriterOptions& options, std::span<const std::string> header) {
    std::string text;
    if (!header.empty()) {
        struct stat st {};
        const bool missing_or_empty = ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
        if (missing_or_empty) {
            text = format_record(header, options);
            text += options.line_end;
        }
    }
    text += format_record(fields, options);
    append_line(path, text, options.line_end);
}

// ---- File text -----------------------------------------------------------------

namespace {

[[noreturn]] void throw_errno(int err, const std::filesystem::path& path) {
    const std::string message =
        "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
    if (err == ENOENT) throw FileNotFoundError(message);
    throw OSError(message);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string read_up_to(const std::filesystem::path& path, std::size_t max_bytes, bool& at_eof) {
    Fd file;
    do {
        file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) throw_errno(errno, path);
    std::string out;
    struct stat st {};
    std::size_t expected = 0;
    if (::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // One byte more than the size, so the read that finds the end needs
        // no second allocation.
        expected = std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, max_bytes);
    }
    at_eof = false;
    std::size_t size = 0;
    while (size < max_bytes) {
        const std::size_t chunk = size < expected ? expected - size : std::size_t{1} << 16;
        const std::size_t want = std::min<std::size_t>(max_bytes - size, chunk);
        out.resize(size + want);
        const ssize_t got = ::read(file.fd, out.data() + size, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, path);
        }
        if (got == 0) {
            at_eof = true;
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    out.resize(size);
    return out;
}

std::string normalise_encoding(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        c = ascii_lower(c);
        if (c == '_' || c == ' ') c = '-';
        out.push_back(c);
    }
    return out;
}

bool safe_encoding_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

constexpr std::string_view kBom = kUtf8Bom;

ValueError utf8_error(unsigned char byte, std::size_t position, utf8::Fault fault) {
    const char* reason = fault == utf8::Fault::start          ? "invalid start byte"
                         : fault == utf8::Fault::continuation ? "invalid continuation byte"
                                                            : "unexpected end of data";
    return ValueError("'utf-8' codec can't decode byte " + hex_byte(byte) + " in position " +
                      std::to_string(position) + ": " + reason);
}

std::string decode_utf8(std::string bytes) {
    utf8::Fault fault;
    const std::size_t bad = utf8::valid_prefix(bytes, fault);
    if (bad != bytes.size()) throw utf8_error(static_cast<unsigned char>(bytes[bad]), bad, fault);
    if (std::string_view(bytes).starts_with(kBom)) bytes.erase(0, kBom.size());
    return bytes;
}

std::string decode_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char ch : bytes) utf8::append(out, static_cast<unsigned char>(ch));
    return out;
}

std::string decode_iconv(std::string_view bytes, const char* iconv_name, std::string_view shown_name) {
    iconv_t cd = ::iconv_open("UTF-8", iconv_name);
    if (cd == reinterpret_cast<iconv_t>(-1)) throw ValueError("unknown encoding: " + std::string(shown_name));
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, &::iconv_close);
    std::string out;
    out.resize(bytes.size() * 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t used = 0;
    for (;;) {
        char* dst = out.data() + used;
        std::size_t out_left = out.size() - used;
        const std::size_t rc = ::iconv(cd, in_left ? &in : nullptr, &in_left, &dst, &out_left);
        used = out.size() - out_left;
        if (rc != static_cast<std::size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        const int err = errno;
        if (err == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        const std::size_t position = bytes.size() - in_left;
        const std::string byte = position < bytes.size() ? hex_byte(static_cast<unsigned char>(bytes[position])) : "";
        if (err == EINVAL) {
            throw ValueError("'" + std::string(shown_name) + "' codec can't decode byte " + byte + " in position " +
                             std::to_string(position) + ": unexpected end of data");
        }
        throw ValueError("'" + std::string(shown_name) + "' codec can't decode byte " + byte + " in position " +
                         std::to_string(position) + ": invalid data");
    }
    out.resize(used);
    if (std::string_view(out).starts_with(kBom)) out.erase(0, kBom.size());
    return out;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view text) noexcept {
    utf8::Fault fault;
    return utf8::valid_prefix(text, fault);
}

bool is_utf8_encoding(std::string_view encoding) noexcept {
    if (!safe_encoding_name(encoding)) return false;
    const std::string name = normalise_encoding(encoding);
    return name == "utf-8" || name == "utf8" || name == "u8" || name == "utf" || name == "utf-8-sig" ||
           name == "utf8-sig";
}

std::string decode_text(std::string bytes, std::string_view encoding) {
    if (!safe_encoding_name(encoding)) throw ValueError("unknown encoding: " + std::string(encoding));
    if (is_utf8_encoding(encoding)) return decode_utf8(std::move(bytes));
    const std::string name = normalise_encoding(encoding);
    if (name == "latin-1" || name == "latin1" || name == "iso-8859-1" || name == "iso8859-1" || name == "l1" ||
        name == "8859" || name == "cp819" || name == "iso-ir-100") {
        return decode_latin1(bytes);
    }
    if (name == "cp1252" || name == "windows-1252" || name == "1252") {
        return decode_iconv(bytes, "CP1252", encoding);
    }
    return decode_iconv(bytes, std::string(encoding).c_str(), encoding);
}

std::string read_file_bytes(const std::filesystem::path& path) {
    bool at_eof = false;
    return read_up_to(path, static_cast<std::size_t>(-1), at_eof);
}

std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes, bool& at_eof) {
    return read_up_to(path, max_bytes, at_eof);
}

// ---- FileReader ----------------------------------------------------------------

namespace {

// Bytes asked of one read(2) once the file's known size has been read: the
// end of the file is usually all that is left to find.
constexpr std::size_t kSmallestRead = 512;

// Bytes to ask of the next read: a chunk, or less when the file's size (0:
// unknown) says that the rest is smaller. A file that has grown past its
// size at opening is read on in whole chunks.
std::size_t read_size(std::size_t chunk, std::size_t file_size, std::size_t read_so_far) {
    if (file_size == 0 || read_so_far > file_size) return chunk;
    return std::min(chunk, std::max(file_size - read_so_far, kSmallestRead));
}

}  // namespace


FileReader::FileReader(const std::filesystem::path& path, std::string_view encoding, ReaderOptions options,
                       std::size_t chunk_bytes)
    : path_(path), utf8_(is_utf8_encoding(encoding)), options_(options), chunk_(std::max<std::size_t>(chunk_bytes, 16)) {
    // Checks the dialect before any file is touched.
    const Reader dialect_check(std::string_view{}, options_);
    if (!utf8_) {
        // Other encodings are decoded whole: a multi-byte encoding cannot be
        // cut at an arbitrary byte.
        decoded_ = decode_text(read_file_bytes(path_), encoding);
        file_size_ = decoded_.size();
        eof_ = true;
        checked_ = decoded_.size();
        reader_ = std::make_unique<Reader>(decoded_, options_);
        return;
    }
    do {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw_errno(errno, path_);
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) file_size_ = static_cast<std::size_t>(st.st_size);
    // A file smaller than a chunk gets a buffer of its size.
    capacity_ = file_size_ > 0 ? std::min(chunk_ * 2, file_size_ + kSmallestRead) : chunk_ * 2;
    buffer_.reset(new char[capacity_]);
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

void FileReader::check_utf8() {
    utf8::Fault fault;
    std::string_view fresh(buffer_.get() + checked_, size_ - checked_);
    // Files of numbers are ASCII: 64 bytes of it are passed at a time here
    // before the byte-wise check takes over at the first byte above 0x7F.
    const std::size_t ascii = ascii_prefix(fresh);
    checked_ += ascii;
    fresh.remove_prefix(ascii);
    const std::size_t bad = utf8::valid_prefix(fresh, fault);
    if (bad == fresh.size()) {
        checked_ = size_;
        return;
    }
    // A sequence cut by the end of the chunk is finished by the next one.
    if (fault == utf8::Fault::truncated && !eof_) {
        checked_ += bad;
        return;
    }
    throw utf8_error(static_cast<unsigned char>(fresh[bad]), buffer_offset_ + checked_ + bad, fault);
}

// Drops the first `consumed` bytes of the reader's view (whose next record
// begins on line `line` of the view), reads one more chunk and restarts the
// reader there. False at the end of the file.
bool FileReader::refill(std::size_t consumed, std::size_t line) {
    if (eof_) return false;
    consumed += start_;
    line_base_ += line - 1;
    std::memmove(buffer_.get(), buffer_.get() + consumed, size_ - consumed);
    size_ -= consumed;
    buffer_offset_ += consumed;
    checked_ -= std::min(checked_, consumed);
    start_ = 0;

    const std::size_t want = read_size(chunk_, file_size_, buffer_offset_ + size_);
    if (capacity_ - size_ < want) {
        // A record longer than the room left: the buffer grows.
        const std::size_t grown = std::max(capacity_ * 2, size_ + want);
        std::unique_ptr<char[]> larger(new char[grown]);
        std::memcpy(larger.get(), buffer_.get(), size_);
        buffer_ = std::move(larger);
        capacity_ = grown;
    }
    ssize_t got = 0;
    do {
        got = ::read(fd_, buffer_.get() + size_, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw_errno(errno, path_);
    size_ += static_cast<std::size_t>(got);
    if (got == 0) eof_ = true;
    check_utf8();
    const std::string_view held(buffer_.get(), size_);
    if (first_chunk_) {
        first_chunk_ = false;
        if (held.starts_with(kBom)) start_ = kBom.size();
    }
    // Before the end of the file, a quoted field still open at the end of
    // the view may close in the next chunk: the reader hands back what it
    // has (last_record_hit_end) and the record is read again with more in.
    ReaderOptions view_options = options_;
    if (!eof_) view_options.eof_in_quotes_is_error = false;
    reader_ = std::make_unique<Reader>(held.substr(start_), view_options);
    return true;
}

bool FileReader::next(std::vector<std::string_view>& fields) {
    if (!reader_ && !refill(0, 1)) return false;
    for (;;) {
        const std::size_t before = reader_->position();
        const std::size_t line_before = reader_->line();
        if (reader_->next(fields)) {
            if (!reader_->last_record_hit_end() || eof_) {
                record_line_ = line_base_ + reader_->record_line();
                return true;
            }
        } else if (eof_) {
            return false;
        }
        // The record may go on in the next chunk: read it again from its
        // start once more of the file is in.
        fields.clear();
        if (!refill(before, line_before)) return false;
    }
}

}  // namespace norvik::core::csv
