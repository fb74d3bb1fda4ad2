/*
 * Checks that ForwardingPortfolioService hands calls on to the service it wraps. Recorder plays
 * the wrapped service: it logs each call as text and answers with a figure of its own.
 * RefusesOneSymbol derives from the forwarding base and overrides one method. A table test sends
 * the calls through the wrapper and compares both log and answer. Two more tests follow a
 * WriteOccasion through the wrapper, first into the Recorder's log, then into a real store on a
 * file whose write lock another connection holds.
 */
#include "norvik/trader_core/portfolio/service.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

using core::DateTime;
using core::json::Json;

// The one instant used by the Recorder's answers and by the calls. Its isoformat() text,
// 2025-03-03T05:00:00+00:00, is spelled out in the expected strings of the table, so a change here
// has to be made there too.
const DateTime kTs = DateTime::utc(2025, 3, 3, 5, 0, 0);

// A service that answers every virtual with a figure of its own and keeps,
// for each call, its name and arguments as text.
class Recorder : public PortfolioService {
public:
    // Public so that a test can clear it before a call and compare it whole afterwards. Entries
    // stand in call order, so an extra, repeated or swapped call shows up as plainly as a missing
    // one.
    std::vector<std::string> calls;

    PortfolioSummary get_summary() override {
        calls.push_back("get_summary()");
        // The overload with prices answers 2.0, so a forward to the wrong get_summary() shows in
        // the answer as well as in the log.
        return {.cash = 1.0};
    }
    Json get_trades(std::int64_t limit) override {
        calls.push_back("get_trades(" + std::to_string(limit) + ")");
        return Json::array({"t"});
    }
    PortfolioSummary get_summary(const PriceMap& prices) override {
        // Logs the price of A instead of the map's size: a map holding A at 2.5 prints 2.500000,
        // whereas one lost on the way would print 0.000000.
        calls.push_back("get_summary(" + std::to_string(prices.get("A").value_or(0.0)) + ")");
        return {.cash = 2.0};
    }
    Trade record_trade(const TradeRequest& request) override {
        calls.push_back("record_trade(" + request.symbol + ")");
        return {.id = 3};
    }
    std::int64_t calculate_affordable_quantity(const AffordabilityQuery& query) override {
        calls.push_back("calculate_affordable_quantity(" + std::to_string(query.price) + ")");
        return 4;
    }
    void revalue_and_snapshot(const DateTime& ts, const PriceMap& prices) override {
        calls.push_back("revalue_and_snapshot(" + ts.isoformat() + "," + std::to_string(prices.size()) + ")");
    }
    bool buy(const std::string& symbol, double quantity, double price, const BackendExecution& e) override {
        // std::to_string prints a double with six decimals, so a quantity of 2.0 is logged as
        // 2.000000. The expected texts must use that form.
        calls.push_back("buy(" + symbol + "," + std::to_string(quantity) + "," + std::to_string(price) + "," +
                        e.execution_id.value_or("") + ")");
        return true;
    }
    bool sell(const std::string& symbol, double quantity, double price, const BackendExecution& e) override {
        calls.push_back("sell(" + symbol + "," + std::to_string(quantity) + "," + std::to_string(price) + "," +
                        e.execution_id.value_or("") + ")");
        // Answers false where buy() answers true, which tells the two apart even though their
        // arguments have the same types.
        return false;
    }
    std::optional<DateTime> last_execution_time() override {
        calls.push_back("last_execution_time()");
        return kTs;
    }
    void overwrite_cash(double cash) override { calls.push_back("overwrite_cash(" + std::to_string(cash) + ")"); }
    void apply_cash_adjustment(double delta) override {
        calls.push_back("apply_cash_adjustment(" + std::to_string(delta) + ")");
    }
    void settle_cash(double cash, const DateTime& as_of) override {
        calls.push_back("settle_cash(" + std::to_string(cash) + "," + as_of.isoformat() + ")");
    }
    std::optional<DateTime> cash_as_of() override {
        calls.push_back("cash_as_of()");
        return kTs;
    }
    double initial_cash() override {
        calls.push_back("initial_cash()");
        return 5.0;
    }
    void reset_cash(double cash) override { calls.push_back("reset_cash(" + std::to_string(cash) + ")"); }
    void restate_capital(double cash, double initial_cash) override {
        calls.push_back("restate_capital(" + std::to_string(cash) + "," + std::to_string(initial_cash) + ")");
    }
    std::optional<std::string> log_taken_in_at_open() override {
        calls.push_back("log_taken_in_at_open()");
        return "s.db-wal";
    }
    std::int64_t trade_count() override {
        calls.push_back("trade_count()");
        return 6;
    }
    std::optional<Position> get_position(const std::string& symbol) override {
        calls.push_back("get_position(" + symbol + ")");
        // Echoes the symbol asked for, and carries the quantity that the table reads back as
        // 7.000000.
        return Position{.symbol = symbol, .quantity = 7.0};
    }
    void upsert_positions(const std::vector<Position>& rows) override {
        // Logs the first row's symbol alone. at(0) throws std::out_of_range for an empty list, so
        // callers here must pass at least one row.
        calls.push_back("upsert_positions(" + rows.at(0).symbol + ")");
    }
    MetricsSnapshot metrics_snapshot(const PriceMap& prices, std::size_t max_points) override {
        calls.push_back("metrics_snapshot(" + std::to_string(prices.size()) + "," + std::to_string(max_points) + ")");
        return {.initial_cash = 8.0};
    }
    std::vector<StoredEquityPoint> stored_equity_points(std::int64_t after_id, std::size_t limit) override {
        calls.push_back("stored_equity_points(" + std::to_string(after_id) + "," + std::to_string(limit) + ")");
        return {StoredEquityPoint{.id = 9}};
    }
    std::int64_t last_stored_equity_point_id() override {
        calls.push_back("last_stored_equity_point_id()");
        return 10;
    }
    void mark_account_saved(std::int64_t trade_id, const std::string& save_mark) override {
        calls.push_back("mark_account_saved(" + std::to_string(trade_id) + "," + save_mark + ")");
    }
    std::optional<std::string> account_save_mark() override {
        calls.push_back("account_save_mark()");
        return "m";
    }
    bool has_trades_after_account_save() override {
        calls.push_back("has_trades_after_account_save()");
        return true;
    }
    std::int64_t last_trade_id() override {
        calls.push_back("last_trade_id()");
        return 11;
    }
    void mark_trade_reported(std::int64_t trade_id) override {
        calls.push_back("mark_trade_reported(" + std::to_string(trade_id) + ")");
    }
    std::vector<Trade> unreported_trades(std::size_t limit) override {
        calls.push_back("unreported_trades(" + std::to_string(limit) + ")");
        return {Trade{.id = 12}};
    }
    std::string store_id() override {
        calls.push_back("store_id()");
        return "id-13";
    }
    std::shared_ptr<client::PortfolioSyncSession> api_client() override {
        calls.push_back("api_client()");
        // A null answer proves little by itself; the logged call is what shows that the wrapper
        // asked this service.
        return nullptr;
    }
    std::optional<std::string> bot_id() override {
        calls.push_back("bot_id()");
        return "bot-14";
    }
    std::uint64_t begin_write_occasion(std::optional<core::Duration> max_wait) override {
        // The wait is turned into whole milliseconds before it is logged, so one second prints as
        // 1000 whatever unit the caller used. A missing cap prints as none, which keeps it apart
        // from a cap of 0.
        calls.push_back("begin_write_occasion(" +
                        (max_wait ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*max_wait).count())
                                  : std::string("none")) +
                        ")");
        // The id handed out here is the one end_write_occasion() has to bring back.
        return 15;
    }
    void end_write_occasion(std::uint64_t id) noexcept override {
        // The method is noexcept, so a push_back that failed to allocate would end the process
        // through std::terminate instead of raising.
        calls.push_back("end_write_occasion(" + std::to_string(id) + ")");
    }
};

// A decorator as the tests write them: it changes one fill and leaves the
// rest to the base.
class RefusesOneSymbol : public ForwardingPortfolioService {
public:
    using ForwardingPortfolioService::ForwardingPortfolioService;
    Trade record_trade(const TradeRequest& request) override {
        // Throws before the base is reached, so the wrapped service learns nothing of a refused
        // fill.
        if (request.symbol == "NO") throw ValueError("refused");
        // The qualified name is needed: a plain record_trade(request) would call this override
        // again without end.
        return ForwardingPortfolioService::record_trade(request);
    }
};

// One row of the table test. Turning each answer into text lets methods with different return
// types share one table and one comparison.
struct Forwarded {
    const char* call;  // what the wrapped service must see
    std::function<std::string(PortfolioService&)> make;  // the call through the wrapper, and its answer as text
    std::string answer;
};

TEST(ForwardingPortfolioService, EveryVirtualTheDecoratorLeavesReachesTheWrappedServiceWithItsAnswer) {
    // The test keeps its own pointer beside the wrapper's, because the log has to be read after
    // the calls have gone through the wrapper.
    auto inner = std::make_shared<Recorder>();
    RefusesOneSymbol wrapper(inner);
    // Calls are made through the interface, so they are dispatched virtually, as they would be for
    // code that knows just PortfolioService.
    PortfolioService& service = wrapper;
    // Some rows capture this map and the lambda below by reference, so both have to be declared
    // before the table and outlive its use.
    const PriceMap prices{{"A", 2.5}};
    auto text = [](const std::optional<DateTime>& t) { return t ? t->isoformat() : std::string("none"); };
    // The first field must match the Recorder's text to the letter. A virtual added to the
    // interface needs a method in Recorder and a row here; without the row nothing in this test
    // would notice that the wrapper fails to pass it on.
    const Forwarded table[] = {
        {"get_summary()", [](PortfolioService& s) { return std::to_string(s.get_summary().cash); }, "1.000000"},
        {"get_trades(7)", [](PortfolioService& s) { return s.get_trades(7).dump(); }, R"(["t"])"},
        {"get_summary(2.500000)", [&](PortfolioService& s) { return std::to_string(s.get_summary(prices).cash); },
         "2.000000"},
        {"record_trade(OK)", [](PortfolioService& s) { return std::to_string(s.record_trade({.symbol = "OK"}).id); },
         "3"},
        {"calculate_affordable_quantity(9.000000)",
         [](PortfolioService& s) { return std::to_string(s.calculate_affordable_quantity({.price = 9.0})); }, "4"},
        {"revalue_and_snapshot(2025-03-03T05:00:00+00:00,1)",
         [&](PortfolioService& s) {
             // A void method has no answer to compare. Its row returns a dash to fill the field,
             // and the log entry carries the whole check.
             s.revalue_and_snapshot(kTs, prices);
             return std::string("-");
         },
         "-"},
        {"buy(A,2.000000,3.000000,e1)",
         [](PortfolioService& s) { return std::to_string(s.buy("A", 2.0, 3.0, {.execution_id = "e1"})); }, "1"},
        {"sell(A,2.000000,3.000000,e2)",
         [](PortfolioService& s) { return std::to_string(s.sell("A", 2.0, 3.0, {.execution_id = "e2"})); }, "0"},
        {"last_execution_time()", [&](PortfolioService& s) { return text(s.last_execution_time()); },
         "2025-03-03T05:00:00+00:00"},
        {"overwrite_cash(4.000000)",
         [](PortfolioService& s) {
             s.overwrite_cash(4.0);
             return std::string("-");
         },
         "-"},
        {"apply_cash_adjustment(-1.000000)",
         [](PortfolioService& s) {
             s.apply_cash_adjustment(-1.0);
             return std::string("-");
         },
         "-"},
        // The base class's settle_cash() would overwrite the cash instead.
        {"settle_cash(6.000000,2025-03-03T05:00:00+00:00)",
         [](PortfolioService& s) {
             s.settle_cash(6.0, kTs);
             return std::string("-");
         },
         "-"},
        {"cash_as_of()", [&](PortfolioService& s) { return text(s.cash_as_of()); }, "2025-03-03T05:00:00+00:00"},
        {"initial_cash()", [](PortfolioService& s) { return std::to_string(s.initial_cash()); }, "5.000000"},
        {"reset_cash(3.000000)",
         [](PortfolioService& s) {
             s.reset_cash(3.0);
             return std::string("-");
         },
         "-"},
        {"restate_capital(3.000000,2.000000)",
         [](PortfolioService& s) {
             s.restate_capital(3.0, 2.0);
             return std::string("-");
         },
         "-"},
        {"log_taken_in_at_open()", [](PortfolioService& s) { return s.log_taken_in_at_open().value_or("none"); },
         "s.db-wal"},
        {"trade_count()", [](PortfolioService& s) { return std::to_string(s.trade_count()); }, "6"},
        {"get_position(A)", [](PortfolioService& s) { return std::to_string(s.get_position("A")->quantity); },
         "7.000000"},
        {"upsert_positions(B)",
         [](PortfolioService& s) {
             // The outer braces make the vector and the inner ones its single Position, whose
             // symbol the Recorder reads.
             s.upsert_positions({{.symbol = "B"}});
             return std::string("-");
         },
         "-"},
        {"metrics_snapshot(1,20)",
         [&](PortfolioService& s) { return std::to_string(s.metrics_snapshot(prices, 20).initial_cash); },
         "8.000000"},
        {"stored_equity_points(3,4)",
         [](PortfolioService& s) { return std::to_string(s.stored_equity_points(3, 4).at(0).id); }, "9"},
        {"last_stored_equity_point_id()",
         [](PortfolioService& s) { return std::to_string(s.last_stored_equity_point_id()); }, "10"},
        {"mark_account_saved(5,m)",
         [](PortfolioService& s) {
             s.mark_account_saved(5, "m");
             return std::string("-");
         },
         "-"},
        {"account_save_mark()", [](PortfolioService& s) { return s.account_save_mark().value_or("none"); }, "m"},
        {"has_trades_after_account_save()",
         [](PortfolioService& s) { return std::to_string(s.has_trades_after_account_save()); }, "1"},
        {"last_trade_id()", [](PortfolioService& s) { return std::to_string(s.last_trade_id()); }, "11"},
        {"mark_trade_reported(6)",
         [](PortfolioService& s) {
             s.mark_trade_reported(6);
             return std::string("-");
         },
         "-"},
        {"unreported_trades(2)", [](PortfolioService& s) { return std::to_string(s.unreported_trades(2).at(0).id); },
         "12"},
        {"store_id()", [](PortfolioService& s) { return s.store_id(); }, "id-13"},
        {"api_client()", [](PortfolioService& s) { return std::to_string(s.api_client() == nullptr); }, "1"},
        {"bot_id()", [](PortfolioService& s) { return s.bot_id().value_or("none"); }, "bot-14"},
        {"begin_write_occasion(250)",
         [](PortfolioService& s) { return std::to_string(s.begin_write_occasion(std::chrono::milliseconds(250))); },
         "15"},
        {"begin_write_occasion(none)",
         [](PortfolioService& s) { return std::to_string(s.begin_write_occasion(std::nullopt)); }, "15"},
        {"end_write_occasion(15)",
         [](PortfolioService& s) {
             // The Recorder keeps no list of open occasions, so a bare id without a begin before
             // it is enough to see whether it arrives unchanged.
             s.end_write_occasion(15);
             return std::string("-");
         },
         "-"},
    };
    for (const Forwarded& row : table) {
        // All rows share the expectations below, so the trace is what names the row that failed.
        SCOPED_TRACE(row.call);
        inner->calls.clear();
        EXPECT_EQ(row.make(service), row.answer);
        // Comparing the whole vector demands exactly one call. A settle_cash() that arrived as
        // overwrite_cash(6.000000), or a call made twice, fails here even if the answer is right.
        EXPECT_EQ(inner->calls, std::vector<std::string>{row.call});
    }
    // The one override changes what it says it changes.
    inner->calls.clear();
    // The exception alone could have come from further down; the empty log after it shows that the
    // refusal took place in the decorator.
    EXPECT_THROW(service.record_trade({.symbol = "NO"}), ValueError);
    EXPECT_TRUE(inner->calls.empty());
}

// WriteOccasion begins on construction and ends on destruction, and both calls have to pass
// through the decorator. The id 15 that the Recorder gave out at the begin comes back at the end,
// so the occasion is the wrapped service's and not one the wrapper made up.
TEST(ForwardingPortfolioService, AnOccasionBegunThroughTheDecoratorIsTheWrappedServicesOwn) {
    auto inner = std::make_shared<Recorder>();
    {
        // Nobody else owns this wrapper, so the occasion itself has to keep it alive until its own
        // end. One second reaches the Recorder as 1000 milliseconds.
        const WriteOccasion occasion(std::make_shared<RefusesOneSymbol>(inner), std::chrono::seconds(1));
        EXPECT_EQ(inner->calls, std::vector<std::string>{"begin_write_occasion(1000)"});
    }
    // The parentheses around the vector stop the macro from splitting its braces at the comma.
    EXPECT_EQ(inner->calls, (std::vector<std::string>{"begin_write_occasion(1000)", "end_write_occasion(15)"}));
    // A wrapper around nothing is refused at construction, not at the first forwarded call.
    EXPECT_THROW(RefusesOneSymbol(nullptr), ValueError);
}

// Another connection of this process holds the store file's write lock
// (BEGIN IMMEDIATE). Through the decorator, an occasion capped at 0 makes a
// fill refused busy at once: were the occasion lost on the way, the fill
// would wait the store's busy timeout of 5 s before its refusal.
TEST(ForwardingPortfolioService, AnOccasionThroughTheDecoratorCapsTheWrappedStoresWait) {
    testing::TempDir tmp;
    // A real file is needed because two connections must meet on one database; each connection to
    // :memory: would have its own.
    const auto file = tmp / "w.db";
    auto store = PortfolioService::open({.initial_cash = 1000.0, .db_url = "sqlite:///" + file.string()});
    auto wrapper = std::make_shared<RefusesOneSymbol>(store);
    // Without OPEN_CREATE the file must already exist, so the store has to be opened first.
    SQLite::Database holder(file.string(), SQLite::OPEN_READWRITE);
    // A plain BEGIN takes no lock until its first write and would let the fill below go through.
    holder.exec("BEGIN IMMEDIATE");

    const auto began = std::chrono::steady_clock::now();
    try {
        // The occasion lives inside the try block, so unwinding ends it before the handler runs.
        const WriteOccasion occasion(wrapper, std::chrono::milliseconds(0));
        wrapper->record_trade({.ts = kTs, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0});
        ADD_FAILURE() << "a fill went through while another connection held the write lock";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.code(), 5) << e.what();  // SQLITE_BUSY
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    // Half of the 5 s busy timeout: far more than a refusal at once needs, even on a slow machine,
    // yet well short of an uncapped wait.
    EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "the occasion's cap of 0 did not reach the store";

    holder.exec("ROLLBACK");
    // The same fill is taken once the lock is gone. A count of 1 then also shows that the refused
    // attempt left no trade behind.
    wrapper->record_trade({.ts = kTs, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0});
    EXPECT_EQ(store->trade_count(), 1);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
