/*
 * Tests reading, writing and decoding CSV text. Reader hands out one record at a time as views
 * into the text or into a buffer of unescaped fields, so tests that keep fields past the next call
 * copy them to strings. FileReader does the same over a file read in chunks, and is checked
 * against read_all on the whole text, with chunk sizes chosen so that quotes, line ends and
 * multi-byte characters are cut apart. A plain byte-by-byte parser kept here serves as the
 * reference for random input. The writer and decoder tests compare output and error text.
 */
#include "norvik/core/csv.hpp"

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/files.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/fake_file_ops.hpp"
#include "support/temp_dir.hpp"

namespace norvik::core::csv {
namespace {

using norvik::testing::TempDirTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Records = std::vector<std::vector<std::string>>;

// ---------------------------------------------------------------------------
// Reader

TEST(CsvReader, ReadsTheRfc4180FormsAndTheLenientOnes) {
    struct Case {
        const char* name;
        std::string text;
        Records records;
    };
    // A quote opens a quoted field just when it is the field's first character. A blank line gives
    // a record with no fields, unlike ",," which gives three empty ones.
    const std::vector<Case> cases = {
        {"plain", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
        {"no final line break", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        {"lone cr", "a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},
        {"quoted delimiter", "\"a,b\",c\n", {{"a,b", "c"}}},
        {"doubled quote", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
        {"line breaks inside quotes", "\"l1\nl2\r\nl3\",z\n", {{"l1\nl2\r\nl3", "z"}}},
        {"empty quoted field", "\"\",x\n", {{"", "x"}}},
        {"empty fields", ",,\n", {{"", "", ""}}},
        {"trailing delimiter at end", "a,", {{"a", ""}}},
        {"blank lines are empty records", "a\n\n\r\nb\n", {{"a"}, {}, {}, {"b"}}},
        {"quote inside an unquoted field", "ab\"c,d\n", {{"ab\"c", "d"}}},
        {"text after the closing quote", "\"ab\"cd,e\n", {{"abcd", "e"}}},
        {"blank before a quote is data", "a, \"b\"\n", {{"a", " \"b\""}}},
        {"end of text inside quotes keeps what was read", "x,\"abc\ndef", {{"x", "abc\ndef"}}},
        {"utf-8 passes through", "sym,név\nÖGDC,1\n", {{"sym", "név"}, {"ÖGDC", "1"}}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_all(c.text), c.records) << c.name;
    }
}

TEST(CsvReader, UsesTheChosenDelimiter) {
    EXPECT_EQ(read_all("a;b,c;\"d;e\"\n", {.delimiter = ';'}), (Records{{"a", "b,c", "d;e"}}));
    EXPECT_EQ(read_all("a\tb\n", {.delimiter = '\t'}), (Records{{"a", "b"}}));
}

// Unquoted fields of every length up to past two 16-byte steps end at their
// delimiter, line end or the end of the text, whatever the next bytes hold.
TEST(CsvReader, UnquotedFieldsOfEveryLengthEndAtTheirStop) {
    const std::string alphabet = "0123456789.-ab,x";  // ',' is data under ';'
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string field;
        // Stepping by 7 through 16 characters visits all of them before repeating, and adding the
        // length shifts the start. Length 3 picks places 3, 10 and 1, giving 3.1 as the field.
        for (std::size_t i = 0; i < length; ++i) field += alphabet[(i * 7 + length) % alphabet.size()];
        for (const char* stop : {";", "\n", "\r\n", "\r", ""}) {
            if (length == 0 && *stop != ';') continue;  // a blank line is a record without fields
            // The digits after the stop are ordinary field bytes, so a reader that steps too far
            // would take them in. With the empty stop nothing follows, as they would join the
            // field.
            const std::string text = field + stop + (*stop == '\0' ? "" : "12345678901234567890;y");
            const Records records = read_all(text, {.delimiter = ';'});
            ASSERT_FALSE(records.empty()) << text;
            ASSERT_FALSE(records[0].empty()) << text;
            EXPECT_EQ(records[0][0], field) << "length " << length << ", stop " << (stop[0] == ';' ? "delimiter" : "other");
        }
    }
}

// The reader's dialect spelt out byte by byte: the records of `text` and the
// line each began on.
struct ReferenceRecords {
    Records records;
    std::vector<std::size_t> lines;
};

// One pass of the outer loop reads one record, and one pass of the inner loop one field. i is the
// next unread byte and line the number of the line it stands on, counted from 1.
ReferenceRecords reference_read(const std::string& text, char delim) {
    ReferenceRecords out;
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t line = 1;
    const auto is_stop = [&](char c) { return c == delim || c == '\r' || c == '\n'; };
    while (i < n) {
        // Noted before the record's bytes are read, because a quoted field may move line on.
        out.lines.push_back(line);
        std::vector<std::string> fields;
        if (text[i] == '\r' || text[i] == '\n') {
            // CRLF is one line end of two bytes; a CR followed by something else, or by the end of
            // the text, counts alone.
            i += text[i] == '\r' && i + 1 < n && text[i + 1] == '\n' ? 2 : 1;
            ++line;
            out.records.push_back(fields);
            continue;
        }
        for (;;) {
            std::string field;
            if (i < n && text[i] == '"') {
                // The first ++i steps over the opening quote. For a doubled quote the inner ++i
                // and the loop's own step pass both characters, and one quote is kept.
                for (++i; i < n; ++i) {
                    if (text[i] == '"') {
                        if (i + 1 < n && text[i + 1] == '"') {
                            field += '"';
                            ++i;
                            continue;
                        }
                        // Leaves i on the byte after the closing quote. The loop further down then
                        // appends what comes before the next stop, which turns "ab"cd into abcd.
                        ++i;
                        break;
                    }
                    // In CRLF the CR is not counted, as the LF after it will be, so a CRLF inside
                    // quotes adds one line and not two.
                    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= n || text[i + 1] != '\n'))) ++line;
                    field += text[i];
                }
            }
            while (i < n && !is_stop(text[i])) field += text[i++];
            fields.push_back(field);
            if (i >= n) break;
            const char c = text[i++];
            // Goes round again even at the end of the text, so "a," yields a second, empty field.
            if (c == delim) continue;
            if (c == '\r' && i < n && text[i] == '\n') ++i;
            ++line;
            break;
        }
        out.records.push_back(fields);
    }
    return out;
}

// Random texts of records whose fields run across the reader's blocks of 64
// bytes (short and long fields, quoted ones holding delimiters, quotes and
// line breaks, blank lines, every line end, no final line end), read from a
// view that stops short of more bytes: the records and their lines are the
// byte-by-byte reading's.
TEST(CsvReader, RandomTextsReadAsTheDialectSpeltOutByteByByte) {
    std::mt19937_64 rng(17);
    // Gives 0 to n - 1, so n must be at least 1: zero would wrap round to the largest size.
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 400; ++round) {
        const char delim = round % 3 == 0 ? ';' : ',';
        const std::string plain = std::string("0123456789.-abcXYZ ") + (delim == ';' ? "," : ";");
        const std::string quoted = plain + delim + "\"\n\r";
        std::string text;
        const std::size_t records = 1 + pick(12);
        for (std::size_t r = 0; r < records; ++r) {
            if (pick(8) == 0) {
                // After a record that ended in a lone CR, a bare LF joins it as one CRLF and no
                // blank line arises. Hence the expected records come from the reference, not from
                // the count drawn above.
                text += pick(2) ? "\n" : "\r\n";  // a blank line
                continue;
            }
            const std::size_t fields = 1 + pick(8);
            for (std::size_t f = 0; f < fields; ++f) {
                if (f > 0) text += delim;
                // One field in four may run to 149 characters, past two blocks of 64; the rest
                // stay below 20.
                const std::size_t length = pick(4) == 0 ? pick(150) : pick(20);
                if (pick(5) == 0) {
                    text += '"';
                    for (std::size_t k = 0; k < length; ++k) {
                        const char c = quoted[pick(quoted.size())];
                        text += c;
                        if (c == '"') text += '"';
                    }
                    text += '"';
                } else {
                    for (std::size_t k = 0; k < length; ++k) text += plain[pick(plain.size())];
                }
            }
            const char* const ends[] = {"\n", "\r\n", "\r"};
            // Needed between records, or two would run together; after the last one it is left to
            // chance.
            if (r + 1 < records || pick(2)) text += ends[pick(3)];
        }
        // The delimiter, line break and opening quote placed here would change the last field or
        // add a record if the reader looked past its view.
        const std::string held = text + ",\n\"x" + std::string(70, '9');  // bytes past the view
        Reader reader(std::string_view(held).substr(0, text.size()), {.delimiter = delim});
        const ReferenceRecords expected = reference_read(text, delim);
        std::vector<std::string_view> fields;
        for (std::size_t k = 0; k < expected.records.size(); ++k) {
            ASSERT_TRUE(reader.next(fields)) << "record " << k << " of " << text;
            ASSERT_EQ(std::vector<std::string>(fields.begin(), fields.end()), expected.records[k])
                << "record " << k << " of " << text;
            ASSERT_EQ(reader.record_line(), expected.lines[k]) << "record " << k << " of " << text;
        }
        EXPECT_FALSE(reader.next(fields)) << text;
    }
}

TEST(CsvReader, RefusesADelimiterItCannotUse) {
    // 0xC3 begins a two-byte UTF-8 character, so as a delimiter it would cut characters in half.
    for (char bad : {'"', '\n', '\r', static_cast<char>(0xC3)}) {
        EXPECT_THROW(Reader("a", {.delimiter = bad}), ValueError) << int(bad);
    }
}

TEST(CsvReader, EndOfTextInsideQuotesIsAnErrorWhenAsked) {
    Reader reader("a,\"open", {.eof_in_quotes_is_error = true});
    std::vector<std::string_view> fields;
    EXPECT_ERROR(reader.next(fields), ValueError, "unexpected end of data");
}

TEST(CsvReader, FieldSizeLimitCountsCharactersNotBytes) {
    const std::string at_limit(4, 'x');
    EXPECT_EQ(read_all(at_limit + ",y", {.field_size_limit = 4}), (Records{{at_limit, "y"}}));
    // Four characters in eight bytes are within a limit of four.
    EXPECT_EQ(read_all("éééé", {.field_size_limit = 4}), (Records{{"éééé"}}));
    // Each text reaches five characters in another way: a plain field, a doubled quote counted
    // once (xx"xx), a field left open, and 3 + 2 characters on both sides of a closing quote.
    for (const std::string text : {"xxxxx,y", "y,\"xx\"\"xx\"", "\"xxxxx", "\"xxx\"xx"}) {
        EXPECT_ERROR(read_all(text, {.field_size_limit = 4}), ValueError, "field larger than field limit (4)") << text;
    }
}

TEST(CsvReader, ReportsWhereEachRecordBeganAndWhetherItHitTheEnd) {
    Reader reader("h1,h2\n\"a\nb\",c\r\n\nlast,x");
    std::vector<std::string_view> fields;
    ASSERT_TRUE(reader.next(fields));
    EXPECT_EQ(reader.record_line(), 1u);
    EXPECT_FALSE(reader.last_record_hit_end());
    ASSERT_TRUE(reader.next(fields));
    EXPECT_EQ(reader.record_line(), 2u);
    ASSERT_TRUE(reader.next(fields));
    EXPECT_EQ(reader.record_line(), 4u);
    EXPECT_TRUE(fields.empty());
    ASSERT_TRUE(reader.next(fields));
    EXPECT_EQ(reader.record_line(), 5u);
    EXPECT_TRUE(reader.last_record_hit_end());
    EXPECT_THAT(fields, ElementsAre("last", "x"));
    EXPECT_FALSE(reader.next(fields));
    EXPECT_TRUE(fields.empty());
}

TEST(CsvReader, ViewsOfQuotedFieldsSurviveLaterFieldsOfTheSameRecord) {
    // Unescaped fields share one buffer; many long quoted fields in one record
    // make it grow while earlier views are still held.
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        // Lengths run from 100 to 149, so the 50 fields with one quote each come to 6,275
        // unescaped bytes.
        std::string value(100 + i, static_cast<char>('a' + i % 26));
        expected.push_back(value + "\"");
        // The three closing quotes are a doubled one, which forces the field to be unescaped, and
        // the one that ends it.
        text += (i ? "," : "") + ("\"" + value + "\"\"\"");
    }
    EXPECT_EQ(read_all(text), (Records{expected}));
}

// ---------------------------------------------------------------------------
// Writer

TEST(CsvWriter, QuotesOnlyWhatNeedsQuoting) {
    struct Case {
        std::vector<std::string> fields;
        std::string text;
    };
    // A record of one empty field is written as a pair of quotes, since an empty line would read
    // back as a record without fields. A record without fields does give the empty text.
    const std::vector<Case> cases = {
        {{"a", "b c", "1.5"}, "a,b c,1.5"},
        {{"x,y", "z"}, "\"x,y\",z"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"l1\nl2", "cr\r"}, "\"l1\nl2\",\"cr\r\""},
        {{"", "", ""}, ",,"},
        {{""}, "\"\""},
        {{}, ""},
        {{"'single'", " lead"}, "'single', lead"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_record(c.fields), c.text);
    }
    EXPECT_EQ(format_record(std::vector<std::string>{"a;b", "c,d"}, {.delimiter = ';'}), "\"a;b\";c,d");
}

TEST(CsvWriter, WhatItWritesReadsBackUnchanged) {
    const std::vector<std::vector<std::string>> records = {
        {"plain", "with,comma", "with \"quote\"", "multi\r\nline", ""},
        {""},
        {"ünï", "\"", ",", "\n"},
    };
    std::string text;
    for (const auto& record : records) text += format_record(record) + "\r\n";
    EXPECT_EQ(read_all(text), records);
}

class CsvAppend : public TempDirTest {};

TEST_F(CsvAppend, WritesTheHeaderFirstInTheSameWriteWhenTheFileIsMissingOrEmpty) {
    const std::vector<std::string> header = {"ts", "value"};
    const auto missing = tmp / "missing.csv";
    const auto empty = tmp.write("empty.csv", "");
    for (const auto& path : {missing, empty}) {
        testing::FakeFileOps counting;
        {
            // Routes file operations through the counting object until the scope closes; the file
            // is read back after that.
            ScopedFileOps scope(counting);
            append_record(path, std::vector<std::string>{"t1", "1.5"}, {}, header);
        }
        // One write for header and row together, so the file is not left between the two with a
        // header and no row.
        EXPECT_EQ(counting.writes, 1) << path;
        EXPECT_EQ(norvik::testing::TempDir::read(path), "ts,value\r\nt1,1.5\r\n") << path;
    }
}

TEST_F(CsvAppend, LeavesTheHeaderOutWhenTheFileHasContent) {
    const auto path = tmp.write("rows.csv", "ts,value\r\n");
    append_record(path, std::vector<std::string>{"t1", "a,b"}, {}, std::vector<std::string>{"ts", "value"});
    // line_end applies to this call alone, so the file ends up with both kinds.
    append_record(path, std::vector<std::string>{"t2", "2"}, {.line_end = "\n"});
    EXPECT_EQ(norvik::testing::TempDir::read(path), "ts,value\r\nt1,\"a,b\"\r\nt2,2\n");
}

TEST_F(CsvAppend, FailureNamesThePath) {
    const auto path = tmp / "no-folder" / "x.csv";
    try {
        append_record(path, std::vector<std::string>{"a"});
        FAIL() << "no error";
    } catch (const OSError& e) {
        EXPECT_THAT(e.what(), HasSubstr(path.string()));
    }
}

// ---------------------------------------------------------------------------
// Decoding and reading files

std::string decode_error(std::string bytes, std::string_view encoding) {
    // Turns the outcome into text: the message, or a marker when decoding succeeded. An error of
    // another type passes through and fails the test.
    try {
        decode_text(std::move(bytes), encoding);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(DecodeText, Utf8IsCheckedAndItsByteOrderMarkDroppedUnderEitherName) {
    for (const char* name : {"utf-8", "UTF8", "utf_8", "utf-8-sig", "UTF-8-SIG"}) {
        EXPECT_EQ(decode_text("\xEF\xBB\xBFts,close\n", name), "ts,close\n") << name;
        EXPECT_EQ(decode_text("caf\xC3\xA9", name), "caf\xC3\xA9") << name;
    }
    EXPECT_EQ(decode_error("ab\xFF", "utf-8"), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    // The position is that of the lead byte, 1, and not of the bracket at 2 that breaks the
    // sequence.
    EXPECT_EQ(decode_error("a\xC3(", "utf-8"),
              "'utf-8' codec can't decode byte 0xc3 in position 1: invalid continuation byte");
    EXPECT_EQ(decode_error("a\xE2\x82", "utf-8"),
              "'utf-8' codec can't decode byte 0xe2 in position 1: unexpected end of data");
    // Overlong forms and surrogates are not UTF-8.
    EXPECT_NE(decode_error("\xC0\xAF", "utf-8"), "(no error)");
    EXPECT_NE(decode_error("\xED\xA0\x80", "utf-8"), "(no error)");
    // These four bytes would stand for U+110000, one past the last code point.
    EXPECT_NE(decode_error("\xF4\x90\x80\x80", "utf-8"), "(no error)");
}

TEST(DecodeText, ConvertsSingleByteAndWideEncodings) {
    EXPECT_EQ(decode_text("caf\xE9 \xFF", "latin-1"), "caf\xC3\xA9 \xC3\xBF");
    EXPECT_EQ(decode_text("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(decode_text("\x80 5", "cp1252"), "\xE2\x82\xAC 5");
    EXPECT_EQ(decode_text("\x80", "windows-1252"), "\xE2\x82\xAC");
    // The length is given because the text holds zero bytes, which would end a plain literal
    // early. The literal is split after FE so that the letter a is not read as part of the hex
    // escape.
    EXPECT_EQ(decode_text(std::string("\xFF\xFE" "a\0,\0b\0", 8), "utf-16"), "a,b");
    EXPECT_THAT(decode_error("\x81", "cp1252"), HasSubstr("can't decode byte 0x81 in position 0"));
}

TEST(DecodeText, RefusesUnknownAndOddEncodingNames) {
    for (const char* name : {"no-such-codec", "", "../../etc/x", "utf 8/x", "a b"}) {
        EXPECT_EQ(decode_error("x", name), std::string("unknown encoding: ") + name) << name;
    }
}

class ReadFileBytes : public TempDirTest {};

TEST_F(ReadFileBytes, ReadsWholeFilesAndPrefixes) {
    const std::string content(200000, 'z');
    const auto path = tmp.write("big.csv", content);
    EXPECT_EQ(read_file_bytes(path), content);
    bool at_eof = true;
    EXPECT_EQ(read_file_prefix(path, 10, at_eof), "zzzzzzzzzz");
    EXPECT_FALSE(at_eof);
    EXPECT_EQ(read_file_prefix(path, 300000, at_eof), content);
    EXPECT_TRUE(at_eof);
    EXPECT_EQ(read_file_bytes(tmp.write("empty.csv", "")), "");
}

TEST_F(ReadFileBytes, MissingFilesAndFoldersAreErrorsInThePythonForm) {
    const auto missing = tmp / "missing.csv";
    EXPECT_ERROR(read_file_bytes(missing), FileNotFoundError,
                 "[Errno 2] No such file or directory: '" + missing.string() + "'");
    EXPECT_ERROR(read_file_bytes(tmp.path()), OSError, "[Errno 21] Is a directory: '" + tmp.path().string() + "'");
}

// ---------------------------------------------------------------------------
// FileReader

class CsvFileReader : public TempDirTest {
protected:
    Records read_file(const std::filesystem::path& path, std::size_t chunk, std::string_view encoding = "utf-8",
                      ReaderOptions options = {}) {
        FileReader reader(path, encoding, options, chunk);
        Records out;
        // Fields are copied out before the next call, which may reuse the memory behind the views.
        std::vector<std::string_view> fields;
        while (reader.next(fields)) out.emplace_back(fields.begin(), fields.end());
        return out;
    }
};

TEST_F(CsvFileReader, GivesTheSameRecordsWhateverTheChunkSize) {
    // Records and line ends that straddle chunk boundaries at every offset:
    // quoted line breaks, doubled quotes, CRLF, lone CR, blank lines, and
    // multi-byte characters.
    const std::string text =
        "h1,h2,h3\r\n\"a\nb\",\"say \"\"x\"\"\",\xC3\xA9t\xC3\xA9\r\n\r\n1,2,3\r4,,\"\"\n"
        "\xE2\x82\xAC,\"\xF0\x9F\x98\x80\",end";
    const auto path = tmp.write("chunks.csv", text);
    const Records expected = read_all(text);
    // Header, quoted record, blank line, the record ended by a lone CR, the one ended by LF, and
    // the last without a line end.
    ASSERT_EQ(expected.size(), 6u);
    // The text is 63 bytes long, so the larger sizes read it in one piece and the smaller ones cut
    // it.
    for (std::size_t chunk = 16; chunk <= 80; ++chunk) {
        EXPECT_EQ(read_file(path, chunk), expected) << "chunk " << chunk;
    }
}

TEST_F(CsvFileReader, QuotedFieldOpenAtAChunkEndIsAnErrorOnlyAtTheEndOfTheFile) {
    // With the end of the text inside quotes made an error, a quoted field
    // that a chunk boundary cuts is still read whole; one left open by the
    // file itself is still the error.
    const ReaderOptions strict{.eof_in_quotes_is_error = true};
    const std::string text = "h1,h2\n\"a long quoted field,\nwith \"\"quotes\"\" and a line break\",x\nlast,row\n";
    const auto path = tmp.write("quoted.csv", text);
    const Records expected = read_all(text, strict);
    ASSERT_EQ(expected.size(), 3u);
    const auto open_path = tmp.write("open.csv", "h1,h2\n\"never closed, " + std::string(40, 'x') + "\n");
    for (std::size_t chunk : {16u, 17u, 23u, 31u, 64u, 1024u}) {
        EXPECT_EQ(read_file(path, chunk, "utf-8", strict), expected) << "chunk " << chunk;
        EXPECT_ERROR(read_file(open_path, chunk, "utf-8", strict), ValueError, "unexpected end of data");
    }
}

TEST_F(CsvFileReader, ReadsToTheEndOfAFileThatGrewAfterOpening) {
    const auto path = tmp.write("growing.csv", "a,b\n1,2\n");
    FileReader reader(path, "utf-8", {}, 64);
    // Eight bytes at opening: the size is a record of that moment and must not limit the reading
    // below.
    ASSERT_EQ(reader.file_size(), 8u);
    std::string more;
    for (int i = 0; i < 40; ++i) more += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << more;
    }
    std::vector<std::string_view> fields;
    std::size_t records = 0;
    std::string last;
    while (reader.next(fields)) {
        ++records;
        last = std::string(fields.at(1));
    }
    EXPECT_EQ(records, 42u);
    EXPECT_EQ(last, "row 39");
}

TEST_F(CsvFileReader, CountsLinesAcrossChunks) {
    // The 40 characters span more than two chunks of 16, so the reader must hold a record longer
    // than a chunk.
    const auto path = tmp.write("lines.csv", "a\n\"b\nc\"\n\n" + std::string(40, 'x') + "\nlast\n");
    FileReader reader(path, "utf-8", {}, 16);
    std::vector<std::string_view> fields;
    std::vector<std::size_t> lines;
    while (reader.next(fields)) lines.push_back(reader.record_line());
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 4, 5, 6}));
    EXPECT_EQ(reader.position(), reader.file_size());
}

TEST_F(CsvFileReader, DropsTheByteOrderMarkAndDecodesOtherEncodings) {
    EXPECT_EQ(read_file(tmp.write("bom.csv", "\xEF\xBB\xBFts,c\n1,2\n"), 16), (Records{{"ts", "c"}, {"1", "2"}}));
    EXPECT_EQ(read_file(tmp.write("latin.csv", "n\xE9,c\n"), 16, "latin-1"), (Records{{"n\xC3\xA9", "c"}}));
    EXPECT_EQ(read_file(tmp.write("semi.csv", "a;b\n"), 16, "utf-8", {.delimiter = ';'}), (Records{{"a", "b"}}));
}

TEST_F(CsvFileReader, ReportsBadUtf8AtItsFileOffset) {
    // Five bytes of header line and 30 of filler put the bad byte at 35, past the first two chunks
    // of 16, so the position must count from the start of the file and not of the chunk.
    const auto path = tmp.write("bad.csv", "ts,c\n" + std::string(30, 'x') + "\xC3(\n");
    EXPECT_ERROR(read_file(path, 16), ValueError,
                 "'utf-8' codec can't decode byte 0xc3 in position 35: invalid continuation byte");
    // A sequence cut at the very end of the file.
    EXPECT_ERROR(read_file(tmp.write("cut.csv", "ts,c\n\xE2\x82"), 16), ValueError,
                 "'utf-8' codec can't decode byte 0xe2 in position 5: unexpected end of data");
}

// Long ASCII runs before a character of several bytes (read through) or a
// bad byte (reported at its offset), at every place around the 64-byte
// blocks the check passes at once, in small chunks and large.
TEST_F(CsvFileReader, ChecksUtf8AfterLongAsciiRunsAtEveryOffset) {
    // The header line adds 5 bytes, so a run of 59 starts the character at offset 64, right on a
    // block boundary, and 58 starts it at 63, across one. The runs near 123 and 187 do the same at
    // 128 and 192.
    for (const std::size_t run : {0, 1, 58, 59, 60, 63, 64, 65, 122, 123, 124, 127, 128, 129, 186, 187, 191, 192}) {
        const std::string ascii = "ts,c\n" + std::string(run, 'x');
        const auto good = tmp.write("good.csv", ascii + "\xE2\x82\xAC,1\n" + std::string(run, 'y') + "\n");
        const auto bad = tmp.write("bad.csv", ascii + "\xE2(\n" + std::string(run, 'y') + "\n");
        for (const std::size_t chunk : {std::size_t{16}, std::size_t{100}, FileReader::kDefaultChunk}) {
            const Records records = read_file(good, chunk);
            // With a run of 0 the last line is blank, which still counts as a record.
            ASSERT_EQ(records.size(), 3u) << run << " " << chunk;
            EXPECT_EQ(records[1][0], std::string(run, 'x') + "\xE2\x82\xAC") << run << " " << chunk;
            EXPECT_ERROR(read_file(bad, chunk), ValueError,
                         "'utf-8' codec can't decode byte 0xe2 in position " + std::to_string(5 + run) +
                             ": invalid continuation byte");
        }
    }
}

TEST_F(CsvFileReader, FailsToOpenWhatIsNotThere) {
    EXPECT_THROW(FileReader(tmp / "missing.csv", "utf-8"), FileNotFoundError);
    EXPECT_THROW(FileReader(tmp / "missing.csv", "latin-1"), FileNotFoundError);
    // The file exists here, so the refusal is due to the encoding name; the line after does the
    // same for the delimiter.
    EXPECT_THROW(FileReader(tmp.write("x.csv", "a"), "no-such-codec"), ValueError);
    EXPECT_THROW(FileReader(tmp.write("y.csv", "a"), "utf-8", {.delimiter = '\n'}), ValueError);
}

TEST(Utf8ValidPrefix, StopsAtTheFirstFault) {
    EXPECT_EQ(utf8_valid_prefix("abc"), 3u);
    // Two letters, one two-byte character and z make 5 valid bytes before FF.
    EXPECT_EQ(utf8_valid_prefix("ab\xC3\xA9z\xFF"), 5u);
    EXPECT_EQ(utf8_valid_prefix("ab\xC3"), 2u);
}

}  // namespace
}  // namespace norvik::core::csv
