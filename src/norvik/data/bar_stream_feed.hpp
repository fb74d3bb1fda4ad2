#pragma once
// norvik.data.bar_stream_feed: BarStreamFeed, the trading engine's data
// service in the LIVE and WARM_START run modes and its only source of live
// prices there. It keeps one connection to the backend's market stream
// ("/ws/market", token in the query string), turns every price it receives
// into a RawTick (optionally with interpolated virtual ticks between two price
// pulses), folds the ticks into bars with its TickBinner, calls the
// registered bar-close and raw-tick callbacks, and answers latest-price,
// bid-mark and bar-history queries.
//
// Stream connection: one shard (shard id 0) per start, carrying every symbol.
// The stream has no subscriptions: the backend pushes every symbol and the
// feed sends nothing but pongs. When the connection drops (a clean close, an
// abnormal end or an unanswered keep-alive ping), the shard reports itself
// not running and reconnects after 1 s, doubling the wait up to 60 s while
// attempts fail; prices, marks and bars are kept throughout.
//
// Symbols: every stream symbol is trimmed and upper-cased (ASCII) where it
// enters; the feed filters no symbol, so ticks, prices, marks and bars of
// every symbol the backend sends are kept, whatever `symbols` says.
// `symbols` only fills user_symbols (upper-cased, not trimmed), which is
// reported in log lines, handed to the shard and exempt from the symbol
// bound below.
//
// Stream time: bars follow the stream's own time stamps, never the receipt
// clock once the stream has a time (bar_stream_feed_time.hpp), and only the
// feed's own symbols (every symbol when it was given none) move that time.
// Each "market_ticks" message is one frame. An entry stamped more than one
// bar interval beyond the stream's time is held, changing no bar and no
// price, until an entry of an own symbol in a later frame confirms the jump;
// then the held entries are applied in arrival order. A held entry is
// skipped as a bad entry when a later frame shows the stream did not move, or
// when its symbol holds 64 newer ones. An entry without a stamp (a price
// map's too) is placed at its receipt time only when the stream has no time
// or that is within one bar interval of it, and is skipped as a bad entry
// otherwise.
//
// Outages: when a confirmed jump follows a silence of the whole stream of
// more than one bar interval while the market was open (not the calendar's
// overnight, weekend or Friday-break jump; bar_stream_feed_outage.hpp), one
// warning names the silent span and, per own symbol, the intervals left
// without a bar. The feed builds no bars for them and asks nobody for them.
//
// Symbol bound: the feed keeps state (prices, marks, bars, stream times, last
// pulses) for at most MAX_SYMBOLS symbols besides its own (user_symbols,
// trimmed and upper-cased), which are always kept however many others came
// first; entries of further symbols are ignored, with one warning "Symbol
// limit ({MAX_SYMBOLS}) reached: ignoring entries of further symbols such as
// {SYM}" per feed.
//
// Failure style: errors of one stream message end that message only; one
// entry that cannot be converted (or carries a negative volume, a price
// field (last, price, current, bid, ask) above core::kMaxSharePrice, or a
// stamp refused above) is skipped with the error line "Skipped bad entry for
// {SYM}: {error}" and the message goes on. Those lines are bounded by
// wall-clock time (bad_entry_lines.hpp): each symbol the feed was given may
// print 10 a minute and all other symbols together 10 a minute (a feed
// given no symbols counts every symbol as other); past that one error line
// "… and {N} more bad entries of {M} symbols skipped in the last minute" a
// minute accounts for the rest, printed with the first message or bad entry
// after the minute, and once more by stop() for what is left. Callback
// errors are logged ("Callback error: ...", "Raw tick callback error: ...")
// and the other callbacks still run; a cancellation or an Interrupt raised
// by a callback passes through. The API token never reaches a log line or an
// error text: URLs are shown without their query string. Text the stream
// sent (symbols, error messages, values quoted in errors) reaches a log line
// only through core::peer_text_for_log.
//
// Logging: the module logger "norvik.data.bar_stream_feed".
//
// Threads: the feed belongs to the event loop on which start() is awaited.
// Everything runs on that loop thread (start, stop, the message handling and
// the callbacks it calls, registration, add_symbols, bar history, seeding),
// except is_connected() (atomics) and the price queries get_latest_price,
// get_latest_prices, get_mtm_prices and latest_price_count (one small mutex
// over the two price maps), which any thread may call. Destroy a feed on its
// loop thread, or once that loop no longer runs (while its io_context still
// exists); await stop() first for a clean close.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/table.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/data/bad_entry_lines.hpp"
#include "norvik/data/bar_stream_feed_time.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/data/live_bar_window.hpp"
#include "norvik/data/run_mode.hpp"
#include "norvik/data/tick_binner.hpp"

namespace norvik::data::bar_stream_feed {

using core::json::Json;
using run_mode::TradingMode;
using tick_binner::AggregatedBar;
using tick_binner::RawTick;

// Opens a WebSocket connection (the seam over core::WebSocket::connect).
using WebSocketConnector = std::function<boost::asio::awaitable<std::unique_ptr<core::WebSocket>>(
    std::string url, core::WebSocketOptions options, std::shared_ptr<core::Clock> clock)>;

// The most closed bars the live feed keeps per symbol unless told otherwise
// (norvik/data/live_bar_window.hpp, which the backtest reads too).
using live_bar_window::kMaxBarHistory;

struct BarStreamFeedOptions {
    // Symbols the caller wants (upper-cased into user_symbols); none or empty
    // gives an empty set.
    std::optional<std::vector<std::string>> symbols{};
    int interval_minutes = 15;
    // The most closed bars kept per symbol (the binner's max_history).
    int max_bar_history = kMaxBarHistory;
    // The stream address, used as given; none or empty: the settings'
    // paper WebSocket base followed by "/ws/market".
    std::optional<std::string> websocket_url{};
    // The backend API token (secret), sent percent-encoded in the query.
    std::optional<std::string> token{};
    // LIVE or WARM_START; BACKTEST is refused.
    TradingMode mode = TradingMode::LIVE;

    // Seams. The settings lookup (default: core::resolve_backend_ws_base, the
    // resolver norvik.config installs), asked only when no websocket_url is
    // given.
    std::function<std::string(bool paper)> resolve_ws_base{};
    // The environment (default: the process's), read once for
    // ARDENT_VIRTUAL_TICKS; none means unset.
    std::function<std::optional<std::string>(const std::string& name)> getenv{};
    // Every now and sleep of the feed and its shard (default: default_clock()).
    std::shared_ptr<core::Clock> clock{};
    // Opens the stream connection (default: core::WebSocket::connect).
    WebSocketConnector connector{};
};

class MarketStreamShard;

// The symbol as the stream handling keys it: trimmed of ASCII blanks and
// upper-cased (ASCII); the empty text stays empty.
std::string _normalize_symbol(std::string_view symbol);

// Internal, public for tests: the RawTick of one "market_ticks" entry.
// Symbol `symbol` normalised; price the first set value of "last", "price",
// "current" as a finite real not above core::kMaxSharePrice (0.0 when none
// is set); volume "volume" when set
// (an integer, a real truncated, or integer text; not negative), else 0; high and low
// "high"/"low" unless absent or null; bid and ask "bid"/"ask" unless absent,
// null or empty text, not above core::kMaxSharePrice either; timestamp `ts`, or the clock's now() when none (null
// clock: core::default_clock()). Filters
// nothing (a price of 0.0 is returned too). ValueError, TypeError or
// OverflowError when a value cannot be converted; ValueError for a negative
// volume and for a price, bid or ask above the bound ("{field} {price} is
// above the bound of 10,000,000 a share").
RawTick _tick_from_backend_tick(std::string_view symbol, const Json& payload,
                                std::optional<core::DateTime> ts = std::nullopt,
                                const std::shared_ptr<core::Clock>& clock = nullptr);

class BarStreamFeed : public data_service::DataService {
public:
    using BarCallback = std::function<void(const AggregatedBar&)>;
    using TickCallback = std::function<void(const RawTick&)>;
    using ErrorCallback = std::function<void(std::exception_ptr)>;

    // Only for the capacity warning; the feed always opens one shard.
    static constexpr int MAX_SUBS_PER_SHARD = 20;
    static constexpr int MAX_SHARDS = 5;
    // The most symbols the feed keeps state for (PSX lists about 500).
    static constexpr std::size_t MAX_SYMBOLS = 10'000;

    // Builds the feed without connecting. A mode other than LIVE or
    // WARM_START is a ValueError "BarStreamFeed only supports LIVE and
    // WARM_START modes, got {mode}", raised before the settings or the
    // environment are read. Errors of the settings lookup propagate. Logs a
    // capacity warning above MAX_SHARDS * MAX_SUBS_PER_SHARD symbols and
    // "BarStreamFeed initialized: mode={mode}, symbols={count}".
    explicit BarStreamFeed(BarStreamFeedOptions options = {});
    ~BarStreamFeed() override;
    BarStreamFeed(const BarStreamFeed&) = delete;
    BarStreamFeed& operator=(const BarStreamFeed&) = delete;

    // ---- Settings, as built -----------------------------------------------
    const std::set<std::string>& user_symbols() const noexcept { return user_symbols_; }
    int interval_minutes() const noexcept { return interval_minutes_; }
    const std::string& websocket_url() const noexcept { return websocket_url_; }
    TradingMode mode() const noexcept { return mode_; }
    bool enable_virtual_ticks() const noexcept { return enable_virtual_ticks_; }

    // ---- Callbacks (called on the loop thread, in registration order) -----
    // Bars of every streamed symbol arrive, not only those of user_symbols:
    // a caller trading a list of symbols skips the others itself. When a
    // bar-close callback runs, the symbol's bar history already ends with the
    // bar, and the latest price and mark are those of the tick that closed it.
    void on_bar_close(BarCallback callback);
    // Every backend or virtual tick, after the bar-close callbacks.
    void on_raw_tick(TickCallback callback);
    // Kept for user code; the feed calls no error callback (stream errors are
    // logged).
    void on_error(ErrorCallback callback);

    // ---- Lifecycle (awaitables on the feed's loop) -------------------------
    // Opens one shard on the stream and then pauses 0.1 s. Does nothing when
    // already running. When the connection cannot be opened: stop(), then
    // ConnectionError "Failed to start WebSocket shards: {error}" with the
    // failure as its cause. A cancelled start stops the feed and the
    // cancellation goes on.
    boost::asio::awaitable<void> start();
    // Marks the feed stopped, stops its shard (closing the connection within
    // 5 s), forgets it, logs the summary of the bad entries left unprinted
    // since the last one (whatever happens) and then "All WebSocket shards
    // stopped". The shard list is cleared whatever happens; the first error
    // is then raised (and "All WebSocket shards stopped" is not logged).
    // Prices, marks, bars and callbacks stay, so a later start resumes with a
    // fresh shard.
    boost::asio::awaitable<void> stop();

    // True while running with a connected shard. Any thread.
    bool is_connected() const noexcept;

    // ---- Symbols -----------------------------------------------------------
    // Adds the upper-cased symbols not yet in user_symbols, with the warning
    // "Dynamic symbol addition not fully supported in sharded mode yet.
    // Restart recommended."; a running shard is not told.
    void add_symbols(const std::vector<std::string>& symbols);

    // ---- Queries -----------------------------------------------------------
    // DataService: get_latest_price and get_latest_prices; every other
    // operation is an AttributeError.
    bool offers(data_service::DataOp op) const override;
    std::string type_name() const override { return "BarStreamFeed"; }
    // The last price of the upper-cased `symbol` (not trimmed), or none. Any thread.
    std::optional<double> get_latest_price(const std::string& symbol) override;
    // Without symbols (none or empty): a copy of every last price, in the
    // order symbols were first seen. Otherwise one entry per given symbol
    // whose upper-cased form has a price, keyed exactly as given, in the
    // given order. `use_cache` is ignored. Any thread.
    data_service::PriceMap get_latest_prices(const std::optional<std::vector<std::string>>& symbols = std::nullopt,
                                             bool use_cache = true) override;
    // A copy of the bid-side marks (for valuing long positions). Any thread.
    data_service::PriceMap get_mtm_prices() const;
    // Makes `out` equal to get_mtm_prices(), updating its prices in place
    // when it already holds the same symbols in the same order (a caller that
    // keeps one map allocates nothing per call). Any thread.
    void fill_mtm_prices(data_service::PriceMap& out) const;
    // How many symbols have a last price. Any thread.
    std::size_t latest_price_count() const;

    // The symbol's closed and seeded bars, oldest first (the last `bars` of
    // them when given and not 0); the symbol is used exactly as passed.
    // ValueError for a negative `bars`.
    core::Table get_bar_history(std::string_view symbol, std::optional<std::int64_t> bars = std::nullopt) const;

    // ---- Seeding -----------------------------------------------------------
    // Appends bars built from `historical_data` (objects; date-times as text)
    // to the history of the upper-cased symbol. Keys tried per field:
    // time "timestamp", "Date", "ts"; "open"/"Open"; "high"/"High";
    // "low"/"Low"; "close", "Close", "price"; "volume"/"Volume" (0 when none
    // is set). A row missing a set time, open, high, low or close is
    // skipped. Time text is read by the lenient date-time parser (a zone in
    // the text stays, none gives a naive time); other time values must have
    // an ISO-8601 text form. Prices must convert to finite reals, the volume
    // to an integer. Any failure fails the whole call before anything is
    // seeded. Logs "✅ Seeded {count} historical bars for {symbol} from
    // norvik_toolkit library (separate installation). Strategy can now
    // evaluate immediately." with the symbol as passed. `interval_minutes`
    // has no effect.
    void seed_historical_bars(std::string_view symbol, const std::vector<Json>& historical_data,
                              std::optional<int> interval_minutes = std::nullopt);

    // ---- Internal, public for tests ----------------------------------------
    // The shard's message handler: dispatches one stream message by "type"
    // ("market_ticks", "market_prices", "error"; others are ignored).
    // Synchronous: a whole message, callbacks included, is handled before any
    // other task of the loop runs.
    void _handle_shard_message(const Json& data);
    void _handle_backend_ticks(const Json& data);
    void _handle_backend_prices(const Json& data);
    // The per-tick pipeline: latest price, bid mark, binner, bar-close
    // callbacks, raw-tick callbacks, for a tick of a symbol within the
    // symbol bound (others are ignored). Errors of the binner propagate.
    void _push_tick(const RawTick& tick);
    // The shards now held (0 or 1), and one of them.
    std::size_t _shard_count() const noexcept { return shards_.size(); }
    MarketStreamShard& _shard(std::size_t index) const { return *shards_.at(index); }
    const tick_binner::TickBinner& _aggregator() const noexcept { return aggregator_; }

private:
    // Whether entries of `symbol` may be kept: a known symbol, one of the
    // feed's own, or room for one more (else the one warning).
    bool admit(std::string_view symbol);
    // Whether the "Skipped bad entry" line of an entry of `symbol`
    // (normalised) may be printed under the bound on such lines; logs the
    // summary of a window the entry closed first.
    bool may_print_skip(std::string_view symbol);
    // `text` from the stream as a log line may carry it.
    std::string shown(std::string_view text) const;
    void push_admitted(const RawTick& tick);
    // One "market_ticks" entry.
    void handle_tick_entry(const std::string& key, const Json& entry);
    // Whether `symbol` (normalised) is one of the feed's own: a symbol it was
    // given, or any symbol when it was given none.
    bool own(std::string_view symbol) const;
    // A stamped entry of an admitted symbol: applied, held or refused by the
    // stream's time, with the held entries its arrival releases or drops.
    void take_stamped(const RawTick& tick);
    // Applies an entry the stream's time let through, and moves that time.
    void apply_stamped(const RawTick& tick);
    // The one warning line when the stream fell silent at `silent_since`
    // for more than one interval of open market before the jump `outcome`
    // confirmed (`tick` is the confirming entry).
    void report_outage(const core::DateTime& silent_since, const StreamTime::Outcome& outcome, const RawTick& tick);

    std::set<std::string> user_symbols_;
    // user_symbols_ as stream entries name them (trimmed too): admitted
    // beyond the symbol bound.
    std::set<std::string, std::less<>> given_symbols_;
    int interval_minutes_;
    std::optional<std::string> token_;
    std::vector<std::string> token_forms_;  // the token as given and as sent, for log redaction
    std::string websocket_url_;
    TradingMode mode_;
    bool enable_virtual_ticks_ = true;
    std::shared_ptr<core::Clock> clock_;
    WebSocketConnector connector_;

    std::vector<std::unique_ptr<MarketStreamShard>> shards_;
    std::atomic<bool> running_{false};
    // The running flag of the current shard (one per feed: shards follow
    // each other and never overlap).
    std::shared_ptr<std::atomic<bool>> shard_running_;

    tick_binner::TickBinner aggregator_;
    StreamTime stream_time_;
    bool symbol_limit_warned_ = false;
    bad_entry_lines::BadEntryLines skip_lines_;
    // Deques: a callback that registers another one leaves the references
    // being called valid.
    std::deque<BarCallback> bar_close_callbacks_;
    std::deque<ErrorCallback> error_callbacks_;
    std::deque<TickCallback> raw_tick_callbacks_;

    // Last prices and bid marks, each in the order symbols were first seen,
    // with one index over both (a tick costs one lookup). The queries copy
    // them into PriceMaps.
    struct PriceSlot {
        static constexpr std::size_t none = static_cast<std::size_t>(-1);
        std::size_t latest = none;  // position in latest_prices_
        std::size_t mark = none;    // position in mtm_marks_
    };
    // FNV-1a over the short symbols. Deliberately not noexcept: libstdc++
    // then keeps each key's hash in its node.
    struct SymbolHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            std::uint64_t h = 14695981039346656037ull;
            for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            return static_cast<std::size_t>(h);
        }
    };
    mutable std::mutex prices_mutex_;  // guards the four members below
    std::unordered_map<std::string, PriceSlot, SymbolHash, std::equal_to<>> price_slots_;
    std::vector<std::pair<std::string, double>> latest_prices_;
    std::vector<std::pair<std::string, double>> mtm_marks_;
    // The price slot of each binner handle (null: none yet), so that a tick
    // finds its slot without a lookup by name. Nodes of price_slots_ never
    // move.
    std::vector<PriceSlot*> slot_of_id_;
    // The slot of the symbol of handle `id`, made when missing; under
    // prices_mutex_.
    PriceSlot& price_slot(tick_binner::TickBinner::SymbolId id, const std::string& symbol);
};

}  // namespace norvik::data::bar_stream_feed
