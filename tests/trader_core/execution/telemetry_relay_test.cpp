#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/trader_core/execution/telemetry.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/http_server.hpp"

namespace norvik::trader_core::execution::telemetry {
namespace {

using core::DateTime;
using norvik::testing::HttpServer;
using norvik::testing::Reply;

const char* const kToken = "tok-SECRET-123";

class RelayTest : public ::testing::Test {
protected:
    std::shared_ptr<client::TelemetryClient> make_client() {
        return std::make_shared<client::TelemetryClient>(
            client::TelemetryClientOptions{.bot_id = "b1", .api_token = kToken, .backend_url = server.url(),
                                           .timeout = std::chrono::seconds(1), .clock = clock});
    }

    HttpServer server;
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(DateTime::utc(2025, 1, 6, 4, 0));
};

TEST_F(RelayTest, ForwardsReportsAndIntradayPointsAsJson) {
    server.on("POST", "/telemetry/cycle-reports", Reply::json(nlohmann::ordered_json::object()));
    server.on("POST", "/telemetry/intraday", Reply::json(nlohmann::ordered_json::object()));
    BackendRelayTelemetry relay(make_client(), clock);
    CycleReport report{.bot_id = "b1", .timestamp = DateTime::utc(2025, 1, 6, 4, 30), .status = "ok", .equity = 5.0};
    relay.publish(report);
    relay.publish_intraday("OGDC", {{"2025-01-06T09:30:00", 10.0, 100.0}});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json cycle = core::json::parse(requests[0].body);
    EXPECT_EQ(cycle["bot_id"], "b1");
    EXPECT_EQ(cycle["report"], report.to_json());
    const Json intraday = core::json::parse(requests[1].body);
    EXPECT_EQ(intraday["symbol"], "OGDC");
    EXPECT_EQ(intraday["points"], Json::array({IntradayPoint{"2025-01-06T09:30:00", 10.0, 100.0}.to_json()}));
    relay.close();
    relay.publish(report);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(RelayTest, SwallowsBackendFailuresWithAtMostOneWarningAMinute) {
    server.on("POST", "/telemetry/cycle-reports", Reply::text("down", 500));
    server.on("POST", "/telemetry/intraday", Reply::text("<html>", 200, "text/html"));
    utils::logger::LogCapture capture;
    BackendRelayTelemetry relay(make_client(), clock);
    const CycleReport report{.bot_id = "b1", .timestamp = DateTime::utc(2025, 1, 6, 4, 30)};
    EXPECT_NO_THROW(relay.publish(report));
    EXPECT_NO_THROW(relay.publish_intraday("OGDC", {}));
    clock->advance(std::chrono::seconds(59));
    EXPECT_NO_THROW(relay.publish(report));
    EXPECT_EQ(capture.texts_of("norvik.trader_core.execution.telemetry").size(), 1u);
    clock->advance(std::chrono::seconds(1));
    EXPECT_NO_THROW(relay.publish(report));
    // A backend that refuses connections.
    BackendRelayTelemetry unreachable(
        std::make_shared<client::TelemetryClient>(client::TelemetryClientOptions{
            .bot_id = "b1", .api_token = kToken, .backend_url = "http://127.0.0.1:1", .clock = clock}),
        clock);
    EXPECT_NO_THROW(unreachable.publish(report));
    const auto warnings = capture.texts_of("norvik.trader_core.execution.telemetry");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("cycle report failed"), std::string::npos);
    EXPECT_FALSE(capture.contains(kToken));
    EXPECT_THROW(BackendRelayTelemetry(nullptr), ValueError);
}

}  // namespace
}  // namespace norvik::trader_core::execution::telemetry
