#pragma once
// The simulator's market model: one Ornstein-Uhlenbeck walk of the log price
// per instrument toward the log of its seed price, advanced on the emission
// grid. Each step, each instrument prints with its liquidity probability; a
// print is rounded to the tick, clamped to the daily band around the previous
// close and sits at the bid or the ask of a one-or-more-tick spread.
//
// Determinism: one random stream per instrument, seeded from (seed, symbol),
// so the same seed and the same steps give the same prints, and adding an
// instrument does not change the others.
//
// Not synchronised: one thread (the simulator's loop, or a test) uses it.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "norvik/core/datetime.hpp"

namespace norvik::sim {

struct Instrument {
    std::string symbol;
    std::string segment = "REG";  // "BNB" for "P" + digit codes
    std::string name;
    std::string sector;
    double seed_price = 100.0;
    double tick_size = 0.01;
    double annual_volatility = 0.35;
    double half_life_days = 60.0;    // mean reversion of the log price, trading days
    double average_daily_volume = 1'000'000.0;
    double print_probability = 0.6;  // per second of trading time
    double spread_bps = 5.0;
    double shares_outstanding = 1e9;
    double free_float_pct = 25.0;
};

// The built-in set of liquid names plus two BNB codes.
const std::vector<Instrument>& default_instruments();

// The instruments of `symbols` (upper-cased) from `table` (empty: the
// built-in set); an unknown symbol gets a generic instrument of its own name.
std::vector<Instrument> select_instruments(const std::vector<std::string>& symbols,
                                           const std::vector<Instrument>& table = {});

// One trade.
struct Print {
    std::string symbol;
    core::DateTime time;  // sim time (aware UTC)
    double price = 0.0;
    std::int64_t size = 0;  // shares of this print
    double bid = 0.0;
    double ask = 0.0;
    std::int64_t bid_volume = 0;
    std::int64_t ask_volume = 0;
    std::uint32_t instrument = 0;  // index of its instrument in the model
};

// An instrument's day so far.
struct SymbolDay {
    double previous_close = 0.0;  // LDCP
    double open = 0.0;
    double last = 0.0;
    double high = 0.0;
    double low = 0.0;
    std::int64_t volume = 0;
    std::int64_t trades = 0;
    double value = 0.0;
    double bid = 0.0;
    double ask = 0.0;
    std::int64_t bid_volume = 0;
    std::int64_t ask_volume = 0;

    double change() const { return last - previous_close; }
    // Percent units.
    double change_percent() const { return previous_close > 0 ? (last - previous_close) / previous_close * 100.0 : 0.0; }
};

class MarketModel {
public:
    // The daily band: ± band_fraction of the previous close or ± band_floor
    // rupees, whichever is larger.
    MarketModel(std::uint64_t seed, std::vector<Instrument> instruments, double band_fraction = 0.10,
                double band_floor = 1.0);

    // Starts a new trading day: the previous close becomes the LDCP, the
    // latent price gaps by e^N(0, 0.5 %), the day's counters reset.
    void start_day();

    // Advances every instrument by `dt` of trading time ending at `time`;
    // `session_fraction` (0 at the open, 1 at the close) shapes the
    // intraday volatility (1.5x at the open, 0.8x at midday, 1.3x at the
    // close). Returns the prints of this step, in instrument order.
    // With `every_symbol` (the load mode) every instrument prints, whatever
    // its liquidity; the random draws, and so the price paths, are the same.
    std::vector<Print> step(const core::DateTime& time, core::Duration dt, double session_fraction,
                            bool every_symbol = false);

    const std::vector<Instrument>& instruments() const noexcept { return instruments_; }
    const SymbolDay& day(const std::string& symbol) const;
    // The day of the instrument at `index` of instruments().
    const SymbolDay& day_at(std::size_t index) const { return states_.at(index).day; }
    bool has(const std::string& symbol) const { return index_.contains(symbol); }
    // The index of the symbol's instrument in instruments(), none when unknown.
    std::optional<std::size_t> index_of(const std::string& symbol) const;

    // Rounds to the instrument's tick and clamps to its band.
    double to_band(std::size_t index, double price) const;

private:
    struct State {
        std::mt19937_64 rng;
        double log_price;
        SymbolDay day;
        // Of the instrument: the log of its seed price, its mean reversion
        // rate per second and its mean print size.
        double target = 0.0;
        double theta = 0.0;
        double mean_size = 0.0;
        // Of the latest step length (-1: none yet): the reversion's decay
        // and the chance of a print.
        double step_seconds = -1.0;
        double decay = 0.0;
        double print_chance = 0.0;
    };

    // Asks the memory system for what the step reads of the instrument at
    // `index` (a step over many instruments otherwise waits on each state).
    void prefetch(std::size_t index) const noexcept;
    void prefetch_draws(std::size_t index) const noexcept;

    std::vector<Instrument> instruments_;
    std::vector<State> states_;
    std::map<std::string, std::size_t> index_;
    double band_fraction_;
    double band_floor_;
};

// The stable 64-bit FNV-1a hash of `text` (seeds the per-instrument streams).
std::uint64_t stable_hash(std::string_view text) noexcept;

}  // namespace norvik::sim
