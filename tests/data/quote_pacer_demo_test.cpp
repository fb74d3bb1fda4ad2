// The quote pacer demonstration, run for one second of real time against the
// loopback PSX Terminal fake.

#include "norvik/data/quote_pacer_demo.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "norvik/data/cache/ttl_cache.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_fake.hpp"

namespace norvik::data::quote_pacer_demo {
namespace {

using quote_pacer::PriceUpdate;

TEST(QuotePacerDemo, UpdateLines) {
    const core::DateTime t = core::DateTime::naive(2025, 3, 14, 10, 30, 5);
    EXPECT_EQ(format_update_line(PriceUpdate{"OGDC", 123.456, t, 0.0, -0.25}), "📊 OGDC: Rs. 123.46 (-0.25%)");
    EXPECT_EQ(format_update_line(PriceUpdate{"HBL", 7.0, t}), "📊 HBL: Rs. 7.00 (+0.00%)");
    EXPECT_EQ(format_update_line(PriceUpdate{"HBL", 7.0, t, 0.0, 1.005}), "📊 HBL: Rs. 7.00 (+1.00%)");
    EXPECT_THROW(format_update_line(PriceUpdate{"HBL", std::nullopt, t}), TypeError);
}

TEST(QuotePacerDemo, PollsPrintsUpdatesAndStatistics) {
    norvik::testing::TempDir tmp;
    norvik::testing::TerminalFake fake;
    for (const std::string& symbol : kDemoSymbols) {
        fake.set_fundamentals(symbol, {{"price", 123.456}, {"change", -0.31}, {"changePercent", -0.25}});
        fake.set_klines(symbol, "1d",
                        nlohmann::ordered_json::array({{{"timestamp", 1705312800000}, {"close", 123.456},
                                                        {"volume", 1000}}}));
    }
    std::mutex mutex;
    std::vector<std::string> printed;
    boost::asio::io_context ctx;
    DemoOptions options;
    options.duration = std::chrono::seconds(1);
    options.gateway = {.base_url = fake.base_url(), .timeout = std::chrono::seconds(5),
                       .cache = std::make_shared<cache::ttl_cache::TtlCache>((tmp / "cache.db").string())};
    options.print = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        printed.emplace_back(line);
    };
    norvik::testing::Spawned<> demo(ctx.get_executor(), [&]() { return run_demo(options); });
    ctx.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(demo.done());
    demo.get();

    // Ten symbols at 6.6 s apart: one quote in the second (of the first
    // symbol of the pass; all have the same priority), which the gateway
    // builds from two requests.
    auto paths = fake.paths();
    std::sort(paths.begin(), paths.end());
    ASSERT_EQ(paths.size(), 2u);
    const std::string symbol = paths[0].substr(std::string("/fundamentals/").size());
    EXPECT_NE(std::find(kDemoSymbols.begin(), kDemoSymbols.end(), symbol), kDemoSymbols.end());
    EXPECT_EQ(paths[1], "/klines/" + symbol + "/1d");
    // The one token taken has refilled (0.6 s at 100 a minute) by the end.
    EXPECT_EQ(printed, (std::vector<std::string>{"📊 " + symbol + ": Rs. 123.46 (-0.25%)", "\n📈 Statistics:",
                                              "  total_requests: 1", "  cache_hits: 0", "  cache_misses: 1",
                                              "  rate_limit_hits: 0", "  errors: 0", "  active_tickers: 10",
                                                 "  cached_prices: 1", "  current_interval_ms: 6600.000000000001",
                                                 "  available_tokens: 100.0"}));
}

}  // namespace
}  // namespace norvik::data::quote_pacer_demo
