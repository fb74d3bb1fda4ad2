#include "norvik/data/data_service.hpp"

#include "norvik/utils/exceptions.hpp"

namespace norvik::data::data_service {

std::string_view op_name(DataOp op) {
    switch (op) {
        case DataOp::GetIntraday: return "get_intraday";
        case DataOp::GetPrice: return "get_price";
        case DataOp::GetCompanySnapshot: return "get_company_snapshot";
        case DataOp::GetLatestPrice: return "get_latest_price";
        case DataOp::GetLatestPrices: return "get_latest_prices";
    }
    return "unknown operation";
}

// --- PriceMap ----------------------------------------------------------------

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

// --- DataService -------------------------------------------------------------

DataService::~DataService() = default;

void DataService::raise_not_offered(DataOp op) const {
    throw norvik::AttributeError("'" + type_name() + "' object has no attribute '" + std::string(op_name(op)) + "'");
}

std::vector<Record> DataService::get_intraday(const std::string&, int, bool) {
    raise_not_offered(DataOp::GetIntraday);
}

PriceQuote DataService::get_price(const std::string&) { raise_not_offered(DataOp::GetPrice); }

Record DataService::get_company_snapshot(const std::string&) { raise_not_offered(DataOp::GetCompanySnapshot); }

std::optional<double> DataService::get_latest_price(const std::string&) {
    raise_not_offered(DataOp::GetLatestPrice);
}

PriceMap DataService::get_latest_prices(const std::optional<std::vector<std::string>>&, bool) {
    raise_not_offered(DataOp::GetLatestPrices);
}

}  // namespace norvik::data::data_service
