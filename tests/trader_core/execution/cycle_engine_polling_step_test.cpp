// The trading engine's polling road without a backend, from the step down:
// start and run_forever on the polling road, cycle_once's branches, one
// cycle with its status table and its close, the wait between cycles and
// the off-hours scan. Market status comes from the exchange calendar at the
// test clock's time (no backend is configured).
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_test_access.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/logger.hpp"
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
using norvik::utils::clock_tools::ScopedMarketStatusQuery;
using norvik::utils::logger::LogCapture;
using pf::pkt;
using ::testing::HasSubstr;

// Turns a duration into fractional seconds, so the tests can compare waits such as 0.5, 30 or 3600
// directly with numbers.
double seconds(norvik::core::Duration d) { return norvik::core::total_seconds(d); }

// Fixture for engines that share one clock, data service, strategy, config and report sink. Tests
// script the inputs (service, strategy signals, config, clock), run one engine method to its end,
// then read the polling road's state, the captured log, the files under `dir` and the sink's
// reports. The engine holds the same config object as the fixture, so a field changed after `make`
// still takes effect.
class PollingStepTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the folder outlives the other members. Engines are
    // locals of the test bodies and are gone before it.
    TempDir dir;
    // Monday 11:00: the exchange is open and trading may start.
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(pkt(2025, 3, 3, 11, 0));
    std::shared_ptr<pf::IntradayService> service = std::make_shared<pf::IntradayService>();
    std::shared_ptr<pf::ScriptedStrategy> strategy = std::make_shared<pf::ScriptedStrategy>();
    std::shared_ptr<pf::RecordingSink> sink = std::make_shared<pf::RecordingSink>();
    std::shared_ptr<ce::EngineConfig> config = std::make_shared<ce::EngineConfig>();
    // Must stand before `console`, which is built on these two streams. Members are built in order
    // and destroyed in reverse, so the console is gone before its streams.
    std::ostringstream out, err;
    norvik::utils::logger::ScopedConsole console{out, err, false};

    // Builds an engine but does not start it. Tests that skip `start` set the session window, last
    // close or date by hand where they need them. Without `engine_clock` the engine runs on the
    // fixture's stepping clock. Every engine uses the bot id b1 and the same folder, so a test
    // that needs a second one destroys the first beforehand.
    std::shared_ptr<ce::TradingEngine> make(
        std::vector<std::string> symbols = {"ABC"}, std::shared_ptr<norvik::core::Clock> engine_clock = nullptr,
        std::shared_ptr<norvik::trader_core::portfolio::service::PortfolioService> portfolio = nullptr) {
        ce::EngineOptions o;
        o.portfolio = std::move(portfolio);
        o.data_service = service;
        o.config = config;
        o.bot_id = "b1";
        o.clock = engine_clock ? engine_clock : clock;
        o.base_dir = dir.path();
        // With no lifetime for a cached market status, a status read before the clock is moved
        // cannot answer for the time after it.
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        o.telemetry = sink;
        return ce::TradingEngine::create(std::move(symbols), strategy, o);
    }
    // Moves the clock by the difference to `when`. Calls in this file only go forward, so in a
    // test with several of them each time must lie after the sleeps already made.
    void at(const DateTime& when) { clock->advance(when - clock->now()); }
    // Flat trades (a neutral bias) from 09:35, one a minute, up to `until`.
    void flat_trades(const std::string& symbol, double price, const DateTime& from, const DateTime& until) {
        // Both ends are included: 09:35 to 10:50 gives 76 trades. The records stay in the service
        // beside those added before, so a test can mix symbols and spans.
        for (DateTime t = from; t <= until; t = t + std::chrono::minutes(1)) service->add(symbol, t, price, 100);
    }
    Json account_file() const { return Json::parse(TempDir::read(dir / "user_data/accounts/default-b1.json")); }
    std::string csv(const std::string& name) const { return TempDir::read(dir / ("logs/" + name)); }
};

// ---- Start and run_forever on the polling road --------------------------------

TEST_F(PollingStepTest, StartPlacesTheFirstCycleAfterTheDaysFirstTrade) {
    // On the 15-minute grid 09:37 lies between 09:30 and 09:45. Start takes the lower point as the
    // last close, so the first cycle covers the window that holds this trade.
    service->add("ABC", pkt(2025, 3, 3, 9, 37), 10.0);
    auto engine = make();
    LogCapture log;
    engine->start();
    EXPECT_TRUE(engine->is_running());
    EXPECT_EQ(engine->polling_road().session_start(), pkt(2025, 3, 3, 9, 30));  // the grid point before the first trade
    EXPECT_EQ(engine->polling_road().last_cycle_close(), pkt(2025, 3, 3, 9, 30));
    EXPECT_EQ(engine->today_date(), Date::from_ymd(2025, 3, 3));
    EXPECT_TRUE(log.contains("MODE: LIVE | Symbols: ABC | Interval: 15m"));
    EXPECT_TRUE(log.contains("[ABC] First trade today: 09:37:00 PKT @ 10.00"));
    engine->stop();
}

TEST_F(PollingStepTest, StartOutsideTradingHoursAnnouncesTheScan) {
    // With no session and no trade to place a first cycle by, the last close is simply the clock's
    // time at the start.
    at(pkt(2025, 3, 8, 11, 0));  // Saturday
    auto engine = make();
    LogCapture log;
    engine->start();
    EXPECT_TRUE(log.contains("Market is closed. Bot will run off-hours scan to generate queued signals."));
    EXPECT_EQ(engine->polling_road().last_cycle_close(), pkt(2025, 3, 8, 11, 0));
    engine->stop();
}

TEST_F(PollingStepTest, RunForeverRunsTheCyclesItIsGivenThenStops) {
    // A set `fast_sleep_seconds` replaces the wait for the grid. The clock goes from 11:00 to
    // 11:02 while the cycle closes go 09:30, 09:45, 10:00, 10:15, so cycle time and clock time
    // part here.
    config->fast_sleep_seconds = 60.0;
    // No revaluation task: its sleeps on the stepping clock return at once,
    // so it would never let the loop go on (its own tests use a manual clock).
    config->revaluation_interval = 0;
    flat_trades("ABC", 10.0, pkt(2025, 3, 3, 9, 35), pkt(2025, 3, 3, 11, 30));
    auto engine = make();
    LogCapture log;
    pf::run(engine->run_forever(3));
    EXPECT_FALSE(engine->is_running());
    EXPECT_TRUE(log.contains("Reached max_cycles (3). Stopping."));
    EXPECT_TRUE(log.contains("Session ended. Total cycles: 3"));
    // Fast mode: one cycle length after the last close each time.
    EXPECT_EQ(engine->polling_road().last_cycle_close(), pkt(2025, 3, 3, 10, 15));
    EXPECT_EQ(engine->metrics_history().size(), 3u);
    EXPECT_EQ(seconds(clock->now() - pkt(2025, 3, 3, 11, 0)), 120.0);  // two waits between three cycles
}

// ---- The step -------------------------------------------------------------------

TEST_F(PollingStepTest, StepDoesNothingWhileStopped) {
    // The engine is made but not started, so the step must return before it asks the data service
    // for anything; the service's call counter shows that.
    auto engine = make();
    pf::run(engine->cycle_once());
    EXPECT_EQ(service->intraday_calls, 0);
}

TEST_F(PollingStepTest, StepWaitsForTheDataDelayAndForTheFirstTrade) {
    auto engine = make();
    engine->start();
    LogCapture log;
    at(pkt(2025, 3, 4, 9, 35));  // open, but the first data batch is not due yet
    // The stepping clock moves by the length of each sleep without waiting in real time. The
    // difference to `before` is therefore exactly what the step slept.
    DateTime before = clock->now();
    pf::run(engine->cycle_once());
    EXPECT_TRUE(log.contains("Waiting for first data batch (15-min delay)."));
    EXPECT_EQ(seconds(clock->now() - before), 30.0);
    log.clear();
    // The 15-minute delay is now over, but the service holds no records at all, so the step stops
    // at its second gate. Both gates sleep 30 s and return without a cycle.
    at(pkt(2025, 3, 4, 10, 0));
    before = clock->now();
    pf::run(engine->cycle_once());
    EXPECT_TRUE(log.contains("Waiting for today's first market trade..."));
    EXPECT_EQ(seconds(clock->now() - before), 30.0);
    engine->stop();
}

TEST_F(PollingStepTest, NewDayResetsTheDaysBookkeeping) {
    auto engine = make();
    engine->start();
    // 04:40 UTC is 09:40 at the exchange (+05:00). The trade is recorded by hand and is not in the
    // service, so once the reset drops it the step cannot find it again.
    engine->_record_symbol_first_trade("ABC", DateTime::utc(2025, 3, 3, 4, 40), 10.0);
    // Setting the engine's date one day back makes the next step see a new day without moving the
    // clock.
    engine->set_today_date(Date::from_ymd(2025, 3, 2));
    config->reset_session_metrics_on_warm_start = true;
    LogCapture log;
    pf::run(engine->cycle_once());
    EXPECT_TRUE(log.contains("Market day changed. Resetting first trade tracking."));
    EXPECT_EQ(engine->today_date(), Date::from_ymd(2025, 3, 3));
    EXPECT_FALSE(engine->polling_road().get_today_first_trade_time("ABC"));
    // Nothing has been traded, so the new session baseline is the whole starting cash.
    EXPECT_EQ(engine->session_start_equity(), 1000000.0);
    EXPECT_EQ(engine->metrics_baseline()["equity"], 1000000.0);
    engine->stop();
}

TEST_F(PollingStepTest, ClosedMarketScansOnceADayThenWaits) {
    at(pkt(2025, 3, 8, 11, 0));  // Saturday
    // The only trades are Friday's. The scan finds none for Saturday and must fall back to the
    // latest day that has data, otherwise the strategy would have nothing to judge.
    service->add("ABC", pkt(2025, 3, 7, 10, 0), 10.0);
    service->add("ABC", pkt(2025, 3, 7, 10, 5), 10.0);
    strategy->signals["ABC"] = "BUY";
    auto engine = make();
    engine->start();
    LogCapture log;
    pf::run(engine->cycle_once());
    EXPECT_TRUE(engine->polling_road().off_hours_scan_done());
    EXPECT_TRUE(log.contains("🌙 MARKET CLOSED: Running off-hours strategy scan..."));
    EXPECT_TRUE(log.contains("[ABC] No data for today. Falling back to most recent data: 2025-03-07"));
    // No backend: nothing staged, so nothing to report.
    EXPECT_TRUE(log.contains("[b1] ⚠️ No backend client configured - cannot queue order"));
    EXPECT_TRUE(log.contains("✅ OFF-HOURS SCAN COMPLETE: No signals generated."));
    EXPECT_TRUE(sink->reports.empty());  // the scan's cycle reports nothing
    EXPECT_EQ(engine->metrics_history().size(), 1u);
    EXPECT_EQ(engine->polling_road().last_cycle_close(), pkt(2025, 3, 8, 11, 0));
    // The signal stays in force although it could not be queued. `staged` remains false, so a
    // later cycle still counts it as pending.
    ASSERT_TRUE(engine->polling_road().active_signals().count("ABC"));
    EXPECT_FALSE(engine->polling_road().active_signals().at("ABC").staged);

    log.clear();
    // The second step on the same day finds the scan done and goes straight to the wait. The next
    // 09:00 is at least 22 hours off, yet the step sleeps only one hour and returns, so the status
    // is asked again on the next step.
    ScopedMarketStatusQuery closed([] { return false; });
    const DateTime before = clock->now();
    pf::run(engine->cycle_once());
    EXPECT_FALSE(log.contains("OFF-HOURS"));
    EXPECT_TRUE(log.contains("Market closed at 11:00 PKT. Waiting until next session at 09:00 PKT..."));
    EXPECT_EQ(seconds(clock->now() - before), 3600.0);
    engine->stop();
}

TEST_F(PollingStepTest, AFailedCycleIsLoggedAndTheStepGoesOn) {
    flat_trades("ABC", 10.0, pkt(2025, 3, 3, 9, 35), pkt(2025, 3, 3, 10, 50));
    auto engine = make();
    engine->start();
    // A metrics file that is a folder fails the cycle's close.
    std::filesystem::remove(engine->csv_writer().metrics_path());
    std::filesystem::create_directories(engine->csv_writer().metrics_path());
    const auto close_before = engine->polling_road().last_cycle_close();
    LogCapture log;
    pf::run(engine->cycle_once());
    EXPECT_TRUE(log.contains("Cycle processing failed: "));
    EXPECT_EQ(engine->polling_road().last_cycle_close(), close_before);  // not moved by a failed close
    EXPECT_EQ(engine->metrics_history().size(), 1u);      // the record appended before the failure stays
    engine->stop();
}

// ---- One cycle --------------------------------------------------------------------

TEST_F(PollingStepTest, CycleCloseWritesTheAccountRowsAndTheReport) {
    flat_trades("ABC", 10.0, pkt(2025, 3, 3, 9, 35), pkt(2025, 3, 3, 10, 50));
    flat_trades("XYZ", 20.0, pkt(2025, 3, 3, 9, 36), pkt(2025, 3, 3, 10, 50));
    auto engine = make({"ABC", "XYZ"});
    engine->start();
    // Bought at 9 while the market trades at 10, so a position valued at cost (900) would not pass
    // for one valued at the cycle's price (100 x 10 = 1,000).
    ASSERT_TRUE(engine->execute_order("ABC", "BUY", 100, {.price = 9.0})["success"].get<bool>());
    pf::run(engine->cycle_once());
    // Without fast mode the step goes to the newest grid point the clock has reached, 11:00, and
    // not to 09:45, one cycle after the 09:30 start.
    EXPECT_EQ(engine->polling_road().last_cycle_close(), pkt(2025, 3, 3, 11, 0));
    ASSERT_EQ(engine->metrics_history().size(), 1u);
    const Json record = engine->metrics_history()[0];
    const double cash = engine->portfolio()->get_summary().cash;
    EXPECT_NEAR(record["equity"].get<double>(), cash + 100 * 10.0, 1e-9);
    EXPECT_EQ(record["positions"][0]["current_price"], 10.0);
    EXPECT_EQ(record["total_fees"], 0.0);
    // The account file in object form, valued at the cycle's prices.
    const Json saved = account_file();
    EXPECT_EQ(saved["positions"]["ABC"]["qty"], 100.0);
    EXPECT_TRUE(saved["positions"]["ABC"].contains("avg_cost"));
    EXPECT_NEAR(saved["equity"].get<double>(), record["equity"].get<double>(), 1e-9);
    // One metrics row, one positions row.
    const std::string metrics_rows = csv("default-b1-metrics.csv");
    // Two line ends: the header and the one row.
    EXPECT_EQ(std::count(metrics_rows.begin(), metrics_rows.end(), '\n'), 2);
    EXPECT_THAT(csv("default-b1-metrics_positions.csv"), HasSubstr("ABC,100"));
    // The report: status ok, both symbols' prices and batches.
    ASSERT_EQ(sink->reports.size(), 1u);
    const auto& report = sink->reports[0];
    EXPECT_EQ(report.status, "ok");
    EXPECT_EQ(report.prices.get("XYZ"), 20.0);
    ASSERT_EQ(report.batches.size(), 2u);
    EXPECT_EQ(report.batches[0]["signal_status"], "no_signal");
    // Batches come in the order of the engine's symbols, so index 1 is XYZ. Its first trade at
    // 09:36 puts the window's start at 09:30. The text is parsed before the comparison, so the way
    // the offset is written does not matter.
    EXPECT_EQ(DateTime::from_iso(report.batches[1]["window_start"].get<std::string>()), pkt(2025, 3, 3, 9, 30));
    ASSERT_EQ(report.recent_trades.size(), 1u);
    EXPECT_TRUE(report.initial_cash);
}

TEST_F(PollingStepTest, ACycleCloseTheStoreRefusesBusyStillClosesAndTheNextCycleWritesWhatWasRefused) {
    flat_trades("ABC", 10.0, pkt(2025, 3, 3, 9, 35), pkt(2025, 3, 3, 11, 10));
    // A real SQLite store in the test's folder, wrapped so that single calls can be made to throw.
    // Trades are truly stored, and only the scripted calls fail.
    auto portfolio = std::make_shared<norvik::testing::ScriptedPortfolio>(
        norvik::trader_core::portfolio::service::PortfolioService::open(
            {.db_url = "sqlite:///" + (dir / "b1.db").string()}));
    auto engine = make({"ABC"}, nullptr, portfolio);
    engine->start();
    ASSERT_TRUE(engine->execute_order("ABC", "BUY", 100, {.price = 9.0})["success"].get<bool>());
    // Another process holds the store's write lock through the close of the
    // 11:00 cycle: its revaluation and its account save's mark are refused.
    const auto busy = [] { throw norvik::DatabaseError("database is locked", 5, 5); };
    portfolio->on_revalue(busy);
    portfolio->on_mark_account_saved(busy);
    LogCapture log;
    pf::run(engine->cycle_once());
    EXPECT_FALSE(log.contains("Cycle processing failed")) << ::testing::PrintToString(log.texts());
    EXPECT_EQ(engine->polling_road().last_cycle_close(), pkt(2025, 3, 3, 11, 0));
    ASSERT_EQ(engine->metrics_history().size(), 1u);
    EXPECT_NEAR(engine->metrics_history()[0]["equity"].get<double>(),
                engine->portfolio()->get_summary().cash + 100 * 10.0, 1e-9);
    ASSERT_EQ(sink->reports.size(), 1u);
    EXPECT_EQ(account_file()["positions"]["ABC"]["qty"], 100.0);  // the file is written before the mark
    EXPECT_TRUE(portfolio->revaluations().empty());
    EXPECT_TRUE(portfolio->has_trades_after_account_save());
    // The file already holds the 100 shares, but the store has not recorded the save. The account
    // must stay dirty, or the next close would have no reason to repeat the mark.
    EXPECT_TRUE(engine->account_dirty());
    const auto lines_with = [&log](const std::string& text) {
        std::size_t n = 0;
        // Compares whole lines and adds one for each match, so a message logged twice gives 2,
        // which `contains` would not show.
        for (const std::string& line : log.texts_of(norvik::utils::logger::kLogLineName)) n += line == text;
        return n;
    };
    const std::string revaluation_refused =
        "⚠️ Revaluation not stored in the portfolio store: store busy (database is locked); storing again at the next "
        "revaluation";
    const std::string account_refused =
        "⚠️ Account save not recorded in the portfolio store: store busy (database is locked); retrying at the next "
        "save";
    EXPECT_EQ(lines_with(revaluation_refused), 1u);
    EXPECT_EQ(lines_with(account_refused), 1u);

    // The lock is gone by the next cycle's close: it writes both.
    portfolio->on_revalue(nullptr);
    portfolio->on_mark_account_saved(nullptr);
    // Runs the 11:15 cycle directly, without the step's waits or a move of the clock. The trades
    // up to 11:10 give it prices.
    engine->_process_cycle(pkt(2025, 3, 3, 11, 15), true, false, false);
    EXPECT_EQ(portfolio->revaluations().size(), 1u);
    EXPECT_FALSE(portfolio->has_trades_after_account_save());
    EXPECT_FALSE(engine->account_dirty());
    EXPECT_EQ(lines_with("✅ Revaluation stored in the portfolio store after 1 busy refusal"), 1u);
    EXPECT_EQ(lines_with("✅ Account save recorded in the portfolio store after 1 busy refusal"), 1u);
    // The log has not been cleared since the first close, so a count of still one proves that the
    // second close did not report a refusal again.
    EXPECT_EQ(lines_with(revaluation_refused), 1u);
    EXPECT_EQ(lines_with(account_refused), 1u);
    engine->stop();
}

TEST_F(PollingStepTest, CycleWithoutPricesReportsASnapshot) {
    auto engine = make();
    engine->polling_road().set_session_window(pkt(2025, 3, 3, 9, 0), pkt(2025, 3, 3, 15, 45));
    // Gives the symbol a first trade today (09:40 at the exchange) while the service has no
    // records: the day has begun, but the cycle finds no price. It then writes no metrics record
    // and no account file, yet still reports and moves the last close.
    engine->_record_symbol_first_trade("ABC", DateTime::utc(2025, 3, 3, 4, 40), 10.0);
    LogCapture log;
    engine->_process_cycle(pkt(2025, 3, 3, 11, 0), true, false, false);
    EXPECT_TRUE(log.contains("No data available for ABC in cycle 11:00 PKT."));
    ASSERT_EQ(sink->reports.size(), 1u);
    EXPECT_EQ(sink->reports[0].status, "no_prices");
    EXPECT_EQ(sink->reports[0].positions_value, 0.0);
    EXPECT_TRUE(engine->metrics_history().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "user_data/accounts/default-b1.json"));
    EXPECT_EQ(engine->polling_road().last_cycle_close(), pkt(2025, 3, 3, 11, 0));
}

TEST_F(PollingStepTest, StatusTableActsOnlyOnPendingOrDifferentSignals) {
    at(pkt(2025, 3, 8, 11, 0));  // Saturday: trading is not allowed, nothing fills
    auto engine = make();
    engine->polling_road().set_session_window(pkt(2025, 3, 8, 9, 0), pkt(2025, 3, 8, 15, 45));
    engine->set_today_date(Date::from_ymd(2025, 3, 8));
    flat_trades("ABC", 10.0, pkt(2025, 3, 8, 9, 35), pkt(2025, 3, 8, 10, 0));
    // Runs one cycle and returns the batch of its only symbol. The reports are cleared first so
    // that index 0 belongs to this cycle, and `at` throws if the cycle reported nothing.
    auto status_of_cycle = [&](const DateTime& end) {
        sink->reports.clear();
        engine->_process_cycle(end, true, false, false);
        return sink->reports.at(0).batches.at(0);
    };
    strategy->signals["ABC"] = "BUY";
    Json batch = status_of_cycle(pkt(2025, 3, 8, 10, 0));
    EXPECT_EQ(batch["signal_status"], "refreshed");
    EXPECT_EQ(batch["note"], "no_backend_client");  // nothing to stage it with: it stays pending
    // The trades end at 10:00, so price and quantity are the same as a cycle before. The snapshot
    // is unchanged but neither staged nor executed, which makes it pending and due for another
    // try.
    batch = status_of_cycle(pkt(2025, 3, 8, 10, 15));
    EXPECT_EQ(batch["signal_status"], "execute_pending");
    // A staged snapshot counts as filled: the same one is not acted on again.
    engine->polling_road().active_signals().at("ABC").staged = true;
    batch = status_of_cycle(pkt(2025, 3, 8, 10, 30));
    EXPECT_EQ(batch["signal_status"], "unchanged");
    EXPECT_EQ(batch["note"], "strategy-driven trade");
    // A different snapshot is.
    config->position_notional = 50000.0;
    batch = status_of_cycle(pkt(2025, 3, 8, 10, 45));
    EXPECT_EQ(batch["signal_status"], "refreshed");
    EXPECT_FALSE(engine->polling_road().active_signals().at("ABC").staged);
    // No snapshot and nothing pending: the signal in force is dropped.
    engine->polling_road().active_signals().at("ABC").executed_at = pkt(2025, 3, 8, 10, 45);
    strategy->signals["ABC"] = "HOLD";
    batch = status_of_cycle(pkt(2025, 3, 8, 11, 0));
    EXPECT_EQ(batch["signal_status"], "no_signal");
    EXPECT_FALSE(engine->polling_road().active_signals().count("ABC"));
    // A failing symbol gets its error summary; the cycle goes on.
    strategy->signals["ABC"] = "BUY";
    // The record has no "ts" field, and the error text 'ts' names the missing key. BAD stands
    // before ABC in the symbol list, so ABC's batch shows that the loop went on past the failure.
    service->records["BAD"] = {Json{{"price", 1.0}, {"volume", 1}}};
    engine.reset();  // one engine on the bot's store at a time
    auto two = make({"BAD", "ABC"});
    two->polling_road().set_session_window(pkt(2025, 3, 8, 9, 0), pkt(2025, 3, 8, 15, 45));
    two->set_today_date(Date::from_ymd(2025, 3, 8));
    sink->reports.clear();
    LogCapture log;
    two->_process_cycle(pkt(2025, 3, 8, 11, 0), true, false, false);
    ASSERT_EQ(sink->reports.size(), 1u);
    const Json& batches = sink->reports[0].batches;
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]["status"], "error");
    EXPECT_EQ(batches[0]["note"], "'ts'");
    EXPECT_TRUE(log.contains("Error processing BAD in cycle 2025-03-08 11:00:00+05:00: 'ts'. Continuing..."));
    EXPECT_EQ(batches[1]["symbol"], "ABC");
}

// ---- The wait between cycles ------------------------------------------------------

TEST_F(PollingStepTest, WaitLengths) {
    config->fast_sleep_seconds = 0.5;
    auto fast = make();
    DateTime before = clock->now();
    LogCapture log;
    pf::run(fast->_sleep_until_next_cycle());
    EXPECT_EQ(seconds(clock->now() - before), 0.5);
    EXPECT_TRUE(log.texts().empty());
    // Clearing the value ends fast mode for the next engine, which then waits by market status and
    // grid.
    config->fast_sleep_seconds.reset();
    fast.reset();  // one engine on the bot's store at a time

    auto engine = make();
    {
        ScopedMarketStatusQuery closed([] { return false; });
        // The wait while closed has a floor: 20 s to the 09:00 open becomes 60 s, so the engine
        // wakes at 09:00:40.
        at(pkt(2025, 3, 4, 8, 59, 40));  // the open is 20 s away
        before = clock->now();
        pf::run(engine->_sleep_until_next_cycle());
        EXPECT_EQ(seconds(clock->now() - before), 60.0);
    }
    ScopedMarketStatusQuery open([] { return true; });
    at(pkt(2025, 3, 4, 10, 7));
    engine->polling_road().set_session_window(pkt(2025, 3, 4, 9, 0), pkt(2025, 3, 4, 15, 45));
    // The next close is the last one plus 15 minutes, 10:15. From 10:07 that is 8 minutes, or 480
    // s. No position is held, so no revaluation takes part in this wait.
    engine->polling_road().set_last_cycle_close(pkt(2025, 3, 4, 10, 0));
    log.clear();
    before = clock->now();
    pf::run(engine->_sleep_until_next_cycle());
    EXPECT_EQ(seconds(clock->now() - before), 480.0);
    EXPECT_TRUE(log.contains("Waiting for next 15-minute batch at 10:15 PKT..."));
    engine->polling_road().set_last_cycle_close(pkt(2025, 3, 4, 10, 15));
    // The next close is 10:30, 2 s away, and the floor of the open-market wait raises this to 5 s.
    at(pkt(2025, 3, 4, 10, 29, 58));  // less than 5 s away: 5 s, no line
    log.clear();
    before = clock->now();
    pf::run(engine->_sleep_until_next_cycle());
    EXPECT_EQ(seconds(clock->now() - before), 5.0);
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(PollingStepTest, HeldPositionsAreRevaluedEveryFifteenSecondsOfTheWait) {
    ScopedMarketStatusQuery open([] { return true; });
    auto engine = make();
    ASSERT_TRUE(engine->execute_order("ABC", "BUY", 10, {.price = 100.0})["success"].get<bool>());
    service->quotes["ABC"] = Json{{"price", 100.0}};
    at(pkt(2025, 3, 4, 10, 14));
    engine->polling_road().set_session_window(pkt(2025, 3, 4, 9, 0), pkt(2025, 3, 4, 15, 45));
    engine->polling_road().set_last_cycle_close(pkt(2025, 3, 4, 10, 0));
    pf::run(engine->_sleep_until_next_cycle());
    // 60 s to wait: a pass after each 15 s step.
    ASSERT_EQ(sink->reports.size(), 4u);
    EXPECT_EQ(sink->reports[0].status, "running");
    EXPECT_EQ(sink->reports[0].prices.get("ABC"), 99.95);  // the bid of a long position
    EXPECT_NEAR(sink->reports[0].positions_value, 999.5, 1e-9);
    EXPECT_EQ(seconds(clock->now() - pkt(2025, 3, 4, 10, 14)), 60.0);
}

TEST_F(PollingStepTest, StopWakesTheWait) {
    // A manual clock does not move by itself, so the 8-minute sleep can end only through `advance`
    // or through the stop under test.
    auto manual = std::make_shared<norvik::core::ManualClock>(pkt(2025, 3, 4, 10, 7));
    ScopedMarketStatusQuery open([] { return true; });
    auto engine = make({"ABC"}, manual);
    engine->start();
    engine->polling_road().set_last_cycle_close(pkt(2025, 3, 4, 10, 0));
    boost::asio::io_context io;
    std::promise<void> ended;
    // The handler runs when the coroutine ends, whether normally or by an exception; the promise
    // tells only that the wait is over.
    boost::asio::co_spawn(io, engine->_sleep_until_next_cycle(), [&ended](std::exception_ptr) { ended.set_value(); });
    std::thread loop([&io] { io.run(); });
    // The stop must come after the coroutine has gone to sleep on the other thread. Sent earlier,
    // it would test a wait that never began.
    ASSERT_TRUE(manual->wait_for_sleepers(1, std::chrono::seconds(1)));
    engine->stop();
    const bool woke = ended.get_future().wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    // If the stop did not wake the sleeper, an hour on the clock does. `io.run` can then return
    // and the join cannot hang, so the test fails on its expectations instead of blocking.
    if (!woke) manual->advance(std::chrono::hours(1));
    loop.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(manual->now(), pkt(2025, 3, 4, 10, 7));  // no time passed
}

}  // namespace
