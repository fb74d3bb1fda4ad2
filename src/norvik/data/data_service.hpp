#pragma once
// norvik.data.data_service: the one interface through which the trading
// engine (and user code) reaches "whatever data service" it was given: the
// REST gateway, the toolkit-backed services, the stream feed, a test fake.
//
// A service says which operations it offers (offers(DataOp)); callers test
// that before calling an optional operation. Calling an operation a service
// does not offer throws norvik::AttributeError naming it, in the form
// "'<type_name()>' object has no attribute '<operation>'": the base class's
// implementations of the five operations do exactly that, so a service
// overrides only what it offers (and offers() to match).
//
// Records cross this interface as nlohmann::ordered_json objects (key order
// kept), date-times inside them as ISO-8601 text. The keys of intraday
// records, quotes and snapshots are documented by the services that make
// them.
//
// Thread safety: each implementation states its own; the interface adds no
// state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvik/core/price_map.hpp"

namespace norvik::data::data_service {

// One record (a map of named fields).
using Record = nlohmann::ordered_json;
// A quote of one symbol; its keys are documented by the quote modules.
using PriceQuote = nlohmann::ordered_json;

enum class DataOp {
    GetIntraday,
    GetPrice,
    GetCompanySnapshot,
    GetLatestPrice,
    GetLatestPrices,
};

// The operation's name as callers and messages spell it ("get_intraday", ...).
std::string_view op_name(DataOp op);

// Symbol -> price (see norvik/core/price_map.hpp, where the value type
// lives); kept under this name so that code written against the interface
// compiles unchanged.
using PriceMap = core::PriceMap;

class DataService {
public:
    virtual ~DataService();

    // Whether this service implements `op`.
    virtual bool offers(DataOp op) const = 0;

    // The symbol's recent trades or bars, oldest first, each a record with at
    // least a time stamp, a price and a volume. `lookback_days` is how many
    // days of history are wanted; `use_cache` whether a cached answer may
    // serve.
    virtual std::vector<Record> get_intraday(const std::string& symbol, int lookback_days, bool use_cache);

    // The symbol's current quote.
    virtual PriceQuote get_price(const std::string& symbol);

    // One flat record of the symbol's trading figures and company facts.
    virtual Record get_company_snapshot(const std::string& symbol);

    // The symbol's last known price, or none.
    virtual std::optional<double> get_latest_price(const std::string& symbol);

    // The last prices of `symbols` (of every symbol the service knows when
    // none), symbols without a price left out. Overrides must keep these
    // default arguments.
    virtual PriceMap get_latest_prices(const std::optional<std::vector<std::string>>& symbols = std::nullopt,
                                       bool use_cache = true);

    // The service's class name ("TerminalGateway"), used in messages.
    virtual std::string type_name() const = 0;

protected:
    DataService() = default;
    DataService(const DataService&) = default;
    DataService& operator=(const DataService&) = default;

    // Throws the AttributeError for an operation this service does not offer.
    [[noreturn]] void raise_not_offered(DataOp op) const;
};

}  // namespace norvik::data::data_service
