// The Trader facade: construction rules, the per-user key, the engine
// settings map, the run's early failures, the live connection handle, and
// whole runs against the simulator's backend on loopback (token check,
// market stream, bar-close strategy step, stop and SIGINT).
#include "norvik/trader.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/strategy.hpp"
#include "norvik/strategy_bridge.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/error_assert.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader {
namespace {

namespace fs = std::filesystem;
using norvik::testing::ScopedEnv;
using norvik::testing::TempDir;
using trader_core::strategies::momentum::SMAMomentumStrategy;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Goes in as the handle's bot_api_key and is expected back unchanged as the run's api_token.
constexpr const char* kToken = "facade-SECRET-token";

// A user strategy that buys 10 shares of every symbol it is shown.
class Buyer : public strategy::Strategy {
public:
    using strategy::Strategy::Strategy;
    Buyer(const core::ParamMap& params, StrategySymbols symbols) : strategy::Strategy(params, std::move(symbols)) {}

    std::string class_name() const override { return "Buyer"; }
    void on_start() override {
        ++starts;
        // The count goes up before the throw, so a test can tell that the hook ran even though it
        // failed.
        if (fail_start) throw RuntimeError("start hook failed");
    }
    void on_end() override {
        ++ends;
        // Throws on every call, after counting, so whoever ends this strategy has to cope with a
        // failing end hook.
        throw RuntimeError("end hook failed");
    }
    void on_data(const SymbolTables& data) override {
        // An empty std::function throws when called, hence the test first. The callback runs ahead
        // of the orders, so it acts while the step is still in progress.
        if (during_data) during_data();
        for (const std::string& symbol : data.symbols()) place_order(symbol, "BUY", 10);
        // Counted last: a step whose callback or order throws is not included in calls.
        ++calls;
    }

    // Static because the start hook can run before a test has any other hold on the object. It is
    // shared by all Buyer objects, so a test that sets it must clear it again.
    inline static bool fail_start = false;
    // Atomic so that a thread other than the one running the hooks can read them during a run.
    std::atomic<int> starts{0}, ends{0}, calls{0};
    std::function<void()> during_data;
};

class OtherService : public data::data_service::DataService {
public:
    // Offers no operation at all; the object only has to be a DataService that is not a
    // BarStreamFeed.
    bool offers(data::data_service::DataOp) const override { return false; }
    // This text shows up in the message that refuses the service in LIVE mode.
    std::string type_name() const override { return "OtherService"; }
};

class TraderTest : public ::testing::Test {
protected:
    // A null value means the variable is unset for the length of the test. Without this, a
    // fast-cycle override or a salt in the developer's shell would change the cycle checks and the
    // expected hashes.
    ScopedEnv no_fast{"ARDENT_ALLOW_FAST_CYCLE", nullptr};
    ScopedEnv no_salt{"ARDENT_ACCOUNT_SALT", nullptr};
    ScopedEnv no_key{"NORVIK_API_KEY_ID", nullptr};
    // Default settings for each test, which give the 15 minute alignment seen in the messages
    // below. A test that needs others puts a second ScopedSettings on top, and that one ends
    // first.
    config::ScopedSettings settings{config::Settings{}};

    // Returns a new object on each call, so two traders in one test never share a strategy.
    static std::shared_ptr<SMAMomentumStrategy> sma() { return std::make_shared<SMAMomentumStrategy>(); }
};

TEST_F(TraderTest, SymbolsAreUpperCasedAndNothingElse) {
    Trader t(sma(), {"ogdc", "Hbl", "OGDC", " luck"});
    // Four names in, four out, in the same order: the second OGDC is not dropped and the space
    // before LUCK is not trimmed.
    EXPECT_EQ(t.symbols(), (std::vector<std::string>{"OGDC", "HBL", "OGDC", " LUCK"}));
    EXPECT_EQ(t.bot_id(), "default");
    // Construction alone makes no engine; that is left to a run, so there are no metrics to give
    // either.
    EXPECT_FALSE(t.engine());
    EXPECT_FALSE(t.get_metrics());
    t.stop();  // nothing to stop
}

TEST_F(TraderTest, CycleCheckFollowsTheAlignmentAndTheFastCycleVariable) {
    config::ScopedSettings aligned(config::Settings{.alignment_minutes = 15});
    // 5 is below the alignment of 15 and is refused, while 15 itself passes: the bound is
    // inclusive.
    EXPECT_ERROR(Trader::_validate_cycle_minutes(5), ValueError,
                 "cycle_minutes=5 is shorter than the PSX bar interval (15m). Set ARDENT_ALLOW_FAST_CYCLE=1 if you "
                 "really need sub-interval testing.");
    EXPECT_NO_THROW(Trader::_validate_cycle_minutes(15));
    EXPECT_NO_THROW(Trader::_validate_cycle_minutes(30));
    // Letter case does not matter for the accepted words, but nothing is trimmed: "1" switches the
    // check off and " 1" does not.
    for (const char* yes : {"TRUE", "Yes", "1"}) {
        ScopedEnv fast("ARDENT_ALLOW_FAST_CYCLE", yes);
        EXPECT_NO_THROW(Trader::_validate_cycle_minutes(1)) << yes;
    }
    for (const char* no : {"on", "2", " 1"}) {
        ScopedEnv fast("ARDENT_ALLOW_FAST_CYCLE", no);
        EXPECT_THROW(Trader::_validate_cycle_minutes(1), ValueError) << no;
    }
    // An alignment of zero or less counts as one minute, so a cycle of 1 passes and the message
    // for 0 speaks of a 1m bar interval.
    for (const std::int64_t alignment : {0, -5}) {
        config::ScopedSettings odd(config::Settings{.alignment_minutes = alignment});
        EXPECT_NO_THROW(Trader::_validate_cycle_minutes(1)) << alignment;
        // With no override set, 0 fails the interval comparison first and gets that message. The
        // separate "at least 1" message appears when the override has switched the comparison off.
        EXPECT_ERROR(Trader::_validate_cycle_minutes(0), ValueError,
                     "cycle_minutes=0 is shorter than the PSX bar interval (1m). Set ARDENT_ALLOW_FAST_CYCLE=1 if "
                     "you really need sub-interval testing.");
    }
}

TEST_F(TraderTest, StrategyArgumentsResolveAsThePartSays) {
    // A template instance: used unchanged, no bridge.
    auto tmpl = sma();
    Trader a(tmpl, {"OGDC"});
    // Compares pointers: the engine gets the very object the caller passed, not a copy.
    EXPECT_EQ(a.engine_strategy(), tmpl);
    EXPECT_FALSE(a.adapter());
    EXPECT_FALSE(a.strategy_instance());

    // A user strategy class: built with the upper-cased symbols, bridged.
    Trader b(make_strategy_class<Buyer>("Buyer"), {"ogdc", "hbl"});
    ASSERT_TRUE(b.strategy_instance());
    // The strategy sees the symbols after upper-casing, so the names it is built with match those
    // the trader uses.
    EXPECT_EQ(b.strategy_instance()->symbols, (std::vector<std::string>{"OGDC", "HBL"}));
    ASSERT_TRUE(b.adapter());
    // Two layers: the engine talks to the adapter, and the adapter holds the user's strategy,
    // which is also what strategy_instance() returns.
    EXPECT_EQ(b.engine_strategy(), b.adapter());
    EXPECT_EQ(b.adapter()->user_strategy(), b.strategy_instance());

    // A registry name.
    Trader c("sma_momentum", {"OGDC"});
    EXPECT_TRUE(std::dynamic_pointer_cast<SMAMomentumStrategy>(c.engine_strategy()));

    // A template class given as a class, and a null object, are refused.
    const auto refused = [](const StrategySpec& strategy) {
        // Turns the outcome into text so that one call can be matched by prefix or in full. An
        // exception of another type is not caught and fails the test.
        try {
            Trader t(strategy, {"OGDC"});
        } catch (const ValueError& e) {
            return std::string(e.what());
        }
        // Reached only if construction succeeded; the text matches none of the expectations, so an
        // accepted strategy shows up as a failure.
        return std::string("no error");
    };
    EXPECT_THAT(refused(make_strategy_class<SMAMomentumStrategy>("SMAMomentumStrategy")),
                StartsWith("Invalid strategy type: "));
    EXPECT_EQ(refused(nullptr), "Invalid strategy type: <class 'NoneType'>");
    // The registry's own error passes unchanged.
    EXPECT_THAT(refused("no_such_template"), StartsWith("Strategy 'no_such_template' not found."));
}

TEST_F(TraderTest, CycleBelowOneIsRefusedEvenWithTheFastCycleOverride) {
    // The override lifts the bar interval rule only. The floor of one minute stays, and now gives
    // its own message.
    ScopedEnv fast("ARDENT_ALLOW_FAST_CYCLE", "1");
    for (const std::int64_t minutes : {0, -1, -15}) {
        EXPECT_ERROR(Trader::_validate_cycle_minutes(minutes), ValueError,
                     "cycle_minutes must be at least 1, got " + std::to_string(minutes));
        // The constructor applies the same check as the static method, with the same text.
        EXPECT_ERROR(Trader(sma(), {"OGDC"}, {.cycle_minutes = minutes}), ValueError,
                     "cycle_minutes must be at least 1, got " + std::to_string(minutes));
    }
    // One minute is fine here although the alignment is 15, because the override is on.
    EXPECT_NO_THROW(Trader(sma(), {"OGDC"}, {.cycle_minutes = 1}));
}

// A capital or sizing that is no finite positive amount never reaches a run
// (cash -5 would start trading); an initial cash of 0 still means "the
// engine's default", as a missing one does.
TEST_F(TraderTest, AmountsMustBeFiniteAndAboveZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        TraderOptions options;
        std::string message;
    };
    // The upper limit is 2^53 / 100 = 90071992547409.92. Doubles of that size are 1/64 apart, so
    // 90071992547409.922 and the limit are the same value, 90071992547409.921875; it is refused
    // because an amount must be below the limit, not equal to it.
    const std::vector<Case> cases = {
        {{.initial_cash = -5.0}, "initial_cash must be a finite number above zero, got -5.0"},
        {{.initial_cash = nan}, "initial_cash must be a finite number above zero, got nan"},
        {{.initial_cash = inf}, "initial_cash must be a finite number above zero, got inf"},
        {{.initial_cash = -inf}, "initial_cash must be a finite number above zero, got -inf"},
        {{.position_notional = 0.0}, "position_notional must be a finite number above zero, got 0.0"},
        {{.position_notional = -100.0}, "position_notional must be a finite number above zero, got -100.0"},
        {{.position_notional = nan}, "position_notional must be a finite number above zero, got nan"},
        {{.position_notional = inf}, "position_notional must be a finite number above zero, got inf"},
        // Where a double no longer holds whole paisa, the store could not keep the amount.
        {{.initial_cash = 90071992547409.922}, "initial_cash must be below 2^53 paisa (90,071,992,547,409.92), got "
                                               "90071992547409.92"},
        {{.initial_cash = 1e300}, "initial_cash must be below 2^53 paisa (90,071,992,547,409.92), got 1e+300"},
        {{.position_notional = 1e14},
         "position_notional must be below 2^53 paisa (90,071,992,547,409.92), got 100000000000000.0"},
    };
    for (const Case& c : cases) {
        EXPECT_ERROR(Trader(sma(), {"OGDC"}, c.options), ValueError, c.message);
        // Through the live connection handle too (it builds a Trader).
        const LiveTraderHandle handle = Trader::connect({.user_id = "u",
                                                         .bot_id = "b",
                                                         .bot_api_key = "k",
                                                         .symbols = std::vector<std::string>{"OGDC"},
                                                         .backend_url = "http://127.0.0.1:9",
                                                         .initial_cash = c.options.initial_cash,
                                                         .position_notional = c.options.position_notional});
        // connect() took the amounts without complaint; they are judged only when run_live builds
        // its Trader, which is why the error is expected here and not on the line above.
        EXPECT_ERROR(handle.run_live(sma()), ValueError, c.message);
    }
    // Zero is allowed for the initial cash alone; as a position_notional it is among the refused
    // cases. 90071992547409.9 is the near side of the limit.
    for (const double fine : {0.0, 0.01, 1e12, 90071992547409.9})
        EXPECT_NO_THROW(Trader(sma(), {"OGDC"}, {.initial_cash = fine}));
    for (const double fine : {0.5, 90071992547409.9})
        EXPECT_NO_THROW(Trader(sma(), {"OGDC"}, {.position_notional = fine}));
}

TEST_F(TraderTest, CycleErrorComesBeforeTheStrategyError) {
    // Both arguments are bad, a null strategy and a cycle of 5, and only the cycle is reported.
    // This pins the order: the cycle is checked before the strategy is resolved.
    EXPECT_ERROR(Trader(nullptr, {"OGDC"}, {.cycle_minutes = 5}), ValueError,
                 "cycle_minutes=5 is shorter than the PSX bar interval (15m). Set ARDENT_ALLOW_FAST_CYCLE=1 if you "
                 "really need sub-interval testing.");
}

TEST_F(TraderTest, UserStrategyStartHookRunsOnceAndItsFailureIsIgnored) {
    // Has to be set before the Trader is built, since its constructor is what calls the start
    // hook.
    Buyer::fail_start = true;
    auto user = std::make_shared<Buyer>();
    Trader t(user, {"OGDC"});
    // Cleared straight away, because the flag would make the start hook of every later Buyer fail
    // too.
    Buyer::fail_start = false;
    // Exactly one start, and the trader still exists: the RuntimeError did not leave the
    // constructor.
    EXPECT_EQ(user->starts, 1);
    EXPECT_EQ(t.strategy_instance(), user);
}

TEST_F(TraderTest, ConfigHoldsTheThreeSettingsThenTheExtraOptions) {
    Trader t(sma(), {"OGDC"},
             {.cycle_minutes = 30, .position_notional = 50000.0, .extra = Json::parse(R"({"zeta": 1, "alpha": "x"})")});
    // Compared as text to pin the key order. The extras keep the order they were given in, zeta
    // before alpha, and a cash that was not set is written as null, not left out.
    EXPECT_EQ(core::json::dump_line(t.config()),
              R"({"cycle_minutes": 30, "initial_cash": null, "position_notional": 50000.0, "zeta": 1, "alpha": "x"})");
}

TEST_F(TraderTest, PartitionKeyIsSixteenHexDigitsOfTheSha1) {
    Trader t(sma(), {"OGDC"});
    // The hash input is bot id, token and salt joined by colons, and the key is the first 16 of
    // the 40 hex digits. With no salt the last colon still stands.
    EXPECT_EQ(t._compute_user_id("tok"), "7d8067719b0c4782");  // sha1("default:tok:")
    EXPECT_EQ(t._compute_user_id("tok"), t._compute_user_id("tok"));
    EXPECT_EQ(t._compute_user_id(""), "0d79d04533b0884b");  // sha1("default::")
    Trader u(sma(), {"OGDC"}, {.bot_id = "bot-7"});
    // Set after both traders were built, yet it changes their keys: the salt is read on each call,
    // not stored at construction.
    ScopedEnv salt("ARDENT_ACCOUNT_SALT", "pepper");
    EXPECT_EQ(u._compute_user_id("abc"), "4fbe3d6ae82ef61f");  // sha1("bot-7:abc:pepper")
    // Same trader and same token as above, but another key. Changing the salt therefore moves a
    // user to a different partition.
    EXPECT_NE(t._compute_user_id("tok"), "7d8067719b0c4782");
}

TEST_F(TraderTest, EngineSettingsMapInLocalAndTokenRuns) {
    Trader t(sma(), {"OGDC"}, {.initial_cash = 0.0});
    SimRunOptions o;
    o.engine_settings = Json::parse(R"({"cycle_minutes": 30, "initial_cash": 5.0, "metrics_path": "m.csv"})");
    // The three empty values are the token, the backend URL and the account id; the two flags are
    // JWT use and local mode.
    const Json local = t._build_config_kwargs(o, std::nullopt, std::nullopt, std::nullopt, false, true);
    // The run's settings are laid over the trader's. cycle_minutes is replaced in its place at the
    // front, while initial_cash comes near the end because a trader's cash of 0 adds no entry of
    // its own.
    EXPECT_EQ(core::json::dump_line(local),
              R"({"cycle_minutes": 30, "position_notional": 100000.0, "require_token": false, "api_token": null, )"
              R"("account_id": null, "use_jwt_auth": false, "backend_url": null, "warm_start": false, )"
              R"("user_id": "local-user", "local_mode": true, "revaluation_interval": 30, "initial_cash": 5.0, )"
              R"("metrics_path": "m.csv"})");
    // The map only matters through this step, so the test also checks that its values arrive in
    // the typed config.
    const EngineConfig c = build_engine_config(local);
    EXPECT_EQ(c.cycle_minutes, 30);
    EXPECT_EQ(c.initial_cash, 5.0);  // the trader's 0 leaves the keyword's value
    EXPECT_EQ(c.metrics_path, fs::path("m.csv"));
    EXPECT_TRUE(c.local_mode);

    Trader rich(sma(), {"OGDC"}, {.initial_cash = 2e6});
    SimRunOptions with_dir;
    with_dir.log_dir = "my-logs";
    with_dir.engine_settings = Json::parse(R"({"initial_cash": 5.0})");
    // The reverse case: the trader has a real cash amount of 2e6, so the 5.0 in the run's settings
    // must lose.
    const Json token_run =
        rich._build_config_kwargs(with_dir, std::string("tok"), std::string("http://h"), std::string("acct"), true, false);
    EXPECT_EQ(token_run["require_token"], true);
    EXPECT_EQ(token_run["api_token"], "tok");
    EXPECT_EQ(token_run["account_id"], "acct");
    EXPECT_EQ(token_run["use_jwt_auth"], true);
    // No user_id was given in the options, so it is derived from the token by the hash tested
    // above.
    EXPECT_EQ(token_run["user_id"], rich._compute_user_id("tok"));
    EXPECT_EQ(token_run["log_dir"], "my-logs");
    EXPECT_EQ(token_run["initial_cash"], 2e6);  // the trader's own cash wins

    SimRunOptions given_user;
    given_user.user_id = "u-1";
    // An explicit user_id takes the place of the derived one, even though a token is present.
    EXPECT_EQ(rich._build_config_kwargs(given_user, std::string("tok"), std::string("http://h"), std::nullopt, false,
                                        false)["user_id"],
              "u-1");
}

TEST_F(TraderTest, EngineConfigRefusesUnknownNamesAndWrongTypes) {
    // An unknown name is an error, not something to skip, so a misspelt setting cannot go
    // unnoticed.
    EXPECT_ERROR(build_engine_config(Json::parse(R"({"token": "x"})")), TypeError,
                 "EngineConfig: unexpected keyword argument 'token'");
    // A number written as a string is not converted.
    EXPECT_THROW(build_engine_config(Json::parse(R"({"cycle_minutes": "5"})")), TypeError);
    // The integer 5 is accepted for a double field, and null leaves an optional field empty.
    const EngineConfig c = build_engine_config(Json::parse(R"({"slippage_bps": 5, "api_token": null})"));
    EXPECT_EQ(c.slippage_bps, 5.0);
    EXPECT_EQ(c.api_token, std::nullopt);
}

TEST_F(TraderTest, EarlyRunFailuresPropagateBeforeAnyEngine) {
    TempDir tmp;
    Trader t(sma(), {"OGDC"});
    // Gives every run the same temp folder, so the check at the end of the test covers what all of
    // them might have written.
    auto run = [&](SimRunOptions o) {
        o.base_dir = tmp.path();
        t.run_sim_trading(std::move(o));
    };
    // Neither a key nor a user id is given here either, so this also shows that the account kind
    // is looked at before the credentials.
    EXPECT_ERROR(run({.account_id = "live-brokerage", .backend_url = "http://127.0.0.1:9"}), ValueError,
                 "Trader.start_sim_trading() supports paper accounts only. Use NorvikClient(account_id='live-brokerage', "
                 "...) for live brokerage reads and orders.");
    // The key is asked for first; the next case supplies it and then gets the complaint about the
    // user id.
    EXPECT_ERROR(run({.account_id = "acct-1", .backend_url = "http://127.0.0.1:9"}), ValueError,
                 "api_key is required for account-scoped paper trading.");
    EXPECT_ERROR(run({.api_key = "k", .account_id = "acct-1", .backend_url = "http://127.0.0.1:9"}), ValueError,
                 "user_id is required for account-scoped paper trading.");
    SimRunOptions bad_keyword;
    bad_keyword.engine_settings = Json::parse(R"({"token": "x"})");
    EXPECT_ERROR(run(bad_keyword), TypeError, "EngineConfig: unexpected keyword argument 'token'");
    // The run's own settings get the trader's sizing rules.
    for (const auto& [settings, message] : std::vector<std::pair<std::string, std::string>>{
             {R"({"initial_cash": -5})", "initial_cash must be a finite number above zero, got -5.0"},
             {R"({"position_notional": 0})", "position_notional must be a finite number above zero, got 0.0"},
             {R"({"initial_cash": 1e14})",
              "initial_cash must be below 2^53 paisa (90,071,992,547,409.92), got 100000000000000.0"}}) {
        // The trader itself was built with valid amounts, so the constructor's check has nothing
        // to object to. Only a second check on the run's own settings can catch these.
        SimRunOptions overridden;
        overridden.engine_settings = Json::parse(settings);
        EXPECT_ERROR(run(overridden), ValueError, message);
    }
    SimRunOptions not_a_feed;
    // Not null, but of the wrong kind for LIVE mode; the message names it by its type_name().
    not_a_feed.data_service = std::make_shared<OtherService>();
    EXPECT_ERROR(run(not_a_feed), ValueError,
                 "LIVE mode requires BarStreamFeed, but got OtherService. Ensure data_service is a BarStreamFeed "
                 "instance.");
    EXPECT_THROW(run({.mode = TradingMode::BACKTEST}), ValueError);  // the engine refuses no data service
    // The same trader has been through every failure above and still holds no engine, so none of
    // them left a half-built one behind.
    EXPECT_FALSE(t.engine());
    // A dashboard on a non-loopback host needs the explicit switch.
    EXPECT_ERROR(run({.dashboard = true, .dashboard_host = "0.0.0.0"}), ValueError,
                 "Dashboard host 0.0.0.0 is not loopback; pass dashboard_allow_remote=true to expose it");
    // The refusal comes before a dashboard is started, so there is no handle to stop.
    EXPECT_FALSE(t.dashboard_handle());
    // An unsafe bot id never reaches a folder.
    Trader unsafe(sma(), {"OGDC"}, {.bot_id = "../up"});
    // The constructor accepts "../up"; the id is refused only when a run needs it as part of a
    // path.
    EXPECT_ERROR(unsafe.run_sim_trading({.base_dir = tmp.path()}), ValueError, "Unsafe path component: '../up'");
    // Nothing was written by any refused run, the unsafe bot id included.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// ---- Live connection handle --------------------------------------------------------

struct RecordedRun {
    // Own copies, not references, because the traders that run_live builds may be gone when the
    // test looks at the records.
    std::vector<std::string> symbols;
    std::string bot_id;
    Json config;
    SimRunOptions options;
};

// Records its run instead of running it.
class RecordingTrader : public Trader {
public:
    // The sink is borrowed, not owned: the vector must outlive every trader that writes to it.
    RecordingTrader(std::vector<RecordedRun>* sink, const StrategySpec& s, std::vector<std::string> symbols,
                    TraderOptions o)
        : Trader(s, std::move(symbols), std::move(o)), sink_(sink) {}
    // run_live gets this object from the factory as its Trader, so this works only as an override
    // of the virtual method.
    void run_sim_trading(SimRunOptions options) override {
        // Reads the trader through its public accessors and takes over the options, so a record
        // holds both what the facade was built with and what the run was asked to do.
        sink_->push_back({symbols(), bot_id(), config(), std::move(options)});
    }

private:
    std::vector<RecordedRun>* sink_;
};

TEST_F(TraderTest, ConnectChecksOnlyTheRequiredKeywords) {
    // This call lacks only the key and the next one lacks only the symbols, so each message can be
    // tied to one missing keyword.
    EXPECT_ERROR(Trader::connect({.user_id = "u", .bot_id = "b", .symbols = std::vector<std::string>{"x"}}), TypeError,
                 "connect() missing required keyword argument 'bot_api_key'");
    EXPECT_ERROR(Trader::connect({.user_id = "u", .bot_id = "b", .bot_api_key = "k"}), TypeError,
                 "connect() missing required keyword argument 'symbols'");
    // A wrong key is accepted at this point: connect() checks that the value is there, not that
    // the backend would take it.
    const LiveTraderHandle h = Trader::connect({.user_id = "u",
                                                .bot_id = "b",
                                                .bot_api_key = "wrong-key",
                                                .symbols = std::vector<std::string>{"ogdc", " Hbl"},
                                                .backend_url = "http://127.0.0.1:9"});
    // The same rule as in the Trader constructor: upper case, with the space kept.
    EXPECT_EQ(h.symbols(), (std::vector<std::string>{"OGDC", " HBL"}));
    EXPECT_EQ(h.user_id(), "u");
    // From here on the values are defaults: 15 minutes, no cash amount and a position size of
    // 100000.
    EXPECT_EQ(h.cycle_minutes(), 15);
    EXPECT_EQ(h.initial_cash(), std::nullopt);
    EXPECT_EQ(h.position_notional(), 100000.0);
}

TEST_F(TraderTest, RunLiveBuildsAFreshFacadeAndRunsLiveWithWarmStart) {
    // Declared before the factory that refers to it, so it is still alive for every recorded run.
    std::vector<RecordedRun> runs;
    // Stands in for the default construction of a Trader. run_live calls it once per run with the
    // arguments it would otherwise build the facade from.
    auto factory = [&runs](const StrategySpec& s, std::vector<std::string> symbols, TraderOptions o) {
        return std::make_unique<RecordingTrader>(&runs, s, std::move(symbols), std::move(o));
    };
    const LiveTraderHandle h = Trader::connect({.user_id = "u",
                                                .bot_id = "bot-1",
                                                .bot_api_key = kToken,
                                                .symbols = std::vector<std::string>{"ogdc"},
                                                .cycle_minutes = 30,
                                                .initial_cash = 5e5,
                                                .position_notional = 2e4},
                                               factory);
    // Installed after connect() and still used by the runs, so a handle without a URL looks it up
    // at run time, not when it is made.
    config::ScopedSettings from_settings(config::Settings{.backend_url = "http://settings.example:1"});
    h.run_live(sma(), Json::parse(R"({"note": "x"})"));
    h.run_live("sma_momentum");
    // An assert, because the code below indexes into runs and calls back() on it.
    ASSERT_EQ(runs.size(), 2u);
    for (const RecordedRun& r : runs) {
        EXPECT_EQ(r.symbols, std::vector<std::string>{"OGDC"});
        EXPECT_EQ(r.bot_id, "bot-1");
        EXPECT_EQ(r.config["cycle_minutes"], 30);
        EXPECT_EQ(r.config["initial_cash"], 5e5);
        EXPECT_EQ(r.config["position_notional"], 2e4);
        EXPECT_EQ(r.options.api_token, kToken);
        EXPECT_EQ(r.options.backend_url, "http://settings.example:1");
        EXPECT_TRUE(r.options.warm_start);
        EXPECT_EQ(r.options.mode, TradingMode::LIVE);
        EXPECT_EQ(r.options.revaluation_interval, 30);
        // The handle's "u" is not passed on. A run with no user_id derives one from its token, as
        // the settings map test shows.
        EXPECT_EQ(r.options.user_id, std::nullopt);
        EXPECT_EQ(r.options.log_dir, std::nullopt);
        EXPECT_EQ(r.options.max_cycles, std::nullopt);
    }
    // The second argument of run_live ends up in the trader's config, next to the three fixed
    // settings.
    EXPECT_EQ(runs[0].config["note"], "x");

    // A repeated facade argument is refused before anything is built.
    EXPECT_ERROR(h.run_live(sma(), Json::parse(R"({"symbols": ["X"]})")), TypeError,
                 "Trader() got multiple values for keyword argument 'symbols'");
    // Still two records: the refused call did not get as far as a run.
    EXPECT_EQ(runs.size(), 2u);

    // A handle's own URL wins; the settings are not needed then.
    const LiveTraderHandle own = Trader::connect({.user_id = "u",
                                                  .bot_id = "bot-1",
                                                  .bot_api_key = kToken,
                                                  .symbols = std::vector<std::string>{"ogdc"},
                                                  .backend_url = "http://own:2"},
                                                 factory);
    // The settings from above are still in force and name another URL, so this shows which of the
    // two wins.
    own.run_live(sma());
    EXPECT_EQ(runs.back().options.backend_url, "http://own:2");
}

}  // namespace
}  // namespace norvik::trader
