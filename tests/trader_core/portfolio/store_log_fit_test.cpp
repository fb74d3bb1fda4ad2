// A killed run's log is taken in where it fits the file at the name, and
// only there. The lock file records, by content, the file each log
// generation was written on, so:
// - a killed run's folder copied whole (cp -a, cp -r, tar, mv to another
//   file system, a renamed file copied back), with or without its lock
//   file, opens with every fill;
// - a file that is not the one the log was written on, in a page SQLite
//   would read from the file, never takes it: an older backup copied over
//   the store in place, one that got the dead file's inode, a renamed store
//   used under its new name and moved back: each is refused, the file and
//   the log left as they were (a backup older only by pages the log holds
//   gives the run's very book and opens);
// - where the lock file holds no record at all (deleted, cut to its text
//   lines, from before the records, its records dropped when one could not
//   be written for a full disk), the open checks the file with the log
//   taken in (SQLite's integrity_check, folding nothing in): the very file
//   opens with every fill, an older backup put in its place is refused;
// - beside a program that kept the store open across the kill, the file is
//   judged as SQLite reads it by that program's shared index: the very
//   folder opens with every fill, a backup put back is refused, and each
//   way out its line names, followed, opens a sound book;
// - files that keep changing under every judgement (another program
//   writing the store all the while) are refused as such, and open once
//   that program has closed the store;
// - a log the records hold nothing of (another program started it) is
//   refused until the lock file is moved aside;
// - a store that fails SQLite's quick_check is refused at its open;
// - every refusal leaves the file, the log and the lock file as they were
//   (a damaged store's refusal leaves an empty log and its shared memory
//   too, and puts back the lock file's text a program's claim wrote).
// Every run is a real process (store_peer) killed with -9, on real files;
// copies are made by the tools users make them with.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "store_files.hpp"
#include "store_peer_process.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

namespace fs = std::filesystem;

// Runs a shell command line, as a user types it; its exit status.
int shell(const std::string& line) {
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

ino_t inode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_ino;
}

// The store "p.db" in `dir`: an earlier run's book of 30 fills, whole in
// the file (that run closed).
void earlier_run(const fs::path& dir) { record_fills(*open_store(dir / "p.db"), "A", 30); }

// A revaluation of the store `file` (an equity point stored): it changes
// pages that fills never write.
void revalue(const fs::path& file) {
    const core::DateTime t = core::DateTime::naive(2025, 1, 6, 11, 0).with_offset(std::chrono::hours(5));
    open_store(file)->revalue_and_snapshot(t, PriceMap{{"A", 10.25}});
}

// A run of the peer program on `dir`/p.db: `during` is done once it opened
// the store, then it records `fills` fills and is killed with -9, its log
// left at the name.
void killed_run(const fs::path& dir, int fills, const std::function<void()>& during = [] {}) {
    Peer writer({"fill", (dir / "p.db").string()});
    ASSERT_EQ(writer.line(), "open");
    during();
    writer.say("fill A " + std::to_string(fills));
    const std::string filled = writer.line();
    writer.kill9();
    ASSERT_TRUE(filled.starts_with("filled ")) << filled;
    ASSERT_GT(fs::file_size(dir / "p.db-wal"), 0u);
}

std::string trades(int n) { return std::to_string(n) + " trades"; }

// The ways a killed run's folder "run" (p.db, its log, shared memory and
// lock file) is copied whole into `to`; false when the way cannot be taken
// here (no other file system to move to).
struct FolderCopy {
    const char* name;
    bool (*copy)(const fs::path& run, const fs::path& to);
};
const std::vector<FolderCopy>& folder_copies() {
    static const std::vector<FolderCopy> ways = {
        {"cp -a", [](const fs::path& run, const fs::path& to) { return shell("cp -a " + quoted(run) + " " + quoted(to)) == 0; }},
        {"cp -r", [](const fs::path& run, const fs::path& to) { return shell("cp -r " + quoted(run) + " " + quoted(to)) == 0; }},
        {"tar into another folder",
         [](const fs::path& run, const fs::path& to) {
             fs::create_directories(to);
             return shell("tar -C " + quoted(run) + " -cf - . | tar -C " + quoted(to) + " -xf -") == 0;
         }},
        // mv across file systems copies and deletes: the folder is moved to
        // /dev/shm (tmpfs) and back, a copy each way.
        {"mv to another file system and back",
         [](const fs::path& run, const fs::path& to) {
             struct stat here {}, there {};
             if (::stat("/dev/shm", &there) != 0 || ::stat(run.c_str(), &here) != 0 || here.st_dev == there.st_dev) {
                 return false;
             }
             const fs::path staged = to.string() + ".staged";
             const fs::path away = fs::path("/dev/shm") / ("norvik-log-fit-" + std::to_string(::getpid()));
             fs::remove_all(away);
             const bool moved = shell("cp -a " + quoted(run) + " " + quoted(staged)) == 0 &&
                                shell("mv " + quoted(staged) + " " + quoted(away)) == 0 &&
                                shell("mv " + quoted(away) + " " + quoted(to)) == 0;
             fs::remove_all(away);
             return moved;
         }},
    };
    return ways;
}

// A killed run's folder copied whole, in each way, opens with every fill,
// its lock file kept or left behind; so does the run's file, renamed while
// held, copied back to the name with cp (a new file beside the log). At 300
// fills the log is the run's first; at 2,100 checkpoints have restarted it.
TEST(StoreLogFitTest, AKilledRunsFolderCopiedWholeOpensWithEveryFill) {
    for (const int fills : {300, 2100}) {
        SCOPED_TRACE(std::to_string(fills) + " fills");
        testing::TempDir tmp;
        const fs::path run = tmp / "run";
        fs::create_directories(run);
        earlier_run(run);
        ASSERT_NO_FATAL_FAILURE(killed_run(run, fills));
        for (const FolderCopy& way : folder_copies()) {
            for (const bool with_lock : {true, false}) {
                SCOPED_TRACE(std::string(way.name) + (with_lock ? ", with its lock file" : ", without its lock file"));
                const fs::path to = tmp / (std::string("copy-") + (with_lock ? "l-" : "n-") +
                                           std::to_string(&way - folder_copies().data()));
                if (!way.copy(run, to)) {
                    std::cout << "[  NOTE    ] " << way.name << ": not taken here (no other file system)\n";
                    continue;
                }
                if (!with_lock) fs::remove(to / "p.db.lock");
                EXPECT_EQ(open_outcome(to / "p.db"), trades(30 + fills));
            }
        }

        testing::TempDir moved;
        earlier_run(moved.path());
        ASSERT_NO_FATAL_FAILURE(killed_run(moved.path(), fills, [&] { fs::rename(moved / "p.db", moved / "q.db"); }));
        ASSERT_EQ(shell("cp " + quoted(moved / "q.db") + " " + quoted(moved / "p.db")), 0);
        SCOPED_TRACE("the renamed file copied back with cp");
        EXPECT_EQ(open_outcome(moved / "p.db"), trades(30 + fills));
    }
}

// A run killed while another process checkpoints its store every 0.5 s
// (python3's sqlite3, SQLite's own VFS; in RESTART and TRUNCATE modes it
// restarts or empties the log under the run, whose next fill starts a new
// generation): the folder copied whole, and the store in place, open with
// every fill.
TEST(StoreLogFitTest, ARunKilledBesideACheckpointingProcessLeavesAFolderThatOpensWithEveryFill) {
    for (const char* mode : {"PASSIVE", "RESTART", "TRUNCATE"}) {
        SCOPED_TRACE(mode);
        testing::TempDir tmp;
        const fs::path run = tmp / "run";
        fs::create_directories(run);
        earlier_run(run);
        PipedProcess checkpointer({"/usr/bin/python3", NORVIK_CHECKPOINTER_SCRIPT, (run / "p.db").string(), mode, "5",
                                   "forever"});
        Peer writer({"fill", (run / "p.db").string()});
        ASSERT_EQ(writer.line(), "open");
        std::string filled;
        for (int i = 0; i < 6; ++i) {
            writer.say("fill A 400");
            filled = writer.line();
            // A checkpoint after those fills, and so a restart of the log
            // under the run where the mode makes one.
            const std::string checkpointed = checkpointer.line();
            ASSERT_TRUE(checkpointed.starts_with("ckpt ")) << checkpointed;
        }
        writer.kill9();
        checkpointer.kill9();
        ASSERT_EQ(filled, "filled 2430");
        ASSERT_EQ(shell("cp -a " + quoted(run) + " " + quoted(tmp / "copy")), 0);
        EXPECT_EQ(open_outcome(tmp / "copy/p.db"), trades(2430));
        EXPECT_EQ(open_outcome(run / "p.db"), trades(2430));
    }
}

// `file` is refused by every open (a store, a claim, another process) with
// the another-file line, the file and its log left as they were byte for
// byte.
void expect_refused_unchanged(const fs::path& file) {
    const std::string before = testing::TempDir::read(file);
    const std::string log_before = testing::TempDir::read(file.string() + "-wal");
    ASSERT_NO_FATAL_FAILURE(expect_orphaned(file, another_file_line(file)));
    EXPECT_TRUE(testing::TempDir::read(file) == before) << "the refused opens changed the file";
    EXPECT_TRUE(testing::TempDir::read(file.string() + "-wal") == log_before) << "the refused opens changed the log";
}

// After a kill, a file put at the name that is not the one the log was
// written on is refused with nothing changed: an older backup copied over
// the store in place (cp keeps the inode the lock file names), at 300 and
// 2,100 fills. A copy of the file as the log began fits it where no
// checkpoint came after it (300 fills) and opens with every fill; after
// checkpoints (2,100) it is older than the log and is refused too. A backup
// whose every page that differs from the file the log began on is a page
// the log holds (10 fills older, 300 after) opens with every fill as well:
// SQLite reads none of those pages from the file, so it gives the run's
// very book.
TEST(StoreLogFitTest, ABackupCopiedOverTheStoreAfterAKillOpensOnlyWhereItIsTheFileTheLogWasWrittenOn) {
    struct Case {
        const char* name;
        // "older.db": before an equity point and the last 10 fills;
        // "fills.db": before the last 10 fills; "began.db": as the run began
        const char* backup;
        int fills;
        std::optional<int> opens_with;  // none: refused
    };
    const Case cases[] = {
        {"an older backup, 300 fills after", "older.db", 300, std::nullopt},
        {"an older backup, 2,100 fills after", "older.db", 2100, std::nullopt},
        {"a backup older by pages the log holds, 300 fills after", "fills.db", 300, 340},
        {"a backup older by pages the log holds, 2,100 fills after", "fills.db", 2100, std::nullopt},
        {"the file as the run began, 300 fills after", "began.db", 300, 340},
        {"the file as the run began, 2,100 fills after", "began.db", 2100, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db";
        earlier_run(tmp.path());
        ASSERT_EQ(shell("cp " + quoted(file) + " " + quoted(tmp / "older.db")), 0);
        revalue(file);
        ASSERT_EQ(shell("cp " + quoted(file) + " " + quoted(tmp / "fills.db")), 0);
        record_fills(*open_store(file), "A", 10);
        ASSERT_EQ(shell("cp " + quoted(file) + " " + quoted(tmp / "began.db")), 0);
        const ino_t held = inode_of(file);
        ASSERT_NO_FATAL_FAILURE(killed_run(tmp.path(), c.fills));
        ASSERT_EQ(shell("cp " + quoted(tmp / c.backup) + " " + quoted(file)), 0);
        ASSERT_EQ(inode_of(file), held) << "cp made a new file";
        if (c.opens_with) {
            EXPECT_EQ(open_outcome(file), trades(*c.opens_with));
        } else {
            ASSERT_NO_FATAL_FAILURE(expect_refused_unchanged(file));
        }
    }
}

// A store deleted while a run held it, the run killed: a backup put at the
// name that the file system hands the dead file's inode (the inode the lock
// file names) is refused, unchanged. The test makes new files at the name
// until one gets that inode. (The backup is older by an equity point: by
// a page the log does not hold.)
TEST(StoreLogFitTest, ABackupThatGetsTheDeadFilesInodeIsRefused) {
    constexpr int kTries = 400;
    for (const int fills : {300, 2100}) {
        SCOPED_TRACE(std::to_string(fills) + " fills");
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db";
        earlier_run(tmp.path());
        ASSERT_EQ(shell("cp " + quoted(file) + " " + quoted(tmp / "older.db")), 0);
        revalue(file);
        record_fills(*open_store(file), "A", 10);
        ino_t dead = 0;
        ASSERT_NO_FATAL_FAILURE(killed_run(tmp.path(), fills, [&] {
            dead = inode_of(file);
            fs::remove(file);
        }));
        bool handed = false;
        for (int i = 0; i < kTries && !handed; ++i) {
            ASSERT_EQ(shell("cp " + quoted(tmp / "older.db") + " " + quoted(file)), 0);
            handed = inode_of(file) == dead;
            if (!handed) fs::rename(file, tmp / ("held-" + std::to_string(i)));  // keeps that inode taken
        }
        if (!handed) GTEST_SKIP() << "the file system handed the dead file's inode to none of " << kTries << " new files";
        ASSERT_NO_FATAL_FAILURE(expect_refused_unchanged(file));
    }
}

// A store renamed while a run held it, the run killed (its log at the old
// name), the renamed file opened by its new name and traded on, then moved
// back beside the old log: refused, unchanged, so the new fills stay.
TEST(StoreLogFitTest, ARenamedStoreUsedUnderItsNewNameAndMovedBackIsRefused) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db", renamed = tmp / "q.db";
    earlier_run(tmp.path());
    ASSERT_NO_FATAL_FAILURE(killed_run(tmp.path(), 300, [&] { fs::rename(file, renamed); }));
    record_fills(*open_store(renamed), "B", 10);
    fs::rename(renamed, file);
    ASSERT_NO_FATAL_FAILURE(expect_refused_unchanged(file));
    fs::rename(file, renamed);
    EXPECT_EQ(open_outcome(renamed), trades(40));
}

// A run ended (as by a kill) at its log's first restart, once the new
// generation's record is synced and before the log's new header is written:
// the log still holds the old generation, whose record the new one did not
// overwrite, so the next open takes it in: every fill that returned is there,
// the store sound.
std::atomic<int> records_until_exit{-1};
void exit_at_record() {
    if (--records_until_exit == 0) ::_exit(0);
}

TEST(StoreLogFitTest, ARunEndedBetweenALogRecordAndTheLogsNewHeaderOpensWithEveryFill) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db";
    earlier_run(tmp.path());
    ForkedChild child([&](const ForkedChild::Side& side) {
        records_until_exit = 2;  // the run's first log, then its first restart
        detail::set_log_record_hook(exit_at_record);
        auto store = open_store(file);
        for (int i = 0; i < 40; ++i) {
            record_fills(*store, "A", 100);
            side.say("filled " + std::to_string(store->trade_count()));
        }
        side.say("no restart");
    });
    std::string last;
    for (std::string line = child.line(); !line.empty(); line = child.line()) last = line;
    EXPECT_EQ(child.wait_exit(), 0);
    ASSERT_TRUE(last.starts_with("filled ")) << last;
    ASSERT_GT(fs::file_size(tmp / "p.db-wal"), 0u);
    const int returned = std::stoi(last.substr(7));
    const std::string outcome = open_outcome(file);
    ASSERT_TRUE(outcome.ends_with(" trades")) << outcome;
    const int opened_with = std::stoi(outcome);
    EXPECT_GE(opened_with, returned);
    EXPECT_LE(opened_with, returned + 100);
    expect_figures_agree(file, opened_with);
}

// The lock file's records, as the store's VFS writes them (see
// service_store_log_record.cpp): the text lines, then records at
// 4,096-byte offsets. Whether any record is there.
bool has_records(const fs::path& lock) { return fs::file_size(lock) > 4096; }

// A python3 process (SQLite's own VFS) that empties the log of the store
// `file` with a TRUNCATE checkpoint, tried until no reader's slot holds it
// back, then runs the python lines `then` on its connection `db`, each
// statement its own transaction, and prints "truncated" ("busy" when the
// log could not be emptied).
PipedProcess log_truncated(const fs::path& file, const std::string& then = "") {
    return PipedProcess({"/usr/bin/python3", "-c",
                         "import sqlite3, sys, time\n"
                         "db = sqlite3.connect(sys.argv[1], timeout=5, isolation_level=None)\n"
                         "for _ in range(500):\n"
                         "    busy, _, _ = db.execute('PRAGMA wal_checkpoint(TRUNCATE)').fetchone()\n"
                         "    if not busy: break\n"
                         "    time.sleep(0.002)\n"
                         "if not busy:\n"
                         "    exec(sys.argv[2])\n"
                         "print('busy' if busy else 'truncated', flush=True)\n",
                         file.string(), then});
}

// A run of the peer program on `dir`/p.db whose last log generation's
// record cannot be written (every write past an offset refused, as on a
// full disk), killed after 4 + `more` fills: 3, then a checkpoint by another
// process that empties the log, then the limit, then 1 fill, which starts a
// new generation, then (the limit lifted: space freed) `more` fills in that
// generation. The store is made large enough (an 8 MB table of its own)
// that a record does not fit below the limit while the log's first frames
// do.
void run_whose_record_fails(const fs::path& dir, int more = 0) {
    const fs::path file = dir / "p.db", lock = dir / "p.db.lock";
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE ballast(b BLOB); INSERT INTO ballast VALUES (zeroblob(8 * 1024 * 1024))");
    }
    Peer writer({"fill", file.string()});
    ASSERT_EQ(writer.line(), "open");
    writer.say("fill A 3");
    ASSERT_TRUE(writer.line().starts_with("filled "));
    ASSERT_TRUE(has_records(lock));
    // The next fill starts a new log generation.
    PipedProcess checkpoint = log_truncated(file);
    ASSERT_EQ(checkpoint.line(), "truncated");
    EXPECT_EQ(checkpoint.wait_exit(), 0);
    ASSERT_EQ(fs::file_size(dir / "p.db-wal"), 0u);
    writer.say("limit 28672");
    ASSERT_EQ(writer.line(), "limited");
    writer.say("fill A 1");
    ASSERT_TRUE(writer.line().starts_with("filled "));
    if (more > 0) {
        writer.say("limit 1099511627776");
        ASSERT_EQ(writer.line(), "limited");
        writer.say("fill A " + std::to_string(more));
        ASSERT_TRUE(writer.line().starts_with("filled "));
    }
    writer.kill9();
}

// A record that cannot be written takes the lock file's records away
// instead, its text lines kept: the log's new generation goes out, its fill
// is kept, and after a kill the open, finding no record, checks the file
// with the log taken in and takes the log in, every fill. (Left in place,
// the older records, which do not know the new generation, would refuse the
// run's own file.)
TEST(StoreLogFitTest, ARecordThatCannotBeWrittenLeavesTheStoreAsOneWithoutRecords) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db", lock = tmp / "p.db.lock";
    earlier_run(tmp.path());
    ASSERT_NO_FATAL_FAILURE(run_whose_record_fails(tmp.path()));

    EXPECT_FALSE(has_records(lock));
    const std::string text = testing::TempDir::read(lock);
    EXPECT_TRUE(text.find("\nfile " + std::to_string(inode_of(file)) + "\n") != std::string::npos)
        << "the lock file's inode line is gone";
    EXPECT_EQ(open_outcome(file), trades(34));
}

// The store's three files as they are: the file, its log and its lock file
// (none: missing).
struct StoreFiles {
    std::string file;
    std::string log;
    std::optional<std::string> lock;
};
StoreFiles files_of(const fs::path& file) {
    const fs::path lock = file.string() + ".lock";
    return {testing::TempDir::read(file), testing::TempDir::read(file.string() + "-wal"),
            fs::exists(lock) ? std::optional<std::string>(testing::TempDir::read(lock)) : std::nullopt};
}

// The files are as `before`, byte for byte; a lock file that was missing
// may have been made, empty (a claim makes it for its lock, and a lock file
// is never removed), which holds no more than a missing one.
void expect_files_as(const fs::path& file, const StoreFiles& before) {
    const StoreFiles after = files_of(file);
    EXPECT_TRUE(after.file == before.file) << "the file changed";
    EXPECT_TRUE(after.log == before.log) << "the log changed";
    if (before.lock) {
        EXPECT_TRUE(after.lock == before.lock) << "the lock file changed";
    } else {
        EXPECT_EQ(after.lock.value_or(""), "") << "a lock file that was missing now holds something";
    }
}

// Every open (a store, a claim, another process) refuses `file` with
// `line`, leaving its files as they were.
void expect_refused_as_it_was(const fs::path& file, const std::string& line) {
    const StoreFiles before = files_of(file);
    ASSERT_NO_FATAL_FAILURE(expect_orphaned(file, line));
    expect_files_as(file, before);
}

// The first finding of SQLite's integrity_check of a copy of `file` and its
// log, one line.
std::string integrity_finding_of_copy(const fs::path& file) {
    testing::TempDir copy;
    fs::copy_file(file, copy / "c.db");
    fs::copy_file(file.string() + "-wal", copy / "c.db-wal");
    std::string finding;
    try {
        SQLite::Database db((copy / "c.db").string(), SQLite::OPEN_READONLY);
        finding = db.execAndGet("PRAGMA integrity_check(1)").getString();
    } catch (const SQLite::Exception& failure) {
        finding = failure.what();
    }
    std::replace(finding.begin(), finding.end(), '\n', ' ');
    return finding;
}

// The ways a killed run's lock file comes to hold no record at all, each
// after a kill of a run on `dir`/p.db that adds the fills it returns.
struct NoRecord {
    const char* name;
    int (*run)(const fs::path& dir);
};
const std::vector<NoRecord>& no_records() {
    static const std::vector<NoRecord> ways = {
        {"the lock file deleted",
         [](const fs::path& dir) {
             killed_run(dir, 300);
             fs::remove(dir / "p.db.lock");
             return 300;
         }},
        {"the lock file cut to its text lines",
         [](const fs::path& dir) {
             killed_run(dir, 300);
             const fs::path lock = dir / "p.db.lock";
             const std::string text = testing::TempDir::read(lock);
             fs::resize_file(lock, text.substr(0, text.find('\0')).size());
             return 300;
         }},
        {"a lock file from before the records (the pid and the inode line)",
         [](const fs::path& dir) {
             killed_run(dir, 300);
             std::ofstream(dir / "p.db.lock", std::ios::trunc) << "12345\nfile " << inode_of(dir / "p.db") << "\n";
             return 300;
         }},
        {"its records dropped when one could not be written (a full disk)",
         [](const fs::path& dir) {
             run_whose_record_fails(dir, 300);
             return 304;
         }},
    };
    return ways;
}

// Where the lock file holds no record at all, the log is never taken in
// blind: the very file the killed run held opens with every fill (its check
// with the log passes), and an older backup copied over it in place (cp
// keeps the inode; the way back docs/crashes-and-refusals.md gives) is refused, the file, the log and
// the lock file left as they were, the line giving integrity_check's
// finding. Unchecked, SQLite would apply the log to the backup: a malformed
// store, or one whose quick_check passes with a table and its index from two
// books.
TEST(StoreLogFitTest, ALogBesideALockFileWithNoRecordIsTakenInOnlyWhereTheFileWithItPassesIntegrityCheck) {
    for (const NoRecord& way : no_records()) {
        for (const bool backup : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (backup ? ", an older backup copied in place" : ", the very file"));
            testing::TempDir tmp;
            const fs::path file = tmp / "p.db";
            earlier_run(tmp.path());
            ASSERT_EQ(shell("cp " + quoted(file) + " " + quoted(tmp / "older.db")), 0);
            record_fills(*open_store(file), "A", 2100);
            const int added = way.run(tmp.path());
            if (::testing::Test::HasFatalFailure()) return;
            ASSERT_GT(fs::file_size(tmp / "p.db-wal"), 0u);
            if (!backup) {
                EXPECT_EQ(open_outcome(file), trades(2130 + added));
                continue;
            }
            ASSERT_EQ(shell("cp " + quoted(tmp / "older.db") + " " + quoted(file)), 0);
            const std::string finding = integrity_finding_of_copy(file);
            ASSERT_NE(finding, "ok") << "the backup with the log passes integrity_check: no case";
            ASSERT_NO_FATAL_FAILURE(expect_refused_as_it_was(file, fails_check_line(file, finding)));
        }
    }
}

// A log generation another program started (a script writing the store
// right after its own checkpoint emptied the log), which the lock file's
// records hold nothing of, the run then killed: the very file is refused,
// its files left as they were, with a line that names the way out: the
// lock file moved aside, the next open checks the file with the log and
// opens it with every fill.
TEST(StoreLogFitTest, ALogAnotherProgramStartedIsRefusedUnchangedUntilTheLockFileIsMovedAside) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db", lock = tmp / "p.db.lock";
    earlier_run(tmp.path());
    {
        Peer writer({"fill", file.string()});
        ASSERT_EQ(writer.line(), "open");
        writer.say("fill A 30");
        ASSERT_EQ(writer.line(), "filled 60");
        ASSERT_TRUE(has_records(lock));
        PipedProcess script = log_truncated(file,
                                            "db.execute('CREATE TABLE notes(t TEXT)')\n"
                                            "db.execute(\"INSERT INTO notes VALUES ('checked')\")\n");
        ASSERT_EQ(script.line(), "truncated");
        EXPECT_EQ(script.wait_exit(), 0);
        writer.say("fill A 300");
        ASSERT_EQ(writer.line(), "filled 360");
        writer.kill9();
    }
    ASSERT_GT(fs::file_size(tmp / "p.db-wal"), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_refused_as_it_was(file, unrecorded_log_line(file)));
    fs::rename(lock, tmp / "p.db.lock.aside");
    EXPECT_EQ(open_outcome(file), trades(360));
    expect_figures_agree(file, 360);
}

// The line that refuses a file beside a log whose shared index another
// program keeps in use.
std::string another_file_beside_open_store_line(const fs::path& file) {
    return "portfolio store " + file.string() + " is not the file its log " + file.string() +
           "-wal was written for, and the log is not empty: another program still has the store open (its shared "
           "memory " +
           file.string() +
           "-shm is in use), and beside that program SQLite reads from the file every page that the shared memory "
           "marks as already copied there from the log by a checkpoint; this file does not hold those pages as they "
           "were copied (a backup put back after a crash, a file changed elsewhere, or a copy the store file was "
           "replaced with while a run held it), so SQLite would read a malformed store or a mix of two books. "
           "Nothing was changed. Putting back at " +
           file.string() +
           " the very file the run that wrote the log held, or a copy of it taken after the store's last "
           "checkpoint, recovers every fill, beside that program as without it. Do that before that program "
           "closes: when the last program that has the store open closes it (unless it only reads), SQLite folds "
           "the log into the file at " +
           file.string() +
           "; and move the log away only once no program has the store open. Where that file is gone (a backup was "
           "copied over it, as cp does), close that program first, then put the backup back at " +
           file.string() + " again and start: that close folds the log into the file at " + file.string() +
           ", which then holds neither book";
}

// A program that keeps the store open (store_peer keep: a database browser,
// a script) across a run killed -9: the file copied alone as the run began
// (cp of the file, "backup.db": the file its log is written on), then that
// program's checkpoint copies (most of) the run's first 100 fills into the
// file, its read then keeps the log from restarting while the run adds 100
// more, and the run is killed. Beside that program SQLite keeps its shared
// index and reads the pages the index marks copied from the file: the very
// folder opens with every fill; the backup put at the name, which SQLite's
// recovery alone would read whole with the log, would give the older pages
// of the first fills beside the later ones, and is refused, the file, the
// log, the shared memory and the lock file left as they were. Each way out
// the line names, followed as it says: the very file, kept aside (mv) while
// the backup was put there, moved back before that program closes, opens
// with every fill; where the backup was copied over it (cp, the inode
// kept), that program closed and the backup copied there again opens as
// the backup's sound book.
TEST(StoreLogFitTest, ABackupPutBackWhileAnotherProgramKeepsTheStoreOpenIsRefusedAndEachWayOutItsLineNamesOpens) {
    enum class Way { kVeryFolder, kVeryFileMovedBack, kProgramClosedThenBackupAgain };
    struct Case {
        const char* name;
        Way way;
    };
    const Case cases[] = {
        {"the very folder", Way::kVeryFolder},
        {"the very file kept aside, moved back before that program closes", Way::kVeryFileMovedBack},
        {"the backup copied over the very file, that program closed, the backup put back again",
         Way::kProgramClosedThenBackupAgain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db", backup = tmp / "backup.db", aside = tmp / "very.db";
        earlier_run(tmp.path());
        Peer keeper({"keep", file.string()});
        ASSERT_EQ(keeper.line(), "kept");
        {
            Peer writer({"fill", file.string()});
            ASSERT_EQ(writer.line(), "open");
            ASSERT_EQ(shell("cp " + quoted(file) + " " + quoted(backup)), 0);
            writer.say("fill A 100");
            ASSERT_EQ(writer.line(), "filled 130");
            keeper.say("checkpoint");
            const std::string checkpointed = keeper.line();
            ASSERT_TRUE(checkpointed.starts_with("ckpt 0 ")) << checkpointed;
            keeper.say("begin");
            ASSERT_EQ(keeper.line(), "begun");
            writer.say("fill A 100");
            ASSERT_EQ(writer.line(), "filled 230");
            writer.kill9();
        }
        keeper.say("commit");
        ASSERT_EQ(keeper.line(), "committed");
        if (c.way == Way::kVeryFolder) {
            EXPECT_EQ(open_outcome(file), trades(230));
            expect_figures_agree(file, 230);
            continue;
        }
        if (c.way == Way::kVeryFileMovedBack) {
            ASSERT_EQ(shell("mv " + quoted(file) + " " + quoted(aside)), 0);
        }
        ASSERT_EQ(shell("cp " + quoted(backup) + " " + quoted(file)), 0);
        const StoreFiles before = files_of(file);
        const std::string index_before = testing::TempDir::read(file.string() + "-shm");
        ASSERT_NO_FATAL_FAILURE(expect_orphaned(file, another_file_beside_open_store_line(file)));
        expect_files_as(file, before);
        EXPECT_TRUE(testing::TempDir::read(file.string() + "-shm") == index_before)
            << "the refused opens changed the shared memory";
        if (c.way == Way::kVeryFileMovedBack) {
            ASSERT_EQ(shell("mv " + quoted(aside) + " " + quoted(file)), 0);
            EXPECT_EQ(open_outcome(file), trades(230));
            expect_figures_agree(file, 230);
            continue;
        }
        keeper.close_input();
        ASSERT_EQ(keeper.wait_exit(), 0);
        ASSERT_EQ(shell("cp " + quoted(backup) + " " + quoted(file)), 0);
        EXPECT_EQ(open_outcome(file), trades(30));
        expect_figures_agree(file, 30);
    }
}

// A script writing the store through plain SQLite (store_peer script: its
// log generation, which no lock file records) writes a note under each of
// the start's judgements of the file (the judgement hook: in lockstep, as a
// script writing all the while would at some moment): the start refuses
// with a line that says so, changing nothing, rather than with the last
// judgement's outcome, which files changing under it make no judgement of
// them (its advice could throw the log's fills away). Its way out,
// followed: started again while the script, still open, has stopped
// writing, the start judges the files as they are (a log its lock file
// holds no record of); started again once the script closed the store
// (folding its log into the file), the store opens with the earlier run's
// fills and every note.
std::string kept_changing_line(const fs::path& file) {
    return "portfolio store " + file.string() + " and its log " + file.string() +
           "-wal kept changing while the start judged whether the log was written for this file: another program "
           "checkpointing or writing the store changed them under each of its tries, so the start cannot tell "
           "which file the log was written on (nothing shows that this file is another). Nothing was changed, and "
           "the log still holds its fills: do not move it away. Start again once that program has closed the store "
           "(or has stopped changing it: the start then judges the files as they are)";
}

PipedProcess* script_under_judgement = nullptr;
int notes_written = 0;
void write_a_note() {
    script_under_judgement->say("write");
    if (script_under_judgement->line() == "written") ++notes_written;
}

TEST(StoreLogFitTest, FilesThatKeepChangingUnderTheJudgementAreRefusedAsSuchAndOpenOnceTheyStop) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db", lock = tmp / "p.db.lock";
    earlier_run(tmp.path());
    ASSERT_TRUE(has_records(lock));
    Peer script({"script", file.string()});
    ASSERT_EQ(script.line(), "open");
    ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
    const std::string lock_before = testing::TempDir::read(lock);
    script_under_judgement = &script;
    notes_written = 0;
    detail::set_log_judgement_hook(write_a_note);
    const std::optional<std::string> refusal = orphan_refusal_of([&] { open_store(file); });
    detail::set_log_judgement_hook(nullptr);
    script_under_judgement = nullptr;
    EXPECT_EQ(refusal, kept_changing_line(file));
    EXPECT_GT(notes_written, 1);
    EXPECT_TRUE(testing::TempDir::read(lock) == lock_before) << "the refused open changed the lock file";

    EXPECT_EQ(orphan_refusal_of([&] { open_store(file); }), unrecorded_log_line(file));
    script.close_input();
    ASSERT_EQ(script.wait_exit(), 0);
    EXPECT_EQ(open_outcome(file), trades(30));
    expect_figures_agree(file, 30);
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM notes").getInt(), notes_written);
}

// Overwrites the head of the root page of `table` in the store `file`.
void overwrite_root_page(const fs::path& file, const std::string& table) {
    std::int64_t root = 0;
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT rootpage FROM sqlite_master WHERE name = ?");
        query.bind(1, table);
        ASSERT_TRUE(query.executeStep());
        root = query.getColumn(0).getInt64();
    }
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp((root - 1) * 4096);
    const std::string junk(64, '\x7f');
    out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// A store that fails SQLite's quick_check is refused at its open with one
// line naming it and what to do: a page of a table overwritten (one the
// open and the fills never read among them). (An older backup copied over
// a killed run's store in place where the lock file is of the form from
// before the records is refused before that, by the check of the file with
// the log: ALogBesideALockFileWithNoRecordIsTakenInOnlyWhereTheFileWithItPassesIntegrityCheck.)
TEST(StoreLogFitTest, AStoreThatFailsQuickCheckIsRefusedAtItsOpen) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path& dir);
    };
    const Case cases[] = {
        {"a page of its trades table overwritten", [](const fs::path& dir) { overwrite_root_page(dir / "p.db", "trades"); }},
        // Fills never read or write that table: a store that opened would
        // trade on.
        {"a page of its cash events table overwritten",
         [](const fs::path& dir) { overwrite_root_page(dir / "p.db", "cash_events"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db";
        earlier_run(tmp.path());
        ASSERT_NO_FATAL_FAILURE(c.damage(tmp.path()));
        std::optional<std::string> refused;
        try {
            open_store(file);
        } catch (const DamagedStoreError& e) {
            refused = e.what();
            EXPECT_EQ(e.path(), file.string());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the open failed otherwise: " << e.what();
            continue;
        }
        ASSERT_TRUE(refused) << "a damaged store opened";
        EXPECT_TRUE(refused->starts_with("portfolio store " + file.string() + " is damaged (SQLite's quick_check: "))
            << *refused;
        EXPECT_TRUE(refused->ends_with("), so nothing may trade on it: stop, move it away and put a sound copy of the "
                                       "book at " + file.string() +
                                       " (a backup, or a book saved beside it), or move it away alone to start a new "
                                       "store there"))
            << *refused;
        EXPECT_EQ(refused->find('\n'), std::string::npos) << *refused;
        // Refused again: the open wrote nothing that made it pass.
        EXPECT_THROW(open_store(file), DamagedStoreError);
    }
}

// The files of a store as they are, each none when missing: the file, its
// log, its shared memory and its lock file.
std::vector<std::optional<std::string>> all_files_of(const fs::path& file) {
    std::vector<std::optional<std::string>> contents;
    const std::string base = file.string();
    for (const std::string& name : {base, base + "-wal", base + "-shm", base + ".lock"})
        contents.push_back(fs::exists(name) ? std::optional<std::string>(testing::TempDir::read(name)) : std::nullopt);
    return contents;
}

// A damaged store (a page of a table the fills never touch overwritten while
// its run held it, before its first fill; the run then killed) is refused, by a store's open alone and by one that
// follows a program's claim (as norvik-paper's start opens its store), and
// the file, its log and its lock file are left byte for byte as they were,
// and the shared memory too where the log is empty: a log the killed run
// left empty is not deleted, nor its shared memory, and the claim's pid
// line does not stay in the lock file. (Beside a log of frames, SQLite's
// read rebuilds the shared memory's index of it, which holds no data.)
TEST(StoreLogFitTest, ADamagedStoreIsRefusedLeavingItsFilesByteForByte) {
    struct Case {
        const char* name;
        int fills;  // by the killed run
        bool claim_first;
    };
    const Case cases[] = {
        {"an empty log, the store's open alone", 0, false},
        {"an empty log, a program's claim first", 0, true},
        {"a log of fills, the store's open alone", 300, false},
        {"a log of fills, a program's claim first", 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db";
        earlier_run(tmp.path());
        {
            Peer writer({"fill", file.string()});
            ASSERT_EQ(writer.line(), "open");
            ASSERT_NO_FATAL_FAILURE(overwrite_root_page(file, "cash_events"));
            if (c.fills > 0) {
                writer.say("fill A " + std::to_string(c.fills));
                ASSERT_EQ(writer.line(), "filled " + std::to_string(30 + c.fills));
            }
            writer.kill9();
        }
        ASSERT_TRUE(fs::exists(tmp / "p.db-wal") && fs::exists(tmp / "p.db-shm"));
        ASSERT_EQ(fs::file_size(tmp / "p.db-wal") > 0, c.fills > 0);
        const std::vector<std::optional<std::string>> before = all_files_of(file);
        {
            std::optional<StoreWriterClaim> claim;
            if (c.claim_first) claim.emplace(StoreWriterClaim::acquire(file));
            EXPECT_THROW(open_store(file), DamagedStoreError);
        }
        const std::vector<std::optional<std::string>> after = all_files_of(file);
        const char* const names[] = {"the file", "the log", "the shared memory", "the lock file"};
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i].has_value(), before[i].has_value())
                << names[i] << (before[i] ? " is gone" : " was made");
            // SQLite rebuilds its index of a log that holds frames at the
            // first read after a crash, as any reader of the store does.
            if (i == 2 && c.fills > 0) continue;
            EXPECT_TRUE(!after[i] || !before[i] || *after[i] == *before[i]) << names[i] << " changed";
        }
    }
}

// A store damaged before its run's log began (a page of a table the fills
// never touch overwritten while the run held it, before its first fill),
// the run then killed: the log fits the file by its record, the open's
// quick_check refuses it, and the connection that checked it folds nothing
// of the log into the file at its close: the file, the log and the lock file
// stay as they were, refused alike by a store's open and another process's,
// and the line says to move the file away with its log.
TEST(StoreLogFitTest, ADamagedStoreBesideItsLogIsRefusedWithNothingChanged) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db";
    earlier_run(tmp.path());
    ASSERT_NO_FATAL_FAILURE(killed_run(tmp.path(), 300, [&] { overwrite_root_page(file, "cash_events"); }));
    const StoreFiles before = files_of(file);
    ASSERT_TRUE(before.lock && has_records(tmp / "p.db.lock"));
    std::string refused;
    try {
        open_store(file);
        ADD_FAILURE() << "a damaged store opened";
    } catch (const DamagedStoreError& e) {
        refused = e.what();
    }
    EXPECT_TRUE(refused.starts_with("portfolio store " + file.string() + " is damaged (SQLite's quick_check: "))
        << refused;
    EXPECT_TRUE(refused.ends_with("), so nothing may trade on it: stop, move it away with its log " + file.string() +
                                  "-wal (both as they were: the check folded nothing in) and put a sound copy of the "
                                  "book at " + file.string() +
                                  " (a backup, or a book saved beside it), or move both away to start a new store "
                                  "there"))
        << refused;
    expect_files_as(file, before);
    Peer peer({"fill", file.string()});
    EXPECT_EQ(peer.line(), "failed " + refused);
    EXPECT_EQ(peer.wait_exit(), 1);
    expect_files_as(file, before);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
