#pragma once
// The price stream that revalues the polling road's open positions between
// cycles. The engine needs little of a stream: start it on a symbol list,
// keep its list growing with the holdings, read its latest prices, hear of
// each tick, stop it. EngineOptions may hand one in (a test's scripted
// stream, a stream shared with a dashboard); else each revaluation task
// builds a PulsePriceStream (a PSXPulseClient on the engine's clock).
//
// Threads: every member is called on the engine's event-loop thread, and the
// tick callback must run there too (the engine revalues inside it without a
// lock).

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/data/data_service.hpp"

namespace norvik::core {
class Clock;
}
namespace norvik::data::pulse_client {
class PSXPulseClient;
}

namespace norvik::trader_core::execution::cycle_engine {

class PriceStream {
public:
    virtual ~PriceStream() = default;

    // Connects and streams `symbols`; true when connected. False (or an
    // error) sends the engine to its REST quotes for the rest of the task. A
    // cancellation passes through.
    virtual boost::asio::awaitable<bool> start(std::vector<std::string> symbols) = 0;
    // Ends the stream; a stream that is not running returns at once. Errors
    // are ignored by the engine.
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual bool is_connected() const = 0;
    // The symbols streamed (upper case).
    virtual std::set<std::string> subscribed_symbols() const = 0;
    virtual void add_symbol(const std::string& symbol) = 0;
    // Symbol -> latest streamed price.
    virtual data::data_service::PriceMap get_cached_prices() const = 0;
    // Replaces the callback run after each streamed tick (null: none).
    virtual void set_tick_callback(std::function<void()> callback) = 0;
};

// The engine's default stream: a PSXPulseClient with every default but the
// clock (its URL from the settings object: the constructor raises the
// client's ValueError when none is set).
class PulsePriceStream final : public PriceStream {
public:
    explicit PulsePriceStream(std::shared_ptr<core::Clock> clock);
    ~PulsePriceStream() override;

    boost::asio::awaitable<bool> start(std::vector<std::string> symbols) override;
    boost::asio::awaitable<void> stop() override;
    bool is_connected() const override;
    std::set<std::string> subscribed_symbols() const override;
    void add_symbol(const std::string& symbol) override;
    data::data_service::PriceMap get_cached_prices() const override;
    void set_tick_callback(std::function<void()> callback) override;

private:
    std::shared_ptr<data::pulse_client::PSXPulseClient> client_;
    // Shared with the client's one registered callback, which may outlive
    // this object inside the client's receive task.
    std::shared_ptr<std::function<void()>> on_tick_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
