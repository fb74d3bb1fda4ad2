#include "norvik_sim/market.hpp"

#include <cmath>

#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/session_clock.hpp"

namespace norvik::sim {

namespace {

using core::json::Json;
using data::tick_binner::AggregatedBar;
using data::tick_binner::RawTick;
using utils::session_clock::PSXSessionClock;

constexpr int kOracleHistory = 1'000'000;

std::vector<Instrument> instruments_of(const std::vector<std::string>& symbols) {
    if (!symbols.empty()) return select_instruments(symbols);
    std::vector<Instrument> regular;
    for (const Instrument& i : default_instruments()) {
        if (i.segment == "REG") regular.push_back(i);
    }
    return regular;
}

core::DateTime start_of(const MarketOptions& o) {
    if (o.start) return *o.start;
    const auto wall = o.wall ? o.wall : core::default_clock();
    return latest_session_open(wall->now()).to_utc();
}

double cents(double value) { return std::round(value * 100.0) / 100.0; }

Json bar_json(const AggregatedBar& bar) {
    return Json{{"timestamp", bar.timestamp.isoformat()}, {"open", bar.open},   {"high", bar.high},
                {"low", bar.low},                         {"close", bar.close}, {"volume", bar.volume},
                {"trades", bar.trades}};
}

}  // namespace

std::string market_ticks_frame(const std::vector<Print>& prints, const MarketModel& model,
                               const std::string& market_state) {
    Json ticks = Json::object();
    for (const Print& p : prints) {
        const SymbolDay& d = model.day(p.symbol);
        ticks[p.symbol] = Json{{"symbol", p.symbol},
                               {"last", p.price},
                               {"price", p.price},
                               {"change", cents(d.change())},
                               {"change_percent", cents(d.change_percent())},
                               {"volume", p.size},
                               {"day_volume", d.volume},
                               {"trades", d.trades},
                               {"high", d.high},
                               {"low", d.low},
                               {"bid", p.bid},
                               {"ask", p.ask},
                               {"bid_volume", p.bid_volume},
                               {"ask_volume", p.ask_volume},
                               {"market_state", market_state},
                               {"st", market_state},
                               {"timestamp_ms", p.time.unix_millis()}};
    }
    return core::json::dump_compact(Json{{"type", "market_ticks"}, {"ticks", std::move(ticks)}});
}

Market::Market(MarketOptions options)
    : options_(std::move(options)),
      clock_(options_.clock, start_of(options_), options_.speed, options_.tick_interval, options_.wall),
      model_(options_.seed, instruments_of(options_.symbols)),
      mode_(options_.mode),
      minute_oracle_(1, kOracleHistory),
      interval_oracle_(options_.oracle_interval, kOracleHistory) {
    if (options_.oracle_interval <= 0) throw ValueError("the oracle interval must be positive");
    if (options_.load) {
        if (!(*options_.load >= 0.0) || !std::isfinite(*options_.load)) {
            throw ValueError("the load must be a finite number of ticks per second, 0 or more");
        }
        if (options_.clock == ClockMode::real) throw ValueError("the load mode needs a compressed or manual clock");
    }
    day_ = PSXSessionClock::to_pkt(clock_.now()).date();
}

std::optional<std::string> Market::step() {
    std::lock_guard lock(mutex_);
    const core::Duration span = clock_.tick();
    if (span <= core::Duration::zero()) return std::nullopt;
    core::DateTime now = clock_.now();
    MarketPhase phase = market_phase(mode_, now);
    if (!phase.in_session) {
        if (mode_ == MarketMode::calendar && clock_.mode() != ClockMode::real) {
            clock_.jump_to(next_session_start(now));
        }
        return std::nullopt;
    }
    const core::Date today = PSXSessionClock::to_pkt(now).date();
    if (day_ != today) {
        day_ = today;
        model_.start_day();
    }
    std::vector<Print> prints = model_.step(now.to_utc(), span, phase.session_fraction, options_.load.has_value());
    if (prints.empty()) return std::nullopt;
    for (const Print& p : prints) fold(p);
    ++frames_;
    return market_ticks_frame(prints, model_, phase.market_state);
}

void Market::fold(const Print& print) {
    RawTick tick{print.symbol, print.price, print.size, core::DateTime::from_unix_millis(print.time.unix_millis())};
    if (auto closed = minute_oracle_.add_tick(tick)) minute_bars_[print.symbol].push_back(*closed);
    if (auto closed = interval_oracle_.add_tick(tick)) interval_bars_[print.symbol].push_back(*closed);
    SymbolStats& s = stats_[print.symbol];
    if (s.prints == 0) s.first = s.high = s.low = print.price;
    ++s.prints;
    s.last = print.price;
    s.high = std::max(s.high, print.price);
    s.low = std::min(s.low, print.price);
    ++prints_;
    if (record_) recorded_.push_back(print);
}

core::DateTime Market::now() const {
    std::lock_guard lock(mutex_);
    return clock_.now();
}

MarketPhase Market::phase() const {
    std::lock_guard lock(mutex_);
    return market_phase(mode_, clock_.now());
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
    return market_status_json(mode_, clock_.now());
}

std::vector<std::string> Market::symbols() const {
    std::vector<std::string> out;
    for (const Instrument& i : model_.instruments()) out.push_back(i.symbol);
    return out;
}

std::vector<Instrument> Market::instruments() const { return model_.instruments(); }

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

std::optional<double> Market::last_price(const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    auto it = stats_.find(symbol);
    if (it == stats_.end()) return std::nullopt;
    return it->second.last;
}

SymbolDay Market::day(const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    return model_.day(symbol);
}

std::vector<AggregatedBar> Market::oracle_bars(const std::string& symbol, int interval_minutes) const {
    std::lock_guard lock(mutex_);
    const auto* source = interval_minutes == 1                         ? &minute_bars_
                         : interval_minutes == options_.oracle_interval ? &interval_bars_
                                                                        : nullptr;
    if (!source) throw ValueError("no oracle of " + std::to_string(interval_minutes) + " minutes");
    auto it = source->find(symbol);
    return it == source->end() ? std::vector<AggregatedBar>{} : it->second;
}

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
    for (const Instrument& ins : model_.instruments()) {
        const auto found = stats_.find(ins.symbol);
        const SymbolStats s = found == stats_.end() ? SymbolStats{} : found->second;
        Json entry{{"prints", s.prints}, {"first", s.first}, {"last", s.last}, {"high", s.high}, {"low", s.low}};
        const auto bars_of = [&](const auto& closed, const data::tick_binner::TickBinner& binner) {
            Json list = Json::array();
            if (auto it = closed.find(ins.symbol); it != closed.end()) {
                for (const AggregatedBar& bar : it->second) list.push_back(bar_json(bar));
            }
            if (const auto* open = binner.get_current_bar(ins.symbol)) {
                AggregatedBar bar{ins.symbol, open->ts, open->open, open->high, open->low, open->close, open->volume, open->trades};
                Json last = bar_json(bar);
                last["open_bar"] = true;
                list.push_back(std::move(last));
            }
            return list;
        };
        entry["bars_1m"] = bars_of(minute_bars_, minute_oracle_);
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

}  // namespace norvik::sim
