#pragma once
// Internal to norvik.trader_core.backtesting.engine: the backtest's portfolio,
// a PortfolioService kept wholly in memory. A backtest fills tens of thousands
// of orders in a second; the SQLite store would spend most of the run writing
// rows nobody reads again, so this book keeps the store's accounting
// (portfolio::service::detail::apply_fill, the same rejection texts, the same
// summary and trade rows) without the store.
//
// Longs only: a sale of more than is held is "Insufficient position".
// Every operation takes the book's mutex, so the strategy bridge may read it
// from any thread while the engine fills.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvik/trader_core/portfolio/service.hpp"

namespace norvik::trader_core::backtesting::engine::detail {

class BacktestBook final : public portfolio::service::PortfolioService {
public:
    using PortfolioSummary = portfolio::service::PortfolioSummary;
    using PriceMap = portfolio::service::PriceMap;
    using Trade = portfolio::service::Trade;
    using TradeRequest = portfolio::service::TradeRequest;

    BacktestBook(double initial_cash, std::optional<std::string> bot_id);

    // Empties the book: `initial_cash` in cash, no position, no trade.
    void reset(double initial_cash);

    // Cheap reads for the engine's fill loop.
    double cash();
    // Shares held of `symbol` (0 when none).
    double held(const std::string& symbol);
    // Marks a held symbol (nothing for one not held or a price that is not a
    // finite number above 0).
    void mark(const std::string& symbol, double price);
    // Sum over positions of quantity * mark (average cost before a mark).
    double positions_value();
    // Calls visit(trade) for every trade, oldest first, under the book's
    // lock: the result's rows are built from the trades themselves, not from
    // a copy. `visit` must not call back into the book.
    template <class Visit>
    void visit_trades(Visit&& visit) {
        std::lock_guard lock(mutex_);
        for (const Trade& trade : trades_) visit(trade);
    }

    PortfolioSummary get_summary() override;
    PortfolioSummary get_summary(const PriceMap& prices) override;
    // The latest `limit` trades, oldest first, as Trade::to_json rows.
    core::json::Json get_trades(std::int64_t limit = 100) override;
    // Source "backtest".
    Trade record_trade(const TradeRequest& request) override;
    std::int64_t calculate_affordable_quantity(const portfolio::service::AffordabilityQuery& query) override;
    // Marks at `prices`; the book keeps no curve of its own (the engine's
    // daily curve is the run's).
    void revalue_and_snapshot(const core::DateTime& ts, const PriceMap& prices) override;
    void overwrite_cash(double new_cash) override;
    void apply_cash_adjustment(double delta) override;
    double initial_cash() override;
    std::int64_t trade_count() override;
    std::optional<portfolio::service::Position> get_position(const std::string& symbol) override;
    std::int64_t last_trade_id() override;
    std::optional<std::string> bot_id() override;

private:
    struct Held {
        double qty = 0.0;
        double avg = 0.0;
        std::optional<double> mark{};
    };

    PortfolioSummary summary_at(const PriceMap* prices) const;

    std::mutex mutex_;
    const std::optional<std::string> bot_id_;
    double initial_cash_ = 0.0;
    double cash_ = 0.0;
    double realized_ = 0.0;
    std::map<std::string, Held, std::less<>> positions_;
    std::vector<Trade> trades_;
    std::optional<core::DateTime> last_updated_;
};

}  // namespace norvik::trader_core::backtesting::engine::detail
