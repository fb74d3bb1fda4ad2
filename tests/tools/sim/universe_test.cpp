// The instruments of a universe file and the market that streams them.
#include "norvik_sim/universe.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/market.hpp"
#include "support/error_assert.hpp"

namespace norvik::sim {
namespace {

using core::json::Json;

TEST(SimUniverse, RefusesMalformedEntriesByNumberAndSymbol) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Entries are numbered from 1 in the messages. The symbol follows in capitals once it is
    // known, and "ogdc" and "OGDC" clash because case is ignored. A refused value is shown as
    // JSON, so the text "12" keeps its quotes and can be told from a number.
    const Case cases[] = {
        {R"({"symbol":"A"})", "the universe must be a non-empty JSON list of instruments"},
        {"[]", "the universe must be a non-empty JSON list of instruments"},
        {R"([1])", "universe entry 1 is not a JSON object"},
        {R"([{"seed_price":5}])", "universe entry 1 has no symbol"},
        {R"([{"symbol":" ","seed_price":5}])", "universe entry 1 has no symbol"},
        {R"([{"symbol":"ogdc","seed_price":5},{"symbol":"OGDC","seed_price":6}])", "universe entry 2 (OGDC) is given twice"},
        {R"([{"symbol":"ABC"}])", "universe entry 1 (ABC) has no seed_price"},
        {R"([{"symbol":"ABC","seed_price":5,"segment":"IDX"}])", "universe entry 1 (ABC): segment must be REG or BNB"},
        {R"([{"symbol":"ABC","seed_price":5,"name":5}])", "universe entry 1 (ABC): name must be text"},
        {R"([{"symbol":"ABC","seed_price":-1}])", "universe entry 1 (ABC): seed_price must be a number in its range, not -1"},
        {R"([{"symbol":"ABC","seed_price":"12"}])", R"(universe entry 1 (ABC): seed_price must be a number in its range, not "12")"},
        {R"([{"symbol":"ABC","seed_price":5,"print_probability":2}])",
         "universe entry 1 (ABC): print_probability must be a number in its range, not 2"},
    };
    for (const Case& c : cases) EXPECT_ERROR(parse_universe(core::json::parse(c.text)), ValueError, c.message) << c.text;
}

TEST(SimUniverse, TheMarketStreamsTheUniversesRegularNamesOrTheChosenOnes) {
    // No entry gives a segment and most leave out other fields, which shows the defaults: P09XY
    // comes out as BNB and the others as REG, a missing name becomes the symbol, and a missing
    // sector becomes MISCELLANEOUS.
    const std::vector<Instrument> universe = parse_universe(core::json::parse(R"([
        {"symbol": "abc", "seed_price": 50, "print_probability": 1, "sector": "TECHNOLOGY", "name": "Abc Ltd"},
        {"symbol": "P09XY", "seed_price": 99.5, "tick_size": 0.05},
        {"symbol": "DEF", "seed_price": 12.34, "print_probability": 1, "spread_bps": 0}])"));
    ASSERT_EQ(universe.size(), 3u);
    EXPECT_EQ(universe[0].symbol, "ABC");
    EXPECT_EQ(universe[0].segment, "REG");
    EXPECT_EQ(universe[0].name, "Abc Ltd");
    EXPECT_EQ(universe[1].segment, "BNB");
    EXPECT_EQ(universe[1].name, "P09XY");
    EXPECT_EQ(universe[1].tick_size, 0.05);
    EXPECT_EQ(universe[2].sector, "MISCELLANEOUS");

    MarketOptions o;
    o.universe = universe;
    o.speed = 60;
    o.start = core::DateTime::utc(2025, 10, 20, 5, 0);
    Market all(o);
    EXPECT_EQ(all.symbols(), (std::vector<std::string>{"ABC", "DEF"}));  // the regular market
    // ABC and DEF have print_probability 1, so a last price is there to be dereferenced below.
    for (int i = 0; i < 5; ++i) all.step();
    // The walk starts from the seed price and stays inside the ±10 % band.
    EXPECT_NEAR(*all.last_price("ABC"), 50.0, 5.0);
    // Ten percent of 12.34 is 1.234; the further 1.0 is slack on top of the band.
    EXPECT_NEAR(*all.last_price("DEF"), 12.34, 1.234 + 1.0);

    // A chosen list replaces the selection by segment: P09XY is streamed although it is BNB, ABC
    // and DEF are not, and the lower-case spelling still finds its entry.
    o.symbols = {"p09xy", "ZZZ"};
    Market chosen(o);
    EXPECT_EQ(chosen.symbols(), (std::vector<std::string>{"P09XY", "ZZZ"}));
    // The seed price of 99.5 shows that the instrument was taken from the universe and not made up
    // from its name.
    EXPECT_EQ(chosen.instruments()[0].seed_price, 99.5);
    EXPECT_EQ(chosen.instruments()[1].sector, "MISCELLANEOUS");  // not in the universe: a generic one
}

}  // namespace
}  // namespace norvik::sim
