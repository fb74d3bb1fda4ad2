// End to end: the PSX Terminal gateway against the simulator's Terminal API
// while fault rules answer 429, 503 or stall. The gateway retries with its
// documented waits (taken on a stepping clock, so no real time passes) and
// then returns the simulator's real answer, or gives up after its attempts.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/ttl_cache.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

namespace norvik::sim {
namespace {

using namespace std::chrono_literals;
using core::DateTime;
using data::terminal_gateway::GatewayOptions;
using data::terminal_gateway::HistoricalOptions;
using data::terminal_gateway::TerminalGateway;
using ::testing::ElementsAre;

const DateTime kMondayOpen = DateTime::utc(2025, 10, 20, 4, 30);

class GatewayFaults : public ::testing::Test {
protected:
    GatewayFaults() {
        MarketOptions market{.symbols = {"OGDC", "HBL"}, .seed = 3, .start = kMondayOpen};
        SimServerOptions options;
        options.market = market;
        options.terminal.history_days = 3;
        server = std::make_unique<SimServer>(options);
        server->step_market(120);
    }

    // A gateway on its own cache; `timeout` bounds each wait for data.
    std::unique_ptr<TerminalGateway> gateway(core::Duration timeout = 5s) {
        return std::make_unique<TerminalGateway>(GatewayOptions{
            .base_url = server->url() + "/psx",
            .timeout = timeout,
            .cache = std::make_shared<data::ttl_cache::TtlCache>((dir.path() / ("cache" + std::to_string(++caches) + ".db")).string(), clock),
            .clock = clock});
    }

    int answered(const std::string& route) {
        int n = 0;
        for (const auto& r : server->requests()) n += r.path == route ? 1 : 0;
        return n;
    }

    testing::TempDir dir;
    int caches = 0;
    std::shared_ptr<testing::SteppingClock> clock = std::make_shared<testing::SteppingClock>(kMondayOpen + 2h);
    std::unique_ptr<SimServer> server;
};

TEST_F(GatewayFaults, RetriesThroughRateLimitsAndOutagesThenReturnsTheRealAnswer) {
    auto g = gateway();
    const auto limit = server->add_rule("http /psx/klines/* status=429 count=2");
    const auto outage = server->add_rule("http /psx/symbols status=503 count=3");

    const auto daily = g->get_historical("OGDC", HistoricalOptions{.interval = "1d", .use_cache = false});
    EXPECT_EQ(daily["data"].size(), 4u);  // three history days and today
    EXPECT_EQ(daily["data"].back()["Close"].get<double>(), server->market()->day("OGDC").last);
    EXPECT_THAT(clock->sleep_seconds(), ElementsAre(3.0, 6.0));
    EXPECT_EQ(server->rules().hits(limit), 2);
    EXPECT_EQ(answered("/psx/klines/OGDC/1d"), 3);

    clock->clear_sleeps();
    EXPECT_EQ(g->get_symbols(), core::json::Json::array({"OGDC", "HBL"}));
    // No spacing wait (the retries took longer than 0.6 s), then 1, 2 and 4 s.
    EXPECT_THAT(clock->sleep_seconds(), ElementsAre(1.0, 2.0, 4.0));
    EXPECT_EQ(server->rules().hits(outage), 3);
    EXPECT_EQ(answered("/psx/symbols"), 4);
}

TEST_F(GatewayFaults, GivesUpAfterItsAttemptsAndRetriesAStalledAnswerOnce) {
    auto g = gateway();
    server->add_rule("http /psx/symbols status=503 count=5");
    try {
        g->make_request("/symbols");
        ADD_FAILURE() << "no error after five 503 answers";
    } catch (const DataProviderError& error) {
        EXPECT_EQ(std::string(error.what()), "Service unavailable (503) for /symbols after 5 retries");
    }
    EXPECT_EQ(answered("/psx/symbols"), 5);

    server->add_rule("http /psx/stats/REG status=429 count=5");
    try {
        g->make_request("/stats/REG");
        ADD_FAILURE() << "no error after five 429 answers";
    } catch (const DataProviderError& error) {
        EXPECT_EQ(std::string(error.what()), "Rate limit exceeded (429) for /stats/REG");
    }

    // Another status is not retried.
    server->add_rule("http /psx/fundamentals/* status=502 count=1");
    EXPECT_THROW(g->make_request("/fundamentals/OGDC"), DataProviderError);
    EXPECT_EQ(answered("/psx/fundamentals/OGDC"), 1);

    // One answer stalls past the transport time-out: retried after 1 s.
    auto quick = gateway(200ms);
    server->add_rule("http /psx/ticks/REG/HBL delay sec=0.7 count=1");
    clock->clear_sleeps();
    const auto tick = quick->make_request("/ticks/REG/HBL");
    EXPECT_EQ(tick["symbol"], "HBL");
    EXPECT_THAT(clock->sleep_seconds(), ElementsAre(1.0));
}

}  // namespace
}  // namespace norvik::sim
