/*
 * Plays a trading backend in memory: handle finds the account by its token, route picks a handler
 * by path and method, and the handlers answer with a status and mostly JSON. Cash, positions,
 * orders and executions sit behind one mutex, which handlers take themselves and helpers such as
 * try_fill and claim_bot expect to be held. Account updates are composed under that lock and
 * delivered after it is released. Accounts are added in the constructor, and the account
 * references passed between methods rely on that list not growing afterwards. The control side
 * sets prices and cash, fills waiting orders, and saves or restores the ledger.
 */
#include "norvik_sim/backend.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "norvik/client.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::sim {

using client::Endpoints;

namespace {

constexpr std::size_t kReceivedLimit = 10'000;  // per telemetry kind

}  // namespace

Reply json_reply(const Json& body, int status) {
    return Reply{.status = status, .body = core::json::dump_compact(body)};
}

Reply detail(int status, const std::string& text) { return json_reply(Json{{"detail", text}}, status); }

// Equal texts, in time that depends on the lengths only.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Any differing bit stays set in diff, so the loop runs to the end wherever the first
    // difference lies.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

namespace {

// Valid JSON that is a list, number or text is refused like broken JSON, so callers can look up
// keys without another type check.
std::optional<Json> parse_object(const std::string& body) {
    std::optional<Json> parsed = core::json::try_parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

// The order matters: get<double> throws on a value that is not a number.
bool is_finite_number(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

std::optional<core::DateTime> parse_time(const std::string& text) {
    try {
        core::DateTime t = core::DateTime::from_iso(text);
        // A time without an offset is taken as UTC, so that it can be compared with the aware
        // times of the executions.
        if (t.is_naive()) t = t.with_zone(core::TimeZone::utc());
        return t;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The "limit" parameter (negative counts as 0), `fallback` without one; none
// when it is not an integer.
std::optional<std::size_t> limit_of(const RecordedRequest& request, std::size_t fallback) {
    const std::optional<std::string> text = request.param("limit");
    if (!text) return fallback;
    try {
        // "-5" becomes 0 and so lists nothing. stoll throws on text that does not start with a
        // number and on one too large, and both end as none.
        return static_cast<std::size_t>(std::max(0LL, std::stoll(*text)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// --- records -----------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Header names match in any letter case; when a name is repeated, the first one wins.
    const std::string wanted = core::ascii_lower(name);
    for (const auto& [key, value] : headers) {
        if (core::ascii_lower(key) == wanted) return value;
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
    // Unlike header names, parameter names must match exactly; the first of several equal names
    // wins.
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Replaces each "%" followed by two hex digits with that byte: "%2F" gives 2 * 16 + 15 = 47, a
// slash. Anything malformed is copied as it stands, and "+" is not turned into a space.
std::string percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is kept literally.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex(text[i + 1]);
            const int low = hex(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Skips the two digits; the loop's own step moves past the percent sign.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Cuts the path at slashes and decodes each piece afterwards, so "a%2Fb" stays one segment holding
// "a/b". Empty pieces vanish: "//orders/" gives the single segment "orders".
std::vector<std::string> path_segments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
            continue;
        }
        const std::size_t slash = path.find('/');
        out.push_back(percent_decode(path.substr(0, slash)));
        if (slash == std::string_view::npos) break;
        // Leaves the slash at the front, where the next round drops it.
        path.remove_prefix(slash);
    }
    return out;
}

// Fills the target fields of a request. "/orders?status=QUEUED&limit" gives the path "/orders" and
// the pairs status = "QUEUED" and limit = "". The path stays encoded here, since path_segments
// decodes it only after cutting.
void split_target(std::string_view target, RecordedRequest& request) {
    request.target = std::string(target);
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    request.raw_query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
    request.query.clear();
    // A view into the request's own raw_query, which must not change while the loop runs.
    std::string_view rest = request.raw_query;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (!pair.empty()) {
            // Only the first "=" separates, so "a=b=c" is the name a with the value "b=c".
            const std::size_t eq = pair.find('=');
            request.query.emplace_back(percent_decode(pair.substr(0, eq)),
                                       eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
}

// --- Backend -------------------------------------------------------------------

namespace {

bool id_character(char c, std::string_view extra) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
}

void check_token(const std::string& token, const std::string& whose) {
    // The messages say whose token is wrong but do not repeat its text.
    if (token.empty() || token.size() > 256) throw ValueError(whose + " token must have 1 to 256 characters");
    for (char c : token) {
        if (!id_character(c, "-_")) throw ValueError(whose + " token must hold only A-Z, a-z, 0-9, '-' and '_'");
    }
}

// Account ids travel percent-encoded (queries, control API paths), so any
// printable text will do.
void check_account_id(const std::string& id) {
    // The cast matters: where char is signed, bytes of UTF-8 letters are negative and would count
    // as control characters. The length limit is in bytes.
    const bool valid = !id.empty() && id.size() <= 256 &&
                       std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (!valid) throw ValueError("an account id must have 1 to 256 characters and no control characters: " + core::repr_text(id));
}

}  // namespace

Backend::Backend(BackendOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : core::default_clock()) {
    check_token(options_.token, "the simulator's");
    check_account_id(options_.account_id);
    if (!std::isfinite(options_.initial_cash)) throw ValueError("the initial cash must be a finite number");
    // The main account goes in first, and ledger and saved_cash rely on finding it at the front.
    accounts_.push_back(Account{.id = options_.account_id,
                                .token = options_.token,
                                .user_id = options_.user_id,
                                .cash = options_.initial_cash,
                                .positions = {}});
    for (const AccountOptions& extra : options_.accounts) {
        check_account_id(extra.account_id);
        check_token(extra.token, "account " + extra.account_id + "'s");
        if (!std::isfinite(extra.initial_cash)) {
            throw ValueError("account " + extra.account_id + "'s initial cash must be a finite number");
        }
        // True when exactly one of the two is empty.
        if (extra.api_key.empty() != extra.secret_key.empty()) {
            throw ValueError("account " + extra.account_id + " has half a key pair: give both api_key and secret_key, or neither");
        }
        // Compares with every account taken so far, the main one included. Ids must be unique
        // because lookups stop at the first match, and tokens because a token alone decides whose
        // request it is.
        for (const Account& known : accounts_) {
            if (known.id == extra.account_id) throw ValueError("account " + extra.account_id + " is given twice");
            if (known.token == extra.token) {
                throw ValueError("account " + extra.account_id + " has the token of account " + known.id);
            }
        }
        accounts_.push_back(Account{.id = extra.account_id,
                                    .token = extra.token,
                                    .user_id = extra.user_id.empty() ? "sim-user-" + extra.account_id : extra.user_id,
                                    .cash = extra.initial_cash,
                                    .positions = {}});
    }
}

const Backend::Account* Backend::find_account(std::string_view id) const {
    for (const Account& account : accounts_) {
        if (account.id == id) return &account;
    }
    return nullptr;
}

// The counterpart of find_account for code that changes an account: it gives a mutable reference,
// and an unknown id is a KeyError instead of a null pointer.
Backend::Account& Backend::account_at(std::string_view id) {
    for (Account& account : accounts_) {
        if (account.id == id) return account;
    }
    throw KeyError("no such account: " + std::string(id));
}

std::optional<std::string> Backend::account_of_token(std::string_view token) const {
    // Every token is compared, so the time does not tell which one matched.
    const Account* found = nullptr;
    for (const Account& account : accounts_) {
        if (same_secret(token, account.token)) found = &account;
    }
    if (!found) return std::nullopt;
    return found->id;
}

bool Backend::is_token(std::string_view value) const { return account_of_token(value).has_value(); }

bool Backend::has_account(std::string_view account_id) const { return find_account(account_id) != nullptr; }

// Finds the account a request speaks for, or null without a known token. The dedicated header
// takes precedence: when it is present, even with a wrong value, Authorization is not tried.
const Backend::Account* Backend::account_of(const RecordedRequest& request) const {
    std::optional<std::string> token = request.header(Endpoints::token_header);
    if (!token) {
        if (const auto bearer = request.header("Authorization"); bearer && bearer->starts_with("Bearer ")) {
            // "Bearer " has 7 characters; the rest is the token.
            token = bearer->substr(7);
        }
    }
    if (!token) return nullptr;
    const std::optional<std::string> id = account_of_token(*token);
    return id ? find_account(*id) : nullptr;
}

bool Backend::authorised(const RecordedRequest& request) const { return account_of(request) != nullptr; }

// Ties a bot to the first account that names it. After account A has used bot "b1", A gets true
// again and account B gets false. An id that is not text ties nothing and passes. The caller holds
// the mutex, since this may add an entry.
bool Backend::claim_bot(const Json& bot_id, const Account& account) {
    if (!bot_id.is_string()) return true;
    // emplace leaves an existing entry alone and returns it, so one lookup both claims and checks.
    const auto [it, inserted] = bot_accounts_.emplace(bot_id.get<std::string>(), account.id);
    return inserted || it->second == account.id;
}

void Backend::set_account_listener(AccountListener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

std::string Backend::now_iso() const { return clock_->now().to_utc().isoformat(); }

// Raises the counter before use, so a counter at 0 gives "ord-000001". The zero padding makes text
// order follow number order up to 999999, which the after_id comparison in list_executions uses.
// The caller holds the mutex.
std::string Backend::next_id(const char* prefix, std::int64_t& counter) {
    char text[32];
    std::snprintf(text, sizeof text, "%s-%06lld", prefix, static_cast<long long>(++counter));
    return text;
}

Reply Backend::handle(const RecordedRequest& request) {
    const std::vector<std::string> segments = path_segments(request.path);
    // Health is answered before the token is looked at, so it works without credentials.
    if (request.path == Endpoints::health) {
        if (request.method != "GET") return detail(405, "method not allowed");
        std::lock_guard lock(mutex_);
        return json_reply({{"status", "ok"}, {"sim_time", now_iso()}, {"market", market_open_ ? "open" : "closed"}});
    }
    const Account* account = account_of(request);
    if (!account) return detail(401, "invalid token");
    // The header can confirm the token's account but not choose another one; an empty header
    // counts as absent.
    if (const auto named = request.header(Endpoints::account_header); named && !named->empty() && *named != account->id) {
        return detail(403, "the account does not belong to this token");
    }
    return route(request, segments, *account);
}

Reply Backend::route(const RecordedRequest& request, const std::vector<std::string>& segments, const Account& account) {
    const std::string& method = request.method;
    // Matches the whole path segment by segment, where "*" stands for any one segment. The lengths
    // must agree, so {"orders"} does not match "/orders/ord-000001".
    const auto is = [&](std::initializer_list<std::string_view> expected) {
        if (segments.size() != expected.size()) return false;
        std::size_t i = 0;
        for (std::string_view part : expected) {
            if (part != "*" && segments[i] != part) return false;
            ++i;
        }
        return true;
    };
    // Reached once the path has matched, so a wrong method there is a 405, while 404 is left for
    // unknown paths.
    const auto only = [&](std::string_view allowed, auto&& answer) -> Reply {
        if (method != allowed) return detail(405, "method not allowed");
        return answer();
    };
    if (is({"market", "status"})) return only("GET", [&] { return market_status(); });
    if (is({"auth", "validate"})) {
        return only("GET", [&] {
            return json_reply(
                {{"valid", true}, {"token", account.token}, {"user_id", account.user_id}, {"account_id", account.id}});
        });
    }
    if (is({"orders"})) {
        // POST is taken first; the GET check below then turns other methods on this path into a
        // 405.
        if (method == "POST") return create_order(request, account);
        return only("GET", [&] { return list_orders(request, account); });
    }
    if (is({"orders", "*"})) return only("DELETE", [&] { return cancel_order(segments[1], account); });
    if (is({"executions"})) return only("GET", [&] { return list_executions(request, account); });
    if (is({"bots", "*", "portfolio"})) {
        return only("POST", [&] { return report_portfolio(segments[1], request, account); });
    }
    if (is({"bots", "*", "state"})) return only("GET", [&] { return bot_state(segments[1], account); });
    // The patterns limit segments[1] to three names, so a client cannot create further kinds in
    // received_.
    if (is({"telemetry", "cycle-reports"}) || is({"telemetry", "intraday"}) || is({"telemetry", "logs"})) {
        return only("POST", [&] { return receive_telemetry(segments[1], request, account); });
    }
    if (is({"market", "historical", "*"})) return only("GET", [&] { return history(segments[2], false, request); });
    if (is({"market", "historical", "*", "intraday"})) {
        return only("GET", [&] { return history(segments[2], true, request); });
    }
    return detail(404, "not found");
}

void Backend::set_status_source(std::function<Json()> source) {
    std::lock_guard lock(mutex_);
    status_source_ = std::move(source);
}

Reply Backend::market_status() const {
    std::function<Json()> source;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock but called after its release, so the source may call back into
        // this object without waiting on a lock its own thread holds.
        source = status_source_;
    }
    if (source) return json_reply(source());
    std::lock_guard lock(mutex_);
    // The forced status uses a fixed +05:00 clock and knows no trading hours: an open session runs
    // from midnight to midnight, the next opening is the coming midnight, and a closed market has
    // null session times.
    const core::DateTime now = clock_->now().to_zone(core::TimeZone::fixed(std::chrono::hours(5)));
    const core::DateTime day = now.start_of_day();
    const bool open = market_open_;
    return json_reply({{"is_open", open},
                       {"status", open ? "open" : "closed"},
                       {"status_text", open ? "Simulated market open (forced)" : "Simulated market closed (forced)"},
                       {"timestamp", now.isoformat()},
                       {"is_weekend", false},
                       {"can_trade", open},
                       {"can_paper_trade", open},
                       {"is_pre_market", false},
                       {"is_post_market", false},
                       {"next_market_open", day.add_days(1).isoformat()},
                       {"session_start", open ? Json(day.isoformat()) : Json()},
                       {"session_end", open ? Json(day.add_days(1).isoformat()) : Json()}});
}

// Checks the body, then under one lock claims the bot, numbers the order, tries to fill it and
// stores it. An order rejected for lack of cash or shares is still stored and answered with 201;
// its status tells the outcome.
Reply Backend::create_order(const RecordedRequest& request, const Account& account) {
    const std::optional<Json> body = parse_object(request.body);
    if (!body) return detail(422, "the body must be a JSON object");
    const auto text_field = [&](const char* key) -> std::optional<std::string> {
        const auto it = body->find(key);
        // Missing, not text and empty are treated alike, so each caller has one case to handle.
        if (it == body->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    const std::optional<std::string> symbol = text_field("symbol");
    const std::optional<std::string> side = text_field("side");
    const auto quantity = body->find("quantity");
    if (!symbol || !side || (*side != "BUY" && *side != "SELL")) {
        return detail(422, "symbol and side (BUY or SELL) are required");
    }
    if (quantity == body->end() || !is_finite_number(*quantity) || quantity->get<double>() <= 0.0) {
        return detail(422, "quantity must be a positive number");
    }
    // The body may repeat the account's own id, but an order cannot be placed for another account.
    if (const std::optional<std::string> named = text_field("account_id"); named && *named != account.id) {
        return detail(403, "the account does not belong to this token");
    }
    // Declared outside the locked block because the announcement and the reply are sent after it.
    std::optional<Announcement> frame;
    Json answer;
    {
        std::lock_guard lock(mutex_);
        const Json bot_id = body->value("bot_id", Json()).is_string() ? (*body)["bot_id"] : Json();
        // Comes before the order number is drawn, so a refused request uses up no id.
        if (!claim_bot(bot_id, account)) return detail(403, "the bot belongs to another account");
        const std::string created = now_iso();
        Json order = Json::object();
        order["id"] = next_id("ord", order_counter_);
        order["bot_id"] = bot_id;
        order["account_id"] = account.id;
        order["symbol"] = *symbol;
        order["side"] = *side;
        order["quantity"] = *quantity;
        order["order_type"] = text_field("order_type").value_or("MARKET");
        order["status"] = "QUEUED";
        // The submission time is written at +05:00, while created_at is in UTC.
        order["submission_time"] = clock_->now().to_zone(core::TimeZone::fixed(std::chrono::hours(5))).isoformat();
        order["created_at"] = created;
        // An execution does not carry an account id, so list_executions finds its owner through
        // this index.
        order_accounts_[order["id"].get<std::string>()] = account.id;
        // Runs before the order is stored, because try_fill edits it in place: the stored copy and
        // the answer then both show the final status. With the market closed the order stays
        // QUEUED.
        if (market_open_) frame = try_fill(order);
        orders_.push_back(order);
        answer = Json{{"order", order}};
    }
    // announce takes the mutex itself, so calling it inside the block above would lock twice.
    announce(frame);
    return json_reply(answer, 201);
}

// Fills an order at the set price and returns the frame to announce. Without a frame the order is
// either still QUEUED, because its symbol has no price, or REJECTED with a reason. The caller
// holds the mutex and sends the frame later. The market flag is not looked at here.
std::optional<Backend::Announcement> Backend::try_fill(Json& order) {
    const std::string symbol = order["symbol"].get<std::string>();
    const auto price_it = prices_.find(symbol);
    if (price_it == prices_.end()) return std::nullopt;
    Account& account = account_at(order["account_id"].get<std::string>());
    const double price = price_it->second;
    const double qty = order["quantity"].get<double>();
    const double fees = qty * price * options_.commission_rate;
    Positions& positions = account.positions;
    Position& position = positions[symbol];
    if (order["side"] == "BUY") {
        const double cost = qty * price + fees;
        // The small margin keeps rounding errors from rejecting an order that uses up the cash
        // exactly.
        if (cost > account.cash + 1e-9) {
            order["status"] = "REJECTED";
            order["reason"] = "Insufficient cash";
            return std::nullopt;
        }
        // Commission is part of the average cost, and the old quantity is needed here, so this
        // precedes the next line. Buying 10 at 100 with a rate of 0.001 costs 1001 in all, and a
        // position starting from zero gets an average of 100.1.
        position.avg_cost = (position.qty * position.avg_cost + qty * price + fees) / (position.qty + qty);
        position.qty += qty;
        account.cash -= cost;
    } else {
        // No short selling: a sale may not exceed the holding, apart from the rounding margin.
        if (qty > position.qty + 1e-9) {
            order["status"] = "REJECTED";
            order["reason"] = "Insufficient position";
            return std::nullopt;
        }
        position.qty -= qty;
        // A remainder within the margin counts as sold out. The erase ends the life of the
        // reference `position`, so nothing below may use it.
        if (position.qty <= 1e-9) positions.erase(symbol);
        // A sale pays its commission out of the proceeds and leaves the average cost of the
        // remaining shares unchanged.
        account.cash += qty * price - fees;
    }
    // Taken once, so the order and its execution carry the same time.
    const std::string at = now_iso();
    order["status"] = "FILLED";
    order["filled_at"] = at;
    order["fill_price"] = price;
    Json execution = Json::object();
    execution["execution_id"] = next_id("exe", execution_counter_);
    execution["order_id"] = order["id"];
    execution["bot_id"] = order["bot_id"];
    execution["symbol"] = symbol;
    execution["side"] = order["side"];
    execution["quantity"] = order["quantity"];
    execution["price"] = price;
    execution["fees"] = fees;
    execution["executed_at"] = at;
    // Appended at the moment of the fill, which is what gives list_executions its order.
    executions_.push_back(std::move(execution));
    return account_frame(account, "order_filled", order["id"].get<std::string>());
}

// Reads the cash at the time of the call, so the caller must hold the mutex and must have finished
// changing the account. The frame has an order_id only when one is given.
Backend::Announcement Backend::account_frame(const Account& account, const std::string& reason,
                                             const std::optional<std::string>& order_id) const {
    Json frame = Json::object();
    frame["event"] = "ACCOUNT_UPDATE";
    frame["account_id"] = account.id;
    frame["new_cash"] = account.cash;
    frame["reason"] = reason;
    if (order_id) frame["order_id"] = *order_id;
    frame["timestamp"] = now_iso();
    return Announcement{.account_id = account.id, .frame = core::json::dump_compact(frame)};
}

void Backend::announce(const std::optional<Announcement>& announcement) {
    if (!announcement) return;
    AccountListener listener;
    {
        std::lock_guard lock(mutex_);
        // The listener is copied and then called without the lock, so it may call back into this
        // object. Without a listener the frame is dropped.
        listener = listener_;
    }
    if (listener) listener(announcement->account_id, announcement->frame);
}

Reply Backend::list_orders(const RecordedRequest& request, const Account& account) const {
    const std::optional<std::string> status = request.param("status");
    const std::optional<std::string> bot_id = request.param("bot_id");
    const std::optional<std::size_t> limit = limit_of(request, 1000);
    if (!limit) return detail(422, "limit must be an integer");
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const Json& order : orders_) {
        // Tested before the filters and against accepted orders only, so skipped ones do not use
        // up the limit and a limit of 0 lists nothing.
        if (list.size() >= *limit) break;
        if (order["account_id"] != account.id) continue;
        if (status && !status->empty() && order["status"] != *status) continue;
        if (bot_id && order["bot_id"] != *bot_id) continue;
        list.push_back(order);
    }
    // Read before the list is moved into the reply.
    const std::size_t count = list.size();
    return json_reply({{"orders", std::move(list)}, {"count", count}});
}

Reply Backend::cancel_order(const std::string& order_id, const Account& account) {
    std::lock_guard lock(mutex_);
    for (Json& order : orders_) {
        // Another account's order is not there for this token.
        if (order["id"] != order_id || order["account_id"] != account.id) continue;
        // Filled, rejected and already cancelled orders are final. A cancelled order stays in the
        // list with its new status.
        if (order["status"] != "QUEUED") return detail(409, "only a queued order can be cancelled");
        order["status"] = "CANCELLED";
        return json_reply(order);
    }
    return detail(404, "order not found");
}

// Pages through the account's executions. A client passes the time and id of the last one it has
// seen as since and after_id, and gets what comes after that pair.
Reply Backend::list_executions(const RecordedRequest& request, const Account& account) const {
    std::optional<core::DateTime> since;
    if (const auto text = request.param("since"); text && !text->empty()) {
        since = parse_time(*text);
        if (!since) return detail(422, "since must be an ISO 8601 time");
    }
    const std::optional<std::string> after_id = request.param("after_id");
    const std::optional<std::string> bot_id = request.param("bot_id");
    const std::optional<std::size_t> limit = limit_of(request, 100);
    if (!limit) return detail(422, "limit must be an integer");
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const Json& execution : executions_) {  // kept in (executed_at, id) order
        if (list.size() >= *limit) break;
        // An execution whose order has no known owner is shown to nobody.
        const auto owner = order_accounts_.find(execution.value("order_id", std::string()));
        if (owner == order_accounts_.end() || owner->second != account.id) continue;
        if (bot_id && execution["bot_id"] != *bot_id) continue;
        if (since) {
            const core::DateTime at = *parse_time(execution["executed_at"].get<std::string>());
            if (at < *since) continue;
            // At exactly the given time the id decides. If exe-000002 and exe-000003 share that
            // time and after_id is exe-000002, only exe-000003 is listed; without after_id both
            // are skipped.
            if (at == *since && (!after_id || execution["execution_id"].get<std::string>() <= *after_id)) continue;
        } else if (after_id && execution["execution_id"].get<std::string>() <= *after_id) {
            continue;
        }
        list.push_back(execution);
    }
    return json_reply({{"executions", std::move(list)}});
}

Reply Backend::report_portfolio(const std::string& bot_id, const RecordedRequest& request, const Account& account) {
    const std::optional<Json> body = parse_object(request.body);
    if (!body) return detail(422, "the body must be a JSON object");
    // All four figures must be finite numbers before anything is stored; further fields are kept
    // unchecked.
    for (const char* key : {"equity", "cash", "positions_value", "initial_cash"}) {
        const auto it = body->find(key);
        if (it == body->end() || !is_finite_number(*it)) return detail(422, std::string(key) + " must be a number");
    }
    std::lock_guard lock(mutex_);
    if (!claim_bot(Json(bot_id), account)) return detail(403, "the bot belongs to another account");
    // Replaces the bot's previous report. The figures are kept for last_reported and do not touch
    // the account's cash or positions.
    reported_[bot_id] = *body;
    return Reply{.status = 204, .body = "", .content_type = ""};
}

// Shows the account as seen by one of its bots: cash and positions belong to the account, so two
// bots of one account get the same figures. Asking counts as a claim, so even this read can tie a
// new bot to the account.
Reply Backend::bot_state(const std::string& bot_id, const Account& account) {
    std::lock_guard lock(mutex_);
    if (!claim_bot(Json(bot_id), account)) return detail(403, "the bot belongs to another account");
    Json positions = Json::array();
    double value = 0.0;
    for (const auto& [symbol, position] : account.positions) {
        const auto price = prices_.find(symbol);
        // A symbol without a price is valued at its average cost. Ten shares bought at 100.1 count
        // as 1001 until a price of 105 makes them 1050.
        const double mark = price == prices_.end() ? position.avg_cost : price->second;
        value += position.qty * mark;
        positions.push_back(
            {{"symbol", symbol}, {"qty", position.qty}, {"avg_cost", position.avg_cost}, {"market_value", position.qty * mark}});
    }
    return json_reply({{"bot_id", bot_id},
                       {"account_id", account.id},
                       {"cash", account.cash},
                       {"equity", account.cash + value},
                       {"positions", std::move(positions)},
                       {"updated_at", now_iso()}});
}

Reply Backend::receive_telemetry(const std::string& kind, const RecordedRequest& request, const Account& account) {
    const std::optional<Json> body = parse_object(request.body);
    if (!body) return detail(422, "the body must be a JSON object");
    std::lock_guard lock(mutex_);
    // Only a "logs" body whose stream is "trades" is booked; other telemetry is merely stored.
    const bool trade = kind == "logs" && body->value("stream", Json()) == "trades";
    // A trade moves the ledger of the bot's account only.
    if (trade && !claim_bot(body->value("bot_id", Json()), account)) {
        return detail(403, "the bot belongs to another account");
    }
    std::vector<Json>& list = received_[kind];
    // Once the limit is reached further bodies are dropped, but the reply stays 202 and trades are
    // still counted and booked below.
    if (list.size() < kReceivedLimit) list.push_back(*body);
    if (trade) {
        ++trades_reported_;
        // The account parameter is const, so the mutable one is looked up again by id.
        take_trade_report(*body, account_at(account.id));
    }
    return Reply{.status = 202, .body = "", .content_type = ""};
}

// The two answers differ in shape: intraday is a list holding one object with "candles", daily is
// a bare object with "data". An unknown symbol gives an empty list of rows, not a 404, and the
// interval is echoed without selecting any rows.
Reply Backend::history(const std::string& symbol, bool intraday, const RecordedRequest& request) const {
    std::lock_guard lock(mutex_);
    const std::string interval = request.param("interval").value_or(intraday ? "1m" : "1d");
    if (intraday) {
        const auto it = intraday_.find(symbol);
        return json_reply(Json::array(
            {{{"symbol", symbol}, {"interval", interval}, {"candles", it == intraday_.end() ? Json::array() : it->second}}}));
    }
    const auto it = daily_.find(symbol);
    return json_reply({{"symbol", symbol}, {"interval", interval}, {"data", it == daily_.end() ? Json::array() : it->second}});
}

// --- test and control side -------------------------------------------------------

void Backend::set_market_open(bool open) {
    std::lock_guard lock(mutex_);
    // Only the flag changes. Orders queued while the market was closed wait until
    // fill_queued_orders is called.
    market_open_ = open;
}

namespace {

void require_fill_price(double price) {
    // A fill divides cost by quantity and moves cash by the price, so zero, negative, infinite and
    // NaN prices are kept out here, before they are stored.
    if (!std::isfinite(price) || price <= 0.0) throw ValueError("price must be a positive number");
}

}  // namespace

// Returns a handle to the stored price, with which set_prices can update it later without
// searching the map again.
Backend::PriceSlot Backend::set_price(const std::string& symbol, double price) {
    require_fill_price(price);
    std::lock_guard lock(mutex_);
    double& slot = prices_[symbol];  // a map entry stays where it is: the slot stays valid
    slot = price;
    return PriceSlot(&slot);
}

void Backend::set_prices(const std::vector<SlotPrice>& prices) {
    // Everything is checked before anything is written, so one bad entry leaves all prices as they
    // were.
    for (const SlotPrice& update : prices) {
        require_fill_price(update.price);
        if (!update.slot) throw ValueError("price slot is empty");
    }
    std::lock_guard lock(mutex_);
    // One lock covers the whole batch, so a fill sees either the old prices or the new ones, not a
    // mixture.
    for (const SlotPrice& update : prices) *update.slot.price_ = update.price;
}

// Tries the waiting orders in the order they came, so an earlier one has first call on the cash.
// The result counts orders that left the queue, rejected ones included: of three orders, one
// filled, one rejected and one without a price, it returns 2.
int Backend::fill_queued_orders() {
    std::vector<Announcement> frames;
    int moved = 0;
    {
        std::lock_guard lock(mutex_);
        for (Json& order : orders_) {
            if (order["status"] != "QUEUED") continue;
            std::optional<Announcement> frame = try_fill(order);
            if (order["status"] != "QUEUED") ++moved;
            // Collected and sent after the lock is released, in the order of the fills.
            if (frame) frames.push_back(std::move(*frame));
        }
    }
    for (const Announcement& frame : frames) announce(frame);
    return moved;
}

void Backend::set_history(const std::string& symbol, Json daily_rows) {
    std::lock_guard lock(mutex_);
    daily_[symbol] = std::move(daily_rows);
}

void Backend::set_intraday(const std::string& symbol, Json candles) {
    std::lock_guard lock(mutex_);
    intraday_[symbol] = std::move(candles);
}

void Backend::set_cash(double cash) { set_cash(options_.account_id, cash); }

// Sets the balance outright, without an execution to explain it. Any finite amount is accepted, a
// negative one too; an unknown account is a KeyError.
void Backend::set_cash(const std::string& account_id, double cash) {
    if (!std::isfinite(cash)) throw ValueError("cash must be a finite number");
    std::optional<Announcement> frame;
    {
        std::lock_guard lock(mutex_);
        Account& account = account_at(account_id);
        account.cash = cash;
        // Built under the same lock as the change, so the frame reports exactly the cash just set.
        frame = account_frame(account, "cash_set", std::nullopt);
    }
    announce(frame);
}

double Backend::cash() const { return cash(options_.account_id); }

double Backend::cash(const std::string& account_id) const {
    std::lock_guard lock(mutex_);
    const Account* account = find_account(account_id);
    if (!account) throw KeyError("no such account: " + account_id);
    return account->cash;
}

// Lists id, user and cash; the tokens are left out.
Json Backend::accounts() const {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const Account& account : accounts_) {
        list.push_back(Json{{"account_id", account.id}, {"user_id", account.user_id}, {"cash", account.cash}});
    }
    return list;
}

// Takes everything under one lock, so cash, positions, orders and executions in the snapshot
// belong together. The result has the shape restore reads back: the main account's cash is at the
// top level, and positions are keyed by account id.
Json Backend::ledger() const {
    std::lock_guard lock(mutex_);
    Json held = Json::object();
    for (const Account& account : accounts_) held[account.id] = positions_json(account.positions);
    Json saved{{"account_id", accounts_.front().id},
               {"cash", accounts_.front().cash},
               {"positions", std::move(held)},
               {"orders", orders_},
               {"executions", executions_},
               {"trade_reports", Json{{"counts", trade_report_counts_json()},
                                      {"applied", applied_trades_},
                                      {"refused", refused_trades_}}}};
    // The "accounts" entry exists only with more than one account and starts at index 1, as the
    // main account is already at the top level.
    if (accounts_.size() > 1) {
        Json others = Json::array();
        for (std::size_t i = 1; i < accounts_.size(); ++i) {
            others.push_back(Json{{"account_id", accounts_[i].id}, {"cash", accounts_[i].cash}});
        }
        saved["accounts"] = std::move(others);
    }
    return saved;
}

Json Backend::orders() const {
    std::lock_guard lock(mutex_);
    return Json(orders_);
}

Json Backend::executions() const {
    std::lock_guard lock(mutex_);
    return Json(executions_);
}

Json Backend::last_reported(const std::string& bot_id) const {
    std::lock_guard lock(mutex_);
    const auto it = reported_.find(bot_id);
    // Null tells that the bot has not reported, as a stored report is always an object.
    return it == reported_.end() ? Json() : it->second;
}

std::vector<Json> Backend::received(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    const auto it = received_.find(kind);
    return it == received_.end() ? std::vector<Json>{} : it->second;
}

std::int64_t Backend::trades_reported() const {
    std::lock_guard lock(mutex_);
    return trades_reported_;
}

namespace {

// The number of an id "<prefix>-<digits>" (0 for any other text).
std::int64_t id_number(const Json& id) {
    if (!id.is_string()) return 0;
    const std::string& text = id.get_ref<const std::string&>();
    const std::size_t dash = text.rfind('-');
    if (dash == std::string::npos) return 0;
    std::int64_t n = 0;
    // The digits must run to the end of the text: "ord-000042" gives 42, while "ord-42x" and
    // "ord-" give 0. As restore takes the maximum, such ids do not affect the counters.
    const auto [end, error] = std::from_chars(text.data() + dash + 1, text.data() + text.size(), n);
    return error == std::errc() && end == text.data() + text.size() ? n : 0;
}

[[noreturn]] void refuse_ledger(const std::string& what) { throw ValueError("the saved ledger " + what); }

// The text at `key` of a JSON object, empty when it is missing or not a text.
std::string text_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Reads the saved cash by account without changing this object. The main account must match; an
// account this simulator has but the ledger lacks is allowed and simply missing from the map.
std::map<std::string, double> Backend::saved_cash(const Json& ledger) const {
    const auto cash_of = [](const Json& object, const std::string& id) {
        const auto it = object.find("cash");
        if (it == object.end() || !it->is_number() || !std::isfinite(it->get<double>()))
            refuse_ledger("has no cash for " + id);
        return it->get<double>();
    };
    if (!ledger.is_object()) refuse_ledger("is not a JSON object");
    const std::string first = accounts_.front().id;
    const std::string account = text_of(ledger, "account_id");
    if (account != first) refuse_ledger("is of account '" + account + "', not " + first);
    std::map<std::string, double> cash{{first, cash_of(ledger, first)}};
    if (const auto others = ledger.find("accounts"); others != ledger.end()) {
        if (!others->is_array()) refuse_ledger("has an \"accounts\" entry that is not a list");
        for (const Json& entry : *others) {
            if (!entry.is_object()) refuse_ledger("holds an account that is not a JSON object");
            const std::string id = text_of(entry, "account_id");
            if (!has_account(id)) refuse_ledger("holds account '" + id + "', which this simulator does not have");
            // emplace fails on an id already present, which also catches the main account being
            // repeated in this list.
            if (!cash.emplace(id, cash_of(entry, id)).second) refuse_ledger("holds account '" + id + "' twice");
        }
    }
    return cash;
}

// Builds the indexes that create_order would have built: the owner of each order, the account of
// each bot and the highest order number, from which numbering goes on.
Backend::SavedOrders Backend::saved_orders(const Json& orders) const {
    SavedOrders saved;
    for (const Json& order : orders) {
        if (!order.is_object() || !order.contains("id") || !order.contains("status"))
            refuse_ledger("holds an order without id or status");
        const std::string owner = text_of(order, "account_id");
        if (!has_account(owner))
            refuse_ledger("holds an order of account '" + owner + "', which this simulator does not have");
        // The maximum, not the last entry, so the order of the list does not matter.
        saved.last_order = std::max(saved.last_order, id_number(order["id"]));
        if (order["id"].is_string()) saved.order_accounts[order["id"].get<std::string>()] = owner;
        // emplace keeps the account of the bot's first order, the same rule as claim_bot.
        if (const std::string bot = text_of(order, "bot_id"); !bot.empty()) saved.bot_accounts.emplace(bot, owner);
    }
    return saved;
}

// Rebuilds the positions of each account by running through the executions from the oldest on,
// starting from nothing. Cash is left alone because the ledger saves it directly.
std::map<std::string, Backend::Positions> Backend::replay_executions(
    const Json& executions, const std::map<std::string, std::string>& order_accounts, std::int64_t& last_execution) {
    std::map<std::string, Positions> positions;
    for (const Json& execution : executions) {
        // A missing key yields null, which fails the type test, so absent and mistyped fields are
        // refused alike.
        const bool usable = execution.is_object() && execution.value("symbol", Json()).is_string() &&
                            execution.value("quantity", Json()).is_number() && execution.value("price", Json()).is_number() &&
                            execution.value("fees", Json()).is_number();
        if (!usable) refuse_ledger("holds an execution without symbol, quantity, price or fees");
        last_execution = std::max(last_execution, id_number(execution.value("execution_id", Json())));
        const auto owner = order_accounts.find(text_of(execution, "order_id"));
        // Without its order an execution has no account to be booked to.
        if (owner == order_accounts.end()) refuse_ledger("holds an execution of no saved order");
        // The same arithmetic as a fill.
        Positions& held = positions[owner->second];
        const std::string symbol = execution["symbol"].get<std::string>();
        const double qty = execution["quantity"].get<double>();
        const double price = execution["price"].get<double>();
        Position& position = held[symbol];
        if (execution.value("side", Json()) == "BUY") {
            position.avg_cost =
                (position.qty * position.avg_cost + qty * price + execution["fees"].get<double>()) / (position.qty + qty);
            position.qty += qty;
        } else {
            position.qty -= qty;
            // Drops a closed position as try_fill does, so a later purchase starts a fresh
            // average.
            if (position.qty <= 1e-9) held.erase(symbol);
        }
    }
    return positions;
}

// Replaces replayed positions with saved ones, a whole account at a time. Accounts the ledger does
// not list, or all of them when it has no "positions" entry, keep what the replay gave.
void Backend::take_saved_positions(const Json& ledger, std::map<std::string, Positions>& positions) const {
    const auto saved = ledger.find("positions");
    if (saved == ledger.end()) return;
    if (!saved->is_object()) refuse_ledger("has positions that are not a JSON object of accounts");
    for (const auto& [id, list] : saved->items()) {
        if (!has_account(id)) refuse_ledger("holds positions of account '" + id + "', which this simulator does not have");
        if (!list.is_array()) refuse_ledger("has positions of " + id + " that are not a list");
        Positions held;
        for (const Json& row : list) {
            const bool usable = row.is_object() && row.value("symbol", Json()).is_string() &&
                                is_finite_number(row.value("qty", Json())) && is_finite_number(row.value("avg_cost", Json()));
            if (!usable) refuse_ledger("has a position of " + id + " without symbol, qty or avg_cost");
            // If a symbol is listed twice, the later row wins.
            held[row["symbol"].get<std::string>()] = Position{row["qty"].get<double>(), row["avg_cost"].get<double>()};
        }
        positions[id] = std::move(held);
    }
}

// Replaces the ledger state with a saved one in two stages. Everything that can be refused is read
// into locals first, so a ValueError from these checks leaves the running state untouched; only
// then is the lock taken and the result moved in.
void Backend::restore(const Json& ledger) {
    std::map<std::string, double> saved = saved_cash(ledger);
    const auto orders = ledger.find("orders");
    const auto executions = ledger.find("executions");
    if (orders == ledger.end() || !orders->is_array()) refuse_ledger("has no list of orders");
    if (executions == ledger.end() || !executions->is_array()) refuse_ledger("has no list of executions");
    // Must come before the replay, which needs to know the account of each order.
    SavedOrders order_index = saved_orders(*orders);
    SavedTradeReports reports = saved_trade_reports(ledger);
    std::int64_t last_execution = 0;
    std::map<std::string, Positions> positions =
        replay_executions(*executions, order_index.order_accounts, last_execution);
    // A ledger saved with positions holds them (trade reports included);
    // an older one only had the executions to move them.
    take_saved_positions(ledger, positions);

    std::lock_guard lock(mutex_);
    for (Account& each : accounts_) {
        // An account without saved cash keeps its present balance, but its positions are replaced
        // all the same, by none if the ledger has none for it.
        if (const auto cash = saved.find(each.id); cash != saved.end()) each.cash = cash->second;
        each.positions = std::move(positions[each.id]);
    }
    seen_trades_ = std::move(reports.seen);
    applied_trades_ = std::move(reports.applied);
    refused_trades_ = std::move(reports.refused);
    trade_report_counts_ = std::move(reports.counts);
    orders_.assign(orders->begin(), orders->end());
    executions_.assign(executions->begin(), executions->end());
    order_accounts_ = std::move(order_index.order_accounts);
    // Only bots named in saved orders keep their account; any other bot is free to be claimed
    // again.
    bot_accounts_ = std::move(order_index.bot_accounts);
    // next_id adds one before use, so after ord-000042 the next order is ord-000043 and no
    // restored id is given out twice.
    order_counter_ = order_index.last_order;
    execution_counter_ = last_execution;
}

}  // namespace norvik::sim
