// The run's housekeeping writes while another process holds the portfolio
// store's write lock: which failures count as the store being busy, the one
// line a refusal gets and the one line its write gets afterwards (each kind
// its own), a bar-close road's revaluations refused busy, the store's write
// occasions of the run's steps, housekeeping writes and stop, and the stop's
// account save tried again within the stop's bound from the signal.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_access.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace pf = norvik::trader_core::portfolio::service;
namespace feed_ns = norvik::data::bar_stream_feed;
using ce::Housekeeping;
using ce::HousekeepingNotices;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::ScriptedPortfolio;
using norvik::testing::SteppingClock;
using norvik::testing::TempDir;
using norvik::utils::logger::kLogLineName;
using norvik::utils::logger::LogCapture;
using namespace std::chrono_literals;

// SQLite's result codes, as the store's DatabaseError carries them.
constexpr int kBusy = 5, kLocked = 6, kIoErr = 10, kFull = 13, kReadOnly = 8;
constexpr int kBusySnapshot = kBusy | (2 << 8), kLockedSharedCache = kLocked | (1 << 8);

norvik::DatabaseError store_error(const char* text, int code) { return norvik::DatabaseError(text, code & 0xff, code); }

// A failure with `cause` nested in it, as a layer over the store would raise.
template <class Cause>
std::exception_ptr wrapped(const Cause& cause, const std::string& text) {
    try {
        try {
            throw cause;
        } catch (...) {
            std::throw_with_nested(norvik::RuntimeError(text));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

bool busy_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return norvik::refused_busy(e);
    }
    return false;
}

TEST(StoreBusy, OnlyTheStoresLockRefusalsCountAsBusy) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool busy;
    } cases[] = {
        {"busy", std::make_exception_ptr(store_error("database is locked", kBusy)), true},
        {"locked", std::make_exception_ptr(store_error("database table is locked", kLocked)), true},
        {"busy, extended code", std::make_exception_ptr(store_error("database is locked", kBusySnapshot)), true},
        {"locked, extended code",
         std::make_exception_ptr(norvik::DatabaseError("database table is locked", kLockedSharedCache,
                                                       kLockedSharedCache)),
         true},
        {"busy as the cause", wrapped(store_error("database is locked", kBusy), "could not store"), true},
        {"disk I/O error", std::make_exception_ptr(store_error("disk I/O error", kIoErr)), false},
        {"disk full", std::make_exception_ptr(store_error("database or disk is full", kFull)), false},
        {"read-only", std::make_exception_ptr(store_error("attempt to write a readonly database", kReadOnly)), false},
        {"I/O error as the cause", wrapped(store_error("disk I/O error", kIoErr), "could not store"), false},
        // The text alone says nothing: only the store's code counts.
        {"another error with the text", std::make_exception_ptr(norvik::RuntimeError("database is locked")), false},
        {"a refusal of a figure", std::make_exception_ptr(norvik::ValueError("Insufficient cash")), false},
    };
    for (const Case& c : cases) EXPECT_EQ(busy_of(c.failure), c.busy) << c.name;
}

TEST(HousekeepingNotices, OneLineAtTheFirstRefusalAndOneWhenWrittenAgain) {
    HousekeepingNotices notices;
    LogCapture log;
    const norvik::DatabaseError busy = store_error("database is locked", kBusy);
    notices.written(Housekeeping::account_save);  // never refused: nothing to say
    notices.refused(Housekeeping::account_save, busy);
    notices.refused(Housekeeping::account_save, busy);
    notices.refused(Housekeeping::revaluation, busy);
    notices.refused(Housekeeping::account_save, busy);
    EXPECT_EQ(notices.outstanding(Housekeeping::account_save), 3u);
    notices.written(Housekeeping::account_save);
    notices.written(Housekeeping::account_save);
    notices.written(Housekeeping::revaluation);
    notices.refused(Housekeeping::account_save, busy);  // a new spell of refusals
    EXPECT_EQ(notices.outstanding(Housekeeping::account_save), 1u);
    EXPECT_EQ(notices.outstanding(Housekeeping::revaluation), 0u);
    EXPECT_EQ(log.texts_of(kLogLineName),
              (std::vector<std::string>{
                  "⚠️ Account save not recorded in the portfolio store: store busy (database is locked); retrying at "
                  "the next save",
                  "⚠️ Revaluation not stored in the portfolio store: store busy (database is locked); storing again at "
                  "the next revaluation",
                  "✅ Account save recorded in the portfolio store after 3 busy refusals",
                  "✅ Revaluation stored in the portfolio store after 1 busy refusal",
                  "⚠️ Account save not recorded in the portfolio store: store busy (database is locked); retrying at "
                  "the next save",
              }));
}

TEST(HousekeepingNotices, EachKindKeepsItsOwnCountAndLines) {
    const Housekeeping kinds[] = {Housekeeping::account_save, Housekeeping::revaluation};
    const norvik::DatabaseError busy = store_error("database is locked", kBusy);
    std::vector<std::string> refusal_lines, written_lines;
    for (const Housekeeping kind : kinds) {
        HousekeepingNotices notices;
        LogCapture log;
        notices.refused(kind, busy);
        notices.refused(kind, busy);
        for (const Housekeeping other : kinds)
            EXPECT_EQ(notices.outstanding(other), other == kind ? 2u : 0u) << static_cast<int>(kind);
        notices.written(kind);
        const std::vector<std::string> lines = log.texts_of(kLogLineName);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], HousekeepingNotices::refusal_line(kind, "database is locked"));
        EXPECT_EQ(lines[1], HousekeepingNotices::written_line(kind, 2));
        refusal_lines.push_back(lines[0]);
        written_lines.push_back(lines[1]);
    }
    // No two kinds share a line.
    for (std::size_t a = 0; a < std::size(kinds); ++a) {
        for (std::size_t b = a + 1; b < std::size(kinds); ++b) {
            EXPECT_NE(refusal_lines[a], refusal_lines[b]);
            EXPECT_NE(written_lines[a], written_lines[b]);
        }
    }
}

// A refusal once the run stops (its stop signal came while it runs, or its
// stop began) has no next occasion in the run: its line says what the stop
// does instead, the rest of the line as ever; before that, as ever, when it
// is written again.
TEST(HousekeepingNotices, ARefusalAtAStopSaysWhatTheStopDoesInsteadOfANextOccasion) {
    const std::string account = "⚠️ Account save not recorded in the portfolio store: store busy (database is locked); ";
    const std::string revaluation = "⚠️ Revaluation not stored in the portfolio store: store busy (database is locked); ";
    enum class Stop { none_followed, not_stopping, signalled, began };
    struct Case {
        const char* name;
        Housekeeping kind;
        Stop stop;
        std::string line;
    } cases[] = {
        {"account save, no stop followed", Housekeeping::account_save, Stop::none_followed,
         account + "retrying at the next save"},
        {"account save, the run not stopping", Housekeeping::account_save, Stop::not_stopping,
         account + "retrying at the next save"},
        {"account save after the stop signal", Housekeeping::account_save, Stop::signalled,
         account + "the stop keeps trying for up to 6 s from its signal"},
        {"account save once the stop began", Housekeeping::account_save, Stop::began,
         account + "the stop keeps trying for up to 6 s from its signal"},
        {"revaluation, the run not stopping", Housekeeping::revaluation, Stop::not_stopping,
         revaluation + "storing again at the next revaluation"},
        {"revaluation after the stop signal", Housekeeping::revaluation, Stop::signalled,
         revaluation + "not stored again: the run is stopping (the next run's start stores its own)"},
        {"revaluation once the stop began", Housekeeping::revaluation, Stop::began,
         revaluation + "not stored again: the run is stopping (the next run's start stores its own)"},
    };
    const norvik::DatabaseError busy = store_error("database is locked", kBusy);
    for (const Case& c : cases) {
        HousekeepingNotices notices;
        if (c.stop != Stop::none_followed) notices.follow_stop([&c] { return c.stop == Stop::signalled; });
        if (c.stop == Stop::began) notices.stop_began();
        LogCapture log;
        notices.refused(c.kind, busy);
        EXPECT_EQ(log.texts_of(kLogLineName), std::vector<std::string>{c.line}) << c.name;
        const bool at_stop = c.stop == Stop::signalled || c.stop == Stop::began;
        EXPECT_EQ(HousekeepingNotices::refusal_line(c.kind, "database is locked", at_stop), c.line) << c.name;
    }
}

TEST(HousekeepingNotices, AWriteRefusedBusyIsSwallowedAndAnyOtherFailurePropagates) {
    HousekeepingNotices notices;
    LogCapture log;
    EXPECT_FALSE(ce::housekeeping_write(notices, Housekeeping::revaluation,
                                        [] { throw store_error("database is locked", kBusy); }));
    EXPECT_THROW(ce::housekeeping_write(notices, Housekeeping::revaluation,
                                        [] { throw store_error("disk I/O error", kIoErr); }),
                 norvik::DatabaseError);
    EXPECT_EQ(notices.outstanding(Housekeeping::revaluation), 1u);  // the I/O error is no refusal
    int runs = 0;
    EXPECT_TRUE(ce::housekeeping_write(notices, Housekeeping::revaluation, [&runs] { ++runs; }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(notices.outstanding(Housekeeping::revaluation), 0u);
    EXPECT_EQ(log.texts_of(kLogLineName).size(), 2u);
}

// An engine over a bar stream that is never started, on a stepping clock,
// its store a ScriptedPortfolio over a real one.
class HousekeepingEngineTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    std::filesystem::path base;
    std::shared_ptr<ScriptedPortfolio> portfolio;
    std::shared_ptr<feed_ns::BarStreamFeed> feed;
    std::shared_ptr<ce::TradingEngine> engine;
    std::ostringstream out, err;
    norvik::utils::logger::ScopedConsole quiet{out, err, false};

    void SetUp() override { build(dir.path()); }

    // A new engine and store in `folder`.
    void build(const std::filesystem::path& folder) {
        engine.reset();
        base = folder;
        portfolio = std::make_shared<ScriptedPortfolio>(
            pf::PortfolioService::open({.db_url = "sqlite:///" + (folder / "b1.db").string()}));
        feed_ns::BarStreamFeedOptions o;
        o.symbols = std::vector<std::string>{"ABC"};
        o.websocket_url = "ws://127.0.0.1:9/ws/market";
        o.clock = clock;
        o.getenv = [](const std::string&) -> std::optional<std::string> { return "0"; };
        feed = std::make_shared<feed_ns::BarStreamFeed>(o);
        auto config = std::make_shared<ce::EngineConfig>();
        config->revaluation_interval = 0;
        ce::EngineOptions options;
        options.data_service = feed;
        options.config = config;
        options.bot_id = "b1";
        options.clock = clock;
        options.base_dir = folder;
        options.portfolio = portfolio;
        options.status_cache_ttl = norvik::core::Duration::zero();
        options.durable_account = false;
        engine = ce::TradingEngine::create({"ABC"}, nullptr, options);
    }

    norvik::data::tick_binner::RawTick tick(double price) {
        norvik::data::tick_binner::RawTick t;
        t.symbol = "ABC";
        t.price = price;
        t.volume = 100;
        t.timestamp = clock->now();
        feed->_push_tick(t);
        return t;
    }

    double file_qty() const {
        const std::filesystem::path file = base / "user_data/accounts/default-b1.json";
        if (!std::filesystem::exists(file)) return 0.0;
        const Json saved = norvik::core::json::parse(TempDir::read(file));
        return saved["positions"].contains("ABC") ? saved["positions"]["ABC"]["qty"].get<double>() : 0.0;
    }
};

TEST_F(HousekeepingEngineTest, HeartbeatRevaluationsRefusedBusyAreReportedOnceAndStoredAtTheNextTick) {
    portfolio->upsert_positions({pf::Position{"ABC", 10, 9.0}});
    int refusals_left = 2;
    portfolio->on_revalue([&refusals_left] {
        if (refusals_left > 0) {
            --refusals_left;
            throw store_error("database is locked", kBusy);
        }
    });
    LogCapture log;
    for (const double price : {10.0, 10.5, 11.0}) {
        clock->advance(1s);
        engine->_on_backend_heartbeat_tick(tick(price));
    }
    ASSERT_EQ(portfolio->revaluations().size(), 1u);
    EXPECT_EQ(portfolio->get_summary().positions[0]["last_price"], portfolio->revaluations()[0].prices.get("ABC"));
    EXPECT_EQ(log.texts_of(kLogLineName),
              (std::vector<std::string>{
                  "⚠️ Revaluation not stored in the portfolio store: store busy (database is locked); storing again at "
                  "the next revaluation",
                  "✅ Revaluation stored in the portfolio store after 2 busy refusals",
              }));
}

TEST_F(HousekeepingEngineTest, TheStopTriesItsAccountSaveAgainWithinItsBound) {
    struct Case {
        const char* name;
        const char* text;
        int code;
        std::optional<int> refusals;  // refusals before the mark is taken; none: every attempt
        std::optional<norvik::core::Duration> refusal_takes;  // none: refused at once
        std::optional<norvik::core::Duration> signal_before;  // the stop signal this long before the stop
        bool saved;
        std::optional<std::string> failure_line;
        int least_attempts, most_attempts;
        norvik::core::Duration least, most;  // how long the stop's save takes
    } cases[] = {
        {"two busy refusals of a second each", "database is locked", kBusy, 2, 1s, std::nullopt, true, std::nullopt,
         3, 3, 2s, 3s},
        {"refused busy after the store's 5 s busy timeout, every time", "database is locked", kBusy, std::nullopt,
         5s, std::nullopt, false, "Failed to save account state on stop: database is locked", 1, 1, 5s, 5s},
        {"refused locked at once, every time", "database table is locked", kLocked, std::nullopt, std::nullopt,
         std::nullopt, false, "Failed to save account state on stop: database table is locked", 2, 1000, 5500ms,
         6s},
        {"refused at once, every time, the signal 4 s before the stop", "database is locked", kBusy, std::nullopt,
         std::nullopt, 4s, false, "Failed to save account state on stop: database is locked", 2, 1000, 1500ms, 2s},
        {"the signal longer ago than the bound: one attempt", "database is locked", kBusy, std::nullopt, std::nullopt,
         7s, false, "Failed to save account state on stop: database is locked", 1, 1, 0s, 0s},
        {"another failure: no second attempt", "disk I/O error", kIoErr, std::nullopt, std::nullopt, std::nullopt,
         false, "Failed to save account state on stop: disk I/O error", 1, 1, 0s, 0s},
    };
    for (const Case& c : cases) {
        TempDir folder;
        build(folder.path());
        ASSERT_TRUE(engine->execute_order("ABC", "BUY", 100, {.price = 10.0})["success"].get<bool>()) << c.name;
        int attempts = 0;
        std::optional<int> refusals_left = c.refusals;
        portfolio->on_mark_account_saved([&] {
            ++attempts;
            if (refusals_left && *refusals_left == 0) return;
            if (refusals_left) --*refusals_left;
            if (c.refusal_takes) clock->advance(*c.refusal_takes);
            throw store_error(c.text, c.code);
        });
        ce::TradingEngineTestAccess::set_running(*engine, true);
        if (c.signal_before) {
            clock->advance(*c.signal_before);
            engine->note_stop_signal(clock->monotonic() - *c.signal_before);
        }
        LogCapture log;
        const norvik::core::Duration began = clock->monotonic();
        engine->stop();
        const norvik::core::Duration took = clock->monotonic() - began;
        portfolio->on_mark_account_saved(nullptr);
        EXPECT_GE(took, c.least) << c.name;
        EXPECT_LE(took, c.most) << c.name;
        EXPECT_EQ(portfolio->has_trades_after_account_save(), !c.saved) << c.name;
        EXPECT_EQ(file_qty(), 100.0) << c.name;  // the file is written before the store's mark
        const std::vector<std::string> lines = log.texts_of(kLogLineName);
        const auto failure = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Failed to save account state on stop: ");
        });
        if (c.failure_line) {
            ASSERT_NE(failure, lines.end()) << c.name;
            EXPECT_EQ(*failure, *c.failure_line) << c.name;
        } else {
            EXPECT_EQ(failure, lines.end()) << c.name;
        }
        EXPECT_GE(attempts, c.least_attempts) << c.name;
        EXPECT_LE(attempts, c.most_attempts) << c.name;
        // The stop never prints the running run's refusal line.
        EXPECT_FALSE(log.contains("Account save not recorded")) << c.name;
        // The save was an occasion of the store of its own, capped at what
        // was left of the bound; the stop left no occasion open.
        const auto caps = portfolio->occasions_begun();
        ASSERT_FALSE(caps.empty()) << c.name;
        ASSERT_TRUE(caps.back()) << c.name;
        EXPECT_EQ(*caps.back(), std::max(6s - c.signal_before.value_or(0s), norvik::core::Duration(0s))) << c.name;
        EXPECT_TRUE(portfolio->occasions_open().empty()) << c.name;
        // Closed before its folder goes.
        engine.reset();
        portfolio.reset();
    }
}

// The engine's refusal of an account save's record is one at a stop once
// its stop signal came while it runs; a signal during its start (not
// running yet) leaves the save to the run, as does a running run without
// one.
TEST_F(HousekeepingEngineTest, ARefusalAfterTheStopSignalWhileTheRunRunsSaysTheStopKeepsTrying) {
    struct Case {
        const char* name;
        bool running;
        bool signalled;
        bool at_stop;
    } cases[] = {
        {"running, no signal", true, false, false},
        {"running, signalled", true, true, true},
        {"signalled before the run runs", false, true, false},
    };
    for (const Case& c : cases) {
        TempDir folder;
        build(folder.path());
        ASSERT_TRUE(engine->execute_order("ABC", "BUY", 100, {.price = 10.0})["success"].get<bool>()) << c.name;
        portfolio->on_mark_account_saved([] { throw store_error("database is locked", kBusy); });
        ce::TradingEngineTestAccess::set_running(*engine, c.running);
        if (c.signalled) engine->note_stop_signal(clock->monotonic());
        LogCapture log;
        engine->_save_account();
        EXPECT_EQ(log.texts_of(kLogLineName),
                  std::vector<std::string>{HousekeepingNotices::refusal_line(Housekeeping::account_save,
                                                                             "database is locked", c.at_stop)})
            << c.name;
        portfolio->on_mark_account_saved(nullptr);
        ce::TradingEngineTestAccess::set_running(*engine, false);
        engine.reset();
        portfolio.reset();
    }
}

}  // namespace

namespace {

// A run's steps as occasions of the store: the closes of one bar interval
// are one occasion, the first bar of another interval begins the next (the
// last one ended), a housekeeping write is an occasion within, capped at
// 1 s, and the stop ends the step's occasion before its own.
TEST_F(HousekeepingEngineTest, TheClosesOfOneBarIntervalAreOneOccasionOfTheStore) {
    auto bar = [](int minute) {
        norvik::data::tick_binner::AggregatedBar b;
        b.symbol = "ABC";
        b.timestamp = DateTime::utc(2025, 3, 3, 5, minute, 0);
        b.open = b.high = b.low = b.close = 10.0;
        b.volume = 100;
        return b;
    };
    engine->_on_websocket_bar_close(bar(0));
    engine->_on_websocket_bar_close(bar(0));
    EXPECT_EQ(portfolio->occasions_begun().size(), 1u);
    EXPECT_EQ(portfolio->occasions_open().size(), 1u);
    const std::uint64_t first = portfolio->occasions_open().front();
    engine->_on_websocket_bar_close(bar(1));
    ASSERT_EQ(portfolio->occasions_begun().size(), 2u);
    ASSERT_EQ(portfolio->occasions_open().size(), 1u);
    EXPECT_NE(portfolio->occasions_open().front(), first);
    EXPECT_EQ(portfolio->occasions_begun()[1], std::nullopt);  // a step's waits are the store's own

    portfolio->upsert_positions({pf::Position{"ABC", 10, 9.0}});
    clock->advance(1s);
    engine->_on_backend_heartbeat_tick(tick(10.0));
    ASSERT_EQ(portfolio->occasions_begun().size(), 3u);
    EXPECT_EQ(portfolio->occasions_begun()[2], norvik::core::Duration(ce::kHousekeepingWait));
    EXPECT_EQ(portfolio->occasions_open().size(), 1u);

    ce::TradingEngineTestAccess::set_running(*engine, true);
    engine->stop();
    EXPECT_TRUE(portfolio->occasions_open().empty());
}

}  // namespace

namespace {

// A fill the store refuses busy is an order not placed, said as the reason
// of a refused order (one line where the road prints refusals), never a
// failure that escapes; any other store failure still escapes.
TEST_F(HousekeepingEngineTest, AFillRefusedBusyIsAnOrderNotPlaced) {
    portfolio->on_record_trade([] { throw store_error("database is locked", kBusy); });
    const Json refused = engine->execute_order("ABC", "BUY", 100, {.price = 10.0});
    EXPECT_FALSE(refused["success"].get<bool>());
    EXPECT_EQ(refused["error"], std::string(ce::kStoreBusyRefusal));
    EXPECT_EQ(portfolio->trade_count(), 0);
    EXPECT_EQ(ce::kStoreBusyRefusal,
              "order not placed: the portfolio store is busy (another process holds its write lock)");

    portfolio->on_record_trade([] { throw store_error("disk I/O error", kIoErr); });
    EXPECT_THROW(engine->execute_order("ABC", "BUY", 100, {.price = 10.0}), norvik::DatabaseError);
    portfolio->on_record_trade(nullptr);
    EXPECT_TRUE(engine->execute_order("ABC", "BUY", 100, {.price = 10.0})["success"].get<bool>());
}

}  // namespace
