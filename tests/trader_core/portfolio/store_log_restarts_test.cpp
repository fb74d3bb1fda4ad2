// A killed run's log is taken in wherever SQLite alone recovers the file
// whole, and the lock file's record of each log generation costs what the
// ending generation changed:
// - a run killed at random moments beside a read-only reader (whose
//   snapshot holds the run's checkpoints back, so that they leave holes in
//   the file that the log holds) opens with every acknowledged fill at
//   every restart;
// - a checkpoint's page write torn before the kill opens with every fill,
//   and so does one cut short at the file's end where the log holds that
//   page (where it does not, the file is refused);
// - a writer killed at random beside programs checkpointing in every mode,
//   a reader and a checker opens at every restart;
// - a store that crosses 1 GiB (SQLite's lock-byte page) within one log
//   generation opens with every fill after a kill (slow);
// - each record made from the previous one and the ending generation's
//   frames is what a pass over the whole file gives, across generations
//   that grow, shrink and cross read bounds, and restarts after a read held
//   while the log outgrew the file are no full passes;
// - a restart on a store smaller than a log generation reads the ending
//   generation's frames only up to the file's page count;
// - a restart's record is a pass over the whole file exactly where the log
//   holds a frame of the ending generation at the file's page count, for
//   generations around the file's page count, beside an older generation's
//   frames, a torn frame and an emptied log, and a writer killed around such
//   a restart opens with every commit.
// Every run is a real process (store_peer) killed with -9, on real files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_log_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_wal_detail.hpp"
#include "store_files.hpp"
#include "store_peer_process.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

namespace fs = std::filesystem;
namespace log_layout = detail::log_layout;

std::string trades(std::int64_t n) { return std::to_string(n) + " trades"; }

// The number after `prefix` in `line`; none when the line is not that.
std::optional<std::int64_t> number_after(const std::string& line, const std::string& prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    return std::stoll(line.substr(prefix.size()));
}

// Takes the writer's "filled <n>" lines into `acknowledged` until `until`
// or until `last` is acknowledged, kills it -9, then takes the lines it
// wrote before the kill: `acknowledged` ends at the last fill it
// acknowledged.
void run_then_kill(Peer& writer, std::chrono::steady_clock::time_point until, std::int64_t last,
                   std::int64_t& acknowledged) {
    const auto take = [&](const std::string& line) {
        const std::optional<std::int64_t> filled = number_after(line, "filled ");
        ASSERT_TRUE(filled) << line;
        acknowledged = *filled;
    };
    while (std::chrono::steady_clock::now() < until && acknowledged < last) {
        ASSERT_NO_FATAL_FAILURE(take(writer.line()));
    }
    writer.kill9();
    for (std::string line = writer.line(); !line.empty(); line = writer.line()) ASSERT_NO_FATAL_FAILURE(take(line));
}

// A writer of the store (fills, sells, revaluations, store_peer trade)
// killed -9 at a random moment 20-400 ms into each run, beside a read-only
// reader holding each read 200 ms, 50 ms apart, then restarted, 100 times:
// every restart
// opens with every fill acknowledged before the kill (one more at most: a
// fill committed whose line did not go out), and so does the store at the
// end, sound.
TEST(StoreLogRestartsTest, AWriterKilledAtRandomBesideAReaderOpensWithEveryAcknowledgedFillAtEveryRestart) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db";
    record_fills(*open_store(file), "A", 30);
    Peer reader({"read", file.string(), "200", "50"});
    ASSERT_EQ(reader.line(), "reading");
    const auto seed = static_cast<std::uint64_t>(std::random_device{}());
    std::cout << "[  NOTE    ] seed " << seed << "\n";
    std::mt19937_64 random(seed);
    std::int64_t acknowledged = 30;
    for (int run = 0; run < 100; ++run) {
        SCOPED_TRACE("restart " + std::to_string(run));
        Peer writer({"trade", file.string(), std::to_string(run)});
        const std::string opened = writer.line();
        const std::optional<std::int64_t> count = number_after(opened, "open ");
        ASSERT_TRUE(count) << opened;
        ASSERT_GE(*count, acknowledged);
        ASSERT_LE(*count, acknowledged + 1);
        acknowledged = *count;
        const auto until =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random));
        ASSERT_NO_FATAL_FAILURE(
            run_then_kill(writer, until, std::numeric_limits<std::int64_t>::max(), acknowledged));
    }
    reader.kill9();
    const std::string outcome = open_outcome(file);
    ASSERT_TRUE(outcome.ends_with(" trades")) << outcome;
    EXPECT_GE(std::stoll(outcome), acknowledged);
    EXPECT_LE(std::stoll(outcome), acknowledged + 1);
}

// The log file `log` as SQLite's recovery reads it, each frame given to
// `each`.
detail::LogWalk walk_log_file(const fs::path& log, const std::function<void(const detail::LogFrame&)>& each = {}) {
    const std::string bytes = testing::TempDir::read(log);
    const detail::LogReader read = [&bytes](unsigned char* into, std::size_t size, std::uint64_t offset) {
        const std::size_t from = std::min<std::size_t>(offset, bytes.size());
        const std::size_t n = std::min(size, bytes.size() - from);
        std::memcpy(into, bytes.data() + from, n);
        std::fill_n(into + n, size - n, 0);
        return true;
    };
    return detail::walk_log(read, [&](const detail::LogFrame& frame) {
        if (each) each(frame);
        return true;
    });
}

// The pages the log `log` holds in frames up to its last commit, and the
// database's size in pages after that commit.
struct Committed {
    std::set<std::uint32_t> pages;
    std::uint32_t size_after = 0;
};
Committed committed_pages(const fs::path& log) {
    Committed committed;
    std::set<std::uint32_t> pending;
    walk_log_file(log, [&](const detail::LogFrame& frame) {
        pending.insert(frame.page);
        if (frame.size_after != 0) {
            committed.pages.merge(pending);
            pending.clear();
            committed.size_after = frame.size_after;
        }
    });
    return committed;
}

// A run killed after 2,100 fills (its log restarted by checkpoints), then a
// page the log holds torn in the file as a power loss tears a checkpoint's
// write of it (its second half garbage): SQLite reads that page from the
// log, and the open takes the log in, every fill, the store sound once
// closed (its checkpoint rewrites the page).
TEST(StoreLogRestartsTest, ACheckpointsPageWriteTornBeforeTheKillOpensWithEveryFill) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db";
    record_fills(*open_store(file), "A", 30);
    Peer writer({"fill", file.string()});
    ASSERT_EQ(writer.line(), "open");
    writer.say("fill A 2100");
    ASSERT_EQ(writer.line(), "filled 2130");
    writer.kill9();
    const std::set<std::uint32_t> held = committed_pages(file.string() + "-wal").pages;
    const std::uint64_t pages = fs::file_size(file) / 4096;
    std::vector<std::uint32_t> in_file;
    for (const std::uint32_t p : held) {
        if (p > 1 && p <= pages) in_file.push_back(p);
    }
    ASSERT_FALSE(in_file.empty()) << "the log holds no page of the file";
    const std::uint32_t torn = in_file[in_file.size() / 2];
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(torn - 1) * 4096 + 2048);
        std::mt19937 random(torn);
        std::string garbage(2048, '\0');
        for (char& c : garbage) c = static_cast<char>(random());
        out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    EXPECT_EQ(open_outcome(file), trades(2130)) << "page " << torn << " torn";
}

// A store that grows past 1 GiB within one log generation, killed: SQLite
// never writes the page holding byte 2^30, so it is in neither the
// generation's record nor its log. The store (30 fills and a ballast table
// of 1 GiB less 8 MB, written by SQLite) takes 10 fills, which start a log
// generation; a second connection of the run adds 16 MB to the ballast in
// that generation; the run is killed with the log not yet in the file, or
// after a checkpoint copied it in (the file past 1 GiB, a hole at the
// lock-byte page). Each opens with every fill.
TEST(StoreLogRestartsTest, AStoreCrossingOneGibWithinOneLogGenerationOpensWithEveryFillAfterAKill) {
    for (const bool checkpointed : {false, true}) {
        SCOPED_TRACE(checkpointed ? "the log checkpointed into the file" : "the log not yet in the file");
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db";
        record_fills(*open_store(file), "A", 30);
        {
            SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
            db.exec("PRAGMA journal_mode=DELETE");
            db.exec("CREATE TABLE ballast (b BLOB)");
            const std::int64_t total =
                (std::int64_t{1} << 30) - (8 << 20) - static_cast<std::int64_t>(fs::file_size(file));
            SQLite::Statement insert(db, "INSERT INTO ballast VALUES (zeroblob(?))");
            for (int half = 0; half < 2; ++half) {
                insert.bind(1, total / 2);
                insert.exec();
                insert.reset();
            }
            db.exec("PRAGMA journal_mode=WAL");
        }
        ASSERT_LT(fs::file_size(file), std::uint64_t{1} << 30);
        Peer writer({"fill", file.string()});
        ASSERT_EQ(writer.line(), "open");
        writer.say("fill A 10");
        ASSERT_EQ(writer.line(), "filled 40");
        writer.say("ballast " + std::to_string(16 << 20));
        ASSERT_EQ(writer.line(), "ballasted");
        if (checkpointed) {
            writer.say("checkpoint");
            ASSERT_EQ(writer.line(), "checkpointed");
            ASSERT_GT(fs::file_size(file), std::uint64_t{1} << 30);
        }
        writer.kill9();
        ASSERT_GT(fs::file_size(file.string() + "-wal"), std::uint64_t{16} << 20);
        EXPECT_EQ(open_outcome(file), trades(40));
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM ballast").getInt(), 3);
    }
}

// The lock file and database file the record hook compares, and what it
// found.
int hook_lock_fd = -1;
int hook_file_fd = -1;
std::atomic<int> records_seen{0};
std::atomic<int> records_apart{0};
std::atomic<int> records_unreadable{0};

// Called once each record is written and synced, before the log's header:
// the file is as the new generation starts.
void compare_with_full_pass() {
    ++records_seen;
    const std::optional<detail::PageDigests> record = detail::newest_log_record(hook_lock_fd);
    if (!record) {
        ++records_unreadable;
        return;
    }
    const std::optional<detail::PageDigests> full = detail::file_page_digests(hook_file_fd, record->page_size);
    if (!full) {
        ++records_unreadable;
        return;
    }
    if (full->digests != record->digests) ++records_apart;
}

// Log generations on a file written through the store's VFS, one
// connection, page size 4,096, auto-vacuum (a commit that frees pages cuts
// the database, and the checkpoint cuts the file), each generation ended by
// a checkpoint: rows of random sizes added (up to a few MB: across 64-page
// read bounds and past the previous record's count), rewritten and deleted
// (the file shrinks). A generation is sometimes ended by a TRUNCATE
// checkpoint (the log emptied: nothing names what it changed) or started by
// a connection of SQLite's own VFS (no record of it): the record after
// each is a pass over the whole file, as it is where the file has no more
// pages than the ending generation has frames. Every record equals the one
// a pass over the whole file gives; every other is made from the previous
// one.
TEST(StoreLogRestartsTest, ARecordMadeFromThePreviousOneIsTheRecordAPassOverTheWholeFileGives) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db";
    { std::ofstream(tmp / "p.db.lock") << "1\n"; }
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000, detail::wal_batching_vfs());
    db.exec("PRAGMA page_size=4096");
    db.exec("PRAGMA auto_vacuum=FULL");
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA wal_autocheckpoint=0");
    db.exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, b BLOB)");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO rows (b) SELECT randomblob(3000) FROM n");
    hook_lock_fd = ::open((tmp / "p.db.lock").c_str(), O_RDONLY | O_CLOEXEC);
    hook_file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hook_lock_fd, 0);
    ASSERT_GE(hook_file_fd, 0);
    detail::set_log_record_hook(compare_with_full_pass);
    const std::uint64_t full_before = detail::log_records_by_full_pass();
    const int seen_before = records_seen.load();

    std::mt19937_64 random(20261217);
    const auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    SQLite::Statement add(db, "INSERT INTO rows (b) VALUES (randomblob(?))");
    SQLite::Statement rewrite(db, "UPDATE rows SET b = randomblob(?) WHERE id IN "
                                  "(SELECT id FROM rows ORDER BY random() LIMIT ?)");
    SQLite::Statement drop(db, "DELETE FROM rows WHERE id IN (SELECT id FROM rows ORDER BY random() LIMIT ?)");
    int expected_full = 0;
    // The generation that ends has no record (another program started it).
    bool unrecorded = false;
    int made = 0;
    for (int generation = 0; generation < 60; ++generation) {
        SCOPED_TRACE("generation " + std::to_string(generation));
        for (int tx = 1 + below(4); tx > 0; --tx) {
            db.exec("BEGIN");
            const int kind = below(10);
            if (kind < 5) {
                for (int n = below(generation % 5 == 0 ? 200 : 40); n >= 0; --n) {
                    add.bind(1, 100 + below(generation % 5 == 0 ? 20'000 : 5'000));
                    add.exec();
                    add.reset();
                }
            } else if (kind < 8) {
                rewrite.bind(1, 100 + below(6'000));
                rewrite.bind(2, 1 + below(30));
                rewrite.exec();
                rewrite.reset();
            } else {
                drop.bind(1, 1 + below(generation % 7 == 3 ? 400 : 40));
                drop.exec();
                drop.reset();
            }
            db.exec("COMMIT");
        }
        const int records_before = records_seen.load();
        const bool truncate = generation % 9 == 4;
        {
            SQLite::Statement checkpoint(db, truncate ? "PRAGMA wal_checkpoint(TRUNCATE)"
                                                      : "PRAGMA wal_checkpoint(PASSIVE)");
            ASSERT_TRUE(checkpoint.executeStep());
            ASSERT_EQ(checkpoint.getColumn(0).getInt(), 0);
        }
        // The next write starts a new generation: its record is made now,
        // unless another program (SQLite's own VFS) makes that write.
        if (generation % 13 == 7) {
            SQLite::Database other(file.string(), SQLite::OPEN_READWRITE, 5000);
            other.exec("INSERT INTO rows (b) VALUES (randomblob(3000))");
            ASSERT_EQ(records_seen.load(), records_before);
            unrecorded = true;
            continue;
        }
        const bool small = fs::file_size(file) / 4096 <= walk_log_file(file.string() + "-wal").frames;
        db.exec("INSERT INTO rows (b) VALUES (randomblob(200))");
        ASSERT_EQ(records_seen.load(), records_before + 1) << "the log did not restart";
        ++made;
        if (truncate || unrecorded || small) ++expected_full;
        unrecorded = false;
    }
    detail::set_log_record_hook(nullptr);
    ::close(hook_lock_fd);
    ::close(hook_file_fd);
    EXPECT_EQ(records_seen.load() - seen_before, made);
    EXPECT_GE(made, 50);
    EXPECT_EQ(records_unreadable.load(), 0);
    EXPECT_EQ(records_apart.load(), 0) << "records that are not what a pass over the whole file gives";
    EXPECT_EQ(detail::log_records_by_full_pass() - full_before, static_cast<std::uint64_t>(expected_full));
    EXPECT_GE(expected_full, 10);
    EXPECT_GE(made - expected_full, 30) << "too few records made from the previous one";
}


// Counts the records the store's VFS makes in this process.
std::atomic<int> records_made{0};
void count_record() { ++records_made; }

// A store of more pages than a log generation has frames (32 MB of its
// own; the store checkpoints every 4,000 log pages), traded on in this process beside a program that holds one read
// open while the log grows past the file's size (SQLite never shrinks the
// log while the store is open), then lets it go: the restart that ends the
// generation the read held open may read the file whole (it has more
// frames than the file has pages), but every later restart's record is the
// previous one updated with its generation's frames, not a full pass.
TEST(StoreLogRestartsTest, RestartsAfterAReadHeldWhileTheLogOutgrewTheFileAreNoFullPasses) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db", log = tmp / "p.db-wal";
    record_fills(*open_store(file), "A", 30);
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE ballast(b BLOB); INSERT INTO ballast VALUES (zeroblob(32 * 1024 * 1024))");
    }
    auto store = open_store(file);
    record_fills(*store, "A", 1);
    Peer reader({"keep", file.string()});
    ASSERT_EQ(reader.line(), "kept");
    reader.say("begin");
    ASSERT_EQ(reader.line(), "begun");
    for (int batch = 0; batch < 40 && fs::file_size(log) <= fs::file_size(file); ++batch) {
        record_fills(*store, "A", 250);
    }
    ASSERT_GT(fs::file_size(log), fs::file_size(file)) << "the log did not outgrow the file";
    reader.say("commit");
    ASSERT_EQ(reader.line(), "committed");

    detail::set_log_record_hook(count_record);
    const int made_before = records_made.load();
    for (int batch = 0; batch < 200 && records_made.load() == made_before; ++batch) record_fills(*store, "A", 25);
    ASSERT_EQ(records_made.load(), made_before + 1) << "the log did not restart after the read";
    ASSERT_LT(fs::file_size(file), fs::file_size(log)) << "the log file shrank: no case";
    const std::uint64_t full_before = detail::log_records_by_full_pass();
    for (int batch = 0; batch < 1000 && records_made.load() < made_before + 4; ++batch) record_fills(*store, "A", 25);
    detail::set_log_record_hook(nullptr);
    ASSERT_GE(records_made.load(), made_before + 4) << "fewer than three later restarts";
    EXPECT_EQ(detail::log_records_by_full_pass() - full_before, 0u)
        << "restarts after the held read read the whole file";
    EXPECT_GT(fs::file_size(log), fs::file_size(file));
}

// What each log restart's record read of the ending generation, beside
// what the store held then: the frames its walk took, the generation's
// frames (the old log, read whole here, before the new header goes out),
// and the file's pages.
struct RestartWalk {
    std::uint64_t walked = 0;
    std::uint64_t generation = 0;
    std::uint64_t pages = 0;
};
int walk_file_fd = -1;
fs::path walk_log_path;
std::uint64_t walked_before = 0;
std::vector<RestartWalk> restart_walks;

// Called once each record is written and synced, before the log's header
// (on the thread that writes the store: restart_walks needs no lock).
void note_restart_walk() {
    RestartWalk walk;
    const std::uint64_t walked = detail::log_record_frames_walked();
    walk.walked = walked - walked_before;
    walked_before = walked;
    if (fs::exists(walk_log_path) && fs::file_size(walk_log_path) > 0) {
        walk.generation = walk_log_file(walk_log_path).frames;
    }
    struct stat file {};
    if (::fstat(walk_file_fd, &file) == 0) walk.pages = static_cast<std::uint64_t>(file.st_size) / 4096;
    restart_walks.push_back(walk);
}

// A store of far fewer pages than a log generation has frames (30 fills;
// the store checkpoints every 4,000 log pages), traded on in this process
// across log restarts: each restart's record is a pass over the whole file
// (it costs no more than the generation's frames), and it walks (reads and
// checksums) no more of the ending generation's frames than the file has
// pages, not the thousands the generation holds.
TEST(StoreLogRestartsTest, ARestartOnAStoreSmallerThanAGenerationWalksNoMoreFramesThanTheFileHasPages) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db";
    auto store = open_store(file);
    record_fills(*store, "A", 30);
    walk_file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(walk_file_fd, 0);
    walk_log_path = file.string() + "-wal";
    walked_before = detail::log_record_frames_walked();
    restart_walks.clear();
    const std::uint64_t full_before = detail::log_records_by_full_pass();
    detail::set_log_record_hook(note_restart_walk);
    for (int batch = 0; batch < 1000 && restart_walks.size() < 4; ++batch) record_fills(*store, "A", 25);
    detail::set_log_record_hook(nullptr);
    ::close(walk_file_fd);
    ASSERT_GE(restart_walks.size(), 4u) << "fewer than four log restarts";
    EXPECT_EQ(detail::log_records_by_full_pass() - full_before, restart_walks.size());
    int cut_short = 0;
    for (std::size_t i = 0; i < restart_walks.size(); ++i) {
        const RestartWalk& walk = restart_walks[i];
        SCOPED_TRACE("restart " + std::to_string(i) + ": " + std::to_string(walk.generation) +
                     " frames in the generation, " + std::to_string(walk.pages) + " pages in the file");
        EXPECT_LE(walk.walked, walk.pages);
        if (walk.generation > 10 * walk.pages) ++cut_short;
    }
    EXPECT_GE(cut_short, 3) << "too few restarts of a generation far larger than the file";
}

// A database written through the store's VFS in log generations of a
// chosen number of frames (page size 4,096, no automatic checkpoint, the
// file's size fixed: a ballast table of its own), each ended by a
// checkpoint of its own connection, so that the next write restarts the log
// and makes the record of the file. Each commit is one counter's update:
// one page, one frame.
class Generations {
public:
    explicit Generations(const fs::path& file) : file_(file), log_(file.string() + "-wal") {
        { std::ofstream(file.string() + ".lock") << "1\n"; }
        db_ = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000,
                                                 detail::wal_batching_vfs());
        db_->exec("PRAGMA page_size=4096");
        db_->exec("PRAGMA journal_mode=WAL");
        db_->exec("PRAGMA wal_autocheckpoint=0");
        db_->exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, v INTEGER)");
        db_->exec("INSERT INTO counter VALUES (1, 0)");
        db_->exec("CREATE TABLE ballast (b BLOB); INSERT INTO ballast VALUES (zeroblob(70 * 4096))");
    }

    const fs::path& log() const { return log_; }
    std::int64_t value() const { return value_; }
    // The database's pages: the file's once a checkpoint copied every frame.
    std::uint64_t pages() { return static_cast<std::uint64_t>(db_->execAndGet("PRAGMA page_count").getInt64()); }
    // The frames of the log's generation, as SQLite's recovery reads them.
    std::uint64_t frames() const { return walk_log_file(log_).frames; }

    // One commit: the counter's page, one frame.
    void commit() {
        db_->exec("UPDATE counter SET v = v + 1 WHERE id = 1");
        ++value_;
    }
    // Commits until the generation has `frames` frames.
    void grow_to(std::uint64_t frames) {
        for (std::uint64_t n = this->frames(); n < frames; ++n) commit();
        ASSERT_EQ(this->frames(), frames) << "a commit wrote other than one frame";
    }
    // A checkpoint that copies every frame into the file (TRUNCATE: and
    // empties the log).
    void checkpoint(bool truncate = false) {
        SQLite::Statement checkpoint(*db_, truncate ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)");
        ASSERT_TRUE(checkpoint.executeStep());
        ASSERT_EQ(checkpoint.getColumn(0).getInt(), 0) << "the checkpoint was busy";
        ASSERT_EQ(checkpoint.getColumn(1).getInt(), checkpoint.getColumn(2).getInt()) << "frames left uncopied";
    }

private:
    fs::path file_, log_;
    std::unique_ptr<SQLite::Database> db_;
    std::int64_t value_ = 0;
};

// The salts of the log's header and of its frame `number` (from 1), and
// that frame's page number.
struct FrameAt {
    detail::Salts header, frame;
    std::uint32_t page = 0;
};
FrameAt frame_at(const fs::path& log, std::uint64_t number) {
    const std::string bytes = testing::TempDir::read(log);
    const auto word = [&](std::uint64_t at) {
        return at + 4 <= bytes.size() ? log_layout::be32(reinterpret_cast<const unsigned char*>(bytes.data()) + at) : 0;
    };
    const std::uint64_t at = log_layout::kHeaderBytes + (number - 1) * (log_layout::kFrameHeaderBytes + 4096);
    return {{word(log_layout::kSaltsAt), word(log_layout::kSaltsAt + 4)},
            {word(at + log_layout::kFrameSaltsAt), word(at + log_layout::kFrameSaltsAt + 4)},
            word(at)};
}

// Writes at frame `number` of the log a frame of the generation's salts
// whose page does not hold (its checksum fails), as a kill leaves a frame
// whose header reached the disk and whose page did not.
void write_torn_frame(const fs::path& log, std::uint64_t number) {
    const FrameAt at = frame_at(log, 1);
    std::string frame(log_layout::kFrameHeaderBytes + 4096, '\x5a');
    const auto put = [&](std::size_t offset, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) frame[offset + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(0, 2);
    put(log_layout::kSizeAfterAt, 0);
    put(log_layout::kFrameSaltsAt, at.header.first);
    put(log_layout::kFrameSaltsAt + 4, at.header.second);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto offset = static_cast<off_t>(log_layout::kHeaderBytes + (number - 1) * frame.size());
    const ssize_t written = ::pwrite(fd, frame.data(), frame.size(), offset);
    ::close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(frame.size()));
}

// What a log restart's record did with the ending generation: the frames its
// walk read and checksummed, whether it was a pass over the whole file, and
// whether it is what such a pass gives.
struct RestartDecision {
    std::uint64_t walked = 0;
    bool full_pass = false;
    bool as_a_pass = false;
};
int decision_lock_fd = -1;
int decision_file_fd = -1;
std::vector<RestartDecision> decisions;

// Called once each record is written and synced, before the log's header.
void note_decision() {
    static std::uint64_t walked_before = 0, full_before = 0;
    RestartDecision decision;
    decision.walked = detail::log_record_frames_walked() - walked_before;
    decision.full_pass = detail::log_records_by_full_pass() != full_before;
    walked_before = detail::log_record_frames_walked();
    full_before = detail::log_records_by_full_pass();
    const std::optional<detail::PageDigests> record = detail::newest_log_record(decision_lock_fd);
    const std::optional<detail::PageDigests> full =
        record ? detail::file_page_digests(decision_file_fd, record->page_size) : std::nullopt;
    decision.as_a_pass = record && full && full->digests == record->digests;
    decisions.push_back(decision);
}

// A restart's record is a pass over the whole file exactly where the ending
// generation has at least as many frames as the file has pages, told by the
// log's frame at the file's page count before any frame is read and
// checksummed; where it has fewer, the record is the previous one updated
// with the generation's frames, all of them walked. Each row is a
// generation of the same database, in order (the log file keeps the longer
// generations' frames past a shorter one's end); every record is what a pass
// over the whole file gives.
TEST(StoreLogRestartsTest, ARestartsPassIsDecidedByTheLogsFrameAtTheFilesPageCount) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db";
    Generations db(file);
    ASSERT_NO_FATAL_FAILURE(db.checkpoint());
    const std::uint64_t pages = db.pages();
    ASSERT_GT(pages, 70u);
    decision_lock_fd = ::open((tmp / "p.db.lock").c_str(), O_RDONLY | O_CLOEXEC);
    decision_file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(decision_lock_fd, 0);
    ASSERT_GE(decision_file_fd, 0);
    decisions.clear();
    detail::set_log_record_hook(note_decision);
    db.commit();  // the first restart, of the generation that made the store
    ASSERT_EQ(decisions.size(), 1u) << "the log did not restart";

    enum class Ending { kWhole, kTornFrameAtThePageCount, kEmptied };
    struct Row {
        const char* generation;
        std::int64_t frames_past_pages;  // the generation's frames less the file's pages
        Ending ending;
        bool older_frame_at_pages;       // the log holds another generation's frame at the file's page count
        std::optional<bool> full_pass;   // none: either is right
        std::optional<std::uint64_t> walked;
    };
    const std::uint64_t p = pages;
    const std::vector<Row> rows = {
        {"one frame fewer than the file has pages", -1, Ending::kWhole, false, false, p - 1},
        {"as many frames as the file has pages", 0, Ending::kWhole, false, true, 0},
        {"one frame more than the file has pages", 1, Ending::kWhole, false, true, 0},
        {"three times as many frames as the file has pages", 2 * static_cast<std::int64_t>(p), Ending::kWhole, false,
         true, 0},
        {"one frame fewer, an older generation's frame at the file's page count", -1, Ending::kWhole, true, false,
         p - 1},
        {"one frame, an older generation's frame at the file's page count", 1 - static_cast<std::int64_t>(p),
         Ending::kWhole, true, false, 1},
        {"one frame fewer, then a torn frame at the file's page count", -1, Ending::kTornFrameAtThePageCount, false,
         std::nullopt, std::nullopt},
        {"as many frames as the file has pages, then the log emptied", 0, Ending::kEmptied, false, true, 0},
        {"one frame fewer after the empty log", -1, Ending::kWhole, false, false, p - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.generation) + " (" + std::to_string(p) + " pages)");
        const std::uint64_t frames = static_cast<std::uint64_t>(static_cast<std::int64_t>(p) + row.frames_past_pages);
        ASSERT_NO_FATAL_FAILURE(db.grow_to(frames));
        ASSERT_EQ(db.pages(), p) << "the file's size moved";
        if (row.ending == Ending::kTornFrameAtThePageCount) {
            ASSERT_NO_FATAL_FAILURE(write_torn_frame(db.log(), p));
        }
        const FrameAt at_pages = frame_at(db.log(), p);
        if (row.older_frame_at_pages) {
            ASSERT_NE(at_pages.page, 0u) << "no frame at the file's page count: no case";
            ASSERT_NE(at_pages.frame, at_pages.header) << "the frame there is the generation's: no case";
        }
        ASSERT_NO_FATAL_FAILURE(db.checkpoint(row.ending == Ending::kEmptied));
        const std::size_t made = decisions.size();
        db.commit();
        ASSERT_EQ(decisions.size(), made + 1) << "the log did not restart";
        const RestartDecision& decision = decisions.back();
        EXPECT_TRUE(decision.as_a_pass) << "the record is not what a pass over the whole file gives";
        EXPECT_LE(decision.walked, p) << "walked more frames than the file has pages";
        if (row.full_pass) {
            EXPECT_EQ(decision.full_pass, *row.full_pass);
        }
        if (row.walked) {
            EXPECT_EQ(decision.walked, *row.walked);
        }
    }
    detail::set_log_record_hook(nullptr);
    ::close(decision_lock_fd);
    ::close(decision_file_fd);
}

// The ending generations of the test above, in order, by their frames less
// the file's pages (the last one's log holds an older generation's frame at
// the file's page count), each ending of a run killed -9 at one of three
// steps: the generation whole and copied into the file (before the restart),
// the new record synced and the log's header not yet written (the run ends
// there), the restart's commit returned. The log still fits the file by the
// records (fit_of_log), and SQLite opens the store with every commit that
// returned, sound.
void exit_at_record_now() { ::_exit(0); }

TEST(StoreLogRestartsTest, AWriterKilledAroundARestartAtTheFilesPageCountOpensWithEveryCommit) {
    enum class Step { kGenerationCopied, kRecordSynced, kRestartCommitted };
    const std::vector<std::int64_t> generations = {-1, 0, 1, 150, -1};
    for (std::size_t ending = 0; ending < generations.size(); ++ending) {
        for (const Step step : {Step::kGenerationCopied, Step::kRecordSynced, Step::kRestartCommitted}) {
            SCOPED_TRACE("generation " + std::to_string(ending) + " (" + std::to_string(generations[ending]) +
                         " frames past the file's pages), killed at step " + std::to_string(static_cast<int>(step)));
            testing::TempDir tmp;
            const fs::path file = tmp / "p.db";
            ForkedChild child([&](const ForkedChild::Side& side) {
                Generations db(file);
                db.checkpoint();
                db.commit();
                const auto pages = static_cast<std::int64_t>(db.pages());
                for (std::size_t g = 0; g <= ending; ++g) {
                    db.grow_to(static_cast<std::uint64_t>(pages + generations[g]));
                    db.checkpoint();
                    if (::testing::Test::HasFatalFailure()) {
                        side.say("failed in generation " + std::to_string(g));
                        return;
                    }
                    if (g == ending && step != Step::kRestartCommitted) {
                        side.say("at " + std::to_string(db.value()));
                        if (step == Step::kGenerationCopied) side.wait_for_input_end();
                        detail::set_log_record_hook(exit_at_record_now);
                    }
                    db.commit();
                }
                side.say("at " + std::to_string(db.value()));
                side.wait_for_input_end();
            });
            const std::string at = child.line();
            ASSERT_TRUE(at.starts_with("at ")) << at;
            const std::int64_t value = std::stoll(at.substr(3));
            if (step == Step::kRecordSynced) {
                const std::string after = child.line();
                if (after.empty()) {
                    EXPECT_EQ(child.wait_exit(), 0);
                } else {
                    child.kill9();
                    FAIL() << "the run passed the restart's record: " << after;
                }
            } else {
                child.kill9();
            }
            const int lock_fd = ::open((tmp / "p.db.lock").c_str(), O_RDONLY | O_CLOEXEC);
            const int file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(lock_fd, 0);
            ASSERT_GE(file_fd, 0);
            const detail::LogFit fit = detail::fit_of_log(lock_fd, file_fd, tmp / "p.db-wal");
            ::close(lock_fd);
            ::close(file_fd);
            EXPECT_EQ(fit, detail::LogFit::kFits);
            SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
            EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
            EXPECT_EQ(db.execAndGet("SELECT v FROM counter").getInt64(), value);
        }
    }
}

// The store's three side files and the file, byte for byte (a missing one
// reads as empty).
struct FilesAsTheyAre {
    std::string file, log, index, lock;
    bool operator==(const FilesAsTheyAre&) const = default;
};
FilesAsTheyAre files_as_they_are(const fs::path& file) {
    const auto read = [](const fs::path& path) { return fs::exists(path) ? testing::TempDir::read(path) : ""; };
    return {read(file), read(file.string() + "-wal"), read(file.string() + "-shm"), read(file.string() + ".lock")};
}

// A killed run's file with a part of a page at its end, as a kill or a
// power loss leaves it when it cuts short a checkpoint's write of a page
// past the file's old end (half of the page written). Where the log holds
// that page, SQLite reads it from the log: the open takes the log in, every
// fill. Where the log does not hold it (the file's last page cut in half),
// SQLite would read a part of a page: refused, the files as they were.
TEST(StoreLogRestartsTest, APartialPageAtTheFilesEndOpensOnlyWhereTheLogHoldsThatPage) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "a page the log holds, half written past the file's end"
                          : "the file's last page, which the log does not hold, cut in half");
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db", log = tmp / "p.db-wal";
        record_fills(*open_store(file), "A", 30);
        Peer writer({"fill", file.string()});
        ASSERT_EQ(writer.line(), "open");
        writer.say("fill A 300");
        ASSERT_EQ(writer.line(), "filled 330");
        writer.kill9();
        ASSERT_EQ(fs::file_size(file) % 4096, 0u);
        const std::uint32_t pages = static_cast<std::uint32_t>(fs::file_size(file) / 4096);
        const Committed committed = committed_pages(log);
        if (held) {
            const std::uint32_t past = pages + 1;
            ASSERT_TRUE(committed.pages.contains(past)) << "the log holds no page past the file's end";
            std::string half;
            walk_log_file(log, [&](const detail::LogFrame& frame) {
                if (frame.page == past) half.assign(reinterpret_cast<const char*>(frame.page_bytes), 2048);
            });
            std::ofstream(file, std::ios::binary | std::ios::app).write(half.data(), 2048);
            ASSERT_EQ(fs::file_size(file), std::uint64_t{pages} * 4096 + 2048);
            EXPECT_EQ(open_outcome(file), trades(330));
            continue;
        }
        std::uint32_t cut = std::min(pages, committed.size_after);
        while (cut > 1 && committed.pages.contains(cut)) --cut;
        ASSERT_GT(cut, 1u) << "the log holds every page of the file";
        fs::resize_file(file, std::uint64_t{cut - 1} * 4096 + 2048);
        const FilesAsTheyAre before = files_as_they_are(file);
        ASSERT_NO_FATAL_FAILURE(expect_orphaned(file, another_file_line(file)));
        EXPECT_TRUE(files_as_they_are(file) == before) << "a refused open changed the store's files";
    }
}

// How many restarts the next test makes: 150, or NORVIK_STORE_RESTART_ROUNDS
// for a longer run by hand.
int restart_rounds() {
    const char* rounds = std::getenv("NORVIK_STORE_RESTART_ROUNDS");
    return rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : 150;
}

// A writer of the store (store_peer fill, one fill a line, its lines sent
// ahead) killed -9 at a random moment 20-400 ms into each run and restarted,
// beside four programs each checkpointing in one mode (PASSIVE, FULL,
// RESTART, TRUNCATE) every 20 ms through a new connection each time (whose
// close may be the store's last), a read-only reader holding each read 200
// ms, and a checker (store_peer watch-fills, which checkpoints too): every
// restart opens, with every fill acknowledged before the kill (one more at
// most), and the checker never sees a book whose cash and positions
// disagree with its trades.
TEST(StoreLogRestartsTest, AWriterKilledAtRandomBesideCheckpointsInEveryModeOpensAtEveryRestart) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db";
    // Cash for every buy of a long run.
    constexpr double kCash = 1e12;
    record_fills(*PortfolioService::open({.initial_cash = kCash, .db_url = url_of(file)}), "A", 30);
    std::vector<std::unique_ptr<Peer>> checkpointers;
    for (const char* mode : {"PASSIVE", "FULL", "RESTART", "TRUNCATE"}) {
        checkpointers.push_back(
            std::make_unique<Peer>(std::vector<std::string>{"checkpoints", file.string(), mode, "20"}));
        ASSERT_EQ(checkpointers.back()->line(), "checkpointing") << mode;
    }
    Peer reader({"read", file.string(), "200", "50"});
    ASSERT_EQ(reader.line(), "reading");
    Peer checker({"watch-fills", file.string(), "1000000000000"});
    std::string checker_bad;
    std::thread drain([&] {
        for (std::string line = checker.line(); !line.empty(); line = checker.line()) {
            if (!line.starts_with("ok ") && checker_bad.empty()) checker_bad = line;
        }
    });
    // The checker ends, and its lines with it, however the test ends.
    struct Ending {
        Peer& checker;
        std::thread& drain;
        ~Ending() {
            checker.kill9();
            if (drain.joinable()) drain.join();
        }
    } ending{checker, drain};
    const auto seed = static_cast<std::uint64_t>(std::random_device{}());
    std::cout << "[  NOTE    ] seed " << seed << "\n";
    std::mt19937_64 random(seed);
    const int rounds = restart_rounds();
    std::int64_t acknowledged = 30;
    std::vector<std::string> refusals;
    for (int run = 0; run < rounds; ++run) {
        SCOPED_TRACE("restart " + std::to_string(run));
        Peer writer({"fill", file.string()});
        const std::string opened = writer.line();
        if (opened != "open") {
            refusals.push_back(opened);
            continue;
        }
        writer.say("fill A 0");
        const std::optional<std::int64_t> count = number_after(writer.line(), "filled ");
        ASSERT_TRUE(count);
        ASSERT_GE(*count, acknowledged);
        ASSERT_LE(*count, acknowledged + 1);
        acknowledged = *count;
        // Lines for more fills than a run makes (within a pipe's buffer).
        constexpr int kAhead = 5000;
        std::string ahead;
        for (int i = 0; i < kAhead; ++i) ahead += i == 0 ? "fill A 1" : "\nfill A 1";
        writer.say(ahead);
        const std::int64_t last = acknowledged + kAhead;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random));
        ASSERT_NO_FATAL_FAILURE(run_then_kill(writer, until, last, acknowledged));
    }
    for (auto& checkpointer : checkpointers) checkpointer->kill9();
    reader.kill9();
    checker.kill9();
    std::cout << "[  NOTE    ] " << refusals.size() << " of " << rounds << " restarts refused\n";
    EXPECT_TRUE(refusals.empty()) << refusals.size() << " of " << rounds << " restarts refused, the first: "
                                  << refusals.front();
    const std::string outcome = open_outcome(file);
    ASSERT_TRUE(outcome.ends_with(" trades")) << outcome;
    EXPECT_GE(std::stoll(outcome), acknowledged);
    EXPECT_LE(std::stoll(outcome), acknowledged + 1);
    drain.join();
    EXPECT_EQ(checker_bad, "");
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
