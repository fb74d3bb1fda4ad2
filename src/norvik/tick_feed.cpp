/*
 * Runs a tick stream for user code, either awaited or blocking, on top of TickStream. The blocking
 * start() drives start_async() on the base's own loop and carries its exception back to the
 * calling thread, while start_async() copies the symbol list and hands it to run_stream(). The
 * list is shared between threads under symbols_mutex_, and subscription changes go to the list
 * first and to the client after the lock is released.
 */
#include "norvik/tick_feed.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::tick_feed {

namespace asio = boost::asio;

namespace {

// "['OGDC', 'HBL']" (symbols are ASCII), or "all symbols".
std::string streaming_what(const std::vector<std::string>& symbols) {
    if (symbols.empty()) return "all symbols";
    std::string out = "[";
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i) out += ", ";
        out += core::repr_text(symbols[i]);
    }
    return out + "]";
}

}  // namespace

TickFeed::TickFeed(TickFeedOptions options)
    : TickStream(tick_stream::StreamOptions{
          .api_key = std::move(options.api_key),
          .secret_key = std::move(options.secret_key),
          .token = std::move(options.token),
          .paper = options.paper,
          .ws_url = std::move(options.ws_url),
          .clock = std::move(options.clock),
      }) {
    // The base initialiser moves the strings and the clock out of `options` but not `symbols`, so
    // the list is still intact here.
    symbols_.reserve(options.symbols.size());
    for (const std::string& symbol : options.symbols) symbols_.push_back(core::ascii_upper(symbol));
}

TickFeed& TickFeed::on_tick(TickCallback callback) {
    register_callback(std::move(callback));
    return *this;
}

void TickFeed::subscribe(const std::string& symbol) {
    const std::string sym = core::ascii_upper(core::trim_ascii(symbol));
    {
        std::lock_guard lock(symbols_mutex_);
        if (std::find(symbols_.begin(), symbols_.end(), sym) == symbols_.end()) symbols_.push_back(sym);
    }
    client().add_symbol(sym);
}

void TickFeed::unsubscribe(const std::string& symbol) {
    const std::string sym = core::ascii_upper(core::trim_ascii(symbol));
    {
        std::lock_guard lock(symbols_mutex_);
        std::erase(symbols_, sym);
    }
    client().remove_symbol(sym);
}

std::vector<std::string> TickFeed::symbols() const {
    std::lock_guard lock(symbols_mutex_);
    return symbols_;
}

void TickFeed::start() {
    // An Asio handler is running on this thread: a nested loop would hold up
    // the one already running.
    if (asio::detail::thread_context::top_of_thread_call_stack() != nullptr) {
        throw RuntimeError("TickFeed.start() cannot run inside a running event loop; await start_async() instead");
    }
    asio::io_context& loop = blocking_loop();
    // An earlier run leaves the loop stopped, and run() on a stopped loop returns at once without
    // streaming.
    loop.restart();
    asio::signal_set interrupts(loop, SIGINT);
    std::exception_ptr outcome;
    auto streaming = [this, &interrupts]() -> asio::awaitable<void> {
        co_await core::run_interruptible(start_async(), interrupts);
    };
    // The handler receives a null pointer on normal completion; otherwise it keeps the exception
    // for rethrowing after run() has returned.
    asio::co_spawn(loop, streaming, [&outcome](std::exception_ptr error) { outcome = error; });
    loop.run();
    // The signal set goes before the next run; the loop stays for the
    // client's connection objects.
    interrupts.cancel();
    // run() stopped the loop when its work ran out, so poll() needs this restart to deliver
    // handlers already ready, such as an aborted signal wait.
    loop.restart();
    loop.poll();
    if (!outcome) return;
    try {
        std::rethrow_exception(outcome);
    } catch (const core::Interrupt&) {
        // Ctrl+C ends a blocking stream normally; the stream stopped its client.
    }
}

asio::awaitable<void> TickFeed::start_async() {
    std::vector<std::string> symbols = this->symbols();
    // Built before the next statement, which moves `symbols` away.
    std::string line = "TickFeed connected — streaming " + streaming_what(symbols);
    co_await run_stream(std::move(symbols), kLoggerName, kConnectFailure, std::move(line));
}

void TickFeed::stop() noexcept { request_stop(); }

asio::awaitable<void> TickFeed::stop_async() { co_await stop_stream(); }

}  // namespace norvik::tick_feed
