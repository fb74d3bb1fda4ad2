// A second process on an SQLite file, for the store's durability tests. It
// talks to the test through its standard input and output, one line a step.
//
//   store_peer write <db> <store|default> <page_size> <n> <plain|rewrite>
//     Gives rows 1..n of `pages` (store_peer_rows.hpp) generation n in one
//     transaction, through the VFS the store opens its file with or
//     SQLite's default one, with
//     synchronous=NORMAL as the store runs. "rewrite" first writes row 1
//     with a provisional payload and, after the other rows, its final one,
//     with a cache of 16 pages: a transaction of more pages spills to the log
//     before its commit, which then overwrites row 1's frame in place and
//     rewrites the checksums of the frames after it. Prints "committed" once
//     COMMIT returned, then waits (for a kill -9, or for its input to close).
//   store_peer watch <db>
//     Reads a portfolio store in a loop through SQLite's default VFS, each
//     read one transaction, and checks that it saw one whole revaluation:
//     every page readable (quick_check), meta's last_updated is the newest equity point's time, and that
//     point's positions value is the sum of quantity times mark over the
//     positions (exact: the tests use marks in 64ths). It waits for the
//     locks of the store's other connections as watch-fills does. Prints
//     "ok <time>" after each read; "bad <reason>" and exit status 1 on the
//     first that fails, errs otherwise or stays busy past 60 s.
//   store_peer watch-fills <db> <initial cash>
//     Reads a portfolio store's fills in a loop through SQLite's default VFS,
//     each read one transaction, and checks that the stored cash and each
//     symbol's quantity are those the trade rows give (exact: the tests use
//     halves). Every eighth read is followed by a passive checkpoint of its
//     own. It waits for the locks of the store's other connections as any
//     reader of a busy store does: a busy timeout of 5 s, and a read (or
//     checkpoint) that still ends busy or locked is made again, for up to
//     60 s in a row, each such end told on its standard error with its
//     extended code. Prints "ok <number of trades>" after each read; "bad
//     <reason>" (an SQLite error with its extended code) and exit status 1
//     on the first that fails, errs otherwise or stays busy past 60 s.
//   store_peer fill <db>
//     Opens the portfolio store in <db> (initial cash 1e6) and prints "open",
//     or "refused <message>" and exit status 1 when it is in use ("failed
//     <message>" and exit status 1 when the open fails otherwise). Then, for
//     each line "fill <symbol> <n>" on its input, records n fills of that
//     symbol (two buys of 2 at 10.0 to a sell of 1 at 10.5, fee 0.5 each)
//     and prints "filled <trade count>"; for a line "limit <bytes>", lets no
//     write of the process reach past that offset of any file (the disk as
//     good as full: RLIMIT_FSIZE, SIGXFSZ ignored) and prints "limited";
//     for a line "ballast <bytes>", inserts a blob of zeros that long into
//     a table "ballast" of its own (made when missing) through a second
//     connection of the process on the file (the store's VFS, no automatic
//     checkpoint), and prints "ballasted"; for a line "checkpoint", has
//     that connection checkpoint (PASSIVE) until every frame of the log is
//     in the file and prints "checkpointed"; ends at the end of its input.
//   store_peer trade <db> <seed>
//     Opens the portfolio store in <db> (initial cash 1e6) and prints "open
//     <trade count>" (as "fill" when the open fails). Then,
//     until it is killed, trades as a run does: a buy of 1-3 shares of each
//     of two symbols, then a sell of the same of each, at prices off any
//     grid drawn from <seed>, each fill followed by a
//     revaluation a second later (an equity point stored each time);
//     prints "filled <trade count>" once each fill returned.
//   store_peer read <db> <hold milliseconds> <pause milliseconds>
//     Reads the file in <db> through SQLite's default VFS, read-only, as a
//     viewer of the store does: each read a transaction held that long,
//     the next after the pause, until it is killed. Prints "reading" once
//     the first read began.
//   store_peer keep <db>
//     Keeps the file in <db> open through SQLite's default VFS, read-write,
//     as a database browser or a script does, across whatever happens to
//     the store's writers: reads it once and prints "kept"; then, for each
//     line on its input, "begin" starts a read transaction and reads
//     ("begun"), "commit" ends it ("committed"), "checkpoint" runs a PASSIVE
//     checkpoint ("ckpt BUSY LOG COPIED"); at the end of its input it closes.
//   store_peer checkpoints <db> <PASSIVE|FULL|RESTART|TRUNCATE> <milliseconds>
//     Every that many milliseconds, opens a new connection to <db> (SQLite's
//     default VFS, no busy timeout), checkpoints it in that mode and closes
//     it, until it is killed; prints "checkpointing" after the first.
//   store_peer hold <db> <milliseconds> [IMMEDIATE|EXCLUSIVE]
//     Takes the write lock of <db> (BEGIN IMMEDIATE, or the kind given,
//     through SQLite's default VFS), prints "held", keeps it that long,
//     commits and prints "committed"; then waits for its input to close.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "norvik/core/datetime.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_store_wal_detail.hpp"
#include "store_peer_rows.hpp"

namespace {

namespace rows = norvik::testing::store_peer;

void say(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

void put_row(SQLite::Statement& update, int id, int generation, int payload_generation, int page_size) {
    const std::vector<unsigned char> payload = rows::payload(id, payload_generation, page_size);
    update.bind(1, generation);
    update.bind(2, payload.data(), static_cast<int>(payload.size()));
    update.bind(3, id);
    update.exec();
    update.reset();
}

int write_generation(const std::string& path, const std::string& vfs, int page_size, int n, bool rewrite) {
    namespace store = norvik::trader_core::portfolio::service::detail;
    SQLite::Database db(path, SQLite::OPEN_READWRITE, 0, vfs == "store" ? store::wal_batching_vfs() : "");
    db.exec("PRAGMA synchronous=NORMAL");
    if (rewrite) db.exec("PRAGMA cache_size=16");
    SQLite::Statement update(db, "UPDATE pages SET generation = ?1, payload = ?2 WHERE id = ?3");
    db.exec("BEGIN IMMEDIATE");
    if (rewrite) put_row(update, 1, n, n + 1'000'000, page_size);
    for (int id = rewrite ? 2 : 1; id <= n; ++id) put_row(update, id, n, n, page_size);
    if (rewrite) put_row(update, 1, n, n, page_size);
    db.exec("COMMIT");
    say("committed");
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

// An error another connection's lock caused (SQLITE_BUSY, SQLITE_LOCKED
// and their extended codes), which a reader waits out.
bool met_a_lock(const SQLite::Exception& failure) {
    const int code = failure.getErrorCode() & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

std::string with_code(const SQLite::Exception& failure) {
    return std::string(failure.what()) + " (extended code " + std::to_string(failure.getExtendedErrorCode()) + ")";
}

// Runs `step` (one read or checkpoint of `db`, which it leaves in no
// transaction) until it ends without meeting another connection's lock;
// each lock met beyond the busy timeout is told on standard error and the
// step made again, ended first (statements reset by `reset`, the
// transaction rolled back). Past `patience` of locks in a row the last one
// is thrown as it came; any other error at once.
template <class Step, class Reset>
void waiting_out_locks(SQLite::Database& db, const char* what, std::chrono::seconds patience, Step step,
                       Reset reset) {
    const auto first = std::chrono::steady_clock::now();
    for (;;) {
        try {
            step();
            return;
        } catch (const SQLite::Exception& failure) {
            if (!met_a_lock(failure) || std::chrono::steady_clock::now() - first > patience) throw;
            reset();
            (void)db.tryExec("ROLLBACK");
            std::fprintf(stderr, "store_peer: %s again after %s\n", what, with_code(failure).c_str());
        }
    }
}

// As the store's readers and writers wait for each other's locks.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::chrono::seconds kPatience(60);

int watch_store(const std::string& path) {
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY, kBusyTimeoutMs);
        waiting_out_locks(
            db, "first read", kPatience, [&] { db.exec("SELECT COUNT(*) FROM sqlite_master"); }, [] {});
        SQLite::Statement stamp(db, "SELECT value FROM meta WHERE key = 'last_updated'");
        SQLite::Statement point(db, "SELECT ts, positions_value FROM equity_points ORDER BY id DESC LIMIT 1");
        SQLite::Statement total(db, "SELECT TOTAL(quantity * last_price) FROM positions");
        SQLite::Statement pages(db, "PRAGMA quick_check");
        const auto reset = [&] {
            stamp.tryReset();
            point.tryReset();
            total.tryReset();
            pages.tryReset();
        };
        for (;;) {
            bool stamped = false, pointed = false;
            std::string readable, updated, point_time;
            double point_value = -1.0, sum = 0.0;
            waiting_out_locks(
                db, "read", kPatience,
                [&] {
                    readable.clear();
                    db.exec("BEGIN");
                    stamped = stamp.executeStep();
                    pointed = point.executeStep();
                    total.executeStep();
                    while (pages.executeStep())
                        readable += (readable.empty() ? "" : " / ") + pages.getColumn(0).getString();
                    updated = stamped ? stamp.getColumn(0).getString() : "";
                    point_time = pointed ? point.getColumn(0).getString() : "";
                    point_value = pointed ? point.getColumn(1).getDouble() : -1.0;
                    sum = total.getColumn(0).getDouble();
                    reset();
                    db.exec("COMMIT");
                },
                reset);
            if (readable != "ok") {
                say("bad quick_check: " + readable);
                return 1;
            }
            if (!pointed || updated != point_time || point_value != sum) {
                say("bad last_updated " + updated + ", newest point " + point_time + " worth " +
                    std::to_string(point_value) + ", positions worth " + std::to_string(sum));
                return 1;
            }
            say("ok " + updated);
        }
    } catch (const SQLite::Exception& failure) {
        say("bad " + with_code(failure));
        return 1;
    }
}

int watch_fills(const std::string& path, double initial_cash) {
    try {
        SQLite::Database db(path, SQLite::OPEN_READWRITE, kBusyTimeoutMs);
        // Preparing reads the schema: the connection's first read, whose
        // lock of the file another connection's close can refuse.
        waiting_out_locks(
            db, "first read", kPatience, [&] { db.exec("SELECT COUNT(*) FROM sqlite_master"); }, [] {});
        SQLite::Statement cash(db, "SELECT value FROM meta WHERE key = 'cash'");
        SQLite::Statement trades(db,
                                 "SELECT COUNT(*), TOTAL(CASE side WHEN 'SELL' THEN quantity * price - fees "
                                 "ELSE -(quantity * price + fees) END) FROM trades");
        SQLite::Statement apart(db,
                                "SELECT COUNT(*) FROM (SELECT symbol, TOTAL(CASE side WHEN 'SELL' THEN -quantity "
                                "ELSE quantity END) AS traded FROM trades GROUP BY symbol) AS t "
                                "LEFT JOIN positions AS p USING (symbol) WHERE traded != COALESCE(p.quantity, 0)");
        const auto reset = [&] {
            cash.tryReset();
            trades.tryReset();
            apart.tryReset();
        };
        for (long reads = 1;; ++reads) {
            bool stored = false;
            double cash_now = -1.0, moved = 0.0;
            std::int64_t count = 0, wrong_positions = 0;
            waiting_out_locks(
                db, "read", kPatience,
                [&] {
                    db.exec("BEGIN");
                    stored = cash.executeStep();
                    trades.executeStep();
                    apart.executeStep();
                    cash_now = stored ? cash.getColumn(0).getDouble() : -1.0;
                    count = trades.getColumn(0).getInt64();
                    moved = trades.getColumn(1).getDouble();
                    wrong_positions = apart.getColumn(0).getInt64();
                    reset();
                    db.exec("COMMIT");
                },
                reset);
            if (cash_now != initial_cash + moved || wrong_positions != 0) {
                say("bad after " + std::to_string(count) + " trades: cash " + std::to_string(cash_now) +
                    ", trades give " + std::to_string(initial_cash + moved) + ", " + std::to_string(wrong_positions) +
                    " positions differ from their trades");
                return 1;
            }
            if (reads % 8 == 0) {
                waiting_out_locks(
                    db, "checkpoint", kPatience, [&] { db.exec("PRAGMA wal_checkpoint(PASSIVE)"); }, [] {});
            }
            say("ok " + std::to_string(count));
        }
    } catch (const SQLite::Exception& failure) {
        say("bad " + with_code(failure));
        return 1;
    }
}

namespace service = norvik::trader_core::portfolio::service;

// The portfolio store in `path` (initial cash 1e6); null once it said
// "refused <message>" (in use) or "failed <message>".
std::shared_ptr<service::PortfolioService> open_store_or_say(const std::string& path) {
    try {
        return service::PortfolioService::open({.initial_cash = 1e6, .db_url = "sqlite:///" + path});
    } catch (const service::StoreInUseError& refusal) {
        say(std::string("refused ") + refusal.what());
    } catch (const std::exception& failure) {
        say(std::string("failed ") + failure.what());
    }
    return nullptr;
}

int fill_store(const std::string& path) {
    const std::shared_ptr<service::PortfolioService> store = open_store_or_say(path);
    if (!store) return 1;
    say("open");
    const auto t = norvik::core::DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5));
    char symbol[32] = {};
    int n = 0;
    std::unique_ptr<SQLite::Database> second;
    const auto second_connection = [&]() -> SQLite::Database& {
        if (!second) {
            namespace detail = norvik::trader_core::portfolio::service::detail;
            second = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE, 5000, detail::wal_batching_vfs());
            second->exec("PRAGMA wal_autocheckpoint=0");
            second->exec("CREATE TABLE IF NOT EXISTS ballast (b BLOB)");
        }
        return *second;
    };
    for (;;) {
        char line[128] = {};
        std::size_t used = 0;
        char byte = 0;
        while (used + 1 < sizeof line && ::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') line[used++] = byte;
        if (used == 0) return 0;
        long limit = 0;
        if (std::sscanf(line, "limit %ld", &limit) == 1) {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit full {};
            if (::getrlimit(RLIMIT_FSIZE, &full) != 0) return 2;
            full.rlim_cur = static_cast<rlim_t>(limit);
            if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 2;
            say("limited");
            continue;
        }
        long long bytes = 0;
        if (std::sscanf(line, "ballast %lld", &bytes) == 1) {
            SQLite::Statement insert(second_connection(), "INSERT INTO ballast VALUES (zeroblob(?))");
            insert.bind(1, static_cast<std::int64_t>(bytes));
            insert.exec();
            say("ballasted");
            continue;
        }
        if (std::string_view(line) == "checkpoint") {
            for (;;) {
                SQLite::Statement checkpoint(second_connection(), "PRAGMA wal_checkpoint(PASSIVE)");
                checkpoint.executeStep();
                if (checkpoint.getColumn(0).getInt() == 0 &&
                    checkpoint.getColumn(1).getInt() == checkpoint.getColumn(2).getInt()) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            say("checkpointed");
            continue;
        }
        if (std::sscanf(line, "fill %31s %d", symbol, &n) != 2) return 2;
        for (int i = 0; i < n; ++i) {
            const bool buy = i % 3 != 2;
            store->record_trade({.ts = t,
                                 .symbol = symbol,
                                 .side = buy ? "BUY" : "SELL",
                                 .quantity = buy ? 2.0 : 1.0,
                                 .price = buy ? 10.0 : 10.5,
                                 .fees = 0.5});
        }
        say("filled " + std::to_string(store->trade_count()));
    }
}

int trade_store(const std::string& path, std::uint64_t seed) {
    const std::shared_ptr<service::PortfolioService> store = open_store_or_say(path);
    if (!store) return 1;
    say("open " + std::to_string(store->trade_count()));
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> drift(-0.03, 0.03);
    auto t = norvik::core::DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5)) +
             std::chrono::seconds(static_cast<std::int64_t>(store->trade_count()) * 2);
    for (std::int64_t i = 0;; ++i) {
        // A buy of each symbol, then a sell of the same quantity of each.
        const bool ogdc = i % 2 != 0;
        const bool buy = (i / 2) % 2 == 0;
        t += std::chrono::seconds(1);
        store->record_trade({.ts = t,
                             .symbol = ogdc ? "OGDC" : "PPL",
                             .side = buy ? "BUY" : "SELL",
                             .quantity = static_cast<double>(1 + (i / 4) % 3),
                             .price = (ogdc ? 231.45 : 118.7) * (1.0 + drift(random)),
                             .fees = 0.35});
        say("filled " + std::to_string(store->trade_count()));
        t += std::chrono::seconds(1);
        store->revalue_and_snapshot(t, service::PriceMap{{"OGDC", 231.45 * (1.0 + drift(random))},
                                                         {"PPL", 118.7 * (1.0 + drift(random))}});
    }
}

int read_store(const std::string& path, int hold, int pause) {
    SQLite::Database db(path, SQLite::OPEN_READONLY, 5000);
    SQLite::Statement count(db, "SELECT COUNT(*), TOTAL(price) FROM trades");
    for (bool first = true;; first = false) {
        try {
            db.exec("BEGIN");
            count.executeStep();
            count.reset();
            if (first) say("reading");
            std::this_thread::sleep_for(std::chrono::milliseconds(hold));
            db.exec("COMMIT");
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        } catch (const SQLite::Exception&) {
            // The writer's recovery of its log after a kill: read again.
            count.tryReset();
            (void)db.tryExec("ROLLBACK");
        }
    }
}

int keep_open(const std::string& path) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement count(db, "SELECT COUNT(*) FROM trades");
    count.executeStep();
    count.reset();
    say("kept");
    for (;;) {
        std::string line;
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') line += byte;
        if (line.empty()) return 0;
        if (line == "begin") {
            db.exec("BEGIN");
            count.executeStep();
            count.reset();
            say("begun");
        } else if (line == "commit") {
            db.exec("COMMIT");
            say("committed");
        } else if (line == "checkpoint") {
            SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(PASSIVE)");
            checkpoint.executeStep();
            say("ckpt " + std::to_string(checkpoint.getColumn(0).getInt()) + " " +
                std::to_string(checkpoint.getColumn(1).getInt()) + " " +
                std::to_string(checkpoint.getColumn(2).getInt()));
        } else {
            return 2;
        }
    }
}

// A script writing the store through plain SQLite (its own log
// generations, which no lock file records): a table of notes made, then one
// note written at each "write"; its close at the input's end folds the log
// into the file as the last connection's does.
int write_as_script(const std::string& path) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE, 5000);
    db.exec("CREATE TABLE IF NOT EXISTS notes (t TEXT)");
    SQLite::Statement insert(db, "INSERT INTO notes VALUES ('written')");
    say("open");
    for (;;) {
        std::string line;
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') line += byte;
        if (line.empty()) return 0;
        if (line != "write") return 2;
        insert.exec();
        insert.reset();
        say("written");
    }
}

int checkpoint_every(const std::string& path, const std::string& mode, int milliseconds) {
    if (mode != "PASSIVE" && mode != "FULL" && mode != "RESTART" && mode != "TRUNCATE") return 2;
    for (bool first = true;; first = false) {
        {
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
                // Busy or not, the next one comes.
                (void)sqlite3_exec(db, ("PRAGMA wal_checkpoint(" + mode + ")").c_str(), nullptr, nullptr, nullptr);
            }
            sqlite3_close(db);
        }
        if (first) say("checkpointing");
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

int hold_write_lock(const std::string& path, int milliseconds, const std::string& kind) {
    if (kind != "IMMEDIATE" && kind != "EXCLUSIVE") return 2;
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec("BEGIN " + kind);
    say("held");
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    db.exec("COMMIT");
    say("committed");
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 6 && args[0] == "write") {
            return write_generation(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]), args[5] == "rewrite");
        }
        if (args.size() == 2 && args[0] == "watch") return watch_store(args[1]);
        if (args.size() == 3 && args[0] == "watch-fills") return watch_fills(args[1], std::stod(args[2]));
        if (args.size() == 2 && args[0] == "fill") return fill_store(args[1]);
        if (args.size() == 3 && args[0] == "trade") return trade_store(args[1], std::stoull(args[2]));
        if (args.size() == 4 && args[0] == "read") return read_store(args[1], std::stoi(args[2]), std::stoi(args[3]));
        if (args.size() == 2 && args[0] == "keep") return keep_open(args[1]);
        if (args.size() == 2 && args[0] == "script") return write_as_script(args[1]);
        if (args.size() == 4 && args[0] == "checkpoints") return checkpoint_every(args[1], args[2], std::stoi(args[3]));
        if ((args.size() == 3 || args.size() == 4) && args[0] == "hold")
            return hold_write_lock(args[1], std::stoi(args[2]), args.size() == 4 ? args[3] : "IMMEDIATE");
    } catch (const std::exception& failure) {
        say(std::string("bad ") + failure.what());
        return 1;
    }
    std::fprintf(stderr, "usage: store_peer write <db> <store|default> <page_size> <n> <plain|rewrite> | watch <db> | "
                 "watch-fills <db> <initial cash> | fill <db> | trade <db> <seed> | read <db> <hold ms> <pause ms> | "
                 "keep <db> | checkpoints <db> <mode> <milliseconds> | "
                 "script <db> | "
                 "hold <db> <milliseconds> [IMMEDIATE|EXCLUSIVE]\n");
    return 2;
}
