/*
 * Checks the contract of an abstract source of quotes and price history. Two stubs that implement
 * one method each show at the type level that half an implementation cannot be built, and a
 * complete one backed by fixed values is then called through a base reference. It records the
 * bounds it was given, which lets the test see what the interface passes when the caller leaves
 * them out.
 */
#include "norvik/data/provider.hpp"

#include <type_traits>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"

namespace norvik::data::provider {
namespace {

using core::DateTime;

struct QuoteOnly : BaseDataProvider {
    QuoteRecord get_quote(const std::string&) override { return {}; }
};

struct HistoryOnly : BaseDataProvider {
    std::vector<BarRecord> get_history(const std::string&, std::optional<DateTime>, std::optional<DateTime>) override {
        return {};
    }
};

// A provider over a fixed table, used only through the interface.
struct TableProvider : BaseDataProvider {
    QuoteRecord get_quote(const std::string& symbol) override {
        if (symbol != "OGDC") throw SymbolNotFoundError("Symbol not found: " + symbol);
        return {{"symbol", symbol}, {"last_price", 101.5}, {"datetime", "2024-01-02T09:30:00+05:00"}};
    }
    std::vector<BarRecord> get_history(const std::string& symbol, std::optional<DateTime> start,
                                       std::optional<DateTime> end) override {
        seen_start = start;
        seen_end = end;
        return {{{"symbol", symbol},
                 {"datetime", "2024-01-02T09:30:00+05:00"},
                 {"open", 1.0},
                 {"high", 2.0},
                 {"low", 0.5},
                 {"close", 1.5},
                 {"volume", 100}}};
    }
    // Both start out holding a time, so finding them empty afterwards proves that the call passed
    // none, not that nothing was written.
    std::optional<DateTime> seen_start = DateTime();
    std::optional<DateTime> seen_end = DateTime();
};

TEST(BaseDataProvider, NeitherTheBaseNorAPartialImplementationCanBeBuilt) {
    EXPECT_TRUE(std::is_abstract_v<BaseDataProvider>);
    EXPECT_TRUE(std::is_abstract_v<QuoteOnly>);
    EXPECT_TRUE(std::is_abstract_v<HistoryOnly>);
    EXPECT_FALSE(std::is_abstract_v<TableProvider>);
}

TEST(BaseDataProvider, AFullImplementationServesThroughTheInterfaceAlone) {
    TableProvider table;
    // Default arguments follow the static type of the call, and TableProvider's override declares
    // none. The history calls with one or two arguments below compile only through the base.
    BaseDataProvider& provider = table;
    EXPECT_EQ(provider.get_quote("OGDC")["last_price"], 101.5);
    EXPECT_THROW(provider.get_quote("NOPE"), SymbolNotFoundError);

    // The symbol alone is a valid call: both bounds are none.
    const auto rows = provider.get_history("OGDC");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["symbol"], "OGDC");
    EXPECT_FALSE(table.seen_start.has_value());
    EXPECT_FALSE(table.seen_end.has_value());

    const DateTime start = DateTime::utc(2024, 1, 1);
    provider.get_history("OGDC", start);
    EXPECT_EQ(table.seen_start, start);
    EXPECT_FALSE(table.seen_end.has_value());
}

}  // namespace
}  // namespace norvik::data::provider
