#include "norvik/core/http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <new>

#include "norvik/core/ascii.hpp"

namespace norvik::core::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ASCII only, whatever the process locale: names, schemes and URL text are
// ASCII.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// OpenSSL's state, which libcurl's TLS and the WebSocket client's use, is
// kept for the process's life: a transfer may run while another thread's
// exit() runs, after the handler OpenSSL registers with atexit() would have
// freed it. Asked for as this library loads, before anything in the process
// can initialise OpenSSL with that handler (the first initialisation
// decides).
[[maybe_unused]] const bool g_openssl_kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// libcurl needs one global initialisation before any handle exists; it is
// never undone, since handles may live until the process ends.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw norvik::OSError("libcurl could not be initialised");
    });
}

// Rounded up, so that a bound below a millisecond is not read as none.
long to_curl_ms(core::Duration bound) {
    if (bound.count() <= 0) return 0;
    const milliseconds ms = std::chrono::ceil<milliseconds>(bound);
    return static_cast<long>(std::min<milliseconds::rep>(ms.count(), LONG_MAX));
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks of one transfer write to.
struct Transfer {
    std::string body;
    std::vector<Headers::Field> fields;
    int status_line_code = 0;
    std::string status_line_reason;
    bool request_started = false;
    Clock::time_point last_activity{};
    bool failed_to_store = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    try {
        transfer->body.append(data, bytes);
    } catch (const std::bad_alloc&) {
        transfer->failed_to_store = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    transfer->last_activity = Clock::now();
    return bytes;
}

// Parses "HTTP/1.1 404 Not Found"; false when the line is no status line.
bool parse_status_line(std::string_view line, int& code, std::string& reason) {
    if (line.substr(0, 5) != "HTTP/") return false;
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view rest = line.substr(space + 1);
    if (rest.size() < 3 || !ascii_digit(rest[0]) || !ascii_digit(rest[1]) || !ascii_digit(rest[2])) return false;
    code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    reason = std::string(trim_ascii(rest.substr(3)));
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    transfer->last_activity = Clock::now();
    try {
        std::string_view line(data, bytes);
        int code = 0;
        std::string reason;
        if (parse_status_line(line, code, reason)) {
            // A new response starts (after a redirect or an interim 1xx): only
            // the last one's fields describe the answer.
            transfer->fields.clear();
            transfer->status_line_code = code;
            transfer->status_line_reason = std::move(reason);
            return bytes;
        }
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // Obsolete line folding continues the previous field's value.
            if (!transfer->fields.empty()) {
                transfer->fields.back().second += ' ';
                transfer->fields.back().second += trim_ascii(line);
            }
            return bytes;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return bytes;  // the blank line ending the block
        transfer->fields.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                      std::string(trim_ascii(line.substr(colon + 1))));
    } catch (const std::bad_alloc&) {
        transfer->failed_to_store = true;
        return 0;
    }
    return bytes;
}

// Called once the connection (TLS included) is up, right before the request
// goes out: from here on the read time-out applies.
int on_request_start(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->request_started = true;
    transfer->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

void set_option(CURL* easy, CURLoption option, auto value) {
    CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK)
        throw norvik::OSError(std::string("libcurl refused an option: ") + curl_easy_strerror(code));
}

// Accepts an absolute http or https URL that libcurl's own parser takes;
// anything else is a ValueError, raised before a connection is tried.
void check_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) throw std::bad_alloc();
    CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK)
        throw norvik::ValueError("Invalid URL " + redact_url(url) + ": " + curl_url_strerror(code));
    char* scheme = nullptr;
    code = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
    std::string text = (code == CURLUE_OK && scheme) ? scheme : "";
    curl_free(scheme);
    for (auto& c : text) c = ascii_lower(c);
    if (text != "http" && text != "https")
        throw norvik::ValueError("Unsupported URL scheme \"" + text + "\" in " + redact_url(url) +
                                 ": only http and https are allowed");
}

// libcurl's description of a failure, without the query string of `url` in
// case the library quoted it.
std::string failure_text(CURLcode code, const char* error_buffer, const std::string& url) {
    std::string text = (error_buffer && error_buffer[0]) ? error_buffer : curl_easy_strerror(code);
    std::size_t query = url.find('?');
    if (query != std::string::npos && query + 1 < url.size()) {
        std::string secret = url.substr(query + 1);
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "...");
    }
    return text;
}

[[noreturn]] void raise_transfer_error(CURLcode code, long redirects, const std::string& prefix,
                                       const std::string& text) {
    std::string message = prefix + text;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            throw norvik::TimeoutError(message);
        case CURLE_URL_MALFORMAT:
            // A bad Location from the peer is a transport failure; a bad URL
            // of our caller's is caught before sending.
            if (redirects == 0) throw norvik::ValueError(message);
            throw norvik::ConnectionError(message);
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_HTTP2_STREAM:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR:
        case CURLE_PROXY:
        case CURLE_SSL_CLIENTCERT:
            throw norvik::ConnectionError(message);
        default:
            throw norvik::OSError(message);
    }
}

}  // namespace

// --- Headers ---------------------------------------------------------------

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
    auto first =
        std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals_ascii(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::move(name), std::move(value));
        return;
    }
    first->first = std::move(name);
    first->second = std::move(value);
    fields_.erase(std::remove_if(std::next(first), fields_.end(),
                                 [&](const Field& f) { return iequals_ascii(f.first, first->first); }),
                  fields_.end());
}

std::size_t Headers::remove(std::string_view name) {
    std::size_t before = fields_.size();
    const auto same_name = [&](const Field& f) { return iequals_ascii(f.first, name); };
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(), same_name), fields_.end());
    return before - fields_.size();
}

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& field : fields_)
        if (iequals_ascii(field.first, name)) return field.second;
    return std::nullopt;
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

std::string_view standard_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 422: return "Unprocessable Entity";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// --- Response --------------------------------------------------------------

HttpStatusError::HttpStatusError(int status, std::string reason, std::string redacted_url)
    : norvik::Error(std::to_string(status) + (status >= 500 ? " Server Error: " : " Client Error: ") + reason +
                    " for url: " + redacted_url),
      status_(status),
      reason_(std::move(reason)),
      url_(std::move(redacted_url)) {}

HttpStatusError::~HttpStatusError() = default;

const char* HttpStatusError::kind() const noexcept { return "HTTPError"; }

void Response::raise_for_status() const {
    if (status >= 400 && status <= 599) throw HttpStatusError(status, reason, redact_url(url));
}

Json Response::json() const {
    try {
        return core::json::parse(body);
    } catch (const norvik::ValueError& e) {
        throw norvik::ValueError("Response from " + redact_url(url) + " is not valid JSON: " + e.what());
    }
}

std::optional<Json> Response::try_json() const { return core::json::try_parse(body); }

// --- Client ----------------------------------------------------------------

struct Client::Impl {
    ClientOptions options;
    // DNS answers and TLS sessions are shared by every call of this client.
    // Open connections are not put in the share: libcurl does not support a
    // connection cache used by several threads at once. Instead each idle
    // multi handle below keeps its own connections, and a call borrows one
    // multi handle exclusively.
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mutex;
    std::vector<MultiPtr> idle;

    explicit Impl(ClientOptions opts) : options(std::move(opts)) {
        ensure_curl_initialised();
        share = curl_share_init();
        if (!share) throw norvik::OSError("libcurl could not create a share handle");
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~Impl() {
        idle.clear();
        curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
    }

    MultiPtr borrow() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                MultiPtr multi = std::move(idle.back());
                idle.pop_back();
                return multi;
            }
        }
        MultiPtr multi(curl_multi_init());
        if (!multi) throw norvik::OSError("libcurl could not create a multi handle");
        return multi;
    }

    void give_back(MultiPtr multi) {
        std::lock_guard lock(pool_mutex);
        if (idle.size() < options.max_idle_handles) idle.push_back(std::move(multi));
    }

    Response perform(const Request& request);
    // The options every transfer of this client sets: the URL, protocols,
    // TLS checks, the shared DNS and TLS caches, redirects, the connect and
    // total time-outs, and the callbacks that fill `transfer`.
    void set_transfer_options(CURL* h, const std::string& url, const Timeouts& timeouts, Transfer& transfer,
                              char* error_buffer);
    // The header lines sent: the client's defaults, a request's own field
    // replacing every default of its name. The list must outlive the
    // transfer.
    SlistPtr header_lines(const Request& request) const;
};

namespace {

// Runs one transfer on `multi` until it ends, enforcing the read time-out:
// libcurl's own low-speed check works in whole seconds over a sliding window,
// so the wait for the next byte is timed here instead. Returns false when the
// read time-out ran out (the transfer is then still attached).
bool run_transfer(CURLM* multi, CURL* easy, Transfer& transfer, core::Duration read_bound, CURLcode& result) {
    curl_off_t moved = 0;
    for (;;) {
        int running = 0;
        CURLMcode code = curl_multi_perform(multi, &running);
        if (code != CURLM_OK) throw norvik::OSError(std::string("libcurl failed: ") + curl_multi_strerror(code));
        if (running == 0) break;

        // Bytes on the wire count as activity even before a decoder (gzip)
        // hands anything to the body callback.
        Clock::time_point now = Clock::now();
        curl_off_t sent = 0, received = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
        if (sent + received != moved) {
            moved = sent + received;
            transfer.last_activity = now;
        }
        milliseconds wait{1000};
        if (read_bound.count() > 0 && transfer.request_started) {
            auto idle = now - transfer.last_activity;
            if (idle >= read_bound) return false;
            auto left = std::chrono::ceil<milliseconds>(read_bound - idle);
            wait = std::min(wait, std::max(left, milliseconds{1}));
        }
        code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        if (code != CURLM_OK) throw norvik::OSError(std::string("libcurl failed: ") + curl_multi_strerror(code));
    }
    result = CURLE_OK;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    return true;
}

}  // namespace

void Client::Impl::set_transfer_options(CURL* h, const std::string& url, const Timeouts& timeouts,
                                        Transfer& transfer, char* error_buffer) {
    set_option(h, CURLOPT_URL, url.c_str());
    set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set_option(h, CURLOPT_NOSIGNAL, 1L);
    set_option(h, CURLOPT_ERRORBUFFER, error_buffer);
    set_option(h, CURLOPT_SHARE, share);
    set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) set_option(h, CURLOPT_CAINFO, options.ca_file->c_str());
    set_option(h, CURLOPT_ACCEPT_ENCODING, "");
    set_option(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    set_option(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, options.max_redirects)));
    set_option(h, CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(timeouts.connect));
    set_option(h, CURLOPT_TIMEOUT_MS, to_curl_ms(timeouts.total));

    set_option(h, CURLOPT_WRITEFUNCTION, &on_body);
    set_option(h, CURLOPT_WRITEDATA, &transfer);
    set_option(h, CURLOPT_HEADERFUNCTION, &on_header);
    set_option(h, CURLOPT_HEADERDATA, &transfer);
    set_option(h, CURLOPT_PREREQFUNCTION, &on_request_start);
    set_option(h, CURLOPT_PREREQDATA, &transfer);
}

SlistPtr Client::Impl::header_lines(const Request& request) const {
    Headers merged = options.default_headers;
    for (const auto& field : request.headers) merged.remove(field.first);
    for (const auto& [name, value] : request.headers) merged.add(name, value);
    SlistPtr header_list;
    auto append_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        (void)header_list.release();
        header_list.reset(grown);
    };
    for (const auto& [name, value] : merged) {
        // "Name;" is libcurl's spelling of a header sent with an empty value.
        append_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    if (!merged.contains("Expect")) append_header("Expect:");
    return header_list;
}

namespace {

// The request's method, and its body (libcurl reads it from the request,
// which outlives the transfer); a POST without one sends an empty body.
void set_method_and_body(CURL* h, const Request& request) {
    switch (request.method) {
        case Method::Get:
            if (request.body) set_option(h, CURLOPT_CUSTOMREQUEST, "GET");
            else set_option(h, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
            set_option(h, CURLOPT_POST, 1L);
            break;
        default:
            set_option(h, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
            break;
    }
    if (request.body || request.method == Method::Post) {
        // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
        static const std::string* const kNoBody = new std::string;
        const std::string& body = request.body ? *request.body : *kNoBody;
        set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set_option(h, CURLOPT_POSTFIELDS, body.data());
    }
}

// The answer of a finished transfer: its status, the reason its status
// line gave (else the standard one), the URL it ended at, its fields and
// body (moved out of `transfer`).
Response answer_of(CURL* h, Transfer& transfer, const std::string& url) {
    Response response;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (transfer.status_line_code == response.status && !transfer.status_line_reason.empty())
        response.reason = std::move(transfer.status_line_reason);
    else
        response.reason = std::string(standard_reason(response.status));
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective ? effective : url;
    for (auto& [name, value] : transfer.fields) response.headers.add(std::move(name), std::move(value));
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace

Response Client::Impl::perform(const Request& request) {
    check_url(request.url);
    const std::string url = append_query(request.url, request.query);
    const std::string shown = std::string(method_name(request.method)) + " " + redact_url(request.url);
    const Timeouts& timeouts = request.timeouts ? *request.timeouts : options.timeouts;

    EasyPtr easy(curl_easy_init());
    if (!easy) throw norvik::OSError("libcurl could not create an easy handle");
    CURL* h = easy.get();

    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    set_transfer_options(h, url, timeouts, transfer, error_buffer);
    set_method_and_body(h, request);
    const SlistPtr header_list = header_lines(request);
    set_option(h, CURLOPT_HTTPHEADER, header_list.get());

    MultiPtr multi = borrow();
    CURLMcode added = curl_multi_add_handle(multi.get(), h);
    if (added != CURLM_OK) throw norvik::OSError(shown + " failed: " + curl_multi_strerror(added));

    CURLcode result = CURLE_OK;
    bool finished = false;
    try {
        finished = run_transfer(multi.get(), h, transfer, timeouts.read, result);
    } catch (...) {
        curl_multi_remove_handle(multi.get(), h);
        throw;
    }
    // Removing an unfinished transfer closes its connection, so a connection
    // with an answer still under way is never reused.
    curl_multi_remove_handle(multi.get(), h);
    give_back(std::move(multi));

    if (!finished) {
        throw norvik::TimeoutError(shown + " timed out: no data for " + std::to_string(std::chrono::duration_cast<milliseconds>(timeouts.read).count()) +
                                   " ms");
    }
    if (transfer.failed_to_store) throw norvik::OSError(shown + " failed: out of memory while storing the answer");
    if (result != CURLE_OK) {
        long redirects = 0;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
        raise_transfer_error(result, redirects, shown + " failed: ", failure_text(result, error_buffer, url));
    }
    return answer_of(h, transfer, url);
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return impl_->options; }

Response Client::request(const Request& request) const { return impl_->perform(request); }

Response Client::get(std::string url, QueryParams query, Headers headers) const {
    Request request;
    request.method = Method::Get;
    request.url = std::move(url);
    request.query = std::move(query);
    request.headers = std::move(headers);
    return impl_->perform(request);
}

Response Client::post_json(std::string url, const Json& body, Headers headers, QueryParams query) const {
    Request request;
    request.method = Method::Post;
    request.url = std::move(url);
    request.query = std::move(query);
    request.headers = std::move(headers);
    if (!request.headers.contains("Content-Type")) request.headers.add("Content-Type", "application/json");
    request.body = core::json::dump_compact(body);
    return impl_->perform(request);
}

// --- URL helpers -----------------------------------------------------------

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string build_query(const QueryParams& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += percent_encode(name);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

std::string append_query(std::string_view url, const QueryParams& params) {
    if (params.empty()) return std::string(url);
    std::size_t hash = url.find('#');
    std::string_view base = url.substr(0, hash);
    std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
    std::string out(base);
    if (base.find('?') == std::string_view::npos) out += '?';
    else if (out.back() != '?' && out.back() != '&') out += '&';
    out += build_query(params);
    out += fragment;
    return out;
}

namespace {

// "127.a.b.c" written as an IPv4 address (four decimal parts of 0-255).
bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    int first = -1;
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (!ascii_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4 && first == 127;
}

}  // namespace

UrlOrigin url_origin(std::string_view url) {
    const std::string text(url);
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) throw std::bad_alloc();
    CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) throw norvik::ValueError("Invalid URL " + redact_url(url) + ": " + curl_url_strerror(code));
    const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) {
            curl_free(value);
            return std::nullopt;
        }
        std::string out(value);
        curl_free(value);
        return out;
    };
    UrlOrigin origin;
    const std::optional<std::string> host = part(CURLUPART_HOST, 0);
    if (!host || host->empty()) throw norvik::ValueError("Invalid URL " + redact_url(url) + ": no host");
    const std::string scheme = part(CURLUPART_SCHEME, 0).value_or("");
    for (char c : scheme) origin.scheme += ascii_lower(c);
    for (char c : *host) origin.host += ascii_lower(c);
    std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port) {
        if (origin.scheme == "ws") port = "80";
        else if (origin.scheme == "wss") port = "443";
    }
    if (port) origin.port = std::stoi(*port);
    return origin;
}

bool is_clear_text_to_remote_host(std::string_view url) {
    UrlOrigin origin;
    try {
        origin = url_origin(url);
    } catch (const norvik::ValueError&) {
        return false;
    }
    if (origin.scheme != "http" && origin.scheme != "ws") return false;
    const std::string& host = origin.host;
    return !(host == "localhost" || host == "[::1]" || is_ipv4_loopback(host));
}

std::string redact_url(std::string_view url) {
    std::size_t cut = url.find_first_of("?#");
    std::string_view kept = url.substr(0, cut);
    std::size_t scheme_end = kept.find("://");
    if (scheme_end == std::string_view::npos) return std::string(kept);
    std::size_t host_start = scheme_end + 3;
    std::size_t authority_end = kept.find('/', host_start);
    std::string_view authority = kept.substr(host_start, authority_end == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : authority_end - host_start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(kept);
    std::string out(kept.substr(0, host_start));
    out += kept.substr(host_start + at + 1);
    return out;
}

}  // namespace norvik::core::http
