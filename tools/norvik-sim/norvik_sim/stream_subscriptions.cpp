/*
 * Builds the replies to one subscribe message, in the order of its symbols. A fault in the message
 * as a whole ends the call with a single error, while a fault in one symbol adds its error and the
 * loop goes on to the next. The only state is the caller's set `mine`, which grows on success
 * alone.
 */
#include "norvik_sim/stream_subscriptions.hpp"

#include <algorithm>

#include "norvik/core/ascii.hpp"

namespace norvik::sim {

using core::json::Json;

std::string not_streamed_text(const std::string& symbol, const std::vector<std::string>& streamed) {
    std::string list;
    for (const std::string& s : streamed) list += (list.empty() ? "" : ", ") + s;
    return "unknown symbol " + symbol + ": not streamed here (streamed: " + list + ")";
}

std::vector<std::string> subscribe_answers(const Json& message, std::set<std::string>& mine, bool enforce_limits,
                                           const std::vector<std::string>* streamed) {
    // An absent requestId is echoed as null, so the field is present in each subscribeResponse.
    const Json request_id = message.value("requestId", Json());
    const auto answer = [&](const std::string& status, const std::string& detail, const std::string& symbol) {
        Json out = Json::object();
        out["type"] = "subscribeResponse";
        out["requestId"] = request_id;
        out["status"] = status;
        if (!symbol.empty()) out["subscriptionKey"] = "REG:" + symbol;
        if (!detail.empty()) out["message"] = detail;
        return core::json::dump_compact(out);
    };
    const auto symbols = message.find("symbols");
    if (symbols == message.end() || !symbols->is_array() || symbols->empty()) {
        return {answer("error", "symbols must be a non-empty list", "")};
    }
    std::vector<std::string> out;
    for (const Json& item : *symbols) {
        if (!item.is_string() || core::trim_ascii(item.get_ref<const std::string&>()).empty()) {
            out.push_back(answer("error", "a symbol must be text", ""));
            continue;
        }
        // Trimmed and upper-cased before any lookup, so " ogdc " and "OGDC" are one subscription;
        // `streamed` must therefore hold upper-case names.
        const std::string symbol = core::ascii_upper(core::trim_ascii(item.get_ref<const std::string&>()));
        if (streamed && std::find(streamed->begin(), streamed->end(), symbol) == streamed->end()) {
            const std::string text = not_streamed_text(symbol, *streamed);
            out.push_back(answer("error", text, symbol));
            out.push_back(core::json::dump_compact(Json{{"type", "error"}, {"message", text}}));
            continue;
        }
        // A symbol already held passes even at the limit: with 20 held, repeating one succeeds and
        // a new one is refused.
        if (enforce_limits && !mine.contains(symbol) && mine.size() >= kSubscriptionsPerConnection) {
            out.push_back(answer("error", "at most 20 subscriptions per connection", symbol));
            continue;
        }
        mine.insert(symbol);
        out.push_back(answer("success", "", symbol));
    }
    return out;
}

}  // namespace norvik::sim
