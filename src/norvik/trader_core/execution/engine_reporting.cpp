// The engine's reporters: built once the collaborators they write to exist,
// and subscribed to the bus in the order of their effects.
#include <memory>

#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/console_report.hpp"
#include "norvik/trader_core/execution/ledger_report.hpp"
#include "norvik/trader_core/execution/paper_log_report.hpp"
#include "norvik/trader_core/execution/telemetry_report.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// Values open positions for reports and attaches the engine's reporters to its event bus. The
// snapshot function prices each row at the given mark, falling back to average cost, and sums
// market value and unrealized profit over the rows it keeps. wire_reporters subscribes the paper
// log when there is a logger, then the ledger, console and telemetry reporters. Some of what they
// receive is callbacks or pointers into the engine, which must therefore outlive their use.
PositionsSnapshot build_positions_snapshot(const Json& positions, const PriceMap& prices, bool allow_short) {
    PositionsSnapshot out;
    for (const Json& row : positions) {
        // A missing or non-numeric quantity becomes 0, and the check below then drops the row.
        const double qty = row.contains("qty") && row["qty"].is_number() ? row["qty"].get<double>() : 0.0;
        // With shorting allowed a short counts too, with a negative market value.
        if (!(qty > 0) && !(allow_short && qty < 0)) continue;
        const std::string symbol = row.at("symbol").get<std::string>();
        const double avg = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
        const std::optional<double> mark = prices.get(symbol);
        // Without a mark the price equals the cost, so unrealized profit is 0 instead of a false
        // loss.
        const double price = mark ? *mark : avg;
        const double value = price * qty;
        // The signed quantity makes the formula work for shorts too: -10 bought at cost 100 and
        // marked at 90 gives (90 - 100) * -10 = +100, with a market value of -900.
        const double unrealized = (price - avg) * qty;
        Json entry = Json::object();
        entry["symbol"] = row["symbol"];
        entry["qty"] = row["qty"];
        entry["avg_cost"] = avg;
        entry["current_price"] = price;
        entry["market_value"] = value;
        entry["unrealized_pnl"] = unrealized;
        out.positions.push_back(std::move(entry));
        out.positions_value += value;
        out.unrealized += unrealized;
    }
    return out;
}

// Meant to run once per engine, since each call subscribes a further set of reporters. The order
// of the subscribe calls is the order of effects and should be kept.
void TradingEngine::wire_reporters() {
    const LocalTime local_time = [this](const core::DateTime& when, std::string_view fmt) {
        return _format_local_time(when, fmt);
    };
    auto todays_trades = [this] { return _get_recent_trades(); };
    if (reports_.paper_logger) {
        PaperLogReport::Options paper;
        paper.logger = reports_.paper_logger;
        paper.portfolio = portfolio_;
        paper.config = config_;
        paper.price_log_threshold_pct = reports_.price_log_threshold_pct;
        paper.unrealized_log_threshold = reports_.unrealized_log_threshold;
        reports_.bus.subscribe(std::make_shared<PaperLogReport>(std::move(paper), last_seen_price_));
    }
    // The writer is dereferenced here without a check, so it has to exist before wiring, unlike
    // the optional paper logger.
    reports_.bus.subscribe(std::make_shared<LedgerReport>(*reports_.csv_writer));
    // Running state and colour are passed as callbacks, so the console sees their values at the
    // time of use, not those at wiring.
    reports_.console = std::make_shared<ConsoleReport>(ConsoleReport::Sources{
        .bot_id = bot_id_,
        .portfolio = portfolio_,
        .config = config_,
        .running = [this] { return is_running(); },
        .color = [this] { return supports_color_; },
        .local_time = local_time,
        .todays_trades = todays_trades,
    });
    reports_.bus.subscribe(reports_.console);
    // The sink and starting capital go in as addresses, so values assigned to those members after
    // wiring are still seen.
    reports_.telemetry = std::make_shared<TelemetryReport>(TelemetryReport::Sources{
        .bot_id = bot_id_,
        .portfolio = portfolio_,
        .sink = &telemetry_,
        .backend_client = &backend_client(),
        .initial_capital = &baselines_.initial_capital,
        .todays_trades = todays_trades,
    });
    reports_.bus.subscribe(reports_.telemetry);
}

}  // namespace norvik::trader_core::execution::cycle_engine
