/*
 * Runs a simulated stock market one step at a time and turns each step's prints into the JSON text
 * of a "market_ticks" frame. A step moves the clock, works out the market phase, has the model
 * make prints, then writes each print into the frame and folds it into one-minute bars, bars of
 * the configured interval and per-symbol totals. Those bars and totals serve as the reference for
 * what a client should derive from the stream. The per-symbol vectors share the model's instrument
 * index, so they must be filled in the model's order. Stepping, settings and the queries on
 * changing state take one mutex; the helpers that step calls rely on it being held already.
 */
#include "norvik_sim/market.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

#include "norvik/core/number_text.hpp"
#include "norvik_sim/cents.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/session_clock.hpp"

namespace norvik::sim {

namespace {

using core::json::Json;
using data::tick_binner::AggregatedBar;
using utils::session_clock::PSXSessionClock;

constexpr int kOracleHistory = 1'000'000;

// Named symbols go to select_instruments, and the "REG" filter is not applied here. Without names,
// the choice is the "REG" instruments of the given universe, or of the default list when the
// universe is empty.
std::vector<Instrument> instruments_of(const std::vector<std::string>& symbols, const std::vector<Instrument>& universe) {
    if (!symbols.empty()) return select_instruments(symbols, universe);
    std::vector<Instrument> regular;
    for (const Instrument& i : universe.empty() ? default_instruments() : universe) {
        if (i.segment == "REG") regular.push_back(i);
    }
    return regular;
}

// An explicit start wins. Otherwise the simulation begins at the latest session open as seen from
// the configured wall clock, or from the default clock when none is set.
core::DateTime start_of(const MarketOptions& o) {
    if (o.start) return *o.start;
    const auto wall = o.wall ? o.wall : core::default_clock();
    return latest_session_open(wall->now()).to_utc();
}


Json bar_json(const AggregatedBar& bar) {
    return Json{{"timestamp", bar.timestamp.isoformat()}, {"open", bar.open},   {"high", bar.high},
                {"low", bar.low},                         {"close", bar.close}, {"volume", bar.volume},
                {"trades", bar.trades}};
}

// The frame's text is written through a char pointer into a buffer sized
// beforehand: kTickTextBound per tick covers its fixed text, 8 reals of at
// most 24 characters and 7 integers of at most 20; its head and tail (below)
// come on top.
constexpr std::size_t kTickTextBound = 600;
constexpr std::string_view kFrameHead = R"({"type":"market_ticks","ticks":{)";
constexpr std::string_view kFrameTail = "}}";

// Copies the text without a terminating zero and returns the new write position. There is no
// bounds check, so the caller must have reserved the room.
char* write_text(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Twenty characters hold the longest 64-bit value, "-9223372036854775808", so the conversion
// cannot run out of room and its error code need not be looked at.
char* write_integer(char* out, std::int64_t n) { return std::to_chars(out, out + 20, n).ptr; }

// A real as the JSON writer prints it. Prices and changes sit on the cent
// grid: a nonzero x below 1e13 in magnitude that is exactly the double
// nearest to c / 100 for an integer c prints as c's digits with the point
// before the last two, trailing zeros dropped down to one ("231.45", "231.4",
// "231.0"), which is its shortest round-trip text (no decimal of fewer
// digits lies within half a unit in the last place of x), as
// repr_double gives it; anything else takes repr_double itself. (c is x x
// 100 rounded half away from zero without a library call; the check
// c / 100 == x is what makes the short form right.)
char* write_real(char* out, double x) {
    // Zero is left to repr_double because the short form would lose the sign of -0.0. The
    // magnitude limit keeps x * 100 within 1e15, where every integer is exact both as a double and
    // in 64 bits. NaN fails the comparisons and so skips this branch too.
    if (x != 0.0 && x > -1e13 && x < 1e13) {
        // The cast truncates toward zero, so the half must carry the sign of x. For 231.45 the
        // product is about 23145, and adding 0.5 before truncating gives 23145 even if the product
        // came out slightly low.
        const auto c = static_cast<std::int64_t>(x * 100.0 + (x < 0 ? -0.5 : 0.5));
        // Rejects values off the cent grid: 0.001 gives c = 0, and 0 / 100 differs from 0.001, so
        // it takes the general path.
        if (static_cast<double>(c) / 100.0 == x) {
            const std::int64_t whole = c / 100;
            const auto fraction = static_cast<int>(c < 0 ? -(c % 100) : c % 100);
            // The sign is written on its own because the whole part may be zero: -0.05 gives c =
            // -5, whole 0 and fraction 5, and must print as "-0.05".
            if (c < 0) *out++ = '-';
            out = write_integer(out, whole < 0 ? -whole : whole);
            *out++ = '.';
            *out++ = static_cast<char>('0' + fraction / 10);
            // The first decimal is always written and the second only when nonzero, so 23140 gives
            // "231.4" and 23100 gives "231.0".
            if (fraction % 10 != 0) *out++ = static_cast<char>('0' + fraction % 10);
            return out;
        }
    }
    if (std::isnan(x)) return write_text(out, "NaN");
    if (std::isinf(x)) return write_text(out, x < 0 ? "-Infinity" : "Infinity");
    std::string text;
    core::append_repr_double(text, x);
    return write_text(out, text);
}

// Adds the quotes and any escapes, so the result can be pasted into the frame as a member name or
// a value.
std::string json_string(const std::string& text) { return core::json::dump_compact(Json(text)); }

// A tick's text is its head (the symbol's member name, the symbol and the
// key of the last price: the same at every step), its numbers, and its tail
// (the market state twice and the time stamp: the same for every tick of a
// step). `symbol` and `state` are JSON strings already.
std::string tick_head(std::string_view symbol) {
    // For the symbol "ABC" this gives "ABC":{"symbol":"ABC","last": and leaves the object open;
    // tick_tail supplies the closing brace.
    std::string head(symbol);
    head += R"(:{"symbol":)";
    head += symbol;
    head += R"(,"last":)";
    return head;
}

std::string tick_tail(std::string_view state, std::int64_t timestamp_ms) {
    std::string tail = R"(,"market_state":)";
    tail += state;
    tail += R"(,"st":)";
    tail += state;
    tail += R"(,"timestamp_ms":)";
    tail += std::to_string(timestamp_ms);
    tail += '}';
    return tail;
}

// One member of "ticks".
char* write_tick(char* out, std::string_view head, const Print& p, const SymbolDay& d, std::string_view tail) {
    out = write_text(out, head);
    const char* const last = out;
    out = write_real(out, p.price);
    // This view points into the output buffer itself. It stays valid because the buffer is not
    // resized while ticks are written, and the copy below does not overlap it because the "price"
    // key is written in between.
    const std::string_view price(last, static_cast<std::size_t>(out - last));
    out = write_text(out, R"(,"price":)");
    out = write_text(out, price);  // "price" repeats "last"
    out = write_text(out, R"(,"change":)");
    out = write_real(out, cents(d.change()));
    out = write_text(out, R"(,"change_percent":)");
    out = write_real(out, cents(d.change_percent()));
    out = write_text(out, R"(,"volume":)");
    // "volume" is the size of this single print, while "day_volume" and "trades" come from the
    // symbol's day record.
    out = write_integer(out, p.size);
    out = write_text(out, R"(,"day_volume":)");
    out = write_integer(out, d.volume);
    out = write_text(out, R"(,"trades":)");
    out = write_integer(out, d.trades);
    out = write_text(out, R"(,"high":)");
    out = write_real(out, d.high);
    out = write_text(out, R"(,"low":)");
    out = write_real(out, d.low);
    out = write_text(out, R"(,"bid":)");
    out = write_real(out, p.bid);
    out = write_text(out, R"(,"ask":)");
    out = write_real(out, p.ask);
    out = write_text(out, R"(,"bid_volume":)");
    out = write_integer(out, p.bid_volume);
    out = write_text(out, R"(,"ask_volume":)");
    out = write_integer(out, p.ask_volume);
    return write_text(out, tail);
}

// The frame of `count` ticks, each written by write(i, out) within the room
// tick_room(i) says, through `buffer` (grown as needed, kept for reuse).
template <class Room, class Write>
std::string frame_text(std::vector<char>& buffer, std::size_t count, Room tick_room, Write write) {
    // All the room is reserved before the first write, since the writers work on raw pointers that
    // a later resize would invalidate. The extra 1 per tick is for the comma.
    std::size_t room = kFrameHead.size() + kFrameTail.size();
    for (std::size_t i = 0; i < count; ++i) room += tick_room(i) + 1;
    if (buffer.size() < room) buffer.resize(room);
    char* out = write_text(buffer.data(), kFrameHead);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) *out++ = ',';
        // Called exactly once per index, in ascending order. Market::step depends on this, because
        // its writer also folds the print into the bars.
        out = write(i, out);
    }
    out = write_text(out, kFrameTail);
    // Copies only the part that was written. The buffer's size is its reserved room, often larger
    // than the text, and the copy leaves the buffer free for the next frame.
    return std::string(buffer.data(), out);
}

}  // namespace

// Builds the same format as Market::step, but without prepared heads and without touching any
// bars. Each print gets its own tail, because prints passed in here may carry different times. The
// day figures are the model's at the time of the call, not at the time of each print.
std::string market_ticks_frame(const std::vector<Print>& prints, const MarketModel& model,
                               const std::string& market_state) {
    const std::string state = json_string(market_state);
    std::vector<std::string> heads;
    std::vector<std::string> tails;
    for (const Print& p : prints) {
        heads.push_back(tick_head(json_string(p.symbol)));
        tails.push_back(tick_tail(state, p.time.unix_millis()));
    }
    std::vector<char> buffer(kFrameHead.size() + kFrameTail.size());
    return frame_text(
        buffer, prints.size(), [&](std::size_t i) { return kTickTextBound + heads[i].size() + tails[i].size(); },
        [&](std::size_t i, char* out) {
            const Print& p = prints[i];
            return write_tick(out, heads[i], p, model.day(p.symbol), tails[i]);
        });
}

// The clock is built from options_, not from the parameter, which has been moved from by then.
// Throws a ValueError for a non-positive oracle interval, an unusable load, or a load combined
// with the real clock.
Market::Market(MarketOptions options)
    : options_(std::move(options)),
      clock_(options_.clock, start_of(options_), options_.speed, options_.tick_interval, options_.wall),
      model_(options_.seed, instruments_of(options_.symbols, options_.universe)),
      mode_(options_.mode),
      minute_oracle_(1, kOracleHistory),
      interval_oracle_(options_.oracle_interval, kOracleHistory),
      print_sink_(options_.print_sink) {
    if (options_.oracle_interval <= 0) throw ValueError("the oracle interval must be positive");
    if (options_.load) {
        // Written as a negated comparison so that NaN is refused as well; isfinite then refuses
        // infinity.
        if (!(*options_.load >= 0.0) || !std::isfinite(*options_.load)) {
            throw ValueError("the load must be a finite number of ticks per second, 0 or more");
        }
        if (options_.clock == ClockMode::real) throw ValueError("the load mode needs a compressed or manual clock");
    }
    // Taking the starting date in Pakistan time keeps the first step on that same date from
    // starting a new model day.
    day_ = PSXSessionClock::to_pkt(clock_.now()).date();
    for (const Instrument& ins : model_.instruments()) {
        // One entry per instrument in each vector, in model order, so that Print::instrument
        // indexes them all. The heads and binner ids are worked out once here to spare a lookup by
        // name for each print.
        stats_.emplace_back();
        heads_.push_back(tick_head(json_string(ins.symbol)));
        minute_ids_.push_back(minute_oracle_.symbol_id(ins.symbol));
        interval_ids_.push_back(interval_oracle_.symbol_id(ins.symbol));
    }
}

// Returns the step's frame, or none when no time passed, the market is out of session or the model
// made no prints. A given report is filled in on each of these paths.
std::optional<std::string> Market::step(StepReport* report) {
    std::lock_guard lock(mutex_);
    // A reused report must not keep the prints of an earlier step when this one makes none.
    if (report) report->prints.clear();
    const core::Duration span = clock_.tick();
    core::DateTime now = clock_.now();
    MarketPhase phase = market_phase(mode_, now, options_.data_delay);
    // Captures by reference, so it reports the phase as last assigned, including after a jump over
    // a closed period. It moves the phase out and therefore has to be the last thing a path does.
    const auto finish = [&](std::optional<std::string> frame) {
        if (!report) return frame;
        report->phase = std::move(phase);
        report->prices.resize(stats_.size());
        for (std::size_t i = 0; i < stats_.size(); ++i) {
            // Falls back to the model's day price until the symbol has printed, so every
            // instrument has a price from the first step.
            report->prices[i] = stats_[i].prints > 0 ? stats_[i].last : model_.day_at(i).last;
        }
        return frame;
    };
    const auto nothing = [&] { return finish(std::nullopt); };
    if (span <= core::Duration::zero()) return nothing();
    if (!phase.in_session) {
        // Only the calendar mode with a compressed or manual clock skips closed time; a real clock
        // waits it out. The phase is worked out again because the jump changed the time. Even if
        // the clock now stands at the open, this step yields no frame.
        if (mode_ == MarketMode::calendar && clock_.mode() != ClockMode::real) {
            pass_closed_period(now);
            phase = market_phase(mode_, clock_.now(), options_.data_delay);
        }
        return nothing();
    }
    const core::Date today = PSXSessionClock::to_pkt(now).date();
    // Checked only in session, so a weekend starts one new model day and not three. It must come
    // before the model steps, so that the prints belong to the new day.
    if (day_ != today) {
        day_ = today;
        model_.start_day();
    }
    std::vector<Print> prints = model_.step(now.to_utc(), span, phase.session_fraction, options_.load.has_value());
    if (prints.empty()) return nothing();
    // Every print of a step has the step's time; the stream carries it in milliseconds.
    const core::DateTime at = core::DateTime::from_unix_millis(now.to_utc().unix_millis());
    const std::int64_t at_ms = at.unix_millis();
    const std::string tail = tick_tail(json_string(phase.market_state), at_ms);
    std::string frame = frame_text(
        frame_buffer_, prints.size(),
        [&](std::size_t i) { return kTickTextBound + heads_[prints[i].instrument].size() + tail.size(); },
        [&](std::size_t i, char* out) {
            const Print& p = prints[i];
            // Folding uses the same millisecond time that the frame carries, so a reader who bins
            // by timestamp_ms puts the print into the same minute as the oracle.
            fold(p, at);
            return write_tick(out, heads_[p.instrument], p, model_.day_at(p.instrument), tail);
        });
    ++frames_;
    // The prints may be moved out only now, since the frame's writers read them by reference.
    if (report) report->prints = std::move(prints);
    return finish(std::move(frame));
}

// Moves the clock toward the next session open, at once or spread over about closed_gap of ticks.
// Called by step with the mutex held.
void Market::pass_closed_period(const core::DateTime& now) {
    const core::DateTime open = next_session_start(now);
    if (clock_.mode() == ClockMode::manual || options_.closed_gap <= core::Duration::zero()) {
        clock_.jump_to(open);
        return;
    }
    // A different open means a new closed period, so the countdown starts afresh. Later steps of
    // the same period find the same open and carry on counting.
    if (closed_until_ != open) {
        closed_until_ = open;
        // The number of ticks that fit into the gap: 2 s at a tick of 0.5 s gives 4 steps. The
        // lower bound of 1 covers a gap that rounds to no tick at all.
        closed_steps_left_ = std::max<std::int64_t>(1, std::llround(std::chrono::duration<double>(options_.closed_gap).count() /
                                                                    std::chrono::duration<double>(options_.tick_interval).count()));
    }
    // The last step lands exactly on the open, whatever rounding the earlier shares left.
    if (--closed_steps_left_ <= 0) {
        clock_.jump_to(open);
        closed_until_.reset();
        return;
    }
    // An even share of what is left of the period.
    clock_.jump_to(now + (open - now) / (closed_steps_left_ + 1));
}

void Market::fold(const Print& print, const core::DateTime& at) {
    const std::size_t i = print.instrument;
    // A bar is handed back once it is closed and is then appended here, so each symbol's list
    // grows in time order. The bar still forming stays inside the binner.
    if (auto closed = minute_oracle_.add_tick(minute_ids_[i], print.price, print.size, at)) {
        minute_bars_[print.symbol].push_back(std::move(*closed));
    }
    if (auto closed = interval_oracle_.add_tick(interval_ids_[i], print.price, print.size, at)) {
        interval_bars_[print.symbol].push_back(std::move(*closed));
    }
    SymbolStats& s = stats_[i];
    // The first print sets the starting point for high and low. These totals run over the whole
    // simulation and are not reset on a new day.
    if (s.prints == 0) s.first = s.high = s.low = print.price;
    ++s.prints;
    s.last = print.price;
    s.high = std::max(s.high, print.price);
    s.low = std::min(s.low, print.price);
    ++prints_;
    if (record_) recorded_.push_back(print);
    // Runs inside step with the mutex held, so a sink should return quickly and must not call back
    // into the locking members of this market.
    if (print_sink_) print_sink_(print);
}

core::DateTime Market::now() const {
    std::lock_guard lock(mutex_);
    return clock_.now();
}

MarketPhase Market::phase() const {
    std::lock_guard lock(mutex_);
    return market_phase(mode_, clock_.now(), options_.data_delay);
}

MarketMode Market::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

void Market::set_mode(MarketMode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

Json Market::status() const {
    std::lock_guard lock(mutex_);
    return market_status_json(mode_, clock_.now(), options_.data_delay);
}

// Takes no lock, as does instruments() below, so both rely on the model's instrument list staying
// as it was built.
std::vector<std::string> Market::symbols() const {
    std::vector<std::string> out;
    for (const Instrument& i : model_.instruments()) out.push_back(i.symbol);
    return out;
}

std::vector<Instrument> Market::instruments() const { return model_.instruments(); }

// The closed bars followed by the one still forming, whose values may change with the next print.
// An unknown symbol gives an empty list.
std::vector<AggregatedBar> Market::minute_bars(const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    std::vector<AggregatedBar> bars;
    if (auto it = minute_bars_.find(symbol); it != minute_bars_.end()) bars = it->second;
    if (const auto* open = minute_oracle_.get_current_bar(symbol)) {
        bars.push_back(AggregatedBar{symbol, open->ts, open->open, open->high, open->low, open->close, open->volume, open->trades});
    }
    return bars;
}

void Market::pause(bool paused) {
    std::lock_guard lock(mutex_);
    clock_.pause(paused);
}

// Only the clock is told; no prints are made until step runs the model.
void Market::advance(core::Duration span) {
    std::lock_guard lock(mutex_);
    clock_.advance(span);
}

void Market::set_speed(double speed) {
    std::lock_guard lock(mutex_);
    clock_.set_speed(speed);
}

double Market::speed() const {
    std::lock_guard lock(mutex_);
    return clock_.speed();
}

// None for an unknown symbol and also for one that has not printed yet, unlike the prices in a
// step report, which fall back to the model's day price.
std::optional<double> Market::last_price(const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    const std::optional<std::size_t> i = model_.index_of(symbol);
    if (!i || stats_[*i].prints == 0) return std::nullopt;
    return stats_[*i].last;
}

SymbolDay Market::day(const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    return model_.day(symbol);
}

// Closed bars only, without the one still forming. An interval other than 1 or the configured one
// throws a ValueError, while an unknown symbol gives an empty list.
std::vector<AggregatedBar> Market::oracle_bars(const std::string& symbol, int interval_minutes) const {
    std::lock_guard lock(mutex_);
    const auto* source = interval_minutes == 1                         ? &minute_bars_
                         : interval_minutes == options_.oracle_interval ? &interval_bars_
                                                                        : nullptr;
    if (!source) throw ValueError("no oracle of " + std::to_string(interval_minutes) + " minutes");
    auto it = source->find(symbol);
    return it == source->end() ? std::vector<AggregatedBar>{} : it->second;
}

// Switching recording off keeps the prints recorded so far, and switching it on again appends to
// them.
void Market::record_prints(bool on) {
    std::lock_guard lock(mutex_);
    record_ = on;
}

std::vector<Print> Market::prints() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

std::int64_t Market::prints_emitted() const {
    std::lock_guard lock(mutex_);
    return prints_;
}

std::int64_t Market::frames_emitted() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

Json Market::summary() const {
    std::lock_guard lock(mutex_);
    Json symbols = Json::object();
    for (std::size_t i = 0; i < model_.instruments().size(); ++i) {
        const Instrument& ins = model_.instruments()[i];
        const SymbolStats& s = stats_[i];
        Json entry{{"prints", s.prints}, {"first", s.first}, {"last", s.last}, {"high", s.high}, {"low", s.low}};
        const auto bars_of = [&](const auto& closed, const data::tick_binner::TickBinner& binner) {
            Json list = Json::array();
            if (auto it = closed.find(ins.symbol); it != closed.end()) {
                for (const AggregatedBar& bar : it->second) list.push_back(bar_json(bar));
            }
            if (const auto* open = binner.get_current_bar(ins.symbol)) {
                AggregatedBar bar{ins.symbol, open->ts, open->open, open->high, open->low, open->close, open->volume, open->trades};
                Json last = bar_json(bar);
                // Marks the bar that is still forming, so a reader can leave it out when comparing
                // finished bars.
                last["open_bar"] = true;
                list.push_back(std::move(last));
            }
            return list;
        };
        entry["bars_1m"] = bars_of(minute_bars_, minute_oracle_);
        // With an oracle interval of 1 this key is "bars_1m" again and replaces the entry above,
        // built from the same prints.
        entry["bars_" + std::to_string(options_.oracle_interval) + "m"] = bars_of(interval_bars_, interval_oracle_);
        symbols[ins.symbol] = std::move(entry);
    }
    return Json{{"clock", to_string(clock_.mode())},
                {"speed", clock_.speed()},
                {"market", to_string(mode_)},
                {"sim_now", clock_.now().isoformat()},
                {"prints", prints_},
                {"frames", frames_},
                {"oracle_interval", options_.oracle_interval},
                {"symbols", std::move(symbols)}};
}

// Hands out each finished minute bar once, grouped by symbol and oldest first within a symbol.
// Calls share the per-symbol mark of the last bar handed out, so two callers would split the bars
// between them.
std::vector<AggregatedBar> Market::completed_minutes() {
    std::lock_guard lock(mutex_);
    const core::DateTime now = clock_.now();
    std::vector<AggregatedBar> out;
    // A candle completes when the clock enters a new minute: nothing to look
    // at before that.
    const std::int64_t minute = now.unix_millis() / 60'000;
    if (minute == minute_looked_at_) return out;
    minute_looked_at_ = minute;
    for (const Instrument& ins : model_.instruments()) {
        // The lowest possible value stands for nothing handed out yet, so a symbol's first bar
        // always counts as newer.
        std::int64_t& handed_out = minutes_handed_out_.try_emplace(ins.symbol, INT64_MIN).first->second;
        const std::size_t first = out.size();
        // Closed bars newer than the last handed out, newest first.
        if (const auto it = minute_bars_.find(ins.symbol); it != minute_bars_.end()) {
            // Walking back from the newest bar and stopping at the mark costs only as much as
            // there are new bars. This relies on the list being in time order.
            for (auto bar = it->second.rbegin(); bar != it->second.rend(); ++bar) {
                if (bar->timestamp.unix_millis() <= handed_out) break;
                out.push_back(*bar);
            }
        }
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
        // The open bar, once its minute is over.
        if (const auto* open = minute_oracle_.get_current_bar(ins.symbol);
            open && open->ts + std::chrono::minutes(1) <= now && open->ts.unix_millis() > handed_out) {
            // A symbol that stops trading gets no later print to close its bar, so a 10:31 bar is
            // handed out from here once the clock reaches 10:32. When a later print closes it, its
            // time equals the mark and the loop above does not return it again.
            out.push_back(AggregatedBar{ins.symbol, open->ts, open->open, open->high, open->low, open->close, open->volume,
                                        open->trades});
        }
        // The last bar added is the symbol's newest, as the open bar follows the closed ones.
        // Without a new bar the mark stays as it was.
        if (out.size() > first) handed_out = out.back().timestamp.unix_millis();
    }
    return out;
}

// Replaces the sink under the lock, so a running step finishes with the old one. An empty function
// turns the reporting off.
void Market::set_print_sink(std::function<void(const Print&)> sink) {
    std::lock_guard lock(mutex_);
    print_sink_ = std::move(sink);
}

}  // namespace norvik::sim
