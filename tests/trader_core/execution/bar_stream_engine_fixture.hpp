#pragma once
// Doubles shared by the tests of a trading engine over a bar stream: a
// stream feed that is never started (ticks go in through _push_tick) whose
// price lookup a test may script or withdraw and whose price list may fail,
// a strategy that hands out the same orders on every step, a market status
// with a fixed answer, and a fixture that builds the engine in a temporary
// folder on a manual clock.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/market_status.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace norvik::testing::bar_stream {

namespace ce = trader_core::execution::cycle_engine;
namespace ds = data::data_service;
namespace feed_ns = data::bar_stream_feed;
using core::DateTime;
using core::json::Json;

// The real feed, with three seams over its DataService side.
class ScriptedFeed : public feed_ns::BarStreamFeed {
public:
    using BarStreamFeed::BarStreamFeed;

    // The answers of get_latest_price by symbol (a symbol not listed: none);
    // unset: the feed's own prices.
    std::optional<std::map<std::string, std::optional<double>>> scripted_prices;
    // Whether the feed offers get_latest_price.
    bool price_lookup = true;
    // get_latest_prices raises a RuntimeError with this text.
    std::optional<std::string> prices_failure;
    std::atomic<int> lookups{0};
    std::atomic<int> intraday_asks{0};

    bool offers(ds::DataOp op) const override {
        if (op == ds::DataOp::GetLatestPrice && !price_lookup) return false;
        return BarStreamFeed::offers(op);
    }
    std::optional<double> get_latest_price(const std::string& symbol) override {
        ++lookups;
        if (!scripted_prices) return BarStreamFeed::get_latest_price(symbol);
        const auto it = scripted_prices->find(symbol);
        return it == scripted_prices->end() ? std::nullopt : it->second;
    }
    // Counted, then refused as the feed refuses it.
    std::vector<ds::Record> get_intraday(const std::string& symbol, int lookback_days, bool use_cache) override {
        ++intraday_asks;
        return BarStreamFeed::get_intraday(symbol, lookback_days, use_cache);
    }
    ds::PriceMap get_latest_prices(const std::optional<std::vector<std::string>>& symbols = std::nullopt,
                                   bool use_cache = true) override {
        if (prices_failure) throw RuntimeError(*prices_failure);
        return BarStreamFeed::get_latest_prices(symbols, use_cache);
    }
};

// A strategy that hands out the same orders on every step.
class RepeatedOrders : public trader_core::strategies::base::BaseStrategy {
public:
    std::vector<StrategyOrder> orders;
    int steps = 0;
    std::string class_name() const override { return "RepeatedOrders"; }
    void on_data(const SymbolTables&) override { ++steps; }
    std::vector<StrategyOrder> get_orders() override { return orders; }
    void clear_orders() override {}
};

// A market status with a fixed answer.
class FixedStatus : public ce::MarketStatus {
public:
    explicit FixedStatus(const Json& answer) : answer_(std::make_shared<ce::MarketStatusAnswer>(answer)) {}
    std::shared_ptr<const ce::MarketStatusAnswer> get_status() override { return answer_; }

private:
    std::shared_ptr<const ce::MarketStatusAnswer> answer_;
};

inline Json market_open() { return Json{{"is_open", true}, {"can_trade", true}, {"can_paper_trade", true}}; }

class BarStreamEngineTest : public ::testing::Test {
protected:
    TempDir dir;
    // Monday 10:00 in Karachi.
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    std::shared_ptr<ce::EngineConfig> config = std::make_shared<ce::EngineConfig>();
    std::shared_ptr<ScriptedFeed> feed = make_feed({"ABC", "HBL", "XYZ"});
    std::shared_ptr<ce::MarketStatus> status = std::make_shared<FixedStatus>(market_open());
    std::optional<ce::TradingMode> mode = std::nullopt;
    // The dashboard's in-process push of the engines made next (none: no push).
    trader_core::execution::telemetry::InProcessPush push = nullptr;

    std::shared_ptr<ScriptedFeed> make_feed(std::vector<std::string> symbols,
                                            std::optional<std::string> url = std::nullopt) {
        feed_ns::BarStreamFeedOptions o;
        o.symbols = std::move(symbols);
        o.websocket_url = url ? *url : "ws://127.0.0.1:9/ws/market";
        o.clock = clock;
        o.getenv = [](const std::string&) -> std::optional<std::string> { return "0"; };
        return std::make_shared<ScriptedFeed>(o);
    }
    std::shared_ptr<ce::TradingEngine> make(std::shared_ptr<trader_core::strategies::base::BaseStrategy> strategy =
                                                nullptr,
                                            std::vector<std::string> symbols = {"ABC", "HBL", "XYZ"}) {
        ce::EngineOptions o;
        o.data_service = feed;
        o.config = config;
        o.bot_id = "b1";
        o.clock = clock;
        o.base_dir = dir.path();
        o.market_status = status;
        o.trading_mode = mode;
        o.durable_account = false;
        o.in_process_push = push;
        return ce::TradingEngine::create(std::move(symbols), std::move(strategy), o);
    }
    // Routes the feed's bar closes to the engine, as the road's run does.
    void route_bar_closes(const std::shared_ptr<ce::TradingEngine>& engine) {
        feed->on_bar_close([weak = std::weak_ptr(engine)](const data::tick_binner::AggregatedBar& bar) {
            if (auto e = weak.lock()) e->_on_websocket_bar_close(bar);
        });
    }
    // A tick at 05:`minute`:05 UTC on the given day of March 2025.
    void push_tick(const std::string& symbol, double price, int minute, int day = 3) {
        data::tick_binner::RawTick t;
        t.symbol = symbol;
        t.price = price;
        t.volume = 100;
        t.timestamp = DateTime::utc(2025, 3, day, 5, minute, 5);
        feed->_push_tick(t);
    }
    // The records of the trading logger's system stream.
    std::vector<Json> system_events() const {
        std::vector<Json> out;
        const std::filesystem::path file = dir / "logs/streams/b1/system.jsonl";
        if (!std::filesystem::exists(file)) return out;
        std::istringstream lines(TempDir::read(file));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(core::json::parse(line));
        return out;
    }
    static ce::SignalSnapshot signal(const std::string& symbol, const std::string& side, double price,
                                     std::int64_t qty, const DateTime& generated_at) {
        return ce::SignalSnapshot{symbol, side, side, side, generated_at, price, price, qty};
    }
};

}  // namespace norvik::testing::bar_stream
