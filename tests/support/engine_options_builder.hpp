#pragma once
// Engine settings for tests, in one place: EngineOptionsBuilder gives the
// options of a whole engine (TradingEngine::create), or the engine's shared
// records and order desk over the same settings without an engine, so that a
// test of one road step or of the desk runs over a state record, a real
// portfolio store and fakes. Header-only: only the test programs that
// include it link the engine.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "norvik/core/ascii.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/event.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_state.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/portfolio/service.hpp"

namespace norvik::testing {

// A data service that offers nothing: every price must come from the order
// or from the engine's last-seen prices.
class NoDataService : public data::data_service::DataService {
public:
    bool offers(data::data_service::DataOp) const override { return false; }
    std::string type_name() const override { return "NoDataService"; }
};

// The engine's shared records and its desk, built without an engine.
struct EngineRecords {
    trader_core::execution::cycle_engine::EngineState state;
    trader_core::execution::cycle_engine::EngineServices services;
    trader_core::execution::cycle_engine::OrderDesk desk{state, services};
};

class EngineOptionsBuilder {
public:
    using EngineConfig = trader_core::execution::cycle_engine::EngineConfig;
    using EngineOptions = trader_core::execution::cycle_engine::EngineOptions;

    // Every path of the engine (account, store, logs) under `base_dir`.
    explicit EngineOptionsBuilder(std::filesystem::path base_dir) : base_dir_(std::move(base_dir)) {}

    EngineOptionsBuilder& symbols(std::vector<std::string> symbols) {
        symbols_ = std::move(symbols);
        return *this;
    }
    EngineOptionsBuilder& bot_id(std::string id) {
        bot_id_ = std::move(id);
        return *this;
    }
    // Edits the config the options carry (defaults otherwise).
    EngineOptionsBuilder& config(const std::function<void(EngineConfig&)>& edit) {
        edit(*config_);
        return *this;
    }
    EngineOptionsBuilder& clock(std::shared_ptr<core::Clock> clock) {
        clock_ = std::move(clock);
        return *this;
    }
    EngineOptionsBuilder& data_service(std::shared_ptr<data::data_service::DataService> service) {
        data_service_ = std::move(service);
        return *this;
    }
    EngineOptionsBuilder& portfolio(std::shared_ptr<trader_core::portfolio::service::PortfolioService> portfolio) {
        portfolio_ = std::move(portfolio);
        return *this;
    }

    const std::vector<std::string>& symbols() const { return symbols_; }

    // The options of a whole engine: no durable account saves, no trading
    // logger, nothing that reaches a network.
    EngineOptions options() const {
        EngineOptions o;
        o.data_service = data_service_;
        o.config = config_;
        o.bot_id = bot_id_;
        o.clock = clock_;
        o.base_dir = base_dir_;
        o.portfolio = portfolio_;
        o.durable_account = false;
        o.trading_logger = false;
        return o;
    }

    // The records over the same settings: the symbols, config, clock and
    // data service; the handed portfolio, else a new SQLite store under
    // base_dir with the config's initial cash (1,000,000 without one).
    // No reporter is subscribed to the bus; the test subscribes its own.
    std::unique_ptr<EngineRecords> records() const {
        namespace ps = trader_core::portfolio::service;
        auto out = std::make_unique<EngineRecords>();
        auto& state = out->state;
        for (const std::string& s : symbols_) state.symbols.push_back(core::ascii_upper(s));
        state.config = config_;
        state.bot_id = bot_id_;
        state.strategy_name = "None";
        state.clock = clock_;
        state.base_dir = base_dir_;
        state.stop_event = std::make_shared<core::Event>(clock_);
        auto& services = out->services;
        services.data = data_service_;
        services.portfolio = portfolio_;
        if (!services.portfolio) {
            std::filesystem::create_directories(base_dir_);
            ps::PortfolioServiceOptions store;
            store.initial_cash = config_->initial_cash.value_or(1'000'000.0);
            store.allow_short = config_->allow_short;
            store.db_url = "sqlite:///" + (base_dir_ / (bot_id_ + ".db")).string();
            store.clock = clock_;
            services.portfolio = ps::PortfolioService::open(store);
        }
        return out;
    }

private:
    std::filesystem::path base_dir_;
    std::vector<std::string> symbols_ = {"ABC"};
    std::string bot_id_ = "test";
    std::shared_ptr<EngineConfig> config_ = std::make_shared<EngineConfig>();
    std::shared_ptr<core::Clock> clock_ = std::make_shared<core::ManualClock>(core::DateTime::from_unix_micros(0));
    std::shared_ptr<data::data_service::DataService> data_service_ = std::make_shared<NoDataService>();
    std::shared_ptr<trader_core::portfolio::service::PortfolioService> portfolio_;
};

}  // namespace norvik::testing
