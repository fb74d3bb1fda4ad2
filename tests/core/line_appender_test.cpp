/*
 * Tests appending lines to real files in a temporary directory, with fake file operations that
 * count calls or make a write fail. One open file serves many appends, yet each record must reach
 * the file the path names at that moment. An unfinished last line is ended first, and a failed
 * append closes the file so that the next one starts afresh.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/files.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/fake_file_ops.hpp"
#include "support/temp_dir.hpp"

namespace norvik::core {
namespace {

namespace fs = std::filesystem;
using norvik::testing::FakeFileOps;
using norvik::testing::TempDir;
using norvik::testing::TempDirTest;
using ::testing::HasSubstr;

using LineAppenderTest = TempDirTest;

TEST_F(LineAppenderTest, KeepsOneFileOpenAcrossAppends) {
    FakeFileOps counting;
    ScopedFileOps scope(counting);
    // Created after the fake is installed, so that its open is counted. One write per append means
    // that the record and its newline go out together.
    LineAppender file(tmp / "trades.jsonl");
    for (const char* line : {"{\"a\": 1}", "{\"b\": 2}", "{\"c\": 3}"}) file.append(line);
    EXPECT_EQ(TempDir::read(tmp / "trades.jsonl"), "{\"a\": 1}\n{\"b\": 2}\n{\"c\": 3}\n");
    EXPECT_EQ(counting.opens, 1);
    EXPECT_EQ(counting.writes, 3);
    EXPECT_EQ(counting.closes, 0);
}

TEST_F(LineAppenderTest, APathThatNoLongerNamesTheOpenFileGetsAFreshFile) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& path, const fs::path& aside);
        std::string at_path_after;  // before "second\n" is appended
        std::string aside_after;    // "" when nothing is there
    };
    const std::vector<Case> cases = {
        {"moved away", [](const fs::path& path, const fs::path& aside) { fs::rename(path, aside); }, "",
         "first\n"},
        {"deleted", [](const fs::path& path, const fs::path&) { fs::remove(path); }, "", ""},
        {"replaced",
         [](const fs::path& path, const fs::path& aside) {
             // The temporary stream closes at the end of this statement, so its text is in the
             // file before the rename.
             std::ofstream(aside) << "other\n";
             fs::rename(aside, path);
         },
         "other\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = tmp / "prices.jsonl";
        const fs::path aside = tmp / "prices.1.jsonl";
        fs::remove(path);
        fs::remove(aside);
        LineAppender file(path);
        file.append("first");
        c.change(path, aside);
        // The file opened for the first record may no longer be the one at the path. Writing on
        // without checking would, after the move, put this record in the file set aside.
        file.append("second");
        EXPECT_EQ(TempDir::read(path), c.at_path_after + "second\n");
        EXPECT_EQ(fs::exists(aside) ? TempDir::read(aside) : "", c.aside_after);
    }
}

TEST_F(LineAppenderTest, ATornLineLeftByAnotherWriterIsClosedBeforeTheRecord) {
    const fs::path path = tmp / "m.csv";
    LineAppender file(path, "\r\n");
    file.append("h1,h2");
    std::ofstream(path, std::ios::app) << "3333,";  // another writer, cut short
    // The torn 3333, has no line end, so CRLF goes in before this record; without it the two would
    // merge into 3333,5,6.
    file.append("5,6");
    EXPECT_EQ(TempDir::read(path), "h1,h2\r\n3333,\r\n5,6\r\n");
}

TEST_F(LineAppenderTest, AFailedAppendIsAnOsErrorAndTheNextOneOpensThePathAgain) {
    const fs::path path = tmp / "system.jsonl";
    LineAppender file(path);
    file.append("first");
    // Installed after the first append, so opens counts just the reopening for the third. One
    // write fails and later ones work, as the last append succeeds with the fake still in place.
    FakeFileOps failing(FakeFileOps::Op::write, ENOSPC);
    ScopedFileOps scope(failing);
    try {
        file.append("lost");
        FAIL() << "no error";
    } catch (const OSError& e) {
        EXPECT_THAT(e.what(), HasSubstr(path.string()));
        EXPECT_THAT(e.what(), HasSubstr(std::system_category().message(ENOSPC)));
    }
    EXPECT_EQ(failing.closes, 1);
    file.append("third");
    EXPECT_EQ(failing.opens, 1);
    EXPECT_EQ(TempDir::read(path), "first\nthird\n");
}

}  // namespace
}  // namespace norvik::core
