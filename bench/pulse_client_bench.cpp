// The stream client's hot path: ticks per second parsed from "market_ticks"
// messages of 50 ticks each, stored in the tick cache and dispatched to one
// callback, on one core. Also the price-map messages, and the same ticks read
// through the project's JSON reader (the road every other message takes) for
// comparison. Run by hand; the target is 1 million ticks per second.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/data/pulse_client.hpp"

namespace {

namespace asio = boost::asio;
namespace pc = norvik::data::pulse_client;

constexpr int kTicksPerMessage = 50;
constexpr int kMessages = 64;  // distinct messages, cycled

std::string symbol_of(int i) { return "SYM" + std::to_string(i); }

// One "market_ticks" message as the backend sends it. `reader_road` repeats
// the "type" member, which sends the message through the project reader.
std::string ticks_message(int seed, bool reader_road) {
    std::string m = reader_road ? R"({"type": "x", "type": "market_ticks", "ticks": {)"
                                : R"({"type": "market_ticks", "ticks": {)";
    for (int i = 0; i < kTicksPerMessage; ++i) {
        const double price = 100.0 + (seed * 7 + i) % 500 / 4.0;
        if (i) m += ", ";
        m += "\"" + symbol_of(i) + "\": {\"symbol\": \"" + symbol_of(i) + "\", \"last\": " + std::to_string(price) +
             ", \"bid\": " + std::to_string(price - 0.05) + ", \"ask\": " + std::to_string(price + 0.05) +
             ", \"change\": 1.25, \"change_percent\": 0.84, \"volume\": " + std::to_string(100000 + seed * 13 + i) +
             ", \"trades\": 412, \"high\": " + std::to_string(price + 1) + ", \"low\": " + std::to_string(price - 1) +
             ", \"market_state\": \"OPEN\", \"timestamp_ms\": 1714645200" + std::to_string(100 + i) + "}";
    }
    return m + "}}";
}

std::string prices_message(int seed) {
    std::string prices;
    std::string bids;
    std::string asks;
    for (int i = 0; i < kTicksPerMessage; ++i) {
        const double price = 100.0 + (seed * 7 + i) % 500 / 4.0;
        const std::string key = "\"" + symbol_of(i) + "\": ";
        if (i) {
            prices += ", ";
            bids += ", ";
            asks += ", ";
        }
        prices += key + std::to_string(price);
        bids += key + std::to_string(price - 0.05);
        asks += key + std::to_string(price + 0.05);
    }
    return R"({"type": "market_prices", "prices": {)" + prices + R"(}, "bid": {)" + bids + R"(}, "ask": {)" + asks +
           "}}";
}

void run_messages(benchmark::State& state, const std::vector<std::string>& messages) {
    pc::PSXPulseClient client(pc::PulseClientOptions{.ws_url = "ws://127.0.0.1:9/ws/market"});
    std::int64_t delivered = 0;
    double checksum = 0.0;
    client.register_tick_callback([&](const pc::TickData& tick) {
        ++delivered;
        checksum += tick.price;
    });
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            std::size_t next = 0;
            for (auto _ : state) {
                auto handling = client.handle_message(messages[next]);
                co_await std::move(handling);
                next = (next + 1) % messages.size();
            }
        },
        asio::detached);
    ctx.run();
    benchmark::DoNotOptimize(checksum);
    if (delivered != static_cast<std::int64_t>(state.iterations()) * kTicksPerMessage) {
        state.SkipWithError("not every tick was delivered");
    }
    state.SetItemsProcessed(delivered);
}

void BM_MarketTicks(benchmark::State& state) {
    std::vector<std::string> messages;
    for (int i = 0; i < kMessages; ++i) messages.push_back(ticks_message(i, false));
    run_messages(state, messages);
}
BENCHMARK(BM_MarketTicks);

void BM_MarketPrices(benchmark::State& state) {
    std::vector<std::string> messages;
    for (int i = 0; i < kMessages; ++i) messages.push_back(prices_message(i));
    run_messages(state, messages);
}
BENCHMARK(BM_MarketPrices);

void BM_MarketTicksThroughTheProjectReader(benchmark::State& state) {
    std::vector<std::string> messages;
    for (int i = 0; i < kMessages; ++i) messages.push_back(ticks_message(i, true));
    run_messages(state, messages);
}
BENCHMARK(BM_MarketTicksThroughTheProjectReader);

}  // namespace
