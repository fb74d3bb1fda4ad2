/*
 * Answers one request of the simulator's control API by checking it, choosing a route and acting
 * on the SimControl it is given. The admin token comes first, then the JSON body of a POST, then
 * the path segments and method pick a branch. Fault and clock bodies go to helpers of their own. A
 * ValueError thrown while rules are read turns into a 422 in one place, so the helpers need no
 * error handling for it. Nothing is kept here between requests: rules, market and accounts live
 * behind the control object.
 */
#include "norvik_sim/control.hpp"

#include <cmath>

#include "norvik/utils/exceptions.hpp"

namespace norvik::sim {

namespace {

using core::json::Json;

// A missing key, a value that is not a number (the text "5" included) and a non-finite number all
// give nullopt, so callers handle them as "not given".
std::optional<double> finite(const Json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number() || !std::isfinite(it->get<double>())) return std::nullopt;
    return it->get<double>();
}

// A single rule is wrapped into a list of one. An empty list adds nothing and still answers 201
// with empty ids.
Reply faults_post(SimControl& control, const Json& body) {
    Json ids = Json::array();
    const Json list = body.is_array() ? body : Json::array({body});
    std::vector<FaultRule> rules;
    for (const Json& item : list) rules.push_back(fault_from_json(item));  // all checked before any is added
    for (FaultRule& rule : rules) ids.push_back(control.fault_rules().add(std::move(rule), control.sim_now()));
    return json_reply(Json{{"ids", std::move(ids)}}, 201);
}

Reply clock_post(SimControl& control, const Json& body) {
    Market* market = control.sim_market();
    if (!market) return detail(409, "the simulator has no market");
    // A numeric speed wins over action, which is then not looked at; a speed of another type falls
    // through to action.
    if (const auto speed = finite(body, "speed")) {
        if (*speed < 1.0 || *speed > 3600.0) return detail(422, "speed must be 1 to 3600");
        market->set_speed(*speed);
        return json_reply(Json{{"speed", market->speed()}});
    }
    // The type is tested first because the typed value() throws on a non-string. A numeric action
    // becomes "" instead and ends in the 422 below.
    const std::string action = body.value("action", Json("")).is_string() ? body.value("action", std::string()) : "";
    if (action == "pause" || action == "resume") {
        market->pause(action == "pause");
    } else if (action == "advance") {
        const auto seconds = finite(body, "seconds");
        if (!seconds || *seconds < 0) return detail(422, "advance needs seconds >= 0");
        market->advance(core::duration_from_seconds(*seconds));
    } else if (action == "step") {
        const auto n = finite(body, "n").value_or(1.0);
        // The range is tested on the double before the cast, so the int cannot overflow. A
        // fraction is cut off: n=2.7 steps 2.
        if (n < 1 || n > 1e6) return detail(422, "step needs n from 1 to 1000000");
        return json_reply(Json{{"frames", control.step_market(static_cast<int>(n))}, {"sim_now", market->now().isoformat()}});
    } else {
        return detail(422, "action must be pause, resume, advance or step (or give speed)");
    }
    return json_reply(Json{{"sim_now", market->now().isoformat()}, {"speed", market->speed()}});
}

}  // namespace

Reply handle_control(SimControl& control, const std::string& admin_token, const RecordedRequest& request) {
    const std::optional<std::string> given = request.header("X-Sim-Admin");
    // An empty admin token refuses every request, even one whose header is empty too.
    if (admin_token.empty() || !given || !same_secret(*given, admin_token)) return detail(401, "invalid admin token");
    const std::vector<std::string> s = path_segments(request.path);  // s[0] == "_sim"
    const std::string& method = request.method;
    std::optional<Json> body;
    if (method == "POST") {
        // An empty body reads as {}, so a POST such as shutdown needs none. body stays unset for
        // other methods, so it may be dereferenced only in POST branches.
        body = core::json::try_parse(request.body.empty() ? "{}" : request.body);
        if (!body) return detail(422, "the body must be JSON");
    }
    try {
        if (s.size() == 2 && s[1] == "state" && method == "GET") {
            Json state = control.state();
            state["positions"] = control.sim_backend().positions();
            state["trade_reports"] = control.sim_backend().trade_reports();
            return json_reply(state);
        }
        if (s.size() >= 2 && s[1] == "faults") {
            if (s.size() == 2 && method == "GET") return json_reply(control.fault_rules().list());
            if (s.size() == 2 && method == "POST") return faults_post(control, *body);
            if (s.size() == 2 && method == "DELETE") {
                control.fault_rules().clear();
                return json_reply(Json{{"cleared", true}});
            }
            if (s.size() == 3 && method == "DELETE") {
                std::int64_t id = 0;
                try {
                    id = std::stoll(s[2]);
                } catch (const std::exception&) {
                    // stoll throws on text without a leading number and on overflow; both are
                    // answered like an unknown id.
                    return detail(404, "no such fault");
                }
                if (!control.fault_rules().remove(id)) return detail(404, "no such fault");
                return json_reply(Json{{"removed", id}});
            }
        }
        if (s.size() == 2 && s[1] == "clock" && method == "POST") return clock_post(control, *body);
        if (s.size() == 2 && s[1] == "market" && method == "POST") {
            const Json mode = body->value("mode", Json());
            const auto parsed = mode.is_string() ? parse_market_mode(mode.get<std::string>()) : std::nullopt;
            // The mode is checked before the market, so a bad mode is a 422 even where there is no
            // market.
            if (!parsed) return detail(422, "mode must be open, closed or calendar");
            if (!control.sim_market()) return detail(409, "the simulator has no market");
            control.sim_market()->set_mode(*parsed);
            return json_reply(control.sim_market()->status());
        }
        if (s.size() == 4 && s[1] == "accounts" && s[3] == "cash" && method == "POST") {
            Backend& backend = control.sim_backend();
            const std::string& account = s[2];
            if (!backend.has_account(account)) return detail(404, "no such account");
            // set wins when both are given. With cash at 1000, delta -250 stores 750; the reply
            // reads the balance back from the backend.
            if (const auto set = finite(*body, "set")) {
                backend.set_cash(account, *set);
            } else if (const auto delta = finite(*body, "delta")) {
                backend.set_cash(account, backend.cash(account) + *delta);
            } else {
                return detail(422, "give set or delta as a number");
            }
            return json_reply(Json{{"account_id", account}, {"cash", backend.cash(account)}});
        }
        if (s.size() == 4 && s[1] == "ws" && s[2] == "market" && s[3] == "send" && method == "POST") {
            const Json frame = body->value("frame", Json());
            if (frame.is_null()) return detail(422, "frame is required");
            std::optional<int> conn;
            if (const auto n = finite(*body, "conn")) conn = static_cast<int>(*n);
            // A text frame goes out unchanged, which lets a caller send broken JSON; other values
            // are dumped compactly.
            const std::string text = frame.is_string() ? frame.get<std::string>() : core::json::dump_compact(frame);
            return json_reply(Json{{"sent", control.send_market(text, conn)}});
        }
        if (s.size() == 2 && s[1] == "shutdown" && method == "POST") {
            control.shutdown();
            return json_reply(Json{{"stopping", true}}, 202);
        }
    } catch (const ValueError& error) {
        return detail(422, error.what());
    }
    // A known path with the wrong method also ends here, as a 404 and not a 405.
    return detail(404, "not found");
}

}  // namespace norvik::sim
