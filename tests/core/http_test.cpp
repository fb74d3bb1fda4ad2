/*
 * Runs the HTTP client against servers on the loopback interface and checks the header and URL
 * helpers without a network. A typical test registers a reply for a method and path, makes a call,
 * then looks at the response and at the request as the server recorded it. Connections that are
 * refused or hang come from a port with no listener and from a listener with a full queue. Several
 * error tests put a marker value into the URL and check that it does not turn up in the message,
 * since such messages may end up in logs.
 */
#include "norvik/core/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace norvik::core::http {
namespace {

using namespace std::chrono_literals;
using norvik::testing::HttpServer;
using norvik::testing::RecordedRequest;
using norvik::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port with nothing listening on it.
int closed_port() {
    // Binding to port 0 lets the kernel pick a free port, getsockname reads back which one, and
    // closing the socket gives it up. As listen was never called, a connect to that port is
    // refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Goes in as the size of the buffer and comes back as the size of the address stored.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// client's connect hangs until its own time-out.
class FullListener {
public:
    // Fills the queue with connections that nobody accepts. sin_port stays 0 from the initialiser,
    // so the kernel picks the port.
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        // getsockname writes the chosen port back into the address, which the fillers below then
        // connect to.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because a connect that no longer fits the queue would otherwise hang
            // in this constructor.
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Kept open until the destructor: the connections have to stay in the queue for it to
            // remain full.
            fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(20ms);  // let the handshakes of the fillers complete
    }
    ~FullListener() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// The framework builds a new fixture for each test, so routes and recorded requests do not carry
// over from one test to the next.
class HttpClientTest : public ::testing::Test {
protected:
    HttpServer server;  // declared first: destroyed after the clients of a test
};

TEST_F(HttpClientTest, GetSendsEncodedQueryAndHeadersAndReadsTheAnswer) {
    server.on("GET", "/items/.*", [](const RecordedRequest&) {
        Reply reply = Reply::json({{"symbol", "OGDC"}, {"price", 101.5}});
        reply.headers.emplace_back("X-Request-Id", "abc");
        return reply;
    });
    Client client(ClientOptions{.default_headers = {{"User-Agent", "default-agent"}, {"Accept", "application/json"}}});

    // The segment is encoded before it is joined to the URL, so its slash stays part of the name
    // and does not start a new segment.
    Response response = client.get(server.url() + "/items/" + encode_path_segment("OG DC/1"),
                                   {{"symbol", "OGDC"}, {"q", "a b&c=d/\xC3\xA9"}, {"empty", ""}},
                                   {{"X-Ardent-Token", "tok"}, {"user-agent", "tester"}});

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_TRUE(response.ok());
    // Sent as "X-Request-Id" and found in lower case: header names are compared without regard to
    // case.
    EXPECT_EQ(response.headers.get("x-request-id"), "abc");
    EXPECT_EQ(response.json(), (Json{{"symbol", "OGDC"}, {"price", 101.5}}));

    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    const RecordedRequest& seen = received[0];
    EXPECT_EQ(seen.method, "GET");
    // The path is the decoded form, where the encoded slash looks like any other. The raw target
    // below shows what really went over the wire.
    EXPECT_EQ(seen.path, "/items/OG DC/1");
    // In values the space, "&", "=" and "/" are all encoded, and é as its two UTF-8 bytes. A
    // parameter with an empty value is sent as "empty=" and not dropped.
    EXPECT_EQ(seen.target, "/items/OG%20DC%2F1?symbol=OGDC&q=a%20b%26c%3Dd%2F%C3%A9&empty=");
    EXPECT_EQ(seen.param("q"), "a b&c=d/\xC3\xA9");
    EXPECT_EQ(seen.header("X-Ardent-Token"), "tok");
    EXPECT_EQ(seen.header("User-Agent"), "tester");  // the request's header replaces the default
    EXPECT_EQ(seen.header("Accept"), "application/json");
}

TEST_F(HttpClientTest, QueryIsAppendedToAUrlThatAlreadyHasOne) {
    server.on("GET", "/q", Reply::json({{"ok", true}}));
    Client client;
    // The URL already has a "?", so the new parameter is joined with "&".
    client.get(server.url() + "/q?a=1", {{"b", "2"}});
    EXPECT_EQ(server.requests().at(0).raw_query, "a=1&b=2");
}

TEST_F(HttpClientTest, PostJsonSendsTheCompactBodyWithItsContentType) {
    // Echoes the parsed body, so the test can check both that it is valid JSON and that the order
    // comes back unchanged.
    server.on("POST", "/orders", [](const RecordedRequest& request) {
        return Reply::json({{"received", nlohmann::ordered_json::parse(request.body)}}, 201);
    });
    Client client;
    Json order = {{"symbol", "HBL"}, {"qty", 10}, {"price", 99.25}, {"note", "caf\xC3\xA9"}};

    Response response = client.post_json(server.url() + "/orders", order, {{"X-Trading-Mode", "paper"}});

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.reason, "Created");
    EXPECT_EQ(response.json()["received"], order);
    const RecordedRequest seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    // Compared as text, which also fixes the spacing and the order of the keys.
    EXPECT_EQ(seen.body, json::dump_compact(order));
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("X-Trading-Mode"), "paper");
    // With "Expect: 100-continue" a client holds back the body until the server agrees, which
    // costs time with a server that does not answer it.
    EXPECT_FALSE(seen.header("Expect").has_value());
}

TEST_F(HttpClientTest, OtherMethodsCarryTheirBody) {
    // "*" stands for any method, so one route serves all three calls.
    server.on("*", "/thing", [](const RecordedRequest& request) { return Reply::text(request.method + ":" + request.body); });
    Client client;
    // The DELETE row has no body at all; the server sees an empty one and answers "DELETE:".
    for (auto [method, body] : std::vector<std::pair<Method, std::optional<std::string>>>{
             {Method::Put, "p"}, {Method::Patch, "q"}, {Method::Delete, std::nullopt}}) {
        Response response = client.request(Request{.method = method, .url = server.url() + "/thing", .body = body});
        EXPECT_EQ(response.body, std::string(method_name(method)) + ":" + body.value_or(""));
    }
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersUntilRaiseForStatus) {
    struct Case {
        int status;
        std::string reason;
        bool raises;
        std::string message_start;
    };
    // 302 and 204 do not raise, but they differ in ok(): 204 / 100 is 2, 302 / 100 is 3. A status
    // that does not raise is thus not always a success.
    const std::vector<Case> cases = {
        {404, "Not Found", true, "404 Client Error: Not Found for url: "},
        {429, "Too Many Requests", true, "429 Client Error: Too Many Requests for url: "},
        {503, "Service Unavailable", true, "503 Server Error: Service Unavailable for url: "},
        {302, "Found", false, ""},
        {204, "No Content", false, ""},
    };
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Registering the same route again replaces the reply of the previous round.
        server.on("GET", "/status", Reply::text("body", c.status));
        Response response = client.get(server.url() + "/status", {{"token", "s3cret"}});
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.reason, c.reason);
        EXPECT_EQ(response.ok(), c.status / 100 == 2);
        if (!c.raises) {
            EXPECT_NO_THROW(response.raise_for_status());
            continue;
        }
        try {
            response.raise_for_status();
            ADD_FAILURE() << "no error raised";
        } catch (const HttpStatusError& e) {
            // The whole message is compared, so the query with its token must be missing from the
            // end.
            EXPECT_EQ(std::string(e.what()), c.message_start + server.url() + "/status");
            EXPECT_EQ(e.status(), c.status);
            EXPECT_STREQ(e.kind(), "HTTPError");
        }
    }
}

TEST_F(HttpClientTest, BodyThatIsNotJsonIsReported) {
    Client client;
    // Text that is not JSON, an empty body, and a valid object with text after it. The last would
    // slip through a parser that stops at the end of the first value.
    for (std::string body : {"<html>oops</html>", "", "{\"a\": 1} trailing"}) {
        SCOPED_TRACE(body);
        server.on("GET", "/bad", Reply::text(body, 200, "application/json"));
        Response response = client.get(server.url() + "/bad", {{"token", "s3cret"}});
        // The same body can be asked for in two ways: try_json gives an empty result where json
        // throws.
        EXPECT_FALSE(response.try_json().has_value());
        try {
            (void)response.json();
            ADD_FAILURE() << "no error raised";
        } catch (const norvik::ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Response from " + server.url() + "/bad is not valid JSON: "));
            EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
        }
    }
}

TEST_F(HttpClientTest, JsonReaderAcceptsTheProjectsNonFiniteTokens) {
    server.on("GET", "/nan", Reply::text("{\"p\": NaN}", 200, "application/json"));
    Client client;
    // Standard JSON has no NaN. isnan is needed because NaN is not equal even to itself.
    EXPECT_TRUE(std::isnan(client.get(server.url() + "/nan").json()["p"].get<double>()));
}

TEST(HttpClientErrors, RefusedConnectionIsAConnectionErrorWithoutTheQuery) {
    Client client;
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/status";
    try {
        client.get(url, {{"token", "s3cret"}});
        FAIL() << "no error raised";
    } catch (const norvik::ConnectionError& e) {
        // The URL appears without its query, and the system's reason follows the colon.
        EXPECT_THAT(e.what(), HasSubstr("GET " + url + " failed: "));
        EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
    }
}

TEST(HttpClientErrors, ConnectTimeOutIsATimeoutError) {
    FullListener listener;
    Client client(ClientOptions{.timeouts = {.connect = 200ms, .read = 200ms}});
    // No packet comes back from the full listener, so the 200 ms connect bound ends the call. It
    // must be a TimeoutError, not the ConnectionError of a refused port.
    EXPECT_THROW(client.get("http://127.0.0.1:" + std::to_string(listener.port()) + "/x"), norvik::TimeoutError);
}

TEST_F(HttpClientTest, StalledAnswerTripsTheReadTimeOut) {
    Reply stalled = Reply::json({{"late", true}});
    stalled.stall = HttpServer::kMaxStall;
    server.on("GET", "/slow", stalled);
    // The connect bound is kept wide and the read bound narrow, so it is the wait for the answer
    // that runs out.
    Client client(ClientOptions{.timeouts = {.connect = 1000ms, .read = 200ms}});
    try {
        client.get(server.url() + "/slow", {{"token", "s3cret"}});
        FAIL() << "no error raised";
    } catch (const norvik::TimeoutError& e) {
        EXPECT_THAT(e.what(), HasSubstr("GET " + server.url() + "/slow timed out"));
        EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
    }
}

TEST_F(HttpClientTest, ReadTimeOutBoundsEachWaitNotTheWholeAnswer) {
    Reply trickle;
    trickle.content_type = "application/octet-stream";  // not compressed, so each chunk leaves at once
    trickle.chunks = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    trickle.chunk_pause = 50ms;  // 600 ms in all, each wait far below the read bound
    server.on("GET", "/trickle", trickle);

    Client client(ClientOptions{.timeouts = {.connect = 1000ms, .read = 500ms}});
    // The answer takes about 600 ms, more than the read bound of 500 ms, and still arrives whole,
    // because each single wait is about 50 ms.
    EXPECT_EQ(client.get(server.url() + "/trickle").body, "abcdefghijkl");

    // The total bound covers the whole exchange: 250 ms run out after about five of the twelve
    // chunks, though no wait is near the read bound.
    Request bounded{.url = server.url() + "/trickle", .timeouts = Timeouts{.connect = 1000ms, .read = 500ms, .total = 250ms}};
    EXPECT_THROW(client.request(bounded), norvik::TimeoutError);
}

TEST_F(HttpClientTest, ARequestTimeOutReplacesTheClients) {
    Reply stalled = Reply::json({{"late", true}});
    stalled.stall = 300ms;
    server.on("GET", "/slow", stalled);
    // The stall of 300 ms lies between the two bounds: the client's 100 ms fail, the request's
    // 2000 ms are enough.
    Client client(ClientOptions{.timeouts = Timeouts::both(100ms)});
    EXPECT_THROW(client.get(server.url() + "/slow"), norvik::TimeoutError);
    Response response = client.request(Request{.url = server.url() + "/slow", .timeouts = Timeouts::both(2000ms)});
    EXPECT_EQ(response.json()["late"], true);
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedUnlessAsked) {
    server.on("GET", "/old", Reply::redirect("/new?x=1"));
    server.on("GET", "/new", Reply::json({{"moved", true}}));

    Client plain;
    Response response = plain.get(server.url() + "/old");
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.get("Location"), "/new?x=1");
    // Checked before the second client runs; a followed redirect would have made it 2.
    EXPECT_EQ(server.request_count(), 1u);

    Client following(ClientOptions{.follow_redirects = true});
    response = following.get(server.url() + "/old");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.json()["moved"], true);
    // The URL is that of the last request, with the relative Location resolved against the
    // server's address.
    EXPECT_EQ(response.url, server.url() + "/new?x=1");
    EXPECT_FALSE(response.headers.contains("Location"));  // the final answer's fields only
}

TEST_F(HttpClientTest, FollowedRedirectsAreBounded) {
    server.on("GET", "/loop", Reply::redirect("/loop"));
    Client client(ClientOptions{.follow_redirects = true, .max_redirects = 3});
    try {
        client.get(server.url() + "/loop");
        FAIL() << "no error raised";
    } catch (const norvik::ConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("redirect"));
    }
    // The first request and three followed redirects make 4. The redirect in the fourth answer is
    // over the limit and raises the error without another request.
    EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
    server.on("GET", "/elsewhere", Reply::redirect("ftp://127.0.0.1/file"));
    Client client(ClientOptions{.follow_redirects = true});
    // A bad scheme in a server's redirect is a ConnectionError, whereas one in the caller's own
    // URL is a ValueError, as the next test shows.
    EXPECT_THROW(client.get(server.url() + "/elsewhere"), norvik::ConnectionError);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsUrlsAreAccepted) {
    Client client;
    const std::string port = std::to_string(server.port());
    const std::vector<std::string> urls = {"ftp://127.0.0.1:" + port + "/x", "file:///etc/passwd",
                                           "gopher://127.0.0.1:" + port, "127.0.0.1:" + port + "/x", "not a url", ""};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_THROW(client.get(url), norvik::ValueError);
    }
    // The URLs are turned down before anything is sent.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, SequentialCallsReuseOneConnection) {
    server.on("GET", "/ping", Reply::json({{"pong", true}}));
    Client client;
    client.get(server.url() + "/ping");
    client.get(server.url() + "/ping");
    auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    // The port is the client's end of the connection. A new connection would normally get another
    // one, so equal ports mean that the first was reused.
    EXPECT_EQ(received[0].remote_port, received[1].remote_port);
}

TEST_F(HttpClientTest, ConcurrentCallsFromSeveralThreadsEachGetTheirOwnAnswer) {
    server.on("GET", "/echo", [](const RecordedRequest& request) {
        return Reply::json({{"id", request.param("id").value_or("")}});
    });
    // One client is shared by all threads, so connections and buffers of calls that run at the
    // same time must not mix.
    Client client;
    constexpr int kThreads = 8;
    constexpr int kCalls = 25;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                std::string id = std::to_string(t) + "-" + std::to_string(i);
                try {
                    // Each id, such as "3-17", is used once, so an answer meant for another call
                    // shows up as a mismatch.
                    if (client.get(server.url() + "/echo", {{"id", id}}).json()["id"] != id) ++mismatches;
                } catch (const std::exception&) {
                    // An exception that leaves a thread's function ends the whole program, so it
                    // is caught and counted here.
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // 8 threads with 25 calls each: 200 requests, none lost and none sent twice.
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads * kCalls));
}

// Like the plain fixture, but with a TLS server and a folder for the CA file that a client is
// given.
class HttpsClientTest : public ::testing::Test {
protected:
    HttpsClientTest() { server.on("GET", "/secure", Reply::json({{"tls", true}})); }
    HttpServer server{HttpServer::Scheme::Https};
    norvik::testing::TempDir tmp;
};

TEST_F(HttpsClientTest, CertificateFromATrustedCaIsAccepted) {
    // The server's own CA is written to a file and named to the client; without it the handshake
    // fails, as the next test shows.
    Client client(ClientOptions{.ca_file = tmp.write("ca.pem", server.ca_pem())});
    EXPECT_EQ(client.get(server.url() + "/secure").json()["tls"], true);
}

TEST_F(HttpsClientTest, UnknownCertificateIsRefused) {
    Client client;
    EXPECT_THROW(client.get(server.url() + "/secure"), norvik::ConnectionError);
    // The handshake fails before the request is sent, so neither its path nor its headers reach
    // the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpsClientTest, CertificateForAnotherHostIsRefused) {
    // The certificate names 127.0.0.1 only; "localhost" reaches the same server.
    Client client(ClientOptions{.ca_file = tmp.write("ca.pem", server.ca_pem())});
    // The CA is known to this client, so the host name is the one thing left that can make the
    // handshake fail.
    EXPECT_THROW(client.get("https://localhost:" + std::to_string(server.port()) + "/secure"), norvik::ConnectionError);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpHeaders, NamesIgnoreCaseAndKeepOrder) {
    Headers headers{{"Accept", "a"}, {"X-One", "1"}};
    // add keeps the existing field, so there are now two with this name, and get returns the
    // first.
    headers.add("x-one", "2");
    EXPECT_EQ(headers.get("X-ONE"), "1");
    headers.set("X-ONE", "3");
    // set has put one field in place of both, with the new spelling of the name.
    EXPECT_EQ(headers.fields(), (std::vector<Headers::Field>{{"Accept", "a"}, {"X-ONE", "3"}}));
    // Returns how many fields were removed.
    EXPECT_EQ(headers.remove("accept"), 1u);
    EXPECT_FALSE(headers.contains("Accept"));
    EXPECT_EQ(headers.size(), 1u);
}

TEST(HttpUrl, PercentEncodeKeepsOnlyUnreservedCharacters) {
    // A space becomes %20 and not "+", and a real "+" becomes %2B, so neither can be mistaken for
    // the other. Bytes are encoded one by one, so é gives two groups. The NUL row passes its
    // length because the literal would otherwise end at once.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"OGDC", "OGDC"},
        {"a-b.c_d~e", "a-b.c_d~e"},
        {"a b", "a%20b"},
        {"a/b?c#d&e=f+g%", "a%2Fb%3Fc%23d%26e%3Df%2Bg%25"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0x", 2), "%00x"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(percent_encode(text), encoded) << text;
    // The dots are unreserved and stay, but the slash is encoded, so the text remains a single
    // segment and does not climb to the parent folder.
    EXPECT_EQ(encode_path_segment("../etc"), "..%2Fetc");
}

TEST(HttpUrl, QueryBuildingAndAppending) {
    EXPECT_EQ(build_query({}), "");
    // Parameters keep their order and a repeated name is kept, so "a" appears twice. Names are
    // encoded like values.
    EXPECT_EQ(build_query({{"a", "1"}, {"b c", "x&y"}, {"a", "2"}}), "a=1&b%20c=x%26y&a=2");
    EXPECT_EQ(append_query("http://h/p", {}), "http://h/p");
    EXPECT_EQ(append_query("http://h/p", {{"a", "1"}}), "http://h/p?a=1");
    EXPECT_EQ(append_query("http://h/p?x=0", {{"a", "1"}}), "http://h/p?x=0&a=1");
    // A bare "?" at the end already opens the query, so no "&" is put after it.
    EXPECT_EQ(append_query("http://h/p?", {{"a", "1"}}), "http://h/p?a=1");
    // The query goes before the fragment; after the "#" it would count as part of the fragment and
    // not be sent.
    EXPECT_EQ(append_query("http://h/p#frag", {{"a", "1"}}), "http://h/p?a=1#frag");
}

TEST(HttpUrl, RedactDropsQueryFragmentAndUserInfo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://api.example/v1/x?token=abc", "https://api.example/v1/x"},
        {"https://api.example/v1/x#frag", "https://api.example/v1/x"},
        {"https://user:pw@api.example:8443/x?k=v", "https://api.example:8443/x"},
        {"https://user@api.example", "https://api.example"},
        {"http://h/a@b", "http://h/a@b"},
        {"http://h?x=1", "http://h"},
        {"/relative?x=1", "/relative"},
        {"", ""},
    };
    for (const auto& [url, redacted] : cases) EXPECT_EQ(redact_url(url), redacted) << url;
}

TEST(HttpUrl, OriginIsSchemeHostAndEffectivePort) {
    struct Case {
        std::string url;
        UrlOrigin origin;
    };
    // Scheme and host come out in lower case, and a missing port is filled in from the scheme, so
    // equal origins compare equal however they were written. The brackets keep the colons of an
    // IPv6 address apart from the one before the port. In the last two rows the place of the "@"
    // decides: after the slash it is path text, before it the real host follows.
    const std::vector<Case> cases = {
        {"http://Backend.Example/api", {"http", "backend.example", 80}},
        {"https://backend.example:8443/x?token=1", {"https", "backend.example", 8443}},
        {"HTTPS://h", {"https", "h", 443}},
        {"ws://127.0.0.1:9000/ws", {"ws", "127.0.0.1", 9000}},
        {"wss://h/ws", {"wss", "h", 443}},
        {"http://[::1]:81/", {"http", "[::1]", 81}},
        {"http://h/@elsewhere/x", {"http", "h", 80}},
        {"http://h@elsewhere/x", {"http", "elsewhere", 80}},
    };
    for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
    for (const std::string bad : {"", "/relative", "http://", "not a url"}) {
        EXPECT_THROW(url_origin(bad), norvik::ValueError) << bad;
    }
    try {
        // Nothing stands between the "@" and the slash, so there is no host and the call fails.
        // The marker is in the password and in the query, and the message may show neither.
        url_origin("http://u:SECRET@/x?token=SECRET");
        ADD_FAILURE() << "no error";
    } catch (const norvik::ValueError& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
}

TEST(HttpUrl, ClearTextToRemoteHostIsPlainHttpOrWsOffLoopback) {
    // The host is compared as a whole, after the user info is cut off: "127.0.0.1.evil.example"
    // begins like the loopback address but is a remote name. Text that is no URL gives false here,
    // where url_origin throws.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://backend.example/api", true},
        {"ws://backend.example/ws/market", true},
        {"http://10.0.0.5:8000", true},
        {"https://backend.example", false},
        {"wss://backend.example", false},
        {"http://127.0.0.1:8000", false},
        {"http://LOCALHOST", false},
        {"ws://[::1]:9000", false},
        {"http://user@127.0.0.1.evil.example", true},
        {"not a url", false},
    };
    for (const auto& [url, clear] : cases) EXPECT_EQ(is_clear_text_to_remote_host(url), clear) << url;
}

}  // namespace
}  // namespace norvik::core::http
