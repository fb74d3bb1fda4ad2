/*
 * Invents quotes and price history for paper trading from a random source and a clock. get_quote
 * moves a symbol's remembered price by a random step and stores the result, so call order matters:
 * get_history then scatters its rows around that stored price without changing it.
 */
#include "norvik/data/exchange_provider.hpp"

#include "norvik/core/clock.hpp"

namespace norvik::data::exchange_provider {

namespace {

constexpr double kStepLow = -0.5;
constexpr double kStepHigh = 0.5;
constexpr double kPriceFloor = 1.0;
constexpr double kSpreadFraction = 0.001;
constexpr double kDeviationLow = -0.02;
constexpr double kDeviationHigh = 0.02;
constexpr double kHighFactor = 1.01;
constexpr double kLowFactor = 0.99;
constexpr std::int64_t kVolumeLow = 100000;
constexpr std::int64_t kVolumeHigh = 1000000;

}  // namespace

PSXDataProvider::PSXDataProvider(PSXDataProviderOptions options)
    : random_(options.random ? std::move(options.random) : utils::uid_mint::default_random_source()),
      clock_(options.clock ? std::move(options.clock) : core::default_clock()),
      last_prices_{{"OGDC", kOgdcStartPrice}} {}

core::DateTime PSXDataProvider::now_utc() const {
    return clock_->now().to_utc();
}

QuoteRecord PSXDataProvider::get_quote(const std::string& symbol) {
    const auto it = last_prices_.find(symbol);
    const double current = it == last_prices_.end() ? kUnknownSymbolPrice : it->second;
    const double step = random_->uniform_real(kStepLow, kStepHigh);
    const double sum = current + step;
    // The floor keeps a falling price positive: 1.2 with a step of -0.5 gives 0.7, which becomes
    // 1.0.
    const double price = sum > kPriceFloor ? sum : kPriceFloor;
    // Adds the symbol on its first quote; later calls start from this unrounded value.
    last_prices_[symbol] = price;
    // At a price of 100 the spread is 0.1, giving a bid of 99.95 and an ask of 100.05.
    const double spread = price * kSpreadFraction;
    QuoteRecord quote;
    quote["symbol"] = symbol;
    quote["last_price"] = price;
    quote["bid"] = price - spread / 2;
    quote["ask"] = price + spread / 2;
    quote["timestamp"] = now_utc().isoformat();
    return quote;
}

std::vector<BarRecord> PSXDataProvider::get_history(const std::string& symbol, std::optional<core::DateTime>,
                                                    std::optional<core::DateTime>) {
    const auto it = last_prices_.find(symbol);
    const double base = it == last_prices_.end() ? kUnknownSymbolPrice : it->second;
    std::vector<BarRecord> rows;
    rows.reserve(kHistoryRows);
    // Each row draws its deviation first and its volume second, an order that a scripted random
    // source has to follow.
    for (int i = 0; i < kHistoryRows; ++i) {
        const double deviation = random_->uniform_real(kDeviationLow, kDeviationHigh);
        // From a base of 100, a deviation of 0.02 gives 102, with a high of 103.02 and a low of
        // 100.98.
        const double price = base * (1 + deviation);
        BarRecord row;
        row["date"] = now_utc().date().isoformat();
        row["open"] = price;
        row["high"] = price * kHighFactor;
        row["low"] = price * kLowFactor;
        row["close"] = price;
        row["volume"] = random_->uniform_int(kVolumeLow, kVolumeHigh);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::vector<BarRecord>> PSXDataProvider::get_bars(const std::string&, const std::string&,
                                                                std::int64_t) {
    return std::nullopt;
}

}  // namespace norvik::data::exchange_provider
