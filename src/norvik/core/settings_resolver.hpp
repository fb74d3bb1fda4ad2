#pragma once
// The process settings as the lower layers see them. The clock helpers, the
// market-status service, the stream feed and the stream client fall back to
// the process's settings object when their caller gave them no value; they
// reach it only through the resolver installed here, so they do not depend on
// the settings layer (norvik.config), which installs its resolver when its
// library is loaded.
//
// With no resolver installed there are no settings: resolved_settings() is
// null and resolve_backend_ws_base() fails as it does when no settings object
// exists, so those modules use their own defaults or the environment.
//
// Thread safety: every function may be called from any thread; installing a
// resolver while another thread resolves is safe (the caller sees the old or
// the new one).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace norvik::core {

// The configured daily trading window; each field may be absent.
struct SessionWindowSettings {
    std::optional<std::int64_t> open_hour{};
    std::optional<std::int64_t> open_minute{};
    std::optional<std::int64_t> close_hour{};
    std::optional<std::int64_t> close_minute{};
};

// The settings values the lower layers fall back to, as the settings object
// holds them (absent when it does not say). The API token is a secret: never
// print or log it.
struct ResolvedSettings {
    std::optional<std::string> backend_url{};
    std::optional<std::string> api_token{};
    std::optional<std::string> timezone{};
    std::optional<std::int64_t> alignment_minutes{};
    std::optional<SessionWindowSettings> session_clock{};
};

// Two plain functions, so that resolving costs no allocation and no lock.
struct SettingsResolver {
    // The process's settings, or null when there are none. May throw what
    // loading the settings throws.
    std::shared_ptr<const ResolvedSettings> (*settings)() = nullptr;
    // The WebSocket base (scheme and host) of the paper (`paper` true) or the
    // live backend; norvik::ValueError naming the missing setting.
    std::string (*backend_ws_base)(bool paper) = nullptr;
};

// Installs `resolver` for the whole process; returns the one it replaces.
// A member left null falls back to the behaviour with no resolver.
SettingsResolver install_settings_resolver(SettingsResolver resolver);

// The process's settings through the installed resolver, or null.
std::shared_ptr<const ResolvedSettings> resolved_settings();

// The backend's WebSocket base through the installed resolver. With none:
// norvik::ValueError "backend_ws_base_paper is not set: there is no settings
// object (set NORVIK_SETTINGS)" (backend_ws_base_live for the live one).
std::string resolve_backend_ws_base(bool paper);

// Installs a resolver for a scope and puts the previous one back (tests).
class ScopedSettingsResolver {
public:
    explicit ScopedSettingsResolver(SettingsResolver resolver) : previous_(install_settings_resolver(resolver)) {}
    ~ScopedSettingsResolver() { install_settings_resolver(previous_); }
    ScopedSettingsResolver(const ScopedSettingsResolver&) = delete;
    ScopedSettingsResolver& operator=(const ScopedSettingsResolver&) = delete;

private:
    SettingsResolver previous_;
};

}  // namespace norvik::core
