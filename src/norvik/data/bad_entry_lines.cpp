#include "norvik/data/bad_entry_lines.hpp"

#include <algorithm>
#include <functional>

namespace norvik::data::bad_entry_lines {

namespace {

// Hashes gathered before the first merge: sorting tiny runs costs more than
// it saves.
constexpr std::size_t kMinBatch = 4096;

}  // namespace

void BadEntryLines::DistinctHashes::add(std::uint64_t hash) {
    if (saturated_) return;
    hashes_.push_back(hash);
    // Merging only once the unmerged tail is as long as the sorted run keeps
    // the sorting cost at O(log n) per hash and the memory within twice the
    // distinct count.
    if (hashes_.size() - sorted_ >= std::max(kMinBatch, sorted_)) merge();
}

void BadEntryLines::DistinctHashes::merge() {
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
    if (hashes_.size() > kMaxCountedSymbols) {
        hashes_.resize(kMaxCountedSymbols);
        saturated_ = true;
    }
    sorted_ = hashes_.size();
}

std::size_t BadEntryLines::DistinctHashes::count() {
    if (sorted_ != hashes_.size()) merge();
    return sorted_;
}

void BadEntryLines::DistinctHashes::clear() {
    // The buffer goes too: one flood must not hold its memory for good.
    std::vector<std::uint64_t>().swap(hashes_);
    sorted_ = 0;
    saturated_ = false;
}

BadEntryLines::Verdict BadEntryLines::offer(std::string_view symbol, bool own, const core::DateTime& now) {
    Verdict verdict;
    if (start_ && ended(now)) verdict.summary = close();
    if (!start_) start_ = now;
    std::size_t* printed = &foreign_printed_;
    if (own) {
        auto found = own_printed_.find(symbol);
        if (found == own_printed_.end()) found = own_printed_.emplace(std::string(symbol), 0).first;
        printed = &found->second;
    }
    if (*printed < kLinesPerWindow) {
        ++*printed;
        verdict.print = true;
        return verdict;
    }
    ++counted_;
    symbols_.add(std::hash<std::string_view>{}(symbol));
    return verdict;
}

std::optional<std::string> BadEntryLines::due(const core::DateTime& now) {
    if (!start_ || !ended(now)) return std::nullopt;
    return close();
}

std::optional<std::string> BadEntryLines::finish() { return close(); }

bool BadEntryLines::ended(const core::DateTime& now) const { return now < *start_ || now - *start_ >= kWindow; }

std::optional<std::string> BadEntryLines::close() {
    std::optional<std::string> summary;
    if (counted_ > 0) {
        const std::size_t symbols = symbols_.count();
        summary = "\u2026 and " + std::to_string(counted_) + " more bad entries of " +
                  (symbols_.saturated() ? "at least " : "") + std::to_string(symbols) +
                  " symbols skipped in the last minute";
    }
    start_.reset();
    foreign_printed_ = 0;
    own_printed_.clear();
    counted_ = 0;
    symbols_.clear();
    return summary;
}

}  // namespace norvik::data::bad_entry_lines
