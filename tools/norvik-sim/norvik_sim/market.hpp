#pragma once
// Market: the simulator's clock, market model, stream frames and the oracle
// of the bars the stream's prints make.
//
// Each step moves the clock one emission step; while the market is in
// session the model advances and its prints become one "market_ticks" frame
// (only symbols that printed; "volume" = the shares of that print,
// "day_volume" the day's total; "change_percent" in percent; "timestamp_ms"
// the sim time). Every emitted print is also folded into the oracle's
// binners (1-minute bars and bars of the oracle interval), with the binning
// of data::tick_binner, so the bars a client builds from the stream can be
// compared with the oracle's.
//
// In compressed or manual calendar mode, a step outside the sessions jumps
// the clock to the next open. A new exchange day starts the model's day.
//
// Thread safety: every member may be called from any thread (one mutex).

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/tick_binner.hpp"
#include "norvik_sim/market_model.hpp"
#include "norvik_sim/sim_clock.hpp"

namespace norvik::sim {

struct MarketOptions {
    // Streamed symbols; empty: the REG names of the universe.
    std::vector<std::string> symbols{};
    // The instruments known (universe.hpp); empty: the built-in set.
    std::vector<Instrument> universe{};
    std::uint64_t seed = 1;
    ClockMode clock = ClockMode::manual;
    double speed = 1.0;
    core::Duration tick_interval = std::chrono::seconds(1);
    // Sim start of the compressed and manual clocks; none: the latest
    // trading day's open.
    std::optional<core::DateTime> start{};
    MarketMode mode = MarketMode::open;
    // Bar length of the second oracle, minutes.
    int oracle_interval = 15;
    // Wall clock of the real mode (null = the process default).
    std::shared_ptr<core::Clock> wall{};
    // Throughput mode for client benchmarks (off when none): every symbol
    // prints at every step (a frame carries one tick per symbol), and the
    // server steps without waiting for the tick interval, so that the
    // stream carries this many ticks per second of real time; 0: as fast as
    // the slowest market connection takes them. Sim time still moves by
    // tick_interval x speed a step. Needs a compressed or manual clock.
    std::optional<double> load{};
    // Calendar mode: trading may start this long after the day's first open.
    core::Duration data_delay = kDataDelay;
    // Compressed calendar mode: a closed period (evening, night, weekend,
    // the Friday break) passes in about this much real time, over
    // closed_gap / tick_interval steps (at least one); zero: at once (the
    // program's --closed-gap-sec gives 2 s). A manual clock always jumps at
    // once.
    core::Duration closed_gap = core::Duration::zero();
    // Called with every emitted print from the first step on (see
    // Market::set_print_sink); handing it here rather than after
    // construction leaves no print of the first steps out.
    std::function<void(const Print&)> print_sink{};
};

// The "market_ticks" frame of `prints` (at most one print per symbol, as a
// step gives). The JSON text is written directly, byte for byte what
// core::json::dump_compact gives for the same members in the same order.
std::string market_ticks_frame(const std::vector<Print>& prints, const MarketModel& model,
                               const std::string& market_state);

// What one step did, for the server: the prints the frame carries (empty
// when none), the market's phase after the step, and each symbol's price
// (in the order of symbols()): its latest print, or the model's price while
// it has none.
struct StepReport {
    std::vector<Print> prints;
    MarketPhase phase;
    std::vector<double> prices;
};

class Market {
public:
    explicit Market(MarketOptions options);

    // One emission step; the frame to send, or none when nothing printed.
    // With a report: it receives the step's prints and the phase after it.
    std::optional<std::string> step(StepReport* report = nullptr);

    core::DateTime now() const;
    MarketPhase phase() const;
    MarketMode mode() const;
    void set_mode(MarketMode mode);
    // The twelve keys of /market/status now.
    core::json::Json status() const;
    const MarketOptions& options() const noexcept { return options_; }
    std::vector<std::string> symbols() const;
    std::vector<Instrument> instruments() const;

    // Clock control (compressed and manual clocks).
    void pause(bool paused);
    void advance(core::Duration span);
    void set_speed(double speed);
    double speed() const;
    ClockMode clock_mode() const noexcept { return options_.clock; }

    // The latest print's price of a symbol (none before its first print).
    std::optional<double> last_price(const std::string& symbol) const;
    // The day so far of a symbol.
    SymbolDay day(const std::string& symbol) const;

    // Bars closed so far, oldest first, of `interval_minutes` (1 or the
    // oracle interval; otherwise a ValueError).
    std::vector<data::tick_binner::AggregatedBar> oracle_bars(const std::string& symbol, int interval_minutes) const;
    // The closed one-minute bars and the forming one (last), oldest first.
    std::vector<data::tick_binner::AggregatedBar> minute_bars(const std::string& symbol) const;
    // Every emitted print, oldest first (kept only when record_prints(true)).
    void record_prints(bool on);
    std::vector<Print> prints() const;
    std::int64_t prints_emitted() const;
    std::int64_t frames_emitted() const;

    // Per symbol: prints, first/last/high/low price; oracle bars of both
    // intervals, closed and open.
    core::json::Json summary() const;

    // The one-minute candles completed (their minute has passed at the
    // clock's now) since the previous call, per symbol oldest first; each
    // candle is handed out once.
    std::vector<data::tick_binner::AggregatedBar> completed_minutes();
    // Called with every emitted print, in order, under the market's lock
    // (keep it short; null: none).
    void set_print_sink(std::function<void(const Print&)> sink);

private:
    struct SymbolStats {
        std::int64_t prints = 0;
        double first = 0.0;
        double last = 0.0;
        double high = 0.0;
        double low = 0.0;
    };
    // Folds a print of time `at` (its time in whole milliseconds, as the
    // frame carries it) into the oracles and the statistics.
    void fold(const Print& print, const core::DateTime& at);
    // Moves a compressed or manual clock through a closed period (see
    // MarketOptions::closed_gap); under the lock.
    void pass_closed_period(const core::DateTime& now);

    MarketOptions options_;
    mutable std::mutex mutex_;
    SimClock clock_;
    MarketModel model_;
    MarketMode mode_;
    std::optional<core::Date> day_;
    data::tick_binner::TickBinner minute_oracle_;
    data::tick_binner::TickBinner interval_oracle_;
    std::map<std::string, std::vector<data::tick_binner::AggregatedBar>> minute_bars_;
    std::map<std::string, std::vector<data::tick_binner::AggregatedBar>> interval_bars_;
    // Per instrument, in the model's order.
    std::vector<SymbolStats> stats_;
    std::vector<std::string> heads_;  // the opening text of the symbol's tick in a frame
    std::vector<data::tick_binner::TickBinner::SymbolId> minute_ids_;
    std::vector<data::tick_binner::TickBinner::SymbolId> interval_ids_;
    std::vector<char> frame_buffer_;  // where frames are written, kept for reuse
    bool record_ = false;
    std::vector<Print> recorded_;
    std::int64_t prints_ = 0;
    std::int64_t frames_ = 0;
    // Start (Unix ms) of the latest candle completed_minutes() handed out.
    std::map<std::string, std::int64_t> minutes_handed_out_;
    std::int64_t minute_looked_at_ = INT64_MIN;  // Unix minute of the latest look
    // The open the clock is moving to through a closed period, and the steps left.
    std::optional<core::DateTime> closed_until_;
    std::int64_t closed_steps_left_ = 0;
    std::function<void(const Print&)> print_sink_;
};

}  // namespace norvik::sim
