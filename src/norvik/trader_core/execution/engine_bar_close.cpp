// The bar-close road: strategy steps on closed bars and seeded evaluation.
#include <algorithm>
#include <string>

#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using norvik::utils::logger::log_line;

namespace {

const std::string kRule70(70, '=');

}  // namespace

bool TradingEngine::is_engine_symbol(const std::string& symbol) const {
    return std::find(symbols_.begin(), symbols_.end(), symbol) != symbols_.end();
}

bool TradingEngine::keep_symbol(const std::string& symbol) {
    if (is_engine_symbol(symbol)) return true;
    // The stream carries every symbol; only ours trade. One debug line each.
    if (ignored_symbols_logged_.emplace(symbol, true).second)
        norvik::utils::logger::get_logger("norvik.trader_core.execution.cycle_engine")
            ->debug("Ignoring bar of {}: not one of the engine's symbols", symbol);
    return false;
}

void TradingEngine::note_skipped_order(const std::string& order_symbol) {
    // Strategies repeat their orders bar after bar: one line per symbol.
    if (!skipped_order_symbols_.insert(order_symbol).second) return;
    if (order_symbol.empty())
        log_line("Skipped strategy order without a symbol");
    else
        log_line("Skipped strategy order for " + order_symbol + ": not one of the engine's symbols");
}

void TradingEngine::_on_websocket_bar_close(const data::tick_binner::AggregatedBar& bar) {
    try {
        const std::string symbol = bar.symbol;
        if (!keep_symbol(core::ascii_upper(symbol))) return;
        const core::Table history = feed_ ? feed_->get_bar_history(symbol) : core::Table();
        const std::string bar_time = bar.timestamp.strftime("%Y-%m-%d %H:%M:%S") + " UTC";
        const std::size_t bar_count = history.num_rows();
        log_line("📊 Bar closed: " + symbol + " @ " + bar_time + " | OHLC: " + format_figure(bar.open, ".2f") + "/" +
                 format_figure(bar.high, ".2f") + "/" + format_figure(bar.low, ".2f") + "/" +
                 format_figure(bar.close, ".2f") + " | V:" + format_figure(static_cast<double>(bar.volume), ",d") +
                 " | Total bars: " + std::to_string(bar_count) + " | Source: WebSocket (aggregated from ticks)");
        if (bar_count == 0) {
            log_line("⚠️  " + symbol + ": No bar history available yet (first bar)");
            return;
        }
        _execute_strategy_for_symbol(symbol, history, bar.timestamp);
    } catch (const std::exception& e) {
        log_line("❌ Error handling bar close for " + bar.symbol + ": " + e.what(), true);
    }
}

void TradingEngine::_execute_strategy_for_symbol(const std::string& symbol, const core::Table& df,
                                                 const core::DateTime& timestamp) {
    try {
        if (!strategy_) return;
        norvik::SymbolTables data;
        data.set(symbol, df);
        strategy_->on_data(data);
        const std::vector<norvik::StrategyOrder> orders = strategy_->get_orders();
        if (orders.empty()) return;
        for (const norvik::StrategyOrder& order : orders) {
            const std::string order_symbol = core::ascii_upper(order.symbol);
            // An order trades under its own symbol, whichever bar produced
            // it, as long as the engine trades that symbol.
            if (!is_engine_symbol(order_symbol)) {
                note_skipped_order(order_symbol);
                continue;
            }
            try {
                ExecuteOptions options;
                options.execution_timestamp = timestamp;
                options.source = "strategy_bar_close";
                execute_order(order_symbol, order.side, static_cast<double>(order.quantity), options);
            } catch (const std::exception& order_exc) {
                log_line("Failed to execute strategy order for " + order_symbol + ": " + order_exc.what(), true);
            }
        }
        strategy_->clear_orders();
    } catch (const std::exception& e) {
        log_line("Strategy execution error for " + symbol + ": " + e.what(), true);
    }
}

void TradingEngine::_evaluate_strategy_with_seeded_data() {
    if (!using_websocket_ || !feed_) return;
    log_line("\n" + kRule70);
    log_line("🔍 Initial Strategy Evaluation with Seeded Historical Data");
    log_line(kRule70);
    int evaluated = 0, skipped = 0;
    for (const std::string& symbol : symbols_) {
        try {
            const core::Table history = feed_->get_bar_history(symbol);
            if (history.num_rows() == 0) {
                ++skipped;
                log_line("  ⏭️  " + symbol + ": No historical bars (will wait for WebSocket bars)");
                continue;
            }
            log_line("  📊 " + symbol + ": " + std::to_string(history.num_rows()) + " bar(s) available");
            core::DateTime latest = now_tz();
            if (history.has_column("timestamp")) latest = history.column("timestamp").datetimes().back();
            _execute_strategy_for_symbol(symbol, history, latest);
            ++evaluated;
        } catch (const std::exception& e) {
            log_line("  ❌ " + symbol + ": Error during initial evaluation: " + e.what());
            ++skipped;
        }
    }
    log_line(kRule70);
    if (evaluated > 0) {
        log_line("✅ Initial evaluation complete: " + std::to_string(evaluated) + " symbol(s) evaluated");
        log_line("⏭️  Skipped: " + std::to_string(skipped) + " symbol(s) (no historical data)");
        log_line("📊 Strategy will now react to live WebSocket bar close events");
    } else {
        log_line("ℹ️  No symbols evaluated (no seeded historical data)");
        log_line("📊 Strategy will evaluate when first bar closes from WebSocket");
    }
    log_line(kRule70 + "\n");
}

}  // namespace norvik::trader_core::execution::cycle_engine
