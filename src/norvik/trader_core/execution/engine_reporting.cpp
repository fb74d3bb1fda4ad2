// The engine's reporters: built once the collaborators they write to exist,
// and subscribed to the bus in the order of their effects.
#include <memory>

#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/console_report.hpp"
#include "norvik/trader_core/execution/ledger_report.hpp"
#include "norvik/trader_core/execution/paper_log_report.hpp"
#include "norvik/trader_core/execution/telemetry_report.hpp"

namespace norvik::trader_core::execution::cycle_engine {

PositionsSnapshot build_positions_snapshot(const Json& positions, const PriceMap& prices, bool allow_short) {
    PositionsSnapshot out;
    for (const Json& row : positions) {
        const double qty = row.contains("qty") && row["qty"].is_number() ? row["qty"].get<double>() : 0.0;
        // With shorting allowed a short counts too, with a negative market value.
        if (!(qty > 0) && !(allow_short && qty < 0)) continue;
        const std::string symbol = row.at("symbol").get<std::string>();
        const double avg = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
        const std::optional<double> mark = prices.get(symbol);
        const double price = mark ? *mark : avg;
        const double value = price * qty;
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

void TradingEngine::wire_reporters() {
    const LocalTime local_time = [this](const core::DateTime& when, std::string_view fmt) {
        return _format_local_time(when, fmt);
    };
    auto todays_trades = [this] { return _get_recent_trades(); };
    if (paper_logger_) {
        PaperLogReport::Options paper;
        paper.logger = paper_logger_;
        paper.portfolio = portfolio_;
        paper.config = config_;
        paper.price_log_threshold_pct = price_log_threshold_pct_;
        paper.unrealized_log_threshold = unrealized_log_threshold_;
        bus_.subscribe(std::make_shared<PaperLogReport>(std::move(paper), last_seen_price_));
    }
    bus_.subscribe(std::make_shared<LedgerReport>(*csv_writer_));
    console_report_ = std::make_shared<ConsoleReport>(ConsoleReport::Sources{
        .bot_id = bot_id_,
        .portfolio = portfolio_,
        .config = config_,
        .running = [this] { return is_running(); },
        .color = [this] { return supports_color_; },
        .local_time = local_time,
        .todays_trades = todays_trades,
    });
    bus_.subscribe(console_report_);
    telemetry_report_ = std::make_shared<TelemetryReport>(TelemetryReport::Sources{
        .bot_id = bot_id_,
        .portfolio = portfolio_,
        .sink = telemetry_,
        .backend_client = &backend_client(),
        .initial_capital = &initial_capital_,
        .todays_trades = todays_trades,
    });
    bus_.subscribe(telemetry_report_);
}

}  // namespace norvik::trader_core::execution::cycle_engine
