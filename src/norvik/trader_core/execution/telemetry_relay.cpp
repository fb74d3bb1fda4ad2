// BackendRelayTelemetry: the sink that forwards to the backend, and the
// queue that sends trade reports until the backend accepts them.

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/trader_core/execution/telemetry.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::telemetry {

namespace {
// Minimum gap between two lines logged by warn_failure().
constexpr core::Duration kWarningSpacing = std::chrono::minutes(1);
const char* const kModule = "norvik.trader_core.execution.telemetry";

// The trade id a report's context carries (a whole number), none otherwise.
std::optional<std::int64_t> trade_id_of(const Json& context) {
    if (!context.is_object()) return std::nullopt;
    const auto it = context.find("trade_id");
    // Only a stored integer counts: 7 gives 7, while 7.0 or the text "7" gives none, and such a
    // report can be sent but not acknowledged.
    if (it == context.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}
}  // namespace

// Starts no thread. clock_ is declared before wake_, so the event is built on the resolved clock
// even when the argument was null.
BackendRelayTelemetry::BackendRelayTelemetry(std::shared_ptr<client::TelemetryClient> client,
                                             std::shared_ptr<core::Clock> clock)
    : client_(std::move(client)),
      clock_(clock ? std::move(clock) : core::default_clock()),
      retry_after_(kTradeRetryFirst),
      wake_(std::make_shared<core::Event>(clock_)) {
    if (!client_) throw ValueError("BackendRelayTelemetry needs a telemetry client");
}

// The worker's loop uses this object's members, so it has to be joined before they are destroyed.
BackendRelayTelemetry::~BackendRelayTelemetry() { close(); }

void BackendRelayTelemetry::warn_failure(const char* what, const std::exception& failure) {
    const core::Duration now = clock_->monotonic();
    {
        std::lock_guard lock(mutex_);
        // The gap runs from the last logged warning, not the last failure, so a steady outage
        // still shows: failures at 0, 30 and 60 s log at 0 and 60. Cycle reports, intraday points
        // and trade reports share this one limit.
        if (last_warning_ && now - *last_warning_ < kWarningSpacing) return;
        last_warning_ = now;
    }
    norvik::utils::logger::get_logger(kModule)->warn("Backend telemetry relay: {} failed: {}", what, failure.what());
}

template <class F>
void BackendRelayTelemetry::relay(const char* what, F&& call) {
    {
        // Held only for the check. A slow push then blocks neither close() nor report_trade(), and
        // warn_failure() can take the same non-recursive mutex. A call that passed the check may
        // still finish after close().
        std::lock_guard lock(mutex_);
        if (closed_) return;
    }
    try {
        call();
    } catch (const Error& failure) {
        warn_failure(what, failure);
    }
}

void BackendRelayTelemetry::publish(const CycleReport& report) {
    relay("cycle report", [&] { client_->push_cycle_report(report.to_json()); });
}

void BackendRelayTelemetry::publish_intraday(const std::string& symbol, const std::vector<IntradayPoint>& points) {
    relay("intraday points", [&] {
        Json rows = Json::array();
        for (const IntradayPoint& point : points) rows.push_back(point.to_json());
        client_->push_intraday(symbol, rows);
    });
}

void BackendRelayTelemetry::close() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Taking the handle under the lock leaves worker_ empty, so a second close() has nothing
        // to join.
        worker = std::move(worker_);
    }
    // closed_ is set before the wake-up, so a loop sleeping out a long retry delay wakes, sees it
    // and ends. The join stays outside the lock because the loop needs mutex_ to finish, and it
    // must not run on the relay's own thread.
    wake_->set();
    if (worker.joinable()) worker.join();
}

// --- trade reports -------------------------------------------------------------

void BackendRelayTelemetry::on_trade_acknowledged(TradeAcknowledged callback) {
    std::lock_guard lock(mutex_);
    acknowledged_ = std::move(callback);
}

std::size_t BackendRelayTelemetry::pending_trade_reports() const {
    std::lock_guard lock(mutex_);
    return trades_.size();
}

void BackendRelayTelemetry::report_trade(const std::string& level, const std::string& message, const Json& context) {
    // The strings and the JSON are copied before the lock is taken, which keeps the locked section
    // short.
    TradeReport report{level, message, context};
    bool full = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            // No retry any more; the queue's order still holds.
            if (!trades_.empty()) return;
        } else if (trades_.size() >= kTradeQueueLimit) {
            full = !warned_full_;
            warned_full_ = true;
        } else {
            trades_.push_back(std::move(report));
            // worker_ stays joinable until close() takes it, so later reports reuse the thread.
            // The new loop blocks on mutex_ until this scope ends, and io.run() returns once
            // trade_loop() does, which ends the thread.
            if (!worker_.joinable()) {
                worker_ = std::thread([this] {
                    boost::asio::io_context io;
                    boost::asio::co_spawn(io, trade_loop(), boost::asio::detached);
                    io.run();
                });
            }
            wake_->set();
            return;
        }
    }
    if (full) {
        norvik::utils::logger::get_logger(kModule)->warn(
            "Backend telemetry relay: {} trade reports wait already; later ones are sent again at the next start",
            kTradeQueueLimit);
        return;
    }
    send_trade(report);
}

// Runs without mutex_ held, since it takes the lock itself and the client call may be slow. The
// status handler comes before the general one, so a permanent refusal is told apart from a failure
// worth retrying.
BackendRelayTelemetry::Sent BackendRelayTelemetry::send_trade(const TradeReport& report) {
    const std::optional<std::int64_t> id = trade_id_of(report.context);
    try {
        client_->log_event(report.message, report.level, report.context, "trades");
    } catch (const client::BackendStatusError& failure) {
        if (!failure.permanent()) {
            warn_failure("trade report", failure);
            return Sent::failed;
        }
        // Logged directly, not through warn_failure(), so the one-minute limit cannot hide a
        // refused trade.
        norvik::utils::logger::get_logger(kModule)->warn(
            "Backend telemetry relay: trade report {} refused ({}); not sent again in this run",
            id ? std::to_string(*id) : std::string("without a trade id"), failure.what());
        return Sent::refused;
    } catch (const Error& failure) {
        warn_failure("trade report", failure);
        return Sent::failed;
    }
    TradeAcknowledged acknowledged;
    {
        // The callback is copied under the lock and called outside it, so it may call
        // pending_trade_reports() without deadlocking.
        std::lock_guard lock(mutex_);
        acknowledged = acknowledged_;
    }
    if (id && acknowledged) {
        // An exception here must not turn the result into a failure: the backend has the report
        // already, and a retry would send it again.
        try {
            acknowledged(*id);
        } catch (const std::exception& failure) {
            norvik::utils::logger::get_logger(kModule)->warn("Could not keep the acknowledgement of trade {}: {}", *id,
                                                              failure.what());
        }
    }
    return Sent::accepted;
}

boost::asio::awaitable<void> BackendRelayTelemetry::trade_loop() {
    while (true) {
        wake_->clear();  // a report queued from here on wakes the wait below
        std::optional<TradeReport> head;
        std::optional<core::Duration> wait;  // none: until woken
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return;
            const core::Duration now = clock_->monotonic();
            // The head is copied, not taken out, so it keeps its place and still counts as pending
            // while it is being sent.
            if (!trades_.empty() && now >= retry_at_) head = trades_.front();
            else if (!trades_.empty()) wait = retry_at_ - now;
        }
        if (!head) {
            // A new report also ends this wait, but the next pass works the delay out again from
            // retry_at_, so it does not hasten the head's retry.
            if (wait) co_await wake_->wait_for(*wait);
            else co_await wake_->wait();
            continue;
        }
        const Sent sent = send_trade(*head);
        std::lock_guard lock(mutex_);
        // A refused report leaves the queue just like an accepted one, and the back-off starts
        // afresh for the report behind it.
        if (sent != Sent::failed) {
            trades_.pop_front();  // only this loop takes from the queue
            retry_after_ = kTradeRetryFirst;
            retry_at_ = core::Duration{};
            if (trades_.empty()) warned_full_ = false;
        } else {
            // The clock is read again so that the pause counts from the end of the attempt. The
            // delay is used before it is doubled: failures in a row wait 1, 2, 4, 8, 16, 32 and
            // then 60 s, as 64 is capped.
            retry_at_ = clock_->monotonic() + retry_after_;
            retry_after_ = std::min(retry_after_ * 2, kTradeRetryMost);
        }
    }
}

}  // namespace norvik::trader_core::execution::telemetry
