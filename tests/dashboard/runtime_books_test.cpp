// The run's books as the dashboard reads them, from a real store file: the
// store's read-only view of its stored equity points, and the state source
// over it (account and positions at each read, the run's curve thinned).

#include "norvik/dashboard/runtime_books.hpp"

#include <atomic>
#include <cmath>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "support/temp_dir.hpp"

namespace norvik::dashboard::runtime {
namespace {

namespace ps = trader_core::portfolio::service;
using core::DateTime;
using std::chrono::seconds;

const core::TimeZone kKarachi = core::TimeZone::fixed(std::chrono::hours(5));

class RunBooksTest : public norvik::testing::TempDirTest {
protected:
    std::shared_ptr<ps::PortfolioService> store = ps::PortfolioService::open(
        {.initial_cash = 1'000'000.0, .db_url = "sqlite:///" + (tmp / "portfolio.db").string(), .bot_id = "bot-1"});
    // A trading morning, at the exchange's clock, as the engine stamps revaluations.
    DateTime open_at = DateTime::utc(2026, 12, 15, 4, 30).to_zone(kKarachi);

    // One revaluation a second from `from` for `count` seconds, OGDC's price
    // walking up and down, as the engine's heartbeat revalues.
    void revalue_each_second(const DateTime& from, int count) {
        for (int i = 0; i < count; ++i) {
            store->revalue_and_snapshot(from + seconds(i), core::PriceMap{{"OGDC", 100.0 + (i % 600) / 100.0}});
        }
    }

    void buy(double quantity, double price) {
        store->record_trade({.ts = open_at, .symbol = "OGDC", .side = "BUY", .quantity = quantity, .price = price});
    }
};

TEST_F(RunBooksTest, TheStoreGivesItsStoredPointsAfterAnIdOldestFirstAtMostTheLimit) {
    EXPECT_EQ(store->last_stored_equity_point_id(), 0);
    EXPECT_TRUE(store->stored_equity_points(0, 10).empty());
    buy(1000, 100.0);
    revalue_each_second(open_at, 10);
    // Less than a second after the last stored point: kept in memory, not stored.
    store->revalue_and_snapshot(open_at + std::chrono::milliseconds(9500), core::PriceMap{{"OGDC", 120.0}});

    const std::vector<ps::StoredEquityPoint> all = store->stored_equity_points(0, 100);
    ASSERT_EQ(all.size(), 10u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].point.ts, open_at + seconds(static_cast<int>(i))) << i;
        EXPECT_DOUBLE_EQ(all[i].point.equity, 900'000.0 + 1000 * (100.0 + static_cast<double>(i) / 100.0)) << i;
        EXPECT_DOUBLE_EQ(all[i].point.cash, 900'000.0);
        if (i > 0) {
            EXPECT_GT(all[i].id, all[i - 1].id);
        }
    }
    EXPECT_EQ(store->last_stored_equity_point_id(), all.back().id);

    const std::vector<ps::StoredEquityPoint> page = store->stored_equity_points(all[3].id, 4);
    ASSERT_EQ(page.size(), 4u);
    EXPECT_EQ(page.front().id, all[4].id);
    EXPECT_EQ(page.back().id, all[7].id);
    EXPECT_TRUE(store->stored_equity_points(all.back().id, 10).empty());
    EXPECT_TRUE(store->stored_equity_points(0, 0).empty());
}

TEST_F(RunBooksTest, TheCurveIsTheRunsStoredPointsThinnedOverTheWholeRun) {
    revalue_each_second(open_at - std::chrono::hours(24), 5);  // a day before: an earlier run's points
    const StateSource books = books_source(store, 100);
    buy(1000, 100.0);
    constexpr int kRunSeconds = 3 * 3600;  // more than one page of the store's points
    revalue_each_second(open_at, kRunSeconds);

    Json read = books();
    const Json& curve = read["equity_curve"];
    ASSERT_TRUE(curve.is_array());
    EXPECT_LE(curve.size(), 100u);
    EXPECT_GE(curve.size(), 50u);
    EXPECT_EQ(curve.front()["timestamp"], open_at.isoformat());
    EXPECT_EQ(curve.back()["timestamp"], (open_at + seconds(kRunSeconds - 1)).isoformat());
    for (std::size_t i = 1; i < curve.size(); ++i) {
        const DateTime before = DateTime::parse_iso(curve[i - 1]["timestamp"].get<std::string>()).value();
        const DateTime after = DateTime::parse_iso(curve[i]["timestamp"].get<std::string>()).value();
        ASSERT_LT(before, after) << i;
        EXPECT_LE(after - before, seconds(4 * kRunSeconds / 100)) << "a hole in the curve at " << i;
    }
    const ps::PortfolioSummary now = store->get_summary();
    EXPECT_EQ(curve.back()["equity"], now.equity);
    EXPECT_EQ(curve.back()["cash"], now.cash);
    EXPECT_EQ(read["equity"], now.equity);
    EXPECT_EQ(read["cash"], now.cash);
    EXPECT_DOUBLE_EQ(read["positions_value"].get<double>(), now.equity - now.cash);
    ASSERT_EQ(read["positions"].size(), 1u);
    EXPECT_EQ(read["positions"][0]["symbol"], "OGDC");
    EXPECT_EQ(read["positions"][0]["qty"], 1000);

    // A sale shows at the next read, before any revaluation.
    store->record_trade(
        {.ts = open_at + seconds(kRunSeconds), .symbol = "OGDC", .side = "SELL", .quantity = 1000, .price = 103.0});
    read = books();
    EXPECT_EQ(read["positions"], Json::array());
    EXPECT_EQ(read["cash"], 1'003'000.0);
    EXPECT_EQ(read["equity"], 1'003'000.0);
    EXPECT_EQ(read["equity_curve"].back()["timestamp"], (open_at + seconds(kRunSeconds - 1)).isoformat());

    // Later points extend the curve; its start stays the run's first point.
    revalue_each_second(open_at + seconds(kRunSeconds + 60), 3);
    read = books();
    EXPECT_EQ(read["equity_curve"].front()["timestamp"], open_at.isoformat());
    EXPECT_EQ(read["equity_curve"].back()["timestamp"], (open_at + seconds(kRunSeconds + 62)).isoformat());
    EXPECT_EQ(read["equity_curve"].back()["equity"], 1'003'000.0);
}

TEST_F(RunBooksTest, ReadsBesideAWritingEngineSeeEveryPointStored) {
    const StateSource books = books_source(store, 50);
    buy(100, 100.0);
    std::atomic<bool> written{false};
    std::thread engine([&] {
        revalue_each_second(open_at, 3000);
        written = true;
    });
    int reads = 0;
    std::string failure;
    while (!written || reads == 0) {
        try {
            const Json read = books();
            if (read["equity_curve"].size() > 50) failure = "more points than the bound";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        ++reads;
    }
    engine.join();
    EXPECT_EQ(failure, "");
    const Json last = books();
    EXPECT_EQ(last["equity_curve"].front()["timestamp"], open_at.isoformat());
    EXPECT_EQ(last["equity_curve"].back()["timestamp"], (open_at + seconds(2999)).isoformat());
}

// A service that keeps no stored points (a user's own, say).
class FiguresOnly : public ps::PortfolioService {
public:
    ps::PortfolioSummary get_summary() override {
        return ps::PortfolioSummary{.cash = 500.0,
                                    .positions = Json::array({Json{{"symbol", "HBL"}, {"qty", 3}, {"avg_cost", 100.0}}}),
                                    .equity = 800.0};
    }
    Json get_trades(std::int64_t) override { return Json::array(); }
};

TEST_F(RunBooksTest, TheCurveSkipsAStoredPointThatIsNotFinite) {
    StateSource source = books_source(store, 100);
    buy(1000, 100.0);
    revalue_each_second(open_at, 1);
    {  // as a store written before its figures were held to the money range kept one
        SQLite::Database file((tmp / "portfolio.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement put(file, "INSERT INTO equity_points (ts, day, equity, cash, positions_value) "
                                    "VALUES (?, ?, ?, 900000.0, ?)");
        put.bind(1, (open_at + seconds(1)).isoformat());
        put.bind(2, open_at.date().isoformat());
        put.bind(3, INFINITY);
        put.bind(4, INFINITY);
        put.exec();
    }
    revalue_each_second(open_at + seconds(2), 1);
    const Json curve = source()["equity_curve"];
    ASSERT_EQ(curve.size(), 2u) << core::json::dump_line(curve);
    for (const Json& point : curve) EXPECT_TRUE(std::isfinite(point["equity"].get<double>()));
    // The store with that point opens as before.
    source = nullptr;
    store.reset();
    const auto reopened = ps::PortfolioService::open({.db_url = "sqlite:///" + (tmp / "portfolio.db").string()});
    EXPECT_EQ(reopened->metrics_snapshot({}, 10).equity_curve.size(), 3u);
}

TEST_F(RunBooksTest, AServiceWithoutStoredPointsGivesItsFiguresAndLeavesTheCurveAlone) {
    const Json read = books_source(std::make_shared<FiguresOnly>())();
    EXPECT_EQ(read, (Json{{"equity", 800.0},
                          {"cash", 500.0},
                          {"positions_value", 300.0},
                          {"positions", Json::array({Json{{"symbol", "HBL"}, {"qty", 3}, {"avg_cost", 100.0}}})}}));
    EXPECT_FALSE(books_source(nullptr));
}

}  // namespace
}  // namespace norvik::dashboard::runtime
