/*
 * Carries one client through a stream: connect, wait until it stops, stop it, and report the
 * outcome. run_stream() registers a Run that names its loop; request_stop() and stop_stream() look
 * that Run up under mutex_, mark it when there is one and tell the client. The mark matters while
 * the client is still connecting, because run_stream() reads it after start() returns. The mutex
 * is released before each co_await, so no coroutine suspends while holding it.
 */
#include "norvik/tick_stream.hpp"

#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvik/config.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::tick_stream {

namespace asio = boost::asio;
namespace pulse = data::pulse_client;

struct TickStream::Run {
    asio::any_io_executor loop;
    bool stop_requested = false;  // guarded by TickStream::mutex_
};

std::string stream_url(const std::optional<std::string>& ws_url, bool paper) {
    std::string base(core::trim_ascii(ws_url.value_or(std::string())));
    if (base.empty()) base = config::resolve_backend_ws_base(paper);
    // Checked before slashes are stripped, so a URL ending in "/ws/market/" keeps its final slash,
    // while a base ending in "//" loses both.
    if (base.find("/ws/") != std::string::npos) return base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(pulse::kStreamPath);
}

TickStream::TickStream(const StreamOptions& options)
    : client_(std::make_unique<pulse::PSXPulseClient>(pulse::PulseClientOptions{
          .ws_url = stream_url(options.ws_url, options.paper),
          .token = options.token,
          .api_key = options.api_key,
          .secret_key = options.secret_key,
          .paper = options.paper,
          .clock = options.clock,
      })) {}

TickStream::~TickStream() = default;

asio::io_context& TickStream::blocking_loop() {
    if (!blocking_loop_) blocking_loop_ = std::make_unique<asio::io_context>();
    return *blocking_loop_;
}

void TickStream::register_callback(TickCallback callback) { client_->register_tick_callback(std::move(callback)); }

std::shared_ptr<TickStream::Run> TickStream::claim(const asio::any_io_executor& loop) {
    auto run = std::make_shared<Run>();
    run->loop = loop;
    std::lock_guard lock(mutex_);
    run_ = run;
    return run;
}

void TickStream::release(const std::shared_ptr<Run>& run) {
    std::lock_guard lock(mutex_);
    // A newer claim may have replaced this run; comparing pointers keeps a late release from
    // clearing the newer registration.
    if (run_ == run) run_.reset();
}

void TickStream::request_stop() noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (!run_) return;
        // The flag outlasts this call, so a run that is still connecting finds the request once
        // its start() has returned.
        run_->stop_requested = true;
        // Posted while the run is registered, so its loop still exists; the
        // future is not waited for (the caller may be that loop).
        (void)client_->request_stop();
    } catch (const std::exception&) {
        // A stop request never fails its caller.
    }
}

asio::awaitable<void> TickStream::run_stream(std::vector<std::string> symbols, std::string_view logger_name,
                                             std::string_view connect_failure, std::string connected_line) {
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    // A stream already running keeps its registration: the client refuses
    // this start (it is running) and only the error below follows.
    std::shared_ptr<Run> run;
    if (!client_->is_running()) run = claim(loop);
    bool ok = false;
    try {
        ok = co_await client_->start(std::move(symbols));
    } catch (...) {
        if (run) release(run);
        throw;
    }
    if (!ok) {
        bool stopped = false;
        if (run) {
            std::lock_guard lock(mutex_);
            stopped = run->stop_requested;
        }
        if (run) release(run);
        // A stop that arrived while connecting ends the stream quietly.
        if (stopped) co_return;
        throw ConnectionError(std::string(connect_failure));
    }
    if (!run) run = claim(loop);  // the earlier stream ended while this one connected
    utils::logger::get_logger(std::string(logger_name))->info("{}", connected_line);

    bool stop_requested = false;
    {
        std::lock_guard lock(mutex_);
        stop_requested = run->stop_requested;
    }
    std::exception_ptr failure;
    if (!stop_requested) {
        try {
            co_await client_->wait_stopped();
        } catch (const std::exception& e) {
            // co_await is not allowed inside a catch handler, so the failure is kept until the
            // client has been stopped.
            if (!core::is_cancellation(e)) failure = std::current_exception();
        }
    }
    // After an absorbed cancellation the coroutine would still count as cancelled, and the
    // co_await on stop() could throw instead of stopping the client.
    co_await core::reset_cancellation();
    try {
        co_await client_->stop();
    } catch (...) {
        // An error from stop() wins here: a failure saved from the wait is dropped.
        release(run);
        throw;
    }
    release(run);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> TickStream::stop_stream() {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    bool elsewhere = false;
    {
        std::lock_guard lock(mutex_);
        if (run_) {
            run_->stop_requested = true;
            if (run_->loop != here) {
                elsewhere = true;
                (void)client_->request_stop();
            }
        }
    }
    // The direct stop is used on the run's own executor or when no run is registered; from another
    // executor the stop has been posted above and this coroutine only waits.
    if (elsewhere) {
        co_await client_->wait_stopped();
    } else {
        co_await client_->stop();
    }
}

}  // namespace norvik::tick_stream
