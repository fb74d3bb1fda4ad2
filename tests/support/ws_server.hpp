#pragma once
// WsTestServer: a scriptable WebSocket server on 127.0.0.1 for tests, plain
// (ws://) or TLS (wss://) with a certificate for "localhost" made in memory.
// It runs on a thread of its own; every member is safe from any thread.
//
// By default a connection is upgraded, its request target is recorded, and
// the server keeps reading: it answers pings (Beast does so while a read is
// pending), records the client's text messages and its close frame, and
// sends nothing until a test tells it to. The handshake behaviour for later
// connections can be changed (refuse the upgrade, stall, ignore pings), and
// the latest connection can be scripted (send frames, close, drop).
//
// Waits are bounded by `kWaitLimit` of real time so a failing test ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::testing {

class WsTestServer {
public:
    enum class Mode { plain, tls };
    static constexpr std::chrono::seconds kWaitLimit{5};

    explicit WsTestServer(Mode mode = Mode::plain);
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    Mode mode() const noexcept;
    std::uint16_t port() const noexcept;
    // "ws://127.0.0.1:<port><target>" or "wss://localhost:<port><target>".
    std::string url(std::string_view target = "/") const;
    // TLS: the server's self-signed certificate (subject and SAN
    // "localhost") in PEM, for the client to trust. Empty when plain.
    const std::string& certificate_pem() const noexcept;

    // How connections accepted from now on are handled.
    void refuse_upgrade(int http_status);  // answer the upgrade request with this status
    void stall_handshake();                // accept TCP, then never answer (nor TLS)
    void ignore_pings();                   // never read after the upgrade: no pongs, no messages seen

    // Upgrade requests handled so far (upgraded or refused).
    std::size_t connection_count() const;
    // Waits until at least `n` upgrade requests were handled.
    bool wait_for_connections(std::size_t n) const;
    // The request target (path and query) of the latest upgrade request.
    std::string last_target() const;

    // Scripts for the latest upgraded connection; each returns once the
    // server's loop has done it (std::runtime_error when there is none).
    void send_text(std::string text);
    void send_binary(std::string data);
    // Starts the close handshake with this code.
    void close(int code = 1000, std::string reason = {});
    // Sends the first bytes of a 100-byte text frame, then drops TCP.
    void drop_mid_message();
    // Drops TCP without a close frame.
    void drop();

    // The next text message a client sent (none when none came in time).
    std::optional<std::string> wait_for_message();
    // The close code of the client's close frame on the latest connection
    // (none when none came in time).
    std::optional<int> wait_for_client_close() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvik::testing
