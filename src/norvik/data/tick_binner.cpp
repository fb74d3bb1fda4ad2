#include "norvik/data/tick_binner.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "norvik/core/ascii.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::tick_binner {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> instance = utils::logger::get_logger("norvik.data.tick_binner");
    return instance;
}

constexpr std::int64_t kMicrosPerMinute = 60'000'000;
constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

}  // namespace

TickBinner::TickBinner(int interval_minutes, int max_history)
    : interval_minutes_(interval_minutes), max_history_(max_history) {
    if (interval_minutes_ > 0) {
        for (int minute = 0; minute < 60; ++minute) {
            bucket_start_[static_cast<std::size_t>(minute)] =
                static_cast<std::int8_t>((minute / interval_minutes_) * interval_minutes_);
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

std::optional<TickBinner::WallKey> TickBinner::wall_key(const core::DateTime& ts) noexcept {
    if (ts.is_naive()) return WallKey{false, 0, (ts - core::DateTime()).count()};
    const std::optional<core::TimeZone> zone = ts.zone();
    if (!zone->is_fixed()) return std::nullopt;
    const std::int64_t offset = ts.utc_offset()->count();
    return WallKey{true, offset, ts.unix_micros() + offset * 1'000'000};
}

std::int64_t TickBinner::aligned_wall(std::int64_t wall) const noexcept {
    const std::int64_t into_hour = floor_mod(wall, kMicrosPerHour);
    const std::size_t minute = static_cast<std::size_t>(into_hour / kMicrosPerMinute);
    return wall - into_hour + std::int64_t{bucket_start_[minute]} * kMicrosPerMinute;
}

core::DateTime TickBinner::_align_to_interval(const core::DateTime& ts) const {
    check_interval();
    if (const std::optional<WallKey> key = wall_key(ts)) {
        // The wall clock moves with the instant at a fixed offset (and a naive
        // value is its wall clock), so stepping back within the hour is exact
        // and spares the calendar conversion of replace().
        return ts - core::Duration(key->wall - aligned_wall(key->wall));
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

void TickBinner::reset_bar(SymbolState& state, const RawTick& tick, const core::DateTime& bar_ts,
                           const std::optional<WallKey>& key) {
    state.open = OpenBar{bar_ts, tick.price, tick.price, tick.price, tick.price, tick.volume, 1};
    state.open_key = key;
}

AggregatedBar TickBinner::close_bar(const std::string& symbol, SymbolState& state) {
    const OpenBar& open = *state.open;
    AggregatedBar bar{symbol, open.ts, open.open, open.high, open.low, open.close, open.volume, open.trades};
    append_history(state, bar);
    if (logger()->should_log(spdlog::level::debug)) {
        logger()->debug("Bar closed: {} @ {} | O:{:.2f} H:{:.2f} L:{:.2f} C:{:.2f} V:{}", bar.symbol,
                        bar.timestamp.to_string(), bar.open, bar.high, bar.low, bar.close, bar.volume);
    }
    return bar;
}

std::optional<AggregatedBar> TickBinner::add_tick(const RawTick& tick) {
    check_interval();
    // Ticks at one fixed offset (the feed's are all UTC) are aligned and
    // compared as integers; anything else goes through DateTime.
    const std::optional<WallKey> key = wall_key(tick.timestamp);
    std::optional<WallKey> aligned;
    if (key) aligned = WallKey{key->aware, key->offset_s, aligned_wall(key->wall)};
    const auto bar_start = [&] {
        return aligned ? tick.timestamp - core::Duration(key->wall - aligned->wall) : _align_to_interval(tick.timestamp);
    };

    auto found = symbols_.find(std::string_view(tick.symbol));
    if (found == symbols_.end()) found = symbols_.try_emplace(tick.symbol).first;
    StateMap::value_type& entry = *found;
    SymbolState& state = entry.second;
    make_history(state);

    if (!state.open) {
        reset_bar(state, tick, bar_start(), aligned);
        open_order_.push_back(&entry);
        return std::nullopt;
    }

    OpenBar& open = *state.open;
    std::optional<core::DateTime> bar_ts;
    bool later = false;
    if (aligned && state.open_key && aligned->aware == state.open_key->aware &&
        aligned->offset_s == state.open_key->offset_s) {
        later = aligned->wall > state.open_key->wall;
    } else {
        bar_ts = _align_to_interval(tick.timestamp);
        later = *bar_ts > open.ts;  // TypeError when naive meets aware
    }
    if (later) {
        AggregatedBar closed = close_bar(entry.first, state);
        reset_bar(state, tick, bar_ts ? *bar_ts : bar_start(), aligned);
        return closed;
    }

    // Same interval, or a late tick of an earlier one: it joins the open bar.
    std::int64_t volume = 0;
    if (__builtin_add_overflow(open.volume, tick.volume, &volume)) {
        throw OverflowError("bar volume of " + entry.first + " exceeds the 64-bit range");
    }
    if (tick.price > open.high) open.high = tick.price;
    if (tick.price < open.low) open.low = tick.price;
    open.close = tick.price;
    open.volume = volume;
    open.trades += 1;
    return std::nullopt;
}

core::Table TickBinner::get_history(std::string_view symbol, std::optional<std::int64_t> bars) const {
    if (bars && *bars < 0) throw ValueError("bars must not be negative, got " + std::to_string(*bars));
    const auto found = symbols_.find(symbol);
    std::size_t begin = 0;
    std::size_t end = 0;
    const std::deque<AggregatedBar>* history = nullptr;
    if (found != symbols_.end() && found->second.history) {
        history = &*found->second.history;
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
    auto found = symbols_.find(std::string_view(key));
    if (found == symbols_.end()) {
        // Check before the symbol appears, so a refused seeding leaves no trace.
        if (max_history_ < 0) throw ValueError("maxlen must be non-negative");
        found = symbols_.try_emplace(key).first;
    }
    SymbolState& state = found->second;
    make_history(state);
    for (const AggregatedBar& bar : bars) append_history(state, bar);
    logger()->info("Seeded {} historical bars for {}", bars.size(), key);
}

const OpenBar* TickBinner::get_current_bar(std::string_view symbol) const {
    const auto found = symbols_.find(symbol);
    if (found == symbols_.end() || !found->second.open) return nullptr;
    return &*found->second.open;
}

std::vector<AggregatedBar> TickBinner::force_close_all_bars() {
    std::vector<AggregatedBar> closed;
    closed.reserve(open_order_.size());
    for (StateMap::value_type* entry : open_order_) {
        closed.push_back(close_bar(entry->first, entry->second));
        entry->second.open.reset();
        entry->second.open_key.reset();
    }
    open_order_.clear();
    return closed;
}

}  // namespace norvik::data::tick_binner
