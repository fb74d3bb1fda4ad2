// ToolkitGateway: the market watch and its synthesis from two PSX Terminal
// requests.

#include <cstdlib>
#include <set>

#include "norvik/core/ascii.hpp"
#include "norvik/core/http.hpp"
#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/toolkit_gateway.hpp"
#include "norvik/data/toolkit_gateway_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::toolkit_gateway {

using detail::logger;
using detail::member;

namespace {

// The "data" member of an API answer's body: `fallback` when absent; a body
// that is not an object or a member of another kind is a TypeError.
Json data_of(const core::http::Response& response, Json fallback, bool want_list) {
    const Json body = response.json();
    // Callers check for status 200 first, so a wrong shape here is an error and not a missing
    // answer.
    if (!body.is_object()) throw norvik::TypeError("unexpected response shape: body is not an object");
    auto it = body.find("data");
    if (it == body.end()) return fallback;
    // A "data" member that is present but null is also refused; the fallback covers just an absent
    // member.
    if (want_list ? !it->is_array() : !it->is_object())
        throw norvik::TypeError(std::string("unexpected response shape: \"data\" is ") + core::json::type_name(*it));
    return *it;
}

bool has_control_character(std::string_view text) {
    // The bytes are read as unsigned: with a signed char, a UTF-8 byte such as 0xC3 would be
    // negative and count as below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

Json ToolkitGateway::get_market_watch(const std::optional<std::string>& symbol) {
    const bool for_symbol = symbol && !symbol->empty();
    const std::string key = build_cache_key("market_watch", {for_symbol ? *symbol : std::string("all")});
    Json data = get_cached_or_call(key, ttl_.market_watch, "fetch_mw", [this, for_symbol, &symbol]() -> Json {
        // This stands outside the try block, so a missing toolkit reaches the caller as an error
        // and does not start the synthesis.
        if (!toolkit_) raise_unavailable("market watch");
        try {
            toolkit::Result result = toolkit_->get_market_watch();
            Json rows;
            if (const toolkit::Frame* frame = result.frame()) {
                rows = toolkit::to_records(*frame);
            } else if (const Json* value = result.json()) {
                rows = *value;
            }
            // An empty list, or an answer that is neither a frame nor a JSON list, falls through
            // to the synthesis without a warning.
            if (rows.is_array() && !rows.empty()) return rows;
        } catch (const std::exception& e) {
            logger()->warn("Norvik market watch failed: {}. Attempting synthesis fallback...", e.what());
        }
        // The synthesis works for one named symbol, so a request for the whole market ends with an
        // empty list.
        if (!for_symbol) return Json::array();
        return synthesize_market_watch(*symbol);
    });
    // The rows for a symbol may be the whole market, so they are narrowed after the cached call.
    // An answer that is not a list passes through unchanged.
    if (!for_symbol || !data.is_array()) return data;

    const std::string wanted = core::ascii_upper(*symbol);
    Json rows = Json::array();
    for (const auto& row : data) {
        // Both sides are upper-cased, so "ogdc" finds "OGDC". A synthesised row carries the
        // upper-case symbol and passes this test too.
        if (core::ascii_upper(detail::text_of(member(row, "symbol"))) == wanted) rows.push_back(row);
    }
    return rows;
}

Json ToolkitGateway::synthesize_market_watch(const std::string& symbol) {
    try {
        // Checked before any URL is built. The error is caught at the end of this same method, so
        // the caller sees an empty list and the log a warning.
        if (has_control_character(symbol)) throw norvik::ValueError("invalid symbol");
        const std::string upper = core::ascii_upper(symbol);
        const char* configured = std::getenv("PSX_TERMINAL_BASE_URL");
        const std::string base = configured ? configured : std::string(terminal_gateway::kDefaultBaseUrl);
        const std::string segment = core::http::encode_path_segment(upper);

        Json fundamentals = Json::object();
        const core::http::Response answer = http_->get(base + "/fundamentals/" + segment);
        // Another status leaves the empty object, so one request can fail this way and the other
        // still supply a row. An exception, by contrast, drops both answers.
        if (answer.status == 200) fundamentals = data_of(answer, Json::object(), false);

        Json candle = Json::object();
        const core::http::Response candles = http_->get(base + "/klines/" + segment + "/1d?limit=1");
        if (candles.status == 200) {
            const Json list = data_of(candles, Json::array(), true);
            if (!list.empty()) {
                if (!list.front().is_object())
                    throw norvik::TypeError("unexpected response shape: a candle is not an object");
                candle = list.front();
            }
        }

        // With nothing from either request there is no row to build.
        if (fundamentals.empty() && candle.empty()) return Json::array();
        Json price = member(fundamentals, "price");
        // A missing, null or zero price gives way to the candle's close: price 0 and close 101.5
        // make both "current" and "price" 101.5.
        if (!core::json::truthy(price)) price = member(candle, "close");
        Json row = Json::object();
        row["symbol"] = upper;
        row["current"] = price;
        row["price"] = price;
        row["change"] = member(fundamentals, "change");
        row["change_percent"] = member(fundamentals, "changePercent");
        row["volume"] = member(candle, "volume");
        return Json::array({row});
    } catch (const std::exception& e) {
        logger()->warn("Norvik synthesis fallback failed: {}", e.what());
    }
    return Json::array();
}

Record ToolkitGateway::get_market_watch_bulk(const std::vector<std::string>& symbols) {
    // One market-wide call serves the whole list of symbols, however long it is.
    const Json data = get_market_watch();
    std::set<std::string> wanted;
    for (const auto& symbol : symbols) wanted.insert(core::ascii_upper(symbol));
    Record out = Json::object();
    if (!data.is_array()) return out;
    for (const auto& row : data) {
        const std::string text = core::ascii_upper(detail::text_of(member(row, "symbol")));
        // Keys are upper-case whatever the caller wrote. Symbols without a row are left out, and
        // if two rows share a symbol the later one stays.
        if (wanted.count(text)) out[text] = row;
    }
    return out;
}

std::optional<Record> ToolkitGateway::get_market_watch_quote(const std::string& symbol) {
    const Json rows = get_market_watch(symbol);
    // The rows are already narrowed to the symbol, so the first is the quote; an empty list means
    // there is none.
    if (rows.is_array() && !rows.empty()) return rows.front();
    return std::nullopt;
}

}  // namespace norvik::data::toolkit_gateway
