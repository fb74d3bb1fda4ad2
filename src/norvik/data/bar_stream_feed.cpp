/*
 * Takes market messages from a stream shard, turns their entries into ticks and feeds them to a
 * bar aggregator, two price lists and the registered callbacks. start() gives the shard
 * _handle_shard_message() as its handler; from there tick maps and price maps take separate paths,
 * pass the price checks, the symbol limit and the stream time, and meet in push_admitted().
 * Stamped ticks may be held back and released later, while unstamped ones are judged at once.
 * Skipped bad entries share one bound on console lines, whose last summary stop() prints.
 * prices_mutex_ covers the price lists and their slots but not the aggregator, and callbacks run
 * after it is released.
 */
#include "norvik/data/bar_stream_feed.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <tuple>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <spdlog/logger.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/money.hpp"
#include "norvik/core/peer_text.hpp"
#include "norvik/core/settings_resolver.hpp"
#include "norvik/data/bar_stream_feed_outage.hpp"
#include "norvik/data/bar_stream_feed_shard.hpp"
#include "norvik/data/bar_stream_feed_values.hpp"
#include "norvik/data/quote_spread.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::bar_stream_feed {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using detail::is_set;
using detail::set_member;
using detail::to_int;
using detail::to_real;

namespace {

using detail::logger;

// Passes the list through untouched; it exists so that the mode is checked during member
// initialisation, before the constructor's body runs. The result refers to the argument itself, so
// it must be used while the options still live.
const std::optional<std::vector<std::string>>& checked_symbols(TradingMode mode,
                                                              const std::optional<std::vector<std::string>>& symbols) {
    if (mode != TradingMode::LIVE && mode != TradingMode::WARM_START) {
        throw ValueError("BarStreamFeed only supports LIVE and WARM_START modes, got " +
                         std::string(run_mode::value(mode)));
    }
    return symbols;
}

// No list and an empty list both give an empty set, which the rest of the feed reads as "no
// symbols of its own". Names that differ only in case merge, but surrounding spaces stay: "aapl"
// and "AAPL" become one entry, " AAPL" remains another until normalized_set() trims it.
std::set<std::string> upper_set(const std::optional<std::vector<std::string>>& symbols) {
    std::set<std::string> out;
    if (symbols) {
        for (const std::string& s : *symbols) out.insert(core::ascii_upper(s));
    }
    return out;
}

// The symbols as stream entries name them once normalised.
std::set<std::string, std::less<>> normalized_set(const std::set<std::string>& symbols) {
    std::set<std::string, std::less<>> out;
    for (const std::string& s : symbols) out.insert(_normalize_symbol(s));
    return out;
}

// A given URL is used exactly as it stands, with no path added; only a resolved base gets
// "/ws/market" appended. An empty given URL counts as none.
std::string stream_url(const std::optional<std::string>& given, const std::function<std::string(bool)>& resolve) {
    if (given && !given->empty()) return *given;
    const std::string base = resolve ? resolve(true) : core::resolve_backend_ws_base(true);
    return base + "/ws/market";
}

// Virtual ticks are on unless switched off: an unset variable reads as "1". A variable set to
// empty text is not unset, so it matches none of the four words and turns them off, while " Yes "
// is trimmed and lowered and turns them on. An injected getenv replaces the process environment
// altogether, even when it returns nothing.
bool virtual_ticks_enabled(const std::function<std::optional<std::string>(const std::string&)>& getenv) {
    const std::string name = "ARDENT_VIRTUAL_TICKS";
    std::optional<std::string> value;
    if (getenv) {
        value = getenv(name);
    } else if (const char* raw = std::getenv(name.c_str())) {
        value = raw;
    }
    const std::string setting = core::ascii_lower(core::trim_ascii(value.value_or("1")));
    return setting == "1" || setting == "true" || setting == "yes" || setting == "on";
}

// The first of `keys` whose value is set in `row`.
const Json* first_set(const Json& row, std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        if (const Json* value = set_member(row, key)) return value;
    }
    return nullptr;
}

// A price field of an entry: a finite real, and unusable above the share
// price bound, like a non-finite one.
double share_price(const Json& value, std::string_view field) {
    const double price = to_real(value);
    if (price > core::kMaxSharePrice) throw ValueError(core::above_share_price_bound(field, price));
    return price;
}

// A bid or ask of a price map: under the key as received, else under the
// normalised symbol, else 0.0.
double book_value(const Json& book, const std::string& key, const std::string& symbol, std::string_view side) {
    // The book may spell a symbol as the price map did or in normalised form: for the key "aapl",
    // "aapl" is tried first and then "AAPL". The 0.0 for a missing side is what makes the caller
    // build both sides from the price.
    const Json* value = set_member(book, key);
    if (!value) value = set_member(book, symbol);
    return value ? share_price(*value, side) : 0.0;
}

// A missing or null field is no value, but a field that is present and unreadable throws and costs
// the whole entry. Empty text counts as no value only where the caller asks for it, as for bid and
// ask; for high and low it goes to to_real() like other text.
std::optional<double> optional_real(const Json& payload, std::string_view key, bool empty_text_is_none) {
    const auto found = payload.find(key);
    if (found == payload.end() || found->is_null()) return std::nullopt;
    if (empty_text_is_none && found->is_string() && found->get_ref<const std::string&>().empty()) return std::nullopt;
    return to_real(*found);
}

// Calls every callback in order; an ordinary error of one is logged with
// `prefix` and the next still runs.
template <class Callbacks, class Arg>
void call_guarded(const Callbacks& callbacks, const Arg& arg, std::string_view prefix) {
    // By index: a callback that registers another leaves the deque's
    // references valid, and the new one runs too.
    for (std::size_t i = 0; i < callbacks.size(); ++i) {
        try {
            callbacks[i](arg);
        } catch (const core::Interrupt&) {
            // Caught ahead of the general handler so that an interrupt is not logged as a callback
            // error. It leaves the loop at once, and the remaining callbacks do not run.
            throw;
        } catch (const std::exception& e) {
            // A cancellation arrives as an ordinary exception type, so it has to be told apart
            // here; logging it would swallow the request to stop.
            if (core::is_cancellation(e)) throw;
            logger()->error("{}{}", prefix, e.what());
        }
    }
}

// Whether a "market_ticks" map holds entries and all are virtual ticks the
// shard interpolated.
bool only_virtual_entries(const Json& ticks) {
    // An empty map must answer false, since the loop below would otherwise call it all virtual and
    // the message would not count as a frame.
    if (ticks.empty()) return false;
    for (const auto& [key, entry] : ticks.items()) {
        const Json* source = entry.is_object() ? set_member(entry, "source") : nullptr;
        // One entry without the "virtual" source is enough to make the whole message a frame of
        // the stream.
        if (!source || !source->is_string() || source->get_ref<const std::string&>() != "virtual") return false;
    }
    return true;
}

}  // namespace

std::string _normalize_symbol(std::string_view symbol) { return core::ascii_upper(core::trim_ascii(symbol)); }

// Builds a tick or throws; it never returns a half-checked one. A payload with no price field set
// leaves the tick's initial price, so callers must still test the price, as handle_tick_entry()
// does.
RawTick _tick_from_backend_tick(std::string_view symbol, const Json& payload, std::optional<core::DateTime> ts,
                                const std::shared_ptr<core::Clock>& clock) {
    RawTick tick;
    tick.symbol = _normalize_symbol(symbol);
    // The first field that is set decides, even when its value is bad: with an unreadable "last"
    // and a good "price" the entry throws and does not fall back to "price".
    for (const std::string_view field : {"last", "price", "current"}) {
        if (const Json* price = set_member(payload, field)) {
            tick.price = share_price(*price, field);
            break;
        }
    }
    const Json* volume = set_member(payload, "volume");
    tick.volume = volume ? to_int(*volume) : 0;
    if (tick.volume < 0) throw ValueError("negative volume: " + std::to_string(tick.volume));
    // Without a stream stamp the tick takes the wall-clock time, so the caller has to remember
    // which of the two it got; the tick itself does not tell.
    tick.timestamp = ts ? *ts : (clock ? clock : core::default_clock())->now();
    tick.high = optional_real(payload, "high", false);
    tick.low = optional_real(payload, "low", false);
    tick.bid = optional_real(payload, "bid", true);
    tick.ask = optional_real(payload, "ask", true);
    for (const auto& [field, side] : {std::pair{"bid", &tick.bid}, std::pair{"ask", &tick.ask}}) {
        // An empty optional compares as less than a number, so a missing side passes this test and
        // the double dereference in the throw is reached only when a value is there.
        if (*side > core::kMaxSharePrice) throw ValueError(core::above_share_price_bound(field, **side));
    }
    return tick;
}

// Several initialisers read members set by others: given_symbols_ needs user_symbols_, and
// token_forms_ needs token_, because options.token has been moved from by then. Members are
// initialised in the order of their declaration in the class, so that order must keep the sources
// first. token_forms_ holds the token both plain and percent-encoded, the forms that shown()
// passes on for log text.
BarStreamFeed::BarStreamFeed(BarStreamFeedOptions options)
    : user_symbols_(upper_set(checked_symbols(options.mode, options.symbols))),
      given_symbols_(normalized_set(user_symbols_)),
      interval_minutes_(options.interval_minutes),
      token_(std::move(options.token)),
      token_forms_(token_ && !token_->empty()
                       ? std::vector<std::string>{*token_, core::http::percent_encode(*token_)}
                       : std::vector<std::string>{}),
      websocket_url_(stream_url(options.websocket_url, options.resolve_ws_base)),
      mode_(options.mode),
      enable_virtual_ticks_(virtual_ticks_enabled(options.getenv)),
      clock_(options.clock ? std::move(options.clock) : core::default_clock()),
      connector_(std::move(options.connector)),
      shard_running_(std::make_shared<std::atomic<bool>>(false)),
      aggregator_(options.interval_minutes, options.max_bar_history),
      // An interval the binner refuses (0 or below) fails at the first tick;
      // the stream time then judges by one minute.
      stream_time_(std::chrono::minutes(std::max(options.interval_minutes, 1)), MAX_SYMBOLS) {
    constexpr int capacity = MAX_SHARDS * MAX_SUBS_PER_SHARD;
    // Exceeding the capacity only warns: the surplus symbols stay in the sets and are still handed
    // to the shard.
    if (user_symbols_.size() > static_cast<std::size_t>(capacity)) {
        logger()->warn("Symbol count ({}) exceeds max capacity ({}). Some symbols may not be subscribed.",
                       user_symbols_.size(), capacity);
    }
    logger()->info("BarStreamFeed initialized: mode={}, symbols={}", run_mode::value(mode_), user_symbols_.size());
}

// Defined here, where the shard's header is included, because destroying a unique_ptr needs the
// complete type it points to.
BarStreamFeed::~BarStreamFeed() = default;

void BarStreamFeed::on_bar_close(BarCallback callback) { bar_close_callbacks_.push_back(std::move(callback)); }
void BarStreamFeed::on_raw_tick(TickCallback callback) { raw_tick_callbacks_.push_back(std::move(callback)); }
void BarStreamFeed::on_error(ErrorCallback callback) { error_callbacks_.push_back(std::move(callback)); }

// Starts one shard holding all the symbols; a call while the feed is running does nothing. On
// return the feed is either running or, after a failure, has been through stop() with the failure
// thrown to the caller.
asio::awaitable<void> BarStreamFeed::start() {
    if (running_) co_return;
    // Set before the first co_await, so that a second start() arriving while this one is suspended
    // returns and does not create another shard.
    running_ = true;
    std::vector<std::string> symbols(user_symbols_.begin(), user_symbols_.end());
    logger()->info("Starting backend market WebSocket for {} symbols", symbols.size());

    // The failure is carried out of the handler because co_await is not allowed inside a catch
    // block, and the clean-up below has to await stop().
    std::exception_ptr failure;
    try {
        // The handler captures this, so the feed must stay at its address and outlive the shard's
        // work.
        auto shard = std::make_unique<MarketStreamShard>(MarketStreamShardOptions{
            .shard_id = 0,
            .symbols = std::move(symbols),
            .websocket_url = websocket_url_,
            .message_handler = [this](const Json& message) { _handle_shard_message(message); },
            .token = token_,
            .enable_virtual_ticks = enable_virtual_ticks_,
            .clock = clock_,
            .connector = connector_,
            .running_flag = shard_running_,
        });
        // The reference stays good after the move, since only the owning pointer goes into the
        // vector. The shard is stored before it is started so that stop() finds it when the start
        // fails halfway.
        MarketStreamShard& started = *shard;
        shards_.push_back(std::move(shard));
        co_await started.start();
        // Still inside the try: a cancellation during this pause is cleaned up just like one
        // during the shard's own start.
        co_await clock_->async_sleep_for(100ms);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;

    if (detail::is_stop_signal(failure)) {
        // A cancelled start leaves the feed stopped; the cancellation goes on.
        co_await core::reset_cancellation();
        // An error of the clean-up is dropped on purpose here, so that the caller sees the
        // cancellation and not what followed from it.
        std::exception_ptr ignored;
        try {
            co_await stop();
        } catch (...) {
            ignored = std::current_exception();
        }
        std::rethrow_exception(failure);
    }
    // Unlike on the cancelled path, an error from this stop() is not held back: it leaves start()
    // in place of the ConnectionError.
    co_await stop();
    try {
        // Rethrown to make the failure the exception being handled at the moment
        // raise_with_cause() runs, which lets it be attached as the cause.
        std::rethrow_exception(failure);
    } catch (...) {
        raise_with_cause(ConnectionError("Failed to start WebSocket shards: " + detail::what_of(failure)));
    }
}

// May be called when nothing was started: with no shards it still prints an outstanding skip
// summary. The feed can be started again afterwards, since the shard list is empty and running_ is
// false.
asio::awaitable<void> BarStreamFeed::stop() {
    running_ = false;
    // Forgotten whatever happens, so a failed stop leaves no dead shard.
    std::vector<std::unique_ptr<MarketStreamShard>> shards = std::move(shards_);
    shards_.clear();
    std::exception_ptr first;
    // The feed holds one shard at most, so awaiting them in turn is awaiting
    // them together.
    for (const auto& shard : shards) {
        // After a stop signal no further shard is awaited.
        if (first && detail::is_stop_signal(first)) break;
        try {
            co_await shard->stop();
        } catch (...) {
            // Only the first error is kept; it must wait until the summary below has been printed.
            if (!first) first = std::current_exception();
        }
    }
    // The entries skipped since the last summary are accounted for before
    // the feed goes quiet.
    if (const std::optional<std::string> summary = skip_lines_.finish()) logger()->error("{}", *summary);
    // A failed stop ends here, so the closing line is logged only when the shards stopped without
    // an error.
    if (first) std::rethrow_exception(first);
    logger()->info("All WebSocket shards stopped");
}

// Two conditions, because they change apart: running_ is this feed's own wish to run, while
// shard_running_ is the flag shared with the shard. Between the start of start() and the shard
// setting its flag the answer is false.
bool BarStreamFeed::is_connected() const noexcept { return running_.load() && shard_running_->load(); }

// Takes the symbols into the feed's own lists but does not tell a running shard; they reach one
// only with the next start(). The lists have other effects at once: the new symbols pass the
// symbol limit and get their own allowance of skip lines. A feed that was given no list stops
// treating every symbol as its own once the first one is added.
void BarStreamFeed::add_symbols(const std::vector<std::string>& symbols) {
    std::vector<std::string> added;
    for (const std::string& s : symbols) {
        std::string upper = core::ascii_upper(s);
        if (!user_symbols_.contains(upper)) added.push_back(std::move(upper));
    }
    if (added.empty()) return;
    logger()->warn("Dynamic symbol addition not fully supported in sharded mode yet. Restart recommended.");
    for (const std::string& s : added) given_symbols_.insert(_normalize_symbol(s));
    user_symbols_.insert(added.begin(), added.end());
}

bool BarStreamFeed::offers(data_service::DataOp op) const {
    return op == data_service::DataOp::GetLatestPrice || op == data_service::DataOp::GetLatestPrices;
}

// Only upper-cases the name and does not trim it, whereas ticks from the stream are stored under
// trimmed names: "aapl" finds "AAPL", but " aapl" finds nothing.
std::optional<double> BarStreamFeed::get_latest_price(const std::string& symbol) {
    const std::string key = core::ascii_upper(symbol);
    std::lock_guard lock(prices_mutex_);
    const auto found = price_slots_.find(std::string_view(key));
    if (found == price_slots_.end() || found->second.latest == PriceSlot::none) return std::nullopt;
    return latest_prices_[found->second.latest].second;
}

// No list and an empty list both mean all prices. For a list, unknown symbols are left out, and
// the result uses the caller's spelling: asking for "aapl" yields the price of "AAPL" under
// "aapl".
data_service::PriceMap BarStreamFeed::get_latest_prices(const std::optional<std::vector<std::string>>& symbols,
                                                        bool /*use_cache*/) {
    std::lock_guard lock(prices_mutex_);
    data_service::PriceMap out;
    if (!symbols || symbols->empty()) {
        for (const auto& [symbol, price] : latest_prices_) out.set(symbol, price);
        return out;
    }
    for (const std::string& s : *symbols) {
        // The view points into a temporary string that dies at the end of this statement; that is
        // enough, as only the iterator is kept.
        const auto found = price_slots_.find(std::string_view(core::ascii_upper(s)));
        if (found != price_slots_.end() && found->second.latest != PriceSlot::none) {
            out.set(s, latest_prices_[found->second.latest].second);
        }
    }
    return out;
}

data_service::PriceMap BarStreamFeed::get_mtm_prices() const {
    data_service::PriceMap out;
    fill_mtm_prices(out);
    return out;
}

// Copies under one lock, so the marks belong to the same moment and no tick can land in between.
void BarStreamFeed::fill_mtm_prices(data_service::PriceMap& out) const {
    std::lock_guard lock(prices_mutex_);
    out.assign(mtm_marks_);
}

std::size_t BarStreamFeed::latest_price_count() const {
    std::lock_guard lock(prices_mutex_);
    return latest_prices_.size();
}

// The symbol goes to the aggregator as given; there is no upper-casing here as there is when
// history is seeded.
core::Table BarStreamFeed::get_bar_history(std::string_view symbol, std::optional<std::int64_t> bars) const {
    return aggregator_.get_history(symbol, bars);
}

// Converts every row before the aggregator is touched, so a row that throws leaves the history as
// it was, even when the rows before it were good.
void BarStreamFeed::seed_historical_bars(std::string_view symbol, const std::vector<Json>& historical_data,
                                         std::optional<int> interval_minutes) {
    (void)interval_minutes;  // seeded bars keep their own times; nothing is re-binned
    const std::string key = core::ascii_upper(symbol);
    std::vector<AggregatedBar> bars;
    for (std::size_t i = 0; i < historical_data.size(); ++i) {
        const Json& row = historical_data[i];
        if (!row.is_object()) {
            throw TypeError("historical row " + std::to_string(i) + " is a '" + core::json::type_name(row) +
                            "', not a mapping");
        }
        const Json* time = first_set(row, {"timestamp", "Date", "ts"});
        std::optional<core::DateTime> parsed;
        // A text time that cannot be read throws even if the row lacks a price and would otherwise
        // just have been skipped.
        if (time && time->is_string()) {
            // Parsed before the other fields are looked at.
            const std::string& text = time->get_ref<const std::string&>();
            const auto read = core::parse_lenient(text, core::LenientOptions{.numeric = false});
            if (!read) throw ValueError("could not parse date-time text: '" + text + "'");
            parsed = read->value;
        }
        const Json* open = first_set(row, {"open", "Open"});
        const Json* high = first_set(row, {"high", "High"});
        const Json* low = first_set(row, {"low", "Low"});
        const Json* close = first_set(row, {"close", "Close", "price"});
        const Json* volume = first_set(row, {"volume", "Volume"});
        // Rows without a time or one of the four prices are passed over silently; a missing volume
        // is no reason to skip and becomes 0.
        if (!time || !open || !high || !low || !close) continue;

        AggregatedBar bar;
        bar.symbol = key;
        // A time that is not text, such as a number, is turned into text and must then read as an
        // ISO date-time.
        bar.timestamp = parsed ? *parsed : core::DateTime::from_iso(detail::text_form(*time));
        bar.open = to_real(*open);
        bar.high = to_real(*high);
        bar.low = to_real(*low);
        bar.close = to_real(*close);
        bar.volume = volume ? to_int(*volume) : 0;
        bars.push_back(std::move(bar));
    }
    aggregator_.seed_history(key, bars);
    logger()->info(
        "\u2705 Seeded {} historical bars for {} from norvik_toolkit library (separate installation). Strategy can "
        "now evaluate immediately.",
        bars.size(), symbol);
}

void BarStreamFeed::_handle_shard_message(const Json& data) {
    // A flood that has ended gets its summary with the next message, not
    // only with the next bad entry.
    if (skip_lines_.waiting()) {
        if (const std::optional<std::string> summary = skip_lines_.due(clock_->now())) logger()->error("{}", *summary);
    }
    if (!data.is_object()) {
        throw TypeError(std::string("stream message is a '") + core::json::type_name(data) + "', not a JSON object");
    }
    const auto type = data.find("type");
    // Messages without a text type, and types not listed below, are ignored without a log line.
    if (type == data.end() || !type->is_string()) return;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "market_ticks") {
        _handle_backend_ticks(data);
    } else if (kind == "market_prices") {
        _handle_backend_prices(data);
    } else if (kind == "error") {
        const auto message = data.find("message");
        const std::string text = message == data.end() ? std::string("Unknown error") : detail::text_form(*message);
        logger()->error("WebSocket error from shard: {}", shown(text));
    }
}

void BarStreamFeed::_handle_backend_ticks(const Json& data) {
    const Json* ticks = set_member(data, "ticks");
    if (!ticks || !ticks->is_object()) return;
    // The shard delivers a price pulse's virtual ticks as messages of their
    // own; they come from that one frame of the stream, so they start none.
    if (!only_virtual_entries(*ticks)) stream_time_.next_frame();
    for (const auto& [key, entry] : ticks->items()) {
        // A value that is no object is dropped without being counted as a skipped entry; the other
        // entries go on, since each is handled by itself.
        if (entry.is_object()) handle_tick_entry(key, entry);
    }
}

// Takes one entry through its checks in order: time stamp, fields, price and symbol, then the
// stream time. Errors of the data end in a counted skip line and do not reach the other entries of
// the message.
void BarStreamFeed::handle_tick_entry(const std::string& key, const Json& entry) {
    std::optional<core::DateTime> ts;
    if (const auto stamp = entry.find("timestamp_ms"); stamp != entry.end() && !stamp->is_null()) {
        try {
            // The stamp is in milliseconds and the conversion takes seconds, so 1500 becomes 1.5.
            // If this throws, ts stays empty and the entry goes on along the unstamped path with
            // the wall-clock time.
            ts = core::DateTime::from_unix_seconds(to_real(*stamp) / 1000.0);
        } catch (const Error&) {
            // An unreadable time stamp is no stamp.
        }
    }
    RawTick tick;
    try {
        tick = _tick_from_backend_tick(key, entry, ts, clock_);
    } catch (const Error& e) {
        // The symbol is normalised again from the key, because the failed call never filled the
        // tick.
        const std::string symbol = _normalize_symbol(key);
        if (may_print_skip(symbol)) {
            logger()->error("Skipped bad entry for {}: {}", shown(symbol), shown(e.what()));
        }
        return;
    }
    // These entries vanish without a skip line. The test has to come before the stream time is
    // asked, so that an entry which will not be used cannot influence that time.
    if (tick.price <= 0.0 || tick.symbol.empty() || !admit(tick.symbol)) return;
    if (ts) {
        take_stamped(tick);
        return;
    }
    const StreamTime::Verdict verdict = stream_time_.judge_unstamped(tick.timestamp);
    if (!verdict.accepted) {
        if (may_print_skip(tick.symbol)) {
            logger()->error("Skipped bad entry for {}: {}", shown(tick.symbol), verdict.reason);
        }
        return;
    }
    try {
        // Only the overflow is treated as a fault of this entry; other errors, such as an interval
        // the binner refuses, go up to the shard. No accept() follows, since a wall-clock time
        // must not move the stream's time.
        push_admitted(tick);
    } catch (const OverflowError& e) {
        // The entry's own volume would overflow its open bar; the binner
        // refused it before changing anything.
        if (may_print_skip(tick.symbol)) {
            logger()->error("Skipped bad entry for {}: {}", shown(tick.symbol), shown(e.what()));
        }
        return;
    }
}

// With no list given, every symbol counts as the feed's own for judging the stream time.
// may_print_skip() deliberately asks given_symbols_ directly and gets the opposite answer in that
// case.
bool BarStreamFeed::own(std::string_view symbol) const {
    return given_symbols_.empty() || given_symbols_.contains(symbol);
}

void BarStreamFeed::take_stamped(const RawTick& tick) {
    // Read before offer(), which may move the stream time; afterwards the moment at which the
    // silence began would be gone.
    const std::optional<core::DateTime> before = stream_time_.now();
    const StreamTime::Outcome outcome = stream_time_.offer(tick, own(tick.symbol));
    for (const StreamTime::Dropped& dropped : outcome.dropped) {
        if (may_print_skip(dropped.symbol)) {
            logger()->error("Skipped bad entry for {}: {}", shown(dropped.symbol), dropped.reason);
        }
    }
    if (outcome.confirmed) {
        // The report has to come before the released entries are applied, because applying them
        // can close the very bars it lists as open. On the first confirmation there is no earlier
        // time, hence no gap to report.
        if (before) report_outage(*before, outcome, tick);
        // Held entries go in ahead of the current tick, which is applied last and only if the
        // outcome says so.
        for (const RawTick& held : outcome.released) apply_stamped(held);
    }
    if (outcome.apply) apply_stamped(tick);
}

void BarStreamFeed::apply_stamped(const RawTick& tick) {
    // A released entry was admitted when it was held; the bound may have
    // filled since.
    if (!admit(tick.symbol)) return;
    try {
        push_admitted(tick);
    } catch (const OverflowError& e) {
        // The entry's own volume would overflow its open bar; the binner
        // refused it before changing anything.
        if (may_print_skip(tick.symbol)) {
            logger()->error("Skipped bad entry for {}: {}", shown(tick.symbol), shown(e.what()));
        }
        return;
    }
    // Reached only after the binner took the tick, so a refused entry cannot advance the stream
    // time.
    stream_time_.accept(tick.timestamp, own(tick.symbol));
}

// Logs one warning for a gap in the stream and changes no state. Both ends of the gap are stream
// times, not readings of the wall clock.
void BarStreamFeed::report_outage(const core::DateTime& silent_since, const StreamTime::Outcome& outcome,
                                  const RawTick& tick) {
    core::DateTime first = tick.timestamp;
    // The stream resumed with the earliest entry, which may be one that was held: with entries
    // held at 10:05 and 10:06 and a tick at 10:07, the gap ends at 10:05.
    for (const RawTick& held : outcome.released) first = std::min(first, held.timestamp);
    const std::optional<Outage> outage =
        find_outage(silent_since, first, std::chrono::minutes(interval_minutes_),
                    [this](const core::DateTime& t) { return aggregator_._align_to_interval(t); });
    if (!outage) return;
    // The feed's own symbols; without a list, every symbol with an open bar.
    std::vector<std::string> names(given_symbols_.begin(), given_symbols_.end());
    if (names.empty()) {
        // The names are copied under the lock, which is released before the aggregator is asked
        // and the line is logged.
        std::lock_guard lock(prices_mutex_);
        for (const auto& [symbol, price] : latest_prices_) names.push_back(symbol);
    }
    std::vector<std::pair<std::string, std::optional<core::DateTime>>> symbols;
    for (const std::string& name : names) {
        const tick_binner::OpenBar* open = aggregator_.get_current_bar(name);
        // A symbol the feed was given is listed even without an open bar; one that was merely seen
        // in the stream is listed only with one.
        if (!open && given_symbols_.empty()) continue;
        symbols.emplace_back(shown(name), open ? std::optional<core::DateTime>(open->ts) : std::nullopt);
    }
    logger()->warn("{}", outage_line(*outage, symbols));
}

void BarStreamFeed::_handle_backend_prices(const Json& data) {
    const Json* prices = set_member(data, "prices");
    if (!prices || !prices->is_object()) return;
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static const Json* const kNoBook = new Json(Json::object());
    // Returns a reference into the message, or to the shared empty object when the map is absent
    // or of the wrong kind, so the lookups below need no test for a missing book.
    const auto book = [&data](const char* name) -> const Json& {
        const auto found = data.find(name);
        return found != data.end() && found->is_object() ? *found : *kNoBook;
    };
    const Json& bids = book("bid");
    const Json& asks = book("ask");
    // Read once for the whole map: all its ticks carry the same time and share one verdict of the
    // stream time.
    const core::DateTime now = clock_->now();
    // A price map carries no time stamp of the stream.
    const StreamTime::Verdict placed = stream_time_.judge_unstamped(now);

    for (const auto& [key, value] : prices->items()) {
        double price = 0.0;
        try {
            // Plain to_real() and not share_price(): a value that is no number is passed over
            // silently, while one above the price bound must be counted as a bad entry, which the
            // later test does.
            price = to_real(value);
        } catch (const Error&) {
            continue;  // a price that is no number is skipped silently
        }
        if (price <= 0.0) continue;
        const std::string symbol = _normalize_symbol(key);
        if (symbol.empty() || !admit(symbol)) continue;
        // The verdict is the same for the whole map but is tested per entry, after the silent
        // drops, so that each usable price lost to it is counted under its own symbol.
        if (!placed.accepted) {
            if (may_print_skip(symbol)) {
                logger()->error("Skipped bad entry for {}: {}", shown(symbol), placed.reason);
            }
            continue;
        }
        double bid = 0.0;
        double ask = 0.0;
        try {
            if (price > core::kMaxSharePrice) throw ValueError(core::above_share_price_bound("price", price));
            bid = book_value(bids, key, symbol, "bid");
            ask = book_value(asks, key, symbol, "ask");
        } catch (const Error& e) {
            if (may_print_skip(symbol)) {
                logger()->error("Skipped bad entry for {}: {}", shown(symbol), shown(e.what()));
            }
            continue;
        }
        // One missing side replaces both: with a bid of 10 and no ask, the 10 is discarded and the
        // pair is derived from the price.
        if (bid <= 0.0 || ask <= 0.0) {
            // A one-sided book is never kept.
            std::tie(bid, ask) = quote_spread::synthetic_bid_ask_from_last(price);
        }
        // A price map carries no trades, so the volume is 0; adding that cannot overflow a bar,
        // which is why no overflow is caught here.
        push_admitted(RawTick{symbol, price, 0, now, price, price, std::nullopt, bid, ask});
    }
}

// The limit stops new symbols only: one the aggregator already knows goes on after the limit is
// reached. Because given symbols are let in regardless, the count can rise above MAX_SYMBOLS by as
// many of them as come late.
bool BarStreamFeed::admit(std::string_view symbol) {
    if (aggregator_.symbol_count() < MAX_SYMBOLS || aggregator_.has_symbol(symbol)) return true;
    // The feed's own symbols are never crowded out: a flood of other symbols
    // ahead of their first entries would otherwise stop their bars for good.
    if (given_symbols_.contains(symbol)) return true;
    if (!symbol_limit_warned_) {
        // Set once and not reset, so the warning names only the first symbol refused in the feed's
        // life.
        symbol_limit_warned_ = true;
        logger()->warn("Symbol limit ({}) reached: ignoring entries of further symbols such as {}", MAX_SYMBOLS,
                       shown(symbol));
    }
    return false;
}

// Asking is also counting: the call records the entry as skipped, so it must be made exactly once
// for an entry and only when that entry is really dropped.
bool BarStreamFeed::may_print_skip(std::string_view symbol) {
    // Only the symbols the feed was given count as its own: a feed given none
    // treats every symbol as its own for the stream's time, but a per-symbol
    // allowance for each would leave a flood of junk symbols unbounded.
    const bad_entry_lines::BadEntryLines::Verdict verdict =
        skip_lines_.offer(symbol, given_symbols_.contains(symbol), clock_->now());
    // Printed here, before the caller prints its own line, so the summary of the closed window
    // stands ahead of the first line of the new one.
    if (verdict.summary) logger()->error("{}", *verdict.summary);
    return verdict.print;
}

std::string BarStreamFeed::shown(std::string_view text) const { return core::peer_text_for_log(text, token_forms_); }

// Finds a symbol's slot by its binner id, so the name is looked up in the map only the first time.
// The caller must hold prices_mutex_. The table keeps plain pointers into price_slots_, so entries
// there must neither move nor be erased.
BarStreamFeed::PriceSlot& BarStreamFeed::price_slot(tick_binner::TickBinner::SymbolId id, const std::string& symbol) {
    // Grows the table to cover the id: with 3 entries and id 5 it becomes 6 long, and ids 3 and 4
    // stay null until their first tick. The reference below is taken after this, as resizing may
    // move the elements.
    if (id >= slot_of_id_.size()) slot_of_id_.resize(id + 1, nullptr);
    PriceSlot*& slot = slot_of_id_[id];
    if (slot == nullptr) slot = &price_slots_.try_emplace(symbol).first->second;
    return *slot;
}

// The entrance for ticks that have not been through admit() yet; an empty or refused symbol is
// dropped without an error.
void BarStreamFeed::_push_tick(const RawTick& tick) {
    if (tick.symbol.empty() || !admit(tick.symbol)) return;
    push_admitted(tick);
}

void BarStreamFeed::push_admitted(const RawTick& tick) {
    // The binner goes first: a tick it refuses (it throws before changing its
    // state) leaves the price maps as they were too. The symbol is looked up
    // once, for its binner handle; the handle then finds its price slot.
    if (aggregator_.interval_minutes() <= 0) [[unlikely]] {
        aggregator_.add_tick(tick);  // refused before the symbol is taken in
    }
    const tick_binner::TickBinner::SymbolId id = aggregator_.symbol_id(tick.symbol);
    // A bar comes back only when this tick closed one; it is kept until the prices are stored, and
    // its callbacks run after that.
    const std::optional<AggregatedBar> bar = aggregator_.add_tick(id, tick.price, tick.volume, tick.timestamp);
    std::optional<double> mark;
    // The mark is what a holder could sell at: the tick's own bid if positive, else the bid
    // derived from the price. A tick with neither leaves the former mark in place.
    if (tick.bid && *tick.bid > 0.0) {
        mark = *tick.bid;
    } else if (tick.price > 0.0) {
        mark = quote_spread::synthetic_bid_ask_from_last(tick.price).first;
    }
    {
        // The block ends the lock before the callbacks run, so a callback can call
        // get_latest_price(), which takes the same mutex.
        std::lock_guard lock(prices_mutex_);
        PriceSlot& slot = price_slot(id, tick.symbol);
        // Slots hold positions in the lists, not pointers, because the lists may move their
        // elements as they grow. The third symbol to get a price takes position 2 and keeps it.
        if (slot.latest == PriceSlot::none) {
            slot.latest = latest_prices_.size();
            latest_prices_.emplace_back(tick.symbol, tick.price);
        } else {
            latest_prices_[slot.latest].second = tick.price;
        }
        if (mark) {
            // Marks have a position of their own, since a symbol can get a price before it gets a
            // mark and the two lists then fall out of step.
            if (slot.mark == PriceSlot::none) {
                slot.mark = mtm_marks_.size();
                mtm_marks_.emplace_back(tick.symbol, *mark);
            } else {
                mtm_marks_[slot.mark].second = *mark;
            }
        }
    }
    if (bar) {
        logger()->info("\U0001F4CA Bar closed: {} @ {}", bar->symbol, bar->timestamp.to_string());
        // The prices are already those of the tick that closed the bar, so a bar callback reading
        // the latest price sees the new tick and not the bar's close. Raw tick callbacks follow,
        // so for one tick the closed bar is always announced first.
        call_guarded(bar_close_callbacks_, *bar, "Callback error: ");
    }
    call_guarded(raw_tick_callbacks_, tick, "Raw tick callback error: ");
}

}  // namespace norvik::data::bar_stream_feed
