// EngineConfig from the run's settings map (the further keywords of a run
// override or add fields by name).
#include <string>

#include "norvik/core/param_map.hpp"
#include "norvik/trader.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader {

namespace {

// The error texts name the record, as a constructor call's would.
template <class F>
auto as_field(F&& read) -> decltype(read()) {
    // Only a TypeError gets the record's name in front; any other exception passes through
    // unchanged.
    try {
        return read();
    } catch (const TypeError& e) {
        throw TypeError(std::string("EngineConfig: ") + e.what());
    }
}

}  // namespace

EngineConfig build_engine_config(const Json& settings) {
    const core::ParamMap p = as_field([&] { return core::ParamMap(settings); });
    // Starts from the record's own defaults. Each reader below assigns only when its name is
    // present, so an absent setting keeps its default.
    EngineConfig c;
    auto integer = [&](const char* name, std::int64_t& field) {
        if (p.contains(name)) field = as_field([&] { return p.integer(name); });
    };
    auto real = [&](const char* name, double& field) {
        if (p.contains(name)) field = as_field([&] { return p.real(name); });
    };
    // Three cases: an absent name keeps the default, null clears the field, and a number sets it.
    // For initial_cash, null gives no value while 0 gives a held 0.0, which check_sizing then lets
    // through unchecked.
    auto optional_real = [&](const char* name, std::optional<double>& field) {
        if (!p.contains(name)) return;
        if (p.raw(name).is_null())
            field = std::nullopt;
        else
            field = as_field([&] { return p.real(name); });
    };
    auto boolean = [&](const char* name, bool& field) {
        if (p.contains(name)) field = as_field([&] { return p.boolean(name); });
    };
    auto text = [&](const char* name, std::string& field) {
        if (p.contains(name)) field = as_field([&] { return p.text(name); });
    };
    // The optional read is assigned whole, so an empty result replaces a default that held a
    // value.
    auto optional_text = [&](const char* name, std::optional<std::string>& field) {
        if (p.contains(name)) field = as_field([&] { return p.optional_text(name); });
    };
    auto path = [&](const char* name, std::filesystem::path& field) {
        if (p.contains(name)) field = as_field([&] { return p.text(name); });
    };
    auto optional_path = [&](const char* name, std::optional<std::filesystem::path>& field) {
        if (!p.contains(name)) return;
        const auto value = as_field([&] { return p.optional_text(name); });
        if (value)
            field = std::filesystem::path(*value);
        else
            field = std::nullopt;
    };

    // The run's engine settings are already merged in: the Trader's 15 with a run's cycle_minutes
    // of 5 arrives here as 5. Ranges are not tested in this function; check_sizing looks at
    // position_notional and initial_cash afterwards.
    integer("cycle_minutes", c.cycle_minutes);
    integer("lookback_days", c.lookback_days);
    real("position_notional", c.position_notional);
    optional_real("capital_allocation", c.capital_allocation);
    integer("min_lot", c.min_lot);
    optional_real("initial_cash", c.initial_cash);
    // A log folder given in the run's options is written over one in its engine settings before
    // this point, so the option wins.
    path("log_dir", c.log_dir);
    // A run without a backend URL passes null for this, api_token and account_id, unless its
    // engine settings name them.
    optional_text("backend_url", c.backend_url);
    text("backend_endpoint", c.backend_endpoint);
    optional_text("api_token", c.api_token);
    optional_text("account_id", c.account_id);
    boolean("use_jwt_auth", c.use_jwt_auth);
    boolean("require_token", c.require_token);
    real("bias_threshold_pct", c.bias_threshold_pct);
    boolean("use_cache", c.use_cache);
    boolean("verbose_warm_start", c.verbose_warm_start);
    boolean("record_warm_start_trades", c.record_warm_start_trades);
    optional_real("fast_sleep_seconds", c.fast_sleep_seconds);
    real("slippage_bps", c.slippage_bps);
    real("commission_per_share", c.commission_per_share);
    real("commission_pct_notional", c.commission_pct_notional);
    boolean("warm_start", c.warm_start);
    boolean("reset_account", c.reset_account);
    text("user_id", c.user_id);
    boolean("allow_short", c.allow_short);
    boolean("detailed_logs", c.detailed_logs);
    boolean("verbose", c.verbose);
    optional_path("metrics_path", c.metrics_path);
    optional_path("trades_path", c.trades_path);
    real("price_log_threshold_pct", c.price_log_threshold_pct);
    real("unrealized_log_threshold", c.unrealized_log_threshold);
    boolean("reset_session_metrics_on_warm_start", c.reset_session_metrics_on_warm_start);
    boolean("local_mode", c.local_mode);
    integer("revaluation_interval", c.revaluation_interval);
    boolean("allow_immediate_execution", c.allow_immediate_execution);
    // Has to follow the last lookup: the map learns the known names only from the calls above. A
    // new EngineConfig field therefore needs its own line before this one, or a run that sets it
    // is refused, just as a misspelt "cycle_minute" is.
    as_field([&] {
        p.reject_unknown();
        return 0;
    });
    return c;
}

}  // namespace norvik::trader
