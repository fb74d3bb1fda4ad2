#pragma once
// norvik.data.ledger_store: a simulated brokerage ledger in one SQLite file:
// the orders (table `orders`), the open positions (`positions`, one row per
// upper-cased symbol) and one account row (`account`, id 1).
//
// The store holds nothing but the file's path: every operation opens its own
// connection (5-second busy time-out), runs in one transaction, and closes the
// connection before it returns. Any thread may call any operation; stores and
// processes sharing one file meet only in SQLite's file locking. Operations
// that read and then write (update_position, update_account, update_balance)
// run as one write transaction (BEGIN IMMEDIATE), so concurrent callers never
// lose an update or create a second row.
//
// Failures are not caught: a database failure (std::runtime_error from
// SQLiteCpp) or a ValueError reaches the caller after the operation's
// transaction has been rolled back and its connection closed.
//
// Time columns hold ISO 8601 text; every read returns them in UTC through
// parse_ts(). Symbols are compared with ASCII upper-casing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/utils/enums.hpp"

namespace norvik::data::ledger_store {

// An order as it is saved: the enumeration members give the value texts
// stored in their columns.
struct OrderInput {
    std::string id;
    std::string symbol;  // stored unchanged (no change of letter case)
    std::int64_t qty = 0;
    utils::enums::OrderSide side = utils::enums::OrderSide::BUY;
    utils::enums::OrderType order_type = utils::enums::OrderType::MARKET;
    utils::enums::OrderStatus status = utils::enums::OrderStatus::PENDING;
    utils::enums::TimeInForce time_in_force = utils::enums::TimeInForce::DAY;
    std::optional<double> price = std::nullopt;
    std::optional<double> filled_avg_price = std::nullopt;
    std::optional<std::int64_t> filled_qty = std::nullopt;
    std::optional<double> commission = std::nullopt;        // absent is stored as NULL and reads as 0.0
    std::optional<double> slippage_applied = std::nullopt;  // same
    std::optional<double> total_cost = std::nullopt;
    // Written as ISO text with its own offset (none when naive), not
    // converted to UTC.
    core::DateTime created_at;
    std::optional<core::DateTime> submitted_at = std::nullopt;
    std::optional<core::DateTime> filled_at = std::nullopt;
    std::optional<core::DateTime> cancelled_at = std::nullopt;
};

// An order row read back. The four vocabulary fields hold the stored value
// texts; the times are UTC.
struct Order {
    std::string id;
    std::string symbol;
    std::int64_t qty = 0;
    std::string side;
    std::string order_type;
    std::string status;
    std::string time_in_force;
    std::optional<double> price = std::nullopt;
    std::optional<double> filled_avg_price = std::nullopt;
    std::optional<std::int64_t> filled_qty = std::nullopt;
    double commission = 0.0;        // a stored NULL reads as 0.0
    double slippage_applied = 0.0;  // same
    std::optional<double> total_cost = std::nullopt;
    core::DateTime created_at;
    std::optional<core::DateTime> submitted_at = std::nullopt;
    std::optional<core::DateTime> filled_at = std::nullopt;
    std::optional<core::DateTime> cancelled_at = std::nullopt;
};

// A position row read back.
struct Position {
    std::string symbol;
    std::int64_t qty = 0;  // signed: negative for a short position
    double avg_price = 0.0;
    std::optional<double> market_value = std::nullopt;
    std::optional<double> unrealized_pnl = std::nullopt;
    std::optional<double> unrealized_pnl_pct = std::nullopt;
    core::DateTime updated_at;  // UTC
};

// The account row read back (its id, always 1, is not carried).
struct Account {
    double balance = 0.0;
    double equity = 0.0;
    double buying_power = 0.0;
    core::DateTime updated_at;  // UTC
};

// The optional columns update_order_status() may set besides the status.
struct StatusUpdate {
    std::optional<double> filled_avg_price = std::nullopt;  // must be finite when given
    std::optional<std::int64_t> filled_qty = std::nullopt;
    std::optional<core::DateTime> filled_at = std::nullopt;
    std::optional<core::DateTime> cancelled_at = std::nullopt;
};

// The optional valuation columns of update_position(); absent ones are
// written as NULL.
struct PositionValuation {
    std::optional<double> market_value = std::nullopt;
    std::optional<double> unrealized_pnl = std::nullopt;
    std::optional<double> unrealized_pnl_pct = std::nullopt;
};

class LedgerStore {
public:
    // Creates the three tables in `db_path` when missing (the file is created
    // too; its folder must exist). Existing tables and rows are kept as they
    // are. `clock` gives the `updated_at` stamps (null: core::default_clock()).
    explicit LedgerStore(std::string db_path = "norvik.db",
                         std::shared_ptr<core::Clock> clock = nullptr);

    // The path as given: a relative path is resolved against the working
    // directory each time a connection opens.
    const std::string& db_path() const noexcept { return db_path_; }

    // Deletes every order and every position; the account row stays.
    void clear_all();

    // ---- Orders -----------------------------------------------------------

    // Inserts the order, or replaces the whole row that has the same id.
    void save_order(const OrderInput& order);

    // The orders, newest `created_at` text first, optionally only those with
    // `status` and those whose symbol equals `symbol` regardless of ASCII
    // letter case (an empty symbol filters nothing). A stored time text that
    // is not ISO 8601 fails the whole call with a ValueError.
    std::vector<Order> get_orders(std::optional<utils::enums::OrderStatus> status = std::nullopt,
                                  std::optional<std::string_view> symbol = std::nullopt);

    // The order with exactly this id, or none.
    std::optional<Order> get_order_by_id(std::string_view order_id);

    // Sets the status and those of `update`'s columns that are given; every
    // other column keeps its value. An id without a row changes nothing. A
    // non-finite filled_avg_price is a ValueError and changes nothing.
    void update_order_status(std::string_view order_id, utils::enums::OrderStatus status,
                             const StatusUpdate& update = {});

    // ---- Positions --------------------------------------------------------

    // Every position, in the order the rows were first inserted. A stored
    // time text that is not ISO 8601 fails the whole call with a ValueError.
    std::vector<Position> get_positions();

    // The position of `symbol` (ASCII letter case ignored), or none. Reads the
    // whole table as get_positions() does.
    std::optional<Position> get_position(std::string_view symbol);

    // Writes the position of `symbol` upper-cased: its row is updated in place
    // (its place in get_positions() kept) or inserted. Every column but the
    // symbol is replaced; absent valuation values become NULL. A quantity of
    // zero is stored like any other.
    void update_position(std::string_view symbol, std::int64_t qty, double price,
                         const PositionValuation& valuation = {});

    // Removes the position of `symbol` (ASCII letter case ignored), if any.
    void delete_position(std::string_view symbol);

    // ---- Account ----------------------------------------------------------

    // Sets the cash balance, keeping equity and buying power as stored
    // (rounded again); a new account starts with all three equal to
    // `balance`. Amounts are stored as utils::currency::format_pkr() returns them.
    void update_balance(double balance);

    // Writes all three amounts (each through format_pkr()), creating the row
    // with id 1 when missing.
    void update_account(double balance, double equity, double buying_power);

    // The account, or none before the first write.
    std::optional<Account> get_account();

private:
    std::string db_path_;
    std::shared_ptr<core::Clock> clock_;
};

// Reads a stored time text: none for none or empty text; a date alone is
// midnight; a text without offset is taken as UTC; one with an offset is
// converted to UTC. Anything else is a ValueError
// ("Invalid isoformat string: '<text>'").
std::optional<core::DateTime> parse_ts(std::optional<std::string_view> value);

}  // namespace norvik::data::ledger_store
