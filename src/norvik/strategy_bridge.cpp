/*
 * Adapts a strategy that looks at many symbols together to callers that ask for one symbol at a
 * time. generate_signal buffers one normalised table per call, and once the cycle is complete
 * process_cycle passes the context and the tables to the user strategy and turns its orders into
 * answers by symbol. Answers for symbols asked earlier in the cycle wait in carry_over_, which
 * reset_buffers leaves alone so that they outlast the start of the next cycle. on_data, get_orders
 * and clear_orders bypass that buffering, but on_data shares current_prices_ with it.
 */
#include "norvik/strategy_bridge.hpp"

#include <cstdint>
#include <exception>
#include <iostream>
#include <string_view>
#include <utility>

#include "norvik/core/ascii.hpp"
#include "norvik/trader_core/utils.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::strategy_bridge {

namespace {

using core::json::Json;
using trader_core::portfolio::service::PortfolioSummary;

// The copy of a table the bridge buffers (see the header comment).
core::Table normalised(const core::Table& table) {
    // A trades table with price 10, 11 and no volume comes out with close 10, 11 and volume 0, 0.
    core::Table copy = table;
    if (!copy.has_column("close")) {
        if (copy.has_column("price")) {
            copy.set_column("close", copy.column("price"));
        } else if (copy.has_column("CLOSE")) {
            copy.set_column("close", copy.column("CLOSE"));
        }
    }
    if (!copy.has_column("volume")) {
        if (copy.has_column("VOLUME")) {
            copy.set_column("volume", copy.column("VOLUME"));
        } else {
            copy.set_column("volume", core::Column::filled_int(copy.num_rows(), 0));
        }
    }
    return copy;
}

// The last value of column `name` as a real (a value that is no number fails
// as the column's conversion fails).
double last_real(const core::Table& table, std::string_view name) {
    const core::Column& c = table.column(name);
    // The table must have at least one row: num_rows() is unsigned, so 0 - 1 would wrap to a huge
    // index. Both callers check this first.
    const std::size_t last = table.num_rows() - 1;
    if (c.kind() == core::ColumnKind::real) return c.reals()[last];
    // Converts a one-row slice, so only the last value has to be a number.
    return c.slice(last, last + 1).to_real().reals()[0];
}

const char* python_kind(const Json& v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number()) return "float";
    if (v.is_string()) return "str";
    if (v.is_array()) return "list";
    return "dict";
}

// a * b for JSON numbers: an integer when both are integers and the product
// fits, else a real.
Json multiply(const Json& a, const Json& b) {
    if (!a.is_number() || !b.is_number()) {
        throw TypeError(std::string("unsupported operand type(s) for *: '") + python_kind(a) + "' and '" +
                        python_kind(b) + "'");
    }
    // Unsigned values skip the integer path, since the largest of them do not fit std::int64_t.
    // The builtin returns true on overflow, which falls through to the real product. So 3 * 50
    // gives the integer 150, and 3 * 10.5 the real 31.5.
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned()) {
        std::int64_t product = 0;
        if (!__builtin_mul_overflow(a.get<std::int64_t>(), b.get<std::int64_t>(), &product)) return product;
    }
    return a.get<double>() * b.get<double>();
}

void write_trace(const std::exception& e) { std::cerr << "Traceback: " << describe_error(e) << std::endl; }

}  // namespace

StrategyBridge::StrategyBridge(std::shared_ptr<strategy::Strategy> user_strategy,
                               PortfolioServicePtr portfolio_service)
    : user_strategy_(std::move(user_strategy)), portfolio_service_(std::move(portfolio_service)) {
    if (!user_strategy_) throw ValueError("StrategyBridge needs a user strategy");
    min_history_bars = user_strategy_->min_history_bars;
}

std::string StrategyBridge::class_name() const { return "StrategyBridge"; }

void StrategyBridge::set_portfolio_service(PortfolioServicePtr portfolio_service) {
    portfolio_service_ = std::move(portfolio_service);
}

void StrategyBridge::set_engine(ImmediateExecutor* engine) { user_strategy_->set_engine(engine); }

std::string StrategyBridge::get_name() const { return user_strategy_->class_name(); }

StrategyContext StrategyBridge::build_context(const std::optional<Json>& prices) {
    const bool use_given = prices && prices->is_object() && !prices->empty();
    const Json& chosen = use_given ? *prices : current_prices_;

    Json context = Json::object();
    // The four keys get their values up front, so a failure further down still leaves the strategy
    // a context with the full set of keys.
    context["current_prices"] = chosen;
    context["positions"] = Json::array();
    context["portfolio_summary"] = Json::object();
    context["trades"] = Json::array();
    if (!portfolio_service_) return context;

    try {
        const PortfolioSummary summary = portfolio_service_->get_summary();
        Json s = Json::object();
        s["cash"] = summary.cash;
        s["equity"] = summary.equity;
        s["unrealized_pnl"] = summary.unrealized_pnl;
        s["realized_pnl"] = summary.realized_pnl;
        s["last_updated"] = summary.last_updated ? Json(summary.last_updated->isoformat()) : Json(nullptr);
        context["portfolio_summary"] = std::move(s);

        // Rows gather in a local array that is stored only after the loop, so one bad position
        // leaves "positions" and "trades" empty while the summary stored above stays.
        Json positions = Json::array();
        if (summary.positions.is_array()) {
            for (const Json& item : summary.positions) {
                // Items that are no objects carry none of the three fields, so
                // they take the defaults and are left out for want of a symbol.
                Json symbol = nullptr;
                Json qty = 0;
                Json avg_cost = 0.0;
                if (item.is_object()) {
                    if (auto it = item.find("symbol"); it != item.end()) symbol = *it;
                    if (auto it = item.find("qty"); it != item.end()) qty = *it;
                    if (auto it = item.find("avg_cost"); it != item.end()) avg_cost = *it;
                }
                if (symbol.is_null() || (symbol.is_string() && symbol.get_ref<const std::string&>().empty())) {
                    continue;
                }
                Json current_price = avg_cost;
                if (symbol.is_string()) {
                    // current_prices_ has upper-case keys and the lookup uses the position's own
                    // spelling, so "abc" does not match "ABC" and is valued at avg_cost. With
                    // avg_cost 10.0, qty 5 and a price of 12.0, market_value is 60.0; without a
                    // price it is 50.0.
                    if (auto it = chosen.find(symbol.get_ref<const std::string&>()); it != chosen.end()) {
                        current_price = *it;
                    }
                }
                Json row = Json::object();
                row["symbol"] = symbol;
                row["qty"] = qty;
                row["avg_cost"] = avg_cost;
                row["market_value"] = multiply(current_price, qty);
                row["current_price"] = current_price;
                positions.push_back(std::move(row));
            }
        }
        context["positions"] = std::move(positions);
        context["trades"] = portfolio_service_->get_trades(100);
    } catch (const std::exception& e) {
        trader_core::utils::log_line(std::string("[StrategyBridge] Warning: Could not build context: ") + e.what());
    }
    return context;
}

// Clears only what belongs to one cycle. expected_symbols_, last_cycle_symbols_ and carry_over_
// stay, and generate_signal clears those itself where needed.
void StrategyBridge::reset_buffers() {
    all_symbols_data_.clear();
    current_prices_ = Json::object();
    signals_cache_.clear();
    cycle_processed_ = false;
}

std::string StrategyBridge::generate_signal(const std::string& symbol, const core::Table& historical_data) {
    current_symbol_ = symbol;
    core::Table copy = normalised(historical_data);
    const std::string upper = core::ascii_upper(symbol);

    // A new cycle starts at the first expected symbol (or at any call when no
    // symbols are expected) once the previous cycle was processed.
    if (cycle_processed_ && (expected_symbols_.empty() || expected_symbols_.front() == upper)) {
        reset_buffers();
        // With the old set forgotten, a symbol that was not in the previous cycle can join this
        // one without the check below emptying the buffers again.
        last_cycle_symbols_.clear();
    }
    // A symbol outside the last cycle's set: the symbol set changed.
    if (!last_cycle_symbols_.empty() && !last_cycle_symbols_.contains(upper)) {
        reset_buffers();
        // Makes the block further down reload the list; a non-empty list is otherwise kept, even
        // if the strategy's symbols change.
        expected_symbols_.clear();
        carry_over_.clear();
    }
    std::optional<std::string> carried;
    // Copied now because process_cycle rebuilds carry_over_, and after the check above so that
    // answers discarded with the old symbol set are not returned.
    if (auto it = carry_over_.find(upper); it != carry_over_.end()) carried = it->second;

    // The price has to be read before copy is moved away. An empty table sets no price but is
    // still buffered, so it counts towards completing the cycle.
    if (copy.num_rows() > 0 && copy.has_column("close")) current_prices_[upper] = last_real(copy, "close");
    all_symbols_data_.set(upper, std::move(copy));

    if (expected_symbols_.empty() && user_strategy_->symbols && !user_strategy_->symbols->empty()) {
        for (const std::string& s : *user_strategy_->symbols) expected_symbols_.push_back(core::ascii_upper(s));
    }

    bool ready = false;
    if (!expected_symbols_.empty()) {
        ready = true;
        for (const std::string& s : expected_symbols_) {
            if (!all_symbols_data_.contains(s)) {
                ready = false;
                break;
            }
        }
    } else {
        ready = !all_symbols_data_.empty() && !cycle_processed_;
    }
    // The flag keeps a processed cycle from running again: with A and B declared, asking B once
    // more only replaces B's table and answers from signals_cache_.
    if (ready && !cycle_processed_) process_cycle(upper);

    // An answer from this cycle beats a carried one. Suppose A and B are declared and B's call
    // makes on_data place only a "SELL" for A: B gets "HOLD", then A's next call starts a cycle
    // with an empty signals_cache_ and gets the carried "SELL".
    std::string answer = "HOLD";
    if (auto it = signals_cache_.find(upper); it != signals_cache_.end()) {
        answer = it->second;
    } else if (carried) {
        answer = *carried;
    }
    // Otherwise a second call for this symbol before the cycle completes would get the same
    // carried answer again.
    carry_over_.erase(upper);
    return answer;
}

void StrategyBridge::process_cycle(const std::string& upper_symbol) {
    StrategyContext context = build_context();
    user_strategy_->set_context(std::move(context));
    // The base class's get_orders does not empty its list, so the previous cycle's orders would
    // otherwise count again.
    user_strategy_->clear_orders();
    try {
        SymbolTables data = all_symbols_data_;
        user_strategy_->on_data(data);
    } catch (const std::exception& e) {
        trader_core::utils::log_line("[StrategyBridge] Error in " + user_strategy_->class_name() +
                                     ".on_data: " + e.what());
        write_trace(e);
    }
    // Orders placed before on_data failed still count. If this call throws, cycle_processed_ is
    // still false, so the buffered tables can be processed by a later call.
    const std::vector<StrategyOrder> orders = user_strategy_->get_orders();

    signals_cache_.clear();
    // Quantities are dropped and the last side wins: "BUY" 10 for abc, then "SELL" 5 for ABC leave
    // one entry, ABC with "SELL".
    for (const StrategyOrder& order : orders) signals_cache_[core::ascii_upper(order.symbol)] = order.side;
    cycle_processed_ = true;
    last_cycle_symbols_.clear();
    // Taken from the buffer rather than expected_symbols_, so symbols asked beyond the declared
    // ones count as known too.
    for (const auto& entry : all_symbols_data_) last_cycle_symbols_.insert(entry.first);

    // With declared symbols, every answer but the one this call returns waits
    // for its symbol's next call. Without them each call is answered from the
    // orders its own cycle produced, so nothing is carried.
    carry_over_.clear();
    if (!expected_symbols_.empty()) {
        carry_over_ = signals_cache_;
        carry_over_.erase(upper_symbol);
    }
}

core::Table StrategyBridge::generate_signals(const core::Table& historical_data) {
    if (all_symbols_data_.size() >= 2) {
        StrategyContext context = build_context();
        user_strategy_->set_context(std::move(context));
        user_strategy_->clear_orders();
        try {
            user_strategy_->on_data(all_symbols_data_);
        } catch (const std::exception& e) {
            trader_core::utils::log_line(std::string("[StrategyBridge] Error in multi-symbol on_data: ") + e.what());
            write_trace(e);
        }
        // cycle_processed_, signals_cache_ and carry_over_ keep their values; generate_signal
        // below decides from them whether a new cycle starts.
        all_symbols_data_.clear();
        current_prices_ = Json::object();
    }
    core::Table result = historical_data;
    const std::string symbol = current_symbol_ && !current_symbol_->empty() ? *current_symbol_ : "UNKNOWN";
    const std::string side = generate_signal(symbol, historical_data);
    const std::int64_t value = side == "BUY" ? 1 : side == "SELL" ? -1 : 0;
    result.set_column("signal", core::Column::filled_int(result.num_rows(), value));
    return result;
}

void StrategyBridge::on_data(const SymbolTables& data) {
    for (const auto& [symbol, table] : data) {
        if (table.num_rows() == 0) continue;
        // The same preference as in normalised, but the strategy gets the table as given, without
        // an added close or volume.
        const char* name = table.has_column("close")   ? "close"
                           : table.has_column("price") ? "price"
                           : table.has_column("CLOSE") ? "CLOSE"
                                                       : nullptr;
        // Prices stay from call to call here, so when each call brings one symbol, the context
        // still holds the last close recorded for the others.
        if (name != nullptr) current_prices_[core::ascii_upper(symbol)] = last_real(table, name);
    }
    user_strategy_->set_context(build_context());
    // Nothing is caught here, unlike in process_cycle: a failure of the strategy reaches the
    // caller.
    user_strategy_->on_data(data);
}

std::vector<StrategyOrder> StrategyBridge::get_orders() { return user_strategy_->get_orders(); }

void StrategyBridge::clear_orders() { user_strategy_->clear_orders(); }

}  // namespace norvik::strategy_bridge
