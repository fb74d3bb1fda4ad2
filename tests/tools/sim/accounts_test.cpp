// Several paper accounts in one simulator: each token acts for its own
// account (orders, executions, bots, cash), account updates reach only that
// account's connections, and the ledger keeps every account across a
// restart.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/accounts_file.hpp"
#include "norvik_sim/control.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/blocking_websocket.hpp"
#include "support/error_assert.hpp"

namespace norvik::sim {
namespace {

using namespace std::chrono_literals;
using norvik::testing::BlockingWebSocket;
using Kind = core::WebSocketEvent::Kind;
using core::http::Method;

// two_accounts() does not set this id; the tests expect it to be the id of the account that owns
// `kFirstToken`. It is also spelt out in expected error messages further down.
constexpr const char* kFirst = "SIM-PAPER-1";
constexpr const char* kSecond = "SIM-PAPER-2";
// The stream queries and one bot path below repeat these token texts by hand, so a change here
// must be made there as well.
constexpr const char* kFirstToken = "first-token";
constexpr const char* kSecondToken = "second-token";

// The top-level fields describe the first account, and `accounts` lists only the additional ones.
// The commission rate is a fraction: an order worth 10,000 costs 10 more.
BackendOptions two_accounts(std::shared_ptr<core::Clock> clock) {
    return BackendOptions{.token = kFirstToken,
                          .initial_cash = 100'000.0,
                          .commission_rate = 0.001,
                          .clock = std::move(clock),
                          .accounts = {AccountOptions{.account_id = kSecond,
                                                      .token = kSecondToken,
                                                      .user_id = "trader-2",
                                                      .initial_cash = 50'000.0,
                                                      .api_key = "second-key",
                                                      .secret_key = "second-secret"}}};
}

// GoogleTest builds a new fixture for each test, so each starts with untouched cash and no orders.
// The exact counts and sums below depend on that.
class AccountsTest : public ::testing::Test {
protected:
    // Must stay above `server`, whose initializer passes it on; members are initialized in the
    // order of declaration.
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(core::DateTime::utc(2025, 10, 20, 5, 15, 0));
    // The stream tests expect sockets without valid credentials to be turned away, hence the
    // required authentication. The admin token is the one the cash request sends.
    SimServer server{{.backend = two_accounts(clock), .admin_token = "admin-1",
                      .stream = {.auth = StreamAuth::required}}};
    core::http::Client http{};

    // With the market open and a price of 100, a market order fills at once, and every expected
    // sum in these tests is worked out from that price.
    void SetUp() override {
        server.backend().set_market_open(true);
        server.backend().set_price("OGDC", 100.0);
    }

    static core::http::Headers as(const char* token) { return {{"X-Ardent-Token", token}}; }

    // Sends one request as the owner of `token` and returns the answer whatever its status, so
    // tests can check refusals directly. `extra` is for headers such as X-Account-Id.
    core::http::Response call(Method method, const std::string& path, const char* token, const Json& body = nullptr,
                              core::http::Headers extra = {}) {
        core::http::Request request;
        request.method = method;
        request.url = server.url() + path;
        request.headers = as(token);
        for (const auto& [name, value] : extra) request.headers.set(name, value);
        // A JSON null stands for no body; the request then goes out without a Content-Type too.
        if (!body.is_null()) {
            request.headers.set("Content-Type", "application/json");
            request.body = core::json::dump_compact(body);
        }
        return http.request(request);
    }

    // Without `account` the body names no account, which leaves the token alone to decide whose
    // order it is. Passing one lets a test name an account that does not match the token.
    core::http::Response order(const char* token, const std::string& bot, double qty, Json account = nullptr) {
        Json body{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", qty}, {"order_type", "MARKET"}, {"bot_id", bot}};
        if (!account.is_null()) body["account_id"] = account;
        return call(Method::Post, "/orders", token, body);
    }

    // The connection is made in the constructor, so a refused one shows up as a ConnectionError
    // from this call. Token and account are given apart so that a test can mismatch them.
    std::unique_ptr<BlockingWebSocket> account_stream(const char* token, const char* account) {
        return std::make_unique<BlockingWebSocket>(client::account_updates_url(server.url() + "/", token, account));
    }
};

// Trades with one token and checks that the other account's cash, holdings, orders and executions
// do not move.
TEST_F(AccountsTest, EachTokenActsForItsOwnAccount) {
    const Json who = call(Method::Get, "/auth/validate", kSecondToken).json();
    EXPECT_EQ(who["account_id"], kSecond);
    EXPECT_EQ(who["user_id"], "trader-2");
    EXPECT_EQ(who["token"], kSecondToken);
    EXPECT_EQ(call(Method::Get, "/auth/validate", kFirstToken).json()["account_id"], kFirst);

    // A fill moves the cash and holding of the ordering token's account only.
    const Json placed = order(kSecondToken, "b2", 100).json()["order"];
    EXPECT_EQ(placed["account_id"], kSecond);
    EXPECT_EQ(placed["status"], "FILLED");
    // 100 shares at 100 cost 10,000 and the commission is 0.001 of that, so 39,990 is left.
    EXPECT_DOUBLE_EQ(server.backend().cash(kSecond), 50'000.0 - 10'000.0 - 10.0);
    EXPECT_DOUBLE_EQ(server.backend().cash(kFirst), 100'000.0);
    const Json second_state = call(Method::Get, "/bots/b2/state", kSecondToken).json();
    EXPECT_EQ(second_state["account_id"], kSecond);
    ASSERT_EQ(second_state["positions"].size(), 1u);
    EXPECT_EQ(second_state["positions"][0]["qty"], 100.0);
    // Asked before the first account places its own order, so the full starting cash and an empty
    // list are still right.
    const Json first_state = call(Method::Get, "/bots/b1/state", kFirstToken).json();
    EXPECT_EQ(first_state["account_id"], kFirst);
    EXPECT_EQ(first_state["cash"], 100'000.0);
    EXPECT_TRUE(first_state["positions"].empty());

    // Orders and executions are seen by their own account only, even when
    // asked for by the other account's bot id.
    ASSERT_EQ(order(kFirstToken, "b1", 10).status, 201);
    // A foreign bot id in a list filter gives an empty list, not an error; a foreign bot in the
    // path is refused with 403, as the next test checks.
    const Json first_orders = call(Method::Get, "/orders?bot_id=b2", kFirstToken).json();
    EXPECT_EQ(first_orders["count"], 0);
    EXPECT_EQ(call(Method::Get, "/orders", kFirstToken).json()["count"], 1);
    EXPECT_EQ(call(Method::Get, "/executions?limit=100&bot_id=b2", kFirstToken).json()["executions"].size(), 0u);
    const Json second_executions = call(Method::Get, "/executions?limit=100&bot_id=b2", kSecondToken).json()["executions"];
    ASSERT_EQ(second_executions.size(), 1u);
    EXPECT_EQ(second_executions[0]["order_id"], placed["id"]);

    // Cancelling another account's order finds nothing to cancel.
    server.backend().set_market_open(false);
    const std::string queued = order(kSecondToken, "b2", 5).json()["order"]["id"].get<std::string>();
    // The wrong token goes first: the owner's cancel after it succeeds only if the refused one
    // left the order alone. The 404 is the same answer as for an order that does not exist.
    EXPECT_EQ(call(Method::Delete, "/orders/" + queued, kFirstToken).status, 404);
    EXPECT_EQ(call(Method::Delete, "/orders/" + queued, kSecondToken).json()["status"], "CANCELLED");
}

TEST_F(AccountsTest, AnotherAccountsNameOrBotIsForbidden) {
    // This order ties bot b1 to the first account. Without it the second account's requests for b1
    // would have no foreign owner to run into.
    ASSERT_EQ(order(kFirstToken, "b1", 1).status, 201);
    struct Case {
        const char* what;
        core::http::Response response;
    };
    // The five requests are sent while this list is being built, in the order written, and the
    // loop below only compares the stored answers. All of them are therefore done before the
    // ledger is checked.
    const std::vector<Case> cases = {
        {"order naming the other account", order(kSecondToken, "b2", 1, kFirst)},
        {"order for the other account's bot", order(kSecondToken, "b1", 1)},
        {"state of the other account's bot", call(Method::Get, "/bots/b1/state", kSecondToken)},
        {"portfolio of the other account's bot",
         call(Method::Post, "/bots/b1/portfolio", kSecondToken,
              Json{{"equity", 1}, {"cash", 1}, {"positions_value", 0}, {"initial_cash", 1}})},
        {"account header of the other account", call(Method::Get, "/orders", kSecondToken, nullptr, {{"X-Account-Id", kFirst}})},
    };
    // EXPECT rather than ASSERT, so one wrong status does not hide the cases after it; `what`
    // tells them apart.
    for (const Case& c : cases) EXPECT_EQ(c.response.status, 403) << c.what;
    // Nothing of it reached the ledger; naming one's own account is fine.
    EXPECT_EQ(server.backend().orders().size(), 1u);
    EXPECT_EQ(order(kSecondToken, "b2", 1, kSecond).status, 201);
    EXPECT_EQ(call(Method::Get, "/orders", kSecondToken, nullptr, {{"X-Account-Id", kSecond}}).status, 200);
}

TEST_F(AccountsTest, AccountUpdatesReachOnlyTheirAccountsConnections) {
    // The token's own account only.
    for (const auto& [token, account] : {std::pair{kSecondToken, kFirst}, std::pair{kFirstToken, kSecond}}) {
        EXPECT_THROW(account_stream(token, account), ConnectionError) << token << " for " << account;
    }
    auto first = account_stream(kFirstToken, kFirst);
    auto second = account_stream(kSecondToken, kSecond);
    // The two refused attempts above count as well: 2 refused and 2 accepted make 4. Waiting here
    // makes sure both streams are known to the server before the order that should reach one of
    // them.
    ASSERT_TRUE(server.wait_for_connections(Socket::account, 4));

    ASSERT_EQ(order(kSecondToken, "b2", 10).status, 201);
    const core::WebSocketEvent fill = second->receive();
    ASSERT_EQ(fill.kind, Kind::text);
    const Json frame = Json::parse(fill.data);
    EXPECT_EQ(frame["account_id"], kSecond);
    EXPECT_EQ(frame["reason"], "order_filled");
    // 10 shares at 100 cost 1,000 plus a commission of 1, which leaves 48,999.
    EXPECT_DOUBLE_EQ(frame["new_cash"].get<double>(), 50'000.0 - 1'000.0 - 1.0);

    // The control API moves one account's cash, and tells that account.
    core::http::Request cash;
    cash.method = Method::Post;
    cash.url = server.url() + "/_sim/accounts/" + kFirst + "/cash";
    cash.headers = {{"X-Sim-Admin", "admin-1"}, {"Content-Type", "application/json"}};
    // The amount is a change, not a new balance: 100,000 - 500 gives the 99,500 expected below.
    // The first account has not traded in this test.
    cash.body = R"({"delta": -500})";
    const core::http::Response moved = http.request(cash);
    ASSERT_EQ(moved.status, 200);
    EXPECT_EQ(moved.json()["cash"], 99'500.0);
    const core::WebSocketEvent update = first->receive();
    ASSERT_EQ(update.kind, Kind::text);
    EXPECT_EQ(Json::parse(update.data)["account_id"], kFirst);
    EXPECT_EQ(Json::parse(update.data)["new_cash"], 99'500.0);
    // Reuses the same admin request with only the address changed, so the 404 can come only from
    // the unknown account.
    cash.url = server.url() + "/_sim/accounts/NOBODY/cash";
    EXPECT_EQ(http.request(cash).status, 404);

    // Neither saw the other's update.
    EXPECT_EQ(first->receive(200ms).kind, Kind::timeout);
    EXPECT_EQ(second->receive(200ms).kind, Kind::timeout);
    const Json accounts = server.state()["accounts"];
    ASSERT_EQ(accounts.size(), 2u);
    // Compares the whole object, so a field added to this state, such as a token, would fail the
    // test. The cash is 50,000 - 1,001 = 48,999; the first account comes before it at index 0.
    EXPECT_EQ(accounts[1], (Json{{"account_id", kSecond}, {"user_id", "trader-2"}, {"cash", 50'000.0 - 1'001.0}}));
}

// The market stream is not tied to one account, so either token or a complete key pair must open
// it.
TEST_F(AccountsTest, TheMarketStreamTakesEveryAccountsCredentials) {
    const std::string base = server.ws_url() + std::string(client::Endpoints::ws_market);
    for (const std::string query : {"?token=first-token", "?token=second-token", "?api_key=second-key&secret_key=second-secret"}) {
        // The socket is a temporary: it connects and is closed again within the statement.
        EXPECT_NO_THROW(BlockingWebSocket(base + query)) << query;
    }
    // Three refusals: an unknown token, a real api_key with a wrong secret that is itself a valid
    // token, and no credentials at all.
    for (const std::string query : {"?token=third-token", "?api_key=second-key&secret_key=first-token", ""}) {
        EXPECT_THROW(BlockingWebSocket(base + query), ConnectionError) << query;
    }
}

// Works on Backend directly, without a server. One backend trades and is destroyed, and others are
// then built from its saved ledger.
TEST(AccountsLedgerTest, EveryAccountSurvivesARestart) {
    auto clock = std::make_shared<core::ManualClock>(core::DateTime::utc(2025, 10, 20, 5, 15, 0));
    Json saved;
    {
        // The inner scope ends this backend before the restore, so only `saved` carries anything
        // across.
        Backend backend(two_accounts(clock));
        backend.set_market_open(true);
        backend.set_price("OGDC", 100.0);
        // The costs with commission are 20 * 100 + 2 = 2,002 for the first account and 30 * 100 +
        // 3 = 3,003 for the second, the sums checked after the restore.
        for (const auto& [token, qty] : {std::pair{kFirstToken, 20}, std::pair{kSecondToken, 30}}) {
            RecordedRequest request{.method = "POST"};
            split_target("/orders", request);
            request.headers = {{"X-Ardent-Token", token}};
            request.body = core::json::dump_compact(
                Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", qty}, {"bot_id", std::string("bot-") + token}});
            ASSERT_EQ(backend.handle(request).status, 201);
        }
        saved = backend.ledger();
    }
    // The first account sits at the top level of the ledger and "accounts" holds only the others,
    // so two accounts give a list of one.
    ASSERT_EQ(saved["accounts"].size(), 1u);
    EXPECT_EQ(saved["account_id"], kFirst);
    EXPECT_DOUBLE_EQ(saved["cash"].get<double>(), 100'000.0 - 2'002.0);

    // The options are the same as before, so each account starts at its initial cash and only
    // restore() can bring the lower sums.
    Backend restored(two_accounts(clock));
    restored.restore(saved);
    EXPECT_DOUBLE_EQ(restored.cash(kFirst), 100'000.0 - 2'002.0);
    EXPECT_DOUBLE_EQ(restored.cash(kSecond), 50'000.0 - 3'003.0);
    RecordedRequest state{.method = "GET"};
    split_target("/bots/bot-second-token/state", state);
    state.headers = {{"X-Ardent-Token", kSecondToken}};
    // Checks the holding through the same request a client would send, so the restored position
    // must also be reachable by its owner's token.
    const Json answer = core::json::parse(restored.handle(state).body);
    EXPECT_EQ(answer["account_id"], kSecond);
    ASSERT_EQ(answer["positions"].size(), 1u);
    EXPECT_EQ(answer["positions"][0]["qty"], 30.0);
    // The bots stay with their accounts.
    state.headers = {{"X-Ardent-Token", kFirstToken}};
    // The same request with only the token changed: the link between bot and account has to come
    // back with the ledger, or this would not be refused.
    EXPECT_EQ(restored.handle(state).status, 403);

    // A saved account this backend does not have stops the take-over, and
    // nothing changes; an account the ledger does not name keeps its cash.
    Backend single(BackendOptions{.token = kFirstToken, .initial_cash = 100'000.0, .clock = clock});
    EXPECT_ERROR(single.restore(saved), ValueError,
                 "the saved ledger holds account 'SIM-PAPER-2', which this simulator does not have");
    // The first account's order could have been taken over, but it is not: the restore is all or
    // nothing.
    EXPECT_EQ(single.orders().size(), 0u);
    Json first_only = saved;
    // Leaves a ledger that names the first account alone at its top level.
    first_only.erase("accounts");
    Backend fresh(two_accounts(clock));
    fresh.restore(first_only);
    EXPECT_DOUBLE_EQ(fresh.cash(kSecond), 50'000.0);
    // Both orders are still there, because the ledger keeps them outside the "accounts" entry that
    // was removed.
    EXPECT_EQ(fresh.orders().size(), 2u);
}

// Bad input is refused at two levels: parse_accounts() checks the shape of the list, and the
// Backend constructor checks the accounts against each other. The expected messages name accounts
// and keys but do not repeat the tokens given.
TEST(AccountsOptionsTest, BadAccountsAreRefusedWithoutShowingTheirTokens) {
    struct Case {
        Json list;
        std::string message;
    };
    // Entries are counted from 1 in the messages. In the nested braces the outermost pair is the
    // list, the next one an object and the innermost a key with its value.
    const std::vector<Case> cases = {
        {Json::object(), "the accounts file must hold a JSON list of accounts"},
        {Json::array({1}), "account entry 1 is not a JSON object"},
        {Json::array({{{"token", "t-2"}}}), "account entry 1 has no \"account_id\""},
        {Json::array({{{"account_id", "A2"}}}), "account entry 1 (A2) has no \"token\""},
        {Json::array({{{"account_id", "A2"}, {"token", "t-2"}, {"cash", 5}}}), "account entry 1 has an unknown key \"cash\""},
        {Json::array({{{"account_id", "A2"}, {"token", 7}}}), "account entry 1: \"token\" must be text"},
        {Json::array({{{"account_id", "A2"}, {"token", "t-2"}, {"initial_cash", -1}}}),
         "account entry 1: \"initial_cash\" must be a number of at least 0"},
    };
    // The 10.0 is the cash for entries that give none. A failing case prints its own list to show
    // which one it was.
    for (const Case& c : cases) EXPECT_ERROR(parse_accounts(c.list, 10.0), ValueError, c.message) << c.list.dump();

    const std::vector<AccountOptions> parsed =
        parse_accounts(Json::array({{{"account_id", "A2"}, {"token", "t-2"}}}), 10.0);
    ASSERT_EQ(parsed.size(), 1u);
    // The entry has no "initial_cash", so it takes the second argument of parse_accounts().
    EXPECT_EQ(parsed[0].initial_cash, 10.0);

    // Adds one extra account to a backend whose first account has `kFirstToken`. The checks run in
    // the constructor, so the errors below are thrown while the lambda runs.
    const auto backend_with = [](AccountOptions extra) {
        return Backend(BackendOptions{.token = kFirstToken, .accounts = {std::move(extra)}});
    };
    // Without a user id the account gets "sim-user-" followed by its own id. Index 0 is the first
    // account, so the added one is at 1.
    EXPECT_EQ(backend_with({.account_id = "A2", .token = "t-2"}).accounts()[1]["user_id"], "sim-user-A2");
    // The options do not name the first account's id, yet it still counts as taken.
    EXPECT_ERROR(backend_with({.account_id = kFirst, .token = "t-2"}), ValueError, "account SIM-PAPER-1 is given twice");
    // A token has to lead to exactly one account, so sharing one is refused; the message names the
    // account that holds it instead of the token.
    EXPECT_ERROR(backend_with({.account_id = "A2", .token = kFirstToken}), ValueError,
                 "account A2 has the token of account SIM-PAPER-1");
    EXPECT_ERROR(backend_with({.account_id = "A2", .token = "t 2"}), ValueError,
                 "account A2's token must hold only A-Z, a-z, 0-9, '-' and '_'");
    // The id holds a real line break, and the message shows it as a backslash and an "n", so the
    // error stays on one line.
    EXPECT_ERROR(backend_with({.account_id = "A\n2", .token = "t-2"}), ValueError,
                 "an account id must have 1 to 256 characters and no control characters: 'A\\n2'");
    // Only the api_key is set here. A key pair is optional, but one half without the other is
    // refused.
    EXPECT_ERROR(backend_with({.account_id = "A2", .token = "t-2", .api_key = "k"}), ValueError,
                 "account A2 has half a key pair: give both api_key and secret_key, or neither");
}

}  // namespace
}  // namespace norvik::sim
