#include "norvik/data/quote_spread.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "norvik/core/ascii.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::quote_spread {
namespace {

constexpr double kBidFactor = 0.9995;
constexpr double kAskFactor = 1.0005;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether `text` equals `upper` (upper-case ASCII) regardless of ASCII case.
bool equals_ascii_nocase(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != upper[i]) {
            return false;
        }
    }
    return true;
}

// A decimal number as people write one: [sign] digits [. digits] [exponent],
// or [sign] inf / infinity / nan in any case. None for anything else.
std::optional<double> parse_decimal(std::string_view text) {
    while (!text.empty() && core::is_ascii_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && core::is_ascii_space(text.back())) {
        text.remove_suffix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ascii_nocase(text, "INF") || equals_ascii_nocase(text, "INFINITY")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ascii_nocase(text, "NAN")) {
        return std::numeric_limits<double>::quiet_NaN();
    }

    // Validate the grammar ourselves: from_chars would also take "nan(...)"
    // and stop early on trailing characters.
    std::size_t i = 0;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    std::size_t leading_zeros = 0;  // zeros before the first non-zero digit
    bool seen_nonzero = false;
    auto count_digit = [&](char c) {
        if (!seen_nonzero) {
            if (c == '0') {
                ++leading_zeros;
            } else {
                seen_nonzero = true;
            }
        }
    };
    while (i < text.size() && is_digit(text[i])) {
        count_digit(text[i]);
        ++int_digits;
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            count_digit(text[i]);
            ++frac_digits;
            ++i;
        }
    }
    if (int_digits + frac_digits == 0) {
        return std::nullopt;
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exp_negative = text[i] == '-';
            ++i;
        }
        const std::size_t exp_start = i;
        while (i < text.size() && is_digit(text[i])) {
            if (exponent < 1'000'000'000LL) {
                exponent = exponent * 10 + (text[i] - '0');
            }
            ++i;
        }
        if (i == exp_start) {
            return std::nullopt;
        }
        if (exp_negative) {
            exponent = -exponent;
        }
    }
    if (i != text.size()) {
        return std::nullopt;
    }

    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: overflow reads as infinity and
        // underflow as zero, as the usual decimal readers do. The position of
        // the leading digit decides which, since either case is far from 1.
        const long long leading_position = static_cast<long long>(int_digits) -
                                           static_cast<long long>(leading_zeros) + exponent;
        value = leading_position > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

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
            if (auto parsed = parse_decimal(text)) {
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
    return equals_ascii_nocase(side, "BUY");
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
