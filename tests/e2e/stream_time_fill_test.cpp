// End to end: a paper-trading run of the Trader facade (OGDC and HBL) on the
// simulator's backend, whose market stream sends, after an ordinary OGDC
// entry, frames that must move nothing: one OGDC entry stamped six hours
// ahead of the stream, one stamped in the year 5138, a frame of two entries
// (HBL, then OGDC) stamped nine hours ahead, a frame of a symbol nobody
// trades (ZZZ) and OGDC twelve hours ahead, and one OGDC entry without a
// stamp, all at a price of 1.00; then the next bar's first ordinary
// entry. The strategy buys on every bar close: it must be called once, for
// the bar the ordinary entry closes, and fill at its price, never at a price
// of those frames.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader {
namespace {

using namespace std::chrono_literals;
using core::DateTime;
using core::json::Json;
using norvik::testing::ScopedEnv;
using norvik::testing::TempDir;
using norvik::testing::wait_until;

constexpr const char* kToken = "stream-time-token";

class Buyer : public strategy::Strategy {
public:
    std::string class_name() const override { return "Buyer"; }
    void on_data(const SymbolTables& data) override {
        for (const std::string& symbol : data.symbols()) place_order(symbol, "BUY", 10);
        ++calls;
    }
    std::atomic<int> calls{0};
};

// One "market_ticks" frame holding an entry for each symbol.
std::string frame_of(const std::vector<std::string>& symbols, double price, std::optional<DateTime> at) {
    Json ticks = Json::object();
    for (const std::string& symbol : symbols) {
        Json entry{{"last", price}, {"volume", 100}};
        if (at) entry["timestamp_ms"] = at->unix_millis();
        ticks[symbol] = entry;
    }
    return core::json::dump_line(Json{{"type", "market_ticks"}, {"ticks", ticks}});
}

std::string tick_frame(double price, std::optional<DateTime> at) { return frame_of({"OGDC"}, price, at); }

TEST(StreamTimeFills, EntriesFarFromTheStreamsTimeCloseNoBarAndCauseNoFill) {
    ScopedEnv no_key{"NORVIK_API_KEY_ID", nullptr};
    ScopedEnv no_salt{"ARDENT_ACCOUNT_SALT", nullptr};
    TempDir tmp;
    sim::SimServer server{{.backend = {.token = kToken}}};
    config::ScopedSettings settings{
        config::Settings{.backend_url = server.url(), .backend_ws_base_paper = server.ws_url()}};
    utils::logger::LogCapture log;
    std::ostringstream out, err;
    utils::logger::ScopedConsole console{out, err, false};

    const DateTime first = DateTime::utc(2025, 3, 3, 5, 0, 5);
    server.script(sim::Socket::market, {.on_connect = {{tick_frame(100.0, first)}}});

    auto user = std::make_shared<Buyer>();
    Trader trader(user, {"OGDC", "HBL"});
    SimRunOptions options;
    options.api_token = kToken;
    options.base_dir = tmp.path();
    std::exception_ptr failure;
    std::thread runner([&] {
        try {
            trader.run_sim_trading(options);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Once the engine listens for bar closes, the bogus frames. Each stands
    // hours from the others: two frames about as far ahead would be a burst
    // of the backend's, which the feed takes.
    ASSERT_TRUE(wait_until([&] { return log.contains("Waiting for ticks and bar close events"); }));
    for (const std::string& frame : {tick_frame(1.0, first + 6h), tick_frame(1.0, DateTime::utc(5138, 1, 1)),
                                     frame_of({"HBL", "OGDC"}, 1.0, first + 9h),
                                     frame_of({"ZZZ", "OGDC"}, 1.0, first + 12h), tick_frame(1.0, std::nullopt)}) {
        server.send(sim::Socket::market, frame);
    }
    // The frames are handled once the last one is skipped (or, as frames like
    // them once did, when they closed a bar).
    EXPECT_TRUE(wait_until([&] { return log.contains("Skipped bad entry for OGDC: no time stamp") || user->calls > 0; }));
    EXPECT_EQ(user->calls, 0);
    // The next bar's first ordinary entry closes the first bar, and shows the
    // stream did not jump: the entries held since are skipped.
    server.send(sim::Socket::market, tick_frame(101.0, first + 15min));
    const bool filled = wait_until([&] {
        return trader.engine() && trader.engine()->portfolio()->get_position("OGDC").has_value();
    });
    trader.stop();
    runner.join();
    ASSERT_FALSE(failure);
    ASSERT_TRUE(filled) << out.str() << err.str();

    EXPECT_EQ(user->calls, 1);
    const auto position = trader.engine()->portfolio()->get_position("OGDC");
    ASSERT_TRUE(position);
    EXPECT_EQ(position->quantity, 10.0);
    EXPECT_GT(position->avg_cost, 100.0);  // the ordinary entry's price (with its costs), not 1.00
    EXPECT_FALSE(trader.engine()->portfolio()->get_position("HBL").has_value());
    EXPECT_TRUE(log.contains("Skipped bad entry for OGDC: time stamp 2025-03-03 11:00:05+00:00"));
    EXPECT_TRUE(log.contains("Skipped bad entry for OGDC: time stamp 5138-01-01 00:00:00+00:00"));
    EXPECT_TRUE(log.contains("Skipped bad entry for OGDC: time stamp 2025-03-03 14:00:05+00:00"));
    EXPECT_TRUE(log.contains("Skipped bad entry for HBL: time stamp 2025-03-03 14:00:05+00:00"));
    EXPECT_TRUE(log.contains("Skipped bad entry for OGDC: time stamp 2025-03-03 17:00:05+00:00"));
    EXPECT_TRUE(log.contains("Skipped bad entry for ZZZ: time stamp 2025-03-03 17:00:05+00:00"));
    EXPECT_TRUE(log.contains("Skipped bad entry for OGDC: no time stamp"));
    EXPECT_FALSE(log.contains("Market stream silent"));
}

}  // namespace
}  // namespace norvik::trader
