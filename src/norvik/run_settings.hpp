#pragma once
// norvik.run_settings: a small record of client-side run settings for user
// code (nothing in the package builds or reads it), its client-mode
// enumeration, and get_store_path(), which names a bot's local store file.
//
// ClientMode is not the run-mode enumeration TradingMode
// (norvik.data.run_mode): its members are BACKTEST and PAPER, and unlike
// TradingMode each compares equal to its value text
// (ClientMode::PAPER == "PAPER").

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norvik::run_settings {

enum class ClientMode { BACKTEST, PAPER };

// "BACKTEST" or "PAPER". Points at static storage.
std::string_view value(ClientMode mode) noexcept;
std::string to_string(ClientMode mode);
// The member whose value is exactly `text`, or none.
std::optional<ClientMode> parse_client_mode(std::string_view text) noexcept;

// A member equals its value text and no other text.
inline bool operator==(ClientMode mode, std::string_view text) noexcept { return value(mode) == text; }

std::ostream& operator<<(std::ostream& out, ClientMode mode);

// Built with designated initialisers; fields left out take their defaults
// (RunSettings{.bot_id = "alpha"}). Fields may be changed afterwards. Two
// records are equal when all six fields are.
struct RunSettings {
    bool queue_orders = false;
    bool check_session_clock = true;
    std::optional<std::string> bot_id = std::nullopt;
    std::optional<std::string> user_id = "default";
    ClientMode mode = ClientMode::PAPER;
    bool allow_short = false;

    // The path of the bot's local store file:
    // <module_root()>/data/store/<id>.db, where <id> is the first of the
    // argument, the bot_id field and "default" that is present and not empty.
    // The store folder (and its missing parents) is created on every call;
    // the file itself is never opened or created. user_id plays no part.
    //
    // The chosen id must be one safe file-name component
    // (norvik::core::safe_path_component): an unsafe one ("..", "a/b") is a
    // norvik::ValueError, raised before any folder is created. A failure to
    // create the folder is a norvik::OSError naming it.
    std::string get_store_path(std::optional<std::string_view> bot_id = std::nullopt) const;

    bool operator==(const RunSettings&) const = default;
};

}  // namespace norvik::run_settings

template <>
struct fmt::formatter<norvik::run_settings::ClientMode> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(norvik::run_settings::ClientMode mode, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(norvik::run_settings::value(mode), ctx);
    }
};
