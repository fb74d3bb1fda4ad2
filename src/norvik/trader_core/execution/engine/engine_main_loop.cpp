// run_forever on both roads (the bar-close road's run is its own), the
// engine's background tasks.
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "norvik/core/cancellation.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/session_clock_service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using detail::joined;

using norvik::utils::logger::log_line;

namespace {

using detail::engine_logger;

}  // namespace

void TaskHandle::cancel() const {
    if (done()) return;
    auto sig = signal;
    boost::asio::post(executor, [sig] { sig->emit(boost::asio::cancellation_type::terminal); });
}

TaskHandle TradingEngine::spawn_task(boost::asio::awaitable<void> body, bool keep_engine) {
    TaskHandle handle;
    handle.executor = *impl_->loop.executor;
    auto finished = handle.finished;
    // A cancelled task keeps the engine alive, unless its body holds it
    // itself. Either way the task keeps its cancellation signal, where its
    // cancellation state lives, as long as the task lives, also past the
    // engine.
    std::shared_ptr<TradingEngine> self = keep_engine ? shared_from_this() : nullptr;
    boost::asio::co_spawn(
        *impl_->loop.executor, std::move(body),
        boost::asio::bind_cancellation_slot(
            handle.signal->slot(), [finished, self, signal = handle.signal](std::exception_ptr error) {
                finished->store(true);
                if (!error) return;
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    if (!core::is_cancellation(e)) engine_logger()->warn("Background task ended: {}", e.what());
                } catch (...) {
                }
            }));
    return handle;
}

boost::asio::awaitable<void> TradingEngine::run_forever(std::optional<std::int64_t> max_cycles) {
    impl_->loop.executor = co_await boost::asio::this_coro::executor;
    impl_->loop.thread = std::this_thread::get_id();
    const EngineConfig& cfg = *impl_->state.config;
    start();
    _sync_initial_portfolio();
    if (given(cfg.backend_url) && given(cfg.api_token) && given(cfg.account_id) && !cfg.local_mode) {
        impl_->backend->start_account_updates();
    }
    const core::DateTime now = now_tz();
    const bool can_trade = impl_->services.market_status->can_trade_now();
    // Once per run, on either road: over a bar stream before the feed
    // starts, so that only prices seen before can fill then.
    if (can_trade && !impl_->polling_road->queued_signals().empty()) {
        log_line("Market is open on startup. Processing queued signals...");
        impl_->polling_road->_process_queued_signals(now);
    }
    co_await impl_->road->run(max_cycles);
}

}  // namespace norvik::trader_core::execution::cycle_engine
