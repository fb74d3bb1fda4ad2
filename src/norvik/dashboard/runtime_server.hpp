#pragma once
// The dashboard's HTTP server (internal to norvik.dashboard.runtime): a small
// HTTP/1.1 server on an owned thread that answers every request through one
// routing function. Beast stays inside runtime_server.cpp.
//
// Limits: 64 connections at once (more are closed on accept), request head
// 16 KiB, request body 64 KiB, 30 s of real time per request read (a peer
// that sends nothing is dropped). Only the method and the path reach the
// router: the query string is cut off before routing and logging.
//
// Bound to a loopback address, the server answers only requests whose Host
// header names a loopback host (127.x.x.x, localhost, [::1]), so that a page
// of another site cannot read the dashboard through a name that resolves to
// 127.0.0.1 (DNS rebinding); others get 400.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvik::dashboard::runtime::detail {

struct HttpAnswer {
    int status = 200;
    std::string content_type{};
    std::string body{};
    // Extra header lines (name, value).
    std::vector<std::pair<std::string, std::string>> headers{};
};

// method ("GET", ...), path (no query) -> answer. Runs on the server thread;
// must not throw (a throw answers 500).
using Router = std::function<HttpAnswer(std::string_view method, std::string_view path)>;
// One line per answered request: "GET /api/state 200".
using AccessLog = std::function<void(const std::string& line)>;

// Whether `host` (a name or an address literal, IPv6 with or without
// brackets) is loopback: localhost, 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

class HttpServer {
public:
    // Resolves `host` and binds `port` (0: one chosen by the system), then
    // serves on a thread of its own. OSError "Cannot serve the dashboard on
    // <host>:<port>: <reason>" (an IPv6 host in brackets) when the host does
    // not resolve or the port cannot be bound; the reason is the system's
    // own ("Address already in use"), without the library's source location.
    HttpServer(const std::string& host, int port, Router router, AccessLog access_log);
    // Stops and joins.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const noexcept;
    // The address actually bound, as text ("127.0.0.1", "::1").
    const std::string& address() const noexcept;
    // Closes the listener and every connection and joins the thread.
    // Idempotent. Not from the server thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvik::dashboard::runtime::detail
