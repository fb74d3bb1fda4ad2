#pragma once
// norvik.data.exchange_provider: PSXDataProvider, a mock provider for paper
// trading on the Pakistan Stock Exchange. It reaches no exchange and no
// service: it invents prices with a pseudo-random source and remembers the
// last price it quoted for each symbol, so that successive quotes of a symbol
// drift from one another.
//
// Quotes: {"symbol", "last_price", "bid", "ask", "timestamp"} in this order;
// "timestamp" is the clock's current UTC time as ISO-8601 text ending in
// "+00:00" (fraction only when not zero). Each quote adds a uniform step from
// -0.5 to 0.5 to the symbol's last price (100.0 for a symbol never quoted,
// 95.5 for "OGDC" on a new provider), never going below 1.0, stores the new
// price, and quotes a full spread of 0.1 % around it.
//
// History: 100 rows {"date", "open", "high", "low", "close", "volume"}, each
// an independent uniform deviation of -2 % to +2 % from the symbol's last
// quoted price (100.0 when never quoted); open = close = that price, high =
// price * 1.01, low = price * 0.99, volume a uniform integer from 100000 to
// 1000000. "date" is the clock's current UTC date as "YYYY-MM-DD" text (a
// JSON record has no date type). The bounds are ignored, the prices map is
// only read.
//
// Symbols are matched exactly (case-sensitive, not trimmed). The mock raises
// neither SymbolNotFoundError nor DataProviderError.
//
// Draws come from a utils::uid_mint::RandomSource, by default the process's
// shared one; a test passes a SeededRandomSource or a scripted source.
//
// Thread safety: a provider's price map has no lock, so one provider is used
// by one thread at a time. Random sources are safe from any thread, so many
// providers may share one.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvik/data/provider.hpp"
#include "norvik/utils/uid_mint.hpp"

namespace norvik::core {
class Clock;
}

namespace norvik::data::exchange_provider {

using provider::BarRecord;
using provider::QuoteRecord;

struct PSXDataProviderOptions {
    // Null: utils::uid_mint::default_random_source().
    std::shared_ptr<utils::uid_mint::RandomSource> random = nullptr;
    // Null: norvik::core::default_clock(), taken at construction.
    std::shared_ptr<core::Clock> clock = nullptr;
};

class PSXDataProvider : public provider::BaseDataProvider {
public:
    inline static constexpr double kOgdcStartPrice = 95.5;
    inline static constexpr double kUnknownSymbolPrice = 100.0;
    inline static constexpr int kHistoryRows = 100;

    explicit PSXDataProvider(PSXDataProviderOptions options = {});

    QuoteRecord get_quote(const std::string& symbol) override;

    // `start_date` and `end_date` are ignored.
    std::vector<BarRecord> get_history(const std::string& symbol,
                                       std::optional<core::DateTime> start_date = std::nullopt,
                                       std::optional<core::DateTime> end_date = std::nullopt) override;

    // Always none, whatever the arguments.
    std::optional<std::vector<BarRecord>> get_bars(const std::string& symbol, const std::string& timeframe = "1min",
                                                   std::int64_t limit = 100);

    // Symbol -> last quoted price; starts as {"OGDC": 95.5}.
    const std::map<std::string, double>& last_prices() const noexcept { return last_prices_; }
    std::map<std::string, double>& last_prices() noexcept { return last_prices_; }

private:
    core::DateTime now_utc() const;

    std::shared_ptr<utils::uid_mint::RandomSource> random_;
    std::shared_ptr<core::Clock> clock_;
    std::map<std::string, double> last_prices_;
};

}  // namespace norvik::data::exchange_provider
