/*
 * Reads fault rules from a line of text or from JSON and decides when they fire. A JSON object is
 * first rewritten as text, so both forms pass through the same parser and checks. FaultBook keeps
 * the accepted rules in the order they were added, with running counters, under one mutex. A
 * lookup picks entries by target, lets active() test the start conditions, time window and hit
 * limit, and for most lookups lets counted_hit() apply nth, every and prob and record the hit.
 * Lookups that return a single rule stop at the first that fires, so the order of rules matters.
 */
#include "norvik_sim/fault_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::sim {

namespace {

using core::json::Json;

// Events are fired by due_events(), while the states below are looked up on a frame or an upgrade.
// is_event() reads this list, so moving a name between the two also changes whether its every=
// means seconds or a count.
const std::vector<std::string> kWsEvents = {"drop", "drop_mid_message", "close", "garbage", "error_message", "burst"};
const std::vector<std::string> kWsStates = {"silence", "hang", "refuse", "slow", "duplicate", "time_skew"};
const std::vector<std::string> kHttpActions = {"status",        "delay",   "malformed", "empty",   "shape",
                                               "success_false", "no_data", "reset",     "redirect"};
const std::vector<std::string> kListenActions = {"refuse", "accept_close"};
const std::vector<std::string> kGarbageKinds = {
    "not_json",     "array",          "ticks_list",  "price_zero",     "price_negative",    "price_text",
    "volume_fraction", "bid_empty",   "kline_no_close", "unknown_type", "upper_type", "ping_no_timestamp",
    "new_cash_text"};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The whole text must be used up, so "5x" and " 5" are refused. from_chars accepts "inf" and
// "nan", hence the isfinite test.
std::optional<double> to_number(std::string_view text) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// "30s", "2m", "1h", "500ms" or plain seconds.
double parse_seconds(const std::string& key, std::string_view text) {
    double scale = 1.0;
    std::string_view number = text;
    // "ms" must be tested before "s", since "500ms" ends with both. 500ms gives 500 * 0.001 = 0.5,
    // and 2m gives 2 * 60 = 120.
    if (text.ends_with("ms")) {
        scale = 0.001;
        number.remove_suffix(2);
    } else if (text.ends_with("s")) {
        number.remove_suffix(1);
    } else if (text.ends_with("m")) {
        scale = 60.0;
        number.remove_suffix(1);
    } else if (text.ends_with("h")) {
        scale = 3600.0;
        number.remove_suffix(1);
    }
    const std::optional<double> value = to_number(number);
    if (!value || *value < 0) throw ValueError("fault rule: " + key + " must be a duration such as 30s, not '" + std::string(text) + "'");
    return *value * scale;
}

// Zero passes, but "2.0" does not, because the parse stops at the point and leaves text over.
std::int64_t parse_count(const std::string& key, std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
        throw ValueError("fault rule: " + key + " must be a whole number, not '" + std::string(text) + "'");
    }
    return value;
}

// star is the place of the last '*' and mark the text position up to which it has swallowed
// characters. For "a*c" on "abcc", 'b' fails against 'c', so mark moves to 2; the first 'c' then
// matches with text left over, so mark moves to 3 and the last 'c' ends both. A '*' also runs
// across '/'.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative "*" matching with one backtrack point.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Needs target and action set beforehand, since is_event() reads both. The forms of after= fill
// separate fields, so a rule may carry several and active() wants all of them met. A key not named
// here is kept as text in params.
void set_key(FaultRule& rule, const std::string& key, const std::string& value) {
    if (key == "after") {
        if (value.starts_with("sim:")) {
            // The three prefixes are all four characters long, which is why substr(4) fits each.
            // req= and msg= mean the same here; the lookup decides what is counted.
            rule.after_sim_seconds = parse_seconds(key, std::string_view(value).substr(4));
        } else if (value.starts_with("req=") || value.starts_with("msg=")) {
            rule.after_events = parse_count(key, std::string_view(value).substr(4));
        } else {
            rule.after_seconds = parse_seconds(key, value);
        }
    } else if (key == "for") {
        rule.for_seconds = parse_seconds(key, value);
    } else if (key == "count") {
        rule.count = parse_count(key, value);
    } else if (key == "nth") {
        rule.nth = parse_count(key, value);
    } else if (key == "every") {
        // One field, two meanings: seconds between firings for an event, or a whole count for
        // other rules, where every=3 is each third match.
        rule.every = rule.is_event() ? parse_seconds(key, value) : static_cast<double>(parse_count(key, value));
    } else if (key == "prob") {
        const std::optional<double> p = to_number(value);
        if (!p || *p < 0 || *p > 1) throw ValueError("fault rule: prob must be between 0 and 1");
        rule.prob = *p;
    } else if (key == "conn") {
        const std::int64_t n = parse_count(key, value);
        if (n < 1) throw ValueError("fault rule: conn counts from 1");
        rule.conn = static_cast<int>(n);
    } else {
        rule.params[key] = value;
    }
}

// Runs at the end of parse_fault() and again in add(), so a rule built directly in code meets the
// same conditions. It throws on the first problem and changes nothing.
void check(FaultRule& rule) {
    const std::string& a = rule.action;
    switch (rule.target) {
        case FaultTarget::ws_market:
        case FaultTarget::ws_account:
            if (!contains(kWsEvents, a) && !contains(kWsStates, a)) throw ValueError("fault rule: unknown WebSocket action '" + a + "'");
            break;
        case FaultTarget::http:
            if (!contains(kHttpActions, a)) throw ValueError("fault rule: unknown http action '" + a + "'");
            break;
        case FaultTarget::listen:
            if (!contains(kListenActions, a)) throw ValueError("fault rule: unknown listen action '" + a + "'");
            break;
    }
    if (a == "status") {
        // The fallback 0 lies outside the range, which makes code required. The fallbacks 403 and
        // 1000 further down lie inside theirs, so refuse and close work without a value.
        const double code = rule.number("code", 0);
        if (code < 300 || code > 599) throw ValueError("fault rule: status needs code=300..599");
    }
    if (a == "refuse" && rule.target != FaultTarget::listen) {
        const double status = rule.number("status", 403);
        if (status < 300 || status > 599) throw ValueError("fault rule: refuse needs status=300..599");
    }
    if (a == "close") {
        const double code = rule.number("code", 1000);
        if (code < 1000 || code > 4999) throw ValueError("fault rule: close needs code=1000..4999");
    }
    if (a == "garbage" && !contains(kGarbageKinds, rule.text("kind", "not_json"))) {
        throw ValueError("fault rule: unknown garbage kind '" + rule.text("kind", "") + "'");
    }
    // number() is called just for its throw: a bad value is reported when the rule is given, not
    // when the fault is applied.
    for (const char* key : {"sec", "delay", "n", "retry_after"}) {
        if (rule.params.contains(key)) (void)rule.number(key, 0);
    }
}

}  // namespace

// The key decides the format: sec, delay and retry_after are durations, so sec=2m gives 120, and
// other keys are plain numbers. Just sec may be negative, so sec=-30s gives -30. The fallback
// covers a missing key; text that does not parse throws.
double FaultRule::number(const std::string& key, double fallback) const {
    const auto it = params.find(key);
    if (it == params.end()) return fallback;
    std::string_view text = it->second;
    if (key == "sec" && text.starts_with("-")) return -parse_seconds(key, text.substr(1));  // time_skew goes back
    if (key == "sec" || key == "delay" || key == "retry_after") return parse_seconds(key, text);
    const std::optional<double> value = to_number(text);
    if (!value) throw ValueError("fault rule: " + key + " must be a number, not '" + it->second + "'");
    return *value;
}

std::string FaultRule::text(const std::string& key, const std::string& fallback) const {
    const auto it = params.find(key);
    return it == params.end() ? fallback : it->second;
}

bool FaultRule::is_event() const {
    return (target == FaultTarget::ws_market || target == FaultTarget::ws_account) && contains(kWsEvents, action);
}

std::string to_string(FaultTarget target) {
    switch (target) {
        case FaultTarget::ws_market: return "ws.market";
        case FaultTarget::ws_account: return "ws.account";
        case FaultTarget::http: return "http";
        case FaultTarget::listen: return "listen";
    }
    return "?";
}

Json FaultRule::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["target"] = to_string(target);
    if (target == FaultTarget::http) out["path"] = path;
    out["action"] = action;
    // Parameters sit at the top level beside the fixed fields, in the same flat shape
    // fault_from_json() reads.
    for (const auto& [key, value] : params) out[key] = value;
    if (conn) out["conn"] = *conn;
    if (after_seconds) out["after"] = core::repr_double(*after_seconds) + "s";
    if (after_sim_seconds) out["after"] = "sim:" + core::repr_double(*after_sim_seconds) + "s";
    if (after_events) out["after"] = (target == FaultTarget::http ? "req=" : "msg=") + std::to_string(*after_events);
    if (for_seconds) out["for"] = core::repr_double(*for_seconds) + "s";
    if (count) out["count"] = count;
    if (nth) out["nth"] = nth;
    if (every) out["every"] = every;
    if (prob != 1.0) out["prob"] = prob;
    return out;
}

FaultRule parse_fault(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // The added blank ends the last word, so it is stored like the others.
    for (const char c : std::string(text) + " ") {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (words.empty()) throw ValueError("fault rule: empty");
    FaultRule rule;
    std::size_t at = 1;
    if (words[0] == "ws.market") {
        rule.target = FaultTarget::ws_market;
    } else if (words[0] == "ws.account") {
        rule.target = FaultTarget::ws_account;
    } else if (words[0] == "listen") {
        rule.target = FaultTarget::listen;
    } else if (words[0] == "http") {
        rule.target = FaultTarget::http;
        if (words.size() < 2 || !words[1].starts_with("/")) throw ValueError("fault rule: http needs a path such as /psx/*");
        rule.path = words[1];
        at = 2;
    } else {
        throw ValueError("fault rule: unknown target '" + words[0] + "' (ws.market, ws.account, http, listen)");
    }
    if (at >= words.size()) throw ValueError("fault rule: no action");
    // "status=429" is short for "status code=429"; "refuse=503" for "refuse status=503".
    const std::string& first = words[at];
    const std::size_t eq = first.find('=');
    // Without '=' eq is npos and substr takes the whole word as the action. Other actions use
    // their own name as the key: "delay=2s" becomes action delay with params["delay"] = "2s".
    rule.action = first.substr(0, eq);
    if (eq != std::string::npos) rule.params[rule.action == "status" ? "code" : rule.action == "refuse" ? "status" : rule.action] = first.substr(eq + 1);
    // Timing keys are read after the action is known (every= depends on it).
    for (std::size_t i = at + 1; i < words.size(); ++i) {
        const std::size_t sep = words[i].find('=');
        // The first '=' splits the word, so after=msg=5 gives key "after" and value "msg=5". An
        // empty key is refused, an empty value is passed on.
        if (sep == std::string::npos || sep == 0) throw ValueError("fault rule: expected key=value, not '" + words[i] + "'");
        set_key(rule, words[i].substr(0, sep), words[i].substr(sep + 1));
    }
    check(rule);
    return rule;
}

FaultRule fault_from_json(const Json& value) {
    if (value.is_string()) return parse_fault(value.get<std::string>());
    if (!value.is_object()) throw ValueError("fault rule: expected an object or a text");
    if (value.contains("rule") && value["rule"].is_string()) return parse_fault(value["rule"].get<std::string>());
    const auto text_of = [](const Json& v) {
        if (v.is_string()) return v.get<std::string>();
        // Integers are written without a decimal point, which parse_count() needs for keys such as
        // count and nth.
        if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
        if (v.is_number()) return core::repr_double(v.get<double>());
        throw ValueError("fault rule: values must be texts or numbers");
    };
    std::string text;
    if (!value.contains("target") || !value.contains("action")) throw ValueError("fault rule: target and action are required");
    text = text_of(value["target"]);
    if (value.contains("path")) text += " " + text_of(value["path"]);
    text += " " + text_of(value["action"]);
    for (const auto& [key, v] : value.items()) {
        // The first three are already in the text. id and hits belong to the book's own listing;
        // add() gives out a new id.
        if (key == "target" || key == "path" || key == "action" || key == "id" || key == "hits") continue;
        const std::string item = text_of(v);
        // parse_fault() splits at blanks, so the part after one would be read as a key of its own.
        if (item.find_first_of(" \t\n") != std::string::npos) throw ValueError("fault rule: " + key + " holds a blank");
        text += " " + key + "=" + item;
    }
    return parse_fault(text);
}

// --- FaultBook -------------------------------------------------------------------

std::int64_t FaultBook::add(FaultRule rule, double sim_now_seconds) {
    // Checked before the lock and before an id is taken, so a refused rule leaves the book as it
    // was.
    check(rule);
    std::lock_guard lock(mutex_);
    // clear() does not reset next_id_, so an old id cannot hit a rule added later.
    rule.id = next_id_++;
    // Both clocks are noted at this moment: after=30s counts from the first, after=sim:30s from
    // the second.
    entries_.push_back(Entry{rule, Clock::now(), sim_now_seconds});
    return rule.id;
}

bool FaultBook::remove(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return std::erase_if(entries_, [&](const Entry& e) { return e.rule.id == id; }) > 0;
}

void FaultBook::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

bool FaultBook::empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

Json FaultBook::list() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const Entry& e : entries_) {
        Json item = e.rule.to_json();
        item["hits"] = e.hits;
        out.push_back(std::move(item));
    }
    return out;
}

// An unknown or removed id also gives 0, the same as a rule that has not fired.
std::int64_t FaultBook::hits(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.rule.id == id) return e.hits;
    }
    return 0;
}

// Tells whether a rule is in force without counting a match, so asking uses up nothing. It can
// still start the rule's for= window, since active() does that.
bool FaultBook::holds(std::int64_t id, double sim_now) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
        if (e.rule.id == id) return active(e, sim_now, e.seen);
    }
    return false;
}

// The caller must hold mutex_. events is the number seen before the current one: with after=req=2
// the values 0 and 1 are refused, and the third request is the first to pass.
bool FaultBook::active(Entry& e, double sim_now, std::int64_t events) {
    const FaultRule& r = e.rule;
    const auto now = Clock::now();
    if (r.after_seconds && now - e.added < std::chrono::duration<double>(*r.after_seconds)) return false;
    if (r.after_sim_seconds && sim_now - e.added_sim < *r.after_sim_seconds) return false;
    if (r.after_events && events < *r.after_events) return false;
    // The for= window opens at the first look after the start conditions are met, not at the
    // moment they are met. With after=10s for=30s and a first look at 15 s, the rule ends at 45 s.
    // This must stay below the after tests, or waiting would eat into the window.
    if (!e.activated) e.activated = now;
    if (r.for_seconds && now - *e.activated >= std::chrono::duration<double>(*r.for_seconds)) return false;
    // A count of 0 means no limit. Hits are compared, not matches, so calls dropped by nth, every
    // or prob do not use it up.
    if (r.count > 0 && e.hits >= r.count) return false;
    return true;
}

// Call it once per match that active() let through, with mutex_ held, because it moves the
// counters. matched counts these calls; hits counts those that also pass nth, every and prob.
bool FaultBook::counted_hit(Entry& e) {
    const FaultRule& r = e.rule;
    ++e.matched;
    if (r.nth > 0 && e.matched != r.nth) return false;
    // every=3 fires on matches 1, 4 and 7, as matched - 1 is then a multiple of 3. Events are left
    // out because their every is in seconds and due_events() handles it.
    if (!r.is_event() && r.every >= 1 && (e.matched - 1) % static_cast<std::int64_t>(r.every) != 0) return false;
    // The draw lies in [0, 1), so prob=0 cannot fire, and prob=1 skips the draw. An nth match that
    // loses the draw is not tried again.
    if (r.prob < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) >= r.prob) return false;
    ++e.hits;
    return true;
}

std::optional<FaultRule> FaultBook::match_http(const std::string& path, double sim_now) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
        if (e.rule.target != FaultTarget::http || !glob_match(e.rule.path, path)) continue;
        // Counted before active(), so requests that come too early still move the rule towards its
        // after=req= limit. Once a rule fires the loop returns, and later rules do not see that
        // request at all.
        const std::int64_t before = e.seen++;
        if (!active(e, sim_now, before)) continue;
        if (counted_hit(e)) return e.rule;
    }
    return std::nullopt;
}

std::optional<FaultRule> FaultBook::match_upgrade(FaultTarget socket, int conn, double sim_now) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
        // A rule without conn applies to whichever connection asks. refuse is handled here alone
        // for sockets; match_frame() leaves it out.
        if (e.rule.target != socket || e.rule.action != "refuse" || (e.rule.conn && *e.rule.conn != conn)) continue;
        const std::int64_t before = e.seen++;
        if (!active(e, sim_now, before)) continue;
        if (counted_hit(e)) return e.rule;
    }
    return std::nullopt;
}

// Takes no lock, so both callers lock mutex_ first. With count false it only looks: seen, matched
// and hits stay as they are, and nth, every and prob are not applied.
std::optional<FaultRule> FaultBook::first_state(FaultTarget socket, int conn, double sim_now,
                                                const std::vector<std::string>& actions, bool count) {
    for (Entry& e : entries_) {
        if (e.rule.target != socket || !contains(actions, e.rule.action) || (e.rule.conn && *e.rule.conn != conn)) continue;
        const std::int64_t before = count ? e.seen++ : e.seen;
        if (!active(e, sim_now, before)) continue;
        if (!count) return e.rule;
        if (counted_hit(e)) return e.rule;
    }
    return std::nullopt;
}

std::optional<FaultRule> FaultBook::match_frame(FaultTarget socket, int conn, double sim_now) {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    static const std::vector<std::string> kFrameStates = {"silence", "hang", "slow", "duplicate", "time_skew"};
    return first_state(socket, conn, sim_now, kFrameStates, true);
}

// May be asked repeatedly about one connection, since looking spends no hit and does not advance
// seen.
bool FaultBook::hanging(FaultTarget socket, int conn, double sim_now) {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return false;
    static const std::vector<std::string> kHang = {"hang"};
    return first_state(socket, conn, sim_now, kHang, false).has_value();
}

// Returns all events due now, not just the first. after=msg= is compared with the frame totals
// passed in for the rule's socket, not with the entry's own seen.
std::vector<FaultRule> FaultBook::due_events(double sim_now, std::int64_t market_frames, std::int64_t account_frames) {
    std::lock_guard lock(mutex_);
    std::vector<FaultRule> due;
    const auto now = Clock::now();
    for (Entry& e : entries_) {
        if (!e.rule.is_event()) continue;
        const std::int64_t frames = e.rule.target == FaultTarget::ws_market ? market_frames : account_frames;
        if (!active(e, sim_now, frames)) continue;
        // Without every= an event gets one turn; with every=30s the next comes 30 seconds after
        // the last.
        if (e.last_fired && (e.rule.every <= 0 || now - *e.last_fired < std::chrono::duration<double>(e.rule.every))) continue;
        // Set before counted_hit(), so a lost draw also uses up the turn. With every=10s prob=0.5
        // there is one draw per 10 seconds, however often this is called.
        e.last_fired = now;
        if (counted_hit(e)) due.push_back(e.rule);
    }
    return due;
}

bool FaultBook::refusing_connections(double sim_now) {
    std::lock_guard lock(mutex_);
    bool refusing = false;
    // Goes through all the entries without an early return, so each rule's on flag stays current
    // even when another rule already refuses.
    for (Entry& e : entries_) {
        if (e.rule.target != FaultTarget::listen || e.rule.action != "refuse") continue;
        const bool on = active(e, sim_now, 0);
        // Only the change from off to on is a hit, so steady polling of a rule in force adds one
        // and not one per call.
        if (on && !e.on) ++e.hits;
        e.on = on;
        refusing = refusing || on;
    }
    return refusing;
}

bool FaultBook::closing_accepted(double sim_now) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
        if (e.rule.target != FaultTarget::listen || e.rule.action != "accept_close") continue;
        // Each call stands for one accepted connection: it moves seen and may spend a hit, so
        // asking twice for the same connection would count it twice.
        const std::int64_t before = e.seen++;
        if (active(e, sim_now, before) && counted_hit(e)) return true;
    }
    return false;
}

}  // namespace norvik::sim
