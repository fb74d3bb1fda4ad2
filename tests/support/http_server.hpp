#pragma once
// A loopback HTTP server for tests (cpp-httplib underneath). It listens on
// 127.0.0.1 at a free port from construction until destruction, answers each
// request with the handler a test registered for its method and path, and
// records every request it received.
//
// With Scheme::Https it speaks TLS with a self-signed certificate made at
// construction for the IP address 127.0.0.1 (no host name); ca_pem() is that
// certificate, for a client that is to trust it.
//
// Handlers run on the server's worker threads; register them from the test
// thread at any time. A request that no handler matches gets 404 with the body
// "no handler". A handler that throws gets 500 with the exception's text.
//
// A Reply can stall (wait before answering) or send its body in chunks with
// pauses between them; both waits end early when the server stops, so a test
// whose client gave up never holds the server's shutdown for long.
//
// Shutdown: the destructor stops the server and joins its threads. A client
// that still holds an idle keep-alive connection makes the stop wait up to
// keep_alive_timeout (1 s): destroy clients before the server.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace norvik::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method{};
    // Decoded path without the query ("/a b" for "/a%20b").
    std::string path{};
    // The request target exactly as sent ("/a%20b?x=1%202").
    std::string target{};
    // The query as sent (after "?", still encoded); "" without one.
    std::string raw_query{};
    // Decoded query parameters in the order sent ("+" stays "+").
    Fields query{};
    Fields headers{};
    std::string body{};
    std::string remote_addr{};
    int remote_port = -1;

    // First header of that name (ASCII case ignored), or none.
    std::optional<std::string> header(std::string_view name) const;
    // First query parameter of that name, or none.
    std::optional<std::string> param(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    Fields headers{};
    // Wait this long before answering (at most HttpServer::kMaxStall).
    std::chrono::milliseconds stall{0};
    // When not empty, the body is sent with chunked transfer encoding, one
    // chunk per entry, waiting chunk_pause before each.
    std::vector<std::string> chunks{};
    std::chrono::milliseconds chunk_pause{0};

    static Reply json(const nlohmann::ordered_json& value, int status = 200);
    static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
    static Reply redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpServer {
public:
    static constexpr std::chrono::milliseconds kMaxStall{5000};

    enum class Scheme { Http, Https };

    // Starts listening; throws std::runtime_error when it cannot.
    explicit HttpServer(Scheme scheme = Scheme::Http);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://127.0.0.1:<port>" ("https://..." with Scheme::Https)
    std::string url() const;
    int port() const { return port_; }
    // The server's certificate in PEM form; "" for plain HTTP.
    const std::string& ca_pem() const { return ca_pem_; }

    // Answers requests whose method equals `method` ("GET", "POST", ...; "*"
    // for any) and whose decoded path matches the regular expression
    // `path_pattern` as a whole. The newest matching registration wins.
    void on(std::string method, std::string path_pattern, Handler handler);
    // Shorthand for a fixed answer.
    void on(std::string method, std::string path_pattern, Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

    // Stops listening, wakes stalled handlers and joins the threads. Called by
    // the destructor; calling it twice is harmless.
    void stop();

private:
    struct Route {
        std::string method{};
        std::string pattern;
        Handler handler;
    };

    Reply dispatch(const RecordedRequest& request);
    // Waits up to `duration`; false when the server is stopping.
    bool pause(std::chrono::milliseconds duration);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    Scheme scheme_;
    std::string ca_pem_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::vector<Route> routes_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace norvik::testing
