#include "norvik/core/price_map.hpp"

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
    index_.emplace(symbol, entries_.size());
    entries_.emplace_back(std::move(symbol), price);
}

bool PriceMap::erase(std::string_view symbol) {
    auto found = index_.find(symbol);
    if (found == index_.end()) return false;
    std::size_t place = found->second;
    index_.erase(found);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(place));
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

bool PriceMap::operator==(const PriceMap& other) const {
    if (size() != other.size()) return false;
    for (const auto& [symbol, price] : entries_) {
        std::optional<double> theirs = other.get(symbol);
        if (!theirs || *theirs != price) return false;
    }
    return true;
}

}  // namespace norvik::core
