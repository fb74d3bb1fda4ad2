/*
 * Builds a BacktestConfig from a run's named parameters and derives from it the fee schedule that
 * orders are charged by. The trader facade merges its options into one parameter map and passes it
 * to from_params, which copies it field by field into a fresh config. The engine calls
 * fee_schedule later, as each run resets its state. The helpers handle settings where null has its
 * own meaning or the value is a nested object.
 */
#include "norvik/trader_core/backtesting/config.hpp"

#include <utility>

#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::backtesting::config {

namespace {

using core::json::Json;

[[noreturn]] void wrong_type(const char* name, const char* wanted, const Json& value) {
    throw TypeError(std::string("parameter '") + name + "' must be " + wanted + ", not " +
                    core::json::type_name(value));
}

std::optional<double> optional_real(const core::ParamMap& params, const char* name,
                                    std::optional<double> fallback) {
    // An absent name and an explicit null differ here: leaving out commission_rate yields the 0.15
    // fallback, while passing null clears the rate.
    auto value = params.raw_or_none(name);
    if (!value) return fallback;
    if (value->is_null()) return std::nullopt;
    return params.real(name);
}

std::optional<std::map<std::string, std::string>> optional_text_map(const core::ParamMap& params, const char* name) {
    auto value = params.raw_or_none(name);
    // Absent and null both mean no mapping, whereas an empty object gives a present but empty map.
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_object()) wrong_type(name, "a dict of str or None", *value);
    std::map<std::string, std::string> out;
    for (const auto& [key, item] : value->items()) {
        // One non-text value rejects the whole mapping, so no partial map is ever returned.
        if (!item.is_string()) {
            throw TypeError(std::string("parameter '") + name + "' must be a dict of str, not a dict holding " +
                            core::json::type_name(item));
        }
        out[key] = item.get<std::string>();
    }
    return out;
}

}  // namespace

BacktestConfig BacktestConfig::from_params(const core::ParamMap& params) {
    // An untouched instance supplies the fallbacks, which keeps the defaults in one place, the
    // struct's member initialisers.
    const BacktestConfig d;
    BacktestConfig c;
    c.initial_cash = params.real_or("initial_cash", d.initial_cash);
    c.position_notional = params.real_or("position_notional", d.position_notional);
    // No lower bound is applied here: a 0 is stored as 0, and the engine's lot() raises it to 1
    // when sizing an affordable buy.
    c.min_lot = params.integer_or("min_lot", d.min_lot);
    c.commission_per_share = params.real_or("commission_per_share", d.commission_per_share);
    c.commission_pct_notional = params.real_or("commission_pct_notional", d.commission_pct_notional);
    c.commission_rate = optional_real(params, "commission_rate", d.commission_rate);
    c.enable_detailed_fees = params.boolean_or("enable_detailed_fees", d.enable_detailed_fees);
    c.enable_cdc_transaction_fee = params.boolean_or("enable_cdc_transaction_fee", d.enable_cdc_transaction_fee);
    c.enable_cdc_custody_fee = params.boolean_or("enable_cdc_custody_fee", d.enable_cdc_custody_fee);
    c.enable_cgt = params.boolean_or("enable_cgt", d.enable_cgt);
    c.is_filer = params.boolean_or("is_filer", d.is_filer);
    c.liquidate_at_end = params.boolean_or("liquidate_at_end", d.liquidate_at_end);
    c.slippage_bps = params.real_or("slippage_bps", d.slippage_bps);
    c.interval = params.text_or("interval", d.interval);
    c.intrabar_fill_resolution = params.boolean_or("intrabar_fill_resolution", d.intrabar_fill_resolution);
    c.use_volume_caps = params.boolean_or("use_volume_caps", d.use_volume_caps);
    c.participation_rate = params.real_or("participation_rate", d.participation_rate);
    c.same_minute_conflict = params.text_or("same_minute_conflict", d.same_minute_conflict);
    // Assigned only when a text is given, because the engine loads from CSV whenever this optional
    // holds a value.
    if (auto path = params.optional_text_or("csv_path", std::nullopt)) c.csv_path = std::filesystem::path(*path);
    c.csv_column_mapping = optional_text_map(params, "csv_column_mapping");
    c.csv_delimiter = params.text_or("csv_delimiter", d.csv_delimiter);
    c.csv_encoding = params.text_or("csv_encoding", d.csv_encoding);
    // Must stay after the last lookup: it is given no list of names, so the reads above are what
    // mark a name as known. A new field needs its read above this line.
    params.reject_unknown();
    return c;
}

portfolio::fill_model::FeeSchedule fee_schedule(const BacktestConfig& config) {
    std::optional<double> rate;
    // Percent to fraction: the default 0.15 becomes 0.0015. commission_pct_notional is already a
    // fraction and is passed on undivided.
    if (config.commission_rate) rate = *config.commission_rate / 100.0;
    // Custody fee and capital gains tax settings are not part of the schedule; the engine applies
    // those itself, at the end of each day and on each sale.
    return {.per_share = config.commission_per_share,
            .pct_notional = config.commission_pct_notional,
            .detailed = config.enable_detailed_fees,
            .commission_rate = rate,
            .cdc_transaction_fee = config.enable_cdc_transaction_fee};
}

}  // namespace norvik::trader_core::backtesting::config
