// The simulator server's WebSocket side: the upgraded connections, their
// bounded send queues, application pings, and the market stream (paced
// steps, the load mode, klines and pulses). A connection's stream is a
// SimWebSocket: this source builds no Beast stream operation.
#include "norvik_sim/sim_server_impl.hpp"

namespace norvik::sim {

using namespace server_detail;

// Wraps scripted or generated text in a shared string and hands it to the other overload, so such
// frames also meet the fault rules and queue bounds.
bool SimServer::Impl::enqueue(const std::shared_ptr<WsConnection>& connection, SocketScript::Frame frame) {
    return enqueue(connection, Outgoing{std::make_shared<const std::string>(std::move(frame.data)), frame.binary});
}

// Runs on the loop. The result is read after push(), which may itself close the connection: true
// means the frame was taken and the connection is still open, so callers can count what they sent.
bool SimServer::Impl::enqueue(const std::shared_ptr<WsConnection>& connection, Outgoing frame) {
    if (!connection->open || connection->silenced) return false;
    if (connection->hung) return false;
    // With no rules the lookup is skipped, which keeps the normal path cheap for every frame and
    // connection.
    if (!fault_book.empty()) {
        if (const auto rule = fault_book.match_frame(target_of(connection->socket), connection->index, sim_now())) {
            if (rule->action == "silence" || rule->action == "hang") return false;
            // The delay travels with the frame and is waited out in write_loop(), so later frames
            // queue up behind it. A rule without "delay" holds the frame for 1 second.
            if (rule->action == "slow") frame.delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(rule->number("delay", 1.0)));
            // The text is shared with the other connections of a broadcast, so the shifted version
            // is a new string for this one alone. The shift is in milliseconds: the default of -60
            // s becomes -60000.
            if (rule->action == "time_skew") {
                frame.data = std::make_shared<const std::string>(
                    skewed(*frame.data, static_cast<std::int64_t>(std::llround(rule->number("sec", -60.0) * 1000.0))));
            }
            // This pushes an additional copy, and the push below sends the usual one, so the
            // client gets the frame twice. Both copies share one text.
            if (rule->action == "duplicate") push(connection, frame);
        }
    }
    push(connection, std::move(frame));
    return connection->open;
}

// Adds a frame to the bounded queue and starts a writer if none is running. The frame being
// written has already left the queue, so it counts towards neither bound.
void SimServer::Impl::push(const std::shared_ptr<WsConnection>& connection, Outgoing frame) {
    if (!connection->open) return;
    // The count is tested before adding: with a limit of 1024, a queue holding 1024 frames
    // overflows on the next one. The byte bound includes the new frame, and a total exactly at the
    // limit still fits.
    if (connection->queue.size() >= options.max_queued_frames ||
        connection->queued_bytes + frame.data->size() > options.max_queued_bytes) {
        // Marked closed before anything else, so that later frames are turned away and
        // write_loop() stops after the write it is in. The waiting frames are dropped, not
        // flushed.
        connection->open = false;
        connection->queue.clear();
        {
            std::lock_guard lock(mutex);
            ++slow_consumers;
        }
        // push() is no coroutine, so the close handshake runs in one of its own, and the captured
        // pointer keeps the connection alive until it ends. A client that has stopped reading may
        // never answer the close, hence the 5 second limit and the reset after it.
        asio::co_spawn(
            ctx,
            [connection]() -> asio::awaitable<void> {
                connection->lowest().expires_after(std::chrono::seconds(5));
                (void)co_await connection->ws->close(kClosePolicy, "slow consumer");
                reset_socket(connection->lowest().socket());
            },
            asio::detached);
        return;
    }
    connection->queued_bytes += frame.data->size();
    connection->queue.push_back(std::move(frame));
    // At most one write_loop() runs per connection, which keeps frames in order and writes from
    // overlapping. The flag is set before the spawn so that another push cannot start a second
    // writer.
    if (connection->writing) return;
    connection->writing = true;
    asio::co_spawn(ctx, write_loop(connection), asio::detached);
}

// Drains the queue and then ends; the next push() starts a new loop. The pointer is taken by value
// because the coroutine must own the connection while it is suspended.
asio::awaitable<void> SimServer::Impl::write_loop(std::shared_ptr<WsConnection> connection) {
    while (connection->open && !connection->queue.empty()) {
        // Moved out before any wait, since push() may add to the queue or clear it while this
        // coroutine is suspended.
        Outgoing frame = std::move(connection->queue.front());
        connection->queue.pop_front();
        connection->queued_bytes -= frame.data->size();
        boost::system::error_code ec;
        if (frame.delay.count() > 0) {
            asio::steady_timer timer(ctx, frame.delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // The connection may have been closed during the delay, in which case the frame is
            // dropped.
            if (!connection->open) break;
        }
        ec = co_await connection->ws->write(*frame.data, frame.binary);
        if (ec) break;
        ++connection->frames_out;
        // Wakes load_loop() once this queue is under its depth of 4. Other connections may still
        // be backlogged, so the load loop checks them all again after waking.
        if (load_waiting && connection->queue.size() < kLoadQueueDepth) load_wake.cancel();
    }
    connection->writing = false;
    // The loop can also end because the connection closed, and a closed connection no longer holds
    // the load mode back. Without this wake load_loop() could wait on a queue that nobody drains.
    if (load_waiting) load_wake.cancel();
}

// Advances the market once, updates the backend from step_report, then sends the frames. Returns
// whether a tick frame was broadcast. The backend is updated even when there is no frame to send.
bool SimServer::Impl::market_step() {
    std::optional<std::string> frame = market->step(&step_report);
    const MarketPhase& phase = step_report.phase;
    // The backend hears of a price when it changed (a print, or a new day's model price).
    // A symbol's first price finds its slot by name; later ones go in one
    // call a step.
    fill_prices.resize(step_report.prices.size(), 0.0);
    price_slots.resize(step_report.prices.size());
    price_updates.clear();
    for (std::size_t i = 0; i < step_report.prices.size(); ++i) {
        // Entries added by the resize start at 0.0, so a symbol's first nonzero price counts as a
        // change.
        if (step_report.prices[i] == fill_prices[i]) continue;
        fill_prices[i] = step_report.prices[i];
        if (price_slots[i]) {
            price_updates.push_back({price_slots[i], fill_prices[i]});
        } else {
            price_slots[i] = backend.set_price(market_symbols[i], fill_prices[i]);
        }
    }
    // Prices go in first, then the trading state, then the queued orders are filled, so that
    // orders staged while the market was closed fill at this step's prices.
    if (!price_updates.empty()) backend.set_prices(price_updates);
    backend.set_market_open(phase.can_trade);
    // Only the change from closed to trading fills the queued orders, not each step of an open
    // session.
    if (phase.can_trade && !was_trading) backend.fill_queued_orders();
    was_trading = phase.can_trade;
    if (options.stream.klines) send_klines();
    // Dropped only here, after the backend has its prices, so fills follow the market in this
    // style too. Klines, when enabled, have already been sent.
    if (options.stream.style == StreamStyle::pulses) frame.reset();  // pulses stand in for the ticks
    if (!frame) return false;
    broadcast(Socket::market, std::make_shared<const std::string>(std::move(*frame)));
    return true;
}

// Queues one shared text on each matching connection; with `only`, on the connection of that
// number alone. frames_sent rises by one per broadcast, however many connections receive it.
void SimServer::Impl::broadcast(Socket socket, const std::shared_ptr<const std::string>& frame, std::optional<int> only) {
    ++frames_sent[socket == Socket::market ? 0 : 1];
    // A copy: a slow consumer's close may change the list.
    const auto targets = connections;
    for (const auto& connection : targets) {
        if (connection->socket == socket && (!only || connection->index == *only)) enqueue(connection, Outgoing{frame});
    }
}

void SimServer::Impl::broadcast_account(const std::string& account_id, const std::shared_ptr<const std::string>& frame) {
    ++frames_sent[1];
    const auto targets = connections;
    for (const auto& connection : targets) {
        if (connection->socket == Socket::account && connection->account == account_id) enqueue(connection, Outgoing{frame});
    }
}

void SimServer::Impl::send_klines() {
    for (const auto& bar : market->completed_minutes()) {
        broadcast(Socket::market, std::make_shared<const std::string>(kline_frame(bar)));
    }
}

// Deadlines are advanced by a fixed interval instead of being set from the current time, so the
// time spent sending does not make the pulses drift.
asio::awaitable<void> SimServer::Impl::pulse_loop() {
    asio::steady_timer timer(ctx);
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.stream.pulse_interval);
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t n = 0;; ++n) {
        next += interval;
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || stopping) co_return;
        for (const char* type : {"hb", "market_prices"}) {
            if (std::string_view(type) == "market_prices" && options.stream.style != StreamStyle::mixed) continue;
            if (auto frame = pulse_frame(*market, type, n)) {
                broadcast(Socket::market, std::make_shared<const std::string>(std::move(*frame)));
            }
        }
    }
}

// One timer serves two purposes: the next ping and the earliest pong deadline. With the defaults,
// a ping at 20 s is checked at 30 s and the next one goes out at 40 s; if that is missed too,
// strict_pong closes the connection at 50 s.
asio::awaitable<void> SimServer::Impl::app_ping_loop(std::shared_ptr<WsConnection> connection) {
    using steady = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<steady::duration>(options.stream.app_ping);
    asio::steady_timer timer(ctx);
    auto next_ping = steady::now() + interval;
    for (;;) {
        auto wake = next_ping;
        if (const auto deadline = connection->pongs.next_deadline()) wake = std::min(wake, *deadline);
        timer.expires_at(wake);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || stopping || !connection->open) co_return;
        const auto now = steady::now();
        if (const int missed = connection->pongs.expire(now); missed > 0) {
            {
                // The connection's own tracker is used on the loop only, but the totals are read
                // by other threads through pong_counts() and need the lock.
                std::lock_guard lock(mutex);
                pongs.missed += missed;
            }
            if (options.stream.strict_pong && connection->pongs.missed() >= 2) {
                {
                    std::lock_guard lock(mutex);
                    ++pongs.closed;
                }
                close_connection(connection, kClosePolicy, "pong missing");
                co_return;
            }
        }
        // The wake was for a pong deadline and no ping is due yet.
        if (now < next_ping) continue;
        next_ping += interval;
        const std::int64_t stamp = connection->pongs.next_timestamp(wall_millis());
        // Only a ping that was really queued is tracked and counted. A silenced or hung connection
        // therefore collects no missed pongs for pings it was never sent.
        if (enqueue(connection, SocketScript::Frame{PongTracker::ping_frame(stamp), false})) {
            connection->pongs.sent(stamp, now);
            std::lock_guard lock(mutex);
            ++pongs.pings;
        }
    }
}

std::int64_t SimServer::Impl::wall_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Clearing `open` first stops further frames and makes a repeated call do nothing, so the close is
// started once. The handshake then runs in its own coroutine, which keeps the connection alive.
void SimServer::Impl::close_connection(const std::shared_ptr<WsConnection>& connection, std::uint16_t code, std::string reason) {
    if (!connection->open) return;
    connection->open = false;
    asio::co_spawn(
        ctx,
        [connection, code, reason]() -> asio::awaitable<void> { (void)co_await connection->ws->close(code, reason); },
        asio::detached);
}

// Steps the market on fixed deadlines. If a step runs late, the following deadlines have already
// passed and their steps run at once until the schedule is caught up.
asio::awaitable<void> SimServer::Impl::market_loop() {
    asio::steady_timer timer(ctx);
    auto next = std::chrono::steady_clock::now();
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(market->options().tick_interval);
    for (;;) {
        next += interval;
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || market_halted) co_return;
        market_step();
    }
}

// Account-update and closed connections do not count. With no market connection this is false, so
// nothing but the rate slows the load mode.
bool SimServer::Impl::load_backlogged() const {
    return std::any_of(connections.begin(), connections.end(), [](const std::shared_ptr<WsConnection>& c) {
        return c->socket == Socket::market && c->open && c->queue.size() >= kLoadQueueDepth;
    });
}

asio::awaitable<void> SimServer::Impl::load_loop(double rate) {
    asio::steady_timer timer(ctx);
    auto start = std::chrono::steady_clock::now();
    std::int64_t sent = 0;  // ticks since start
    int unyielded = 0;      // steps since the loop last let other work run
    boost::system::error_code ec;
    const auto wait = [&](std::chrono::steady_clock::duration span) -> asio::awaitable<void> {
        timer.expires_after(span);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    while (!stopping && !market_halted) {
        // The timer never expires by itself; write_loop() cancels it when there is room.
        // Cancelling is thus the normal end of this wait, so `ec` is not tested, and `continue`
        // checks the stop flags and the backlog again.
        if (load_backlogged()) {
            load_waiting = true;
            load_wake.expires_at(std::chrono::steady_clock::time_point::max());
            co_await load_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            load_waiting = false;
            continue;
        }
        if (rate > 0) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Ticks due minus ticks sent. At a rate of 1000 after 0.5 s, 500 are due: with 400
            // sent it is 100 and a step runs at once; with 549 sent it is -49 and the wait is 50
            // ms. A step can carry many ticks, so overshooting is normal.
            const double behind = rate * elapsed - static_cast<double>(sent);
            if (behind < 1.0) {
                // Until the next tick is due (at least 0.1 ms).
                co_await wait(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(std::max((1.0 - behind) / rate, 1e-4))));
                if (ec) co_return;
                continue;
            }
        }
        const std::int64_t ticks = load_step();
        if (ticks == 0) {
            // Paused or out of session: the rate counts again from the next tick sent.
            co_await wait(std::chrono::milliseconds(1));
            if (ec) co_return;
            // Without the restart, idle time would count as arrears: at a rate of 1000, a 10 s
            // pause would be followed by a burst of 10,000 ticks.
            start = std::chrono::steady_clock::now();
            sent = 0;
            continue;
        }
        sent += ticks;
        // With no rate and no backlog nothing else here suspends while steps carry ticks, so the
        // loop's other work would starve. Posting puts this coroutine behind the handlers already
        // waiting.
        if (++unyielded >= kLoadBatch) {
            // Lets the accepts, reads and writes run.
            unyielded = 0;
            co_await asio::post(ctx, asio::use_awaitable);
        }
    }
}

// Counts the prints of the step instead of using market_step()'s result, so the rate also holds in
// the pulse style, where no tick frame is sent.
std::int64_t SimServer::Impl::load_step() {
    market_step();
    return static_cast<std::int64_t>(step_report.prints.size());
}

// The checks run in order and the first refusal stands: path, script, stream admission, address
// limit, account token, fault rules.
UpgradeDecision SimServer::Impl::decide_upgrade(const RecordedRequest& record, beast::tcp_stream& tcp_layer) {
    UpgradeDecision d{.admission = {.kind = record.param("token") ? "token" : "none"}};
    if (record.path == client::Endpoints::ws_market) d.kind = Socket::market;
    if (record.path == client::Endpoints::ws_account_updates) d.kind = Socket::account;
    if (!d.kind) {
        d.refuse = 404;
        return d;
    }
    const Socket kind = *d.kind;
    {
        std::lock_guard lock(mutex);
        d.script = scripts[kind == Socket::market ? 0 : 1];
    }
    d.refuse = d.script.refuse_status;
    if (kind == Socket::market) {
        d.admission = admit_market_stream(options.stream.auth, record, stream_credentials);
        if (d.refuse == 0) d.refuse = d.admission.status;
        if (d.refuse == 0 && options.stream.enforce_limits) {
            boost::system::error_code ignored;
            const std::string address = tcp_layer.socket().remote_endpoint(ignored).address().to_string();
            // Counts open connections only, so closing one frees its place at once. With 5 open
            // from an address, the 6th request gets 429.
            const auto open = std::count_if(connections.begin(), connections.end(), [&](const auto& c) {
                return c->socket == Socket::market && c->open && c->address == address;
            });
            if (static_cast<std::size_t>(open) >= kConnectionsPerAddress) d.refuse = 429;
        }
    }
    if (d.refuse == 0 && kind == Socket::account) {
        // The token's own account only.
        const std::optional<std::string> token = record.param("token");
        const std::optional<std::string> owner = token ? backend.account_of_token(*token) : std::nullopt;
        // Two optionals are compared, so a missing account_id differs from the owner and is
        // refused like a wrong one.
        if (!owner || record.param("account_id") != owner) d.refuse = 403;
    }
    // Refused requests use up a number too, except those for an unknown path. If the first is
    // refused and the second accepted, the accepted connection has index 2, and fault rules must
    // name it so.
    d.number = ++connection_numbers[kind == Socket::market ? 0 : 1];
    if (d.refuse == 0) {
        // Asked only while the request is still acceptable, so a rule is not matched against one
        // that is refused anyway.
        if (const auto rule = fault_book.match_upgrade(target_of(kind), d.number, sim_now())) {
            d.refuse = static_cast<int>(rule->number("status", 403));
        }
    }
    return d;
}

// Carries an upgraded connection through its whole life: decision, handshake, registration,
// reading, removal. The coroutine returns only once the client is gone or the connection has been
// closed.
asio::awaitable<void> SimServer::Impl::serve_websocket(std::shared_ptr<beast::tcp_stream> transport, std::unique_ptr<SimWebSocket> stream,
                                                       http::request<http::string_body> request, RecordedRequest record) {
    beast::tcp_stream& tcp_layer = *transport;
    UpgradeDecision decision = decide_upgrade(record, tcp_layer);
    boost::system::error_code ec;
    if (options.access_log) options.access_log(access_line(record, decision.refuse != 0 ? decision.refuse : 101));
    if (decision.refuse != 0) {
        http::response<http::string_body> response{static_cast<http::status>(decision.refuse), request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = R"({"detail":"upgrade refused"})";
        // The connection ends after the refusal. prepare_payload() must follow the body, because
        // it derives the content length from it.
        response.keep_alive(false);
        response.prepare_payload();
        ec = co_await stream->refuse(response);
        tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (decision.kind) counted(*decision.kind, record.target);
        co_return;
    }

    const Socket kind = *decision.kind;
    auto connection =
        std::make_shared<WsConnection>(std::move(transport), std::move(stream), kind, decision.script.silence, decision.number);
    connection->auth = decision.admission.kind;
    if (kind == Socket::account) connection->account = record.param("account_id").value_or("");
    {
        // With the error code, a client that has already disconnected yields a default address
        // instead of an exception.
        boost::system::error_code ignored;
        connection->address = connection->lowest().socket().remote_endpoint(ignored).address().to_string();
    }
    connection->pongs = PongTracker(options.stream.pong_timeout);
    // Only the names of the query keys are kept here, since the values can be credentials.
    for (const auto& [key, value] : record.query) connection->query_keys.push_back(key);
    // The connection joins the list only after the handshake succeeds, so no broadcast can queue a
    // frame before the WebSocket is open. A failed handshake leaves nothing to remove.
    ec = co_await connection->ws->accept(request, kBodyLimit);
    if (ec) co_return;
    connections.push_back(connection);
    counted(kind, record.target);
    // The script is this request's own copy, so moving its frames out leaves the socket's script
    // intact for later connections.
    for (auto& frame : decision.script.on_connect) enqueue(connection, std::move(frame));
    if (kind == Socket::market && options.stream.app_ping > core::Duration::zero()) {
        asio::co_spawn(ctx, app_ping_loop(connection), asio::detached);
    }
    co_await read_messages(connection);
    // Tells the writer and the ping loop to end. They hold their own pointers, so the connection
    // outlives its removal from the list until they have finished.
    connection->open = false;
    std::erase(connections, connection);
    changed.notify_all();
}

asio::awaitable<void> SimServer::Impl::read_messages(std::shared_ptr<WsConnection> connection) {
    asio::steady_timer pause(ctx);
    for (;;) {
        boost::system::error_code ec;
        // A hang: nothing is read (so protocol pings go unanswered) until it ends.
        while (connection->hung && connection->open) {
            if (!fault_book.hanging(target_of(connection->socket), connection->index, sim_now())) {
                connection->hung = false;
                break;
            }
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!connection->open) co_return;
        std::string text;
        // Marks a read that a starting hang has to cancel; while it is false there is none
        // pending.
        connection->reading = true;
        ec = co_await connection->ws->read(text);
        connection->reading = false;
        // The hang itself cancelled this read, so the connection goes back to waiting. Any other
        // error means the stream has ended.
        if (ec == asio::error::operation_aborted && connection->hung) continue;
        if (ec) co_return;
        ++connection->frames_in;
        if (connection->socket == Socket::market) answer_market_message(connection, text);
        {
            std::lock_guard lock(mutex);
            auto& queue = messages[connection->socket == Socket::market ? 0 : 1];
            // Bounded at 10,000 messages per socket kind, shared by its connections; the oldest is
            // dropped when a new one arrives.
            if (queue.size() >= kMessageLimit) queue.pop_front();  // a long run keeps only the latest
            queue.push_back(std::move(text));
        }
        changed.notify_all();
    }
}

// Text that is not a JSON object gets a null type and is counted as unknown; the connection stays
// open.
void SimServer::Impl::answer_market_message(const std::shared_ptr<WsConnection>& connection, const std::string& text) {
    const std::optional<Json> message = core::json::try_parse(text);
    if (message && message->is_object() && message->value("type", Json()) == "ping") {
        Json pong = Json::object();
        pong["type"] = "pong";
        // Echoed as it came, whatever its JSON type; a ping without a timestamp gets null back.
        pong["timestamp"] = message->value("timestamp", Json());
        enqueue(connection, SocketScript::Frame{core::json::dump_compact(pong), false});
    }
    const Json type = message && message->is_object() ? message->value("type", Json()) : Json();
    if (type == "pong") {
        connection->last_pong = text;
        // Only a pong the tracker accepts counts as answered, though last_pong keeps the text of
        // any pong.
        if (connection->pongs.received(*message, std::chrono::steady_clock::now())) {
            std::lock_guard lock(mutex);
            ++pongs.answered;
        }
    } else if (type == "subscribe") {
        // Without a market a null list is passed, as there are no symbols to check against. The
        // connection's own set carries its subscriptions from one message to the next.
        for (std::string& answer : subscribe_answers(*message, connection->subscriptions, options.stream.enforce_limits,
                                                     market ? &market_symbols : nullptr)) {
            enqueue(connection, SocketScript::Frame{std::move(answer), false});
        }
    } else if (type != "ping") {
        ++connection->unknown_in;
    }
}

}  // namespace norvik::sim
