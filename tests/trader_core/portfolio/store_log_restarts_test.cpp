// A killed run's log is taken in wherever SQLite alone recovers the file
// whole, and the lock file's record of each log generation costs what the
// ending generation changed:
// - a run killed at random moments beside a read-only reader (whose
//   snapshot holds the run's checkpoints back, so that they leave holes in
//   the file that the log holds) opens with every acknowledged fill at
//   every restart;
// - a checkpoint's page write torn before the kill opens with every fill;
// - a store that crosses 1 GiB (SQLite's lock-byte page) within one log
//   generation opens with every fill after a kill (slow);
// - each record made from the previous one and the ending generation's
//   frames is what a pass over the whole file gives, across generations
//   that grow, shrink and cross read bounds.
// Every run is a real process (store_peer) killed with -9, on real files.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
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
        while (std::chrono::steady_clock::now() < until) {
            const std::string line = writer.line();
            const std::optional<std::int64_t> filled = number_after(line, "filled ");
            ASSERT_TRUE(filled) << line;
            acknowledged = *filled;
        }
        writer.kill9();
        for (std::string line = writer.line(); !line.empty(); line = writer.line()) {
            const std::optional<std::int64_t> filled = number_after(line, "filled ");
            ASSERT_TRUE(filled) << line;
            acknowledged = *filled;
        }
    }
    reader.kill9();
    const std::string outcome = open_outcome(file);
    ASSERT_TRUE(outcome.ends_with(" trades")) << outcome;
    EXPECT_GE(std::stoll(outcome), acknowledged);
    EXPECT_LE(std::stoll(outcome), acknowledged + 1);
}

// The pages the log `log` holds in frames up to its last commit.
std::set<std::uint32_t> committed_pages(const fs::path& log) {
    const std::string bytes = testing::TempDir::read(log);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::set<std::uint32_t> committed, pending;
    if (bytes.size() < log_layout::kHeaderBytes) return committed;
    const std::uint32_t page_size = log_layout::be32(data + log_layout::kPageSizeAt);
    const std::size_t frame = log_layout::kFrameHeaderBytes + page_size;
    for (std::size_t at = log_layout::kHeaderBytes; at + frame <= bytes.size(); at += frame) {
        if (!std::equal(data + at + log_layout::kFrameSaltsAt, data + at + log_layout::kFrameSaltsAt + 8,
                        data + log_layout::kSaltsAt)) {
            break;
        }
        pending.insert(log_layout::be32(data + at));
        if (log_layout::be32(data + at + log_layout::kSizeAfterAt) != 0) {
            committed.merge(pending);
            pending.clear();
        }
    }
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
    const std::set<std::uint32_t> held = committed_pages(file.string() + "-wal");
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
// pages than the log has frames. Every record equals the one a pass over
// the whole file gives; every other is made from the previous one.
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
        const bool small = fs::file_size(file) / 4096 <= fs::file_size(file.string() + "-wal") / (24 + 4096);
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

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
