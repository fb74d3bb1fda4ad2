#include "norvik/data/quote_spread.hpp"

#include <optional>
#include <string>

#include "norvik/core/ascii.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::quote_spread {
namespace {

constexpr double kBidFactor = 0.9995;
constexpr double kAskFactor = 1.0005;

// Reading rule 2: a number as a real, text as a decimal number.
double to_real(const Quote& value) {
    switch (value.type()) {
        case Quote::value_t::number_float:
            return value.get<double>();
        case Quote::value_t::number_integer:
            return static_cast<double>(value.get<std::int64_t>());
        case Quote::value_t::number_unsigned:
            return static_cast<double>(value.get<std::uint64_t>());
        case Quote::value_t::boolean:
            return value.get<bool>() ? 1.0 : 0.0;
        case Quote::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // Text as people write a decimal number, "inf", "infinity" and
            // "nan" included; beyond the double range reads as infinity.
            if (auto parsed = core::parse_decimal(text, core::kLenientDecimal)) {
                return *parsed;
            }
            throw ValueError("could not convert string to float: '" + text + "'");
        }
        default:
            throw TypeError(std::string("a price must be a number or decimal text, not ") + value.type_name());
    }
}

// Reading rule 1, then rule 2.
double read_value(const Quote& quote, const char* key) {
    const auto it = quote.find(key);
    if (it == quote.end()) {
        return 0.0;
    }
    const Quote& value = *it;
    switch (value.type()) {
        case Quote::value_t::null:
            return 0.0;
        case Quote::value_t::string:
            if (value.get_ref<const std::string&>().empty()) {
                return 0.0;
            }
            break;
        default:
            break;
    }
    // false and every zero are 0 under either rule.
    return to_real(value);
}

void require_object(const Quote& quote) {
    if (!quote.is_object()) {
        throw TypeError(std::string("a quote must be a key/value map, not ") + quote.type_name());
    }
}

struct Book {
    double last;
    double bid;
    double ask;
};

// A positive (or NaN) price with a side at 0 or below gets the synthetic book.
bool needs_synthetic_book(const Book& book) {
    return !(book.last <= 0.0) && (book.bid <= 0.0 || book.ask <= 0.0);
}

void write_synthetic_book(Quote& quote, Book& book) {
    const auto [bid, ask] = synthetic_bid_ask_from_last(book.last);
    quote["bid"] = bid;
    quote["ask"] = ask;
    book.bid = bid;
    book.ask = ask;
}

// What ensure_bid_ask_on_quote followed by reading the three keys gives, with
// each key looked up once: both read in the same order and fail alike.
Book complete_and_read(Quote& quote) {
    require_object(quote);
    Book book{read_value(quote, "price"), read_value(quote, "bid"), read_value(quote, "ask")};
    if (needs_synthetic_book(book)) {
        write_synthetic_book(quote, book);
    }
    return book;
}

double ask_price(const Book& book) {
    if (book.ask > 0.0) {
        return book.ask;
    }
    if (book.last > 0.0) {
        return synthetic_bid_ask_from_last(book.last).second;
    }
    return 0.0;
}

double bid_price(const Book& book) {
    if (book.bid > 0.0) {
        return book.bid;
    }
    if (book.last > 0.0) {
        return synthetic_bid_ask_from_last(book.last).first;
    }
    return 0.0;
}

bool is_buy(std::string_view side) {
    return core::iequals_ascii(side, "BUY");
}

}  // namespace

std::pair<double, double> synthetic_bid_ask_from_last(double last) {
    if (!(last > 0.0)) {
        return {0.0, 0.0};
    }
    return {core::round_half_even(last * kBidFactor, 2), core::round_half_even(last * kAskFactor, 2)};
}

std::pair<double, double> synthetic_bid_ask_from_last(const Quote& last) {
    return synthetic_bid_ask_from_last(to_real(last));
}

Quote& ensure_bid_ask_on_quote(Quote& quote) {
    if (!quote.is_object()) {
        return quote;
    }
    Book book{read_value(quote, "price"), 0.0, 0.0};
    if (book.last <= 0.0) {
        return quote;
    }
    book.bid = read_value(quote, "bid");
    book.ask = read_value(quote, "ask");
    if (needs_synthetic_book(book)) {
        write_synthetic_book(quote, book);
    }
    return quote;
}

double mark_execution_price(Quote& quote, std::string_view side) {
    const Book book = complete_and_read(quote);
    return is_buy(side) ? ask_price(book) : bid_price(book);
}

double mark_to_market_price(Quote& quote, double qty) {
    const Book book = complete_and_read(quote);
    return qty < 0.0 ? ask_price(book) : bid_price(book);
}

}  // namespace norvik::data::quote_spread
