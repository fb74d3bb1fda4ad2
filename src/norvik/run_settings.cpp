/*
 * Maps client modes to and from their text and builds the path of a bot's store file. Printing and
 * parsing both go through value(), so the texts are spelled in one place.
 */
#include "norvik/run_settings.hpp"

#include <filesystem>
#include <system_error>

#include "norvik/core/files.hpp"
#include "norvik/core/module_root.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::run_settings {

std::string_view value(ClientMode mode) noexcept {
    switch (mode) {
        case ClientMode::BACKTEST: return "BACKTEST";
        case ClientMode::PAPER: return "PAPER";
    }
    // Reached only by a value cast from outside the enumeration.
    return "";
}

std::string to_string(ClientMode mode) { return std::string(value(mode)); }

std::optional<ClientMode> parse_client_mode(std::string_view text) noexcept {
    // A new mode must be added to this list as well as to value(), or its text will not parse.
    for (ClientMode mode : {ClientMode::BACKTEST, ClientMode::PAPER})
        if (value(mode) == text) return mode;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, ClientMode mode) { return out << value(mode); }

std::string RunSettings::get_store_path(std::optional<std::string_view> id) const {
    std::string chosen = "default";
    if (id && !id->empty()) chosen = std::string(*id);
    else if (bot_id && !bot_id->empty()) chosen = *bot_id;
    chosen = core::safe_path_component(chosen);

    // Three levels up from this module's own file
    // (<root>/src/norvik/run_settings) is the project root.
    std::filesystem::path store = core::module_root() / "data" / "store";
    // With an error code the call reports failure without throwing, and a folder that already
    // exists is no error, so repeated calls succeed.
    std::error_code ec;
    std::filesystem::create_directories(store, ec);
    if (ec) {
        throw OSError("Cannot create the store folder '" + store.string() + "': " + ec.message());
    }
    return (store / (chosen + ".db")).string();
}

}  // namespace norvik::run_settings
