#pragma once
// norvik.trader_core.execution.account_book: the simulated account of one
// user and one bot between runs, in one JSON file
// <data_dir>/<user_id>-<bot_id>.json.
//
// File: one object with the eight members of AccountBookState in field
// order, indented by two spaces, no final line break, non-ASCII as \u
// escapes, reals in shortest round-trip form with ".0", non-finite reals as
// NaN, Infinity and -Infinity (read back too), null for none. A file is
// readable when its top-level value is an object holding the six required
// keys, no key outside the eight, and values of the kinds AccountBookState
// lists.
//
// A save is known by its last_update (the portfolio store keeps the one of
// the save it recorded): two saves of one bot are told apart only when the
// clock moved between them.
//
// Console: the warnings and the reset line go through log_line; file
// failures are logged and never raised (only the constructor raises).
//
// Safety (beyond the file format):
//   - user_id and bot_id pass norvik::core::safe_path_component(), so an id
//     can never put the file outside data_dir;
//   - a save replaces the file atomically (temp file, fsync, rename, folder
//     fsync with AccountBookOptions::durable), so a crash or a full disk
//     leaves the old account whole instead of a torn file that the next run
//     would silently replace with default cash;
//   - a save never overwrites a readable account of another bot (ids such as
//     "a-b"/"c" and "a"/"b-c" share a file name): it logs
//     "[WARN] Failed to save account state to {path}: file holds the account
//     of bot_id={other}" and writes nothing.
//
// A save reads the current file (for its stored starting capital and the
// other-bot guard) unless it is still, by device, inode, size and
// modification time, the file this manager last wrote. The stale temp files
// of killed saves are looked for once per folder and process.
//
// Thread safety: no lock; every operation goes to the file. Saves through
// one or several managers are not coordinated (the last rename wins).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "norvik/core/datetime.hpp"

namespace norvik::core {
class Clock;
}

namespace norvik::trader_core::execution::account_book {

using Json = nlohmann::ordered_json;

struct AccountBookState {
    std::string user_id;
    std::string bot_id;
    std::optional<double> cash;    // a JSON integer widens to a real
    Json positions = Json::object();  // symbol -> value, kept as handed in
    std::optional<double> equity;
    std::string last_update;       // ISO-8601 text
    std::optional<std::string> account_id = std::nullopt;
    std::optional<double> initial_capital = std::nullopt;

    // The eight members in field order (none as null).
    Json to_dict() const;

    // norvik::TypeError when `data` is not an object, lacks one of the six
    // required keys (user_id, bot_id, cash, positions, equity, last_update),
    // has a key that is no field, or holds a value of another kind: text for
    // the ids and last_update, a number or null for cash, equity and
    // initial_capital, an object for positions, text or null for account_id.
    static AccountBookState from_dict(const Json& data);

    bool operator==(const AccountBookState&) const = default;
};

struct AccountBookOptions {
    std::string user_id = "default";
    std::string bot_id = "default";
    // Relative to the working directory of the process.
    std::filesystem::path data_dir = "user_data/accounts";
    double default_cash = 1000000.0;
    // Sync the new file (and its folder) to the disk before a save returns.
    bool durable = true;
    // The time written to last_update, read in the exchange zone as
    // norvik::utils::clock_tools::now_tz() reads it; null:
    // core::default_clock(), taken at construction.
    std::shared_ptr<core::Clock> clock = nullptr;
};

class AccountBookManager {
public:
    // ValueError for an unsafe user or bot id; creates data_dir with its parents (OSError when it cannot).
    // Reads and writes no account file.
    explicit AccountBookManager(AccountBookOptions options = {});

    const std::string& user_id() const noexcept { return options_.user_id; }
    const std::string& bot_id() const noexcept { return options_.bot_id; }
    const std::filesystem::path& data_dir() const noexcept { return options_.data_dir; }
    const std::filesystem::path& account_file() const noexcept { return account_file_; }
    double default_cash() const noexcept { return options_.default_cash; }

    // None without a file (silently), for another bot's file ("[WARN] Loaded
    // account state has bot_id={theirs}, expected {ours}. State mismatch -
    // returning None.") and for an unreadable one ("[WARN] Failed to load
    // account state from {path}: {reason}"). The user id is not compared.
    std::optional<AccountBookState> load_account() const;

    // Writes the account: the manager's ids, the given values, last_update =
    // now's ISO text, initial_capital = the given one unless none or zero,
    // else (only when none was given) the one the current file holds (read
    // as load_account() reads it, with its warnings). Failures are logged
    // ("[WARN] Failed to save account state to {path}: {reason}") and the
    // old file stays whole. Returns the written save's last_update, none when
    // nothing was written.
    std::optional<std::string> save_account(std::optional<double> cash, const Json& positions, std::optional<double> equity,
                      std::optional<std::string> account_id = std::nullopt,
                      std::optional<double> initial_capital = std::nullopt);

    // Saves a cash-only account (initial_cash, or default_cash when none;
    // zero counts), logs "[INFO] Reset paper account for {user}/{bot}:
    // cash={cash rounded half-even, grouped with ","}" even when the save
    // failed, and returns the record built before the save (its last_update
    // can be earlier than the file's; its initial_capital is the cash, while
    // a zero cash stores null).
    AccountBookState reset_account(std::optional<double> initial_cash = std::nullopt);

    // With a loadable account: {"user_id", "cash", "positions", "equity",
    // "last_update", "exists": true} from the file. Otherwise {"user_id" (the
    // manager's), "cash": default_cash, "positions": {}, "equity":
    // default_cash, "exists": false}.
    Json get_account_summary() const;

private:
    // The file read once: whether it exists, its record when readable, the
    // reason when not.
    struct FileRead {
        bool exists = false;
        std::optional<AccountBookState> state;
        std::string error;
    };
    FileRead read_file() const;
    // load_account()'s answer and warnings for one read.
    std::optional<AccountBookState> judge(const FileRead& read) const;

    // What this manager last wrote: the file's identity (device, inode, size,
    // modification time) right after the rename, and the starting capital it
    // holds. A save finding the file still so is spared reading it back.
    struct Written {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_ns = 0;
        std::optional<double> initial_capital;
        bool same_file(const Written& other) const {
            return device == other.device && inode == other.inode && size == other.size && mtime_ns == other.mtime_ns;
        }
    };
    std::optional<Written> stamp_of_file() const;

    AccountBookOptions options_;
    std::filesystem::path account_file_;
    std::shared_ptr<core::Clock> clock_;
    std::optional<Written> last_written_;
};

}  // namespace norvik::trader_core::execution::account_book
