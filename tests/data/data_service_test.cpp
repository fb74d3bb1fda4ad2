#include "norvik/data/data_service.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"

namespace norvik::data::data_service {
namespace {

// A quote-only service: it offers get_price and get_latest_prices and leaves
// everything else to the base class.
class QuoteOnlyService : public DataService {
public:
    bool offers(DataOp op) const override { return op == DataOp::GetPrice || op == DataOp::GetLatestPrices; }

    PriceQuote get_price(const std::string& symbol) override {
        auto found = prices_.find(symbol);
        if (found == prices_.end()) throw norvik::SymbolNotFoundError(symbol);
        return PriceQuote{{"symbol", symbol}, {"price", found->second}};
    }

    PriceMap get_latest_prices(const std::optional<std::vector<std::string>>& symbols = std::nullopt,
                               bool use_cache = true) override {
        last_use_cache = use_cache;
        PriceMap out;
        if (!symbols) {
            for (const auto& [symbol, price] : prices_) out.set(symbol, price);
            return out;
        }
        for (const auto& symbol : *symbols) {
            auto found = prices_.find(symbol);
            if (found != prices_.end()) out.set(symbol, found->second);
        }
        return out;
    }

    std::string type_name() const override { return "QuoteOnlyService"; }

    std::optional<bool> last_use_cache;

private:
    std::map<std::string, double> prices_{{"HBL", 99.5}, {"OGDC", 101.25}};
};

TEST(DataService, OperationsNotOfferedRaiseAttributeErrorNamingThem) {
    QuoteOnlyService service;
    DataService& any = service;
    struct Case {
        DataOp op;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {DataOp::GetIntraday, [&] { any.get_intraday("OGDC", 2, false); }},
        {DataOp::GetCompanySnapshot, [&] { any.get_company_snapshot("OGDC"); }},
        {DataOp::GetLatestPrice, [&] { any.get_latest_price("OGDC"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(op_name(c.op)));
        EXPECT_FALSE(any.offers(c.op));
        try {
            c.call();
            ADD_FAILURE() << "no error raised";
        } catch (const norvik::AttributeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'QuoteOnlyService' object has no attribute '" + std::string(op_name(c.op)) + "'");
        }
    }
}

TEST(DataService, OfferedOperationsWorkThroughTheInterface) {
    QuoteOnlyService service;
    DataService& any = service;
    EXPECT_TRUE(any.offers(DataOp::GetPrice));
    EXPECT_EQ(any.get_price("OGDC")["price"], 101.25);
    EXPECT_THROW(any.get_price("XYZ"), norvik::SymbolNotFoundError);

    PriceMap all = any.get_latest_prices();
    EXPECT_EQ(service.last_use_cache, true);
    EXPECT_EQ(all, (PriceMap{{"OGDC", 101.25}, {"HBL", 99.5}}));

    PriceMap some = any.get_latest_prices(std::vector<std::string>{"OGDC", "XYZ", "HBL"}, false);
    EXPECT_EQ(service.last_use_cache, false);
    std::vector<std::string> order;
    for (const auto& [symbol, price] : some) order.push_back(symbol);
    EXPECT_EQ(order, (std::vector<std::string>{"OGDC", "HBL"}));
    EXPECT_EQ(any.type_name(), "QuoteOnlyService");
}

TEST(DataService, OperationNames) {
    const std::vector<std::pair<DataOp, std::string>> cases = {
        {DataOp::GetIntraday, "get_intraday"},
        {DataOp::GetPrice, "get_price"},
        {DataOp::GetCompanySnapshot, "get_company_snapshot"},
        {DataOp::GetLatestPrice, "get_latest_price"},
        {DataOp::GetLatestPrices, "get_latest_prices"},
    };
    for (const auto& [op, name] : cases) EXPECT_EQ(op_name(op), name);
}

TEST(PriceMap, KeepsFirstInsertionOrderAcrossUpdatesAndErasures) {
    PriceMap prices{{"OGDC", 1.0}, {"HBL", 2.0}, {"OGDC", 3.0}};
    prices.set("PSO", 4.0);
    prices.set("HBL", 5.0);
    EXPECT_EQ(prices.entries(),
              (std::vector<PriceMap::value_type>{{"OGDC", 3.0}, {"HBL", 5.0}, {"PSO", 4.0}}));

    EXPECT_TRUE(prices.erase("OGDC"));
    EXPECT_FALSE(prices.erase("OGDC"));
    EXPECT_EQ(prices.get("PSO"), 4.0);  // positions after the erased entry still resolve
    prices.set("PSO", 6.0);
    EXPECT_EQ(prices.entries(), (std::vector<PriceMap::value_type>{{"HBL", 5.0}, {"PSO", 6.0}}));
    EXPECT_FALSE(prices.contains("ogdc"));
    EXPECT_EQ(prices.get("XYZ"), std::nullopt);
}

TEST(PriceMap, EqualityIgnoresOrderButNotPrices) {
    EXPECT_EQ((PriceMap{{"A", 1.0}, {"B", 2.0}}), (PriceMap{{"B", 2.0}, {"A", 1.0}}));
    EXPECT_NE((PriceMap{{"A", 1.0}, {"B", 2.0}}), (PriceMap{{"A", 1.0}, {"B", 2.5}}));
    EXPECT_NE((PriceMap{{"A", 1.0}}), (PriceMap{{"A", 1.0}, {"B", 2.0}}));
    EXPECT_EQ(PriceMap{}, PriceMap{});
}

}  // namespace
}  // namespace norvik::data::data_service
