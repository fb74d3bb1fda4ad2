#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"

#include <string>
#include <utility>

#include "norvik/core/errors.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

namespace {

// SQLite's primary result codes (sqlite3.h; fixed by its C interface). An
// extended code carries its primary code in its low byte.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

// What the lines of a kind say.
struct KindText {
    const char* refused;    // "<what> not <done> in the portfolio store"
    const char* again;      // when it is written again
    const char* written;    // "<what> <done> in the portfolio store"
};

KindText text_of(Housekeeping kind) {
    switch (kind) {
        case Housekeeping::account_save:
            return {"Account save not recorded", "retrying at the next save", "Account save recorded"};
        case Housekeeping::revaluation:
            return {"Revaluation not stored", "storing again at the next revaluation", "Revaluation stored"};
    }
    // Only a value outside the enumeration gets here.
    throw norvik::ValueError("Unknown housekeeping write kind " + std::to_string(static_cast<int>(kind)));
}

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
        first = refusals_[kind]++ == 0;
    }
    if (first) norvik::utils::logger::log_line(refusal_line(kind, e.what()));
}

void HousekeepingNotices::written(Housekeeping kind) {
    std::size_t refusals = 0;
    {
        std::lock_guard lock(mutex_);
        const auto entry = refusals_.find(kind);
        if (entry != refusals_.end()) refusals = std::exchange(entry->second, 0);
    }
    if (refusals > 0) norvik::utils::logger::log_line(written_line(kind, refusals));
}

std::size_t HousekeepingNotices::outstanding(Housekeeping kind) const {
    std::lock_guard lock(mutex_);
    const auto entry = refusals_.find(kind);
    return entry == refusals_.end() ? 0 : entry->second;
}

std::string HousekeepingNotices::refusal_line(Housekeeping kind, const std::string& reason) {
    const KindText text = text_of(kind);
    return std::string("⚠️ ") + text.refused + " in the portfolio store: store busy (" + reason + "); " + text.again;
}

std::string HousekeepingNotices::written_line(Housekeeping kind, std::size_t refusals) {
    const std::string after = " after " + std::to_string(refusals) + " busy refusal" + (refusals == 1 ? "" : "s");
    return std::string("✅ ") + text_of(kind).written + " in the portfolio store" + after;
}

}  // namespace norvik::trader_core::execution::cycle_engine
