// TerminalGateway: company snapshot, company data, symbols, market
// statistics, indices, sectors and the live summary.

#include <algorithm>
#include <cctype>

#include "data/terminal_gateway_fixture.hpp"
#include "support/http_server.hpp"

namespace norvik::data::terminal_gateway::test {
namespace {

// Returns the keys in the order in which the record yields them, so that tests can pin the order
// of members and not only their values.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> out;
    for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
    return out;
}

std::string lower(std::string text) {
    // The cast matters because std::tolower is undefined for a negative char, which a non-ASCII
    // byte can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The full set of snapshot members in their fixed order. The metadata test extends a copy of it,
// so a change here affects both.
const std::vector<std::string> kSnapshotKeys = {
    "symbol",     "current",    "change",    "change_pct", "volume",         "value",
    "high",       "low",        "bid_price", "bid_volume", "ask_price",      "ask_volume",
    "market_cap", "shares",     "free_float", "free_float_pct", "business_description", "key_people"};

// Fixture with one symbol, OGDC, that has both a tick and a company profile; other symbols are
// added by the tests that need them.
class CompanyTest : public GatewayTest {
protected:
    void SetUp() override {
        // An override replaces the base version, so without this call the preparation in
        // GatewayTest would not run.
        GatewayTest::SetUp();
        fake.set_tick("REG", "OGDC",
                      {{"symbol", "OGDC"}, {"price", 150.5}, {"change", 1.5}, {"changePercent", 0.0125},
                       {"volume", 1000}, {"value", 150500}, {"high", 152}, {"low", 149}, {"bid", 150.4},
                       {"bidVol", 100}, {"ask", 150.6}, {"askVol", 200}});
        // The four figures come in different shapes on purpose. Market cap and shares have a
        // "numeric" member and are read from it; the bare 7 and the entry with only "raw" text
        // must both end as null, not as a guess from the text.
        fake.set_company("OGDC", {{"financialStats",
                                   {{"marketCap", {{"numeric", 5e11}, {"raw", "500B"}}},
                                    {"shares", {{"numeric", 4300000000}}},
                                    {"freeFloat", 7},
                                    {"freeFloatPercent", {{"raw", "15%"}}}}},
                                  {"businessDescription", "Oil and gas"},
                                  {"keyPeople", Json::array({{{"name", "A"}}})}});
    }
};

// ---------------------------------------------------------------- snapshot

TEST_F(CompanyTest, SnapshotJoinsTheTickWithTheCompanyProfile) {
    Record snapshot = gateway->get_company_snapshot("ogdc");
    // Checks the order of the members by name, apart from the values below.
    EXPECT_EQ(keys_of(snapshot), kSnapshotKeys);
    // The tick gives a fraction and the snapshot a percentage: 0.0125 * 100 = 1.25.
    Json expected = {{"symbol", "OGDC"}, {"current", 150.5}, {"change", 1.5}, {"change_pct", 0.0125 * 100},
                     {"volume", 1000}, {"value", 150500}, {"high", 152}, {"low", 149}, {"bid_price", 150.4},
                     {"bid_volume", 100}, {"ask_price", 150.6}, {"ask_volume", 200}, {"market_cap", 5e11},
                     {"shares", 4300000000}, {"free_float", nullptr}, {"free_float_pct", nullptr},
                     {"business_description", "Oil and gas"}, {"key_people", Json::array({{{"name", "A"}}})}};
    EXPECT_EQ(snapshot, expected);
    EXPECT_EQ(snapshot["change_pct"], 1.25);
    // The tick is read first, then the profile.
    EXPECT_EQ(fake.paths(), (std::vector<std::string>{"/ticks/REG/OGDC", "/companies/OGDC"}));

    EXPECT_EQ(gateway->get_company_snapshot("OGDC"), expected);
    EXPECT_EQ(gateway->get_market_watch("OGDC"), expected);
    // Still two requests after four-letter case changes and the market watch call, so both calls
    // above were answered from the one snapshot entry.
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_TRUE(cache->get("snapshot::ogdc"));
}

// The profile is lacking for three reasons: it is not asked for with P01GIS, it is not found for
// HBL, and the service is down for MCB. In each case the snapshot succeeds with null company
// figures and an empty list of people, and the missing percentage reads as 0.
TEST_F(CompanyTest, SnapshotWithoutAProfileKeepsTheTradingFigures) {
    // This symbol has its tick in the BNB market and not in REG.
    fake.set_tick("BNB", "P01GIS", {{"symbol", "P01GIS"}, {"price", 99.5}});
    fake.set_tick("REG", "HBL", {{"symbol", "HBL"}, {"price", 100}});
    fake.set_tick("REG", "MCB", {{"symbol", "MCB"}, {"price", 200}});
    fake.fail("/companies/MCB", Fault::Unavailable, 5);
    for (const char* symbol : {"P01GIS", "HBL", "MCB"}) {
        SCOPED_TRACE(symbol);
        Record snapshot = gateway->get_company_snapshot(symbol);
        EXPECT_EQ(snapshot["symbol"], symbol);
        EXPECT_EQ(snapshot["change_pct"], 0);
        for (const char* key : {"market_cap", "shares", "free_float", "free_float_pct", "business_description"})
            EXPECT_EQ(snapshot[key], nullptr) << key;
        EXPECT_EQ(snapshot["key_people"], Json::array());
    }
    EXPECT_EQ(fake.count("/companies/P01GIS"), 0u);
    // One request means that a profile not found is not asked for a second time.
    EXPECT_EQ(fake.count("/companies/HBL"), 1u);
}

// An empty tick object is treated as an unknown symbol, although the request itself succeeded. The
// error is not stored, so the second call asks again, and the profile is never requested.
TEST_F(CompanyTest, EmptyTickIsNotFoundAndIsAskedForAgain) {
    fake.set_tick("REG", "XYZ", Json::object());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_company_snapshot("XYZ"); }),
                  "PSX Terminal API call failed: Symbol XYZ not found");
    }
    EXPECT_EQ(fake.count("/ticks/REG/XYZ"), 2u);
    EXPECT_EQ(fake.count("/companies/XYZ"), 0u);
}

// ---------------------------------------------------------------- company data

TEST_F(CompanyTest, FundamentalsAreCachedForTheMetadataLifetime) {
    fake.set_fundamentals("OGDC", {{"eps", 3.2}});
    EXPECT_EQ(gateway->get_company_fundamentals("ogdc"), (Json{{"eps", 3.2}}));
    EXPECT_EQ(gateway->get_company_fundamentals("OGDC"), (Json{{"eps", 3.2}}));
    EXPECT_EQ(fake.count("/fundamentals/OGDC"), 1u);
    // One second short of the lifetime, the entry must still be served.
    clock->advance(std::chrono::seconds(gateway->ttl().metadata - 1));
    gateway->get_company_fundamentals("OGDC");
    EXPECT_EQ(fake.count("/fundamentals/OGDC"), 1u);

    // An empty object is a valid answer and gets cached; the list below is passed through without
    // a check of its shape.
    fake.set_fundamentals("HBL", Json::object());
    EXPECT_EQ(gateway->get_company_fundamentals("HBL"), Json::object());
    EXPECT_EQ(cache->get("fundamentals::hbl")->value, Json::object());
    fake.set_fundamentals("MCB", Json::array({1}));
    EXPECT_EQ(gateway->get_company_fundamentals("MCB"), Json::array({1}));

    fake.clear_requests();
    // For this kind of symbol the empty object comes without a request, and no cache entry is left
    // behind.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(gateway->get_company_fundamentals("P01GIS"), Json::object());
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(cache->get("fundamentals::p01gis"));
}

TEST_F(CompanyTest, InformationIsAskedOnlyForARegularSymbolTrimmedAndUpperCased) {
    // Blank symbols and ones like P01GIS are answered at once with an empty object. The check
    // comes after trimming and ignores case, as " p5 " shows.
    for (const char* symbol : {"", "   ", "P01GIS", " p5 "}) EXPECT_EQ(gateway->get_company_information(symbol), Json::object());
    EXPECT_TRUE(fake.requests().empty());

    Record info = gateway->get_company_information(" ogdc ");
    EXPECT_EQ(info["businessDescription"], "Oil and gas");
    EXPECT_EQ(fake.paths(), std::vector<std::string>{"/companies/OGDC"});
    EXPECT_EQ(cache->get("company_info::ogdc")->value, info);

    // A profile that is not an object is replaced by an empty one, so callers can look up members
    // without checking the kind first.
    fake.set_company("LIST", Json::array({1}));
    EXPECT_EQ(gateway->get_company_information("LIST"), Json::object());
}

// A profile that does not exist is worth remembering; a rate limit, an outage or a lost connection
// may be over at the next call, so caching its empty result would hide a profile that exists.
TEST_F(CompanyTest, MissingProfileIsCachedButAPassingFailureIsNot) {
    std::string closed_url;
    {
        norvik::testing::HttpServer gone;
        // The address outlives its server, which ends with this block. The last row uses it to get
        // a failure of the connection itself, without any HTTP status.
        closed_url = gone.url();
    }
    fake.fail("/companies/MCB", Fault::RateLimited, 5);
    fake.fail("/companies/UBL", Fault::Unavailable, 5);
    struct Case {
        std::string symbol;
        std::string base_url;
        bool cached;
        // Only the beginning of the message is fixed, because the text after a failed connection
        // depends on the system.
        std::string warning_lead;
    };
    const Case cases[] = {
        {"HBL", fake.base_url(), true, "get_company_information failed for HBL: Data not found: /companies/HBL"},
        {"MCB", fake.base_url(), false,
         "get_company_information failed for MCB: Rate limit exceeded (429) for /companies/MCB"},
        {"UBL", fake.base_url(), false,
         "get_company_information failed for UBL: Service unavailable (503) for /companies/UBL after 5 retries"},
        {"ABL", closed_url, false, "get_company_information failed for ABL: Request failed for /companies/ABL: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        // Each row has its own client, as the address differs, but all share the fixture's cache,
        // where the result is checked below.
        TerminalGateway client(GatewayOptions{.base_url = c.base_url, .cache = cache, .clock = clock});
        LogCapture capture;
        // No failure reaches the caller; the log and the cache are the only places where the cases
        // differ.
        EXPECT_EQ(client.get_company_information(c.symbol), Json::object());
        auto warnings = lines_at(capture, spdlog::level::warn);
        ASSERT_FALSE(warnings.empty());
        // Earlier warnings, such as those about retries, may come first, so the last one is
        // compared.
        EXPECT_EQ(warnings.back().rfind(c.warning_lead, 0), 0u) << warnings.back();
        EXPECT_EQ(cache->get("company_info::" + lower(c.symbol)).has_value(), c.cached);
    }
    // Within the lifetime: the missing profile is not asked for again, the
    // throttled one is.
    fake.set_company("MCB", {{"businessDescription", "Bank"}});
    fake.clear_requests();
    EXPECT_EQ(gateway->get_company_information("HBL"), Json::object());
    // Had the rate limit been cached as an empty profile, this new answer would stay out of sight.
    EXPECT_EQ(gateway->get_company_information("MCB")["businessDescription"], "Bank");
    EXPECT_EQ(fake.paths(), std::vector<std::string>{"/companies/MCB"});
}

TEST_F(CompanyTest, BusinessDescriptionAndMetadataComeFromTheSnapshot) {
    EXPECT_EQ(gateway->get_business_description("OGDC"), "Oil and gas");
    fake.set_tick("BNB", "P01GIS", {{"symbol", "P01GIS"}});
    // Without a profile the description is null, not an empty text.
    EXPECT_EQ(gateway->get_business_description("P01GIS"), nullptr);

    // Fundamentals are laid over the snapshot. The volume of 5 replaces the tick's 1000 and keeps
    // its place among the keys, while eps is new and goes to the end.
    fake.set_fundamentals("OGDC", {{"volume", 5}, {"eps", 3.2}});
    Record metadata = gateway->get_metadata("OGDC");
    std::vector<std::string> keys = kSnapshotKeys;
    keys.push_back("eps");
    EXPECT_EQ(keys_of(metadata), keys);
    EXPECT_EQ(metadata["volume"], 5);
    EXPECT_EQ(metadata["current"], 150.5);
    EXPECT_EQ(metadata["eps"], 3.2);

    // When nothing can be read, metadata shrinks to the symbol as the caller wrote it. The
    // description has no such fallback and lets the error through.
    EXPECT_EQ(gateway->get_metadata("xyz"), (Json{{"symbol", "xyz"}}));
    EXPECT_THROW(gateway->get_business_description("xyz"), norvik::DataProviderError);
}

TEST_F(GatewayTest, DividendsPassAListOrTheDataMemberThrough) {
    struct Case {
        const char* symbol;
        Json payload;
        Json expected;
    };
    // A list is taken as it is, and an object gives its "data" member unchecked, so even a null
    // comes through. An object without that member, or any other kind of value, becomes an empty
    // list.
    const Case cases[] = {
        {"A", Json::array({{{"amount", 1}}}), Json::array({{{"amount", 1}}})},
        {"B", {{"data", Json::array({2})}}, Json::array({2})},
        {"C", {{"x", 1}}, Json::array()},
        {"D", "text", Json::array()},
        {"E", Json::object(), Json::array()},
        {"F", {{"data", nullptr}}, nullptr},
    };
    for (const auto& c : cases) {
        fake.set_dividends(c.symbol, c.payload);
        EXPECT_EQ(gateway->get_dividends(c.symbol), c.expected) << c.symbol;
    }
    EXPECT_EQ(cache->get("dividends::a")->value, cases[0].expected);
    // The null result is not stored, which is why the repeated call below makes a second request.
    EXPECT_FALSE(cache->get("dividends::f"));
    gateway->get_dividends("F");
    EXPECT_EQ(fake.count("/dividends/F"), 2u);
}

TEST_F(GatewayTest, SymbolsKeepOnlyTextAndATimeOutIsReportedThroughTheCache) {
    fake.set_symbols(Json::array({"OGDC", 5, nullptr, "PPL"}));
    // Entries that are not text are dropped silently, and the filtered list is what gets cached.
    EXPECT_EQ(gateway->get_symbols(), Json::array({"OGDC", "PPL"}));
    EXPECT_EQ(cache->get("symbols")->value, Json::array({"OGDC", "PPL"}));

    // Without clearing, the list stored above would answer and the new payload would not be read.
    cache->invalidate();
    fake.set_symbols({{"OGDC", 1}});
    EXPECT_EQ(gateway->get_symbols(), Json::array());

    cache->invalidate();
    // The short time limit lets the stalled answer fail after a tenth of a second.
    auto quick = make_gateway(std::chrono::milliseconds(100));
    fake.fail("/symbols", Fault::Stall, 5);
    LogCapture capture;
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { quick->get_symbols(); }),
              "PSX Terminal API call failed: Request timeout for /symbols");
    // The log line carries the bare cause, while the exception adds the lead of the cached path.
    EXPECT_EQ(lines_at(capture, spdlog::level::err),
              std::vector<std::string>{"Error calling fetch_symbols: Request timeout for /symbols"});
}

// ---------------------------------------------------------------- statistics

TEST_F(GatewayTest, MarketStatsAskForTheUpperCasedMarket) {
    // The market goes into the path in upper case and into the cache key in lower case; REG is
    // used when none is named.
    fake.set_stats("REG", {{"gainers", 3}});
    fake.set_stats("BNB", Json::object());
    EXPECT_EQ(gateway->get_market_stats(), (Json{{"gainers", 3}}));
    EXPECT_EQ(gateway->get_market_stats("bnb"), Json::object());
    EXPECT_EQ(fake.paths(), (std::vector<std::string>{"/stats/REG", "/stats/BNB"}));
    EXPECT_TRUE(cache->get("stats::reg"));
    EXPECT_EQ(cache->get("stats::bnb")->value, Json::object());
    // Upper-casing turns this into /stats/SECTORS, a different path from the /stats/sectors that
    // get_sectors reads.
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_market_stats("sectors"); }),
              "PSX Terminal API call failed: Data not found: /stats/SECTORS");
}

// Both calls use the key stats::sectors, one for a list and the other for an object. Each accepts
// only its own kind: the statistics call ignores the stored list, asks and overwrites it, and the
// next sectors call does the same in return. Only the last call finds its own kind, hence two
// sector requests and one for statistics.
TEST_F(GatewayTest, SectorsAndMarketStatsNeverAnswerForEachOtherUnderTheirSharedKey) {
    fake.set_sectors({{"Banks", {{"totalVolume", 1}}}});
    fake.set_stats("SECTORS", {{"x", 1}});
    Json sectors = gateway->get_sectors();
    ASSERT_TRUE(sectors.is_array());
    EXPECT_EQ(gateway->get_market_stats("sectors"), (Json{{"x", 1}}));
    EXPECT_EQ(cache->get("stats::sectors")->value, (Json{{"x", 1}}));
    EXPECT_EQ(gateway->get_sectors(), sectors);
    EXPECT_EQ(gateway->get_sectors(), sectors);
    EXPECT_EQ(fake.count("/stats/sectors"), 2u);
    EXPECT_EQ(fake.count("/stats/SECTORS"), 1u);
}

TEST_F(GatewayTest, SectorRowsComeFromTheRecordMembersOnly) {
    // The member "count" holds a plain number and gives no row. The other two become rows in the
    // order received, with the member's name as "name".
    fake.set_sectors({{"Banks", {{"totalVolume", 1}, {"avgChangePercent", 0.5}, {"symbols", Json::array({"HBL"})}}},
                      {"count", 5},
                      {"Cement", {{"gainers", 2}}}});
    // Figures that are missing are null, but missing symbols are an empty list, so a caller can
    // loop over them without a check.
    Json expected = Json::array({
        {{"name", "Banks"}, {"totalVolume", 1}, {"totalValue", nullptr}, {"totalTrades", nullptr},
         {"gainers", nullptr}, {"losers", nullptr}, {"unchanged", nullptr}, {"avgChange", nullptr},
         {"avgChangePercent", 0.5}, {"symbols", Json::array({"HBL"})}},
        {{"name", "Cement"}, {"totalVolume", nullptr}, {"totalValue", nullptr}, {"totalTrades", nullptr},
         {"gainers", 2}, {"losers", nullptr}, {"unchanged", nullptr}, {"avgChange", nullptr},
         {"avgChangePercent", nullptr}, {"symbols", Json::array()}},
    });
    EXPECT_EQ(gateway->get_sectors(), expected);
}

// Sector failures never reach the caller: an HTTP error is logged as a warning, a wrong shape as
// an error, and an empty object is no failure at all. The empty list is cached in all three cases,
// so a failure hides the sectors until the entry goes.
TEST_F(GatewayTest, SectorFailuresGiveAnEmptyListAndALogLine) {
    struct Case {
        // Runs inside the loop, so that each answer is set up only when its row is reached.
        std::function<void()> arrange;
        spdlog::level::level_enum level;
        std::string line;
    };
    const Case cases[] = {
        {[&] { fake.set_sectors(Json::object()); }, spdlog::level::off, ""},
        {[&] { fake.fail("/stats/sectors", Fault::NotFound); }, spdlog::level::warn,
         "Sectors endpoint error: Data not found: /stats/sectors"},
        {[&] { fake.set_sectors(Json::array({1})); }, spdlog::level::err,
         "Error fetching sectors: Invalid response shape from /stats/sectors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Needed because the row before has left its empty list in the cache.
        cache->invalidate();
        c.arrange();
        LogCapture capture;
        EXPECT_EQ(gateway->get_sectors(), Json::array());
        EXPECT_EQ(cache->get("stats::sectors")->value, Json::array());
        std::vector<std::string> lines;
        // Other loggers and levels may write during the call, so only lines of this gateway at the
        // expected level are collected.
        for (const auto& line : capture.lines())
            if (line.logger == kLogger && line.level == c.level) lines.push_back(line.text);
        if (c.line.empty()) {
            EXPECT_TRUE(lines_at(capture, spdlog::level::warn).empty());
        } else {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.line);
        }
    }
}

// Fixture that registers index ticks; a test picks single ones or all five.
class IndexTest : public GatewayTest {
protected:
    void set_index(const std::string& index, double price, Json change_percent = 0.0123) {
        // High and low are set one above and one below the price, so that a mix-up of the fields
        // shows.
        Json tick = {{"symbol", index}, {"price", price}, {"change", 100}, {"high", price + 1}, {"low", price - 1}};
        // A null argument leaves the member out, which the gateway treats differently from a
        // member that is null.
        if (!change_percent.is_null()) tick["changePercent"] = change_percent;
        fake.set_tick("IDX", index, tick);
    }
    void set_all() {
        set_index("KSE100", 60000);
        set_index("KSE30", 20000);
        set_index("ALLSHR", 40000);
        set_index("KMI30", 90000);
        set_index("KMIALLSHR", 30000);
    }
};

TEST_F(IndexTest, IndicesListEveryIndexThatAnswersInOrder) {
    set_all();
    Json rows = gateway->get_indices();
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR"}));
    // The percentage is written as a product, so that the expected value has the same rounding as
    // the computed one.
    EXPECT_EQ(rows[0], (Json{{"symbol", "KSE100"}, {"name", "KSE100"}, {"value", 60000.0}, {"change", 100},
                             {"change_pct", 0.0123 * 100}, {"high", 60001.0}, {"low", 59999.0}}));
    EXPECT_TRUE(cache->get("indices"));
}

TEST_F(IndexTest, FailingIndicesAreLeftOutWithAWarning) {
    set_all();
    fake.remove("/ticks/IDX/ALLSHR");
    // An explicit null in changePercent makes this index fail, whereas a missing one just reads as
    // 0, as the next tick shows.
    fake.set_tick("IDX", "KMI30", {{"symbol", "KMI30"}, {"changePercent", nullptr}});
    // A tick without a symbol is still listed, with null as its symbol and name.
    fake.set_tick("IDX", "KSE30", {{"price", 1}});
    LogCapture capture;
    Json rows = gateway->get_indices();
    // KSE100, KSE30 and KMIALLSHR remain; the check stops the test before a missing row is
    // indexed.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]["symbol"], nullptr);
    EXPECT_EQ(rows[1]["name"], nullptr);
    EXPECT_EQ(rows[1]["change_pct"], 0);
    EXPECT_EQ(rows[2]["symbol"], "KMIALLSHR");
    auto warnings = lines_at(capture, spdlog::level::warn);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Failed to fetch index ALLSHR: Data not found: /ticks/IDX/ALLSHR"),
              warnings.end());
    // Only the lead is compared, and it must occur exactly once.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.rfind("Failed to fetch index KMI30: ", 0) == 0; }),
              1);

    // The list of three rows is cached and would otherwise be returned again.
    cache->invalidate();
    for (const char* index : {"KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR"}) fake.remove(std::string("/ticks/IDX/") + index);
    LogCapture none;
    EXPECT_EQ(gateway->get_indices(), Json::array());
    // Even when every index fails, the empty list is stored and no error is raised.
    EXPECT_EQ(cache->get("indices")->value, Json::array());
    auto all_warnings = lines_at(none, spdlog::level::warn);
    EXPECT_EQ(std::count_if(all_warnings.begin(), all_warnings.end(),
                            [](const std::string& w) { return w.rfind("Failed to fetch index ", 0) == 0; }),
              5);
}

TEST_F(IndexTest, OverviewIsTheIndexTickWithAPercentageElseTheIndexListRow) {
    fake.set_tick("IDX", "KSE100", {{"symbol", "KSE100"}, {"price", 60000}, {"changePercent", 0.01}});
    // The tick is returned with one member added: change_pct is 0.01 * 100 = 1.0.
    EXPECT_EQ(gateway->get_index_overview("kse100"),
              (Json{{"symbol", "KSE100"}, {"price", 60000}, {"changePercent", 0.01}, {"change_pct", 1.0}}));
    EXPECT_TRUE(cache->get("index::kse100"));
    EXPECT_EQ(fake.paths(), std::vector<std::string>{"/ticks/IDX/KSE100"});

    fake.set_tick("IDX", "KSE30", {{"symbol", "KSE30"}, {"changePercent", 0.01}, {"change_pct", 7}});
    // A change_pct already in the tick is kept and not recomputed as 1.0.
    EXPECT_EQ(gateway->get_index_overview("KSE30")["change_pct"], 7);

    set_all();
    // Five faults are used up by the direct read, so when the index list is then built the same
    // path answers again and KMI30 is found there.
    fake.fail("/ticks/IDX/KMI30", Fault::Unavailable, 5);
    Json row = gateway->get_index_overview("kmi30");
    EXPECT_EQ(row["name"], "KMI30");
    // A row from the list has "value" where a tick has "price", so callers have to cope with both
    // forms.
    EXPECT_EQ(row["value"], 90000.0);

    fake.clear_requests();
    EXPECT_EQ(gateway->get_index_overview("NOTANINDEX"), Json::object());
    // An unknown index is remembered as an empty object.
    EXPECT_EQ(cache->get("index::notanindex")->value, Json::object());
    // The fallback reused the cached index list.
    EXPECT_EQ(fake.paths(), std::vector<std::string>{"/ticks/IDX/NOTANINDEX"});
}

// No index tick is registered and the statistics are empty, yet the summary succeeds. Every key is
// present: figures are null, the percentage is 0 and the mover lists are empty.
TEST_F(IndexTest, LiveSummaryWithNothingToReportHasAllFifteenKeys) {
    fake.set_stats("REG", Json::object());
    Record summary = gateway->get_live_summary();
    Json expected = {{"kse100_value", nullptr}, {"kse100_change", nullptr}, {"kse100_change_pct", 0},
                     {"total_volume", nullptr}, {"total_value", nullptr}, {"total_trades", nullptr},
                     {"gainers", nullptr}, {"losers", nullptr}, {"unchanged", nullptr},
                     {"advancers", nullptr}, {"decliners", nullptr}, {"top_gainers", Json::array()},
                     {"top_losers", Json::array()}, {"top_decliners", Json::array()}, {"top_volume", Json::array()}};
    EXPECT_EQ(summary, expected);
    EXPECT_TRUE(cache->get("live_summary"));
}

TEST_F(IndexTest, LiveSummaryReadsBreadthMoversAndTheIndexValue) {
    // The second gainer has a number as its symbol and is dropped from the list without failing
    // the summary.
    fake.set_stats("REG", {{"totalVolume", 1000}, {"totalValue", 5000}, {"totalTrades", 30}, {"gainers", 4},
                           {"losers", 2}, {"unchanged", 1},
                           {"topGainers", Json::array({{{"symbol", "A"}, {"price", 10}, {"change", 1},
                                                        {"changePercent", 0.05}, {"volume", 100}, {"value", 1000}},
                                                       {{"symbol", 5}, {"price", 1}}})},
                           {"topLosers", Json::array({{{"symbol", "B"}, {"price", 3}}})}});
    struct Case {
        Json overview;  // the KSE100 tick; null: the direct read fails
        Json value;
        Json change_pct;
    };
    // The value is taken from "current", then "price", then "value". A current of 0 is passed
    // over, giving 5 in the second row, but a price of 0 is kept, giving 0 and not 9 in the
    // fourth; only a null price moves on to "value". The percentage is change_pct if present, else
    // changePercent times 100, so 0.02 gives 2.0, else 0.
    const Case cases[] = {
        {{{"current", 7}, {"price", 5}}, 7, 0},
        {{{"current", 0}, {"price", 5}, {"change_pct", 2.5}}, 5, 2.5},
        {{{"price", nullptr}, {"value", 9}, {"changePercent", 0.02}}, 9, 2.0},
        {{{"price", 0}, {"value", 9}}, 0, 0},
        {nullptr, 60000.0, 0.0123 * 100},  // the index list's row carries "value"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overview.dump());
        cache->invalidate();
        if (c.overview.is_null()) {
            set_all();
            // Set after the ticks, so that the direct read fails while the list built afterwards
            // still finds KSE100 with 60000.
            fake.fail("/ticks/IDX/KSE100", Fault::NotFound);
        } else {
            fake.set_tick("IDX", "KSE100", c.overview);
        }
        Record summary = gateway->get_live_summary();
        EXPECT_EQ(summary["kse100_value"], c.value);
        EXPECT_EQ(summary["kse100_change_pct"], c.change_pct);
        EXPECT_EQ(summary["total_trades"], 30);
        // The advancers and decliners repeat the gainers and losers under second names.
        EXPECT_EQ(summary["advancers"], 4);
        EXPECT_EQ(summary["decliners"], 2);
        // The price appears twice, as "current" and "price", and the fraction 0.05 becomes a
        // percentage.
        EXPECT_EQ(summary["top_gainers"],
                  Json::array({{{"symbol", "A"}, {"current", 10}, {"price", 10}, {"change", 1},
                                {"change_percent", 0.05 * 100}, {"volume", 100}, {"value", 1000}}}));
        EXPECT_EQ(summary["top_losers"].size(), 1u);
        EXPECT_EQ(summary["top_decliners"], summary["top_losers"]);
        EXPECT_EQ(summary["top_volume"], Json::array());
    }
}

// Unlike a failing index, failing statistics end the summary with an error, both for a mover list
// of the wrong kind and for a missing endpoint.
TEST_F(GatewayTest, LiveSummaryFailsWhenTheStatisticsFail) {
    fake.set_stats("REG", {{"topGainers", 5}});
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_live_summary(); }),
              "PSX Terminal API call failed: Invalid topGainers list in /stats/REG");
    fake.remove("/stats/REG");
    // The changed message shows that the statistics were requested again after the first failure.
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_live_summary(); }),
              "PSX Terminal API call failed: Data not found: /stats/REG");
    EXPECT_FALSE(cache->get("live_summary"));
}

}  // namespace
}  // namespace norvik::data::terminal_gateway::test
