// The simulator's transport: Beast HTTP and WebSocket on one loopback port,
// plain or TLS. This source: construction and stop, the answers to HTTP
// requests, the control API, the fault rules and the public members;
// sim_server_stream.cpp holds the WebSocket connections and the market
// stream, sim_server_transport.cpp reads and writes HTTP and WebSocket,
// sim_server_plain.cpp and sim_server_tls.cpp make the plain and the TLS
// stream (the TLS context, the handshake).
#include "norvik_sim/sim_server.hpp"

#include "norvik_sim/sim_server_impl.hpp"

namespace norvik::sim {

using namespace server_detail;

namespace server_detail {

bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*') {
        // Tries every length the star could cover, shortest first. The bound includes
        // `text.size()`, so a trailing star can swallow all the rest and the empty pattern left
        // over then meets an empty text.
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (glob_match(pattern.substr(1), text.substr(skip))) return true;
        }
        return false;
    }
    return !text.empty() && pattern.front() == text.front() && glob_match(pattern.substr(1), text.substr(1));
}

// Builds one log line from an allowlist: a query value is printed when its key is in `kShown`, and
// any other value is replaced while its key stays visible. With status=open and token=abc, a GET
// of /orders answered 200 gives `GET /orders?status=open&token=<redacted> 200`. A new parameter
// therefore stays hidden until it is added to the list.
std::string access_line(const RecordedRequest& record, int status) {
    static constexpr std::string_view kShown[] = {"status", "bot_id", "limit", "start", "end", "since", "interval"};
    std::string line = record.method + " " + record.path;
    char sep = '?';
    for (const auto& [key, value] : record.query) {
        line += sep;
        sep = '&';
        const bool shown = std::find(std::begin(kShown), std::end(kShown), key) != std::end(kShown);
        std::string safe;
        // Control characters become `?`, so a line break inside a value cannot split the log line
        // in two. Where `char` is signed, bytes from 0x80 up compare as negative and are replaced
        // as well.
        for (const char c : shown ? value : std::string("<redacted>")) safe += (c < 0x20 || c == 0x7f) ? '?' : c;
        std::string safe_key;
        for (const char c : key) safe_key += (c < 0x20 || c == 0x7f) ? '?' : c;
        line += safe_key + "=" + safe;
    }
    return line + " " + std::to_string(status);
}

// Ends a connection with a TCP reset instead of an orderly close. Linger with a zero time-out has
// to be set before the close, because it is what makes the close discard unsent data and send the
// reset. Errors are ignored, since the peer may already be gone.
void reset_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// The peer's address can be read only while the socket is still connected. When the lookup fails,
// the line names `a client` instead of throwing.
std::string cap_refusal_line(const tcp::socket& socket, std::size_t cap) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string from = ec ? std::string("a client") : peer.address().to_string() + ":" + std::to_string(peer.port());
    return "connection from " + from + " turned away: " + std::to_string(cap) +
           " connections are open, the cap (--max-connections)";
}

FaultTarget target_of(Socket socket) { return socket == Socket::market ? FaultTarget::ws_market : FaultTarget::ws_account; }

// Builds one deliberately odd frame per kind. `tick` stops right after `"last":`, so each case
// that uses it supplies the value and the closing braces: `price_zero` for OGDC gives
// `{"type":"market_ticks","ticks":{"OGDC":{"symbol":"OGDC","last":0}}}`. The symbol is inserted
// without JSON escaping, and an unknown kind gives `?`, which is not JSON either.
std::string garbage_frame(const std::string& kind, const std::string& symbol) {
    const std::string tick = R"({"symbol":")" + symbol + R"(","last":)";
    if (kind == "not_json") return "this is not JSON {";
    if (kind == "array") return R"([{"type":"market_ticks"}])";
    if (kind == "ticks_list") return R"({"type":"market_ticks","ticks":[{"symbol":")" + symbol + R"(","last":100.0}]})";
    if (kind == "price_zero") return R"({"type":"market_ticks","ticks":{")" + symbol + R"(":)" + tick + "0}}}";
    if (kind == "price_negative") return R"({"type":"market_ticks","ticks":{")" + symbol + R"(":)" + tick + "-5.0}}}";
    if (kind == "price_text") return R"({"type":"market_ticks","ticks":{")" + symbol + R"(":)" + tick + R"("abc"}}})";
    if (kind == "volume_fraction") {
        return R"({"type":"market_ticks","ticks":{")" + symbol + R"(":)" + tick + R"(100.0,"volume":"12.5"}}})";
    }
    if (kind == "bid_empty") return R"({"type":"market_ticks","ticks":{")" + symbol + R"(":)" + tick + R"(100.0,"bid":""}}})";
    if (kind == "kline_no_close") return R"({"type":"kline","symbol":")" + symbol + R"(","kline":{"symbol":")" + symbol + R"(","volume":10}})";
    if (kind == "unknown_type") return R"({"type":"surprise","value":1})";
    if (kind == "upper_type") return R"({"type":"MARKET_TICKS","ticks":{}})";
    if (kind == "ping_no_timestamp") return R"({"type":"ping"})";
    if (kind == "new_cash_text") return R"({"event":"ACCOUNT_UPDATE","account_id":"SIM-PAPER-1","new_cash":"abc"})";
    return "?";
}

// Shifts each `"timestamp_ms":` number by editing the text, so all other bytes of the frame stay
// exactly as they were. With a shift of -250, `{"timestamp_ms":1000}` becomes
// `{"timestamp_ms":750}`. The key must be followed directly by digits to be changed.
std::string skewed(const std::string& frame, std::int64_t shift_ms) {
    static constexpr std::string_view kKey = "\"timestamp_ms\":";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = frame.find(kKey); at != std::string::npos; at = frame.find(kKey, from)) {
        std::size_t end = at + kKey.size();
        while (end < frame.size() && frame[end] >= '0' && frame[end] <= '9') ++end;
        // Copies everything since the previous number up to and including the key, which leaves
        // just the digits to be replaced.
        out.append(frame, from, at + kKey.size() - from);
        try {
            out += std::to_string(std::stoll(frame.substr(at + kKey.size(), end - at - kKey.size())) + shift_ms);
        } catch (const std::exception&) {
            // `stoll` throws when no digit follows the key (a quoted or negative value, say) or
            // when the number is too large. The original digits, possibly none, are then copied
            // back unchanged.
            out.append(frame, at + kKey.size(), end - at - kKey.size());
        }
        // The search resumes after the old number in the source frame, so a shifted value is not
        // read again.
        from = end;
    }
    out.append(frame, from, std::string::npos);
    return out;
}

// Each step runs only if the one before it succeeded, so `ec` holds the first failure. `option` is
// the command-line switch named in the hint when the port is taken. On failure the acceptor is
// closed before the throw.
std::uint16_t listen_on(tcp::acceptor& acceptor, const asio::ip::address& address, std::uint16_t port, const char* option) {
    boost::system::error_code ec;
    acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Asks the socket instead of returning `port`: with port 0 the system picks a free one, and
    // this is where the real number is learnt.
    if (!ec) return acceptor.local_endpoint().port();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    const std::string where = "port " + std::to_string(port) + " on " + address.to_string();
    if (ec == asio::error::address_in_use) throw OSError(where + " is in use (try " + option + " 0)");
    // The error's text alone: what() would add the library's source location.
    throw OSError("cannot listen on " + where + ": " + ec.message());
}

}  // namespace server_detail

// Checks the options, binds the ports and queues the coroutines. None of them runs until the
// thread on the last line starts `ctx.run()`, so the members can be filled here without locks. A
// bad option or a taken port throws before that thread exists.
SimServer::Impl::Impl(SimServerOptions opts) : options(std::move(opts)), backend(options.backend) {
    // Compares the text literally, so `localhost` is refused too; no name is resolved.
    if (options.host != "127.0.0.1" && options.host != "::1") {
        throw ValueError("the simulator listens on 127.0.0.1 or ::1 only, not " + options.host);
    }
    if (options.tls) tls = tls_context(options.tls->cert, options.tls->key);
    const auto address = asio::ip::make_address(options.host);
    port = server_detail::listen_on(acceptor, address, options.port, "--port");
    // A terminal port without a market is not opened, since the terminal is built on the market.
    // `terminal_port` then stays unset and `terminal_url()` falls back to the main port.
    if (options.terminal_port && options.market) {
        terminal_port = server_detail::listen_on(terminal_acceptor, address, *options.terminal_port, "--terminal-port");
    }
    // The backend's main credentials come first, then one entry for each configured account.
    stream_credentials.push_back({backend.options().token, options.stream.api_key, options.stream.secret_key});
    for (const AccountOptions& account : backend.options().accounts) {
        stream_credentials.push_back({account.token, account.api_key, account.secret_key});
    }
    // The listener may be called outside the loop's thread, while the connections belong to that
    // thread. It posts the broadcast and captures copies of both strings, because the references
    // need not outlive the call.
    backend.set_account_listener([this](const std::string& account_id, const std::string& frame) {
        asio::post(ctx, [this, account_id, frame] { broadcast_account(account_id, std::make_shared<const std::string>(frame)); });
    });
    if (options.stream.style != StreamStyle::ticks && options.market && options.market->clock != ClockMode::real) {
        throw ValueError("the " + to_string(options.stream.style) +
                         " stream style needs the real clock: pulses carry no time, so clients stamp them when they "
                         "arrive and a " + to_string(options.market->clock) + " clock would put them out of step with the ticks");
    }
    // Zero passes this check; only a negative interval is refused.
    if (options.stream.app_ping < core::Duration::zero()) throw ValueError("the app ping interval must not be negative");
    if (options.stream.style != StreamStyle::ticks && options.stream.pulse_interval <= core::Duration::zero()) {
        throw ValueError("the pulse interval must be positive");
    }
    (void)PongTracker(options.stream.pong_timeout);  // checks the time-out
    // The market has to be built before the terminal, which is constructed with a reference to it.
    if (options.market) {
        market = std::make_unique<Market>(*options.market);
        market_symbols = market->symbols();
        terminal = std::make_unique<Terminal>(*market, options.terminal);
        backend.set_status_source([this] { return market->status(); });
        // A manual clock gets no loop: its market moves when `step_market` or a `burst` rule calls
        // for a step. The other clocks run the load loop if load options are given, otherwise the
        // normal market loop.
        if (market->clock_mode() != ClockMode::manual) {
            asio::co_spawn(ctx, market->options().load ? load_loop(*market->options().load) : market_loop(),
                           asio::detached);
        }
        if (options.stream.style != StreamStyle::ticks) asio::co_spawn(ctx, pulse_loop(), asio::detached);
    }
    asio::co_spawn(ctx, accept_loop(acceptor), asio::detached);
    if (terminal_acceptor.is_open()) asio::co_spawn(ctx, accept_loop(terminal_acceptor), asio::detached);
    asio::co_spawn(ctx, fault_loop(), asio::detached);
    // A single thread runs the context, so handlers never overlap. State used only by handlers
    // needs no lock; what callers' threads also read or change is guarded by `mutex`.
    thread = std::thread([this] { ctx.run(); });
}

// The flag makes repeated calls harmless: a second one returns at once, without waiting for the
// first to finish joining. Call it from outside the loop's thread, because a thread cannot join
// itself.
void SimServer::Impl::stop() {
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        stopped = true;
    }
    // Detaches the backend first, so that account updates stop posting new broadcasts to a context
    // that is about to end.
    backend.set_account_listener(nullptr);
    // The sockets are closed on the loop's thread, which owns them. `stopping` is set before the
    // closes so that coroutines that wake up can see why, and `ctx.stop()` comes last because it
    // makes `run()` return and lets the join below finish.
    asio::post(ctx, [this] {
        stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        terminal_acceptor.close(ignored);
        for (const auto& stream : http_sockets) stream->socket().close(ignored);
        for (const auto& connection : connections) connection->lowest().socket().close(ignored);
        ctx.stop();
    });
    if (thread.joinable()) thread.join();
}

// Runs `work` on the loop's thread and blocks the caller until it is done; an exception thrown by
// `work` reappears here. Calling it from the loop's own thread would block the very thread that
// must run the work, until the time-out. After `stop()` nothing runs the work either, so the call
// ends in the same `runtime_error`.
void SimServer::Impl::run(std::function<void()> work) {
    // Shared with the posted handler, so the promise still exists if the handler runs after the
    // caller has given up waiting.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(ctx, [work = std::move(work), done] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (finished.wait_for(kWaitLimit) != std::future_status::ready) {
        throw std::runtime_error("the simulator did not finish a command in time");
    }
    finished.get();
}

// Index 0 is the market socket and 1 the account socket, as in the other per-socket arrays. The
// lock is released before the notify, so a woken `wait_for_connections` can take it straight away.
void SimServer::Impl::counted(Socket socket, std::string target) {
    {
        std::lock_guard lock(mutex);
        ++upgrades[socket == Socket::market ? 0 : 1];
        last_targets[socket == Socket::market ? 0 : 1] = std::move(target);
    }
    changed.notify_all();
}

// The first fault that fits the method and the path wins, in the order they were added. The lock
// is needed because `add_fault` and `clear_faults` run on callers' threads.
std::optional<RouteFault> SimServer::Impl::take_fault(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->method != "*" && it->method != request.method) continue;
        if (!glob_match(it->path, request.path)) continue;
        // Copied before the count is touched, because the erase below destroys the list's own
        // entry.
        RouteFault fault = *it;
        // A positive count is a number of uses: with 2, the fault answers two matching requests
        // and is then removed. A count of 0 or less is never decremented, so that fault stays
        // until the list is cleared.
        if (it->count > 0 && --it->count == 0) faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

// Checks the rule book every 50 ms, so a timed or frame-counted rule can take effect up to about
// that much late. Each pass fires the due events, then hangs connections, then opens or closes the
// listening port.
asio::awaitable<void> SimServer::Impl::fault_loop() {
    asio::steady_timer timer(ctx);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(50));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || stopping) co_return;
        // With no rules left the port may still be closed from a refusal rule that has since been
        // removed, so it is reopened here before the pass is skipped.
        if (fault_book.empty()) {
            if (!acceptor.is_open()) reopen_acceptor();
            continue;
        }
        const double now = sim_now();
        for (const FaultRule& rule : fault_book.due_events(now, frames_sent[0], frames_sent[1])) fire(rule);
        for (const auto& connection : connections) {
            // `cancel()` hits every pending operation of the stream, a write included. A
            // connection in the middle of a write is left alone until a later pass.
            if (!connection->open || connection->writing) continue;
            if (connection->hung) {
                // A cancel reaches only the operations pending at that moment: a
                // read whose bytes had just arrived (a ping, say) went on and
                // was issued again. Cancel it again until the read returns.
                if (connection->reading) connection->lowest().cancel();
                continue;
            }
            if (!fault_book.hanging(target_of(connection->socket), connection->index, now)) continue;
            // Stops reading, so protocol pings go unanswered (see serve_websocket).
            (void)fault_book.match_frame(target_of(connection->socket), connection->index, now);  // counts the hit
            // Once hung, the connection also loses its waiting frames and its byte count, which
            // must be reset together. The cancel then wakes the pending read.
            connection->hung = true;
            connection->queue.clear();
            connection->queued_bytes = 0;
            connection->lowest().cancel();
        }
        // Refusal works by closing the listening socket, so the system itself rejects new
        // connections while those already accepted carry on. The close also makes `accept_loop`
        // return.
        const bool refuse = fault_book.refusing_connections(now);
        if (refuse && acceptor.is_open()) {
            acceptor.close(ec);
        } else if (!refuse && !acceptor.is_open()) {
            reopen_acceptor();
        }
    }
}

// Binds to `port`, the number found at start-up, and not to `options.port`: with a configured 0
// the system would pick a different port and clients would not find the server again.
void SimServer::Impl::reopen_acceptor() {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.host);
    acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // If the open failed, the acceptor has no valid descriptor and this bind fails as well, so the
    // `ec` tested below covers that case too.
    acceptor.bind(tcp::endpoint(address, port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close(ec);
        return;  // tried again at the next check
    }
    // The earlier accept loop ended when the acceptor was closed, so a reopened one needs a new
    // loop.
    asio::co_spawn(ctx, accept_loop(acceptor), asio::detached);
}

// Carries out one due event on the loop's thread. Any target other than `ws_market` is treated as
// the account socket, a rule without `conn` applies to every open connection of that socket, and
// an unknown action does nothing.
void SimServer::Impl::fire(const FaultRule& rule) {
    const Socket socket = rule.target == FaultTarget::ws_market ? Socket::market : Socket::account;
    const std::string& action = rule.action;
    if (action == "burst") {
        // A burst ignores the connections and runs `n` market steps back to back, 10 by default.
        // Without a market it does nothing.
        const int n = static_cast<int>(rule.number("n", 10));
        for (int i = 0; i < n && market; ++i) market_step();
        return;
    }
    // Works on a copy, since closing or pushing may change `connections` during the loop. The
    // copied pointers also keep each connection alive until the loop ends.
    const auto targets = connections;
    for (const auto& connection : targets) {
        if (connection->socket != socket || !connection->open) continue;
        if (rule.conn && *rule.conn != connection->index) continue;
        if (action == "drop") {
            // Marked closed before the reset, so later passes and sends that check `open` skip it.
            connection->open = false;
            reset_socket(connection->lowest().socket());
        } else if (action == "close") {
            close_connection(connection, static_cast<std::uint16_t>(rule.number("code", 1000)));
        } else if (action == "drop_mid_message") {
            // Sends the start of a frame that is never completed, then resets the socket. The
            // write is asynchronous and therefore runs in its own coroutine, which holds the
            // connection by value. If another write is under way the fragment is left out, as two
            // writes must not overlap, and the reset follows directly.
            connection->open = false;
            asio::co_spawn(
                ctx,
                [connection]() -> asio::awaitable<void> {
                    static const std::string part = R"({"type":"market_ticks","ticks":{"OGDC":{"symbol":"OG)";
                    if (!connection->writing) (void)co_await connection->ws->write_partial(part);
                    reset_socket(connection->lowest().socket());
                },
                asio::detached);
        } else if (action == "garbage") {
            // The frame names the market's first symbol, so a client is likely to be following it.
            // OGDC stands in when there is no market or it has no symbols.
            const std::vector<std::string> names = market ? market->symbols() : std::vector<std::string>{"OGDC"};
            push(connection, Outgoing{std::make_shared<const std::string>(
                                 garbage_frame(rule.text("kind", "not_json"), names.empty() ? "OGDC" : names.front()))});
        } else if (action == "error_message") {
            Json frame{{"type", "error"}, {"message", rule.text("message", "injected error")}};
            push(connection, Outgoing{std::make_shared<const std::string>(core::json::dump_compact(frame))});
        }
    }
}

// Reads the connections without a lock, so it has to run on the loop's thread;
// `SimServer::state()` gets there through `run`.
Json SimServer::Impl::state() {
    Json out = Json::object();
    if (market) {
        out["clock"] = Json{{"mode", to_string(market->clock_mode())}, {"speed", market->speed()},
                            {"sim_now", market->now().isoformat()}};
        out["market"] = market->status();
    }
    Json list = Json::array();
    for (const auto& c : connections) {
        list.push_back(Json{{"socket", c->socket == Socket::market ? "market" : "account"},
                            {"conn", c->index},
                            {"auth", c->auth},
                            {"query_keys", c->query_keys},
                            {"open", c->open},
                            {"frames_out", c->frames_out},
                            {"frames_in", c->frames_in},
                            {"pongs_ok", c->pongs.answered()},
                            {"pongs_missing", c->pongs.missed()},
                            {"subscriptions", c->subscriptions},
                            {"unknown_in", c->unknown_in},
                            {"last_pong", c->last_pong}});
    }
    out["connections"] = std::move(list);
    out["orders"] = backend.orders();
    out["executions"] = backend.executions();
    out["accounts"] = backend.accounts();
    out["faults"] = fault_book.list();
    {
        // These counters can also be read from callers' threads, for example by `slow_consumers()`
        // and `pong_counts()`, so this part takes the mutex.
        std::lock_guard lock(mutex);
        Json counts = Json::object();
        for (const auto& [key, n] : route_counts) counts[key] = n;
        out["http"] = std::move(counts);
        out["slow_consumers"] = slow_consumers;
        out["pongs"] = Json{{"pings", pongs.pings}, {"answered", pongs.answered}, {"missed", pongs.missed},
                            {"closed", pongs.closed}};
    }
    return out;
}

// Runs on the loop's thread and counts the steps for which `market_step` returned true, so the
// result can be lower than `n`. Without a market it returns 0, where the public method throws.
int SimServer::Impl::step_market(int n) {
    if (!market) return 0;
    int sent = 0;
    for (int i = 0; i < n; ++i) sent += market_step() ? 1 : 0;
    return sent;
}

// Returns how many open market connections the frame is addressed to, counted before the
// broadcast. It does not confirm delivery.
int SimServer::Impl::send_market(const std::string& frame, std::optional<int> conn) {
    int count = 0;
    for (const auto& c : connections) count += c->socket == Socket::market && c->open && (!conn || c->index == *conn) ? 1 : 0;
    broadcast(Socket::market, std::make_shared<const std::string>(frame), conn);
    return count;
}

// Passes the request on to the callback and closes nothing itself.
void SimServer::Impl::shutdown() {
    if (options.on_shutdown) options.on_shutdown();
}

// Translates a matching rule from the fault book into a `RouteFault`, so that `respond` handles
// rules and directly added faults in the same way.
std::optional<RouteFault> SimServer::Impl::rule_fault(const RecordedRequest& record) {
    if (fault_book.empty()) return std::nullopt;
    const std::optional<FaultRule> rule = fault_book.match_http(record.path, sim_now());
    if (!rule) return std::nullopt;
    // Injected errors copy the shape of the side they hit: terminal paths get `success` and
    // `error`, the others get `detail`.
    const bool terminal_path = record.path.starts_with(options.terminal_prefix + "/");
    using Action = RouteFault::Action;
    RouteFault fault;
    const std::string& a = rule->action;
    if (a == "status") {
        const int code = static_cast<int>(rule->number("code", 500));
        fault.action = Action::status;
        fault.status = code;
        fault.body = terminal_path ? R"({"success":false,"error":"injected failure"})" : R"({"detail":"injected failure"})";
        if (rule->params.contains("retry_after")) {
            // The header takes whole seconds, so the value is rounded to the nearest: 1.6 is sent
            // as `2`.
            fault.retry_after = std::to_string(static_cast<long long>(std::llround(rule->number("retry_after", 1))));
        }
    } else if (a == "delay") {
        // Sets the delay and leaves the action at its default, so a delay rule does not choose a
        // replacement body here.
        fault.delay = core::duration_from_seconds(rule->number("sec", 1.0));
    } else if (a == "malformed") {
        fault.action = Action::not_json;
    } else if (a == "empty") {
        fault.action = Action::empty;
    } else if (a == "shape") {
        // The `string` kind sends a bare JSON string with status 200. Any other kind becomes
        // `array`, where `respond` wraps the real answer and does not use the status and body set
        // below.
        fault.action = rule->text("kind", "array") == "string" ? Action::status : Action::array;
        fault.status = 200;
        fault.body = R"("not an object")";
    } else if (a == "success_false" || a == "no_data") {
        fault.action = Action::status;
        fault.status = 200;
        fault.body = a == "no_data" ? R"({"success":true})" : R"({"success":false,"error":"injected failure"})";
    } else if (a == "reset") {
        fault.action = Action::reset;
    } else if (a == "redirect") {
        fault.action = Action::redirect;
        // Without a `to` parameter the client is sent to `/redirected` on this same server.
        fault.body = rule->text("to", url_of() + "/redirected");
    }
    return fault;
}

namespace {
// An IPv6 address needs brackets in a URL, or its colons would run into the port: `::1` with 8080
// gives `[::1]:8080`.
std::string authority(const std::string& host, std::uint16_t port) {
    return (host == "::1" ? "[::1]" : host) + ":" + std::to_string(port);
}
}  // namespace

std::string SimServer::Impl::url_of() const { return scheme() + "://" + authority(options.host, port); }

// The operands are evaluated left to right, so `ec` is already set by the lookup when `!ec` is
// tested. A `terminal_port` of 0 means there is no separate port, and the result is false.
bool SimServer::Impl::on_terminal_port(beast::tcp_stream& stream) const {
    boost::system::error_code ec;
    return terminal_port != 0 && stream.socket().local_endpoint(ec).port() == terminal_port && !ec;
}

// Routes by port first and path second: the control API, then the terminal's prefix, then the
// backend. The control API is reachable on the main port alone, and the terminal port answers 404
// to everything outside the prefix.
Reply SimServer::Impl::answer(const RecordedRequest& record, beast::tcp_stream& stream) {
    const bool terminal_only = on_terminal_port(stream);
    if (!terminal_only && (record.path == "/_sim" || record.path.starts_with("/_sim/"))) {
        // Without an admin token the control API is switched off and answers as if the path did
        // not exist.
        if (options.admin_token.empty()) return Reply{.status = 404, .body = R"({"detail":"not found"})"};
        return handle_control(*this, options.admin_token, record);
    }
    const std::string& prefix = options.terminal_prefix;
    // The prefix must end at a segment border. With `/terminal`, the paths `/terminal` and
    // `/terminal/quote` match and `/terminals` does not. The terminal receives the rest, here an
    // empty path or `/quote`.
    if (terminal && !prefix.empty() && record.path.starts_with(prefix) &&
        (record.path.size() == prefix.size() || record.path[prefix.size()] == '/')) {
        boost::system::error_code ec;
        const auto peer = stream.socket().remote_endpoint(ec);
        return terminal->handle(record, std::string_view(record.path).substr(prefix.size()),
                                ec ? std::string() : peer.address().to_string());
    }
    if (terminal_only) return Reply{.status = 404, .body = R"({"success":false,"error":"not found"})"};
    return backend.handle(record);
}

// Serves one acceptor until it is closed; the main and the terminal port each have their own loop,
// and both count against the same connection limit.
asio::awaitable<void> SimServer::Impl::accept_loop(tcp::acceptor& from) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await from.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A closed acceptor ends the loop. Other errors, such as a client that left before it
            // was accepted, concern one connection, so the loop goes on.
            if (!from.is_open()) co_return;
            continue;
        }
        // Every connection, upgraded or not, is served from http_sockets.
        if (http_sockets.size() >= options.max_connections) {
            // Logged before the reset, because the line needs the peer's address and a closed
            // socket no longer has one.
            if (options.refusal_log) options.refusal_log(cap_refusal_line(socket, options.max_connections));
            reset_socket(socket);
            continue;
        }
        // Here the client does get connected and is then reset at once, unlike a refusal rule,
        // which closes the listening port.
        if (fault_book.closing_accepted(sim_now())) {
            reset_socket(socket);
            continue;
        }
        auto shared = std::make_shared<beast::tcp_stream>(std::move(socket));
        // Listed before the coroutine starts, so the limit counts the connection from the outset
        // and `stop()` can close it.
        http_sockets.push_back(shared);
        // The completion handler runs when serving ends, normally or by an exception, and takes
        // the connection off the list, which frees its place under the limit. The exception is
        // dropped, so one failed connection does not end the loop.
        asio::co_spawn(ctx, serve_connection(shared),
                       [this, shared](std::exception_ptr) { http_sockets.remove(shared); });
    }
}

asio::awaitable<void> SimServer::Impl::serve_connection(std::shared_ptr<beast::tcp_stream> transport) {
    if (!tls) {
        AnyStream stream = plain_stream(transport);
        co_await serve(std::move(transport), std::move(stream));
        co_return;
    }
    // Sets the deadline before the handshake, so a client that connects and then stays silent does
    // not hold a place forever.
    transport->expires_after(kHeaderTimeout);
    std::optional<AnyStream> stream = co_await tls_stream(transport, *tls);
    // A client that speaks no TLS (plain HTTP, say) or gives up: the connection ends.
    if (!stream) co_return;
    co_await serve(std::move(transport), std::move(*stream));
}

// Headers are appended one by one, so their order and any repeated names are kept as received.
RecordedRequest SimServer::Impl::record_of(const http::request<http::string_body>& request) {
    RecordedRequest record;
    record.method = std::string(request.method_string());
    split_target(request.target(), record);
    for (const auto& field : request) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    record.body = request.body();
    return record;
}

// Applies faults in a fixed order: a directly added fault first, then a rule from the book, then
// the real answer. `nullopt` means that the request gets no reply at all.
asio::awaitable<std::optional<Reply>> SimServer::Impl::respond(const RecordedRequest& record, beast::tcp_stream& transport) {
    if (options.record_requests) {
        std::lock_guard lock(mutex);
        requests.push_back(record);
    }

    Reply reply;
    std::optional<RouteFault> fault = take_fault(record);
    const bool control_route = record.path == "/_sim" || record.path.starts_with("/_sim/");
    // Control paths are exempt from the book's rules, so a rule that matches every path cannot
    // block the requests that manage the simulator. Directly added faults still apply to them.
    if (!fault && !control_route) fault = rule_fault(record);
    // The delay comes before the action, so a fault can combine the two, such as a wait followed
    // by a reset. Only this connection's coroutine is suspended; the loop serves the others
    // meanwhile.
    if (fault && fault->delay.count() > 0) {
        asio::steady_timer timer(ctx, fault->delay);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    using Action = RouteFault::Action;
    const Action action = fault ? fault->action : Action::none;
    // Leaves before the counting and logging below, so a reset request appears in neither.
    if (action == Action::reset) co_return std::nullopt;
    switch (action) {
        case Action::status:
            reply = Reply{.status = fault->status, .body = fault->body};
            if (!fault->retry_after.empty()) reply.headers.emplace_back("Retry-After", fault->retry_after);
            break;
        case Action::not_json:
            reply = Reply{.status = 200, .body = "<html>not json</html>", .content_type = "text/html"};
            break;
        case Action::empty: reply = Reply{.status = 200, .body = ""}; break;
        case Action::redirect: reply = Reply{.status = 302, .body = "", .headers = {{"Location", fault->body}}}; break;
        // The request is really carried out, side effects included, and its body is then wrapped:
        // `{"a":1}` becomes `[{"a":1}]`. A body that does not parse is replaced by a default
        // `Json` value inside the array.
        case Action::array: {
            reply = answer(record, transport);
            std::optional<Json> inner = core::json::try_parse(reply.body);
            reply.body = core::json::dump_compact(Json::array({inner ? *inner : Json()}));
            break;
        }
        default: reply = answer(record, transport); break;
    }
    // Control calls are kept out of the route counts, though they are still written to the access
    // log. A key looks like `GET /orders 200`, so each status is counted separately.
    if (!control_route) {
        std::lock_guard lock(mutex);
        ++route_counts[record.method + " " + record.path + " " + std::to_string(reply.status)];
    }
    if (options.access_log) options.access_log(access_line(record, reply.status));
    co_return reply;
}

// Takes the HTTP version and the keep-alive choice from the request. `prepare_payload` has to come
// after the body is set, because it derives the length header from it.
http::response<http::string_body> SimServer::Impl::response_of(Reply reply, const http::request<http::string_body>& request) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
    if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
    // `set` replaces a field of the same name, so a reply's own header overrides the content type
    // above and the last of several equal names wins.
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

// --- SimServer -------------------------------------------------------------------

SimServer::SimServer(SimServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined in this source because destroying the `unique_ptr` needs the complete `Impl` type.
SimServer::~SimServer() = default;

// The port actually bound, which differs from the configured one when that was 0.
std::uint16_t SimServer::port() const noexcept { return impl_->port; }

std::string SimServer::url() const { return impl_->url_of(); }

std::string SimServer::ws_url() const {
    return (impl_->tls ? "wss://" : "ws://") + authority(impl_->options.host, impl_->port);
}

std::string SimServer::terminal_url() const {
    const std::uint16_t port = impl_->terminal_port != 0 ? impl_->terminal_port : impl_->port;
    return impl_->scheme() + "://" + authority(impl_->options.host, port) + impl_->options.terminal_prefix;
}

std::size_t SimServer::slow_consumers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->slow_consumers;
}

PongCounts SimServer::pong_counts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pongs;
}

Json SimServer::state() {
    Json out;
    impl_->run([&] { out = impl_->state(); });
    return out;
}

Backend& SimServer::backend() noexcept { return impl_->backend; }

// Null when the simulator was configured without a market. The server keeps ownership, so the
// pointer must not outlive it; the same holds for `terminal()`.
Market* SimServer::market() noexcept { return impl_->market.get(); }

Terminal* SimServer::terminal() noexcept { return impl_->terminal.get(); }

// The missing market is reported before anything is posted. All `n` steps run as one piece of work
// on the loop's thread, so they share a single wait limit and no other handler runs between them.
int SimServer::step_market(int n) {
    if (!impl_->market) throw std::logic_error("the simulator has no market");
    int sent = 0;
    impl_->run([&] {
        for (int i = 0; i < n; ++i) sent += impl_->market_step() ? 1 : 0;
    });
    return sent;
}

// Returns once the loop's thread has set the flag, so no handler can be halfway through at that
// moment.
void SimServer::halt_market() {
    impl_->run([&] { impl_->market_halted = true; });
}

// Returns a copy taken under the lock, so later requests do not change it. It stays empty unless
// `record_requests` is set.
std::vector<RecordedRequest> SimServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void SimServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

void SimServer::add_fault(RouteFault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(std::move(fault));
}

// Rules are timed in seconds of the simulator's clock, so 1500 ms becomes 1.5. Without a market
// there is no such clock and the rule is added at 0.
std::int64_t SimServer::add_rule(FaultRule rule) {
    const double now = impl_->market ? static_cast<double>(impl_->market->now().unix_millis()) / 1000.0 : 0.0;
    return impl_->fault_book.add(std::move(rule), now);
}

std::int64_t SimServer::add_rule(std::string_view text) { return add_rule(parse_fault(text)); }

FaultBook& SimServer::rules() noexcept { return impl_->fault_book; }

// Clears the faults added with `add_fault`. The rules in the fault book are separate and remain.
void SimServer::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

void SimServer::script(Socket socket, SocketScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[socket == Socket::market ? 0 : 1] = std::move(script);
}

// Counts upgrades since the start, closed connections included; `open_connections` gives the
// current number.
std::size_t SimServer::connection_count(Socket socket) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrades[socket == Socket::market ? 0 : 1];
}

// `n` is a running total, not a number of new connections: to wait for the first reconnect of a
// single client, pass 2. Returns false if the total is not reached within `kWaitLimit`.
bool SimServer::wait_for_connections(Socket socket, std::size_t n) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, kWaitLimit,
                                   [&] { return impl_->upgrades[socket == Socket::market ? 0 : 1] >= n; });
}

// Counts the entries in the list without looking at `open`, so a dropped connection is included
// until it has been removed from the list.
std::size_t SimServer::open_connections(Socket socket) const {
    std::size_t count = 0;
    impl_->run([&] {
        for (const auto& connection : impl_->connections) count += connection->socket == socket ? 1 : 0;
    });
    return count;
}

std::string SimServer::last_target(Socket socket) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_targets[socket == Socket::market ? 0 : 1];
}

// Returns once the frame has been handed to each connection's queue, which can be before it is
// written to the network.
void SimServer::send(Socket socket, std::string frame, bool binary) {
    impl_->run([&] {
        for (const auto& connection : impl_->connections) {
            if (connection->socket == socket) impl_->enqueue(connection, SocketScript::Frame{frame, binary});
        }
    });
}

void SimServer::close(Socket socket, int code) {
    impl_->run([&] {
        for (const auto& connection : impl_->connections) {
            if (connection->socket == socket) impl_->close_connection(connection, static_cast<std::uint16_t>(code));
        }
    });
}

// Resets the sockets without a WebSocket close frame, so clients see a broken connection; `close`
// performs the orderly variant with a code.
void SimServer::drop(Socket socket) {
    impl_->run([&] {
        for (const auto& connection : impl_->connections) {
            if (connection->socket != socket) continue;
            connection->open = false;
            reset_socket(connection->lowest().socket());
        }
    });
}

// Waits for a client message and takes the oldest one off the queue, so each message is returned
// once. After `kWaitLimit` with nothing received the result is `nullopt`.
std::optional<std::string> SimServer::wait_for_message(Socket socket) {
    std::unique_lock lock(impl_->mutex);
    auto& queue = impl_->messages[socket == Socket::market ? 0 : 1];
    if (!impl_->changed.wait_for(lock, kWaitLimit, [&] { return !queue.empty(); })) return std::nullopt;
    std::string message = std::move(queue.front());
    queue.pop_front();
    return message;
}

void SimServer::stop() { impl_->stop(); }

}  // namespace norvik::sim
