// The start's record rule (start_records.hpp): the account file read, the
// store opened, one record's book taken, the lines about them.
#include "norvik/trader_core/execution/engine/start_records.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "norvik/client.hpp"
#include "norvik/core/money.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/trader_core/execution/account_book.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/trader_core/execution/engine/start_writes.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using detail::joined;
using norvik::utils::logger::log_line;

namespace {

using account_book::AccountBookManager;
using account_book::AccountBookState;
using portfolio::service::PortfolioSummary;

// ---- The start's writes --------------------------------------------------------

// How the start waits out a store that another process's write lock keeps
// from a write it must make: the run's stop request ends the wait, and each
// attempt waits for the lock at most kStartAttemptWait (the open by its own
// cap, a write on the open store in a write occasion of its own), so the
// stop is seen within about that long.
using core::run_bounds::kStartAttemptWait;

StartWriteWait start_write_wait(const EngineState& state) {
    StartWriteWait wait;
    wait.stop = state.stop_request->token();
    return wait;
}

// A write the start must make on the open `store`, described by `what`,
// waited out as above.
void start_write(const std::string& what, const EngineState& state, const std::shared_ptr<PortfolioService>& store,
                 const std::function<void()>& write) {
    wait_out_busy_store(
        what, *state.clock,
        [&] {
            const trader_core::portfolio::service::WriteOccasion attempt(store, kStartAttemptWait);
            write();
        },
        start_write_wait(state));
}

// ---- The account file as the start reads it -------------------------------------

struct LoadedAccount {
    std::optional<AccountBookState> state;  // none: no file, or one not readable as this bot's
    bool found = false;                     // a file at the account file's name
    // No account to restore: the paper account starts again from the
    // default cash. Its line is printed once the store holds that cash, so
    // a start that fails before then never claims a reset.
    bool reset = true;
};

// The file read; the only lines are the book's warnings about a file it
// cannot read as this bot's.
LoadedAccount load_account_file(AccountBookManager& book) {
    LoadedAccount loaded;
    if (!std::filesystem::exists(book.account_file())) return loaded;
    loaded.found = true;
    try {
        loaded.state = book.load_account();
        if (loaded.state && loaded.state->cash) loaded.reset = false;
    } catch (const std::exception& e) {
        log_line("[WARN] Failed to load account state from " + book.account_file().string() + ": " + e.what());
        loaded.state.reset();
        loaded.reset = false;
    }
    return loaded;
}

// ---- Positions as the file states them and the store holds them ------------------

// A position as the account file states it, read as the restore reads it:
// a bare number is the quantity (its average cost taken as 0.0), an object
// gives "qty" and "avg_cost" (0.0 for one missing or not a number); none for
// a row of any other kind, which the restore passes over.
struct FilePosition {
    double qty = 0.0;
    double avg_cost = 0.0;
    bool bare = false;
};

// The number `key` of `row`; 0.0 when it has none.
double number_of(const Json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::optional<FilePosition> file_position(const Json& value) {
    if (value.is_number()) return FilePosition{value.get<double>(), 0.0, true};
    if (!value.is_object()) return std::nullopt;
    return FilePosition{number_of(value, "qty"), number_of(value, "avg_cost"), false};
}

// A holding: its quantity and average cost.
struct Holding {
    double qty = 0.0;
    double avg_cost = 0.0;
    bool operator==(const Holding&) const = default;
};

// The store's non-flat holdings, by symbol.
std::map<std::string, Holding> holdings_of(const PortfolioSummary& summary) {
    std::map<std::string, Holding> held;
    for (const Json& row : summary.positions)
        if (const double qty = number_of(row, "qty"); qty != 0.0)
            held[row.value("symbol", std::string())] = Holding{qty, number_of(row, "avg_cost")};
    return held;
}

// One row of the account file's positions as the restore takes it. The
// store keeps whole shares from the file (the quantity cut toward zero) and
// never removes a row; a row is written only where the store does not
// already hold what it says, so a holding below one share, or a fraction
// above it, that both records hold alike stays as it is.
struct PlannedRow {
    std::string symbol;
    FilePosition stated;          // as the file states it
    double qty = 0.0;             // the whole shares the restore writes
    std::optional<Holding> held;  // the store's holding, none when flat
    bool write = false;
};

// The restore of `positions` into a store holding `held`, row by row in the
// file's order; rows of no known kind are passed over.
std::vector<PlannedRow> plan_restore(const Json& positions, const std::map<std::string, Holding>& held) {
    std::vector<PlannedRow> plan;
    for (auto it = positions.begin(); it != positions.end(); ++it) {
        const std::optional<FilePosition> stated = file_position(it.value());
        if (!stated) continue;
        PlannedRow row{it.key(), *stated, std::trunc(stated->qty), std::nullopt, false};
        if (const auto found = held.find(it.key()); found != held.end()) row.held = found->second;
        const bool holds_stated = row.held == Holding{stated->qty, stated->avg_cost};
        const bool holds_whole = row.held == Holding{row.qty, stated->avg_cost};
        row.write = row.qty != 0.0 && !holds_stated && !holds_whole;
        plan.push_back(std::move(row));
    }
    return plan;
}

// Whether the store holds a position that the restore would leave as the
// store has it while the file says otherwise: a held symbol the file does
// not list, or lists as a row the restore does not write (flat, below one
// share) other than the store's. Restored, the file's cash would stand
// beside the store's holding: a book neither record holds.
bool store_holds_what_the_file_does_not(const std::map<std::string, Holding>& held,
                                        const std::vector<PlannedRow>& plan) {
    for (const auto& entry : held) {
        const std::string& symbol = entry.first;
        const Holding& holding = entry.second;
        const auto row = std::find_if(plan.begin(), plan.end(), [&](const PlannedRow& r) { return r.symbol == symbol; });
        if (row == plan.end()) return true;
        if (row->write) continue;
        if (holding != Holding{row->stated.qty, row->stated.avg_cost} && holding != Holding{row->qty, row->stated.avg_cost})
            return true;
    }
    return false;
}

// Whether the account file states the store's book: its cash and every
// non-flat holding, no more and no less.
bool same_book(const PortfolioSummary& store, const AccountBookState& file) {
    if (!file.cash || std::fabs(*file.cash - store.cash) > 1e-6) return false;
    std::map<std::string, Holding> listed;
    for (auto it = file.positions.begin(); it != file.positions.end(); ++it) {
        const std::optional<FilePosition> stated = file_position(it.value());
        if (!stated) return false;
        if (stated->qty != 0.0) listed[it.key()] = Holding{stated->qty, stated->avg_cost};
    }
    return listed == holdings_of(store);
}

// Whether the store holds a book: a trade, or a position (one restored from
// an account file has no trade).
bool store_holds_a_book(PortfolioService& store) {
    if (!holdings_of(store.get_summary()).empty()) return true;
    try {
        return store.last_trade_id() > 0;
    } catch (const AttributeError&) {
        return false;
    }
}

// The file's book as a store restored from it holds it, at cost: its cash
// and its whole shares at their average cost.
double book_at_cost(const AccountBookState& file) {
    double value = file.cash.value_or(0.0);
    for (const PlannedRow& row : plan_restore(file.positions, {})) value += row.qty * row.stated.avg_cost;
    return value;
}

// ---- The account file's starting capital ---------------------------------------

// The account file's initial_capital where it gives one: neither none nor 0
// (both mean the file names no starting capital).
std::optional<double> given_capital(const AccountBookState& file) {
    if (file.initial_capital && *file.initial_capital != 0.0) return file.initial_capital;
    return std::nullopt;
}

// Whether `capital` can be a bot's starting capital: above 0, and a figure
// the store keeps (core::within_money_range(), which no figure that is not
// finite passes). A capital at or below 0 (a sign typo, a withdrawal past
// the capital) would turn every return's sign; one past the range the store
// refuses to keep.
bool is_a_starting_capital(double capital) { return capital > 0.0 && core::within_money_range(capital); }

// The capital the reports measure returns from, and the one a store built
// from the file starts with: the account file's starting capital when it
// gives one that can be a starting capital, else none, and the metrics then
// count from the store's initial cash. A store built from the file starts
// with the file's capital, and every save writes the store's initial cash
// into the file, so both name the same figure.
std::optional<double> saved_capital(const std::optional<AccountBookState>& saved) {
    if (!saved) return std::nullopt;
    const std::optional<double> capital = given_capital(*saved);
    if (capital && is_a_starting_capital(*capital)) return capital;
    return std::nullopt;
}

// The initial_capital the account file gives that cannot be a starting
// capital, which the start does not take (and says so); none where the file
// gives none or one it takes.
std::optional<double> refused_capital(const AccountBookState& file) {
    const std::optional<double> capital = given_capital(file);
    if (capital && !is_a_starting_capital(*capital)) return capital;
    return std::nullopt;
}

// ---- The lines -------------------------------------------------------------------

// "HBL 569, OGDC 100" for position rows; "none" without any.
std::string positions_text(const std::vector<std::pair<std::string, double>>& rows) {
    std::vector<std::string> parts;
    for (const auto& [symbol, qty] : rows)
        parts.push_back(symbol + " " + detail::plain_text(detail::quantity_json(qty)));
    return parts.empty() ? std::string("none") : joined(parts);
}

std::vector<std::pair<std::string, double>> held_rows(const PortfolioSummary& store) {
    std::vector<std::pair<std::string, double>> rows;
    for (const auto& [symbol, holding] : holdings_of(store)) rows.emplace_back(symbol, holding.qty);
    return rows;
}

std::vector<std::pair<std::string, double>> listed_rows(const AccountBookState& file) {
    std::vector<std::pair<std::string, double>> rows;
    for (auto it = file.positions.begin(); it != file.positions.end(); ++it)
        if (const std::optional<FilePosition> stated = file_position(it.value())) rows.emplace_back(it.key(), stated->qty);
    return rows;
}

// "cash 899,979.00 | positions HBL 569": a record's book, to the paisa.
std::string book_text(std::optional<double> cash, const std::vector<std::pair<std::string, double>>& rows) {
    return "cash " + (cash ? format_figure(*cash, ",.2f") : std::string("none")) + " | positions " +
           positions_text(rows);
}

// How a user starts a bot over, and goes back to an older book.
constexpr const char* kStartOver =
    "To start the bot over, stop it and move its portfolio store and account file away, or use another bot id.";
constexpr const char* kGoBack =
    "To go back to an older book, stop the bot and put back the portfolio store and the account file of one backup "
    "together.";

// That the store's open took in the log `log` a run left beside it, and how
// to go back to an older book from there: a backup's files put back beside
// that log give that run's book again, so the log must go too.
std::string log_taken_in_text(const std::string& log) {
    return "The portfolio store's open took in its log " + log +
           ", left beside it by a run that ended without closing the store, so the store holds that run's fills. "
           "To go back to an older book, stop the bot, put back the portfolio store and the account file of one "
           "backup together, and move the log " + log + " away (where one is left) before the start.";
}

// The line of a start that takes the account file's book.
std::string restored_line(const std::filesystem::path& file_path, const AccountBookState& file) {
    return "📂 Restored account state from " + file_path.string() + "\n   Cash: " + format_figure(*file.cash, ",.0f") +
           " | Positions: " + std::to_string(file.positions.size());
}

// The line of a start that keeps the store because the account file's
// record, applied, would mix with it: both records' cash and positions.
std::string mixed_books_line(const PortfolioSummary& store, const AccountBookState& file) {
    const std::string file_cash = file.cash ? format_figure(*file.cash, ",.0f") : std::string("none");
    return "[WARN] Portfolio store holds positions the account file does not (store: cash " +
           format_figure(store.cash, ",.0f") + " | positions " + positions_text(held_rows(store)) +
           "; account file: cash " + file_cash + " | positions " + positions_text(listed_rows(file)) +
           "); keeping the store and rewriting the account file from it.";
}

// The line of a start whose account file is the store's last save, with
// trades in the store after it.
constexpr const char* kNewerStoreLine =
    "[WARN] Portfolio store holds trades newer than the account file; keeping the store and rewriting the account "
    "file from it.";

// The line of a start whose store holds trades after the last save it
// recorded but keeps no mark of which save that was: neither record shows
// which is newer.
std::string unmarked_trades_line(const PortfolioSummary& store, const AccountBookState& file,
                                 const std::string& go_back) {
    return "[WARN] Portfolio store holds trades that no account save it recorded covers, and keeps no mark of the "
           "account file's save, so neither record shows which is newer (store: " +
           book_text(store.cash, held_rows(store)) + "; account file: " + book_text(file.cash, listed_rows(file)) +
           ", saved " + file.last_update + "); keeping the store, which holds those trades, and rewriting the "
           "account file from it. " + go_back;
}

// The line of a start whose account file is not the store's last save.
std::string other_save_line(const PortfolioSummary& store, const std::string& store_mark, const AccountBookState& file,
                            const std::filesystem::path& file_path, const std::string& go_back) {
    return "[WARN] The account file " + file_path.string() + " is not the portfolio store's last save (store: " +
           book_text(store.cash, held_rows(store)) + ", its last save " + store_mark + "; account file: " +
           book_text(file.cash, listed_rows(file)) + ", saved " + file.last_update +
           "); keeping the store and rewriting the account file from it. " + go_back;
}

// How to apply an edit that a file kept aside held: in the file the start
// has written at its name. The kept file moved back is an older save than
// the store's last, which the next start does not take over the store.
std::string kept_edit_text(const std::filesystem::path& file_path) {
    return "To apply an edit the kept file held, stop the bot and make the edit again in the account file " +
           file_path.string() +
           " this start has written from the store: moved back, the kept file is an older save, and the next start "
           "keeps the store over it.";
}

// The line of a start that finds no account file of this bot beside a
// store holding a book; `aside` names where an unreadable or foreign file
// went.
std::string no_file_line(const PortfolioSummary& store, const std::filesystem::path& file_path,
                         const std::optional<std::filesystem::path>& aside, const std::string& store_name) {
    const std::string found = aside ? "The account file " + file_path.string() +
                                          " cannot be read as this bot's (kept aside as " + aside->string() + ")"
                                    : "No account file of this bot at " + file_path.string();
    return "[WARN] " + found + "; the portfolio store " + store_name + " holds a book (" +
           book_text(store.cash, held_rows(store)) +
           "): keeping the store and writing the account file from it. The account file follows the user id "
           "(made from the token), the store the bot id. " + kStartOver +
           (aside ? " " + kept_edit_text(file_path) : std::string());
}

// The line of a start that keeps an unreadable or foreign file aside beside
// a store holding no book.
std::string kept_aside_line(const std::filesystem::path& file_path, const std::filesystem::path& aside) {
    return "[WARN] The account file " + file_path.string() + " cannot be read as this bot's; kept it aside as " +
           aside.string() + ". " + kept_edit_text(file_path);
}

// The line of a start that builds a store from an account file recording
// no starting capital.
std::string unknown_capital_line(const std::filesystem::path& file_path, const std::filesystem::path& store_file,
                                 double capital) {
    return "[WARN] The account file " + file_path.string() +
           " records no starting capital (it was saved before the capital was recorded) and no portfolio store "
           "does: the new portfolio store " + store_file.string() + " takes the account file's book at cost, " +
           format_figure(capital, ",.2f") +
           ", as the bot's starting capital, so returns count from this start. To give the bot's own starting "
           "capital, stop the bot, move the new store away, set initial_capital in the account file and start again.";
}

// The line of a start whose account file gives an initial_capital,
// `capital`, that cannot be a starting capital (refused_capital()), naming
// the file and the field; `instead` says what the returns count from.
std::string refused_capital_line(const std::filesystem::path& file_path, double capital, const std::string& instead) {
    return "[WARN] The account file " + file_path.string() + " gives initial_capital " + core::repr_double(capital) +
           ", which cannot be a starting capital (a starting capital is a number above 0 and below " +
           format_figure(core::kMaxMoney, ",.2f") + "): " + instead + ".";
}

// ---- Opening the store -------------------------------------------------------------

void announce_warm_start(const EngineConfig& cfg, const std::string& bot_id) {
    log_line("Warm start enabled: Portfolio will be synced from backend (user_id=" + cfg.user_id +
             ", bot_id=" + bot_id + ").");
    log_line(
        "NOTE: warm_start syncs portfolio state (cash, positions) from backend. Historical data seeding is "
        "separate and user-controlled.");
}

// The bot's portfolio store in `file`, created with `initial_cash`; the open
// waits for another connection's lock at most one start's attempt, and the
// run's stop ends its check of a log beside a lock file with no record.
std::shared_ptr<PortfolioService> open_store(const std::shared_ptr<EngineConfig>& shared_config, const std::string& bot_id,
                                             const std::filesystem::path& file, double initial_cash,
                                             const std::shared_ptr<core::Clock>& clock, std::stop_token stop) {
    const EngineConfig& cfg = *shared_config;
    portfolio::service::PortfolioServiceOptions store;
    store.initial_cash = initial_cash;
    store.allow_short = cfg.allow_short;
    store.db_url = "sqlite:///" + file.string();
    store.clock = clock;
    store.open_lock_wait = kStartAttemptWait;
    store.stop = std::move(stop);
    if (cfg.warm_start && given(cfg.api_token) && given(cfg.backend_url)) {
        // The warm-start session of the portfolio store: a GET to the
        // backend URL followed by a path, settings read at each call.
        try {
            std::shared_ptr<const EngineConfig> config = shared_config;
            store.api_client = std::make_shared<client::PortfolioSyncSession>(
                [config] { return std::pair{config->backend_url.value_or(""), config->api_token.value_or("")}; });
            store.bot_id = bot_id;
        } catch (const std::exception& e) {
            log_line(std::string("Warning: Could not create API client for portfolio sync: ") + e.what());
            store.api_client = nullptr;
            store.bot_id = std::nullopt;
        }
    }
    return PortfolioService::open(store);
}

// Whether the open makes a new store: no store file at its name, or an
// empty one.
bool store_is_new(const std::filesystem::path& store_file) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(store_file, ec);
    return ec ? !std::filesystem::exists(store_file, ec) : size == 0;
}

// The store the run keeps its fills in: `handed`, else the bot's own, opened
// (created with `initial_cash` when new) under the start's wait.
void open_portfolio(EngineState& state, EngineServices& services, const std::shared_ptr<PortfolioService>& handed,
                    const std::filesystem::path& store_file, double initial_cash) {
    std::filesystem::create_directories(store_file.parent_path());
    if (handed) {
        services.portfolio = handed;
        return;
    }
    // Refused busy only when the open must write (a new store, or tables
    // to bring up to date): a current store opens beside any lock.
    wait_out_busy_store(
        "Opening the portfolio store " + store_file.string() + " (creating or updating its tables)", *state.clock,
        [&] { services.portfolio = open_store(state.config, state.bot_id, store_file, initial_cash, state.clock,
                                                state.stop_request->token()); },
        start_write_wait(state));
}

// The cash a store the open creates starts with, which it keeps as the bot's
// starting capital: the account file's starting capital (saved_capital());
// without one, the file's book at cost (`at_cost` set: the start says so);
// without a file of this bot holding cash, the default cash (the reset's).
struct NewStoreCash {
    double initial_cash = 0.0;
    bool at_cost = false;
};

NewStoreCash new_store_cash(const AccountBookManager& book, const LoadedAccount& loaded) {
    const std::optional<AccountBookState>& file = loaded.state;
    if (!file || !file->cash) return {book.default_cash(), false};
    if (const std::optional<double> capital = saved_capital(file)) return {*capital, false};
    return {book_at_cost(*file), true};
}

// One line naming the books that earlier runs saved beside `store_file`
// (their store file was moved, replaced or deleted while they held it):
// this run trades in `store_file` and does not take them in, so a user who
// meant to continue from one learns of it before the run trades. A folder
// that cannot be listed says nothing; the start goes on either way.
void announce_saved_books(const std::filesystem::path& store_file) {
    std::vector<std::string> paths;
    for (const std::filesystem::path& book : portfolio::service::saved_books_beside(store_file))
        paths.push_back(book.string());
    if (paths.empty()) return;
    const std::string store = store_file.string();
    if (paths.size() == 1) {
        log_line("[WARN] Found a book saved by an earlier run beside the portfolio store: " + paths.front() +
                 " (its store file was moved, replaced or deleted while that run held it); this run trades in " +
                 store + ". To continue from the saved book, stop this run and move the saved file to " + store + ".");
    } else {
        log_line("[WARN] Found books saved by earlier runs beside the portfolio store: " + joined(paths) +
                 " (their store files were moved, replaced or deleted while those runs held them); this run trades "
                 "in " + store + ". To continue from one of the saved books, stop this run and move that file to " +
                 store + ".");
    }
}

// ---- Taking a record -----------------------------------------------------------------

// Moves `file` aside to "<file>.kept-<UTC time>[-<n>]", replacing nothing;
// the new name. OSError when it cannot: the start then writes nothing over
// the file.
std::filesystem::path keep_aside(const std::filesystem::path& file, core::Clock& clock) {
    const std::string time = clock.now().to_utc().strftime(portfolio::service::kSavedBookTimeFormat);
    for (int n = 1;; ++n) {
        const std::filesystem::path aside = file.string() + ".kept-" + time + (n > 1 ? "-" + std::to_string(n) : "");
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST || n >= 1000)
            throw OSError("cannot keep the account file " + file.string() + " aside as " + aside.string() + ": " +
                          std::strerror(errno) + "; the start writes nothing over it");
    }
}

// The store's own cash and starting capital made `cash` and `capital` (the
// account file's), in one write: the money the edit put in or took out
// stays no return, and the next save writes the capital back into the file.
void restore_capital(const EngineState& state, EngineServices& services, double cash, double capital) {
    start_write("Restoring the account file's cash and starting capital into the portfolio store", state,
                services.portfolio, [&] { services.portfolio->restate_capital(cash, capital); });
}

// The store's own cash made `cash` (the account file's) when it differs.
void restore_cash(const EngineState& state, EngineServices& services, double cash) {
    const double current = services.portfolio->get_summary().cash;
    if (std::fabs(cash - current) <= 1e-6) return;
    start_write("Restoring the account file's cash into the portfolio store", state, services.portfolio,
                [&] { services.portfolio->overwrite_cash(cash); });
}

// The store's own cash moved to `cash` (the default or the file's) when it
// differs.
void adjust_cash(const EngineState& state, EngineServices& services, double cash, bool reset) {
    const double delta = cash - services.portfolio->get_summary().cash;
    if (std::fabs(delta) <= 1e-6) return;
    start_write(reset ? "Resetting the paper account's cash in the portfolio store"
                      : "Restoring the account file's cash into the portfolio store",
                state, services.portfolio, [&] { services.portfolio->apply_cash_adjustment(delta); });
}

// The store's cash set afresh to `cash` (the default, a fresh start): a store
// holding no book takes that cash as its starting capital too, so no start
// counts the new cash as a return; a store holding a book keeps its own and
// has its cash moved as adjust_cash() moves it.
void start_cash_afresh(const EngineState& state, EngineServices& services, double cash, bool reset) {
    PortfolioService& store = *services.portfolio;
    if (store_holds_a_book(store)) {
        adjust_cash(state, services, cash, reset);
        return;
    }
    if (std::fabs(cash - store.get_summary().cash) <= 1e-6 && std::fabs(cash - store.initial_cash()) <= 1e-6) return;
    start_write(reset ? "Resetting the paper account's cash in the portfolio store"
                      : "Restoring the account file's cash into the portfolio store",
                state, services.portfolio, [&] { store.reset_cash(cash); });
}

// The account file's save recorded as the store's last (the store then
// holds that save's book), as a housekeeping write: refused busy, it is
// recorded at the run's next save. A store that keeps no record of the saves
// (one a program hands the engine) records nothing.
void record_file_save(EngineServices& services, const AccountBookState& file) {
    PortfolioService& store = *services.portfolio;
    try {
        housekeeping_write(services.housekeeping, Housekeeping::account_save, services.portfolio,
                           [&] { store.mark_account_saved(store.last_trade_id(), file.last_update); });
    } catch (const AttributeError&) {
    }
}

// The starting capital of the account file `file` that the store takes with
// the file's cash: one the file gives beside its cash that can be a
// starting capital (saved_capital()), other than the store's initial cash.
// Raising both by a deposit, or lowering both by a withdrawal, is then no
// return, and the next save keeps the file's capital; a cash edit alone
// stays a return, as does one beside a capital the start refuses. None from
// a store that does not tell its initial cash.
std::optional<double> capital_to_take(const AccountBookState& file, PortfolioService& store) {
    const std::optional<double> capital = saved_capital(file);
    if (!capital || !file.cash) return std::nullopt;
    try {
        if (std::fabs(*capital - store.initial_cash()) <= 1e-6) return std::nullopt;
    } catch (const AttributeError&) {
        return std::nullopt;
    }
    return capital;
}

// The baselines the reports measure from, as the start left the store.
void set_start_baselines(Baselines& baselines, const std::optional<AccountBookState>& saved,
                         PortfolioService& portfolio) {
    baselines.initial_capital = saved_capital(saved);
    const PortfolioSummary summary = portfolio.get_summary();
    baselines.initial_equity = summary.equity;
    baselines.session_start_equity = summary.equity;
    baselines.trade_count = 0;
    baselines.joined_mid_session = false;
    baselines.metrics = Json::object();
    baselines.metrics["equity"] = summary.equity;
    baselines.metrics["cash"] = summary.cash;
    baselines.metrics["unrealized_pnl"] = summary.unrealized_pnl;
    baselines.metrics["realized_pnl"] = summary.realized_pnl;
}

// What one start works with: the account file as read, the store as opened.
struct StartRecords {
    EngineState& state;
    EngineServices& services;
    const std::shared_ptr<PortfolioService>& handed;
    LoadedAccount& loaded;
    const std::filesystem::path& store_file;
    bool new_store;  // the open makes the store
    NewStoreCash created;
    // A line said that the store's open took in a log (go_back_text()).
    bool log_said = false;

    AccountBookManager& book() const { return *services.account_book; }
    PortfolioService& store() const { return *services.portfolio; }
    const std::filesystem::path& file_path() const { return book().account_file(); }
    const AccountBookState& saved() const { return *loaded.state; }
};

// How to go back to an older book from the start's store, which names the
// log its open took in, where it took one (the start then says no more of
// that log).
std::string go_back_text(StartRecords& start) {
    const std::optional<std::string> log = start.store().log_taken_in_at_open();
    if (!log) return kGoBack;
    start.log_said = true;
    return log_taken_in_text(*log);
}

// The line of a start whose store's open took in a log that a run left
// beside it, where no line of the start said so: whichever record the start
// took, the store holds that run's fills, a backup put back beside the log
// included.
void say_log_taken_in(StartRecords& start) {
    if (start.log_said) return;
    if (const std::optional<std::string> log = start.store().log_taken_in_at_open())
        log_line("[WARN] " + log_taken_in_text(*log));
}

// The start's line about an initial_capital of the account file that it
// did not take, where the file gives one: the store kept its own starting
// capital, or a store the start built took the file's book at cost or the
// default cash, and the returns count from that; where the store's own
// cannot be a starting capital either, the line says so and how to give the
// bot one. Said once, after the
// record's lines (the figure is the store's as the start left it),
// whichever record the start took; the next save writes the store's
// capital over the file's.
void say_refused_capital(StartRecords& start) {
    if (!start.loaded.state) return;
    const std::optional<double> refused = refused_capital(start.saved());
    if (!refused) return;
    std::optional<double> capital;
    try {
        capital = start.store().initial_cash();
    } catch (const AttributeError&) {
    }
    std::string instead;
    if (start.new_store && capital) {
        instead = "the new portfolio store " + start.store_file.string() + " takes " +
                  (start.created.at_cost ? "the account file's book at cost, " : "") +
                  format_figure(*capital, ",.2f") + (start.created.at_cost ? "," : "") +
                  " as the bot's starting capital, so returns count from this start";
    } else if (capital && !is_a_starting_capital(*capital)) {
        // A store given such a figure by an earlier build: nothing sound to
        // keep, and nothing the start could take instead. The run goes on
        // with the store's book (nothing is lost), and the line says how
        // to give the bot a starting capital: first the way that keeps the
        // book (a stopped bot's file is the store's last save, so the next
        // start takes a sound initial_capital of it into the store), then
        // starting over, which leaves the bot's trades in the moved store.
        instead = "nor can the portfolio store's own, " + format_figure(*capital, ",.2f") +
                  ", so the returns shown, counted from it, mean nothing; the run goes on with the store's book as "
                  "it is. To give the bot a starting capital and keep its book, stop it and set initial_capital "
                  "in this account file to that figure: the next start takes it, every trade kept "
                  "(docs/bot-book.md#the-starting-capital). Starting the bot over with --capital <figure> "
                  "(docs/bot-book.md#starting-over: move its portfolio store and account file away, or use another "
                  "bot id) leaves its trades in the moved store";
    } else if (capital) {
        instead = "keeping the portfolio store's starting capital, " + format_figure(*capital, ",.2f") +
                  ", from which returns count; the next save writes it into the account file";
    } else {
        instead = "keeping the portfolio store's starting capital, from which returns count";
    }
    log_line(refused_capital_line(start.file_path(), *refused, instead));
}

// The store is kept, `line` says why, and the account file is rewritten
// from it.
void keep_the_store(StartRecords& start, const std::string& line) {
    log_line(line);
    save_account(start.state, start.services);
    start.loaded.reset = false;
}

// The account file's book taken into the store, unless the file's restore
// would leave a holding of the store beside the file's cash (the store is
// kept then, the mixed line); whether it was taken. A read file is written
// into the store: its positions and cash when it lists positions (a handed
// store too), its cash alone into the engine's own store when it lists none
// (a file without cash: the default, a fresh start); with `capital`, the
// store's starting capital is written with the cash, in the same write. A
// handed store under a file listing no positions is kept as handed, and the
// run's first save rewrites the file from it.
bool take_the_file(StartRecords& start, std::optional<double> capital = std::nullopt) {
    const AccountBookState& saved = start.saved();
    if (saved.positions.empty() && start.handed) return false;
    const PortfolioSummary summary = start.store().get_summary();
    const std::map<std::string, Holding> held = holdings_of(summary);
    if (store_holds_what_the_file_does_not(held, plan_restore(saved.positions, held))) {
        keep_the_store(start, mixed_books_line(summary, saved));
        return false;
    }
    if (saved.cash) log_line(restored_line(start.file_path(), saved));
    // A file whose capital the start refused records one: the refusal's line
    // said what the new store took.
    if (start.new_store && start.created.at_cost && !refused_capital(saved))
        log_line(unknown_capital_line(start.file_path(), start.store_file, start.created.initial_cash));
    if (!saved.positions.empty()) restore_positions(start.state, start.services, saved.positions);
    if (saved.cash && capital) {
        restore_capital(start.state, start.services, *saved.cash, *capital);
    } else if (!saved.positions.empty()) {
        if (saved.cash) restore_cash(start.state, start.services, *saved.cash);
    } else if (saved.cash) {
        adjust_cash(start.state, start.services, *saved.cash, start.loaded.reset);
    } else {
        start_cash_afresh(start.state, start.services, start.book().default_cash(), start.loaded.reset);
    }
    return true;
}

// The account file is the store's last save (the marks agree): the file is
// taken as take_the_file() says, its starting capital with its cash
// (capital_to_take()), unless the store holds trades after that save (a run
// killed before its next save), which only here show that the store is
// newer. Only here is the file's capital a hand edit of the store's own:
// every save writes the store's into the file.
void take_where_the_marks_agree(StartRecords& start) {
    if (start.store().has_trades_after_account_save()) {
        keep_the_store(start, kNewerStoreLine);
        return;
    }
    take_the_file(start, capital_to_take(start.saved(), start.store()));
}

// The account file is another save than the store's last (`store_mark`):
// the store is kept and the file rewritten from it, unless both state the
// same book, when the file's save is recorded in the store and the file
// taken.
void take_beside_another_save(StartRecords& start, const std::string& store_mark) {
    const PortfolioSummary summary = start.store().get_summary();
    if (same_book(summary, start.saved())) {
        // The file is a save of this book whose mark did not reach the
        // store: recorded now, or at the run's next save.
        if (start.saved().cash) log_line(restored_line(start.file_path(), start.saved()));
        record_file_save(start.services, start.saved());
    } else {
        log_line(other_save_line(summary, store_mark, start.saved(), start.file_path(), go_back_text(start)));
        save_account(start.state, start.services);
    }
    start.loaded.reset = false;
}

// No account file of this bot (none at its name, one that cannot be read or
// is another bot's, kept aside first): a store holding a book is kept and
// the file written from it; one holding none starts afresh from the default
// cash, its starting capital. Where a file was kept aside, the start writes
// the file at its name from the store, either way, so the edit the kept file
// held can be made again there, as its line says.
void take_without_a_file(StartRecords& start) {
    // A file that cannot be read as this bot's is never written over.
    std::optional<std::filesystem::path> aside;
    if (start.loaded.found && std::filesystem::exists(start.file_path()))
        aside = keep_aside(start.file_path(), *start.state.clock);
    if (store_holds_a_book(start.store())) {
        keep_the_store(start, no_file_line(start.store().get_summary(), start.file_path(), aside,
                                           start.handed ? std::string("handed to the engine")
                                                        : start.store_file.string()));
        return;
    }
    if (aside) log_line(kept_aside_line(start.file_path(), *aside));
    if (!start.handed) start_cash_afresh(start.state, start.services, start.book().default_cash(), start.loaded.reset);
    if (aside) save_account(start.state, start.services);
}

// The store keeps no mark of any save (a new store, one from before the
// marks, a handed store): the file is taken as take_the_file() says and its
// save recorded in the store, unless the store holds trades after its last
// recorded save, when neither record shows which is newer and the store,
// which holds those trades, is kept.
void take_beside_a_store_without_a_mark(StartRecords& start) {
    if (start.store().has_trades_after_account_save()) {
        keep_the_store(start, unmarked_trades_line(start.store().get_summary(), start.saved(), go_back_text(start)));
        return;
    }
    if (take_the_file(start)) record_file_save(start.services, start.saved());
}

}  // namespace

void restore_start_records(EngineState& state, EngineServices& services,
                           const std::shared_ptr<PortfolioService>& handed) {
    AccountBookManager& book = *services.account_book;
    LoadedAccount loaded = load_account_file(book);
    if (state.config->warm_start) announce_warm_start(*state.config, state.bot_id);
    const std::filesystem::path store_file = portfolio_store_file(state.base_dir, state.bot_id);
    StartRecords start{state, services, handed, loaded, store_file, !handed && store_is_new(store_file),
                       new_store_cash(book, loaded)};
    open_portfolio(state, services, handed, store_file, start.created.initial_cash);
    if (!handed) announce_saved_books(store_file);

    const std::optional<std::string> store_mark =
        loaded.state ? services.portfolio->account_save_mark() : std::nullopt;
    if (loaded.state && store_mark && *store_mark == loaded.state->last_update) {
        take_where_the_marks_agree(start);
    } else if (loaded.state && store_mark) {
        take_beside_another_save(start, *store_mark);
    } else if (!loaded.state) {
        take_without_a_file(start);
    } else {
        take_beside_a_store_without_a_mark(start);
    }
    say_refused_capital(start);
    say_log_taken_in(start);
    if (loaded.reset) {
        log_line("[INFO] Reset paper account for " + state.config->user_id + "/" + state.bot_id +
                 ": cash=" + format_figure(book.default_cash(), ",.0f"));
    }
    set_start_baselines(state.baselines, loaded.state, *services.portfolio);
}

void restore_positions(const EngineState& state, EngineServices& services, const Json& positions) {
    if (positions.empty()) return;
    const std::vector<PlannedRow> plan = plan_restore(positions, holdings_of(services.portfolio->get_summary()));
    std::vector<portfolio::service::Position> rows;
    bool warned = false;
    for (const PlannedRow& row : plan) {
        if (row.stated.bare && !warned) {
            log_line("[WARN] Account file holds a bare quantity for " + row.symbol +
                     "; its average cost is taken as 0.0");
            warned = true;
        }
        if (row.qty == 0.0) continue;
        // Each line tells whether the store held the symbol; the lines stand
        // even when the write below fails.
        log_line(std::string(row.held ? "Updated position: " : "Restored position: ") + row.symbol + " x " +
                 format_figure(row.qty, ".0f") + " @ " + format_figure(row.stated.avg_cost, ".2f"));
        // A position the store already holds as the file does is not
        // written again: a start beside another process's write lock then
        // needs no write at all.
        if (row.write) rows.push_back({row.symbol, row.qty, row.stated.avg_cost});
    }
    if (!rows.empty()) {
        start_write("Restoring the account file's positions into the portfolio store", state, services.portfolio,
                    [&] { services.portfolio->upsert_positions(rows); });
    }
    log_line("Restored " + std::to_string(positions.size()) + " positions from account state");
}

}  // namespace norvik::trader_core::execution::cycle_engine
