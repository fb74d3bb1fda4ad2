#pragma once
// norvik.trader_core.strategies.reversal: two templates that bet on a return
// towards an average. They mark levels, not crossings: every row beyond its
// threshold is marked, consecutive rows included. The template frame
// (construction, text form, equality, input and output tables, missing
// values, causality, window checks) is the one described in
// norvik/trader_core/strategies/momentum.hpp.
//
// Threads: generate_signals writes nothing on the template; calls with
// different tables may run in parallel as long as no field is reassigned.

#include <cstdint>
#include <optional>
#include <string>

#include "norvik/core/param_map.hpp"
#include "norvik/core/table.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::trader_core::strategies::reversal {

using base::BaseStrategy;

// "Classic Bollinger-band revert-to-mean strategy."
// Over `period` rows: `ma` = the mean of the close, `std` = its sample
// standard deviation (missing for a period of 1); `upper`/`lower` = ma +/-
// std_dev * std. Buys where close <= lower, sells where close >= upper (the
// sell decides a row that meets both), holds where `ma` is missing. Columns:
// `close` (when derived from `price`), `ma`, `std`, `upper`, `lower`,
// `signal`. min_history_bars = max(period + 2, 2). Nothing is validated.
struct BollingerReversalParams {
    std::int64_t period = 20;
    double std_dev = 2.0;
    std::optional<std::string> symbol = std::nullopt;  // a label only

    bool operator==(const BollingerReversalParams&) const = default;
};

class BollingerReversalStrategy : public base::StrategyTemplate<BollingerReversalStrategy>, public BollingerReversalParams {
public:
    using Params = BollingerReversalParams;

    explicit BollingerReversalStrategy(const Params& params = {});
    explicit BollingerReversalStrategy(const core::ParamMap& params);

    // `df` when it has `close`; a copy with `close` = `price` appended when it
    // has `price`; else ValueError "DataFrame must have 'close' or 'price'
    // column".
    static core::Table _ensure_close(const core::Table& df);

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // Where its whole-range signals part from its answers over the window:
    // a row's level reads its own `period` rows, so
    // past the first window every row when that exceeds it.
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const BollingerReversalStrategy& a, const BollingerReversalStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// "Intraday VWAP reversion with simple bias."
// A rolling VWAP over the last `lookback` rows (never restarted at a day or
// session boundary): sum(close * volume) / sum(volume), negative volumes
// counting as 0 (the table keeps them), all-zero volumes giving a missing
// VWAP. Distance D = (close - vwap) / vwap * 100. Buys where D <=
// -threshold_pct, sells where D >= threshold_pct (the sell decides a row that
// meets both), holds where `vwap` is missing. Needs `close` (or `price`,
// whose copy is appended as `close`, so the engine's trade table serves too)
// and `volume`: ValueError "DataFrame must include 'close' and 'volume'"
// otherwise. Columns: `close` (when derived), `vwap`, `signal`.
// min_history_bars = max(lookback + 2, 2). Nothing is validated.
struct VWAPReversionParams {
    std::int64_t lookback = 30;
    double threshold_pct = 0.8;
    std::optional<std::string> symbol = std::nullopt;  // a label only

    bool operator==(const VWAPReversionParams&) const = default;
};

class VWAPReversionStrategy : public base::StrategyTemplate<VWAPReversionStrategy>, public VWAPReversionParams {
public:
    using Params = VWAPReversionParams;

    explicit VWAPReversionStrategy(const Params& params = {});
    explicit VWAPReversionStrategy(const core::ParamMap& params);

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // Where its whole-range signals part from its answers over the window:
    // a row's level reads its own `lookback` rows, so
    // past the first window every row when that exceeds it.
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const VWAPReversionStrategy& a, const VWAPReversionStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// The module's exports, in this order: BollingerReversalStrategy,
// VWAPReversionStrategy.
const ExportTable& exports();

}  // namespace norvik::trader_core::strategies::reversal
