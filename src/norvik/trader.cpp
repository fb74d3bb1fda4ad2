// Trader construction, strategy loading, the per-user key, stop/get_metrics,
// and the live connection handle.
#include "norvik/trader.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "norvik/config.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/money.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/strategy_bridge.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/trader_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader {

namespace {

using trader_core::strategies::base::BaseStrategy;

using detail::env_value;

// The Trader constructor and LiveTraderHandle both use this, so symbols given to connect pass
// through it twice; the second pass changes nothing. The result has one entry per input, in the
// same order.
std::vector<std::string> upper_all(const std::vector<std::string>& symbols) {
    std::vector<std::string> out;
    out.reserve(symbols.size());
    for (const std::string& symbol : symbols) out.push_back(core::ascii_upper(symbol));
    return out;
}

// The text form of the argument's type, as the error message shows it.
std::string type_text(const StrategySpec& strategy) {
    // The cls and text kinds return from their cases. Only the object kind breaks out, to the null
    // check below the switch.
    switch (strategy.kind()) {
        case StrategySpec::Kind::cls:
            return "<class 'type'> (the class " + strategy.cls().name + ")";
        case StrategySpec::Kind::text:
            return "<class 'str'>";
        case StrategySpec::Kind::object:
            break;
    }
    // A null object has to be caught here, because the next line dereferences it to ask for its
    // class name.
    if (!strategy.object()) return "<class 'NoneType'>";
    return "<class '" + strategy.object()->class_name() + "'>";
}

// Hashes the bytes and writes the digest as lower-case hex, two characters per byte, so the 20
// bytes of a SHA-1 digest give 40 characters.
std::string hex_sha1(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and stores the number of digest bytes in length, which
    // bounds the loop below.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw RuntimeError("SHA-1 digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits go first: a byte 0x3a is written as "3" and then "a".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

// Runs a user strategy's hook; its failures are ignored, an interrupt passes.
template <class Hook>
void run_hook(Hook&& hook) {
    try {
        hook();
    } catch (const core::Interrupt&) {
        // This handler must stay ahead of the catch-all, which would otherwise swallow the
        // interrupt together with the hook's own failures.
        throw;
    } catch (...) {
    }
}

}  // namespace

// The order of steps matters. symbols_ is filled first because _load_strategy hands it to a
// strategy class or to the finder, and all options are checked before the strategy is resolved, so
// a refused option never leads to on_start being called.
Trader::Trader(const StrategySpec& strategy, std::vector<std::string> symbols, TraderOptions options)
    : symbols_(upper_all(symbols)), bot_id_(std::move(options.bot_id)) {
    if (!options.extra.is_object()) throw TypeError("Trader options must be an object");
    _validate_cycle_minutes(options.cycle_minutes);
    // None or 0 leaves the starting cash to the run's engine.
    if (options.initial_cash && *options.initial_cash != 0.0) _validate_amount("initial_cash", *options.initial_cash);
    _validate_amount("position_notional", options.position_notional);
    std::shared_ptr<StrategyObject> resolved = _load_strategy(strategy);
    // A user Strategy is tested for first and gets a bridge; anything else must itself be a
    // BaseStrategy. Either way strategy_ ends up holding the object the engines are given.
    if (auto user = std::dynamic_pointer_cast<strategy::Strategy>(resolved)) {
        strategy_instance_ = user;
        // on_start runs before the bridge is built around the strategy. If the hook throws an
        // ordinary error, construction carries on with the same object.
        run_hook([&] { user->on_start(); });
        adapter_ = std::make_shared<strategy_bridge::StrategyBridge>(user);
        strategy_ = adapter_;
    } else {
        strategy_ = std::dynamic_pointer_cast<BaseStrategy>(resolved);
        if (!strategy_) throw ValueError("Invalid strategy type: <class '" + resolved->class_name() + "'>");
    }
    config_["cycle_minutes"] = options.cycle_minutes;
    config_["initial_cash"] = options.initial_cash ? Json(*options.initial_cash) : Json(nullptr);
    config_["position_notional"] = options.position_notional;
    // Assigning by key means an extra option named like one of the three entries above replaces
    // its value in config_. run_live refuses such names before it builds a Trader.
    for (const auto& [key, value] : options.extra.items()) config_[key] = value;
}

Trader::~Trader() = default;

void Trader::_validate_cycle_minutes(std::int64_t cycle_minutes) {
    std::int64_t min_cycle = 15;
    // The default of 15 stays when there are no settings or when they carry no alignment value.
    if (auto settings = config::get_settings(); settings && settings->alignment_minutes)
        min_cycle = *settings->alignment_minutes;
    // An alignment of zero or below is raised to 1, so the comparison below always has a positive
    // bound.
    if (min_cycle <= 1) min_cycle = 1;
    const std::string allow = core::ascii_lower(env_value("ARDENT_ALLOW_FAST_CYCLE").value_or("0"));
    const bool allow_fast = allow == "1" || allow == "true" || allow == "yes";
    // With a minimum of 15, a cycle of 5 is refused unless the override is on. A cycle of 0 with
    // the override on passes this test and is stopped by the next one.
    if (cycle_minutes < min_cycle && !allow_fast)
        throw ValueError("cycle_minutes=" + std::to_string(cycle_minutes) + " is shorter than the PSX bar interval (" +
                         std::to_string(min_cycle) +
                         "m). Set ARDENT_ALLOW_FAST_CYCLE=1 if you really need sub-interval testing.");
    // The override allows short cycles, never empty ones.
    if (cycle_minutes < 1)
        throw ValueError("cycle_minutes must be at least 1, got " + std::to_string(cycle_minutes));
}

void Trader::_validate_amount(std::string_view keyword, double value) {
    // The finiteness test is needed for NaN, since NaN <= 0.0 is false and would pass the second
    // half alone.
    if (!std::isfinite(value) || value <= 0.0)
        throw ValueError(std::string(keyword) + " must be a finite number above zero, got " + core::repr_double(value));
    // The store would refuse it only later, with no word of which option.
    if (!core::within_money_range(value))
        throw ValueError(std::string(keyword) + " must be below 2^53 paisa (90,071,992,547,409.92), got " +
                         core::repr_double(value));
}

std::shared_ptr<StrategyObject> Trader::_load_strategy(const StrategySpec& strategy) const {
    switch (strategy.kind()) {
        case StrategySpec::Kind::object:
            // Casting a null pointer gives null, so a null object fails both casts and reaches the
            // error at the end, as does an object of neither base.
            if (std::dynamic_pointer_cast<strategy::Strategy>(strategy.object()) ||
                std::dynamic_pointer_cast<BaseStrategy>(strategy.object()))
                return strategy.object();
            break;
        case StrategySpec::Kind::cls:
            // Both conditions must hold: the class has to derive from Strategy and come with a
            // factory to build it. It is created with an empty parameter map and the upper-cased
            // symbols.
            if (strategy.cls().derives_strategy && strategy.cls().factory)
                return strategy.cls().create(core::ParamMap(), symbols_);
            break;
        case StrategySpec::Kind::text:
            return strategy_finder::load_strategy(strategy, symbols_);
    }
    throw ValueError("Invalid strategy type: " + type_text(strategy));
}

// Hashes the three parts joined by colons, so bot "b1", token "abc" and salt "s" give the text
// "b1:abc:s". It uses the current bot_id_, so the key changes once a run has replaced that id. The
// salt is read from the environment on each call.
std::string Trader::_compute_user_id(std::string_view token) const {
    const std::string salt = env_value("ARDENT_ACCOUNT_SALT").value_or("");
    std::string raw = bot_id_;
    raw += ':';
    raw += token;
    raw += ':';
    raw += salt;
    // Keeps 16 of the 40 hex digits, which is 64 bits of the digest.
    return hex_sha1(raw).substr(0, 16);
}

// The pointer is copied under the lock, and the caller's copy keeps the engine alive even if a new
// run replaces engine_ meanwhile.
std::shared_ptr<TradingEngine> Trader::engine() const {
    std::lock_guard lock(engine_mutex_);
    return engine_;
}

void Trader::stop() {
    // engine_mutex_ is held only while the pointer is copied, not during the engine's own stop, so
    // other callers of engine() need not wait for it.
    if (const auto current = engine()) current->stop();
}

std::optional<Json> Trader::get_metrics() const {
    const auto current = engine();
    if (!current) return std::nullopt;
    std::vector<Json> history = current->metrics_history();
    // back() on an empty vector is undefined, so an engine that has recorded nothing yet gives the
    // same empty result as no engine.
    if (history.empty()) return std::nullopt;
    // history is a local vector, so its last entry can be moved out instead of copied.
    return std::move(history.back());
}

// ---- Live connection handle ------------------------------------------------------

LiveTraderHandle Trader::connect(ConnectOptions options, Factory factory) {
    // The names are checked in this order and the first missing one is reported: with both bot_id
    // and symbols absent, the error names bot_id.
    for (const auto& [name, present] : {std::pair<const char*, bool>{"user_id", options.user_id.has_value()},
                                        {"bot_id", options.bot_id.has_value()},
                                        {"bot_api_key", options.bot_api_key.has_value()},
                                        {"symbols", options.symbols.has_value()}}) {
        if (!present) throw TypeError(std::string("connect() missing required keyword argument '") + name + "'");
    }
    // Filling in the default here means run_live can call the stored factory without testing it.
    if (!factory)
        factory = [](const StrategySpec& strategy, std::vector<std::string> symbols, TraderOptions trader_options) {
            return std::make_unique<Trader>(strategy, std::move(symbols), std::move(trader_options));
        };
    return LiveTraderHandle(std::move(options), std::move(factory));
}

// connect has already refused missing values, so the empty fallbacks matter only to a handle built
// directly. Such a caller must also supply a non-empty factory.
LiveTraderHandle::LiveTraderHandle(ConnectOptions options, Trader::Factory factory)
    : user_id_(options.user_id.value_or("")),
      bot_id_(options.bot_id.value_or("")),
      bot_api_key_(options.bot_api_key.value_or("")),
      symbols_(upper_all(options.symbols.value_or(std::vector<std::string>{}))),
      backend_url_(std::move(options.backend_url)),
      cycle_minutes_(options.cycle_minutes),
      initial_cash_(options.initial_cash),
      position_notional_(options.position_notional),
      factory_(std::move(factory)) {}

// Each call builds its own facade and destroys it when the run returns or throws. The handle's
// fields are copied, not moved, so the same handle can run again.
void LiveTraderHandle::run_live(const StrategySpec& strategy, Json extra) const {
    if (!extra.is_object()) throw TypeError("run_live() options must be an object");
    // Checked before the factory is called, because the Trader constructor would let these entries
    // overwrite the handle's values in its config.
    for (const char* name : {"strategy", "symbols", "cycle_minutes", "initial_cash", "position_notional", "bot_id"}) {
        if (extra.contains(name))
            throw TypeError(std::string("Trader() got multiple values for keyword argument '") + name + "'");
    }
    std::unique_ptr<Trader> facade = factory_(strategy, symbols_,
                                              TraderOptions{.cycle_minutes = cycle_minutes_,
                                                            .initial_cash = initial_cash_,
                                                            .position_notional = position_notional_,
                                                            .bot_id = bot_id_,
                                                            .extra = std::move(extra)});
    std::optional<std::string> url = backend_url_;
    if (!url || url->empty()) {
        // An empty URL counts as not given. Clearing it first leaves no URL, instead of an empty
        // one, when there are no settings to read.
        url = std::nullopt;
        if (auto settings = config::get_settings()) url = settings->backend_url;
    }
    SimRunOptions run;
    // The bot key travels as api_token. api_key, which a run would prefer, stays unset.
    run.api_token = bot_api_key_;
    run.backend_url = url;
    run.warm_start = true;
    run.mode = TradingMode::LIVE;
    run.revaluation_interval = 30;
    facade->run_sim_trading(std::move(run));
}

}  // namespace norvik::trader
