#pragma once
// The order vocabularies shared by the stores, the queues and the engine.
// Each member has one value text: the text that is stored in the SQLite
// tables, put into the queued order text and sent to peers. Only the value
// texts are persisted, so renaming a member is free but changing a value text
// changes the stored data. Value texts are upper-case ASCII and contain no
// quote character.

#include <optional>
#include <string_view>

namespace norvik::utils::enums {

// Side of an order.
enum class OrderSide { BUY, SELL };

// How an order is priced.
enum class OrderType { MARKET, LIMIT, STOP, STOP_LIMIT };

// How long an order stays working.
enum class TimeInForce { DAY, GTC, IOC, FOK };

// Life cycle of an order. QUEUED is an order held until the market opens.
enum class OrderStatus { PENDING, QUEUED, SUBMITTED, PARTIALLY_FILLED, FILLED, CANCELLED, REJECTED, EXPIRED };

// The value text of a member ("BUY", "MARKET", "DAY", "PARTIALLY_FILLED", ...).
// The views point at static storage.
std::string_view value(OrderSide side) noexcept;
std::string_view value(OrderType type) noexcept;
std::string_view value(TimeInForce tif) noexcept;
std::string_view value(OrderStatus status) noexcept;

// The member whose value text is exactly `text` (case-sensitive), or none.
std::optional<OrderSide> parse_order_side(std::string_view text) noexcept;
std::optional<OrderType> parse_order_type(std::string_view text) noexcept;
std::optional<TimeInForce> parse_time_in_force(std::string_view text) noexcept;
std::optional<OrderStatus> parse_order_status(std::string_view text) noexcept;

}  // namespace norvik::utils::enums
