#pragma once
// A loopback stand-in for the PSX Terminal REST API, for tests of its
// clients. It serves, at the exact (decoded, case-sensitive) paths a test
// fills, the API's envelope {"success": true, "data": <payload>}:
//   /symbols                        set_symbols
//   /ticks/{market}/{symbol}        set_tick
//   /klines/{symbol}/{interval}     set_klines
//   /fundamentals/{symbol}          set_fundamentals
//   /companies/{symbol}             set_company
//   /dividends/{symbol}             set_dividends
//   /stats/{market}                 set_stats ("/stats/REG", "/stats/BNB")
//   /stats/sectors                  set_sectors (not "/stats/SECTORS")
// Any other path answers 404 with {"success": false, "error": "Not found"}.
//
// Faults are queued per path and served before the normal answer, one per
// request: 503, 429, 404, other statuses, a body that is not JSON, JSON that
// is no object, an envelope with "success": false, or a stall past the
// client's time-out (stall(), 1.5 s by default; it ends early when the fake
// stops).
//
// Every request is recorded (path decoded, query parameters in order). The
// fake stops when destroyed: destroy the clients that hold connections to it
// first. Thread-safe.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace norvik::testing {

class TerminalFake {
public:
    using Json = nlohmann::ordered_json;

    enum class Fault {
        Unavailable,    // 503
        RateLimited,    // 429
        NotFound,       // 404
        BadGateway,     // 502
        GatewayTimeout, // 504
        ServerError,    // 500
        NotJson,        // 200 with "<html>oops</html>"
        NotObject,      // 200 with the JSON list [1, 2]
        SuccessFalse,   // 200 with {"success": false, "error": "failed"}
        Stall,          // no answer for stall() (past the client's time-out)
    };

    explicit TerminalFake(HttpServer::Scheme scheme = HttpServer::Scheme::Http);

    // "http://127.0.0.1:<port>", no final slash.
    std::string base_url() const { return server_.url(); }
    HttpServer& server() { return server_; }

    // Serves {"success": true, "data": data} at `path`.
    void set_data(const std::string& path, Json data);
    // Serves `envelope` as the whole JSON body at `path` (e.g. without "data").
    void set_envelope(const std::string& path, Json envelope);
    // Makes `path` unknown again (404).
    void remove(const std::string& path);

    void set_symbols(Json data) { set_data("/symbols", std::move(data)); }
    void set_tick(const std::string& market, const std::string& symbol, Json data);
    void set_klines(const std::string& symbol, const std::string& interval, Json data);
    void set_fundamentals(const std::string& symbol, Json data);
    void set_company(const std::string& symbol, Json data);
    void set_dividends(const std::string& symbol, Json data);
    void set_stats(const std::string& market, Json data);
    void set_sectors(Json data) { set_data("/stats/sectors", std::move(data)); }

    // The next `times` requests to `path` get `fault` (queued after earlier
    // faults of that path).
    void fail(const std::string& path, Fault fault, int times = 1);
    // The same with any reply.
    void fail_with(const std::string& path, Reply reply, int times = 1);
    // How long a Fault::Stall answer is held back.
    void set_stall(std::chrono::milliseconds stall);

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    std::size_t count(const std::string& path) const { return requests_to(path).size(); }
    // The decoded paths requested, in order.
    std::vector<std::string> paths() const;
    void clear_requests() { server_.clear_requests(); }

private:
    Reply answer(const RecordedRequest& request);
    Reply fault_reply(Fault fault) const;

    mutable std::mutex mutex_;
    std::map<std::string, Json> bodies_;
    std::map<std::string, std::deque<Reply>> faults_;
    std::chrono::milliseconds stall_{1500};
    // Last: stopped (and its handlers joined) before the state above goes.
    HttpServer server_;
};

}  // namespace norvik::testing
