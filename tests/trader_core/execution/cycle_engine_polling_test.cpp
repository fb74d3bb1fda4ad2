// The trading engine's polling road without a backend: the cycle grid and
// exchange-time helpers, batch summaries and the decision table, the signal
// snapshot, the intraday history loader, the first trades of the day, the
// cycle itself, the step, the wait between cycles and the off-hours scan.
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"
#include "trader_core/execution/polling_fixture.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace pf = norvik::testing::polling;
using norvik::core::Date;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::SteppingClock;
using norvik::testing::TempDir;
using norvik::utils::logger::LogCapture;
using pf::pkt;
using ::testing::HasSubstr;

// 2025-03-03 is a Monday.
class PollingTest : public ::testing::Test {
protected:
    TempDir dir;
    // Every engine made by make() shares this clock, which starts on Monday at 11:00 exchange
    // time. Tests that pass explicit times to the engine do not depend on it.
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(pkt(2025, 3, 3, 11, 0));
    std::shared_ptr<pf::IntradayService> service = std::make_shared<pf::IntradayService>();
    std::shared_ptr<pf::ScriptedStrategy> strategy = std::make_shared<pf::ScriptedStrategy>();
    std::shared_ptr<pf::RecordingSink> sink = std::make_shared<pf::RecordingSink>();
    // The engine keeps this shared object rather than a snapshot of its values, so a setting
    // changed after make() still takes effect, as the bias threshold does in the batch summary
    // test.
    std::shared_ptr<ce::EngineConfig> config = std::make_shared<ce::EngineConfig>();
    std::ostringstream out, err;
    // Declared after the two streams it refers to. Members are destroyed in reverse order, so the
    // console redirection ends before the streams go away.
    norvik::utils::logger::ScopedConsole console{out, err, false};

    // The engine is created but not started. Tests therefore set the session window, today's date
    // or the last close by hand, unless they call start() themselves.
    std::shared_ptr<ce::TradingEngine> make(std::vector<std::string> symbols = {"ABC"}, bool own_sinks = false,
                                            std::shared_ptr<norvik::trader_core::portfolio::service::PortfolioService>
                                                portfolio = nullptr) {
        ce::EngineOptions o;
        o.portfolio = std::move(portfolio);
        o.data_service = service;
        o.config = config;
        o.bot_id = "b1";
        o.clock = clock;
        o.base_dir = dir.path();
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        // A test that inspects sink must leave own_sinks false, otherwise the engine is never
        // handed the recorder.
        if (!own_sinks) o.telemetry = sink;
        return ce::TradingEngine::create(std::move(symbols), strategy, o);
    }
    void at(const DateTime& when) { clock->advance(when - clock->now()); }
};

// ---- Cycle grid ----------------------------------------------------------------

TEST_F(PollingTest, FloorToCycleOnTheFifteenMinuteGrid) {
    auto engine = make();
    // The window start anchors the grid: with 09:00 and 15 minutes the points are 09:00, 09:15,
    // 09:30 and so on.
    engine->polling_road().set_session_window(pkt(2025, 3, 3, 9, 0), pkt(2025, 3, 3, 15, 45));
    struct Case {
        DateTime when, grid;
    } cases[] = {
        {pkt(2025, 3, 3, 9, 14, 59), pkt(2025, 3, 3, 9, 0)}, {pkt(2025, 3, 3, 9, 15), pkt(2025, 3, 3, 9, 15)},
        {pkt(2025, 3, 3, 8, 50), pkt(2025, 3, 3, 9, 0)},     {pkt(2025, 3, 3, 16, 10), pkt(2025, 3, 3, 16, 0)},
    };
    // The floor is clamped at the bottom only. 08:50 moves up to the 09:00 start, while 16:10
    // gives 16:00 although the window ended at 15:45.
    for (const Case& c : cases) EXPECT_EQ(engine->_floor_to_cycle(c.when), c.grid) << c.when;
}

TEST_F(PollingTest, CycleEndIsDueOncePerGridPointInsideTheExtendedSession) {
    struct Case {
        std::int64_t cycle_minutes;
        DateTime now;
        // Empty means that no cycle has closed yet.
        std::optional<DateTime> last_close;
        // Empty means that no cycle is to be run at this time.
        std::optional<DateTime> due;
    } cases[] = {
        {15, pkt(2025, 3, 3, 9, 15), pkt(2025, 3, 3, 9, 0), pkt(2025, 3, 3, 9, 15)},
        {15, pkt(2025, 3, 3, 9, 15), pkt(2025, 3, 3, 9, 15), std::nullopt},
        {15, pkt(2025, 3, 3, 8, 59), std::nullopt, std::nullopt},
        {15, pkt(2025, 3, 3, 15, 47), pkt(2025, 3, 3, 15, 30), pkt(2025, 3, 3, 15, 45)},
        {15, pkt(2025, 3, 3, 16, 0), pkt(2025, 3, 3, 15, 30), std::nullopt},
        {25, pkt(2025, 3, 3, 15, 41), pkt(2025, 3, 3, 15, 15), pkt(2025, 3, 3, 15, 40)},
        {25, pkt(2025, 3, 3, 16, 6), pkt(2025, 3, 3, 15, 40), std::nullopt},
        {60, pkt(2025, 3, 3, 15, 10), pkt(2025, 3, 3, 14, 0), pkt(2025, 3, 3, 15, 0)},
        {60, pkt(2025, 3, 3, 15, 46), pkt(2025, 3, 3, 15, 0), std::nullopt},
        {1440, pkt(2025, 3, 5, 11, 0), pkt(2025, 3, 5, 9, 0), std::nullopt},
        {1440, pkt(2025, 3, 6, 9, 5), pkt(2025, 3, 5, 9, 0), pkt(2025, 3, 6, 9, 0)},
        // A run going on into the next date renews the window there.
        {15, pkt(2025, 3, 4, 9, 20), pkt(2025, 3, 3, 15, 45), pkt(2025, 3, 4, 9, 15)},
    };
    // The 25-minute points counted from 09:00 include 15:15, 15:40 and 16:05. So 15:41 after a
    // 15:15 close gives 15:40, but at 16:06 the point is 16:05, which lies too far past the
    // window, and nothing is due. At 16:00 on the 15-minute grid the point is 16:00 itself, so the
    // 15:45 end that was never closed is not made up.
    for (const Case& c : cases) {
        TempDir other;
        config->cycle_minutes = c.cycle_minutes;
        // The engine lives for one pass of the loop, so it is released before the next case
        // creates another for the same bot and directory.
        auto engine = make();
        engine->polling_road().set_session_window(pkt(2025, 3, 3, 9, 0), pkt(2025, 3, 3, 15, 45));
        // The last close is what stops a repeat. At 09:15 a cycle is due after a 09:00 close, but
        // not once 09:15 itself has been closed.
        engine->polling_road().set_last_cycle_close(c.last_close);
        EXPECT_EQ(engine->_determine_cycle_end(c.now), c.due) << c.cycle_minutes << " at " << c.now;
    }
    // A window stored in UTC (as start stores a late first trade's grid
    // point) still gives cycle ends in exchange time.
    config->cycle_minutes = 15;
    auto engine = make();
    // 04:30 UTC is 09:30 at the exchange, so the grid runs 09:30, 09:45, 10:00 and 10:07 falls
    // back to 10:00.
    engine->polling_road().set_session_window(DateTime::utc(2025, 3, 3, 4, 30), DateTime::utc(2025, 3, 3, 10, 45));
    const auto due = engine->_determine_cycle_end(pkt(2025, 3, 3, 10, 7));
    ASSERT_TRUE(due);
    // The text is compared because DateTime equality goes by instant and would also accept the
    // same moment carried in UTC.
    EXPECT_EQ(due->isoformat(), "2025-03-03T10:00:00+05:00");
}

TEST_F(PollingTest, FastModeFollowsTheLastCloseAndLongCyclesSkipWeekends) {
    // Setting a fast sleep switches the engine from the clock grid to simulated progress, in which
    // each cycle end is counted from the previous one.
    config->fast_sleep_seconds = 0.5;
    auto fast = make();
    fast->polling_road().set_last_cycle_close(pkt(2025, 3, 3, 15, 40));
    // The result is the last close plus one cycle, 15:40 + 15 minutes = 15:55, although the given
    // time is only 10:00.
    EXPECT_EQ(fast->_determine_cycle_end(pkt(2025, 3, 3, 10, 0)), pkt(2025, 3, 3, 15, 55));  // past the extended end
    // Fast mode does not ignore the clock entirely: at 08:00, before the session, nothing is due.
    EXPECT_EQ(fast->_determine_cycle_end(pkt(2025, 3, 3, 8, 0)), std::nullopt);
    // Fast mode has to be off again here, because the config object is shared with the daily
    // engine made below.
    config->fast_sleep_seconds.reset();
    config->cycle_minutes = 1440;
    fast.reset();  // one engine on the bot's store at a time
    auto daily = make();
    // For a daily cycle the floor can move forward in time, since a grid point may not fall on a
    // weekend.
    EXPECT_EQ(daily->_floor_to_cycle(pkt(2025, 3, 8, 10, 0)), pkt(2025, 3, 10, 9, 0));  // Saturday -> Monday
}

TEST_F(PollingTest, NextCycleTime) {
    struct Case {
        std::int64_t cycle_minutes;
        DateTime now;
        // The last close decides whether the day can be finished. At 15:50 after a 15:15 close the
        // next cycle is tomorrow at 09:00, but at 16:10 without any close the plain grid gives
        // 16:15.
        std::optional<DateTime> last_close;
        DateTime next;
    } cases[] = {
        {15, pkt(2025, 3, 3, 10, 7), pkt(2025, 3, 3, 10, 0), pkt(2025, 3, 3, 10, 15)},
        {15, pkt(2025, 3, 3, 10, 15), pkt(2025, 3, 3, 10, 0), pkt(2025, 3, 3, 10, 30)},
        {15, pkt(2025, 3, 3, 10, 29, 58), pkt(2025, 3, 3, 10, 0), pkt(2025, 3, 3, 10, 30, 3)},
        {15, pkt(2025, 3, 3, 15, 31), pkt(2025, 3, 3, 15, 30), pkt(2025, 3, 4, 9, 0)},
        {15, pkt(2025, 3, 7, 15, 31), pkt(2025, 3, 7, 15, 30), pkt(2025, 3, 10, 9, 0)},  // Friday -> Monday
        {15, pkt(2025, 3, 3, 15, 50), pkt(2025, 3, 3, 15, 15), pkt(2025, 3, 4, 9, 0)},
        {15, pkt(2025, 3, 3, 8, 30), std::nullopt, pkt(2025, 3, 3, 9, 15)},
        {15, pkt(2025, 3, 3, 16, 10), std::nullopt, pkt(2025, 3, 3, 16, 15)},
        {1440, pkt(2025, 3, 7, 10, 0), pkt(2025, 3, 7, 9, 0), pkt(2025, 3, 10, 9, 0)},
        {1440, pkt(2025, 3, 6, 17, 0), pkt(2025, 3, 6, 16, 0), pkt(2025, 3, 10, 9, 0)},
        {1440, pkt(2025, 3, 4, 12, 0), pkt(2025, 3, 4, 11, 0), pkt(2025, 3, 5, 11, 0)},
        {1500, pkt(2025, 3, 4, 12, 0), pkt(2025, 3, 4, 11, 0), pkt(2025, 3, 5, 12, 0)},
    };
    // On a grid point the next one is taken, so 10:15 gives 10:30. A point that is too near is
    // pushed out to five seconds from now: 10:29:58 gives 10:30:03. Before the open, 08:30 is
    // first raised to 09:00 and then one cycle is added, giving 09:15.
    for (const Case& c : cases) {
        config->cycle_minutes = c.cycle_minutes;
        auto engine = make();
        // Cycles of a day or more count from this value instead of the grid. Tuesday 11:00 plus
        // 1440 minutes is Wednesday 11:00, and plus 1500 minutes is Wednesday 12:00. Thursday
        // 16:00 plus a day is Friday 16:00, outside the session, so the result moves to Monday
        // 09:00.
        engine->polling_road().set_last_cycle_close(c.last_close);
        EXPECT_EQ(engine->_next_cycle_ts(c.now), c.next) << c.cycle_minutes << " at " << c.now;
    }
    // A long cycle without a last close reads the open from the settings.
    config->cycle_minutes = 10080;
    auto weekly = make();
    EXPECT_ERROR(weekly->_next_cycle_ts(pkt(2025, 3, 5, 12, 0)), norvik::AttributeError,
                 "'Settings' object has no attribute 'session_clock'");
}

TEST_F(PollingTest, LocalTimeTextAndUtcTimestamps) {
    auto engine = make();
    // A time without a zone is taken as exchange time and only labelled, whereas a UTC time is
    // shifted by five hours first. Both inputs therefore give the same text.
    EXPECT_EQ(engine->_format_local_time(DateTime::naive(2025, 3, 3, 9, 32)), "09:32 PKT");
    EXPECT_EQ(engine->_format_local_time(DateTime::utc(2025, 3, 3, 4, 32)), "09:32 PKT");
    EXPECT_EQ(engine->_format_local_time(DateTime::utc(2025, 3, 3, 4, 32, 5), "%Y-%m-%d %H:%M:%S %Z"),
              "2025-03-03 09:32:05 PKT");
    // The naive rule holds in this direction too: 09:35 is read as exchange time and becomes 04:35
    // UTC.
    EXPECT_EQ(engine->_to_utc_timestamp(DateTime::naive(2024, 5, 6, 9, 35)), DateTime::utc(2024, 5, 6, 4, 35));
    // Equality compares instants, so the offset needs a check of its own to prove that the result
    // really is in UTC.
    EXPECT_EQ(engine->_to_utc_timestamp(DateTime::naive(2024, 5, 6, 9, 35)).utc_offset(), std::chrono::seconds(0));
    EXPECT_ERROR(engine->_to_utc_timestamp(std::nullopt), norvik::ValueError, "Cannot convert NaT to UTC timestamp");
}

// ---- First trades ----------------------------------------------------------------

TEST_F(PollingTest, FirstTradeOfTheDayIsRecordedOnceAndListed) {
    // Both symbols are on the engine's list, which is why B gets a line in the daily listing
    // without ever having traded.
    auto engine = make({"A", "B"});
    LogCapture log;
    engine->_log_daily_first_trades();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"No first trades recorded yet today."});
    log.clear();
    engine->_record_symbol_first_trade("A", DateTime::utc(2025, 3, 3, 4, 32, 5), 123.456);
    // A later trade with another price must change neither the stored time nor the stored price,
    // and must log nothing.
    engine->_record_symbol_first_trade("A", DateTime::utc(2025, 3, 3, 5, 0), 200.0);
    EXPECT_EQ(engine->polling_road().get_today_first_trade_time("A"), pkt(2025, 3, 3, 9, 32, 5));
    EXPECT_EQ(engine->polling_road().get_today_first_trade_time("A")->tzname(), "PKT");
    // The price is stored in full. Only the log text rounds it, to 123.46.
    EXPECT_EQ(engine->polling_road().get_today_first_price("A"), 123.456);
    EXPECT_EQ(engine->polling_road().get_today_first_price("B"), std::nullopt);
    engine->_log_daily_first_trades();
    // The exact list matters: a single "First trade today" line shows that the second record call
    // was silent.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[A] First trade today: 09:32:05 PKT @ 123.46",
                                                     "Today's first trades (PKT):", "[A] 09:32 PKT @ 123.46",
                                                     "[B] No trades yet today."}));
}

// ---- Summaries and the decision table ------------------------------------------

norvik::core::Table trades_table(std::vector<double> prices, std::vector<double> volumes) {
    // Rows are one minute apart from 04:30 UTC, which is 09:30 at the exchange. The minute is
    // computed as 30 + i, so a table should have at most 30 rows. Prices and volumes must have the
    // same length.
    std::vector<DateTime> ts;
    // The timestamps must be built before the table, because prices is moved from there and its
    // size is needed here.
    for (std::size_t i = 0; i < prices.size(); ++i) ts.push_back(DateTime::utc(2025, 3, 3, 4, 30 + int(i)));
    return norvik::core::Table{{"ts", norvik::core::Column::datetimes(ts)},
                               {"price", norvik::core::Column::reals(std::move(prices))},
                               {"volume", norvik::core::Column::reals(std::move(volumes))}};
}

TEST_F(PollingTest, BatchSummaryMeasuresTheSessionVwapAgainstThePreviousOne) {
    auto engine = make();
    const DateTime start = pkt(2025, 3, 3, 9, 0), end = pkt(2025, 3, 3, 9, 45);
    // This call also stores the VWAP for the symbol, so the order of the calls in this test
    // matters.
    const Json first = engine->_summarize_batch("ABC", trades_table({10.0, 11.0}, {100, 300}), start, end);
    // (10 × 100 + 11 × 300) / 400 = 10.75.
    EXPECT_EQ(first["vwap"], 10.75);
    // With no earlier VWAP to compare with, the change is taken from the first to the last price:
    // 10 to 11 is +10%.
    EXPECT_EQ(first["delta_pct"], 10.0);
    EXPECT_EQ(first["bias"], "BUY");
    EXPECT_EQ(first["trades"], 2);
    EXPECT_EQ(first["total_volume"], 400.0);
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    // The keys are compared as an ordered list, so a field that is added, dropped or moved in the
    // summary fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "window_start", "window_end", "status", "bias", "delta_pct",
                                              "total_volume", "trades", "vwap", "strategy_signal", "execution_side",
                                              "executed_qty", "execution_price", "note", "last_price", "first_price"}));
    EXPECT_EQ(first["window_end"], "2025-03-03T09:45:00+05:00");
    const Json second = engine->_summarize_batch("ABC", trades_table({10.0, 11.0}, {100, 300}), start, end);
    // The same trades now meet the stored VWAP: 10.75 against 10.75 is no change, although the
    // prices in the table still rise by 10%.
    EXPECT_EQ(second["delta_pct"], 0.0);
    EXPECT_EQ(second["bias"], "NEUTRAL");

    const Json zero = engine->_summarize_batch("ZV", trades_table({10.0, 12.0}, {0, 0}), start, end);
    // With zero total volume the weighted average would divide by zero, so the last price stands
    // in for it.
    EXPECT_EQ(zero["vwap"], 12.0);
    const Json empty = engine->_summarize_batch("ABC", trades_table({}, {}), start, end);
    // A table without rows reports no_trades, while the static helper below, which is given no
    // table at all, reports no_data.
    EXPECT_EQ(empty["status"], "no_trades");
    EXPECT_FALSE(empty.contains("first_price"));
    EXPECT_EQ(engine->polling_road().last_vwap().at("ABC"), 10.75);  // untouched by the empty table
    const Json none = ce::TradingEngine::_summarize_empty_batch("ABC", start, end);
    EXPECT_EQ(none["status"], "no_data");
    EXPECT_EQ(none["note"], "no trades in window");
    // The VWAP is null and not 0, so that a missing value cannot be taken for a price.
    EXPECT_TRUE(none["vwap"].is_null());

    // A change exactly at the threshold is neutral, both ways.
    config->bias_threshold_pct = 10.0;
    // Fresh symbols are used so that no stored VWAP interferes. The change is then exactly +10%
    // for T1 and -10% for T2, and a bias needs more than the threshold.
    EXPECT_EQ(engine->_summarize_batch("T1", trades_table({10.0, 11.0}, {1, 1}), start, end)["bias"], "NEUTRAL");
    EXPECT_EQ(engine->_summarize_batch("T2", trades_table({10.0, 9.0}, {1, 1}), start, end)["bias"], "NEUTRAL");
}

TEST(DecisionTable, BiasDecidesUnlessNeutral) {
    struct Case {
        const char* bias;
        double volume;
        // Signals are matched by exact case. A lower-case "buy" starts no trade under a neutral
        // bias, and under a SELL bias it is reported as an overridden signal.
        const char* signal;
        std::optional<std::string> side;
        const char* note;
    } cases[] = {
        {"NEUTRAL", 1, "BUY", "BUY", "strategy-driven trade"},
        {"NEUTRAL", 1, "SELL", "SELL", "strategy-driven trade"},
        {"NEUTRAL", 1, "HOLD", std::nullopt, "neutral bias"},
        {"NEUTRAL", 1, "buy", std::nullopt, "neutral bias"},
        {"BUY", 1, "BUY", "BUY", "bias aligned with strategy"},
        {"BUY", 1, "SELL", "BUY", "bias overrode strategy (SELL)"},
        {"BUY", 1, "HOLD", "BUY", "bias-driven trade"},
        {"SELL", 1, "BUY", "SELL", "bias overrode strategy (BUY)"},
        {"SELL", 1, "SELL", "SELL", "bias aligned with strategy"},
        {"SELL", 1, "HOLD", "SELL", "bias-driven trade"},
        {"SELL", 1, "buy", "SELL", "bias overrode strategy (buy)"},
        {"BUY", 0, "BUY", std::nullopt, "zero volume"},
    };
    // Zero volume rules out a trade even when bias and strategy agree. Otherwise a BUY or SELL
    // bias sets the side, and the signal affects only the note, except under a neutral bias.
    for (const Case& c : cases) {
        // A new summary is built for each case because the decision writes its note into the
        // object it is given.
        Json summary = Json{{"bias", c.bias}, {"total_volume", c.volume}, {"note", ""}};
        EXPECT_EQ(ce::TradingEngine::_decide_execution(summary, c.signal), c.side) << c.bias << "/" << c.signal;
        EXPECT_EQ(summary["note"], c.note) << c.bias << "/" << c.signal;
    }
    ce::SignalSnapshot a{"ABC", "BUY", "BUY", "BUY", DateTime::utc(2025, 1, 1), 10.0, 10.0, 100};
    ce::SignalSnapshot b = a;
    b.signal_price = 11.0;
    b.vwap = 12.0;
    b.note = "other";
    // Price, VWAP and note do not count towards equality, so a signal whose market price merely
    // drifts is still the same signal. A different target quantity makes it a new one.
    EXPECT_TRUE(ce::TradingEngine::_signals_equal(a, b));
    b.target_qty = 200;
    EXPECT_FALSE(ce::TradingEngine::_signals_equal(a, b));
}

TEST_F(PollingTest, SignalSnapshotSizesAtTheLastPrice) {
    auto engine = make();
    engine->polling_road().set_session_window(pkt(2025, 3, 3, 9, 30), pkt(2025, 3, 3, 15, 45));
    // Both trades are at 101.5, so the bias is neutral and the strategy's signal alone decides the
    // side.
    strategy->signals["ABC"] = "BUY";
    const DateTime end = pkt(2025, 3, 3, 11, 0);
    auto [snapshot, summary] = engine->_build_signal_snapshot("ABC", trades_table({101.5, 101.5}, {10, 10}), end);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->side, "BUY");
    // 985 shares at 101.5 come to 99,977.50. One share more would pass 100,000.
    EXPECT_EQ(snapshot->target_qty, 985);
    EXPECT_EQ(snapshot->signal_price, 101.5);
    EXPECT_EQ(snapshot->batch_label, "11:00 PKT");
    // Building a snapshot only describes an intended trade, so there is no execution time yet.
    EXPECT_FALSE(snapshot->executed_at);
    EXPECT_EQ(summary["target_qty"], 985);
    EXPECT_EQ(summary["signal_price"], 101.5);
    EXPECT_EQ(summary["window_start"], "2025-03-03T09:30:00+05:00");
    EXPECT_EQ(summary["note"], "strategy-driven trade");

    // A failing strategy is one symbol's problem for one cycle.
    strategy->raising.insert("XYZ");
    LogCapture log;
    // The prices rise from 10 to 11, which would be enough for a BUY bias. The strategy's failure
    // still suppresses the snapshot, so the bias does not trade on its own here.
    auto [none, failed] = engine->_build_signal_snapshot("XYZ", trades_table({10, 11}, {1, 1}), end);
    EXPECT_FALSE(none);
    EXPECT_EQ(failed["note"], "strategy_error");
    EXPECT_EQ(failed["strategy_signal"], "HOLD");
    EXPECT_TRUE(log.contains("Strategy error for XYZ: boom"));

    // No trades: the strategy is not asked; the window is one cycle.
    const int calls = strategy->calls;
    auto [empty, window] = engine->_build_signal_snapshot("ABC", trades_table({}, {}), end);
    EXPECT_FALSE(empty);
    // 11:00 minus one 15-minute cycle is 10:45. With trades present, the window above began at the
    // session start, 09:30.
    EXPECT_EQ(window["window_start"], "2025-03-03T10:45:00+05:00");
    EXPECT_EQ(strategy->calls, calls);
}

// ---- The history loader ------------------------------------------------------------

TEST_F(PollingTest, HistoryReadsEpochMillisSecondsAndTextAndKeepsTodayUpToTheCut) {
    auto engine = make({"MS", "SEC", "TXT"});
    // The engine is not started here, so the day that the loader filters on has to be given.
    engine->set_today_date(Date::from_ymd(2025, 3, 3));
    for (auto [symbol, stamp] : {std::pair{"MS", pf::Stamp::millis}, {"SEC", pf::Stamp::seconds}, {"TXT", pf::Stamp::text}}) {
        service->add(symbol, pkt(2025, 2, 28, 15, 0), 9.0, 100, stamp);  // an older day
        service->add(symbol, pkt(2025, 3, 3, 9, 40), 11.0, 100, stamp);
        service->add(symbol, pkt(2025, 3, 3, 9, 35), 10.0, 50, stamp);  // out of order
        service->add(symbol, pkt(2025, 3, 3, 10, 5), 12.0, 100, stamp);  // after the cut
    }
    // Read as seconds (the first row decides), this count is beyond any date: dropped.
    service->records["SEC"].push_back(Json{{"timestamp", std::int64_t{1'000'000'000'000'000}}, {"price", 5.0}});
    LogCapture log;
    for (const char* symbol : {"MS", "SEC", "TXT"}) {
        // The cut of 10:00 leaves the 09:35 and 09:40 trades. Friday's trade and the one at 10:05
        // are dropped.
        const norvik::core::Table t = engine->_load_symbol_history(symbol, pkt(2025, 3, 3, 10, 0), false, true);
        ASSERT_EQ(t.num_rows(), 2u) << symbol;
        // The 09:35 trade was added after the 09:40 one, so finding it in row 0 shows that the
        // loader sorts by time.
        EXPECT_EQ(t.column("ts").datetimes()[0], pkt(2025, 3, 3, 9, 35)) << symbol;
        EXPECT_EQ(t.column("ts").datetimes()[0].utc_offset(), std::chrono::seconds(0));
        EXPECT_EQ(t.column("price").reals()[1], 11.0);
        EXPECT_TRUE(t.has_column("open"));
        // The first price of the day comes from the sorted rows. Taken in arrival order it would
        // be 11.0.
        EXPECT_EQ(engine->polling_road().get_today_first_price(symbol), 10.0);
    }
    EXPECT_TRUE(log.contains("[MS] First trade today: 09:35:00 PKT @ 10.00"));
    // One push for each symbol, each holding only the trades that passed the filters.
    ASSERT_EQ(sink->intraday.size(), 3u);
    EXPECT_EQ(sink->intraday[0].second.size(), 2u);
    EXPECT_EQ(sink->intraday[0].second[0].ts, "2025-03-03T04:35:00+00:00");
    // The same trades are not pushed twice; a later trade is.
    service->add("MS", pkt(2025, 3, 3, 10, 10), 13.0);
    // The cut is inclusive: the trade at exactly 10:05 now gets in, while the new one at 10:10
    // stays out. The single pushed trade is therefore the one at 12.0.
    engine->_load_symbol_history("MS", pkt(2025, 3, 3, 10, 5), false, true);
    ASSERT_EQ(sink->intraday.size(), 4u);
    EXPECT_EQ(sink->intraday[3].second.size(), 1u);
    EXPECT_EQ(sink->intraday[3].second[0].price, 12.0);
    // This mark separates pushed trades from new ones. It stops at the latest trade within the
    // cut, so the one at 10:10 can still be pushed later.
    EXPECT_EQ(engine->polling_road().last_seen_ts().at("MS"), pkt(2025, 3, 3, 10, 5));
}

TEST_F(PollingTest, HistoryDropsUnreadablePricesAndFallsBackOnlyWhenAsked) {
    auto engine = make({"ABC"});
    engine->set_today_date(Date::from_ymd(2025, 3, 3));
    service->add("ABC", pkt(2025, 2, 28, 10, 0), 10.0);
    service->add("ABC", pkt(2025, 2, 28, 10, 1), 10.5);
    Json bad = pf::trade_record(pkt(2025, 2, 28, 10, 2), 0, 100);
    // Two kinds of bad price are covered: text that is not a number, and a real number that is
    // NaN. Either kind drops its row and leaves the rest of the history usable.
    bad["price"] = "n/a";
    service->records["ABC"].push_back(bad);
    Json nan_price = pf::trade_record(pkt(2025, 2, 28, 10, 3), 0, 100);
    nan_price["price"] = std::nan("");
    service->records["ABC"].push_back(nan_price);
    // Without the fallback flag, a day that has no trades yields an empty table even though older
    // trades exist.
    EXPECT_EQ(engine->_load_symbol_history("ABC", pkt(2025, 3, 3, 10, 0), false, false).num_rows(), 0u);
    LogCapture log;
    const norvik::core::Table fallback = engine->_load_symbol_history("ABC", pkt(2025, 3, 3, 10, 0), false, true, true);
    // The 10:00 and 10:01 trades of 28 February remain, and the two bad rows are dropped on this
    // path as well.
    EXPECT_EQ(fallback.num_rows(), 2u);
    EXPECT_TRUE(log.contains("[ABC] No data for today. Falling back to most recent data: 2025-02-28"));
    EXPECT_FALSE(engine->polling_road().get_today_first_trade_time("ABC"));  // another day's trades record nothing
    EXPECT_TRUE(sink->intraday.empty());                      // nor are they pushed
}

TEST_F(PollingTest, HistoryKeepsFurtherFieldsAndReadsAnUnsignedCountBeyondTheSignedRangeAsAReal) {
    auto engine = make({"ABC"});
    engine->set_today_date(Date::from_ymd(2025, 3, 3));
    service->add("ABC", pkt(2025, 3, 3, 9, 35), 10.0);
    service->add("ABC", pkt(2025, 3, 3, 9, 36), 10.5);
    // The largest signed 64-bit value is about 9.22e18, so 18e18 fits only an unsigned count.
    service->records["ABC"][0]["seq"] = std::uint64_t{18'000'000'000'000'000'000u};
    service->records["ABC"][1]["seq"] = std::uint64_t{7};
    const norvik::core::Table t = engine->_load_symbol_history("ABC", pkt(2025, 3, 3, 10, 0), false, true);
    ASSERT_EQ(t.num_rows(), 2u);
    ASSERT_TRUE(t.has_column("seq"));
    const auto seq = t.column("seq").reals();
    // One such value turns the whole column into reals, so 7 becomes 7.0. The exact comparison
    // holds because a double can represent 18e18 exactly.
    EXPECT_EQ(std::vector<double>(seq.begin(), seq.end()), (std::vector<double>{18e18, 7.0}));
}

// A further field's kind is read over every record, the dropped ones too, and
// a history without a kept trade still has every column.
TEST_F(PollingTest, HistoryColumnKindsCountDroppedRecordsAndSurviveAnEmptyDay) {
    auto engine = make({"ABC"});
    engine->set_today_date(Date::from_ymd(2025, 3, 3));
    service->add("ABC", pkt(2025, 2, 28, 10, 0), 9.0);  // another day: dropped
    service->add("ABC", pkt(2025, 3, 3, 9, 35), 10.0);
    service->add("ABC", pkt(2025, 3, 3, 9, 36), 10.5);
    auto& rows = service->records["ABC"];
    // Text in a dropped row next to the numbers 5 and 6 in the kept rows makes the column mixed,
    // so its kind is json. Judged by the kept rows alone it would be numeric.
    rows[0]["note"] = "old";
    rows[1]["note"] = 5;
    rows[2]["note"] = 6;
    rows[1]["seq"] = 1;  // only some records carry it
    const norvik::core::Table t = engine->_load_symbol_history("ABC", pkt(2025, 3, 3, 10, 0), false, false);
    ASSERT_EQ(t.num_rows(), 2u);
    // Further fields follow the fixed columns, with note, which already appears in the first
    // record, ahead of seq.
    EXPECT_EQ(t.column_names(),
              (std::vector<std::string>{"ts", "price", "volume", "open", "high", "low", "note", "seq"}));
    ASSERT_EQ(t.column("note").kind(), norvik::core::ColumnKind::json);
    EXPECT_EQ(t.column("note").json_values()[0], Json(5));
    ASSERT_EQ(t.column("seq").kind(), norvik::core::ColumnKind::real);
    EXPECT_EQ(t.column("seq").reals()[0], 1.0);
    // A record without the field gets NaN, which is why a column of whole numbers with gaps is
    // held as reals.
    EXPECT_TRUE(std::isnan(t.column("seq").reals()[1]));
    EXPECT_EQ(t.column("ts").datetimes()[1], pkt(2025, 3, 3, 9, 36));

    // Before today's first trade: no rows, the same columns and kinds.
    const norvik::core::Table none = engine->_load_symbol_history("ABC", pkt(2025, 3, 3, 9, 30), false, false);
    EXPECT_EQ(none.num_rows(), 0u);
    EXPECT_EQ(none.column_names(), t.column_names());
    EXPECT_EQ(none.column("ts").kind(), norvik::core::ColumnKind::datetime);
    EXPECT_EQ(none.column("note").kind(), norvik::core::ColumnKind::json);
    EXPECT_EQ(none.column("seq").kind(), norvik::core::ColumnKind::real);
}

TEST_F(PollingTest, HistoryOnProviderErrorServesOnlyTodaysCachedTable) {
    auto engine = make({"ABC"});
    engine->set_today_date(Date::from_ymd(2025, 3, 3));
    service->failing.insert("ABC");
    LogCapture log;
    // Nothing has been cached yet, so a provider failure yields an empty table and a log entry
    // instead of an exception.
    EXPECT_EQ(engine->_load_symbol_history("ABC", pkt(2025, 3, 3, 10, 0), false, false).num_rows(), 0u);
    EXPECT_TRUE(log.contains("Intraday fetch failed for ABC: provider down"));
    // Yesterday's table is not today's history.
    engine->polling_road().intraday_cache()["ABC"] = trades_table({5.0}, {1});
    engine->set_today_date(Date::from_ymd(2025, 3, 4));
    EXPECT_EQ(engine->_load_symbol_history("ABC", pkt(2025, 3, 4, 10, 0), false, false).num_rows(), 0u);
    engine->set_today_date(Date::from_ymd(2025, 3, 3));
    // Going back to 3 March finds the row again: refusing the table on the other day did not
    // remove it from the cache.
    EXPECT_EQ(engine->_load_symbol_history("ABC", pkt(2025, 3, 3, 10, 0), false, false).num_rows(), 1u);
}

// ---- Recent trades ------------------------------------------------------------------

class TradeLogPortfolio : public norvik::trader_core::portfolio::service::PortfolioService {
public:
    Json trades = Json::array();
    bool failing = false;
    norvik::trader_core::portfolio::service::PortfolioSummary get_summary() override {
        norvik::trader_core::portfolio::service::PortfolioSummary s;
        s.cash = 1000.0;
        s.equity = 1000.0;
        return s;
    }
    // The requested limit is ignored and everything is returned, so the engine has to apply its
    // own limit to the result.
    Json get_trades(std::int64_t) override {
        if (failing) throw norvik::RuntimeError("store gone");
        return trades;
    }
};

TEST_F(PollingTest, RecentTradesOrderParsedTimesAsInstantsThenTheRest) {
    const char* tz = std::getenv("TZ");
    // The value is copied before the variable is changed, because the pointer from getenv may no
    // longer be valid afterwards.
    const std::string saved = tz ? tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    auto portfolio = std::make_shared<TradeLogPortfolio>();
    auto engine = make({"ABC"}, false, portfolio);
    engine->start();  // the exchange zone and today's date
    // By default a row has a complete, readable set of fields, so each case varies only the time
    // or the quantity.
    auto row = [](Json ts, const char* symbol, Json qty = 1) {
        return Json{{"ts", ts}, {"symbol", symbol}, {"side", "BUY"}, {"quantity", qty}, {"price", 1}, {"pnl_realized", 0}};
    };
    portfolio->trades = Json::array({row("2025-03-03T06:00:00+05:00", "C"), row("not a time", "Z"),
                                     row("2025-03-03T05:30:00", "B"),  // naive: the host-local (UTC) instant
                                     row("2025-03-03T04:30:00Z", "A", "7"), row(nullptr, "N"),
                                     row("2025-03-02T20:00:00Z", "EARLY"),  // 01:00 exchange time today
                                     row("2025-03-02T10:00:00Z", "OLD")});
    // Only trades of the current exchange date are wanted. OLD is 15:00 exchange time on 2 March
    // and is left out, while rows whose time cannot be read are kept.
    const Json recent = engine->_get_recent_trades();
    std::vector<std::string> order;
    for (const Json& r : recent) order.push_back(r["symbol"]);
    // EARLY at 20:00Z the day before, C at 01:00Z, A at 04:30Z, B at 05:30Z;
    // the unreadable ones last, by their text ("" before "not a time").
    EXPECT_EQ(order, (std::vector<std::string>{"EARLY", "C", "A", "B", "N", "Z"}));
    // The original text is passed on, although the ordering used the parsed instant.
    EXPECT_EQ(recent[2]["timestamp"], "2025-03-03T04:30:00Z");
    // The quantity is handed on as it came, here as text, whereas the price is converted to a
    // real. That is why only a bad price can fail below.
    EXPECT_EQ(recent[2]["quantity"], "7");
    EXPECT_EQ(recent[2]["price"], 1.0);
    EXPECT_EQ(engine->_get_recent_trades(2).size(), 2u);
    // One unreadable price costs the whole list, not just its own row: the result is empty and the
    // reason is logged.
    portfolio->trades.push_back(Json{{"ts", "2025-03-03T04:31:00Z"}, {"price", "x"}});
    LogCapture log;
    EXPECT_TRUE(engine->_get_recent_trades().empty());
    EXPECT_TRUE(log.contains("Could not retrieve recent trades: could not convert string to float: 'x'"));
    portfolio->failing = true;
    // An exception from the portfolio is absorbed too, so callers see an empty list.
    EXPECT_TRUE(engine->_get_recent_trades().empty());
    engine->stop();
    // The time zone belongs to the whole process and would leak into other tests. The checks above
    // use EXPECT and not ASSERT, since a failed ASSERT would return early and skip this
    // restoration.
    if (tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
