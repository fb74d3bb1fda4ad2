// A closed store gives its descriptors back: a long-lived program that opens,
// fills and closes many distinct stores, at the usual limit of 1,024 open
// descriptors, never runs out of them, and a closed store whose files are
// deleted keeps no descriptor of them (its space is freed). And while a store
// connection of a file is open, the end of the file's last claim leaves the
// connection's SQLite locks in place.
//
// Every test here runs at a descriptor limit of at most 1,024, which holds
// for the whole program: that is why these tests have a program of their own.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_store_wal_detail.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

namespace fs = std::filesystem;

constexpr rlim_t kDescriptorLimit = 1024;
// Twice what the limit would allow if each closed store kept one descriptor.
constexpr int kStores = 2000;
constexpr int kThreads = 8;

std::shared_ptr<PortfolioService> open_store(const fs::path& file) {
    return PortfolioService::open({.initial_cash = 1e6, .db_url = "sqlite:///" + file.string()});
}

void record_fill(PortfolioService& store) {
    const core::DateTime t = core::DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5));
    store.record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1.0, .price = 10.0});
}

fs::path store_file(const fs::path& folder, int i) { return folder / ("s" + std::to_string(i) + ".db"); }

// The descriptors this process has open, as /proc/self/fd lists them.
std::vector<std::string> open_descriptor_targets() {
    std::vector<std::string> targets;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code gone;  // the iterator's own descriptor, closed by now
        const fs::path target = fs::read_symlink(entry.path(), gone);
        if (!gone) targets.push_back(target.string());
    }
    return targets;
}

// The descriptors of this process that still refer to something under
// `folder`.
std::vector<std::string> descriptors_under(const fs::path& folder) {
    std::vector<std::string> found;
    for (const std::string& target : open_descriptor_targets()) {
        if (target.rfind(folder.string() + "/", 0) == 0) found.push_back(target);
    }
    return found;
}

// Whether this process holds a POSIX record lock (SQLite's kind of lock) on
// the file with inode `inode`, as one read of /proc/locks lists them.
bool lock_listed_once(ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string pid = std::to_string(::getpid());
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, type, holder, device;
        words >> number >> kind;
        if (kind == "->") words >> kind;  // a request waiting for the lock
        words >> mode >> type >> holder >> device;
        if (kind != "POSIX" || holder != pid) continue;
        const std::size_t last_colon = device.rfind(':');
        if (last_colon != std::string::npos && device.substr(last_colon + 1) == std::to_string(inode)) return true;
    }
    return false;
}

// Whether this process holds a POSIX lock on the file `inode`. /proc/locks is
// read a page at a time, and a lock another process takes or lets go
// between two pages shifts the list under the reader, which may then miss a
// line: a lock held is looked for a few times, found by any look.
bool holds_posix_lock_on(ino_t inode) {
    for (int look = 0; look < 5; ++look)
        if (lock_listed_once(inode)) return true;
    return false;
}

std::int64_t trades_in(const fs::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM trades").getInt64();
}

// A folder in memory where the system has one: a new store's first writes
// sync the file, which on a disk would make the thousands of stores here
// slow, and the descriptors are the same on any file system.
const char* memory_temp_root() {
    std::error_code ignored;
    if (fs::is_directory("/dev/shm", ignored) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::getenv("TMPDIR");
}

// Lowers the soft descriptor limit to 1,024 (or the hard limit, when lower)
// for each test, and puts it back after.
class StoreDescriptorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(kDescriptorLimit, saved_.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved_); }

    testing::ScopedEnv temp_root{"TMPDIR", memory_temp_root()};
    testing::TempDir tmp;

private:
    rlimit saved_{};
};

// What went wrong in a run of opens: how many failed, and the first failure.
struct Failures {
    std::mutex mutex;
    int count = 0;
    std::string first;

    void add(int store, const std::string& what) {
        const std::lock_guard lock(mutex);
        if (count++ == 0) first = "store " + std::to_string(store) + ": " + what;
    }
};

void open_fill_close(const fs::path& file, int i, Failures& failures) {
    try {
        auto store = open_store(file);
        record_fill(*store);
    } catch (const std::exception& e) {
        failures.add(i, e.what());
    }
}

// The first store reopens with its fill, and the process holds the
// descriptors it held before the first store opened.
void expect_all_given_back(const fs::path& folder, std::size_t descriptors_before) {
    EXPECT_EQ(open_store(store_file(folder, 0))->trade_count(), 1);
    EXPECT_EQ(open_descriptor_targets().size(), descriptors_before);
    EXPECT_EQ(descriptors_under(folder), std::vector<std::string>{});
    EXPECT_EQ(trades_in(store_file(folder, kStores - 1)), 1);
}

TEST_F(StoreDescriptorsTest, TwoThousandStoresOpenedFilledAndClosedInTurnAllOpen) {
    const std::size_t before = open_descriptor_targets().size();
    Failures failures;
    for (int i = 0; i < kStores; ++i) open_fill_close(store_file(tmp.path(), i), i, failures);
    EXPECT_EQ(failures.count, 0) << failures.first;
    expect_all_given_back(tmp.path(), before);
}

TEST_F(StoreDescriptorsTest, TwoThousandStoresOpenedFilledAndClosedOverEightThreadsAllOpen) {
    const std::size_t before = open_descriptor_targets().size();
    Failures failures;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = next++; i < kStores; i = next++) open_fill_close(store_file(tmp.path(), i), i, failures);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.count, 0) << failures.first;
    expect_all_given_back(tmp.path(), before);
}

// Each way a process ends its hold on a store file: the store closed, a
// program's early claim dropped, a store renamed while it was open (the
// claim's descriptor follows the file to its new name).
struct Ending {
    const char* name;
    bool claim_only;
    bool renamed;
};
constexpr Ending kEndings[] = {
    {"store closed", false, false}, {"early claim dropped", true, false}, {"renamed while open", false, true}};

TEST_F(StoreDescriptorsTest, AClosedStoreWhoseFilesAreDeletedKeepsNoDescriptorOfThem) {
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        const fs::path folder = tmp / ending.name;
        fs::create_directory(folder);
        const fs::path file = folder / "ck.db";
        {
            StoreWriterClaim claim = ending.claim_only ? StoreWriterClaim::acquire(file) : StoreWriterClaim();
            auto store = open_store(file);
            for (int i = 0; i < 50; ++i) record_fill(*store);
            if (ending.renamed) fs::rename(file, folder / "moved.db");
            if (ending.claim_only) store.reset();
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
        EXPECT_EQ(descriptors_under(folder), std::vector<std::string>{});
    }
}

// Store objects and early claims of one file opened and closed on eight
// threads at once, so that claims begin while the file's descriptor closes
// and connections open while its last claim ends: never two store objects
// at once, every admitted store's fill in the file, and every descriptor
// given back at the end.
TEST_F(StoreDescriptorsTest, StoresAndClaimsOfOneFileOnEightThreadsAdmitOneStoreAtATimeAndGiveTheirDescriptorsBack) {
    const fs::path file = tmp / "ck.db";
    const std::size_t before = open_descriptor_targets().size();
    std::atomic<int> open_stores{0}, most_open{0}, admitted{0}, refused{0};
    Failures failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                try {
                    if (t % 2 == 1) {
                        StoreWriterClaim claim = StoreWriterClaim::acquire(file);
                        continue;
                    }
                    auto store = open_store(file);
                    const int now = ++open_stores;
                    int most = most_open.load();
                    while (now > most && !most_open.compare_exchange_weak(most, now)) {
                    }
                    record_fill(*store);
                    ++admitted;
                    --open_stores;
                } catch (const StoreInUseError& e) {
                    if (e.pid() != ::getpid()) failures.add(i, e.what());
                    ++refused;
                } catch (const std::exception& e) {
                    failures.add(i, e.what());
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.count, 0) << failures.first;
    EXPECT_EQ(most_open.load(), 1);
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(admitted + refused, kThreads / 2 * 150);
    EXPECT_EQ(trades_in(file), admitted.load());
    EXPECT_EQ(open_descriptor_targets().size(), before);
}

// The store's connection and a claim of its file, in this process: the
// claim's end, with no other claim of the file left, does not close a
// descriptor of the file while the connection is open (that would drop the
// connection's SQLite locks on it); its close then gives the descriptor
// back.
TEST_F(StoreDescriptorsTest, AClaimsEndBesideAStoreConnectionKeepsTheConnectionsLocks) {
    const fs::path file = tmp / "ck.db";
    record_fill(*open_store(file));
    struct stat identity {};
    ASSERT_EQ(::stat(file.c_str(), &identity), 0);
    {
        SQLite::Database connection(file.string(), SQLite::OPEN_READWRITE, 0, detail::wal_batching_vfs());
        // A connection of a WAL database holds a shared lock on the file from
        // its first read until it closes.
        EXPECT_EQ(connection.execAndGet("SELECT COUNT(*) FROM trades").getInt64(), 1);
        ASSERT_TRUE(holds_posix_lock_on(identity.st_ino));
        for (int i = 0; i < 3; ++i) {
            StoreWriterClaim claim = StoreWriterClaim::acquire(file);
            claim = StoreWriterClaim();
            EXPECT_TRUE(holds_posix_lock_on(identity.st_ino)) << "after claim " << i;
        }
        EXPECT_EQ(descriptors_under(tmp.path()).empty(), false);
    }
    EXPECT_FALSE(holds_posix_lock_on(identity.st_ino));
    EXPECT_EQ(descriptors_under(tmp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
