/*
 * Adapts a PSXPulseClient to the engine's PriceStream. Most calls pass straight to the client;
 * ticks travel through a shared slot that holds the engine's current callback.
 */
#include "norvik/trader_core/execution/price_stream.hpp"

#include <utility>

#include "norvik/data/pulse_client.hpp"

namespace norvik::trader_core::execution::cycle_engine {

namespace pulse = data::pulse_client;

PulsePriceStream::PulsePriceStream(std::shared_ptr<core::Clock> clock)
    : on_tick_(std::make_shared<std::function<void()>>()) {
    pulse::PulseClientOptions options;
    options.clock = std::move(clock);
    client_ = std::make_shared<pulse::PSXPulseClient>(options);
    // The client appends callbacks: one forwarder, so that replacing the
    // engine's callback never makes a tick run it twice.
    client_->register_tick_callback([slot = on_tick_](const pulse::TickData&) {
        // The slot starts empty and may be set to null, so a tick without a callback is ignored
        // and does not throw bad_function_call.
        if (*slot) (*slot)();
    });
}

PulsePriceStream::~PulsePriceStream() = default;

boost::asio::awaitable<bool> PulsePriceStream::start(std::vector<std::string> symbols) {
    auto starting = client_->start(std::move(symbols));
    co_return co_await std::move(starting);
}

boost::asio::awaitable<void> PulsePriceStream::stop() { return client_->stop(); }

bool PulsePriceStream::is_connected() const { return client_->is_connected(); }

std::set<std::string> PulsePriceStream::subscribed_symbols() const { return client_->subscribed_symbols(); }

void PulsePriceStream::add_symbol(const std::string& symbol) { client_->add_symbol(symbol); }

data::data_service::PriceMap PulsePriceStream::get_cached_prices() const { return client_->get_cached_prices(); }

// Assigns into the shared slot and leaves the registered forwarder alone, so the next tick already
// runs the new callback.
void PulsePriceStream::set_tick_callback(std::function<void()> callback) { *on_tick_ = std::move(callback); }

}  // namespace norvik::trader_core::execution::cycle_engine
