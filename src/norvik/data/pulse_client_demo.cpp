// norvik.data.pulse_client: the console demonstration of the stream client.

#include <utility>

#include "norvik/core/number_text.hpp"
#include "norvik/data/pulse_client.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::pulse_client {

namespace asio = boost::asio;

// Builds the line that run_demo's tick callback prints. core::format_fixed supplies the digits and
// any minus sign, and a plus goes in front otherwise, so 1.5 reads +1.50% and -0.25 reads -0.25%.
std::string format_tick_line(const TickData& tick) {
    std::string percent = core::format_fixed(tick.change_percent, 2);
    if (percent.empty() || percent.front() != '-') percent.insert(percent.begin(), '+');
    return "📊 " + tick.symbol + ": Rs. " + core::format_fixed(tick.price, 2) + " (" + percent +
           "%) [Bid: " + core::format_fixed(tick.bid, 2) + ", Ask: " + core::format_fixed(tick.ask, 2) + "]";
}

std::string format_connection_line(bool connected) {
    return std::string("🔌 ") + (connected ? "Connected" : "Disconnected");
}

asio::awaitable<void> run_demo(DemoOptions options) {
    std::function<void(std::string_view)> print = options.print;
    if (!print) print = [](std::string_view line) { utils::logger::print_line(line); };
    // The clock is chosen before options.client is moved away, so the client and the sleep below
    // share one clock.
    std::shared_ptr<core::Clock> clock = options.client.clock ? options.client.clock : core::default_clock();
    options.client.clock = clock;

    PSXPulseClient client(std::move(options.client));
    // Both callbacks are registered before start(), so they are in place for the first connection
    // and its first ticks. Each holds its own copy of the printer.
    client.register_tick_callback([print](const TickData& tick) { print(format_tick_line(tick)); });
    client.register_connection_callback([print](bool connected) { print(format_connection_line(connected)); });
    // Only options.client was moved from, so the symbols are still intact here.
    auto starting = client.start(options.symbols);
    co_await std::move(starting);
    co_await clock->async_sleep_for(options.duration);
    print("\n📈 Cached Prices:");
    for (const auto& [symbol, price] : client.get_cached_prices()) {
        print("  " + symbol + ": Rs. " + core::format_fixed(price, 2));
    }
    co_await client.stop();
}

}  // namespace norvik::data::pulse_client
