/*
 * Checks a data service through its base-class interface, then the insertion-ordered price map
 * that such a service returns. A small in-memory service with two fixed prices stands behind the
 * service tests: calls go through a base reference, so they exercise virtual dispatch, the base
 * class's default arguments and its errors for operations the service does not offer. The map
 * tests compare entry order and lookup by symbol separately, because updates, erasures and bulk
 * assignment have to keep the two in agreement.
 */
#include "norvik/data/data_service.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <span>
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
    // Must agree with the overrides below: the first test expects an operation reported here as
    // not offered to raise AttributeError when called.
    bool offers(DataOp op) const override { return op == DataOp::GetPrice || op == DataOp::GetLatestPrices; }

    PriceQuote get_price(const std::string& symbol) override {
        auto found = prices_.find(symbol);
        if (found == prices_.end()) throw norvik::SymbolNotFoundError(symbol);
        return PriceQuote{{"symbol", symbol}, {"price", found->second}};
    }

    PriceMap get_latest_prices(const std::optional<std::vector<std::string>>& symbols = std::nullopt,
                               bool use_cache = true) override {
        // Recorded before the branch, so both the full and the filtered path leave the flag behind
        // for the tests to read.
        last_use_cache = use_cache;
        PriceMap out;
        // No list means every price, whereas an empty list skips this branch and yields an empty
        // map.
        if (!symbols) {
            for (const auto& [symbol, price] : prices_) out.set(symbol, price);
            return out;
        }
        // Output follows the order of the request, and an unknown symbol is skipped rather than
        // thrown as in get_price.
        for (const auto& symbol : *symbols) {
            auto found = prices_.find(symbol);
            if (found != prices_.end()) out.set(symbol, found->second);
        }
        return out;
    }

    // The expected AttributeError text quotes this name, so changing it breaks that comparison.
    std::string type_name() const override { return "QuoteOnlyService"; }

    // Empty until get_latest_prices runs, which tells "never called" apart from a call that passed
    // false.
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
            // Reached when the call returns normally. The failure is non-fatal, so the remaining
            // cases still run.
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
    // The call above passes no arguments, and defaults come from the static type, so this checks
    // the default declared in DataService, not the one in the override.
    EXPECT_EQ(service.last_use_cache, true);
    // The service fills the map as HBL, OGDC; the reversed literal still matches because map
    // equality ignores order.
    EXPECT_EQ(all, (PriceMap{{"OGDC", 101.25}, {"HBL", 99.5}}));

    PriceMap some = any.get_latest_prices(std::vector<std::string>{"OGDC", "XYZ", "HBL"}, false);
    EXPECT_EQ(service.last_use_cache, false);
    std::vector<std::string> order;
    for (const auto& [symbol, price] : some) order.push_back(symbol);
    // XYZ drops out and OGDC stays ahead of HBL, as requested, although the service stores them
    // alphabetically.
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
    // The repeated OGDC updates the first entry, giving OGDC 3.0, HBL 2.0 before the calls below.
    PriceMap prices{{"OGDC", 1.0}, {"HBL", 2.0}, {"OGDC", 3.0}};
    prices.set("PSO", 4.0);
    prices.set("HBL", 5.0);
    EXPECT_EQ(prices.entries(),
              (std::vector<PriceMap::value_type>{{"OGDC", 3.0}, {"HBL", 5.0}, {"PSO", 4.0}}));

    EXPECT_TRUE(prices.erase("OGDC"));
    EXPECT_FALSE(prices.erase("OGDC"));
    EXPECT_EQ(prices.get("PSO"), 4.0);  // positions after the erased entry still resolve
    // After the erasure PSO has moved from index 2 to 1; a stale position would write to the wrong
    // place or append a duplicate.
    prices.set("PSO", 6.0);
    EXPECT_EQ(prices.entries(), (std::vector<PriceMap::value_type>{{"HBL", 5.0}, {"PSO", 6.0}}));
    EXPECT_FALSE(prices.contains("ogdc"));
    EXPECT_EQ(prices.get("XYZ"), std::nullopt);
}

TEST(PriceMap, AssignGivesTheMapThatSetWouldBuild) {
    using Entries = std::vector<PriceMap::value_type>;
    struct Case {
        const char* name;
        PriceMap before;
        Entries entries;
        Entries after;
    };
    const std::vector<Case> cases = {
        {"same symbols in the same order", {{"OGDC", 1.0}, {"HBL", 2.0}}, {{"OGDC", 3.0}, {"HBL", 4.0}},
         {{"OGDC", 3.0}, {"HBL", 4.0}}},
        {"same symbols in another order", {{"OGDC", 1.0}, {"HBL", 2.0}}, {{"HBL", 4.0}, {"OGDC", 3.0}},
         {{"HBL", 4.0}, {"OGDC", 3.0}}},
        {"a symbol fewer", {{"OGDC", 1.0}, {"HBL", 2.0}}, {{"OGDC", 3.0}}, {{"OGDC", 3.0}}},
        {"a symbol more", {{"OGDC", 1.0}}, {{"OGDC", 3.0}, {"PSO", 5.0}}, {{"OGDC", 3.0}, {"PSO", 5.0}}},
        {"one symbol replaced", {{"OGDC", 1.0}, {"HBL", 2.0}}, {{"OGDC", 3.0}, {"HBLX", 4.0}},
         {{"OGDC", 3.0}, {"HBLX", 4.0}}},
        {"a repeated symbol keeps its first place and its last price", {{"OGDC", 1.0}, {"HBL", 2.0}},
         {{"OGDC", 3.0}, {"HBL", 4.0}, {"OGDC", 6.0}}, {{"OGDC", 6.0}, {"HBL", 4.0}}},
        {"nothing", {{"OGDC", 1.0}}, {}, {}},
    };
    for (const Case& c : cases) {
        // Works on a copy, since the old symbols in c.before are needed again after the
        // assignment.
        PriceMap map = c.before;
        map.assign(c.entries);
        EXPECT_EQ(map.entries(), c.after) << c.name;
        for (const auto& [symbol, price] : c.after) EXPECT_EQ(map.get(symbol), price) << c.name << ": " << symbol;
        // Looks up the old symbols too, because correct entries alone would not reveal a leftover
        // index. When HBLX replaces HBL, HBL must no longer be found.
        for (const auto& [symbol, price] : c.before.entries()) {
            const bool kept = std::any_of(c.after.begin(), c.after.end(), [&](const auto& e) { return e.first == symbol; });
            EXPECT_EQ(map.contains(symbol), kept) << c.name << ": " << symbol;
        }
    }

    // The map's own entries, whole and in part.
    PriceMap own{{"OGDC", 1.0}, {"HBL", 2.0}, {"PSO", 3.0}};
    // The source here is the map's own storage, so assign may not clear or overwrite entries
    // before it has read them.
    own.assign(own.entries());
    EXPECT_EQ(own.entries(), (Entries{{"OGDC", 1.0}, {"HBL", 2.0}, {"PSO", 3.0}}));
    // The source starts one element into the storage: HBL and PSO each move down a slot while OGDC
    // disappears.
    own.assign(std::span(own.entries()).subspan(1));
    EXPECT_EQ(own.entries(), (Entries{{"HBL", 2.0}, {"PSO", 3.0}}));
    EXPECT_FALSE(own.contains("OGDC"));
}

TEST(PriceMap, SymbolsThatDifferInLengthOrInOneCharacterAreApart) {
    // Up to three characters a symbol is read as its first, middle and last
    // character, and from 4 and 8 on as two overlapping words: lengths on
    // both sides of each, and every single-character change.
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::vector<std::string> symbols = {"Q", "QQ", "QQQ", "QQQQ", "QQQQQQQQ", "QQQQQQQQQ"};
    for (std::size_t n = 1; n <= letters.size(); ++n) {
        symbols.push_back(letters.substr(0, n));
        for (std::size_t i = 0; i < n; ++i) {
            std::string other = letters.substr(0, n);
            // Lowercase z occurs nowhere in the prefix, so each variant differs from it in exactly
            // one position. For n = 3 the symbols are ABC, zBC, AzC and ABz.
            other[i] = 'z';
            symbols.push_back(other);
        }
    }
    PriceMap prices;
    // The price is the symbol's own index, so a wrong lookup shows which symbol it was confused
    // with.
    for (std::size_t k = 0; k < symbols.size(); ++k) prices.set(symbols[k], static_cast<double>(k));
    // The list holds no duplicates, so a smaller size means two symbols were merged; the lookups
    // below would then be pointless.
    ASSERT_EQ(prices.size(), symbols.size());
    for (std::size_t k = 0; k < symbols.size(); ++k) EXPECT_EQ(prices.get(symbols[k]), static_cast<double>(k)) << symbols[k];
    // Two overlapping four-character words read the same for QQQQQ as for the stored QQQQ, so the
    // length has to tell them apart.
    EXPECT_FALSE(prices.contains("QQQQQ"));
    EXPECT_FALSE(prices.contains(""));
}

TEST(PriceMap, EqualityIgnoresOrderButNotPrices) {
    EXPECT_EQ((PriceMap{{"A", 1.0}, {"B", 2.0}}), (PriceMap{{"B", 2.0}, {"A", 1.0}}));
    EXPECT_NE((PriceMap{{"A", 1.0}, {"B", 2.0}}), (PriceMap{{"A", 1.0}, {"B", 2.5}}));
    // The smaller map agrees on every symbol it holds, so comparing just its entries would wrongly
    // report equality.
    EXPECT_NE((PriceMap{{"A", 1.0}}), (PriceMap{{"A", 1.0}, {"B", 2.0}}));
    EXPECT_EQ(PriceMap{}, PriceMap{});
}

}  // namespace
}  // namespace norvik::data::data_service
