// Engine start: today's window, the start banner of either road, the warm
// start, and the backend trading client of the polling road.
#include <string>

#include "norvik/client.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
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

void TradingEngine::build_trading_client(bool raise_on_failure) {
    const EngineConfig& cfg = *config_;
    if (!(given(cfg.backend_url) && given(cfg.api_token))) return;
    try {
        client::ArdentOptions options;
        options.bot_id = bot_id_;
        options.api_token = *cfg.api_token;
        options.account_id = cfg.account_id;
        options.user_id = cfg.user_id;
        options.backend_url = *cfg.backend_url;
        options.timeout = std::chrono::seconds(5);
        options.use_jwt_auth = cfg.use_jwt_auth;
        backend_client_ = std::make_shared<client::Ardent>(options);
        log_line("Backend client initialized for " + bot_id_);
    } catch (const std::exception& e) {
        log_line(std::string("Failed to initialize backend client: ") + e.what());
        if (raise_on_failure && cfg.warm_start)
            throw RuntimeError(std::string("Warm start requires backend connection but initialization failed: ") +
                               e.what());
    }
}

void TradingEngine::start() {
    if (is_running_) return;
    _validate_data_source();
    stopped_once_ = false;
    const EngineConfig& cfg = *config_;
    const core::DateTime now = now_tz();
    const auto [window_start, window_end] = norvik::utils::clock_tools::today_session_window(now);
    session_start_ = window_start;
    session_end_ = window_end + std::chrono::minutes(15);
    today_date_ = now.date();
    symbol_first_trade_time_.clear();
    symbol_open_price_today_.clear();

    if (using_websocket_) {
        log_line("🚀 LIVE MODE: Initializing WebSocket streaming...");
        log_line("   📡 Symbols: " + joined(symbols_));
        log_line("   ⏱️  Bar interval: " + std::to_string(cfg.cycle_minutes) + " minutes");
        log_line("   🔔 Strategy executes on bar close events");
        last_cycle_close_ = now;
        last_seen_ts_.clear();
        last_vwap_.clear();
        is_running_ = true;
        if (cfg.warm_start) {
            log_line("⏳ Warm start: Restoring account state...");
            _initialize_history(now);
            const auto summary = portfolio_->get_summary();
            log_line("✅ Warm start complete | Cash: " + format_figure(summary.cash, ",.0f") +
                     " PKR | Equity: " + format_figure(summary.equity, ",.0f") + " PKR");
        } else {
            const auto summary = portfolio_->get_summary();
            log_line("💰 Starting fresh | Cash: " + format_figure(summary.cash, ",.0f") + " PKR");
        }
        _sync_initial_portfolio();
        log_line("✅ WebSocket LIVE mode initialized. Waiting for bar close events...");
        return;
    }

    // Polling road: where does today's first cycle begin?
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
    backend_client_ = nullptr;
    build_trading_client(true);
    is_running_ = true;
    Json context = Json::object();
    context["symbols"] = symbols_;
    context["cycle_minutes"] = cfg.cycle_minutes;
    context["warm_start"] = cfg.warm_start;
    context["joined_mid_session"] = joined_mid_session_;
    _log_system_event("bot_started", "Paper trading engine started", "info", context);
}

}  // namespace norvik::trader_core::execution::cycle_engine
