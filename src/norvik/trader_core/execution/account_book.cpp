/*
 * Keeps one account as a typed record and as JSON text on disk, with strict checks on the way in.
 * Loading has two halves: read_file captures what was found without logging, and judge turns that
 * into a record or a warning. Saving goes through the same halves unless the file's stamp still
 * matches last_written_, then writes a fresh record and takes a new stamp for the next save. The
 * reset goes through the save and the summary through the load, so both follow the same rules. The
 * constructor fixes the path and creates the folder that the other methods rely on.
 */
#include "norvik/trader_core/execution/account_book.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <sys/stat.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/text_lines.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::account_book {

namespace fs = std::filesystem;
namespace json = core::json;
using utils::logger::log_line;

namespace {

// Together with kOptional this is the whole set of keys from_dict accepts. A member added to
// to_dict() must be added to one of the lists as well, or the files of the next save are refused
// on load.
constexpr const char* kRequired[] = {"user_id", "bot_id", "cash", "positions", "equity", "last_update"};
constexpr const char* kOptional[] = {"account_id", "initial_capital"};

std::optional<std::string> text_or_none(const Json& data, const char* field) {
    const auto it = data.find(field);
    if (it == data.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw TypeError(std::string(field) + " must be text or null, not " + std::string(core::json::type_name(*it)));
    return it->get<std::string>();
}

// Relies on from_dict having checked the required keys first: for a missing one, at() would raise
// the JSON library's own error instead of the TypeError that names the field.
std::string text_of(const Json& data, const char* field) {
    const Json& value = data.at(field);
    if (!value.is_string()) throw TypeError(std::string(field) + " must be text, not " + std::string(core::json::type_name(value)));
    return value.get<std::string>();
}

// Absent and null both give none, so this cannot tell that a required figure is missing; from_dict
// checks for the key itself before calling.
std::optional<double> real_or_none(const Json& data, const char* field) {
    const auto it = data.find(field);
    if (it == data.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw TypeError(std::string(field) + " must be a number or null, not " + std::string(core::json::type_name(*it)));
    return it->get<double>();
}

// None is written as null instead of being left out, because from_dict demands that the keys
// "cash" and "equity" are present.
Json real_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// ---- AccountBookState --------------------------------------------------------

Json AccountBookState::to_dict() const {
    // Json is the ordered variant, so the order of these assignments is the order of the members
    // in the file.
    Json out = Json::object();
    out["user_id"] = user_id;
    out["bot_id"] = bot_id;
    out["cash"] = real_json(cash);
    out["positions"] = positions;
    out["equity"] = real_json(equity);
    out["last_update"] = last_update;
    out["account_id"] = account_id ? Json(*account_id) : Json(nullptr);
    out["initial_capital"] = real_json(initial_capital);
    return out;
}

AccountBookState AccountBookState::from_dict(const Json& data) {
    if (!data.is_object()) throw TypeError("an account record must be an object, not " + std::string(core::json::type_name(data)));
    // Unknown keys are looked for before missing ones: {"user_id": "u", "note": 1} is refused for
    // "note", not for the absent bot_id.
    for (const auto& [key, value] : data.items()) {
        const bool known = std::find(std::begin(kRequired), std::end(kRequired), key) != std::end(kRequired) ||
                           std::find(std::begin(kOptional), std::end(kOptional), key) != std::end(kOptional);
        if (!known) throw TypeError("AccountBookState got an unexpected field '" + key + "'");
    }
    for (const char* field : kRequired) {
        if (!data.contains(field)) {
            throw TypeError(std::string("AccountBookState is missing the required field '") + field + "'");
        }
    }
    AccountBookState state;
    state.user_id = text_of(data, "user_id");
    state.bot_id = text_of(data, "bot_id");
    state.cash = real_or_none(data, "cash");
    const Json& positions = data.at("positions");
    // Unlike the figures, positions may not be null; an account without holdings has an empty
    // object here.
    if (!positions.is_object()) throw TypeError("positions must be an object, not " + std::string(core::json::type_name(positions)));
    state.positions = positions;
    state.equity = real_or_none(data, "equity");
    state.last_update = text_of(data, "last_update");
    state.account_id = text_or_none(data, "account_id");
    state.initial_capital = real_or_none(data, "initial_capital");
    return state;
}

// ---- AccountBookManager -------------------------------------------------------

AccountBookManager::AccountBookManager(AccountBookOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : core::default_clock()) {
    // Both calls are made for their refusal alone, the result being dropped. They come before the
    // path is built and the folder created, so a refused id leaves nothing on the disk.
    core::safe_path_component(options_.user_id);
    core::safe_path_component(options_.bot_id);
    account_file_ = options_.data_dir / (options_.user_id + "-" + options_.bot_id + ".json");
    std::error_code ec;
    fs::create_directories(options_.data_dir, ec);
    if (ec) {
        throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                      options_.data_dir.string() + "'");
    }
}

AccountBookManager::FileRead AccountBookManager::read_file() const {
    // Three outcomes leave this method: no file (exists false), a readable record (state set) and
    // a file that could not be read (exists true, state empty, error filled).
    FileRead read;
    std::error_code ec;
    if (!fs::exists(account_file_, ec)) return read;
    read.exists = true;
    try {
        const std::optional<std::string> text = core::read_utf8_file(account_file_);
        if (!text) {
            read.exists = false;  // gone since the existence check
            return read;
        }
        read.state = AccountBookState::from_dict(json::parse(*text));
    } catch (const std::exception& e) {
        // Failures to read, parse or check all end up as text, so the caller decides whether they
        // are worth a warning.
        read.error = e.what();
    }
    return read;
}

std::optional<AccountBookState> AccountBookManager::judge(const FileRead& read) const {
    if (!read.exists) return std::nullopt;
    if (!read.state) {
        log_line("[WARN] Failed to load account state from " + account_file_.string() + ": " + read.error);
        return std::nullopt;
    }
    // The mismatch is hidden only from judge's callers: save_account still holds the raw read and
    // uses its bot_id to refuse the write.
    if (read.state->bot_id != options_.bot_id) {
        log_line("[WARN] Loaded account state has bot_id=" + read.state->bot_id + ", expected " + options_.bot_id +
                 ". State mismatch - returning None.");
        return std::nullopt;
    }
    return read.state;
}

std::optional<AccountBookState> AccountBookManager::load_account() const { return judge(read_file()); }

// The record is built anew, not merged with the stored one: an account_id that is not passed is
// written as null even when the file held one. Only the starting capital is carried over.
std::optional<std::string> AccountBookManager::save_account(std::optional<double> cash, const Json& positions,
                                                            std::optional<double> equity,
                                                            std::optional<std::string> account_id,
                                                            std::optional<double> initial_capital) {
    // One read serves both the stored starting capital and the guard against
    // replacing another bot's account; a file this manager wrote and nobody
    // touched since needs neither.
    FileRead current;
    std::optional<double> stored_capital;
    // Before the first successful save there is nothing to compare with, so the file is not even
    // examined. A file that has vanished gives no stamp and takes the reading branch.
    const std::optional<Written> stamp = last_written_ ? stamp_of_file() : std::nullopt;
    if (stamp && stamp->same_file(*last_written_)) {
        // On this path current stays empty, so the other-bot check further down has nothing to
        // object to.
        if (!initial_capital) stored_capital = last_written_->initial_capital;
    } else {
        current = read_file();
        if (!initial_capital) {
            // Going through judge keeps another bot's starting capital out of this record.
            if (const std::optional<AccountBookState> loaded = judge(current)) stored_capital = loaded->initial_capital;
        }
    }

    AccountBookState state;
    state.user_id = options_.user_id;
    state.bot_id = options_.bot_id;
    state.cash = cash;
    state.positions = positions;
    state.equity = equity;
    state.last_update = utils::clock_tools::now_tz(clock_).isoformat();
    state.account_id = std::move(account_id);
    // With 50000 in the file, passing none keeps 50000 and passing 80000 stores 80000. Passing 0.0
    // stores null, because the stored figure was looked up only for none.
    state.initial_capital = initial_capital && *initial_capital != 0.0 ? initial_capital : stored_capital;

    const std::string path = account_file_.string();
    // Only a readable record can block the write; a file that failed to parse has no state and is
    // replaced.
    if (current.state && current.state->bot_id != options_.bot_id) {
        log_line("[WARN] Failed to save account state to " + path +
                 ": file holds the account of bot_id=" + current.state->bot_id);
        return std::nullopt;
    }
    try {
        core::atomic_write_file(account_file_, json::dump_indented(state.to_dict()),
                                core::AtomicWriteOptions{.durable = options_.durable, .stale_scan_once = true});
        // The stamp has to be taken after the write, which puts a new file in place. If it cannot
        // be taken, last_written_ is empty and the next save reads the file again.
        last_written_ = stamp_of_file();
        if (last_written_) last_written_->initial_capital = state.initial_capital;
    } catch (const std::exception& e) {
        // After a failure the remembered stamp no longer vouches for what is on the disk; dropping
        // it makes the next save read the file.
        last_written_.reset();
        log_line("[WARN] Failed to save account state to " + path + ": " + e.what());
        return std::nullopt;
    }
    return state.last_update;
}

std::optional<AccountBookManager::Written> AccountBookManager::stamp_of_file() const {
    struct stat info {};
    if (::stat(account_file_.c_str(), &info) != 0) return std::nullopt;
    // The starting capital is no part of what stat reports, so it stays empty here and
    // save_account fills it in.
    Written out;
    out.device = static_cast<std::uint64_t>(info.st_dev);
    out.inode = static_cast<std::uint64_t>(info.st_ino);
    out.size = static_cast<std::uint64_t>(info.st_size);
    // The nanoseconds are kept so that two writes within one second can differ: 5 s and 20 ns
    // become 5000000020.
    out.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return out;
}

AccountBookState AccountBookManager::reset_account(std::optional<double> initial_cash) {
    const double cash = initial_cash ? *initial_cash : options_.default_cash;
    AccountBookState state;
    state.user_id = options_.user_id;
    state.bot_id = options_.bot_id;
    state.cash = cash;
    state.positions = Json::object();
    state.equity = cash;
    state.last_update = utils::clock_tools::now_tz(clock_).isoformat();
    state.initial_capital = cash;
    // Passing none for account_id also clears an id stored by an earlier save.
    save_account(cash, Json::object(), cash, std::nullopt, cash);
    log_line("[INFO] Reset paper account for " + options_.user_id + "/" + options_.bot_id +
             ": cash=" + core::format_thousands(cash, 0));
    return state;
}

Json AccountBookManager::get_account_summary() const {
    Json summary = Json::object();
    // A file that is unreadable or belongs to another bot counts as no account here, so "exists"
    // can be false while a file is on the disk; load_account has then logged why.
    if (const std::optional<AccountBookState> state = load_account()) {
        summary["user_id"] = state->user_id;
        summary["cash"] = real_json(state->cash);
        summary["positions"] = state->positions;
        summary["equity"] = real_json(state->equity);
        summary["last_update"] = state->last_update;
        summary["exists"] = true;
        return summary;
    }
    summary["user_id"] = options_.user_id;
    summary["cash"] = options_.default_cash;
    summary["positions"] = Json::object();
    summary["equity"] = options_.default_cash;
    summary["exists"] = false;
    return summary;
}

}  // namespace norvik::trader_core::execution::account_book
