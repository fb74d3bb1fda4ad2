// The backend's fill prices set through slots (as the market loop does at
// every step): the same prices as by name, applied all or none.
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/backend.hpp"

namespace norvik::sim {
namespace {

using core::json::Json;

// The fixture calls Backend::handle directly, so orders and state take the path of HTTP requests
// with no server running. Commission is zero, which keeps cash and position values exact sums of
// price times quantity.
class BackendPricesTest : public ::testing::Test {
protected:
    Json request(const char* method, const std::string& target, const Json& body = nullptr) {
        RecordedRequest request{.method = method};
        split_target(target, request);
        request.headers = {{"X-Ardent-Token", "token-1"}};
        if (!body.is_null()) request.body = core::json::dump_compact(body);
        const Reply reply = backend.handle(request);
        // A failed status is reported with its body but doesn't stop the test; the body is still
        // parsed below.
        EXPECT_LT(reply.status, 300) << reply.body;
        return core::json::parse(reply.body);
    }
    void buy(const char* symbol, int qty) {
        request("POST", "/orders", Json{{"symbol", symbol}, {"side", "BUY"}, {"quantity", qty}, {"bot_id", "bot-1"}});
    }
    // The bot's positions' market values, by symbol.
    std::map<std::string, double> values() {
        std::map<std::string, double> out;
        // The parsed state needs a name: looping over request(...)["positions"] directly would
        // leave the loop reading a destroyed temporary.
        const Json state = request("GET", "/bots/bot-1/state");
        for (const Json& row : state["positions"]) {
            out[row["symbol"].get<std::string>()] = row["market_value"].get<double>();
        }
        return out;
    }

    // Declared before backend because members are initialised in order and backend's options read
    // it.
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(core::DateTime::utc(2025, 10, 20, 5, 15, 0));
    Backend backend{
        BackendOptions{.token = "token-1", .initial_cash = 100'000.0, .commission_rate = 0.0, .clock = clock}};
};

TEST_F(BackendPricesTest, SlotsSetTheSamePricesAsNamesAllOrNone) {
    backend.set_market_open(true);
    const Backend::PriceSlot ogdc = backend.set_price("OGDC", 100.0);
    const Backend::PriceSlot hbl = backend.set_price("HBL", 50.0);
    ASSERT_TRUE(ogdc && hbl);
    // A default slot names no symbol and converts to false, so callers can test a slot before use.
    EXPECT_FALSE(Backend::PriceSlot{});
    buy("OGDC", 10);
    buy("HBL", 4);

    // Ten OGDC at 101.5 are worth 1,015 and four HBL at 49.25 are worth 197.
    backend.set_prices({{ogdc, 101.5}, {hbl, 49.25}});
    EXPECT_EQ(values(), (std::map<std::string, double>{{"HBL", 197.0}, {"OGDC", 1'015.0}}));
    buy("OGDC", 2);  // fills at the slot's price
    // The buys cost 10 × 100, 4 × 50 and then 2 × 101.5, which is 203.
    EXPECT_DOUBLE_EQ(backend.cash(), 100'000.0 - 1'000.0 - 200.0 - 203.0);

    // In each call the valid OGDC price comes first and the bad one second, so a backend that
    // wrote while checking would leave OGDC at 102.
    const double bad[] = {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()};
    for (const double price : bad) {
        EXPECT_THROW(backend.set_prices({{ogdc, 102.0}, {hbl, price}}), ValueError) << price;
    }
    EXPECT_THROW(backend.set_prices({{ogdc, 102.0}, {Backend::PriceSlot{}, 1.0}}), ValueError);
    // Twelve OGDC at the old 101.5 make 1,218; a half-applied batch would show 1,224.
    EXPECT_EQ(values(), (std::map<std::string, double>{{"HBL", 197.0}, {"OGDC", 1'218.0}}));

    backend.set_price("OGDC", 103.0);  // by name: the same entry as the slot
    // The batch names HBL alone, and OGDC keeps the 103 set by name: 12 × 103 is 1,236.
    backend.set_prices({{hbl, 48.0}});
    EXPECT_EQ(values(), (std::map<std::string, double>{{"HBL", 192.0}, {"OGDC", 1'236.0}}));
}

}  // namespace
}  // namespace norvik::sim
