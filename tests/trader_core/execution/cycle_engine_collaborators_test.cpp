// Collaborators handed to the engine through EngineOptions take the place of
// the ones it builds: a market status with a fixed answer, a trading client
// in memory, a scripted price stream and an account book in a folder of the
// test's choosing. No test here opens a network connection.
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_test_access.hpp"
#include "norvik/client.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/account_book.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/execution/market_status.hpp"
#include "norvik/trader_core/execution/price_stream.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "trader_core/execution/polling_fixture.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ab = norvik::trader_core::execution::account_book;
namespace pf = norvik::testing::polling;
namespace ps = norvik::trader_core::portfolio::service;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using norvik::utils::logger::LogCapture;
using pf::pkt;
using namespace std::chrono_literals;

// A market status with a fixed answer; counts the questions.
class FixedStatus : public ce::MarketStatus {
public:
    // The answer is built once here and shared, so each get_status() call hands out the same
    // object, whatever time the clock shows.
    explicit FixedStatus(Json answer) : answer_(std::make_shared<ce::MarketStatusAnswer>(answer)) {}
    std::shared_ptr<const ce::MarketStatusAnswer> get_status() override {
        ++asked;
        return answer_;
    }
    int asked = 0;

private:
    std::shared_ptr<const ce::MarketStatusAnswer> answer_;
};

// A backend trading client in memory: keeps the orders staged, answers the
// executions it is given. Raw requests are refused.
class MemoryTradingClient : public norvik::client::BackendClient {
public:
    std::vector<Json> staged;
    Json executions = Json::array();
    // One entry per execution query, holding the `since` it was called with; nullopt means the
    // caller gave no starting point.
    std::vector<std::optional<std::string>> asked_since;

    const std::string& base_url() const override { return url_; }
    const std::string& api_token() const override { return token_; }
    // Throwing instead of returning a dummy makes a code path that falls back to raw HTTP fail
    // loudly rather than pass unnoticed.
    norvik::core::http::Client& reader() override { throw norvik::RuntimeError("no raw requests in memory"); }
    // `since` is recorded but not applied: each call returns the whole list again. A caller that
    // asks twice therefore receives the same executions twice and has to recognise the repeats
    // itself.
    Json get_order_executions(std::optional<std::string> since, int, std::optional<std::string>) override {
        asked_since.push_back(since);
        return executions;
    }
    // The order is kept as a JSON record so that a test can compare all its fields in one equality
    // check. Nothing is filled: the reply only says QUEUED, and `executions` stays as the test set
    // it.
    Json create_order(const std::string& symbol, const std::string& side, double quantity,
                      const std::string& order_type) override {
        staged.push_back({{"symbol", symbol}, {"side", side}, {"quantity", quantity}, {"type", order_type}});
        return Json{{"status", "QUEUED"}};
    }
    void update_portfolio(const norvik::client::PortfolioUpdate&) override {}
    void log_event(const std::string&, const std::string&, const Json&, const std::string&) override {}
    void close() override {}

private:
    std::string url_ = "memory:";
    std::string token_ = "memory-token";
};

// A price stream on the loop: connects at once, serves the prices it is
// given, and runs its tick callback when the test says so.
class ScriptedStream : public ce::PriceStream {
public:
    std::vector<std::string> started_with;
    std::set<std::string> subscribed;
    ce::PriceMap prices;
    bool stopped = false;
    std::function<void()> on_tick;

    // The coroutine finishes without suspending, so the symbols are subscribed and is_connected()
    // is already true when the caller's co_await returns.
    boost::asio::awaitable<bool> start(std::vector<std::string> symbols) override {
        started_with = symbols;
        subscribed.insert(symbols.begin(), symbols.end());
        connected_ = true;
        co_return true;
    }
    boost::asio::awaitable<void> stop() override {
        stopped = true;
        connected_ = false;
        co_return;
    }
    bool is_connected() const override { return connected_; }
    std::set<std::string> subscribed_symbols() const override { return subscribed; }
    void add_symbol(const std::string& symbol) override { subscribed.insert(symbol); }
    ce::PriceMap get_cached_prices() const override { return prices; }
    // The callback is stored, not run; prices alone trigger nothing until a test calls on_tick
    // itself. It is empty until the engine registers one.
    void set_tick_callback(std::function<void()> callback) override { on_tick = std::move(callback); }

private:
    bool connected_ = false;
};

// can_paper_trade follows `open`, not `trade`, so status(true, false) describes a market that is
// open and allows paper trading while can_trade is false.
Json status(bool open, bool trade) {
    return Json{{"is_open", open}, {"can_trade", trade}, {"can_paper_trade", open}, {"status_text", "Fixed"}};
}

class CollaboratorsTest : public ::testing::Test {
protected:
    TempDir dir;
    // Time stands still at 09:40 until a test advances it, so the outcome does not depend on when
    // or how fast the tests run.
    std::shared_ptr<norvik::core::ManualClock> clock = std::make_shared<norvik::core::ManualClock>(pkt(2025, 3, 3, 9, 40));
    std::shared_ptr<pf::IntradayService> service = std::make_shared<pf::IntradayService>();
    std::shared_ptr<pf::ScriptedStrategy> strategy = std::make_shared<pf::ScriptedStrategy>();
    std::shared_ptr<ce::EngineConfig> config = [] {
        auto c = std::make_shared<ce::EngineConfig>();
        c->position_notional = 10000.0;  // no backend URL or token: nothing to reach
        return c;
    }();
    // The streams are declared before `console`, which is given them: members are destroyed in
    // reverse order, so they outlive it.
    std::ostringstream out, err;
    norvik::utils::logger::ScopedConsole console{out, err, false};
    LogCapture log;

    // A fresh set of options on each call, but the service, config, clock and folder behind them
    // are the fixture's own. A test that builds a second engine gives it another bot_id, since
    // both work under the same base_dir.
    ce::EngineOptions options() {
        ce::EngineOptions o;
        o.data_service = service;
        o.config = config;
        o.bot_id = "b1";
        o.clock = clock;
        o.base_dir = dir.path();
        o.durable_account = false;
        return o;
    }
    // The clock is moved by the difference to its present time. The tests only pass the current
    // time or a later one, so cases that share the clock have to be listed in time order.
    void at(const DateTime& when) { clock->advance(when - clock->now()); }
    // A flat trade a minute of ABC at 50 from 09:35 to `until`.
    void trades_until(const DateTime& until) {
        // Both ends are included: until 09:40 this adds six trades, 09:35 to 09:40. The records
        // are appended to those already in the service, so calling it twice repeats the earlier
        // minutes.
        for (DateTime t = pkt(2025, 3, 3, 9, 35); t <= until; t = t + std::chrono::minutes(1)) service->add("ABC", t, 50.0);
    }
};

// The calendar says the opposite of the handed status at both times: at
// 09:40 it waits for the first data, at 10:00 trading is open.
TEST_F(CollaboratorsTest, AHandedMarketStatusDecidesWhetherASignalFillsOrIsStaged) {
    const struct {
        const char* name;
        DateTime when;
        bool can_trade;
    } cases[] = {
        {"trading open by the status before the calendar's data delay ends", pkt(2025, 3, 3, 9, 40), true},
        {"trading closed by the status in the calendar's open hours", pkt(2025, 3, 3, 10, 0), false},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        at(c.when);
        // Without the clear, the second case would add 09:35 to 09:40 again on top of the first
        // case's trades.
        service->records.clear();
        trades_until(c.when);
        strategy->signals["ABC"] = "BUY";
        // is_open is true in both cases and only can_trade changes, so the difference between a
        // fill and a staged order comes from that flag alone.
        auto market = std::make_shared<FixedStatus>(status(true, c.can_trade));
        auto trading = std::make_shared<MemoryTradingClient>();
        ce::EngineOptions o = options();
        // The counter gives the runs the ids b0 and b1, so the second engine does not work under
        // the first one's id in the shared folder.
        o.bot_id = "b" + std::to_string(run++);
        o.market_status = market;
        o.trading_client = trading;
        auto engine = ce::TradingEngine::create({"ABC"}, strategy, o);
        engine->start();
        // Pointer equality: the engine must hold the very client handed in, not one it built from
        // the config.
        EXPECT_EQ(engine->backend_client(), trading);
        engine->_process_cycle(clock->now(), true, false, false, true);
        EXPECT_GE(market->asked, 1);
        const auto position = engine->portfolio()->get_position("ABC");
        if (c.can_trade) {
            ASSERT_TRUE(position);
            // The size comes from the configured notional and the last price: 10000 / 50 = 200
            // shares. The staged order below carries the same quantity.
            EXPECT_EQ(position->quantity, 200.0);
            EXPECT_TRUE(trading->staged.empty());
        } else {
            // A staged order must leave the portfolio untouched, and it must reach the client
            // exactly once.
            EXPECT_FALSE(position);
            ASSERT_EQ(trading->staged.size(), 1u);
            EXPECT_EQ(trading->staged[0], (Json{{"symbol", "ABC"}, {"side", "BUY"}, {"quantity", 200.0}, {"type", "MARKET"}}));
            EXPECT_TRUE(log.contains("[" + engine->bot_id() + "] ✓ Order queued to backend: ABC BUY x 200"));
        }
        engine->stop();
    }
}

TEST_F(CollaboratorsTest, AHandedTradingClientCarriesTheExecutionSync) {
    trades_until(clock->now());
    auto trading = std::make_shared<MemoryTradingClient>();
    trading->executions = Json::parse(R"([
        {"execution_id": "x1", "symbol": "ABC", "side": "BUY", "quantity": 30, "price": 49.5, "executed_at": "2025-03-03T04:58:00+00:00"}
    ])");
    ce::EngineOptions o = options();
    o.market_status = std::make_shared<FixedStatus>(status(true, true));
    o.trading_client = trading;
    auto engine = ce::TradingEngine::create({"ABC"}, strategy, o);
    engine->start();
    EXPECT_TRUE(log.contains("Backend client initialized for b1"));
    // The two syncs run one after the other against a client that returns the same execution both
    // times. The first has no starting point, and the second passes on the executed_at of the
    // execution already taken in.
    pf::run(engine->_sync_positions_with_backend());
    pf::run(engine->_sync_positions_with_backend());
    EXPECT_EQ(trading->asked_since,
              (std::vector<std::optional<std::string>>{std::nullopt, "2025-03-03T04:58:00+00:00"}));
    // Still 30 after two syncs: applying execution x1 again would have given 60.
    EXPECT_EQ(engine->portfolio()->get_position("ABC")->quantity, 30.0);
    // Reading the account back through the manager shows that the sync also saved the position,
    // not just changed it in memory.
    const auto saved = engine->account_manager().load_account();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->positions["ABC"]["qty"], 30);
    engine->stop();
}

TEST_F(CollaboratorsTest, AHandedAccountBookIsTheAccountRestoredAndSaved) {
    // The default cash of 5000 differs from the 123456 saved next, so the cash the engine shows
    // tells a restored account from a newly opened one.
    auto book = std::make_shared<ab::AccountBookManager>(ab::AccountBookOptions{
        .user_id = "u9", .bot_id = "b1", .data_dir = dir / "books", .default_cash = 5000.0, .durable = false, .clock = clock});
    // The save has to come before create(): the account is restored while the engine is built, as
    // the checks below run without start().
    book->save_account(123456.0, Json::object(), 123456.0);
    ce::EngineOptions o = options();
    o.account_book = book;
    auto engine = ce::TradingEngine::create({"ABC"}, strategy, o);
    // account_manager() returns a reference, so the addresses are compared to show it is the same
    // object and not a copy of the book.
    EXPECT_EQ(&engine->account_manager(), book.get());
    EXPECT_EQ(engine->portfolio()->get_summary().cash, 123456.0);
    EXPECT_TRUE(log.contains("📂 Restored account state from " + book->account_file().string()));

    const auto result = engine->execute_order("ABC", "BUY", 10, {.price = 50.0});
    EXPECT_EQ(result["success"], true) << result.dump();
    engine.reset();  // never started: the fill marked the account dirty, and the engine writes it as it ends
    const auto saved = book->load_account();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->positions.contains("ABC")) << saved->positions.dump();
    EXPECT_EQ(saved->positions["ABC"]["qty"], 10);
    // The engine's base_dir is `dir`, so an account folder here would mean that it had also opened
    // a book of its own beside the one handed in.
    EXPECT_FALSE(std::filesystem::exists(dir / "user_data/accounts"));
}

TEST_F(CollaboratorsTest, AHandedPriceStreamRevaluesTheHoldingsOnItsTicks) {
    auto stream = std::make_shared<ScriptedStream>();
    auto portfolio = std::make_shared<norvik::testing::ScriptedPortfolio>(
        ps::PortfolioService::open({.allow_short = true, .db_url = "sqlite:///:memory:"}));
    ce::EngineOptions o = options();
    o.portfolio = portfolio;
    o.price_stream = stream;
    o.market_status = std::make_shared<FixedStatus>(status(true, true));
    auto engine = ce::TradingEngine::create({"ABC", "XYZ"}, nullptr, o);
    // The stop event runs on the manual clock, so the loop's timed waits end when the test
    // advances time. It is set before the loop is spawned, so that the loop finds it from its
    // first wait.
    auto stop_event = std::make_shared<norvik::core::Event>(clock);
    engine->polling_road().set_revaluation_stop_event(stop_event);
    // MCB is held but is not one of the engine's symbols; it is there to show that the stream is
    // started with the holdings as well.
    portfolio->upsert_positions({ps::Position{"ABC", 10, 45.0}, ps::Position{"MCB", 2, 30.0}});

    LoopThread loop;
    // Runs `step` on the loop (where the stream lives) and waits for it.
    auto on_loop = [&loop](std::function<void()> step) {
        std::promise<void> done;
        boost::asio::post(loop.executor(), [&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    };
    Spawned<> task(loop.executor(), [engine]() -> boost::asio::awaitable<void> {
        co_await engine->_continuous_revaluation_loop();
    });
    ASSERT_TRUE(wait_until([&] { return log.contains("✅ WebSocket connected - real-time streaming active"); }));
    // The engine's own symbols come first, then the holding that is not among them; ABC is both
    // and appears once. The check runs on the loop because the stream's fields have no lock.
    on_loop([&] { EXPECT_EQ(stream->started_with, (std::vector<std::string>{"ABC", "XYZ", "MCB"})); });

    clock->advance(1s);  // past the tick throttle
    on_loop([&] {
        stream->prices = ce::PriceMap{{"ABC", 51.5}};
        // ASSERT returns from this lambda only, not from the test. That is enough to avoid calling
        // an empty function, and on_loop still sets its promise.
        ASSERT_TRUE(stream->on_tick);
        stream->on_tick();
    });
    const auto revaluations = portfolio->revaluations();
    // One tick gives exactly one revaluation, and it carries only the prices the stream has: XYZ
    // and MCB are left out rather than sent as zero.
    ASSERT_EQ(revaluations.size(), 1u);
    EXPECT_EQ(revaluations[0].prices, (ce::PriceMap{{"ABC", 51.5}}));
    EXPECT_EQ(engine->last_seen_price().get("ABC"), 51.5);

    // A holding opened meanwhile joins the stream at the next upkeep.
    portfolio->upsert_positions({ps::Position{"HBL", 1, 20.0}});
    // The loop must already be sleeping on the clock when time moves. If the advance came first,
    // the loop would start its sleep from the later time and nothing would wake it.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(5s);
    bool joined = false;
    // Waking the loop and adding the symbol happen on another thread after advance() returns, so
    // the result is polled for, each time with a read on the loop thread.
    ASSERT_TRUE(wait_until([&] {
        on_loop([&] { joined = stream->subscribed.count("HBL") == 1; });
        return joined;
    }));

    // The cancel is posted because the task runs on the loop, and an asio cancellation must not be
    // raised from another thread while the coroutine runs.
    boost::asio::post(loop.executor(), [&task] { task.cancel(); });
    ASSERT_TRUE(task.wait());
    // The task has ended by now, so reading the stream from the test thread races with nothing.
    // Cancelling must stop the stream and must not be logged as a WebSocket failure.
    EXPECT_TRUE(stream->stopped);
    EXPECT_FALSE(log.contains("WebSocket failed"));
}

// A telemetry sink handed after construction (the engine's _build_telemetry)
// is the one the cycle report and the snapshot reach: the telemetry reporter
// reads the engine's slot at each report, not the sink it was wired with.
TEST_F(CollaboratorsTest, ATelemetrySinkHandedAfterConstructionIsTheOneReported) {
    at(pkt(2025, 3, 3, 10, 0));
    trades_until(clock->now());
    auto engine = ce::TradingEngine::create({"ABC"}, strategy, options());
    auto sink = std::make_shared<pf::RecordingSink>();
    // The sink is replaced before start(), so it receives the reports of the start as well.
    engine->_build_telemetry(sink, nullptr);
    EXPECT_EQ(engine->telemetry(), sink);

    engine->start();
    // The start may already have reported, so the checks count from here: the cycle adds exactly
    // one report and the snapshot one more.
    const std::size_t before_cycle = sink->reports.size();
    engine->_process_cycle(clock->now(), true, false, false, true);
    ASSERT_EQ(sink->reports.size(), before_cycle + 1);
    EXPECT_EQ(sink->reports.back().bot_id, "b1");
    EXPECT_EQ(sink->reports.back().status, "ok");

    engine->_publish_snapshot(clock->now(), "paused");
    ASSERT_EQ(sink->reports.size(), before_cycle + 2);
    EXPECT_EQ(sink->reports.back().status, "paused");
    engine->stop();
}

// While start() looks for today's first trade, a symbol whose history fails
// is waited for; an interrupt of the run is not swallowed there.
TEST_F(CollaboratorsTest, StartWaitsOutAFailingHistoryButLetsAnInterruptThrough) {
    // Only XYZ raises the interrupt; other symbols go to the base service, so the lookup for ABC
    // works as usual.
    class InterruptingService : public pf::IntradayService {
    public:
        std::vector<norvik::data::data_service::Record> get_intraday(const std::string& symbol, int days,
                                                                      bool cached) override {
            if (symbol == "XYZ") throw norvik::core::Interrupt();
            return IntradayService::get_intraday(symbol, days, cached);
        }
    };
    trades_until(clock->now());

    // An ordinary failure for XYZ, while ABC has trades from 09:35 on. start() has to return
    // normally with one symbol's history missing.
    service->failing = {"XYZ"};
    auto waiting = ce::TradingEngine::create({"ABC", "XYZ"}, strategy, options());
    EXPECT_NO_THROW(waiting->start());
    waiting->stop();

    auto interrupting = std::make_shared<InterruptingService>();
    // The records are copied so that ABC answers as it did for the first engine; the kind of
    // failure for XYZ is what differs.
    interrupting->records = service->records;
    ce::EngineOptions o = options();
    o.bot_id = "b2";
    o.data_service = interrupting;
    auto engine = ce::TradingEngine::create({"ABC", "XYZ"}, strategy, o);
    // The same lookup that put up with a failing history must pass this exception on to the caller
    // of start().
    EXPECT_THROW(engine->start(), norvik::core::Interrupt);
}

}  // namespace
