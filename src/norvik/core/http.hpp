#pragma once
// A blocking HTTP client over libcurl for the package's REST clients, and the
// URL helpers they share.
//
// A Client is one "session": default headers, time-outs, redirect policy and
// the TLS trust settings, plus a cache of open connections reused from call
// to call. Every call runs on the caller's thread and blocks until the answer
// is complete or the call fails.
//
// Only http and https URLs are accepted, also as redirect targets. TLS peers
// and host names are always verified (ClientOptions::ca_file adds trust, it
// never removes the check). Redirects are not followed unless
// ClientOptions::follow_redirects is set, and then at most max_redirects of
// them; the caller's headers go to every hop, so a client that sends a secret
// header should leave redirects off.
//
// A status outside 200-299 is not an error here: the Response carries it and
// the caller decides (Response::ok(), Response::raise_for_status()).
//
// Errors of a call (none is thrown for an answer that arrives):
//   norvik::ValueError       the URL is malformed or its scheme is not http/https
//                            (nothing is sent).
//   norvik::TimeoutError     the connect time-out, the read time-out (no byte
//                            sent or received for that long) or the total
//                            time-out ran out.
//   norvik::ConnectionError  anything between us and the peer: name resolution,
//                            refused or reset connections, TLS failures
//                            (certificate, host name), a peer that closes
//                            early or answers with no valid HTTP, too many
//                            redirects, a redirect to another scheme.
//   norvik::OSError          local failures (out of memory, a libcurl that
//                            cannot start a transfer).
// TimeoutError and ConnectionError are kinds of OSError, so one handler for
// OSError sees every transport failure. Every message names the method and
// the URL without its query string, fragment or user info (redact_url), since
// tokens may travel in queries.
//
// Thread safety: a Client may be used from any number of threads at once
// (each call borrows its own easy handle; idle connections are handed from one
// call to the next, never shared by two calls). It must outlive every call
// made on it; a moved-from Client may only be destroyed or assigned to.
// Headers, Request and Response are plain values.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core::http {

using Json = nlohmann::ordered_json;

// An ordered list of header fields. Names compare without regard to ASCII
// case; order and repeated names are kept as given.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields);

    // Appends a field, keeping any earlier field of the same name.
    void add(std::string name, std::string value);
    // Replaces every field of that name by one field at the place of the
    // first (or at the end when there was none).
    void set(std::string name, std::string value);
    // Removes every field of that name; returns how many were removed.
    std::size_t remove(std::string_view name);

    // The value of the first field of that name.
    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
    std::vector<Field>::const_iterator end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

    bool operator==(const Headers&) const = default;

private:
    std::vector<Field> fields_;
};

// Query parameters in the order they are written, names and values as plain
// (not yet encoded) text.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Post, Put, Patch, Delete };

// "GET", "POST", ...
std::string_view method_name(Method method);

// Transport time-outs, enforced to the millisecond. Zero or negative values
// mean no bound of ours (libcurl still gives up connecting after 300 s).
struct Timeouts {
    // Until the TCP connection (and the TLS handshake) is up.
    core::Duration connect = std::chrono::seconds(10);
    // Longest wait for the next byte once the request is being sent: a slow
    // but steady answer never trips it.
    core::Duration read = std::chrono::seconds(30);
    // Whole call, connect included; none by default.
    core::Duration total = core::Duration::zero();

    // The same bound for connecting and for each read, as a single time-out
    // given to a request usually means.
    static Timeouts both(core::Duration bound) { return Timeouts{bound, bound, core::Duration::zero()}; }
};

struct ClientOptions {
    Timeouts timeouts{};
    bool follow_redirects = false;
    // Upper bound on redirects followed in one call (when following).
    int max_redirects = 5;
    // A PEM file of CA certificates to trust in place of the default bundle
    // (the system CA folder stays trusted). For tests against a private CA.
    std::optional<std::filesystem::path> ca_file{};
    // Sent with every request; a request header of the same name replaces one.
    Headers default_headers{};
    // Idle easy handles (each with its open connections) kept for later calls.
    std::size_t max_idle_handles = 8;
};

struct Request {
    Method method = Method::Get;
    // Absolute http or https URL; it may already hold a query string, to
    // which `query` is appended.
    std::string url{};
    QueryParams query{};
    Headers headers{};
    // Sent as the body when present (also an empty one).
    std::optional<std::string> body{};
    // Replaces the client's time-outs for this call.
    std::optional<Timeouts> timeouts{};
};

// The answer to one call. `url` is the URL finally answered (after any
// redirects), query included: pass it through redact_url() before it reaches a
// log line.
struct Response {
    int status = 0;
    // The reason phrase of the status line, or the standard phrase when the
    // peer sent none (HTTP/2).
    std::string reason{};
    Headers headers{};
    std::string body{};
    std::string url{};

    // Status in 200-299.
    bool ok() const { return status >= 200 && status <= 299; }

    // Throws HttpStatusError when the status is 400-599 (a client or server
    // error), like the common HTTP libraries; other statuses pass.
    void raise_for_status() const;

    // The body read as JSON through norvik::core::json::parse. A body that is
    // not JSON (an empty body included) throws norvik::ValueError naming the
    // URL (redacted) and the reader's complaint.
    Json json() const;
    // The body read as JSON, or none when it is not JSON.
    std::optional<Json> try_json() const;
};

// An error status (raise_for_status). Its message is
// "<status> Client Error: <reason> for url: <redacted url>" (or "Server
// Error" for 5xx).
class HttpStatusError : public norvik::Error {
public:
    HttpStatusError(int status, std::string reason, std::string redacted_url);
    ~HttpStatusError() override;
    const char* kind() const noexcept override;  // "HTTPError"

    int status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }
    const std::string& url() const noexcept { return url_; }

private:
    int status_;
    std::string reason_;
    std::string url_;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    const ClientOptions& options() const;

    // Sends one request and returns the answer, whatever its status. Errors as
    // listed at the top of this header.
    Response request(const Request& request) const;

    Response get(std::string url, QueryParams query = {}, Headers headers = {}) const;
    // POST with `body` written by json::dump_compact and the header
    // "Content-Type: application/json" (unless `headers` names one).
    Response post_json(std::string url, const Json& body, Headers headers = {},
                       QueryParams query = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view standard_reason(int status);

// --- URL helpers -----------------------------------------------------------

// Percent-encodes every byte except the unreserved characters of RFC 3986
// (A-Z a-z 0-9 - . _ ~), so the result is safe as one path segment or as a
// query name or value ("a/b c" -> "a%2Fb%20c"). Upper-case hex digits.
std::string percent_encode(std::string_view text);

// One path segment: the same as percent_encode (a "/" inside is encoded).
inline std::string encode_path_segment(std::string_view segment) { return percent_encode(segment); }

// "name=value" pairs, each side percent-encoded, joined by "&", in order; no
// leading "?". An empty list gives "".
std::string build_query(const QueryParams& params);

// `url` with the encoded `params` appended after "?" (or "&" when the URL
// already has a query). The fragment, if any, stays at the end.
std::string append_query(std::string_view url, const QueryParams& params);

// The scheme (lower case), host (lower case; an IPv6 address in brackets)
// and port (the scheme's default when none is written) of an absolute URL.
struct UrlOrigin {
    std::string scheme{};
    std::string host{};
    int port = 0;

    bool operator==(const UrlOrigin&) const = default;
};

// The origin of `url`; ValueError (naming the URL without query or user info)
// when it is not an absolute URL with a host. Any scheme is read (ws, wss
// included); a scheme without a known default port gives port 0 when none is
// written.
UrlOrigin url_origin(std::string_view url);

// True when `url` is plain http:// or ws:// to a host other than the loopback
// one (localhost, 127.x.x.x, [::1]): a secret sent there travels in clear
// text across a network. False for anything else, a malformed URL included.
bool is_clear_text_to_remote_host(std::string_view url);

// The URL fit for messages and logs: the query string and the fragment are
// dropped, and so is any "user:password@" before the host.
// "https://u:p@h/x?token=1#f" -> "https://h/x".
std::string redact_url(std::string_view url);

}  // namespace norvik::core::http
