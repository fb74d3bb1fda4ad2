// Engine start: today's window, the start banner of the polling road, the
// warm start and the price stream of its revaluation.
#include <cmath>
#include <string>

#include "norvik/core/cancellation.hpp"
#include "norvik/core/number_text.hpp"

#include "norvik/client.hpp"
#include "norvik/trader_core/execution/backend_link.hpp"
#include "norvik/trader_core/execution/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
#include "norvik/trader_core/execution/price_stream.hpp"
#include "norvik/trader_core/execution/trade_resend.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/session_clock.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using detail::joined;

using norvik::utils::logger::log_line;
using norvik::utils::logger::print_line;

namespace {

// print_line of a text whose leading or trailing "\n" stand for empty lines.
void print_block(const std::string& text) {
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        print_line(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

const std::string kRuleDash(70, '-');

}  // namespace

std::shared_ptr<PriceStream> TradingEngine::revaluation_stream() {
    if (price_stream_) return price_stream_;
    return std::make_shared<PulsePriceStream>(clock_);
}

void TradingEngine::start() {
    if (is_running_) return;
    _validate_data_source();
    stopped_once_ = false;
    if (stop_event_) stop_event_->clear();
    const core::DateTime now = now_tz();
    local_tz_ = now.zone();
    const auto [window_start, window_end] = norvik::utils::clock_tools::today_session_window(now);
    session_start_ = window_start;
    session_end_ = window_end + std::chrono::minutes(15);
    today_date_ = now.date();
    symbol_first_trade_time_.clear();
    symbol_open_price_today_.clear();
    trade_resend::resend_unreported_trades(portfolio_, telemetry_);
    if (bar_close_road_)
        bar_close_road_->start(now);
    else
        start_polling_road(now);
}

void TradingEngine::start_polling_road(const core::DateTime& now) {
    const EngineConfig& cfg = *config_;
    // Where does today's first cycle begin?
    std::optional<core::DateTime> earliest;
    for (const std::string& symbol : std::vector<std::string>(symbols_)) {
        try {
            const core::Table table = _load_symbol_history(symbol, now, cfg.use_cache, false);
            if (table.num_rows() == 0 || !table.has_column("ts")) continue;
            for (const core::DateTime& ts : table.column("ts").datetimes())
                if (!earliest || ts < *earliest) earliest = ts;
        } catch (const std::exception&) {
        }
    }
    if (!earliest) {
        wait_for_first_trade(now);
        return;
    }
    // Rounded down to whole cycles counted from the epoch on the trade clock.
    const std::int64_t step = std::chrono::duration_cast<std::chrono::microseconds>(cycle_delta_).count();
    const std::int64_t micros = earliest->unix_micros();
    const std::int64_t floored = micros - ((micros % step) + step) % step;
    const core::DateTime boundary = core::DateTime::from_unix_micros(floored);
    if (boundary > *session_start_) session_start_ = boundary;
    last_cycle_close_ = session_start_;
    last_seen_ts_.clear();
    last_vwap_.clear();
    print_line("");
    print_line(kRuleDash);
    const std::string symbols_text = joined(symbols_);
    if (cfg.warm_start) {
        print_line("MODE: LIVE-WARM | Symbols: " + symbols_text + " | Interval: " + std::to_string(cfg.cycle_minutes) + "m");
        print_line(kRuleDash);
        print_block("\nWarm starting from current time: " + now.strftime("%H:%M %Z"));
        print_line("ARCHITECTURE: warm_start syncs portfolio from backend (cash, positions)");
        print_block("Historical data seeding is separate and user-controlled.\n");
        print_block("Restoring account state and revaluing with current market prices...\n");
        _initialize_history(now);
        const auto summary = portfolio_->get_summary();
        print_line("");
        print_line(kRuleDash);
        print_line("✅ Warm Start Completed (Portfolio synced from backend)");
        print_line("Cash: " + format_figure(summary.cash, ",.0f") + " PKR | Equity: " + format_figure(summary.equity, ",.0f") + " PKR");
        if (!summary.positions.empty()) print_line("Positions: " + std::to_string(summary.positions.size()) + " open");
        print_line("Now entering LIVE PAPER TRADING...");
        print_line(kRuleDash);
        print_line("");
        joined_mid_session_ = true;
        _sync_initial_portfolio();
    } else {
        print_line("MODE: LIVE | Symbols: " + symbols_text + " | Interval: " + std::to_string(cfg.cycle_minutes) + "m");
        print_line(kRuleDash);
        const auto summary = portfolio_->get_summary();
        print_block("\nStarting fresh from current time");
        print_block("Cash: " + format_figure(summary.cash, ",.0f") + " PKR | Equity: " + format_figure(summary.equity, ",.0f") + " PKR\n");
    }
    trade_count_baseline_ = _current_trade_count();
    backend_->set_client(nullptr);
    build_trading_client(true);
    is_running_ = true;
    Json context = Json::object();
    context["symbols"] = symbols_;
    context["cycle_minutes"] = cfg.cycle_minutes;
    context["warm_start"] = cfg.warm_start;
    context["joined_mid_session"] = joined_mid_session_;
    _log_system_event("bot_started", "Paper trading engine started", "info", context);
}

void TradingEngine::wait_for_first_trade(const core::DateTime& now) {
    if (!norvik::utils::session_clock::PSXSessionClock::can_paper_trade(now)) {
        log_line("Market is closed. Bot will run off-hours scan to generate queued signals.");
    } else {
        print_line("");
        print_line(kRuleDash);
        print_line("⏳ WAITING FOR FIRST MARKET TRADE");
        print_line(kRuleDash);
        print_line("No trades available for today yet.");
        print_line("Portfolio loaded. Waiting for first price update...");
        print_line(kRuleDash);
        print_line("");
    }
    last_cycle_close_ = now;
    last_seen_ts_.clear();
    last_vwap_.clear();
    // A morning start still trades through the backend once the first
    // trade comes: build the client now (a failure is only logged).
    build_trading_client(false);
    is_running_ = true;
}

void TradingEngine::_initialize_history(const core::DateTime& now) {
    if (using_websocket()) {
        log_line("WebSocket mode: Skipping REST-based history initialization. History will come from WebSocket aggregator.");
        return;
    }
    const EngineConfig& cfg = *config_;
    PriceMap current_prices;
    for (const std::string& symbol : symbols_) {
        try {
            const core::Table df = _load_symbol_history(symbol, now, cfg.use_cache, false);
            intraday_cache_[symbol] = df;
            session_data_[symbol] = df;
            if (df.num_rows() > 0) {
                current_prices.set(symbol, df.column("price").to_real().reals().back());
                std::optional<core::DateTime> newest;
                for (const core::DateTime& ts : df.column("ts").datetimes())
                    if (!newest || ts > *newest) newest = ts;
                if (newest) last_seen_ts_[symbol] = *newest;
            } else if (auto first = symbol_open_price_today_.find(symbol); first != symbol_open_price_today_.end()) {
                current_prices.set(symbol, first->second);
                log_line("[" + symbol + "] Using today's first price: " + format_figure(first->second, ".2f"));
            }
        } catch (const std::exception& e) {
            if (core::is_cancellation(e)) throw;
            log_line("Could not load price for " + symbol + " during warm start: " + e.what());
            for (const Json& row : portfolio_->get_summary().positions) {
                const double avg = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
                if (row.at("symbol") == symbol && avg > 0) {
                    current_prices.set(symbol, avg);
                    break;
                }
            }
        }
    }
    if (!current_prices.empty()) {
        portfolio_->revalue_and_snapshot(now, current_prices);
        log_line("Revalued portfolio with current market prices for " + std::to_string(current_prices.size()) + " symbols");
    } else {
        log_line("Warning: No prices available for warm start. Portfolio not revalued.");
    }
    _log_daily_first_trades();
    const portfolio::service::PortfolioSummary summary = portfolio_->get_summary();
    const std::string figures = "cash: " + format_figure(summary.cash, ",.0f") +
                                " PKR, equity: " + format_figure(summary.equity, ",.0f") + " PKR";
    if (!summary.positions.empty())
        log_line("Warm start: Restored " + std::to_string(summary.positions.size()) + " positions, " + figures);
    else
        log_line("Warm start: No previous positions, " + figures);
    session_start_equity_ = summary.equity;
    for (const auto& [symbol, table] : session_data_) {
        if (table.num_rows() == 0) continue;
        auto [snapshot, batch] = _build_signal_snapshot(symbol, table, now);
        if (snapshot) active_signals_.insert_or_assign(symbol, *snapshot);
    }
    log_line("Warm start: Signals primed from cumulative intraday data (no trades executed).");
}

void TradingEngine::_sync_initial_portfolio() {
    try {
        if (!telemetry_) return;
        const portfolio::service::PortfolioSummary summary = portfolio_->get_summary();
        if (summary.positions.empty()) return;
        PriceMap prices;
        for (const Json& row : summary.positions) {
            const std::string symbol = row.value("symbol", std::string());
            if (symbol.empty()) continue;
            std::optional<double> candidate;
            if (auto cached = intraday_cache_.find(symbol); cached != intraday_cache_.end() && cached->second.num_rows() > 0) {
                const core::Table& table = cached->second;
                const char* column = table.has_column("close") ? "close" : (table.has_column("price") ? "price" : nullptr);
                if (column) candidate = table.column(column).to_real().reals().back();
            }
            if (!candidate || !(*candidate > 0)) candidate = last_seen_price_.get(symbol);
            if (!candidate || !(*candidate > 0))
                candidate = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
            if (*candidate > 0) prices.set(symbol, *candidate);
        }
        if (prices.empty()) {
            log_line("⚠️ No market prices available for initial sync, using avg_cost");
            for (const Json& row : summary.positions) {
                const std::string symbol = row.value("symbol", std::string());
                const double avg = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
                if (!symbol.empty() && avg > 0) prices.set(symbol, avg);
            }
        }
        if (prices.empty()) {
            log_line("⚠️ No prices available for initial portfolio sync, will sync on first cycle");
            return;
        }
        portfolio_->revalue_and_snapshot(now_tz(), prices);
        const PositionsSnapshot snap = _build_positions_snapshot(summary.positions, prices);
        const double equity = summary.cash + snap.positions_value;
        telemetry::CycleReport report;
        report.bot_id = bot_id_;
        report.timestamp = now_tz();
        report.status = "running";
        report.equity = equity;
        report.cash = summary.cash;
        report.positions_value = snap.positions_value;
        report.metrics = TradeMetrics{};
        report.positions = snap.positions;
        report.prices = prices;
        telemetry_->publish(report);
        log_line("✅ Synced initial portfolio to backend: " + std::to_string(snap.positions.size()) +
                 " position(s), equity Rs. " + format_figure(equity, ",.2f"));
        std::string rows;
        for (const Json& row : snap.positions) {
            if (!rows.empty()) rows += ", ";
            const double qty = row["qty"].get<double>();
            rows += row["symbol"].get<std::string>() + " x " +
                    (qty == std::trunc(qty) ? std::to_string(static_cast<long long>(qty)) : core::repr_double(qty));
        }
        log_line("   Positions: " + rows);
    } catch (const std::exception& e) {
        if (core::is_cancellation(e)) throw;
        log_line(std::string("⚠️ Failed to sync initial portfolio: ") + e.what(), true);
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
