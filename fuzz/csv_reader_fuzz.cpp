// libFuzzer target for the CSV file reader. The first input byte picks the
// dialect (delimiter, and whether the end of the text inside quotes is an
// error); the rest is written to an in-memory file and read back. For every input it
// checks that:
//  - FileReader, with its default chunk and with the smallest one, either
//    reads records or throws norvik::ValueError (anything else, a crash or a
//    sanitizer report is a finding);
//  - when the bytes are valid UTF-8, both chunk sizes give exactly the
//    records, record lines and end positions of one Reader over the whole
//    text (its byte-order mark dropped), and fail where it fails;
//  - when they are not, both chunk sizes fail.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "norvik/core/csv.hpp"
#include "norvik/core/errors.hpp"

namespace {

namespace csv = norvik::core::csv;

struct Record {
    std::vector<std::string> fields;
    std::size_t line = 0;
    std::size_t end = 0;
    bool operator==(const Record&) const = default;
};

// Records read until the end, or the error that stopped the reading.
struct Outcome {
    std::vector<Record> records;
    std::optional<std::string> error;
};

[[noreturn]] void finding(const char* what, std::string_view input, const std::string& detail) {
    std::fprintf(stderr, "FINDING: %s\ninput (%zu bytes): %.*s\n%s\n", what, input.size(),
                 static_cast<int>(input.size() > 2000 ? 2000 : input.size()), input.data(), detail.c_str());
    std::abort();
}

// One file for the whole run, in memory (the reader opens it by its
// /proc/self/fd path), rewritten for every input.
int scratch_fd() {
    static const int fd = [] {
        const int made = ::memfd_create("csv_reader_fuzz", MFD_CLOEXEC);
        if (made < 0) {
            std::perror("csv_reader_fuzz: memfd_create");
            std::abort();
        }
        return made;
    }();
    return fd;
}

const std::filesystem::path& scratch_file() {
    static const std::filesystem::path path = "/proc/self/fd/" + std::to_string(scratch_fd());
    return path;
}

void write_file(std::string_view text) {
    const int fd = scratch_fd();
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        std::perror("csv_reader_fuzz: cannot write its scratch file");
        std::abort();
    }
}

Outcome read_file(std::size_t chunk, const csv::ReaderOptions& options) {
    Outcome out;
    try {
        csv::FileReader reader(scratch_file(), "utf-8", options, chunk);
        std::vector<std::string_view> fields;
        while (reader.next(fields)) {
            out.records.push_back({{fields.begin(), fields.end()}, reader.record_line(), reader.position()});
        }
    } catch (const norvik::ValueError& e) {
        out.error = e.what();
    }
    return out;
}

Outcome read_text(std::string_view text, const csv::ReaderOptions& options) {
    Outcome out;
    const std::size_t skipped = text.starts_with(csv::kUtf8Bom) ? csv::kUtf8Bom.size() : 0;
    try {
        csv::Reader reader(text.substr(skipped), options);
        std::vector<std::string_view> fields;
        while (reader.next(fields)) {
            out.records.push_back({{fields.begin(), fields.end()}, reader.record_line(), skipped + reader.position()});
        }
    } catch (const norvik::ValueError& e) {
        out.error = e.what();
    }
    return out;
}

std::string describe(const Outcome& o) {
    std::string s = std::to_string(o.records.size()) + " records";
    if (o.error) s += ", error: " + *o.error;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr char kDelimiters[] = {',', ';', '\t', '|'};
    const csv::ReaderOptions options{.delimiter = kDelimiters[data[0] & 3], .eof_in_quotes_is_error = (data[0] & 4) != 0};
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    write_file(text);

    const Outcome whole_chunk = read_file(csv::FileReader::kDefaultChunk, options);
    const Outcome small_chunks = read_file(16, options);
    if (csv::utf8_valid_prefix(text) != text.size()) {
        if (!whole_chunk.error || !small_chunks.error) finding("invalid UTF-8 read without an error", text, "");
        return 0;
    }
    const Outcome reference = read_text(text, options);
    if (whole_chunk.records != reference.records || whole_chunk.error.has_value() != reference.error.has_value()) {
        finding("default chunk differs from the whole text", text, describe(whole_chunk) + " / " + describe(reference));
    }
    if (small_chunks.records != reference.records || small_chunks.error.has_value() != reference.error.has_value()) {
        finding("small chunks differ from the whole text", text, describe(small_chunks) + " / " + describe(reference));
    }
    return 0;
}
