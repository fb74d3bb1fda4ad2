#pragma once
// Internals of norvik.data.pulse_client shared by its translation units: the
// client's state (owned through a shared pointer, so that the coroutines
// running on the loop keep it alive), the value conversions of the stream
// and the frame handler's entry points. Not installed; not for other modules.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <spdlog/logger.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/data/pulse_client.hpp"

namespace norvik::data::pulse_client {

namespace detail {

// ---- Conversions (Python's float(), int() and str() on JSON values) -------
//
// to_real: numbers (true/false as 1/0) and text spelling a decimal number
// (ASCII blanks around it; "inf", "infinity", "nan" in any case, with a
// sign). to_integer: whole numbers, reals truncated toward zero, text
// spelling a whole number. Both: TypeError for null, lists and objects;
// ValueError for other text; ValueError/OverflowError for a non-finite real
// or one beyond 64 bits under to_integer. `field` names the value in the
// message. to_text: text as is, null "None", booleans "True"/"False",
// numbers in their shortest form, containers as one-line JSON.
double to_real(const Json& value, std::string_view field);
std::int64_t to_integer(const Json& value, std::string_view field);
std::string to_text(const Json& value);

// Text to a real / whole number by the rules above; none when it does not
// spell one.
std::optional<double> parse_real_text(std::string_view text);
std::optional<std::int64_t> parse_integer_text(std::string_view text, bool& overflow);

// A value is "given" unless absent, null, false, a numeric zero, empty text,
// an empty list or an empty object.
bool is_given(const Json* value);

// ASCII upper case.
std::string upper(std::string_view text);

// At most the first `n` characters (code points) of `text`.
std::string first_characters(std::string_view text, std::size_t n);

// Local wall-clock time (no zone) of `unix_seconds`, rounded to the
// microsecond, ties to even.
core::DateTime local_from_unix_seconds(double unix_seconds);

// The local wall-clock time of the clock's now. The host's offset is looked
// up once per whole second (zone transitions fall on whole seconds, so the
// result is exact); one instance per thread of use.
class LocalNow {
public:
    core::DateTime operator()(const core::Clock& clock);

private:
    std::int64_t second_ = INT64_MIN;
    std::int64_t offset_us_ = 0;
};

// The simdjson parser and whatever else the frame handler keeps between
// frames; defined in the handler's translation unit.
struct FrameParser;
struct FrameParserDeleter {
    void operator()(FrameParser* parser) const noexcept;
};
std::unique_ptr<FrameParser, FrameParserDeleter> make_frame_parser();

}  // namespace detail

// The client's state. Fields under a mutex say so; "loop" fields are touched
// only on the loop's thread.
struct ClientState : std::enable_shared_from_this<ClientState> {
    using TickCallbackPtr = std::shared_ptr<const PSXPulseClient::TickCallback>;
    using ConnectionCallbackPtr = std::shared_ptr<const PSXPulseClient::ConnectionCallback>;

    explicit ClientState(PulseClientOptions options);
    ~ClientState();

    // Immutable after construction.
    std::string ws_url;
    std::optional<std::string> token;
    std::optional<std::string> api_key;
    std::optional<std::string> secret_key;
    std::string market_type;
    bool auto_reconnect = true;
    double heartbeat_interval = 30.0;
    std::shared_ptr<core::Clock> clock;
    GatewayFactory gateway_factory;
    std::shared_ptr<spdlog::logger> log;

    std::atomic<bool> is_connected{false};
    std::atomic<bool> is_running{false};
    std::atomic<double> reconnect_delay{1.0};
    std::atomic<double> max_reconnect_delay{60.0};
    std::atomic<bool> warned_plain_credentials{false};

    mutable std::mutex subscription_lock;
    std::set<std::string> subscribed_symbols;  // subscription_lock

    struct CacheEntry {
        std::uint64_t order = 0;  // when the symbol entered the cache
        TickData tick;
    };
    mutable std::mutex cache_lock;
    std::unordered_map<std::string, CacheEntry> tick_cache;  // cache_lock
    std::uint64_t next_order = 0;                            // cache_lock

    mutable std::mutex callbacks_lock;
    std::vector<TickCallbackPtr> tick_callbacks;              // callbacks_lock
    std::vector<ConnectionCallbackPtr> connection_callbacks;  // callbacks_lock

    mutable std::mutex keys_lock;
    std::vector<Json> subscription_keys;  // keys_lock

    // The loop that ran start(), for request_stop() and the destructor.
    mutable std::mutex loop_lock;
    std::optional<boost::asio::any_io_executor> executor;  // loop_lock
    std::shared_ptr<ReceiveTask> receive_task;             // loop_lock

    // Loop state.
    std::unique_ptr<core::WebSocket> ws;
    bool starting = false;
    std::unique_ptr<boost::asio::cancellation_signal> start_cancel;
    bool run_active = false;
    std::unique_ptr<boost::asio::cancellation_signal> run_cancel;
    std::shared_ptr<core::Event> run_done;
    core::Event stopped;  // set while not running

    std::unique_ptr<detail::FrameParser, detail::FrameParserDeleter> parser;
    detail::LocalNow local_now;

    std::once_flag gateway_once;
    std::unique_ptr<data_service::DataService> gateway;  // set once under gateway_once

    // ---- Connection and run loop (pulse_client_run.cpp) --------------------
    std::string credentials_url() const;
    boost::asio::awaitable<bool> connect();
    boost::asio::awaitable<void> disconnect();
    boost::asio::awaitable<bool> start(std::vector<std::string> symbols);
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<void> receive_main_phase();
    static boost::asio::awaitable<void> run_loop(std::shared_ptr<ClientState> self);
    void notify_connection(bool connected);
    void set_receive_task(std::shared_ptr<ReceiveTask> task);
    std::shared_ptr<ReceiveTask> current_receive_task() const;
    static void finish_task(ReceiveTask& task, bool cancelled) { task.finish(cancelled); }

    // ---- Frames (pulse_client_messages.cpp) ---------------------------------
    // Handles one frame; returns the pong to send, if any. Never throws.
    std::optional<std::string> process_frame(std::string& frame);
    boost::asio::awaitable<void> handle_message(std::string frame);
    // Stores `tick` in the cache, then hands it to every tick callback.
    void store_and_deliver(const TickData& tick);
    void deliver(const TickData& tick);

    // ---- Cache queries (pulse_client.cpp) -----------------------------------
    std::optional<TickData> get_tick(const std::string& symbol);
    std::optional<TickData> rest_fallback(const std::string& symbol, const std::string& key);
};

}  // namespace norvik::data::pulse_client
