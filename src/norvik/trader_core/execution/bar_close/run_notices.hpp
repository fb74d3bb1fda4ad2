#pragma once
// norvik.trader_core.execution (bar-close road): the two notices a live run
// owes a user who would otherwise see silence (internal to the engine and its
// tests; not installed).
//
// SilentSymbolWatch: a symbol of the run for which the stream closes no bar
// while other symbols close theirs is either unknown to the stream or not
// trading today; after a few such bars the run says so, once per symbol. While
// the market is closed no bar closes at all, so the watch stays quiet.
//
// ClosedMarketNotice: a run started while the market is closed would only
// wait; one line says so, with the next open. The status is asked on a thread
// of the notice's own (a backend request may take seconds), and an answer that
// comes late, or a failure, prints nothing.
//
// Threads: both are used from the engine's loop thread; the notice's worker
// thread only writes the answer it is waiting for.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "norvik/core/datetime.hpp"
#include "norvik/trader_core/execution/market_status.hpp"

namespace norvik::trader_core::execution::cycle_engine {

class SilentSymbolWatch {
public:
    // How many bar periods with bars of other symbols and none of a watched
    // symbol make it silent.
    static constexpr std::size_t kSilentPeriods = 4;

    // Watches `symbols` (upper-cased as bars name them).
    explicit SilentSymbolWatch(std::vector<std::string> symbols);

    // Notes one closed bar of any streamed symbol (upper-cased) for the bar
    // period starting at `period`. Returns the lines to print now: one per
    // watched symbol that has no bar in the last kSilentPeriods complete
    // periods in which other symbols closed bars, each symbol at most once
    // per watch. A period is complete when a bar of a later period arrives
    // (bars of one period close one symbol after another).
    std::vector<std::string> on_bar(const std::string& symbol, const core::DateTime& period);

private:
    std::vector<std::string> symbols_;
    // The periods seen, newest last (at most kSilentPeriods + 1 kept), and
    // the symbols that closed a bar in each.
    std::vector<std::pair<core::DateTime, std::set<std::string>>> periods_;
    std::set<std::string> reported_;
};

class ClosedMarketNotice {
public:
    // How long after asking an answer still prints its line.
    static constexpr core::Duration kTimeout = std::chrono::seconds(5);

    ClosedMarketNotice();
    // Waits for a status request still running (the service bounds it).
    ~ClosedMarketNotice();
    ClosedMarketNotice(const ClosedMarketNotice&) = delete;
    ClosedMarketNotice& operator=(const ClosedMarketNotice&) = delete;

    // Asks `status` once, on the notice's worker thread; `now` is the time
    // of asking (its zone is the zone the next open is shown in). A second
    // call does nothing.
    void ask(std::shared_ptr<MarketStatus> status, const core::DateTime& now);
    // Whether the worker has finished (an answer or a failure).
    bool answered() const;
    // The line to print, once: when the answer came, says the market is not
    // open, and `now` is within kTimeout of the asking. Otherwise none (also
    // after a failure, a late answer, or once the line was handed out).
    std::optional<std::string> take_line(const core::DateTime& now);

    // The line for one status answer shown in `zone` (none: open market).
    static std::optional<std::string> line_for(const MarketStatusAnswer& answer, const std::optional<core::TimeZone>& zone);

private:
    struct Answer {
        mutable std::mutex mutex;
        bool done = false;
        std::shared_ptr<const MarketStatusAnswer> status;  // null after a failure
    };
    std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();
    std::optional<core::DateTime> asked_at_;
    bool finished_ = false;
    // Declared last: destroyed (joined) first, while the answer still exists.
    std::unique_ptr<boost::asio::thread_pool> worker_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
