/*
 * Turns a JSON settings file into an immutable Settings object and keeps the one the process
 * currently uses. An environment variable names the file; the text is parsed, each known key is
 * type-checked, and the result is published in a single mutex-guarded state. Publishing also
 * builds the reduced view that the lower layers get through two installed callbacks, so both stay
 * in step. Loading is lazy: the first request reads the file, unless a program has set the
 * settings before. Scoped replacement saves and restores that same state.
 */
#include "norvik/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/settings_resolver.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::config {

namespace {

using Json = nlohmann::ordered_json;

// Error messages carry this word instead of the value itself, so a mistyped api_token such as
// 12345 is reported as "an integer" and its digits stay out of the text.
const char* type_word(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        case Json::value_t::number_float: return "a real number";
        case Json::value_t::string: return "text";
        case Json::value_t::array: return "a list";
        case Json::value_t::object: return "an object";
        default: return "an unsupported value";
    }
}

// Being [[noreturn]], it lets the readers below go straight on to the conversion after a failed
// check. A numeric timezone in a.json gives: Settings file a.json: "timezone" must be text, got an
// integer.
[[noreturn]] void wrong_type(std::string_view source, std::string_view key, const char* expected, const Json& value) {
    throw norvik::ValueError("Settings file " + std::string(source) + ": \"" + std::string(key) + "\" must be " +
                             expected + ", got " + type_word(value));
}

std::optional<std::string> read_text(const Json& object, const char* key, std::string_view source) {
    auto it = object.find(key);
    // Absent and null both become nullopt, while "" is kept as a present, empty text.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) wrong_type(source, key, "text", *it);
    return it->get<std::string>();
}

// `key` is looked up in `object`, while `shown_key` is what an error prints: for the nested clock
// fields these are "open_hour" and "session_clock.open_hour".
std::optional<std::int64_t> read_integer(const Json& object, const char* key, std::string_view shown_key,
                                         std::string_view source) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // The unsigned case has to come first, because is_number_integer() is true for unsigned values
    // as well. Without the range check, 9223372036854775808 (INT64_MAX + 1) would turn negative in
    // the cast; here it throws.
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            wrong_type(source, shown_key, "an integer in the 64-bit range", *it);
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    // Reals are rejected even when whole: 9.0 throws rather than becoming 9.
    if (!it->is_number_integer()) wrong_type(source, shown_key, "an integer", *it);
    return it->get<std::int64_t>();
}

// The process-wide state. `decided` is false until the environment has been
// read or a program has set the settings.
struct State {
    // Guards the three fields below. It isn't recursive, and publish() and decide() don't take it,
    // so their callers must already hold it.
    std::mutex mutex;
    // Tells "not looked yet" from "looked, and there is none": `current` is null in both cases.
    bool decided = false;
    std::shared_ptr<const Settings> current;
    // What the lower layers read of `current`, built once per settings object.
    std::shared_ptr<const core::ResolvedSettings> resolved;

    void publish(std::shared_ptr<const Settings> settings) {
        current = std::move(settings);
        // Reads from `current`, since `settings` has just been moved from and is null.
        resolved = current ? resolved_view(*current) : nullptr;
    }

    // Copies the fields, so the view doesn't depend on the lifetime of `s`. The WebSocket bases
    // aren't part of it; lower layers ask for those through the second callback.
    static std::shared_ptr<const core::ResolvedSettings> resolved_view(const Settings& s) {
        core::ResolvedSettings view{.backend_url = s.backend_url,
                                    .api_token = s.api_token,
                                    .timezone = s.timezone,
                                    .alignment_minutes = s.alignment_minutes};
        if (s.session_clock) {
            view.session_clock = core::SessionWindowSettings{.open_hour = s.session_clock->open_hour,
                                                             .open_minute = s.session_clock->open_minute,
                                                             .close_hour = s.session_clock->close_hour,
                                                             .close_minute = s.session_clock->close_minute};
        }
        return std::make_shared<const core::ResolvedSettings>(std::move(view));
    }
};

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
State& state() {
    static State* const instance = new State;
    return *instance;
}

std::shared_ptr<const Settings> load_from_environment() {
    const char* named = std::getenv(kSettingsEnvVar);
    if (named == nullptr || named[0] == '\0') return nullptr;
    return std::make_shared<const Settings>(load_settings_file(named));
}

// The quotes keep a present but empty text, shown as "", apart from <unset>.
std::string shown_or_unset(const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : "<unset>";
}

std::string shown_or_unset(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "<unset>";
}

std::string shown_url(const std::optional<std::string>& value) {
    return value ? "\"" + core::http::redact_url(*value) + "\"" : "<unset>";
}

}  // namespace

std::string Settings::resolve_backend_ws_base(bool paper) const {
    const std::optional<std::string>& base = paper ? backend_ws_base_paper : backend_ws_base_live;
    // Parsing keeps an empty text as given, so it has to be treated as missing here.
    if (!base || base->empty())
        throw norvik::ValueError(std::string(paper ? "backend_ws_base_paper" : "backend_ws_base_live") + " is not set");
    return *base;
}

std::string Settings::describe() const {
    std::string out = "Settings(backend_url=" + shown_url(backend_url);
    out += ", api_token=";
    // Tests presence only: an empty token also shows as <set>.
    out += api_token ? "<set>" : "<unset>";
    out += ", timezone=" + shown_or_unset(timezone);
    out += ", alignment_minutes=" + shown_or_unset(alignment_minutes);
    out += ", session_clock=";
    // A file with "session_clock": {} prints four <unset> fields in braces, whereas a null or
    // absent key prints a single <unset>.
    if (session_clock) {
        out += "{open_hour=" + shown_or_unset(session_clock->open_hour) +
               ", open_minute=" + shown_or_unset(session_clock->open_minute) +
               ", close_hour=" + shown_or_unset(session_clock->close_hour) +
               ", close_minute=" + shown_or_unset(session_clock->close_minute) + "}";
    } else {
        out += "<unset>";
    }
    out += ", backend_ws_base_paper=" + shown_url(backend_ws_base_paper);
    out += ", backend_ws_base_live=" + shown_url(backend_ws_base_live);
    out += ", paper_account_id=" + shown_or_unset(paper_account_id) + ")";
    return out;
}

// The first key of the wrong type throws, so a caller never receives a partly filled Settings.
Settings parse_settings(const Json& document, std::string_view source) {
    if (!document.is_object())
        throw norvik::ValueError("Settings file " + std::string(source) + ": expected a JSON object, got " +
                                 type_word(document));
    Settings settings;
    settings.backend_url = read_text(document, "backend_url", source);
    settings.api_token = read_text(document, "api_token", source);
    settings.timezone = read_text(document, "timezone", source);
    settings.alignment_minutes = read_integer(document, "alignment_minutes", "alignment_minutes", source);
    settings.backend_ws_base_paper = read_text(document, "backend_ws_base_paper", source);
    settings.backend_ws_base_live = read_text(document, "backend_ws_base_live", source);
    settings.paper_account_id = read_text(document, "paper_account_id", source);

    auto clock = document.find("session_clock");
    if (clock != document.end() && !clock->is_null()) {
        if (!clock->is_object()) wrong_type(source, "session_clock", "an object", *clock);
        SessionClockSettings window;
        window.open_hour = read_integer(*clock, "open_hour", "session_clock.open_hour", source);
        window.open_minute = read_integer(*clock, "open_minute", "session_clock.open_minute", source);
        window.close_hour = read_integer(*clock, "close_hour", "session_clock.close_hour", source);
        window.close_minute = read_integer(*clock, "close_minute", "session_clock.close_minute", source);
        settings.session_clock = window;
    }
    return settings;
}

Settings load_settings_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    std::error_code error;
    // Only a definite "does not exist" is reported as missing. If the check itself fails, `error`
    // is set and the open below gets to report the cause.
    if (!std::filesystem::exists(path, error) && !error)
        throw norvik::FileNotFoundError("Settings file not found: " + shown);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, because building the message may allocate and overwrite errno.
        int saved = errno;
        throw norvik::OSError("Settings file " + shown + " cannot be read: " + std::strerror(saved));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw norvik::OSError("Settings file " + shown + " cannot be read");
    Json document;
    try {
        document = core::json::parse(text.str());
    } catch (const norvik::ValueError& e) {
        // The parser is given only text, so the path is added here.
        throw norvik::ValueError("Settings file " + shown + " is not valid JSON: " + e.what());
    }
    // Kept outside the try block: these errors already name the file and would otherwise be
    // labelled as invalid JSON.
    return parse_settings(document, shown);
}

namespace {

// Loads the settings on the first call; the caller holds s.mutex.
void decide(State& s) {
    if (s.decided) return;
    // If loading throws, neither publish() nor the next line runs, so `decided` stays false and
    // the next call tries again.
    s.publish(load_from_environment());
    s.decided = true;
}

// May itself trigger the first load, and so throw its errors. The returned pointer keeps the view
// alive after the lock is released, even if other settings are published meanwhile.
std::shared_ptr<const core::ResolvedSettings> resolved_for_lower_layers() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    decide(s);
    return s.resolved;
}

std::string ws_base_for_lower_layers(bool paper) { return resolve_backend_ws_base(paper); }

// The lower layers reach the settings as soon as this library is loaded,
// whichever program or library loaded it.
[[maybe_unused]] const bool resolver_installed = (install_settings_resolver(), true);

}  // namespace

std::shared_ptr<const Settings> get_settings() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    decide(s);
    return s.current;
}

void set_settings(std::shared_ptr<const Settings> settings) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.publish(std::move(settings));
    s.decided = true;
}

void set_settings(Settings settings) { set_settings(std::make_shared<const Settings>(std::move(settings))); }

std::shared_ptr<const Settings> reload_settings() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Cleared before loading, so a failed reload leaves no settings and `decided` false instead of
    // the old object still in force.
    s.publish(nullptr);
    s.decided = false;
    s.publish(load_from_environment());
    s.decided = true;
    return s.current;
}

std::string resolve_backend_ws_base(bool paper) {
    // get_settings() takes the mutex, so this must not be called with it held. The local pointer
    // keeps the object alive while the address is copied out without the lock.
    std::shared_ptr<const Settings> settings = get_settings();
    if (!settings)
        throw norvik::ValueError(std::string(paper ? "backend_ws_base_paper" : "backend_ws_base_live") +
                                 " is not set: there is no settings object (set " + kSettingsEnvVar + ")");
    return settings->resolve_backend_ws_base(paper);
}

ScopedSettings::ScopedSettings(std::shared_ptr<const Settings> settings) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Saved without calling decide(), so opening a scope doesn't read the environment. Nested
    // scopes must end in reverse order, or an outer scope's settings would come back after it has
    // ended.
    had_decided_ = s.decided;
    previous_ = s.current;
    s.publish(std::move(settings));
    s.decided = true;
}

ScopedSettings::ScopedSettings(Settings settings)
    : ScopedSettings(std::make_shared<const Settings>(std::move(settings))) {}

ScopedSettings::~ScopedSettings() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Drops whatever was set during the scope. The view is rebuilt from the restored object, which
    // is why only `previous_` and the flag are saved.
    s.publish(std::move(previous_));
    s.decided = had_decided_;
}

void install_settings_resolver() {
    // The core:: qualifier matters: unqualified, the name would find this function instead. Only
    // the callbacks are handed over; no settings are read until one is called.
    core::install_settings_resolver({.settings = resolved_for_lower_layers, .backend_ws_base = ws_base_for_lower_layers});
}

}  // namespace norvik::config
