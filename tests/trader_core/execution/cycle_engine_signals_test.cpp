// Signal fills within a cycle and the queued-signal store and replay.
#include <cmath>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/execution/signal_store.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/temp_dir.hpp"
#include "trader_core/execution/polling_fixture.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ss = norvik::trader_core::execution::signal_store;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::TempDir;
using norvik::utils::logger::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture for calling _execute_signal directly, without running a cycle. The tests pass their own
// positions map and cash bucket by reference, then compare the returned summary and trade with
// those two variables. Several also look at what the engine's portfolio and its log files hold,
// because the bucket and the store are separate records and may differ.
class SignalFillTest : public ::testing::Test {
protected:
    // Root for what the engine writes: the JSONL streams under logs, the account file under
    // user_data and, in the derived fixture, the signal database.
    TempDir dir;
    // 05:00 UTC is 10:00 at +05:00, a quarter of an hour before cycle_end. A timestamp taken from
    // the clock therefore cannot pass for one taken from the cycle.
    std::shared_ptr<norvik::core::ManualClock> clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    std::shared_ptr<ce::EngineConfig> config = std::make_shared<ce::EngineConfig>();
    // Parsed with its +05:00 offset because tests compare its isoformat() text with stored
    // timestamps; the same instant written in UTC would not match.
    const DateTime cycle_end = DateTime::parse_iso("2025-03-03T10:15:00+05:00").value();

    // Builds an engine on the fixture's directory, clock and config. Tests set their config fields
    // before calling it. A second call gives a new engine over the same directory, which the
    // replay test uses to imitate a restart.
    std::shared_ptr<ce::TradingEngine> make() {
        ce::EngineOptions o;
        o.data_service = std::make_shared<norvik::testing::polling::IntradayService>();
        o.config = config;
        o.bot_id = "b1";
        o.clock = clock;
        o.base_dir = dir.path();
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        return ce::TradingEngine::create({"ABC", "XYZ"}, std::make_shared<norvik::testing::polling::ScriptedStrategy>(), o);
    }
    // Both signal texts stay "BUY" whatever side is passed, so a SELL snapshot shows that the fill
    // follows side and not those fields. The price - 1 argument keeps vwap apart from the price:
    // 100.0 gives 99.0.
    static ce::SignalSnapshot snapshot(std::string symbol, std::optional<std::string> side, double price,
                                       std::int64_t qty) {
        return ce::SignalSnapshot{std::move(symbol), std::move(side), "BUY", "BUY",
                                  DateTime::parse_iso("2025-03-03T10:00:00+05:00").value(), price, price - 1, qty};
    }
    // The keys a cycle has already worked out for a symbol. _execute_signal adds its own to them,
    // and total_volume and window_end reappear in the fill record as volume and window_end.
    static Json summary() {
        Json s = Json::object();
        s["symbol"] = "ABC";
        s["total_volume"] = 1234.0;
        s["window_end"] = "2025-03-03T10:15:00+05:00";
        return s;
    }
    // Parses the bot's system log, one JSON document per line, in file order. A log that was never
    // written gives an empty array, so callers assert that it is not empty before taking back().
    Json system_events() const {
        Json out = Json::array();
        const std::filesystem::path file = dir / "logs/streams/b1/system.jsonl";
        if (!std::filesystem::exists(file)) return out;
        std::istringstream lines(TempDir::read(file));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(norvik::core::json::parse(line));
        return out;
    }
};

TEST_F(SignalFillTest, NoTradeableSideHoldsWithoutAQuantity) {
    auto engine = make();
    // Absent, empty and lower-case sides. The match is case-sensitive: "buy" does not trade.
    for (const std::optional<std::string>& side : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("buy")}) {
        ce::SignalSnapshot snap = snapshot("ABC", side, 100.0, 10);
        std::map<std::string, double> positions;
        double cash = 5000.0;
        const ce::SignalExecutionResult r = engine->_execute_signal(snap, summary(), cycle_end, positions, cash);
        const Json& s = r.summary;
        // An absent or empty side is reported as HOLD, while an unknown text such as "buy" is
        // passed through unchanged.
        EXPECT_EQ(s["execution_side"], side && !side->empty() ? *side : "HOLD");
        EXPECT_EQ(s["note"], "no_signal");
        // The side is settled before a quantity is recorded. Compare the flat SELL further down,
        // which has a tradeable side and so reports requested_qty even though nothing is sold.
        EXPECT_FALSE(s.contains("requested_qty"));
        EXPECT_FALSE(r.trade);
        EXPECT_EQ(r.commission, 0.0);
        EXPECT_EQ(s["total_volume"], 1234.0);  // the other keys stay
        EXPECT_EQ(cash, 5000.0);
        EXPECT_FALSE(snap.executed_at);
    }
    EXPECT_EQ(engine->portfolio()->trade_count(), 0);
}

TEST_F(SignalFillTest, BuyFillsAtTheSlippedSignalPriceAndUpdatesTheCycleMaps) {
    // 10 basis points against the buyer: 100.0 * (1 + 10 / 10000) = 100.1.
    config->slippage_bps = 10;
    auto engine = make();
    ce::SignalSnapshot snap = snapshot("ABC", "BUY", 100.0, 100);
    std::map<std::string, double> positions{{"XYZ", 5.0}};
    // Enough for the whole request: 100 shares at 100.1 cost 10,010, plus commission, so cash does
    // not reduce the quantity.
    double cash = 20'000.0;
    const ce::SignalExecutionResult r = engine->_execute_signal(snap, summary(), cycle_end, positions, cash);
    const Json& s = r.summary;
    ASSERT_TRUE(r.trade);
    const Json& trade = *r.trade;

    EXPECT_DOUBLE_EQ(s["execution_price"].get<double>(), 100.1);
    EXPECT_EQ(s["execution_price_raw"], 100.0);
    EXPECT_EQ(s["slippage_bps"], 10.0);
    // Slippage per share, 100.1 - 100.0, not multiplied by the 100 shares.
    EXPECT_NEAR(s["slippage_value"].get<double>(), 0.1, 1e-9);
    // 0.15% of the 10,010 notional at the slipped price; taken on the raw price it would be 15.0.
    EXPECT_NEAR(s["commission"].get<double>(), 15.015, 1e-9);
    EXPECT_EQ(s["executed_qty"], 100);
    EXPECT_EQ(s["requested_qty"], 100);
    EXPECT_EQ(s["realized_pnl"], 0.0);
    EXPECT_FALSE(s.contains("note"));
    EXPECT_EQ(positions["ABC"], 100.0);
    EXPECT_EQ(positions["XYZ"], 5.0);
    EXPECT_NEAR(cash, 20'000.0 - 10'010.0 - 15.015, 1e-6);
    // The fill is stamped with the cycle's end, not the clock's 10:00. The snapshot is passed by
    // reference, so the caller sees the stamp.
    EXPECT_EQ(snap.executed_at, cycle_end);
    EXPECT_EQ(r.slippage_bps, 10.0);
    EXPECT_NEAR(r.commission, 15.015, 1e-9);

    // The fill record: the serialised trade, updated by the ten keys.
    std::vector<std::string> keys;
    for (const auto& item : trade.items()) keys.push_back(item.key());
    // Compares an ordered list, so adding, dropping or moving a key in the record fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "symbol", "side", "quantity", "price", "cost",
                                              "pnl_realized", "commission", "slippage_bps", "source", "strategy_name",
                                              "execution_type", "bias", "strategy_signal", "vwap", "volume",
                                              "window_end", "slippage_value", "price_raw", "price_executed"}));
    EXPECT_NEAR(trade["commission"].get<double>(), 15.015, 1e-9);
    EXPECT_EQ(trade["slippage_bps"], 10.0);
    EXPECT_EQ(trade["timestamp"], cycle_end.isoformat());
    EXPECT_EQ(trade["bias"], "BUY");
    EXPECT_EQ(trade["vwap"], 99.0);
    EXPECT_EQ(trade["volume"], 1234.0);
    EXPECT_EQ(trade["window_end"], "2025-03-03T10:15:00+05:00");
    EXPECT_EQ(trade["price_raw"], 100.0);
    EXPECT_DOUBLE_EQ(trade["price_executed"].get<double>(), 100.1);
    EXPECT_EQ(keys.back(), "price_executed");

    const Json trades = engine->portfolio()->get_trades(10);
    ASSERT_EQ(trades.size(), 1u);
    // Rows read back from the portfolio call the time "ts", whereas the fill record calls it
    // "timestamp".
    EXPECT_EQ(trades[0]["ts"], cycle_end.isoformat());

    // The trade line carries the cycle's view of cash and holdings.
    std::istringstream lines(TempDir::read(dir / "logs/streams/b1/trades.jsonl"));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const Json logged = norvik::core::json::parse(line);
    EXPECT_EQ(logged["timestamp"], cycle_end.isoformat());
    EXPECT_EQ(logged["cash_before"], 20'000.0);
    EXPECT_NEAR(logged["cash_after"].get<double>(), cash, 1e-9);
    EXPECT_EQ(logged["position_before"], 0.0);
    EXPECT_EQ(logged["position_after"], 100.0);
    EXPECT_DOUBLE_EQ(logged["cost"].get<double>(), 10'010.0);
    // Equity after: the store's cash plus the holding at the executed price.
    EXPECT_NEAR(logged["equity_after"].get<double>(), 1'000'000.0 - 15.015, 1e-6);
}

TEST_F(SignalFillTest, BuyQuantityInWholeLotsNeverBelowOne) {
    config->min_lot = 100;
    // Without commission the affordable quantity is simply cash / price, which keeps the figures
    // in the cases exact.
    config->commission_pct_notional = 0.0;
    struct Case {
        double cash;
        std::int64_t requested;
        const char* outcome;  // executed quantity or the note
    } cases[] = {
        {25'000.0, 500, "200"},  // 250 affordable -> 200
        {5'000.0, 500, "100"},   // 50 affordable -> one lot (the store's cash decides)
        {0.0, 500, "insufficient_cash"},
        {1'000'000.0, 0, "100"},  // requested 1 -> one lot
    };
    // Cash first limits the request, then the result goes down to whole lots but not below one:
    // 25,000 / 100 = 250, hence 200. An empty bucket is refused instead of being raised to a lot.
    for (const Case& c : cases) {
        auto engine = make();
        ce::SignalSnapshot snap = snapshot("ABC", "BUY", 100.0, c.requested);
        std::map<std::string, double> positions;
        double cash = c.cash;
        const Json s = engine->_execute_signal(snap, summary(), cycle_end, positions, cash).summary;
        // Reduces both outcomes to one text, so a single table column can hold either a quantity
        // or a refusal note.
        const std::string got = s.contains("executed_qty") ? s["executed_qty"].dump() : s["note"].get<std::string>();
        EXPECT_EQ(got, c.outcome) << c.cash << " " << c.requested;
        // Matters in the second case: one lot costs 10,000 against a bucket of 5,000, and the
        // plain difference would be -5,000.
        EXPECT_GE(cash, 0.0);  // the bucket never goes below zero
    }
}

TEST_F(SignalFillTest, SellsAreCappedAtTheHoldingAndNeverRounded) {
    config->min_lot = 100;
    config->commission_pct_notional = 0.0;
    auto engine = make();
    // Puts the 30 shares into the store itself. The positions map below must repeat them, because
    // the cap comes from the map while the store makes its own check.
    ASSERT_TRUE(engine->execute_order("ABC", "BUY", 30, {.price = 10.0})["success"].get<bool>());
    ce::SignalSnapshot snap = snapshot("ABC", "SELL", 12.0, 100);
    std::map<std::string, double> positions{{"ABC", 30.0}};
    double cash = 1000.0;
    const Json s = engine->_execute_signal(snap, summary(), cycle_end, positions, cash).summary;
    // Of the 100 requested, 30 are held and 30 are sold. Rounding to the lot of 100 would either
    // leave the holding unsold or oversell it.
    EXPECT_EQ(s["executed_qty"], 30);
    // operator[] also gives 0.0 for a missing key, so this holds whether the entry is zeroed or
    // erased.
    EXPECT_EQ(positions["ABC"], 0.0);
    EXPECT_DOUBLE_EQ(cash, 1000.0 + 360.0);

    ce::SignalSnapshot flat = snapshot("XYZ", "SELL", 12.0, 100);
    const Json t = engine->_execute_signal(flat, summary(), cycle_end, positions, cash).summary;
    EXPECT_EQ(t["note"], "no_position_to_sell");
    EXPECT_EQ(t["requested_qty"], 100);
}

TEST_F(SignalFillTest, ShortSaleSellsTheRequestAndGoesNegative) {
    // Lifts the cap at the holding: from a flat position the full 40 are sold, leaving -40 and
    // adding 40 * 10 = 400 to the 100 in cash.
    config->allow_short = true;
    config->commission_pct_notional = 0.0;
    auto engine = make();
    ce::SignalSnapshot snap = snapshot("XYZ", "SELL", 10.0, 40);
    std::map<std::string, double> positions;
    double cash = 100.0;
    const ce::SignalExecutionResult r = engine->_execute_signal(snap, summary(), cycle_end, positions, cash);
    const Json& s = r.summary;
    EXPECT_EQ(s["executed_qty"], 40);
    EXPECT_EQ(positions["XYZ"], -40.0);
    // No slippage is configured. -0.0 and 0.0 compare equal, so the sign of the zero is not
    // pinned.
    EXPECT_EQ(r.slippage_bps, -0.0);
    EXPECT_DOUBLE_EQ(cash, 500.0);
}

TEST_F(SignalFillTest, RejectionBecomesANoteAndAWarningEvent) {
    auto engine = make();
    // The cycle believes 50 are held; the store holds none and refuses.
    ce::SignalSnapshot snap = snapshot("ABC", "SELL", 10.0, 50);
    // With 50 in the map the request passes the cycle's own cap and reaches the store, whose
    // refusal is what this test needs. An empty map would end earlier with no_position_to_sell.
    std::map<std::string, double> positions{{"ABC", 50.0}};
    double cash = 100.0;
    const ce::SignalExecutionResult r = engine->_execute_signal(snap, summary(), cycle_end, positions, cash);
    const Json& s = r.summary;
    EXPECT_EQ(s["note"], "insufficient_position");
    EXPECT_FALSE(r.trade);
    // A refusal must leave the map and the bucket as they were, or later symbols in the cycle
    // would be sized on a sale that never happened.
    EXPECT_EQ(positions["ABC"], 50.0);
    EXPECT_EQ(cash, 100.0);
    EXPECT_FALSE(snap.executed_at);
    const Json events = system_events();
    ASSERT_FALSE(events.empty());
    const Json& last = events.back();
    EXPECT_EQ(last["event"], "order_rejected");
    EXPECT_EQ(last["level"], "warning");
    EXPECT_EQ(last["message"], "Insufficient position");
    EXPECT_EQ(last["context"]["symbol"], "ABC");
    EXPECT_EQ(last["context"]["side"], "SELL");
}

TEST_F(SignalFillTest, LaterSymbolsSeeTheCashOfEarlierFills) {
    config->commission_pct_notional = 0.0;
    auto engine = make();
    std::map<std::string, double> positions;
    // The first fill takes 1,000 and leaves 500.5. The second can then afford floor(500.5 / 10) =
    // 50 of its 100, leaving 0.5. Both calls must share the same cash variable for this to work.
    double cash = 1'500.5;
    ce::SignalSnapshot first = snapshot("ABC", "BUY", 10.0, 100);
    ce::SignalSnapshot second = snapshot("XYZ", "BUY", 10.0, 100);
    const Json s1 = engine->_execute_signal(first, summary(), cycle_end, positions, cash).summary;
    const Json s2 = engine->_execute_signal(second, summary(), cycle_end, positions, cash).summary;
    EXPECT_EQ(s1["executed_qty"], 100);
    EXPECT_EQ(s2["executed_qty"], 50);  // 500.5 left after the first
    EXPECT_NEAR(cash, 0.5, 1e-9);
}

// ---- Queued signals ---------------------------------------------------------------

class QueuedSignalTest : public SignalFillTest {
protected:
    // Opens a new store object over the same database file on each call, with the bot id that
    // make() gives the engine. Tests that inspect the store after a replay keep the pointer they
    // handed over.
    std::shared_ptr<ss::SignalStore> store() {
        return std::make_shared<ss::SignalStore>(
            ss::SignalStoreOptions{.db_path = dir / "signals.db", .bot_id = "b1", .user_id = "default", .clock = clock});
    }
    // Unlike snapshot(), uses the side for all three signal texts and sets price and vwap both to
    // 10.0. The replay test seeds other prices, so a fill at 10.0 would show up there.
    static ce::SignalSnapshot queued(std::string symbol, std::string side, const DateTime& at) {
        return ce::SignalSnapshot{std::move(symbol), side, side, side, at, 10.0, 10.0, 10};
    }
};

TEST_F(QueuedSignalTest, WithoutAStoreSavingAndLoadingOnlyReport) {
    auto engine = make();
    LogCapture capture;
    ce::SignalSnapshot snap = queued("ABC", "BUY", cycle_end);
    // With no store set, saving and loading log a warning and return; neither throws, and the
    // snapshot gets no id.
    engine->_save_signal_to_queue(snap);
    engine->_load_queued_signals_from_storage();
    EXPECT_FALSE(snap.signal_id);
    EXPECT_TRUE(capture.contains("⚠️ Failed to save signal to persistent storage: "));
    EXPECT_TRUE(capture.contains("⚠️ Failed to load queued signals from storage: "));
    EXPECT_TRUE(engine->polling_road().queued_signals().empty());
}

TEST_F(QueuedSignalTest, SaveTagsTheSnapshotAndASecondLoadListsNothingTwice) {
    auto engine = make();
    engine->set_signal_store(store());
    ce::SignalSnapshot a = queued("ABC", "BUY", cycle_end);
    a.batch_label = "10:15";
    ce::SignalSnapshot b = queued("XYZ", "SELL", cycle_end + std::chrono::minutes(15));
    engine->_save_signal_to_queue(a);
    engine->_save_signal_to_queue(b);
    ASSERT_TRUE(a.signal_id);
    // The id joins bot, symbol and generation time, so it can be predicted from the snapshot.
    EXPECT_EQ(*a.signal_id, "b1_ABC_" + cycle_end.isoformat());

    LogCapture capture;
    engine->_load_queued_signals_from_storage();
    // The store still holds both signals, so the second load announces 2 again, but finds them
    // already listed and adds 0.
    engine->_load_queued_signals_from_storage();
    ASSERT_EQ(engine->polling_road().queued_signals().size(), 2u);
    EXPECT_EQ(engine->polling_road().queued_signals()[0], a);  // every declared field comes back
    EXPECT_EQ(engine->polling_road().queued_signals()[0].signal_id, a.signal_id);
    EXPECT_EQ(engine->polling_road().queued_signals()[1].batch_label, std::nullopt);
    EXPECT_THAT(capture.texts(),
                ElementsAre("Loading 2 queued signal(s) from persistent storage...",
                            "✅ Loaded 2 queued signal(s) from storage",
                            "Loading 2 queued signal(s) from persistent storage...",
                            "✅ Loaded 0 queued signal(s) from storage"));
}

TEST_F(QueuedSignalTest, EmptyStoreLoadsSilently) {
    auto engine = make();
    engine->set_signal_store(store());
    LogCapture capture;
    engine->_load_queued_signals_from_storage();
    EXPECT_TRUE(capture.texts().empty());
}

TEST_F(QueuedSignalTest, ReplayFillsKnownPricesSkipsTheRestAndRetiresWhatItProcessed) {
    config->commission_pct_notional = 0.0;
    auto engine = make();
    auto signals = store();
    engine->set_signal_store(signals);
    // Seed known prices for ABC and XYZ (the market orders set them).
    ASSERT_TRUE(engine->execute_order("ABC", "BUY", 1, {.price = 20.0})["success"].get<bool>());
    // QQQ gets no order, so it has no known price and will be skipped.
    ASSERT_TRUE(engine->execute_order("XYZ", "BUY", 1, {.price = 30.0})["success"].get<bool>());
    const DateTime now = cycle_end;
    ce::SignalSnapshot a = queued("ABC", "BUY", now - std::chrono::hours(30));
    // At exactly 24 hours the expected log shows no age warning, while the 30-hour-old signal gets
    // one.
    ce::SignalSnapshot q = queued("QQQ", "BUY", now - std::chrono::hours(24));  // no trades today
    ce::SignalSnapshot x = queued("XYZ", "HOLD", now - std::chrono::hours(1));
    // queued() takes a plain string, so the side is cleared afterwards; the other two texts stay
    // "HOLD".
    x.side = std::nullopt;
    // Iterates over pointers because saving writes signal_id into the snapshot. Copies would lose
    // the ids that the expected log lines below dereference.
    for (ce::SignalSnapshot* s : {&a, &q, &x}) engine->_save_signal_to_queue(*s);
    engine->_load_queued_signals_from_storage();

    LogCapture capture;
    engine->_process_queued_signals(now);
    EXPECT_THAT(capture.texts(),
                ElementsAre("Processing 3 queued signal(s) from previous session...",
                            "[ABC] Warning: Signal is 30.0 hours old (generated at " +
                                a.generated_at.strftime("%Y-%m-%d %H:%M:%S") + ")",
                            // Marked before the success line, so that nothing after the
                            // fill can leave it queued.
                            "[SignalStore] Marked signal " + *a.signal_id + " as executed",
                            "[ABC] Queued BUY signal executed successfully.",
                            "[QQQ] No data available for queued signal. Skipping.",
                            "[SignalStore] Marked signal " + *x.signal_id + " as executed",
                            "Processed 2 queued signal(s)."));
    // ABC filled at the known price; XYZ (no side) processed without a fill.
    const Json trades = engine->portfolio()->get_trades(10);
    ASSERT_EQ(trades.size(), 3u);
    EXPECT_EQ(trades[2]["symbol"], "ABC");
    // The known price from the seeding order, not the 10.0 stored with the signal.
    EXPECT_EQ(trades[2]["price"], 20.0);
    EXPECT_EQ(trades[2]["quantity"], 10);
    // Only QQQ stays, listed and queued in the store.
    ASSERT_EQ(engine->polling_road().queued_signals().size(), 1u);
    EXPECT_EQ(engine->polling_road().queued_signals()[0].symbol, "QQQ");
    const auto left = signals->get_queued_signals("queued");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].symbol, "QQQ");
    const auto executed = signals->get_queued_signals("executed");
    // ABC and the sideless XYZ. A signal that needs no fill is retired as well, otherwise it would
    // come back on every restart.
    ASSERT_EQ(executed.size(), 2u);
    EXPECT_EQ(executed[0].executed_at, now);
    // The event of the fill, and the account file follows the store.
    const Json events = system_events();
    ASSERT_FALSE(events.empty());
    // XYZ was processed after ABC, yet ABC's event is still the last one: retiring a signal
    // without a fill logs no event.
    EXPECT_EQ(events.back()["event"], "queued_signal_executed");
    EXPECT_EQ(events.back()["context"]["qty"], 10);
    const Json account = norvik::core::json::parse(TempDir::read(dir / "user_data/accounts/default-b1.json"));
    // 1 share from the seeding order plus the 10 replayed.
    EXPECT_EQ(account["positions"]["ABC"]["qty"], 11);

    // A later run lists only what is still queued: the fill never repeats.
    engine.reset();
    auto restarted = make();
    restarted->set_signal_store(signals);
    restarted->_load_queued_signals_from_storage();
    ASSERT_EQ(restarted->polling_road().queued_signals().size(), 1u);
    EXPECT_EQ(restarted->polling_road().queued_signals()[0].symbol, "QQQ");
}

TEST_F(QueuedSignalTest, AnEmptyListReplaysNothing) {
    auto engine = make();
    LogCapture capture;
    engine->_process_queued_signals(cycle_end);
    EXPECT_TRUE(capture.texts().empty());
}

TEST_F(QueuedSignalTest, AnUnreadableAgeEndsTheReplayButKeepsAnEarlierFillRetired) {
    config->commission_pct_notional = 0.0;
    auto engine = make();
    auto signals = store();
    engine->set_signal_store(signals);
    ASSERT_TRUE(engine->execute_order("ABC", "BUY", 1, {.price = 20.0})["success"].get<bool>());
    ce::SignalSnapshot a = queued("ABC", "BUY", cycle_end - std::chrono::hours(1));
    engine->_save_signal_to_queue(a);
    engine->_load_queued_signals_from_storage();
    // A naive generation time cannot be aged against an aware now.
    engine->polling_road().queued_signals().push_back(queued("XYZ", "BUY", DateTime::naive(2025, 3, 3, 9, 0, 0)));
    EXPECT_THROW(engine->_process_queued_signals(cycle_end), norvik::TypeError);
    EXPECT_EQ(signals->get_queued_signals("queued").size(), 0u);
    // ABC has left the list although the replay ended in an exception, so calling it again would
    // not fill ABC twice. The signal that could not be aged stays listed.
    ASSERT_EQ(engine->polling_road().queued_signals().size(), 1u);
    EXPECT_EQ(engine->polling_road().queued_signals()[0].symbol, "XYZ");
    const Json account = norvik::core::json::parse(TempDir::read(dir / "user_data/accounts/default-b1.json"));
    // The account file was brought up to date as well, 1 + 10 = 11, despite the exception.
    EXPECT_EQ(account["positions"]["ABC"]["qty"], 11);
}

}  // namespace
