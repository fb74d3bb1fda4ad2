#pragma once
// norvik.data.provider: the interface every market-data provider implements,
// so that all data sources (the package's market-data services, the
// exchange's own interface, CSV files, user-written sources) hand out quotes
// and price history in one record format.
//
// BaseDataProvider holds no state and has no behaviour of its own; it cannot
// be instantiated, and neither can a derived class that leaves out either
// operation. Records are JSON objects (nlohmann::ordered_json, key order
// kept).
//
// QuoteRecord keys as the interface declares them:
//   "symbol"      text, the symbol asked for             always
//   "last_price"  real                                    always
//   "bid", "ask"  real                                    optional
//   "volume"      integer                                 optional
//   "datetime"    ISO-8601 text, time of the quote        always
// BarRecord keys (every row carries all seven): "symbol" (text), "datetime"
// (ISO-8601 text), "open", "high", "low", "close" (reals), "volume"
// (integer).
//
// Contract for implementations: a symbol the provider cannot find is a
// norvik::SymbolNotFoundError; any failure to fetch data is a
// norvik::DataProviderError (with the underlying failure nested as its cause
// where there is one). Each provider settles for itself what a missing bound
// means, whether bounds are inclusive, the order of the rows and the zone of
// the time texts, and documents it. Thread safety is each implementation's
// to state.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvik/core/datetime.hpp"

namespace norvik::data::provider {

using QuoteRecord = nlohmann::ordered_json;
using BarRecord = nlohmann::ordered_json;

class BaseDataProvider {
public:
    virtual ~BaseDataProvider();

    // The current quote of one exchange ticker symbol ("OGDC", "PPL").
    virtual QuoteRecord get_quote(const std::string& symbol) = 0;

    // The historical OHLCV rows of one symbol between the optional `start`
    // and `end` (both none unless the caller passes them).
    virtual std::vector<BarRecord> get_history(const std::string& symbol,
                                               std::optional<core::DateTime> start = std::nullopt,
                                               std::optional<core::DateTime> end = std::nullopt) = 0;

protected:
    BaseDataProvider() = default;
    BaseDataProvider(const BaseDataProvider&) = default;
    BaseDataProvider& operator=(const BaseDataProvider&) = default;
};

}  // namespace norvik::data::provider
