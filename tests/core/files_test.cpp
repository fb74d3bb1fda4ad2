/*
 * Exercises the helpers that check a path component, replace a whole file and append a line to
 * one. The file tests work in a temporary folder and put a FileOps object in place through
 * ScopedFileOps, so the system calls of the helpers can be counted, cut short, made to fail or
 * recorded. That object is declared before its scope, because locals are destroyed in reverse
 * order and the scope still refers to it. For saves and appends stopped half way, a forked child
 * writes half of its data, reports through a pipe and is killed. The tests then compare the file's
 * bytes and the folder's listing, where a temp file left behind would show.
 */
#include "norvik/core/files.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/fake_file_ops.hpp"
#include "support/temp_dir.hpp"

namespace norvik::core {
namespace {

using norvik::testing::FakeFileOps;
using norvik::testing::TempDir;
using norvik::testing::TempDirTest;
using ::testing::HasSubstr;

// Names of all entries, dot files included, so a leftover temp file can't hide. Sorted, because
// directory_iterator gives no fixed order and the tests compare whole lists.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// safe_path_component

TEST(SafePathComponent, AcceptsOrdinaryNamesUnchanged) {
    // Three dots are a plain name; just "." and ".." have a meaning to the file system. A leading
    // dot, a lone space and UTF-8 letters pass too.
    for (std::string name : {"bot-1", "user_42", "a", "...", ".hidden", "x.json", "séance", " "}) {
        EXPECT_EQ(safe_path_component(name), name);
    }
}

TEST(SafePathComponent, RefusesEachUnsafeFormWithAValueErrorNamingIt) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The NUL case passes its length, 3, because a string built from the bare literal would end at
    // the "a". Its message shows the byte as \0 and carries no position, unlike the other control
    // characters tested further down.
    const std::vector<Case> cases = {
        {"", "Unsafe path component: ''"},
        {".", "Unsafe path component: '.'"},
        {"..", "Unsafe path component: '..'"},
        {"a/b", "Unsafe path component: 'a/b'"},
        {"/abs", "Unsafe path component: '/abs'"},
        {"a\\b", "Unsafe path component: 'a\\b'"},
        {std::string("a\0b", 3), "Unsafe path component: 'a\\0b'"},
        {"../etc", "Unsafe path component: '../etc'"},
    };
    for (const auto& c : cases) {
        EXPECT_ERROR(safe_path_component(c.text), ValueError, c.message) << c.message;
    }
}

// A bot id with an escape sequence or a line break would become a folder name
// and act on the terminal that shows it: C0, DEL and C1 are refused, named
// by code point and position, and shown escaped.
TEST(SafePathComponent, RefusesControlCharactersNamingTheFirstOnesPosition) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Positions start at 1. In the first C1 case é takes two bytes, so U+009B begins at the third
    // byte but is character 2. That literal is split before "2J" because a hex escape takes in all
    // hex digits that follow, and the 2 would become part of it.
    const std::vector<Case> cases = {
        {"bot\x1b[2J", "Unsafe path component: 'bot\\x1b[2J': control character U+001B at position 4"},
        {"bot\n", "Unsafe path component: 'bot\\x0a': control character U+000A at position 4"},
        {"\tbot", "Unsafe path component: '\\x09bot': control character U+0009 at position 1"},
        {"\x01", "Unsafe path component: '\\x01': control character U+0001 at position 1"},
        {"\x1f", "Unsafe path component: '\\x1f': control character U+001F at position 1"},
        {"bot\x7f", "Unsafe path component: 'bot\\x7f': control character U+007F at position 4"},
        // C1 as UTF-8 (C2 80 .. C2 9F); the position counts characters, not bytes.
        {"é\xc2\x9b" "2J", "Unsafe path component: 'é\\u009b2J': control character U+009B at position 2"},
        {"a\xc2\x80", "Unsafe path component: 'a\\u0080': control character U+0080 at position 2"},
        {"a\xc2\x9f\x1b", "Unsafe path component: 'a\\u009f\\x1b': control character U+009F at position 2"},
        // Other reasons keep their message; the shown text stays escaped.
        {"a/\x1b", "Unsafe path component: 'a/\\x1b'"},
    };
    for (const auto& c : cases) {
        EXPECT_ERROR(safe_path_component(c.text), ValueError, c.message) << c.message;
    }
    // Just outside the control ranges: space, U+00A0 (C2 A0), U+2028, and a
    // lone 0x9B byte (not UTF-8, so no C1 character).
    for (const std::string name : {"a b", "a\xc2\xa0" "b", "a\u2028b", "a\x9b"}) {
        // An accepted name comes back byte for byte, even the one that is not valid UTF-8.
        EXPECT_EQ(safe_path_component(name), name);
    }
}

// ---------------------------------------------------------------------------
// atomic_write_file

using AtomicWriteFile = TempDirTest;

TEST_F(AtomicWriteFile, CreatesTheFileWithExactlyTheContent) {
    auto file = tmp / "state.json";
    atomic_write_file(file, "{\n  \"cash\": 1.0\n}");
    EXPECT_EQ(TempDir::read(file), "{\n  \"cash\": 1.0\n}");
    // The listing holds the target alone, so the temp file was renamed and not copied.
    EXPECT_THAT(folder_entries(tmp.path()), ::testing::ElementsAre("state.json"));
}

TEST_F(AtomicWriteFile, ReplacesAnExistingFileWhole) {
    // Going from 10000 bytes to 5 shows that no tail of the longer content survives. Empty content
    // is a valid save as well and leaves an empty file, not a missing one.
    auto file = tmp.write("state.json", std::string(10000, 'x'));
    atomic_write_file(file, "short");
    EXPECT_EQ(TempDir::read(file), "short");
    atomic_write_file(file, "");
    EXPECT_EQ(TempDir::read(file), "");
    EXPECT_THAT(folder_entries(tmp.path()), ::testing::ElementsAre("state.json"));
}

TEST_F(AtomicWriteFile, NewFileGetsPermissionsFromTheUmask) {
    // The umask belongs to the whole process, so it is fixed for this one call and put back before
    // the assertions, which may leave the test early. With 022 the usual 0666 becomes 0644; a file
    // made with mode 0600, as mkstemp does, would fail here.
    mode_t old = ::umask(022);
    atomic_write_file(tmp / "a.json", "{}");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicWriteFile, DurableOptionSyncsTheFileAndTheFolder) {
    FakeFileOps counting;
    ScopedFileOps scope(counting);
    atomic_write_file(tmp / "a.json", "{}", {.durable = true});
    // One sync is for the file's data and one for the folder, whose entry changes with the rename
    // and would otherwise not be sure to survive a power loss.
    EXPECT_EQ(counting.fsyncs, 2);
    EXPECT_EQ(TempDir::read(tmp / "a.json"), "{}");
}

TEST_F(AtomicWriteFile, WithoutDurableNothingIsSynced) {
    FakeFileOps counting;
    ScopedFileOps scope(counting);
    atomic_write_file(tmp / "a.json", "{}");
    EXPECT_EQ(counting.fsyncs, 0);
}

TEST_F(AtomicWriteFile, ShortWritesAreContinuedUntilTheContentIsWhole) {
    FakeFileOps counting;
    // At most 7 bytes go out per call, so 100 bytes take at least 15 writes, each going on where
    // the last one stopped.
    counting.cap_writes(7);
    ScopedFileOps scope(counting);
    std::string content(100, 'a');
    atomic_write_file(tmp / "a.json", content);
    EXPECT_EQ(TempDir::read(tmp / "a.json"), content);
    EXPECT_GT(counting.writes, 1);
}

TEST_F(AtomicWriteFile, MissingFolderIsAnOsErrorNamingThePath) {
    auto file = tmp / "no" / "such" / "a.json";
    try {
        atomic_write_file(file, "{}");
        FAIL() << "no error";
    } catch (const OSError& e) {
        // The message names the path the caller passed and adds the system's text for ENOENT.
        EXPECT_THAT(e.what(), HasSubstr(file.string()));
        EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
    }
}

TEST_F(AtomicWriteFile, CreateParentsMakesTheMissingFolders) {
    // Two levels are missing here, "bot" and "sessions" below it, so making the last folder alone
    // would not do.
    auto file = tmp / "bot" / "sessions" / "a.json";
    atomic_write_file(file, "{}", {.create_parents = true});
    EXPECT_EQ(TempDir::read(file), "{}");
}

TEST_F(AtomicWriteFile, EachFailingStepLeavesTheOldFileAndNoTempFile) {
    struct Case {
        const char* name;
        FakeFileOps::Op op;
        int error;
        bool durable;
    };
    // Each row makes one system call fail with the given errno. The fsync row asks for a durable
    // save, since without that option no sync happens and nothing would fail.
    const std::vector<Case> cases = {
        {"write", FakeFileOps::Op::write, ENOSPC, false},
        {"fsync", FakeFileOps::Op::fsync, EIO, true},
        {"close", FakeFileOps::Op::close, EIO, false},
        {"rename", FakeFileOps::Op::rename, EACCES, false},
        {"open", FakeFileOps::Op::open, EACCES, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old file is written before the failing ops are put in place, so the injected error
        // hits the save and not the setup.
        auto file = tmp.write("state.json", "old");
        FakeFileOps failing(c.op, c.error);
        ScopedFileOps scope(failing);
        try {
            atomic_write_file(file, "new content", {.durable = c.durable});
            ADD_FAILURE() << "no error";
        } catch (const OSError& e) {
            // The quoted path is the target's. A message naming the temp file would mean little to
            // the caller, as that file is gone by then.
            EXPECT_THAT(e.what(), HasSubstr("'" + file.string() + "'"));
            EXPECT_THAT(e.what(), HasSubstr(std::system_category().message(c.error)));
        }
        // All five steps come before the rename has taken effect, so the target still holds its
        // old bytes and the temp file has been removed.
        EXPECT_EQ(TempDir::read(file), "old");
        EXPECT_THAT(folder_entries(tmp.path()), ::testing::ElementsAre("state.json"));
    }
}

TEST_F(AtomicWriteFile, FailingFolderSyncAfterTheRenameIsStillReported) {
    auto file = tmp.write("state.json", "old");
    // The first fsync is the file's and succeeds; the second is the folder's and comes after the
    // rename. The caller therefore gets an error although the new content is already in place: an
    // OSError from a durable save does not prove that the old file is still there.
    FakeFileOps failing(FakeFileOps::Op::fsync, EIO, /*nth=*/2);
    ScopedFileOps scope(failing);
    EXPECT_THROW(atomic_write_file(file, "new", {.durable = true}), OSError);
    EXPECT_EQ(TempDir::read(file), "new");
    EXPECT_THAT(folder_entries(tmp.path()), ::testing::ElementsAre("state.json"));
}

TEST_F(AtomicWriteFile, ScopedOpsAreRestoredAfterTheScope) {
    {
        // The inner block ends the scope before the second save, which must then run on the ops
        // that were in place earlier.
        FakeFileOps failing(FakeFileOps::Op::write, ENOSPC);
        ScopedFileOps scope(failing);
        EXPECT_THROW(atomic_write_file(tmp / "a", "x"), OSError);
    }
    atomic_write_file(tmp / "a", "x");
    EXPECT_EQ(TempDir::read(tmp / "a"), "x");
}

// ---------------------------------------------------------------------------
// append_line

using AppendLine = TempDirTest;

TEST_F(AppendLine, CreatesTheFileAndAppendsLinesInOrder) {
    auto file = tmp / "sessions.jsonl";
    // Without a third argument the line ends in a single line feed.
    append_line(file, "{\"a\": 1}");
    append_line(file, "{\"b\": 2}");
    EXPECT_EQ(TempDir::read(file), "{\"a\": 1}\n{\"b\": 2}\n");
}

TEST_F(AppendLine, KeepsWhatTheFileAlreadyHolds) {
    auto file = tmp.write("m.csv", "h1,h2\r\n");
    append_line(file, "1,2", "\r\n");
    EXPECT_EQ(TempDir::read(file), "h1,h2\r\n1,2\r\n");
}

TEST_F(AppendLine, WritesTheWholeLineInOneWriteCall) {
    FakeFileOps counting;
    ScopedFileOps scope(counting);
    // The 4096 characters and their line feed go out together as 4097 bytes. A second write for
    // the line feed would leave a gap in which another appender could put its own line.
    append_line(tmp / "x.jsonl", std::string(4096, 'z'));
    EXPECT_EQ(counting.writes, 1);
    EXPECT_EQ(TempDir::read(tmp / "x.jsonl"), std::string(4096, 'z') + "\n");
}

TEST_F(AppendLine, AShortWriteIsCompletedByTheLoop) {
    FakeFileOps counting;
    // Eight characters and the line feed make 9 bytes, so a cap of 3 gives exactly three writes.
    counting.cap_writes(3);
    ScopedFileOps scope(counting);
    append_line(tmp / "x.jsonl", "abcdefgh");
    EXPECT_EQ(counting.writes, 3);
    EXPECT_EQ(TempDir::read(tmp / "x.jsonl"), "abcdefgh\n");
}

TEST_F(AppendLine, AnInterruptedWriteIsRetried) {
    FakeFileOps failing(FakeFileOps::Op::write, EINTR);
    ScopedFileOps scope(failing);
    append_line(tmp / "x.jsonl", "line");
    // The count includes the interrupted call: the first write fails with EINTR and stores
    // nothing, the second stores the whole line.
    EXPECT_EQ(failing.writes, 2);
    EXPECT_EQ(TempDir::read(tmp / "x.jsonl"), "line\n");
}

TEST_F(AppendLine, AFailingWriteIsAnOsErrorNamingThePath) {
    auto file = tmp.write("x.jsonl", "first\n");
    FakeFileOps failing(FakeFileOps::Op::write, ENOSPC);
    ScopedFileOps scope(failing);
    try {
        append_line(file, "second");
        FAIL() << "no error";
    } catch (const OSError& e) {
        EXPECT_THAT(e.what(), HasSubstr(file.string()));
        EXPECT_THAT(e.what(), HasSubstr(std::system_category().message(ENOSPC)));
    }
    // The failed write stored nothing, so the earlier line stands alone and no part of "second"
    // follows it.
    EXPECT_EQ(TempDir::read(file), "first\n");
}

TEST_F(AppendLine, MissingFolderIsAnOsError) {
    EXPECT_THROW(append_line(tmp / "none" / "x.jsonl", "a"), OSError);
}

TEST_F(AppendLine, ConcurrentAppendersNeverInterleaveWithinALine) {
    auto file = tmp / "many.jsonl";
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The path is captured by reference and outlives them, as they are joined below.
        threads.emplace_back([t, &file] {
            // The letter tells the length: thread 2 writes lines of 102 times "c". A line can thus
            // be checked from its first character alone.
            std::string line(100 + t, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) append_line(file, line);
        });
    }
    for (auto& th : threads) th.join();
    std::string all = TempDir::read(file);
    std::size_t start = 0;
    int count = 0;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        // This has to stop the test: with npos, end + 1 wraps to 0 and the loop would start again
        // from the beginning for ever.
        ASSERT_NE(end, std::string::npos);
        std::string line = all.substr(start, end - start);
        ASSERT_FALSE(line.empty());
        int t = line[0] - 'a';
        EXPECT_EQ(line, std::string(100 + t, line[0]));
        ++count;
        start = end + 1;
    }
    // 8 threads with 200 lines each give 1600; a smaller count would mean that one append
    // overwrote another.
    EXPECT_EQ(count, kThreads * kLines);
}

// ---------------------------------------------------------------------------
// Killed writers

// Writes the first half of the first write call, tells the parent through
// `ready`, then blocks until killed: a process stopped in the middle of a save
// or an append.
class HalfWriteThenBlockOps : public FileOps {
public:
    // The descriptor is borrowed: it is the write end of the parent's pipe and is not closed here.
    explicit HalfWriteThenBlockOps(int ready_fd) : ready_fd_(ready_fd) {}
    // Never returns, so the code under test gets no further than its first write. The half is
    // rounded down: of 11 bytes, 5 are stored.
    ssize_t write(int fd, const void* data, std::size_t size) override {
        FileOps::write(fd, data, size / 2);
        // Sent after the half is written, so once the parent has read the byte the torn data is in
        // the file. It goes through the global write, since the member function would call itself.
        char byte = 'x';
        (void)::write(ready_fd_, &byte, 1);
        // pause returns when a signal handler has run, hence the loop; SIGKILL ends the process
        // without returning here.
        for (;;) ::pause();
    }

private:
    int ready_fd_;
};

// Runs `body` in a child process with HalfWriteThenBlockOps installed, waits
// until it has written half of its first write, and kills it with SIGKILL.
// Returns the dead child's pid.
pid_t kill_in_the_middle_of(const std::function<void()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Child side. The ops are put in place after the fork, so the parent's own file calls are
        // not affected.
        HalfWriteThenBlockOps ops(fds[1]);
        ScopedFileOps scope(ops);
        // An exception must not leave this block: it would unwind into the child's copy of the
        // test runner, which would go on running tests. _exit also skips the exit handlers and
        // buffered output inherited from the parent.
        try {
            body();
        } catch (...) {
        }
        ::_exit(3);  // only reached when no write happened
    }
    ::close(fds[1]);
    char byte = 0;
    // Blocks until the byte arrives or the last write end is closed. The parent has closed its own
    // end just above; otherwise a child that exits without writing would leave it waiting here
    // instead of reading 0 bytes.
    const ssize_t got = ::read(fds[0], &byte, 1);
    ::close(fds[0]);
    EXPECT_EQ(got, 1) << "the child never wrote";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // waitpid has also reaped the child. Until then it would be a zombie whose pid still counts as
    // existing, and a check for a live writer could be misled.
    EXPECT_TRUE(WIFSIGNALED(status));
    return child;
}

TEST_F(AppendLine, AKilledAppendLeavesItsTornLineAloneAndTheNextRecordWhole) {
    auto file = tmp.write("metrics.csv", "h1,h2\r\n1,2\r\n");
    // "3333,4444" with CR LF is 11 bytes, so the killed child leaves the first 5, "3333,", and no
    // line end.
    kill_in_the_middle_of([&] { append_line(file, "3333,4444", "\r\n"); });
    EXPECT_EQ(TempDir::read(file), "h1,h2\r\n1,2\r\n3333,");

    // The next append sees that the file does not end in a line feed and closes the torn line
    // before its own record; otherwise the two would merge into "3333,5,6".
    append_line(file, "5,6", "\r\n");
    EXPECT_EQ(TempDir::read(file), "h1,h2\r\n1,2\r\n3333,\r\n5,6\r\n");
}

TEST_F(AppendLine, AFileWhoseLastLineHasNoLineFeedGetsOneBeforeTheRecord) {
    struct Case {
        std::string before;
        std::string line_end;
        std::string after;
    };
    // In the third row the file already ends in CR, so just the LF is added and the line ends in
    // CR LF, not CR CR LF. A file that is empty or ends in a line feed gets nothing in front of
    // the record.
    const std::vector<Case> cases = {
        {"{\"a\": 1", "\n", "{\"a\": 1\n{\"b\": 2}\n"},
        {"h1,h2\r\n1,", "\r\n", "h1,h2\r\n1,\r\n{\"b\": 2}\r\n"},
        {"h1,h2\r\n1,2\r", "\r\n", "h1,h2\r\n1,2\r\n{\"b\": 2}\r\n"},
        {"whole\n", "\n", "whole\n{\"b\": 2}\n"},
        {"", "\n", "{\"b\": 2}\n"},
    };
    for (const auto& c : cases) {
        auto file = tmp.write("f.txt", c.before);
        FakeFileOps counting;
        ScopedFileOps scope(counting);
        append_line(file, "{\"b\": 2}", c.line_end);
        EXPECT_EQ(TempDir::read(file), c.after) << c.before;
        EXPECT_EQ(counting.writes, 1) << "the repair and the record go in one write";
    }
}

TEST_F(AtomicWriteFile, TempFilesAreNamedAfterTheTargetAndTheWritersPid) {
    class RecordingOps : public FileOps {
    public:
        // Notes the path and then does the real open, so the save works as usual.
        int open(const char* path, int flags, mode_t mode) override {
            opened.emplace_back(path);
            return FileOps::open(path, flags, mode);
        }
        std::vector<std::filesystem::path> opened;
    } recording;
    {
        ScopedFileOps scope(recording);
        atomic_write_file(tmp / "account.json", "{}");
    }
    // A single open goes through the ops, that of the temp file; the target is replaced by the
    // rename and not opened.
    ASSERT_EQ(recording.opened.size(), 1u);
    const std::string name = recording.opened[0].filename().string();
    const std::string prefix = ".account.json." + std::to_string(::getpid()) + ".";
    EXPECT_THAT(name, ::testing::StartsWith(prefix));
    EXPECT_THAT(name, ::testing::EndsWith(".tmp"));
    // The temp file lies beside its target, because a rename is atomic within one file system and
    // fails across two.
    EXPECT_EQ(recording.opened[0].parent_path(), tmp.path());
}

TEST_F(AtomicWriteFile, ASaveRemovesTheTempFilesOfKilledSavesOfItsTarget) {
    auto target = tmp.write("account.json", "{\"v\": 0}");
    for (int i = 0; i < 3; ++i) {
        // Each child has its own pid, so the three temp files have different names.
        kill_in_the_middle_of([&] { atomic_write_file(target, std::string(64, 'k'), {.durable = true}); });
    }
    std::vector<std::string> left = folder_entries(tmp.path());
    // The target and three temp files. The second and third child did not remove the files of
    // those before them, so a save looks for stale files after its write, not before.
    EXPECT_EQ(left.size(), 4u) << "each killed save left its temp file";

    const std::string own = ".account.json." + std::to_string(::getpid());
    // A temp file with the pid of a running process may belong to a save in another thread, so a
    // recent one must stay. The same pid on a file 61 seconds old no longer protects it.
    auto fresh_live = tmp.write(own + ".aa11.tmp", "in progress");
    auto old_live = tmp.write(own + ".bb22.tmp", "abandoned");
    std::filesystem::last_write_time(old_live, std::filesystem::file_time_type::clock::now() -
                                                   std::chrono::seconds(61));
    auto other_target = tmp.write(".other.json.1.cc33.tmp", "not ours");
    // "12x" is not a number, so this name does not have the form of a temp file of the target,
    // though it begins like one.
    auto look_alike = tmp.write(".account.json.12x.dd44.tmp", "not a temp name");

    atomic_write_file(target, "{\"v\": 1}");

    EXPECT_EQ(TempDir::read(target), "{\"v\": 1}");
    // Missing from this list are the three files of the killed children and the one dated back by
    // 61 seconds. It is sorted like the listing it is compared with.
    std::vector<std::string> expected = {fresh_live.filename().string(), look_alike.filename().string(),
                                         other_target.filename().string(), "account.json"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_entries(tmp.path()), expected);
}

TEST_F(AtomicWriteFile, TheOnceOptionScansAFolderOnlyAtTheProcesssFirstSave) {
    // A temp file of a writer that is gone (pid 0 never names a live process).
    const std::string stale = ".account.json.0.ee55.tmp";
    auto target = tmp.path() / "account.json";
    tmp.write(stale, "left by a killed save");
    atomic_write_file(target, "{\"v\": 1}", {.stale_scan_once = true});
    EXPECT_FALSE(std::filesystem::exists(tmp / stale)) << "the first save into the folder scans it";

    tmp.write(stale, "left again");
    atomic_write_file(target, "{\"v\": 2}", {.stale_scan_once = true});
    EXPECT_TRUE(std::filesystem::exists(tmp / stale)) << "later saves with the option do not";
    // The same folder named another way is the same folder.
    atomic_write_file(tmp.path() / "sub" / ".." / "account.json", "{\"v\": 3}",
                      {.create_parents = true, .stale_scan_once = true});
    // "sub/.." leads back to the same folder, so the path's spelling must not count as a new
    // folder. create_parents is needed there because the system can't resolve "sub/.." unless
    // "sub" exists.
    EXPECT_TRUE(std::filesystem::exists(tmp / stale));
    atomic_write_file(target, "{\"v\": 4}");
    EXPECT_FALSE(std::filesystem::exists(tmp / stale)) << "a save without the option always scans";
    EXPECT_EQ(TempDir::read(target), "{\"v\": 4}");
}

}  // namespace
}  // namespace norvik::core
