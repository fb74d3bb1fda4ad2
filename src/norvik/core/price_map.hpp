#pragma once
// PriceMap: symbol -> price, a plain value shared by the data services (which
// produce prices), the portfolio (which values positions with them) and the
// engine. It lives in the value library so that a layer that only reads
// prices does not depend on the data-service interface.
//
// Iterated in the order symbols were first stored; equality compares the
// content only, as a dictionary's does. Lookups are by exact text: callers
// normalise symbols as their module says. Not synchronised: share a map
// between threads only when none writes.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norvik::core {

class PriceMap {
public:
    using value_type = std::pair<std::string, double>;
    using const_iterator = std::vector<value_type>::const_iterator;

    PriceMap() = default;
    // Later duplicates overwrite the price and keep the first place.
    PriceMap(std::initializer_list<value_type> entries);

    // Stores `price` under `symbol`: a new symbol goes to the end, a known one
    // keeps its place.
    void set(std::string symbol, double price);
    // Makes the map equal to one built by set() from `entries` in their
    // order. A map that holds exactly those symbols in that order already
    // only has its prices written, without a lookup.
    void assign(std::span<const value_type> entries);
    // Removes the symbol; false when it was not there.
    bool erase(std::string_view symbol);

    std::optional<double> get(std::string_view symbol) const;
    bool contains(std::string_view symbol) const;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const std::vector<value_type>& entries() const { return entries_; }

    // Same symbols with the same prices, whatever the order.
    bool operator==(const PriceMap& other) const;

private:
    // Symbols are short: hashed and compared without a library call.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept;
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    std::vector<value_type> entries_;
    std::unordered_map<std::string, std::size_t, Hash, Equal> index_;
};

}  // namespace norvik::core
