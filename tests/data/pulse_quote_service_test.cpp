// PulseQuoteService against the loopback WebSocket server, a fake REST
// fallback for the stream client and a fake toolkit for the market watch.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/number_text.hpp"
#include "norvik/data/pulse_quote_service.hpp"
#include "pulse_client_support.hpp"
#include "support/spawn.hpp"
#include "toolkit_support.hpp"

namespace norvik::data::pulse_quote_service::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;
using data_service::PriceMap;
using pulse_client::test::FakeGateway;
using pulse_client::test::ScopedTz;
using toolkit_gateway::test::expect_error;
using toolkit_gateway::test::lines_at;
using toolkit_gateway::test::Result;
using utils::logger::LogCapture;
using Level = utils::logger::Level;
using Json = core::json::Json;

Json parse(const char* text) { return core::json::parse(text); }

class QuoteServiceTest : public toolkit_gateway::test::ToolkitGatewayTest {
protected:
    ScopedTz tz{"PKT-5"};
    // No request of the market-watch synthesis leaves the machine.
    norvik::testing::ScopedEnv base{"PSX_TERMINAL_BASE_URL", "http://127.0.0.1:9"};
    norvik::testing::WsTestServer server;
    // Gateways made by the factory share this one script, so its call list covers them all.
    std::shared_ptr<FakeGateway::Script> rest = std::make_shared<FakeGateway::Script>();
    std::unique_ptr<PulseQuoteService> service;

    QuoteServiceTest() {
        // By default a REST lookup gives no price, yet FakeGateway still records the call before
        // this throws.
        rest->answer = [](const std::string& symbol) -> data_service::PriceQuote {
            throw norvik::DataProviderError("no quote for " + symbol);
        };
        // The default watch lists only MCB, a symbol the tests here never ask for.
        fake->market_watch = [] { return Result(parse(R"([{"symbol": "MCB", "current": 200}])")); };
    }

    void SetUp() override { service = make_service(); }
    // Ends the service while the server its client talks to is still alive.
    void TearDown() override { service.reset(); }

    // A null toolkit selects the fixture's fake.
    std::unique_ptr<PulseQuoteService> make_service(std::shared_ptr<toolkit::Toolkit> toolkit = nullptr) {
        return std::make_unique<PulseQuoteService>(QuoteServiceOptions{
            .gateway = {.cache = cache, .toolkit = toolkit ? toolkit : fake},
            .client = {.ws_url = server.url("/ws/market"),
                       .gateway_factory = [script = rest]() -> std::unique_ptr<data_service::DataService> {
                           // The lambda holds its own reference to the script rather than to the
                           // fixture.
                           return std::make_unique<FakeGateway>(script);
                       }},
            .clock = clock});
    }

    // Starts the stream for `symbols` and waits until the server holds it.
    void start_streaming(const std::vector<std::string>& symbols) {
        // Counted before the start because the server's count is cumulative: after a stop and
        // restart it is 1 here, and the wait is for 2.
        const std::size_t before = server.connection_count();
        service->ensure_websocket(symbols);
        ASSERT_TRUE(service->is_started());
        ASSERT_TRUE(server.wait_for_connections(before + 1));
        // The server can hold the connection before the client has marked itself connected, so
        // both sides are awaited.
        ASSERT_TRUE(norvik::testing::wait_until([&] { return service->ws_client()->is_connected(); }));
    }

    // Sends one price over the stream and waits until the client cached it.
    void stream_price(const std::string& symbol, double price) {
        // For OGDC and 101.5 the pieces join to {"type": "market_prices", "prices": {"OGDC":
        // 101.5}}.
        server.send_text(R"({"type": "market_prices", "prices": {")" + symbol + R"(": )" + core::repr_double(price) + "}}");
        ASSERT_TRUE(norvik::testing::wait_until(
            [&] { return service->ws_client()->get_cached_prices().get(symbol) == price; }));
    }

    std::size_t rest_calls() {
        // FakeGateway appends to the list under this same mutex, possibly from another thread.
        std::lock_guard lock(rest->mutex);
        return rest->calls.size();
    }
};

TEST_F(QuoteServiceTest, ALowerCaseSymbolIsAnsweredFromTheStreamUnderItsOwnSpelling) {
    LogCapture capture;
    // The two spellings count as 2 in the log line but collapse to one upper-case subscription.
    start_streaming({"ogdc", "OGDC"});
    EXPECT_THAT(lines_at(capture, kLoggerName, Level::info), Contains("✅ WebSocket client started for 2 symbols"));
    EXPECT_EQ(service->subscribed_symbols(), (std::set<std::string>{"OGDC"}));
    stream_price("OGDC", 101.5);

    // The result is keyed by the caller's spelling. HBL is left out, not reported as zero, because
    // its REST lookup throws.
    EXPECT_EQ(service->get_latest_prices(std::vector<std::string>{"ogdc", "HBL"}), (PriceMap{{"ogdc", 101.5}}));
    // HBL was added to the stream's symbols and asked of the client's REST fallback once.
    EXPECT_EQ(service->subscribed_symbols(), (std::set<std::string>{"HBL", "OGDC"}));
    EXPECT_EQ(service->ws_client()->subscribed_symbols(), (std::set<std::string>{"HBL", "OGDC"}));
    EXPECT_EQ(rest_calls(), 1u);
    // Adding HBL reused the open connection.
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(service->get_current_price("ogdc"), 101.5);
}

TEST_F(QuoteServiceTest, ARestFallbackPriceServesLaterSnapshots) {
    rest->answer = [](const std::string& symbol) {
        return data_service::PriceQuote{{"symbol", symbol}, {"price", 55.5}};
    };
    start_streaming({});
    EXPECT_EQ(service->get_current_price("ppl"), 55.5);
    EXPECT_EQ(service->get_latest_prices(std::vector<std::string>{"PPL"}), (PriceMap{{"PPL", 55.5}}));
    // The second read, under the other spelling, was served from the price the first one fetched.
    EXPECT_EQ(rest_calls(), 1u);
}

TEST_F(QuoteServiceTest, WithoutAClientTheMarketWatchQuoteGivesThePrice) {
    struct Case {
        const char* row;
        std::optional<double> expected;
    };
    // Candidate fields are tried until one gives a usable price. Thousands commas and blanks are
    // accepted; zero, NaN, infinities, lists and objects are passed over. In the fifth row
    // current, price and close are all non-finite, so last gives 12. A row for another symbol
    // gives nothing.
    const std::vector<Case> cases = {
        {R"({"symbol": "OGDC", "current": "1,234.50"})", 1234.5},
        {R"({"symbol": "OGDC", "current": 0, "price": 7})", 7.0},
        {R"({"symbol": "OGDC", "current": 0, "CURRENT": " 3.25 "})", 3.25},
        {R"({"symbol": "OGDC", "current": "n/a", "last": 9})", 9.0},
        {R"({"symbol": "OGDC", "current": "nan", "price": "inf", "close": "-Infinity", "last": "+12"})", 12.0},
        {R"({"symbol": "OGDC", "current": [1], "price": {"a": 1}})", std::nullopt},
        {R"({"symbol": "OGDC", "volume": 5})", std::nullopt},
        {R"({"symbol": "HBL", "current": 5})", std::nullopt},
    };
    for (const auto& c : cases) {
        // Otherwise the watch cached by the previous case could answer this one.
        cache->invalidate();
        const Json rows = Json::array({parse(c.row)});
        fake->market_watch = [&] { return Result(rows); };
        LogCapture capture;
        EXPECT_EQ(service->get_current_price("ogdc"), c.expected) << c.row;
        // A missing price is an ordinary result here, not a logged error.
        EXPECT_THAT(capture.texts_of(kLoggerName), IsEmpty()) << c.row;
    }
    // Reading a price must not start the stream by itself.
    EXPECT_FALSE(service->is_started());
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(QuoteServiceTest, AFailingQuoteIsLoggedAndGivesNone) {
    std::unique_ptr<PulseQuoteService> without;
    {
        // Keeps whatever construction logs away from the capture that is checked below.
        LogCapture quiet;
        // The options below name no toolkit, so the global one is emptied while the service is
        // built. It is reset straight after, yet the later read still finds no library.
        toolkit::set_toolkit(nullptr);
        without = std::make_unique<PulseQuoteService>(QuoteServiceOptions{.gateway = {.cache = cache}, .clock = clock});
        toolkit::reset_toolkit();
    }
    LogCapture capture;
    EXPECT_EQ(without->get_current_price("OGDC"), std::nullopt);
    EXPECT_THAT(lines_at(capture, kLoggerName, Level::err),
                ElementsAre(HasSubstr("Failed to get price for OGDC: Library call failed: norvik_toolkit library is "
                                      "not available. Cannot fetch market watch.")));
}

TEST_F(QuoteServiceTest, IntradayRefreshTouchesOnlyTheLastRow) {
    struct Case {
        const char* rows;
        const char* refreshed_last;
    };
    // The refresh reuses the row's own key names and leaves other members alone, such as volume 5.
    // The third case's last row has no close member, so only its date changes and no price is
    // added.
    const std::vector<Case> cases = {
        {R"([{"ts": "a", "close": 1}, {"ts": "b", "close": 2, "volume": 5}])",
         R"({"ts": "2024-01-01T05:00:00+05:00", "close": 102.5, "volume": 5})"},
        {R"([{"time": "a", "Close": 1}, {"time": "b", "Close": 2}])",
         R"({"time": "2024-01-01T05:00:00+05:00", "Close": 102.5})"},
        {R"([{"Date": "a", "close": 1}, {"Date": "b", "open": 2}])", R"({"Date": "2024-01-01T05:00:00+05:00", "open": 2})"},
    };
    for (const auto& c : cases) {
        cache->invalidate();
        const Json rows = parse(c.rows);
        fake->intraday = [&](const std::string&) { return Result(rows); };
        // Without a client there is no live price, so the last row must come back unchanged.
        EXPECT_EQ(service->get_intraday("ogdc", 2, true).back(), rows.back()) << "no client yet";
    }

    start_streaming({"OGDC"});
    stream_price("OGDC", 102.5);
    for (const auto& c : cases) {
        cache->invalidate();
        const Json rows = parse(c.rows);
        fake->intraday = [&](const std::string&) { return Result(rows); };
        const std::vector<Record> out = service->get_intraday("ogdc", 5, false);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], rows[0]) << c.rows;
        // The time is the manual clock's start, 05:00 at +05:00, and 102.5 is the price just
        // streamed for OGDC.
        EXPECT_EQ(out[1], parse(c.refreshed_last)) << c.rows;
    }
}

TEST_F(QuoteServiceTest, StopThenStartMakesANewClientOnANewConnection) {
    start_streaming({"OGDC"});
    // Begins after the start, so that the stop line is the only one expected.
    LogCapture capture;
    service->stop();
    EXPECT_THAT(lines_at(capture, kLoggerName, Level::info), ElementsAre("WebSocket client stopped"));
    EXPECT_FALSE(service->is_started());
    EXPECT_EQ(service->ws_client(), nullptr);
    // 1000 is the WebSocket status code for a normal closure.
    EXPECT_EQ(server.wait_for_client_close(), 1000);
    // Stopping keeps the symbol set. The next start replaces it instead of merging, so only HBL
    // remains below.
    EXPECT_EQ(service->subscribed_symbols(), (std::set<std::string>{"OGDC"}));

    start_streaming({"HBL"});
    EXPECT_EQ(server.connection_count(), 2u);
    EXPECT_NE(service->ws_client(), nullptr);
    EXPECT_EQ(service->subscribed_symbols(), (std::set<std::string>{"HBL"}));
    stream_price("HBL", 150.0);
    EXPECT_EQ(service->get_latest_prices(std::vector<std::string>{"HBL"}), (PriceMap{{"HBL", 150.0}}));
}

TEST_F(QuoteServiceTest, StopWithoutAClientDoesNothing) {
    LogCapture capture;
    service->stop();
    service->stop();
    EXPECT_THAT(capture.texts_of(kLoggerName), IsEmpty());
    EXPECT_FALSE(service->is_started());
}

TEST_F(QuoteServiceTest, AStopBeforeTheClientConnectedLeavesNoStream) {
    // Holds the client in the middle of connecting, so the stop arrives before any stream exists.
    server.stall_handshake();
    LogCapture capture;
    service->ensure_websocket({"OGDC"});
    const auto began = std::chrono::steady_clock::now();
    service->stop();
    // Stopping must not sit out the stalled handshake.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    EXPECT_FALSE(service->is_started());
    EXPECT_EQ(service->ws_client(), nullptr);
    // Nothing of that client runs on: it never reports a started stream.
    EXPECT_FALSE(norvik::testing::wait_until(
        [&] {
            // This wait is meant to run its full 300 ms without success; finding the line would
            // mean that the abandoned client had gone on to start.
            const auto lines = capture.texts_of(pulse_client::kLoggerName);
            return std::find(lines.begin(), lines.end(), "WebSocket client started") != lines.end();
        },
        300ms));
    EXPECT_THAT(lines_at(capture, kLoggerName, Level::info), Contains("WebSocket client stopped"));
}

TEST_F(QuoteServiceTest, DestructionClosesTheStream) {
    start_streaming({"OGDC"});
    // No stop() comes first, so the destructor itself must close the connection normally. The
    // reset in TearDown then finds an empty pointer.
    service.reset();
    EXPECT_EQ(server.wait_for_client_close(), 1000);
}

TEST_F(QuoteServiceTest, OffersTheLatestPricesBesideTheGatewayReads) {
    using data_service::DataOp;
    for (DataOp op : {DataOp::GetIntraday, DataOp::GetCompanySnapshot, DataOp::GetLatestPrices, DataOp::GetLatestPrice})
        EXPECT_TRUE(service->offers(op)) << data_service::op_name(op);
    // The single-price read belongs to the REST fallback gateway, not to this service.
    EXPECT_FALSE(service->offers(DataOp::GetPrice));
    // Asking for latest prices without a symbol list is an error, not a request for every symbol.
    expect_error<norvik::TypeError>([&] { service->get_latest_prices(); }, "'NoneType' object is not iterable");
}

}  // namespace
}  // namespace norvik::data::pulse_quote_service::test
