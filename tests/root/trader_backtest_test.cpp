// Trader::run_backtest: the bar source and its checks, the backtest settings
// the facade assembles, the engine it keeps, the bridge binding and the end
// hook; the backend road against a loopback backend of our own.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/config.hpp"
#include "norvik/core/json.hpp"
#include "norvik/strategy.hpp"
#include "norvik/strategy_bridge.hpp"
#include "norvik/trader.hpp"
#include "norvik/trader_core/backtesting/engine.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader {
namespace {

using core::json::Json;
using norvik::testing::HttpServer;
using norvik::testing::RecordedRequest;
using norvik::testing::Reply;
using norvik::testing::ScopedEnv;
using trader_core::strategies::momentum::SMAMomentumStrategy;

// Daily closes 10, 9, 11, 12, 9, 8, 10 from 2025-03-03.
constexpr const char* kBars =
    "date,close\n2025-03-03,10\n2025-03-04,9\n2025-03-05,11\n2025-03-06,12\n2025-03-07,9\n2025-03-08,8\n"
    "2025-03-09,10\n";

// A user strategy that counts its hooks, reads its context and fails its end
// hook.
class Recorder : public strategy::Strategy {
public:
    // A run reports the bridge's class name for this strategy, not this one, as the user-strategy
    // test below checks.
    std::string class_name() const override { return "Recorder"; }
    // Runs once per bar, so cash_seen grows by one entry for each bar: seven for kBars. had_engine
    // latches, and stays true once a single call has seen an engine.
    void on_data(const SymbolTables&) override {
        cash_seen.push_back(context()["portfolio_summary"]["cash"].get<double>());
        had_engine = had_engine || engine() != nullptr;
    }
    // The count goes up before the throw, so a test can tell that the hook ran even though it
    // failed.
    void on_end() override {
        ++ends;
        throw RuntimeError("end hook failed");
    }
    std::vector<double> cash_seen;
    bool had_engine = false;
    int ends = 0;
};

// The fixture starts each test without a token in the environment or the settings, so the values a
// machine happens to have cannot decide which token or URL a run uses.
class TraderBacktestTest : public ::testing::Test {
protected:
    ScopedEnv no_fast{"ARDENT_ALLOW_FAST_CYCLE", nullptr};
    ScopedEnv no_api_token{"ARDENT_API_TOKEN", nullptr};
    ScopedEnv no_token{"ARDENT_TOKEN", nullptr};
    ScopedEnv no_key{"NORVIK_API_KEY_ID", nullptr};
    // Tests that need a backend URL or a token in the settings put a second ScopedSettings on top
    // of this blank one.
    config::ScopedSettings settings{config::Settings{}};
    norvik::testing::TempDir tmp;

    // Each call makes a new strategy, so no indicator state passes between traders. With a period
    // of 2 the averages over kBars from the second bar on are 9.5, 10, 11.5, 10.5, 8.5 and 9,
    // which makes the closes cross them within a few bars.
    static std::shared_ptr<SMAMomentumStrategy> sma() {
        return std::make_shared<SMAMomentumStrategy>(SMAMomentumStrategy::Params{.ma_period = 2});
    }
    // Each call writes the same file name again, so the paths from separate calls compare equal;
    // the csv_path check relies on that.
    std::filesystem::path bars() const { return tmp.write("bars.csv", kBars); }
};

// The backend's token check and daily history, with the requests recorded.
struct Backend {
    HttpServer server;
    Backend() {
        // A missing header and the literal token "refused" both get a 401. Any other token is
        // accepted and echoed, so each test can choose its own and find it again in the recorded
        // requests.
        server.on("GET", "/auth/validate", [](const RecordedRequest& request) {
            const auto token = request.header(client::Endpoints::token_header);
            if (!token || *token == "refused") return Reply::json(Json{{"detail", "invalid token"}}, 401);
            return Reply::json(Json{{"valid", true}, {"token", *token}, {"user_id", "u"}, {"account_id", "a"}});
        });
        // The answer ignores the dates asked for and does not check the token; tokens() is what
        // shows which one was sent. The rows are the first five closes of kBars, 2025-03-03 to
        // 2025-03-07.
        server.on("GET", "/market/historical/ABC", [](const RecordedRequest&) {
            Json rows = Json::array();
            const double closes[] = {10, 9, 11, 12, 9};
            for (int i = 0; i < 5; ++i) {
                // The "0" in the date prefix allows for single-digit days only: i from 0 to 4
                // gives days 3 to 7, and a row with i of 7 or more would make a malformed date.
                rows.push_back(Json{{"date", "2025-03-0" + std::to_string(3 + i)}, {"open", closes[i]},
                                    {"high", closes[i]}, {"low", closes[i]}, {"close", closes[i]}, {"volume", 100}});
            }
            return Reply::json(Json{{"symbol", "ABC"}, {"interval", "1d"}, {"data", rows}});
        });
    }
    // The token header of every request to `path`.
    std::vector<std::string> tokens(const std::string& path) const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : server.requests()) {
            if (r.path == path) out.push_back(r.header(client::Endpoints::token_header).value_or("<none>"));
        }
        return out;
    }
};

TEST_F(TraderBacktestTest, CsvDataNeedsAnExistingFileAndNoToken) {
    // The backend is reachable and its URL is passed in, so the request count of zero further down
    // shows that the CSV road does not call it, not that it had nowhere to call.
    Backend backend;
    Trader trader(sma(), {"abc"});
    const auto missing = tmp / "missing.csv";
    BacktestRunOptions options{.base_url = backend.server.url(), .csv_path = missing};
    EXPECT_ERROR(trader.run_backtest(options), ValueError, "CSV file not found: " + missing.string());
    // The path is checked before an engine is made, so the trader still has none after this
    // failure.
    EXPECT_FALSE(trader.backtest_engine());

    options.csv_path = bars();
    const Json result = trader.run_backtest(options);
    EXPECT_EQ(backend.server.request_count(), 0u);  // no token check, no backend data
    EXPECT_EQ(result["bars_processed"], 7);
    // No dates: the engine got none and ranged over the whole file.
    EXPECT_EQ(result["start"], "2025-03-03");
    EXPECT_EQ(result["end"], "2025-03-09");
    EXPECT_EQ(result["strategy"], "SMAMomentumStrategy");
    ASSERT_TRUE(trader.backtest_engine());
    // This reference points into the engine of the run just made. The later runs in this test may
    // replace that engine, so their checks ask the trader for it again.
    const auto& config = trader.backtest_engine()->config();
    EXPECT_EQ(config.csv_path, bars());
    EXPECT_EQ(config.csv_delimiter, ",");
    EXPECT_EQ(config.csv_encoding, "utf-8");
    EXPECT_FALSE(config.csv_column_mapping);
    EXPECT_EQ(config.position_notional, 100000.0);
    // The symbol was given as "abc"; the engine gets it in upper case.
    EXPECT_EQ(trader.backtest_engine()->symbols(), std::vector<std::string>{"ABC"});
    EXPECT_EQ(trader.backtest_engine()->bot_id(), "default");

    // An empty mapping is left out; a given one is kept.
    options.csv_column_mapping = std::map<std::string, std::string>{};
    trader.run_backtest(options);
    EXPECT_FALSE(trader.backtest_engine()->config().csv_column_mapping);
    options.csv_column_mapping = std::map<std::string, std::string>{{"timestamp", "date"}, {"close", "close"}};
    trader.run_backtest(options);
    EXPECT_EQ(trader.backtest_engine()->config().csv_column_mapping, options.csv_column_mapping);
}

TEST_F(TraderBacktestTest, DatesPassAsTheFacadeRules) {
    // One trader serves all the cases, so a date kept from an earlier run would show up: the case
    // without a start comes right after one that starts on 2025-03-04.
    Trader trader(sma(), {"ABC"});
    // The dates are optional so that the table can hold both an unset date and an empty one, which
    // must give the same result.
    struct Case {
        std::optional<std::string> start, end;
        int bars;
        const char* first;
        const char* last;
    };
    // Both ends of a range count: 2025-03-04 to 2025-03-06 takes the closes 9, 11 and 12, three
    // bars. A lone end of 2025-03-04 would leave two bars if it were applied; the seven expected
    // show that it is not.
    const Case cases[] = {
        {"2025-03-05", std::nullopt, 1, "2025-03-05", "2025-03-05"},  // a lone start is one day
        {"2025-03-05", "", 1, "2025-03-05", "2025-03-05"},
        {"2025-03-04", "2025-03-06", 3, "2025-03-04", "2025-03-06"},
        {std::nullopt, "2025-03-04", 7, "2025-03-03", "2025-03-09"},  // an end without a start is dropped
        {"", "2025-03-04", 7, "2025-03-03", "2025-03-09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.value_or("<none>") + " .. " + c.end.value_or("<none>"));
        const Json r = trader.run_backtest({.start = c.start, .end = c.end, .csv_path = bars()});
        EXPECT_EQ(r["bars_processed"], c.bars);
        EXPECT_EQ(r["start"], c.first);
        EXPECT_EQ(r["end"], c.last);
    }
}

// The two sizes merge in opposite directions: the call's position_notional beats the trader's,
// while the trader's initial_cash beats the call's unless it is unset or zero.
TEST_F(TraderBacktestTest, SettingsMergeTheTradersSizingWithTheCallsOptions) {
    struct Case {
        const char* name;
        TraderOptions trader;
        Json kwargs;
        double position_notional, initial_cash;
    };
    // A size that neither side gives falls back to its default, 100'000 for the position and
    // 1'000'000 for the cash. In the first case the call's 70'000 replaces the trader's 50'000 and
    // the cash stays at its default.
    const Case cases[] = {
        {"call's position wins", {.position_notional = 50'000.0}, Json{{"position_notional", 70'000.0}}, 70'000.0,
         1'000'000.0},
        {"trader's cash wins", {.initial_cash = 2'000'000.0}, Json{{"initial_cash", 500'000}}, 100'000.0,
         2'000'000.0},
        {"no trader cash: the call's stands", {}, Json{{"initial_cash", 500'000}}, 100'000.0, 500'000.0},
        {"a zero trader cash counts as none", {.initial_cash = 0.0}, Json{{"initial_cash", 750'000}}, 100'000.0,
         750'000.0},
        {"trader's sizing alone", {.initial_cash = 300'000.0, .position_notional = 25'000.0}, Json::object(),
         25'000.0, 300'000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trader trader(sma(), {"ABC"}, c.trader);
        trader.run_backtest({.csv_path = bars(), .kwargs = core::ParamMap(c.kwargs)});
        const auto& config = trader.backtest_engine()->config();
        EXPECT_EQ(config.position_notional, c.position_notional);
        EXPECT_EQ(config.initial_cash, c.initial_cash);
    }
    Trader trader(sma(), {"ABC"});
    // Options outside the sizing reach the engine's config under their own names, and an integer
    // is taken for a fractional setting: 5 becomes 5.0.
    trader.run_backtest({.csv_path = bars(), .kwargs = core::ParamMap(Json{{"slippage_bps", 5}, {"min_lot", 10}})});
    EXPECT_EQ(trader.backtest_engine()->config().slippage_bps, 5.0);
    EXPECT_EQ(trader.backtest_engine()->config().min_lot, 10);
    EXPECT_ERROR(trader.run_backtest({.csv_path = bars(), .kwargs = core::ParamMap(Json{{"leverage", 2}})}), TypeError,
                 "unexpected keyword argument 'leverage'");
    // A refused setting builds nothing: the previous engine stays.
    EXPECT_EQ(trader.backtest_engine()->config().min_lot, 10);
}

TEST_F(TraderBacktestTest, UserStrategyIsBoundToTheEngineAndItsEndHookNeverFailsTheCall) {
    // The test keeps its own pointer to the strategy, so it can read the counters after each run.
    auto user = std::make_shared<Recorder>();
    Trader trader(user, {"ABC"}, {.initial_cash = 10'000.0});
    // The end hook throws during this call, yet the result still comes back.
    const Json result = trader.run_backtest({.csv_path = bars()});
    EXPECT_EQ(result["strategy"], "StrategyBridge");
    EXPECT_EQ(user->cash_seen.size(), 7u);
    EXPECT_EQ(user->cash_seen.front(), 10'000.0);  // read from the engine's portfolio
    EXPECT_TRUE(user->had_engine);
    EXPECT_EQ(user->ends, 1);
    // Both sides must hold the same portfolio object, not equal copies, or the strategy would read
    // books that the engine does not update.
    EXPECT_EQ(trader.adapter()->portfolio_service(), trader.backtest_engine()->portfolio());
    trader.run_backtest({.csv_path = bars()});
    EXPECT_EQ(user->ends, 2);  // once per backtest

    // A failing run keeps its engine and skips the end hook.
    const auto empty = tmp.write("empty.csv", "date,close\n");
    // Holding the old engine keeps its address in use, so the inequality below cannot fail by a
    // new engine landing on the same address. The header-only file exists and so passes the path
    // check; the run fails later, when the engine is already in place.
    const auto before = trader.backtest_engine();
    EXPECT_ERROR(trader.run_backtest({.csv_path = empty}), DataProviderError, "CSV file is empty: " + empty.string());
    EXPECT_NE(trader.backtest_engine(), before);
    EXPECT_EQ(user->ends, 2);
}

TEST_F(TraderBacktestTest, BackendDataUsesTheValidatedTokenAndUrlNeverTheSettings) {
    Backend backend;
    // This server has no routes. It is there only to count requests, and a single one would mean
    // that the run had used the settings' URL.
    HttpServer settings_backend;
    config::ScopedSettings configured(
        config::Settings{.backend_url = settings_backend.url(), .api_token = "settings-token"});
    Trader trader(sma(), {"ABC"}, {.position_notional = 1'000.0});
    const Json result = trader.run_backtest(
        {.start = "2025-03-03", .end = "2025-03-07", .api_token = "call-token", .base_url = backend.server.url()});
    EXPECT_EQ(result["bars_processed"], 5);
    // The averages from the second bar on are 9.5, 10, 11.5 and 10.5. The close of 11 rises above
    // 10, 12 stays above 11.5, and 9 falls below 10.5, which gives one buy and one sale.
    EXPECT_EQ(result["trades_count"], 2);  // SMA(2): a buy at 11, a sale at 9
    EXPECT_EQ(backend.tokens("/auth/validate"), std::vector<std::string>{"call-token"});
    EXPECT_EQ(backend.tokens("/market/historical/ABC"), std::vector<std::string>{"call-token"});
    EXPECT_EQ(settings_backend.request_count(), 0u);
    // Neither the token nor the URL is a backtest setting.
    EXPECT_FALSE(trader.backtest_engine()->config().csv_path);

    // A refused token builds nothing.
    Trader refused(sma(), {"ABC"});
    EXPECT_ERROR(refused.run_backtest({.api_token = "refused", .base_url = backend.server.url()}), ValueError,
                 "API token was rejected by the backend");
    EXPECT_FALSE(refused.backtest_engine());
}

TEST_F(TraderBacktestTest, TokenAndUrlComeFromTheArgumentsTheEnvironmentAndTheSettings) {
    Backend backend;
    Backend other;
    // base_url wins over backend_url; a blank base_url means the settings' URL
    // (trailing "/" dropped) even with backend_url given.
    config::ScopedSettings configured(config::Settings{.backend_url = backend.server.url() + "//"});
    // For the environment fields nullptr leaves the variable unset and "" sets it to an empty
    // value; both must be passed over in the search for a token.
    struct Case {
        const char* name;
        std::optional<std::string> api_token;
        const char* ardent_api_token;
        const char* ardent_token;
        const char* key_id;
        std::optional<std::string> base_url, backend_url;
        const Backend* reached;
        const char* token;
    };
    const std::string here = backend.server.url(), there = other.server.url();
    // In the third case the argument and ARDENT_API_TOKEN are empty, so ARDENT_TOKEN supplies
    // "env", and the spaces around base_url are trimmed. The second case cannot tell backend_url
    // from the settings, as both name the same server; the last one can, because its backend_url
    // names the other server.
    const Case cases[] = {
        {"argument first", "arg", "api-env", "env", "key", there, here, &other, "arg"},
        {"ARDENT_API_TOKEN next", std::nullopt, "api-env", "env", "key", "", here, &backend, "api-env"},
        {"empty values are skipped", "", "", "env", "key", "  " + there + " ", std::nullopt, &other, "env"},
        {"NORVIK_API_KEY_ID last", std::nullopt, nullptr, "", "key", std::nullopt, std::nullopt, &backend, "key"},
        {"blank base_url: the settings", "arg", nullptr, nullptr, nullptr, "   ", there, &backend, "arg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These cover the fixture's values for one case only and end with the iteration, so the
        // check after the loop again finds no token in the environment.
        ScopedEnv a("ARDENT_API_TOKEN", c.ardent_api_token);
        ScopedEnv b("ARDENT_TOKEN", c.ardent_token);
        ScopedEnv k("NORVIK_API_KEY_ID", c.key_id);
        // Both servers outlive the cases, so their records are emptied first; otherwise the exact
        // comparisons below would include requests from earlier cases.
        backend.server.clear_requests();
        other.server.clear_requests();
        Trader trader(sma(), {"ABC"});
        trader.run_backtest({.start = "2025-03-03",
                             .end = "2025-03-07",
                             .api_token = c.api_token,
                             .backend_url = c.backend_url,
                             .base_url = c.base_url});
        EXPECT_EQ(c.reached->tokens("/auth/validate"), std::vector<std::string>{c.token});
        EXPECT_EQ(c.reached->tokens("/market/historical/ABC"), std::vector<std::string>{c.token});
        const Backend* unused = c.reached == &backend ? &other : &backend;
        EXPECT_EQ(unused->server.request_count(), 0u);
    }
    // No token at all: the check refuses before any request.
    Trader trader(sma(), {"ABC"});
    EXPECT_ERROR(trader.run_backtest({.base_url = here}), ValueError,
                 "API token is required. Set ARDENT_TOKEN or pass api_token.");
}

}  // namespace
}  // namespace norvik::trader
