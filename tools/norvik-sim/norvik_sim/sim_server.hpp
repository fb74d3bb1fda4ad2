#pragma once
// SimServer: the simulator's loopback server. One port on 127.0.0.1 serves
// the backend's REST routes (Backend) and its two WebSocket endpoints
// (with SimServerOptions::tls, only TLS: https and wss):
//   /ws/market              the market stream: frames pushed on connect or
//                           on command; who may connect follows
//                           StreamOptions::auth (stream_auth.hpp). Protocol
//                           pings are answered, and an application
//                           {"type": "ping"} gets {"type": "pong",
//                           "timestamp": <echo>}. The server's own
//                           application pings go out every
//                           StreamOptions::app_ping, and their pongs are
//                           checked (pong_tracker.hpp).
//   /ws/account_updates/me  the account-update stream: the query "token"
//                           must be the token and "account_id" the
//                           account's (403 otherwise); every cash change of
//                           the ledger is pushed as an ACCOUNT_UPDATE frame.
//                           Nothing is sent on connect.
// Every HTTP request is recorded (method, target, path, ordered query,
// headers, body) before it is answered; faults scripted with add_fault()
// change the answer of matching requests, scripts set with script() change
// how later WebSocket connections are handled.
//
// Runs one thread of its own from construction to stop() (or destruction).
// Limits: 64 connections at once (more are reset, each one logged through
// refusal_log), request head 16 KiB, body 1 MiB, header
// read time-out 10 s, idle keep-alive 60 s, WebSocket messages 1 MiB.
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvik_sim/backend.hpp"
#include "norvik_sim/fault_rules.hpp"
#include "norvik_sim/faults.hpp"
#include "norvik_sim/http_exchange.hpp"
#include "norvik_sim/market.hpp"
#include "norvik_sim/stream_auth.hpp"
#include "norvik_sim/stream_frames.hpp"
#include "norvik_sim/terminal.hpp"

namespace norvik::sim {

// What /ws/market sends besides the market's steps, and who may connect.
struct StreamOptions {
    // Application pings {"type":"ping","timestamp":<epoch ms>} on each
    // market connection, market open or not (zero: none).
    core::Duration app_ping = std::chrono::seconds(20);
    // A ping not echoed within this is missed.
    core::Duration pong_timeout = std::chrono::seconds(10);
    // Close a connection with 1008 once it has missed 2 pings.
    bool strict_pong = false;
    // A "kline" frame for each completed one-minute candle, sent before
    // the step's "market_ticks".
    bool klines = true;
    StreamAuth auth = StreamAuth::optional;
    // The optional key pair accepted as api_key + secret_key (both or none).
    std::string api_key{};
    std::string secret_key{};
    // Pulses need the real clock (they carry no time of their own; the
    // clients stamp them on receipt), so another style on a compressed or
    // manual clock is a ValueError.
    StreamStyle style = StreamStyle::ticks;
    core::Duration pulse_interval = std::chrono::seconds(15);
    // The pulse client's stated limits (stream_subscriptions.hpp): 5 open
    // connections per client address (the 6th upgrade is refused with 429)
    // and 20 subscriptions per connection, so 100 symbols per address.
    bool enforce_limits = false;
};

// Application pings and their pongs, all market connections so far.
struct PongCounts {
    std::int64_t pings = 0;
    std::int64_t answered = 0;
    std::int64_t missed = 0;
    // Connections closed with 1008 for missed pongs (strict_pong).
    std::int64_t closed = 0;
};

// A certificate chain and its private key, PEM files.
struct TlsFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};

struct SimServerOptions {
    BackendOptions backend{};
    // "127.0.0.1" or "::1" (anything else is a ValueError); port 0: one
    // chosen by the system.
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::size_t max_connections = 64;
    // Bound of each WebSocket connection's send queue; beyond it the
    // connection is closed with 1008 "slow consumer". (The market's load
    // mode never gets there: it waits while a market connection holds 4
    // frames.)
    std::size_t max_queued_frames = 1024;
    std::size_t max_queued_bytes = 4 * 1024 * 1024;
    // Called (on the server's thread) with one line per answered request:
    // method, path, the query with its values redacted except those of
    // status, bot_id, limit, start, end, since and interval, and the status.
    std::function<void(const std::string&)> access_log{};
    // Called (on the server's thread) with one line for each connection
    // turned away because max_connections are open: the client itself sees
    // only its connection reset.
    std::function<void(const std::string&)> refusal_log{};
    // Keep every request for requests() (tests); a long run turns it off.
    bool record_requests = true;
    // With a market: /market/status follows its calendar, its prints are
    // the fill prices, and each of its steps is sent to every /ws/market
    // connection. Real and compressed clocks step on their own every tick
    // interval (real time); a manual clock steps through step_market().
    std::optional<MarketOptions> market{};
    // With a market: the PSX Terminal API under this path prefix.
    std::string terminal_prefix = "/psx";
    // With a market: a second port (0: one chosen by the system) that
    // serves the Terminal API alone (under the same prefix; anything else
    // is 404). None: the one port serves everything.
    std::optional<std::uint16_t> terminal_port{};
    TerminalOptions terminal{};
    // The control API's token (header X-Sim-Admin); empty: no control API.
    std::string admin_token{};
    // Called (on the server's thread) by POST /_sim/shutdown.
    std::function<void()> on_shutdown{};
    // Seed of the fault rules' prob= draws.
    std::uint64_t fault_seed = 1;
    StreamOptions stream{};
    // TLS on every port (TLS 1.2 or later; no client certificates): the
    // files are read at construction, an unreadable file is an OSError and
    // one that holds no certificate, no (unencrypted) key or a key of
    // another certificate a ValueError, each naming the file. The TLS
    // handshake has the header read time-out. None: plain text.
    std::optional<TlsFiles> tls{};
};

class SimServer {
public:
    // Bound on the waits of the test-facing members below (real time).
    static constexpr std::chrono::seconds kWaitLimit{5};

    // Listens on 127.0.0.1 at a port chosen by the system.
    explicit SimServer(SimServerOptions options = {});
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    std::uint16_t port() const noexcept;
    // "http://127.0.0.1:<port>" ("http://[::1]:<port>" on ::1; https with TLS)
    std::string url() const;
    // "ws://127.0.0.1:<port>" (wss with TLS)
    std::string ws_url() const;
    // The Terminal API's base URL: url() + prefix, on the terminal port
    // when there is one.
    std::string terminal_url() const;
    // WebSocket connections closed because their send queue overflowed.
    std::size_t slow_consumers() const;
    PongCounts pong_counts() const;
    // What GET /_sim/state answers (clock, market, connections with their
    // pongs, orders, faults, counters).
    core::json::Json state();

    Backend& backend() noexcept;
    // The market (null without one).
    Market* market() noexcept;
    // The PSX Terminal API (null without a market).
    Terminal* terminal() noexcept;
    // Runs `n` market steps on the server's loop, sending each frame;
    // returns the frames sent.
    int step_market(int n = 1);
    // Ends the market's own stepping (a stopping program: no print after
    // its summary is taken).
    void halt_market();

    // --- HTTP ---
    std::vector<RecordedRequest> requests() const;
    void clear_requests();
    void add_fault(RouteFault fault);
    void clear_faults();

    // --- fault rules (fault_rules.hpp); checked after the route faults ---
    // Adds a rule (a ValueError when it is malformed); returns its id.
    std::int64_t add_rule(FaultRule rule);
    std::int64_t add_rule(std::string_view text);
    // The rules with their hit counters.
    FaultBook& rules() noexcept;

    // --- WebSocket ---
    void script(Socket socket, SocketScript script);
    // Upgrade requests handled so far on that socket (accepted or refused).
    std::size_t connection_count(Socket socket) const;
    // Waits until at least `n` upgrade requests were handled.
    bool wait_for_connections(Socket socket, std::size_t n) const;
    // Connections of that socket still open.
    std::size_t open_connections(Socket socket) const;
    // The request target of the latest upgrade request (it holds the
    // credentials of the query: for assertions only, never print it).
    std::string last_target(Socket socket) const;
    // Sends a frame to every open connection of that socket (none when
    // silenced); returns once queued on the server's loop.
    void send(Socket socket, std::string frame, bool binary = false);
    // Starts a clean close (this code) of every open connection.
    void close(Socket socket, int code = 1000);
    // Resets every open connection of that socket (no close frame).
    void drop(Socket socket);
    // The next text message a client sent on that socket (none when none
    // came within kWaitLimit).
    std::optional<std::string> wait_for_message(Socket socket);

    // Stops listening, ends every connection and joins the thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvik::sim
