/*
 * Supplies the fallback side of the service interface, where an operation that a concrete service
 * has not overridden ends in an AttributeError. The default bodies pass their own DataOp to
 * raise_not_offered, which builds the message from the concrete class's type_name() and the text
 * of op_name.
 */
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
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown operation";
}

// --- DataService -------------------------------------------------------------

DataService::~DataService() = default;

// Being [[noreturn]], it lets the defaults below omit a return statement despite their result
// types.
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
