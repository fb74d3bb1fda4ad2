/*
 * Runs a store write again while it is refused busy, and turns runs of such refusals into a pair
 * of console lines. The retry loop stands alone and reports only through its return value, its
 * callback and the exception it lets out. The notices keep a count per kind under one mutex: a
 * refusal raises it, a write that goes through resets it, and only the steps away from zero and
 * back to zero are logged. The wording for both lines comes from one table, picked by kind.
 */
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "norvik/core/errors.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

namespace {

// What the lines of a kind say.
struct KindText {
    const char* refused;    // "<what> not <done> in the portfolio store"
    const char* again;      // when it is written again
    // A string, unlike its neighbours, because the account save's text is built at run time from
    // the stop's bound.
    std::string at_stop;    // what becomes of it when the run stops (no next occasion)
    const char* written;    // "<what> <done> in the portfolio store"
};

KindText text_of(Housekeeping kind) {
    switch (kind) {
        case Housekeeping::account_save:
            // The stop records the save itself (save_account_at_stop).
            return {"Account save not recorded", "retrying at the next save",
                    "the stop keeps trying for up to " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           core::run_bounds::kStopSaveBound)
                                           .count()) +
                        " s from its signal",
                    "Account save recorded"};
        case Housekeeping::revaluation:
            // The stop stores no revaluation; the next start revalues.
            return {"Revaluation not stored", "storing again at the next revaluation",
                    "not stored again: the run is stopping (the next run's start stores its own)",
                    "Revaluation stored"};
    }
    // Only a value outside the enumeration gets here.
    throw norvik::ValueError("Unknown housekeeping write kind " + std::to_string(static_cast<int>(kind)));
}

}  // namespace

// The deadline is looked at only after a refusal, so `attempt` runs at least once even when the
// deadline has already passed.
std::size_t retry_while_busy(core::Clock& clock, core::Duration deadline, const std::function<void()>& attempt,
                             const std::function<void()>& on_refusal, core::Duration pause) {
    std::size_t refusals = 0;
    while (true) {
        const core::Duration begun = clock.monotonic();
        try {
            attempt();
            return refusals;
        } catch (const std::exception& e) {
            if (!refused_busy(e)) throw;
            ++refusals;
            if (on_refusal) on_refusal();
            const core::Duration now = clock.monotonic();
            // The time spent in `on_refusal` counts as part of the last attempt. With now at 100
            // s, a last attempt of 2 s and a pause of 1 s, the next would end at 103 s: a deadline
            // of 102 s rethrows the refusal, one of 103 s still allows it.
            if (now + pause + (now - begun) > deadline) throw;
        }
        clock.sleep_for(pause);
    }
}

void HousekeepingNotices::follow_stop(std::function<bool()> stopping) {
    std::lock_guard lock(mutex_);
    // An empty function is accepted: at_stop() then goes by stop_began_ alone.
    stopping_ = std::move(stopping);
}

void HousekeepingNotices::stop_began() {
    std::lock_guard lock(mutex_);
    stop_began_ = true;
}

// Caller holds mutex_.
bool HousekeepingNotices::at_stop() const { return stop_began_ || (stopping_ && stopping_()); }

void HousekeepingNotices::refused(Housekeeping kind, const std::exception& e) {
    bool first = false;
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        // A kind's first use creates its count at 0, so the old value 0 marks the first refusal;
        // the next sees 1 and stays silent.
        first = refusals_[kind]++ == 0;
        // This calls the `stopping_` function with mutex_ held, so that function must not call
        // back into this object.
        stopping = at_stop();
    }
    // Logged after the lock is released, so slow output does not hold up other threads.
    if (first) norvik::utils::logger::log_line(refusal_line(kind, e.what(), stopping));
}

void HousekeepingNotices::written(Housekeeping kind) {
    std::size_t refusals = 0;
    {
        std::lock_guard lock(mutex_);
        const auto entry = refusals_.find(kind);
        // The entry stays with a count of 0, which makes the next refusal a first one again.
        if (entry != refusals_.end()) refusals = std::exchange(entry->second, 0);
    }
    if (refusals > 0) norvik::utils::logger::log_line(written_line(kind, refusals));
}

std::size_t HousekeepingNotices::outstanding(Housekeeping kind) const {
    std::lock_guard lock(mutex_);
    const auto entry = refusals_.find(kind);
    return entry == refusals_.end() ? 0 : entry->second;
}

std::string HousekeepingNotices::refusal_line(Housekeeping kind, const std::string& reason, bool at_stop) {
    const KindText text = text_of(kind);
    return std::string("⚠️ ") + text.refused + " in the portfolio store: store busy (" + reason + "); " +
           (at_stop ? text.at_stop : std::string(text.again));
}

std::string HousekeepingNotices::written_line(Housekeeping kind, std::size_t refusals) {
    const std::string after = " after " + std::to_string(refusals) + " busy refusal" + (refusals == 1 ? "" : "s");
    return std::string("✅ ") + text_of(kind).written + " in the portfolio store" + after;
}

}  // namespace norvik::trader_core::execution::cycle_engine
