/*
 * Maps each order enum to its stored text and back through one constant table per enum. The value
 * overloads and the parse functions search the same table in opposite directions, so the two
 * directions cannot drift apart. The tables are built at compile time, and the searches allocate
 * nothing.
 */
#include "norvik/utils/enums.hpp"

#include <array>
#include <utility>

namespace norvik::utils::enums {
namespace {

// N must match the rows listed: too many rows fail to compile, but too few leave a trailing entry
// of the enum's zero member with empty text, which member_of would then return for empty input.
template <class E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

constexpr Table<OrderSide, 2> kSides{{{OrderSide::BUY, "BUY"}, {OrderSide::SELL, "SELL"}}};

constexpr Table<OrderType, 4> kTypes{{
    {OrderType::MARKET, "MARKET"},
    {OrderType::LIMIT, "LIMIT"},
    {OrderType::STOP, "STOP"},
    {OrderType::STOP_LIMIT, "STOP_LIMIT"},
}};

constexpr Table<TimeInForce, 4> kTifs{{
    {TimeInForce::DAY, "DAY"},
    {TimeInForce::GTC, "GTC"},
    {TimeInForce::IOC, "IOC"},
    {TimeInForce::FOK, "FOK"},
}};

constexpr Table<OrderStatus, 8> kStatuses{{
    {OrderStatus::PENDING, "PENDING"},
    {OrderStatus::QUEUED, "QUEUED"},
    {OrderStatus::SUBMITTED, "SUBMITTED"},
    {OrderStatus::PARTIALLY_FILLED, "PARTIALLY_FILLED"},
    {OrderStatus::FILLED, "FILLED"},
    {OrderStatus::CANCELLED, "CANCELLED"},
    {OrderStatus::REJECTED, "REJECTED"},
    {OrderStatus::EXPIRED, "EXPIRED"},
}};

template <class E, std::size_t N>
std::string_view text_of(const Table<E, N>& table, E member) noexcept {
    for (const auto& [m, text] : table)
        if (m == member) return text;
    // Reached for a member without a row, such as a newly added enumerator; the empty view parses
    // back to nothing.
    return {};
}

template <class E, std::size_t N>
std::optional<E> member_of(const Table<E, N>& table, std::string_view text) noexcept {
    for (const auto& [m, t] : table)
        if (t == text) return m;
    return std::nullopt;
}

}  // namespace

std::string_view value(OrderSide side) noexcept { return text_of(kSides, side); }
std::string_view value(OrderType type) noexcept { return text_of(kTypes, type); }
std::string_view value(TimeInForce tif) noexcept { return text_of(kTifs, tif); }
std::string_view value(OrderStatus status) noexcept { return text_of(kStatuses, status); }

std::optional<OrderSide> parse_order_side(std::string_view text) noexcept { return member_of(kSides, text); }
std::optional<OrderType> parse_order_type(std::string_view text) noexcept { return member_of(kTypes, text); }
std::optional<TimeInForce> parse_time_in_force(std::string_view text) noexcept { return member_of(kTifs, text); }
std::optional<OrderStatus> parse_order_status(std::string_view text) noexcept {
    return member_of(kStatuses, text);
}

}  // namespace norvik::utils::enums
