// What the engine's start makes of the two records of a bot's book, the
// account file and the portfolio store, when they disagree: the store ends
// the start holding one record's cash and positions whole, never the cash of
// one beside the positions of the other, and the account file matches it.
// And the start's line about books that earlier runs saved beside the store.
//
// Every start is TradingEngine::create with the options norvik-paper hands it
// (a LIVE engine over a bar-stream feed, no handed store or account book), on
// real files in a temp folder; the records are read from the files
// themselves, not through the engine.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/stop_request.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/metrics.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/logger.hpp"
#include "support/temp_dir.hpp"
#include "trader_core/execution/polling_fixture.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ps = norvik::trader_core::portfolio::service;
namespace fs = std::filesystem;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::TempDir;
using norvik::utils::logger::LogCapture;

constexpr std::string_view kMixedLine = "[WARN] Portfolio store holds positions the account file does not";
constexpr std::string_view kNewerLine = "[WARN] Portfolio store holds trades newer than the account file";
constexpr std::string_view kSavedLine = "[WARN] Found ";
// The two warnings that begin "[WARN] The account file <path>", each by the
// words it alone holds.
constexpr std::string_view kOtherSaveLine = " is not the portfolio store's last save (";
constexpr std::string_view kUnreadableLine = " cannot be read as this bot's";
constexpr std::string_view kNoFileLine = "[WARN] No account file of this bot at ";
constexpr std::string_view kResetLine = "[INFO] Reset paper account for ";

// One record's book: its cash and its positions (symbol -> quantity,
// average cost).
struct Book {
    double cash = 0.0;
    std::map<std::string, std::pair<double, double>> positions;

    // The cash plus the positions at their average cost.
    double at_cost() const {
        double value = cash;
        for (const auto& [symbol, held] : positions) value += held.first * held.second;
        return value;
    }
    bool operator==(const Book&) const = default;
};

void PrintTo(const Book& book, std::ostream* out) {
    *out << "cash " << book.cash << " |";
    for (const auto& [symbol, held] : book.positions)
        *out << " " << symbol << " " << held.first << " @ " << held.second;
}

// A positions text as the start's line writes it ("HBL 569, OGDC 100", or
// "none"), for whole quantities.
std::string positions_text(const Book& book) {
    std::string text;
    for (const auto& [symbol, held] : book.positions) {
        EXPECT_EQ(held.first, std::trunc(held.first)) << symbol;
        text += (text.empty() ? "" : ", ") + symbol + " " + std::to_string(static_cast<std::int64_t>(held.first));
    }
    return text.empty() ? "none" : text;
}

// An account file's book, read from its text.
Book book_of(const Json& file) {
    Book book{file["cash"].get<double>(), {}};
    for (const auto& [symbol, row] : file["positions"].items())
        book.positions[symbol] = {row["qty"].get<double>(), row["avg_cost"].get<double>()};
    return book;
}

struct Order {
    std::string symbol;
    std::string side;
    double qty;
    double price;
};

// One bot's folder, as norvik-paper runs in it.
class BotFolder {
public:
    explicit BotFolder(std::string bot = "fl") : bot_(std::move(bot)) {}

    // The user id the next starts run as (norvik-paper makes it from the
    // token: a new token, a new user id).
    void set_user(std::string user) { user_ = std::move(user); }

    const fs::path& path() const { return dir_.path(); }
    fs::path store() const { return ce::portfolio_store_file(dir_.path(), bot_); }
    fs::path account() const { return dir_ / ("user_data/accounts/" + user_ + "-" + bot_ + ".json"); }

    // The options norvik-paper hands TradingEngine::create.
    ce::EngineOptions options() const {
        norvik::data::bar_stream_feed::BarStreamFeedOptions feed;
        feed.symbols = {"HBL", "OGDC"};
        feed.websocket_url = "ws://127.0.0.1:9/ws/market";  // never started
        feed.clock = clock_;
        feed.getenv = [](const std::string&) -> std::optional<std::string> { return "0"; };
        auto config = std::make_shared<ce::EngineConfig>();
        config->user_id = user_;
        ce::EngineOptions o;
        o.data_service = std::make_shared<norvik::data::bar_stream_feed::BarStreamFeed>(feed);
        o.config = config;
        o.bot_id = bot_;
        o.trading_mode = norvik::data::run_mode::TradingMode::LIVE;
        o.clock = clock_;
        o.base_dir = dir_.path();
        o.stop_request = std::make_shared<norvik::core::StopRequest>();
        return o;
    }
    std::shared_ptr<ce::TradingEngine> start(ce::EngineOptions o) const {
        return ce::TradingEngine::create({"HBL", "OGDC"}, nullptr, std::move(o));
    }
    std::shared_ptr<ce::TradingEngine> start() const { return start(options()); }

    // A run that fills `orders` and ends, its end writing the account file.
    void run(const std::vector<Order>& orders) {
        {
            auto engine = start();
            fill(*engine, orders);
        }
        clock_->advance(std::chrono::hours(1));
    }
    // A run that fills `orders` and saves the account file (as a cycle of
    // the run saves, a run without a fill too).
    void run_saved(const std::vector<Order>& orders) {
        {
            auto engine = start();
            fill(*engine, orders);
            engine->_save_account();
        }
        clock_->advance(std::chrono::hours(1));
    }
    // A run whose last fill reaches the store and not the account file: the
    // process dies between the two.
    void run_dying_after_a_fill(const Order& order) {
        {
            ce::EngineOptions o = options();
            o.after_fill_commit = [] { throw std::runtime_error("killed before the account save"); };
            auto engine = start(std::move(o));
            EXPECT_THROW(fill(*engine, {order}), std::runtime_error);
        }
        clock_->advance(std::chrono::hours(1));
    }
    static void fill(ce::TradingEngine& engine, const std::vector<Order>& orders) {
        for (const Order& order : orders) {
            const ce::ExecutionResult result =
                engine.execute_order(order.symbol, order.side, order.qty, {.price = order.price});
            ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
        }
    }

    // The store file copied aside (a backup), and such a copy put back over
    // the store, as a user does with cp while no run holds it.
    fs::path back_up_store(const std::string& name) const {
        EXPECT_FALSE(fs::exists(store().string() + "-wal")) << "the store's log was not folded in at its close";
        const fs::path copy = dir_ / name;
        fs::copy_file(store(), copy);
        return copy;
    }
    void put_back_store(const fs::path& copy) const {
        fs::copy_file(copy, store(), fs::copy_options::overwrite_existing);
    }

    Json account_json() const { return Json::parse(TempDir::read(account())); }
    void write_account_json(const Json& value) const {
        dir_.write(fs::relative(account(), dir_.path()).string(), value.dump());
    }

    // The account file's book, read from the file.
    Book file_book() const { return book_of(account_json()); }
    // The same, none without an account file or with one that is not a
    // book's.
    std::optional<Book> file_book_if_any() const {
        try {
            return file_book();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // The store's book, read from its file; none without a store file.
    std::optional<Book> store_book() const {
        if (!fs::exists(store())) return std::nullopt;
        SQLite::Database db(store().string(), SQLite::OPEN_READONLY);
        Book book{db.execAndGet("SELECT value FROM meta WHERE key = 'cash'").getDouble(), {}};
        SQLite::Statement rows(db, "SELECT symbol, quantity, avg_cost FROM positions");
        while (rows.executeStep())
            book.positions[rows.getColumn(0).getString()] = {rows.getColumn(1).getDouble(),
                                                             rows.getColumn(2).getDouble()};
        return book;
    }
    // The book of a running engine's store.
    static Book engine_book(ce::TradingEngine& engine) {
        const ps::PortfolioSummary summary = engine.portfolio()->get_summary();
        Book book{summary.cash, {}};
        for (const Json& row : summary.positions)
            book.positions[row["symbol"].get<std::string>()] = {row["qty"].get<double>(),
                                                                row["avg_cost"].get<double>()};
        return book;
    }

    void write(const std::string& name, const std::string& content) const { dir_.write(name, content); }

    // An hour passes between runs.
    void later() { clock_->advance(std::chrono::hours(1)); }

    // A run whose last fill reaches the store and not the account file:
    // the process is killed (SIGKILL) right after the fill's commit.
    void run_killed_after_a_fill(const Order& order) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ce::EngineOptions o = options();
            o.after_fill_commit = [] { ::raise(SIGKILL); };
            auto engine = start(std::move(o));
            engine->execute_order(order.symbol, order.side, order.qty, {.price = order.price});
            ::_exit(0);  // reached only when nothing killed it
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
        clock_->advance(std::chrono::hours(1));
    }

    // A run killed (SIGKILL) right after `work` on its engine: its store is
    // left open, its log beside it. It runs in a child process; with
    // `lines_out`, the console lines of its start and of `work` are written
    // there (a JSON array) before the kill.
    void run_killed_after(const std::function<void(ce::TradingEngine&)>& work,
                          const std::optional<fs::path>& lines_out = std::nullopt) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                std::optional<LogCapture> capture;
                if (lines_out) capture.emplace();
                auto engine = start();
                work(*engine);
                if (lines_out) {
                    const fs::path written = lines_out->string() + ".tmp";
                    std::FILE* out = std::fopen(written.c_str(), "w");
                    const std::string text = Json(capture->texts()).dump();
                    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0)
                        ::_exit(4);
                    fs::rename(written, *lines_out);
                }
                ::raise(SIGKILL);
            } catch (...) {
            }
            ::_exit(3);  // reached only when the start or `work` failed
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
        clock_->advance(std::chrono::hours(1));
    }

    fs::path store_log() const { return store().string() + "-wal"; }
    fs::path lock_file() const { return store().string() + ".lock"; }

    // The store's record of the last account save, written as a store from
    // before such marks leaves it (none), or as another save's.
    void set_store_mark(const std::optional<std::string>& mark) const {
        SQLite::Database db(store().string(), SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM meta WHERE key = 'account_saved_mark'");
        if (mark) {
            SQLite::Statement put(db, "INSERT INTO meta (key, value) VALUES ('account_saved_mark', ?)");
            put.bind(1, *mark);
            put.exec();
        }
    }
    std::optional<std::string> store_mark() const {
        SQLite::Database db(store().string(), SQLite::OPEN_READONLY);
        SQLite::Statement get(db, "SELECT value FROM meta WHERE key = 'account_saved_mark'");
        if (!get.executeStep()) return std::nullopt;
        return get.getColumn(0).getString();
    }
    // The store's record of the bot's starting capital.
    double store_initial_cash() const {
        SQLite::Database db(store().string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT value FROM meta WHERE key = 'initial_cash'").getDouble();
    }
    // The store's cash as its rows give it: the initial cash, plus the cash
    // events, plus the trades.
    double store_cash_from_rows() const {
        SQLite::Database db(store().string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT value FROM meta WHERE key = 'initial_cash'").getDouble() +
               db.execAndGet("SELECT COALESCE(SUM(amount), 0.0) FROM cash_events").getDouble() +
               db.execAndGet("SELECT COALESCE(SUM(CASE side WHEN 'BUY' THEN -(cost + fees) ELSE cost - fees END), "
                             "0.0) FROM trades")
                   .getDouble();
    }

private:
    TempDir dir_;
    std::string bot_;
    std::string user_ = "local-user";
    std::shared_ptr<norvik::core::ManualClock> clock_ =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2026, 12, 14, 5, 0, 0));
};

std::vector<std::string> lines_starting(const LogCapture& capture, std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& text : capture.texts())
        if (text.starts_with(prefix)) out.push_back(text);
    return out;
}

// The lines of one kind of the start's lines: those holding `words` (a
// kind's beginning, or words its lines alone hold).
std::vector<std::string> lines_of(const LogCapture& capture, std::string_view words) {
    std::vector<std::string> out;
    for (const std::string& text : capture.texts())
        if (text.find(words) != std::string::npos) out.push_back(text);
    return out;
}

// "cash 899,979.00 | positions HBL 569": a record's book as the start's
// lines give it.
std::string book_text(const Book& book) {
    return "cash " + ce::format_figure(book.cash, ",.2f") + " | positions " + positions_text(book);
}

// The mark of the save that wrote an account file: its last_update.
std::string file_mark(const Json& file) { return file["last_update"].get<std::string>(); }

const std::string kGoBack =
    "To go back to an older book, stop the bot and put back the portfolio store and the account file of one backup "
    "together.";

// The line of a start that keeps `store` (its last save `store_mark`)
// over the account file `file`, another save.
std::string other_save_line(const BotFolder& bot, const Book& store, const std::string& store_mark, const Json& file,
                            const std::string& go_back = kGoBack) {
    return "[WARN] The account file " + bot.account().string() + " is not the portfolio store's last save (store: " +
           book_text(store) + ", its last save " + store_mark + "; account file: " + book_text(book_of(file)) +
           ", saved " + file_mark(file) + "); keeping the store and rewriting the account file from it. " + go_back;
}

// The line of a start whose store's open took in the log a run left beside
// the store, where no other line says so.
std::string log_taken_in_line(const BotFolder& bot) {
    const std::string log = bot.store_log().string();
    return "[WARN] The portfolio store's open took in its log " + log +
           ", left beside it by a run that ended without closing the store, so the store holds that run's fills. To "
           "go back to an older book, stop the bot, put back the portfolio store and the account file of one backup "
           "together, and move the log " + log + " away (where one is left) before the start.";
}

// How a line about an account file kept aside says to apply the edit it
// held.
std::string kept_edit_advice(const BotFolder& bot) {
    return "To apply an edit the kept file held, stop the bot and make the edit again in the account file " +
           bot.account().string() +
           " this start has written from the store: moved back, the kept file is an older save, and the next start "
           "keeps the store over it.";
}

const Order kBuyHbl{"HBL", "BUY", 569, 175.5};
const Order kSellHbl{"HBL", "SELL", 569, 175.8};
const Order kBuyOgdc{"OGDC", "BUY", 100, 250.0};
const Order kSellOgdc{"OGDC", "SELL", 100, 252.0};

// Which record the store holds whole after the start.
enum class Kept { file, store };

TEST(EngineStartBooks, TheStartLeavesOneRecordsBookWholeAndTheAccountFileMatchingIt) {
    struct Case {
        const char* name;
        std::function<void(BotFolder&)> prepare;
        Kept kept;
        std::string_view line;  // the warning the start prints once; empty: neither
    } cases[] = {
        {"a backup of the store put back under a flat account file",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const fs::path backup = bot.back_up_store("fl.backup.db");
             bot.run({kSellHbl});
             bot.put_back_store(backup);
         },
         Kept::store, kOtherSaveLine},
        {"a store holding a symbol the account file lacks beside one it names",
         [](BotFolder& bot) {
             bot.run({kBuyHbl, kBuyOgdc});
             const fs::path backup = bot.back_up_store("fl.backup.db");
             bot.run({kSellOgdc});
             bot.put_back_store(backup);
         },
         Kept::store, kOtherSaveLine},
        {"a flat store under an older account file holding a position",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const Json held = bot.account_json();
             bot.run({kSellHbl});
             bot.write_account_json(held);
         },
         Kept::store, kOtherSaveLine},
        {"a flat store from before the save marks under an older account file holding a position",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const Json held = bot.account_json();
             bot.run({kSellHbl});
             bot.write_account_json(held);
             bot.set_store_mark(std::nullopt);
         },
         Kept::file, ""},
        {"a backup from before the save marks put back under a flat account file",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const fs::path backup = bot.back_up_store("fl.backup.db");
             bot.run({kSellHbl});
             bot.put_back_store(backup);
             bot.set_store_mark(std::nullopt);
         },
         Kept::store, kMixedLine},
        {"a new store seeded from an account file with positions",
         [](BotFolder& bot) {
             bot.run({kBuyHbl, kBuyOgdc});
             fs::remove(bot.store());
         },
         Kept::file, ""},
        {"an account file whose cash was edited",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             Json edited = bot.account_json();
             edited["cash"] = 2'000'000.0;
             bot.write_account_json(edited);
         },
         Kept::file, ""},
        {"a store with a fill after the account save",
         [](BotFolder& bot) {
             bot.run({kBuyHbl, kBuyOgdc});
             bot.run_dying_after_a_fill(kSellOgdc);
         },
         Kept::store, kNewerLine},
        {"a store with a fill after the account save in a symbol the account file lacks",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             bot.run_dying_after_a_fill(kBuyOgdc);
         },
         Kept::store, kNewerLine},
        {"an account file that says flat in a symbol the store holds",
         [](BotFolder& bot) {
             bot.run({kBuyHbl, kBuyOgdc});
             Json edited = bot.account_json();
             edited["positions"]["OGDC"]["qty"] = 0;
             edited["cash"] = edited["cash"].get<double>() + 25'000.0;
             bot.write_account_json(edited);
         },
         Kept::store, kMixedLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BotFolder bot;
        c.prepare(bot);
        if (::testing::Test::HasFatalFailure()) return;
        const Book file = bot.file_book();
        const std::optional<Book> store = bot.store_book();
        // The two records differ, so the store after the start tells them apart.
        ASSERT_NE(std::optional<Book>(file), store);

        LogCapture capture;
        auto engine = bot.start();
        const Book after = BotFolder::engine_book(*engine);
        const Book& expected = c.kept == Kept::file ? file : *store;
        const std::optional<Book> other = c.kept == Kept::file ? store : std::optional<Book>(file);
        EXPECT_EQ(after, expected);
        EXPECT_NE(std::optional<Book>(after), other);
        // The equity at cost is the kept record's: no money that neither holds.
        EXPECT_DOUBLE_EQ(after.at_cost(), expected.at_cost());
        EXPECT_EQ(bot.file_book(), after);

        const std::vector<std::string> mixed = lines_starting(capture, kMixedLine);
        const std::vector<std::string> newer = lines_starting(capture, kNewerLine);
        const std::vector<std::string> another_save = lines_of(capture, kOtherSaveLine);
        EXPECT_EQ(mixed.size(), c.line == kMixedLine ? 1u : 0u) << ::testing::PrintToString(capture.texts());
        EXPECT_EQ(newer.size(), c.line == kNewerLine ? 1u : 0u) << ::testing::PrintToString(capture.texts());
        EXPECT_EQ(another_save.size(), c.line == kOtherSaveLine ? 1u : 0u) << ::testing::PrintToString(capture.texts());
        if (c.line == kMixedLine && mixed.size() == 1) {
            // Both records as they stand, the file's flat rows too.
            EXPECT_EQ(mixed.front(), std::string(kMixedLine) + " (store: cash " +
                                         ce::format_figure(store->cash, ",.0f") + " | positions " +
                                         positions_text(*store) + "; account file: cash " +
                                         ce::format_figure(file.cash, ",.0f") + " | positions " +
                                         positions_text(file) +
                                         "); keeping the store and rewriting the account file from it.");
        }
        EXPECT_TRUE(lines_starting(capture, kSavedLine).empty());
    }
}

// The start takes the account file only where it is the store's own last
// save (the store keeps the mark of each save it records, the file's
// last_update); every other pairing keeps the store whole and
// writes the file from it, with one line, or starts a store holding no book from the
// default cash. In each case the book after the start is one record's, never
// money that neither holds, and the account file at the start's name
// matches the store.
TEST(EngineStartBooks, TheStartTakesTheAccountFileOnlyWhereItIsTheStoresLastSave) {
    // The book a start without any record makes.
    const Book fresh{1'000'000.0, {}};
    enum class From { file, store, fresh };
    struct Case {
        const char* name;
        std::function<void(BotFolder&)> prepare;
        From kept;
        std::string_view line;  // the one warning line; empty: none
        bool aside = false;     // the file at the name is kept aside first
        bool records = false;   // the start records the file's save in the store
    } cases[] = {
        {"a first run", [](BotFolder&) {}, From::fresh, ""},
        {"a restart after a clean stop", [](BotFolder& bot) { bot.run({kBuyHbl, kBuyOgdc}); }, From::file, ""},
        {"a restart after a run killed right after a fill",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             bot.run_killed_after_a_fill(kBuyOgdc);
         },
         From::store, kNewerLine},
        {"a cash edited by hand",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             Json edited = bot.account_json();
             edited["cash"] = 1'500'000.25;
             bot.write_account_json(edited);
         },
         From::file, ""},
        {"a quantity edited by hand",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             Json edited = bot.account_json();
             edited["positions"]["HBL"]["qty"] = 600;
             bot.write_account_json(edited);
         },
         From::file, ""},
        {"a new token: no account file under the new user id",
         [](BotFolder& bot) {
             bot.run({kBuyHbl, kBuyOgdc});
             bot.set_user("a1b2c3d4e5f60718");
         },
         From::store, kNoFileLine},
        {"the account file deleted",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             fs::remove(bot.account());
         },
         From::store, kNoFileLine},
        {"the account file deleted beside a store whose book was restored from a file, without a trade",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const Json held = bot.account_json();
             fs::remove(bot.store());
             bot.write_account_json(held);
             bot.run({});
             fs::remove(bot.account());
         },
         From::store, kNoFileLine},
        {"the account file deleted beside a store holding no book",
         [](BotFolder& bot) {
             bot.run({});
             fs::remove(bot.account());
         },
         From::fresh, ""},
        {"the account file cut short",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const std::string text = TempDir::read(bot.account());
             bot.write(fs::relative(bot.account(), bot.path()).string(), text.substr(0, text.size() / 2));
         },
         From::store, kUnreadableLine, true},
        {"the account file mistyped",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             Json edited = bot.account_json();
             edited["cash"] = "899,000";
             bot.write_account_json(edited);
         },
         From::store, kUnreadableLine, true},
        {"another bot's account file at this bot's name",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             Json other = bot.account_json();
             other["bot_id"] = "another";
             other["cash"] = 5'000'000.0;
             other["positions"] = Json::object();
             bot.write_account_json(other);
         },
         From::store, kUnreadableLine, true},
        // A file an earlier build wrote, with a ninth key: no account file,
        // kept aside; the store, which holds the book, is kept and the file
        // written from it, so nothing of the book is lost.
        {"an account file with the save_id an earlier build wrote",
         [](BotFolder& bot) {
             bot.run({kBuyHbl, kBuyOgdc});
             Json earlier = bot.account_json();
             earlier["save_id"] = "5be0c2a41f9d3e67";
             bot.write_account_json(earlier);
         },
         From::store, kUnreadableLine, true},
        {"an unreadable account file beside a store holding no book",
         [](BotFolder& bot) {
             bot.run({});
             bot.write(fs::relative(bot.account(), bot.path()).string(), "{\"user_id\": \"local-user\", \"ca");
         },
         From::fresh, kUnreadableLine, true},
        {"an older account file put back from a backup, the same symbols held",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const Json older = bot.account_json();
             bot.run({{"HBL", "BUY", 11, 176.0}});
             bot.write_account_json(older);
         },
         From::store, kOtherSaveLine},
        {"a saved book moved back after the bot ran once in between",
         [](BotFolder& bot) {
             bot.run({kBuyHbl, kBuyOgdc});
             const fs::path saved = bot.back_up_store("fl.saved-20261214T060000Z.db");
             bot.run({kSellOgdc, {"HBL", "BUY", 11, 176.0}});
             fs::rename(saved, bot.store());
         },
         From::store, kOtherSaveLine},
        {"a save whose mark did not reach the store",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const std::optional<std::string> first = bot.store_mark();
             bot.run({kBuyOgdc});
             bot.set_store_mark(first);  // as the last save left it had its record been refused
         },
         From::file, "", false, true},
        {"a holding of a fraction above one share held alike in both records",
         [](BotFolder& bot) {
             {
                 auto engine = bot.start();
                 ASSERT_TRUE(engine->portfolio()->buy("HBL", 588.5, 175.5, {.execution_id = "x-1"}));
                 engine->_save_account();
             }
         },
         From::file, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BotFolder bot;
        c.prepare(bot);
        if (::testing::Test::HasFatalFailure()) return;
        const bool file_found = fs::exists(bot.account());
        const std::string file_bytes = file_found ? TempDir::read(bot.account()) : std::string();
        std::optional<Book> file;
        if (file_found && c.kept == From::file) file = bot.file_book();
        const std::optional<Book> store = bot.store_book();
        const Book expected = c.kept == From::file ? *file : c.kept == From::store ? *store : fresh;

        const std::optional<std::string> saved_mark =
            c.records ? std::optional<std::string>(file_mark(bot.account_json())) : std::nullopt;
        if (c.records) {
            ASSERT_NE(bot.store_mark(), saved_mark);
        }

        LogCapture capture;
        auto engine = bot.start();
        const Book after = BotFolder::engine_book(*engine);
        EXPECT_EQ(after, expected);
        EXPECT_DOUBLE_EQ(after.at_cost(), expected.at_cost());
        if (c.records) {
            EXPECT_EQ(engine->portfolio()->account_save_mark(), saved_mark);
        }
        if (c.kept == From::store) {
            EXPECT_NE(after, fresh);
        }
        // The start itself leaves a file matching the store (a first run's
        // file is written by its first save; a file kept aside is followed by
        // one at its name at once, where its line says to make its edit).
        if (c.kept != From::fresh || c.aside) {
            EXPECT_EQ(bot.file_book_if_any(), std::optional<Book>(after));
        }
        engine->_save_account();  // as the stop saves
        engine.reset();
        EXPECT_EQ(bot.file_book_if_any(), std::optional<Book>(after));
        EXPECT_EQ(bot.store_book(), after);

        const std::vector<std::string> texts = capture.texts();
        const auto count = [&](std::string_view kind) { return lines_of(capture, kind).size(); };
        EXPECT_EQ(count(kNewerLine), c.line == kNewerLine ? 1u : 0u) << ::testing::PrintToString(texts);
        EXPECT_EQ(count(kNoFileLine), c.line == kNoFileLine ? 1u : 0u) << ::testing::PrintToString(texts);
        EXPECT_EQ(count(kMixedLine), 0u) << ::testing::PrintToString(texts);
        EXPECT_EQ(count(kOtherSaveLine), c.line == kOtherSaveLine ? 1u : 0u) << ::testing::PrintToString(texts);
        EXPECT_EQ(count(kUnreadableLine), c.line == kUnreadableLine ? 1u : 0u) << ::testing::PrintToString(texts);
        EXPECT_EQ(count(kResetLine), c.kept == From::fresh ? 1u : 0u) << ::testing::PrintToString(texts);
        // A file that cannot be read as this bot's is kept aside, byte for
        // byte, under the name the line gives.
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(bot.account().parent_path()))
            if (entry.path().filename().string().starts_with(bot.account().filename().string() + ".kept-"))
                kept.push_back(entry.path());
        EXPECT_EQ(kept.size(), c.aside ? 1u : 0u);
        if (c.aside && kept.size() == 1) {
            EXPECT_EQ(TempDir::read(kept.front()), file_bytes);
            for (const std::string& line : lines_of(capture, kUnreadableLine)) {
                EXPECT_NE(line.find(kept.front().string()), std::string::npos) << line;
                EXPECT_TRUE(line.ends_with(kept_edit_advice(bot))) << line;
            }
        }
        if (c.line == kNoFileLine || (c.aside && c.kept == From::store)) {
            EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
                return t.find("To start the bot over, stop it and move its portfolio store and account file away, "
                              "or use another bot id.") != std::string::npos;
            })) << ::testing::PrintToString(texts);
        }
    }
}

// A user's cash edit that left the account file unreadable (a stray comma)
// beside a store with a book and one without: the start keeps the file
// aside and writes one at its name. The edit made again in that file, with
// the bot stopped, as the line says, is taken at the next start; the kept
// file fixed and moved back is an older save than the store's last, so the
// store is kept over it and the edit is lost, as the line warns.
TEST(EngineStartBooks, AKeptAsideFilesEditTakesEffectWhereItsLineSays) {
    constexpr double kDeposit = 100'000.0;
    const auto stray_comma = [](const std::string& text) {
        const std::size_t last = text.find_last_not_of(" \n", text.rfind('}') - 1);
        return text.substr(0, last + 1) + "," + text.substr(last + 1);
    };
    struct Road {
        const char* name;
        bool moved_back;  // the kept file fixed and moved back, else the edit made in the written file
    } roads[] = {{"the edit made again in the file the start wrote", false},
                 {"the kept file fixed and moved back", true}};
    for (const std::vector<Order>& before : {std::vector<Order>{}, std::vector<Order>{kBuyHbl}}) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.name) +
                         (before.empty() ? ", a store without a book" : ", a store with a book"));
            BotFolder bot;
            bot.run_saved(before);
            Json edited = bot.account_json();
            edited["cash"] = edited["cash"].get<double>() + kDeposit;
            const Book meant = book_of(edited);
            bot.write(fs::relative(bot.account(), bot.path()).string(), stray_comma(edited.dump(2)));
            Book kept_book;
            {
                LogCapture capture;
                auto engine = bot.start();
                const std::vector<std::string> lines = lines_of(capture, kUnreadableLine);
                ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(capture.texts());
                EXPECT_TRUE(lines.front().ends_with(kept_edit_advice(bot))) << lines.front();
                kept_book = BotFolder::engine_book(*engine);
                EXPECT_NE(kept_book, meant);
                EXPECT_EQ(bot.file_book_if_any(), std::optional<Book>(kept_book));
            }  // the bot stopped
            bot.later();
            std::vector<fs::path> kept;
            for (const auto& entry : fs::directory_iterator(bot.account().parent_path()))
                if (entry.path().filename().string().starts_with(bot.account().filename().string() + ".kept-"))
                    kept.push_back(entry.path());
            ASSERT_EQ(kept.size(), 1u);
            if (road.moved_back) {
                bot.write(fs::relative(kept.front(), bot.path()).string(), edited.dump(2));
                fs::rename(kept.front(), bot.account());
            } else {
                Json written = bot.account_json();
                written["cash"] = written["cash"].get<double>() + kDeposit;
                bot.write_account_json(written);
            }
            LogCapture capture;
            auto engine = bot.start();
            EXPECT_EQ(BotFolder::engine_book(*engine), road.moved_back ? kept_book : meant);
            EXPECT_EQ(lines_of(capture, kOtherSaveLine).size(), road.moved_back ? 1u : 0u)
                << ::testing::PrintToString(capture.texts());
            EXPECT_EQ(lines_of(capture, "📂 Restored account state from ").size(), road.moved_back ? 0u : 1u)
                << ::testing::PrintToString(capture.texts());
        }
    }
}

// The line of a start whose account file is another save than the store's
// last names both records, the save of each, and how to go back to an
// older book; a second start finds the two records agreeing and says
// nothing.
TEST(EngineStartBooks, TheLineOfAnotherSaveNamesBothRecordsAndHowToGoBack) {
    BotFolder bot;
    bot.run({kBuyHbl});
    const Json older = bot.account_json();
    bot.run({kBuyOgdc});
    bot.write_account_json(older);
    const std::optional<std::string> store_mark = bot.store_mark();
    ASSERT_TRUE(store_mark);
    const Book store = *bot.store_book();
    {
        LogCapture capture;
        auto engine = bot.start();
        const std::vector<std::string> lines = lines_of(capture, kOtherSaveLine);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(capture.texts());
        EXPECT_EQ(lines.front(), other_save_line(bot, store, *store_mark, older));
    }
    LogCapture capture;
    auto engine = bot.start();
    EXPECT_TRUE(lines_starting(capture, "[WARN]").empty()) << ::testing::PrintToString(capture.texts());
    EXPECT_EQ(BotFolder::engine_book(*engine), store);
}

// A holding below one share (a backend fill of a fraction) that both
// records hold alike: the restore, which keeps whole shares from the file,
// passes it over, and the store keeps what the file says. No mix, no line.
TEST(EngineStartBooks, AHoldingBelowOneShareThatBothRecordsHoldIsNoMix) {
    BotFolder bot;
    {
        auto engine = bot.start();
        BotFolder::fill(*engine, {kBuyOgdc});
        ASSERT_TRUE(engine->portfolio()->buy("HBL", 0.5, 175.5, {.execution_id = "x-1"}));
        engine->_save_account();
    }
    const Book file = bot.file_book();
    ASSERT_EQ(file.positions.at("HBL").first, 0.5);
    ASSERT_EQ(std::optional<Book>(file), bot.store_book());

    LogCapture capture;
    auto engine = bot.start();
    EXPECT_EQ(BotFolder::engine_book(*engine), file);
    EXPECT_EQ(bot.file_book(), file);
    EXPECT_TRUE(lines_starting(capture, kMixedLine).empty()) << ::testing::PrintToString(capture.texts());
}

// A store handed to the engine (as a program embedding the engine may hand
// one) follows the same rule where the start would write the account file
// into it, that is where the file lists positions; under a flat file the
// start writes nothing into a handed store, which keeps its book, and the
// file is rewritten by the run's first save as before. Nor is the line of
// saved books said: the run does not trade in the bot's own store file.
TEST(EngineStartBooks, AHandedStoreIsKeptWholeWhereTheAccountFileWouldMixWithIt) {
    struct Case {
        const char* name;
        Json file_positions;
        bool mixed;
    } cases[] = {
        {"a flat account file", Json::object(), false},
        {"an account file lacking the held symbol", Json{{"OGDC", Json{{"qty", 100}, {"avg_cost", 250.0}}}}, true},
        {"an account file naming the held symbol", Json{{"HBL", Json{{"qty", 600}, {"avg_cost", 170.0}}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BotFolder bot;
        bot.write("user_data/accounts/local-user-fl.json",
                  Json{{"user_id", "local-user"},
                       {"bot_id", "fl"},
                       {"cash", 900'000.0},
                       {"positions", c.file_positions},
                       {"equity", 925'000.0},
                       {"last_update", "2026-12-14T10:00:00+05:00"}}
                      .dump());
        bot.write("user_data/portfolios/fl.saved-20261213T101500Z.db", "");
        const std::string file_before = TempDir::read(bot.account());
        auto handed = ps::PortfolioService::open(
            {.initial_cash = 800'000.0, .db_url = "sqlite:///" + (bot.path() / "handed.db").string()});
        handed->upsert_positions({{"HBL", 569, 175.78}});
        ce::EngineOptions o = bot.options();
        o.portfolio = handed;

        LogCapture capture;
        auto engine = bot.start(std::move(o));
        const Book after = BotFolder::engine_book(*engine);
        const Book store{800'000.0, {{"HBL", {569, 175.78}}}};
        if (c.mixed || c.file_positions.empty()) {
            EXPECT_EQ(after, store);
        } else {
            EXPECT_EQ(after, (Book{900'000.0, {{"HBL", {600, 170.0}}}}));
        }
        EXPECT_EQ(lines_starting(capture, kMixedLine).size(), c.mixed ? 1u : 0u)
            << ::testing::PrintToString(capture.texts());
        if (c.mixed) {
            EXPECT_EQ(bot.file_book(), after);
        } else if (c.file_positions.empty()) {
            EXPECT_EQ(TempDir::read(bot.account()), file_before);
        }
        EXPECT_TRUE(lines_starting(capture, kSavedLine).empty());
    }
}

// Books that earlier runs saved beside the store (their store file lost its
// name while they held it) are named in one line at the start, which goes on
// in the store as it is; another bot's saved books, and files that only
// start like one, are not named.
TEST(EngineStartBooks, TheStartNamesTheBooksSavedBesideItsStore) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // put in the store's folder
        std::vector<std::string> named;  // the saved books the line names, in order
    } cases[] = {
        {"none", {}, {}},
        {"one", {"fl.saved-20261216T101500Z.db"}, {"fl.saved-20261216T101500Z.db"}},
        {"two",
         {"fl.saved-20261216T101500Z-2.db", "fl.saved-20261215T090000Z.db"},
         {"fl.saved-20261215T090000Z.db", "fl.saved-20261216T101500Z-2.db"}},
        {"another bot's only",
         {"fl2.saved-20261216T101500Z.db", "fl.saved-notes.db", "fl.saved-20261216T101500Z.db-wal",
          "fl.db.saving-Ab12Cd"},
         {}},
        // Bot "fl.saved-20261216T203000Z"'s own store, with the lock file
        // every open by its name leaves: a store, not a book "fl" saved.
        {"another bot's store of the saved form, beside a saved book",
         {"fl.saved-20261216T203000Z.db", "fl.saved-20261216T203000Z.db.lock", "fl.saved-20261215T090000Z.db"},
         {"fl.saved-20261215T090000Z.db"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BotFolder bot;
        bot.run({kBuyHbl});
        for (const std::string& name : c.files) fs::copy_file(bot.store(), bot.store().parent_path() / name);
        const Book file = bot.file_book();

        LogCapture capture;
        auto engine = bot.start();
        const std::vector<std::string> lines = lines_starting(capture, kSavedLine);
        const std::string store = bot.store().string();
        std::vector<std::string> paths;
        for (const std::string& name : c.named) paths.push_back((bot.store().parent_path() / name).string());
        if (paths.empty()) {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        } else if (paths.size() == 1) {
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 "[WARN] Found a book saved by an earlier run beside the portfolio store: " + paths[0] +
                                 " (its store file was moved, replaced or deleted while that run held it); this run "
                                 "trades in " +
                                 store +
                                 ". To continue from the saved book, stop this run and move the saved file to " +
                                 store + "."}));
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 "[WARN] Found books saved by earlier runs beside the portfolio store: " + paths[0] +
                                 ", " + paths[1] +
                                 " (their store files were moved, replaced or deleted while those runs held them); "
                                 "this run trades in " +
                                 store + ". To continue from one of the saved books, stop this run and move that file "
                                 "to " +
                                 store + "."}));
        }
        // The start went on as without them: the book restored, every file kept.
        EXPECT_EQ(BotFolder::engine_book(*engine), file);
        for (const std::string& name : c.files) EXPECT_TRUE(fs::exists(bot.store().parent_path() / name)) << name;
    }
}

// The lines the start says about the two records of the book: the lines
// (log_line's) between the data source's block and the session's start.
std::vector<std::string> record_lines(const LogCapture& capture) {
    const std::vector<std::string> texts = capture.texts_of(norvik::utils::logger::kLogLineName);
    const auto after_rule = std::find(texts.rbegin(), texts.rend(), std::string(70, '=')).base();
    const auto session = std::find_if(after_rule, texts.end(), [](const std::string& text) {
        return text.find("] Started session: ") != std::string::npos;
    });
    EXPECT_NE(session, texts.end()) << ::testing::PrintToString(texts);
    return {after_rule, session};
}

// The lines of a start that takes the account file `file` into a store
// holding `store` (none: a new store), `capital_line` said after the first.
std::vector<std::string> taken_lines(const BotFolder& bot, const Json& file, const std::optional<Book>& store,
                                     const std::optional<std::string>& capital_line = std::nullopt) {
    std::vector<std::string> lines{"📂 Restored account state from " + bot.account().string() + "\n   Cash: " +
                                   ce::format_figure(file["cash"].get<double>(), ",.0f") +
                                   " | Positions: " + std::to_string(file["positions"].size())};
    if (capital_line) lines.push_back(*capital_line);
    for (const auto& [symbol, row] : file["positions"].items()) {
        const bool held = store && store->positions.contains(symbol);
        lines.push_back(std::string(held ? "Updated position: " : "Restored position: ") + symbol + " x " +
                        ce::format_figure(row["qty"].get<double>(), ".0f") + " @ " +
                        ce::format_figure(row["avg_cost"].get<double>(), ".2f"));
    }
    lines.push_back("Restored " + std::to_string(file["positions"].size()) + " positions from account state");
    return lines;
}

// Each start names the record it took, once, in the lines it prints: before
// it decides it says nothing of the account file it read; where it keeps the
// store, no line says the file was restored. The store is called newer than
// the account file only where the marks show it: the file is the store's
// last save and the store holds trades after it.
TEST(EngineStartBooks, TheStartsLinesNameTheRecordItTookOnce) {
    // What the start finds, read before it.
    struct Found {
        Json file;
        std::optional<Book> store;
        std::optional<std::string> store_mark;
    };
    enum class From { file, store };
    using Lines = std::function<std::vector<std::string>(const BotFolder&, const Found&)>;
    // The one line of a start that keeps the store over another save.
    const Lines another_save = [](const BotFolder& bot, const Found& found) {
        return std::vector<std::string>{other_save_line(bot, *found.store, *found.store_mark, found.file)};
    };
    struct Case {
        const char* name;
        std::function<void(BotFolder&)> prepare;
        From kept;
        Lines lines;
    } cases[] = {
        {"a restart after a clean stop", [](BotFolder& bot) { bot.run({kBuyHbl, kBuyOgdc}); }, From::file,
         [](const BotFolder& bot, const Found& found) { return taken_lines(bot, found.file, found.store); }},
        {"an older account file put back",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const Json older = bot.account_json();
             bot.run({{"HBL", "BUY", 11, 176.0}});
             bot.write_account_json(older);
         },
         From::store,
         another_save},
        {"a store backup put back",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const fs::path backup = bot.back_up_store("fl.backup.db");
             bot.run({kSellHbl});
             bot.put_back_store(backup);
         },
         From::store,
         another_save},
        // The killed run left its log, which the store's open takes in.
        {"a newer store: a run killed right after a fill",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             bot.run_killed_after_a_fill(kBuyOgdc);
         },
         From::store,
         [](const BotFolder& bot, const Found&) {
             return std::vector<std::string>{
                 "[WARN] Portfolio store holds trades newer than the account file; keeping the store and rewriting "
                 "the account file from it.",
                 log_taken_in_line(bot)};
         }},
        // A backup tool's copy of the store, taken right after the run's
        // first fill (before any save was recorded in it), put back after
        // the run traded on and saved: the copy holds a trade no save it
        // recorded covers, but it is the older record.
        {"a copy of the store from before its first recorded save put back",
         [](BotFolder& bot) {
             const fs::path copy = bot.path() / "fl.copy.db";
             {
                 ce::EngineOptions o = bot.options();
                 o.after_fill_commit = [store = bot.store(), copy] {
                     if (fs::exists(copy)) return;
                     SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
                     db.exec("VACUUM INTO '" + copy.string() + "'");
                 };
                 auto engine = bot.start(std::move(o));
                 BotFolder::fill(*engine, {kBuyHbl, kBuyOgdc});
             }
             bot.later();
             bot.put_back_store(copy);
         },
         From::store,
         [](const BotFolder&, const Found& found) {
             EXPECT_FALSE(found.store_mark);
             return std::vector<std::string>{
                 "[WARN] Portfolio store holds trades that no account save it recorded covers, and keeps no mark of "
                 "the account file's save, so neither record shows which is newer (store: " +
                 book_text(*found.store) + "; account file: " + book_text(book_of(found.file)) + ", saved " +
                 file_mark(found.file) +
                 "); keeping the store, which holds those trades, and rewriting the account file from it. " + kGoBack};
         }},
        {"the store moved away under an account file holding a position",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             fs::rename(bot.store(), bot.path() / "fl.moved.db");
         },
         From::file, [](const BotFolder& bot, const Found& found) { return taken_lines(bot, found.file, found.store); }},
        {"an account file from before the starting capital was recorded, and no store",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             Json old = bot.account_json();
             old["initial_capital"] = nullptr;
             bot.write_account_json(old);
             fs::remove(bot.store());
         },
         From::file,
         [](const BotFolder& bot, const Found& found) {
             const double at_cost = book_of(found.file).at_cost();
             return taken_lines(
                 bot, found.file, found.store,
                 "[WARN] The account file " + bot.account().string() +
                     " records no starting capital (it was saved before the capital was recorded) and no portfolio "
                     "store does: the new portfolio store " + bot.store().string() +
                     " takes the account file's book at cost, " + ce::format_figure(at_cost, ",.2f") +
                     ", as the bot's starting capital, so returns count from this start. To give the bot's own "
                     "starting capital, stop the bot, move the new store away, set initial_capital in the account "
                     "file and start again.");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BotFolder bot;
        c.prepare(bot);
        if (::testing::Test::HasFatalFailure()) return;
        Found found{bot.account_json(), bot.store_book(), std::nullopt};
        if (found.store) found.store_mark = bot.store_mark();
        const Book expected = c.kept == From::file ? book_of(found.file) : *found.store;
        const std::vector<std::string> lines = c.lines(bot, found);

        LogCapture capture;
        auto engine = bot.start();
        EXPECT_EQ(record_lines(capture), lines);
        EXPECT_EQ(BotFolder::engine_book(*engine), expected);
        EXPECT_EQ(bot.file_book(), expected);
        if (c.kept == From::store) {
            EXPECT_NE(book_of(found.file), expected);
        }
    }
}

// A store the start builds from the account file (the store moved away, as
// the damaged-store line says to) keeps the bot's starting capital, which
// every save writes into the account file: the run's returns, the engine's
// and the demo summary's (scripts/demo_summary.py, which reads the store),
// count from it, not from the cash the file held.
TEST(EngineStartBooks, AStoreRebuiltFromTheAccountFileKeepsTheBotsStartingCapital) {
    BotFolder bot;
    bot.run({kBuyHbl, kBuyOgdc});
    EXPECT_EQ(bot.account_json()["initial_capital"], 1'000'000.0);
    const Book held = bot.file_book();
    ASSERT_LT(held.cash, 900'000.0);
    fs::rename(bot.store(), bot.path() / "fl.moved.db");
    {
        auto engine = bot.start();
        EXPECT_EQ(BotFolder::engine_book(*engine), held);
        EXPECT_EQ(engine->initial_capital(), 1'000'000.0);
        EXPECT_EQ(engine->portfolio()->initial_cash(), 1'000'000.0);
        BotFolder::fill(*engine, {{"HBL", "SELL", 569, 180.0}, kSellOgdc});
    }
    EXPECT_EQ(bot.store_initial_cash(), 1'000'000.0);
    EXPECT_EQ(bot.account_json()["initial_capital"], 1'000'000.0);

    // The demo summary of the run's folder: flat, its equity is its cash.
    const Book after = *bot.store_book();
    ASSERT_TRUE(after.positions.empty() ||
                std::all_of(after.positions.begin(), after.positions.end(),
                            [](const auto& row) { return row.second.first == 0.0; }));
    const std::string command = std::string("python3 ") + NORVIK_DEMO_SUMMARY_SCRIPT + " " + bot.path().string() +
                                " fl --json 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ASSERT_EQ(::pclose(pipe), 0) << output;
    const Json summary = Json::parse(output);
    EXPECT_EQ(summary["initial_cash"].get<double>(), 1'000'000.0) << output;
    EXPECT_NEAR(summary["return_pct"].get<double>(), (after.cash / 1'000'000.0 - 1.0) * 100.0, 1e-9) << output;
}

// A cold start (warm start off) says "Starting fresh" on both roads, as the
// start's first line after its own lines about the records, whichever record
// it took: the account file restored, or the store kept over an older file.
TEST(EngineStartBooks, AColdStartSaysStartingFreshOnBothRoads) {
    struct Case {
        const char* name;
        std::function<void(BotFolder&)> prepare;
    } cases[] = {
        {"after a restore", [](BotFolder& bot) { bot.run({kBuyHbl}); }},
        {"after a kept store",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             const Json older = bot.account_json();
             bot.run({{"HBL", "BUY", 11, 176.0}});
             bot.write_account_json(older);
         }},
    };
    for (const Case& c : cases) {
        for (const bool polling : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (polling ? ", polling road" : ", bar-close road"));
            BotFolder bot;
            c.prepare(bot);
            ce::EngineOptions o = bot.options();
            auto service = std::make_shared<norvik::testing::polling::IntradayService>();
            if (polling) {
                o.data_service = service;
                o.trading_mode = std::nullopt;
            }
            auto engine = bot.start(std::move(o));
            const Book book = BotFolder::engine_book(*engine);
            LogCapture capture;
            if (polling) {
                // A trade half an hour ago, today: the polling road's banner.
                service->add("HBL", engine->now_tz() - std::chrono::minutes(30), 176.0);
                engine->start();
            } else {
                engine->bar_close_road().start(engine->now_tz());
            }
            const std::string cash = ce::format_figure(book.cash, ",.0f");
            if (polling) {
                const std::vector<std::string> texts = capture.texts_of(norvik::utils::logger::kStdoutName);
                const auto line = std::find(texts.begin(), texts.end(), "Starting fresh from current time");
                ASSERT_NE(line, texts.end()) << ::testing::PrintToString(texts);
                ASSERT_NE(line, texts.begin());
                EXPECT_EQ(*(line - 1), "");
                ASSERT_NE(line + 1, texts.end());
                EXPECT_EQ(*(line + 1), "Cash: " + cash + " PKR | Equity: " +
                                           ce::format_figure(engine->portfolio()->get_summary().equity, ",.0f") +
                                           " PKR");
            } else {
                EXPECT_EQ(lines_of(capture, "💰"),
                          std::vector<std::string>{"💰 Starting fresh | Cash: " + cash + " PKR"});
            }
            engine->stop();
        }
    }
}

// TradingEngine::initial_capital() is the account file's starting capital
// where it gives one (neither null nor 0), else none; where it is none the
// returns count from the store's initial cash (the metrics' own fallback), so
// they are those that the store's initial cash as the capital gives.
TEST(EngineStartBooks, TheInitialCapitalIsTheAccountFilesWhereItGivesOne) {
    struct Case {
        const char* name;
        std::function<void(BotFolder&)> prepare;
        // The store handed to the engine, with this cash; none: the bot's own.
        std::optional<double> handed_cash;
        std::optional<double> capital;
    } cases[] = {
        {"a fresh folder", [](BotFolder&) {}, std::nullopt, std::nullopt},
        {"beside a file with null",
         [](BotFolder& bot) {
             bot.run({kBuyHbl});
             Json file = bot.account_json();
             file["initial_capital"] = nullptr;
             bot.write_account_json(file);
         },
         std::nullopt, std::nullopt},
        {"with a file holding 1,000,000", [](BotFolder& bot) { bot.run({kBuyHbl}); }, std::nullopt, 1'000'000.0},
        {"with a handed-in store",
         [](BotFolder& bot) {
             bot.write_account_json(Json::parse(R"({"user_id": "local-user", "bot_id": "fl", "cash": 777.0,
                 "positions": {}, "equity": 777.0, "last_update": "2026-12-14T09:00:00+05:00", "account_id": null,
                 "initial_capital": 0.0})"));
         },
         777.0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BotFolder bot;
        c.prepare(bot);
        ce::EngineOptions o = bot.options();
        if (c.handed_cash) {
            ps::PortfolioServiceOptions store;
            store.initial_cash = *c.handed_cash;
            store.db_url = "sqlite:///" + (bot.path() / "handed.db").string();
            o.portfolio = ps::PortfolioService::open(store);
        }
        auto engine = bot.start(std::move(o));
        EXPECT_EQ(engine->initial_capital(), c.capital);
        ps::PortfolioService& portfolio = *engine->portfolio();
        ASSERT_TRUE(portfolio.buy("OGDC", 1, 250.0, {.execution_id = "r-1"}));
        const norvik::core::DateTime now = engine->now_tz();
        const ps::PriceMap prices{{"HBL", 180.0}, {"OGDC", 260.0}};
        const double returns = norvik::trader_core::portfolio::metrics::compute_portfolio_metrics(
                                   portfolio, {.timestamp = now, .latest_prices = prices,
                                               .initial_capital = engine->initial_capital()})
                                   .total_return_pct.value();
        const double base = c.capital ? *c.capital : portfolio.initial_cash();
        const double from_base = norvik::trader_core::portfolio::metrics::compute_portfolio_metrics(
                                     portfolio, {.timestamp = now, .latest_prices = prices, .initial_capital = base})
                                     .total_return_pct.value();
        EXPECT_EQ(returns, from_base);
        if (!c.capital) {
            EXPECT_EQ(portfolio.initial_cash(), c.handed_cash.value_or(1'000'000.0));
        }
        engine->stop();
    }
}

// The return of a run as its reports give it: the metrics counted from
// TradingEngine::initial_capital(), else (none) from the store's initial
// cash.
double total_return_pct(ce::TradingEngine& engine) {
    return norvik::trader_core::portfolio::metrics::compute_portfolio_metrics(
               *engine.portfolio(), {.timestamp = engine.now_tz(), .initial_capital = engine.initial_capital()})
        .total_return_pct.value();
}

constexpr double kCapital = 500'000.0;  // norvik-paper --capital 500000

// A store holding only cash (500,000, set from --capital, or from the account
// file's initial_capital by a store built from the file) beside an account
// file that then cannot be read (a hand edit leaving a comma after the last
// member; a ninth member, as an earlier build wrote), or that states no cash
// (and so no capital): the start keeps an unreadable file aside byte for
// byte and starts the paper account afresh from the default cash, which is
// then the bot's starting capital too: the run counts no return, neither
// before nor after the restart, nor at the start after it, which reads the
// account file written from the store.
TEST(EngineStartBooks, AStartThatSetsTheCashAfreshCountsNoReturn) {
    struct Source {
        const char* name;
        std::function<std::shared_ptr<ce::TradingEngine>(BotFolder&)> first_start;
    } sources[] = {
        {"the cash set from --capital",
         [](BotFolder& bot) {
             ce::EngineOptions o = bot.options();
             o.config->initial_cash = kCapital;
             return bot.start(std::move(o));
         }},
        {"the cash set from the account file's initial_capital",
         [](BotFolder& bot) {
             bot.write_account_json(Json::parse(R"({"user_id": "local-user", "bot_id": "fl", "cash": 500000.0,
                 "positions": {}, "equity": 500000.0, "last_update": "2026-12-14T09:00:00.000000+05:00",
                 "account_id": null, "initial_capital": 500000.0})"));
             return bot.start();
         }},
    };
    struct Fault {
        const char* name;
        std::function<std::string(const std::string&)> edit;  // the file's text as edited
        bool unreadable = true;  // kept aside
    } faults[] = {
        {"a comma after the last member",
         [](const std::string& text) {
             const std::size_t last = text.find_last_not_of(" \n", text.rfind('}') - 1);
             return text.substr(0, last + 1) + "," + text.substr(last + 1);
         }},
        {"a ninth member",
         [](const std::string& text) {
             Json earlier = Json::parse(text);
             earlier["save_id"] = "5be0c2a41f9d3e67";
             return earlier.dump(2);
         }},
        {"no cash and no capital",
         [](const std::string& text) {
             Json edited = Json::parse(text);
             edited["cash"] = nullptr;
             edited["initial_capital"] = nullptr;
             return edited.dump(2);
         },
         false},
    };
    for (const Source& source : sources) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(std::string(source.name) + ", " + fault.name);
            BotFolder bot;
            {
                auto engine = source.first_start(bot);
                EXPECT_EQ(engine->portfolio()->get_summary().cash, kCapital);
                EXPECT_EQ(engine->initial_capital().value_or(engine->portfolio()->initial_cash()), kCapital);
                EXPECT_EQ(total_return_pct(*engine), 0.0);
                engine->_save_account();  // as a cycle of the run saves
            }
            bot.later();
            ASSERT_EQ(bot.account_json()["initial_capital"], kCapital);
            const std::string edited = fault.edit(TempDir::read(bot.account()));
            bot.write(fs::relative(bot.account(), bot.path()).string(), edited);

            {
                LogCapture capture;
                auto engine = bot.start();
                EXPECT_EQ(lines_of(capture, kResetLine),
                          std::vector<std::string>{"[INFO] Reset paper account for local-user/fl: cash=1,000,000"});
                EXPECT_EQ(lines_of(capture, kUnreadableLine).size(), fault.unreadable ? 1u : 0u)
                    << ::testing::PrintToString(capture.texts());
                EXPECT_EQ(BotFolder::engine_book(*engine), (Book{1'000'000.0, {}}));
                EXPECT_EQ(engine->initial_capital(), std::nullopt);
                EXPECT_EQ(engine->portfolio()->initial_cash(), 1'000'000.0);
                EXPECT_EQ(total_return_pct(*engine), 0.0);
                engine->_save_account();
            }
            // An unreadable file, kept aside byte for byte.
            std::vector<std::string> kept;
            for (const auto& entry : fs::directory_iterator(bot.account().parent_path()))
                if (entry.path().filename().string().starts_with(bot.account().filename().string() + ".kept-"))
                    kept.push_back(TempDir::read(entry.path()));
            EXPECT_EQ(kept, fault.unreadable ? std::vector<std::string>{edited} : std::vector<std::string>{});
            // The account file written from the store carries the new
            // starting capital, and the next start counts from it.
            bot.later();
            EXPECT_EQ(bot.account_json()["initial_capital"], 1'000'000.0);
            EXPECT_EQ(bot.store_initial_cash(), 1'000'000.0);
            LogCapture capture;
            auto engine = bot.start();
            EXPECT_TRUE(lines_starting(capture, "[WARN]").empty()) << ::testing::PrintToString(capture.texts());
            EXPECT_EQ(engine->initial_capital(), 1'000'000.0);
            EXPECT_EQ(total_return_pct(*engine), 0.0);
        }
    }
}

// A hand edit of the account file that the start takes (the file is the
// store's last save): `initial_capital` changed by the amount `cash` is (a
// deposit, a withdrawal) goes into the store with the cash, so every later
// save keeps it and the run counts no return, across two restarts; the cash
// edited alone is a return, as ever; the capital edited alone is the
// figure returns count from. The store's rows stay equal to its cash.
TEST(EngineStartBooks, AStartingCapitalEditedBesideTheCashLastsAndACashEditAloneIsAReturn) {
    constexpr double kStart = 1'000'000.0;
    struct Case {
        const char* name;
        std::vector<Order> orders;  // the run before the edit
        double cash_edit;           // added to the file's cash
        double capital_edit;        // added to the file's initial_capital
        std::optional<double> return_pct;  // none: the equity over the capital, as the position is valued
    } cases[] = {
        {"a deposit in both", {}, 100'000.0, 100'000.0, 0.0},
        {"a withdrawal in both", {}, -400'000.0, -400'000.0, 0.0},
        {"a deposit in both beside a held position", {kBuyHbl}, 100'000.0, 100'000.0, std::nullopt},
        {"a deposit in the cash alone", {}, 100'000.0, 0.0, 10.0},
        {"a withdrawal from the cash alone", {}, -400'000.0, 0.0, -40.0},
        {"the capital alone lowered", {}, 0.0, -200'000.0, 25.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BotFolder bot;
        bot.run_saved(c.orders);
        Json edited = bot.account_json();
        ASSERT_EQ(edited["initial_capital"], kStart);
        const double cash = edited["cash"].get<double>() + c.cash_edit;
        const double capital = kStart + c.capital_edit;
        edited["cash"] = cash;
        edited["initial_capital"] = capital;
        bot.write_account_json(edited);
        for (const char* start : {"the start after the edit", "a restart", "a second restart"}) {
            SCOPED_TRACE(start);
            LogCapture capture;
            auto engine = bot.start();
            EXPECT_EQ(lines_of(capture, "📂 Restored account state from ").size(), 1u)
                << ::testing::PrintToString(capture.texts());
            EXPECT_TRUE(lines_starting(capture, "[WARN]").empty()) << ::testing::PrintToString(capture.texts());
            EXPECT_EQ(engine->portfolio()->get_summary().cash, cash);
            EXPECT_EQ(engine->portfolio()->initial_cash(), capital);
            EXPECT_EQ(engine->initial_capital(), capital);
            const double equity = engine->portfolio()->get_summary().equity;
            EXPECT_NEAR(total_return_pct(*engine), c.return_pct.value_or((equity / capital - 1.0) * 100.0), 1e-9);
            engine->_save_account();  // as a cycle of the run saves
            engine.reset();
            EXPECT_EQ(bot.account_json()["initial_capital"], capital);
            EXPECT_EQ(bot.account_json()["cash"], cash);
            EXPECT_EQ(bot.store_initial_cash(), capital);
            EXPECT_NEAR(bot.store_cash_from_rows(), cash, 1e-6);
            bot.later();
        }
    }
}

// The account file `bot` holds, its cash made `cash` and its initial_capital
// written as `capital`: the text a hand edit leaves ("1e999" too).
void write_capital_edit(const BotFolder& bot, double cash, const std::string& capital) {
    Json edited = bot.account_json();
    edited["cash"] = cash;
    edited["initial_capital"] = nullptr;
    std::string text = edited.dump();
    const std::string field = "\"initial_capital\":null";
    const std::size_t at = text.find(field);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, field.size(), "\"initial_capital\":" + capital);
    bot.write(fs::relative(bot.account(), bot.path()).string(), text);
}

// The line of a start that does not take the account file's initial_capital
// (shown as `shown`); `instead` says what the returns count from.
std::string refused_capital_line(const BotFolder& bot, const std::string& shown, const std::string& instead) {
    return "[WARN] The account file " + bot.account().string() + " gives initial_capital " + shown +
           ", which cannot be a starting capital (a starting capital is a number above 0 and below "
           "90,071,992,547,409.92): " + instead + ".";
}

// A hand edit of the account file's initial_capital that cannot be a
// starting capital (at or below 0: a sign typo, or a withdrawal past the
// capital made in both figures; not finite; at or past the bound of the
// figures the store keeps) is taken neither into the store nor as the
// reports' capital: the start says so once, naming the file and the field,
// and goes on; the store keeps its starting capital and the returns count
// from it (the file's cash is taken, so the withdrawal is a return), and the
// next save writes it over the file's, so the restarts say nothing. A
// capital of 0 is none, as ever; one that can be a capital (a deposit in
// both figures, one just below the bound) is taken as before.
TEST(EngineStartBooks, AnInitialCapitalThatCannotBeOneIsSaidOnceAndTheStoresCapitalKept) {
    constexpr double kStart = 1'000'000.0;
    const std::string kept =
        "keeping the portfolio store's starting capital, 1,000,000.00, from which returns count; the next save "
        "writes it into the account file";
    struct Case {
        const char* name;
        std::string capital;               // the file's initial_capital, as its text
        double cash;                       // the file's cash
        std::optional<std::string> shown;  // the capital as the start's line shows it; none: no line
        double store_capital;              // the store's starting capital after the start
    } cases[] = {
        {"a sign typo", "-500000.0", kStart, "-500000.0", kStart},
        {"a withdrawal past the starting capital in both figures", "-200000.0", 300'000.0, "-200000.0", kStart},
        {"past the bound", "1e308", kStart, "1e+308", kStart},
        {"too large for a double", "1e999", kStart, "inf", kStart},
        {"not a number", "NaN", kStart, "nan", kStart},
        {"the bound itself", "90071992547409.92", kStart, "90071992547409.92", kStart},
        {"0, none given", "0.0", kStart, std::nullopt, kStart},
        {"a deposit in both figures", "1100000.0", 1'100'000.0, std::nullopt, 1'100'000.0},
        {"just below the bound", "90071992547409.9", kStart, std::nullopt, 90071992547409.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BotFolder bot;
        bot.run_saved({});
        ASSERT_EQ(bot.account_json()["initial_capital"], kStart);
        write_capital_edit(bot, c.cash, c.capital);
        if (::testing::Test::HasFatalFailure()) return;
        for (const char* start : {"the start after the edit", "a restart", "a second restart"}) {
            SCOPED_TRACE(start);
            const bool edited = start == std::string_view("the start after the edit");
            LogCapture capture;
            std::shared_ptr<ce::TradingEngine> engine;
            ASSERT_NO_THROW(engine = bot.start());
            std::vector<std::string> expected{"📂 Restored account state from " + bot.account().string() +
                                              "\n   Cash: " + ce::format_figure(c.cash, ",.0f") + " | Positions: 0"};
            if (edited && c.shown) expected.push_back(refused_capital_line(bot, *c.shown, kept));
            EXPECT_EQ(record_lines(capture), expected);
            EXPECT_EQ(lines_starting(capture, "[WARN]").size(), edited && c.shown ? 1u : 0u)
                << ::testing::PrintToString(capture.texts());
            EXPECT_EQ(engine->portfolio()->get_summary().cash, c.cash);
            EXPECT_EQ(engine->portfolio()->initial_cash(), c.store_capital);
            EXPECT_EQ(engine->initial_capital().value_or(c.store_capital), c.store_capital);
            EXPECT_NEAR(total_return_pct(*engine), (c.cash / c.store_capital - 1.0) * 100.0, 1e-9);
            engine->_save_account();  // as a cycle of the run saves
            engine.reset();
            EXPECT_EQ(bot.account_json()["initial_capital"], c.store_capital);
            EXPECT_EQ(bot.account_json()["cash"], c.cash);
            EXPECT_EQ(bot.store_initial_cash(), c.store_capital);
            EXPECT_NEAR(bot.store_cash_from_rows(), c.cash, 1e-6);
            bot.later();
        }
    }
}

// Where the start keeps the store over the account file (another save put
// back), an initial_capital of that file that cannot be a starting capital
// is no base of the returns either: the reports count from the store's
// starting capital, and the line about the capital follows the record's.
TEST(EngineStartBooks, AnInitialCapitalThatCannotBeOneIsNoBaseWhereTheStoreIsKept) {
    for (const auto& [capital, shown] : {std::pair{"-500000.0", "-500000.0"}, std::pair{"1e308", "1e+308"}}) {
        SCOPED_TRACE(capital);
        BotFolder bot;
        bot.run({kBuyHbl});
        const Json older = bot.account_json();
        bot.run({kBuyOgdc});
        const Book store = *bot.store_book();
        const std::string store_mark = *bot.store_mark();
        bot.write_account_json(older);
        write_capital_edit(bot, older["cash"].get<double>(), capital);
        if (::testing::Test::HasFatalFailure()) return;
        LogCapture capture;
        std::shared_ptr<ce::TradingEngine> engine;
        ASSERT_NO_THROW(engine = bot.start());
        EXPECT_EQ(record_lines(capture),
                  (std::vector<std::string>{
                      other_save_line(bot, store, store_mark, older),
                      refused_capital_line(bot, shown,
                                           "keeping the portfolio store's starting capital, 1,000,000.00, from which "
                                           "returns count; the next save writes it into the account file")}));
        EXPECT_EQ(BotFolder::engine_book(*engine), store);
        EXPECT_EQ(engine->initial_capital(), std::nullopt);
        EXPECT_EQ(engine->portfolio()->initial_cash(), 1'000'000.0);
        const double equity = engine->portfolio()->get_summary().equity;
        EXPECT_NEAR(total_return_pct(*engine), (equity / 1'000'000.0 - 1.0) * 100.0, 1e-9);
        EXPECT_EQ(bot.account_json()["initial_capital"], 1'000'000.0);  // the file rewritten from the store
    }
}

// What the line about a refused initial_capital says where the store's own
// starting capital (-500,000) cannot be one either.
const std::string kNoSoundCapitalAtAll =
    "nor can the portfolio store's own, -500,000.00, so the returns shown, counted from it, mean nothing; the run "
    "goes on with the store's book as it is. To give the bot a starting capital and keep its book, stop it and set "
    "initial_capital in this account file to that figure: the next start takes it, every trade kept "
    "(docs/bot-book.md#the-starting-capital). Starting the bot over with --capital <figure> "
    "(docs/bot-book.md#starting-over: move its portfolio store and account file away, or use another bot id) "
    "leaves its trades in the moved store";

// A store an earlier build gave a starting capital that cannot be one
// (-500,000, which its saves wrote into the account file too): each start
// says that the store's own cannot be one either, in place of keeping it,
// and how to give the bot a starting capital (first the account file's
// initial_capital, which keeps the book, then starting over with
// --capital, as the bot's-book page says); the run goes on with the book as
// it is, nothing of it lost, the store's figure left as it was.
TEST(EngineStartBooks, AStoreWhoseOwnStartingCapitalCannotBeOneSaysTheWayOn) {
    BotFolder bot;
    bot.run_saved({kBuyHbl});
    const Book held = bot.file_book();
    {
        SQLite::Database db(bot.store().string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE meta SET value = -500000.0 WHERE key = 'initial_cash'");
    }
    write_capital_edit(bot, held.cash, "-500000.0");
    if (::testing::Test::HasFatalFailure()) return;
    const std::string line = refused_capital_line(bot, "-500000.0", kNoSoundCapitalAtAll);
    for (const char* start : {"a start", "a restart"}) {
        SCOPED_TRACE(start);
        LogCapture capture;
        std::shared_ptr<ce::TradingEngine> engine;
        ASSERT_NO_THROW(engine = bot.start());
        EXPECT_EQ(lines_starting(capture, "[WARN]"), std::vector<std::string>{line});
        EXPECT_TRUE(lines_of(capture, "keeping the portfolio store's starting capital").empty());
        EXPECT_EQ(BotFolder::engine_book(*engine), held);
        EXPECT_EQ(engine->portfolio()->initial_cash(), -500'000.0);
        engine->_save_account();  // as a cycle of the run saves
        engine.reset();
        EXPECT_EQ(bot.store_book(), held);
        EXPECT_EQ(bot.file_book(), held);
        EXPECT_EQ(bot.store_initial_cash(), -500'000.0);
        bot.later();
    }
}

// The way on that line names first: with the bot stopped, a sound
// initial_capital set in the account file (its last save) is taken by the
// next start as the store's starting capital, the book whole (every trade,
// the cash, the holding), and later saves keep it; the returns count from
// it, and no start says more of the capital.
TEST(EngineStartBooks, AStoreWhoseOwnStartingCapitalCannotBeOneTakesOneSetInTheAccountFile) {
    BotFolder bot;
    bot.run_saved({kBuyHbl, kBuyOgdc});
    const Book held = bot.file_book();
    {
        SQLite::Database db(bot.store().string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE meta SET value = -500000.0 WHERE key = 'initial_cash'");
    }
    write_capital_edit(bot, held.cash, "-500000.0");
    if (::testing::Test::HasFatalFailure()) return;
    const auto trades = [&bot] {
        SQLite::Database db(bot.store().string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM trades").getInt64();
    };
    const std::int64_t traded = trades();
    ASSERT_EQ(traded, 2);
    {
        LogCapture capture;
        auto engine = bot.start();
        ASSERT_EQ(lines_starting(capture, "[WARN]"),
                  std::vector<std::string>{refused_capital_line(bot, "-500000.0", kNoSoundCapitalAtAll)});
        engine->_save_account();  // the run's saves write the store's figure back into the file
    }
    EXPECT_EQ(bot.account_json()["initial_capital"], -500'000.0);
    bot.later();

    write_capital_edit(bot, held.cash, "750000.0");  // the bot stopped: its file is the store's last save
    if (::testing::Test::HasFatalFailure()) return;
    for (const char* start : {"the start after the edit", "a restart"}) {
        SCOPED_TRACE(start);
        LogCapture capture;
        std::shared_ptr<ce::TradingEngine> engine;
        ASSERT_NO_THROW(engine = bot.start());
        EXPECT_EQ(lines_of(capture, "📂 Restored account state from ").size(), 1u)
            << ::testing::PrintToString(capture.texts());
        EXPECT_TRUE(lines_starting(capture, "[WARN]").empty()) << ::testing::PrintToString(capture.texts());
        EXPECT_EQ(BotFolder::engine_book(*engine), held);
        EXPECT_EQ(engine->portfolio()->initial_cash(), 750'000.0);
        EXPECT_EQ(engine->initial_capital(), 750'000.0);
        const double equity = engine->portfolio()->get_summary().equity;
        EXPECT_NEAR(total_return_pct(*engine), (equity / 750'000.0 - 1.0) * 100.0, 1e-9);
        engine->_save_account();  // as a cycle of the run saves
        engine.reset();
        EXPECT_EQ(bot.store_book(), held);
        EXPECT_EQ(trades(), traded);
        EXPECT_EQ(bot.store_initial_cash(), 750'000.0);
        EXPECT_EQ(bot.account_json()["initial_capital"], 750'000.0);
        bot.later();
    }
}

// A store the start builds from an account file (the store moved away) whose
// initial_capital cannot be a starting capital takes the file's book at
// cost, as from a file that records none; the start's one line about the
// capital says so, in place of that file's line, and the returns count from
// the book at cost.
TEST(EngineStartBooks, AStoreBuiltFromAFileWhoseCapitalCannotBeOneTakesTheBookAtCost) {
    for (const auto& [capital, shown] : {std::pair{"-500000.0", "-500000.0"}, std::pair{"1e999", "inf"}}) {
        SCOPED_TRACE(capital);
        BotFolder bot;
        bot.run({kBuyHbl});
        const Book held = bot.file_book();
        write_capital_edit(bot, held.cash, capital);
        if (::testing::Test::HasFatalFailure()) return;
        fs::rename(bot.store(), bot.path() / "fl.moved.db");
        {
            LogCapture capture;
            std::shared_ptr<ce::TradingEngine> engine;
            ASSERT_NO_THROW(engine = bot.start());
            const std::string instead = "the new portfolio store " + bot.store().string() +
                                        " takes the account file's book at cost, " +
                                        ce::format_figure(held.at_cost(), ",.2f") +
                                        ", as the bot's starting capital, so returns count from this start";
            EXPECT_EQ(lines_starting(capture, "[WARN]"),
                      std::vector<std::string>{refused_capital_line(bot, shown, instead)});
            EXPECT_EQ(BotFolder::engine_book(*engine), held);
            EXPECT_EQ(engine->portfolio()->initial_cash(), held.at_cost());
            EXPECT_EQ(engine->initial_capital(), std::nullopt);
            EXPECT_NEAR(total_return_pct(*engine), 0.0, 1e-9);
            engine->_save_account();  // as a cycle of the run saves
        }
        EXPECT_EQ(bot.account_json()["initial_capital"], held.at_cost());
        EXPECT_EQ(bot.store_initial_cash(), held.at_cost());
    }
}

// After a crash, with the lock file deleted (as stale lock files are), a
// user puts back a backup's store and account file together: the store's
// open takes in the log the killed run left beside the store, so the start
// keeps that run's book, and its line says so, naming the log, and says to
// move the log away too. Followed literally (the bot stopped, here killed
// again, which leaves the log; the backup's two files put back; the log
// moved away), the next start takes the backup's book.
TEST(EngineStartBooks, ABackupPutBackBesideALeftLogIsTakenOnceTheLogIsMovedAwayAsTheLineSays) {
    BotFolder bot;
    bot.run({kBuyHbl});
    const fs::path backup_store = bot.back_up_store("fl.backup.db");
    const std::string backup_file = TempDir::read(bot.account());
    const Book backup = bot.file_book();
    ASSERT_EQ(bot.store_book(), backup);

    // The killed run: a fill, its account save, and no close.
    bot.run_killed_after([](ce::TradingEngine& engine) {
        engine.execute_order(kBuyOgdc.symbol, kBuyOgdc.side, kBuyOgdc.qty, {.price = kBuyOgdc.price});
        engine._save_account();
    });
    if (::testing::Test::HasFatalFailure()) return;
    const Json killed_file = bot.account_json();
    const Book killed = book_of(killed_file);
    ASSERT_NE(killed, backup);
    ASSERT_GT(fs::file_size(bot.store_log()), 0u);

    const auto put_back_the_backup = [&] {
        fs::copy_file(backup_store, bot.store(), fs::copy_options::overwrite_existing);
        bot.write(fs::relative(bot.account(), bot.path()).string(), backup_file);
    };
    ASSERT_TRUE(fs::remove(bot.lock_file()));
    put_back_the_backup();

    // The start, in a run that is then killed: the bot stopped in a way
    // that leaves the log beside the store.
    const fs::path lines_file = bot.path() / "start-lines.json";
    bot.run_killed_after([](ce::TradingEngine&) {}, lines_file);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> other_save;
    for (const Json& line : Json::parse(TempDir::read(lines_file)))
        if (line.get<std::string>().find(kOtherSaveLine) != std::string::npos) other_save.push_back(line);
    const std::string log = bot.store_log().string();
    EXPECT_EQ(other_save,
              std::vector<std::string>{other_save_line(
                  bot, killed, file_mark(killed_file), Json::parse(backup_file),
                  "The portfolio store's open took in its log " + log +
                      ", left beside it by a run that ended without closing the store, so the store holds that run's "
                      "fills. To go back to an older book, stop the bot, put back the portfolio store and the "
                      "account file of one backup together, and move the log " + log +
                      " away (where one is left) before the start.")});
    // The start kept the killed run's book and wrote the account file from it.
    EXPECT_EQ(bot.file_book(), killed);

    // What the line says: the backup's store and account file put back
    // together, and the log moved away, before the start.
    put_back_the_backup();
    ASSERT_TRUE(fs::exists(bot.store_log()));
    fs::rename(bot.store_log(), bot.path() / "fl.db-wal.moved");
    LogCapture capture;
    auto engine = bot.start();
    EXPECT_EQ(BotFolder::engine_book(*engine), backup);
    EXPECT_EQ(bot.file_book(), backup);
    EXPECT_TRUE(lines_starting(capture, "[WARN]").empty()) << ::testing::PrintToString(capture.texts());
}

// After a crash, with the lock file deleted, a user puts back a backup's
// store alone, the killed run's account file and log still beside it: the
// store's open takes the log in, so the start takes the killed run's book,
// the account file's where the kill came after the run's last save
// ("Restored account state"), the store's where it came before ("trades
// newer"). Either way one line after the record's says the log was taken in,
// naming it, and how to go back to the backup; followed (the backup's store
// and account file put back together, no log beside them), the next start
// takes the backup's book.
TEST(EngineStartBooks, ALogTakenInBesideABackupPutBackIsSaidWhicheverRecordTheStartTakes) {
    struct Case {
        const char* name;
        std::function<void(ce::TradingEngine&)> killed_run;  // its work before the kill
        bool newer;  // the store holds trades after the run's last save
    } cases[] = {
        {"the kill after the run's last save",
         [](ce::TradingEngine& engine) {
             BotFolder::fill(engine, {kBuyOgdc});
             engine._save_account();
         },
         false},
        {"the kill before the run's last save",
         [](ce::TradingEngine& engine) {
             BotFolder::fill(engine, {kBuyOgdc});
             engine._save_account();
             EXPECT_TRUE(engine.portfolio()->buy("OGDC", 1, 251.0, {.execution_id = "x-1"}));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BotFolder bot;
        bot.run({kBuyHbl});
        const fs::path backup_store = bot.back_up_store("fl.backup.db");
        const std::string backup_file = TempDir::read(bot.account());
        const Book backup = bot.file_book();

        bot.run_killed_after(c.killed_run);
        if (::testing::Test::HasFatalFailure()) return;
        const Json killed_file = bot.account_json();
        ASSERT_GT(fs::file_size(bot.store_log()), 0u);
        ASSERT_TRUE(fs::remove(bot.lock_file()));
        fs::copy_file(backup_store, bot.store(), fs::copy_options::overwrite_existing);

        Book killed;
        {
            LogCapture capture;
            auto engine = bot.start();
            killed = BotFolder::engine_book(*engine);
            std::vector<std::string> expected =
                c.newer ? std::vector<std::string>{std::string(kNewerLine) +
                                                   "; keeping the store and rewriting the account file from it."}
                        : taken_lines(bot, killed_file, killed);
            expected.push_back(log_taken_in_line(bot));
            EXPECT_EQ(record_lines(capture), expected);
            EXPECT_EQ(lines_of(capture, "took in its log").size(), 1u) << ::testing::PrintToString(capture.texts());
        }
        // The killed run's book: the account file's, and one more share where
        // the store held a trade after the file's save.
        const Book saved = book_of(killed_file);
        EXPECT_EQ(killed.cash, c.newer ? saved.cash - 251.0 : saved.cash);
        ASSERT_TRUE(killed.positions.contains("OGDC"));
        EXPECT_EQ(killed.positions["OGDC"].first, saved.positions.at("OGDC").first + (c.newer ? 1 : 0));
        if (!c.newer) {
            EXPECT_EQ(killed, saved);
        }
        EXPECT_NE(killed, backup);
        EXPECT_EQ(bot.file_book(), killed);

        // What the line says: the backup's store and account file together,
        // the log moved away where one is left.
        bot.later();
        fs::copy_file(backup_store, bot.store(), fs::copy_options::overwrite_existing);
        bot.write(fs::relative(bot.account(), bot.path()).string(), backup_file);
        if (fs::exists(bot.store_log())) fs::rename(bot.store_log(), bot.path() / "fl.db-wal.moved");
        LogCapture capture;
        auto engine = bot.start();
        EXPECT_EQ(BotFolder::engine_book(*engine), backup);
        EXPECT_TRUE(lines_starting(capture, "[WARN]").empty()) << ::testing::PrintToString(capture.texts());
    }
}

}  // namespace
