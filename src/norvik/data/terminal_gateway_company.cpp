// TerminalGateway: company snapshot, company data and the symbol list.

#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/terminal_gateway_detail.hpp"

namespace norvik::data::terminal_gateway {

using detail::ApiPath;
using detail::Fetched;
using detail::build_cache_key;
using detail::ascii_trim;
using detail::ascii_upper;
using detail::logger;
using detail::member;
using detail::truthy;

namespace {

// stats[key]["numeric"] when stats[key] is an object; none otherwise.
Json numeric_of(const Json& stats, std::string_view key) {
    // A bare number is not taken: {"marketCap": {"numeric": 5}} yields 5, while {"marketCap": 5}
    // yields null. When `stats` is itself null, as it is without a profile, the result is null
    // too.
    Json entry = member(stats, key);
    return entry.is_object() ? member(entry, "numeric") : Json();
}

}  // namespace

// Joins a tick, which must exist, with a company profile, which may be missing.
// get_business_description, get_metadata and get_market_watch are built on this record, so a
// change to its fields reaches them. An empty tick throws SymbolNotFoundError inside the fetch
// step, but get_cached_or_call hands callers a DataProviderError with that error as its cause.
Record TerminalGateway::get_company_snapshot(const std::string& symbol) {
    auto fetch_snapshot = [this, &symbol]() -> Fetched {
        const std::string market = psx_ticks_market(symbol);
        const std::string sym_upper = ascii_upper(symbol);
        ApiPath tick_path = ApiPath::fixed("/ticks/");
        tick_path.add(market).add("/").add_segment(sym_upper);
        Json tick = requests_->make_request(tick_path);
        if (!truthy(tick)) throw norvik::SymbolNotFoundError("Symbol " + symbol + " not found");
        // The emptiness check has already passed, so what can still fail here is a non-empty value
        // of the wrong shape, such as a list.
        tick = detail::object_or_empty(tick, tick_path.endpoint);

        Json company = Json::object();
        ApiPath company_path = ApiPath::fixed("/companies/");
        company_path.add_segment(sym_upper);
        // For "BNB" the profile is not requested, so the financial figures and the description
        // come out null and key_people an empty list.
        if (market != "BNB") {
            try {
                company = requests_->make_request(company_path);
            } catch (const std::exception&) {
                // The profile is an extra: the trading figures stand alone.
                company = Json::object();
            }
        }
        company = detail::object_or_empty(company, company_path.endpoint);
        Json stats = member(company, "financialStats");

        Record snapshot = Json::object();
        snapshot["symbol"] = member(tick, "symbol");
        snapshot["current"] = member(tick, "price");
        snapshot["change"] = member(tick, "change");
        // A "changePercent" of 0.25 is reported as 25. An absent member gives 0, but a member
        // present as null is a TypeError that fails the snapshot.
        snapshot["change_pct"] = detail::percent_member(tick);
        snapshot["volume"] = member(tick, "volume");
        snapshot["value"] = member(tick, "value");
        snapshot["high"] = member(tick, "high");
        snapshot["low"] = member(tick, "low");
        snapshot["bid_price"] = member(tick, "bid");
        snapshot["bid_volume"] = member(tick, "bidVol");
        snapshot["ask_price"] = member(tick, "ask");
        snapshot["ask_volume"] = member(tick, "askVol");
        snapshot["market_cap"] = numeric_of(stats, "marketCap");
        snapshot["shares"] = numeric_of(stats, "shares");
        snapshot["free_float"] = numeric_of(stats, "freeFloat");
        snapshot["free_float_pct"] = numeric_of(stats, "freeFloatPercent");
        snapshot["business_description"] = member(company, "businessDescription");
        auto people = company.find("keyPeople");
        // Only an absent "keyPeople" becomes an empty list; a member present as null is copied as
        // null.
        snapshot["key_people"] = people == company.end() ? Json::array() : *people;
        return snapshot;
    };
    // The key lower-cases the symbol, so "OGDC" and "ogdc" share an entry. The profile fields
    // follow the price lifetime as well, because they sit in the same record as the tick.
    return requests_->get_cached_or_call(build_cache_key("snapshot", {symbol}), ttl_.price, "fetch_snapshot", fetch_snapshot);
}

Record TerminalGateway::get_company_fundamentals(const std::string& symbol) {
    // Answered before the cache is consulted, so a "BNB" symbol causes neither a request nor a
    // stored entry.
    if (psx_ticks_market(symbol) == "BNB") return Json::object();
    auto fetch_fundamentals = [this, &symbol]() -> Fetched {
        ApiPath path = ApiPath::fixed("/fundamentals/");
        path.add_segment(ascii_upper(symbol));
        Json result = requests_->make_request(path);
        // An empty answer becomes {} instead of null, and since get_cached_or_call leaves out only
        // null, it is kept for the metadata lifetime. A non-empty list passes through unchanged;
        // get_metadata checks for that.
        return truthy(result) ? result : Json::object();
    };
    return requests_->get_cached_or_call(build_cache_key("fundamentals", {symbol}), ttl_.metadata, "fetch_fundamentals",
                              fetch_fundamentals);
}

Record TerminalGateway::get_company_information(const std::string& symbol) {
    const std::string normalised = ascii_upper(ascii_trim(symbol));
    // Input made of blanks stops here; otherwise the path would end at "/companies/" with no
    // symbol.
    if (normalised.empty() || psx_ticks_market(normalised) == "BNB") return Json::object();
    auto fetch_info = [this, &normalised]() -> Fetched {
        ApiPath path = ApiPath::fixed("/companies/");
        path.add_segment(normalised);
        // The NotFoundError handler has to come first: it derives from DataProviderError, so in
        // the other order a 404 would count as a passing failure and not be cached. Other
        // exception types leave the lambda and are wrapped by get_cached_or_call.
        try {
            Json result = requests_->make_request(path);
            return result.is_object() ? result : Json::object();
        } catch (const detail::NotFoundError& e) {
            // The company has no profile: that answer may be kept.
            logger()->warn("get_company_information failed for {}: {}", normalised, e.what());
            return Json::object();
        } catch (const norvik::DataProviderError& e) {
            // A passing failure (throttling, unavailability, time-out,
            // transport): answer empty now, ask again next time.
            logger()->warn("get_company_information failed for {}: {}", normalised, e.what());
            return Fetched(Json::object(), false);
        }
    };
    // Keyed by the trimmed symbol, so " ogdc " and "OGDC" share one entry.
    return requests_->get_cached_or_call(build_cache_key("company_info", {normalised}), ttl_.metadata, "fetch_info", fetch_info);
}

Json TerminalGateway::get_business_description(const std::string& symbol) {
    Record snapshot = get_company_snapshot(symbol);
    return member(snapshot, "business_description");
}

Record TerminalGateway::get_metadata(const std::string& symbol) {
    try {
        Record snapshot = get_company_snapshot(symbol);
        Record fundamentals = get_company_fundamentals(symbol);
        if (!snapshot.is_object() || !fundamentals.is_object())
            throw norvik::TypeError("metadata parts are not records");
        Record merged = snapshot;
        // Fundamentals are written over the snapshot, so for a key present in both, the
        // fundamentals' value wins.
        for (auto it = fundamentals.begin(); it != fundamentals.end(); ++it) merged[it.key()] = it.value();
        return merged;
    } catch (const std::exception&) {
        // A failure of either part drops both: even a good snapshot is given up, and the caller
        // gets a record holding just the symbol as passed in.
        return Json{{"symbol", symbol}};
    }
}

Json TerminalGateway::get_dividends(const std::string& symbol) {
    auto fetch_dividends = [this, &symbol]() -> Fetched {
        ApiPath path = ApiPath::fixed("/dividends/");
        path.add_segment(ascii_upper(symbol));
        Json result = requests_->make_request(path);
        if (result.is_array()) return result;
        // Accepts the list wrapped in an object too: {"data": [1]} gives [1]. The "data" value is
        // not checked for being a list, and when it is null the result is null and is not stored.
        if (result.is_object()) {
            auto data = result.find("data");
            if (data != result.end()) return *data;
        }
        return Json::array();
    };
    return requests_->get_cached_or_call(build_cache_key("dividends", {symbol}), ttl_.price, "fetch_dividends", fetch_dividends);
}

Json TerminalGateway::get_symbols() {
    auto fetch_symbols = [this]() -> Fetched {
        Json result = requests_->make_request("/symbols");
        Json symbols = Json::array();
        // Entries that are not text are dropped, so ["OGDC", null, 5] gives ["OGDC"]. An answer
        // that is not a list gives an empty list.
        if (result.is_array()) {
            for (const auto& item : result)
                if (item.is_string()) symbols.push_back(item);
        }
        return symbols;
    };
    return requests_->get_cached_or_call(build_cache_key("symbols"), ttl_.metadata, "fetch_symbols", fetch_symbols);
}

}  // namespace norvik::data::terminal_gateway
