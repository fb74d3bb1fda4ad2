// norvik.data.pulse_client: the parts of the client's state (tick cache,
// subscriptions, callbacks, connection, REST fallback gateway).

#include <algorithm>
#include <utility>

#include "norvik/data/pulse_client_detail.hpp"
#include "norvik/data/terminal_gateway.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::pulse_client::detail {

// ---------------------------------------------------------------- TickCache

std::optional<TickData> TickCache::find(const std::string& symbol) const {
    // The tick is returned as a copy, so it stays valid after the lock is released, even when the
    // entry is overwritten or erased.
    std::lock_guard lock(lock_);
    if (auto it = entries_.find(symbol); it != entries_.end()) return it->second.tick;
    return std::nullopt;
}

// The caller must hold lock_, and the returned pointer may be used only while it does. A symbol
// already cached is accepted even when the cache is full; the limit applies to new symbols under
// Admission::bounded. At kMaxSymbols entries such a symbol gives null and Stored::full, while
// another admission still inserts it.
TickCache::Entry* TickCache::entry_for(const std::string& symbol, Admission admission, Stored& stored) {
    if (const auto found = entries_.find(symbol); found != entries_.end()) {
        stored = Stored::yes;
        return &found->second;
    }
    if (entries_.size() >= kMaxSymbols && admission == Admission::bounded) {
        stored = Stored::full;
        return nullptr;
    }
    Entry& entry = entries_[symbol];
    // The number is given once, at insertion, and updates leave it alone; a symbol erased and
    // stored again gets a new, higher one. prices() sorts by it.
    entry.order = next_order_++;
    stored = Stored::yes;
    return &entry;
}

// The key is passed separately, so a tick can be cached under a symbol other than its own
// tick.symbol.
TickCache::Stored TickCache::store_under(const std::string& symbol, const TickData& tick, Admission admission) {
    std::lock_guard lock(lock_);
    Stored stored = Stored::yes;
    if (Entry* entry = entry_for(symbol, admission, stored)) entry->tick = tick;
    return stored;
}

TickCache::Stored TickCache::store_keeping_change(TickData& tick, Admission admission) {
    std::lock_guard lock(lock_);
    // This must be asked before entry_for(), which inserts a missing symbol and would make every
    // one look known. For a known symbol the cached change fields win and are also written into
    // the caller's tick: with 1.5 cached and 0 arriving, both end up with 1.5. A new symbol keeps
    // the values it came with.
    const bool known = entries_.contains(tick.symbol);
    Stored stored = Stored::yes;
    Entry* entry = entry_for(tick.symbol, admission, stored);
    if (entry == nullptr) return stored;
    if (known) {
        tick.change = entry->tick.change;
        tick.change_percent = entry->tick.change_percent;
    }
    entry->tick = tick;
    return stored;
}

TickCache::Stored TickCache::refuse() {
    std::lock_guard lock(lock_);
    // The exchange returns the old flag and leaves it set, so the first call alone yields
    // first_refusal and a caller can tell it from the repeats.
    return std::exchange(refused_, true) ? Stored::refused : Stored::first_refusal;
}

void TickCache::erase(const std::string& symbol) {
    std::lock_guard lock(lock_);
    entries_.erase(symbol);
}

data_service::PriceMap TickCache::prices() const {
    // Rows are copied under the lock and sorted after it is released, which keeps writers waiting
    // only for the copy. The result follows first insertion: storing A, then B, then A again gives
    // A, B.
    std::vector<std::pair<std::uint64_t, std::pair<std::string, double>>> rows;
    {
        std::lock_guard lock(lock_);
        rows.reserve(entries_.size());
        for (const auto& [symbol, entry] : entries_) rows.push_back({entry.order, {symbol, entry.tick.price}});
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    data_service::PriceMap out;
    for (auto& [order, row] : rows) out.set(std::move(row.first), row.second);
    return out;
}

// ---------------------------------------------------------------- Subscriptions

std::set<std::string> Subscriptions::symbols() const {
    // Callers get a snapshot, which they can walk without the lock while other threads change the
    // set.
    std::lock_guard lock(lock_);
    return symbols_;
}

bool Subscriptions::contains(const std::string& symbol) const {
    std::lock_guard lock(lock_);
    return symbols_.contains(symbol);
}

void Subscriptions::add_symbol(std::string symbol) {
    std::lock_guard lock(lock_);
    symbols_.insert(std::move(symbol));
}

void Subscriptions::remove_symbol(const std::string& symbol) {
    std::lock_guard lock(lock_);
    symbols_.erase(symbol);
}

void Subscriptions::replace_symbols(std::set<std::string> symbols) {
    std::lock_guard lock(lock_);
    // The whole set is swapped under one lock, so a reader sees either the old symbols or the new
    // ones, never a mixture.
    symbols_ = std::move(symbols);
}

std::vector<Json> Subscriptions::keys() const {
    std::lock_guard lock(lock_);
    return keys_;
}

void Subscriptions::add_key(Json key) {
    std::lock_guard lock(lock_);
    // Keys are kept in the order added, and duplicates are not removed.
    keys_.push_back(std::move(key));
}

// ---------------------------------------------------------------- Callbacks

void Callbacks::add_tick(PSXPulseClient::TickCallback callback) {
    // The shared pointer lets call_each() hold a callback while it runs, even if clear() empties
    // the list meanwhile. It is built before the lock is taken, to keep the locked part short.
    auto shared = std::make_shared<const PSXPulseClient::TickCallback>(std::move(callback));
    std::lock_guard lock(lock_);
    ticks_.push_back(std::move(shared));
}

void Callbacks::add_connection(PSXPulseClient::ConnectionCallback callback) {
    auto shared = std::make_shared<const PSXPulseClient::ConnectionCallback>(std::move(callback));
    std::lock_guard lock(lock_);
    connections_.push_back(std::move(shared));
}

void Callbacks::clear() {
    std::lock_guard lock(lock_);
    ticks_.clear();
    connections_.clear();
}

namespace {

// Calls every element of `list` with `arg`, by index, copying each element
// under `lock` and calling it without, so that a callback may add another.
template <class Ptr, class Arg>
void call_each(std::mutex& lock, const std::vector<Ptr>& list, const Arg& arg, spdlog::logger& log,
               const char* what) {
    // The size is read again on every step, so a callback added during the pass is still called in
    // it, and a clear() ends the pass early. An index is used because growth of the vector would
    // invalidate iterators.
    for (std::size_t i = 0;; ++i) {
        Ptr callback;
        {
            std::lock_guard hold(lock);
            if (i >= list.size()) break;
            callback = list[i];
        }
        // Exceptions are caught per callback, so one that throws does not keep the later ones from
        // being called.
        try {
            (*callback)(arg);
        } catch (const std::exception& e) {
            log.error("{} callback error: {}", what, e.what());
        } catch (...) {
            log.error("{} callback error: unknown error", what);
        }
    }
}

}  // namespace

void Callbacks::deliver(const TickData& tick, spdlog::logger& log) const {
    call_each(lock_, ticks_, tick, log, "Tick");
}

void Callbacks::notify(bool connected, spdlog::logger& log) const {
    call_each(lock_, connections_, connected, log, "Connection");
}

// ---------------------------------------------------------------- Connection

std::optional<boost::asio::any_io_executor> Connection::executor() const {
    // Empty until start() has recorded the executor it runs on.
    std::lock_guard lock(lock_);
    return executor_;
}

void Connection::set_executor(boost::asio::any_io_executor executor) {
    std::lock_guard lock(lock_);
    executor_ = std::move(executor);
}

std::shared_ptr<ReceiveTask> Connection::receive_task() const {
    std::lock_guard lock(lock_);
    // The returned pointer shares ownership, so a holder keeps its task even after the run loop
    // has put a new one in place.
    return receive_task_;
}

void Connection::set_receive_task(std::shared_ptr<ReceiveTask> task) {
    std::lock_guard lock(lock_);
    receive_task_ = std::move(task);
}

// ---------------------------------------------------------------- FallbackGateway

data_service::DataService& FallbackGateway::get() {
    // The gateway is made on first use, and concurrent first callers wait for the one making it.
    // If the factory throws or gives null, the exception leaves call_once unfinished, so the next
    // get() tries again.
    std::call_once(once_, [this] {
        std::unique_ptr<data_service::DataService> made =
            factory_ ? factory_() : std::make_unique<terminal_gateway::TerminalGateway>();
        if (!made) throw RuntimeError("the gateway factory gave no gateway");
        gateway_ = std::move(made);
    });
    return *gateway_;
}

}  // namespace norvik::data::pulse_client::detail
