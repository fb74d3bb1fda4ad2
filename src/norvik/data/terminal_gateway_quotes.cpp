// TerminalGateway: quotes, price maps and market watch.

#include <cmath>
#include <future>
#include <set>

#include "norvik/core/number_text.hpp"
#include "norvik/data/quote_spread.hpp"
#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/terminal_gateway_detail.hpp"

namespace norvik::data::terminal_gateway {

using detail::ApiPath;
using detail::Fetched;
using detail::build_cache_key;
using detail::ascii_upper;
using detail::logger;
using detail::member;
using detail::truthy;

namespace {

// The tick's "timestamp" as an instant: seconds, or milliseconds from
// 1e12 on. Null and text are a TypeError, as for any non-number.
core::DateTime tick_instant(const Json& stamp) {
    switch (stamp.type()) {
        case Json::value_t::boolean: return core::DateTime::from_unix_seconds(stamp.get<bool>() ? 1.0 : 0.0);
        case Json::value_t::number_integer: {
            std::int64_t n = stamp.get<std::int64_t>();
            if (n >= 1'000'000'000'000) return core::DateTime::from_unix_millis(n);
            return core::DateTime::from_unix_seconds(static_cast<double>(n));
        }
        case Json::value_t::number_unsigned: {
            std::uint64_t n = stamp.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(INT64_MAX)) throw norvik::ValueError("timestamp out of range");
            return core::DateTime::from_unix_millis(static_cast<std::int64_t>(n));
        }
        case Json::value_t::number_float: {
            double x = stamp.get<double>();
            // Dividing as a real keeps the part below one second: 1700000000500.0 becomes
            // 1700000000.5 seconds.
            if (x >= 1e12) return core::DateTime::from_unix_seconds(x / 1000.0);
            return core::DateTime::from_unix_seconds(x);
        }
        default: throw norvik::TypeError("Invalid tick timestamp: " + core::json::dump_compact(stamp));
    }
}

// Zero counts as empty here, not just null: price_or(0, 12.5) gives 12.5.
Json price_or(const Json& first, const Json& fallback) { return truthy(first) ? first : fallback; }

}  // namespace

PriceQuote TerminalGateway::get_price(const std::string& symbol) { return get_price(symbol, true); }

// Looks in two places before fetching: this gateway's own map, where a quote answers for under one
// second, then the cache behind get_cached_or_call. With `use_cache` false both lookups are
// skipped, yet the new quote still goes into the map, so a cached call right after it sees that
// quote.
PriceQuote TerminalGateway::get_price(const std::string& symbol, bool use_cache) {
    const std::string sym_upper = ascii_upper(symbol);
    if (use_cache) {
        const double now = clock_->now().unix_seconds();
        // The lock covers the lookup only and is released before any request, so a slow fetch does
        // not hold up other symbols. Two threads that miss together may therefore both go on to
        // fetch.
        std::lock_guard lock(mem_tick_lock_);
        auto it = mem_tick_cache_.find(sym_upper);
        if (it != mem_tick_cache_.end() && now - it->second.first < 1.0) return it->second.second;
    }

    PriceQuote result;
    // The two branches fail differently: a direct fetch lets SymbolNotFoundError through as it is,
    // while get_cached_or_call wraps it in a DataProviderError.
    if (!use_cache) {
        result = fetch_price(symbol, sym_upper);
    } else {
        result = requests_->get_cached_or_call(build_cache_key("price", {symbol}), ttl_.price, "fetch_price",
                                    [&]() -> Fetched { return fetch_price(symbol, sym_upper); });
    }

    // The clock is read again so that the time spent fetching does not count towards the one
    // second. A quote that came out of the cache also starts a new second here. A failed fetch
    // throws before this point and leaves the map untouched.
    const double stored_at = clock_->now().unix_seconds();
    std::lock_guard lock(mem_tick_lock_);
    mem_tick_cache_[sym_upper] = {stored_at, result};
    return result;
}

// Only "BNB" symbols are quoted from their tick; for other markets the quote is put together from
// fundamentals and a daily candle.
PriceQuote TerminalGateway::fetch_price(const std::string& symbol, const std::string& sym_upper) {
    const std::string market = psx_ticks_market(sym_upper);
    if (market == "BNB") return fetch_tick_quote(symbol, sym_upper, market);
    return synthesize_quote(symbol, sym_upper);
}

PriceQuote TerminalGateway::fetch_tick_quote(const std::string& symbol, const std::string& sym_upper,
                                             const std::string& market) {
    ApiPath path = ApiPath::fixed("/ticks/");
    path.add(market).add("/").add_segment(sym_upper);
    Json payload = requests_->make_request(path);
    if (!truthy(payload)) throw norvik::SymbolNotFoundError("Symbol " + symbol + " not found");
    payload = detail::object_or_empty(payload, path.endpoint);

    Json change_pct = detail::percent_member(payload);
    double price = detail::to_float_or_zero(member(payload, "price"));
    double bid = detail::to_float_or_zero(member(payload, "bid"));
    double ask = detail::to_float_or_zero(member(payload, "ask"));
    // One missing side replaces both, so a real bid is never paired with a made-up ask: price 100
    // with bid 99 and ask 0 drops the 99 as well. Without a positive price there is nothing to
    // derive a spread from, and both stay as read.
    if (price > 0 && (bid <= 0 || ask <= 0)) std::tie(bid, ask) = quote_spread::synthetic_bid_ask_from_last(price);

    // Only an absent timestamp falls back to the clock; one present as null reaches tick_instant
    // and is a TypeError.
    auto stamp = payload.find("timestamp");
    std::string last_updated =
        detail::utc_iso(stamp == payload.end() ? clock_->now() : tick_instant(*stamp));

    PriceQuote quote = Json::object();
    quote["symbol"] = member(payload, "symbol");
    // The API's own value is passed on, so a price sent as text stays text here, although bid and
    // ask are always reals. get_latest_prices converts it with to_float.
    quote["price"] = member(payload, "price");
    quote["change"] = member(payload, "change");
    quote["change_percent"] = change_pct;
    quote["volume"] = member(payload, "volume");
    quote["high"] = member(payload, "high");
    quote["low"] = member(payload, "low");
    quote["bid"] = bid;
    quote["ask"] = ask;
    quote["market_state"] = member(payload, "st");
    quote["st"] = member(payload, "st");
    quote["timestamp"] = member(payload, "timestamp");
    quote["last_updated"] = last_updated;
    return quote;
}

// Builds a quote from two independent requests, either of which may fail: the fundamentals supply
// price and change, the candle supplies volume, high, low and time, and its close stands in for a
// missing price.
PriceQuote TerminalGateway::synthesize_quote(const std::string& symbol, const std::string& sym_upper) {
    ApiPath fund_path = ApiPath::fixed("/fundamentals/");
    fund_path.add_segment(sym_upper);
    ApiPath kline_path = ApiPath::fixed("/klines/");
    kline_path.add_segment(sym_upper).add("/1d");

    // A failed leg is logged and counts as an empty one.
    auto safe_fetch = [this](const ApiPath& path, const QueryParams& params) -> Json {
        try {
            return requests_->make_request(path, params);
        } catch (const std::exception& e) {
            logger()->warn("Fallback synthesis fetch failed for {}: {}", path.endpoint, e.what());
            return Json();
        }
    };

    Json fund_res;
    Json kline_res;
    {
        // Two workers for this call only; both are joined before the
        // futures go out of scope, whatever happens.
        auto f_future = std::async(std::launch::async, safe_fetch, std::cref(fund_path), QueryParams{});
        auto k_future = std::async(std::launch::async, safe_fetch, std::cref(kline_path), QueryParams{{"limit", "1"}});
        fund_res = f_future.get();
        kline_res = k_future.get();
    }

    Json fund_data = truthy(fund_res) ? fund_res : Json::object();
    Json kline_data = Json::object();
    if (kline_res.is_array() && !kline_res.empty()) kline_data = kline_res.front();
    // One non-empty answer is enough to go on; the symbol counts as not found only when both are
    // empty, which includes both requests having failed.
    if (!truthy(fund_data) && !truthy(kline_data))
        throw norvik::SymbolNotFoundError("Symbol " + symbol + " not found (synthesis failed)");
    fund_data = detail::object_or_empty(fund_data, fund_path.endpoint);
    kline_data = detail::object_or_empty(kline_data, kline_path.endpoint);

    // The first non-empty value wins: a fundamentals price of 0 with a close of 84.2 gives 84.2,
    // and with neither the price is 0.0.
    Json price = price_or(member(fund_data, "price"), price_or(member(kline_data, "close"), Json(0.0)));
    Json change = price_or(member(fund_data, "change"), Json(0.0));
    // Taken as it stands and only rounded, so 2.346 becomes 2.35; fetch_tick_quote, by contrast,
    // multiplies its "changePercent" by 100.
    double change_pct = core::round_half_even(detail::to_float_or_zero(member(fund_data, "changePercent")), 2);
    Json volume = detail::to_integer_or_zero(member(kline_data, "volume"));

    Json candle_stamp = member(kline_data, "timestamp");
    double timestamp_sec = 0.0;
    if (truthy(candle_stamp)) {
        // Text has to be refused before the conversion, because to_float would parse it as a
        // number.
        if (!candle_stamp.is_number() && !candle_stamp.is_boolean())
            throw norvik::TypeError("Invalid candle timestamp: " + core::json::dump_compact(candle_stamp));
        // Candle times are always read as milliseconds, with no test of their size: 1700000000000
        // becomes 1700000000.0 seconds.
        timestamp_sec = detail::to_float(candle_stamp) / 1000.0;
    } else {
        timestamp_sec = clock_->now().unix_seconds();
    }

    double last_px = detail::to_float_or_zero(price);
    // Without a positive price the book stays at 0.0 on both sides.
    std::pair<double, double> book{0.0, 0.0};
    if (last_px > 0) book = quote_spread::synthetic_bid_ask_from_last(last_px);

    PriceQuote quote = Json::object();
    quote["symbol"] = sym_upper;
    quote["price"] = price;
    quote["change"] = change;
    quote["change_percent"] = change_pct;
    quote["volume"] = volume;
    // With no candle, or a zero in it, high and low both collapse to the price.
    quote["high"] = price_or(member(kline_data, "high"), price);
    quote["low"] = price_or(member(kline_data, "low"), price);
    quote["bid"] = book.first;
    quote["ask"] = book.second;
    quote["market_state"] = "UNKNOWN";
    quote["st"] = "UNKNOWN";
    // Here "timestamp" is in seconds as a real, whereas fetch_tick_quote passes on the API's value
    // in whatever unit it came.
    quote["timestamp"] = timestamp_sec;
    quote["last_updated"] = detail::utc_iso(core::DateTime::from_unix_seconds(timestamp_sec));
    return quote;
}

PriceMap TerminalGateway::get_latest_prices(const std::optional<std::vector<std::string>>& symbols, bool use_cache) {
    // Thrown outside the loop's try, so a missing list reaches the caller as an error, while an
    // empty list simply gives an empty map.
    if (!symbols) throw norvik::TypeError("'NoneType' object is not iterable");
    PriceMap prices;
    for (const auto& symbol : *symbols) {
        try {
            const std::string sym_upper = ascii_upper(symbol);
            PriceQuote quote = get_price(sym_upper, use_cache);
            Json price = member(quote, "price");
            if (price.is_null()) continue;
            // Price text such as "84.5" is converted; text that is not a number throws, and the
            // handler below leaves that symbol out.
            double value = detail::to_float(price);
            // A price that is not finite is no price to value a position with.
            if (!std::isfinite(value)) continue;
            prices.set(sym_upper, value);
        } catch (const std::exception&) {
            // One symbol's failure never costs the others their prices.
        }
    }
    return prices;
}

// Returns rows keyed by upper-cased symbol, so "ogdc" and "OGDC" end up as one row. A symbol whose
// quote fails is absent from the result, so callers must check for the key.
Record TerminalGateway::get_market_watch_bulk(const std::vector<std::string>& symbols) {
    Record result = Json::object();
    for (const auto& symbol : symbols) {
        try {
            const std::string sym_upper = ascii_upper(symbol);
            PriceQuote quote = get_price(sym_upper);
            if (!truthy(quote)) continue;
            Record row = Json::object();
            row["symbol"] = sym_upper;
            row["current_price"] = member(quote, "price");
            row["current"] = member(quote, "price");
            row["change"] = member(quote, "change");
            row["change_percent"] = member(quote, "change_percent");
            row["volume"] = member(quote, "volume");
            row["bid"] = member(quote, "bid");
            row["ask"] = member(quote, "ask");
            result[sym_upper] = std::move(row);
        } catch (const std::exception&) {
        }
    }
    return result;
}

// The field names are those of the snapshot and differ from the bulk rows: "change_pct" here,
// "change_percent" there.
Record TerminalGateway::get_market_watch(const std::string& symbol) { return get_company_snapshot(symbol); }

Record TerminalGateway::get_all_prices() {
    auto fetch_all = [this]() -> Fetched {
        const std::string endpoint = "/stats/REG";
        Json stats = requests_->make_request(endpoint);
        // An empty answer still yields an object with an empty list, which is not null and so is
        // cached like any other result.
        if (!truthy(stats)) return Json{{"symbols", Json::array()}};
        stats = detail::object_or_empty(stats, endpoint);

        Json rows = Json::array();
        std::set<std::string> seen;
        // The order matters for symbols found in several lists: one in both topGainers and
        // topVolume gets a single row, built from its topGainers item.
        for (const char* list_name : {"topGainers", "topLosers", "topVolume"}) {
            auto list = stats.find(list_name);
            if (list == stats.end()) continue;
            // An absent list is skipped, but one present with another type, null included, fails
            // the whole call.
            if (!list->is_array()) throw norvik::TypeError(std::string("Invalid ") + list_name + " list from " + endpoint);
            for (const auto& item : *list) {
                if (!item.is_object()) throw norvik::TypeError(std::string("Invalid ") + list_name + " item from " + endpoint);
                Json sym = member(item, "symbol");
                if (!truthy(sym)) continue;
                // Comparing the JSON text lets a symbol of any type serve as a key and keeps the
                // text "5" apart from the number 5.
                if (!seen.insert(core::json::dump_compact(sym)).second) continue;
                Json row = Json::object();
                row["symbol"] = sym;
                row["price"] = member(item, "price");
                row["change"] = member(item, "change");
                row["change_pct"] = detail::percent_member(item);
                row["volume"] = member(item, "volume");
                rows.push_back(std::move(row));
            }
        }
        return Json{{"symbols", std::move(rows)}};
    };
    return requests_->get_cached_or_call(build_cache_key("all_prices"), ttl_.price, "fetch_all", fetch_all);
}

}  // namespace norvik::data::terminal_gateway
