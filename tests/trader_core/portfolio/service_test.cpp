/*
 * Tests the store that PortfolioService::open() returns, mostly on SQLite files in a temporary
 * folder: accounting, refusals, persistence, schema upkeep and recovery after a kill.
 * PortfolioStoreTest gives each test its own folder, file path and manual clock. Many tests drop
 * the store and open the same file again, to show that what the store answered from its running
 * state is also on disk. A second SQLite connection often reads the rows directly or alters them
 * behind the store's back. The random, threaded and kill tests lean on identity_gap(), the sum
 * that has to balance after every change.
 */
#include "norvik/trader_core/portfolio/service.hpp"

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/money.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::ManualClock;
using core::json::Json;

DateTime pkt(int y, int mo, int d, int h, int mi, int s = 0) {
    // Attaches the offset without shifting the wall clock: 10:00 given here is the instant 05:00
    // UTC.
    return DateTime::naive(y, mo, d, h, mi, s).with_offset(std::chrono::hours(5));
}

std::string url_of(const fs::path& file) { return "sqlite:///" + file.string(); }

// Cash + adjustments + realised + unrealised against equity, from one summary.
double identity_gap(const PortfolioSummary& s, double initial, double adjustments) {
    // Zero, up to rounding, while the books balance. With 1000 at the start, a buy of 10 at 50
    // with a fee of 1 and a mark of 50, the cash is 499 and the equity 999. The fee sits in the
    // basis, so the unrealised result is -1, and 999 - (1000 + 0 + 0 - 1) is 0.
    return s.equity - (initial + adjustments + s.realized_pnl + s.unrealized_pnl);
}

// Equity recomputed from the rows: cash + sum(qty * mark).
double equity_from_rows(const PortfolioSummary& s) {
    double total = s.cash;
    // A short's market value is negative, so adding it takes off what covering would cost.
    for (const Json& row : s.positions) total += row["market_value"].get<double>();
    return total;
}

// Google Test builds a new fixture object for each test, so no file, folder or clock is carried
// from one test to the next.
class PortfolioStoreTest : public ::testing::Test {
protected:
    // The first call in a test creates the file and later calls reopen it. The cash and capital
    // already stored then win over the argument, which is why some tests reopen with 5.0: that
    // figure must not show up anywhere.
    std::shared_ptr<PortfolioService> open_store(double initial = 100'000.0, bool allow_short = false) {
        return PortfolioService::open(
            {.initial_cash = initial, .allow_short = allow_short, .db_url = url_of(db), .clock = clock});
    }

    // Has to be declared before db, whose initialiser uses it: members are built in declaration
    // order.
    testing::TempDir tmp;
    fs::path db = tmp / "b1.db";
    // Stands still at 04:00 UTC unless a test moves it. The store takes the time from it when a
    // caller gives none, as for a backend execution without a time.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(DateTime::utc(2025, 1, 6, 4, 0));
};

TEST_F(PortfolioStoreTest, AcceptsOnlyItsUrlFormsAndNeverReadsAUri) {
    // The match is exact: another scheme, two slashes, a bare file name or an upper-case scheme
    // all fail, and the error repeats the url as it was given.
    for (const std::string url : {"postgresql://db/x", "sqlite://x.db", "sqlite:///", "", "x.db", "SQLITE:///x.db"}) {
        EXPECT_ERROR(PortfolioService::open({.db_url = url}), ValueError, "Unsupported db_url: " + url) << url;
    }
    for (const std::string url : {":memory:", "sqlite:///:memory:"}) {
        auto store = PortfolioService::open({.initial_cash = 5.0, .db_url = url});
        EXPECT_EQ(store->get_summary().cash, 5.0);
    }
    // A "?" is part of the file name, and a "file:" name is a plain path.
    {
        // Both urls below hold relative names, so the current folder is moved to the temporary one
        // for the length of this block.
        testing::ScopedCwd cwd(tmp.path());
        PortfolioService::open({.db_url = "sqlite:///q?mode=ro&cache=shared.db"});
        PortfolioService::open({.db_url = "sqlite:///file:plain.db?mode=memory"});
    }
    // Had the text after the question mark been read as options, no file of this literal name
    // would exist, and mode=memory would have left no file at all.
    EXPECT_TRUE(fs::exists(tmp / "q?mode=ro&cache=shared.db"));
    EXPECT_TRUE(fs::exists(tmp / "file:plain.db?mode=memory"));
}

TEST_F(PortfolioStoreTest, RunsInWalModeAndRefusesUnsafeBotIdsAndMissingFolders) {
    // The returned store is dropped at once. WAL mode is recorded in the database file, so the
    // other connection still finds it.
    open_store();
    SQLite::Database peek(db.string());
    EXPECT_EQ(peek.execAndGet("PRAGMA journal_mode").getString(), "wal");

    EXPECT_THROW(PortfolioService::open({.db_url = url_of(db), .bot_id = "../x"}), ValueError);
    auto named = PortfolioService::open({.db_url = url_of(db), .bot_id = "b1"});
    EXPECT_EQ(named->bot_id(), "b1");
    EXPECT_EQ(named->api_client(), nullptr);
    try {
        // SQLite creates a missing file but not a missing folder, so this open fails in the
        // library and not in a check of the url.
        PortfolioService::open({.db_url = url_of(tmp / "missing" / "b1.db")});
        ADD_FAILURE();
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.code(), 14);  // SQLITE_CANTOPEN
        // rethrow_if_nested() does nothing when no exception is nested, so this also fails if the
        // store drops the library's own error.
        EXPECT_THROW(std::rethrow_if_nested(e), SQLite::Exception);
    }
}

TEST_F(PortfolioStoreTest, AverageCostAccountingWithFeesInTheBasis) {
    auto store = open_store(100'000.0, /*allow_short=*/true);
    const auto t = pkt(2025, 1, 6, 10, 0);
    struct Step {
        const char* side;
        double qty, price, fees;
        // The realised figure belongs to this fill alone; cash, held quantity and average cost are
        // the state after it.
        double realized, cash, held, avg;
    };
    // The steps run in order on one store, each from the state the one before left. The first
    // costs 100 * 10 + 5, so the cash falls from 100,000 to 98,995. In the fill that crosses zero
    // the fee is split by quantity: 150 of 200 shares carry 6 of the 8. The other 2 lower the
    // average of the new short, (550 - 2) / 50 = 10.96. The second row also shows that the side
    // may be given in lower case.
    const Step steps[] = {
        // buy 100 @ 10 + 5 fee: basis 1005
        {"BUY", 100, 10.0, 5.0, 0.0, 98'995.0, 100, 10.05},
        // buy 100 @ 12 + 5 fee: basis 1005 + 1205 over 200
        {"buy", 100, 12.0, 5.0, 0.0, 97'790.0, 200, 11.05},
        // sell 50 @ 13 - 2: realised 650 - 2 - 552.5
        {"SELL", 50, 13.0, 2.0, 95.5, 98'438.0, 150, 11.05},
        // sell 200 @ 11 fee 8 crosses zero: 150 close (fee 6), 50 open short (fee 2)
        {"SELL", 200, 11.0, 8.0, 150 * 11.0 - 6.0 - 150 * 11.05, 98'438.0 + 2200.0 - 8.0, -50, (550.0 - 2.0) / 50},
        // buy 20 @ 10 + 1 covers part of the short: realised 20*10.96 - 200 - 1
        {"BUY", 20, 10.0, 1.0, 20 * 10.96 - 200.0 - 1.0, 100'630.0 - 201.0, -30, 10.96},
    };
    double realized = 0.0;
    for (const Step& s : steps) {
        const Trade trade = store->record_trade(
            {.ts = t, .symbol = "OGDC", .side = s.side, .quantity = s.qty, .price = s.price, .fees = s.fees});
        SCOPED_TRACE(s.side);
        EXPECT_NEAR(trade.pnl_realized, s.realized, 1e-9);
        // The cost of a trade leaves the fee out: 1000 for the first step, although the basis
        // grows by 1005.
        EXPECT_DOUBLE_EQ(trade.cost, s.qty * s.price);
        // The trade reports its own result while the summary reports the running total, so the
        // expected total is added up here.
        realized += s.realized;
        const PortfolioSummary summary = store->get_summary();
        EXPECT_NEAR(summary.cash, s.cash, 1e-9);
        EXPECT_NEAR(summary.realized_pnl, realized, 1e-9);
        // One symbol has one row throughout, also after the long has turned into a short.
        ASSERT_EQ(summary.positions.size(), 1u);
        EXPECT_NEAR(summary.positions[0]["qty"].get<double>(), s.held, 1e-12);
        EXPECT_NEAR(summary.positions[0]["avg_cost"].get<double>(), s.avg, 1e-9);
    }
    // Covering the rest flattens the position: its row goes.
    store->record_trade({.ts = t, .symbol = "OGDC", .side = "BUY", .quantity = 30, .price = 10.0});
    EXPECT_TRUE(store->get_summary().positions.empty());
    EXPECT_FALSE(store->get_position("OGDC"));
}

TEST_F(PortfolioStoreTest, RejectionsCarryFixedTextsAndWriteNothing) {
    auto store = open_store(1'000.0);
    const auto t = pkt(2025, 1, 6, 10, 0);
    // Leaves 1000 - 500 - 1 = 499 in cash and 10 shares held, the limits that the last cases below
    // run into.
    store->record_trade({.ts = t, .symbol = "HBL", .side = "BUY", .quantity = 10, .price = 50.0, .fees = 1.0});
    // Every ordered comparison with NaN is false, so a check written as "quantity <= 0" alone
    // would let it through. That is why NaN and infinity have cases of their own.
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        TradeRequest request;
        const char* message;
    };
    // The requests are filled by position: time, symbol, side, quantity, price, fees, slippage.
    // The two sales at the end fail for different holdings: 10.5 against the 10 held, and 1 of a
    // symbol not held at all.
    const Case cases[] = {
        {{t, "HBL", "HOLD", 1, 10.0}, "Invalid side"},
        {{t, "", "BUY", 1, 10.0}, "Invalid symbol"},
        {{t, "HBL", "BUY", 0, 10.0}, "Invalid quantity"},
        {{t, "HBL", "BUY", -1, 10.0}, "Invalid quantity"},
        {{t, "HBL", "BUY", nan, 10.0}, "Invalid quantity"},
        {{t, "HBL", "BUY", 1, 0.0}, "Invalid price"},
        {{t, "HBL", "BUY", 1, inf}, "Invalid price"},
        {{t, "HBL", "BUY", 1, 10.0, -0.5}, "Invalid fees"},
        {{t, "HBL", "BUY", 1, 10.0, nan}, "Invalid fees"},
        {{t, "HBL", "BUY", 1, 10.0, 0.0, inf}, "Invalid slippage"},
        {{t, "HBL", "BUY", 10, 50.0}, "Insufficient cash"},  // 500 > 499 cash left
        {{t, "HBL", "SELL", 10.5, 50.0}, "Insufficient position"},
        {{t, "UBL", "SELL", 1, 50.0}, "Insufficient position"},
    };
    for (const Case& c : cases) {
        EXPECT_ERROR(store->record_trade(c.request), ValueError, c.message) << c.message;
    }
    EXPECT_EQ(store->trade_count(), 1);
    EXPECT_DOUBLE_EQ(store->get_summary().cash, 499.0);
    // Exactly the cash left is affordable.
    store->record_trade({.ts = t, .symbol = "HBL", .side = "BUY", .quantity = 9, .price = 55.0, .fees = 4.0});
    EXPECT_DOUBLE_EQ(store->get_summary().cash, 0.0);

    EXPECT_THROW(store->overwrite_cash(nan), ValueError);
    EXPECT_THROW(store->apply_cash_adjustment(inf), ValueError);
    EXPECT_THROW(store->buy("HBL", 0.0, 10.0), ValueError);
    EXPECT_THROW(store->sell("HBL", 1.0, nan), ValueError);
    EXPECT_THROW(store->upsert_positions({{"HBL", 5.0, inf}}), ValueError);
    EXPECT_EQ(store->trade_count(), 2);
    // The 10 and 9 bought by the two accepted fills; none of the refused calls in between has
    // moved the holding.
    EXPECT_DOUBLE_EQ(store->get_position("HBL")->quantity, 19.0);
}

TEST_F(PortfolioStoreTest, EquityIdentityHoldsOverARandomTradeSequence) {
    for (const bool allow_short : {false, true}) {
        SCOPED_TRACE(allow_short);
        // A folder for each mode: a shared file would carry the first mode's trades into the
        // second.
        testing::TempDir dir;
        const double initial = 250'000.0;
        auto store = PortfolioService::open(
            {.initial_cash = initial, .allow_short = allow_short, .db_url = url_of(dir / "r.db"), .clock = clock});
        // Fixed seeds repeat the run on one machine. The generator's raw output is fixed by the
        // C++ standard, but that of the real distribution is not, so another standard library may
        // walk through a different sequence.
        std::mt19937 rng(allow_short ? 7 : 11);
        const std::vector<std::string> symbols = {"OGDC", "HBL", "LUCK", "PSO"};
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        double adjustments = 0.0;
        auto t = pkt(2025, 1, 6, 9, 30);
        for (int i = 0; i < 600; ++i) {
            t += std::chrono::seconds(7);
            const std::string& symbol = symbols[rng() % symbols.size()];
            const double price = 20.0 + 80.0 * unit(rng);
            // One roll picks the action: below 0.05 an adjustment, to 0.07 an overwrite, to 0.3 a
            // revaluation, and above that a fill, about 70 in 100 steps.
            const double roll = unit(rng);
            if (roll < 0.05) {
                const double delta = (unit(rng) - 0.5) * 10'000.0;
                store->apply_cash_adjustment(delta);
                adjustments += delta;
            } else if (roll < 0.07) {
                const double before = store->get_summary().cash;
                const double target = before + (unit(rng) - 0.4) * 5'000.0;
                store->overwrite_cash(target);
                // An overwrite counts as an adjustment by the difference: going from 100 to 130
                // adds 30 to the side the equity is held against.
                adjustments += target - before;
            } else if (roll < 0.3) {
                PriceMap marks;
                for (const auto& s : symbols) marks.set(s, 20.0 + 80.0 * unit(rng));
                // A roll from 0.07 to 0.1 gives -1 and a higher one NaN; neither may move OGDC's
                // mark.
                marks.set("OGDC", roll < 0.1 ? -1.0 : std::nan(""));  // ignored marks
                store->revalue_and_snapshot(t, marks);
            } else {
                const bool is_buy = unit(rng) < 0.55;
                // Whole quantities from 1 to 300, with a quarter share added for rolls above 0.9,
                // so that fractions are covered as well.
                const double qty = std::floor(1 + 300 * unit(rng)) + (roll > 0.9 ? 0.25 : 0.0);
                try {
                    // Refusals for lack of cash or holding are expected here and swallowed. The
                    // checks after the step run all the same, so a refusal that had changed
                    // something would be found.
                    store->record_trade({.ts = t,
                                         .symbol = symbol,
                                         .side = is_buy ? "BUY" : "SELL",
                                         .quantity = qty,
                                         .price = price,
                                         .fees = qty * price * 0.001,
                                         .slippage_bps = 3.0});
                } catch (const ValueError&) {
                }
                // The backend path takes a buy beyond the cash, so the cash may fall below zero. A
                // backend sale in its place could push a holding below zero and break the check
                // for stores without shorts.
                if (i % 5 == 0) store->buy(symbol, 1.5, price);
            }
            const PortfolioSummary summary = store->get_summary();
            ASSERT_NEAR(identity_gap(summary, initial, adjustments), 0.0, 1e-6) << i;
            ASSERT_NEAR(summary.equity, equity_from_rows(summary), 1e-6);
            PriceMap quotes{{"HBL", 42.0}};
            const PortfolioSummary priced = store->get_summary(quotes);
            // A quote for a held HBL moves the equity and the unrealised result by the same
            // amount, so the identity has to hold for the quoted summary too.
            ASSERT_NEAR(identity_gap(priced, initial, adjustments), 0.0, 1e-6) << i;
            if (!allow_short) {
                for (const Json& row : summary.positions) ASSERT_GT(row["qty"].get<double>(), 0.0);
            }
        }
        // The state read back from the file is the same.
        const PortfolioSummary before = store->get_summary();
        // Dropping the only owner closes the file, so the next open has nothing but the disk to
        // read from.
        store.reset();
        auto reopened = PortfolioService::open({.initial_cash = 1.0, .db_url = url_of(dir / "r.db")});
        const PortfolioSummary after = reopened->get_summary();
        // Exact equality on purpose: the stored figures must come back bit for bit, with no
        // rounding on the way to the file.
        EXPECT_EQ(after.cash, before.cash);
        EXPECT_EQ(after.realized_pnl, before.realized_pnl);
        EXPECT_EQ(after.positions.size(), before.positions.size());
        EXPECT_NEAR(identity_gap(after, initial, adjustments), 0.0, 1e-6);
        EXPECT_EQ(reopened->initial_cash(), initial);
    }
}

TEST_F(PortfolioStoreTest, RevaluationMarksHeldSymbolsAndIgnoresUnusablePrices) {
    auto store = open_store();
    const auto t = pkt(2025, 1, 6, 10, 0);
    store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 10, .price = 100.0});
    store->record_trade({.ts = t, .symbol = "B", .side = "BUY", .quantity = 4, .price = 50.0});
    // Fills alone do not set last_updated; it stays empty until the first revaluation.
    EXPECT_FALSE(store->get_summary().last_updated);
    // A takes its mark of 110. The 0 for B is no usable price, and C is not held, so neither
    // leaves a trace.
    store->revalue_and_snapshot(t, PriceMap{{"A", 110.0}, {"B", 0.0}, {"C", 9.0}});
    store->revalue_and_snapshot(t, PriceMap{{"A", std::nan("")}, {"B", -3.0}});
    PortfolioSummary s = store->get_summary();
    EXPECT_EQ(s.last_updated, t);
    EXPECT_EQ(s.positions[0]["last_price"], Json(110.0));
    EXPECT_TRUE(s.positions[1]["last_price"].is_null());
    // Without a mark B is valued at what was paid, 4 * 50, and so adds nothing to the unrealised
    // result; the 100 below is all A's, 10 * (110 - 100).
    EXPECT_DOUBLE_EQ(s.positions[1]["market_value"].get<double>(), 200.0);
    EXPECT_DOUBLE_EQ(s.unrealized_pnl, 100.0);
    EXPECT_DOUBLE_EQ(s.equity, 100'000.0 - 1'200.0 + 1'100.0 + 200.0);
    EXPECT_EQ(s.positions[0]["qty"], Json(10));  // whole quantities print as integers
    // Quoted prices value held symbols for this one summary only.
    s = store->get_summary(PriceMap{{"B", 60.0}, {"A", 0.0}});
    EXPECT_DOUBLE_EQ(s.positions[1]["market_value"].get<double>(), 240.0);
    // The quote of 0 for A is passed over and its stored mark of 110 is used instead. The next
    // summary without quotes has B back at 200.
    EXPECT_DOUBLE_EQ(s.positions[0]["market_value"].get<double>(), 1'100.0);
    EXPECT_DOUBLE_EQ(store->get_summary().positions[1]["market_value"].get<double>(), 200.0);
    // Marks survive a reopen.
    store.reset();
    EXPECT_EQ(open_store()->get_summary().positions[0]["last_price"], Json(110.0));
}

TEST_F(PortfolioStoreTest, EquityPointsAreStoredAtMostOncePerSecond) {
    auto store = open_store();
    const auto t = pkt(2025, 1, 6, 10, 0);
    // The points at 0, 1000 and 2600 ms are stored; those at 300, 900 and 1500 each come less than
    // a second after a stored one and stay in memory.
    for (int ms : {0, 300, 900, 1000, 1500, 2600}) {
        store->revalue_and_snapshot(t + std::chrono::milliseconds(ms), {});
    }
    store->revalue_and_snapshot(pkt(2025, 1, 7, 10, 0), {});
    MetricsSnapshot live = store->metrics_snapshot({}, 500);
    // The running store shows all seven points, the six of the first day and the one of the next,
    // whether stored or not.
    EXPECT_EQ(live.equity_curve.size(), 7u);
    ASSERT_EQ(live.daily_closes.size(), 2u);
    // A day's close is the last point taken on that day.
    EXPECT_EQ(live.daily_closes[0].ts, t + std::chrono::milliseconds(2600));
    store.reset();
    MetricsSnapshot reread = open_store()->metrics_snapshot({}, 500);
    ASSERT_EQ(reread.equity_curve.size(), 4u);  // 0, 1000, 2600 and the next day
    EXPECT_EQ(reread.equity_curve[1].ts, t + std::chrono::milliseconds(1000));
    EXPECT_EQ(reread.daily_closes.size(), 2u);
    // With four points stored, a limit of 2 cuts the curve down to two.
    EXPECT_EQ(open_store()->metrics_snapshot({}, 2).equity_curve.size(), 2u);
}

TEST_F(PortfolioStoreTest, BackendExecutionsApplyOnceAcrossRestarts) {
    auto store = open_store(10'000.0);
    const auto early = DateTime::utc(2025, 1, 6, 5, 0, 0);
    const auto late = DateTime::utc(2025, 1, 6, 6, 30, 0);
    EXPECT_FALSE(store->last_execution_time());
    // The execution with the later time is applied first and the earlier one second, so
    // last_execution_time() has to give the latest time, not that of the last call.
    EXPECT_TRUE(store->buy("OGDC", 2.5, 100.0, {"ex-1", late}));
    EXPECT_TRUE(store->sell("OGDC", 1.0, 120.0, {"ex-2", early}));
    // A known execution id returns false and applies nothing, which makes it harmless for a caller
    // to deliver the same execution again.
    EXPECT_FALSE(store->buy("OGDC", 2.5, 100.0, {"ex-1", late}));
    // A sale beyond the holding and a buy beyond the cash follow the backend.
    EXPECT_TRUE(store->sell("HBL", 3.0, 10.0));
    // The same sale again is applied again: without an execution id there is nothing to know a
    // repeat by. Together the two leave HBL at -6, although this store was opened without shorts.
    EXPECT_TRUE(store->sell("HBL", 3.0, 10.0));
    EXPECT_TRUE(store->buy("LUCK", 1'000.0, 100.0, {"ex-3", std::nullopt}));
    EXPECT_EQ(store->last_execution_time(), late);
    store.reset();

    store = open_store();
    EXPECT_FALSE(store->buy("OGDC", 2.5, 100.0, {"ex-1", late}));
    EXPECT_FALSE(store->sell("OGDC", 1.0, 120.0, {"ex-2", early}));
    EXPECT_EQ(store->last_execution_time(), late);
    // The two executions of OGDC, the two sales of HBL and the buy of LUCK; none of the repeats is
    // counted.
    EXPECT_EQ(store->trade_count(), 5);
    EXPECT_DOUBLE_EQ(store->get_position("OGDC")->quantity, 1.5);
    EXPECT_DOUBLE_EQ(store->get_position("HBL")->quantity, -6.0);
    // A limit keeps the newest trades but lists them oldest first, so the last element is the
    // latest trade.
    const Json trades = store->get_trades(2);
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[1]["symbol"], "LUCK");
    EXPECT_EQ(trades[1]["source"], "backend");
    EXPECT_EQ(trades[1]["ts"], clock->now().isoformat());  // no time given: now
    const Json first = store->get_trades(100)[0];
    const std::vector<std::string> keys = {"id", "ts", "symbol", "side", "quantity", "price",
                                           "cost", "fees", "slippage_bps", "pnl_realized", "source"};
    std::vector<std::string> seen;
    for (const auto& [key, value] : first.items()) seen.push_back(key);
    // The vectors are compared in order, so this pins the order of the keys as well as their
    // presence.
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(first["quantity"], Json(2.5));
    EXPECT_EQ(first["ts"], late.isoformat());
    // Far below zero, as the backend's buy of 1000 at 100 is booked whether or not the cash covers
    // it.
    EXPECT_DOUBLE_EQ(store->get_summary().cash, 10'000.0 - 250.0 + 120.0 + 60.0 - 100'000.0);
}

TEST_F(PortfolioStoreTest, TellsWhenTradesFollowTheLastAccountSave) {
    auto store = open_store();
    const auto t = pkt(2025, 1, 6, 10, 0);
    EXPECT_FALSE(store->has_trades_after_account_save());
    EXPECT_EQ(store->last_trade_id(), 0);
    const Trade first = store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0});
    EXPECT_TRUE(store->has_trades_after_account_save());
    // Records the id of the last trade the save covers. Trades with a greater id count as not yet
    // saved, so the second fill below turns the answer back to true.
    store->mark_account_saved(first.id);
    EXPECT_FALSE(store->has_trades_after_account_save());
    const Trade second = store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0});
    EXPECT_EQ(store->last_trade_id(), second.id);
    store.reset();  // killed between the store commit and the account save
    store = open_store();
    // The answer has to come from the file: after a kill it tells the caller that the account save
    // lags behind the store.
    EXPECT_TRUE(store->has_trades_after_account_save());
    store->mark_account_saved(second.id);
    store.reset();
    EXPECT_FALSE(open_store()->has_trades_after_account_save());
}

// The mark of the account save the store recorded last survives a reopen;
// a save recorded without one drops it, so that no stale mark is read as
// the file's.
TEST_F(PortfolioStoreTest, KeepsTheMarkOfTheLastAccountSave) {
    auto store = open_store();
    EXPECT_EQ(store->account_save_mark(), std::nullopt);
    // The id 0 is accepted on a store without trades. The mark comes back exactly as given, with
    // or without a fraction of a second, so a caller can compare it as plain text.
    store->mark_account_saved(0, "2026-12-14T10:00:00.123456+05:00");
    store.reset();
    store = open_store();
    EXPECT_EQ(store->account_save_mark(), "2026-12-14T10:00:00.123456+05:00");
    store->mark_account_saved(0, "2026-12-14T11:00:00+05:00");
    EXPECT_EQ(store->account_save_mark(), "2026-12-14T11:00:00+05:00");
    store->mark_account_saved(0);
    EXPECT_EQ(store->account_save_mark(), std::nullopt);
    store.reset();
    EXPECT_EQ(open_store()->account_save_mark(), std::nullopt);
}

TEST_F(PortfolioStoreTest, CountsEveryTradeBeyondTheListingLimit) {
    // The initial cash is large enough that none of the 10,003 buys is refused, which would upset
    // the ids expected below.
    auto store = PortfolioService::open({.initial_cash = 1e12, .db_url = ":memory:"});
    const auto t = pkt(2025, 1, 6, 10, 0);
    for (int i = 0; i < 10'003; ++i) {
        store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1, .price = 1.0});
    }
    EXPECT_EQ(store->trade_count(), 10'003);
    const Json listed = store->get_trades(10'000);
    EXPECT_EQ(listed.size(), 10'000u);
    EXPECT_EQ(listed.back()["id"], 10'003);
    // The newest 10,000 of 10,003 trades begin at id 4; the three oldest fall away, not the
    // latest.
    EXPECT_EQ(listed.front()["id"], 4);
    EXPECT_TRUE(store->get_trades(0).empty());
}

TEST_F(PortfolioStoreTest, PositionUpsertsLeaveCashAndOtherRowsAlone) {
    auto store = open_store();
    const auto t = pkt(2025, 1, 6, 10, 0);
    store->record_trade({.ts = t, .symbol = "KEEP", .side = "BUY", .quantity = 5, .price = 10.0});
    store->record_trade({.ts = t, .symbol = "OLD", .side = "BUY", .quantity = 5, .price = 10.0});
    store->revalue_and_snapshot(t, PriceMap{{"OLD", 12.0}});
    // Covers the three effects in one call: NEW is added, OLD is replaced by 7 at 11 and not added
    // to, and KEEP goes, as a quantity of 0 removes the row.
    store->upsert_positions({{"NEW", 10.0, 12.5}, {"OLD", 7.0, 11.0}, {"KEEP", 0.0, 0.0}});
    const PortfolioSummary s = store->get_summary();
    // The two buys of 50 are all that has left the 100,000; the upsert books no cash for the
    // shares it sets.
    EXPECT_DOUBLE_EQ(s.cash, 99'900.0);
    ASSERT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(s.positions[0]["symbol"], "NEW");
    EXPECT_EQ(s.positions[1]["qty"], Json(7));
    EXPECT_EQ(s.positions[1]["last_price"], Json(12.0));  // the mark stays
    store.reset();
    store = open_store();
    const std::optional<Position> row = store->get_position("NEW");
    ASSERT_TRUE(row);
    EXPECT_DOUBLE_EQ(row->avg_cost, 12.5);
    EXPECT_FALSE(store->get_position("KEEP"));
}

// Another connection on the file (SQLite's default file access, as the
// dashboard or the sqlite3 shell) sees every change as soon as the call that
// made it returned: small fills, revaluations, a cash change, and one
// transaction of more than a megabyte of log.
TEST_F(PortfolioStoreTest, AnotherConnectionSeesEachChangeAsSoonAsItReturns) {
    auto store = open_store(1'000'000.0);
    SQLite::Database reader(db.string(), SQLite::OPEN_READONLY);
    // Each call prepares and runs a new statement outside any transaction, so it reads the latest
    // committed state and not an older snapshot.
    auto stored_cash = [&] { return reader.execAndGet("SELECT value FROM meta WHERE key = 'cash'").getDouble(); };
    auto count = [&](const char* table) {
        return reader.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt64();
    };
    auto t = pkt(2025, 1, 6, 10, 0);
    for (int i = 1; i <= 60; ++i) {
        t += std::chrono::seconds(1);  // every revaluation stored
        // The first round buys A, so A's row exists from the start and its mark can be read in
        // every round.
        store->record_trade(
            {.ts = t, .symbol = i % 2 ? "A" : "B", .side = "BUY", .quantity = 1, .price = 10.0, .fees = 0.5});
        ASSERT_EQ(count("trades"), i);
        ASSERT_DOUBLE_EQ(stored_cash(), store->get_summary().cash);
        store->revalue_and_snapshot(t, PriceMap{{"A", 10.0 + i}, {"B", 9.0}});
        ASSERT_EQ(count("equity_points"), i);
        const double mark = reader.execAndGet("SELECT last_price FROM positions WHERE symbol = 'A'").getDouble();
        ASSERT_DOUBLE_EQ(mark, 10.0 + i);
    }
    store->apply_cash_adjustment(-100.0);
    EXPECT_DOUBLE_EQ(stored_cash(), store->get_summary().cash);

    std::vector<Position> many;
    for (int i = 0; i < 20'000; ++i) many.push_back({"SYMBOL" + std::to_string(i), 1.0 + i, 10.0});
    store->upsert_positions(many);
    // The 20,000 new rows beside A and B, which the fills above opened.
    EXPECT_EQ(count("positions"), 20'002);
    // The last row written, 1 + 19,999 shares: its presence shows that the end of the large
    // transaction is visible too.
    EXPECT_DOUBLE_EQ(reader.execAndGet("SELECT quantity FROM positions WHERE symbol = 'SYMBOL19999'").getDouble(),
                     20'000.0);
    EXPECT_EQ(reader.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST_F(PortfolioStoreTest, CashEventsSetOrAddAndPersist) {
    auto store = open_store(1'000.0);
    store->apply_cash_adjustment(-250.0);
    EXPECT_DOUBLE_EQ(store->get_summary().cash, 750.0);
    store->overwrite_cash(2'000.0);
    store.reset();
    store = open_store(5.0);
    EXPECT_DOUBLE_EQ(store->get_summary().cash, 2'000.0);
    EXPECT_DOUBLE_EQ(store->initial_cash(), 1'000.0);
    SQLite::Database peek(db.string());
    SQLite::Statement events(peek, "SELECT kind, amount, cash_after FROM cash_events ORDER BY id");
    ASSERT_TRUE(events.executeStep());
    EXPECT_EQ(events.getColumn(0).getString(), "adjustment");
    ASSERT_TRUE(events.executeStep());
    EXPECT_EQ(events.getColumn(0).getString(), "overwrite");
    // An overwrite stores the change and not the new figure as its amount: 2000 - 750 = 1250. The
    // amounts of the events can therefore be added up.
    EXPECT_DOUBLE_EQ(events.getColumn(1).getDouble(), 1'250.0);
    EXPECT_DOUBLE_EQ(events.getColumn(2).getDouble(), 2'000.0);
}

// A restated capital (money put in or taken out beside the capital, or the
// capital alone corrected) moves the cash and the initial cash in one write
// beside a held book: the initial cash plus the cash events and the trades,
// read from the rows after a reopen, stay the cash, and the book's
// positions and trades are untouched.
TEST_F(PortfolioStoreTest, ARestatedCapitalKeepsTheRowsEqualToTheCash) {
    auto store = open_store(1'000.0);
    store->record_trade({.ts = pkt(2025, 1, 6, 10, 0), .symbol = "HBL", .side = "BUY", .quantity = 10, .price = 50.0,
                         .fees = 1.0});
    ASSERT_DOUBLE_EQ(store->get_summary().cash, 499.0);
    struct Step {
        const char* name;
        double cash;
        double initial_cash;
        // The change in cash less the change in capital. The first step moves both by 100, so the
        // amount is 0; the second lowers the capital alone by 200, which takes +200 to keep the
        // sum; the last moves the cash by -100 and the capital by -50, which leaves -50.
        double amount;  // the "capital" event's
    } steps[] = {
        {"a deposit counted as capital", 599.0, 1'100.0, 0.0},
        {"the capital alone lowered", 599.0, 900.0, 200.0},
        {"a withdrawal counted as capital", 199.0, 500.0, 0.0},
        {"a withdrawal beside a smaller cut of the capital", 99.0, 450.0, -50.0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        store->restate_capital(step.cash, step.initial_cash);
        EXPECT_DOUBLE_EQ(store->get_summary().cash, step.cash);
        EXPECT_DOUBLE_EQ(store->initial_cash(), step.initial_cash);
        store.reset();
        // The 5.0 must lose to the restated capital in the file.
        store = open_store(5.0);
        EXPECT_DOUBLE_EQ(store->get_summary().cash, step.cash);
        EXPECT_DOUBLE_EQ(store->initial_cash(), step.initial_cash);
        ASSERT_TRUE(store->get_position("HBL"));
        EXPECT_DOUBLE_EQ(store->get_position("HBL")->quantity, 10.0);
        EXPECT_EQ(store->trade_count(), 1);
        SQLite::Database peek(db.string(), SQLite::OPEN_READONLY);
        SQLite::Statement last(peek, "SELECT kind, amount, cash_after FROM cash_events ORDER BY id DESC LIMIT 1");
        ASSERT_TRUE(last.executeStep());
        EXPECT_EQ(last.getColumn(0).getString(), "capital");
        EXPECT_DOUBLE_EQ(last.getColumn(1).getDouble(), step.amount);
        EXPECT_DOUBLE_EQ(last.getColumn(2).getDouble(), step.cash);
        // Rebuilds the cash from the rows alone. After the first step that is 1100 + 0 - 501 =
        // 599, the 501 being the buy's cost with its fee.
        const double from_rows =
            peek.execAndGet("SELECT value FROM meta WHERE key = 'initial_cash'").getDouble() +
            peek.execAndGet("SELECT COALESCE(SUM(amount), 0.0) FROM cash_events").getDouble() -
            peek.execAndGet("SELECT SUM(cost + fees) FROM trades WHERE side = 'BUY'").getDouble();
        EXPECT_DOUBLE_EQ(from_rows, step.cash);
    }
    // A figure outside the money range is refused, both figures kept.
    EXPECT_ERROR(store->restate_capital(99.0, std::nan("")), ValueError, "Invalid cash");
    EXPECT_ERROR(store->restate_capital(INFINITY, 450.0), ValueError, "Invalid cash");
    EXPECT_DOUBLE_EQ(store->get_summary().cash, 99.0);
    EXPECT_DOUBLE_EQ(store->initial_cash(), 450.0);
}

TEST_F(PortfolioStoreTest, SettledCashKeepsItsBackendTimeAcrossARestart) {
    auto store = open_store(1'000.0);
    EXPECT_FALSE(store->cash_as_of());
    const DateTime later = pkt(2025, 1, 6, 10, 0, 30);
    // settle_cash() stores the cash together with the time the backend's figure holds for; the
    // older figures that follow test the two apart.
    store->settle_cash(900.0, later);
    // An older figure still sets the cash, but never moves the time back;
    // the same cash again stores no event.
    store->settle_cash(800.0, later - std::chrono::seconds(30));
    store->settle_cash(800.0, later - std::chrono::seconds(60));
    EXPECT_DOUBLE_EQ(store->get_summary().cash, 800.0);
    store.reset();
    store = open_store();
    EXPECT_DOUBLE_EQ(store->get_summary().cash, 800.0);
    ASSERT_TRUE(store->cash_as_of());
    EXPECT_EQ(*store->cash_as_of(), later);
    // The time was given as 10:00:30 at +05:00 and comes back from the file as the same instant in
    // UTC.
    EXPECT_EQ(store->cash_as_of()->isoformat(), "2025-01-06T05:00:30+00:00");
    SQLite::Database peek(db.string());
    SQLite::Statement events(peek, "SELECT COUNT(*) FROM cash_events WHERE kind = 'overwrite'");
    ASSERT_TRUE(events.executeStep());
    // Two events for three calls: 1000 to 900 and 900 to 800. The third call found the cash at 800
    // already.
    EXPECT_EQ(events.getColumn(0).getInt64(), 2);
    EXPECT_THROW(store->settle_cash(NAN, later), ValueError);
}

TEST_F(PortfolioStoreTest, AffordableQuantityIsTheLargestAcceptedBuy) {
    auto store = open_store(10'000.0);
    struct Case {
        AffordabilityQuery q;
        std::int64_t expected;
    };
    // The query's fields are price, fee per share, fee as a fraction, slippage in basis points and
    // cash. In the third row a share costs about 102.2 with slippage and fees, and 10,000 / 102.2
    // is about 97.8, so 97. The rows expecting 0 hold figures that give no meaningful quantity;
    // the answer is then 0 and not an error.
    const Case cases[] = {
        {{100.0, 0.0, 0.0, 0.0, 10'000.0}, 99},  // exactly 100 needs the last 1e-9
        {{100.0, 0.0, 0.0, 0.0, 10'000.5}, 100},
        {{100.0, 2.0, 0.001, 10.0, 10'000.0}, 97},
        {{100.0, 0.0, 0.0, -50.0, 1'000.5}, 10},  // negative slippage counts as 0
        {{0.0, 0.0, 0.0, 0.0, 1'000.0}, 0},
        {{std::nan(""), 0.0, 0.0, 0.0, 1'000.0}, 0},
        {{10.0, 0.0, 0.0, 0.0, -5.0}, 0},
        {{10.0, -20.0, 0.0, 0.0, 1'000.0}, 0},
        {{10.0, 0.0, 0.0, 0.0, INFINITY}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(store->calculate_affordable_quantity(c.q), c.expected) << c.q.price;
    // The engine's fee formula: what is affordable is accepted.
    const double price = 37.3, pct = 0.0015, per_share = 0.03;
    // One share costs about 37.386 with its fees, so 10,000 buys 267. The store holds the same
    // 10,000, and the fill after it must be accepted with fees worked out by the same formula.
    const std::int64_t n = store->calculate_affordable_quantity({price, per_share, pct, 0.0, 10'000.0});
    const double q = static_cast<double>(n);
    EXPECT_NO_THROW(store->record_trade({.ts = pkt(2025, 1, 6, 10, 0),
                                         .symbol = "X",
                                         .side = "BUY",
                                         .quantity = q,
                                         .price = price,
                                         .fees = q * price * pct + q * per_share}));
}

TEST_F(PortfolioStoreTest, AFailedWriteChangesNothingAndNestsTheSqliteError) {
    auto store = open_store(1'000.0);
    const auto t = pkt(2025, 1, 6, 10, 0);
    store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0});
    {
        SQLite::Database other(db.string(), SQLite::OPEN_READWRITE);
        // The trigger makes the insert into trades fail inside the store's own transaction, so the
        // failure comes while a fill is being written and not from a check of the request.
        other.exec("CREATE TRIGGER refuse BEFORE INSERT ON trades BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    try {
        store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 2, .price = 10.0});
        ADD_FAILURE();
    } catch (const DatabaseError& e) {
        // The message is the trigger's own text, passed on from SQLite unchanged.
        EXPECT_EQ(std::string(e.what()), "refused");
        EXPECT_EQ(e.code(), 19);  // SQLITE_CONSTRAINT
        EXPECT_THROW(std::rethrow_if_nested(e), SQLite::Exception);
    }
    const PortfolioSummary s = store->get_summary();
    // The cash is what the first fill left, 1000 - 10. The running store has to be as it was, not
    // just the file, or later fills would build on a figure that was never committed.
    EXPECT_DOUBLE_EQ(s.cash, 990.0);
    EXPECT_DOUBLE_EQ(store->get_position("A")->quantity, 1.0);
    EXPECT_EQ(store->trade_count(), 1);
    store.reset();
    EXPECT_DOUBLE_EQ(open_store()->get_summary().cash, 990.0);
}

// Overrides two methods and can still be created, so the remaining operations have bodies in the
// base class. The interface test below relies on those raising AttributeError.
class TwoMethodFake : public PortfolioService {
public:
    PortfolioSummary get_summary() override { return {}; }
    Json get_trades(std::int64_t) override { return Json::array(); }
};

TEST_F(PortfolioStoreTest, KeepsWhichTradesTheBackendAcknowledgedAcrossRestarts) {
    const auto t = pkt(2025, 1, 6, 10, 0);
    std::vector<std::int64_t> ids;
    {
        auto store = open_store();
        // Fills made through record_trade() are the store's own and start out as unreported.
        for (int i = 0; i < 3; ++i)
            ids.push_back(store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0}).id);
        // A backend execution came from the backend: it is never reported back.
        ASSERT_TRUE(store->buy("B", 2, 5.0, {.execution_id = "exe-1"}));
        store->mark_trade_reported(ids[1]);
        store->mark_trade_reported(ids[1]);  // a second acknowledgement changes nothing
    }
    auto store = open_store();
    const auto unreported = [&](std::size_t limit) {
        std::vector<std::int64_t> out;
        for (const Trade& trade : store->unreported_trades(limit)) out.push_back(trade.id);
        return out;
    };
    // The middle fill was acknowledged and the one of B came from the backend, so the first and
    // third remain, oldest first. A limit of 1 then keeps the oldest.
    EXPECT_EQ(unreported(10), (std::vector<std::int64_t>{ids[0], ids[2]}));
    EXPECT_EQ(unreported(1), (std::vector<std::int64_t>{ids[0]}));
    const std::vector<Trade> rows = store->unreported_trades(1);
    EXPECT_EQ(rows[0].symbol, "A");
    // Tells the store's own fills from backend executions, whose source is "backend".
    EXPECT_EQ(rows[0].source, "paper");
    EXPECT_DOUBLE_EQ(rows[0].cost, 10.0);
    store->mark_trade_reported(ids[0]);
    store->mark_trade_reported(ids[2]);
    store.reset();
    EXPECT_TRUE(open_store()->unreported_trades(10).empty());
}

TEST_F(PortfolioStoreTest, AStoreWithoutTheAcknowledgementTableGetsIt) {
    const auto t = pkt(2025, 1, 6, 10, 0);
    std::int64_t id = 0;
    {
        auto store = open_store();
        id = store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0}).id;
    }
    {  // the file as an older version left it
        SQLite::Database file(db.string(), SQLite::OPEN_READWRITE);
        // The trade stays in the file but its acknowledgement table is gone, so the next open has
        // to create the table and treat the trade as not yet reported.
        file.exec("DROP TABLE reported_trades");
    }
    auto store = open_store();
    ASSERT_EQ(store->unreported_trades(10).size(), 1u);
    EXPECT_EQ(store->unreported_trades(10)[0].id, id);
    EXPECT_DOUBLE_EQ(store->get_summary().cash, 100'000.0 - 10.0);
    store->mark_trade_reported(id);
    EXPECT_TRUE(store->unreported_trades(10).empty());
}

// A version-4 UUID in canonical lower-case text.
bool is_uuid4_text(const std::string& text) {
    // The 4 that opens the third group is the UUID's version, and 8, 9, a or b at the start of the
    // fourth its variant. The pattern is static, so it is compiled once.
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

TEST_F(PortfolioStoreTest, EachStoreDrawsItsOwnIdOnceAndItsTradesCarryIt) {
    const auto t = pkt(2025, 1, 6, 10, 0);
    std::string first_id;
    {
        auto store = open_store();
        first_id = store->store_id();
        EXPECT_TRUE(is_uuid4_text(first_id)) << first_id;
        const Trade trade = store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0});
        EXPECT_EQ(trade.id, 1);
        // A trade id is unique within its store alone; together with the store id it stays unique
        // across stores, as the second store below shows by starting at 1 again.
        EXPECT_EQ(trade.store_id, first_id);
    }
    // Kept for the store's life: a reopened store and its stored trades.
    auto store = open_store();
    EXPECT_EQ(store->store_id(), first_id);
    ASSERT_EQ(store->unreported_trades(10).size(), 1u);
    EXPECT_EQ(store->unreported_trades(10)[0].store_id, first_id);
    EXPECT_EQ(store->metrics_snapshot({}).trades.at(0).store_id, first_id);

    // Another store of the same bot (a removed folder, another folder)
    // starts its trade ids at 1 again, under another id.
    auto other = PortfolioService::open({.db_url = url_of(tmp / "elsewhere.db"), .clock = clock});
    const Trade again = other->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0});
    EXPECT_EQ(again.id, 1);
    EXPECT_TRUE(is_uuid4_text(other->store_id()));
    EXPECT_NE(other->store_id(), first_id);
    EXPECT_EQ(again.store_id, other->store_id());
    // A store in memory has one too.
    EXPECT_TRUE(is_uuid4_text(PortfolioService::open({.db_url = ":memory:"})->store_id()));
}

TEST_F(PortfolioStoreTest, AStoreCreatedWithoutAnIdGetsOneAndItsEarlierTradesStayWithout) {
    const auto t = pkt(2025, 1, 6, 10, 0);
    {
        auto store = open_store();
        for (int i = 0; i < 2; ++i) store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0});
    }
    {  // the file as a version without store ids left it
        SQLite::Database file(db.string(), SQLite::OPEN_READWRITE);
        // exec() returns the number of rows changed. Checking for 2 proves that both keys were
        // there, so the test cannot pass by deleting nothing.
        EXPECT_EQ(file.exec("DELETE FROM meta WHERE key IN ('store_id', 'store_id_after_trade')"), 2);
    }
    std::string id;
    {
        auto store = open_store();
        id = store->store_id();
        EXPECT_TRUE(is_uuid4_text(id)) << id;
        // Reported before by trade id alone, they must be known by it again.
        for (const Trade& trade : store->unreported_trades(10)) EXPECT_FALSE(trade.store_id) << trade.id;
        // Trades 1 and 2 came before the new id and stay without one; trade 3 is the first to
        // carry it. The reopen below shows that this line between them is kept in the file.
        const Trade later = store->record_trade({.ts = t, .symbol = "A", .side = "SELL", .quantity = 1, .price = 11.0});
        EXPECT_EQ(later.id, 3);
        EXPECT_EQ(later.store_id, id);
    }
    auto store = open_store();
    EXPECT_EQ(store->store_id(), id);
    const std::vector<Trade> trades = store->unreported_trades(10);
    ASSERT_EQ(trades.size(), 3u);
    EXPECT_FALSE(trades[0].store_id);
    EXPECT_FALSE(trades[1].store_id);
    EXPECT_EQ(trades[2].store_id, id);
}

// The schema is listed once: a new store holds exactly the objects and meta
// keys the open's check asks for (SQLite's own indexes of primary keys
// aside), and is current by it.
TEST_F(PortfolioStoreTest, ANewStoreHoldsExactlyTheSchemaItsCheckAsksFor) {
    // Closes the store again at once, leaving a file with nothing in it but what open() makes.
    open_store().reset();
    SQLite::Database file(db.string(), SQLite::OPEN_READONLY);
    std::set<std::pair<std::string, std::string>> made, listed;
    // An underscore is a wildcard in LIKE, so it is escaped here to match literally. Each doubled
    // backslash in the source is a single one in the SQL.
    SQLite::Statement objects(file, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    while (objects.executeStep()) made.emplace(objects.getColumn(0).getString(), objects.getColumn(1).getString());
    for (const detail::SchemaObject& object : detail::schema_objects()) listed.emplace(object.type, object.name);
    EXPECT_EQ(made, listed);
    // The sets drop duplicates, so a repeated entry can be seen only by comparing the sizes.
    EXPECT_EQ(listed.size(), detail::schema_objects().size()) << "an object listed twice";

    std::set<std::string> keys;
    SQLite::Statement meta(file, "SELECT key FROM meta");
    while (meta.executeStep()) keys.insert(meta.getColumn(0).getString());
    const std::vector<std::string> seeded = detail::seeded_meta_keys();
    // Equality works both ways: a key written by open() but missing from the list fails, and so
    // does a listed key that open() does not write.
    EXPECT_EQ(keys, std::set<std::string>(seeded.begin(), seeded.end()));
    EXPECT_TRUE(detail::schema_current(file));
}

// A store that lacks any one listed object or seeded key (one from before it
// was added) is not current, and its open makes what it lacks and keeps the
// rest: its trade, its cash and its id.
TEST_F(PortfolioStoreTest, AStoreLackingAnyObjectOrSeededKeyIsNotCurrentAndItsOpenMakesIt) {
    std::string id;
    {
        auto store = open_store();
        // Without a trade and its cash in the file there would be nothing to show that the repair
        // keeps the rest.
        store->record_trade({.ts = pkt(2025, 1, 6, 10, 0), .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0});
        id = store->store_id();
    }
    struct Gap {
        std::string name;
        std::string removal;
        std::string presence;  // counts 1 once the gap is filled
    };
    std::vector<Gap> gaps;
    // The gaps are built from the store's own lists, so an object or key added there is covered
    // without a change here.
    for (const detail::SchemaObject& object : detail::schema_objects()) {
        gaps.push_back({object.name, std::string("DROP ") + object.type + " " + object.name,
                        std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = '") + object.type +
                            "' AND name = '" + object.name + "'"});
    }
    for (const std::string& key : detail::seeded_meta_keys()) {
        gaps.push_back({"meta key " + key, "DELETE FROM meta WHERE key = '" + key + "'",
                        "SELECT COUNT(*) FROM meta WHERE key = '" + key + "'"});
    }
    for (const Gap& gap : gaps) {
        SCOPED_TRACE(gap.name);
        const fs::path older = tmp / "older.db";
        // Copies the main file alone, which is enough because the store above is closed: SQLite
        // moves the log back into the file when the last connection closes. The target is
        // overwritten so that each gap starts from the full store.
        fs::copy_file(db, older, fs::copy_options::overwrite_existing);
        {
            SQLite::Database file(older.string(), SQLite::OPEN_READWRITE);
            file.exec(gap.removal);
            // Makes sure the removal took effect before the open is asked to undo it.
            EXPECT_EQ(file.execAndGet(gap.presence).getInt64(), 0);
            EXPECT_FALSE(detail::schema_current(file));
        }
        // The initial cash is given again because a store without its cash key takes its cash from
        // this argument. In the other cases the stored 99,990 has to win.
        auto store = PortfolioService::open({.initial_cash = 100'000.0, .db_url = url_of(older), .clock = clock});
        // What the gap itself took is all that is made afresh.
        if (gap.name != "trades") {
            EXPECT_EQ(store->trade_count(), 1);
        }
        if (gap.name != "meta" && gap.name != "meta key cash") {
            EXPECT_DOUBLE_EQ(store->get_summary().cash, 100'000.0 - 10.0);
        }
        if (gap.name != "meta" && gap.name != "meta key store_id") {
            EXPECT_EQ(store->store_id(), id);
        }
        // Closed first, so that the checks below read what was written to the file and not the
        // store's running state.
        store.reset();
        SQLite::Database file(older.string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(file.execAndGet(gap.presence).getInt64(), 1);
        EXPECT_TRUE(detail::schema_current(file));
    }
}

TEST_F(PortfolioStoreTest, EveryWriteOfTheCashRefusesAResultThatIsNotFinite) {
    const auto t = pkt(2025, 1, 6, 10, 0);
    // Finite by itself, but ten times it is past the largest double, about 1.8e308, and becomes
    // infinity.
    const double huge = 1e308;
    struct Case {
        const char* name;
        std::function<void(PortfolioService&)> before;  // brings the cash near the edge
        std::function<void(PortfolioService&)> write;
        const char* message;
    };
    // Gives the store ten shares, so that the sale in the first case closes a holding and does not
    // open a short.
    const auto hold = [&](PortfolioService& store) {
        store.record_trade({.ts = t, .symbol = "HBL", .side = "BUY", .quantity = 10, .price = 50.0});
    };
    // As near the edge as the money range lets the cash go.
    const auto deep = [](PortfolioService& store) { store.overwrite_cash(-9e13); };
    const auto rich = [](PortfolioService& store) { store.overwrite_cash(9e13); };
    // A buy through record_trade() at a huge price ends in "Insufficient cash", since an infinite
    // cost is more than the cash there is. The backend path has no such check and ends in "Invalid
    // cash". The sale of 1e300 at 1e10 overflows too, although both of its figures are finite.
    const std::vector<Case> cases = {
        {"a fill selling at a price whose notional overflows", hold,
         [&](PortfolioService& s) { s.record_trade({.ts = t, .symbol = "HBL", .side = "SELL", .quantity = 10, .price = huge}); },
         "Invalid cash"},
        {"a fill buying at such a price", nullptr,
         [&](PortfolioService& s) { s.record_trade({.ts = t, .symbol = "HBL", .side = "BUY", .quantity = 10, .price = huge}); },
         "Insufficient cash"},
        {"a short sale whose proceeds overflow the cash", rich,
         [&](PortfolioService& s) {
             s.record_trade({.ts = t, .symbol = "HBL", .side = "SELL", .quantity = 1, .price = 1.7e308});
         },
         "Invalid cash"},
        {"a backend buy at 1e308", nullptr, [&](PortfolioService& s) { s.buy("OGDC", 10, huge); }, "Invalid cash"},
        {"a backend sale of a huge quantity", nullptr, [&](PortfolioService& s) { s.sell("OGDC", 1e300, 1e10); },
         "Invalid cash"},
        {"a backend buy each of whose figures is finite, onto a deep cash", deep,
         [&](PortfolioService& s) { s.buy("OGDC", 1, 1.7e308, {.execution_id = "x-1"}); }, "Invalid cash"},
        {"an adjustment past the largest number", rich, [](PortfolioService& s) { s.apply_cash_adjustment(1.7e308); },
         "Invalid cash"},
        {"an overwrite to infinity", nullptr, [](PortfolioService& s) { s.overwrite_cash(INFINITY); }, "Invalid cash"},
        {"a settled figure that is NaN", nullptr, [&](PortfolioService& s) { s.settle_cash(std::nan(""), t); },
         "Invalid cash"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file for each case, so that no case starts from what an earlier one left.
        const fs::path file = tmp / ("edge-" + std::to_string(n++) + ".db");
        auto store = PortfolioService::open({.initial_cash = 1'000.0, .allow_short = true, .db_url = url_of(file), .clock = clock});
        if (c.before) c.before(*store);
        const PortfolioSummary before = store->get_summary();
        // Counts through a connection of its own, so a refused write that had still reached the
        // file would be seen even if the store's answers looked right.
        const auto rows = [&file] {
            SQLite::Database peek(file.string());
            std::vector<std::int64_t> counts;
            for (const char* table : {"trades", "cash_events", "applied_executions", "positions"})
                counts.push_back(peek.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt64());
            return counts;
        };
        const std::vector<std::int64_t> rows_before = rows();
        EXPECT_ERROR(c.write(*store), ValueError, c.message);
        // Nothing written: the same rows, and the same figures after a reopen.
        EXPECT_EQ(rows(), rows_before);
        store.reset();
        // Opened without an initial cash of its own: the figures compared below come from the
        // file.
        store = PortfolioService::open({.db_url = url_of(file), .clock = clock});
        const PortfolioSummary after = store->get_summary();
        EXPECT_EQ(after.cash, before.cash);
        EXPECT_TRUE(std::isfinite(after.cash));
        EXPECT_EQ(after.positions, before.positions);
    }
}

TEST_F(PortfolioStoreTest, EveryWriteKeepsTheBookWhereADoubleHoldsWholePaisa) {
    const auto t = pkt(2025, 1, 6, 10, 0);
    // nextafter() towards 0 gives the double just below the limit, so edge and past are neighbours
    // and nothing fits between them.
    const double edge = std::nextafter(core::kMaxMoney, 0.0);  // the largest amount kept
    const double past = core::kMaxMoney;                        // the smallest amount refused
    const double part = 0.6 * core::kMaxMoney;                  // two of them are past the edge
    // A buy marked as settled leaves the cash alone. Without the mark it would take from the cash
    // what the position adds, and the equity would never come near the limit.
    const BackendExecution settled{.cash_settled = true};
    struct Case {
        const char* name;
        double initial;
        std::function<void(PortfolioService&)> before;
        std::function<void(PortfolioService&)> write;
        const char* refusal;  // null: accepted
    };
    const auto hold = [&](const char* symbol) {
        // Captures by value because symbol is a parameter of the outer lambda; a reference to it
        // would dangle as soon as hold() has returned.
        return [=](PortfolioService& s) { s.buy(symbol, 1, part, settled); };
    };
    // The limit applies to the amount moved, the cash, the value of the positions and the equity.
    // A cash of -0.6 of the limit plus an adjustment of 1.2 would end at 0.6, yet is refused for
    // the adjustment itself. A long and a short do not cancel out: each is past the edge. An
    // upsert is judged by the state it leaves, so the last row given for a symbol counts and a
    // position closed in the same call no longer does.
    const std::vector<Case> cases = {
        {"an overwrite to the edge", 0, nullptr, [&](PortfolioService& s) { s.overwrite_cash(edge); }, nullptr},
        {"an overwrite past it", 0, nullptr, [&](PortfolioService& s) { s.overwrite_cash(past); }, "Invalid cash"},
        {"an overwrite below minus the edge", 0, nullptr, [&](PortfolioService& s) { s.overwrite_cash(-past); },
         "Invalid cash"},
        {"a settled figure at minus the edge", 0, nullptr, [&](PortfolioService& s) { s.settle_cash(-edge, t); },
         nullptr},
        {"a settled figure past it", 0, nullptr, [&](PortfolioService& s) { s.settle_cash(past, t); }, "Invalid cash"},
        {"an adjustment up to the edge", 1'000, nullptr,
         [&](PortfolioService& s) { s.apply_cash_adjustment(edge - 1'000); }, nullptr},
        {"an adjustment to the first amount past it", 1'000, nullptr,
         [&](PortfolioService& s) { s.apply_cash_adjustment(past - 1'000); }, "Invalid cash"},
        {"an adjustment past the edge that leaves a cash within it",
         0, [&](PortfolioService& s) { s.overwrite_cash(-part); },
         [&](PortfolioService& s) { s.apply_cash_adjustment(2 * part); }, "Invalid cash"},
        {"a settled backend buy of a notional at the edge", 0, nullptr,
         [&](PortfolioService& s) { s.buy("OGDC", 1, edge, settled); }, nullptr},
        {"a settled backend buy of a notional past it", 0, nullptr,
         [&](PortfolioService& s) { s.buy("OGDC", 1, past, settled); }, "Invalid notional"},
        {"a notional past the edge from a quantity and a price within it", 0, nullptr,
         [&](PortfolioService& s) { s.buy("OGDC", 2, part, settled); }, "Invalid notional"},
        {"a short sale whose proceeds reach the edge", 0, nullptr,
         [&](PortfolioService& s) {
             // The cash rises from 0 to the edge while the short is worth as much below zero, so
             // the equity stays near 0 and the fill is taken.
             s.record_trade({.ts = t, .symbol = "HBL", .side = "SELL", .quantity = 1, .price = edge});
         },
         nullptr},
        {"a short sale whose proceeds pass it", 0, nullptr,
         [&](PortfolioService& s) {
             s.record_trade({.ts = t, .symbol = "HBL", .side = "SELL", .quantity = 1, .price = past});
         },
         "Invalid cash"},
        {"a backend sale whose proceeds pass it", 0, nullptr, [&](PortfolioService& s) { s.sell("OGDC", 1, past); },
         "Invalid cash"},
        {"a second position whose value takes the total past the edge", 0, hold("A"), hold("B"),
         "Invalid positions value"},
        {"a position that takes the equity past the edge", part, nullptr, hold("A"), "Invalid equity"},
        {"a deposit that takes the equity past the edge", 0, hold("A"),
         [&](PortfolioService& s) { s.apply_cash_adjustment(part); }, "Invalid equity"},
        {"a sale that turns a large position into cash", 0, hold("A"),
         [&](PortfolioService& s) { s.sell("A", 1, part); }, nullptr},
        {"an upsert at the edge", 0, nullptr, [&](PortfolioService& s) { s.upsert_positions({{"A", 1, edge}}); },
         nullptr},
        {"an upsert past it", 0, nullptr, [&](PortfolioService& s) { s.upsert_positions({{"A", 1, past}}); },
         "Invalid positions value"},
        {"an upsert of a long and a short each past the edge", 0, nullptr,
         [&](PortfolioService& s) { s.upsert_positions({{"A", 1, past}, {"B", -1, past}}); },
         "Invalid positions value"},
        {"an upsert whose later row of a symbol is within", 0, nullptr,
         [&](PortfolioService& s) { s.upsert_positions({{"A", 1, past}, {"A", 1, part}}); }, nullptr},
        {"an upsert that closes what would take the total past the edge", 0, hold("A"),
         [&](PortfolioService& s) { s.upsert_positions({{"A", 0, 0.0}, {"B", 1, part}}); }, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp / ("paisa-" + std::to_string(n++) + ".db");
        auto store = PortfolioService::open(
            {.initial_cash = c.initial, .allow_short = true, .db_url = url_of(file), .clock = clock});
        if (c.before) c.before(*store);
        const PortfolioSummary before = store->get_summary();
        const std::int64_t trades = store->trade_count();
        if (!c.refusal) {
            EXPECT_NO_THROW(c.write(*store));
            const PortfolioSummary after = store->get_summary();
            // Strictly below: the limit itself is the first amount refused.
            EXPECT_LT(std::fabs(after.cash), core::kMaxMoney);
            EXPECT_LT(std::fabs(after.equity), core::kMaxMoney);
            continue;
        }
        // Asks for the narrower error type, so a plain ValueError with the same text would not do.
        EXPECT_ERROR(c.write(*store), InvalidFigureError, c.refusal);
        EXPECT_EQ(store->trade_count(), trades);
        store.reset();
        store = PortfolioService::open({.db_url = url_of(file), .clock = clock});
        const PortfolioSummary after = store->get_summary();
        // Exact comparison after a reopen: a refusal must leave the file's figures as they were,
        // bit for bit.
        EXPECT_EQ(after.cash, before.cash);
        EXPECT_EQ(after.positions, before.positions);
    }
}

TEST_F(PortfolioStoreTest, AnInitialCashOutsideWholePaisaIsRefused) {
    const double edge = std::nextafter(core::kMaxMoney, 0.0);
    // A negative initial cash is accepted; the limit concerns the size of the amount and not its
    // sign.
    for (const double cash : {edge, -edge, 0.0}) {
        EXPECT_EQ(PortfolioService::open({.initial_cash = cash, .db_url = ":memory:"})->get_summary().cash, cash);
    }
    for (const double cash : {core::kMaxMoney, -core::kMaxMoney, 1e300, double(INFINITY), std::nan("")}) {
        // The refusal comes from open() itself, so the caller gets no store at all.
        EXPECT_ERROR(PortfolioService::open({.initial_cash = cash, .db_url = ":memory:"}), InvalidFigureError,
                     "Invalid cash")
            << cash;
    }
}

TEST_F(PortfolioStoreTest, TheStoresRefusalsOfFiguresHaveTheirOwnKindAndOthersDoNot) {
    auto store = open_store();
    EXPECT_ERROR(store->buy("OGDC", 0.0, 10.0), InvalidFigureError, "Invalid quantity");
    EXPECT_ERROR(store->sell("OGDC", 1.0, std::nan("")), InvalidFigureError, "Invalid price");
    EXPECT_ERROR(store->upsert_positions({{"A", INFINITY, 1.0}}), InvalidFigureError, "Invalid quantity");
    // Not a figure: an ordinary ValueError, which the execution sync reports.
    try {
        store->buy("", 1.0, 10.0);
        ADD_FAILURE() << "an empty symbol was taken";
    } catch (const InvalidFigureError&) {
        // This handler has to stand first: an InvalidFigureError is also a ValueError, so the one
        // below would take it as well.
        ADD_FAILURE() << "an empty symbol counted as a refused figure";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid symbol");
    }
    // It prints as the ValueError it is.
    EXPECT_STREQ(InvalidFigureError("Invalid cash").kind(), "ValueError");
}

TEST_F(PortfolioStoreTest, ARevaluationThatWouldLeaveWholePaisaMovesNothingAndWarnsOnce) {
    // Has to exist before the first call that may log, or the warning counted at the end would be
    // missed.
    utils::logger::LogCapture capture;
    auto store = open_store(0.0);
    store->upsert_positions({{"OGDC", 1'000'000, 100.0}, {"HBL", 10, 50.0}});
    DateTime t = DateTime::utc(2025, 1, 6, 5, 0, 0);
    store->revalue_and_snapshot(t, PriceMap{{"OGDC", 101.0}, {"HBL", 51.0}});
    const PortfolioSummary good = store->get_summary();
    const std::size_t points = store->metrics_snapshot({}, 1'000).equity_curve.size();
    // The stored points are followed by id as well as the curve in memory, as a refused
    // revaluation must add to neither.
    const std::int64_t stored = store->last_stored_equity_point_id();
    // 1,000,000 shares at 1e303 overflow to infinity. In the third map OGDC is worth 1000 less
    // than the limit and HBL 10 * 1e12, so each passes alone and just their total does not.
    const std::vector<PriceMap> absurd = {
        PriceMap{{"OGDC", 1e303}, {"HBL", 52.0}},  // the position's value is not even finite
        PriceMap{{"HBL", 53.0}, {"OGDC", 1e8}},    // a value of 1e14, finite but past whole paisa
        PriceMap{{"OGDC", core::kMaxMoney / 1'000'000 - 1e-3}, {"HBL", 1e12}},  // each within, the total not
    };
    for (const PriceMap& prices : absurd) {
        // Two seconds on, far enough for a new point to be stored. If none appears, that is due to
        // the refusal and not to the spacing of one point per second.
        t = t + std::chrono::seconds(2);
        store->revalue_and_snapshot(t, prices);
        const PortfolioSummary after = store->get_summary();
        EXPECT_EQ(after.positions, good.positions);  // no mark moved, not even the good one
        EXPECT_EQ(after.equity, good.equity);
        EXPECT_EQ(after.last_updated, good.last_updated);
        EXPECT_EQ(store->metrics_snapshot({}, 1'000).equity_curve.size(), points);
        EXPECT_EQ(store->last_stored_equity_point_id(), stored);
    }
    const std::vector<std::string> warnings = capture.texts_of("norvik.trader_core.portfolio.service");
    // Three refusals in a row give one warning, which names the position and mark of the first.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("OGDC at a mark of 1e+303"), std::string::npos) << warnings[0];
    EXPECT_EQ(capture.lines()[0].level, utils::logger::Level::warn);
    // A sane mark afterwards is taken as usual, and what stays is what was
    // taken before the absurd ones.
    t = t + std::chrono::seconds(2);
    store->revalue_and_snapshot(t, PriceMap{{"HBL", 55.0}});
    // Storing goes on with the next id, so the refused revaluations have used none up.
    EXPECT_EQ(store->last_stored_equity_point_id(), stored + 1);
    store.reset();
    const PortfolioSummary reopened = open_store()->get_summary();
    EXPECT_EQ(reopened.positions[0]["last_price"], Json(55.0));
    // OGDC had no price in the last call and keeps the 101 it took before the refused maps.
    EXPECT_EQ(reopened.positions[1]["last_price"], Json(101.0));
}

TEST(PortfolioServiceInterface, OperationsAFakeLeavesOutRaiseAttributeError) {
    TwoMethodFake fake;
    // The reference to the interface is needed for get_summary(prices): the fake declares a
    // get_summary() of its own, which hides the other overload by name.
    PortfolioService& service = fake;
    // The text names the interface and not the fake's class, and an empty request is enough,
    // because the base raises without looking at it.
    EXPECT_ERROR(service.record_trade({}), AttributeError, "'PortfolioService' object has no attribute 'record_trade'");
    EXPECT_THROW(service.get_summary(PriceMap{}), AttributeError);
    EXPECT_THROW(service.buy("A", 1, 1), AttributeError);
    EXPECT_THROW(service.initial_cash(), AttributeError);
    EXPECT_THROW(service.trade_count(), AttributeError);
    EXPECT_THROW(service.metrics_snapshot({}), AttributeError);
    EXPECT_THROW(service.mark_account_saved(1), AttributeError);
    EXPECT_THROW(service.mark_trade_reported(1), AttributeError);
    EXPECT_THROW(service.unreported_trades(1), AttributeError);
}

TEST_F(PortfolioStoreTest, SnapshotsOnAnotherThreadAlwaysSeeAConsistentState) {
    const double initial = 1'000'000.0;
    auto store = open_store(initial, true);
    std::atomic<bool> done{false};
    // Counts the snapshots that passed, so the test can tell a reader that checked something from
    // one that never got a turn.
    std::atomic<int> checked{0};
    std::thread reader([&] {
        while (!done.load()) {
            // Summary and trades come from one call and have to describe one moment, even while
            // the other thread is halfway through its fills and revaluations.
            const MetricsSnapshot snap = store->metrics_snapshot(PriceMap{{"A", 101.0}}, 50);
            const double gap = identity_gap(snap.summary, initial, 0.0);
            if (std::fabs(gap) > 1e-6 || std::fabs(snap.summary.equity - equity_from_rows(snap.summary)) > 1e-6) {
                ADD_FAILURE() << "inconsistent snapshot, gap " << gap;
                return;
            }
            for (std::size_t k = 1; k < snap.trades.size(); ++k) {
                // A gap or repeat in the ids would mean that the list was read while a fill was
                // being added. Starting at 1 lets a snapshot with no trade or a single one pass.
                if (snap.trades[k].id != snap.trades[k - 1].id + 1) {
                    ADD_FAILURE() << "trades out of step";
                    return;
                }
            }
            checked.fetch_add(1);
        }
    });
    std::mt19937 rng(3);
    auto t = pkt(2025, 1, 6, 10, 0);
    for (int i = 0; i < 2'000; ++i) {
        t += std::chrono::milliseconds(400);
        const char* symbol = (rng() % 2) ? "A" : "B";
        try {
            // Most fills are buys, two in three. Refusals are swallowed: the reader is there to
            // check consistency, not which fills are taken.
            store->record_trade({.ts = t,
                                 .symbol = symbol,
                                 .side = (rng() % 3) ? "BUY" : "SELL",
                                 .quantity = double(1 + rng() % 50),
                                 .price = 90.0 + double(rng() % 20),
                                 .fees = 0.7});
        } catch (const ValueError&) {
        }
        store->revalue_and_snapshot(t, PriceMap{{"A", 95.0 + double(rng() % 10)}, {"B", 99.0}});
    }
    // The writer may be done before the reader has finished its first snapshot; without this wait
    // the last check could fail for lack of a turn.
    testing::wait_until([&] { return checked.load() > 0; });
    done = true;
    // Has to come before the locals the thread uses go out of scope; destroying a std::thread that
    // was not joined would also end the process.
    reader.join();
    EXPECT_GT(checked.load(), 0);
}

// A child process records fills in a loop and is killed with SIGKILL; the
// store then opens with the last committed state (every fill the child saw
// return is in it): the trade log replays to
// exactly the stored cash, realised profit and positions.
TEST_F(PortfolioStoreTest, AKilledWriterLeavesTheLastCommittedState) {
    // The store is closed again before the fork as well: SQLite does not allow a connection to be
    // carried into a child process.
    open_store(1'000'000.0);  // created before the fork
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never leaves this block. It loops until it is killed or calls _exit(); if it went
    // on, two processes would run the rest of the tests.
    if (child == 0) {
        close(ready[0]);
        auto store = PortfolioService::open({.initial_cash = 1'000'000.0, .db_url = url_of(db)});
        auto t = DateTime::utc(2025, 1, 6, 5, 0);
        for (int i = 0;; ++i) {
            t += std::chrono::seconds(1);
            try {
                // Every fourth fill is a sale that may exceed the holding. It then throws, and the
                // round ends without a report or a revaluation.
                store->record_trade({.ts = t,
                                     .symbol = i % 3 ? "A" : "B",
                                     .side = i % 4 == 3 ? "SELL" : "BUY",
                                     .quantity = double(1 + i % 7),
                                     .price = 10.0 + i % 5,
                                     .fees = 0.25});
                // Told once the call returned: that trade must survive the kill.
                const std::int64_t id = store->last_trade_id();
                // Eight bytes go into a pipe in one piece, so the kill cannot leave half an id.
                // _exit() skips the exit handlers the child inherited from the test program.
                if (write(ready[1], &id, sizeof id) != sizeof id) _exit(2);
                store->revalue_and_snapshot(t, PriceMap{{"A", 11.0}, {"B", 12.0}});
            } catch (const ValueError&) {
            }
        }
    }
    // Needed for the draining loop below: while the parent held the writing end open itself,
    // read() would wait for ever and not report the end.
    close(ready[1]);
    std::int64_t told = 0;
    // Blocks until 200 fills have been reported, so the kill falls in the middle of steady
    // writing. If the child dies early, read() returns 0 and the test fails.
    for (int n = 0; n < 200; ++n) ASSERT_EQ(read(ready[0], &told, sizeof told), ssize_t(sizeof told));
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped its end of the pipe is closed, so what is still in the pipe is all
    // there will be.
    waitpid(child, &status, 0);
    // Ids reported between the last read and the kill are still in the pipe. The last one is the
    // highest the child saw committed.
    for (std::int64_t more = 0; read(ready[0], &more, sizeof more) == ssize_t(sizeof more);) told = more;
    close(ready[0]);
    // A child that ended through _exit(2) was not killed and would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto store = open_store();
    const PortfolioSummary s = store->get_summary();
    ASSERT_GE(store->trade_count(), 200);
    // The store may be ahead of the report by one trade: the kill can fall after the commit and
    // before the write to the pipe.
    EXPECT_GE(store->last_trade_id(), told);
    std::map<std::string, std::pair<double, double>> held;  // qty, basis
    double cash = 1'000'000.0, realized = 0.0;
    // The limit is well above what the child is expected to write. The trades come oldest first,
    // and the replay needs that order because each sale uses the average the earlier buys left.
    for (const Json& trade : store->get_trades(100'000)) {
        const double q = trade["quantity"].get<double>(), p = trade["price"].get<double>(),
                     f = trade["fees"].get<double>();
        // Indexing the map makes an entry of two zeros for a new symbol, and the bindings refer to
        // it, so the changes below stay in the map.
        auto& [qty, basis] = held[trade["symbol"].get<std::string>()];
        if (trade["side"] == "BUY") {
            cash -= q * p + f;
            qty += q;
            basis += q * p + f;
        } else {
            // The quantity is above 0 here: without shorts the store accepts a sale only from a
            // holding, so a buy of the symbol came before.
            const double avg = basis / qty;
            cash += q * p - f;
            realized += q * p - f - q * avg;
            EXPECT_NEAR(trade["pnl_realized"].get<double>(), q * p - f - q * avg, 1e-6);
            qty -= q;
            // The sold shares leave at the average, so the average of the rest stays: with 10
            // shares on a basis of 100, selling 4 leaves 60 for 6, still 10 each.
            basis -= q * avg;
        }
    }
    EXPECT_NEAR(s.cash, cash, 1e-6);
    EXPECT_NEAR(s.realized_pnl, realized, 1e-6);
    for (const Json& row : s.positions) {
        // Compares the rows the store lists against the replay; the identity below then ties the
        // same positions to the cash and the realised result.
        EXPECT_NEAR(row["qty"].get<double>(), held[row["symbol"].get<std::string>()].first, 1e-9);
    }
    EXPECT_NEAR(identity_gap(s, 1'000'000.0, 0.0), 0.0, 1e-6);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
