/*
 * Runs one timed polling session and reports on it: updates reach the print function through a
 * callback on the queue, and the statistics are taken after the pause and before the stop.
 * Exceptions pass through run_demo to whoever awaits it, in which case the later steps, the stop
 * included, do not run.
 */
#include "norvik/data/quote_pacer_demo.hpp"

#include <utility>

#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::quote_pacer_demo {

namespace asio = boost::asio;
using quote_pacer::Json;

namespace {

// The float test comes first because is_number() is also true for floats, and the integer branch
// would cut 1.5 down to 1.
std::string stat_text(const Json& value) {
    if (value.is_number_float()) return core::repr_double(value.get<double>());
    if (value.is_number()) return std::to_string(value.get<std::int64_t>());
    return core::json::dump_compact(value);
}

}  // namespace

std::string format_update_line(const quote_pacer::PriceUpdate& update) {
    if (!update.price) throw TypeError("price of " + update.symbol + " is None");
    if (!update.change_percent) throw TypeError("change_percent of " + update.symbol + " is None");
    std::string percent = core::format_fixed(*update.change_percent, 2);
    // format_fixed supplies a minus but no plus, so 0.5 becomes "+0.50" while "-0.25" stays as it
    // is.
    if (percent.empty() || percent.front() != '-') percent.insert(percent.begin(), '+');
    return "📊 " + update.symbol + ": Rs. " + core::format_fixed(*update.price, 2) + " (" + percent + "%)";
}

asio::awaitable<void> run_demo(DemoOptions options) {
    std::function<void(std::string_view)> print = options.print;
    if (!print) print = [](std::string_view line) { utils::logger::print_line(line); };
    std::shared_ptr<core::Clock> clock = options.clock ? options.clock : core::default_clock();

    // The gateway takes its clock from its own options; options.clock reaches the queue and the
    // pause.
    auto gateway = std::make_shared<terminal_gateway::TerminalGateway>(std::move(options.gateway));
    quote_pacer::PriceFetcherQueue queue(
        quote_pacer::price_source(gateway),
        {.max_rpm = 100, .safety_buffer = 1.1, .batch_size = 1, .cache_ttl = std::chrono::seconds(30),
         .clock = clock});
    queue.register_callback([print](const quote_pacer::PriceUpdate& update) { print(format_update_line(update)); });
    queue.set_tickers(kDemoSymbols, quote_pacer::FetchPriority::HIGH);
    co_await queue.start();
    co_await clock->async_sleep_for(options.duration);
    print("\n📈 Statistics:");
    // Held in a named object because items() merely refers to it.
    const Json stats = queue.get_stats();
    for (const auto& [key, value] : stats.items()) print("  " + key + ": " + stat_text(value));
    co_await queue.stop();
}

}  // namespace norvik::data::quote_pacer_demo
