#pragma once
// norvik.config: the process's settings object.
//
// The process has at most one Settings. It comes from the JSON file named by
// the environment variable NORVIK_SETTINGS, read on the first get_settings()
// of the process (or of a reload_settings()), or from a program that calls
// set_settings(). Without either there is none, and get_settings() returns a
// null pointer: callers then use their own defaults or the environment, as
// each module documents.
//
// A Settings holds what the file says and nothing more: every key may be
// absent, values are kept as given (an alignment of 0 or a negative one is
// kept; hours and minutes are not range-checked), and nothing is ever taken
// from other environment variables (neither ARDENT_TZ nor ARDENT_ALIGN_MIN:
// the clock helpers read those themselves, only when there is no settings
// object).
//
// Settings file: one JSON object. Keys read (all optional, null = absent):
//   "backend_url"            text   base URL of the backend's REST service
//   "api_token"              text   API token for the backend (secret)
//   "timezone"               text   IANA name of the exchange zone
//   "alignment_minutes"      integer  cycle alignment in whole minutes
//   "session_clock"          object with the integers "open_hour",
//                            "open_minute", "close_hour", "close_minute"
//   "backend_ws_base_paper"  text   WebSocket base (scheme and host) of the
//   "backend_ws_base_live"   text   paper / live backend
//   "paper_account_id"       text   the paper account a run uses when none
//                                   is given (norvik.auth)
// Other keys are ignored. A file that cannot be read is a
// norvik::FileNotFoundError (missing) or norvik::OSError; a file that is not
// JSON, not an object, or holds a key of the wrong type is a
// norvik::ValueError naming the file and the key.
//
// The API token is a secret: no function here prints it, and describe()
// shows only whether it is set. Do not log Settings fields by hand.
//
// Thread safety: get_settings(), set_settings(), reload_settings() and
// ScopedSettings may be used from any thread. A Settings is immutable once
// published: readers hold a shared pointer, so a later set_settings() never
// changes a value a reader is using.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvik::config {

// The environment variable naming the settings file.
inline constexpr const char* kSettingsEnvVar = "NORVIK_SETTINGS";

// The configured daily trading window; each field may be absent.
struct SessionClockSettings {
    std::optional<std::int64_t> open_hour{};
    std::optional<std::int64_t> open_minute{};
    std::optional<std::int64_t> close_hour{};
    std::optional<std::int64_t> close_minute{};

    bool operator==(const SessionClockSettings&) const = default;
};

struct Settings {
    std::optional<std::string> backend_url{};
    // Secret: never print, log or put in an error message.
    std::optional<std::string> api_token{};
    std::optional<std::string> timezone{};
    std::optional<std::int64_t> alignment_minutes{};
    std::optional<SessionClockSettings> session_clock{};
    std::optional<std::string> backend_ws_base_paper{};
    std::optional<std::string> backend_ws_base_live{};
    std::optional<std::string> paper_account_id{};

    // The WebSocket base address (scheme and host, no path) of the paper
    // (`paper` true) or the live backend, exactly as configured. When that
    // setting is absent or empty: norvik::ValueError
    // "backend_ws_base_paper is not set" (or "backend_ws_base_live ...");
    // no host is ever made up.
    std::string resolve_backend_ws_base(bool paper) const;

    // One line for debugging: every field, URLs without their query strings,
    // and the token only as <set> or <unset>.
    std::string describe() const;

    bool operator==(const Settings&) const = default;
};

// Builds a Settings from a parsed settings document; `source` names the
// document in error messages (the file's path).
Settings parse_settings(const nlohmann::ordered_json& document, std::string_view source);

// Reads and parses one settings file.
Settings load_settings_file(const std::filesystem::path& path);

// The process's settings object, or null when there is none. The first call
// that finds no program-set settings reads NORVIK_SETTINGS (unset or empty
// means none); a file that fails to load throws here and is tried again at
// the next call.
std::shared_ptr<const Settings> get_settings();

// Installs `settings` as the process's settings object (null: none, also for
// later calls: the environment is not consulted again).
void set_settings(std::shared_ptr<const Settings> settings);
void set_settings(Settings settings);

// Forgets the current settings object and reads NORVIK_SETTINGS now, as the
// first get_settings() does. Returns the new object (null when none). On a
// failure the error propagates, and the next get_settings() tries again.
std::shared_ptr<const Settings> reload_settings();

// resolve_backend_ws_base(paper) of the process's settings object; when there
// is none, norvik::ValueError naming the missing setting and NORVIK_SETTINGS.
std::string resolve_backend_ws_base(bool paper);

// Installs this settings object as the one the lower layers (the clock
// helpers, the market-status service, the stream feed and client) fall back
// to, through norvik/core/settings_resolver.hpp. Loading this library does it
// already; programs may call it again (it is idempotent), and a test that
// installed a resolver of its own puts this one back with it.
void install_settings_resolver();

// Replaces the process's settings object for a scope (tests, tools) and puts
// the previous state back on destruction, including "not read yet".
class ScopedSettings {
public:
    explicit ScopedSettings(std::shared_ptr<const Settings> settings);
    explicit ScopedSettings(Settings settings);
    ~ScopedSettings();
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

private:
    bool had_decided_;
    std::shared_ptr<const Settings> previous_;
};

}  // namespace norvik::config
