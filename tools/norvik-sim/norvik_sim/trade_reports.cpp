// The backend's trade reports: the engine's own fills, reported as trade log
// lines, applied to the reporting account once by (bot id, store id, trade
// id), or (bot id, trade id) for a report without a store id. The rules are
// in backend.hpp ("Trade reports").

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/backend.hpp"

namespace norvik::sim {

namespace {

// Caps the refused records kept in memory; the counts go on rising past it.
constexpr std::size_t kRefusedLimit = 10'000;
// Each reason given to refuse_trade_report has to be listed here: the JSON counts and the restored
// counts are both read by these names, so an outcome outside the list would be counted but never
// shown.
constexpr const char* kOutcomes[] = {"applied", "duplicate", "without_id", "invalid", "unheld_sell"};

// The id of a report as text: a whole number or a non-empty text; null when
// the report carries none.
Json trade_id_of(const Json& context) {
    if (!context.is_object()) return Json();
    const auto it = context.find("trade_id");
    if (it == context.end()) return Json();
    // A whole number becomes text so that 42 and "42" make the same key; 42.5 falls through and
    // counts as no id.
    if (it->is_number_integer()) return Json(std::to_string(it->get<std::int64_t>()));
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return *it;
    return Json();
}

// The store id of a report (or of a saved record): none when absent or
// null; `usable` false for anything but a non-empty text, which cannot be
// told apart from another store's.
struct StoreIdRead {
    std::optional<std::string> id;
    bool usable = true;
};

StoreIdRead store_id_of(const Json& object) {
    if (!object.is_object()) return {};
    const auto it = object.find("store_id");
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return {it->get<std::string>(), true};
    // A store id such as 7 ends here. It is marked unusable instead of absent, since reading it as
    // absent would give the report the key of one that has no store.
    return {std::nullopt, false};
}

// Adds "store_id" after "trade_id" when there is one, so that a record of a
// report without one keeps the form older ledgers hold.
Json with_store_id(Json record, const std::optional<std::string>& store_id) {
    if (!store_id) return record;
    Json out = Json::object();
    for (auto it = record.begin(); it != record.end(); ++it) {
        out[it.key()] = std::move(it.value());
        if (it.key() == "trade_id") out["store_id"] = *store_id;
    }
    return out;
}

// A finite number at `key`, `fallback` when absent; none for anything else.
std::optional<double> figure(const Json& context, const char* key, std::optional<double> fallback = std::nullopt) {
    const auto it = context.find(key);
    // An explicit null counts as absent. Without a fallback the result is then none, which is how
    // read_trade makes quantity and price compulsory.
    if (it == context.end() || it->is_null()) return fallback;
    if (!it->is_number() || !std::isfinite(it->get<double>())) return std::nullopt;
    return it->get<double>();
}

struct ReportedTrade {
    std::string symbol;
    std::string side;
    double quantity = 0.0;
    double price = 0.0;
    double amount = 0.0;
    double fees = 0.0;
};

// The trade a report's context describes; none when a figure is unusable.
std::optional<ReportedTrade> read_trade(const Json& context) {
    ReportedTrade trade;
    const Json symbol = context.value("symbol", Json());
    const Json side = context.value("side", Json());
    if (!symbol.is_string() || symbol.get_ref<const std::string&>().empty()) return std::nullopt;
    // The match is exact, so "buy" in lower case makes the whole report invalid.
    if (side != "BUY" && side != "SELL") return std::nullopt;
    trade.symbol = symbol.get<std::string>();
    trade.side = side.get<std::string>();
    const auto quantity = figure(context, "quantity");
    const auto price = figure(context, "price");
    if (!quantity || *quantity <= 0.0 || !price || *price <= 0.0) return std::nullopt;
    // The reported cost wins over the product: 100 shares at 230.5 give 23050 only when cost is
    // absent or null. A cost of the wrong type is not replaced but makes the trade unusable.
    const auto amount = figure(context, "cost", *quantity * *price);
    const auto fees = figure(context, "commission", 0.0);
    if (!amount || *amount < 0.0 || !fees || *fees < 0.0) return std::nullopt;
    trade.quantity = *quantity;
    trade.price = *price;
    trade.amount = *amount;
    trade.fees = *fees;
    return trade;
}

}  // namespace

void Backend::refuse_trade_report(const std::string& reason, const Json& body, const Account& account, const Json& trade_id,
                                  const std::optional<std::string>& store_id) {
    ++trade_report_counts_[reason];
    // The count above has already gone up, so once the list is full a refusal is still counted but
    // its details are not kept.
    if (refused_trades_.size() >= kRefusedLimit) return;
    refused_trades_.push_back(with_store_id(Json{{"account_id", account.id},
                                                 {"bot_id", body.value("bot_id", Json())},
                                                 {"trade_id", trade_id},
                                                 {"reason", reason},
                                                 {"context", body.value("context", Json())},
                                                 {"received_at", now_iso()}},
                                            store_id));
}

// Takes no lock itself, although positions() and trade_reports() read the same state under mutex_,
// so the caller has to hold it. The checks run from identity to figures to holdings, and the
// account changes only after all of them have passed.
void Backend::take_trade_report(const Json& body, Account& account) {
    const Json context = body.value("context", Json());
    const Json trade_id = trade_id_of(context);
    const StoreIdRead store = store_id_of(context);
    if (trade_id.is_null()) return refuse_trade_report("without_id", body, account, trade_id, store.id);
    // Without a key it could be told apart by, the report is never applied.
    if (!store.usable) return refuse_trade_report("invalid", body, account, trade_id, std::nullopt);
    const Json bot = body.value("bot_id", Json());
    // saved_trade_reports builds its keys in the same way, a bot id that is not text included. The
    // two must stay alike, or a trade applied before a save would be applied again after a
    // restore.
    const TradeKey key{bot.is_string() ? bot.get<std::string>() : "", store.id, trade_id.get<std::string>()};
    // The key is taken before the figures are checked, so a report refused below as invalid or
    // unheld_sell counts as a duplicate when it is sent again. Reports refused above leave no key
    // and are refused afresh each time.
    if (!seen_trades_.insert(key).second) {
        ++trade_report_counts_["duplicate"];
        return;
    }
    const std::optional<ReportedTrade> trade = read_trade(context);
    if (!trade) return refuse_trade_report("invalid", body, account, trade_id, key.store);
    Positions& positions = account.positions;
    if (trade->side == "SELL") {
        const auto held = positions.find(trade->symbol);
        // The 1e-9 absorbs rounding in fractional sums: with 100 held, a sale of 100.0000000005
        // passes, while one of 100.01 is refused whole, not filled in part.
        if (held == positions.end() || trade->quantity > held->second.qty + 1e-9) {
            return refuse_trade_report("unheld_sell", body, account, trade_id, key.store);
        }
        held->second.qty -= trade->quantity;
        // A remainder within the same tolerance, even one slightly below zero, closes the
        // position, so no dust is left in the listing. The iterator is invalid after the erase and
        // must not be used further down.
        if (held->second.qty <= 1e-9) positions.erase(held);
        account.cash += trade->amount - trade->fees;
    } else {
        // The arithmetic of a fill.
        Position& position = positions[trade->symbol];
        // Fees are part of the cost: 100 held at 10 plus 100 bought for 1200 with fees of 20 give
        // (1000 + 1220) / 200 = 11.1, and cash falls by 1220. This has to come before the quantity
        // changes, as the formula needs the old one.
        position.avg_cost =
            (position.qty * position.avg_cost + trade->amount + trade->fees) / (position.qty + trade->quantity);
        position.qty += trade->quantity;
        account.cash -= trade->amount + trade->fees;
    }
    ++trade_report_counts_["applied"];
    applied_trades_.push_back(with_store_id(Json{{"account_id", account.id},
                                                 {"bot_id", key.bot},
                                                 {"trade_id", key.trade},
                                                 {"symbol", trade->symbol},
                                                 {"side", trade->side},
                                                 {"quantity", trade->quantity},
                                                 {"price", trade->price},
                                                 {"amount", trade->amount},
                                                 {"fees", trade->fees},
                                                 {"applied_at", now_iso()}},
                                            key.store));
}

// Leaves locking to its caller; trade_reports() calls it with mutex_ already held.
Json Backend::trade_report_counts_json() const {
    Json counts = Json::object();
    for (const char* outcome : kOutcomes) {
        const auto it = trade_report_counts_.find(outcome);
        // An outcome that has not happened yet is shown as 0, so readers find the same keys every
        // time.
        counts[outcome] = it == trade_report_counts_.end() ? 0 : it->second;
    }
    return counts;
}

Json Backend::trade_reports() const {
    std::lock_guard lock(mutex_);
    Json out = trade_report_counts_json();
    out["refused"] = refused_trades_;
    return out;
}

Json Backend::positions() const {
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    for (const Account& account : accounts_) out[account.id] = positions_json(account.positions);
    return out;
}

Json Backend::positions_json(const Positions& positions) {
    Json list = Json::array();
    for (const auto& [symbol, position] : positions) {
        list.push_back(Json{{"symbol", symbol}, {"qty", position.qty}, {"avg_cost", position.avg_cost}});
    }
    return list;
}

// Checks a saved ledger and collects its reports in a separate result. It is const and throws at
// the first bad entry, so a refused ledger leaves the backend as it was.
Backend::SavedTradeReports Backend::saved_trade_reports(const Json& ledger) const {
    const auto fail = [](const std::string& what) { throw ValueError("the saved ledger " + what); };
    SavedTradeReports out;
    const auto reports = ledger.find("trade_reports");
    if (reports == ledger.end()) return out;  // saved before trade reports moved the ledger
    if (!reports->is_object()) fail("has \"trade_reports\" that are not a JSON object");
    const auto list_of = [&](const char* key) {
        const auto it = reports->find(key);
        // A missing list is read as an empty one; only a value of another type is an error.
        if (it == reports->end()) return Json::array();
        if (!it->is_array()) fail(std::string("has trade reports \"") + key + "\" that are not a list");
        return *it;
    };
    for (const char* key : {"applied", "refused"}) {
        std::vector<Json>& records = std::string(key) == "applied" ? out.applied : out.refused;
        for (const Json& record : list_of(key)) {
            if (!record.is_object()) fail("holds a trade report that is not a JSON object");
            if (!has_account(record.value("account_id", std::string()))) {
                fail("holds a trade report of an account this simulator does not have");
            }
            const Json bot = record.value("bot_id", Json());
            const Json id = record.value("trade_id", Json());
            const StoreIdRead store = store_id_of(record);
            if (!store.usable) fail("holds a trade report whose store id is not a non-empty text");
            // Refused records with a text id mark their key as seen too, not just applied ones. A
            // refused record may lack an id, since that can be the reason for its refusal, but an
            // applied one without it could not be recognised when reported again.
            if (id.is_string()) out.seen.insert(TradeKey{bot.is_string() ? bot.get<std::string>() : "", store.id, id.get<std::string>()});
            else if (std::string(key) == "applied") fail("holds an applied trade report without a trade id");
            records.push_back(record);
        }
    }
    // Counts are saved apart from the lists because they cannot be rebuilt from them: duplicates
    // leave no record and the refused list is capped.
    if (const auto counts = reports->find("counts"); counts != reports->end()) {
        if (!counts->is_object()) fail("has trade report counts that are not a JSON object");
        for (const char* outcome : kOutcomes) {
            // A missing outcome is taken as 0, but a null, a fraction or a negative number such as
            // -1 is an error.
            const Json n = counts->value(outcome, Json(0));
            if (!n.is_number_integer() || n.get<std::int64_t>() < 0) fail(std::string("has a bad count of ") + outcome);
            out.counts[outcome] = n.get<std::int64_t>();
        }
    }
    return out;
}

}  // namespace norvik::sim
