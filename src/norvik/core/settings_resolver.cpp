#include "norvik/core/settings_resolver.hpp"

#include <atomic>
#include <mutex>

#include "norvik/core/errors.hpp"

namespace norvik::core {
namespace {

using SettingsFn = std::shared_ptr<const ResolvedSettings> (*)();
using WsBaseFn = std::string (*)(bool);

// Function-local so that a library loaded before this one's initialisers ran
// can still install its resolver.
std::atomic<SettingsFn>& settings_fn() {
    static std::atomic<SettingsFn> fn{nullptr};
    return fn;
}

std::atomic<WsBaseFn>& ws_base_fn() {
    static std::atomic<WsBaseFn> fn{nullptr};
    return fn;
}

// Serialises installs so that the pair handed back is the pair replaced.
std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

SettingsResolver install_settings_resolver(SettingsResolver resolver) {
    std::lock_guard lock(install_mutex());
    SettingsResolver previous;
    previous.settings = settings_fn().exchange(resolver.settings, std::memory_order_acq_rel);
    previous.backend_ws_base = ws_base_fn().exchange(resolver.backend_ws_base, std::memory_order_acq_rel);
    return previous;
}

std::shared_ptr<const ResolvedSettings> resolved_settings() {
    SettingsFn fn = settings_fn().load(std::memory_order_acquire);
    return fn ? fn() : nullptr;
}

std::string resolve_backend_ws_base(bool paper) {
    if (WsBaseFn fn = ws_base_fn().load(std::memory_order_acquire)) return fn(paper);
    throw ValueError(std::string(paper ? "backend_ws_base_paper" : "backend_ws_base_live") +
                     " is not set: there is no settings object (set NORVIK_SETTINGS)");
}

}  // namespace norvik::core
