#pragma once
// norvik.trader_core.execution.backend_link: the trading engine's link to
// the bot's backend (internal to the engine and its tests; not installed).
//
// A TradingEngine owns one BackendLink, whichever road it runs: the backend
// client (the handed trading client, an Ardent client built at start, or the
// telemetry client), the execution sync and its marker, the account-update
// listener task and its stop event, and the reconciliation of cash and
// baselines with the bot's backend state. The portfolio, the account file
// and the baselines it moves are the engine's records, handed to the link.
//
// Threads: the engine's loop thread, like the engine's steps; stop() of the
// engine may stop the listener from the loop.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/datetime.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/execution_sync.hpp"

namespace norvik::client {
class BackendClient;
}

namespace norvik::trader_core::execution::cycle_engine {

struct EngineServices;
struct EngineState;

class BackendLink {
public:
    // The records outlive the link. `trading_client`: the client handed in
    // through EngineOptions (null: built by build_trading_client from the
    // config).
    BackendLink(EngineState& state, EngineServices& services, std::shared_ptr<client::BackendClient> trading_client);
    BackendLink(const BackendLink&) = delete;
    BackendLink& operator=(const BackendLink&) = delete;

    // The backend client (null: none). The slot keeps its address for the
    // link's life: reporters read the client through it.
    const std::shared_ptr<client::BackendClient>& client() const noexcept { return client_; }
    void set_client(std::shared_ptr<client::BackendClient> client) { client_ = std::move(client); }
    // client() becomes the handed trading client, else an Ardent client when
    // the config gives a backend URL and a token. A failure is logged; with
    // `raise_on_failure` and a warm start it raises RuntimeError.
    void build_trading_client(bool raise_on_failure);
    // The backend holds the bot's truth (the engine's
    // _backend_is_source_of_truth): a backend URL, a token and a client,
    // outside local mode.
    bool is_source_of_truth() const;

    // The engine's `_` operations of the backend (see cycle_engine.hpp).
    boost::asio::awaitable<void> sync_positions();
    void list_queued_orders(const Json& queued_orders) const;
    boost::asio::awaitable<void> account_update_listener_loop();
    void sync_portfolio();

    // Starts the listener as a task of the engine's loop (run_forever, when
    // the config names a backend, a token and an account, outside local mode).
    void start_account_updates();
    // Stops a running listener (one line); stop() calls it.
    void stop_account_updates();
    // The listener's stop event (null until the listener or run_forever made one).
    const std::shared_ptr<core::Event>& account_update_stop_event() const noexcept {
        return account_update_stop_event_;
    }

private:
    // One ACCOUNT_UPDATE frame of the listener.
    void apply_account_update(const Json& message);

    EngineState& state_;
    EngineServices& services_;
    std::shared_ptr<client::BackendClient> trading_client_;
    std::shared_ptr<client::BackendClient> client_;
    // The execution-sync marker and the time of the latest backend cash
    // figure applied (an ACCOUNT_UPDATE's time stamp or the reconciled
    // state's updated_at): that cash holds every backend execution up to then.
    ExecutionSync execution_sync_;
    std::optional<TaskHandle> account_update_task_;
    std::shared_ptr<core::Event> account_update_stop_event_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
