// The account save: the account file from the portfolio's summary, then the
// store's record of it; the run's saves (a refusal busy waits for the next
// save) and the stop's (tried again within the stop's bound).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "norvik/core/run_bounds.hpp"
#include "norvik/trader_core/execution/account_book.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::execution::cycle_engine {

namespace {

// One account save the store is to record: the last trade id the file
// covers and the save's own mark (its last_update).
struct WrittenAccount {
    std::int64_t trade_id = 0;
    std::string mark;
};

// The bot's starting capital as every save records it in the account file's
// initial_capital: the store's initial cash; none from a store that does not
// tell it, and the save then keeps the file's own.
std::optional<double> store_starting_capital(PortfolioService& store) {
    try {
        if (const double capital = store.initial_cash(); capital != 0.0 && std::isfinite(capital)) return capital;
    } catch (const AttributeError&) {
    }
    return std::nullopt;
}

// The account file; the last trade id it covers and its mark, none when the
// book could not write it (the book logs and swallows that). The account is
// clean from the start: a fill made meanwhile (from another thread) dirties
// it again.
std::optional<WrittenAccount> write_account_file(EngineState& state, EngineServices& services,
                                                 std::optional<double> equity) {
    services.account_dirty = false;
    const portfolio::service::PortfolioSummary summary = services.portfolio->get_summary();
    Json positions = Json::object();
    for (const Json& row : summary.positions) {
        Json entry = Json::object();
        // Whole share counts stay integers in the file ("qty": 100).
        entry["qty"] = detail::quantity_json(row.value("qty", 0.0));
        entry["avg_cost"] = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
        positions[row.value("symbol", std::string())] = entry;
    }
    const std::int64_t last_id = services.portfolio->last_trade_id();
    std::optional<std::string> mark =
        services.account_book->save_account(summary.cash, positions, equity ? *equity : summary.equity,
                                            state.config->account_id, store_starting_capital(*services.portfolio));
    if (!mark) return std::nullopt;
    return WrittenAccount{last_id, std::move(*mark)};
}

}  // namespace

bool save_account(EngineState& state, EngineServices& services, std::optional<double> equity) {
    const std::optional<WrittenAccount> covered = write_account_file(state, services, equity);
    if (!covered) return false;
    const bool recorded = housekeeping_write(services.housekeeping, Housekeeping::account_save, services.portfolio,
                                             [&] { services.portfolio->mark_account_saved(covered->trade_id, covered->mark); });
    // The file is written; the account stays dirty until the store has
    // recorded a save, so the next save (the timer's next second, the next
    // cycle, the stop) writes both again.
    if (!recorded) services.account_dirty = true;
    return recorded;
}

// How long the stop's record keeps trying a store that refuses it busy is
// kStopSaveBound, counted from the stop signal (from the stop's own start
// when it came without one): norvik-paper's whole stop ends within
// kStopBound of the signal, and after the save come the telemetry's close
// and the loop's last clean-up. The save is a write occasion of the store of
// its own, capped at the bound: its first attempt waits for another
// process's lock at most until then, later ones try without waiting.
void save_account_at_stop(EngineState& state, EngineServices& services, StopMarks& marks) {
    std::optional<WrittenAccount> covered;
    marks.account_file_writing = true;
    try {
        covered = write_account_file(state, services, std::nullopt);
    } catch (...) {
        marks.account_file_writing = false;
        throw;
    }
    if (covered) marks.account_file_saved = true;
    marks.account_file_writing = false;
    if (!covered) return;
    core::Clock& clock = *state.clock;
    const core::Duration begun = clock.monotonic();
    const core::Duration deadline =
        state.stop_request->signalled_at().value_or(begun) + core::run_bounds::kStopSaveBound;
    const trader_core::portfolio::service::WriteOccasion occasion(services.portfolio,
                                                                  std::max(deadline - begun, core::Duration::zero()));
    // Nothing fills during the stop, so the file stays the one recorded; the
    // last refusal propagates.
    retry_while_busy(clock, deadline, [&] { services.portfolio->mark_account_saved(covered->trade_id, covered->mark); });
    services.housekeeping.written(Housekeeping::account_save);
    marks.account_save_recorded = true;
}

void TradingEngine::_save_account(std::optional<double> equity) { save_account(impl_->state, impl_->services, equity); }

}  // namespace norvik::trader_core::execution::cycle_engine
