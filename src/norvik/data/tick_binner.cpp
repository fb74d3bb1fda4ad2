#include "norvik/data/tick_binner.hpp"
#include "norvik/data/tick_binner_detail.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/short_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

// The hot steps of add_tick are inlined into it: the library is built as
// position-independent code, so a call between its own functions would go
// through the procedure linkage table.
#define NORVIK_HOT [[gnu::always_inline]] inline

namespace norvik::data::tick_binner {

using detail::floor_mod;
using detail::kMicrosPerHour;
using detail::kMicrosPerMinute;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    // Never destroyed (see get_logger()).
    static const auto* const instance =
        new std::shared_ptr<spdlog::logger>(utils::logger::get_logger("norvik.data.tick_binner"));
    return *instance;
}

}  // namespace

TickBinner::TickBinner(int interval_minutes, int max_history)
    : interval_minutes_(interval_minutes), max_history_(max_history) {
    if (interval_minutes_ > 0) {
        for (int minute = 0; minute < 60; ++minute) {
            const int start = (minute / interval_minutes_) * interval_minutes_;
            bucket_start_[static_cast<std::size_t>(minute)] = static_cast<std::int8_t>(start);
            bucket_end_[static_cast<std::size_t>(minute)] =
                static_cast<std::int8_t>(start + std::min(interval_minutes_, 60 - start));
        }
    }
    logger()->info("TickBinner initialized: interval={}m, max_history={}", interval_minutes_, max_history_);
}

void TickBinner::check_interval() const {
    // Floor arithmetic with a negative interval would give minutes outside
    // 0-59, so it is refused like the zero that cannot divide at all.
    if (interval_minutes_ == 0) throw ZeroDivisionError("integer division or modulo by zero");
    if (interval_minutes_ < 0) {
        throw ValueError("interval_minutes must be positive, got " + std::to_string(interval_minutes_));
    }
}

inline std::optional<TickBinner::WallKey> TickBinner::wall_key(const core::DateTime& ts) noexcept {
    if (ts.is_naive()) return WallKey{false, 0, (ts - core::DateTime()).count()};
    const std::optional<core::TimeZone> zone = ts.zone();
    if (!zone->is_fixed()) return std::nullopt;
    const std::int64_t offset = ts.utc_offset()->count();
    return WallKey{true, offset, ts.unix_micros() + offset * 1'000'000};
}

void TickBinner::remember_zone(const core::DateTime& ts) noexcept {
    zone_memo_.zone = *ts.zone();
    zone_memo_.fixed = zone_memo_.zone.is_fixed();
    zone_memo_.offset_s = zone_memo_.fixed ? ts.utc_offset()->count() : 0;
}

NORVIK_HOT std::optional<TickBinner::WallKey> TickBinner::tick_key(const core::DateTime& ts) noexcept {
    if (ts.is_naive()) return WallKey{false, 0, (ts - core::DateTime()).count()};
    // The zone is compared where it stands and copied only when it changes:
    // a copy kept for that case went through the stack on every tick, and
    // its two narrow stores read back as one word stalled the load.
    if (!(*ts.zone() == zone_memo_.zone)) [[unlikely]] remember_zone(ts);
    if (!zone_memo_.fixed) return std::nullopt;
    return WallKey{true, zone_memo_.offset_s, ts.unix_micros() + zone_memo_.offset_s * 1'000'000};
}

NORVIK_HOT std::int64_t TickBinner::aligned_wall(std::int64_t wall) const noexcept {
    const std::int64_t into_hour = floor_mod(wall, kMicrosPerHour);
    const std::size_t minute = static_cast<std::size_t>(into_hour / kMicrosPerMinute);
    return wall - into_hour + std::int64_t{bucket_start_[minute]} * kMicrosPerMinute;
}

inline std::int64_t TickBinner::interval_end(std::int64_t aligned) const noexcept {
    const std::int64_t into_hour = floor_mod(aligned, kMicrosPerHour);
    const std::size_t minute = static_cast<std::size_t>(into_hour / kMicrosPerMinute);
    return aligned - into_hour + std::int64_t{bucket_end_[minute]} * kMicrosPerMinute;
}

// The slots take the top bits of the hash. For a symbol of up to 16
// characters two independent products of its words spread them well enough
// and cost a third of the general text hash's chain of three; the slot's
// own comparison of length and words tells symbols apart, not the hash.
NORVIK_HOT std::uint64_t TickBinner::short_hash(core::short_text::Words words, std::size_t n) noexcept {
    return ((words.first ^ n) * 0x9e3779b97f4a7c15ull) ^ (words.last * 0xc2b2ae3d27d4eb4full);
}

NORVIK_HOT std::uint64_t TickBinner::slot_hash(std::string_view symbol) noexcept {
    const std::size_t n = symbol.size();
    if (n > 16) [[unlikely]] return core::short_text::hash(symbol);
    return short_hash(core::short_text::words(symbol.data(), n), n);
}

NORVIK_HOT const TickBinner::Slot* TickBinner::probe_short(std::size_t n,
                                                           core::short_text::Words words) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::uint64_t hash = short_hash(words, n);
    const std::uint64_t tag = slot_tag(hash, n);
    for (std::size_t i = hash >> slot_shift_;; i = (i + 1) & slot_mask_) {
        const Slot& slot = slots_[i];
        if (slot.state == nullptr) return nullptr;
        if (((slot.tag ^ tag) | (slot.first ^ words.first) | (slot.last ^ words.last)) == 0) return &slot;
    }
}

NORVIK_HOT const TickBinner::Slot* TickBinner::find_slot(std::string_view symbol) const noexcept {
    const std::size_t n = symbol.size();
    if (n <= 16) [[likely]] return probe_short(n, core::short_text::words(symbol.data(), n));
    if (slots_.empty()) return nullptr;
    const std::uint64_t hash = core::short_text::hash(symbol);
    const std::uint64_t tag = slot_tag(hash, n);
    for (std::size_t i = hash >> slot_shift_;; i = (i + 1) & slot_mask_) {
        const Slot& slot = slots_[i];
        if (slot.state == nullptr) return nullptr;
        if (slot.tag == tag && core::short_text::equal(slot.state->symbol, symbol)) return &slot;
    }
}

NORVIK_HOT TickBinner::SymbolState* TickBinner::find(std::string_view symbol) const noexcept {
    const Slot* slot = find_slot(symbol);
    return slot != nullptr ? slot->state : nullptr;
}

NORVIK_HOT TickBinner::SymbolState& TickBinner::find_or_add(std::string_view symbol) {
    if (const Slot* found = find_slot(symbol)) [[likely]] return *found->state;
    return *add_symbol(symbol).state;
}

NORVIK_HOT TickBinner::SymbolState& TickBinner::find_by_name(std::string_view symbol) {
    const std::size_t n = symbol.size();
    const Slot& last = *last_slot_.slot;
    const Slot* found = nullptr;
    if (n <= 16) [[likely]] {
        // The length and the two words identify a text of up to 16
        // characters exactly, as in the probe, which takes the same words.
        const core::short_text::Words words = core::short_text::words(symbol.data(), n);
        if ((((last.tag & 0xff) ^ n) | (last.first ^ words.first) | (last.last ^ words.last)) == 0) {
            return *last.state;
        }
        found = probe_short(n, words);
    } else {
        if (last.state != nullptr && (last.tag & 0xff) == slot_tag(0, n) &&
            core::short_text::equal(last.state->symbol, symbol)) {
            return *last.state;
        }
        found = find_slot(symbol);
    }
    if (found == nullptr) [[unlikely]] found = &add_symbol(symbol);
    last_slot_.slot = found;
    return *found->state;
}

const TickBinner::Slot& TickBinner::add_symbol(std::string_view symbol) {
    if (4 * (states_.size() + 1) > slots_.size()) {
        // At most a quarter full, so that most lookups probe one slot.
        const std::size_t size = std::max<std::size_t>(64, 2 * slots_.size());
        slots_.assign(size, Slot{});
        slot_shift_ = 64 - std::countr_zero(size);
        slot_mask_ = size - 1;
        last_slot_.slot = &kNoSlot;
        for (const std::unique_ptr<SymbolState>& state : states_) place(state.get());
    }
    states_.push_back(std::make_unique<SymbolState>());
    SymbolState* state = states_.back().get();
    state->symbol.assign(symbol);
    state->id = static_cast<SymbolId>(states_.size() - 1);
    return place(state);
}

const TickBinner::Slot& TickBinner::place(SymbolState* state) noexcept {
    const std::uint64_t hash = slot_hash(state->symbol);
    std::size_t i = hash >> slot_shift_;
    while (slots_[i].state != nullptr) i = (i + 1) & slot_mask_;
    const std::size_t n = state->symbol.size();
    const core::short_text::Words words =
        n <= 16 ? core::short_text::words(state->symbol.data(), n) : core::short_text::Words{0, 0};
    slots_[i] = Slot{slot_tag(hash, n), state, words.first, words.last};
    return slots_[i];
}

core::DateTime TickBinner::_align_to_interval(const core::DateTime& ts) const {
    check_interval();
    if (const std::optional<WallKey> key = wall_key(ts)) {
        const std::int64_t wall = key->wall;
        // The wall clock moves with the instant at a fixed offset (and a naive
        // value is its wall clock), so stepping back within the hour is exact
        // and spares the calendar conversion of replace().
        return ts - core::Duration(wall - aligned_wall(wall));
    }
    const int minutes = (ts.minute() / interval_minutes_) * interval_minutes_;
    return ts.replace({.minute = minutes, .second = 0, .microsecond = 0});
}

void TickBinner::make_history(SymbolState& state) const {
    if (state.history) return;
    if (max_history_ < 0) throw ValueError("maxlen must be non-negative");
    state.history.emplace();
    state.capacity = static_cast<std::size_t>(max_history_);
}

void TickBinner::append_history(SymbolState& state, AggregatedBar bar) const {
    std::deque<AggregatedBar>& history = *state.history;
    if (state.capacity == 0) return;
    if (history.size() >= state.capacity) history.pop_front();
    history.push_back(std::move(bar));
}

void TickBinner::reset_bar(SymbolState& state, double price, std::int64_t volume, const core::DateTime& bar_ts,
                           const std::optional<WallKey>& key) {
    state.open = OpenBar{bar_ts, price, price, price, price, volume, 1};
    state.keyed = key.has_value();
    if (key) {
        state.key_aware = key->aware;
        state.key_offset_s = static_cast<std::int32_t>(key->offset_s);  // below a day
        state.open_end = interval_end(key->wall);
    }
}

AggregatedBar TickBinner::close_bar(SymbolState& state) {
    const OpenBar& open = *state.open;
    AggregatedBar bar{state.symbol, open.ts, open.open, open.high, open.low, open.close, open.volume, open.trades};
    append_history(state, bar);
    if (logger()->should_log(spdlog::level::debug)) {
        logger()->debug("Bar closed: {} @ {} | O:{:.2f} H:{:.2f} L:{:.2f} C:{:.2f} V:{}", bar.symbol,
                        bar.timestamp.to_string(), bar.open, bar.high, bar.low, bar.close, bar.volume);
    }
    return bar;
}

void TickBinner::volume_overflow(const SymbolState& state) {
    throw OverflowError("bar volume of " + state.symbol + " exceeds the 64-bit range");
}

// A tick of the open bar's interval, or a late one: it joins the bar.
NORVIK_HOT void TickBinner::join_bar(SymbolState& state, double price, std::int64_t volume) {
    OpenBar& open = *state.open;
    std::int64_t total = 0;
    if (__builtin_add_overflow(open.volume, volume, &total)) [[unlikely]] volume_overflow(state);
    if (price > open.high) open.high = price;
    if (price < open.low) open.low = price;
    open.close = price;
    open.volume = total;
    open.trades += 1;
}

NORVIK_HOT std::optional<AggregatedBar> TickBinner::add_tick_to(SymbolState& state, double price, std::int64_t volume,
                                                                const core::DateTime& timestamp,
                                                                const std::optional<WallKey>& key) {
    // Ticks at one fixed offset (the feed's are all UTC) are aligned and
    // compared as integers (`key`); anything else goes through DateTime. A
    // keyed state has an open bar (and so a history); its interval is
    // [start, open_end) at the key's offset: a tick before its end belongs to
    // it (a late tick of an earlier interval too).
    if (key && state.keyed && key->wall < state.open_end && key->aware == state.key_aware &&
        key->offset_s == state.key_offset_s) [[likely]] {
        join_bar(state, price, volume);
        return std::nullopt;
    }
    return add_tick_other(state, price, volume, timestamp, key);
}

std::optional<AggregatedBar> TickBinner::add_tick_other(SymbolState& state, double price, std::int64_t volume,
                                                        const core::DateTime& timestamp,
                                                        const std::optional<WallKey>& key) {
    if (!state.history) [[unlikely]] make_history(state);

    if (state.open && key && state.keyed && key->aware == state.key_aware && key->offset_s == state.key_offset_s) {
        // From the open bar's interval end on: a later bar.
        const std::int64_t aligned = aligned_wall(key->wall);
        AggregatedBar closed = close_bar(state);
        reset_bar(state, price, volume, timestamp - core::Duration(key->wall - aligned),
                  WallKey{key->aware, key->offset_s, aligned});
        return closed;
    }

    std::optional<WallKey> aligned;
    if (key) aligned = WallKey{key->aware, key->offset_s, aligned_wall(key->wall)};
    const core::DateTime bar_ts =
        aligned ? timestamp - core::Duration(key->wall - aligned->wall) : _align_to_interval(timestamp);
    if (!state.open) {
        reset_bar(state, price, volume, bar_ts, aligned);
        open_order_.push_back(&state);
        return std::nullopt;
    }
    if (bar_ts > state.open->ts) {  // TypeError when naive meets aware
        AggregatedBar closed = close_bar(state);
        reset_bar(state, price, volume, bar_ts, aligned);
        return closed;
    }
    join_bar(state, price, volume);
    return std::nullopt;
}

std::optional<AggregatedBar> TickBinner::add_tick(const RawTick& tick) {
    if (interval_minutes_ <= 0) [[unlikely]] check_interval();
    // The time's key first: its calls into the time library do not depend on
    // the symbol lookup, so the two overlap.
    const std::optional<WallKey> key = tick_key(tick.timestamp);
    return add_tick_to(find_by_name(tick.symbol), tick.price, tick.volume, tick.timestamp, key);
}

TickBinner::SymbolId TickBinner::symbol_id(std::string_view symbol) { return find_or_add(symbol).id; }

bool TickBinner::has_symbol(std::string_view symbol) const noexcept { return find(symbol) != nullptr; }

std::optional<AggregatedBar> TickBinner::add_tick(SymbolId symbol, double price, std::int64_t volume,
                                                  const core::DateTime& timestamp) {
    if (interval_minutes_ <= 0) [[unlikely]] check_interval();
    if (symbol >= states_.size()) throw KeyError("unknown symbol id " + std::to_string(symbol));
    const std::optional<WallKey> key = tick_key(timestamp);
    return add_tick_to(*states_[symbol], price, volume, timestamp, key);
}

core::Table TickBinner::get_history(std::string_view symbol, std::optional<std::int64_t> bars) const {
    if (bars && *bars < 0) throw ValueError("bars must not be negative, got " + std::to_string(*bars));
    const SymbolState* found = find(symbol);
    std::size_t begin = 0;
    std::size_t end = 0;
    const std::deque<AggregatedBar>* history = nullptr;
    if (found != nullptr && found->history) {
        history = &*found->history;
        end = history->size();
        if (bars && *bars != 0 && static_cast<std::uint64_t>(*bars) < end) begin = end - static_cast<std::size_t>(*bars);
    }

    const std::size_t n = end - begin;
    std::vector<core::DateTime> timestamp;
    std::vector<double> open, high, low, close;
    std::vector<std::int64_t> volume;
    timestamp.reserve(n);
    open.reserve(n);
    high.reserve(n);
    low.reserve(n);
    close.reserve(n);
    volume.reserve(n);
    for (std::size_t i = begin; i < end; ++i) {
        const AggregatedBar& bar = (*history)[i];
        timestamp.push_back(bar.timestamp);
        open.push_back(bar.open);
        high.push_back(bar.high);
        low.push_back(bar.low);
        close.push_back(bar.close);
        volume.push_back(bar.volume);
    }
    return core::Table({
        {"timestamp", core::Column::datetimes(std::move(timestamp))},
        {"open", core::Column::reals(std::move(open))},
        {"high", core::Column::reals(std::move(high))},
        {"low", core::Column::reals(std::move(low))},
        {"close", core::Column::reals(std::move(close))},
        {"volume", core::Column::ints(std::move(volume))},
    });
}

void TickBinner::seed_history(std::string_view symbol, const std::vector<AggregatedBar>& bars) {
    const std::string key = core::ascii_upper(symbol);
    if (bars.empty()) return;
    // Check before the history is made, so a refused seeding leaves no trace.
    if (max_history_ < 0) {
        const SymbolState* found = find(key);
        if (found == nullptr || !found->history) throw ValueError("maxlen must be non-negative");
    }
    SymbolState& state = find_or_add(key);
    make_history(state);
    for (const AggregatedBar& bar : bars) append_history(state, bar);
    logger()->info("Seeded {} historical bars for {}", bars.size(), key);
}

const OpenBar* TickBinner::get_current_bar(std::string_view symbol) const {
    const SymbolState* found = find(symbol);
    if (found == nullptr || !found->open) return nullptr;
    return &*found->open;
}

std::vector<AggregatedBar> TickBinner::force_close_all_bars() {
    std::vector<AggregatedBar> closed;
    closed.reserve(open_order_.size());
    for (SymbolState* state : open_order_) {
        closed.push_back(close_bar(*state));
        state->open.reset();
        state->keyed = false;
    }
    open_order_.clear();
    return closed;
}

}  // namespace norvik::data::tick_binner

#undef NORVIK_HOT
