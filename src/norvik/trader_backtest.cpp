// The backtest run of Trader: the bar source (a CSV file, or the backend's
// history after the token check), the backtest settings, the engine, the
// bridge binding and the user strategy's end hook.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "norvik/auth.hpp"
#include "norvik/config.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/strategy_bridge.hpp"
#include "norvik/trader.hpp"
#include "norvik/trader_core/backtesting/engine.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader {

namespace {

namespace bt = trader_core::backtesting::engine;

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The environment variable's value when it is set and not empty.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The URL a backend backtest validates its token against: the first
// non-empty of base_url and backend_url, trimmed; when that is blank (or
// neither is given), the settings' backend_url without trailing "/".
std::string backtest_backend_url(const BacktestRunOptions& options) {
    const std::optional<std::string>& first = non_empty(options.base_url) ? options.base_url : options.backend_url;
    if (non_empty(first)) {
        std::string trimmed(core::trim_ascii(*first));
        if (!trimmed.empty()) return trimmed;
    }
    const auto settings = config::get_settings();
    std::string url = settings && settings->backend_url ? *settings->backend_url : std::string();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// api_token, else ARDENT_API_TOKEN, else ARDENT_TOKEN (each when not
// empty), else NORVIK_API_KEY_ID as it is (none when unset).
std::optional<std::string> backtest_token(const BacktestRunOptions& options) {
    if (non_empty(options.api_token)) return options.api_token;
    if (auto token = env_text("ARDENT_API_TOKEN")) return token;
    if (auto token = env_text("ARDENT_TOKEN")) return token;
    const char* key = std::getenv("NORVIK_API_KEY_ID");
    return key == nullptr ? std::nullopt : std::optional<std::string>(key);
}

}  // namespace

Json Trader::run_backtest(BacktestRunOptions options) {
    const bool use_csv = options.csv_path && !options.csv_path->empty();

    // 1. Data source. The backend road hands the engine the URL and token it
    //    validated here; they never enter the settings map.
    bt::BacktestEngineOptions engine_options;
    if (use_csv) {
        std::error_code ec;
        if (!std::filesystem::exists(*options.csv_path, ec)) {
            throw ValueError("CSV file not found: " + options.csv_path->string());
        }
    } else {
        const std::string url = backtest_backend_url(options);
        const std::optional<std::string> token = backtest_token(options);
        std::string validated = auth::require_token(token, url);
        engine_options.backend = bt::BackendAccess{url, std::move(validated)};
    }

    // 2. Settings, in the order of insertion and override.
    Json kwargs = Json::object();
    kwargs["position_notional"] = config_.contains("position_notional") && !config_["position_notional"].is_null()
                                      ? config_["position_notional"]
                                      : Json(100000.0);
    for (const auto& [name, value] : options.kwargs.object().items()) kwargs[name] = value;
    const Json& initial_cash = config_.contains("initial_cash") ? config_["initial_cash"] : Json(nullptr);
    if (initial_cash.is_number() && initial_cash.get<double>() != 0.0) kwargs["initial_cash"] = initial_cash;
    if (use_csv) {
        kwargs["csv_path"] = options.csv_path->string();
        if (options.csv_column_mapping && !options.csv_column_mapping->empty()) {
            Json mapping = Json::object();
            for (const auto& [role, column] : *options.csv_column_mapping) mapping[role] = column;
            kwargs["csv_column_mapping"] = std::move(mapping);
        }
        kwargs["csv_delimiter"] = options.csv_delimiter;
        kwargs["csv_encoding"] = options.csv_encoding;
    }
    bt::BacktestConfig config = bt::BacktestConfig::from_params(core::ParamMap(std::move(kwargs)));

    // 3. Engine, kept at once (also when what follows fails).
    auto engine = std::make_shared<bt::BacktestEngine>(symbols_, strategy_, std::move(config), bot_id_,
                                                       std::move(engine_options));
    backtest_engine_ = engine;

    // 4. A user strategy reads the engine's portfolio and fills through it.
    if (adapter_) {
        adapter_->set_portfolio_service(engine->portfolio());
        adapter_->set_engine(engine.get());
    }

    // 5. Run: a lone start is a one-day range; no start, no range.
    std::optional<std::string> start, end;
    if (non_empty(options.start)) {
        start = options.start;
        end = non_empty(options.end) ? options.end : options.start;
    }
    Json result = engine->run(start, end, options.progress_callback);

    // 6. The user strategy's end hook; its failures never fail the call.
    if (strategy_instance_) {
        try {
            strategy_instance_->on_end();
        } catch (const core::Interrupt&) {
            throw;
        } catch (...) {
        }
    }
    return result;
}

}  // namespace norvik::trader
