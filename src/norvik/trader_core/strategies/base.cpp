/*
 * Turns a strategy's signals into pending orders and supplies the column, window and text helpers
 * that templates share. on_data passes each symbol's table to answer(), which reads
 * generate_signal's text, which in turn comes from the last row of generate_signals. Buys are then
 * sized by one callback and sells by the other, and the orders collect in pending_. get_orders
 * only copies that list, so orders come back on the next call, along with newer ones, until
 * clear_orders is called.
 */
#include "norvik/trader_core/strategies/base.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "norvik/core/ascii.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::strategies::base {

namespace {

// The signal cell as an answer: 1 and -1 are trades, anything else holds.
std::string answer_of(const core::Cell& cell) {
    // Only the integer and real kinds are read, and only exact values trade: 0.5 holds, and so
    // does NaN, which equals nothing.
    if (const auto* i = std::get_if<std::int64_t>(&cell)) {
        if (*i == 1) return "BUY";
        if (*i == -1) return "SELL";
    } else if (const auto* d = std::get_if<double>(&cell)) {
        if (*d == 1.0) return "BUY";
        if (*d == -1.0) return "SELL";
    }
    return "HOLD";
}

}  // namespace

// ---- BaseStrategy -----------------------------------------------------------------

BaseStrategy::BaseStrategy(const core::ParamMap& params) { params.reject_unknown(); }

BaseStrategy::~BaseStrategy() = default;

std::string BaseStrategy::class_name() const { return "BaseStrategy"; }

std::string BaseStrategy::repr() const { return class_name() + "()"; }

bool BaseStrategy::whole_range_signals_are_own() const { return false; }

bool BaseStrategy::history_window_is_own() const { return false; }

// A class that states nothing of its partings: its whole-range signal of a
// row is its answer over every row so far, which the window holds up to the
// window's length and, past it, only when the class bounds its own history.
void BaseStrategy::mark_window_partings(WindowRoad& road) const {
    // With a window of 3 and 5 rows, rows 3 and 4 are marked: row 3's window holds rows 1 to 3 and
    // has lost row 0, which the whole-range signal may have used.
    if (!bounds_own_history_window()) road.ask_from(road.window);
}

core::Table BaseStrategy::generate_signals(const core::Table& historical_data) {
    core::Table out = historical_data;
    out.set_column("signal", core::Column::filled_int(out.num_rows(), 0));
    return out;
}

std::string BaseStrategy::generate_signal(const std::string&, const core::Table& historical_data) {
    if (historical_data.num_rows() == 0) return "HOLD";
    const core::Table signals = generate_signals(historical_data);
    // An override may return a table without rows even for input that has some; without this check
    // the unsigned num_rows() - 1 below would wrap around.
    if (signals.num_rows() == 0) return "HOLD";
    return answer_of(signals.column("signal").at(signals.num_rows() - 1));
}

void BaseStrategy::set_execution_context(SizeBuy size_buy, HeldQty held_qty) {
    size_buy_ = std::move(size_buy);
    held_qty_ = std::move(held_qty);
}

BaseStrategy::Answer BaseStrategy::answer(const std::string& symbol, const core::Table& historical_data) {
    const std::string text = generate_signal(symbol, historical_data);
    // The match is exact, so a text such as "buy" in lower case holds.
    return text == "BUY" ? Answer::buy : text == "SELL" ? Answer::sell : Answer::hold;
}

const char* BaseStrategy::answer_text(Answer answer) noexcept {
    return answer == Answer::buy ? "BUY" : answer == Answer::sell ? "SELL" : "HOLD";
}

void BaseStrategy::on_data(const SymbolTables& data) {
    for (const auto& [symbol, table] : data) {
        // If this throws, the loop ends there, and orders already placed for earlier symbols in
        // the same call stay pending.
        const Answer side = answer(symbol, table);
        if (side == Answer::buy) {
            if (!size_buy_) continue;
            const std::optional<double> price = last_close(table);
            // The negated comparison also rejects NaN, for which price <= 0 would be false;
            // infinity passes it and needs the separate test.
            if (!price || !(*price > 0.0) || !std::isfinite(*price)) continue;
            const std::int64_t quantity = size_buy_(symbol, *price);
            if (quantity > 0) pending_.push_back(StrategyOrder{symbol, "BUY", quantity});
        } else if (side == Answer::sell) {
            if (!held_qty_) continue;
            // Short positions (negative), fractions below one share and NaN all fail the test
            // below, so none of them places a sell.
            const double held = held_qty_(symbol);
            // Whole shares only, never more than held.
            if (!(held >= 1.0)) continue;
            const double whole = std::floor(held);
            // Converting a double beyond the int64 range is undefined, so the cap starts just
            // under the limit of about 9.22e18. An ordinary holding of 7.8 floors to 7.
            const std::int64_t quantity = whole >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                                          : static_cast<std::int64_t>(whole);
            pending_.push_back(StrategyOrder{symbol, "SELL", quantity});
        }
    }
}

std::vector<StrategyOrder> BaseStrategy::get_orders() { return pending_; }

void BaseStrategy::clear_orders() { pending_.clear(); }

const ExportTable& exports() {
    // Never destroyed, as every process-wide object of the library's.
    static const auto* const table = new ExportTable(
        "norvik.trader_core.strategies.base",
        {
            make_strategy_class<BaseStrategy>("BaseStrategy"),
        });
    return *table;
}

// ---- Helpers ------------------------------------------------------------------------

core::Table ensure_close(const core::Table& df, std::string_view message) {
    if (df.has_column("close")) return df;
    if (!df.has_column("price")) throw ValueError(std::string(message));
    core::Table out = df;
    out.set_column("close", df.column("price"));
    return out;
}

core::Table ensure_ohlc(const core::Table& df, std::string_view message) {
    // The message concerns the close alone. A table with only a price column ends up with close,
    // high and low all equal to it, so each bar's range is zero.
    core::Table out = ensure_close(df, message);
    if (!out.has_column("high")) out.set_column("high", out.column("close"));
    if (!out.has_column("low")) out.set_column("low", out.column("close"));
    return out;
}

core::Column real_column(const core::Table& df, std::string_view name) {
    const core::Column& c = df.column(name);
    if (c.kind() == core::ColumnKind::real) return c;
    return c.to_real();
}

std::optional<double> last_close(const core::Table& df) {
    if (df.num_rows() == 0) return std::nullopt;
    // close wins when both columns are present, as in ensure_close, so orders are priced on the
    // column the signals use.
    const char* name = df.has_column("close") ? "close" : df.has_column("price") ? "price" : nullptr;
    if (name == nullptr) return std::nullopt;
    const core::Column& c = df.column(name);
    const std::size_t last = df.num_rows() - 1;
    if (c.kind() == core::ColumnKind::real) return c.reals()[last];
    // Only the last cell is cut out and converted, so the cost does not grow with the table and
    // earlier cells cannot make the conversion fail.
    return c.slice(last, last + 1).to_real().reals()[0];
}

void check_window(std::string_view name, std::int64_t value) {
    if (value < 1) {
        throw ValueError(std::string(name) + " must be at least 1, got " + std::to_string(value));
    }
}

void ask_when_reading_past_window(WindowRoad& road, std::int64_t period, std::size_t extra) {
    // Raising the period to 1 before the cast matters: a negative one would become a huge unsigned
    // count. Period 20 with extra 1 reads 21 rows, so a window of 20 marks row 20 onward and a
    // window of 21 marks nothing.
    const std::size_t reads = static_cast<std::size_t>(std::max<std::int64_t>(period, 1)) + extra;
    if (reads > road.window) road.ask_from(road.window);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed: the maximum plus 1 stays at the maximum, the minimum plus -1 at the
    // minimum.
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

ReprBuilder::ReprBuilder(std::string_view class_name) : text_(class_name) { text_ += '('; }

void ReprBuilder::begin_field(std::string_view name) {
    // The separator goes before every field but the first, so the text never ends in a comma and
    // str() can close it after any number of fields.
    if (!first_) text_ += ", ";
    first_ = false;
    text_ += name;
    text_ += '=';
}

ReprBuilder& ReprBuilder::field(std::string_view name, std::int64_t value) {
    begin_field(name);
    text_ += std::to_string(value);
    return *this;
}

ReprBuilder& ReprBuilder::field(std::string_view name, double value) {
    begin_field(name);
    text_ += core::repr_double(value);
    return *this;
}

ReprBuilder& ReprBuilder::field(std::string_view name, bool value) {
    begin_field(name);
    text_ += value ? "True" : "False";
    return *this;
}

ReprBuilder& ReprBuilder::field(std::string_view name, std::string_view value) {
    begin_field(name);
    text_ += core::repr_text(value);
    return *this;
}

ReprBuilder& ReprBuilder::field(std::string_view name, const std::optional<std::string>& value) {
    // A missing value is written as bare None, while a string holding that word goes through
    // repr_text like other text.
    if (!value) {
        begin_field(name);
        text_ += "None";
        return *this;
    }
    // The text overload writes the name itself, so begin_field is called only in the branch above;
    // calling it for both would print the name twice.
    return field(name, std::string_view(*value));
}

}  // namespace norvik::trader_core::strategies::base
