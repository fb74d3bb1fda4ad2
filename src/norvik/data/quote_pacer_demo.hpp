#pragma once
// norvik.data.quote_pacer_demo: the console demonstration of the quote pacer
// (the program norvik-quote-pacer-demo). It polls ten PSX symbols through a
// TerminalGateway for a while, prints every price update, then the queue's
// statistics, and stops. Kept apart from norvik.data.quote_pacer so that the
// pacer itself depends on no gateway.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/data/quote_pacer.hpp"
#include "norvik/data/terminal_gateway.hpp"

namespace norvik::data::quote_pacer_demo {

// The symbols polled, all with priority HIGH. Never destroyed, as every
// process-wide object of the library's.
inline const std::vector<std::string>& kDemoSymbols =
    *new std::vector<std::string>{"OGDC", "HBL", "UBL", "MCB", "PPL", "LUCK", "FFC", "EFERT", "PSO", "HUBC"};

// "📊 OGDC: Rs. 123.46 (-0.25%)": the price with two decimals, the change
// percentage with two decimals and always a sign. TypeError when either is
// none.
std::string format_update_line(const quote_pacer::PriceUpdate& update);

struct DemoOptions {
    // How long to poll, on the clock.
    core::Duration duration = std::chrono::seconds(60);
    // The gateway's options (all defaults in the program: the base URL from
    // PSX_TERMINAL_BASE_URL or PSX_TERMINAL_BASE, else the public API).
    terminal_gateway::GatewayOptions gateway{};
    // Time source of the queue and of the pause. Null: core::default_clock().
    std::shared_ptr<core::Clock> clock{};
    // Where each printed line goes; null: standard output.
    std::function<void(std::string_view)> print{};
};

// Builds the gateway and a queue over it (max_rpm 100, safety_buffer 1.1,
// batch_size 1, cache TTL 30 s), registers a callback printing
// format_update_line for every update, sets kDemoSymbols with priority HIGH,
// starts the queue, pauses `duration`, prints "\n📈 Statistics:" and one line
// "  <key>: <value>" per statistic (integers as digits, reals in shortest
// round-trip form), then stops the queue. Catches nothing: a failure of any
// of these steps ends the run (failed fetches are the queue's to count).
boost::asio::awaitable<void> run_demo(DemoOptions options = {});

}  // namespace norvik::data::quote_pacer_demo
