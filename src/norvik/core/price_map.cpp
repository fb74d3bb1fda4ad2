/*
 * Keeps the prices in a vector in insertion order, with a hash index from each symbol to its place
 * in that vector. Lookups go through the index and iteration through the vector, so each change
 * must leave both with the same symbols and matching positions.
 */
#include "norvik/core/price_map.hpp"

#include "norvik/core/short_text.hpp"

namespace norvik::core {

PriceMap::PriceMap(std::initializer_list<value_type> entries) {
    for (const auto& [symbol, price] : entries) set(symbol, price);
}

void PriceMap::set(std::string symbol, double price) {
    auto found = index_.find(symbol);
    if (found != index_.end()) {
        entries_[found->second].second = price;
        return;
    }
    // The index entry comes first: it needs the symbol before the move below, and the size before
    // the append is the new entry's position.
    index_.emplace(symbol, entries_.size());
    entries_.emplace_back(std::move(symbol), price);
}

void PriceMap::assign(std::span<const value_type> entries) {
    // Stored symbols are unique, so a list with duplicates never passes this test and goes through
    // the rebuild.
    bool same = entries.size() == entries_.size();
    for (std::size_t i = 0; same && i < entries.size(); ++i) same = short_text::equal(entries[i].first, entries_[i].first);
    if (same) {
        for (std::size_t i = 0; i < entries.size(); ++i) entries_[i].second = entries[i].second;
        return;
    }
    std::vector<value_type> copy(entries.begin(), entries.end());  // `entries` may be this map's own
    entries_.clear();
    index_.clear();
    for (auto& [symbol, price] : copy) set(std::move(symbol), price);
}

bool PriceMap::erase(std::string_view symbol) {
    auto found = index_.find(symbol);
    if (found == index_.end()) return false;
    // Taken before the index entry is erased, which invalidates the iterator.
    std::size_t place = found->second;
    index_.erase(found);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(place));
    // Later entries moved down by one: after erasing A from A, B, C, the positions of B and C go
    // from 1 and 2 to 0 and 1.
    for (auto& [key, position] : index_)
        if (position > place) --position;
    return true;
}

std::optional<double> PriceMap::get(std::string_view symbol) const {
    auto found = index_.find(symbol);
    if (found == index_.end()) return std::nullopt;
    return entries_[found->second].second;
}

bool PriceMap::contains(std::string_view symbol) const { return index_.find(symbol) != index_.end(); }

// With equal sizes and unique symbols, checking one direction is enough. Prices compare exactly,
// and NaN equals nothing.
bool PriceMap::operator==(const PriceMap& other) const {
    if (size() != other.size()) return false;
    for (const auto& [symbol, price] : entries_) {
        std::optional<double> theirs = other.get(symbol);
        if (!theirs || *theirs != price) return false;
    }
    return true;
}

std::size_t PriceMap::Hash::operator()(std::string_view text) const noexcept { return short_text::hash(text); }

bool PriceMap::Equal::operator()(std::string_view a, std::string_view b) const noexcept {
    return short_text::equal(a, b);
}

}  // namespace norvik::core
