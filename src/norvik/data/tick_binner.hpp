#pragma once
// norvik.data.tick_binner: the records that carry stream market data (RawTick,
// AggregatedBar) and TickBinner, which folds ticks into bars of a fixed number
// of minutes, one open bar per symbol, and keeps each symbol's closed bars in
// a bounded history.
//
// Bars close only when a tick of a later interval arrives for the same
// symbol: there is no timer, so a symbol that stops trading keeps its last
// bar open. Intervals start again at every full hour of the tick's own wall
// clock (interval 45: minutes 0-44 and 45-59; 60 or more: one bar per hour).
//
// Symbols are used exactly as given by add_tick, get_history and
// get_current_bar; seed_history upper-cases its symbol (ASCII).
//
// Logging goes to the module logger "norvik.data.tick_binner": the
// construction line and the seeding line at info level, each closed bar at
// debug level.
//
// Threads: a TickBinner is not synchronised; one thread (the feed's event
// loop) uses it. The records are plain values. A binner can be moved; the
// one moved from keeps its settings and holds no symbols.
//
// By name, a run of one symbol's ticks finds the symbol's state without a
// hash lookup (the last symbol found is remembered); a feed that interleaves
// many symbols is better served by handles (symbol_id).

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/short_text.hpp"
#include "norvik/core/table.hpp"

namespace norvik::data::tick_binner {

// One price observation of the market stream. The first four fields are
// required; the rest default to none. The binner reads symbol, price, volume
// and timestamp only.
struct RawTick {
    std::string symbol;     // trimmed, upper case when the feed made it
    double price = 0.0;     // last price of this observation
    std::int64_t volume = 0;  // 0 for ticks made from price maps and for virtual ticks
    core::DateTime timestamp;  // the feed gives aware UTC times
    std::optional<double> high{};
    std::optional<double> low{};
    std::optional<double> open_price{};
    std::optional<double> bid{};
    std::optional<double> ask{};

    friend bool operator==(const RawTick&, const RawTick&) = default;
};

// One bar. No field is checked (a high below the low is kept as given).
struct AggregatedBar {
    std::string symbol;
    core::DateTime timestamp;  // live bars: start of the interval; seeded bars: the row's time
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    std::int64_t volume = 0;
    std::int64_t trades = 0;  // ticks folded in; 0 for seeded bars

    friend bool operator==(const AggregatedBar&, const AggregatedBar&) = default;
};

// A symbol's open bar, as get_current_bar hands it out.
struct OpenBar {
    core::DateTime ts;  // start of the bar's interval
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    std::int64_t volume = 0;
    std::int64_t trades = 0;

    friend bool operator==(const OpenBar&, const OpenBar&) = default;
};

// Bins a table of one symbol's ticks, in arrival order, into bars of
// `interval_minutes` by the rules of TickBinner::add_tick: a tick of a later
// interval than the open bar's closes it and opens the next; any other tick
// (same interval, or a late one) joins the open bar. The last bar is closed
// too. Reads the columns "timestamp" (date-times, none missing), "price"
// (reals or integers) and "volume" (integers); gives the columns timestamp,
// open, high, low, close, volume, trades, one row per bar in closing order.
// KeyError for an absent column, TypeError for a column of another kind or
// naive times meeting aware ones, ValueError for a missing time stamp or a
// negative interval, ZeroDivisionError for interval 0, OverflowError when a
// bar's volume would leave the 64-bit range.
core::Table bin_ticks(const core::Table& ticks, int interval_minutes);

class TickBinner {
public:
    // Neither argument is checked here: an interval of 0 or below fails in
    // add_tick, a negative max_history where a symbol's history is made.
    // Logs "TickBinner initialized: interval={interval_minutes}m,
    // max_history={max_history}".
    explicit TickBinner(int interval_minutes = 15, int max_history = 500);

    int interval_minutes() const noexcept { return interval_minutes_; }
    int max_history() const noexcept { return max_history_; }

    // Folds `tick` into its symbol's open bar, or, when the tick's interval
    // is later than the open bar's, closes that bar (appending it to the
    // history) and opens a new one from the tick. Returns the closed bar.
    // A late tick (earlier interval) joins the open bar. Fails before
    // anything changes with ZeroDivisionError for interval 0, ValueError for
    // a negative interval, TypeError when the tick's time and the open bar's
    // are naive and aware, OverflowError when the bar's volume would leave
    // the 64-bit range. A negative max_history makes the first tick of a
    // symbol a ValueError.
    std::optional<AggregatedBar> add_tick(const RawTick& tick);

    // A small handle for `symbol` (used exactly as given), for a feed that
    // sees the same symbols again and again: add_tick with a handle skips
    // finding the symbol's text. Taking a handle changes nothing the other
    // members show; handles stay valid for the binner's life.
    using SymbolId = std::uint32_t;
    SymbolId symbol_id(std::string_view symbol);

    // How many symbols the binner holds state for (ticked, seeded or given a
    // handle), and whether it holds `symbol` (used exactly as given).
    std::size_t symbol_count() const noexcept { return states_.size(); }
    bool has_symbol(std::string_view symbol) const noexcept;

    // add_tick for a tick of the symbol of `symbol` (a handle symbol_id
    // gave), by the same rules, with the same results and errors; KeyError
    // for a handle this binner did not give.
    std::optional<AggregatedBar> add_tick(SymbolId symbol, double price, std::int64_t volume,
                                          const core::DateTime& timestamp);

    // The symbol's closed and seeded bars, oldest first, as a fresh table
    // with exactly the columns timestamp, open, high, low, close, volume
    // (also when there are none). With `bars` given and not 0, only the last
    // `bars` of them; a negative `bars` is a ValueError.
    core::Table get_history(std::string_view symbol, std::optional<std::int64_t> bars = std::nullopt) const;

    // Appends `bars` in the given order to the history of the upper-cased
    // symbol (a full history drops its oldest bars) and logs "Seeded {count}
    // historical bars for {SYMBOL}". An empty list does nothing at all. The
    // bars are stored as given; their own symbol fields are not read.
    // ValueError (before anything is stored) when the history must be made
    // and max_history is negative.
    void seed_history(std::string_view symbol, const std::vector<AggregatedBar>& bars);

    // The symbol's open bar, or null. The pointer refers to the binner's
    // live state and stays valid until the next add_tick or
    // force_close_all_bars.
    const OpenBar* get_current_bar(std::string_view symbol) const;

    // Closes every open bar, in the order in which the symbols opened one
    // (since construction or the last forced close), appends each to its
    // history, and returns them. No bar stays open.
    std::vector<AggregatedBar> force_close_all_bars();

    // The start of `ts`'s interval: its minute rounded down to a multiple of
    // the interval within the hour, seconds and microseconds 0, zone kept.
    // ZeroDivisionError / ValueError as for add_tick.
    core::DateTime _align_to_interval(const core::DateTime& ts) const;

private:
    // The wall clock of a naive value or of one at a fixed offset, in
    // microseconds. Two such values with the same kind and offset order as
    // their wall clocks do.
    struct WallKey {
        bool aware;
        std::int64_t offset_s;
        std::int64_t wall;
    };
    // One symbol's state, laid out for the tick that joins the open bar: the
    // symbol (compared by a lookup by name) fills the first cache line, and
    // what such a tick reads and writes (the open bar's high, low, close,
    // volume and trades, whether it is open, its interval's key and end) the
    // second one.
    struct alignas(64) SymbolState {
        std::string symbol;
        SymbolId id = 0;
        std::optional<OpenBar> open;
        bool keyed = false;            // key_aware, key_offset_s and open_end hold the open bar's interval
        bool key_aware = false;        // the open bar's time: aware, at this fixed offset (seconds)
        std::int32_t key_offset_s = 0;
        std::int64_t open_end = 0;     // wall clock where the open bar's interval ends
        std::optional<std::deque<AggregatedBar>> history;  // made at the first tick or seeding
        std::size_t capacity = 0;                          // max_history when it was made
    };
    // The key of a tick's time stamp, through a one-entry cache of the last
    // zone seen: ticks of one feed share their zone, and asking a DateTime for
    // its zone's kind and offset costs several calls.
    struct ZoneMemo {
        core::TimeZone zone;
        bool fixed = true;
        std::int64_t offset_s = 0;
    };

    void check_interval() const;
    void make_history(SymbolState& state) const;
    void append_history(SymbolState& state, AggregatedBar bar) const;
    AggregatedBar close_bar(SymbolState& state);
    void reset_bar(SymbolState& state, double price, std::int64_t volume, const core::DateTime& bar_ts,
                   const std::optional<WallKey>& key);
    std::optional<AggregatedBar> add_tick_to(SymbolState& state, double price, std::int64_t volume,
                                             const core::DateTime& timestamp, const std::optional<WallKey>& key);
    std::optional<AggregatedBar> add_tick_other(SymbolState& state, double price, std::int64_t volume,
                                                const core::DateTime& timestamp, const std::optional<WallKey>& key);
    void join_bar(SymbolState& state, double price, std::int64_t volume);
    [[noreturn]] static void volume_overflow(const SymbolState& state);
    static std::optional<WallKey> wall_key(const core::DateTime& ts) noexcept;
    std::optional<WallKey> tick_key(const core::DateTime& ts) noexcept;
    void remember_zone(const core::DateTime& ts) noexcept;
    std::int64_t aligned_wall(std::int64_t wall) const noexcept;
    std::int64_t interval_end(std::int64_t aligned) const noexcept;

    // Symbol index: open addressing over a power-of-two slot array, at most
    // a quarter full, indexed by the top bits of the hash. A slot holds the
    // symbol's state (null: empty) and a tag, the hash with the length (up
    // to 255) in its low byte; for a symbol of up to 16 characters also its
    // bytes as two words, so that it is matched within the slot, without
    // reading the state's first line. Two slots share a cache line.
    struct Slot {
        std::uint64_t tag = 0;
        SymbolState* state = nullptr;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    static std::uint64_t slot_tag(std::uint64_t hash, std::size_t size) noexcept {
        return (hash & ~std::uint64_t{0xff}) | (size < 0xff ? size : 0xff);
    }
    static std::uint64_t short_hash(core::short_text::Words words, std::size_t n) noexcept;
    static std::uint64_t slot_hash(std::string_view symbol) noexcept;
    const Slot* probe_short(std::size_t n, core::short_text::Words words) const noexcept;
    const Slot* find_slot(std::string_view symbol) const noexcept;
    SymbolState* find(std::string_view symbol) const noexcept;
    SymbolState& find_or_add(std::string_view symbol);
    SymbolState& find_by_name(std::string_view symbol);
    const Slot& add_symbol(std::string_view symbol);
    const Slot& place(SymbolState* state) noexcept;

    // Matches no symbol: its length byte is 255 and it has no state.
    static constexpr Slot kNoSlot{0xff, nullptr, 0, 0};

    int interval_minutes_;
    int max_history_;
    // The first minute of the bucket holding each minute of the hour, and
    // the minute where that bucket ends (60 for the hour's last), when the
    // interval is positive.
    std::array<std::int8_t, 60> bucket_start_{};
    std::array<std::int8_t, 60> bucket_end_{};
    ZoneMemo zone_memo_;
    std::vector<Slot> slots_;
    int slot_shift_ = 64;
    std::size_t slot_mask_ = 0;
    // The slot of the last symbol add_tick found by name: a run of one
    // symbol's ticks compares the tick's symbol with it and skips the hash
    // and the probe. Slots stay where they are until the array grows, which
    // points it back at kNoSlot. It moves with the slots' array, and a
    // moved-from binner points at kNoSlot, never at the slots it gave away.
    struct LastSlot {
        const Slot* slot = &kNoSlot;
        LastSlot() = default;
        LastSlot(LastSlot&& other) noexcept : slot(std::exchange(other.slot, &kNoSlot)) {}
        LastSlot& operator=(LastSlot&& other) noexcept {
            slot = std::exchange(other.slot, &kNoSlot);
            return *this;
        }
    };
    LastSlot last_slot_;
    std::vector<std::unique_ptr<SymbolState>> states_;  // by SymbolId; states never move
    // Symbols with an open bar, in the order they opened it.
    std::vector<SymbolState*> open_order_;
};

}  // namespace norvik::data::tick_binner
