/*
 * Answers HTTP GET requests from two tables keyed by path: queued faults and stored JSON bodies.
 * The setters build a path and store an envelope there, while the fail methods append ready-made
 * replies to that path's queue. One catch-all route sends each GET to answer(), which looks in the
 * queue first, then in the bodies, and otherwise gives a 404. The mutex guards both tables and the
 * stall length, because tests change them while the server is handling requests.
 */
#include "support/terminal_fake.hpp"

namespace norvik::testing {

TerminalFake::TerminalFake(HttpServer::Scheme scheme) : server_(scheme) {
    // The handler captures this, so the object must stay at its address for as long as the server
    // runs.
    server_.on("GET", ".*", [this](const RecordedRequest& request) { return answer(request); });
}

void TerminalFake::set_data(const std::string& path, Json data) {
    Json envelope = Json::object();
    envelope["success"] = true;
    envelope["data"] = std::move(data);
    set_envelope(path, std::move(envelope));
}

void TerminalFake::set_envelope(const std::string& path, Json envelope) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier body for the path, so a test can change the answer between requests.
    bodies_[path] = std::move(envelope);
}

void TerminalFake::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Only the body goes; faults still queued for the path are served before the 404.
    bodies_.erase(path);
}

void TerminalFake::set_tick(const std::string& market, const std::string& symbol, Json data) {
    set_data("/ticks/" + market + "/" + symbol, std::move(data));
}

void TerminalFake::set_klines(const std::string& symbol, const std::string& interval, Json data) {
    set_data("/klines/" + symbol + "/" + interval, std::move(data));
}

void TerminalFake::set_fundamentals(const std::string& symbol, Json data) {
    set_data("/fundamentals/" + symbol, std::move(data));
}

void TerminalFake::set_company(const std::string& symbol, Json data) {
    set_data("/companies/" + symbol, std::move(data));
}

void TerminalFake::set_dividends(const std::string& symbol, Json data) {
    set_data("/dividends/" + symbol, std::move(data));
}

void TerminalFake::set_stats(const std::string& market, Json data) { set_data("/stats/" + market, std::move(data)); }

// The reply is built once, when the fault is queued, so a later set_stall() does not alter stalls
// already waiting. fault_reply() releases the mutex before fail_with() takes it.
void TerminalFake::fail(const std::string& path, Fault fault, int times) { fail_with(path, fault_reply(fault), times); }

void TerminalFake::fail_with(const std::string& path, Reply reply, int times) {
    std::lock_guard lock(mutex_);
    auto& queue = faults_[path];
    // With times at zero or below, nothing is queued.
    for (int i = 0; i < times; ++i) queue.push_back(reply);
}

void TerminalFake::set_stall(std::chrono::milliseconds stall) {
    std::lock_guard lock(mutex_);
    stall_ = stall;
}

std::vector<RecordedRequest> TerminalFake::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& request : server_.requests())
        if (request.path == path) out.push_back(std::move(request));
    return out;
}

std::vector<std::string> TerminalFake::paths() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.path);
    return out;
}

Reply TerminalFake::fault_reply(Fault fault) const {
    const Json failed = {{"success", false}, {"error", "failed"}};
    switch (fault) {
        case Fault::Unavailable: return Reply::json(failed, 503);
        case Fault::RateLimited: return Reply::json(failed, 429);
        case Fault::NotFound: return Reply::json(failed, 404);
        case Fault::BadGateway: return Reply::text("bad gateway", 502);
        case Fault::GatewayTimeout: return Reply::text("gateway timeout", 504);
        case Fault::ServerError: return Reply::json(failed, 500);
        case Fault::NotJson: return Reply::text("<html>oops</html>", 200, "text/html");
        case Fault::NotObject: return Reply::text("[1, 2]", 200, "application/json");
        // The status is 200, so only the envelope's flag tells the client of the failure.
        case Fault::SuccessFalse: return Reply::json(failed, 200);
        case Fault::Stall: {
            Reply reply = Reply::json({{"success", true}, {"data", Json::object()}});
            std::lock_guard lock(mutex_);
            // Only the length is stored in the reply; no waiting happens here under the mutex.
            reply.stall = stall_;
            return reply;
        }
    }
    // Reached only by a value outside the enumerators.
    return Reply::json(failed, 500);
}

Reply TerminalFake::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto queued = faults_.find(request.path);
    // An emptied queue stays in the map, hence the second check. After fail(path,
    // Fault::Unavailable, 2), two requests get 503 and the third gets the stored body.
    if (queued != faults_.end() && !queued->second.empty()) {
        Reply reply = std::move(queued->second.front());
        queued->second.pop_front();
        return reply;
    }
    auto body = bodies_.find(request.path);
    if (body != bodies_.end()) return Reply::json(body->second);
    return Reply::json({{"success", false}, {"error", "Not found"}}, 404);
}

}  // namespace norvik::testing
