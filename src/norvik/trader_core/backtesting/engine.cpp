#include "norvik/trader_core/backtesting/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>

#include "norvik/core/ascii.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/data/live_bar_window.hpp"
#include "norvik/trader_core/backtesting/engine_book.hpp"
#include "norvik/trader_core/backtesting/engine_detail.hpp"
#include "norvik/trader_core/backtesting/hold_benchmark.hpp"
#include "norvik/trader_core/backtesting/signal_road.hpp"
#include "norvik/trader_core/portfolio/fees.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/trader_core/utils/risk.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::backtesting::engine {

namespace {

using core::json::Json;
using detail::SymbolBars;
namespace fees = portfolio::fees;
namespace fill_model = portfolio::fill_model;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
// The bars a strategy is asked over at each bar: what the live feed keeps,
// so what paper trading hands it.
constexpr auto kLiveWindow = static_cast<std::size_t>(norvik::data::live_bar_window::kMaxBarHistory);

double r2(double x) { return core::round_half_even(x, 2); }

std::int64_t day_of(std::int64_t micros) {
    return micros >= 0 ? micros / kMicrosPerDay : -((-micros + kMicrosPerDay - 1) / kMicrosPerDay);
}

core::Date date_of_day(std::int64_t day) { return core::Date().add_days(day); }

// Shares as the trading engine prints them: whole numbers without a fraction.
std::string shares_text(double quantity) {
    if (std::isfinite(quantity) && quantity == std::trunc(quantity) && std::fabs(quantity) < 1e15) {
        return std::to_string(static_cast<long long>(quantity));
    }
    return core::repr_double(quantity);
}

// An order's share count as an integer: the counts are whole numbers (the
// strategies hand out integers); one beyond the range is clamped.
std::int64_t whole_quantity(double quantity) {
    if (quantity >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(quantity);
}

// The signal of each row: 1, -1 or 0 (anything else, missing included).
std::vector<std::int8_t> signal_values(const core::Table& signals, std::size_t rows) {
    if (signals.num_rows() != rows) {
        throw ValueError("generate_signals returned " + std::to_string(signals.num_rows()) + " rows for " +
                         std::to_string(rows) + " bars");
    }
    const core::Column& column = signals.column("signal");
    std::vector<std::int8_t> out(rows, 0);
    if (column.kind() == core::ColumnKind::real) {
        const auto values = column.reals();
        for (std::size_t i = 0; i < rows; ++i) out[i] = values[i] == 1.0 ? 1 : values[i] == -1.0 ? -1 : 0;
    } else if (column.kind() == core::ColumnKind::int64 || column.kind() == core::ColumnKind::nullable_int64) {
        const auto values = column.ints();
        const bool nullable = column.kind() == core::ColumnKind::nullable_int64;
        for (std::size_t i = 0; i < rows; ++i) {
            if (nullable && column.is_missing(i)) continue;
            out[i] = values[i] == 1 ? 1 : values[i] == -1 ? -1 : 0;
        }
    } else {
        for (std::size_t i = 0; i < rows; ++i) {
            const core::Cell cell = column.at(i);
            if (const auto* v = std::get_if<std::int64_t>(&cell)) out[i] = *v == 1 ? 1 : *v == -1 ? -1 : 0;
            if (const auto* v = std::get_if<double>(&cell)) out[i] = *v == 1.0 ? 1 : *v == -1.0 ? -1 : 0;
        }
    }
    return out;
}

// A JSON object built member by member in its final order: room for every
// member is reserved once and each is appended, without operator[]'s search
// for its key (the keys here are distinct by construction).
class ObjectBuilder {
public:
    explicit ObjectBuilder(std::size_t members) : value_(Json::value_t::object) {
        value_.get_ref<Json::object_t&>().reserve(members);
    }
    ObjectBuilder& add(const char* key, Json value) {
        value_.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
        return *this;
    }
    Json take() { return std::move(value_); }

private:
    Json value_;
};

// An array with room for `size` elements.
Json array_of(std::size_t size) {
    Json out(Json::value_t::array);
    out.get_ref<Json::array_t&>().reserve(size);
    return out;
}

std::size_t total_bars(const std::vector<SymbolBars>& bars) {
    std::size_t total = 0;
    for (const SymbolBars& s : bars) total += s.micros.size();
    return total;
}

struct DailyPoint {
    core::Date date;
    double equity = 0.0;
    double cash = 0.0;
    double positions_value = 0.0;
};

// A refused order as the walk records it: what its "rejected_orders" row
// needs, the row itself (five members, four texts) made only when the result
// is written. Tens of thousands are common: every buy the cash cannot pay
// for.
struct Refusal {
    enum class Why : std::uint8_t { cash, position, no_price, invalid_side, invalid_quantity, text };
    std::int64_t micros = 0;  // the bar time
    double quantity = 0.0;
    double first = 0.0, second = 0.0;  // cash: needed, had; position: held, wanted
    // A run symbol's position, or the run's symbol count plus an index into
    // the refusals' own texts (a symbol the run does not trade). Both numbers
    // hold only for the run's fixed symbol list: the engine's symbols, set at
    // construction and never changed, which the rows are read back through.
    std::uint32_t symbol = 0;
    // 0 "BUY", 1 "SELL", or 2 plus an index into the texts (an invalid side).
    std::uint32_t side = 0;
    std::uint32_t text = 0;  // Why::text: the error, an index into the texts
    Why why = Why::text;
};

// What one fill attempt did. A refused one's error is the run's last refusal
// (kept once, not copied here).
struct Fill {
    bool ok = false;
    double execution_price = 0.0;
    double quantity = 0.0;
    double commission = 0.0;
    double slippage_bps = 0.0;
    portfolio::service::Trade trade;
};

}  // namespace

struct BacktestEngine::Impl {
    std::vector<std::string> symbols;
    std::shared_ptr<strategies::base::BaseStrategy> strategy;
    BacktestConfig config;
    // How the run charges its orders: config::fee_schedule(config), set as
    // a run starts.
    fill_model::FeeSchedule schedule;
    std::string bot_id;
    BacktestEngineOptions options;
    std::shared_ptr<detail::BacktestBook> book;

    // ---- State of the run in progress ----
    bool running = false;
    std::unordered_map<std::string, std::size_t> index;  // upper-case symbol -> position
    std::vector<double> last_close;                       // NaN before a symbol's first bar
    std::int64_t now_micros = 0;
    hold_benchmark::FeeSummary totals;
    // The refused orders, and the texts a few of them keep (see Refusal).
    std::vector<Refusal> refusals;
    std::vector<std::string> refusal_texts;

    // Custody and the daily curve.
    std::optional<std::int64_t> day;
    std::optional<std::pair<int, int>> flush_month;
    double accrued_custody = 0.0;
    std::vector<DailyPoint> curve;
    // The equity at every bar time (after that time's fills, each held symbol
    // at its latest close), from the initial cash to the final equity: the
    // drawdown's points, which the daily curve would hide inside a day.
    std::vector<double> bar_equity;

    void note_bar_equity() { bar_equity.push_back(book->cash() + book->positions_value()); }

    std::int64_t lot() const { return std::max<std::int64_t>(1, config.min_lot); }

    // Shares of a buy signal at `price`: the trading engine's sizing.
    std::int64_t position_size(double price) const {
        return fill_model::position_size(config.position_notional, price, config.min_lot);
    }


    std::uint32_t keep_text(std::string text) {
        refusal_texts.push_back(std::move(text));
        return static_cast<std::uint32_t>(refusal_texts.size() - 1);
    }

    // Records a refusal of `why` at the current bar; `fill` is not filled.
    Refusal& reject(const std::string& symbol, const std::string& side, double quantity, Refusal::Why why,
                    Fill& fill) {
        Refusal r;
        r.micros = now_micros;
        r.quantity = quantity;
        r.why = why;
        const auto it = index.find(symbol);
        r.symbol = it != index.end() ? static_cast<std::uint32_t>(it->second)
                                     : static_cast<std::uint32_t>(symbols.size()) + keep_text(symbol);
        r.side = side == "BUY" ? 0 : side == "SELL" ? 1 : 2 + keep_text(side);
        fill.ok = false;
        return refusals.emplace_back(r);
    }
    void reject_with_text(const std::string& symbol, const std::string& side, double quantity, std::string error,
                          Fill& fill) {
        reject(symbol, side, quantity, Refusal::Why::text, fill).text = keep_text(std::move(error));
    }

    const std::string& refusal_symbol(const Refusal& r) const {
        return r.symbol < symbols.size() ? symbols[r.symbol] : refusal_texts[r.symbol - symbols.size()];
    }
    std::string refusal_side(const Refusal& r) const {
        return r.side == 0 ? "BUY" : r.side == 1 ? "SELL" : refusal_texts[r.side - 2];
    }
    // The refusal's error, in the words the fill checks use.
    std::string refusal_error(const Refusal& r) const {
        switch (r.why) {
            case Refusal::Why::cash:
                return "Insufficient cash: need " + core::format_fixed(r.first, 2) + ", have " +
                       core::format_fixed(r.second, 2);
            case Refusal::Why::position:
                return "Insufficient position: have " + shares_text(r.first) + ", need " + shares_text(r.second);
            case Refusal::Why::no_price:
                return "Unable to determine execution price for " + refusal_symbol(r);
            case Refusal::Why::invalid_side:
                return "Invalid side: " + refusal_side(r) + ". Must be 'BUY' or 'SELL'";
            case Refusal::Why::invalid_quantity:
                return "Invalid quantity: " + shares_text(r.quantity) + ". Must be > 0";
            case Refusal::Why::text:
                break;
        }
        return refusal_texts[r.text];
    }
    Json refusal_rows() const;

    // One market order of `quantity` shares at `raw_price` moved by slippage.
    Fill fill_order(const std::string& symbol, const std::string& side, double quantity, double raw_price) {
        Fill fill;
        const bool is_buy = side == "BUY";
        const fill_model::Side kind = is_buy ? fill_model::Side::buy : fill_model::Side::sell;
        fill.slippage_bps = fill_model::signed_slippage_bps(kind, config.slippage_bps);
        const double executed = fill_model::fill_price(kind, raw_price, config.slippage_bps);
        fill.execution_price = executed;
        if (!(std::isfinite(executed) && executed > 0.0)) {
            reject(symbol, side, quantity, Refusal::Why::no_price, fill);
            return fill;
        }
        if (is_buy) {
            const double cash = book->cash();
            const auto cost = [&](double q) {
                return q * executed + fill_model::order_fees(schedule, q, q * executed).total();
            };
            if (cost(quantity) > cash) {
                // The whole lots the cash pays for, fees included.
                const std::int64_t q = fill_model::largest_affordable_lots({.price = executed,
                                                                            .cash = cash,
                                                                            .wanted = whole_quantity(quantity),
                                                                            .lot = lot(),
                                                                            .fees = schedule});
                if (q <= 0) {
                    Refusal& r = reject(symbol, side, quantity, Refusal::Why::cash, fill);
                    r.first = cost(quantity);
                    r.second = cash;
                    return fill;
                }
                quantity = static_cast<double>(q);
            }
        } else {
            const double held = book->held(symbol);
            if (quantity > held + 1e-9) {
                Refusal& r = reject(symbol, side, quantity, Refusal::Why::position, fill);
                r.first = held;
                r.second = quantity;
                return fill;
            }
        }
        const double value = quantity * executed;
        const fill_model::OrderFees order = fill_model::order_fees(schedule, quantity, value);
        double charged = order.total();
        double tax = 0.0;
        if (!is_buy && config.enable_detailed_fees && config.enable_cgt) {
            const std::optional<portfolio::service::Position> position = book->get_position(symbol);
            const double avg = position ? position->avg_cost : 0.0;
            tax = fees::calc_cgt(value - charged - quantity * avg, config.is_filer);
            charged += tax;
        }
        try {
            fill.trade = book->record_trade(
                {core::DateTime::from_unix_micros(now_micros), symbol, side, quantity, executed, charged, fill.slippage_bps});
        } catch (const ValueError& e) {
            reject_with_text(symbol, side, quantity, e.what(), fill);
            return fill;
        }
        totals.total_commission += order.commission;
        totals.total_cdc_transaction_fees += order.cdc;
        totals.total_cgt += tax;
        fill.ok = true;
        fill.quantity = quantity;
        fill.commission = order.commission;
        return fill;
    }

    // An order as a strategy hands it out: checked, then filled at `price`
    // or the symbol's latest close.
    Fill place(const std::string& raw_symbol, const std::string& raw_side, double quantity,
               std::optional<double> price) {
        const std::string symbol = core::ascii_upper(raw_symbol);
        const std::string side = core::ascii_upper(raw_side);
        Fill fill;
        if (side != "BUY" && side != "SELL") {
            reject(symbol, side, quantity, Refusal::Why::invalid_side, fill);
            return fill;
        }
        if (!(quantity > 0)) {
            reject(symbol, side, quantity, Refusal::Why::invalid_quantity, fill);
            return fill;
        }
        if (!price) {
            const auto it = index.find(symbol);
            if (it != index.end()) price = last_close[it->second];
        }
        if (!price || !std::isfinite(*price) || *price <= 0.0) {
            reject(symbol, side, quantity, Refusal::Why::no_price, fill);
            return fill;
        }
        return fill_order(symbol, side, quantity, *price);
    }

    // ---- Days: custody and the daily curve ----

    void begin_day(std::int64_t d) {
        const core::Date date = date_of_day(d);
        const std::pair<int, int> month{date.year(), date.month()};
        if (flush_month && month != *flush_month) pay_custody();
        flush_month = month;
        day = d;
    }

    void pay_custody() {
        if (accrued_custody > 0.0) {
            book->apply_cash_adjustment(-accrued_custody);
            accrued_custody = 0.0;
        }
    }

    void end_day() {
        for (std::size_t i = 0; i < symbols.size(); ++i) book->mark(symbols[i], last_close[i]);
        const double value = book->positions_value();
        if (config.enable_detailed_fees && config.enable_cdc_custody_fee && value > 0.0) {
            const double fee = fees::calc_daily_custody_fee(value);
            accrued_custody += fee;
            totals.total_cdc_custody_fees += fee;
        }
        const double cash = book->cash();
        curve.push_back(DailyPoint{date_of_day(*day), r2(cash + value), r2(cash), r2(value)});
    }

    // Moves the calendar on to the day of `micros`, closing every day passed.
    void advance_to(std::int64_t micros) {
        const std::int64_t d = day_of(micros);
        if (!day) {
            begin_day(d);
            return;
        }
        if (d == *day) return;
        end_day();
        for (std::int64_t gap = *day + 1; gap < d; ++gap) {
            begin_day(gap);
            end_day();
        }
        begin_day(d);
    }

    void reset_run() {
        index.clear();
        for (std::size_t i = 0; i < symbols.size(); ++i) index.emplace(symbols[i], i);
        last_close.assign(symbols.size(), std::numeric_limits<double>::quiet_NaN());
        now_micros = 0;
        totals = hold_benchmark::FeeSummary{};
        schedule = backtesting::config::fee_schedule(config);
        refusals.clear();
        refusal_texts.clear();
        day.reset();
        flush_month.reset();
        accrued_custody = 0.0;
        curve.clear();
        book->reset(config.initial_cash);
        bar_equity.clear();
        note_bar_equity();
    }

    Json run(const std::optional<std::string>& start, const std::optional<std::string>& end,
             const ProgressCallback& progress);
    // Returns how many bars the strategy was asked at.
    std::size_t walk(std::vector<SymbolBars>& bars, bool whole_range, const std::function<void(std::size_t)>& tick);
    // BaseStrategy::on_data's answer to a whole-range signal at `close`.
    void follow_signal(const std::string& symbol, std::int8_t signal, double close);
    // Asks the strategy at one bar and places the orders it hands out.
    void ask_strategy(const SymbolTables& handed);
    Json result(const std::vector<SymbolBars>& bars, const detail::BarRange& range, bool whole_range,
                std::size_t processed, std::size_t asked);
    Json curve_rows() const;
};

// ---- The walk ----------------------------------------------------------------------

void BacktestEngine::Impl::follow_signal(const std::string& symbol, std::int8_t signal, double close) {
    if (signal == 1) {
        // BaseStrategy::on_data's buy: sized at the raw close.
        if (std::isfinite(close) && close > 0.0) {
            const std::int64_t quantity = position_size(close);
            if (quantity > 0) fill_order(symbol, "BUY", static_cast<double>(quantity), close);
        }
    } else if (signal == -1) {
        const double held = book->held(symbol);
        if (held >= 1.0) fill_order(symbol, "SELL", std::floor(held), close);
    }
}

void BacktestEngine::Impl::ask_strategy(const SymbolTables& handed) {
    strategy->on_data(handed);
    const std::vector<StrategyOrder> orders = strategy->get_orders();
    strategy->clear_orders();
    for (const StrategyOrder& order : orders) {
        place(order.symbol, order.side, static_cast<double>(order.quantity), std::nullopt);
    }
}

std::size_t BacktestEngine::Impl::walk(std::vector<SymbolBars>& bars, bool whole_range,
                                       const std::function<void(std::size_t)>& tick) {
    const std::size_t n = bars.size();
    // On the whole-range road, each symbol's signals and the bars at which
    // they may not be the strategy's answer over the live window: there the
    // strategy is asked, as on the other road.
    std::vector<std::vector<std::int8_t>> signals(n);
    std::vector<std::vector<std::uint8_t>> ask(n);
    if (whole_range) {
        for (std::size_t i = 0; i < n; ++i) {
            if (bars[i].micros.empty()) continue;
            signals[i] = signal_values(strategy->generate_signals(bars[i].table), bars[i].micros.size());
            ask[i] = detail::bars_to_ask(*strategy, bars[i], signals[i], kLiveWindow);
        }
    }
    std::vector<std::span<const double>> closes(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!bars[i].micros.empty()) closes[i] = bars[i].table.column("close").reals();
    }

    // Per symbol, the one-entry map the strategy is handed and the table in
    // it, a window moved along the symbol's bars in place: a bar costs no
    // allocation and no copy.
    std::vector<SymbolTables> handed(n);
    std::vector<core::Table*> windows(handed.size(), nullptr);
    for (std::size_t i = 0; i < handed.size(); ++i) {
        handed[i].set(symbols[i], core::Table());
        windows[i] = handed[i].find(symbols[i]);
    }
    bar_equity.reserve(bar_equity.size() + total_bars(bars) + 1);

    std::vector<std::size_t> head(n, 0);
    std::size_t processed = 0, asked = 0;
    for (;;) {
        // The earliest next bar; ties go to the earlier symbol.
        std::size_t pick = n;
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        for (std::size_t i = 0; i < n; ++i) {
            if (head[i] < bars[i].micros.size() && bars[i].micros[head[i]] < best) {
                best = bars[i].micros[head[i]];
                pick = i;
            }
        }
        if (pick == n) break;
        const std::size_t k = head[pick]++;
        if (processed > 0 && best != now_micros) note_bar_equity();  // the previous bar time, complete
        advance_to(best);
        now_micros = best;
        const double close = closes[pick][k];
        last_close[pick] = close;
        const std::string& symbol = symbols[pick];
        book->mark(symbol, close);

        if (whole_range && ask[pick][k] == 0) {
            follow_signal(symbol, signals[pick][k], close);
        } else {
            windows[pick]->assign_slice(bars[pick].table, k + 1 > kLiveWindow ? k + 1 - kLiveWindow : 0, k + 1);
            ask_strategy(handed[pick]);
            ++asked;
        }
        tick(++processed);
    }
    if (processed > 0) note_bar_equity();
    return asked;
}

// ---- One run -------------------------------------------------------------------------

Json BacktestEngine::Impl::run(const std::optional<std::string>& start, const std::optional<std::string>& end,
                               const ProgressCallback& progress) {
    int reported = -1;
    const auto report = [&](int percent, const std::string& text) {
        if (!progress || percent <= reported) return;
        reported = percent;
        progress(percent, text);
    };

    const detail::BarRange range = detail::parse_range(start, end);
    report(0, "Loading bars");
    std::vector<SymbolBars> bars;
    if (config.csv_path) {
        bars = detail::load_csv_bars(config, symbols, range);
    } else if (options.backend) {
        bars = detail::load_backend_bars(*options.backend, config, symbols, range, options.clock);
    } else {
        throw ValueError("No bar source: set csv_path, or hand the engine the backend's URL and token");
    }
    const std::size_t total = total_bars(bars);
    report(5, "Loaded " + std::to_string(total) + " bars");

    reset_run();
    // Read once a run: true only where the whole-range signals are the
    // class's own (a template itself, or a derived class that says so), so
    // any other class is asked bar by bar and trades what paper trading would.
    // Even then the whole range stands in only where it gives the strategy's
    // answers over the live window (detail::bars_to_ask).
    const bool whole_range = strategy->precompute_signals_ok();
    // The template strategies size and sell through us while we run.
    std::weak_ptr<detail::BacktestBook> weak_book = book;
    strategy->set_execution_context([this](const std::string&, double price) { return position_size(price); },
                                    [weak_book](const std::string& symbol) -> double {
                                        const auto held = weak_book.lock();
                                        return held ? held->held(core::ascii_upper(symbol)) : 0.0;
                                    });
    running = true;
    struct Stop {
        Impl& impl;
        ~Stop() {
            impl.running = false;
            impl.strategy->set_execution_context(nullptr, nullptr);
        }
    } stop{*this};

    const std::size_t step = std::max<std::size_t>(1, total / 90);
    const std::size_t asked = walk(bars, whole_range, [&](std::size_t processed) {
        if (processed % step == 0) {
            report(5 + static_cast<int>(89 * processed / std::max<std::size_t>(total, 1)), "Simulating");
        }
    });

    // The last day, then custody owed, then the closing sale.
    if (day) {
        end_day();
        pay_custody();
        if (config.liquidate_at_end) {
            for (std::size_t i = 0; i < symbols.size(); ++i) {
                const double held = book->held(symbols[i]);
                if (held > 0.0) fill_order(symbols[i], "SELL", held, last_close[i]);
            }
            const double cash = book->cash();
            const double value = book->positions_value();
            DailyPoint& last = curve.back();
            last.equity = r2(cash + value);
            last.cash = r2(cash);
            last.positions_value = r2(value);
        }
        note_bar_equity();  // after custody and the closing sale
    }
    report(95, "Computing benchmark");
    Json out = result(bars, range, whole_range, total, asked);
    report(100, "Backtest complete");
    return out;
}

namespace {

// Trade::to_json's row, member for member.
Json trade_row(const portfolio::service::Trade& t) {
    return ObjectBuilder(11)
        .add("id", t.id)
        .add("ts", t.ts.isoformat())
        .add("symbol", t.symbol)
        .add("side", t.side)
        .add("quantity", portfolio::service::detail::quantity_json(t.quantity))
        .add("price", t.price)
        .add("cost", t.cost)
        .add("fees", t.fees)
        .add("slippage_bps", t.slippage_bps)
        .add("pnl_realized", t.pnl_realized)
        .add("source", t.source)
        .take();
}

// The benchmark reads each day's first open and last close, so it is handed
// one row per symbol and day.
hold_benchmark::DataMap daily_rows(const std::vector<SymbolBars>& bars) {
    hold_benchmark::DataMap data_map;
    for (const SymbolBars& s : bars) {
        if (s.micros.empty()) continue;
        const auto opens = s.table.column("open").reals();
        const auto closes = s.table.column("close").reals();
        std::vector<std::string> day_text;
        std::vector<double> day_open, day_close;
        std::int64_t current = std::numeric_limits<std::int64_t>::min();
        for (std::size_t k = 0; k < s.micros.size(); ++k) {
            const std::int64_t d = day_of(s.micros[k]);
            if (d != current) {
                current = d;
                day_text.push_back(date_of_day(d).isoformat());
                day_open.push_back(opens[k]);
                day_close.push_back(closes[k]);
            } else if (std::isfinite(closes[k])) {
                day_close.back() = closes[k];
            }
        }
        data_map.emplace(s.symbol, core::Table({{"datetime", core::Column::texts(std::move(day_text))},
                                                {"open", core::Column::reals(std::move(day_open))},
                                                {"close", core::Column::reals(std::move(day_close))}}));
    }
    return data_map;
}

}  // namespace

Json BacktestEngine::Impl::refusal_rows() const {
    Json rows = array_of(refusals.size());
    // Refusals come in runs at one bar time: its text is made once a run.
    std::optional<std::int64_t> stamped;
    std::string stamp;
    for (const Refusal& r : refusals) {
        if (r.micros != stamped) {
            stamped = r.micros;
            stamp = core::DateTime::from_unix_micros(r.micros).isoformat();
        }
        rows.get_ref<Json::array_t&>().push_back(ObjectBuilder(5)
                                                     .add("ts", stamp)
                                                     .add("symbol", refusal_symbol(r))
                                                     .add("side", refusal_side(r))
                                                     .add("quantity", r.quantity)
                                                     .add("error", refusal_error(r))
                                                     .take());
    }
    return rows;
}

Json BacktestEngine::Impl::curve_rows() const {
    Json rows = array_of(curve.size());
    for (const DailyPoint& p : curve) {
        rows.get_ref<Json::array_t&>().push_back(ObjectBuilder(4)
                                                     .add("ts", p.date.isoformat() + "T00:00:00+00:00")
                                                     .add("equity", p.equity)
                                                     .add("cash", p.cash)
                                                     .add("positions_value", p.positions_value)
                                                     .take());
    }
    return rows;
}

Json BacktestEngine::Impl::result(const std::vector<SymbolBars>& bars, const detail::BarRange& range,
                                  bool whole_range, std::size_t processed, std::size_t asked) {
    // Dates of the run: the range's, else those of the first and last bar.
    std::optional<core::Date> first, last;
    for (const SymbolBars& s : bars) {
        if (s.micros.empty()) continue;
        const core::Date a = date_of_day(day_of(s.micros.front()));
        const core::Date b = date_of_day(day_of(s.micros.back()));
        first = first ? std::min(*first, a) : a;
        last = last ? std::max(*last, b) : b;
    }
    const std::optional<core::Date> start_date = range.start_date ? range.start_date : first;
    const std::optional<core::Date> end_date = range.end_date ? range.end_date : last;
    const std::string start_text = start_date ? start_date->isoformat() : std::string();
    const std::string end_text = end_date ? end_date->isoformat() : std::string();
    const hold_benchmark::BenchmarkResult benchmark = hold_benchmark::compute_hold_benchmark(
        daily_rows(bars), symbols, start_text, end_text, config.initial_cash, config);

    std::vector<double> values;
    values.reserve(curve.size());
    for (const DailyPoint& p : curve) values.push_back(p.equity);
    const double final_equity = curve.empty() ? r2(book->cash() + book->positions_value()) : curve.back().equity;
    const std::optional<double> sharpe =
        utils::risk::calculate_sharpe_ratio(utils::risk::calculate_returns(values));

    std::int64_t count = 0, wins = 0, losses = 0;
    double realized = 0.0;
    Json trade_rows = array_of(static_cast<std::size_t>(book->trade_count()));
    book->visit_trades([&](const portfolio::service::Trade& t) {
        ++count;
        if (t.pnl_realized > 0.0) ++wins;
        if (t.pnl_realized < 0.0) ++losses;
        realized += t.pnl_realized;
        trade_rows.get_ref<Json::array_t&>().push_back(trade_row(t));
    });
    const hold_benchmark::FeeSummary fee_summary{
        r2(totals.total_commission), r2(totals.total_cdc_transaction_fees), r2(totals.total_cgt),
        r2(totals.total_cdc_custody_fees),
        r2(totals.total_commission + totals.total_cdc_transaction_fees + totals.total_cgt +
           totals.total_cdc_custody_fees)};

    const double initial = config.initial_cash;
    // How the traded signals were obtained: read from the whole range at
    // every bar, asked of the strategy at every bar, or both.
    const char* mode = !whole_range || (asked == processed && processed > 0) ? "bar_by_bar"
                       : asked == 0                                          ? "whole_range"
                                                                             : "mixed";
    return ObjectBuilder(24)
        .add("strategy", strategy->class_name())
        .add("bot_id", bot_id)
        .add("symbols", symbols)
        .add("start", start_date ? Json(start_text) : Json(nullptr))
        .add("end", end_date ? Json(end_text) : Json(nullptr))
        .add("signal_mode", mode)
        .add("bars_asked", asked)
        .add("bars_processed", processed)
        .add("initial_cash", initial)
        .add("final_equity", final_equity)
        .add("total_return_pct", initial > 0.0 ? r2((final_equity / initial - 1.0) * 100.0) : 0.0)
        .add("sharpe_ratio", sharpe ? Json(*sharpe) : Json(nullptr))
        .add("max_drawdown_pct", utils::risk::calculate_max_drawdown(bar_equity).max_drawdown_pct)
        .add("ratio_points", ObjectBuilder(3)
                                 .add("sharpe_ratio", "daily")
                                 .add("max_drawdown_pct", "bar")
                                 .add("benchmark", "daily")
                                 .take())
        .add("trades_count", count)
        .add("winning_trades", wins)
        .add("losing_trades", losses)
        .add("realized_pnl", r2(realized))
        .add("fee_summary", hold_benchmark::to_json(fee_summary))
        .add("equity_curve", curve_rows())
        .add("trades", std::move(trade_rows))
        .add("rejected_orders", refusal_rows())
        .add("benchmark", hold_benchmark::to_json(benchmark))
        .take();
}

// ---- BacktestEngine ----------------------------------------------------------------------

BacktestEngine::BacktestEngine(std::vector<std::string> symbols,
                               std::shared_ptr<strategies::base::BaseStrategy> strategy, BacktestConfig config,
                               std::string bot_id, BacktestEngineOptions options)
    : impl_(std::make_unique<Impl>()) {
    if (!strategy) throw ValueError("strategy is required");
    for (std::string& symbol : symbols) {
        std::string upper = core::ascii_upper(symbol);
        if (std::find(impl_->symbols.begin(), impl_->symbols.end(), upper) == impl_->symbols.end()) {
            impl_->symbols.push_back(std::move(upper));
        }
    }
    if (impl_->symbols.empty()) throw ValueError("symbols must not be empty");
    impl_->strategy = std::move(strategy);
    impl_->config = std::move(config);
    impl_->bot_id = std::move(bot_id);
    impl_->options = std::move(options);
    impl_->book = std::make_shared<detail::BacktestBook>(impl_->config.initial_cash, impl_->bot_id);
}

BacktestEngine::~BacktestEngine() = default;

const std::vector<std::string>& BacktestEngine::symbols() const noexcept { return impl_->symbols; }
const BacktestConfig& BacktestEngine::config() const noexcept { return impl_->config; }
const std::string& BacktestEngine::bot_id() const noexcept { return impl_->bot_id; }

std::shared_ptr<portfolio::service::PortfolioService> BacktestEngine::portfolio() const noexcept {
    return impl_->book;
}

ExecutionResult BacktestEngine::execute_immediate(const std::string& symbol, const std::string& side,
                                                  std::int64_t quantity, std::optional<double> price) {
    ExecutionResult out = Json::object();
    if (!impl_->running) {
        out["success"] = false;
        out["error"] = "No backtest is running";
        out["execution_price"] = 0.0;
        out["quantity"] = 0;
        out["commission"] = 0.0;
        out["slippage_bps"] = 0.0;
        return out;
    }
    const Fill fill = impl_->place(symbol, side, static_cast<double>(quantity), price);
    out["success"] = fill.ok;
    if (fill.ok) {
        out["trade"] = fill.trade.to_json();
    } else {
        out["error"] = impl_->refusal_error(impl_->refusals.back());  // a refused fill is the latest
    }
    out["execution_price"] = fill.execution_price;
    out["quantity"] = fill.ok ? Json(static_cast<std::int64_t>(fill.quantity)) : Json(0);
    out["commission"] = fill.commission;
    out["slippage_bps"] = fill.slippage_bps;
    return out;
}

Json BacktestEngine::run(const std::optional<std::string>& start, const std::optional<std::string>& end,
                         const ProgressCallback& progress) {
    if (impl_->running) throw RuntimeError("A backtest is already running on this engine");
    return impl_->run(start, end, progress);
}

}  // namespace norvik::trader_core::backtesting::engine
