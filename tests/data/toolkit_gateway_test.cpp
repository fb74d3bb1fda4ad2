// ToolkitGateway over a fake toolkit: keys, the cached call, lifetimes, the
// missing toolkit, reference and snapshot reads, the market watch and candles.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolkit_support.hpp"

namespace norvik::data::toolkit_gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Level = utils::logger::Level;

Json parse(const char* text) { return core::json::parse(text); }

// The kind keeps its own case while every part after it is lower-cased, and "::" joins them. An
// absent part still takes its place as "none", so a missing start date can't shift the end date
// into its position.
TEST(ToolkitCacheKey, KindThenLowerCasedPartsWithNoneForAbsent) {
    EXPECT_EQ(build_cache_key("indices"), "indices");
    EXPECT_EQ(build_cache_key("intraday", {"OGDC"}), "intraday::ogdc");
    EXPECT_EQ(build_cache_key("historical_v2", {"OGDC", std::nullopt, std::nullopt, "1d"}),
              "historical_v2::ogdc::none::none::1d");
    // The text "None" and an absent part give the same key, so a caller can't tell the two apart
    // by key.
    EXPECT_EQ(build_cache_key("Kind", {"None", std::nullopt}), "Kind::none::none");
}

// The fake throws on an unscripted function, so each toolkit function these reads use gets a
// minimal answer first. Empty lists and maps are enough, because an empty answer is stored too.
// get_metadata has no script because it answers without the toolkit.
TEST_F(ToolkitGatewayTest, EachReadStoresUnderItsKey) {
    fake->indices = [] { return Result(Json::array()); };
    fake->market_watch = [] { return Result(parse(R"([{"symbol": "OGDC", "current": 1}])")); };
    fake->symbols = [] { return Result(Json::array()); };
    fake->snapshot = [](const std::string&) { return Result(Json::object()); };
    fake->fundamentals = [](const std::string&) { return Result(Json::object()); };
    fake->description = [](const std::string&) { return Result(Json("text")); };
    fake->intraday = [](const std::string&) { return Result(Json::array()); };
    fake->historical = [](const std::string&, const auto&, const auto&) { return Result(Json::array()); };

    struct Case {
        std::function<void()> call;
        const char* key;
    };
    // The keys are all different, so an entry left by an earlier case can't make a later one pass,
    // and the cache needs no clearing between them. The historical keys hold the dates as the
    // caller wrote them, only lower-cased, and the interval falls back to 1d.
    const std::vector<Case> cases = {
        {[&] { gateway->get_indices(); }, "indices"},
        {[&] { gateway->get_symbols(); }, "symbols"},
        {[&] { gateway->get_all_prices(); }, "all_prices"},
        {[&] { gateway->get_live_summary(); }, "live_summary"},
        {[&] { gateway->get_company_snapshot("OGDC"); }, "snapshot::ogdc"},
        {[&] { gateway->get_company_fundamentals("OGDC"); }, "fundamentals::ogdc"},
        {[&] { gateway->get_business_description("OGDC"); }, "bus_desc::ogdc"},
        {[&] { gateway->get_metadata("OGDC"); }, "metadata::ogdc"},
        {[&] { gateway->get_market_watch(); }, "market_watch::all"},
        {[&] { gateway->get_market_watch("OGDC"); }, "market_watch::ogdc"},
        {[&] { gateway->get_intraday("OGDC"); }, "intraday::ogdc"},
        {[&] { gateway->get_historical("OGDC"); }, "historical_v2::ogdc::none::none::1d"},
        {[&] { gateway->get_historical("OGDC", "2024-01-01T00:00:00Z", "2024-03-31", "1h"); },
         "historical_v2::ogdc::2024-01-01t00:00:00z::2024-03-31::1h"},
    };
    for (const auto& c : cases) {
        c.call();
        EXPECT_TRUE(cached(c.key)) << c.key;
    }
}

TEST_F(ToolkitGatewayTest, AFreshEntryServesWithoutACallUntilItExpires) {
    int calls = 0;
    // The call number goes into the answer, so a served copy (current 1) can be told from a new
    // fetch (current 2).
    fake->snapshot = [&](const std::string& symbol) {
        ++calls;
        return Result(Json{{"symbol", symbol}, {"current", calls}});
    };
    const Json first = gateway->get_company_snapshot("OGDC");
    // Another spelling of the symbol shares the entry, fetched with the first spelling.
    EXPECT_EQ(gateway->get_company_snapshot("ogdc"), first);
    EXPECT_EQ(first, parse(R"({"symbol": "OGDC", "current": 1})"));
    EXPECT_THAT(fake->calls(), ElementsAre("get_snapshot(OGDC)"));

    // The entry lives 60 seconds from when it was stored. At 59 it still serves, and that read
    // doesn't extend it: one second later the age equals the lifetime, which already counts as
    // expired. The new fetch then uses the spelling of the call that caused it, here "ogdc".
    clock->advance(59s);
    EXPECT_EQ(gateway->get_company_snapshot("OGDC"), first);
    clock->advance(1s);
    EXPECT_EQ(gateway->get_company_snapshot("ogdc"), parse(R"({"symbol": "ogdc", "current": 2})"));
    EXPECT_EQ(calls, 2);
}

TEST_F(ToolkitGatewayTest, AFailingFetchIsLoggedAndWrappedWithItsCause) {
    fake->historical = [](const std::string&, const auto&, const auto&) -> Result {
        throw norvik::ValueError("boom");
    };
    LogCapture capture;
    // Written out by hand because expect_error compares only the type and message, while this test
    // also has to open the nested exception.
    try {
        gateway->get_historical("OGDC");
        FAIL() << "no error";
    } catch (const norvik::DataProviderError& e) {
        EXPECT_STREQ(e.what(), "Library call failed: boom");
        try {
            // rethrow_if_nested simply returns when nothing is nested, so reaching the next line
            // means the cause was lost.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause attached";
        } catch (const norvik::ValueError& cause) {
            EXPECT_STREQ(cause.what(), "boom");
        } catch (...) {
            ADD_FAILURE() << "the cause is not the toolkit's error";
        }
    }
    // The log line names the inner fetch and carries the cause's bare text, without the "Library
    // call failed" prefix callers see. ElementsAre also requires it to be the only error line, so
    // one failure is logged once.
    EXPECT_THAT(lines_at(capture, kLoggerName, Level::err), ElementsAre("Error calling fetch_hist: boom"));
    // A failure leaves no entry behind, so the next read tries the toolkit again.
    EXPECT_FALSE(cached("historical_v2::ogdc::none::none::1d"));
}

TEST_F(ToolkitGatewayTest, AnExpiredEntryIsNeverServedEvenWhenTheFetchFails) {
    // The stale row goes straight into the cache with a lifetime of 10 seconds, then the clock
    // moves by exactly that much. A fallback to old data would return this row instead of raising
    // the error.
    cache->set("intraday::ogdc", parse(R"([{"ts": "old"}])"), 10);
    clock->advance(10s);
    fake->intraday = [](const std::string&) -> Result { throw norvik::ConnectionError("down"); };
    expect_error<norvik::DataProviderError>([&] { gateway->get_intraday("OGDC"); }, "Library call failed: down");
}

TEST_F(ToolkitGatewayTest, NothingIsReturnedButNotCached) {
    // A default Result stands for no answer at all, unlike an empty list or map, which is stored.
    // Both snapshot reads therefore reach the toolkit, giving a count of 2.
    fake->snapshot = [](const std::string&) { return Result(); };
    fake->historical = [](const std::string&, const auto&, const auto&) { return Result(); };
    EXPECT_TRUE(gateway->get_company_snapshot("OGDC").is_null());
    EXPECT_TRUE(gateway->get_company_snapshot("OGDC").is_null());
    EXPECT_EQ(fake->count("get_snapshot(OGDC)"), 2u);
    EXPECT_FALSE(cached("snapshot::ogdc"));
    // The historical read still returns its symbol and data wrapper around nothing, so callers
    // must expect a null "data" as well as an empty list.
    EXPECT_EQ(gateway->get_historical("OGDC"), parse(R"({"symbol": "OGDC", "data": null})"));
    EXPECT_FALSE(cached("historical_v2::ogdc::none::none::1d"));
}

TEST_F(ToolkitGatewayTest, ConstructionWarnsThatTheDataAreDelayed) {
    // SetUp has already built one gateway before this capture starts, so the single expected line
    // belongs to the construction below.
    LogCapture capture;
    make_gateway();
    EXPECT_THAT(lines_at(capture, kLoggerName, Level::warn), ElementsAre(std::string(kDeprecationMessage)));
}

TEST_F(ToolkitGatewayTest, LifetimeSettingsAreReadOnceAtTheFirstConstruction) {
    {
        // The order matters: the variable has to be set before the reload, and the reload has to
        // come before the construction that reads it. The spaces around 120 are accepted. The
        // inner block ends the override, so the later checks run without it.
        norvik::testing::ScopedEnv env("ARDENT_INTRADAY_TTL", " 120 ");
        reload_module_ttl_settings();
        gateway = make_gateway();
    }
    // Changing the variable afterwards changes nothing.
    norvik::testing::ScopedEnv later("ARDENT_INTRADAY_TTL", "5");
    // No reload comes between setting the variable to 5 and this construction, so the new gateway
    // still gets the 120 read earlier.
    EXPECT_EQ(make_gateway()->ttl().intraday, 120);
    // Lifetimes not named here keep their defaults. The comparison relies on the fixture having
    // cleared all five lifetime variables.
    EXPECT_EQ(gateway->ttl(), (TtlSettings{.intraday = 120}));

    int calls = 0;
    fake->intraday = [&](const std::string&) {
        ++calls;
        return Result(Json::array({Json{{"n", calls}}}));
    };
    gateway->get_intraday("OGDC");
    // With the setting at 120 seconds, the entry serves at 119 and is fetched again at 120, which
    // shows the parsed value really drives the expiry.
    clock->advance(119s);
    gateway->get_intraday("OGDC");
    EXPECT_EQ(calls, 1);
    clock->advance(1s);
    EXPECT_EQ(gateway->get_intraday("OGDC"), (std::vector<Record>{Json{{"n", 2}}}));
}

TEST_F(ToolkitGatewayTest, ABadLifetimeSettingFailsEveryConstruction) {
    // An empty text, a unit, a fraction, a sign without digits and a doubled sign are all refused.
    // The message quotes the value as it was set.
    for (const char* value : {"", "2m", "1.5", "+", "+-5"}) {
        norvik::testing::ScopedEnv env("ARDENT_INTRADAY_TTL", value);
        reload_module_ttl_settings();
        const std::string message = std::string("Invalid ARDENT_INTRADAY_TTL: '") + value + "'";
        // The reload itself doesn't throw; the value is parsed during construction. The second
        // attempt shows that a failed read isn't taken as done: without a reload in between, it
        // fails again with the same message instead of falling back to defaults.
        expect_error<norvik::ValueError>([&] { make_gateway(); }, message);
        expect_error<norvik::ValueError>([&] { make_gateway(); }, message);
    }
    // A negative whole number is a valid setting and is kept as it is, not clamped to zero.
    norvik::testing::ScopedEnv env("ARDENT_MARKET_WATCH_TTL", "-3");
    reload_module_ttl_settings();
    EXPECT_EQ(make_gateway()->ttl().market_watch, -3);
}

TEST_F(ToolkitGatewayTest, ALifetimeOfZeroOrLessReachesTheToolkitEveryTime) {
    // The prices lifetime governs the snapshot read. The clock stands still between the two calls,
    // so only the lifetime of zero can explain the second toolkit call.
    norvik::testing::ScopedEnv env("ARDENT_PRICES_TTL", "0");
    reload_module_ttl_settings();
    gateway = make_gateway();
    fake->snapshot = [](const std::string&) { return Result(Json{{"current", 1}}); };
    gateway->get_company_snapshot("OGDC");
    gateway->get_company_snapshot("OGDC");
    EXPECT_EQ(fake->count("get_snapshot(OGDC)"), 2u);
}

// Replaces the base SetUp instead of extending it: the null toolkit is registered first, then a
// gateway is built from options that hold only the cache, so it finds no toolkit. The messages of
// the two steps are captured separately.
class MissingToolkitTest : public ToolkitGatewayTest {
protected:
    void SetUp() override {
        LogCapture capture;
        toolkit::set_toolkit(nullptr);
        // Copied before the gateway exists, because the local capture is still open during the
        // construction that follows and would pick up those lines as well.
        registration_lines = capture.texts_of(kLoggerName);
        construction_capture.emplace();
        gateway = std::make_unique<ToolkitGateway>(GatewayOptions{.cache = cache});
    }
    // The registration is made through a free function and would outlive the fixture, so it has to
    // be undone for the tests that follow.
    void TearDown() override { toolkit::reset_toolkit(); }

    std::vector<std::string> registration_lines;
    // Optional so that capturing can start after registration and not when the fixture is built.
    // It stays open through the test body, so its error lines have to be checked before any read
    // fails and adds more.
    std::optional<LogCapture> construction_capture;
};

TEST_F(MissingToolkitTest, ReadsFailWithTheirOwnMessageAndCachedEntriesStillServe) {
    EXPECT_THAT(registration_lines, ElementsAre("Could not import norvik_toolkit library. Ensure it is installed."));
    EXPECT_EQ(gateway->toolkit(), nullptr);
    EXPECT_THAT(lines_at(*construction_capture, kLoggerName, Level::err),
                ElementsAre("Norvik library not available. Service will fail."));

    const std::string tail = ". Please ensure norvik_toolkit is installed: " + std::string(kInstallHint);
    LogCapture capture;
    // Intraday is checked apart from the table below so that its log line can be examined too. The
    // missing toolkit takes the same path as a failing call: logged under the inner fetch's name,
    // then wrapped with "Library call failed".
    expect_error<norvik::DataProviderError>(
        [&] { gateway->get_intraday("OGDC"); },
        "Library call failed: norvik_toolkit library is not available. Cannot fetch intraday data" + tail);
    EXPECT_THAT(lines_at(capture, kLoggerName, Level::err),
                ElementsAre(HasSubstr("Error calling fetch_intraday: norvik_toolkit library is not available.")));

    struct Case {
        std::function<void()> call;
        std::string what;
    };
    // The text is what follows "Cannot fetch". Snapshot, fundamentals and description name the
    // symbol, while historical and the market watch reads don't. The index overview reports
    // "indices" because it works from that list.
    const std::vector<Case> cases = {
        {[&] { gateway->get_indices(); }, "indices"},
        {[&] { gateway->get_index_overview("KSE100"); }, "indices"},
        {[&] { gateway->get_symbols(); }, "symbols"},
        {[&] { gateway->get_all_prices(); }, "prices"},
        {[&] { gateway->get_live_summary(); }, "market summary"},
        {[&] { gateway->get_company_snapshot("OGDC"); }, "snapshot for OGDC"},
        {[&] { gateway->get_company_fundamentals("OGDC"); }, "fundamentals for OGDC"},
        {[&] { gateway->get_business_description("OGDC"); }, "business description for OGDC"},
        {[&] { gateway->get_historical("OGDC"); }, "historical data"},
        {[&] { gateway->get_market_watch(); }, "market watch"},
        {[&] { gateway->get_market_watch("OGDC"); }, "market watch"},
        {[&] { gateway->get_market_watch_bulk({"OGDC"}); }, "market watch"},
        {[&] { gateway->get_market_watch_quote("OGDC"); }, "market watch"},
    };
    for (const auto& c : cases)
        expect_error<norvik::DataProviderError>(
            c.call, "Library call failed: norvik_toolkit library is not available. Cannot fetch " + c.what + tail);

    // Metadata needs no toolkit, so it is left out of the failing cases. It returns the symbol in
    // the caller's spelling.
    EXPECT_EQ(gateway->get_metadata("ogdc"), parse(R"({"symbol": "ogdc"})"));
    // The same intraday read failed above. Once an entry exists it succeeds, so the cache is
    // consulted before the toolkit's absence is noticed.
    cache->set("intraday::ogdc", parse(R"([{"ts": "2024-01-01T10:00:00+05:00", "close": 1.5}])"), 60);
    EXPECT_EQ(gateway->get_intraday("OGDC"), (std::vector<Record>{parse(R"({"ts": "2024-01-01T10:00:00+05:00", "close": 1.5})")}));
}

// ---------------------------------------------------------------------------
// Reference and snapshot reads

TEST_F(ToolkitGatewayTest, SnapshotShapes) {
    struct Case {
        const char* name;
        Result answer;
        Json expected;
    };
    // A table is reduced to its first row, and one without rows becomes an empty map instead of
    // null, so it is stored like any other answer.
    const std::vector<Case> cases = {
        {"two rows: the first", frame_of({parse(R"({"current": 1.5, "ldcp": 1})"), parse(R"({"current": 2.5, "ldcp": 2})")}),
         parse(R"({"current": 1.5, "ldcp": 1})")},
        {"no rows: an empty map", Frame{}, Json::object()},
        {"a map: unchanged", Json{{"current_price", 3}}, Json{{"current_price", 3}}},
    };
    for (const auto& c : cases) {
        // All cases share the key snapshot::ogdc; without clearing, the first answer would serve
        // the later cases.
        cache->invalidate();
        fake->snapshot = [&](const std::string&) { return c.answer; };
        EXPECT_EQ(gateway->get_company_snapshot("OGDC"), c.expected) << c.name;
        // What is stored is the shaped value, not the toolkit's raw answer, so a cached read needs
        // no further shaping.
        EXPECT_EQ(cached("snapshot::ogdc"), c.expected) << c.name;
    }
}

TEST_F(ToolkitGatewayTest, SymbolShapes) {
    struct Case {
        const char* name;
        Result answer;
        Json expected;
    };
    // Plain texts are turned into maps with a "symbol" field, and maps pass through. A table gives
    // an empty list even when it has a symbol column. No answer also becomes an empty list and is
    // stored, unlike a missing snapshot, which stays null and is fetched again.
    const std::vector<Case> cases = {
        {"texts", parse(R"(["OGDC", "HUBC"])"), parse(R"([{"symbol": "OGDC"}, {"symbol": "HUBC"}])")},
        {"maps", parse(R"([{"symbol": "OGDC", "name": "Oil"}])"), parse(R"([{"symbol": "OGDC", "name": "Oil"}])")},
        {"empty", Json::array(), Json::array()},
        {"a table", frame_of({parse(R"({"symbol": "OGDC"})")}), Json::array()},
        {"nothing", Result(), Json::array()},
    };
    for (const auto& c : cases) {
        cache->invalidate();
        fake->symbols = [&] { return c.answer; };
        EXPECT_EQ(gateway->get_symbols(), c.expected) << c.name;
        EXPECT_EQ(cached("symbols"), c.expected) << c.name;
    }
}

TEST_F(ToolkitGatewayTest, IndicesTakeTheirSymbolFromAnUnnamedIndex) {
    Frame unnamed = frame_of({parse(R"({"NAME": "KSE 100 Index", "current": 70000.5})"),
                              parse(R"({"NAME": "KSE 30", "current": 25000})")});
    // The labels sit in the index and not in a column. As the index has no name, they come out
    // under "symbol", ahead of the row's own fields.
    unnamed.index = core::Column::texts({"KSE100", "KSE30"});
    fake->indices = [&] { return Result(unnamed); };
    EXPECT_EQ(gateway->get_indices(), parse(R"([{"symbol": "KSE100", "NAME": "KSE 100 Index", "current": 70000.5},
                                               {"symbol": "KSE30", "NAME": "KSE 30", "current": 25000.0}])"));

    // The same table with a named index: the labels now come out under that name and no "symbol"
    // field is added. The cache has to be cleared first, since both halves read the key "indices".
    Frame named = unnamed;
    named.index_name = "Index";
    cache->invalidate();
    fake->indices = [&] { return Result(named); };
    const Json rows = gateway->get_indices();
    EXPECT_EQ(rows[0].begin().key(), "Index");
    EXPECT_FALSE(rows[0].contains("symbol"));
}

TEST_F(ToolkitGatewayTest, MarketWideReadsWrapTheBareCachedList) {
    fake->market_watch = [] { return Result(frame_of({parse(R"({"symbol": "OGDC", "current": 1.5})")})); };
    const Json rows = parse(R"([{"symbol": "OGDC", "current": 1.5}])");
    EXPECT_EQ(gateway->get_all_prices(), Json({{"symbols", rows}}));
    EXPECT_EQ(gateway->get_live_summary(), Json({{"summary", rows}}));
    // This repeat is served from the cache and still comes back wrapped, so the wrapper is added
    // after the cached list is read. Prices and summary keep separate entries although they use
    // the same toolkit function, hence two toolkit calls for three reads.
    EXPECT_EQ(gateway->get_live_summary(), Json({{"summary", rows}}));
    EXPECT_EQ(cached("all_prices"), rows);
    EXPECT_EQ(cached("live_summary"), rows);
    EXPECT_EQ(fake->count("get_market_watch()"), 2u);
}

TEST_F(ToolkitGatewayTest, FundamentalsOfATableOrSeriesAreItsLabelMap) {
    fake->fundamentals = [](const std::string&) { return Result(frame_of({parse(R"({"eps": 12.5, "pe": 4})")})); };
    // A table becomes column, then row label, then value, with the labels as text: the only row of
    // eps is found under "0". A series has no rows to tell apart and gives a flat map.
    EXPECT_EQ(gateway->get_company_fundamentals("OGDC"), parse(R"({"eps": {"0": 12.5}, "pe": {"0": 4}})"));
    fake->fundamentals = [](const std::string&) { return Result(Series{{{"eps", 12.5}, {"pe", 4}}}); };
    // Another symbol is used because OGDC's entry is still fresh and would hide the new script.
    EXPECT_EQ(gateway->get_company_fundamentals("HBL"), parse(R"({"eps": 12.5, "pe": 4})"));
    fake->description = [](const std::string&) { return Result(Json("Oil and gas")); };
    EXPECT_EQ(gateway->get_business_description("OGDC"), "Oil and gas");
}

TEST_F(ToolkitGatewayTest, IndexOverviewMatchesAliasesNamesAndContainment) {
    struct Case {
        const char* query;
        const char* rows;
        Json expected;
    };
    // The first row that matches wins, even if an exact one follows: KSE100PR contains KSE100, so
    // the earlier KSE100 row is returned. Case, spaces and hyphens in the query don't matter, and
    // " kse 30 " is answered by the KMI30 row. A query can also be found inside a row's name, as
    // with "bkti". No match, or an answer that isn't a list, gives an empty map.
    const std::vector<Case> cases = {
        {"kse-100", R"([{"symbol": "KSE30"}, {"symbol": "KSE100"}])", parse(R"({"symbol": "KSE100"})")},
        {" kse 30 ", R"([{"symbol": "KMI30"}, {"symbol": "KSE30"}])", parse(R"({"symbol": "KMI30"})")},
        {"KSE100PR", R"([{"symbol": "KSE100"}, {"symbol": "KSE100PR"}])", parse(R"({"symbol": "KSE100"})")},
        {"bkti", R"([{"symbol": "X", "Name": "Banks BKTI"}])", parse(R"({"symbol": "X", "Name": "Banks BKTI"})")},
        {"BKTI", R"([{"symbol": "KSE100", "NAME": "KSE 100"}])", Json::object()},
        // Empty operands take part in no containment.
        {"   ", R"([{"symbol": "KSE100", "NAME": "KSE 100"}])", Json::object()},
        {"KSE100", R"([{"NAME": "All shares"}, {"symbol": "", "NAME": "Other"}, {"symbol": "KSE100"}])",
         parse(R"({"symbol": "KSE100"})")},
        {"KSE100", R"({"symbol": "KSE100"})", Json::object()},
    };
    for (const auto& c : cases) {
        // Every case reads the same "indices" entry, so it has to go before the next list can be
        // seen.
        cache->invalidate();
        const Json rows = parse(c.rows);
        fake->indices = [&] { return Result(rows); };
        EXPECT_EQ(gateway->get_index_overview(c.query), c.expected) << "'" << c.query << "' in " << c.rows;
    }
}

// ---------------------------------------------------------------------------
// Market watch (answered by the toolkit)

TEST_F(ToolkitGatewayTest, MarketWatchStoresTheWholeListAndFiltersAfterTheCache) {
    std::vector<Json> rows;
    // The symbols S0 to S299 are distinct, so after the two changes below only rows 7 and 9 can
    // match ogdc. They differ in case to show that the filter ignores it.
    for (int i = 0; i < 300; ++i) rows.push_back(Json{{"symbol", "S" + std::to_string(i)}, {"current", i}});
    rows[7]["symbol"] = "ogdc";
    rows[9]["symbol"] = "OGDC";
    fake->market_watch = [&] { return Result(frame_of(rows)); };

    const Json all = gateway->get_market_watch();
    ASSERT_EQ(all.size(), 300u);
    EXPECT_EQ(cached("market_watch::all"), all);
    // An empty symbol means the whole market and shares the "all" entry, so the call count stays
    // at 1.
    EXPECT_EQ(gateway->get_market_watch(""), all);
    EXPECT_EQ(fake->count("get_market_watch()"), 1u);

    const Json ogdc = gateway->get_market_watch("ogdc");
    EXPECT_EQ(ogdc, Json::array({rows[7], rows[9]}));
    EXPECT_EQ(gateway->get_market_watch("OGDC"), ogdc);
    // The entry under a symbol's key holds all 300 rows, not the two that matched, because
    // filtering comes after the cache. The first read for this symbol still costs its own toolkit
    // call, which brings the count to 2.
    EXPECT_EQ(cached("market_watch::ogdc")->size(), 300u);
    EXPECT_EQ(fake->count("get_market_watch()"), 2u);

    LogCapture capture;
    // An unknown symbol is an ordinary outcome: an empty list or an empty quote, with nothing
    // logged.
    EXPECT_EQ(gateway->get_market_watch("MISSING"), Json::array());
    EXPECT_FALSE(gateway->get_market_watch_quote("MISSING"));
    EXPECT_TRUE(capture.texts_of(kLoggerName).empty());
    // A quote is the first matching row, so row 7 is returned and row 9 is ignored.
    EXPECT_EQ(gateway->get_market_watch_quote("OGDC"), rows[7]);
}

TEST_F(ToolkitGatewayTest, BulkMarketWatchKeysRowsByUpperCasedSymbol) {
    const Json rows = parse(R"([{"symbol": "OGDC", "current": 1}, {"symbol": "HUBC", "current": 2},
                                {"symbol": "PPL", "current": 3}, {"symbol": "ogdc", "current": 4}])");
    fake->market_watch = [&] { return Result(rows); };
    // Where two rows share a symbol apart from case, the later one wins: current 4 replaces
    // current 1, and the row keeps its own spelling under the upper-cased key. Repeated requests
    // collapse into one, and PPL is left out because nobody asked for it.
    EXPECT_EQ(gateway->get_market_watch_bulk({"ogdc", "OGDC", "hubc"}),
              parse(R"({"OGDC": {"symbol": "ogdc", "current": 4}, "HUBC": {"symbol": "HUBC", "current": 2}})"));
    cache->invalidate();
    // An empty request still reads the market watch. With the cache cleared, that makes the second
    // toolkit call.
    EXPECT_EQ(gateway->get_market_watch_bulk({}), Json::object());
    EXPECT_EQ(fake->count("get_market_watch()"), 2u);
}

// ---------------------------------------------------------------------------
// Candles

TEST_F(ToolkitGatewayTest, IntradayRowsLeadWithTheIndexAndServeFromTheCache) {
    Frame candles = frame_of({parse(R"({"close": 101.5, "volume": 10})"), parse(R"({"close": 102.0, "volume": 20})")});
    candles.index = core::Column::datetimes({core::DateTime::utc(2024, 1, 1, 5, 0), core::DateTime::utc(2024, 1, 1, 5, 1)});
    // The index name becomes the first field of each row, and its times are written as ISO text
    // with their offset.
    candles.index_name = "ts";
    fake->intraday = [&](const std::string&) { return Result(candles); };
    const std::vector<Record> rows = gateway->get_intraday("OGDC");
    EXPECT_EQ(rows, (std::vector<Record>{parse(R"({"ts": "2024-01-01T05:00:00+00:00", "close": 101.5, "volume": 10})"),
                                         parse(R"({"ts": "2024-01-01T05:01:00+00:00", "close": 102.0, "volume": 20})")}));
    // The extra arguments change neither the rows nor the key, so this call is served from the
    // entry stored by the first one.
    EXPECT_EQ(gateway->get_intraday("OGDC", 5, false), rows);
    EXPECT_EQ(fake->count("get_intraday(OGDC)"), 1u);

    // An index without a name comes out as "index" here, not as "symbol" as in the index list.
    fake->intraday = [&](const std::string&) { return Result(frame_of({parse(R"({"close": 1})")})); };
    EXPECT_EQ(gateway->get_intraday("HBL"), (std::vector<Record>{parse(R"({"index": 0, "close": 1})")}));
}

TEST_F(ToolkitGatewayTest, HistoricalDatesAreNormalisedButKeyedAsPassed) {
    fake->historical = [](const std::string&, const auto&, const auto&) { return Result(Json::array()); };
    LogCapture capture;
    EXPECT_EQ(gateway->get_historical("OGDC"), parse(R"({"symbol": "OGDC", "data": []})"));
    // This call and the next send the same dates to the toolkit, yet both reach it, because the
    // key is built from the text as passed and not from the shortened date.
    gateway->get_historical("OGDC", "2024-01-01T00:00:00Z", "2024-03-31");
    gateway->get_historical("OGDC", "2024-01-01", "2024-03-31");
    // The date is taken as written, without conversion to UTC, where this moment already falls on
    // 2024-01-16. An empty end date counts as absent.
    gateway->get_historical("OGDC", "2024-01-15T23:30:00-05:00", "", "1h");
    // A date in another form goes through unchanged instead of being refused. The interval appears
    // in the key and the log, but not among the arguments the toolkit receives.
    gateway->get_historical("OGDC", "01/02/2024", std::nullopt, "1h");
    EXPECT_THAT(fake->calls(), ElementsAre("get_historical(OGDC, None, None)",
                                           "get_historical(OGDC, 2024-01-01, 2024-03-31)",
                                           "get_historical(OGDC, 2024-01-01, 2024-03-31)",
                                           "get_historical(OGDC, 2024-01-15, None)",
                                           "get_historical(OGDC, 01/02/2024, None)"));
    EXPECT_THAT(lines_at(capture, kLoggerName, Level::info),
                ElementsAre("[OGDC] Fetching historical data: None to None (interval: 1d)",
                            "[OGDC] Fetching historical data: 2024-01-01 to 2024-03-31 (interval: 1d)",
                            "[OGDC] Fetching historical data: 2024-01-01 to 2024-03-31 (interval: 1d)",
                            "[OGDC] Fetching historical data: 2024-01-15 to None (interval: 1h)",
                            "[OGDC] Fetching historical data: 01/02/2024 to None (interval: 1h)"));
}

TEST_F(ToolkitGatewayTest, HistoricalTablesGetCandleColumnsAndTextDates) {
    // The upper-cased price columns are renamed to lower case and TIME becomes "date", while an
    // unrecognised column such as Extra keeps its name and value.
    Frame candles = frame_of({parse(R"({"OPEN": 1.0, "HIGH": 2.0, "LOW": 0.5, "CLOSE": 1.5, "VOLUME": 100, "Extra": "x"})")});
    candles.table.insert_column(0, "TIME", core::Column::datetimes({core::DateTime::utc(2024, 1, 15)}));
    fake->historical = [&](const std::string&, const auto&, const auto&) { return Result(candles); };
    LogCapture capture;
    const Json expected_row =
        parse(R"({"index": 0, "date": "2024-01-15T00:00:00+00:00", "open": 1.0, "high": 2.0, "low": 0.5,
                  "close": 1.5, "volume": 100, "Extra": "x"})");
    EXPECT_EQ(gateway->get_historical("OGDC"), Json({{"symbol", "OGDC"}, {"data", Json::array({expected_row})}}));
    EXPECT_THAT(lines_at(capture, kLoggerName, Level::info), ElementsAre(HasSubstr("Fetching"), "[OGDC] Loaded 1 records"));

    // A toolkit that offers the preferred function is asked through it.
    fake->historical_data = [&](const std::string&, const auto&, const auto&) {
        // A numeric date becomes plain text, 20240115 to "20240115", with no attempt to read it as
        // a calendar date.
        return Result(frame_of({parse(R"({"date": 20240115, "CLOSE": 1.5})")}));
    };
    EXPECT_EQ(gateway->get_historical("HBL", "2024-01-01")["data"],
              parse(R"([{"index": 0, "date": "20240115", "close": 1.5}])"));
    EXPECT_EQ(fake->calls().back(), "get_historical_data(HBL, 2024-01-01, None, 3, false)");
}

// An empty table is a valid result, unlike no answer at all: it gives a warning and an empty list
// that is stored. The second read, 21599 seconds later, still finds the entry, so the toolkit is
// called only once.
TEST_F(ToolkitGatewayTest, AnEmptyHistoricalTableIsCachedAsAnEmptyList) {
    fake->historical = [](const std::string&, const auto&, const auto&) { return Result(Frame{}); };
    LogCapture capture;
    EXPECT_EQ(gateway->get_historical("OGDC", "2024-01-01", "2024-03-31")["data"], Json::array());
    EXPECT_THAT(lines_at(capture, kLoggerName, Level::warn),
                ElementsAre("[OGDC] No historical data found for 2024-01-01 to 2024-03-31"));
    clock->advance(21599s);
    EXPECT_EQ(gateway->get_historical("OGDC", "2024-01-01", "2024-03-31")["data"], Json::array());
    EXPECT_EQ(fake->calls().size(), 1u);
}

}  // namespace
}  // namespace norvik::data::toolkit_gateway::test
