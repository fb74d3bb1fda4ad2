#pragma once
// CSV text: an RFC 4180 record reader, a record writer, and the decoding of a
// file's bytes into the UTF-8 text the reader works on.
//
// Reader dialect (RFC 4180, read leniently the way the common CSV readers
// do):
//   - fields are separated by one delimiter character (',' by default);
//   - a record ends at "\r\n", "\n" or a lone "\r", or at the end of the text
//     (a final line break is optional);
//   - a field that begins with the quote character ('"') is quoted: inside it
//     delimiters and line breaks are data, and a doubled quote stands for one
//     quote; text after the closing quote, up to the next delimiter or line
//     end, is appended to the field as it is ("ab"cd -> abcd);
//   - a quote anywhere else in an unquoted field is an ordinary character;
//   - a blank line is a record with no fields;
//   - the end of the text inside a quoted field ends the field and the record,
//     keeping what was read (ReaderOptions::eof_in_quotes_is_error makes it an
//     error instead).
// The reader works on bytes: the delimiter and the quote must be ASCII, and
// any multi-byte UTF-8 sequence passes through untouched.
//
// Writer dialect: minimal quoting (a field is quoted only when it holds the
// delimiter, the quote character, "\r" or "\n"; quotes inside are doubled; a
// record made of one empty field is written as "" so it does not read back as
// a blank line), one record per call, the line end chosen by the caller
// ("\r\n" by default, like the common CSV writers).
//
// Errors are norvik::ValueError with the messages given below.
//
// A Reader is a cursor over text it does not own: the text must outlive it,
// and one Reader is used by one thread at a time. The free functions are safe
// from any thread.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvik::core::csv {

struct ReaderOptions {
    char delimiter = ',';
    char quote = '"';
    // Largest field, in characters (UTF-8 code points); a longer one is a
    // ValueError "field larger than field limit (<n>)". 0: no limit.
    std::size_t field_size_limit = 0;
    // Make the end of the text inside a quoted field a ValueError
    // "unexpected end of data" instead of ending the record.
    bool eof_in_quotes_is_error = false;
};

class Reader {
public:
    // `text` must outlive the reader. ValueError "delimiter must be an ASCII
    // character other than the quote, CR or LF" for an unusable delimiter
    // (likewise for the quote).
    explicit Reader(std::string_view text, ReaderOptions options = {});

    // Reads the next record into `fields` (cleared first). Returns false, with
    // `fields` empty, when the text is exhausted. The views stay valid until
    // the next call or the reader's destruction.
    bool next(std::vector<std::string_view>& fields);

    // 1-based line number on which the record last read began.
    std::size_t record_line() const noexcept { return record_line_; }
    // 1-based line number on which the next record begins.
    std::size_t line() const noexcept { return line_; }
    // Bytes of the text consumed so far (the last record and its line end).
    std::size_t position() const noexcept { return pos_; }
    // Whether the last record read ended at the end of the text rather than
    // at a line break, or at a CR that is the text's last byte (so a longer
    // text could have made it longer, or added the LF of a CRLF).
    bool last_record_hit_end() const noexcept { return hit_end_; }

private:
    // A quoted field: its place in the record and its range of buffer_.
    struct Piece {
        std::size_t field;
        std::size_t begin;
        std::size_t end;
    };

    // Reads the quoted field that begins at `i` into buffer_ (its view is
    // set once the record is complete) and returns where it ends; the end of
    // the text inside it sets hit_end_.
    std::size_t read_quoted(std::size_t i, std::vector<std::string_view>& fields);
    // Whether `field` is longer than the field size limit (in characters),
    // and the error that says so.
    bool over_limit(std::string_view field) const noexcept;
    [[noreturn]] void throw_over_limit() const;

    std::string_view text_;
    ReaderOptions options_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t record_line_ = 0;
    bool hit_end_ = false;
    // Unescaped bytes of the current record's fields, back to back.
    std::string buffer_;
    std::vector<Piece> pieces_;
};

// Reads the records of a file without holding all of it: the file is read in
// chunks into one reused buffer (a record longer than a chunk grows it), so
// memory stays near two chunks whatever the file's size. UTF-8 text (see
// is_utf8_encoding) is checked chunk by chunk and its byte-order mark
// dropped; any other encoding is decoded whole first (decode_text).
//
// Errors: opening or reading the file as read_file_bytes() says; bytes that
// are not valid in the encoding, an unknown encoding, or a bad dialect are
// norvik::ValueError with decode_text()'s messages (UTF-8 positions are byte
// offsets in the file); the reader's own errors as Reader says. A chunk is
// checked when it is read, so a bad byte may be reported a little before the
// record that holds it is reached.
//
// One FileReader is used by one thread at a time.
class FileReader {
public:
    static constexpr std::size_t kDefaultChunk = std::size_t{1} << 20;

    FileReader(const std::filesystem::path& path, std::string_view encoding, ReaderOptions options = {},
               std::size_t chunk_bytes = kDefaultChunk);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // As Reader::next(); the views stay valid until the next call.
    bool next(std::vector<std::string_view>& fields);

    // 1-based line in the file on which the record last read began.
    std::size_t record_line() const noexcept { return record_line_; }
    // Size of the file when it was opened (0 when unknown). For an encoding
    // other than UTF-8, the size of its decoded text.
    std::size_t file_size() const noexcept { return file_size_; }
    // Bytes of the file (of the decoded text for other encodings) consumed so
    // far, up to the end of the last record read.
    std::size_t position() const noexcept {
        return reader_ ? buffer_offset_ + start_ + reader_->position() : 0;
    }

private:
    bool refill(std::size_t consumed, std::size_t line);
    void check_utf8();

    std::filesystem::path path_;
    int fd_ = -1;
    bool utf8_ = true;
    bool eof_ = false;
    ReaderOptions options_;
    std::size_t chunk_;
    std::size_t file_size_ = 0;
    // The bytes of the file read and not yet dropped (size_ of them, room
    // for capacity_): read(2) writes straight into the room, which neither a
    // copy from a scratch chunk nor a zero-filled string would spare. A file
    // in another encoding is decoded whole into decoded_ instead.
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::string decoded_;
    std::size_t start_ = 0;          // where reader_'s view begins in the bytes
    std::size_t checked_ = 0;        // bytes known to be valid UTF-8
    std::size_t buffer_offset_ = 0;  // file offset of the first byte held
    std::size_t line_base_ = 0;      // lines before reader_'s view
    std::size_t record_line_ = 0;
    bool first_chunk_ = true;
    std::unique_ptr<Reader> reader_;
};

// Every record of `text`, blank lines included as empty records.
std::vector<std::vector<std::string>> read_all(std::string_view text, ReaderOptions options = {});

struct WriterOptions {
    char delimiter = ',';
    char quote = '"';
    std::string line_end = "\r\n";
};

// One record in the writer dialect, without its line end.
std::string format_record(std::span<const std::string> fields, const WriterOptions& options = {});
std::string format_record(std::span<const std::string_view> fields, const WriterOptions& options = {});

// Appends format_record(fields) and options.line_end to `path` with one
// write(2) (core::append_line). `header`, when not empty, is written first,
// in the same write, when the file is missing or empty, so a file never
// gets rows without its header line. Errors are norvik::OSError naming the
// path.
void append_record(const std::filesystem::path& path, std::span<const std::string> fields,
                   const WriterOptions& options = {}, std::span<const std::string> header = {});

// ---- File text --------------------------------------------------------------

// Decodes `bytes` written in `encoding` into UTF-8 text.
//   - "utf-8" (also "utf8", "utf_8", "u8", any ASCII case) and "utf-8-sig":
//     the bytes must be valid UTF-8 (else ValueError "'utf-8' codec can't
//     decode byte 0x<hh> in position <n>: invalid start byte" or "...:
//     invalid continuation byte" / "unexpected end of data"); a leading
//     byte-order mark is dropped under both names.
//   - "latin-1" ("latin1", "iso-8859-1", "l1"), "cp1252" ("windows-1252"),
//     and any other name the system's iconv knows ("utf-16", "cp1256", ...):
//     converted with iconv; a leading byte-order mark of the result is
//     dropped. Bytes invalid in that encoding: ValueError "'<encoding>' codec
//     can't decode byte 0x<hh> in position <n>".
//   - an unknown name, or one with characters other than letters, digits and
//     "-_.:": ValueError "unknown encoding: <name>".
// The bytes are taken by value so that UTF-8 input is checked and handed
// back without a copy.
std::string decode_text(std::string bytes, std::string_view encoding);

// Whether `encoding` names UTF-8 ("utf-8", "utf8", "utf_8", "u8", "utf",
// "utf-8-sig", any ASCII case), whose text decode_text() passes through
// unchanged apart from a leading byte-order mark.
bool is_utf8_encoding(std::string_view encoding) noexcept;

// The UTF-8 byte-order mark.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Reads the whole file at `path`. norvik::FileNotFoundError or
// norvik::OSError "[Errno <n>] <reason>: '<path>'" when it cannot (a folder
// included).
std::string read_file_bytes(const std::filesystem::path& path);

// Reads at most `max_bytes` from the start of the file at `path`; errors as
// read_file_bytes(). `at_eof` tells whether the whole file was read.
std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes, bool& at_eof);

// The byte offset of the first invalid UTF-8 sequence in `text`, or
// text.size() when it is all valid. A sequence cut off by the end of the
// text counts as invalid.
std::size_t utf8_valid_prefix(std::string_view text) noexcept;

}  // namespace norvik::core::csv
