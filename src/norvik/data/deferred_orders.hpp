#pragma once
// norvik.data.deferred_orders: orders submitted while the exchange is closed,
// held in the table `deferred_orders` (by default in "norvik.db", beside the
// ledger's tables, whose `orders`(id) its rows name by an unenforced foreign
// key) until the next market open.
//
// Each stored order waits for the session open that the exchange clock
// reported when it was stored (kept as UTC text in `execute_at`). Once the
// market is open, dequeue_orders() hands out every due order once and marks
// it "processing"; the caller later marks it executed or removes it.
//
// Row status: "queued" (stored) -> "processing" (released) -> "executed"
// (mark_executed); "failed" for a due row whose stored text could not be read
// at release. Storing an order id again makes its row "queued" anew.
//
// Thread safety: every member may be called from any thread. One instance
// serialises its operations on its own mutex (one connection per operation).
// Every write is one transaction begun IMMEDIATE; a release selects and
// marks its rows in one, so releases through different instances or
// processes on one file never hand out the same order twice. An operation
// that finds the file locked by another connection waits for it, retrying
// at short random intervals so that no waiter starves behind the others,
// for up to 30 seconds a statement before it fails with "database is
// locked". The file keeps SQLite's rollback journal, so other programs open
// it as before.
//
// Failures are not caught (except the market-status service's, see
// dequeue_orders): database failures (norvik::DatabaseError with SQLite's
// message and codes, the SQLiteCpp exception nested as its cause) reach the
// caller after the transaction has been rolled back.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/ledger_store.hpp"
#include "norvik/utils/enums.hpp"

namespace norvik::data::deferred_orders {

// A stored order handed back: an object with the keys "id", "symbol", "qty",
// "side", "order_type", "price", "time_in_force" (the stored order text, in
// that order), then "queued_at", "execute_at" (listing only) and "bot_id"
// (null when none).
using QueuedOrder = core::json::Json;

// The seven fields of an order that the queue stores.
struct DeferredOrder {
    std::string id;
    std::string symbol;
    std::int64_t qty = 0;
    utils::enums::OrderSide side = utils::enums::OrderSide::BUY;
    utils::enums::OrderType order_type = utils::enums::OrderType::MARKET;
    std::optional<double> price = std::nullopt;  // null in the stored text when absent
    utils::enums::TimeInForce time_in_force = utils::enums::TimeInForce::DAY;
};

// What the queue asks of the exchange clock. The default, PsxExchangeClock,
// answers from norvik.utils.session_clock and the process-wide market-status
// service of norvik.utils.session_clock_service; tests put fakes in its place.
// Called from the threads that call the queue.
class ExchangeClock {
public:
    virtual ~ExchangeClock();
    // The next session open after `now` (aware; at or after `now`'s open on
    // the same day gives a later day's open).
    virtual core::DateTime next_market_open(const core::DateTime& now) = 0;
    // The market-status service's answer to "is the market open now". May
    // throw; the queue then asks trading_hours_open() instead.
    virtual bool service_market_open() = 0;
    // The exchange's trading-hours rule at `now`.
    virtual bool trading_hours_open(const core::DateTime& now) = 0;
};

class PsxExchangeClock : public ExchangeClock {
public:
    core::DateTime next_market_open(const core::DateTime& now) override;
    bool service_market_open() override;
    bool trading_hours_open(const core::DateTime& now) override;
};

class DeferredOrders {
public:
    // Creates the table and its two indexes in `db_path` when missing (the
    // file too; its folder must exist); existing rows are kept. The file
    // needs no `orders` table. `clock` gives the store's times; null pointers
    // select PsxExchangeClock and core::default_clock().
    explicit DeferredOrders(std::string db_path = "norvik.db",
                            std::shared_ptr<ExchangeClock> exchange = nullptr,
                            std::shared_ptr<core::Clock> clock = nullptr);

    DeferredOrders(const DeferredOrders&) = delete;
    DeferredOrders& operator=(const DeferredOrders&) = delete;

    const std::string& db_path() const noexcept { return db_path_; }

    // Stores the order as "queued" with the next market open (as UTC text) as
    // its release time, replacing any row of the same order id in full. The
    // stored text is one line of JSON with ", " and ": " separators and
    // non-ASCII characters escaped. An absent bot id is stored as NULL.
    void enqueue_order(const DeferredOrder& order, const std::optional<std::string>& bot_id = std::nullopt);
    // The same for a ledger order: only its seven queue fields are stored.
    void enqueue_order(const ledger_store::OrderInput& order,
                       const std::optional<std::string>& bot_id = std::nullopt);

    // The "queued" rows, earliest release first; all bots when `bot_id` is
    // absent or empty, else only that bot's. Nothing changes. A row whose
    // stored text is not a JSON object is left out, with a logged error.
    std::vector<QueuedOrder> get_queued_orders(const std::optional<std::string>& bot_id = std::nullopt);

    // Deletes the row of `order_id`, whatever its status.
    void remove_queued_order(std::string_view order_id);

    // Sets the row's status to "executed", whatever it was.
    void mark_executed(std::string_view order_id);

    // Releases the due orders: when the market is open (the market-status
    // service says so; when asking it fails, the trading-hours rule decides),
    // returns every "queued" row whose release time is at or before now,
    // oldest stored first, and marks them "processing" in the same write
    // transaction. A due row whose stored text is not a JSON object is marked
    // "failed" with a logged error and the others are released. Returns an
    // empty list while the market is closed. The records carry no
    // "execute_at".
    std::vector<QueuedOrder> dequeue_orders(const std::optional<std::string>& bot_id = std::nullopt);

private:
    std::string db_path_;
    std::shared_ptr<ExchangeClock> exchange_;
    std::shared_ptr<core::Clock> clock_;
    std::mutex lock_;
};

}  // namespace norvik::data::deferred_orders
