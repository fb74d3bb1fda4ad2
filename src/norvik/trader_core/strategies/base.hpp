#pragma once
// norvik.trader_core.strategies.base: BaseStrategy, the internal base of the
// strategy templates and of the strategy bridge, and the helpers the
// templates share (column checks, window checks, the text form).
//
// Two ways into a strategy:
//   - generate_signals(table): the whole range at once. Returns a copy of the
//     table with a 64-bit integer column `signal` (1 buy, -1 sell, 0 hold).
//   - generate_signal(symbol, table): one answer for the newest row, "BUY",
//     "SELL" or "HOLD". The engine's polling cycle calls it once per symbol
//     and cycle; a failure there counts as "HOLD" for the caller.
//
// The live bar-close road instead calls on_data, get_orders and clear_orders.
// BaseStrategy's versions of those let every template trade there:
//   on_data({symbol: bars, ...}) asks for generate_signal(symbol, bars)'s
//   answer for each entry, in order (through answer(), which a template may
//   compute without the text). "BUY" places a pending buy of size_buy(symbol, price)
//   shares, price being the last row's `close` (or `price` when the table has
//   no `close`); a buy sized to 0 or less, or a last price that is missing or
//   not above 0, places nothing. "SELL" places a pending sell of the whole
//   shares held, held_qty(symbol) rounded down; nothing when that is 0 or
//   less. "HOLD" places nothing. The engine supplies the two callbacks with
//   set_execution_context; without them on_data places no order at all (it
//   still asks for the signals, so a failing template fails the call). So the
//   engine's start-up evaluation of seeded bars may trade on the last seeded
//   bar, as it should.
//   get_orders() returns the pending orders (placing order); clear_orders()
//   drops them.
//
// Class flags for an outside backtest driver: _precompute_signals_ok (a
// whole-range generate_signals may replace bar-by-bar calls) and
// _bounds_own_history_window (the per-bar path limits its own history). Both
// are false here; classes that set them override the virtual readers too, so
// a driver holding a BaseStrategy& reads the right value. They permit a
// faster road; they do not promise the per-bar answers everywhere: each
// class states, through mark_window_partings, the bars where its whole-range
// signals may part from its answers over the live feed's window, and the
// backtest engine asks it at those bars (backtesting/engine.hpp).
//
// The templates derive from StrategyTemplate (below), which answers both
// flag readers once for all of them: true only where
// whole_range_signals_are_own(), for the template itself (its exact class)
// and for a class derived from it that overrides that hook to say so. Any
// other derived class (one that overrides generate_signal, generate_signals
// or nothing at all) reads false and is driven bar by bar through its own
// answer(), which is what the live engine acts on; a plugin author who says
// nothing gets the right trades, only slower. The window flag is read the
// same way, through history_window_is_own(): a class that does not say its
// per-bar path bounds its own history is handed, at each bar, the bars the
// live feed keeps, as paper trading hands them. A class that says what its
// template says inherits the template's statement of its partings.
// The word is inherited like any override: a class derived in turn from a
// class that says its whole-range signals are its own says so too, whatever
// it overrides (generate_signal alone included), and the backtest then
// trades its whole-range signals wherever the statement of partings does not
// mark the bar. Such a class says false again (overrides
// whole_range_signals_are_own() to return false), or states its own
// partings.
//
// Threads: not safe for concurrent mutation. The templates' generate_signals
// writes nothing on the object, so calls on one template with different
// tables may overlap as long as no field is reassigned meanwhile.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "norvik/core/param_map.hpp"
#include "norvik/core/table.hpp"
#include "norvik/strategy.hpp"

namespace norvik::trader_core::strategies::base {

// What a backtest hands a strategy so that it states where its whole-range
// signals part from its answers over the live window (mark_window_partings).
// The rows are in time order (as the backtest sorts them); row k's answer
// over the window is the strategy's answer over rows
// [max(0, k - window + 1), k]: for rows k < window, over every row so far.
struct WindowRoad {
    const core::Table& bars;               // the symbol's bars, as handed to generate_signals
    std::span<const std::int64_t> micros;  // each row's instant, UTC microseconds
    std::size_t window;                    // rows the live feed keeps (at least 1)
    // In: the whole-range signal of each row (1, -1 or 0). A strategy may
    // overwrite a row with its proven answer over the window there.
    std::span<std::int8_t> signals;
    // Out: 1 where the backtest must ask the strategy over the window (the
    // backtest hands it all 0). A strategy only ever sets entries.
    std::span<std::uint8_t> ask;

    // Marks rows [begin, end).
    void ask_rows(std::size_t begin, std::size_t end) noexcept {
        for (std::size_t k = begin; k < end && k < ask.size(); ++k) ask[k] = 1;
    }
    // Marks every row from `first` on.
    void ask_from(std::size_t first) noexcept { ask_rows(first, ask.size()); }
};

class BaseStrategy : public virtual StrategyObject {
public:
    // Shares to buy of `symbol` at `price`.
    using SizeBuy = std::function<std::int64_t(const std::string& symbol, double price)>;
    // Shares of `symbol` currently held (negative when short).
    using HeldQty = std::function<double(const std::string& symbol)>;

    static constexpr bool _precompute_signals_ok = false;
    static constexpr bool _bounds_own_history_window = false;

    BaseStrategy() = default;
    // The base has no parameters: any given name is a TypeError.
    explicit BaseStrategy(const core::ParamMap& params);
    ~BaseStrategy() override;

    // Rows a caller should supply before the signals mean anything.
    std::int64_t min_history_bars = 0;

    std::string class_name() const override;
    // The text form: the class name and the fields with their values, in
    // field order ("SMAMomentumStrategy(ma_period=20, symbol=None)");
    // "BaseStrategy()" here.
    virtual std::string repr() const;

    virtual bool precompute_signals_ok() const noexcept { return _precompute_signals_ok; }
    virtual bool bounds_own_history_window() const noexcept { return _bounds_own_history_window; }

    // Where this object's whole-range signals over road.bars may not be its
    // answers over the last road.window rows: sets road.ask at those rows
    // (and may overwrite road.signals where it has proven the answer). A
    // backtest calls it once per symbol, after generate_signals over the
    // same bars, only when precompute_signals_ok(), and asks the strategy
    // itself at the rows marked. Past its first window rows a row's window
    // no longer holds every row so far: here every such row is marked,
    // unless bounds_own_history_window() says the answers there are those
    // over every row so far. Each template states its own partings beside
    // its signal code (StrategyTemplate makes that a must); a class derived
    // from a template inherits them, which holds when it says what the
    // template says (whole_range_signals_are_own(), and for the intraday
    // templates history_window_is_own()) with signals the template's rules
    // read alike (its parameters preset, say). A class whose roads part
    // elsewhere overrides this too; that is the common case of a class that
    // acts a bar after the template's crossing, or filters on a value the
    // template's statement does not watch (an RSI class entering one bar
    // late, say). Reads the object's current fields.
    virtual void mark_window_partings(WindowRoad& road) const;

    // A copy of the table with `signal` 0 on every row (the base holds).
    virtual core::Table generate_signals(const core::Table& historical_data);

    // "HOLD" for a table without rows (nothing is computed). Otherwise the
    // `signal` of the last row of generate_signals(historical_data): 1 gives
    // "BUY", -1 "SELL", anything else (0, a missing value) "HOLD". `symbol`
    // plays no part here. Failures of generate_signals reach the caller; so
    // does a result without a `signal` column (KeyError).
    virtual std::string generate_signal(const std::string& symbol, const core::Table& historical_data);

    enum class Answer { hold, buy, sell };
    // generate_signal's answer as a value: what on_data acts on. Here it
    // reads generate_signal's text ("BUY", "SELL", anything else holds), so
    // a class that overrides generate_signal is asked through it; a template
    // that computes its answer directly overrides this too, with the same
    // answers and failures as its generate_signal.
    virtual Answer answer(const std::string& symbol, const core::Table& historical_data);
    // "BUY", "SELL" or "HOLD".
    static const char* answer_text(Answer answer) noexcept;

    // Installs the engine's sizing callbacks (see the header comment). Either
    // may be empty, which turns that side off.
    void set_execution_context(SizeBuy size_buy, HeldQty held_qty);

    virtual void on_data(const SymbolTables& data);
    virtual std::vector<StrategyOrder> get_orders();
    virtual void clear_orders();

protected:
    // Whether row k of this object's generate_signals over a whole table is
    // the answer() it gives over the rows up to k (its two roads agree row by
    // row) but for the rows mark_window_partings marks, so that a driver may
    // compute the whole range once. False here; each template answers true
    // for its exact class only (StrategyTemplate). A derived class overrides
    // this to return true when its whole-range signals are its own in that
    // sense (its classes derived further inherit the claim unless they
    // override it again): on a template, that its roads part only where the
    // template's do, at the partings it inherits; on BaseStrategy itself,
    // with no exception. The backtest then reads them where the bars so far
    // fit the live feed's window, and past it only where the next hook (or
    // the class's own statement of partings) says so too.
    virtual bool whole_range_signals_are_own() const;
    // Whether this object's per-bar path bounds its own history: its answer
    // over every bar so far is the one it gives over the last bars the live
    // feed keeps (data::live_bar_window::kMaxBarHistory). False here; each
    // template answers true for its exact class only (StrategyTemplate; the
    // window flag reads it on the intraday templates alone: where a session
    // so far fits that window), and its flag's reader is true only where
    // this is. A class derived from such a template overrides this to return
    // true when its per-bar answers are bounded in that sense (its classes
    // derived further inherit the claim unless they override it again). A
    // backtest hands every class the live feed's window whatever it says.
    virtual bool history_window_is_own() const;

private:
    SizeBuy size_buy_;
    HeldQty held_qty_;
    std::vector<StrategyOrder> pending_;
};

// The frame of a strategy template `Self` (a template derives from
// StrategyTemplate<Self> or, for a frame of its own such as the intraday
// session frame, StrategyTemplate<Self, Frame>). It answers the class flags
// once for every template: precompute_signals_ok() is
// whole_range_signals_are_own(), which is true for `Self` itself and for a
// class derived from it that says so; bounds_own_history_window() is the
// frame's reader, over history_window_is_own(), likewise true for `Self`
// itself. mark_window_partings is pure here: a template that does not state
// where its two roads part cannot be built.
template <class Self, class Frame = BaseStrategy>
class StrategyTemplate : public Frame {
public:
    static constexpr bool _precompute_signals_ok = true;

    bool precompute_signals_ok() const noexcept override { return this->whole_range_signals_are_own(); }
    void mark_window_partings(WindowRoad& road) const override = 0;

protected:
    StrategyTemplate() = default;

    bool whole_range_signals_are_own() const override { return is_template_itself(); }
    bool history_window_is_own() const override { return is_template_itself(); }
    // Whether this object is `Self` itself, not a class derived from it.
    bool is_template_itself() const noexcept { return typeid(*this) == typeid(Self); }
};

// This module's export table: {BaseStrategy}.
const ExportTable& exports();

// ---- Helpers for strategy classes ---------------------------------------------

// `df` when it has a `close` column; else a copy of `df` with `close` appended
// as the last column, holding the values of `price`; else ValueError
// `message`.
core::Table ensure_close(const core::Table& df, std::string_view message);

// `df` with `close`, `high` and `low`: `close` as ensure_close makes it (with
// `message`), then `high` and `low` appended, each a copy of `close`, when
// absent.
core::Table ensure_ohlc(const core::Table& df, std::string_view message);

// The column `name` as reals (the same handle when it already holds reals;
// else Column::to_real(), whose errors propagate). KeyError when absent.
core::Column real_column(const core::Table& df, std::string_view name);

// The last value of `close` (or of `price` when there is no `close`) as a
// real; none when the table has no rows or neither column.
std::optional<double> last_close(const core::Table& df);

// ValueError "<name> must be at least 1, got <value>" when value < 1.
void check_window(std::string_view name, std::int64_t value);

// The partings of a template whose signal at a row reads that row and the
// rows before it up to `period` + `extra` rows in all (a period below 1 reads
// as 1: it fails on both roads alike), each value a function of its own
// window's values alone: past the first road.window rows, every row when
// those rows exceed the window; none otherwise.
void ask_when_reading_past_window(WindowRoad& road, std::int64_t period, std::size_t extra);

// a + b, held at the int64 limits instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;


// Builds "ClassName(a=1, b=2.0, c=None, d='x')".
class ReprBuilder {
public:
    explicit ReprBuilder(std::string_view class_name);
    ReprBuilder& field(std::string_view name, std::int64_t value);
    ReprBuilder& field(std::string_view name, double value);
    ReprBuilder& field(std::string_view name, bool value);
    ReprBuilder& field(std::string_view name, std::string_view value);
    ReprBuilder& field(std::string_view name, const char* value) { return field(name, std::string_view(value)); }
    ReprBuilder& field(std::string_view name, const std::string& value) { return field(name, std::string_view(value)); }
    ReprBuilder& field(std::string_view name, const std::optional<std::string>& value);
    std::string str() const { return text_ + ")"; }

private:
    void begin_field(std::string_view name);
    std::string text_;
    bool first_ = true;
};

}  // namespace norvik::trader_core::strategies::base
