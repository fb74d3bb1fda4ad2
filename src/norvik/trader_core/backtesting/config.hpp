#pragma once
// norvik.trader_core.backtesting.config: the settings of one backtest run.
//
// BacktestConfig is a plain aggregate: build it with designated initialisers
// (BacktestConfig{.initial_cash = 500'000.0, .enable_detailed_fees = true}) or,
// where the settings arrive by name at run time (the trader facade's keyword
// options), with from_params(). Every field has a default, so a reader never
// meets a missing setting.
//
// Units: money in PKR. `commission_rate` is a percentage (0.15 means 0.15 %);
// `commission_pct_notional` and `participation_rate` are fractions (0.0015
// means 0.15 %); `slippage_bps` is in basis points.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "norvik/core/param_map.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"

namespace norvik::trader_core::backtesting::config {

struct BacktestConfig {
    double initial_cash = 1'000'000.0;
    // Cash a strategy's sized order aims at.
    double position_notional = 100'000.0;
    // Board lot: quantities are whole multiples of it (a value below 1 counts as 1).
    std::int64_t min_lot = 1;

    // Simple fee model (detailed fees off): per share plus a fraction of the
    // trade value. The per-share part is charged in both models.
    double commission_per_share = 0.0;
    double commission_pct_notional = 0.0015;
    // Detailed fee model: commission in percent of the trade value. None is
    // allowed only while enable_detailed_fees is false.
    std::optional<double> commission_rate = 0.15;

    // Master switch of the detailed fee model and its parts.
    bool enable_detailed_fees = false;
    bool enable_cdc_transaction_fee = true;
    bool enable_cdc_custody_fee = false;
    bool enable_cgt = true;
    bool is_filer = true;
    // Sell every holding at the last known close when the run ends.
    bool liquidate_at_end = true;

    double slippage_bps = 0.0;
    // Bar interval code of the run ("1m", "5m", ..., "1d", "1w", "1M", "1Y").
    std::string interval = "1d";

    // Resolve resting orders inside an outer bar from 1-minute candles.
    bool intrabar_fill_resolution = false;
    // Limit each fill to participation_rate of the (sub-)bar's volume.
    bool use_volume_caps = false;
    double participation_rate = 0.1;
    // Tie rule when a bracket's two legs could both fill in one minute:
    // "OPEN_TO_CLOSE_DIRECTION", or anything else for stop-loss first.
    std::string same_minute_conflict = "STOP_LOSS_FIRST";

    // Bars from a CSV file instead of the backend.
    std::optional<std::filesystem::path> csv_path{};
    // Logical column name (timestamp, price, open, high, low, close, volume,
    // symbol) to the file's column name.
    std::optional<std::map<std::string, std::string>> csv_column_mapping{};
    std::string csv_delimiter = ",";
    std::string csv_encoding = "utf-8";

    // A configuration from named settings: every name above is accepted (an
    // integer widens to a real; null is accepted for commission_rate,
    // csv_path and csv_column_mapping, meaning none); names left out keep
    // their default. A wrong type, or a name that is not a field, is a
    // norvik::TypeError naming it ("unexpected keyword argument 'foo'").
    static BacktestConfig from_params(const core::ParamMap& params);
};

// The fee settings of `config` as the fill model's schedule, the one rule by
// which the backtest and its buy-and-hold benchmark charge every order:
// detailed when enable_detailed_fees is on (commission_rate taken from
// percent to a fraction; none stays none and fails at the first
// commission), else simple.
portfolio::fill_model::FeeSchedule fee_schedule(const BacktestConfig& config);

}  // namespace norvik::trader_core::backtesting::config
