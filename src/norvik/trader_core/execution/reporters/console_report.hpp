#pragma once
// The engine's console: pure renderers of its report blocks (inputs in,
// lines out) and the reporter that prints what the engine's events announce
// (internal to the engine and its tests; not installed).
//
// Each line has its channel, which is part of the format: log_line for the
// logger's lines, print_line for lines written straight to standard output.
// Figures go through format_figure's notation; colour codes only when the
// view says the console takes them.
//
// A renderer appends to `out` and may throw on a malformed input (a figure
// that is no number, a missing key): the lines appended before the failure
// stay in `out`, so that a caller printing them shows exactly what was ready
// (see render_and_print).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/engine_bus.hpp"
#include "norvik/trader_core/portfolio/service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

struct EngineConfig;

struct ConsoleLine {
    enum class Channel { log, print };
    Channel channel = Channel::log;
    std::string text;
    bool operator==(const ConsoleLine&) const = default;
};
using ConsoleLines = std::vector<ConsoleLine>;

// Writes each line to its channel, in order.
void print_lines(const ConsoleLines& lines);

// Runs `render` on a fresh list and prints what it appended, also when it
// throws (the error then propagates).
void render_and_print(const std::function<void(ConsoleLines&)>& render);

// `text` wrapped in the ANSI code of `color` ("green", "red", "yellow",
// "blue", "cyan", "reset", "bold"; an unknown name adds only the reset) when
// `enabled`; else `text` unchanged.
std::string colorize(std::string_view text, std::string_view color, bool enabled);

// Formats an exchange-local time by a strftime pattern ("%H:%M %Z").
using LocalTime = std::function<std::string(const core::DateTime&, std::string_view)>;

// ---- The per-cycle metrics ------------------------------------------------------

struct CycleMetricsView {
    // The cycle payload: "metrics" (a metrics payload or a map of figures),
    // and optionally "equity", "cash", "positions", "prices", "total_fees",
    // "avg_slippage_bps".
    core::json::Json payload = core::json::Json::object();
    // The store's summary: the fallback for equity, cash and the rows.
    portfolio::service::PortfolioSummary summary;
    core::DateTime cycle_end;
    bool warm_start = false;
    bool running = false;
    bool detailed = false;  // the detailed block, else one compact line
    bool verbose_warm_start = false;
    bool allow_short = false;
    bool color = false;
    LocalTime local_time;
    // The recent-trades section's rows; asked for only when the detailed
    // block reaches that section.
    std::function<core::json::Json()> recent_trades;
};

// One compact logger line ("RUN 10:15 PKT | Cash ... | Exposure ...%"), or
// the detailed block (metrics, top positions, fees, the portfolio summary,
// the positions table, the recent trades); nothing for a warm-start cycle
// unless verbose_warm_start. TypeError when the payload or its metrics entry
// is no object; errors of malformed rows propagate.
void render_cycle_metrics(const CycleMetricsView& view, ConsoleLines& out);

// ---- The hourly summary ---------------------------------------------------------

struct HourlySummaryView {
    core::json::Json last_entry;  // the latest metrics-history entry
    double equity = 0.0;          // the store's
    core::json::Json trades = core::json::Json::array();  // the store's latest trades
    core::DateTime now;
    bool color = false;
    LocalTime local_time;
};

// Equity, total PnL, best and worst performer, the trades of the last hour
// with their win rate, drawdown and the heartbeat time. KeyError without
// "metrics", TypeError for a position row that is no object, ValueError for
// a trade figure that is no number; nothing is rendered then.
void render_hourly_summary(const HourlySummaryView& view, ConsoleLines& out);

// ---- The session summary ----------------------------------------------------------

struct SessionSummaryView {
    core::json::Json last_entry;  // the latest metrics-history entry
    std::int64_t cycles = 0;      // metrics-history entries
    int warm_start_cycles = 0;
    bool joined_mid_session = false;
    std::int64_t trades = 0;  // trades of the session (never below 0)
    double equity = 0.0;
    double cash = 0.0;
    double start_equity = 0.0;  // the session's start, else the initial cash
    std::string metrics_csv, trades_csv;
    std::optional<std::string> positions_csv;  // shown when the file exists
    bool color = false;
};

// The session block: cycles, trades, final figures, positions, CSV paths.
// KeyError when a position row lacks "symbol", "qty" or "current_price",
// after the figure lines.
void render_session_summary(const SessionSummaryView& view, ConsoleLines& out);

// ---- Single lines -------------------------------------------------------------------

// A quantity as the console shows it: a whole value below 1e15 as digits
// ("100"), else its shortest form ("2.5").
std::string plain_number(double value);

// "✅ [manual] BUY 100 ABC @ 10.00 | Commission: 1.50 | Slippage: 0.0 bps"
std::string fill_line(const OrderFilled& fill);
// "[bot] ✓ Order queued to backend: ABC BUY x 100"
std::string staged_line(const std::string& bot_id, const OrderStaged& staged);

// ---- The reporter --------------------------------------------------------------------

class ConsoleReport : public EngineReporter {
public:
    // What the cycle block reads beside the event, at each cycle.
    struct Sources {
        std::string bot_id;
        std::shared_ptr<portfolio::service::PortfolioService> portfolio;
        std::shared_ptr<const EngineConfig> config;
        std::function<bool()> running;
        std::function<bool()> color;
        LocalTime local_time;
        // Today's trades for the recent-trades section.
        std::function<core::json::Json()> todays_trades;
    };
    explicit ConsoleReport(Sources sources) : sources_(std::move(sources)) {}

    // The per-cycle metrics of `payload` (see render_cycle_metrics), with
    // the store's summary read at each call; `recent_trades` none: today's.
    void print_cycle_metrics(const core::json::Json& payload, const core::DateTime& cycle_end, bool warm_start,
                             const std::optional<core::json::Json>& recent_trades) const;

    void on(const OrderFilled& fill) override;
    void on(const OrderStaged& staged) override;
    void on(const MarketDataMissing& missing) override;
    void on(const StrategyFailed& failed) override;
    // The cycle block never costs the cycle its other reports: a failure is
    // one line ("Could not print cycle metrics: ...").
    void on(const CycleClosed& cycle) override;

private:
    Sources sources_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
