// The execution sync on its own: a scripted execution source in place of the
// backend, the real portfolio store in a temp folder.
#include "norvik/trader_core/execution/execution_sync.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/cancellation.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ps = norvik::trader_core::portfolio::service;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::TempDir;
using norvik::utils::logger::LogCapture;
using ::testing::ElementsAre;

using Asked = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Opening cash of the stores in these tests; expected balances are written as a difference from
// it, so 100 shares bought at 10.5 leave kCash - 1050.
constexpr double kCash = 100'000.0;
// The opening line of a pass over a batch of one. The count is that of the answer, not of what
// gets applied, so it reads 1 even when the one execution is skipped.
constexpr const char* kSyncing1 = "Syncing 1 executions from backend...";
// The closing line of a pass that reached its end. Skipped executions do not suppress it; a pass
// that breaks off logs a "Failed to sync with backend" line instead.
constexpr const char* kSynced = "Portfolio synced with backend executions.";

// Answers every ask with the same batch (a backend that sends everything
// again), or fails; keeps what it was asked.
class ScriptedSource : public ce::ExecutionSource {
public:
    // Starts as an empty list, which the sync treats as nothing new.
    Json answer = Json::array();
    // While set, it wins over the answer and fails every ask; a test has to reset it to null to
    // get answers again.
    std::exception_ptr failure;
    // One pair per ask, in order: the time and the id the sync asked to continue after. This is
    // how the tests see the marker from the outside.
    std::vector<Asked> asked;

    Json executions_after(const std::optional<std::string>& since, const std::optional<std::string>& after_id) override {
        // Recorded before the failure is thrown, so a test can still check which marker a failed
        // ask carried.
        asked.emplace_back(since, after_id);
        if (failure) std::rethrow_exception(failure);
        return answer;
    }
};

// The store, failing every backend trade after the first `good` ones.
class FailingStore : public ps::ForwardingPortfolioService {
public:
    // The count covers buys through the overload below; sales pass to the inner store untouched.
    // The inner store is shared with the caller, who can read there what got through.
    FailingStore(std::shared_ptr<ps::PortfolioService> inner, int good)
        : ForwardingPortfolioService(std::move(inner)), good_(good) {}
    bool buy(const std::string& symbol, double quantity, double price, const ps::BackendExecution& e) override {
        // The old value is compared and then lowered: with good = 1 the first buy sees 1 and
        // passes, the second sees 0 and throws. The throw comes before the forwarding, so the
        // refused buy leaves no trace in the inner store.
        if (good_-- <= 0) throw norvik::RuntimeError("store busy");
        return ForwardingPortfolioService::buy(symbol, quantity, price, e);
    }

private:
    int good_;
};

// Holds one store and one sync for tests that span several passes, while the table tests open a
// fresh pair per case. Declaration order matters: the store's initializer calls open_store, which
// reads dir and clock, so both must be constructed before it. Destruction runs the other way, so
// the store is released before its folder. The log capture comes last and so sees nothing of the
// store's opening.
class ExecutionSyncTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<norvik::core::ManualClock> clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    // Numbers the databases of the table tests: case0, case1 and so on within one fixture, so that
    // no two cases share a file.
    int stores = 0;
    std::shared_ptr<ps::PortfolioService> store = open_store("b1");
    ScriptedSource source;
    // Keeps its marker and settled cash time from pass to pass, which is what the multi-pass tests
    // rely on.
    ce::ExecutionSync sync;
    // Counts calls of the save callback. A pass that applied something is expected to raise it by
    // one, however many executions it applied; a pass that applied nothing leaves it alone.
    int saves = 0;
    LogCapture log;

    // The name decides the file: a new name gives an empty store with kCash, and a name used
    // before opens the same file again, which is how a restart is played. The initial cash is
    // passed in both cases.
    std::shared_ptr<ps::PortfolioService> open_store(const std::string& name) {
        return ps::PortfolioService::open(
            {.initial_cash = kCash, .db_url = "sqlite:///" + (dir / (name + ".db")).string(), .clock = clock});
    }
    void pull() { pull(sync, *store); }
    // Takes the sync and the portfolio apart from the fixture's own, so that a test can put in a
    // fresh pair or a failing wrapper while the scripted source and the save counter stay shared.
    void pull(ce::ExecutionSync& into, ps::PortfolioService& portfolio) {
        into.pull(source, portfolio, [this] { ++saves; });
    }
    // Reads the fixture's store even when a pass ran through a wrapper around it, since both end
    // in the same inner store. No position reads as 0.
    double qty(const std::string& symbol) {
        const auto position = store->get_position(symbol);
        return position ? position->quantity : 0.0;
    }
    double cash() { return store->get_summary().cash; }
};

// ---- One execution -----------------------------------------------------------------

struct OneExecution {
    const char* name;
    // One execution as the backend would send it; the test wraps it in a list. Text is used so
    // that a case can tell the number 100 from the text "100" and a missing field from a null one.
    const char* execution;  // JSON text
    const char* skipped;    // the skip line; null when applied
    // Also looked up for a skipped execution, where no position may be found under it.
    const char* symbol = "OGDC";
    double qty = 0.0;        // the holding after it
    double cash_delta = 0.0;
};

// Runs one execution per case against an empty store and compares the whole log, so an extra or
// missing line fails as well as a wrong reason. An applied execution must move holding and cash
// and be saved once; a skipped one must change neither, must not be saved, and must still let the
// pass end normally.
TEST_F(ExecutionSyncTest, EachExecutionIsAppliedOrSkippedWithItsReason) {
    // The cases also fix the order of the checks: an execution lacking symbol, quantity and price
    // is reported for its symbol alone. A sale needs no holding: 2.5 shares sold at 11 leave -2.5
    // shares and 27.5 more cash. The price bound is inclusive: 10,000,000 is applied, while the
    // next larger double, shown as 10000000.000000002, is skipped. Numbers given as text are read
    // as numbers, and the reason quotes the value in the form it was sent, except that a text of
    // 1e300 over the bound prints as 1e+300.
    const OneExecution cases[] = {
        {"a lower-case buy with a quantity in text",
         R"({"execution_id": "e1", "symbol": "OGDC", "side": "buy", "quantity": "100", "price": 10.5, "executed_at": "2025-03-03T05:01:00+00:00"})",
         nullptr, "OGDC", 100.0, -1050.0},
        {"a mixed-case sale of a part share with a price in text",
         R"({"execution_id": "e1", "symbol": "OGDC", "side": "Sell", "quantity": 2.5, "price": "11", "executed_at": "2025-03-03T05:01:00+00:00"})",
         nullptr, "OGDC", -2.5, 27.5},
        {"a numeric symbol stands for its text",
         R"({"execution_id": "e1", "symbol": 123, "side": "BUY", "quantity": 1, "price": 2.0})", nullptr, "123", 1.0,
         -2.0},
        {"not an object", "5", "Skipped backend execution without id: not an object but 'int'"},
        {"a list", R"(["OGDC", "BUY", 1, 1])", "Skipped backend execution without id: not an object but 'list'"},
        {"a missing side", R"({"execution_id": "e1", "symbol": "OGDC", "quantity": 1, "price": 1})",
         "Skipped backend execution e1: missing side"},
        {"a missing symbol, named first", R"({"execution_id": "e1", "side": "BUY"})",
         "Skipped backend execution e1: missing symbol"},
        {"a null symbol", R"({"execution_id": "e1", "symbol": null, "side": "BUY", "quantity": 1, "price": 1})",
         "Skipped backend execution e1: symbol None is not a text"},
        {"an empty symbol", R"({"execution_id": "e1", "symbol": "", "side": "BUY", "quantity": 1, "price": 1})",
         "Skipped backend execution e1: empty symbol"},
        {"a numeric id and a side to hold",
         R"({"execution_id": 42, "symbol": "OGDC", "side": "HOLD", "quantity": 1, "price": 1})",
         "Skipped backend execution 42: unknown side HOLD"},
        {"a side that is no text", R"({"execution_id": "e1", "symbol": "OGDC", "side": 1, "quantity": 1, "price": 1})",
         "Skipped backend execution e1: unknown side 1"},
        {"a negative quantity", R"({"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": -5, "price": 1})",
         "Skipped backend execution e1: quantity -5 is not a finite number above 0"},
        {"a price in text that is no number",
         R"({"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": "abc"})",
         "Skipped backend execution e1: price abc is not a finite number above 0"},
        {"an infinite price", R"({"execution_id": "e1", "symbol": "OGDC", "side": "SELL", "quantity": 1, "price": "inf"})",
         "Skipped backend execution e1: price inf is not a finite number above 0"},
        {"a price at the bound",
         R"({"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 10000000})", nullptr,
         "OGDC", 1.0, -10'000'000.0},
        {"a price just above the bound",
         R"({"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 10000000.000000002})",
         "Skipped backend execution e1: price 10000000.000000002 is above the bound of 10,000,000 a share"},
        {"a price far above the bound, in text",
         R"({"execution_id": "e1", "symbol": "OGDC", "side": "SELL", "quantity": 1, "price": "1e300"})",
         "Skipped backend execution e1: price 1e+300 is above the bound of 10,000,000 a share"},
        {"a quantity that is an object",
         R"({"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": {"n": 1}, "price": 1})",
         "Skipped backend execution e1: quantity {\"n\": 1} is not a finite number above 0"},
        {"control characters leave the id in the line",
         R"({"execution_id": "e\u0007\n9", "symbol": "OGDC", "side": "BUY", "quantity": 0, "price": 1})",
         "Skipped backend execution e9: quantity 0 is not a finite number above 0"},
        {"a null id is no id", R"({"execution_id": null, "symbol": "OGDC", "side": "BUY", "quantity": 1})",
         "Skipped backend execution without id: missing price"},
    };
    for (const OneExecution& c : cases) {
        SCOPED_TRACE(c.name);
        // Most cases reuse the id e1, so a shared store could take a later case for an execution
        // it already holds.
        auto fresh = open_store("case" + std::to_string(stores++));
        ce::ExecutionSync one;
        source.answer = Json::array({Json::parse(c.execution)});
        saves = 0;
        // Cleared after the store is opened, so that the exact comparison below sees the lines of
        // the pass and nothing else.
        log.clear();
        pull(one, *fresh);
        const auto position = fresh->get_position(c.symbol);
        if (c.skipped) {
            EXPECT_THAT(log.texts(), ElementsAre(kSyncing1, c.skipped, kSynced));
            EXPECT_FALSE(position);
            // Exact equality is right here because no arithmetic may have touched the cash; the
            // applied branch allows a small tolerance instead.
            EXPECT_EQ(fresh->get_summary().cash, kCash);
            EXPECT_EQ(saves, 0);
        } else {
            EXPECT_THAT(log.texts(), ElementsAre(kSyncing1, kSynced));
            // An assertion that stops the test, since the next line dereferences the position.
            ASSERT_TRUE(position);
            EXPECT_EQ(position->quantity, c.qty);
            EXPECT_NEAR(fresh->get_summary().cash, kCash + c.cash_delta, 1e-9);
            EXPECT_EQ(saves, 1);
        }
    }
}

// ---- Figures that overflow -----------------------------------------------------------

struct OverflowCase {
    const char* name;
    // Written over the store's cash before the pass when it differs from kCash; it puts the
    // balance close to the limit, so that one ordinary trade crosses it.
    double cash;            // the store's cash before the pass
    // Built as values, not parsed from text as in the other tables, because JSON text has no way
    // to write an infinity or NaN.
    Json batch;             // a list of executions
    // Empty when the whole batch is applied.
    std::vector<std::string> lines;  // between the Syncing and the synced line
    double qty;             // the OGDC holding after the pass
    double cash_after;
    // When set, the sync is told so before the pass, and executions up to that time change the
    // holding but leave the cash.
    std::optional<DateTime> settled = std::nullopt;  // a backend cash figure as of then
};

// Quantity and price are Json so that a case can pass a number or a text. The default time of
// 05:01 lies before the settled time of 05:05 used below.
Json execution(const char* id, const char* side, Json quantity, Json price, const char* at = "2025-03-03T05:01:00+00:00") {
    return Json{{"execution_id", id}, {"symbol", "OGDC"},         {"side", side},
                {"quantity", std::move(quantity)}, {"price", std::move(price)}, {"executed_at", at}};
}

// Follows an execution through its successive limits: the price bound, the notional, the cash that
// would result, and last the store's own refusal. Whichever stops it, the figures must stay as
// they were and the marker must still move past it, or the same execution would be asked for again
// at each pass.
TEST_F(ExecutionSyncTest, AnExecutionWhoseNotionalOrCashIsNotFiniteIsSkipped) {
    const double inf = std::numeric_limits<double>::infinity();
    // Times a price of 10 this exceeds the largest double, about 1.8e308, and becomes inf, though
    // quantity and price are each finite and the price is within its bound.
    const double edge = 1.7e308;  // finite, but two of them are not
    // Buying 1e6 shares at 1e7 costs 1e13, so from here the cash would reach -1e14 and be refused.
    // The mirrored case sells from +9e13.
    const double deep = -9e13;    // as far as the store lets the cash go
    const double half = 5e6;      // shares at the price bound: a notional of 5e13, two of them past whole paisa
    const double bound = 1e7;     // the highest usable price
    // Later than both 05:01 and 05:02, so in the settled cases neither execution of a batch
    // touches the cash.
    const DateTime settled = DateTime::utc(2025, 3, 3, 5, 5, 0);
    // A price of 1e308 for 10 shares also has an infinite notional but is reported for its price,
    // which is checked first. In the unsettled pair the first buy takes the cash to
    // -49,999,999,900,000 and the second would take it to -99,999,999,900,000, so only the second
    // is skipped. In the settled pair the cash check does not apply, and it is the store that
    // refuses a positions value of 1e14; that refusal counts as a skip and does not end the pass.
    const std::vector<OverflowCase> cases = {
        {"a price of 1e308 for 10 shares", kCash, Json::array({execution("e1", "BUY", 10, 1e308)}),
         {"Skipped backend execution e1: price 1e+308 is above the bound of 10,000,000 a share"}, 0.0, kCash},
        {"a huge quantity sold", kCash, Json::array({execution("e1", "SELL", 1e300, 1e10)}),
         {"Skipped backend execution e1: price 10000000000.0 is above the bound of 10,000,000 a share"}, 0.0, kCash},
        {"a quantity whose notional is not finite", kCash, Json::array({execution("e1", "SELL", edge, 10)}),
         {"Skipped backend execution e1: notional inf is not a finite number"}, 0.0, kCash},
        {"a notional past whole paisa at the price bound", kCash, Json::array({execution("e1", "BUY", 1e8, bound)}),
         {"Skipped backend execution e1: notional 1000000000000000.0 is outside the range of whole paisa"}, 0.0, kCash},
        {"an infinite price", kCash, Json::array({execution("e1", "BUY", 1, inf)}),
         {"Skipped backend execution e1: price inf is not a finite number above 0"}, 0.0, kCash},
        {"a quantity that is NaN", kCash, Json::array({execution("e1", "BUY", std::nan(""), 10.0)}),
         {"Skipped backend execution e1: quantity nan is not a finite number above 0"}, 0.0, kCash},
        {"a price in text that is infinite", kCash, Json::array({execution("e1", "SELL", 1, "-Infinity")}),
         {"Skipped backend execution e1: price -Infinity is not a finite number above 0"}, 0.0, kCash},
        {"figures within their bounds that take the cash past whole paisa", deep,
         Json::array({execution("e1", "BUY", 1e6, bound)}),
         {"Skipped backend execution e1: resulting cash -100000000000000.0 is outside the range of whole paisa"}, 0.0, deep},
        {"a sale whose proceeds do the same", -deep, Json::array({execution("e1", "SELL", 1e6, bound)}),
         {"Skipped backend execution e1: resulting cash 100000000000000.0 is outside the range of whole paisa"}, 0.0, -deep},
        {"the second of two buys, each within whole paisa alone", kCash,
         Json::array({execution("e1", "BUY", half, bound),
                      execution("e2", "BUY", half, bound, "2025-03-03T05:02:00+00:00")}),
         {"Skipped backend execution e2: resulting cash -99999999900000.0 is outside the range of whole paisa"}, half,
         kCash - half * bound},
        {"a settled execution leaves the cash, so only its notional counts", deep,
         Json::array({execution("e1", "BUY", half, bound)}), {}, half, deep, settled},
        {"a settled execution with an overflowing notional", kCash, Json::array({execution("e1", "BUY", edge, 10)}),
         {"Skipped backend execution e1: notional inf is not a finite number"}, 0.0, kCash, settled},
        {"a settled execution whose figures only the store refuses", kCash,
         Json::array({execution("e1", "BUY", half, bound),
                      execution("e2", "BUY", half, bound, "2025-03-03T05:02:00+00:00")}),
         {"Skipped backend execution e2: Invalid positions value"}, half, kCash, settled},
    };
    for (const OverflowCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = open_store("case" + std::to_string(stores++));
        if (c.cash != kCash) fresh->overwrite_cash(c.cash);
        ce::ExecutionSync one;
        // Has to come before the pass, since the sync decides while applying whether an
        // execution's cash is already counted.
        if (c.settled) one.cash_settled_through(*c.settled);
        source.answer = c.batch;
        log.clear();
        pull(one, *fresh);
        // The count is the size of the batch, with the skipped ones included.
        std::vector<std::string> expected{"Syncing " + std::to_string(c.batch.size()) + " executions from backend..."};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expected.push_back(kSynced);
        EXPECT_EQ(log.texts(), expected);
        const auto position = fresh->get_position("OGDC");
        EXPECT_EQ(position ? position->quantity : 0.0, c.qty);
        // Compared exactly: the balances here are whole numbers that a double holds without
        // rounding.
        EXPECT_EQ(fresh->get_summary().cash, c.cash_after);
        // Equity is derived from cash and positions, so an infinity or NaN let in by either would
        // show up here.
        EXPECT_TRUE(std::isfinite(fresh->get_summary().equity));
        // Skipped for good: the marker passed the last one, applied or not.
        EXPECT_EQ(one.marker_id(), c.batch.back()["execution_id"].get<std::string>());
    }
}

// ---- The marker --------------------------------------------------------------------

struct MarkerCase {
    const char* name;
    // Sent as the answer to both passes; the order within the list is part of the case.
    const char* batch;  // JSON list
    // What the second ask must carry, in UTC; both this and the id are empty when nothing in the
    // batch could move the marker.
    std::optional<std::string> since;
    std::optional<std::string> after_id;
};

// Pulls twice with the same batch: the first pass sets the marker, the second ask reveals it. The
// marker is the largest pair of time and id, not the last one seen, so batches that arrive out of
// order must not move it back.
TEST_F(ExecutionSyncTest, TheMarkerIsTheGreatestTimeAndIdAppliedOrSkipped) {
    // Of e10, e9 and e11 at one time e9 wins, because as text "9" sorts after "1". Time is
    // compared first, so a1 at 05:02:00 beats zz at 05:01:30. A time of 10:01:00.25 at +05:00
    // comes back as 05:01:00.25 in UTC, the fraction kept. A time without an offset names no
    // definite moment, so it is treated like a missing one.
    const MarkerCase cases[] = {
        {"a skipped execution after an applied one",
         R"([{"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:01:00+00:00"},
             {"execution_id": "e2", "symbol": "OGDC", "side": "BUY", "quantity": 1, "executed_at": "2025-03-03T05:02:00+00:00"}])",
         "2025-03-03T05:02:00+00:00", "e2"},
        {"ids of one time compare as text",
         R"([{"execution_id": "e10", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:01:00+00:00"},
             {"execution_id": "e9", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:01:00+00:00"},
             {"execution_id": "e11", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:01:00+00:00"}])",
         "2025-03-03T05:01:00+00:00", "e9"},
        {"no id comes before every id of its time",
         R"([{"symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:01:00+00:00"},
             {"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:01:00+00:00"},
             {"symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:01:00+00:00"}])",
         "2025-03-03T05:01:00+00:00", "e1"},
        {"a later time wins whatever its id",
         R"([{"execution_id": "z9", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:01:00+00:00"},
             {"execution_id": "a1", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
             {"execution_id": "zz", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:01:30+00:00"}])",
         "2025-03-03T05:02:00+00:00", "a1"},
        {"times with an offset are asked for in UTC",
         R"([{"execution_id": "e1", "symbol": "OGDC", "side": "SELL", "quantity": 1, "price": 1, "executed_at": "2025-03-03T10:01:00.250000+05:00"}])",
         "2025-03-03T05:01:00.250000+00:00", "e1"},
        {"naive, missing and unreadable times never move it",
         R"([{"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 1, "executed_at": "2025-03-03T05:01:00"},
             {"execution_id": "e2", "symbol": "OGDC", "side": "BUY", "quantity": 1},
             {"execution_id": "e3", "symbol": "OGDC", "side": "BUY", "quantity": 1, "executed_at": "yesterday"},
             7])",
         std::nullopt, std::nullopt},
    };
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = open_store("case" + std::to_string(stores++));
        ce::ExecutionSync one;
        source.answer = Json::parse(c.batch);
        // The source is shared by the cases, and the checks below index its asks from 0.
        source.asked.clear();
        pull(one, *fresh);
        pull(one, *fresh);
        ASSERT_EQ(source.asked.size(), 2u);
        // A new sync over an empty store has nothing to continue from, so its first ask is
        // unbounded.
        EXPECT_EQ(source.asked[0], Asked(std::nullopt, std::nullopt));
        EXPECT_EQ(source.asked[1], Asked(c.since, c.after_id));
        EXPECT_EQ(one.marker_id(), c.after_id);
    }
}

// ---- Apply once ----------------------------------------------------------------------

TEST_F(ExecutionSyncTest, EachExecutionIsAppliedOnceAcrossPassesAndRestarts) {
    // The figures to follow: 100 bought at 10 cost 1000 and 40 sold at 11 bring 440, which leaves
    // 60 shares and 560 less cash. A second application would show in both numbers.
    source.answer = Json::parse(R"([
        {"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 10.0, "executed_at": "2025-03-03T05:01:00+00:00"},
        {"execution_id": "e2", "symbol": "OGDC", "side": "SELL", "quantity": 40, "price": 11.0, "executed_at": "2025-03-03T05:02:00+00:00"}
    ])");
    pull();
    EXPECT_EQ(qty("OGDC"), 60.0);
    EXPECT_NEAR(cash(), kCash - 1000.0 + 440.0, 1e-9);
    // One save for the pass, not one for each of its two executions.
    EXPECT_EQ(saves, 1);

    // The backend sends both again: nothing moves and nothing is saved.
    log.clear();
    pull();
    // Repeats are dropped without a line of their own; the count still reads 2 because it is taken
    // from the answer.
    EXPECT_THAT(log.texts(), ElementsAre("Syncing 2 executions from backend...", kSynced));
    EXPECT_EQ(qty("OGDC"), 60.0);
    EXPECT_NEAR(cash(), kCash - 560.0, 1e-9);
    EXPECT_EQ(saves, 1);

    // A restart starts from the store's latest execution.
    store.reset();
    // The old store was released first, so what the new one knows comes from the file.
    store = open_store("b1");
    ce::ExecutionSync restarted;
    pull(restarted, *store);
    // The new sync has the time from the store but no id, so executions of that same moment may be
    // sent again. The source resends both here, and neither may be applied a second time.
    EXPECT_EQ(source.asked.back(), Asked("2025-03-03T05:02:00+00:00", std::nullopt));
    EXPECT_EQ(qty("OGDC"), 60.0);
    EXPECT_NEAR(cash(), kCash - 560.0, 1e-9);
    EXPECT_EQ(saves, 1);
}

// ---- Cash already settled --------------------------------------------------------------

struct SettledCase {
    const char* name;
    std::optional<DateTime> cash_as_of;  // the latest backend cash figure
    bool kept_in_store;                  // held by the store (an earlier run) or by this sync
    // Json so that null can stand for an execution without a time.
    Json executed_at;
    // False when the backend's figure already includes the trade, so that charging it again would
    // count it twice.
    bool cash_moves;
};

// Buys 100 shares at 10 in every case, so the cash ends at 99,000 when it is charged and at
// 100,000 when a backend figure already covers it. The boundary is inclusive: a figure at 05:01:00
// covers an execution at 05:01:00, one at 05:00:59 does not. An execution whose time is missing or
// has no offset cannot be placed before the figure, so it is charged.
TEST_F(ExecutionSyncTest, CashThatABackendFigureHoldsIsNotChargedTwice) {
    const DateTime figure = DateTime::utc(2025, 3, 3, 5, 1, 0);
    const SettledCase cases[] = {
        {"no cash figure", std::nullopt, false, "2025-03-03T05:01:00+00:00", true},
        {"a figure before the execution", DateTime::utc(2025, 3, 3, 5, 0, 59), false, "2025-03-03T05:01:00+00:00", true},
        {"a figure at the execution's time", figure, false, "2025-03-03T05:01:00+00:00", false},
        {"a figure after the execution", figure, false, "2025-03-03T05:00:00+00:00", false},
        {"the same moment with an offset", figure, false, "2025-03-03T10:01:00+05:00", false},
        {"a figure an earlier run kept in the store", figure, true, "2025-03-03T05:00:30+00:00", false},
        {"a naive execution time", figure, false, "2025-03-03T05:00:00", true},
        {"no execution time", figure, false, nullptr, true},
    };
    for (const SettledCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = open_store("case" + std::to_string(stores++));
        ce::ExecutionSync one;
        // Settles at the balance the store already has, so only the time is new, and the sync has
        // to learn it from the store since nobody tells it directly.
        if (c.cash_as_of && c.kept_in_store) fresh->settle_cash(kCash, *c.cash_as_of);
        if (c.cash_as_of && !c.kept_in_store) one.cash_settled_through(*c.cash_as_of);
        Json execution = {{"execution_id", "e1"}, {"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 100}, {"price", 10.0}};
        // For a null the field is left out altogether.
        if (!c.executed_at.is_null()) execution["executed_at"] = c.executed_at;
        source.answer = Json::array({execution});
        pull(one, *fresh);
        // The holding grows in every case; a settled figure speaks for cash, not for shares.
        EXPECT_EQ(fresh->get_position("OGDC")->quantity, 100.0);
        EXPECT_NEAR(fresh->get_summary().cash, c.cash_moves ? kCash - 1000.0 : kCash, 1e-9);
    }
}

// The settled time only moves forward: 05:02 stays when 05:01 comes in, and gives way to 05:03.
// Were it to move back, executions between the two times would be charged although a figure
// already held them.
TEST_F(ExecutionSyncTest, ALaterCashFigureMovesTheSettledTimeAndAnEarlierOneDoesNot) {
    sync.cash_settled_through(DateTime::utc(2025, 3, 3, 5, 2, 0));
    sync.cash_settled_through(DateTime::utc(2025, 3, 3, 5, 1, 0));
    EXPECT_EQ(sync.cash_as_of(), DateTime::utc(2025, 3, 3, 5, 2, 0));
    sync.cash_settled_through(DateTime::utc(2025, 3, 3, 5, 3, 0));
    EXPECT_EQ(sync.cash_as_of(), DateTime::utc(2025, 3, 3, 5, 3, 0));
}

// ---- Quiet passes and failures -----------------------------------------------------------

TEST_F(ExecutionSyncTest, NothingNewIsQuietAndSavesNothing) {
    // A null answer counts as an empty list, unlike an object, which is reported as a failure.
    for (const Json& answer : {Json(nullptr), Json::array()}) {
        SCOPED_TRACE(answer.dump());
        source.answer = answer;
        log.clear();
        pull();
        // Not even the opening and closing lines appear, so idle polling does not fill the log.
        EXPECT_TRUE(log.texts().empty());
        EXPECT_EQ(saves, 0);
    }
}

TEST_F(ExecutionSyncTest, AFailedAskAppliesNothingAndKeepsTheMarker) {
    source.answer = Json::parse(R"([{"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:01:00+00:00"}])");
    // Applies e1 first, so that there is a marker, a holding and one save that the failures below
    // must leave as they are.
    pull();
    const struct {
        const char* name;
        std::exception_ptr failure;
        Json answer;
        const char* line;
    } cases[] = {
        {"the source fails", std::make_exception_ptr(norvik::ConnectionError("backend down")), Json::array(),
         "Failed to sync with backend: backend down"},
        {"the answer is no list", nullptr, Json{{"executions", Json::array()}},
         "Failed to sync with backend: executions must be a list, not 'dict'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in each case, null included: the second case has to clear the first one's failure,
        // or its malformed answer would never be reached.
        source.failure = c.failure;
        source.answer = c.answer;
        log.clear();
        pull();
        // The failure is the sole line: the answer's type is checked before the batch is
        // announced.
        EXPECT_THAT(log.texts(), ElementsAre(c.line));
        // In the second case this also shows that the first failure left the marker where it was.
        EXPECT_EQ(source.asked.back(), Asked("2025-03-03T05:01:00+00:00", "e1"));
        EXPECT_EQ(qty("OGDC"), 1.0);
        EXPECT_EQ(saves, 1);
    }
}

// Lets e1 through and fails at e2. The pass must then save the part it did and leave its marker at
// e1, so that the next pass picks up e2 without repeating e1.
TEST_F(ExecutionSyncTest, AFailurePartwayKeepsWhatWasAppliedAndSavesIt) {
    FailingStore failing(store, 1);
    source.answer = Json::parse(R"([
        {"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 10.0, "executed_at": "2025-03-03T05:01:00+00:00"},
        {"execution_id": "e2", "symbol": "OGDC", "side": "BUY", "quantity": 5, "price": 10.0, "executed_at": "2025-03-03T05:02:00+00:00"}
    ])");
    pull(sync, failing);
    EXPECT_THAT(log.texts(),
                ElementsAre("Syncing 2 executions from backend...", "Failed to sync with backend: store busy"));
    EXPECT_EQ(qty("OGDC"), 100.0);
    // The save is made although the pass failed; without it e1 would be in the store but missing
    // from what the callback writes.
    EXPECT_EQ(saves, 1);
    // The marker holds what was done: the failed one is asked for again.
    pull(sync, *store);
    EXPECT_EQ(source.asked.back(), Asked("2025-03-03T05:01:00+00:00", "e1"));
    // 100 and 5 more. Both executions were sent again, so a repeated e1 would give 205.
    EXPECT_EQ(qty("OGDC"), 105.0);
}

// A portfolio a user hands the engine, whose sale refuses with an ordinary
// ValueError: no verdict on the execution's figures.
class NoShortsPortfolio : public ps::ForwardingPortfolioService {
public:
    explicit NoShortsPortfolio(std::shared_ptr<ps::PortfolioService> inner)
        : ForwardingPortfolioService(std::move(inner)) {}
    // Refuses before forwarding, so the inner store holds nothing of the sale. Buys are not
    // overridden and go straight through.
    bool sell(const std::string& symbol, double quantity, double price, const ps::BackendExecution& e) override {
        if (refuse) throw norvik::ValueError("no position");
        return ForwardingPortfolioService::sell(symbol, quantity, price, e);
    }
    // The test switches this off between passes to let the same sale succeed.
    bool refuse = true;
};

// The counterpart to a store refusing an execution's figures, which is skipped for good. Here the
// error says nothing about the execution, so the pass stops in front of it and tries it again next
// time. The buy e3 would have succeeded, but applying it would carry the marker past e2, which
// would then not be asked for again.
TEST_F(ExecutionSyncTest, AnOrdinaryValueErrorOfThePortfolioEndsThePassBeforeThatExecution) {
    NoShortsPortfolio handed(store);
    source.answer = Json::parse(R"([
        {"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 10.0, "executed_at": "2025-03-03T05:01:00+00:00"},
        {"execution_id": "e2", "symbol": "OGDC", "side": "SELL", "quantity": 40, "price": 11.0, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e3", "symbol": "OGDC", "side": "BUY", "quantity": 5, "price": 10.0, "executed_at": "2025-03-03T05:03:00+00:00"}
    ])");
    pull(sync, handed);
    EXPECT_THAT(log.texts(),
                ElementsAre("Syncing 3 executions from backend...", "Failed to sync with backend: no position"));
    EXPECT_EQ(qty("OGDC"), 100.0);  // the first kept, the rest not applied
    EXPECT_EQ(saves, 1);
    // Neither the refused e2 nor the unreached e3 may move the marker.
    EXPECT_EQ(sync.marker_id(), "e1");
    EXPECT_EQ(sync.marker_time(), DateTime::utc(2025, 3, 3, 5, 1, 0));
    // The next pass asks from before the failing one and applies it.
    handed.refuse = false;
    log.clear();
    pull(sync, handed);
    EXPECT_EQ(source.asked.back(), Asked("2025-03-03T05:01:00+00:00", "e1"));
    EXPECT_THAT(log.texts(), ElementsAre("Syncing 3 executions from backend...", kSynced));
    // 100 less the 40 now sold, plus the 5 of e3; the resent e1 adds nothing.
    EXPECT_EQ(qty("OGDC"), 65.0);
    EXPECT_EQ(sync.marker_id(), "e3");
}

// A failing save is logged like any other failure of the pass and does not escape to the caller.
// The applied execution is not rolled back, and the marker stays in step with the store.
TEST_F(ExecutionSyncTest, AFailedSaveIsReportedAndWhatWasAppliedStays) {
    source.answer = Json::parse(R"([{"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 10.0, "executed_at": "2025-03-03T05:01:00+00:00"}])");
    int attempts = 0;
    // Calls the sync directly, because the fixture's pull passes a callback that cannot fail.
    sync.pull(source, *store, [&attempts] {
        ++attempts;
        throw norvik::OSError("disk full");
    });
    EXPECT_THAT(log.texts(), ElementsAre(kSyncing1, "Failed to sync with backend: disk full"));
    // At least one attempt is required; whether the sync tries the save more than once is left
    // open.
    EXPECT_GE(attempts, 1);
    EXPECT_EQ(qty("OGDC"), 100.0);
    EXPECT_EQ(sync.marker_id(), "e1");
}

// Two failures must not be turned into a log line: an aborted asio operation, which is how a
// cancellation arrives, and an interrupt. Swallowed as an ordinary sync failure, either would
// leave the caller running on after it was told to stop.
TEST_F(ExecutionSyncTest, CancellationsAndInterruptsPassThrough) {
    source.failure = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    EXPECT_THROW(pull(), boost::system::system_error);
    source.failure = std::make_exception_ptr(norvik::core::Interrupt());
    EXPECT_THROW(pull(), norvik::core::Interrupt);
    // Checked after both, so neither left a line behind on its way out.
    EXPECT_TRUE(log.texts().empty());
}

}  // namespace
