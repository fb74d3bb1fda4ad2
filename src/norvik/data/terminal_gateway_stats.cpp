// TerminalGateway: market statistics, indices, sectors and the live summary.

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

// get_indices() requests these in order and returns its rows in the same order, leaving out an
// index that fails or answers with nothing. get_index_overview() falls back on those rows, so an
// index not listed here has no fallback.
constexpr const char* kIndexList[] = {"KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR"};

// Missing fields become null through member(), but a missing percentage becomes 0. A percentage
// that is present but null or text throws TypeError, which in get_indices() costs this one row.
// The price is stored as "value", so readers that accept both a tick and a row have to look under
// both names.
Json index_row(const Json& tick) {
    Json row = Json::object();
    row["symbol"] = member(tick, "symbol");
    row["name"] = member(tick, "symbol");
    row["value"] = member(tick, "price");
    row["change"] = member(tick, "change");
    row["change_pct"] = detail::percent_member(tick);
    row["high"] = member(tick, "high");
    row["low"] = member(tick, "low");
    return row;
}

// The mover rows of stats[name]: elements whose "symbol" is text.
Json mover_rows(const Json& stats, const char* name) {
    Json items = member(stats, name);
    Json rows = Json::array();
    // The truth test comes before the type test, so a falsy value of whatever type means no movers
    // and only a truthy non-array is an error.
    if (!truthy(items)) return rows;
    if (!items.is_array()) throw norvik::TypeError(std::string("Invalid ") + name + " list in /stats/REG");
    for (const auto& item : items) {
        if (!item.is_object()) throw norvik::TypeError(std::string("Invalid ") + name + " item in /stats/REG");
        Json symbol = member(item, "symbol");
        // An object without a text symbol is skipped on its own, while a non-object item above
        // fails the whole list.
        if (!symbol.is_string()) continue;
        Json row = Json::object();
        row["symbol"] = symbol;
        row["current"] = member(item, "price");
        row["price"] = member(item, "price");
        row["change"] = member(item, "change");
        // The API's fraction is scaled by 100 here, so 0.02 is reported as 2.0.
        row["change_percent"] = detail::percent_member(item);
        row["volume"] = member(item, "volume");
        row["value"] = member(item, "value");
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

// The lambda holds market_type by reference, so it has to run before this call returns. An
// exception from the request leaves the lambda, unlike in get_sectors(), which turns failures into
// an empty list.
Record TerminalGateway::get_market_stats(const std::string& market_type) {
    auto fetch_stats = [this, &market_type]() -> Fetched {
        ApiPath path = ApiPath::fixed("/stats/");
        path.add_segment(ascii_upper(market_type));
        Json result = requests_->make_request(path);
        return truthy(result) ? result : Json::object();
    };
    // "stats::sectors" is also the key of get_sectors(), whose lists are no
    // statistics record.
    return requests_->get_cached_or_call(build_cache_key("stats", {market_type}), ttl_.price, "fetch_stats", fetch_stats,
                              [](const Json& cached) { return !cached.is_array(); });
}

// Filling the cache takes one request per index, made one after another. A partial result is
// returned just like a full one, so callers must not rely on the number of rows or on an index's
// position.
Json TerminalGateway::get_indices() {
    auto fetch_indices = [this]() -> Fetched {
        Json rows = Json::array();
        for (const char* index : kIndexList) {
            // The try block sits inside the loop so that one failing index loses its own row and
            // the others are still fetched. It also catches the TypeError object_or_empty() throws
            // for a truthy answer that is not an object.
            try {
                const std::string endpoint = std::string("/ticks/IDX/") + index;
                Json tick = requests_->make_request(endpoint);
                if (truthy(tick)) rows.push_back(index_row(detail::object_or_empty(tick, endpoint)));
            } catch (const std::exception& e) {
                logger()->warn("Failed to fetch index {}: {}", index, e.what());
            }
        }
        return rows;
    };
    return requests_->get_cached_or_call(build_cache_key("indices"), ttl_.price, "fetch_indices", fetch_indices);
}

// The result has one of two shapes: the API's tick with its own field names, or an index_row()
// whose price is under "value". An index found in neither source gives an empty object, not an
// exception.
Record TerminalGateway::get_index_overview(const std::string& symbol) {
    auto fetch_index = [this, &symbol]() -> Fetched {
        // One upper-case form serves both the request path and the comparison with the list's
        // symbols, so "kse100" finds the row "KSE100".
        const std::string sym_upper = ascii_upper(symbol);
        try {
            ApiPath path = ApiPath::fixed("/ticks/IDX/");
            path.add_segment(sym_upper);
            Json tick = requests_->make_request(path);
            if (truthy(tick)) {
                tick = detail::object_or_empty(tick, path.endpoint);
                // A change_pct sent by the API is kept as it is; otherwise a changePercent of 0.02
                // adds 2.0. If changePercent is not a number or boolean, times_100() throws and
                // the index list answers instead.
                if (tick.contains("changePercent") && !tick.contains("change_pct"))
                    tick["change_pct"] = detail::times_100(tick["changePercent"]);
                return tick;
            }
        } catch (const std::exception&) {
            // The index list below answers instead.
        }
        // This enters get_cached_or_call() again from inside a fetch, under the key of the index
        // list. It stands outside the try block, so an exception from it reaches the caller.
        Json indices = get_indices();
        if (indices.is_array()) {
            for (const auto& row : indices)
                if (row.is_object() && member(row, "symbol") == Json(sym_upper)) return row;
        }
        return Json::object();
    };
    return requests_->get_cached_or_call(build_cache_key("index", {symbol}), ttl_.price, "fetch_index", fetch_index);
}

// The API answers with an object keyed by sector name, which becomes a list of rows carrying that
// key as "name". Every exception inside the fetch is logged and turned into an empty list, so
// callers cannot tell a failure from a market without sectors.
Json TerminalGateway::get_sectors() {
    auto fetch_sectors = [this]() -> Fetched {
        try {
            const std::string endpoint = "/stats/sectors";
            Json result = requests_->make_request(endpoint);
            if (!truthy(result)) return Json::array();
            if (!result.is_object()) throw norvik::TypeError("Invalid response shape from " + endpoint);
            Json rows = Json::array();
            for (auto it = result.begin(); it != result.end(); ++it) {
                const Json& sector = it.value();
                if (!sector.is_object()) continue;
                Json row = Json::object();
                row["name"] = it.key();
                // Absent figures are stored as null, so each row has the same keys.
                // avgChangePercent is copied unscaled, unlike the percentages that pass through
                // percent_member().
                for (const char* key : {"totalVolume", "totalValue", "totalTrades", "gainers", "losers", "unchanged",
                                        "avgChange", "avgChangePercent"})
                    row[key] = member(sector, key);
                auto symbols = sector.find("symbols");
                // Only an absent key gives the empty list; a value that is present is copied
                // whatever its type, null included.
                row["symbols"] = symbols == sector.end() ? Json::array() : *symbols;
                rows.push_back(std::move(row));
            }
            return rows;
        } catch (const norvik::DataProviderError& e) {
            logger()->warn("Sectors endpoint error: {}", e.what());
            return Json::array();
        } catch (const std::exception& e) {
            logger()->error("Error fetching sectors: {}", e.what());
            return Json::array();
        }
    };
    // "stats::sectors" is also what get_market_stats("sectors") builds; only
    // a list is a sector list.
    return requests_->get_cached_or_call(build_cache_key("stats", {"sectors"}), ttl_.price, "fetch_sectors", fetch_sectors,
                              [](const Json& cached) { return cached.is_array(); });
}

// The market totals are required and the index is optional: a failed stats request ends the fetch,
// while a failed index lookup leaves kse100_value and kse100_change null and the percentage 0.
Record TerminalGateway::get_live_summary() {
    auto fetch_summary = [this]() -> Fetched {
        const std::string endpoint = "/stats/REG";
        Json stats = requests_->make_request(endpoint);
        // A falsy answer becomes an empty object, which gives null totals and empty mover lists.
        stats = detail::object_or_empty(stats, endpoint);

        Json overview = Json::object();
        try {
            overview = get_index_overview("KSE100");
        } catch (const std::exception&) {
            overview = Json::object();
        }
        if (!overview.is_object()) overview = Json::object();

        Json top_gainers = mover_rows(stats, "topGainers");
        Json top_losers = mover_rows(stats, "topLosers");
        Json top_volume = mover_rows(stats, "topVolume");

        // The index value: "current", else "price", else "value" (the form
        // of the index list's rows).
        Json kse100_value = member(overview, "current");
        // A fallback row such as {"value": 45000} has neither "current" nor "price", so 45000 is
        // taken from "value". A price of 0 is kept, because only null moves on to "value".
        if (!truthy(kse100_value)) {
            Json price = member(overview, "price");
            kse100_value = price.is_null() ? member(overview, "value") : price;
        }
        Json change_pct = member(overview, "change_pct");
        // A tick that went through get_index_overview() may already carry the scaled change_pct;
        // percent_member() scales the raw figure only when that is missing or zero, so nothing is
        // multiplied by 100 twice.
        if (!truthy(change_pct)) change_pct = detail::percent_member(overview);

        Record summary = Json::object();
        summary["kse100_value"] = kse100_value;
        summary["kse100_change"] = member(overview, "change");
        summary["kse100_change_pct"] = change_pct;
        summary["total_volume"] = member(stats, "totalVolume");
        summary["total_value"] = member(stats, "totalValue");
        summary["total_trades"] = member(stats, "totalTrades");
        summary["gainers"] = member(stats, "gainers");
        summary["losers"] = member(stats, "losers");
        summary["unchanged"] = member(stats, "unchanged");
        // advancers and decliners repeat gainers and losers, as top_decliners repeats top_losers;
        // each pair must keep the same source.
        summary["advancers"] = member(stats, "gainers");
        summary["decliners"] = member(stats, "losers");
        summary["top_gainers"] = top_gainers;
        summary["top_losers"] = top_losers;
        summary["top_decliners"] = top_losers;
        summary["top_volume"] = top_volume;
        return summary;
    };
    return requests_->get_cached_or_call(build_cache_key("live_summary"), ttl_.price, "fetch_summary", fetch_summary);
}

}  // namespace norvik::data::terminal_gateway
