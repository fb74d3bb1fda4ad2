/*
 * Runs a cpp-httplib server on a background thread and sends requests of the registered HTTP
 * methods through one catch-all function. That function copies the request into a RecordedRequest,
 * stores it, asks dispatch() for a Reply and turns the Reply into the httplib response. Routes,
 * recorded requests and the stopping flag are shared between test and worker threads under one
 * mutex, which is not held while a handler runs. Delays wait on a condition variable tied to the
 * stopping flag, so stop() can cut them short before it joins the listening thread.
 */
#include "support/http_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <stdexcept>

#include "norvik/core/json.hpp"
#include "support/test_cert.hpp"

namespace norvik::testing {

namespace {

// The size check comes first because std::equal takes no end for b and would read past a shorter
// one. The casts matter too: std::tolower is undefined for a negative char, which a non-ASCII byte
// can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives -1 for a character that is no hex digit, which percent_decode takes as a sign to leave the
// text alone. For example 'b' gives 98 - 97 + 10 = 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoding only: a test must see a "+" exactly as the client sent it.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the '%', so a cut one such as "%4" at the end is
        // copied as it stands, as is "%zz". "%2B" becomes 2 * 16 + 11 = 43, a '+'. Decoded output
        // is not scanned again: "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its name or value. Only the
// first '=' separates: "a=1&&b&c=x=y" gives (a, 1), (b, ""), (c, "x=y"), the empty pair being
// dropped. Repeated names are all kept.
Fields parse_query(std::string_view raw) {
    Fields out;
    while (!raw.empty()) {
        std::size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) out.emplace_back(percent_decode(pair), "");
            else out.emplace_back(percent_decode(pair.substr(0, eq)), percent_decode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        raw.remove_prefix(amp + 1);
    }
    return out;
}

// cpp-httplib 0.11 listens with a backlog of 5: a burst of concurrent
// connects overflows it, and each dropped SYN costs the client a 1 s
// retransmission. listen() again on the bound socket only raises the backlog.
template <class Base>
class Loopback : public Base {
public:
    using Base::Base;
    // The socket is a member of a dependent base class, so the name is only found through this->.
    void raise_backlog() { ::listen(this->svr_sock_, 128); }
};

// httplib keeps headers in a multimap ordered by name, so their order here is not the order sent,
// unlike the query parameters, which are parsed from the raw target.
RecordedRequest record(const httplib::Request& req) {
    RecordedRequest out;
    out.method = req.method;
    out.path = req.path;
    out.target = req.target;
    std::size_t question = req.target.find('?');
    if (question != std::string::npos) {
        out.raw_query = req.target.substr(question + 1);
        out.query = parse_query(out.raw_query);
    }
    for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
    out.body = req.body;
    out.remote_addr = req.remote_addr;
    out.remote_port = req.remote_port;
    return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

Reply Reply::json(const nlohmann::ordered_json& value, int status) {
    Reply reply;
    reply.status = status;
    reply.body = norvik::core::json::dump_compact(value);
    return reply;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

Reply Reply::redirect(std::string location, int status) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/plain";
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

HttpServer::HttpServer(Scheme scheme) : scheme_(scheme) {
    // The server is stored below as a plain httplib::Server, which has no raise_backlog(). This
    // function keeps the way to the derived type; its raw pointer stays good after the move, since
    // only ownership changes hands.
    std::function<void()> raise_backlog;
    if (scheme == Scheme::Https) {
        // For the IP address only; the server context keeps its own references.
        const TestCertificate identity("IP:127.0.0.1", "norvik test");
        auto server = std::make_unique<Loopback<httplib::SSLServer>>(identity.x509(), identity.key());
        if (!server->is_valid()) throw std::runtime_error("HttpServer: cannot set up TLS");
        raise_backlog = [raw = server.get()] { raw->raise_backlog(); };
        server_ = std::move(server);
        ca_pem_ = identity.cert_pem();
    } else {
        auto server = std::make_unique<Loopback<httplib::Server>>();
        raise_backlog = [raw = server.get()] { raw->raise_backlog(); };
        server_ = std::move(server);
    }
    // Enough workers that a test's concurrent keep-alive connections never
    // queue behind each other.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_->set_keep_alive_timeout(1);
    server_->set_keep_alive_max_count(1000);
    // Without it, a header and a body written separately wait on the
    // client's delayed acknowledgement (about 40 ms per answer).
    server_->set_tcp_nodelay(true);

    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request = record(req);
        {
            // Recorded before the handler runs, so a request counts even when its handler throws,
            // stalls or does not exist.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        Reply reply;
        try {
            reply = dispatch(request);
        } catch (const std::exception& e) {
            reply = Reply::text(e.what(), 500);
        }
        // The result is ignored on purpose of flow: when the server stops during the stall, the
        // wait ends and the reply is still filled in.
        if (reply.stall.count() > 0) pause(std::min(reply.stall, kMaxStall));
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.chunks.empty()) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        // The provider runs after this function has returned and the local reply is gone, so it
        // shares ownership of the chunks. Once chunks are given, reply.body is not used.
        auto chunks = std::make_shared<std::vector<std::string>>(reply.chunks);
        auto chunk_pause = std::min(reply.chunk_pause, kMaxStall);
        res.set_chunked_content_provider(reply.content_type, [this, chunks, chunk_pause](size_t, httplib::DataSink& sink) {
            for (const auto& chunk : *chunks) {
                // Returning false makes httplib abandon the response, so a stopping server leaves
                // the chunked body without its proper end.
                if (chunk_pause.count() > 0 && !pause(chunk_pause)) return false;
                if (!sink.write(chunk.data(), chunk.size())) return false;
            }
            sink.done();
            return true;
        });
    };
    const std::string any = ".*";
    server_->Get(any, handle);
    server_->Post(any, handle);
    server_->Put(any, handle);
    server_->Patch(any, handle);
    server_->Delete(any, handle);
    server_->Options(any, handle);

    // Binding before the thread starts means the port is known, and a failure can be thrown, on
    // the constructing thread. The backlog can only be raised once this has created the socket.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("HttpServer: cannot bind a port on 127.0.0.1");
    raise_backlog();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // cpp-httplib 0.11 has no readiness wait: the socket already listens, so
    // this only waits for the accept loop to start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // A throwing constructor does not run the destructor, and destroying a thread that is
            // still joinable terminates the program, so the thread is joined here first.
            stop();
            throw std::runtime_error("HttpServer: the server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HttpServer::~HttpServer() { stop(); }

// The flag is set and the waiters woken before the join, because the listening thread ends only
// after the workers have finished their requests. Without that order a stalled reply would hold up
// the join for its full delay.
void HttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpServer::url() const {
    return (scheme_ == Scheme::Https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void HttpServer::on(std::string method, std::string path_pattern, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_.push_back(Route{std::move(method), std::move(path_pattern), std::move(handler)});
}

void HttpServer::on(std::string method, std::string path_pattern, Reply reply) {
    // Takes no lock itself: the other overload does, and the mutex is not recursive.
    on(std::move(method), std::move(path_pattern), [reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void HttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Searches from the back so that later registrations win. The handler is copied under the lock and
// called after its release, so it may itself call on() or requests() without deadlock. A malformed
// pattern throws when it is first tried here, not in on(), and the request is answered with 500.
Reply HttpServer::dispatch(const RecordedRequest& request) {
    Handler chosen;
    {
        std::lock_guard lock(mutex_);
        for (auto route = routes_.rbegin(); route != routes_.rend(); ++route) {
            if (route->method != "*" && route->method != request.method) continue;
            if (!std::regex_match(request.path, std::regex(route->pattern))) continue;
            chosen = route->handler;
            break;
        }
    }
    if (!chosen) return Reply::text("no handler", 404);
    return chosen(request);
}

bool HttpServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // wait_for gives the value of the predicate: true when stopping, false when the time ran out,
    // hence the negation. The predicate is tested before waiting, so a pause begun after stop()
    // returns at once.
    return !stopping_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

}  // namespace norvik::testing
