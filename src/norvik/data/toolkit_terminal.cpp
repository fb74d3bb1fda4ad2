// TerminalToolkit: our toolkit over the PSX Terminal API, read through the
// REST gateway's request layer.

#include <algorithm>
#include <cmath>

#include "norvik/core/ascii.hpp"
#include "norvik/data/toolkit.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::toolkit {

using terminal_gateway::QueryParams;
using terminal_gateway::TerminalGateway;
using ApiPath = TerminalGateway::ApiPath;

namespace {

// The order here is also the row order of get_indices.
constexpr const char* kIndexList[] = {"KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR"};

std::shared_ptr<spdlog::logger> logger() { return utils::logger::get_logger(std::string(kLoggerName)); }

// An absent member and a member holding null look the same to callers.
Json member(const Json& object, std::string_view key) {
    if (!object.is_object()) return Json();
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// The API's fractional change (0.0125) in percent (1.25); none stays none.
Json percent_of(const Json& fraction) {
    if (fraction.is_number()) return Json(fraction.get<double>() * 100.0);
    return Json();
}

// The trading figures of a tick, appended to `row`.
void add_tick_figures(Json& row, const Json& tick) {
    // Members the tick lacks are written as null, so the rows have the same keys whatever the API
    // sent.
    row["change"] = member(tick, "change");
    row["change_percent"] = percent_of(member(tick, "changePercent"));
    row["volume"] = member(tick, "volume");
    row["high"] = member(tick, "high");
    row["low"] = member(tick, "low");
    row["bid"] = member(tick, "bid");
    row["ask"] = member(tick, "ask");
}

// Cache-like comparisons and request paths both rely on this one form: " ogdc " becomes "OGDC".
std::string symbol_upper(const std::string& symbol) { return core::ascii_upper(core::trim_ascii(symbol)); }

// The list under an answer: the answer itself, or an empty list.
const Json& list_or_empty(const Json& answer) {
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static const Json* const empty = new Json(Json::array());
    // The result may refer to the caller's answer, which must therefore outlive its use. Callers
    // keep the answer in a named local while they loop.
    return answer.is_array() ? answer : *empty;
}

// A candle element's time stamp in Unix milliseconds; none when it is not a
// number.
std::optional<std::int64_t> candle_millis(const Json& element) {
    const Json stamp = member(element, "timestamp");
    if (stamp.is_number_integer()) return stamp.get<std::int64_t>();
    // A fraction of a millisecond is cut off. NaN and infinity are turned away first, because
    // converting them to an integer is undefined behaviour.
    if (stamp.is_number_float() && std::isfinite(stamp.get<double>()))
        return static_cast<std::int64_t>(std::trunc(stamp.get<double>()));
    return std::nullopt;
}

// "YYYY-MM-DD", or a ValueError naming the argument.
core::Date range_date(const std::string& text, const char* what) {
    // Surrounding blanks are tolerated in parsing, while the error message quotes the text as it
    // was given.
    auto date = core::Date::parse_iso(core::trim_ascii(text));
    if (!date) throw norvik::ValueError(std::string("Invalid ") + what + ": '" + text + "' (expected YYYY-MM-DD)");
    return *date;
}

std::int64_t midnight_utc_millis(core::Date date) {
    // The day count is widened before multiplying: day 20,000 gives 1,728,000,000,000, far beyond
    // 32 bits.
    return static_cast<std::int64_t>(date.days_since_epoch()) * 86'400'000;
}

}  // namespace

// clock_ is read from gateway_options_, so that member must be declared, and thereby initialised,
// first. Moving options.gateway leaves options.market_watch_symbols intact for the body. No
// gateway is built yet; that waits for the first request.
TerminalToolkit::TerminalToolkit(TerminalToolkitOptions options)
    : gateway_options_(std::move(options.gateway)),
      clock_(gateway_options_.clock ? gateway_options_.clock : core::default_clock()) {
    set_market_watch_symbols(options.market_watch_symbols);
}

TerminalToolkit::~TerminalToolkit() = default;

void TerminalToolkit::set_market_watch_symbols(const std::vector<std::string>& symbols) {
    std::vector<std::string> watched;
    for (const auto& symbol : symbols) {
        std::string upper = symbol_upper(symbol);
        // Blanks and repeats are dropped and the first appearance sets the order: {"ogdc", " OGDC
        // ", "", "ppl"} becomes {"OGDC", "PPL"}.
        if (upper.empty() || std::find(watched.begin(), watched.end(), upper) != watched.end()) continue;
        watched.push_back(std::move(upper));
    }
    // The list is finished before the lock is taken, so readers see either the whole old list or
    // the whole new one.
    std::lock_guard lock(mutex_);
    watched_ = std::move(watched);
}

// Returns a copy, which lets get_market_watch send its requests without holding the mutex.
// gateway() locks the same mutex, so a loop that kept it would lock it twice.
std::vector<std::string> TerminalToolkit::market_watch_symbols() const {
    std::lock_guard lock(mutex_);
    return watched_;
}

TerminalGateway& TerminalToolkit::gateway() {
    std::lock_guard lock(mutex_);
    // Built on first use, under the lock, so that threads arriving together share one gateway. If
    // the construction throws, the pointer stays empty and the next call tries again.
    if (!gateway_) gateway_ = std::make_unique<TerminalGateway>(gateway_options_);
    return *gateway_;
}

Json TerminalToolkit::tick_of(const std::string& symbol) {
    // The market part of the path is derived from the same normalised symbol that ends the path,
    // so the two agree.
    const std::string upper = symbol_upper(symbol);
    ApiPath path = ApiPath::fixed("/ticks/");
    path.add(terminal_gateway::psx_ticks_market(upper)).add("/").add_segment(upper);
    return gateway().make_request(path);
}

Result TerminalToolkit::get_symbols() {
    const Json answer = gateway().make_request("/symbols");
    Json symbols = Json::array();
    // Elements that are not text are skipped, and an answer that is not a list yields an empty
    // list.
    for (const auto& item : list_or_empty(answer))
        if (item.is_string()) symbols.push_back(item);
    return symbols;
}

Result TerminalToolkit::get_market_watch() {
    Json rows = Json::array();
    // One request per watched symbol, one after the other, so the time taken grows with the list.
    // A missing tick or an error costs that symbol its row and the loop goes on. If every symbol
    // fails, the result is an empty list, which ToolkitGateway::get_market_watch treats as no
    // answer.
    for (const auto& symbol : market_watch_symbols()) {
        try {
            const Json tick = tick_of(symbol);
            if (!tick.is_object() || tick.empty()) {
                logger()->warn("Market watch: no tick for {}", symbol);
                continue;
            }
            Json row = Json::object();
            // The watched symbol is used here, whereas get_snapshot takes the one in the tick.
            row["symbol"] = symbol;
            row["current"] = member(tick, "price");
            row["price"] = member(tick, "price");
            add_tick_figures(row, tick);
            rows.push_back(std::move(row));
        } catch (const std::exception& e) {
            logger()->warn("Market watch: tick of {} failed: {}", symbol, e.what());
        }
    }
    return rows;
}

Result TerminalToolkit::get_snapshot(const std::string& symbol) {
    const Json tick = tick_of(symbol);
    // With a single symbol there is nothing else to return, so an empty tick is an error here,
    // unlike in get_market_watch.
    if (!tick.is_object() || tick.empty()) throw norvik::SymbolNotFoundError("Symbol " + symbol + " not found");
    Json snapshot = Json::object();
    snapshot["symbol"] = member(tick, "symbol");
    snapshot["current"] = member(tick, "price");
    add_tick_figures(snapshot, tick);
    snapshot["value"] = member(tick, "value");
    snapshot["bid_volume"] = member(tick, "bidVol");
    snapshot["ask_volume"] = member(tick, "askVol");
    snapshot["market_state"] = member(tick, "st");
    return snapshot;
}

Result TerminalToolkit::get_company_fundamentals(const std::string& symbol) {
    ApiPath path = ApiPath::fixed("/fundamentals/");
    path.add_segment(symbol_upper(symbol));
    Json answer = gateway().make_request(path);
    // Null or another empty answer becomes an empty object, so callers can look up members without
    // a null check.
    return core::json::truthy(answer) ? answer : Json::object();
}

Result TerminalToolkit::get_business_description(const std::string& symbol) {
    ApiPath path = ApiPath::fixed("/companies/");
    path.add_segment(symbol_upper(symbol));
    // The result is JSON null when the answer has no description.
    return member(gateway().make_request(path), "businessDescription");
}

Result TerminalToolkit::get_indices() {
    std::vector<std::string> symbols;
    std::vector<Json> rows;
    for (const char* index : kIndexList) {
        try {
            const Json tick = gateway().make_request(std::string("/ticks/IDX/") + index);
            // An index without a tick is left out silently. Failures of type DataProviderError are
            // logged and skipped as well, but other exceptions end the whole call.
            if (!tick.is_object() || tick.empty()) continue;
            Json row = Json::object();
            row["NAME"] = index;
            row["current"] = member(tick, "price");
            row["change"] = member(tick, "change");
            row["change_percent"] = percent_of(member(tick, "changePercent"));
            row["high"] = member(tick, "high");
            row["low"] = member(tick, "low");
            // symbols and rows are extended together, after the row is complete, because symbols
            // becomes the index of the table and must match it row for row.
            symbols.emplace_back(index);
            rows.push_back(std::move(row));
        } catch (const norvik::DataProviderError& e) {
            logger()->warn("Index {} failed: {}", index, e.what());
        }
    }
    Frame frame;
    frame.table = core::Table::from_json_records(rows);
    frame.index = core::Column::texts(std::move(symbols));
    return frame;
}

Result TerminalToolkit::get_sector_constituents(const std::string& sector) {
    const Json sectors = gateway().make_request("/stats/sectors");
    const std::string wanted = core::ascii_upper(core::trim_ascii(sector));
    if (sectors.is_object()) {
        for (auto it = sectors.begin(); it != sectors.end(); ++it) {
            // The first sector whose name matches regardless of ASCII case decides the result. A
            // match without a symbol list gives an empty list, as does an unknown sector.
            if (core::ascii_upper(it.key()) != wanted) continue;
            Json symbols = member(it.value(), "symbols");
            return symbols.is_array() ? symbols : Json::array();
        }
    }
    return Json::array();
}

Result TerminalToolkit::get_intraday(const std::string& symbol) {
    ApiPath path = ApiPath::fixed("/klines/");
    path.add_segment(symbol_upper(symbol)).add("/1m");
    // The start is computed from clock_, so a clock supplied in the options also governs which
    // candles are asked for.
    const QueryParams params{{"limit", "100"},
                             {"start", terminal_gateway::default_psx_kline_start_ms("1m", *clock_)}};
    const Json answer = gateway().make_request(path, params);

    std::vector<core::DateTime> times;
    std::vector<Json> rows;
    for (const auto& element : list_or_empty(answer)) {
        if (!element.is_object()) throw norvik::TypeError("Invalid candle element from " + path.endpoint);
        const std::optional<std::int64_t> millis = candle_millis(element);
        // A candle without a usable time stamp is dropped before either list grows, which keeps
        // times and rows the same length. An element that is not an object fails the whole call
        // instead.
        if (!millis) continue;
        times.push_back(core::DateTime::from_unix_millis(*millis).to_local());
        Json row = Json::object();
        // A minute candle has no separate price, so its close fills both columns.
        row["price"] = member(element, "close");
        row["close"] = member(element, "close");
        row["volume"] = member(element, "volume");
        rows.push_back(std::move(row));
    }
    Frame frame;
    frame.table = core::Table::from_json_records(rows);
    // Without rows there are no keys to take columns from, so the empty table is spelled out with
    // its column types.
    if (rows.empty()) frame.table = core::Table{{"price", core::Column::reals({})},
                                                {"close", core::Column::reals({})},
                                                {"volume", core::Column::ints({})}};
    // The local times form the index, not a column; get_historical does the opposite with "TIME".
    frame.index = core::Column::datetimes(std::move(times));
    frame.index_name = "ts";
    return frame;
}

Result TerminalToolkit::get_historical(const std::string& symbol, const std::optional<std::string>& start_date,
                                       const std::optional<std::string>& end_date) {
    std::optional<std::int64_t> from_ms;
    std::optional<std::int64_t> to_ms;
    // Both dates are parsed before the request, so a malformed one fails without network traffic.
    if (start_date) from_ms = midnight_utc_millis(range_date(*start_date, "start date"));
    // The end day is included in full, up to its last millisecond: "1970-01-02" starts at
    // 86,400,000 and gives 172,799,999.
    if (end_date) to_ms = midnight_utc_millis(range_date(*end_date, "end date")) + 86'400'000 - 1;

    ApiPath path = ApiPath::fixed("/klines/");
    path.add_segment(symbol_upper(symbol)).add("/1d");
    // Either bound alone raises the limit to 1000; with none, 100 candles are requested.
    QueryParams params{{"limit", from_ms || to_ms ? "1000" : "100"}};
    if (from_ms) params.emplace_back("start", std::to_string(*from_ms));
    if (to_ms) params.emplace_back("end", std::to_string(*to_ms));
    const Json answer = gateway().make_request(path, params);

    std::vector<core::DateTime> times;
    std::vector<Json> rows;
    for (const auto& element : list_or_empty(answer)) {
        if (!element.is_object()) throw norvik::TypeError("Invalid candle element from " + path.endpoint);
        const std::optional<std::int64_t> millis = candle_millis(element);
        if (!millis) continue;
        // Rounds the stamp down to midnight UTC. The second remainder is needed for stamps before
        // 1970, since % keeps the sign: for -1 the inner steps give 86,399,999, so the day starts
        // at -86,400,000 and not at 0.
        const std::int64_t day_ms = *millis - (((*millis % 86'400'000) + 86'400'000) % 86'400'000);
        // The bounds are applied again to the answer, in case it reaches outside them. Comparing
        // day starts keeps a candle stamped at any hour of the first or last day.
        if ((from_ms && day_ms < *from_ms) || (to_ms && day_ms > *to_ms)) continue;
        // The original stamp is kept, not the rounded one, and it is not converted to local time
        // as in get_intraday.
        times.push_back(core::DateTime::from_unix_millis(*millis));
        Json row = Json::object();
        // These upper-case names are the ones ToolkitGateway::get_historical renames to lower
        // case.
        row["OPEN"] = member(element, "open");
        row["HIGH"] = member(element, "high");
        row["LOW"] = member(element, "low");
        row["CLOSE"] = member(element, "close");
        row["VOLUME"] = member(element, "volume");
        rows.push_back(std::move(row));
    }
    Frame frame;
    // The empty table still has its full set of typed columns, in the order used for a filled one.
    if (rows.empty()) {
        frame.table = core::Table{{"TIME", core::Column::datetimes({})}, {"OPEN", core::Column::reals({})},
                                  {"HIGH", core::Column::reals({})},     {"LOW", core::Column::reals({})},
                                  {"CLOSE", core::Column::reals({})},    {"VOLUME", core::Column::ints({})}};
        return frame;
    }
    frame.table = core::Table::from_json_records(rows);
    // Added after the table is built because the JSON rows hold no time stamps; times must have
    // one entry per row.
    frame.table.insert_column(0, "TIME", core::Column::datetimes(std::move(times)));
    return frame;
}

}  // namespace norvik::data::toolkit
