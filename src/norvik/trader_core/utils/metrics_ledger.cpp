/*
 * Turns a trading run's figures into text fields and appends them as CSV records to three files.
 * Each write method lists its fields in the order of that file's header constant and hands both to
 * csv::append_record, so a column can only be added or moved in both places together. Doubles are
 * formatted by real_text, metric values from JSON by field_text, and position figures by Number,
 * which also does the arithmetic. The only state is the pair of absolute paths fixed by the
 * constructor; the positions path is derived from the first of them on each call.
 */
#include "norvik/trader_core/utils/metrics_ledger.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "norvik/core/csv.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::utils::metrics_ledger {

namespace fs = std::filesystem;
namespace csv = core::csv;
using core::DateTime;
using Fields = std::vector<std::string>;

namespace {

// Never destroyed, as the objects below: the library's threads may use them while another
// thread's exit() destroys static objects.
const Fields& kMetricsHeader = *new Fields{"timestamp", "equity", "cash",
                                           "positions_value", "total_return_pct", "daily_return_pct",
                                           "session_return_pct", "cumulative_return_pct", "unrealized_pnl",
                                           "realized_pnl", "sharpe_ratio", "session_sharpe_ratio",
                                           "sortino_ratio", "max_drawdown_pct", "drawdown",
                                           "volatility_pct", "win_loss_ratio", "exposure_pct",
                                           "turnover_pct", "total_fees", "avg_slippage_bps",
                                           "positions_snapshot"};
// Column order of the record built in write_trade.
const Fields& kTradesHeader = *new Fields{"timestamp", "symbol",     "side",         "quantity",      "price",
                                          "realized_pnl", "cash_after", "equity_after", "slippage_value"};
// Column order of the record built in write_positions; its last two columns are calculated there,
// the others are taken from the input.
const Fields& kPositionsHeader = *new Fields{"timestamp",    "symbol",         "qty",          "avg_price",
                                             "market_price", "unrealized_pnl", "market_value"};

const csv::WriterOptions& kDialect = *new csv::WriterOptions{};  // ",", minimal quoting, CR LF

std::string real_text(double x) { return core::repr_double(x); }

// A number of a position record: an integer or a real, as JSON gave it.
struct Number {
    // Selects the member that counts: i when true, d when false. A default Number is the integer 0
    // and prints as "0", not "0.0".
    bool integer = true;
    std::int64_t i = 0;
    double d = 0.0;

    static Number of(const Json& value, const char* what) {
        // A boolean takes part as the integer 1 or 0, so a qty of true prints as "1".
        if (value.is_boolean()) return {true, value.get<bool>() ? 1 : 0, 0.0};
        if (value.is_number_integer()) return {true, value.get<std::int64_t>(), 0.0};
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) throw OverflowError(std::string(what) + " is too large");
            return {true, static_cast<std::int64_t>(u), 0.0};
        }
        if (value.is_number_float()) return {false, 0, value.get<double>()};
        throw TypeError(std::string(what) + " must be a number, not " + value.type_name());
    }
    // Integers beyond 2^53 in size may be rounded by this conversion, so the operators use it only
    // when at least one side is a real.
    double real() const { return integer ? static_cast<double>(i) : d; }
    std::string text() const { return integer ? std::to_string(i) : real_text(d); }

    // The result stays an integer only when both sides are: 105 - 100 gives "5", while 105 - 99.5
    // gives "5.5".
    friend Number operator-(const Number& a, const Number& b) {
        if (a.integer && b.integer) {
            std::int64_t r = 0;
            // Signed overflow is undefined in C++, so the builtin reports it and the result is
            // discarded in favour of an exception.
            if (__builtin_sub_overflow(a.i, b.i, &r)) throw OverflowError("integer overflow in unrealized_pnl");
            return {true, r, 0.0};
        }
        return {false, 0, a.real() - b.real()};
    }
    friend Number operator*(const Number& a, const Number& b) {
        if (a.integer && b.integer) {
            std::int64_t r = 0;
            if (__builtin_mul_overflow(a.i, b.i, &r)) throw OverflowError("integer overflow in a position value");
            return {true, r, 0.0};
        }
        return {false, 0, a.real() * b.real()};
    }
};

// Only existence is tested, not size or content. If the test itself fails it counts as missing,
// and the append that follows meets the underlying problem.
void write_header_if_missing(const fs::path& path, const Fields& header) {
    std::error_code ec;
    if (fs::exists(path, ec)) return;
    core::append_line(path, csv::format_record(header, kDialect), kDialect.line_end);
}

// Resolving once at construction keeps the files in place if the process changes its working
// directory later.
fs::path absolute_path(const fs::path& path) { return path.is_absolute() ? path : fs::current_path() / path; }

}  // namespace

MetricsLedgerWriter::MetricsLedgerWriter(std::optional<fs::path> metrics_path, std::optional<fs::path> trades_path)
    : metrics_path_(absolute_path(metrics_path.value_or("ardent_metrics.csv"))),
      trades_path_(absolute_path(trades_path.value_or("ardent_trades.csv"))) {
    // The headers are written one after the other, so an exception from the second can leave a new
    // metrics file behind.
    write_header_if_missing(metrics_path_, kMetricsHeader);
    write_header_if_missing(trades_path_, kTradesHeader);
}

// Two writers whose metrics paths differ only in the last extension share one positions file:
// run.csv and run.txt both lead to run_positions.csv.
fs::path MetricsLedgerWriter::positions_path() const {
    return metrics_path_.parent_path() / (metrics_path_.stem().string() + "_positions.csv");
}

void MetricsLedgerWriter::write_metrics(const DateTime& timestamp, double equity, double cash, double positions_value,
                                        const Json& metrics, double total_fees, double avg_slippage_bps,
                                        const std::optional<Json>& positions_snapshot) {
    // Checked before anything is formatted, so a wrong type leaves the file untouched.
    if (!metrics.is_object()) throw TypeError(std::string("metrics must be an object, not ") + metrics.type_name());
    std::string snapshot;
    if (positions_snapshot && positions_snapshot->is_array() && !positions_snapshot->empty()) {
        // A snapshot that cannot be serialised costs only its own column; the figures of the cycle
        // are still recorded.
        try {
            snapshot = core::json::dump_line(*positions_snapshot);
        } catch (const std::exception&) {
            snapshot.clear();  // a value JSON cannot hold leaves the field empty
        }
    }
    // Presence of the key decides, not its value: an absent total_return_pct gives "0.0", a null
    // one an empty field.
    const auto value_or = [&](const char* key, const std::string& fallback) {
        const auto it = metrics.find(key);
        return it == metrics.end() ? fallback : core::json::field_text(*it);
    };
    // The predicate names the present values that count as no figure, so columns can differ: a
    // sharpe_ratio of 0 is written as "0", but a sortino_ratio of 0 leaves the field empty.
    const auto empty_when = [&](const char* key, auto&& is_empty) {
        const auto it = metrics.find(key);
        return it == metrics.end() || is_empty(*it) ? std::string() : core::json::field_text(*it);
    };
    const auto falsy = [](const Json& v) { return !core::json::truthy(v); };
    const std::string zero = "0.0";
    // These three are resolved ahead of the record because each is used twice. With
    // daily_return_pct 1.5 and no session_return_pct, both columns read "1.5"; the drawdown fills
    // two columns in any case.
    const std::string total_return = value_or("total_return_pct", zero);
    const std::string daily_return = value_or("daily_return_pct", zero);
    const std::string drawdown = value_or("max_drawdown_pct", zero);
    // Fields are matched to kMetricsHeader by position alone, so a swapped pair here would put
    // figures under the wrong heading without an error.
    const Fields record = {
        timestamp.isoformat(),
        real_text(equity),
        real_text(cash),
        real_text(positions_value),
        total_return,
        daily_return,
        value_or("session_return_pct", daily_return),
        value_or("cumulative_return_pct", total_return),
        value_or("unrealized_pnl", zero),
        value_or("realized_pnl", zero),
        empty_when("sharpe_ratio", [](const Json& v) { return v.is_null(); }),
        empty_when("session_sharpe_ratio",
                   [](const Json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }),
        empty_when("sortino_ratio", falsy),
        drawdown,
        drawdown,
        empty_when("volatility_pct", falsy),
        empty_when("win_loss_ratio", falsy),
        value_or("exposure_pct", zero),
        value_or("turnover_pct", zero),
        real_text(total_fees),
        real_text(avg_slippage_bps),
        snapshot,
    };
    csv::append_record(metrics_path_, record, kDialect, kMetricsHeader);
}

void MetricsLedgerWriter::write_trade(const DateTime& timestamp, const std::string& symbol, const std::string& side,
                                      std::int64_t quantity, double price, double realized_pnl, double cash_after,
                                      double equity_after, std::optional<double> slippage_value) {
    // An absent slippage stays distinguishable from a measured zero: the first gives an empty
    // field, the second "0.0". Quantity is an integer and prints without a decimal point.
    const Fields record = {
        timestamp.isoformat(),  symbol, side, std::to_string(quantity), real_text(price), real_text(realized_pnl),
        real_text(cash_after), real_text(equity_after), slippage_value ? real_text(*slippage_value) : std::string(),
    };
    csv::append_record(trades_path_, record, kDialect, kTradesHeader);
}

// The two containers are checked before the file is touched, but the records are checked one at a
// time in the loop. A bad third record therefore throws after the first two have been appended,
// and repeating the call would append those two again.
void MetricsLedgerWriter::write_positions(const DateTime& timestamp, const Json& positions, const Json& prices) {
    if (!positions.is_array()) throw TypeError(std::string("positions must be a list, not ") + positions.type_name());
    if (!prices.is_object()) throw TypeError(std::string("prices must be an object, not ") + prices.type_name());
    const fs::path path = positions_path();
    write_header_if_missing(path, kPositionsHeader);
    // Formatted once, so the rows of one call carry the same timestamp and can be grouped by it.
    const std::string time = timestamp.isoformat();
    for (const Json& position : positions) {
        if (!position.is_object()) {
            throw TypeError(std::string("a position record must be an object, not ") + position.type_name());
        }
        const auto symbol_it = position.find("symbol");
        const std::string symbol = symbol_it == position.end() ? std::string() : core::json::field_text(*symbol_it);
        const auto qty_it = position.find("qty");
        // The defaults differ in kind: a missing qty is the integer 0, a missing avg_cost the real
        // 0.0, which makes the results calculated from it reals too.
        const Number qty = qty_it == position.end() ? Number{} : Number::of(*qty_it, "qty");
        const auto cost_it = position.find("avg_cost");
        const Number avg_cost = cost_it == position.end() ? Number{false, 0, 0.0} : Number::of(*cost_it, "avg_cost");
        // A symbol that is present but not a string, such as the number 7, is written as text but
        // not looked up in prices, so the cost stands in for its price.
        const bool priced = symbol_it != position.end() ? symbol_it->is_string() && prices.contains(symbol)
                                                         : prices.contains("");
        // The lookup cannot miss, since priced has established that the key exists. A price that
        // is present but null is a TypeError, not a reason to use the cost.
        const Number market_price = priced ? Number::of(prices.at(symbol), "price") : avg_cost;
        // With qty 10, avg_cost 100 and price 105 this gives (105 - 100) * 10 = "50" and a value
        // of "1050". With avg_cost 99.5 the gain becomes the real "55.0", while the value, which
        // does not involve the cost, stays "1050".
        const Number unrealized = (market_price - avg_cost) * qty;
        const Number value = market_price * qty;
        const Fields record = {time, symbol, qty.text(), avg_cost.text(), market_price.text(), unrealized.text(),
                               value.text()};
        csv::append_record(path, record, kDialect, kPositionsHeader);
    }
}

}  // namespace norvik::trader_core::utils::metrics_ledger
