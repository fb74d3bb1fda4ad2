#pragma once
// Test seams of the trading engine: TradingEngineTestAccess sets the private
// state a report or background task reads (as the polling cycle would have
// left it), and ScriptedPortfolio is a portfolio store whose summary,
// trades, revaluations and account-save marks a test scripts and records.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "norvik/core/event.hpp"
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/portfolio/service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

struct TradingEngineTestAccess {
    static void set_metrics_history(TradingEngine& engine, std::vector<Json> history) {
        engine.impl_->state.metrics_history.assign(std::move(history));
    }
    static void set_running(TradingEngine& engine, bool running) { engine.impl_->state.is_running = running; }
    static void set_supports_color(TradingEngine& engine, bool on) { engine.impl_->state.supports_color = on; }
    static void set_session_start_equity(TradingEngine& engine, std::optional<double> equity) {
        engine.impl_->state.baselines.session_start_equity = equity;
    }
    static void set_trade_count_baseline(TradingEngine& engine, std::int64_t count) {
        engine.impl_->state.baselines.trade_count = count;
    }
    static void set_joined_mid_session(TradingEngine& engine, bool joined) { engine.impl_->state.baselines.joined_mid_session = joined; }
    static void set_last_seen_price(TradingEngine& engine, PriceMap prices) {
        engine.impl_->state.last_seen_price = std::move(prices);
    }
};

}  // namespace norvik::trader_core::execution::cycle_engine

namespace norvik::testing {

// A portfolio that serves the engine from a real store and lets a test
// replace what the reports read (summary, trades, counts) and record or fail
// the revaluations. Every member may be called from any thread.
class ScriptedPortfolio : public trader_core::portfolio::service::ForwardingPortfolioService {
public:
    using Summary = trader_core::portfolio::service::PortfolioSummary;
    using PriceMap = trader_core::portfolio::service::PriceMap;
    using Json = core::json::Json;

    struct Revaluation {
        core::DateTime ts;
        PriceMap prices;
    };

    explicit ScriptedPortfolio(std::shared_ptr<PortfolioService> inner) : ForwardingPortfolioService(std::move(inner)) {}
    using ForwardingPortfolioService::get_summary;

    // Scripts (none: the store's own answer).
    void script_summary(std::optional<Summary> summary) {
        std::lock_guard lock(mutex_);
        summary_ = std::move(summary);
    }
    void script_trades(std::optional<Json> trades) {
        std::lock_guard lock(mutex_);
        trades_ = std::move(trades);
    }
    void script_initial_cash(std::optional<double> cash) {
        std::lock_guard lock(mutex_);
        initial_cash_ = cash;
    }
    void script_trade_count(std::optional<std::int64_t> count) {
        std::lock_guard lock(mutex_);
        trade_count_ = count;
    }
    // Called before each revaluation is applied; may throw to fail it.
    void on_revalue(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_revalue_ = std::move(hook);
    }
    // Called before each fill is recorded; may throw to refuse it (nothing
    // is then recorded).
    void on_record_trade(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_record_trade_ = std::move(hook);
    }
    // Called before each account-save mark is written; may throw to refuse
    // it (the mark is then not written).
    void on_mark_account_saved(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_mark_ = std::move(hook);
    }
    std::vector<Revaluation> revaluations() const {
        std::lock_guard lock(mutex_);
        return revaluations_;
    }
    std::size_t summary_reads() const {
        std::lock_guard lock(mutex_);
        return summary_reads_;
    }
    // The caps of the write occasions begun (in order; none: no cap), and
    // the ids of those still open.
    std::vector<std::optional<core::Duration>> occasions_begun() const {
        std::lock_guard lock(mutex_);
        return occasions_begun_;
    }
    std::vector<std::uint64_t> occasions_open() const {
        std::lock_guard lock(mutex_);
        return occasions_open_;
    }

    Summary get_summary() override {
        {
            std::lock_guard lock(mutex_);
            ++summary_reads_;
            if (summary_) return *summary_;
        }
        return ForwardingPortfolioService::get_summary();
    }
    Json get_trades(std::int64_t limit) override {
        {
            std::lock_guard lock(mutex_);
            if (trades_) return *trades_;
        }
        return ForwardingPortfolioService::get_trades(limit);
    }
    double initial_cash() override {
        {
            std::lock_guard lock(mutex_);
            if (initial_cash_) return *initial_cash_;
        }
        return ForwardingPortfolioService::initial_cash();
    }
    std::int64_t trade_count() override {
        {
            std::lock_guard lock(mutex_);
            if (trade_count_) return *trade_count_;
        }
        return ForwardingPortfolioService::trade_count();
    }
    void revalue_and_snapshot(const core::DateTime& ts, const PriceMap& prices) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = on_revalue_;
        }
        if (hook) hook();
        ForwardingPortfolioService::revalue_and_snapshot(ts, prices);
        std::lock_guard lock(mutex_);
        revaluations_.push_back({ts, prices});
    }

    // Hooks before these writes and a record of the occasions; every call
    // not overridden here is the store's.
    trader_core::portfolio::service::Trade record_trade(
        const trader_core::portfolio::service::TradeRequest& request) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = on_record_trade_;
        }
        if (hook) hook();
        return ForwardingPortfolioService::record_trade(request);
    }
    using ForwardingPortfolioService::mark_account_saved;
    void mark_account_saved(std::int64_t trade_id, const std::string& save_mark) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = on_mark_;
        }
        if (hook) hook();
        ForwardingPortfolioService::mark_account_saved(trade_id, save_mark);
    }
    std::uint64_t begin_write_occasion(std::optional<core::Duration> max_wait) override {
        const std::uint64_t id = ForwardingPortfolioService::begin_write_occasion(max_wait);
        std::lock_guard lock(mutex_);
        occasions_begun_.push_back(max_wait);
        occasions_open_.push_back(id);
        return id;
    }
    void end_write_occasion(std::uint64_t id) noexcept override {
        ForwardingPortfolioService::end_write_occasion(id);
        std::lock_guard lock(mutex_);
        std::erase(occasions_open_, id);
    }

private:
    mutable std::mutex mutex_;
    std::optional<Summary> summary_;
    std::optional<Json> trades_;
    std::optional<double> initial_cash_;
    std::optional<std::int64_t> trade_count_;
    std::function<void()> on_revalue_;
    std::function<void()> on_mark_;
    std::function<void()> on_record_trade_;
    std::vector<Revaluation> revaluations_;
    std::size_t summary_reads_ = 0;
    std::vector<std::optional<core::Duration>> occasions_begun_;
    std::vector<std::uint64_t> occasions_open_;
};

}  // namespace norvik::testing
