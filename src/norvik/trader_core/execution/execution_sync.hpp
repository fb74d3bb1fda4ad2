#pragma once
// The execution sync of the polling road: the backend's executions of the
// bot folded into the paper portfolio, each once ever. Internal to the
// trading engine (its backend link and its tests).
//
// One pass (pull) asks its ExecutionSource for the executions after the
// marker, oldest first, and applies them in that order to the portfolio as
// backend trades (buy/sell with the execution's identity; sides in any
// case). The rules:
//   - apply once: the store keeps the execution ids it applied and refuses
//     an id again, also after a restart;
//   - the marker is the greatest (executed_at, execution_id) applied or
//     skipped (by time, then by id as text, no id first; executions without
//     an aware time never move it), so that no execution is asked for twice
//     in a run; an empty marker starts from the store's latest execution;
//   - an unusable execution (not an object; a missing symbol, quantity,
//     price or side; a symbol that is empty or neither text nor a number; an
//     unknown side; a quantity or price that is not a finite number above 0;
//     a price above core::kMaxSharePrice; a notional (quantity × price) or,
//     unless the cash is settled, a cash after it that is not finite or
//     outside the range of whole paisa (core/money.hpp); figures the store
//     refuses, InvalidFigureError) is skipped with "Skipped backend
//     execution {id}: {reason}" and the rest of the batch applied;
//   - cash settled: an execution executed at or before the time of the
//     latest backend cash figure applied (cash_settled_through(); an empty
//     one starts from the store's) moves the holding only, since that cash
//     already holds it.
// Console (log_line): "Syncing {n} executions from backend...", the skip
// lines, then "Portfolio synced with backend executions."; a failure (the
// source's, a list that is no list, any error of the portfolio but its
// refusal of figures, a ValueError included) ends the pass with "Failed to
// sync with backend: {reason}", keeping what was applied and the marker of
// what was done, so that the failing execution is asked for again. The save action runs once after a pass (failed or not)
// that applied something; its failure after a failed pass is ignored.
//
// Threads: one thread at a time (the engine's loop thread).

#include <functional>
#include <optional>
#include <string>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"

namespace norvik::client {
class BackendClient;
}
namespace norvik::trader_core::portfolio::service {
class PortfolioService;
struct BackendExecution;
}  // namespace norvik::trader_core::portfolio::service

namespace norvik::trader_core::execution::cycle_engine {

// Where the execution sync reads the backend's executions.
class ExecutionSource {
public:
    virtual ~ExecutionSource() = default;
    // The executions after `since` (ISO 8601 text in UTC; none: from the
    // start) and, at that same time, after the execution `after_id`, oldest
    // first: a JSON list (null: none). Failures are raised.
    virtual core::json::Json executions_after(const std::optional<std::string>& since,
                                              const std::optional<std::string>& after_id) = 0;
};

// The executions of a backend client, in pages of 100. The client must
// outlive the source.
class BackendExecutionSource final : public ExecutionSource {
public:
    explicit BackendExecutionSource(client::BackendClient& client) : client_(client) {}
    core::json::Json executions_after(const std::optional<std::string>& since,
                                      const std::optional<std::string>& after_id) override;

private:
    client::BackendClient& client_;
};

class ExecutionSync {
public:
    // One pass (see the file comment). Never raises but for a cancellation
    // or an interrupt.
    void pull(ExecutionSource& source, portfolio::service::PortfolioService& portfolio,
              const std::function<void()>& save);

    // A backend cash figure as of `at` (UTC) was applied: executions up to
    // then are in it. An earlier time than the one held changes nothing.
    void cash_settled_through(const core::DateTime& at);

    // The marker: the latest execution applied or skipped (UTC) and its id.
    const std::optional<core::DateTime>& marker_time() const noexcept { return marker_time_; }
    const std::optional<std::string>& marker_id() const noexcept { return marker_id_; }
    // The time of the latest backend cash figure applied (UTC).
    const std::optional<core::DateTime>& cash_as_of() const noexcept { return cash_as_of_; }

private:
    // Sets `applied_any` as each execution lands, so that a failure partway
    // still knows that something was applied.
    void apply_batch(const core::json::Json& executions, portfolio::service::PortfolioService& portfolio,
                     bool& applied_any);
    void pass_marker(const portfolio::service::BackendExecution& execution);

    std::optional<core::DateTime> marker_time_;
    std::optional<std::string> marker_id_;
    std::optional<core::DateTime> cash_as_of_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
