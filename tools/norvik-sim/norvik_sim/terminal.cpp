/*
 * Answers GET requests with JSON drawn from the market and from a generated candle history.
 * handle() applies the rate limit, splits the path and passes it to one method per kind of path;
 * candle and fundamentals requests go through minute_candles(), which joins the history to the
 * live bars before aggregate_candles() groups them. The history is built once, by prepare() or by
 * the first request that needs it, and stays unchanged afterwards. mutex_ guards the history and
 * the rate counters and is not recursive, so it must be free again before a path method runs.
 */
#include "norvik_sim/terminal.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "norvik/core/number_text.hpp"
#include "norvik_sim/cents.hpp"

namespace norvik::sim {

namespace {

using core::json::Json;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kDayMs = 86'400'000;
// Added to Unix time before dividing it into days or intervals and taken off again afterwards, so
// that boundaries fall on exchange-zone clock times; midnight there is 19:00 UTC of the day
// before.
constexpr std::int64_t kPktOffsetMs = 5 * 3'600'000;
// Generated sessions: 09:30 to 15:30 exchange time, Monday to Friday.
constexpr std::int64_t kSessionOpenMs = (9 * 60 + 30) * kMinuteMs;
// The six hours from open to close. build_history() also divides by it to tell the model how far
// the session has run, so it must change together with the session times.
constexpr int kSessionMinutes = 360;
constexpr int kDefaultLimit = 100;
// A larger limit is cut to this without an error.
constexpr int kMaxLimit = 5000;
constexpr std::int64_t kLongStartLimitMs = 30 * kDayMs;

// `base` is the level ticks() reports while each constituent trades at its seed price. Indices
// with the same `islamic` flag share constituents and weights, so they move by the same fraction
// and differ only in level.
struct IndexDef {
    const char* symbol;
    double base;
    bool islamic;  // conventional banks left out
};
constexpr IndexDef kIndices[] = {
    {"KSE100", 115'000.0, false}, {"KSE30", 35'000.0, false},       {"ALLSHR", 72'000.0, false},
    {"KMI30", 170'000.0, true},   {"KMIALLSHR", 48'000.0, true},
};

Reply envelope(Json data) {
    return Reply{.status = 200, .body = core::json::dump_compact(Json{{"success", true}, {"data", std::move(data)}})};
}

// Callers may still add headers to the returned reply, as the 429 answer does with Retry-After.
Reply failure(int status, const std::string& error) {
    return Reply{.status = status, .body = core::json::dump_compact(Json{{"success", false}, {"error", error}})};
}


// None stands for an absent parameter as well as a malformed one; klines() tells the two apart by
// asking for the raw text again. The whole text must be a number that fits 64 bits, so "10x", "+5"
// and an overflowing value all give none.
std::optional<std::int64_t> integer_param(const RecordedRequest& request, std::string_view name) {
    const std::optional<std::string> text = request.param(name);
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// 0 marks an unknown timeframe, which klines() turns into 404. A day is 1440 minutes rather than
// the session's 360, because intervals are cut by the clock and not by trading time.
int timeframe_minutes(const std::string& tf) {
    if (tf == "1m") return 1;
    if (tf == "5m") return 5;
    if (tf == "15m") return 15;
    if (tf == "1h") return 60;
    if (tf == "4h") return 240;
    if (tf == "1d") return 1440;
    return 0;
}

// Monday 0 .. Sunday 6 of an exchange-zone day number (days since 1970-01-01,
// a Thursday).
int weekday_of(std::int64_t day) { return static_cast<int>(((day % 7) + 7 + 3) % 7); }

// A stable fraction in [0, 1) of a symbol and a salt (for the figures no
// model drives: P/E, dividend yield, dividend amounts).
double stable_fraction(const std::string& symbol, std::string_view salt) {
    // Four decimals of the hash: a remainder of 1234 gives 0.1234. The salt gives each figure of a
    // symbol its own fraction.
    return static_cast<double>(stable_hash(symbol + "/" + std::string(salt)) % 10'000) / 10'000.0;
}

Json candle_json(const std::string& symbol, const std::string& tf, const Candle& c) {
    return Json{{"symbol", symbol}, {"timeframe", tf}, {"timestamp", c.time_ms}, {"open", c.open},
                {"high", c.high},     {"low", c.low},    {"close", c.close},      {"volume", c.volume}};
}

}  // namespace

// Makes a single pass that compares each minute with the newest output candle only, so the input
// must be oldest first; out of order, one interval would appear several times. An interval without
// minutes yields no candle.
std::vector<Candle> aggregate_candles(const std::vector<Candle>& minutes, int interval_minutes) {
    if (interval_minutes <= 1) return minutes;
    const std::int64_t span = interval_minutes * kMinuteMs;
    std::vector<Candle> out;
    for (const Candle& m : minutes) {
        const std::int64_t local = m.time_ms + kPktOffsetMs;
        // Rounds down to the interval start in exchange time: for 4h, a 09:30 minute belongs to
        // the candle of 08:00 and a 12:00 minute opens the next. The doubled remainder keeps the
        // rounding downward for times before 1970.
        const std::int64_t start = local - ((local % span) + span) % span - kPktOffsetMs;
        if (out.empty() || out.back().time_ms != start) {
            out.push_back(Candle{start, m.open, m.high, m.low, m.close, m.volume});
            continue;
        }
        Candle& c = out.back();
        c.high = std::max(c.high, m.high);
        c.low = std::min(c.low, m.low);
        c.close = m.close;
        c.volume += m.volume;
    }
    return out;
}

// The market is held by reference and must outlive the Terminal. The instruments are copied once,
// so the pointers find() returns stay valid as long as the Terminal does.
Terminal::Terminal(Market& market, TerminalOptions options)
    : market_(market), options_(options), instruments_(market.instruments()) {}

const Instrument* Terminal::find(const std::string& symbol) const {
    for (const Instrument& i : instruments_) {
        if (i.symbol == symbol) return &i;
    }
    return nullptr;
}

// Runs a separate model over past sessions, one step per minute, and then rescales each symbol's
// path to end at its seed price. It takes no lock itself: the caller must hold mutex_ and have
// seen built_ false.
void Terminal::build_history() {
    // Trading days before the sim start's exchange day, oldest first.
    const std::int64_t start_ms = market_.options().start ? market_.options().start->unix_millis() : market_.now().unix_millis();
    const std::int64_t first_live_day = (start_ms + kPktOffsetMs) / kDayMs;
    std::vector<std::int64_t> days;
    // Walks back from the day before the live one and keeps weekdays: from a Monday start with two
    // history days it collects Friday, then Thursday. A count of 0 or less collects nothing.
    for (std::int64_t day = first_live_day - 1; static_cast<int>(days.size()) < options_.history_days; --day) {
        if (weekday_of(day) < 5) days.push_back(day);
    }
    std::reverse(days.begin(), days.end());
    // Mixing a fixed text into the market's seed gives the history a seed of its own that still
    // follows the configured one.
    MarketModel model(market_.options().seed ^ stable_hash("history"), instruments_);
    std::map<std::string, double> previous;
    for (const Instrument& i : instruments_) {
        history_[i.symbol].reserve(days.size() * kSessionMinutes);
        previous[i.symbol] = model.day(i.symbol).last;
    }
    for (const std::int64_t day : days) {
        model.start_day();
        // The first candle of a day must open at that day's opening price, not at the last close
        // of the day before.
        for (const Instrument& i : instruments_) previous[i.symbol] = model.day(i.symbol).open;
        // 09:30 exchange time, which is 04:30 UTC of the same day number.
        const std::int64_t open_ms = day * kDayMs + kSessionOpenMs - kPktOffsetMs;
        for (int minute = 0; minute < kSessionMinutes; ++minute) {
            const std::int64_t at = open_ms + minute * kMinuteMs;
            // The last argument is the elapsed part of the session, from 0 up to 359/360.
            const auto prints = model.step(core::DateTime::from_unix_millis(at), std::chrono::minutes(1),
                                           static_cast<double>(minute) / kSessionMinutes);
            for (const Print& p : prints) {
                // A reference, so that storing the price below makes each candle open where the
                // previous one closed. A minute in which a symbol has no print gets no candle.
                double& before = previous[p.symbol];
                history_[p.symbol].push_back(
                    Candle{at, before, std::max(before, p.price), std::min(before, p.price), p.price, p.size});
                before = p.price;
            }
        }
    }
    // One print per minute stands for a minute of prints; the path is scaled
    // so that it ends where the live session starts (the seed price).
    for (const Instrument& i : instruments_) {
        std::vector<Candle>& candles = history_[i.symbol];
        if (candles.empty()) continue;
        // One factor serves the whole series, which keeps its shape: if the path ends at 80 and
        // the seed price is 100, the factor is 1.25 and an earlier 64 becomes 80.
        const double factor = i.seed_price / candles.back().close;
        // The expected prints in 60 seconds, at least one: a print probability of 0.25 multiplies
        // each volume by 15.
        const auto per_minute = static_cast<std::int64_t>(std::max(1.0, std::round(i.print_probability * 60.0)));
        // Snaps to the tick grid and never goes below one tick, so a small price cannot round to
        // zero. All four prices take the same path, which keeps the high at the top and the low at
        // the bottom of each candle.
        const auto scaled = [&](double price) {
            return cents(std::max(i.tick_size, std::round(price * factor / i.tick_size) * i.tick_size));
        };
        for (Candle& c : candles) {
            c.open = scaled(c.open);
            c.high = scaled(c.high);
            c.low = scaled(c.low);
            c.close = scaled(c.close);
            c.volume *= per_minute;
        }
    }
    built_ = true;
}

// Calling this before serving spares the first candle or fundamentals request the wait for the
// build; a second call does nothing.
void Terminal::prepare() {
    std::lock_guard lock(mutex_);
    if (!built_) build_history();
}

// The returned reference is used after the lock is gone. That holds because the candles do not
// change once built and a std::map does not move its entries when others are added.
const std::vector<Candle>& Terminal::history(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    if (!built_) build_history();
    return history_[symbol];
}

// The history ends before the live day, so appending the live bars keeps the time order that
// aggregate_candles() relies on. The result is a copy the caller may change.
std::vector<Candle> Terminal::minute_candles(const std::string& symbol) {
    std::vector<Candle> out = history(symbol);
    for (const auto& bar : market_.minute_bars(symbol)) {
        out.push_back(Candle{bar.timestamp.unix_millis(), bar.open, bar.high, bar.low, bar.close, bar.volume});
    }
    return out;
}

Reply Terminal::handle(const RecordedRequest& request, std::string_view path, const std::string& client) {
    // Windows follow the wall clock, not the sim time. The count comes before the method and path
    // checks, so refused requests use up the allowance too.
    if (options_.rate_limit_per_minute > 0) {
        const std::int64_t minute =
            std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count();
        // The guard ends with this block. Held any longer, it would deadlock when the candle paths
        // lock the same mutex in history().
        std::lock_guard lock(mutex_);
        // A new client starts with minute 0 and count 0, so its first request opens a fresh
        // window.
        auto& [at, count] = rate_[client];
        if (at != minute) {
            at = minute;
            count = 0;
        }
        // With a limit of 60, requests 1 to 60 of a minute pass and the 61st gets 429.
        if (++count > options_.rate_limit_per_minute) {
            Reply limited = failure(429, "rate limit exceeded");
            limited.headers.emplace_back("Retry-After", "60");
            return limited;
        }
    }
    if (request.method != "GET") return failure(405, "method not allowed");
    const std::vector<std::string> s = path_segments(path);
    const auto symbol_at = [&](std::size_t i) { return s.size() > i ? s[i] : std::string(); };
    if (s.size() == 3 && s[0] == "ticks") return ticks(s[1], s[2]);
    if (s.size() == 2 && s[0] == "fundamentals") return fundamentals(s[1]);
    if (s.size() == 3 && s[0] == "klines") return klines(s[1], s[2], request);
    if (s.size() == 2 && s[0] == "companies") return company(s[1]);
    if (s.size() == 2 && s[0] == "dividends") return dividends(symbol_at(1));
    if (s.size() == 1 && s[0] == "symbols") {
        Json list = Json::array();
        for (const Instrument& i : instruments_) list.push_back(i.symbol);
        return envelope(std::move(list));
    }
    // Must come before the market route below, which would take "sectors" for a market name and
    // answer 404.
    if (s.size() == 2 && s[0] == "stats" && s[1] == "sectors") return sectors();
    if (s.size() == 2 && s[0] == "stats") return stats(s[1]);
    return failure(404, "not found");
}

// Serves a computed index level for "IDX" and an instrument's own day otherwise. In both cases
// changePercent is a fraction.
Reply Terminal::ticks(const std::string& market, const std::string& symbol) {
    const std::int64_t now_s = market_.now().unix_millis() / 1000;
    if (market == "IDX") {
        const IndexDef* def = nullptr;
        for (const IndexDef& d : kIndices) {
            if (symbol == d.symbol) def = &d;
        }
        if (!def) return failure(404, "symbol not found");
        // Sums of weighted price ratios, turned into levels by dividing by `weight` at the end.
        // With weights 3 and 1, the first symbol up 10% and the second at its seed price, level /
        // weight is 4.3 / 4 = 1.075, and a base of 35,000 gives 37,625.
        double weight = 0.0, level = 0.0, before = 0.0, high = 0.0, low = 0.0;
        std::int64_t volume = 0;
        for (const Instrument& i : instruments_) {
            // MEBL is the one symbol of the bank sector that the islamic indices keep.
            if (i.segment != "REG" || (def->islamic && i.sector == "COMMERCIAL BANKS" && i.symbol != "MEBL")) continue;
            // Free-float capitalisation at the seed price, so the weights stay fixed while prices
            // move.
            const double w = i.seed_price * i.shares_outstanding * i.free_float_pct / 100.0;
            const SymbolDay d = market_.day(i.symbol);
            weight += w;
            level += w * d.last / i.seed_price;
            before += w * d.previous_close / i.seed_price;
            high += w * d.high / i.seed_price;
            low += w * d.low / i.seed_price;
            volume += d.volume;
        }
        // Without a weighted constituent there is no level to form, and the divisions below would
        // be by zero.
        if (weight <= 0.0) return failure(404, "symbol not found");
        const double price = cents(def->base * level / weight);
        const double previous = cents(def->base * before / weight);
        return envelope(Json{{"market", "IDX"},
                             {"symbol", symbol},
                             {"price", price},
                             {"change", cents(price - previous)},
                             {"changePercent", previous > 0 ? (price - previous) / previous : 0.0},
                             {"volume", volume},
                             {"high", std::max(price, cents(def->base * high / weight))},
                             {"low", std::min(price, cents(def->base * low / weight))},
                             {"st", market_.phase().market_state},
                             {"timestamp", now_s}});
    }
    const Instrument* ins = find(symbol);
    // A known symbol asked for under the wrong market is 404 as well, since its segment must equal
    // the market in the path.
    if (!ins || (market != "REG" && market != "BNB") || ins->segment != market) return failure(404, "symbol not found");
    const SymbolDay d = market_.day(symbol);
    return envelope(Json{{"market", market},
                         {"symbol", symbol},
                         {"price", d.last},
                         {"change", cents(d.change())},
                         {"changePercent", d.change_percent() / 100.0},
                         {"volume", d.volume},
                         {"value", cents(d.value)},
                         {"trades", d.trades},
                         {"high", d.high},
                         {"low", d.low},
                         {"bid", d.bid},
                         {"bidVol", d.bid_volume},
                         {"ask", d.ask},
                         {"askVol", d.ask_volume},
                         {"st", market_.phase().market_state},
                         {"timestamp", now_s}});
}

// Here changePercent stays in percent, unlike in ticks() and stats(), where it is divided by 100.
Reply Terminal::fundamentals(const std::string& symbol) {
    const Instrument* ins = find(symbol);
    if (!ins) return failure(404, "symbol not found");
    const SymbolDay d = market_.day(symbol);
    double year_high = d.high, year_low = d.low;
    const std::vector<Candle> days = aggregate_candles(minute_candles(symbol), 1440);
    // The year is the latest 245 daily candles, today's included; a shorter history is used whole,
    // as with the default of 120 days.
    const std::size_t from = days.size() > 245 ? days.size() - 245 : 0;
    for (std::size_t i = from; i < days.size(); ++i) {
        year_high = std::max(year_high, days[i].high);
        year_low = std::min(year_low, days[i].low);
    }
    // Earnings are fixed from the seed price, so the P/E moves with the market: a fraction of 0.5
    // gives 11 at the seed price, and 12.1 once the price is 10% higher.
    const double eps = ins->seed_price / (6.0 + 10.0 * stable_fraction(symbol, "pe"));
    return envelope(Json{{"symbol", symbol},
                         {"sector", ins->sector},
                         {"price", d.last},
                         {"change", cents(d.change())},
                         {"changePercent", cents(d.change_percent())},
                         {"ldcp", d.previous_close},
                         {"marketCap", std::round(d.last * ins->shares_outstanding)},
                         {"peRatio", cents(d.last / eps)},
                         {"dividendYield", cents(2.0 + 10.0 * stable_fraction(symbol, "yield"))},
                         {"yearHigh", year_high},
                         {"yearLow", year_low}});
}

// Checks run from path to parameters, and all of them come before the costly step of copying and
// grouping the minute candles.
Reply Terminal::klines(const std::string& symbol, const std::string& timeframe, const RecordedRequest& request) {
    const int minutes = timeframe_minutes(timeframe);
    if (minutes == 0) return failure(404, "timeframe not found");
    if (!find(symbol)) return failure(404, "symbol not found");
    const std::optional<std::int64_t> limit = integer_param(request, "limit");
    const std::optional<std::int64_t> start = integer_param(request, "start");
    const std::optional<std::int64_t> end = integer_param(request, "end");
    // A parameter that is present but did not parse is refused rather than treated as absent,
    // which would quietly widen the answer.
    if ((request.param("limit") && !limit) || (request.param("start") && !start) || (request.param("end") && !end)) {
        return failure(400, "limit, start and end must be whole numbers");
    }
    if (minutes >= 60 && start && *start < market_.now().unix_millis() - kLongStartLimitMs) {
        return failure(400, "start must be within 30 days for timeframe " + timeframe);
    }
    const std::vector<Candle> candles = aggregate_candles(minute_candles(symbol), minutes);
    // Points into `candles`, which must stay alive and unchanged until the list is written.
    std::vector<const Candle*> inside;
    for (const Candle& c : candles) {
        // Both bounds test the candle's start time, so a candle that began before `start` is left
        // out even if it reaches past it.
        if (start && c.time_ms < *start) continue;
        if (end && c.time_ms > *end) continue;
        inside.push_back(&c);
    }
    // The cut keeps the newest candles. A negative limit counts as 0, and 0 gives an empty list.
    const auto wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(limit.value_or(kDefaultLimit), 0, kMaxLimit));
    const std::size_t from = inside.size() > wanted ? inside.size() - wanted : 0;
    Json list = Json::array();
    for (std::size_t i = from; i < inside.size(); ++i) list.push_back(candle_json(symbol, timeframe, *inside[i]));
    return envelope(std::move(list));
}

Reply Terminal::company(const std::string& symbol) {
    const Instrument* ins = find(symbol);
    if (!ins) return failure(404, "symbol not found");
    const SymbolDay d = market_.day(symbol);
    // Capitalisation follows the latest price, while the share figures come from the instrument
    // and stay fixed.
    const double cap = std::round(d.last * ins->shares_outstanding);
    const double free_float = std::round(ins->shares_outstanding * ins->free_float_pct / 100.0);
    return envelope(Json{
        {"symbol", symbol},
        {"businessDescription", ins->name + " is listed on the Pakistan Stock Exchange in the " + ins->sector +
                                    " sector (simulated profile)."},
        {"keyPeople", Json::array({Json{{"name", "Simulated Chief Executive"}, {"position", "CEO"}},
                                   Json{{"name", "Simulated Chairperson"}, {"position", "Chairman"}}})},
        {"financialStats", Json{{"marketCap", Json{{"raw", "Rs " + core::format_thousands(cap, 0)}, {"numeric", cap}}},
                                {"shares", Json{{"numeric", ins->shares_outstanding}}},
                                {"freeFloat", Json{{"numeric", free_float}}},
                                {"freeFloatPercent", Json{{"numeric", ins->free_float_pct}}}}}});
}

// Only "REG" instruments have dividends; any other known symbol gets an empty list with status
// 200.
Reply Terminal::dividends(const std::string& symbol) {
    const Instrument* ins = find(symbol);
    if (!ins) return failure(404, "symbol not found");
    Json list = Json::array();
    if (ins->segment == "REG") {
        const core::DateTime now = market_.now();
        for (int k = 1; k <= 2; ++k) {
            // With a fraction of 0.5 the ex-dates lie 135 and 255 days before the sim time. They
            // are counted from now, so they move along as the sim date advances.
            const core::DateTime ex = now.add_days(-120 * k - static_cast<int>(30 * stable_fraction(symbol, "ex")));
            // Between 10 and 100, in whole percent; the amount is a tenth of it, so 45 percent
            // pays 4.5.
            const double percent = std::round(10.0 + 90.0 * stable_fraction(symbol, "div" + std::to_string(k)));
            list.push_back(Json{{"exDate", ex.date().isoformat()},
                                {"paymentDate", ex.add_days(21).date().isoformat()},
                                {"amount", cents(percent / 10.0)},
                                {"percent", percent},
                                {"type", k == 1 ? "Interim" : "Final"}});
        }
    }
    return envelope(std::move(list));
}

Reply Terminal::stats(const std::string& market) {
    if (market != "REG" && market != "BNB") return failure(404, "market not found");
    struct Row {
        std::string symbol;
        SymbolDay day;
    };
    // Each day is read once and kept, so that the totals, the counts and the top lists rest on the
    // same figures.
    std::vector<Row> rows;
    for (const Instrument& i : instruments_) {
        if (i.segment == market) rows.push_back(Row{i.symbol, market_.day(i.symbol)});
    }
    std::int64_t volume = 0, trades = 0;
    double value = 0.0;
    int gainers = 0, losers = 0, unchanged = 0;
    for (const Row& r : rows) {
        volume += r.day.volume;
        trades += r.day.trades;
        value += r.day.value;
        // The sign is taken after rounding, so the counts agree with the "change" shown for each
        // symbol.
        const double change = cents(r.day.change());
        (change > 0 ? gainers : change < 0 ? losers : unchanged) += 1;
    }
    const auto item = [](const Row& r) {
        return Json{{"symbol", r.symbol},
                    {"price", r.day.last},
                    {"change", cents(r.day.change())},
                    {"changePercent", r.day.change_percent() / 100.0},
                    {"volume", r.day.volume},
                    {"value", cents(r.day.value)}};
    };
    // Filters, sorts and cuts to ten rows. It sorts a copy, because `rows` serves several lists.
    const auto top = [&](auto better, auto keep) {
        std::vector<Row> sorted;
        for (const Row& r : rows) {
            if (keep(r)) sorted.push_back(r);
        }
        // The stable sort leaves ties in instrument order, so equal rows do not swap places
        // between requests.
        std::stable_sort(sorted.begin(), sorted.end(), better);
        Json list = Json::array();
        for (std::size_t i = 0; i < sorted.size() && i < 10; ++i) list.push_back(item(sorted[i]));
        return list;
    };
    const auto pct = [](const Row& r) { return r.day.change_percent(); };
    return envelope(Json{
        {"market", market},
        {"totalVolume", volume},
        {"totalValue", cents(value)},
        {"totalTrades", trades},
        {"gainers", gainers},
        {"losers", losers},
        {"unchanged", unchanged},
        {"topGainers", top([&](const Row& a, const Row& b) { return pct(a) > pct(b); }, [&](const Row& r) { return pct(r) > 0; })},
        {"topLosers", top([&](const Row& a, const Row& b) { return pct(a) < pct(b); }, [&](const Row& r) { return pct(r) < 0; })},
        {"topVolume", top([](const Row& a, const Row& b) { return a.day.volume > b.day.volume; }, [](const Row&) { return true; })},
        {"timestamp", market_.now().unix_millis() / 1000}});
}

Reply Terminal::sectors() {
    Json out = Json::object();
    std::map<std::string, std::vector<std::string>> members;
    for (const Instrument& i : instruments_) {
        if (i.segment == "REG") members[i.sector].push_back(i.symbol);
    }
    // A sector exists here only because a symbol was added to it, so the divisor below is at least
    // 1. The map yields the sectors in name order.
    for (const auto& [sector, symbols] : members) {
        std::int64_t volume = 0, trades = 0;
        double value = 0.0, change = 0.0, change_pct = 0.0;
        int gainers = 0, losers = 0, unchanged = 0;
        Json names = Json::array();
        for (const std::string& symbol : symbols) {
            const SymbolDay d = market_.day(symbol);
            volume += d.volume;
            trades += d.trades;
            value += d.value;
            change += d.change();
            change_pct += d.change_percent();
            const double c = cents(d.change());
            (c > 0 ? gainers : c < 0 ? losers : unchanged) += 1;
            names.push_back(symbol);
        }
        // The averages are plain means in which each symbol counts the same, whatever its size.
        // The percent average is sent as a fraction: 1.5 percent becomes 0.015.
        const double n = static_cast<double>(symbols.size());
        out[sector] = Json{{"totalVolume", volume},       {"totalValue", cents(value)},
                           {"totalTrades", trades},       {"gainers", gainers},
                           {"losers", losers},            {"unchanged", unchanged},
                           {"avgChange", cents(change / n)}, {"avgChangePercent", cents(change_pct / n) / 100.0},
                           {"symbols", std::move(names)}};
    }
    return envelope(std::move(out));
}

}  // namespace norvik::sim
