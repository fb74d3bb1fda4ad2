// The engine's queued signals (kept by its polling road on both roads):
// stored in the signal store, loaded back, and replayed when trading is
// allowed (run_forever at start), priced from the day's history or, over a
// bar stream, from the feed's latest price.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "norvik/core/cancellation.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/execution/signal_store.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using norvik::utils::logger::log_line;

namespace {

// Turns a missing store into an exception, so that each caller's own handling decides: saving and
// loading log it and carry on, while marking a signal during a replay lets it end the run.
signal_store::SignalStore& attached(const std::shared_ptr<signal_store::SignalStore>& store) {
    if (!store) throw AttributeError("no signal store is attached to the engine");
    return *store;
}

// The batch record a queued signal is filled under.
Json queued_batch(const SignalSnapshot& signal, const core::DateTime& now) {
    // No bars stand behind this record, so the window has zero length (start and end are both now)
    // and volume, trades and delta are zero. Only the bias, VWAP, strategy signal and side come
    // from the signal.
    Json batch = Json::object();
    batch["symbol"] = signal.symbol;
    batch["window_start"] = now.isoformat();
    batch["window_end"] = now.isoformat();
    batch["status"] = "executing_queued";
    batch["bias"] = signal.bias;
    batch["delta_pct"] = 0.0;
    batch["total_volume"] = 0.0;
    batch["trades"] = 0;
    batch["vwap"] = signal.vwap;
    batch["strategy_signal"] = signal.strategy_signal;
    // A missing side and an empty one both become HOLD.
    batch["execution_side"] = signal.side && !signal.side->empty() ? *signal.side : "HOLD";
    return batch;
}

}  // namespace

// Writes the store's id back into the caller's snapshot, so the caller must pass the object it
// keeps: the replay needs that id to mark the row. When storing fails, the error is only logged
// and signal_id stays as it was.
void PollingRoad::_save_signal_to_queue(SignalSnapshot& snapshot) {
    try {
        signal_store::SignalEntry entry;
        entry.symbol = snapshot.symbol;
        entry.side = snapshot.side;
        entry.strategy_signal = snapshot.strategy_signal;
        entry.bias = snapshot.bias;
        entry.generated_at = snapshot.generated_at;
        entry.signal_price = snapshot.signal_price;
        entry.vwap = snapshot.vwap;
        entry.target_qty = snapshot.target_qty;
        entry.note = snapshot.note;
        entry.delta_pct = snapshot.delta_pct;
        entry.batch_label = snapshot.batch_label;
        snapshot.signal_id = attached(signal_store_).enqueue_signal(entry);
    } catch (const core::Interrupt&) {
        throw;
    } catch (const std::exception& e) {
        // A cancellation can also arrive as an ordinary exception. Logging it like a store error
        // would let a cancelled run carry on.
        if (core::is_cancellation(e)) throw;
        log_line(std::string("⚠️ Failed to save signal to persistent storage: ") + e.what());
    }
}

// Appends stored rows to the list in memory, matching by id, so a repeated call adds only what is
// not there yet. A row without note or delta_pct stops the load but keeps what came before: with
// three rows and a bad second one, the first stays listed and the third is not reached.
void PollingRoad::_load_queued_signals_from_storage() {
    try {
        const std::vector<signal_store::QueuedSignal> rows = attached(signal_store_).get_queued_signals("queued");
        if (rows.empty()) return;
        log_line("Loading " + std::to_string(rows.size()) + " queued signal(s) from persistent storage...");
        // A signal already listed is not listed twice (a replay would fill it
        // twice).
        std::set<std::string> listed;
        for (const SignalSnapshot& queued : queued_signals_)
            if (queued.signal_id && !queued.signal_id->empty()) listed.insert(*queued.signal_id);
        std::size_t loaded = 0;
        for (const signal_store::QueuedSignal& row : rows) {
            if (listed.count(row.signal_id)) continue;
            if (!row.note) throw KeyError("'note'");
            if (!row.delta_pct) throw KeyError("'delta_pct'");
            // Filled by position, so this order must follow the member order of SignalSnapshot.
            // Neighbours of the same type could be swapped without a compile error.
            SignalSnapshot snapshot{row.symbol,     row.side,        row.strategy_signal, row.bias,
                                    row.generated_at, row.signal_price, row.vwap,          row.target_qty,
                                    *row.note,        *row.delta_pct};
            snapshot.batch_label = row.batch_label;
            snapshot.signal_id = row.signal_id;
            queued_signals_.push_back(std::move(snapshot));
            listed.insert(row.signal_id);
            ++loaded;
        }
        log_line("✅ Loaded " + std::to_string(loaded) + " queued signal(s) from storage");
    } catch (const core::Interrupt&) {
        throw;
    } catch (const std::exception& e) {
        if (core::is_cancellation(e)) throw;
        log_line(std::string("⚠️ Failed to load queued signals from storage: ") + e.what());
    }
}

// One instance serves the whole run, so a later signal is executed against the cash and holdings
// that earlier fills left behind.
struct PollingRoad::QueueReplay {
    std::map<std::string, double> positions;  // symbol -> held quantity, updated by every fill
    double cash = 0.0;                        // the cash bucket, updated by every fill
    // Processed without a fill: taken off the list at the end.
    std::vector<SignalSnapshot> unfilled;
    // Counts signals that came through execution without an error, filled or not. Those skipped
    // for want of a price are not counted.
    std::size_t processed = 0;
    bool filled_any = false;
};

// A filled signal leaves the list at once, one that ran without a trade leaves after the loop, and
// one without a price or with an error before any fill stays for a later run. With A filled, B
// unpriced and C not traded, A is erased at index 0, B moves there and is passed over, C is noted
// at index 1, and the list ends as just B.
void PollingRoad::_process_queued_signals(const core::DateTime& now) {
    if (queued_signals_.empty()) return;
    log_line("Processing " + std::to_string(queued_signals_.size()) + " queued signal(s) from previous session...");
    const portfolio::service::PortfolioSummary summary = services_.portfolio->get_summary();
    QueueReplay replay;
    for (const Json& row : summary.positions)
        replay.positions[row.at("symbol").get<std::string>()] = row.at("qty").get<double>();
    replay.cash = summary.cash;

    try {
        std::size_t index = 0;
        // The index moves on only when nothing was erased. After an erase the next signal already
        // sits at the same index, and advancing would skip it.
        while (index < queued_signals_.size())
            if (!replay_queued(index, now, replay)) ++index;
        for (const SignalSnapshot& signal : replay.unfilled) {
            // The copy was taken after the replay had written the new price and time, so it still
            // matches its entry in the list.
            const auto it = std::find(queued_signals_.begin(), queued_signals_.end(), signal);
            if (it == queued_signals_.end()) continue;
            queued_signals_.erase(it);
            // The store row is marked executed even though no trade came of it: the mark means the
            // signal is used up, not that it was filled.
            if (signal.signal_id && !signal.signal_id->empty())
                attached(signal_store_).mark_executed(*signal.signal_id, now);
        }
    } catch (...) {
        // The account file follows the store, also when the replay fails.
        if (replay.filled_any) save_account(state_, services_);
        throw;
    }
    if (replay.filled_any) save_account(state_, services_);
    if (replay.processed > 0) log_line("Processed " + std::to_string(replay.processed) + " queued signal(s).");
}

// Returns true exactly when the entry was erased, also if a later step failed and was logged.
// Cancellations and store failures are thrown and end the whole replay, while other errors cost
// only this signal.
bool PollingRoad::replay_queued(std::size_t index, const core::DateTime& now, QueueReplay& replay) {
    SignalSnapshot& signal = queued_signals_[index];
    bool removed = false;
    // Must be read before generated_at is overwritten below. Age only warns and does not block:
    // 90000 seconds give 25.0 hours and a warning, exactly 24 hours give none.
    const double hours = core::total_seconds(now - signal.generated_at) / 3600.0;
    if (hours > 24)
        log_line("[" + signal.symbol + "] Warning: Signal is " + format_figure(hours, ".1f") +
                 " hours old (generated at " + signal.generated_at.strftime("%Y-%m-%d %H:%M:%S") + ")");
    // Copied because the signal reference points into the vector. Once the entry is erased, it no
    // longer refers to this signal.
    const std::string symbol = signal.symbol;
    std::exception_ptr store_failure;
    // A filled signal leaves the list and is marked in the store at once,
    // before anything else can fail, so that no later run fills it again.
    auto retire_filled = [&] {
        const std::optional<std::string> id = signal.signal_id;
        queued_signals_.erase(queued_signals_.begin() + static_cast<std::ptrdiff_t>(index));
        removed = true;
        replay.filled_any = true;
        if (id && !id->empty()) {
            try {
                attached(signal_store_).mark_executed(*id, now);
            } catch (...) {
                // Held rather than thrown, so the handler below can tell a store failure from an
                // ordinary signal error and stop the run instead of logging and continuing.
                store_failure = std::current_exception();
            }
        }
    };
    // With the executing flag, this detects a fill hidden by an exception: if executed_at changed
    // while execution was under way, the fill counts as recorded.
    std::optional<core::DateTime> executed_before;
    bool executing = false;
    try {
        if (!state_.last_seen_price.get(symbol) && !price_for_queued(symbol, now)) return false;
        // price_for_queued hands its result over through the last-seen prices, hence the second
        // lookup.
        signal.signal_price = state_.last_seen_price.get(symbol).value_or(signal.signal_price);
        signal.generated_at = now;
        executed_before = signal.executed_at;
        executing = true;
        const SignalExecutionResult result =
            desk_.execute_signal(signal, queued_batch(signal, now), now, replay.positions, replay.cash);
        executing = false;
        if (result.trade) {
            // Taken before the entry is retired, since the side cannot be read through the
            // reference afterwards.
            const std::string side_text = signal.side.value_or("None");
            retire_filled();
            if (store_failure) std::rethrow_exception(store_failure);
            log_line("[" + symbol + "] Queued " + side_text + " signal executed successfully.");
            Json context = Json::object();
            context["symbol"] = symbol;
            context["side"] = side_text;
            const auto executed_qty = result.summary.find("executed_qty");
            context["qty"] = executed_qty == result.summary.end() ? Json(0) : *executed_qty;
            services_.log_system_event("queued_signal_executed", symbol + " queued " + side_text + " signal executed",
                                      "info", context);
        } else {
            // Stays listed for now and is removed by the caller after the loop.
            replay.unfilled.push_back(signal);
        }
        ++replay.processed;
    } catch (const core::Interrupt&) {
        throw;
    } catch (const std::exception& e) {
        if (core::is_cancellation(e) || store_failure) throw;
        // A failure after the fill was recorded (the trade line, say) still
        // retires the signal.
        if (executing && !removed && signal.executed_at != executed_before) retire_filled();
        if (store_failure) std::rethrow_exception(store_failure);
        log_line("Error processing queued signal for " + symbol + ": " + e.what() + ". Continuing...");
    }
    return removed;
}

// On true, the last-seen price of the symbol is set; on false, the reason has been logged and
// nothing was stored. A second queued signal for the same symbol then finds the price and needs no
// lookup.
bool PollingRoad::price_for_queued(const std::string& symbol, const core::DateTime& now) {
    if (state_.bar_close) {
        // The feed's latest price; its errors are the replay's (the
        // per-signal guard). At the start-up replay the feed has not started
        // yet, so only symbols with a last-seen price fill then.
        data::data_service::DataService& feed = *services_.data;
        if (!feed.offers(data::data_service::DataOp::GetLatestPrice)) {
            log_line("[" + symbol + "] WebSocket service does not provide price lookup. Skipping.");
            return false;
        }
        const std::optional<double> latest = feed.get_latest_price(symbol);
        // Zero counts as no price, otherwise it would be stored as last seen and used for the
        // fill.
        if (!latest || *latest == 0.0) {
            log_line("[" + symbol + "] No WebSocket price available for queued signal. Skipping.");
            return false;
        }
        state_.last_seen_price.set(symbol, *latest);
        return true;
    }
    try {
        const core::Table history = _load_symbol_history(symbol, now, false, false);
        // This check also protects the back() below, which is undefined on an empty column.
        if (history.num_rows() == 0) {
            log_line("[" + symbol + "] No data available for queued signal. Skipping.");
            return false;
        }
        // The last row is taken as the latest price, so the history has to be in time order.
        state_.last_seen_price.set(symbol, history.column("price").to_real(true).reals().back());
        return true;
    } catch (const core::Interrupt&) {
        throw;
    } catch (const std::exception& e) {
        if (core::is_cancellation(e)) throw;
        log_line("[" + symbol + "] Error loading data for queued signal: " + e.what() + ". Skipping.");
        return false;
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
