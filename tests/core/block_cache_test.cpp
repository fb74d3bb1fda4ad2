/*
 * Checks that the storage of large freed columns is kept and handed to later columns, by comparing
 * data addresses and the byte count the cache reports. A column made in an inner scope gives up
 * its block at the closing brace, and the next request of the right type and size is then expected
 * to return the same address. The bound and the idle blocks are shared by the whole process, so
 * the fixture resets both around each test. The last test has several threads use the cache at
 * once.
 */
#include "norvik/core/block_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "norvik/core/series.hpp"
#include "norvik/core/table.hpp"

namespace norvik::core {
namespace {

constexpr std::size_t kRows = 1'000'000;  // 8 MB of reals: a large block
constexpr std::size_t kBlock = kRows * sizeof(double);

// Each test starts with an empty cache under the default bound, and leaves
// it so.
class BlockCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_block_cache_limit(kDefaultBlockCacheLimit);
        release_cached_blocks();
    }
    // A test that ends with a bound of zero or with idle blocks would otherwise change what the
    // next one finds.
    void TearDown() override { SetUp(); }
};

TEST_F(BlockCacheTest, FreedLargeColumnIsReusedByTheNextOfItsSize) {
    // Kept outside the scope so the address outlives the column; it is compared but not read
    // through.
    const double* first = nullptr;
    {
        const Column c = Column::filled_real(kRows, 1.5);
        first = c.reals().data();
    }
    EXPECT_EQ(cached_block_bytes(), kBlock);
    const Column again = Column::filled_real(kRows, 2.5);
    EXPECT_EQ(again.reals().data(), first);
    EXPECT_EQ(cached_block_bytes(), 0u);
    // The reused block last held 1.5 throughout, so a fill that skipped a row would show here.
    for (double x : again.reals()) ASSERT_EQ(x, 2.5);
}

TEST_F(BlockCacheTest, KeepsOnlyLargeBlocksOfMatchingTypeAndSize) {
    { const Column small = Column::filled_real(1000, 1.0); }
    EXPECT_EQ(cached_block_bytes(), 0u);
    { const Column texts = Column::texts(std::vector<std::string>(kRows, "x")); }
    EXPECT_EQ(cached_block_bytes(), 0u);

    const double* reals_block = nullptr;
    {
        const Column c = Column::filled_real(kRows, 1.0);
        reals_block = c.reals().data();
    }
    // Another type, or a length the block does not fit within a factor of
    // two, gets memory of its own.
    const Column ints = Column::filled_int(kRows, 7);
    EXPECT_NE(static_cast<const void*>(ints.ints().data()), static_cast<const void*>(reals_block));
    const Column longer = Column::filled_real(kRows + 1, 1.0);
    EXPECT_NE(longer.reals().data(), reals_block);
    // A third of the rows, 333,333, would leave more than half of the block unused.
    const Column far_shorter = Column::filled_real(kRows / 3, 1.0);
    EXPECT_NE(far_shorter.reals().data(), reals_block);
    // The three columns above are still alive, so the one idle block is the 8,000,000 bytes they
    // all passed over.
    EXPECT_EQ(cached_block_bytes(), kBlock);
    const Column shorter = Column::filled_real(kRows - 10, 4.0);
    EXPECT_EQ(shorter.reals().data(), reals_block);
    EXPECT_EQ(shorter.size(), kRows - 10);
}

TEST_F(BlockCacheTest, HoldsNoMoreThanItsBoundAndEmptiesOnRequest) {
    // Room for 20,000,000 bytes: of the four blocks freed below, two fill 16,000,000 and a third
    // would pass the bound.
    set_block_cache_limit(2 * kBlock + kBlock / 2);
    {
        std::vector<Column> columns;
        for (int i = 0; i < 4; ++i) columns.push_back(Column::filled_real(kRows, i));
    }
    EXPECT_EQ(cached_block_bytes(), 2 * kBlock);

    // Lowering the bound frees the blocks beyond it.
    EXPECT_EQ(set_block_cache_limit(kBlock), 2 * kBlock + kBlock / 2);
    EXPECT_EQ(cached_block_bytes(), kBlock);

    // A block larger than the whole bound is not kept.
    { const Column big = Column::filled_real(2 * kRows, 1.0); }
    EXPECT_EQ(cached_block_bytes(), kBlock);

    release_cached_blocks();
    EXPECT_EQ(cached_block_bytes(), 0u);
    set_block_cache_limit(0);
    { const Column c = Column::filled_real(kRows, 1.0); }
    EXPECT_EQ(cached_block_bytes(), 0u);
}

TEST_F(BlockCacheTest, PrivateCopiesAndSeriesResultsReuseFreedBlocks) {
    std::vector<double> x(kRows);
    for (std::size_t i = 0; i < kRows; ++i) x[i] = static_cast<double>(i % 1000);
    const Column source = Column::reals(x);
    const double* freed = nullptr;
    {
        Column copy = source;
        // The write is what gives the copy storage apart from the source, so the address is taken
        // after it.
        copy.mutable_reals()[0] = -1.0;
        freed = copy.reals().data();
    }
    Column copy = source;
    copy.mutable_reals()[1] = -2.0;
    EXPECT_EQ(copy.reals().data(), freed);
    EXPECT_EQ(copy.reals()[0], 0.0);  // nothing of the former copy shows
    EXPECT_EQ(copy.reals()[1], -2.0);
    for (std::size_t i = 2; i < kRows; ++i) ASSERT_EQ(copy.reals()[i], x[i]);

    const double* result_block = nullptr;
    {
        const Column mean = Column::reals(series::rolling_mean(x, 20));
        result_block = mean.reals().data();
    }
    const std::vector<double> mean = series::rolling_mean(x, 20);
    EXPECT_EQ(mean.data(), result_block);
    EXPECT_TRUE(std::isnan(mean[18]));
    // Row 19 is the first with a full window: the values 0 to 19 add up to 190, and 190 / 20 is
    // 9.5.
    EXPECT_EQ(mean[19], 9.5);
}

// Threads copying, writing and freeing large tables at once: every copy holds
// its own values, whatever block it was given.
TEST_F(BlockCacheTest, ThreadsCopyingAtOnceEachSeeTheirOwnValues) {
    set_block_cache_limit(6 * kBlock);
    std::vector<double> x(kRows / 4);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    std::vector<DateTime> ts(x.size());
    const Table source{{"ts", Column::datetimes(ts)}, {"close", Column::reals(x)}};
    constexpr int kThreads = 4;
    // One slot per thread, written by that thread alone and read after the joins, so no lock is
    // needed.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                Table copy = source;
                auto close = copy.mutable_column("close").mutable_reals();
                // Distinct for each thread and round, since rounds stay below 1000: thread 3 in
                // round 19 writes 3019.
                const double mark = t * 1000 + round;
                close[0] = mark;
                copy.mutable_column("ts").set(1, DateTime::from_unix_micros(mark));
                const auto v = copy.column("close").reals();
                if (v[0] != mark || v[1] != 1.0 || v[v.size() - 1] != x.back()) ++wrong[t];
                if (!(copy.column("ts").datetimes()[1] == DateTime::from_unix_micros(mark))) ++wrong[t];
                if (!(copy.column("ts").datetimes()[0] == DateTime())) ++wrong[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_LE(cached_block_bytes(), 6 * kBlock);
    EXPECT_EQ(source.column("close").reals()[0], 0.0);
}

}  // namespace
}  // namespace norvik::core
