// The engine's reporters: built once the collaborators they write to exist,
// and subscribed to the bus in the order of their effects.
#include <memory>

#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/reporters/console_report.hpp"
#include "norvik/trader_core/execution/reporters/ledger_report.hpp"
#include "norvik/trader_core/execution/reporters/paper_log_report.hpp"
#include "norvik/trader_core/execution/reporters/telemetry_report.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// Values the open positions at current prices, and builds the reporters that listen on the
// engine's bus. The snapshot walks the position rows, leaves out those not held, and adds up
// market value and unrealized result as it goes. wire_reporters subscribes the paper log, if there
// is one, then the ledger, the console and the telemetry, and hands them callbacks and pointers
// into the engine so that they can read its state when they need it.
PositionsSnapshot build_positions_snapshot(const Json& positions, const PriceMap& prices, bool allow_short) {
    PositionsSnapshot out;
    for (const Json& row : positions) {
        const double qty = row.contains("qty") && row["qty"].is_number() ? row["qty"].get<double>() : 0.0;
        // With shorting allowed a short counts too, with a negative market value.
        if (!(qty > 0) && !(allow_short && qty < 0)) continue;
        // Read only after the quantity test, so a skipped row needs no symbol, while a held row
        // without a text symbol throws.
        const std::string symbol = row.at("symbol").get<std::string>();
        const double avg = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
        const std::optional<double> mark = prices.get(symbol);
        // Without a known price the position is valued at its average cost, so its unrealized
        // result is zero.
        const double price = mark ? *mark : avg;
        const double value = price * qty;
        // The signed quantity makes this hold for shorts too: -10 bought at 50 and now at 45 gives
        // (45 - 50) * -10 = 50, with a market value of -450.
        const double unrealized = (price - avg) * qty;
        Json entry = Json::object();
        entry["symbol"] = row["symbol"];
        // The row's own number is copied, so a whole quantity stays an integer and is not turned
        // into a real.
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

// The callbacks capture the bare engine pointer, so they must not be called once the engine is
// gone. Portfolio, config and the other services have to be in place before this runs.
void TradingEngine::wire_reporters() {
    const LocalTime local_time = [this](const core::DateTime& when, std::string_view fmt) {
        return _format_local_time(when, fmt);
    };
    auto todays_trades = [this] { return _get_recent_trades(); };
    // The paper log is optional; without its logger the other reporters are still wired.
    if (impl_->services.reports.paper_logger) {
        PaperLogReport::Options paper;
        paper.logger = impl_->services.reports.paper_logger;
        paper.portfolio = impl_->services.portfolio;
        paper.config = impl_->state.config;
        paper.price_log_threshold_pct = impl_->services.reports.price_log_threshold_pct;
        paper.unrealized_log_threshold = impl_->services.reports.unrealized_log_threshold;
        impl_->services.reports.bus.subscribe(std::make_shared<PaperLogReport>(std::move(paper), impl_->state.last_seen_price));
    }
    // The writer is dereferenced here, so it must have been created before this call.
    impl_->services.reports.bus.subscribe(std::make_shared<LedgerReport>(*impl_->services.reports.csv_writer));
    // The console report is kept in the services as well as on the bus, so both refer to one
    // object; the telemetry report below is held the same way.
    impl_->services.reports.console = std::make_shared<ConsoleReport>(ConsoleReport::Sources{
        .bot_id = impl_->state.bot_id,
        .portfolio = impl_->services.portfolio,
        .config = impl_->state.config,
        .running = [this] { return is_running(); },
        .color = [this] { return impl_->state.supports_color; },
        .local_time = local_time,
        .todays_trades = todays_trades,
    });
    impl_->services.reports.bus.subscribe(impl_->services.reports.console);
    // The sink, backend client and initial capital go in as addresses, so they must outlive the
    // report, and a capital baseline set after wiring can still be read through the pointer.
    impl_->services.reports.telemetry = std::make_shared<TelemetryReport>(TelemetryReport::Sources{
        .bot_id = impl_->state.bot_id,
        .portfolio = impl_->services.portfolio,
        .sink = &impl_->services.telemetry,
        .backend_client = &backend_client(),
        .initial_capital = &impl_->state.baselines.initial_capital,
        .todays_trades = todays_trades,
    });
    impl_->services.reports.bus.subscribe(impl_->services.reports.telemetry);
}

}  // namespace norvik::trader_core::execution::cycle_engine
