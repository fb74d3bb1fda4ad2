#pragma once
// The simulator's backend: an in-memory ledger (accounts, orders,
// executions, reported portfolios, received telemetry) and the REST routes
// that serve it, in the wire forms of norvik::client::Endpoints.
//
// Routes (every one but /health needs "X-Ardent-Token: <token>" or
// "Authorization: Bearer <token>"; otherwise 401 {"detail": "invalid token"}):
//   GET    /health                      {"status": "ok", "sim_time", "market"}
//   GET    /market/status               the twelve status keys, open or closed
//   GET    /auth/validate               {"valid", "token", "user_id", "account_id"}
//   POST   /orders                      201 {"order": {...}}; 422 for a bad body
//   GET    /orders?status=&bot_id=&limit=   {"orders": [...], "count"}
//   DELETE /orders/{id}                 200 the cancelled order; 409 unless QUEUED; 404
//   GET    /executions?[since=][&after_id=]&limit=&bot_id=   {"executions": [...]}
//   POST   /bots/{bot_id}/portfolio     204; kept as the bot's last report
//   GET    /bots/{bot_id}/state         the account's cash, equity and positions
//   POST   /telemetry/cycle-reports, /telemetry/intraday, /telemetry/logs   202
//                                       (a trade log line also moves the ledger,
//                                       see "Trade reports")
//   GET    /market/historical/{symbol}[/intraday]   the history set by a test
// Anything else is 404 {"detail": "not found"}; a known path with another
// method 405.
//
// Orders: accepted orders are QUEUED while trading is not allowed (or no
// price is known for the symbol) and FILLED at once otherwise, at the set
// price, with a commission of notional × commission_rate. A fill that the
// account cannot pay for, or a sell larger than the holding, is REJECTED with
// a "reason". Each fill writes an execution, moves the account's cash and
// positions and announces the new cash (ACCOUNT_UPDATE) through the account
// listener. Other cash changes come only from set_cash() and trade reports.
//
// Accounts: the first account (token, user_id, account_id, initial_cash of
// BackendOptions) and any further ones (BackendOptions::accounts), each with
// its own token. A request acts for its token's account: /auth/validate
// names it, orders are placed in it, /orders, /executions and DELETE
// /orders/{id} see only its orders, and a bot id belongs to the account
// whose token first used it (another account's token gets 403 for it). An
// "account_id" in an order's body or an X-Account-Id header that names
// another account is 403 too. Each account has its own cash and positions,
// and its cash changes go to its own account-update connections.
//
// Trade reports: the engine fills LIVE orders itself and reports each trade
// as a /telemetry/logs line with "stream" "trades" and a "context" holding
// "trade_id" (the engine store's row id: it starts at 1 in every store),
// "store_id" (the id of that store; absent in reports of engines, and of
// trades, from before stores had ids), "symbol", "side" ("BUY" or "SELL"),
// "quantity", "price", "cost" (the amount, quantity × price when absent) and
// "commission" (0 when absent). The reporting account applies each trade
// once, keyed by (bot id, store id, trade id) when the report has a store id
// and by (bot id, trade id) otherwise, so that a bot whose store was
// replaced (its files removed, or another folder) starts no second series
// of the same ids. A BUY takes amount + commission from the cash and adds
// the quantity to the position (the average cost as a fill makes it), a
// SELL adds amount − commission and takes the quantity off. A second report
// of a key is counted as "duplicate" and changes nothing; a report without
// an id ("without_id"), with an unusable figure or a store id that is not a
// non-empty text ("invalid") or selling more than the account holds
// ("unheld_sell") is recorded, counted and never applied (a key it carries
// counts as seen). No ACCOUNT_UPDATE is sent for a report:
// the engine already holds the trade, and the next update's cash includes
// it. The answer is 202 in every case, so the engine takes the report as
// delivered.
//
// Tokens are compared in constant time and never appear in an answer other
// than /auth/validate's own. Bot ids are opaque keys, never file paths.
//
// Thread safety: every member may be called from any thread (one mutex).

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik_sim/http_exchange.hpp"

namespace norvik::sim {

using Json = nlohmann::ordered_json;

// A further paper account of the simulator, with credentials of its own.
struct AccountOptions {
    // 1 to 256 characters, no control characters.
    std::string account_id{};
    // Its API token (the rules of BackendOptions::token; unique).
    std::string token{};
    std::string user_id{};
    double initial_cash = 1'000'000.0;
    // An optional key pair that /ws/market accepts for this account (both
    // or none).
    std::string api_key{};
    std::string secret_key{};
};

struct BackendOptions {
    // The accepted API token (URL-safe, at most 256 characters).
    std::string token = "sim-token";
    std::string user_id = "sim-user";
    std::string account_id = "SIM-PAPER-1";
    double initial_cash = 1'000'000.0;
    // Fraction of the notional charged per fill.
    double commission_rate = 0.0015;
    // Time of ledger records (created_at, executed_at, updated_at).
    std::shared_ptr<core::Clock> clock = nullptr;
    // Accounts besides the first (ids and tokens all distinct).
    std::vector<AccountOptions> accounts{};
};

class Backend {
public:
    // Called with (account id, frame text) whenever an account's cash changes.
    using AccountListener = std::function<void(const std::string&, const std::string&)>;

    explicit Backend(BackendOptions options = {});

    // Answers one request (records nothing; the server records).
    Reply handle(const RecordedRequest& request);

    // Whether `request` carries an account's token (header form), and
    // whether `value` is one (query form).
    bool authorised(const RecordedRequest& request) const;
    bool is_token(std::string_view value) const;
    // The account of a token (none for a wrong one).
    std::optional<std::string> account_of_token(std::string_view token) const;
    bool has_account(std::string_view account_id) const;
    const BackendOptions& options() const { return options_; }

    void set_account_listener(AccountListener listener);

    // Where /market/status comes from (the market model's calendar); unset:
    // open or closed as set_market_open says.
    void set_status_source(std::function<Json()> source);

    // --- market side (a market model takes these over later) ---
    // Open: /market/status says open and can_trade; orders fill at once.
    void set_market_open(bool open);
    // A symbol's entry in the price table, returned by set_price and valid
    // for the backend's life: the market loop keeps one per symbol and sets
    // a step's changed prices with set_prices, under one lock and without
    // looking the names up.
    class PriceSlot {
    public:
        PriceSlot() = default;
        explicit operator bool() const { return price_ != nullptr; }

    private:
        friend class Backend;
        explicit PriceSlot(double* price) : price_(price) {}
        double* price_ = nullptr;
    };
    struct SlotPrice {
        PriceSlot slot;
        double price = 0.0;
    };
    // The fill price of a symbol; also its mark in /bots/{id}/state.
    PriceSlot set_price(const std::string& symbol, double price);
    // Fill prices through slots set_price returned, all or none: ValueError
    // when one is not a positive number or a slot is empty.
    void set_prices(const std::vector<SlotPrice>& prices);
    // Fills every QUEUED order it can at the set prices, oldest first (the
    // first print after an open); returns how many orders left the queue.
    int fill_queued_orders();
    // Daily bars ("data" list) and intraday candles served for a symbol.
    void set_history(const std::string& symbol, Json daily_rows);
    void set_intraday(const std::string& symbol, Json candles);

    // --- ledger ---
    // Sets an account's cash (the first account's without an id) and
    // announces it (reason "cash_set"); a KeyError for an unknown account.
    void set_cash(double cash);
    void set_cash(const std::string& account_id, double cash);
    double cash() const;
    double cash(const std::string& account_id) const;
    // [{"account_id", "user_id", "cash"}] of every account, the first first.
    Json accounts() const;
    // {account id: [{"symbol", "qty", "avg_cost"}, ...]} of every account,
    // each list by symbol.
    Json positions() const;
    // What trade reports did: {"applied", "duplicate", "without_id",
    // "invalid", "unheld_sell"} counts and "refused": the recorded reports
    // that were not applied ({"account_id", "bot_id", "trade_id" (null when
    // none), "store_id" (only when the report had one), "reason", "context",
    // "received_at"}, the first 10,000).
    Json trade_reports() const;
    // Every order, oldest first.
    Json orders() const;
    // Every execution, in (executed_at, execution_id) order.
    Json executions() const;
    // The last portfolio posted for a bot (null when none).
    Json last_reported(const std::string& bot_id) const;
    // Received telemetry bodies by kind: "cycle-reports", "intraday", "logs".
    std::vector<Json> received(const std::string& kind) const;
    // Log lines received with stream "trades".
    std::int64_t trades_reported() const;
    // The ledger to save: {"account_id", "cash" (the first account's),
    // "positions" (positions() of every account), "orders", "executions",
    // "trade_reports": {"counts", "applied", "refused"}} and, with further
    // accounts, "accounts": [{"account_id", "cash"}] of those. "applied"
    // lists every applied trade report ({"account_id", "bot_id", "trade_id",
    // "store_id" (only when the report had one), "symbol", "side",
    // "quantity", "price", "amount", "fees", "applied_at"}); a refused one
    // keeps its "store_id" the same way.
    Json ledger() const;
    // Takes over a saved ledger (the program's ledger.json): cash, orders,
    // executions and trade reports as saved (a reported trade stays applied
    // once; records without "store_id", as older ledgers hold them, keep the
    // key without one), the positions as saved or, in a ledger saved without
    // them, rebuilt from the executions (each counted in its order's
    // account), new ids after the highest saved; an account the ledger does
    // not name keeps its initial cash. Announces nothing. A ValueError for
    // another account's ledger, one naming an account this backend does not
    // have, or a malformed one, and nothing changes then.
    void restore(const Json& ledger);

private:
    struct Position {
        double qty = 0.0;
        double avg_cost = 0.0;
    };
    using Positions = std::map<std::string, Position>;
    struct Account {
        std::string id;
        std::string token;
        std::string user_id;
        double cash = 0.0;
        Positions positions;
    };
    // A cash change to push to one account's connections.
    struct Announcement {
        std::string account_id;
        std::string frame;
    };

    // The account whose token `request` carries (none: no valid token).
    const Account* account_of(const RecordedRequest& request) const;
    const Account* find_account(std::string_view id) const;
    Account& account_at(std::string_view id);
    // Whether `bot_id` may act for `account` (mutex held): a bot belongs to
    // the account that used it first; no bot id is always allowed.
    bool claim_bot(const Json& bot_id, const Account& account);

    Reply route(const RecordedRequest& request, const std::vector<std::string>& segments, const Account& account);
    Reply market_status() const;
    Reply create_order(const RecordedRequest& request, const Account& account);
    Reply list_orders(const RecordedRequest& request, const Account& account) const;
    Reply cancel_order(const std::string& order_id, const Account& account);
    Reply list_executions(const RecordedRequest& request, const Account& account) const;
    Reply report_portfolio(const std::string& bot_id, const RecordedRequest& request, const Account& account);
    Reply bot_state(const std::string& bot_id, const Account& account);
    Reply receive_telemetry(const std::string& kind, const RecordedRequest& request, const Account& account);
    // Applies or refuses one trade report of `account` (mutex held), as the
    // class comment says.
    void take_trade_report(const Json& body, Account& account);
    // What a trade report is applied once by; `store` is none for a report
    // without a store id.
    struct TradeKey {
        std::string bot;
        std::optional<std::string> store;
        std::string trade;
        friend auto operator<=>(const TradeKey&, const TradeKey&) = default;
    };
    void refuse_trade_report(const std::string& reason, const Json& body, const Account& account, const Json& trade_id,
                             const std::optional<std::string>& store_id);
    // The counts of trade_reports() (mutex held).
    Json trade_report_counts_json() const;
    // Takes over the "trade_reports" of a saved ledger (checked first: a
    // ValueError changes nothing); mutex not held.
    struct SavedTradeReports {
        std::set<TradeKey> seen;
        std::vector<Json> applied;
        std::vector<Json> refused;
        std::map<std::string, std::int64_t> counts;
    };
    SavedTradeReports saved_trade_reports(const Json& ledger) const;
    // The other parts of a saved ledger that restore() takes over, each
    // checked as it is read (a ValueError: the ledger is refused); mutex not
    // held. The cash by account: the ledger's own account first, then its
    // "accounts".
    std::map<std::string, double> saved_cash(const Json& ledger) const;
    // The saved orders' accounts, the accounts their bots belong to, and the
    // highest order number.
    struct SavedOrders {
        std::map<std::string, std::string> order_accounts;
        std::map<std::string, std::string> bot_accounts;
        std::int64_t last_order = 0;
    };
    SavedOrders saved_orders(const Json& orders) const;
    // The positions the saved executions build, by account (each counted in
    // its order's account), and the highest execution number.
    static std::map<std::string, Positions> replay_executions(const Json& executions,
                                                             const std::map<std::string, std::string>& order_accounts,
                                                             std::int64_t& last_execution);
    // The ledger's saved positions, when it has them, replace those of their
    // accounts in `positions`.
    void take_saved_positions(const Json& ledger, std::map<std::string, Positions>& positions) const;
    // [{"symbol", "qty", "avg_cost"}] of held positions, by symbol.
    static Json positions_json(const Positions& positions);
    Reply history(const std::string& symbol, bool intraday, const RecordedRequest& request) const;

    // Fills one order (mutex held); returns the account frame to announce,
    // or none when nothing was filled.
    std::optional<Announcement> try_fill(Json& order);
    Announcement account_frame(const Account& account, const std::string& reason,
                               const std::optional<std::string>& order_id) const;
    void announce(const std::optional<Announcement>& announcement);
    std::string now_iso() const;
    std::string next_id(const char* prefix, std::int64_t& counter);

    BackendOptions options_;
    std::shared_ptr<core::Clock> clock_;

    mutable std::mutex mutex_;
    AccountListener listener_;
    std::function<Json()> status_source_;
    bool market_open_ = false;
    std::map<std::string, double> prices_;
    std::map<std::string, Json> daily_;
    std::map<std::string, Json> intraday_;
    // The first account first; the list never changes after construction.
    std::vector<Account> accounts_;
    std::map<std::string, std::string> bot_accounts_;    // bot id -> account id
    std::map<std::string, std::string> order_accounts_;  // order id -> account id
    std::vector<Json> orders_;
    std::vector<Json> executions_;
    std::map<std::string, Json> reported_;
    std::map<std::string, std::vector<Json>> received_;
    std::int64_t trades_reported_ = 0;
    // Trade reports: the keys seen, applied records, refused records and the
    // counts by outcome.
    std::set<TradeKey> seen_trades_;
    std::vector<Json> applied_trades_;
    std::vector<Json> refused_trades_;
    std::map<std::string, std::int64_t> trade_report_counts_;
    std::int64_t order_counter_ = 0;
    std::int64_t execution_counter_ = 0;
};

}  // namespace norvik::sim
