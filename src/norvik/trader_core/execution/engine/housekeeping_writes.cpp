#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"

#include <utility>

#include "norvik/core/errors.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

namespace {

// SQLite's primary result codes (sqlite3.h; fixed by its C interface). An
// extended code carries its primary code in its low byte.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

std::size_t slot(Housekeeping kind) { return kind == Housekeeping::account_save ? 0 : 1; }

}  // namespace

bool is_store_busy(const std::exception& e) {
    if (const auto* store = dynamic_cast<const norvik::DatabaseError*>(&e)) {
        const int primary = store->code() & 0xff;
        if (primary == kSqliteBusy || primary == kSqliteLocked) return true;
    }
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    if (!nested || !nested->nested_ptr()) return false;
    try {
        nested->rethrow_nested();
    } catch (const std::exception& cause) {
        return is_store_busy(cause);
    } catch (...) {
    }
    return false;
}

void HousekeepingNotices::refused(Housekeeping kind, const std::exception& e) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = refusals_[slot(kind)]++ == 0;
    }
    if (first) norvik::utils::logger::log_line(refusal_line(kind, e.what()));
}

void HousekeepingNotices::written(Housekeeping kind) {
    std::size_t refusals = 0;
    {
        std::lock_guard lock(mutex_);
        refusals = std::exchange(refusals_[slot(kind)], 0);
    }
    if (refusals > 0) norvik::utils::logger::log_line(written_line(kind, refusals));
}

std::size_t HousekeepingNotices::outstanding(Housekeeping kind) const {
    std::lock_guard lock(mutex_);
    return refusals_[slot(kind)];
}

std::string HousekeepingNotices::refusal_line(Housekeeping kind, const std::string& reason) {
    if (kind == Housekeeping::account_save)
        return "⚠️ Account save not recorded in the portfolio store: store busy (" + reason +
               "); retrying at the next save";
    return "⚠️ Revaluation not stored in the portfolio store: store busy (" + reason +
           "); storing again at the next revaluation";
}

std::string HousekeepingNotices::written_line(Housekeeping kind, std::size_t refusals) {
    const std::string after = " after " + std::to_string(refusals) + " busy refusal" + (refusals == 1 ? "" : "s");
    if (kind == Housekeeping::account_save) return "✅ Account save recorded in the portfolio store" + after;
    return "✅ Revaluation stored in the portfolio store" + after;
}

}  // namespace norvik::trader_core::execution::cycle_engine
