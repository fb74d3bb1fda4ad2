// RunFolderLock (norvik_sim/run_folder_lock.hpp): one holder of a run folder
// at a time, the holder named by its lock file, a leftover file taken over,
// and the file removed at release only while it is the holder's own.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/files.hpp"
#include "norvik/core/json.hpp"
#include "norvik_sim/run_folder_lock.hpp"
#include "support/temp_dir.hpp"

namespace norvik::sim {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using norvik::testing::TempDir;

const long kOwnPid = static_cast<long>(::getpid());

Json lock_file(const fs::path& dir) { return core::json::parse(TempDir::read(dir / kRunFolderLockName)); }

TEST(RunFolderLock, ASecondLockOfTheFolderIsRefusedAndNamesTheHolderUntilItIsReleased) {
    TempDir temp;
    FolderHolder holder;
    std::optional<RunFolderLock> first = RunFolderLock::acquire(temp.path(), holder);
    ASSERT_TRUE(first);
    EXPECT_EQ(lock_file(temp.path()), (Json{{"pid", kOwnPid}}));

    // Before the holder has its port, and after.
    EXPECT_FALSE(RunFolderLock::acquire(temp.path(), holder));
    EXPECT_EQ(holder.pid, kOwnPid);
    EXPECT_EQ(holder.port, std::nullopt);
    first->set_port(40123);
    EXPECT_EQ(lock_file(temp.path()), (Json{{"pid", kOwnPid}, {"port", 40123}}));
    holder = {};
    EXPECT_FALSE(RunFolderLock::acquire(temp.path(), holder));
    EXPECT_EQ(holder.pid, kOwnPid);
    EXPECT_EQ(holder.port, 40123);

    first.reset();
    EXPECT_FALSE(fs::exists(temp / kRunFolderLockName)) << "the release leaves its lock file";
    EXPECT_TRUE(RunFolderLock::acquire(temp.path(), holder));
}

// A lock file left by a holder that is gone (killed, so no release removed
// it) is only a file: whatever it says, the next start takes it and says
// who it is, without what was there before.
TEST(RunFolderLock, ALeftoverLockFileIsTakenOverWhateverItSays) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""},
        {"a gone holder with its port", R"({"pid":2147483646,"port":41000})"},
        {"a live process that holds nothing", R"({"pid":1,"port":41000})"},
        {"not JSON", "pid 12 port 13"},
        {"longer than a lock file is", std::string(5000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        core::atomic_write_file(temp / kRunFolderLockName, c.content);
        FolderHolder holder;
        const std::optional<RunFolderLock> lock = RunFolderLock::acquire(temp.path(), holder);
        ASSERT_TRUE(lock);
        EXPECT_EQ(TempDir::read(temp / kRunFolderLockName), "{\"pid\":" + std::to_string(kOwnPid) + "}\n");
    }
}

// A lock file that is no longer the holder's (removed by hand, then made
// again by another start) is not removed by the holder's release.
TEST(RunFolderLock, TheReleaseRemovesOnlyItsOwnFile) {
    TempDir temp;
    FolderHolder holder;
    std::optional<RunFolderLock> first = RunFolderLock::acquire(temp.path(), holder);
    ASSERT_TRUE(first);
    fs::remove(temp / kRunFolderLockName);
    std::optional<RunFolderLock> second = RunFolderLock::acquire(temp.path(), holder);
    ASSERT_TRUE(second);
    first.reset();
    ASSERT_TRUE(fs::exists(temp / kRunFolderLockName));
    EXPECT_FALSE(RunFolderLock::acquire(temp.path(), holder)) << "the second's file went with the first's release";
}

// Starts that lock and release one folder over and over, each releasing
// (and so removing the file) while others have it open: never two holders
// at once, however the opens, locks and removals interleave.
TEST(RunFolderLock, ManyStartsOnOneFolderNeverHoldItTogether) {
    TempDir temp;
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::atomic<int> taken{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                FolderHolder holder;
                std::optional<RunFolderLock> lock = RunFolderLock::acquire(temp.path(), holder);
                if (!lock) {
                    ++refused;
                    continue;
                }
                const int now = ++holding;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();  // a wider window for a second holder to show
                ++taken;
                --holding;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(taken.load() + refused.load(), kThreads * kRounds);
    EXPECT_GT(taken.load(), 0);
}

TEST(RunFolderLock, TheInUseLineNamesTheFolderAsGivenAndWhatIsKnownOfTheHolder) {
    struct Case {
        FolderHolder holder;
        std::string line;
    };
    const Case cases[] = {
        {{.pid = 4321, .port = 40123},
         "run folder sim is in use by norvik-sim (pid 4321, port 40123); stop it or pass another --run-dir"},
        {{.pid = 4321},
         "run folder sim is in use by norvik-sim (pid 4321, port not yet known); stop it or pass another --run-dir"},
        {{},
         "run folder sim is in use by norvik-sim (pid unknown, port not yet known); stop it or pass another --run-dir"},
    };
    for (const Case& c : cases) EXPECT_EQ(run_folder_in_use_message("sim", c.holder), c.line);
}

}  // namespace
}  // namespace norvik::sim
