/*
 * Drives the trading engine with scripted prices, orders and signals, then checks the portfolio
 * store, the account JSON file and the log. The fixture supplies a temporary directory, a
 * hand-moved clock and one config record, so a second engine over the same directory acts as a
 * restart. Orders enter through execute_order or as ticks pushed into an unstarted stream feed,
 * whose bar closes reach the strategy. Fills reach the store first and the account file later, at
 * stop, explicit save or engine destruction, so tests often end an engine's scope before reading
 * the file. Later tests make the store refuse or block a start.
 */
#include "norvik/trader_core/execution/cycle_engine.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/trader_core/execution/account_book.hpp"
#include "norvik/trader_core/execution/session_keeper.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "engine_test_access.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/core/stop_request.hpp"
#include "norvik/trader_core/execution/engine/start_writes.hpp"
#include "support/error_assert.hpp"
#include "support/stepping_clock.hpp"
#include "support/http_server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ds = norvik::data::data_service;
namespace tel = norvik::trader_core::execution::telemetry;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::TempDir;
using norvik::utils::logger::LogCapture;
using ::testing::HasSubstr;

// A polling data service with scripted answers.
class FakeService : public ds::DataService {
public:
    // An unset optional means the service does not offer that operation, so a test chooses the
    // price source by filling one field. With both unset, an order without a price has nowhere to
    // get one, which the refusal table relies on.
    std::optional<double> latest;
    std::optional<Json> snapshot;
    bool offers(ds::DataOp op) const override {
        return (op == ds::DataOp::GetLatestPrice && latest) || (op == ds::DataOp::GetCompanySnapshot && snapshot);
    }
    std::optional<double> get_latest_price(const std::string&) override { return latest; }
    // Dereferences without a check, so the caller has to ask offers() first; with no snapshot set
    // this would be undefined behaviour.
    ds::Record get_company_snapshot(const std::string&) override { return *snapshot; }
    std::string type_name() const override { return "FakeService"; }
};

// A template strategy that signals BUY on every bar.
class AlwaysBuy : public norvik::trader_core::strategies::base::BaseStrategy {
public:
    std::string class_name() const override { return "AlwaysBuy"; }
    // Works on a copy of the input table and adds an integer column named signal holding 1 in each
    // row. The last row is therefore a BUY however many bars have been gathered.
    norvik::core::Table generate_signals(const norvik::core::Table& df) override {
        norvik::core::Table out = df;
        out.set_column("signal", norvik::core::Column::filled_int(df.num_rows(), 1));
        return out;
    }
};

// A strategy that hands out the same orders on every step.
class ScriptedOrders : public norvik::trader_core::strategies::base::BaseStrategy {
public:
    std::vector<norvik::StrategyOrder> orders;
    int steps = 0;
    int clears = 0;
    std::string class_name() const override { return "ScriptedOrders"; }
    void on_data(const norvik::SymbolTables&) override { ++steps; }
    std::vector<norvik::StrategyOrder> get_orders() override { return orders; }
    // Counts the call but leaves orders in place, so the same list comes back on the next bar.
    // Tests can then check both that the engine clears after a step and that a repeated order
    // fills again.
    void clear_orders() override { ++clears; }
};

// Builds engines that share one directory, clock, service and config within a test. Because the
// bot id and directory stay the same, each engine made here opens the store and account file its
// predecessor left. The predecessor should be destroyed first, or its closing save could overwrite
// what the next one wrote.
class CycleEngineTest : public ::testing::Test {
protected:
    TempDir dir;
    // The start instant lies on a 15-minute boundary, the default cycle length, and is the same
    // hour push_tick stamps its ticks with. Time moves when a test advances it, so stored stamps
    // can be compared exactly.
    std::shared_ptr<norvik::core::ManualClock> clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    // Handed to engines as a shared pointer, not a copy. A test can change a field after
    // construction and the engine sees it on its next call, as the sizing and local-mode checks
    // do; a change also carries over to later engines in the same test.
    std::shared_ptr<ce::EngineConfig> config = std::make_shared<ce::EngineConfig>();

    // Returns a fresh options record on each call, so a test can alter one field without touching
    // the others. The config inside is still the shared one. A null argument selects the polling
    // FakeService.
    ce::EngineOptions options(std::shared_ptr<ds::DataService> data = nullptr) {
        ce::EngineOptions o;
        o.data_service = data ? data : service;
        o.config = config;
        o.bot_id = "b1";
        o.clock = clock;
        o.base_dir = dir.path();
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        return o;
    }
    // The strategy is AlwaysBuy, which matters just for bar-close tests; tests that place orders
    // directly never give it a bar.
    std::shared_ptr<ce::TradingEngine> make(std::vector<std::string> symbols = {"ABC"},
                                            std::shared_ptr<ds::DataService> data = nullptr) {
        return ce::TradingEngine::create(std::move(symbols), std::make_shared<AlwaysBuy>(), options(data));
    }
    // Reads the file again on each call, so two calls around an engine action show the state
    // before and after it. The path is made of the default user id and bot id b1, so it does not
    // fit an engine given another id.
    Json account_file() const {
        return Json::parse(TempDir::read(dir / "user_data/accounts/default-b1.json"));
    }
    std::string account_text() const { return TempDir::read(dir / "user_data/accounts/default-b1.json"); }
    // A stream feed that is never started: ticks go in through push_tick.
    std::shared_ptr<norvik::data::bar_stream_feed::BarStreamFeed> quiet_feed(std::vector<std::string> symbols) {
        norvik::data::bar_stream_feed::BarStreamFeedOptions feed_options;
        feed_options.symbols = std::move(symbols);
        feed_options.websocket_url = "ws://127.0.0.1:9/ws/market";
        feed_options.clock = clock;
        // Answers "0" for whatever variable the feed asks about, so settings in the environment of
        // the machine running the tests cannot change its behaviour.
        feed_options.getenv = [](const std::string&) -> std::optional<std::string> { return "0"; };
        return std::make_shared<norvik::data::bar_stream_feed::BarStreamFeed>(feed_options);
    }
    // Routes the feed's bar closes to the engine (a weak reference: the
    // engine owns the feed).
    static void route_bar_closes(norvik::data::bar_stream_feed::BarStreamFeed& feed,
                                 const std::shared_ptr<ce::TradingEngine>& engine) {
        feed.on_bar_close([weak = std::weak_ptr(engine)](const norvik::data::tick_binner::AggregatedBar& bar) {
            if (auto e = weak.lock()) e->_on_websocket_bar_close(bar);
        });
    }
    // The minute picks the bar: with 15-minute bars, minute 0 falls in the 05:00 bar, 16 in the
    // 05:15 bar and 31 in the 05:30 bar. A bar closes when a tick of the same symbol arrives for a
    // later one, so pushing 0 and then 16 closes the 05:00 bar. The tick carries its own time; the
    // fixture's clock is not moved.
    static void push_tick(norvik::data::bar_stream_feed::BarStreamFeed& feed, const std::string& symbol, double price,
                          int minute) {
        norvik::data::tick_binner::RawTick t;
        t.symbol = symbol;
        t.price = price;
        t.volume = 100;
        t.timestamp = DateTime::utc(2025, 3, 3, 5, minute, 5);
        feed._push_tick(t);
    }
    // Keeps log order and repeated lines, so callers can check both the sequence and how often a
    // line was printed.
    std::vector<std::string> lines_starting(const norvik::utils::logger::LogCapture& capture,
                                            std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& t : capture.texts())
            if (t.starts_with(prefix)) out.push_back(t);
        return out;
    }
};

// Pins the rounding of console figures, which works on the exact binary value and sends ties to
// the even digit. So 0.125 gives 0.12 and 1234.5 gives 1,234, while 999.5 goes up to 1,000. The
// double nearest 2.675 lies slightly below it and gives 2.67. A negative value that rounds to zero
// keeps its sign, as -0.4 does.
TEST(FormatFigure, FormsOfTheConsole) {
    struct Case {
        double value;
        const char* notation;
        const char* text;
    } cases[] = {
        {1000000.0, ",.0f", "1,000,000"}, {-0.4, ",.0f", "-0"},         {1234.5, "+,.0f", "+1,234"},
        {-1234.5, "+,.0f", "-1,234"},     {2.675, ".2f", "2.67"},        {0.125, ".2f", "0.12"},
        {12.5, "<10.1f", "12.5      "},   {12.5, ">8.2f", "   12.50"},   {999.5, ",.0f", "1,000"},
        {1234567.891, ",.2f", "1,234,567.89"}, {5.0, ",d", "5"},
    };
    for (const Case& c : cases) EXPECT_EQ(ce::format_figure(c.value, c.notation), c.text) << c.notation << " " << c.value;
    // The accented letter takes two bytes in UTF-8 but counts as one character, so a width of 3
    // adds two spaces; padding by bytes would add one.
    EXPECT_EQ(ce::format_text("é", "<3"), "é  ");  // padded by code points
    // A notation that cannot be read is an error, not a fallback to some plain format.
    EXPECT_THROW(ce::format_figure(1.0, ",.x"), norvik::ValueError);
}

// Pins the defaults that other tests count on without setting them, such as the 15-minute cycle,
// the 100,000 notional and the commission fraction of 0.0015, which is 0.15 percent of the traded
// value.
TEST(EngineRecords, DefaultsAndEmptyTable) {
    const ce::EngineConfig cfg;
    EXPECT_EQ(cfg.cycle_minutes, 15);
    EXPECT_EQ(cfg.position_notional, 100000.0);
    EXPECT_EQ(cfg.commission_pct_notional, 0.0015);
    EXPECT_EQ(cfg.log_dir, "logs");
    EXPECT_EQ(cfg.user_id, "default");
    // Stops the initialiser at the eighth value on purpose, so the remaining members show their
    // own defaults.
    const ce::SignalSnapshot snap{"ABC", std::nullopt, "HOLD", "NEUTRAL", DateTime::utc(2025, 1, 1), 1.0, 1.0, 5};
    EXPECT_EQ(snap.note, "");
    EXPECT_EQ(snap.delta_pct, 0.0);
    EXPECT_FALSE(snap.executed_at);
    const norvik::core::Table t = ce::_empty_IntradayTradeTable();
    EXPECT_EQ(t.num_rows(), 0u);
    // The empty table still has its columns, so code that looks one up by name works before the
    // first trade.
    EXPECT_EQ(t.column_names(), (std::vector<std::string>{"ts", "price", "volume"}));
}

TEST_F(CycleEngineTest, ConstructionNormalisesAndBuildsItsFiles) {
    config->verbose = true;
    config->price_log_threshold_pct = -5;
    config->metrics_path = "m.csv";
    LogCapture capture;
    auto engine = make({" abc ", "xyz", "xyz"});
    // Symbols are trimmed and upper-cased, but the repeated one stays; the list is not made
    // unique.
    EXPECT_EQ(engine->symbols(), (std::vector<std::string>{"ABC", "XYZ", "XYZ"}));
    // Verbose switches on detailed logging by writing to the record the caller passed in, so
    // anyone else holding that config sees the change.
    EXPECT_TRUE(config->detailed_logs);  // the caller's own record
    // A negative threshold is raised to zero. The config was given -5, and the engine reports the
    // corrected figure through its own accessor.
    EXPECT_EQ(engine->price_log_threshold_pct(), 0.0);
    EXPECT_FALSE(engine->using_websocket());
    EXPECT_TRUE(std::filesystem::exists(dir / "user_data/portfolios/b1.db"));
    EXPECT_TRUE(std::filesystem::exists(dir / "user_data/accounts"));
    // A relative metrics path is resolved against base_dir and not the working directory. The
    // trades file was not named, so its path is built from log_dir, the user id and the bot id.
    EXPECT_EQ(engine->csv_writer().metrics_path(), dir / "m.csv");
    EXPECT_EQ(engine->csv_writer().trades_path(), dir / "logs/default-b1-trades.csv");
    EXPECT_TRUE(engine->session_keeper());
    EXPECT_EQ(engine->portfolio()->get_summary().cash, 1000000.0);
    EXPECT_TRUE(capture.contains("[INFO] Reset paper account for default/b1: cash=1,000,000"));
    EXPECT_TRUE(capture.contains("⚠ WARNING: No backend telemetry (backend_url=None, token=False)"));
    EXPECT_FALSE(engine->is_running());
}

TEST_F(CycleEngineTest, ConstructionRefusals) {
    ce::EngineOptions no_data = options();
    no_data.data_service = nullptr;
    // A null strategy is accepted elsewhere in these tests, so this error comes from the missing
    // data service.
    EXPECT_THROW(ce::TradingEngine::create({"ABC"}, nullptr, no_data), norvik::ValueError);

    ce::EngineOptions live = options();
    live.trading_mode = norvik::data::run_mode::TradingMode::LIVE;
    try {
        ce::TradingEngine::create({"ABC"}, nullptr, live);
        FAIL() << "LIVE over a polling service must be refused";
    } catch (const norvik::RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("ARCHITECTURE VIOLATION: LIVE mode requires BarStreamFeed."));
    }
    // Also covers the null data service above: neither refusal may leave directories behind. The
    // check has to stand before the cases below, since nothing here says how far those get.
    EXPECT_FALSE(std::filesystem::exists(dir / "user_data"));  // refused before anything is built

    config->cycle_minutes = 0;
    EXPECT_THROW(make(), norvik::ValueError);
    // Restored so that the cases after it fail for their own reason and not because of the cycle
    // length.
    config->cycle_minutes = 15;

    ce::EngineOptions bad_id = options();
    // The bot id becomes part of file names such as b1.db, so an id with path parts is refused.
    bad_id.bot_id = "../x";
    EXPECT_THROW(ce::TradingEngine::create({"ABC"}, nullptr, bad_id), norvik::ValueError);

    // No api_token is set in this test, so demanding one is enough to make construction fail.
    config->require_token = true;
    EXPECT_THROW(make(), norvik::RuntimeError);
}

// When the caller supplies the telemetry object, the engine uses that very object and builds
// neither a session keeper nor a backend client. The sessions directory is the trace a session
// would leave on disk.
TEST_F(CycleEngineTest, HandedTelemetryStartsNoSession) {
    ce::EngineOptions o = options();
    o.telemetry = std::make_shared<tel::NullTelemetry>();
    auto engine = ce::TradingEngine::create({"ABC"}, nullptr, o);
    EXPECT_FALSE(engine->session_keeper());
    EXPECT_FALSE(engine->backend_client());
    EXPECT_EQ(engine->telemetry(), o.telemetry);
    EXPECT_FALSE(std::filesystem::exists(dir / "logs/sessions"));
}

TEST_F(CycleEngineTest, TokenAndUrlNeverPrintedInFull) {
    config->backend_url = "http://user:pw@127.0.0.1:9/base?key=1";
    config->api_token = "tok-1234567890-secret";
    LogCapture capture;
    auto engine = make();
    // Shows that a token is present by its length alone.
    EXPECT_TRUE(capture.contains("[b1]   Token: set (21 chars)"));
    // The printed address keeps scheme, host, port and path; the user part and the query string
    // are dropped.
    EXPECT_TRUE(capture.contains("[b1]   Backend URL: http://127.0.0.1:9/base"));
    EXPECT_FALSE(capture.contains("tok-123456"));
    EXPECT_FALSE(capture.contains("pw@"));
    EXPECT_TRUE(engine->backend_client());
    EXPECT_TRUE(engine->_backend_is_source_of_truth());
    // Changed after construction: the answer is worked out from the config at each call, so local
    // mode overrides a configured backend straight away.
    config->local_mode = true;
    EXPECT_FALSE(engine->_backend_is_source_of_truth());
}

// Compares a fresh colour check under changing console and environment settings. The variables
// belong to the whole process, so the order of the steps matters: each expectation depends on the
// settings left by the lines above it.
TEST_F(CycleEngineTest, ColourFollowsEnvironmentAndConsole) {
    std::ostringstream out, err;
    auto engine = make();
    {
        norvik::utils::logger::ScopedConsole console(out, err, true);
        ::unsetenv("NO_COLOR");
        ::setenv("TERM", "xterm", 1);
        EXPECT_TRUE(engine->_check_color_support());
        ::setenv("NO_COLOR", "", 1);
        // NO_COLOR set to an empty string counts as not set; it takes a non-empty value to turn
        // colour off.
        EXPECT_TRUE(engine->_check_color_support());
        ::setenv("NO_COLOR", "1", 1);
        EXPECT_FALSE(engine->_check_color_support());
        ::unsetenv("NO_COLOR");
        ::setenv("TERM", "dumb", 1);
        EXPECT_FALSE(engine->_check_color_support());
        ::unsetenv("TERM");
    }
    {
        norvik::utils::logger::ScopedConsole console(out, err, false);
        EXPECT_FALSE(engine->_check_color_support());
    }
    // Colouring follows the engine's stored supports_color answer, which depends on where the
    // tests run, so the expected text is chosen from that answer.
    EXPECT_EQ(engine->_colorize("x", "green"), engine->supports_color() ? "\x1b[32mx\x1b[0m" : "x");
}

// Size is the notional divided by the price, rounded down to whole lots and never below one lot.
// At 101.5 the default 100,000 buys 985.2 shares: 985 with lot 1, and 500 with lot 500. At 1000
// just 100 shares fit, yet a lot of 500 lifts the result to 500. A lot of 0 acts as 1.
TEST_F(CycleEngineTest, PositionSizing) {
    auto engine = make();
    struct Case {
        double price;
        std::int64_t lot;
        std::int64_t qty;
    } cases[] = {{101.5, 1, 985}, {101.5, 500, 500}, {1000.0, 500, 500}, {101.5, 0, 985}, {200000.0, 1, 1}};
    for (const Case& c : cases) {
        config->min_lot = c.lot;
        EXPECT_EQ(engine->_position_size_for(c.price), c.qty) << c.price << " lot " << c.lot;
    }
    config->min_lot = 1;
    // A zero price does not divide by zero. The result equals 100,000 divided by 0.000001, so a
    // tiny positive price takes its place.
    EXPECT_EQ(engine->_position_size_for(0.0), 100000000000);
    config->capital_allocation = 0.1;
    // A tenth of the 1,000,000 starting capital is 100,000, which at 250 buys 400 shares. The
    // default notional gives the same number, so it is the zero allocation below that proves the
    // setting is used.
    EXPECT_EQ(engine->_position_size_for(250.0), 400);
    config->capital_allocation = 0.0;
    // Nothing allocated still yields the minimum of one lot, here one share.
    EXPECT_EQ(engine->_position_size_for(250.0), 1);
}

// Refusals come back as a result with success false, an error text and quantity 0, without
// throwing. The checks run in order: side, then quantity, then price, then holding. That is why
// HOLD with quantity 0 reports its side. The side is upper-cased but not trimmed, so a leading
// space is enough to make it invalid.
TEST_F(CycleEngineTest, MarketOrderRefusals) {
    auto engine = make();
    struct Case {
        std::string side;
        double qty;
        std::optional<double> price;
        std::string error;
    } cases[] = {
        {"HOLD", 0, 100.0, "Invalid side: HOLD. Must be 'BUY' or 'SELL'"},
        {" buy", 1, 100.0, "Invalid side:  BUY. Must be 'BUY' or 'SELL'"},
        {"buy", 0, 100.0, "Invalid quantity: 0. Must be > 0"},
        {"buy", 1, std::nullopt, "Unable to determine execution price for ABC"},
        {"buy", 1, 0.0, "Unable to determine execution price for ABC"},
        {"buy", 1, NAN, "Unable to determine execution price for ABC"},
        {"sell", 100, 50.0, "Insufficient position: have 0, need 100"},
        {"buy", 100000, 100.0, ""},  // filled below as a cut order, not refused
    };
    for (const Case& c : cases) {
        if (c.error.empty()) continue;
        // The symbol goes in as lower case while the expected messages say ABC, so the engine
        // normalises it before any message is formed.
        const ce::ExecutionResult r = engine->execute_order("abc", c.side, c.qty, {.price = c.price});
        EXPECT_FALSE(r["success"].get<bool>()) << c.error;
        EXPECT_EQ(r["error"], c.error);
        // A refused order has no trade key at all, so readers must test for the key before using
        // it.
        EXPECT_FALSE(r.contains("trade"));
        EXPECT_EQ(r["quantity"], 0);
    }
    // Refused orders leave no mark: the prices offered with them are not remembered as last seen,
    // and no account file appears.
    EXPECT_FALSE(engine->last_seen_price().contains("ABC"));
    EXPECT_FALSE(std::filesystem::exists(dir / "user_data/accounts/default-b1.json"));
}

TEST_F(CycleEngineTest, MarketOrderFillsSavesAccountAndLogs) {
    config->slippage_bps = 10;
    auto engine = make();
    LogCapture capture;
    const ce::ExecutionResult buy = engine->execute_order("abc", "buy", 1000, {.price = 100.0});
    ASSERT_TRUE(buy["success"].get<bool>()) << buy.dump();
    // Ten basis points on 100 add 0.10 against the buyer, giving 100.10. The commission is taken
    // on the slipped value: 100,100 times 0.0015 is 150.15.
    EXPECT_NEAR(buy["execution_price"].get<double>(), 100.1, 1e-9);
    EXPECT_EQ(buy["slippage_bps"], 10.0);
    EXPECT_NEAR(buy["commission"].get<double>(), 100.1 * 1000 * 0.0015, 1e-6);
    EXPECT_EQ(buy["trade"]["price_raw"], 100.0);
    EXPECT_EQ(buy["trade"]["source"], "manual");
    EXPECT_NEAR(buy["trade"]["slippage_value"].get<double>(), 0.1, 1e-9);
    EXPECT_FALSE(buy.contains("error"));
    EXPECT_TRUE(capture.contains("✅ [manual] BUY 1000 ABC @ 100.10 | Commission: 150.15 | Slippage: 10.0 bps"));
    // The remembered price is the fill at 100.10, not the 100.00 passed in. Later orders without a
    // price start from it.
    EXPECT_EQ(engine->last_seen_price().get("ABC"), buy["execution_price"].get<double>());

    // The fill marks the account dirty; the file follows off the order (the
    // timer of a run, a cycle, stop), in the object form.
    EXPECT_FALSE(std::filesystem::exists(dir / "user_data/accounts/default-b1.json"));
    EXPECT_TRUE(engine->account_dirty());
    EXPECT_TRUE(engine->portfolio()->has_trades_after_account_save());
    // A run has to be started first, because stop on an engine that never ran does nothing and
    // would write no file.
    engine->start();
    engine->stop();
    const Json saved = account_file();
    EXPECT_EQ(saved["positions"]["ABC"]["qty"], 1000.0);
    // The buy commission is part of the cost basis: 100,100 plus 150.15 over 1000 shares is
    // 100.25015 each.
    EXPECT_NEAR(saved["positions"]["ABC"]["avg_cost"].get<double>(), (100100.0 + 150.15) / 1000, 1e-9);
    EXPECT_NEAR(saved["cash"].get<double>(), engine->portfolio()->get_summary().cash, 1e-9);
    EXPECT_FALSE(engine->portfolio()->has_trades_after_account_save());
    EXPECT_FALSE(engine->account_dirty());

    const ce::ExecutionResult sell = engine->execute_order("ABC", "SELL", 400, {.price = 100.0});
    ASSERT_TRUE(sell["success"].get<bool>());
    EXPECT_NEAR(sell["execution_price"].get<double>(), 99.9, 1e-9);
    // The sign follows the direction of the price change, so a sell slipped down to 99.90 reports
    // -10 although the setting is positive.
    EXPECT_EQ(sell["slippage_bps"], -10.0);
    // The sell is in the store by now, but the file still shows the 1000 shares of the last save.
    EXPECT_EQ(account_file()["positions"]["ABC"]["qty"], 1000.0);
    // An engine that ends without another stop still leaves its fills in the file.
    engine.reset();
    EXPECT_EQ(account_file()["positions"]["ABC"]["qty"], 600.0);
}

TEST_F(CycleEngineTest, MarketOrderDiscoversPriceAndAddsTheQuoteEdge) {
    auto engine = make();
    // A current price of 0 counts as no price, so the lookup moves on to ldcp, 98.5. A price found
    // this way gets a buy edge of five basis points and is rounded to cents: 98.54925 becomes
    // 98.55. Prices passed in by the caller do not get this edge.
    service->snapshot = Json{{"current", 0}, {"ldcp", 98.5}};
    const ce::ExecutionResult r = engine->execute_order("ABC", "BUY", 10);
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_NEAR(r["execution_price"].get<double>(), std::round(98.5 * 1.0005 * 100) / 100, 1e-9);
    // The last-seen price (the fill) now answers before the snapshot.
    service->snapshot = Json{{"current", 1.0}};
    // Starts from the remembered 98.55 and takes the edge off: 98.500725 rounds to 98.50. Had the
    // new snapshot been used, the price would be near 1.
    const ce::ExecutionResult s = engine->execute_order("ABC", "SELL", 10);
    ASSERT_TRUE(s["success"].get<bool>());
    EXPECT_NEAR(s["execution_price"].get<double>(), std::round(r["execution_price"].get<double>() * 0.9995 * 100) / 100,
                1e-9);
}

TEST_F(CycleEngineTest, BuyBeyondCashIsCutToLotsOrRefused) {
    config->initial_cash = 50.0;
    auto poor = make();
    const ce::ExecutionResult r = poor->execute_order("ABC", "BUY", 1000, {.price = 100.0});
    // Fifty in cash cannot pay for even one share at 100, so there is nothing to cut the order
    // down to. The message quotes the whole order, 100,000 plus 150 commission.
    EXPECT_EQ(r["error"], "Insufficient cash: need 100150.00, have 50.00");

    // A separate directory and bot id give the second engine fresh books; otherwise it would start
    // from the first engine's store and ignore the new starting cash.
    TempDir other;
    ce::EngineOptions o = options();
    o.base_dir = other.path();
    o.bot_id = "b2";
    config->initial_cash = 25100.0;
    config->min_lot = 100;
    // Without commission the sum is plain: 25,100 divided by 100 is 251 shares, and lots of 100
    // leave 200.
    config->commission_pct_notional = 0.0;
    auto engine = ce::TradingEngine::create({"ABC"}, nullptr, o);
    const ce::ExecutionResult cut = engine->execute_order("ABC", "BUY", 1000, {.price = 100.0});
    ASSERT_TRUE(cut["success"].get<bool>()) << cut.dump();
    EXPECT_EQ(cut["quantity"], 200.0);  // 251 affordable, rounded down to lots
}

TEST_F(CycleEngineTest, ShortSellFollowsTheHolding) {
    config->allow_short = true;
    auto engine = make();
    ASSERT_TRUE(engine->execute_order("ABC", "BUY", 50, {.price = 10.0})["success"].get<bool>());
    // While a positive holding exists, a sell can close it but cannot pass through zero into a
    // short, even with allow_short on. Turning short takes a second order from a flat position.
    const ce::ExecutionResult capped = engine->execute_order("ABC", "SELL", 80, {.price = 10.0});
    EXPECT_EQ(capped["quantity"], 50.0);  // capped at the positive holding
    const ce::ExecutionResult flat = engine->execute_order("ABC", "SELL", 30, {.price = 10.0});
    ASSERT_TRUE(flat["success"].get<bool>()) << flat.dump();
    EXPECT_EQ(flat["quantity"], 30.0);  // flat: sells as asked, opening a short
    const ce::PositionsSnapshot snap =
        engine->_build_positions_snapshot(engine->portfolio()->get_summary().positions, ds::PriceMap{{"ABC", 12.0}});
    ASSERT_EQ(snap.positions.size(), 1u);
    // A short counts as negative value: -30 shares at 12.0 is -360.
    EXPECT_NEAR(snap.positions_value, -360.0, 1e-9);
    const double avg = snap.positions[0]["avg_cost"].get<double>();
    // The signed quantity turns the formula round, so a price above the average cost is a loss for
    // the short.
    EXPECT_NEAR(snap.unrealized, (12.0 - avg) * -30.0, 1e-9);
}

TEST_F(CycleEngineTest, ImmediateExecutionUsesTheClockAndItsSource) {
    auto engine = make();
    const ce::ExecutionResult r = engine->execute_immediate("ABC", "BUY", 5, 20.0);
    ASSERT_TRUE(r["success"].get<bool>());
    EXPECT_EQ(r["trade"]["source"], "strategy_immediate");
    // Compares instants, not text, so the offset the timestamp is written in does not matter. The
    // fixture's clock has not moved, which allows an exact match.
    EXPECT_EQ(*DateTime::parse_iso(r["trade"]["timestamp"].get<std::string>()), clock->now());
}

TEST_F(CycleEngineTest, RestoreTakesPositionsAndCashFromOneSnapshot) {
    // Writes the account file before any engine exists, under the ids and directory the engine
    // will use. The store has no history yet, so the file decides what is restored.
    norvik::trader_core::execution::account_book::AccountBookManager book(
        {.user_id = "default", .bot_id = "b1", .data_dir = dir / "user_data/accounts", .durable = false});
    Json positions = Json::object();
    // The store receives whole shares, so 10.7 becomes 10.
    positions["ABC"] = Json{{"qty", 10.7}, {"avg_cost", 5.0}};
    positions["XYZ"] = 3;  // a bare quantity
    book.save_account(900000.0, positions, 900100.0, std::nullopt, 1000000.0);
    LogCapture capture;
    auto engine = make();
    const auto summary = engine->portfolio()->get_summary();
    EXPECT_EQ(summary.cash, 900000.0);
    EXPECT_EQ(engine->portfolio()->get_position("ABC")->quantity, 10.0);  // truncated
    // A bare quantity says nothing about cost, so the average is taken as 0 and the log mentions
    // the form.
    EXPECT_EQ(engine->portfolio()->get_position("XYZ")->avg_cost, 0.0);
    EXPECT_EQ(engine->initial_capital(), 1000000.0);
    EXPECT_TRUE(capture.contains("Cash: 900,000 | Positions: 2"));
    EXPECT_TRUE(capture.contains("bare quantity"));
}

// Three engines over the same files: the first trades and saves, the second commits a fill but
// fails before saving, and the third has to notice that the store is ahead and bring the file up
// to date.
TEST_F(CycleEngineTest, RestoreNeverGoesBackwards) {
    {
        auto engine = make();
        ASSERT_TRUE(engine->execute_order("ABC", "BUY", 100, {.price = 10.0})["success"].get<bool>());
    }
    const Json first = account_file();
    {
        // A fill that reached the store but not the account file.
        ce::EngineOptions o = options();
        // Runs after the store has committed the fill, so the throw leaves 50 more shares in the
        // store. The exception leaves execute_order unhandled, as the expectation below requires.
        o.after_fill_commit = [] { throw std::runtime_error("crash before save"); };
        auto engine = ce::TradingEngine::create({"ABC"}, nullptr, o);
        EXPECT_THROW(engine->execute_order("ABC", "BUY", 50, {.price = 10.0}), std::runtime_error);
    }
    // Even the engine's destruction did not write the file, so the two records now disagree: 100
    // shares in the file, 150 in the store.
    EXPECT_EQ(account_file()["positions"]["ABC"]["qty"], first["positions"]["ABC"]["qty"]);
    LogCapture capture;
    auto engine = make();
    // The store wins: 100 plus 50 is 150. Taking the older file would have dropped a committed
    // trade.
    EXPECT_EQ(engine->portfolio()->get_position("ABC")->quantity, 150.0);
    // Rewritten during construction; this engine has been neither started nor stopped.
    EXPECT_EQ(account_file()["positions"]["ABC"]["qty"], 150.0);
    EXPECT_NEAR(account_file()["cash"].get<double>(), engine->portfolio()->get_summary().cash, 1e-9);
    EXPECT_TRUE(capture.contains("newer than the account file"));
}

TEST_F(CycleEngineTest, StopFinishesOnceAndSavesTheAccount) {
    auto engine = make();
    engine->stop();  // never started: nothing
    EXPECT_FALSE(std::filesystem::exists(dir / "user_data/accounts/default-b1.json"));
    engine->start();
    ASSERT_TRUE(engine->is_running());
    LogCapture capture;
    engine->stop();
    EXPECT_FALSE(engine->is_running());
    EXPECT_TRUE(capture.contains("Trading session stopped"));
    EXPECT_TRUE(capture.contains("Session ended: "));
    // No trade took place, and the stop still writes an account file with the untouched starting
    // cash.
    EXPECT_EQ(account_file()["cash"], 1000000.0);
    // Cleared so that the check below sees just what the second stop logs, which has to be
    // nothing.
    capture.clear();
    engine->stop();
    EXPECT_TRUE(capture.texts().empty());
}

TEST_F(CycleEngineTest, EveryEngineHasThePollingRoadAndOnlyAStreamEngineTheBarCloseRoad) {
    auto feed = quiet_feed({"ABC"});
    auto live = make({"ABC"}, feed);
    EXPECT_EQ(&live->bar_close_road().feed(), feed.get());
    EXPECT_TRUE(live->using_websocket());
    // Its polling road keeps the state of cycle_once and the queued signals.
    EXPECT_TRUE(live->polling_road().queued_signals().empty());
    EXPECT_FALSE(live->polling_road().last_cycle_close());
    // Ends the stream engine first, because the next one uses the same bot id and therefore the
    // same store.
    live.reset();
    auto polling = make({"ABC"});
    EXPECT_FALSE(polling->using_websocket());
    EXPECT_ERROR(polling->bar_close_road(), norvik::RuntimeError,
                 "this engine runs the polling road, not the bar-close road");
}

TEST_F(CycleEngineTest, BarCloseTradesOnlyTheEngineSymbols) {
    auto feed = quiet_feed({"ABC"});
    // Set before the engine is built, and small enough for a simulated buy at about 100 to be well
    // covered by the starting cash.
    config->position_notional = 1000.0;
    auto engine = make({"ABC"}, feed);
    EXPECT_TRUE(engine->using_websocket());
    route_bar_closes(*feed, engine);
    LogCapture capture;
    push_tick(*feed, "ABC", 100.0, 0);
    push_tick(*feed, "OTHER", 50.0, 0);
    push_tick(*feed, "ABC", 101.0, 16);  // closes ABC's first bar
    push_tick(*feed, "OTHER", 51.0, 16);  // closes OTHER's bar: not ours
    const auto abc = engine->portfolio()->get_position("ABC");
    ASSERT_TRUE(abc) << ::testing::PrintToString(capture.texts());
    EXPECT_GT(abc->quantity, 0.0);
    EXPECT_FALSE(engine->portfolio()->get_position("OTHER"));
    // The first bar saw a single tick, so its four prices are all 100. The 101 tick that closed it
    // belongs to the next bar.
    EXPECT_TRUE(capture.contains("📊 Bar closed: ABC @ 2025-03-03 05:00:00 UTC | OHLC: 100.00/100.00/100.00/100.00"));
    // The feed builds bars for OTHER as well, so it is the engine that has to drop them, and
    // without a log line.
    for (const std::string& line : capture.texts_of(norvik::utils::logger::kLogLineName))
        EXPECT_THAT(line, ::testing::Not(HasSubstr("OTHER")));
    EXPECT_TRUE(capture.contains("[strategy_bar_close] BUY"));
    // The bar-close steps leave the account file alone; stop writes it.
    EXPECT_FALSE(std::filesystem::exists(dir / "user_data/accounts/default-b1.json"));
    EXPECT_TRUE(engine->account_dirty());
    engine->start();
    engine->stop();
    EXPECT_EQ(account_file()["positions"]["ABC"]["qty"].get<double>(), abc->quantity);
}

TEST_F(CycleEngineTest, BarCloseOrdersTradeUnderTheirOwnSymbolWhenTheEngineTradesIt) {
    auto feed = quiet_feed({"OGDC", "HBL"});
    auto strategy = std::make_shared<ScriptedOrders>();
    // On every OGDC bar: orders for the bar's symbol (in lower case), for the
    // engine's other symbol, for a symbol the engine does not trade (twice,
    // in two spellings) and without a symbol.
    strategy->orders = {{"ogdc", "BUY", 1}, {"HBL", "BUY", 2}, {"XYZ", "BUY", 3}, {"", "BUY", 4}, {"xyz", "SELL", 5}};
    auto engine = ce::TradingEngine::create({"OGDC", "HBL"}, strategy, options(feed));
    route_bar_closes(*feed, engine);
    LogCapture capture;
    // HBL needs a price before its order can fill, and this tick provides one. HBL gets no second
    // tick, so its own bar never closes and both strategy steps come from OGDC.
    push_tick(*feed, "HBL", 50.0, 0);
    push_tick(*feed, "OGDC", 100.0, 0);
    push_tick(*feed, "OGDC", 101.0, 16);  // closes OGDC's first bar
    push_tick(*feed, "OGDC", 102.0, 31);  // and its second
    ASSERT_EQ(strategy->steps, 2) << ::testing::PrintToString(capture.texts());
    EXPECT_EQ(strategy->clears, 2);

    const auto ogdc = engine->portfolio()->get_position("OGDC");
    const auto hbl = engine->portfolio()->get_position("HBL");
    ASSERT_TRUE(ogdc);
    ASSERT_TRUE(hbl) << ::testing::PrintToString(capture.texts());
    // The same list is served on two bars, so quantities double: 1 becomes 2 for OGDC and 2
    // becomes 4 for HBL.
    EXPECT_EQ(ogdc->quantity, 2.0);
    EXPECT_EQ(hbl->quantity, 4.0);
    EXPECT_FALSE(engine->portfolio()->get_position("XYZ"));
    EXPECT_FALSE(engine->portfolio()->get_position(""));
    EXPECT_EQ(lines_starting(capture, "✅ [strategy_bar_close] BUY 2 HBL @ ").size(), 2u);
    EXPECT_EQ(lines_starting(capture, "✅ [strategy_bar_close] BUY 1 OGDC @ ").size(), 2u);
    // One line per skipped symbol and run, however often the order comes.
    EXPECT_EQ(lines_starting(capture, "Skipped strategy order"),
              (std::vector<std::string>{"Skipped strategy order for XYZ: not one of the engine's symbols",
                                        "Skipped strategy order without a symbol"}));
    engine->start();
    engine->stop();
    EXPECT_EQ(account_file()["positions"]["HBL"]["qty"], 4);
}

TEST_F(CycleEngineTest, RestorePrintsEachPositionAndTheCount) {
    {
        auto engine = make({"ABC"});
        ASSERT_TRUE(engine->execute_order("ABC", "BUY", 100, {.price = 10.0})["success"].get<bool>());
    }
    // The account file as a run left it, edited: ABC is in the store
    // already, XYZ is new, ZERO holds nothing, FRAC is cut to whole shares.
    Json state = account_file();
    // Replaces just the positions and keeps the other fields as the run saved them, so the start
    // still takes the file as current and applies the edit.
    state["positions"] = Json::object();
    state["positions"]["ABC"] = Json{{"qty", 40}, {"avg_cost", 12.5}};
    state["positions"]["XYZ"] = Json{{"qty", 7}, {"avg_cost", 3.0}};
    state["positions"]["ZERO"] = Json{{"qty", 0}, {"avg_cost", 1.0}};
    state["positions"]["FRAC"] = Json{{"qty", -10.7}};
    dir.write("user_data/accounts/default-b1.json", state.dump());
    LogCapture capture;
    auto engine = make({"ABC"});
    std::vector<std::string> restore_lines;
    for (const std::string& t : capture.texts())
        if (t.starts_with("Restored ") || t.starts_with("Updated ")) restore_lines.push_back(t);
    // Lines follow the order of the entries in the file. ABC is already in the store and is called
    // updated; the others are restored. ZERO prints no line of its own but counts as an entry,
    // which makes the total 4. FRAC has no average cost and shows 0.00, and -10.7 is cut towards
    // zero to -10.
    EXPECT_EQ(restore_lines, (std::vector<std::string>{"Updated position: ABC x 40 @ 12.50",
                                                       "Restored position: XYZ x 7 @ 3.00",
                                                       "Restored position: FRAC x -10 @ 0.00",
                                                       "Restored 4 positions from account state"}));
    EXPECT_EQ(engine->portfolio()->get_position("ABC")->quantity, 40.0);
    EXPECT_EQ(engine->portfolio()->get_position("XYZ")->quantity, 7.0);
    EXPECT_FALSE(engine->portfolio()->get_position("ZERO"));
    engine.reset();  // the next engines open the store after this one, as a restart does

    // A write the store refuses: the lines of the entries before it stand,
    // the error reaches the constructor and nothing of the call is kept.
    // The file lists what the store holds, so the start applies it.
    state["positions"] = Json::object();
    state["positions"]["ABC"] = Json{{"qty", 40}, {"avg_cost", 12.5}};
    state["positions"]["XYZ"] = Json{{"qty", 7}, {"avg_cost", 3.0}};
    state["positions"]["FRAC"] = Json{{"qty", -10}};
    state["positions"]["NEW"] = Json{{"qty", 5}, {"avg_cost", 2.0}};
    // The empty symbol is the entry the store refuses. It stands last, so NEW has already been
    // reported when the write fails.
    state["positions"][""] = Json{{"qty", 1}, {"avg_cost", 1.0}};
    dir.write("user_data/accounts/default-b1.json", state.dump());
    capture.clear();
    EXPECT_THROW(make({"ABC"}), norvik::ValueError);
    // The lines are printed before the write is accepted, so a position line in the log does not
    // prove that it was stored; the missing count line marks the failure.
    EXPECT_TRUE(capture.contains("Restored position: NEW x 5 @ 2.00"));
    EXPECT_FALSE(capture.contains("positions from account state"));
    capture.clear();
    // A flat file beside the store's holdings: nothing is restored (the
    // start keeps the store), so no count line.
    state["positions"] = Json::object();
    dir.write("user_data/accounts/default-b1.json", state.dump());
    auto after = make({"ABC"});
    // NEW came in the same call as the refused entry, so its absence shows that the call is
    // applied as a whole or not at all.
    EXPECT_FALSE(after->portfolio()->get_position("NEW"));
    EXPECT_FALSE(capture.contains("positions from account state"));
}

// A restart whose account file agrees with its store writes nothing to the
// store (so another process's write lock cannot hold it up): the positions'
// stored stamps stay those of the first run.
TEST_F(CycleEngineTest, RestoreWritesNothingTheStoreAlreadyHolds) {
    {
        auto engine = make({"ABC"});
        ASSERT_TRUE(engine->execute_order("ABC", "BUY", 100, {.price = 10.0})["success"].get<bool>());
    }
    // Reads the database over its own read-only connection, so it sees what is committed to disk
    // and not what the engine holds in memory.
    auto stamps = [&] {
        SQLite::Database db((dir / "user_data/portfolios/b1.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement rows(db, "SELECT symbol || ' ' || updated_at FROM positions ORDER BY symbol");
        std::vector<std::string> out;
        while (rows.executeStep()) out.push_back(rows.getColumn(0).getString());
        return out;
    };
    const std::vector<std::string> first = stamps();
    ASSERT_EQ(first.size(), 1u);
    // Moves the clock so that a needless rewrite would show up as a stamp one hour later; with the
    // clock still, the old and new stamps would look alike.
    clock->advance(std::chrono::hours(1));
    LogCapture capture;
    auto engine = make({"ABC"});
    EXPECT_TRUE(capture.contains("Updated position: ABC x 100 @ "));
    EXPECT_EQ(engine->portfolio()->get_position("ABC")->quantity, 100.0);
    EXPECT_EQ(stamps(), first);
}

// A start that fails before its paper account is reset (its store cannot be
// opened) never says it reset the account.
TEST_F(CycleEngineTest, AStartThatFailsBeforeItsResetPrintsNoResetLine) {
    // SQLite cannot open a directory as a database, so the start fails at its store, before the
    // reset.
    std::filesystem::create_directories(dir / "user_data/portfolios/b1.db");  // no file can open there
    LogCapture capture;
    EXPECT_ANY_THROW(make());
    EXPECT_FALSE(capture.contains("Reset paper account"));
}

// A restore write the store refuses busy for longer than the start waits:
// the start ends with the line that says what to do, having written
// neither the store nor the account file.
TEST_F(CycleEngineTest, ARestoreWriteRefusedBusyPastTheWaitEndsTheStartWritingNothing) {
    norvik::trader_core::execution::account_book::AccountBookManager book(
        {.user_id = "default", .bot_id = "b1", .data_dir = dir / "user_data/accounts", .durable = false});
    Json positions = Json::object();
    positions["ABC"] = Json{{"qty", 10}, {"avg_cost", 5.0}};
    book.save_account(900000.0, positions, 900050.0, std::nullopt, 1000000.0);
    const std::string file_before = account_text();
    // Wraps a real store and overrides just the restore write, so reads such as get_position and
    // get_summary still show what was stored. The counter proves that the write was tried again.
    struct BusyStore : norvik::testing::ScriptedPortfolio {
        using ScriptedPortfolio::ScriptedPortfolio;
        int attempts = 0;
        void upsert_positions(const std::vector<norvik::trader_core::portfolio::service::Position>&) override {
            ++attempts;
            throw norvik::DatabaseError("database is locked", 5, 5);  // SQLITE_BUSY
        }
    };
    auto store = std::make_shared<BusyStore>(norvik::trader_core::portfolio::service::PortfolioService::open(
        {.db_url = "sqlite:///" + (dir / "store.db").string()}));
    ce::EngineOptions o = options();
    o.portfolio = store;
    // The 60-second bound in the expected messages has to run out inside create(), while this test
    // is blocked in the call and cannot move a clock itself.
    o.clock = std::make_shared<norvik::testing::SteppingClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    const std::string what = "Restoring the account file's positions into the portfolio store";
    LogCapture capture;
    try {
        ce::TradingEngine::create({"ABC"}, nullptr, o);
        ADD_FAILURE() << "the start went on without its restore";
    } catch (const norvik::RuntimeError& e) {
        // Builds the expected text with the same function as the engine, so the wording can change
        // in one place while the test still pins the operation and the bound.
        EXPECT_EQ(std::string(e.what()), ce::start_write_refused_line(what, std::chrono::seconds(60)));
    }
    EXPECT_GT(store->attempts, 1);
    EXPECT_TRUE(capture.contains(ce::start_write_waits_line(what, std::chrono::seconds(60))));
    // The refused restore must not be half done: no position, cash still at the starting
    // 1,000,000, and the account file the same byte for byte.
    EXPECT_FALSE(store->get_position("ABC"));
    EXPECT_EQ(store->get_summary().cash, 1000000.0);
    EXPECT_EQ(account_text(), file_before);
}

// A new bot whose database file another program made and holds EXCLUSIVE
// (here a second connection of this process): the store's open must write
// its tables, so the start waits, each attempt of the open capped as the
// start's writes are. A stop signalled while the start waits ends it within
// one attempt and a pause, as a cancellation of create() (the store's own
// busy timeout would hold the stop for up to 5 s), having written nothing.
TEST_F(CycleEngineTest, AStopSignalledWhileTheStartWaitsToOpenItsStoreEndsTheStartWithinOneAttempt) {
    namespace bounds = norvik::core::run_bounds;
    const std::filesystem::path file = dir / "user_data/portfolios/b1.db";
    std::filesystem::create_directories(file.parent_path());
    // Opening and locking creates the file but no tables, so the engine meets an existing, empty
    // and locked database.
    SQLite::Database holder(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    holder.exec("BEGIN EXCLUSIVE");

    ce::EngineOptions o = options();
    o.clock = norvik::core::default_clock();  // SQLite's lock waits run on real time
    o.stop_request = std::make_shared<norvik::core::StopRequest>();
    const std::string what = "Opening the portfolio store " + file.string() + " (creating or updating its tables)";
    LogCapture capture;
    std::optional<std::chrono::steady_clock::time_point> ended;
    // An exception cannot cross a thread boundary by itself, and one that escaped the thread
    // function would end the process. It is kept here and thrown again on the test thread. This
    // and ended are read after join, which makes that access free of a race.
    std::exception_ptr outcome;
    std::thread start([&] {
        try {
            ce::TradingEngine::create({"ABC"}, nullptr, o);
        } catch (...) {
            outcome = std::current_exception();
        }
        ended = std::chrono::steady_clock::now();
    });
    // Kept in a variable instead of asserted at once: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process. The assertions therefore wait
    // until after join.
    const bool waiting = norvik::testing::wait_until(
        [&] { return capture.contains(ce::start_write_waits_line(what, bounds::kStartWaitBound)); },
        std::chrono::seconds(30));
    const auto signalled = std::chrono::steady_clock::now();
    // Sent even if the waiting line never appeared, so the start has a reason to end and join can
    // return.
    o.stop_request->request(norvik::core::default_clock()->monotonic());
    start.join();
    // Released after join, so the lock was held for as long as the start ran and it had no chance
    // to succeed by luck.
    holder.exec("COMMIT");

    ASSERT_TRUE(waiting) << "the start never waited for the lock";
    ASSERT_TRUE(outcome) << "the start went on past the stop";
    try {
        std::rethrow_exception(outcome);
    } catch (const std::exception& e) {
        EXPECT_TRUE(norvik::core::is_cancellation(e)) << e.what();
    }
    // One attempt and a pause, with two seconds of margin for a loaded
    // machine: below the store's busy timeout, which an uncapped open waits.
    constexpr norvik::core::Duration kWithin =
        bounds::kStartAttemptWait + bounds::kBusyRetryPause + std::chrono::seconds(2);
    // Keeps the test meaningful if the bounds are changed: were the limit as long as the store's
    // own timeout, an uncapped open could pass too.
    static_assert(kWithin < bounds::kStoreBusyTimeout);
    EXPECT_LT(*ended - signalled, kWithin);
    EXPECT_FALSE(capture.contains("done once the lock was free"));
    // Nothing was written: the file holds no table.
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master").getInt(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "user_data/accounts/default-b1.json"));
}

TEST_F(CycleEngineTest, AccountFileWritesWholeShareCountsAsIntegers) {
    auto engine = make();
    ASSERT_TRUE(engine->execute_order("ABC", "BUY", 100, {.price = 12.5})["success"].get<bool>());
    // The save of a polling cycle (with its equity) and the one at stop.
    engine->_save_account(1.0e6);
    EXPECT_TRUE(account_file()["positions"]["ABC"]["qty"].is_number_integer()) << account_text();
    // The comma straight after the number rules out text such as 100.0, which parsing alone might
    // hide.
    EXPECT_THAT(account_text(), HasSubstr("\"qty\": 100,"));
    engine->start();
    engine->stop();
    const Json saved = account_file();
    EXPECT_TRUE(saved["positions"]["ABC"]["qty"].is_number_integer()) << account_text();
    EXPECT_EQ(saved["positions"]["ABC"]["qty"].get<std::int64_t>(), 100);
    EXPECT_TRUE(saved["positions"]["ABC"]["avg_cost"].is_number_float());

    // A fractional holding (a backend execution may bring one) stays a real.
    engine->portfolio()->upsert_positions({{"ABC", 2.5, 12.5}});
    engine->_save_account();
    EXPECT_EQ(account_file()["positions"]["ABC"]["qty"].get<double>(), 2.5);
    EXPECT_TRUE(account_file()["positions"]["ABC"]["qty"].is_number_float());
}

TEST_F(CycleEngineTest, WarmStartHandsThePortfolioStoreItsSyncSession) {
    norvik::testing::HttpServer backend;
    backend.on("GET", "/portfolio/b1", norvik::testing::Reply::json(Json{{"ok", true}}));
    config->backend_url = backend.url();
    config->api_token = "tok-123";
    {
        auto cold = make();
        EXPECT_FALSE(cold->portfolio()->api_client());  // only a warm start builds it
    }
    config->warm_start = true;
    auto engine = make();
    const auto session = engine->portfolio()->api_client();
    ASSERT_TRUE(session);
    // Sends a request through the session itself, so the headers are checked on what reached the
    // server and not on the session's settings.
    EXPECT_EQ(session->get("/portfolio/b1").json()["ok"], true);
    // The checks sit inside a loop that skips other paths, so without this flag the test would
    // pass even if no matching request had arrived.
    bool seen = false;
    for (const auto& request : backend.requests()) {
        if (request.path != "/portfolio/b1") continue;
        seen = true;
        EXPECT_EQ(request.header("X-Ardent-Token"), "tok-123");
        EXPECT_EQ(request.header("x-trading-mode"), "live");
    }
    EXPECT_TRUE(seen);
}

// The engine's operations of the polling road run on a bar-close engine too.
TEST_F(CycleEngineTest, PollingOperationsRunOnABarCloseEngine) {
    auto bar_close = make({"ABC"}, quiet_feed({"ABC"}));
    // Ten o'clock at +05:00 is 05:00 UTC, the very instant the fixture's clock shows.
    const DateTime ten = DateTime::parse_iso("2025-03-03T10:00:00+05:00").value();
    bar_close->polling_road().set_session_window(ten - std::chrono::minutes(30), ten + std::chrono::hours(6));
    // With 15-minute cycles, 10:07 falls in the slot that began at 10:00. The session window set
    // above opens at 09:30, so 10:00 is a slot start counted from the opening too.
    EXPECT_EQ(bar_close->_floor_to_cycle(ten + std::chrono::minutes(7)), ten);
    LogCapture capture;
    bar_close->_process_queued_signals(clock->now());  // nothing queued: nothing said
    EXPECT_TRUE(capture.texts().empty());
    bar_close->set_signal_store(nullptr);
    ce::SignalSnapshot snapshot{"ABC", "BUY", "BUY", "BUY", ten, 10.0, 10.0, 5};
    bar_close->_save_signal_to_queue(snapshot);  // no store attached: said, not raised
    EXPECT_TRUE(capture.contains("⚠️ Failed to save signal to persistent storage: "));
    // The id stays empty because nothing was stored, so a caller can tell from the snapshot itself
    // that the save did not happen.
    EXPECT_FALSE(snapshot.signal_id);
}

}  // namespace
