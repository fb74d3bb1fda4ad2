#pragma once
// Helpers for tests of coroutine code. Spawned runs one coroutine on an
// executor and keeps its outcome (value or exception) for a test to inspect,
// with a cancellation signal bound to it; the outcome may be read from
// another thread than the one running the loop. LoopThread runs an
// io_context on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace norvik::testing {

// Runs the handlers that are ready now. Unlike a bare poll(), it also works
// after an earlier run or poll ran out of work (which stops the context).
inline void run_ready(boost::asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

// An io_context run by a thread of its own until the object dies.
class LoopThread {
public:
    LoopThread() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
    ~LoopThread() {
        work_.reset();
        ctx_.stop();
        thread_.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    boost::asio::io_context& context() { return ctx_; }
    boost::asio::io_context::executor_type executor() { return ctx_.get_executor(); }
    std::thread::id id() const { return thread_.get_id(); }

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Polls `condition` until it holds, for at most `limit` of real time; for
// state that another thread changes without a signal to wait on.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

template <class T = void>
class Spawned {
public:
    // `make` is a coroutine lambda, passed uninvoked so that co_spawn keeps
    // it (and its captures) alive.
    template <class Executor, class F>
    Spawned(Executor ex, F make) : state_(std::make_shared<State>()) {
        auto state = state_;
        auto done = [state](std::exception_ptr error, auto... value) {
            {
                std::lock_guard lock(state->mutex);
                state->error = error;
                if constexpr (sizeof...(value) == 1) state->value.emplace(std::move(value)...);
                state->done = true;
            }
            state->finished.notify_all();
        };
        boost::asio::co_spawn(ex, std::move(make),
                              boost::asio::bind_cancellation_slot(state_->signal.slot(), std::move(done)));
    }

    bool done() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // Waits (real time, at most `limit`) until the coroutine is done, for a
    // loop that runs on another thread. Returns done().
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::unique_lock lock(state_->mutex);
        return state_->finished.wait_for(lock, limit, [this] { return state_->done; });
    }

    // The exception the coroutine ended with, or null.
    std::exception_ptr error() const {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }

    // Rethrows the coroutine's exception, else moves its value out (so call
    // it once). Call after done().
    auto get() const {
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return T(std::move(*state_->value));
    }

    // Emits a cancellation of `type` on the coroutine's slot. Must run on the
    // coroutine's executor's thread (or while that loop is not running).
    void cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal) {
        state_->signal.emit(type);
    }

private:
    struct Value {
        using type = std::conditional_t<std::is_void_v<T>, char, T>;
    };
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable finished;
        bool done = false;
        std::exception_ptr error;
        std::optional<typename Value::type> value;
        boost::asio::cancellation_signal signal;
    };
    std::shared_ptr<State> state_;
};

// Runs the coroutine `make` on `ex` and waits for it (real time, at most
// `limit`); returns its value or rethrows its exception. A coroutine still
// running at the limit is a std::runtime_error.
template <class T, class Executor, class F>
T run_on(Executor ex, F make, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Spawned<T> task(ex, std::move(make));
    if (!task.wait(limit)) throw std::runtime_error("the coroutine did not finish in time");
    return task.get();
}

}  // namespace norvik::testing
