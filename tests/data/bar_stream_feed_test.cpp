// BarStreamFeed: construction, value rules, queries and historical seeding.
#include "norvik/data/bar_stream_feed.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed_values.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::data::bar_stream_feed {
namespace {

using core::DateTime;
using core::json::parse;
using data_service::DataOp;
using data_service::PriceMap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using utils::logger::LogCapture;

// Logger name that texts_of() filters by, so a test can check the feed's own messages apart from
// those the tick binner logs during the same call.
constexpr const char* kFeedLog = "norvik.data.bar_stream_feed";

// Options that read neither the settings nor the process environment.
BarStreamFeedOptions quiet_options(std::shared_ptr<core::Clock> clock = std::make_shared<core::ManualClock>()) {
    BarStreamFeedOptions o;
    // A non-empty address keeps the constructor from asking resolve_ws_base, so the throwing stub
    // below is never reached unless a test clears this field.
    o.websocket_url = "ws://127.0.0.1:9/ws/market";
    // Throws instead of returning a dummy base, so a feed that turns to the resolver unexpectedly
    // fails the test at once.
    o.resolve_ws_base = [](bool) -> std::string { throw RuntimeError("settings were read"); };
    // Reports every variable as unset, which leaves virtual ticks at their default of enabled,
    // whatever the machine running the tests has set.
    o.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    o.clock = std::move(clock);
    return o;
}

// ---------------------------------------------------------------- value rules

TEST(StreamValues, SetValuesFollowTruthiness) {
    // The texts go through the real JSON reader, so the rule is checked per JSON type: null, empty
    // text, either sign of zero, false and empty containers all count as not set.
    for (const char* text : {"null", "\"\"", "0", "0.0", "-0.0", "false", "[]", "{}"}) {
        EXPECT_FALSE(detail::is_set(parse(text))) << text;
    }
    // Only emptiness matters for text and containers, not content: "0" and a single blank are
    // non-empty text, and [0] holds one element. NaN counts as set because it does not equal zero.
    for (const char* text : {"\"0\"", "\" \"", "1", "-1", "0.5", "true", "[0]", "{\"a\": null}", "NaN"}) {
        EXPECT_TRUE(detail::is_set(parse(text))) << text;
    }
    const Json object = parse(R"({"a": 0, "b": 2})");
    // A null pointer covers two cases callers need not tell apart: the key is absent, or it is
    // present with an unset value such as 0.
    EXPECT_EQ(detail::set_member(object, "a"), nullptr);
    EXPECT_EQ(detail::set_member(object, "missing"), nullptr);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(detail::set_member(object, "b"), nullptr);
    EXPECT_EQ(*detail::set_member(object, "b"), 2);
}

TEST(StreamValues, RealConversionAcceptsFiniteNumbersAndNumericText) {
    struct Case {
        const char* json;
        double value;
    };
    // Booleans convert as 1 and 0. Text may carry surrounding blanks, a sign, an exponent, or
    // digits on one side of the point only. Text too small for a double, such as 1e-400, becomes
    // zero instead of an error. The last case is 2^64-1, which no double holds exactly; the
    // reading and the literal both round to 2^64, so exact comparison still works.
    for (const Case c : {Case{"100.5", 100.5}, Case{"7", 7.0}, Case{"true", 1.0}, Case{"false", 0.0},
                         Case{"\"99.5\"", 99.5}, Case{"\"  -2.5e3 \"", -2500.0}, Case{"\"+.5\"", 0.5},
                         Case{"\"5.\"", 5.0}, Case{"\"1e-400\"", 0.0}, Case{"18446744073709551615", 18446744073709551615.0}}) {
        EXPECT_EQ(detail::to_real(parse(c.json)), c.value) << c.json;
    }
    // Zero and negative zero compare equal, so EXPECT_EQ could not show that the sign survives
    // underflow; signbit can.
    EXPECT_TRUE(std::signbit(detail::to_real(parse("\"-1e-400\""))));
}

TEST(StreamValues, RealConversionRefusesNonFiniteValuesAndNonNumbers) {
    struct Case {
        const char* json;
        const char* kind;
        const char* message;
    };
    // The message tells the source of the bad value: a JSON number prints bare (inf), while text
    // is quoted exactly as received, leading blank included (' -Infinity'). So 1e999 and "1e999"
    // fail with different messages. Text must be plain decimal, which rules out hexadecimal and
    // also the underscore in 1_000 that Python's float() would take. Null, lists and objects are
    // TypeError, not ValueError, and are named by their Python types.
    for (const Case c : {
             Case{"NaN", "ValueError", "not a finite number: nan"},
             Case{"-Infinity", "ValueError", "not a finite number: -inf"},
             Case{"1e999", "ValueError", "not a finite number: inf"},  // the reader overflows to infinity
             Case{"\"nan\"", "ValueError", "not a finite number: 'nan'"},
             Case{"\" -Infinity\"", "ValueError", "not a finite number: ' -Infinity'"},
             Case{"\"1e999\"", "ValueError", "not a finite number: '1e999'"},
             Case{"\"abc\"", "ValueError", "could not convert string to float: 'abc'"},
             Case{"\"\"", "ValueError", "could not convert string to float: ''"},
             Case{"\"1_000\"", "ValueError", "could not convert string to float: '1_000'"},
             Case{"\"0x10\"", "ValueError", "could not convert string to float: '0x10'"},
             Case{"\"1 2\"", "ValueError", "could not convert string to float: '1 2'"},
             Case{"null", "TypeError", "float() argument must be a string or a real number, not 'NoneType'"},
             Case{"[1]", "TypeError", "float() argument must be a string or a real number, not 'list'"},
             Case{"{}", "TypeError", "float() argument must be a string or a real number, not 'dict'"},
         }) {
        try {
            detail::to_real(parse(c.json));
            // Reached only when the conversion returned; without it a wrongly accepted value would
            // pass unnoticed. The failure is not fatal, so the remaining cases still run.
            ADD_FAILURE() << c.json << " converted";
        } catch (const Error& e) {
            // STREQ compares the characters; EXPECT_EQ on two C strings would compare their
            // addresses.
            EXPECT_STREQ(e.kind(), c.kind) << c.json;
            EXPECT_STREQ(e.what(), c.message) << c.json;
        }
    }
}

TEST(StreamValues, IntegerConversionTruncatesRealsAndChecksTheRange) {
    struct Case {
        const char* json;
        std::int64_t value;
    };
    // Truncation goes toward zero, so -1500.9 gives -1500 and not -1501. INT64_MAX must stay an
    // integer all the way: as a double it would round up to 2^63 and fall out of range. INT64_MIN
    // is -2^63, which a double holds exactly, so its real form is accepted.
    for (const Case c : {Case{"1500", 1500}, Case{"1500.9", 1500}, Case{"-1500.9", -1500}, Case{"true", 1},
                         Case{"\" +42 \"", 42}, Case{"\"-7\"", -7}, Case{"9223372036854775807", INT64_MAX},
                         Case{"-9223372036854775808.0", INT64_MIN}}) {
        EXPECT_EQ(detail::to_int(parse(c.json)), c.value) << c.json;
    }
    struct Bad {
        const char* json;
        const char* kind;
    };
    // Text is stricter than numbers: the number 1500.9 is truncated, but the text "1500.5" is
    // refused, as is "1e3". NaN is a ValueError while infinity is an OverflowError, like any value
    // beyond 64 bits. 9223372036854775808.0 is 2^63, just one past the largest allowed value.
    for (const Bad c : {Bad{"\"1500.5\"", "ValueError"}, Bad{"\"\"", "ValueError"}, Bad{"\"1e3\"", "ValueError"},
                        Bad{"\"+-1\"", "ValueError"}, Bad{"NaN", "ValueError"}, Bad{"Infinity", "OverflowError"},
                        Bad{"18446744073709551615", "OverflowError"}, Bad{"9223372036854775808.0", "OverflowError"},
                        Bad{"\"9223372036854775808\"", "OverflowError"}, Bad{"null", "TypeError"},
                        Bad{"[]", "TypeError"}}) {
        try {
            detail::to_int(parse(c.json));
            ADD_FAILURE() << c.json << " converted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.kind(), c.kind) << c.json;
        }
    }
}

TEST(StreamValues, SymbolsAreTrimmedAndUpperCasedAsAscii) {
    EXPECT_EQ(_normalize_symbol("  ogdc\t"), "OGDC");
    // A symbol of blanks alone ends up empty rather than raising, so a caller has to check for an
    // empty result itself.
    EXPECT_EQ(_normalize_symbol("   "), "");
    EXPECT_EQ(_normalize_symbol(""), "");
    EXPECT_EQ(_normalize_symbol("\xC3\xA9t\xC3\xA9"), "\xC3\xA9T\xC3\xA9");  // only ASCII letters change
}

// ---------------------------------------------------------------- construction

TEST(BarStreamFeedConstruction, RefusesBacktestBeforeReadingSettingsOrEnvironment) {
    // One counter serves both callbacks, so a single check for zero proves that the mode is
    // refused before either source is consulted.
    int reads = 0;
    BarStreamFeedOptions o;
    o.mode = TradingMode::BACKTEST;
    o.resolve_ws_base = [&](bool) { ++reads; return std::string("ws://x"); };
    o.getenv = [&](const std::string&) -> std::optional<std::string> { ++reads; return std::nullopt; };
    // Started before the feed is built, because the messages of interest are logged by the
    // constructor.
    LogCapture capture;
    EXPECT_ERROR(BarStreamFeed feed(o), ValueError,
                 "BarStreamFeed only supports LIVE and WARM_START modes, got backtest");
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(capture.texts().empty());  // not even the binner was made
}

TEST(BarStreamFeedConstruction, UpperCasesSymbolsWithoutTrimming) {
    BarStreamFeedOptions o = quiet_options();
    // The first two entries become the same symbol after upper-casing and collapse in the set,
    // while " hbl" keeps its blank and becomes " HBL". That is why the log line below reports
    // symbols=2 for three inputs.
    o.symbols = std::vector<std::string>{"ogdc", "OGDC", " hbl"};
    o.mode = TradingMode::WARM_START;
    LogCapture capture;
    const BarStreamFeed feed(o);
    EXPECT_EQ(feed.user_symbols(), (std::set<std::string>{"OGDC", " HBL"}));
    EXPECT_EQ(feed.mode(), TradingMode::WARM_START);
    EXPECT_EQ(feed.interval_minutes(), 15);
    EXPECT_THAT(capture.texts_of(kFeedLog), ElementsAre("BarStreamFeed initialized: mode=warm_start, symbols=2"));
    EXPECT_THAT(capture.texts_of("norvik.data.tick_binner"),
                ElementsAre("TickBinner initialized: interval=15m, max_history=" + std::to_string(kMaxBarHistory)));

    // An absent list and an empty list mean the same thing: no user symbols.
    for (const std::optional<std::vector<std::string>>& none :
         {std::optional<std::vector<std::string>>(), std::optional<std::vector<std::string>>(std::vector<std::string>{})}) {
        BarStreamFeedOptions empty = quiet_options();
        empty.symbols = none;
        EXPECT_TRUE(BarStreamFeed(empty).user_symbols().empty());
    }
}

TEST(BarStreamFeedConstruction, WarnsAboveOneHundredSymbolsAndIsBuiltAnyway) {
    // The two counts sit on either side of the limit: exactly 100 must stay silent, 101 must warn.
    for (const int count : {100, 101}) {
        BarStreamFeedOptions o = quiet_options();
        // The optional starts without a value, so an empty vector has to be created before
        // push_back can be used through it.
        o.symbols.emplace();
        // The names are all distinct; duplicates would collapse in the set and the count would
        // never reach the limit.
        for (int i = 0; i < count; ++i) o.symbols->push_back("S" + std::to_string(i));
        LogCapture capture;
        const BarStreamFeed feed(o);
        // The warning drops nothing: with 101 symbols the feed still holds all 101.
        EXPECT_EQ(feed.user_symbols().size(), static_cast<std::size_t>(count));
        const bool warned =
            capture.contains("Symbol count (101) exceeds max capacity (100). Some symbols may not be subscribed.");
        EXPECT_EQ(warned, count == 101);
        EXPECT_TRUE(capture.contains("BarStreamFeed initialized: mode=live, symbols=" + std::to_string(count)));
    }
}

TEST(BarStreamFeedConstruction, StreamAddressIsTheGivenOneOrThePaperBase) {
    BarStreamFeedOptions given = quiet_options();
    // A given address is used as it stands, query included, and gets no /ws/market appended.
    given.websocket_url = "wss://h.example/custom?x=1";
    EXPECT_EQ(BarStreamFeed(given).websocket_url(), "wss://h.example/custom?x=1");

    std::vector<bool> asked;
    // An empty address is treated like an absent one, so both fall through to the resolver.
    for (const std::optional<std::string>& url : {std::optional<std::string>(), std::optional<std::string>("")}) {
        BarStreamFeedOptions o = quiet_options();
        o.websocket_url = url;
        // Notes the flag of each call. The resolver returns a bare base, and the feed adds the
        // /ws/market path itself.
        o.resolve_ws_base = [&](bool paper) { asked.push_back(paper); return std::string("wss://paper.example"); };
        EXPECT_EQ(BarStreamFeed(o).websocket_url(), "wss://paper.example/ws/market");
    }
    // Two constructions gave exactly two calls, both asking for the paper base, although the mode
    // was left at its default, live.
    EXPECT_EQ(asked, (std::vector<bool>{true, true}));

    // Without a seam the settings object answers, and its errors propagate.
    BarStreamFeedOptions from_settings = quiet_options();
    // quiet_options() supplies an address and a resolver, and both have to go before the settings
    // object is consulted.
    from_settings.websocket_url.reset();
    from_settings.resolve_ws_base = nullptr;
    {
        config::ScopedSettings settings(config::Settings{.backend_ws_base_paper = "wss://paper.backend"});
        EXPECT_EQ(BarStreamFeed(from_settings).websocket_url(), "wss://paper.backend/ws/market");
    }
    {
        // These settings name no paper base, so there is nothing to build an address from, and the
        // constructor throws instead of leaving the address empty.
        config::ScopedSettings settings(config::Settings{});
        EXPECT_THROW(BarStreamFeed{from_settings}, ValueError);
    }
}

TEST(BarStreamFeedConstruction, VirtualTicksFollowTheEnvironmentVariable) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    // The value is matched after trimming and without regard to case, so " TRUE " and "On" enable
    // the ticks. Whatever is not on the accepted list disables them, even "y". Unset and empty
    // differ: no variable means enabled, an empty one means disabled.
    for (const Case& c : {Case{std::nullopt, true}, Case{" TRUE ", true}, Case{"On", true}, Case{"1", true},
                          Case{"yes", true}, Case{"0", false}, Case{"false", false}, Case{"off", false},
                          Case{"y", false}, Case{"", false}}) {
        BarStreamFeedOptions o = quiet_options();
        std::vector<std::string> names;
        o.getenv = [&](const std::string& name) { names.push_back(name); return c.value; };
        EXPECT_EQ(BarStreamFeed(o).enable_virtual_ticks(), c.enabled) << c.value.value_or("<unset>");
        // Comparing the whole list shows that construction looks up this one variable, once, and
        // no other.
        EXPECT_EQ(names, std::vector<std::string>{"ARDENT_VIRTUAL_TICKS"});
    }
    BarStreamFeedOptions process = quiet_options();
    // With no callback the feed falls back to the real process environment.
    process.getenv = nullptr;
    {
        testing::ScopedEnv env("ARDENT_VIRTUAL_TICKS", " off");
        EXPECT_FALSE(BarStreamFeed(process).enable_virtual_ticks());
    }
    {
        // A null value stands for an unset variable here, which gives the enabled default; an
        // empty string would have disabled the ticks.
        testing::ScopedEnv env("ARDENT_VIRTUAL_TICKS", nullptr);
        EXPECT_TRUE(BarStreamFeed(process).enable_virtual_ticks());
    }
}

// ---------------------------------------------------------------- queries

class BarStreamFeedQueries : public ::testing::Test {
protected:
    // Has to be declared before feed: members are initialized in declaration order, and the feed's
    // initializer takes this clock. The start time lies on a quarter hour, so each 15 minute
    // advance lands on the next bar boundary.
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(DateTime::utc(2025, 10, 20, 5, 15));
    BarStreamFeed feed{quiet_options(clock)};

    // Hands a tick straight to the feed, stamped with the manual clock's current time, so no
    // connection is needed. Ticks pushed without advancing the clock fall into the same bar.
    // Leaving out bid sends a tick that has none.
    void price(const std::string& symbol, double value, std::optional<double> bid = std::nullopt) {
        RawTick tick{symbol, value, 0, clock->now()};
        tick.bid = bid;
        feed._push_tick(tick);
    }
};

TEST_F(BarStreamFeedQueries, IsTheEnginesDataServiceForLatestPricesOnly) {
    // The calls below go through the base class reference, as a caller that knows only the
    // interface would make them.
    data_service::DataService& service = feed;
    EXPECT_EQ(dynamic_cast<BarStreamFeed*>(&service), &feed);
    EXPECT_EQ(service.type_name(), "BarStreamFeed");
    EXPECT_TRUE(service.offers(DataOp::GetLatestPrice));
    EXPECT_TRUE(service.offers(DataOp::GetLatestPrices));
    for (const DataOp op : {DataOp::GetIntraday, DataOp::GetPrice, DataOp::GetCompanySnapshot}) {
        EXPECT_FALSE(service.offers(op));
    }
    // An operation that offers() denies throws when called instead of returning an empty result,
    // with the message Python gives for a missing attribute.
    EXPECT_ERROR(service.get_price("OGDC"), AttributeError, "'BarStreamFeed' object has no attribute 'get_price'");
    EXPECT_THROW(service.get_intraday("OGDC", 1, true), AttributeError);
    EXPECT_THROW(service.get_company_snapshot("OGDC"), AttributeError);
}

TEST_F(BarStreamFeedQueries, LatestPricesAreCopiesLookedUpByUpperCaseSymbol) {
    EXPECT_TRUE(feed.get_latest_prices().empty());
    EXPECT_EQ(feed.latest_price_count(), 0u);
    price("OGDC", 100.5);
    price("HBL", 50.0);

    PriceMap all = feed.get_latest_prices();
    // An empty filter list means no filter and returns everything, not an empty map.
    EXPECT_EQ(all, feed.get_latest_prices(std::vector<std::string>{}));
    EXPECT_EQ(all.entries(), (std::vector<PriceMap::value_type>{{"OGDC", 100.5}, {"HBL", 50.0}}));
    // Changes only the caller's map; the feed must still answer 100.5 on the next line.
    all.set("OGDC", 1.0);
    EXPECT_EQ(feed.get_latest_price("OGDC"), 100.5);

    // The result is keyed by the caller's spelling, so "ogdc" and "Ogdc" become two entries with
    // the same price. The repeated "ogdc" adds nothing, and PSO, which has no price yet, is left
    // out instead of being given a placeholder.
    const PriceMap some = feed.get_latest_prices(std::vector<std::string>{"ogdc", "PSO", "Ogdc", "ogdc"});
    EXPECT_EQ(some.entries(), (std::vector<PriceMap::value_type>{{"ogdc", 100.5}, {"Ogdc", 100.5}}));
    EXPECT_EQ(feed.get_latest_price("ogdc"), 100.5);
    // Lookup upper-cases but does not trim: " ogdc" becomes " OGDC", which matches nothing.
    EXPECT_EQ(feed.get_latest_price(" ogdc"), std::nullopt);

    // A symbol keeps the place where it was first seen.
    price("OGDC", 101.0);
    EXPECT_EQ(feed.get_latest_prices().entries(), (std::vector<PriceMap::value_type>{{"OGDC", 101.0}, {"HBL", 50.0}}));
    EXPECT_EQ(feed.latest_price_count(), 2u);
}

TEST_F(BarStreamFeedQueries, EachSymbolKeepsItsOwnPriceAndMarkWhenSeedingCameFirst) {
    // Seeded symbols are known to the binner before they have a price; the
    // prices and marks of every symbol still land on that symbol.
    const Json seed = parse(R"([{"timestamp": "2025-10-17", "open": 1, "high": 1, "low": 1, "close": 1}])");
    // Seeding makes PSO and then HBL known to the binner, while the first prices arrive as OGDC,
    // HBL, PSO. With the two orders different, a position from one used in the other would give a
    // symbol someone else's price.
    feed.seed_historical_bars("PSO", {seed.begin(), seed.end()});
    feed.seed_historical_bars("HBL", {seed.begin(), seed.end()});
    price("OGDC", 100.0, 99.0);
    price("HBL", 50.0, 49.5);
    price("PSO", 70.0, 69.0);
    price("OGDC", 101.0, 100.5);
    // The order is that of the first price, not of seeding, and the second OGDC tick updates its
    // entry in place.
    EXPECT_EQ(feed.get_latest_prices().entries(),
              (std::vector<PriceMap::value_type>{{"OGDC", 101.0}, {"HBL", 50.0}, {"PSO", 70.0}}));
    // The marks here equal the latest bids, not the traded prices: OGDC shows 100.5 although its
    // last price is 101.
    EXPECT_EQ(feed.get_mtm_prices().entries(),
              (std::vector<PriceMap::value_type>{{"OGDC", 100.5}, {"HBL", 49.5}, {"PSO", 69.0}}));
    // The clock never moved, so both OGDC ticks share one open bar: it opens at the first price,
    // 100, and closes at the latest, 101. The other two had one tick each, so open equals close.
    for (const auto& [symbol, open, close] : {std::tuple{"OGDC", 100.0, 101.0}, std::tuple{"HBL", 50.0, 50.0},
                                               std::tuple{"PSO", 70.0, 70.0}}) {
        const tick_binner::OpenBar* bar = feed._aggregator().get_current_bar(symbol);
        ASSERT_NE(bar, nullptr) << symbol;
        EXPECT_EQ(bar->open, open) << symbol;
        EXPECT_EQ(bar->close, close) << symbol;
    }
}

TEST_F(BarStreamFeedQueries, MarksAreCopies) {
    price("OGDC", 100.0, 99.5);
    PriceMap marks = feed.get_mtm_prices();
    marks.set("OGDC", 1.0);
    marks.set("NEW", 2.0);
    EXPECT_EQ(feed.get_mtm_prices().entries(), (std::vector<PriceMap::value_type>{{"OGDC", 99.5}}));
}

TEST_F(BarStreamFeedQueries, BarHistoryUsesTheSymbolAsPassed) {
    // Each tick starts a bar of its own, because the clock moves a full interval after it. A bar
    // is closed by the next tick, not by the clock moving.
    for (int i = 0; i < 5; ++i) {
        price("OGDC", 100.0 + i);
        clock->advance(std::chrono::minutes(15));
    }
    // Closes the bar of price 104. The bar opened at 200 is still running and stays out of the
    // history, hence five rows after six ticks.
    price("OGDC", 200.0);
    EXPECT_EQ(feed.get_bar_history("OGDC").num_rows(), 5u);
    // Unlike get_latest_price(), this lookup does not upper-case. An unknown symbol gives an empty
    // table that still has its six columns, so callers can address them without a check.
    EXPECT_TRUE(feed.get_bar_history("ogdc").empty());
    EXPECT_EQ(feed.get_bar_history("ogdc").column_names(),
              (std::vector<std::string>{"timestamp", "open", "high", "low", "close", "volume"}));
    const core::Table last = feed.get_bar_history("OGDC", 3);
    ASSERT_EQ(last.num_rows(), 3u);
    // The limit keeps the newest rows in time order: closes 102, 103 and 104, so row 0 is 102.
    EXPECT_EQ(last.at(0, "close"), core::Cell(102.0));
    EXPECT_THROW(feed.get_bar_history("OGDC", -2), ValueError);
}

TEST_F(BarStreamFeedQueries, AddSymbolsWarnsOnceForNewSymbols) {
    BarStreamFeedOptions o = quiet_options(clock);
    o.symbols = std::vector<std::string>{"OGDC"};
    BarStreamFeed withSymbols(o);
    // Started after construction, so the feed's own start-up messages do not spoil the check for
    // silence below.
    LogCapture capture;
    withSymbols.add_symbols({"ogdc"});
    EXPECT_TRUE(capture.texts().empty());
    // Two spellings of one new symbol and one known symbol in a single call give a single warning.
    withSymbols.add_symbols({"hbl", "HBL", "ogdc"});
    EXPECT_THAT(capture.texts_of(kFeedLog),
                ElementsAre("Dynamic symbol addition not fully supported in sharded mode yet. Restart recommended."));
    // The warning does not stop the addition: HBL is in the set all the same.
    EXPECT_EQ(withSymbols.user_symbols(), (std::set<std::string>{"HBL", "OGDC"}));
}

// ---------------------------------------------------------------- seeding

class BarStreamFeedSeeding : public BarStreamFeedQueries {
protected:
    std::vector<Json> rows(const char* json_array) {
        const Json parsed = parse(json_array);
        return {parsed.begin(), parsed.end()};
    }
    // Copies the closes into a vector while the local table is still alive, so that nothing
    // returned refers to it.
    std::vector<double> closes(const std::string& symbol) {
        const core::Table table = feed.get_bar_history(symbol);
        const auto span = table.column("close").reals();
        return {span.begin(), span.end()};
    }
};

TEST_F(BarStreamFeedSeeding, ReadsEitherKeySpellingAndSkipsIncompleteRows) {
    LogCapture capture;
    // Three of the six rows are kept. The second uses capitalized keys and a price given as text;
    // the third takes its time from "ts", its close from "price", and has no volume. The fourth is
    // dropped because a close of 0 counts as not set under either spelling, the fifth because
    // neither time key holds a value, and the sixth because it has no low.
    feed.seed_historical_bars("ogdc", rows(R"([
        {"timestamp": "2025-10-17 09:30:00", "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 100},
        {"Date": "2025-10-17T09:45:00+05:00", "Open": "2", "High": 3, "low": 1, "Close": 2.5, "Volume": 1500.9},
        {"ts": "10/17/2025 10:00", "open": 3, "high": 4, "low": 2, "price": 3.5},
        {"timestamp": "2025-10-17", "open": 4, "high": 5, "low": 3, "close": 0, "Close": 0},
        {"timestamp": "", "Date": null, "open": 4, "high": 5, "low": 3, "close": 4},
        {"timestamp": "2025-10-17 10:15", "open": 4, "high": 5, "close": 4.5}
    ])"));
    EXPECT_THAT(capture.texts_of(kFeedLog),
                ElementsAre("\u2705 Seeded 3 historical bars for ogdc from norvik_toolkit library (separate "
                            "installation). Strategy can now evaluate immediately."));
    // The feed logs the symbol as the caller wrote it, while the binner receives it upper-cased,
    // so the bars are found under OGDC.
    EXPECT_THAT(capture.texts_of("norvik.data.tick_binner"), ElementsAre("Seeded 3 historical bars for OGDC"));

    const core::Table table = feed.get_bar_history("OGDC");
    ASSERT_EQ(table.num_rows(), 3u);
    EXPECT_EQ(closes("OGDC"), (std::vector<double>{1.5, 2.5, 3.5}));
    const auto ts = table.column("timestamp").datetimes();
    EXPECT_EQ(ts[0].isoformat(), "2025-10-17T09:30:00");          // no zone in the text: naive
    EXPECT_EQ(ts[1].isoformat(), "2025-10-17T09:45:00+05:00");    // the offset stays
    EXPECT_EQ(ts[2].isoformat(), "2025-10-17T10:00:00");          // month-first form
    const auto volume = table.column("volume").ints();
    // A real volume is cut to a whole number, 1500.9 to 1500, and a missing one becomes 0 without
    // costing the row.
    EXPECT_EQ(std::vector<std::int64_t>(volume.begin(), volume.end()), (std::vector<std::int64_t>{100, 1500, 0}));
    EXPECT_EQ(table.at(1, "open"), core::Cell(2.0));
}

TEST_F(BarStreamFeedSeeding, SeededBarsFollowWhatTheHistoryHolds) {
    price("OGDC", 10.0);
    clock->advance(std::chrono::minutes(15));
    price("OGDC", 11.0);  // closes one live bar
    const auto seed = rows(R"([{"timestamp": "2025-10-17", "open": 1, "high": 1, "low": 1, "close": 1}])");
    // Seeded bars are appended as they come, neither sorted by time nor checked for duplicates.
    // The same bar seeded twice appears twice, and both copies stand after the live bar even
    // though their date is earlier.
    feed.seed_historical_bars("OGDC", seed, 5);
    feed.seed_historical_bars("OGDC", seed);
    // The 10.0 is the closed live bar; the tick at 11 is still in the open bar and does not show.
    EXPECT_EQ(closes("OGDC"), (std::vector<double>{10.0, 1.0, 1.0}));
    const core::Table table = feed.get_bar_history("OGDC");
    const auto ts = table.column("timestamp").datetimes();
    // The live bar has a zone, since its time comes from the UTC clock, while the seeded bars do
    // not, so one column can mix both kinds.
    EXPECT_TRUE(ts[0].is_aware());
    EXPECT_EQ(ts[1].isoformat(), "2025-10-17T00:00:00");  // a date alone is midnight

    LogCapture capture;
    // An empty list is not an error: it still logs a count of zero and leaves the history empty.
    feed.seed_historical_bars("PSO", {});
    EXPECT_TRUE(capture.contains("\u2705 Seeded 0 historical bars for PSO from norvik_toolkit library"));
    EXPECT_TRUE(feed.get_bar_history("PSO").empty());
}

TEST_F(BarStreamFeedSeeding, AnyBadRowFailsTheWholeCallBeforeAnythingIsSeeded) {
    // Placed ahead of the bad row in each case, so a feed that stored rows while still converting
    // them would leave this one behind.
    const std::string good = R"({"timestamp": "2025-10-17 09:30", "open": 1, "high": 2, "low": 0.5, "close": 1.5})";
    struct Case {
        std::string bad_row;
        const char* kind;
    };
    // A missing field only skips a row, but a field that is present and cannot be converted is an
    // error. The text volume "1.5" fails where the number 1500.9 passed above. Epoch seconds are
    // refused as a timestamp, both as text and as a number, and a row that is not an object is a
    // TypeError.
    const Case cases[] = {
        {R"({"timestamp": "2025-10-17 09:45", "open": 1, "high": 2, "low": 0.5, "close": "abc"})", "ValueError"},
        {R"({"timestamp": "2025-10-17 09:45", "open": NaN, "high": 2, "low": 0.5, "close": 1})", "ValueError"},
        {R"({"timestamp": "2025-10-17 09:45", "open": 1, "high": "inf", "low": 0.5, "close": 1})", "ValueError"},
        {R"({"timestamp": "2025-10-17 09:45", "open": 1, "high": 2, "low": 0.5, "close": 1, "volume": "1.5"})",
         "ValueError"},
        {R"({"timestamp": "yesterday"})", "ValueError"},  // parsed before the missing prices are seen
        {R"({"timestamp": "1760937300", "open": 1, "high": 2, "low": 0.5, "close": 1})", "ValueError"},
        {R"({"timestamp": 1760937300, "open": 1, "high": 2, "low": 0.5, "close": 1})", "ValueError"},
        {R"([1, 2, 3])", "TypeError"},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        try {
            feed.seed_historical_bars("OGDC", rows(("[" + good + ", " + c.bad_row + "]").c_str()));
            ADD_FAILURE() << c.bad_row << " was seeded";
        } catch (const Error& e) {
            EXPECT_STREQ(e.kind(), c.kind) << c.bad_row;
        }
        // The same feed serves every case, which works because each failed call has to leave the
        // history empty for the next one.
        EXPECT_TRUE(feed.get_bar_history("OGDC").empty()) << c.bad_row;
        // The binner's and the feed's seeding messages must both be absent, so the log cannot
        // claim bars that were never stored.
        EXPECT_TRUE(capture.texts().empty()) << c.bad_row;
    }
}

}  // namespace
}  // namespace norvik::data::bar_stream_feed
