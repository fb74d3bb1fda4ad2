// The bar-close road's notices: a symbol the stream never prints, and a run
// started while the market is closed.
#include "norvik/trader_core/execution/bar_close/run_notices.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "norvik/core/json.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// ---- SilentSymbolWatch ----------------------------------------------------------

SilentSymbolWatch::SilentSymbolWatch(std::vector<std::string> symbols) : symbols_(std::move(symbols)) {}

std::vector<std::string> SilentSymbolWatch::on_bar(const std::string& symbol, const core::DateTime& period) {
    std::vector<std::string> lines;
    // Only a bar later than the newest period goes on to the check below. A late bar still clears
    // its symbol for its own period if that period is kept; one older than every kept period
    // matches nothing and is dropped.
    if (!periods_.empty() && period <= periods_.back().first) {
        // A bar of a period already seen (or a late one of an older period).
        for (auto& [start, closed] : periods_)
            if (start == period) closed.insert(symbol);
        return lines;
    }
    // A new period: every one kept is complete now.
    if (periods_.size() >= kSilentPeriods) {
        for (const std::string& watched : symbols_) {
            if (reported_.count(watched) != 0) continue;
            // One bar in any of the last four periods is enough to keep a symbol from being
            // reported.
            const bool silent = std::none_of(periods_.end() - static_cast<std::ptrdiff_t>(kSilentPeriods),
                                             periods_.end(), [&](const auto& p) { return p.second.count(watched) != 0; });
            if (!silent) continue;
            reported_.insert(watched);
            lines.push_back("⚠️  No prints for " + watched + " in the last " + std::to_string(kSilentPeriods) +
                            " bars while other symbols traded (unknown to the stream, or not trading today)");
        }
    }
    periods_.emplace_back(period, std::set<std::string>{symbol});
    // Trimming after the append leaves four periods, just what the next check needs.
    if (periods_.size() > kSilentPeriods) periods_.erase(periods_.begin());
    return lines;
}

// ---- ClosedMarketNotice ---------------------------------------------------------

ClosedMarketNotice::ClosedMarketNotice() = default;

ClosedMarketNotice::~ClosedMarketNotice() {
    // join() lets the posted request finish, while the pool's own destructor would first stop it
    // and could drop a request not yet begun.
    if (worker_) worker_->join();
}

void ClosedMarketNotice::ask(std::shared_ptr<MarketStatus> status, const core::DateTime& now) {
    // A null service leaves asked_at_ unset, so a later call with a real one can still ask.
    if (asked_at_ || !status) return;
    asked_at_ = now;
    worker_ = std::make_unique<boost::asio::thread_pool>(1);
    // The task shares ownership of the answer and does not capture this. The request runs before
    // the lock is taken, so the loop thread never waits on the mutex for the length of a request.
    boost::asio::post(*worker_, [answer = answer_, status = std::move(status)] {
        std::shared_ptr<const MarketStatusAnswer> result;
        try {
            result = status->get_status();
        } catch (...) {
            // A failed request says nothing: the run goes on as it would.
            result = nullptr;
        }
        const std::lock_guard<std::mutex> lock(answer->mutex);
        answer->status = std::move(result);
        answer->done = true;
    });
}

bool ClosedMarketNotice::answered() const {
    const std::lock_guard<std::mutex> lock(answer_->mutex);
    return answer_->done;
}

std::optional<std::string> ClosedMarketNotice::take_line(const core::DateTime& now) {
    if (finished_ || !asked_at_) return std::nullopt;
    std::shared_ptr<const MarketStatusAnswer> status;
    {
        const std::lock_guard<std::mutex> lock(answer_->mutex);
        if (!answer_->done) {
            // Too late to be news: give up on it.
            if (now - *asked_at_ > kTimeout) finished_ = true;
            // Within the timeout finished_ stays false, so the caller can poll again.
            return std::nullopt;
        }
        status = answer_->status;
    }
    finished_ = true;
    // The age is checked again because the answer may have landed between two polls: asked at
    // 10:00:00 and next polled at 10:00:06, it prints nothing. Exactly five seconds still counts
    // as in time.
    if (!status || now - *asked_at_ > kTimeout) return std::nullopt;
    return line_for(*status, asked_at_->zone());
}

std::optional<std::string> ClosedMarketNotice::line_for(const MarketStatusAnswer& answer,
                                                        const std::optional<core::TimeZone>& zone) {
    if (core::json::truthy(answer.is_open)) return std::nullopt;
    std::string line = "🌙 The market is closed";
    if (answer.status_text.is_string() && !answer.status_text.get<std::string>().empty())
        line += " (" + answer.status_text.get<std::string>() + ")";
    if (answer.next_market_open) {
        core::DateTime next = *answer.next_market_open;
        // A time without a zone is shown as it stands, and the format below then leaves out the
        // zone name.
        if (zone && next.is_aware()) next = next.to_zone(*zone);
        line += ": next open " + next.strftime(next.is_aware() ? "%a %Y-%m-%d %H:%M %Z" : "%a %Y-%m-%d %H:%M");
    } else {
        line += ": no bars will close until it opens";
    }
    return line;
}

}  // namespace norvik::trader_core::execution::cycle_engine
