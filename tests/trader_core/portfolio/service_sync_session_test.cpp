/*
 * Runs a fill, a revaluation, a cash change and a summary on a store that was given a sync
 * session, and checks that the session and bot id are merely handed back: the local HTTP server
 * counts no request.
 */
#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "support/http_server.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

TEST(PortfolioStoreSyncSession, IsKeptAndNeverUsedForARequest) {
    norvik::testing::HttpServer backend;
    // Any method and path get an answer, so a stray request would meet no refusal.
    backend.on("*", ".*", norvik::testing::Reply::json(nlohmann::ordered_json::object()));
    auto session = std::make_shared<client::PortfolioSyncSession>(
        [url = backend.url()] { return std::pair<std::string, std::string>(url, "tok"); });
    auto store = PortfolioService::open(
        {.initial_cash = 1'000.0, .db_url = ":memory:", .api_client = session, .bot_id = "b1"});
    const auto t = core::DateTime::utc(2025, 1, 6, 5, 0);
    store->record_trade({.ts = t, .symbol = "A", .side = "BUY", .quantity = 1, .price = 10.0});
    store->revalue_and_snapshot(t, PriceMap{{"A", 11.0}});
    store->apply_cash_adjustment(5.0);
    store->get_summary();
    EXPECT_EQ(store->api_client(), session);
    EXPECT_EQ(store->bot_id(), "b1");
    EXPECT_EQ(backend.request_count(), 0u);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
