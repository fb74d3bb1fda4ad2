/*
 * Checks a market data provider that makes up its prices from a random source. A quote adds a
 * random step to the symbol's remembered price and stores the result, so successive quotes form a
 * walk; a history is drawn around that remembered price without changing it. Seeded sources are
 * used to check ranges, and a scripted source to check exact values and the bounds requested.
 */
#include "norvik/data/exchange_provider.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"

namespace norvik::data::exchange_provider {
namespace {

using core::DateTime;
using core::ManualClock;
using utils::uid_mint::SeededRandomSource;

// Hands out the reals and integers a test scripts, in order, and records the
// bounds it was asked for.
class ScriptedRandom : public utils::uid_mint::RandomSource {
public:
    std::deque<double> reals;
    std::deque<std::int64_t> ints;
    std::vector<std::pair<double, double>> real_bounds;
    std::vector<std::pair<std::int64_t, std::int64_t>> int_bounds;

    // Values are returned as scripted, without being checked against the bounds. An exhausted
    // script yields 0.0, which leaves a price unchanged, so tests need to list only the steps they
    // care about.
    double uniform_real(double lo, double hi) override {
        real_bounds.emplace_back(lo, hi);
        const double v = reals.empty() ? 0.0 : reals.front();
        if (!reals.empty()) reals.pop_front();
        return v;
    }
    std::int64_t uniform_int(std::int64_t lo, std::int64_t hi) override {
        int_bounds.emplace_back(lo, hi);
        // With nothing scripted the lower bound is returned, which is within the requested range.
        const std::int64_t v = ints.empty() ? lo : ints.front();
        if (!ints.empty()) ints.pop_front();
        return v;
    }
};

std::shared_ptr<ManualClock> clock_at(const DateTime& t) { return std::make_shared<ManualClock>(t); }

TEST(PSXDataProvider, StartsWithOgdcAndQuotesDriftFromTheLastPrice) {
    PSXDataProvider provider({.random = std::make_shared<SeededRandomSource>(7)});
    EXPECT_EQ(provider.last_prices(), (std::map<std::string, double>{{"OGDC", 95.5}}));
    for (int i = 0; i < 50; ++i) {
        PSXDataProvider fresh({.random = std::make_shared<SeededRandomSource>(i)});
        // OGDC starts at 95.5 and the step lies between -0.5 and 0.5, giving 95.0 to 96.0. A
        // symbol not seen before starts from 100, giving 99.5 to 100.5.
        const double ogdc = fresh.get_quote("OGDC")["last_price"];
        EXPECT_GE(ogdc, 95.0);
        EXPECT_LT(ogdc, 96.0);
        const double other = fresh.get_quote("PPL")["last_price"];
        EXPECT_GE(other, 99.5);
        EXPECT_LT(other, 100.5);
        // Exact equality holds because the quoted price is itself what gets remembered.
        EXPECT_EQ(fresh.last_prices().at("PPL"), other);
    }
}

TEST(PSXDataProvider, QuoteIsTheLastPricePlusTheStepWithAFloorOfOne) {
    auto random = std::make_shared<ScriptedRandom>();
    PSXDataProvider provider({.random = random, .clock = clock_at(DateTime::utc(2024, 1, 2, 9, 30))});
    // last_prices hands out the provider's own map, so a starting price can be planted near the
    // floor.
    provider.last_prices()["X"] = 1.2;

    // From 1.2 these steps give 1.7, 1.2, the floor of 1.0, and then 1.125.
    random->reals = {0.5, -0.5, -0.25, 0.125};
    EXPECT_DOUBLE_EQ(provider.get_quote("X")["last_price"].get<double>(), 1.7);
    EXPECT_DOUBLE_EQ(provider.get_quote("X")["last_price"].get<double>(), 1.2);
    // 1.2 - 0.25 = 0.95: at or below the floor gives exactly 1.0.
    const auto floored = provider.get_quote("X");
    EXPECT_EQ(floored["last_price"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(floored["bid"].get<double>(), 0.9995);
    EXPECT_DOUBLE_EQ(floored["ask"].get<double>(), 1.0005);
    // The floored price is what is remembered: the next quote starts from 1.0 and reaches 1.125,
    // where starting from 0.95 would give 1.075.
    EXPECT_EQ(provider.last_prices().at("X"), 1.0);
    EXPECT_DOUBLE_EQ(provider.get_quote("X")["last_price"].get<double>(), 1.125);
    for (const auto& bounds : random->real_bounds) EXPECT_EQ(bounds, std::make_pair(-0.5, 0.5));
}

TEST(PSXDataProvider, QuoteRecordHasItsKeysInOrderAndTheClocksUtcTime) {
    auto random = std::make_shared<ScriptedRandom>();
    random->reals = {0.25, 0.25};
    // The clock reads 14:30 at +05:00, so the expected 09:30 proves that the timestamp is
    // converted to UTC.
    auto clock = clock_at(DateTime::utc(2024, 1, 2, 9, 30).to_zone(core::TimeZone::fixed(std::chrono::hours(5))));
    PSXDataProvider provider({.random = random, .clock = clock});
    const auto quote = provider.get_quote("OGDC");
    std::vector<std::string> keys;
    for (const auto& [key, value] : quote.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "last_price", "bid", "ask", "timestamp"}));
    EXPECT_EQ(quote["symbol"], "OGDC");
    EXPECT_EQ(quote["last_price"].get<double>(), 95.75);
    EXPECT_EQ(quote["timestamp"], "2024-01-02T09:30:00+00:00");
    clock->advance(std::chrono::microseconds(123));
    EXPECT_EQ(provider.get_quote("OGDC")["timestamp"], "2024-01-02T09:30:00.000123+00:00");
}

TEST(PSXDataProvider, SpreadIsATenthOfAPercentAroundEveryQuote) {
    PSXDataProvider provider({.random = std::make_shared<SeededRandomSource>(42)});
    for (int i = 0; i < 200; ++i) {
        const auto quote = provider.get_quote(i % 2 ? "OGDC" : "HUBC");
        const double last = quote["last_price"], bid = quote["bid"], ask = quote["ask"];
        EXPECT_LT(bid, last);
        EXPECT_LT(last, ask);
        // Bid and ask lie half of the spread to either side, so a last price of 100 gives 99.95
        // and 100.05. The tolerance absorbs floating-point rounding.
        EXPECT_NEAR(ask - bid, last * 0.001, 1e-12);
    }
}

TEST(PSXDataProvider, SymbolsAreMatchedExactly) {
    auto random = std::make_shared<ScriptedRandom>();
    random->reals = {0.0, 0.0};
    PSXDataProvider provider({.random = random});
    EXPECT_EQ(provider.get_quote("OGDC")["last_price"].get<double>(), 95.5);
    EXPECT_EQ(provider.get_quote("ogdc")["last_price"].get<double>(), 100.0);
    // The lower-case spelling gets an entry of its own, starting from 100, and does not touch the
    // one for OGDC.
    EXPECT_EQ(provider.last_prices().size(), 2u);
}

TEST(PSXDataProvider, HistoryHasAHundredRowsAroundTheLastPriceDatedTodayInUtc) {
    // 21:00 at -05:00 is already the next day in UTC.
    auto clock = clock_at(DateTime::utc(2024, 1, 3, 2, 0).to_zone(core::TimeZone::fixed(std::chrono::hours(-5))));
    PSXDataProvider provider({.random = std::make_shared<SeededRandomSource>(3), .clock = clock});
    const auto rows = provider.get_history("OGDC");
    ASSERT_EQ(rows.size(), 100u);
    for (const auto& row : rows) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : row.items()) keys.push_back(key);
        ASSERT_EQ(keys, (std::vector<std::string>{"date", "open", "high", "low", "close", "volume"}));
        const double open = row["open"];
        // The limits are 2 percent either side of 95.5: 95.5 * 0.98 = 93.59 and 95.5 * 1.02 =
        // 97.41.
        EXPECT_GE(open, 93.59);
        EXPECT_LE(open, 97.41);
        EXPECT_EQ(row["close"].get<double>(), open);
        EXPECT_EQ(row["high"].get<double>(), open * 1.01);
        EXPECT_EQ(row["low"].get<double>(), open * 0.99);
        ASSERT_TRUE(row["volume"].is_number_integer());
        EXPECT_GE(row["volume"].get<std::int64_t>(), 100000);
        EXPECT_LE(row["volume"].get<std::int64_t>(), 1000000);
        EXPECT_EQ(row["date"], "2024-01-03");
    }
}

TEST(PSXDataProvider, HistoryDrawsFromTheStatedRangesAndIgnoresItsBounds) {
    auto random = std::make_shared<ScriptedRandom>();
    PSXDataProvider provider({.random = random});
    // The range spans one month, yet a hundred rows come back. With an empty script the real draw
    // is 0.0 and the open is exactly 100.
    const auto rows = provider.get_history("NEW", DateTime::utc(2020, 1, 1), DateTime::utc(2020, 2, 1));
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows[0]["open"].get<double>(), 100.0);
    // One real and one integer are drawn per row, for the price and the volume.
    ASSERT_EQ(random->real_bounds.size(), 100u);
    ASSERT_EQ(random->int_bounds.size(), 100u);
    EXPECT_EQ(random->real_bounds[0], std::make_pair(-0.02, 0.02));
    EXPECT_EQ(random->int_bounds[0], (std::make_pair<std::int64_t, std::int64_t>(100000, 1000000)));
    // Asking for the history of an unknown symbol does not add it to the remembered prices.
    EXPECT_FALSE(provider.last_prices().contains("NEW"));
}

TEST(PSXDataProvider, AQuoteMovesLaterHistoriesButAHistoryNeverMovesQuotes) {
    auto random = std::make_shared<ScriptedRandom>();
    PSXDataProvider provider({.random = random});
    random->reals = {0.5};
    provider.get_quote("OGDC");  // 96.0
    // One zero for each row the history draws, so its opens equal the remembered price of 96.0 and
    // the script is used up before the next quote.
    random->reals.assign(100, 0.0);
    EXPECT_EQ(provider.get_history("OGDC")[0]["open"].get<double>(), 96.0);
    EXPECT_EQ(provider.last_prices().at("OGDC"), 96.0);
    random->reals = {0.0};
    EXPECT_EQ(provider.get_quote("OGDC")["last_price"].get<double>(), 96.0);
}

TEST(PSXDataProvider, GetBarsIsAlwaysNone) {
    // Default options are enough to build a provider, and the result stays empty whatever symbol,
    // interval or count is passed here.
    PSXDataProvider provider;
    EXPECT_FALSE(provider.get_bars("OGDC").has_value());
    EXPECT_FALSE(provider.get_bars("PPL", "1d", 5).has_value());
}

}  // namespace
}  // namespace norvik::data::exchange_provider
