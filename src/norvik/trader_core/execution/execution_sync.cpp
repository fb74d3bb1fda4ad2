#include "norvik/trader_core/execution/execution_sync.hpp"

#include <cmath>
#include <utility>

#include "norvik/client.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/money.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/peer_text.hpp"
#include "norvik/trader_core/execution/execution_sync_detail.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using core::json::Json;
using norvik::utils::logger::log_line;

// ---- Backend values ------------------------------------------------------------

namespace detail {

std::optional<core::DateTime> backend_time(const Json& object, const char* key) {
    const auto field = object.find(key);
    if (field == object.end() || !field->is_string()) return std::nullopt;
    const std::optional<core::DateTime> at = core::DateTime::parse_iso(field->get<std::string>());
    if (!at || !at->is_aware()) return std::nullopt;
    return at->to_utc();
}

double backend_real(const Json& value, std::string_view field) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (const auto read = core::parse_decimal(text, core::kLenientDecimal)) return *read;
        throw ValueError("could not convert string to float: " + core::peer_text_for_log(text) + " (" +
                         std::string(field) + ")");
    }
    throw TypeError(std::string(field) + " must be a number, not '" + core::json::type_name(value) + "'");
}

std::string backend_text(const Json& value) {
    std::string text;
    if (value.is_string())
        text = value.get<std::string>();
    else if (value.is_null())
        text = "None";
    else if (value.is_boolean())
        text = value.get<bool>() ? "True" : "False";
    else if (value.is_number_float())
        text = core::repr_double(value.get<double>());
    else
        text = core::json::dump_line(value);
    return core::peer_text_for_log(text);
}

}  // namespace detail

namespace {

using detail::backend_real;
using detail::backend_text;

// What a backend execution applies, or why it cannot be applied.
struct UsableExecution {
    std::string reason;  // empty when usable
    std::string symbol;
    std::string side;  // "BUY" or "SELL"
    double quantity = 0.0;
    double price = 0.0;
};

// Reads the four fields of a backend execution (an object), giving the first
// reason it is unusable (see the header).
UsableExecution read_execution(const Json& execution) {
    UsableExecution out;
    for (const char* key : {"symbol", "quantity", "price", "side"}) {
        if (!execution.contains(key)) {
            out.reason = std::string("missing ") + key;
            return out;
        }
    }
    const Json& symbol = execution.at("symbol");
    if (!symbol.is_string() && !symbol.is_number()) {
        out.reason = "symbol " + backend_text(symbol) + " is not a text";
        return out;
    }
    // A number stands for its text.
    out.symbol = symbol.is_string() ? symbol.get<std::string>() : backend_text(symbol);
    if (out.symbol.empty()) {
        out.reason = "empty symbol";
        return out;
    }
    const Json& side = execution.at("side");
    out.side = side.is_string() ? core::ascii_upper(side.get<std::string>()) : "";
    if (out.side != "BUY" && out.side != "SELL") {
        out.reason = "unknown side " + backend_text(side);
        return out;
    }
    for (auto [field, target] : {std::pair{"quantity", &out.quantity}, std::pair{"price", &out.price}}) {
        const Json& value = execution.at(field);
        double read = NAN;
        try {
            read = backend_real(value, field);
        } catch (const ValueError&) {
        } catch (const TypeError&) {
        }
        if (!(std::isfinite(read) && read > 0)) {
            out.reason = std::string(field) + " " + backend_text(value) + " is not a finite number above 0";
            return out;
        }
        *target = read;
    }
    if (out.price > core::kMaxSharePrice) out.reason = core::above_share_price_bound("price", out.price);
    return out;
}

// Why `amount` cannot be kept: not finite, or outside the range where a
// double holds whole paisa; empty when it can.
std::string money_reason(const std::string& what, double amount) {
    if (!std::isfinite(amount)) return what + " " + core::repr_double(amount) + " is not a finite number";
    if (!core::within_money_range(amount))
        return what + " " + core::repr_double(amount) + " is outside the range of whole paisa";
    return {};
}

// Why the figures an execution would write cannot be kept; empty when they
// can. Each field passes its own check while their product may leave the
// range, and a cash beyond it would make every later figure noise. A
// cash-settled execution leaves the cash as it is. The store holds its own
// figures to the same range; this check holds a handed portfolio to it too.
std::string overflow_reason(const UsableExecution& usable, bool cash_settled,
                            portfolio::service::PortfolioService& portfolio) {
    const double notional = usable.quantity * usable.price;
    if (std::string reason = money_reason("notional", notional); !reason.empty()) return reason;
    if (cash_settled) return {};
    const double cash = portfolio.get_summary().cash;
    const double after = usable.side == "BUY" ? cash - notional : cash + notional;
    return money_reason("resulting cash", after);
}

// The identity the store keeps of an execution (an object).
portfolio::service::BackendExecution identity_of(const Json& execution) {
    portfolio::service::BackendExecution identity;
    if (const auto id = execution.find("execution_id"); id != execution.end() && !id->is_null())
        identity.execution_id = id->is_string() ? id->get<std::string>() : core::json::dump_line(*id);
    if (const auto at = execution.find("executed_at"); at != execution.end() && at->is_string())
        identity.executed_at = core::DateTime::parse_iso(at->get<std::string>());
    return identity;
}

}  // namespace

Json BackendExecutionSource::executions_after(const std::optional<std::string>& since,
                                              const std::optional<std::string>& after_id) {
    return client_.get_order_executions(since, 100, after_id);
}

void ExecutionSync::pull(ExecutionSource& source, portfolio::service::PortfolioService& portfolio,
                         const std::function<void()>& save) {
    bool applied_any = false;
    try {
        // A run starts from the store's marker and cash time, so that a
        // restart never asks for what it already holds nor charges what an
        // earlier run's cash figure held.
        if (!marker_time_) marker_time_ = portfolio.last_execution_time();
        if (!cash_as_of_) cash_as_of_ = portfolio.cash_as_of();
        std::optional<std::string> since;
        if (marker_time_) since = marker_time_->to_utc().isoformat();
        const Json executions = source.executions_after(since, marker_id_);
        if (executions.is_null()) return;
        if (!executions.is_array())
            throw TypeError(std::string("executions must be a list, not '") + core::json::type_name(executions) + "'");
        if (executions.empty()) return;
        log_line("Syncing " + std::to_string(executions.size()) + " executions from backend...");
        apply_batch(executions, portfolio, applied_any);
        if (applied_any) save();
        log_line("Portfolio synced with backend executions.");
    } catch (const core::Interrupt&) {
        throw;
    } catch (const std::exception& e) {
        if (core::is_cancellation(e)) throw;
        // The error may quote the backend's answer.
        log_line("Failed to sync with backend: " + core::peer_text_for_log(e.what()));
        // What was applied stays applied, and the account file follows it.
        if (applied_any) {
            try {
                save();
            } catch (const std::exception&) {
            }
        }
    }
}

void ExecutionSync::apply_batch(const Json& executions, portfolio::service::PortfolioService& portfolio,
                                bool& applied_any) {
    for (const Json& execution : executions) {
        if (!execution.is_object()) {
            log_line("Skipped backend execution without id: not an object but '" +
                     std::string(core::json::type_name(execution)) + "'");
            continue;
        }
        portfolio::service::BackendExecution identity = identity_of(execution);
        identity.cash_settled = cash_as_of_ && identity.executed_at && identity.executed_at->is_aware() &&
                                identity.executed_at->to_utc() <= *cash_as_of_;
        const UsableExecution usable = read_execution(execution);
        std::string reason = usable.reason;
        if (reason.empty()) reason = overflow_reason(usable, identity.cash_settled, portfolio);
        bool applied = false;
        if (reason.empty()) {
            try {
                applied = usable.side == "BUY" ? portfolio.buy(usable.symbol, usable.quantity, usable.price, identity)
                                               : portfolio.sell(usable.symbol, usable.quantity, usable.price, identity);
            } catch (const portfolio::service::InvalidFigureError& refused) {
                // The store's own refusal of the figures: as lasting as ours.
                // Any other error of the portfolio ends the pass before this
                // execution, so that the next pass asks for it again.
                reason = refused.what();
            }
        }
        if (!reason.empty()) {
            // A bad execution never becomes good: skipped, and the marker
            // passes it so that it is not asked for again.
            const std::string label = identity.execution_id ? backend_text(Json(*identity.execution_id)) : "without id";
            log_line("Skipped backend execution " + label + ": " + reason);
            pass_marker(identity);
            continue;
        }
        // Applied now or held by the store already: either way done.
        applied_any = applied_any || applied;
        pass_marker(identity);
    }
}

void ExecutionSync::pass_marker(const portfolio::service::BackendExecution& execution) {
    if (!execution.executed_at || !execution.executed_at->is_aware()) return;
    const core::DateTime at = execution.executed_at->to_utc();
    // The backend's order: by time, then by id as text (no id first).
    const bool later = !marker_time_ || at > *marker_time_ ||
                       (at == *marker_time_ && execution.execution_id &&
                        (!marker_id_ || *execution.execution_id > *marker_id_));
    if (!later) return;
    marker_time_ = at;
    marker_id_ = execution.execution_id;
}

void ExecutionSync::cash_settled_through(const core::DateTime& at) {
    if (!cash_as_of_ || at > *cash_as_of_) cash_as_of_ = at;
}

}  // namespace norvik::trader_core::execution::cycle_engine
