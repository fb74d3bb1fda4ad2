#pragma once
// What the store's tests of files and processes share: a store opened by its
// file, fills recorded as the peer program records them, a file's figures
// checked against its rows, and the refusals of a log beside a file it does
// not fit or cannot be told to fit (OrphanedStoreLogError), each with its
// exact text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "store_peer_process.hpp"

namespace norvik::trader_core::portfolio::service {

namespace fs = std::filesystem;

constexpr double kInitialCash = 1e6;

inline std::string url_of(const fs::path& file) { return "sqlite:///" + file.string(); }

inline std::shared_ptr<PortfolioService> open_store(const fs::path& file) {
    return PortfolioService::open({.initial_cash = kInitialCash, .db_url = url_of(file)});
}

// What the file's rows say against its stored figures: the stored cash, the
// cash the trade rows give, the number of trades and the number of symbols
// whose position differs from its trades.
struct FileFigures {
    double cash = 0.0;
    double cash_from_rows = 0.0;
    std::int64_t trades = 0;
    std::int64_t positions_apart = 0;
};
inline FileFigures read_figures(const fs::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    FileFigures figures;
    figures.cash = db.execAndGet("SELECT value FROM meta WHERE key = 'cash'").getDouble();
    figures.cash_from_rows =
        kInitialCash + db.execAndGet("SELECT TOTAL(CASE side WHEN 'SELL' THEN quantity * price - fees "
                                     "ELSE -(quantity * price + fees) END) FROM trades")
                           .getDouble();
    figures.trades = db.execAndGet("SELECT COUNT(*) FROM trades").getInt64();
    figures.positions_apart =
        db.execAndGet("SELECT COUNT(*) FROM (SELECT symbol, TOTAL(CASE side WHEN 'SELL' THEN -quantity "
                      "ELSE quantity END) AS traded FROM trades GROUP BY symbol) AS t "
                      "LEFT JOIN positions AS p USING (symbol) WHERE traded != COALESCE(p.quantity, 0)")
            .getInt64();
    return figures;
}

// The file holds `trades` fills, and its stored cash and positions are
// those its trade rows give.
inline void expect_figures_agree(const fs::path& file, std::int64_t trades) {
    const FileFigures figures = read_figures(file);
    EXPECT_EQ(figures.trades, trades);
    EXPECT_DOUBLE_EQ(figures.cash, figures.cash_from_rows);
    EXPECT_EQ(figures.positions_apart, 0);
}

// The fills the peer records for "fill <symbol> <n>", here.
inline void record_fills(PortfolioService& store, const std::string& symbol, int n) {
    const core::DateTime t = core::DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5));
    for (int i = 0; i < n; ++i) {
        const bool buy = i % 3 != 2;
        store.record_trade({.ts = t,
                            .symbol = symbol,
                            .side = buy ? "BUY" : "SELL",
                            .quantity = buy ? 2.0 : 1.0,
                            .price = buy ? 10.0 : 10.5,
                            .fees = 0.5});
    }
}

inline void rename_store(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
}

// What the refusals of a log beside a file it does not fit say of the ways
// out, after their first sentence.
inline std::string ways_out(const fs::path& file) {
    return "Moving back to " + file.string() +
           " the very file that run held (renamed, or moved within its file system), or putting there a copy of it "
           "taken after the run's last checkpoint (a backup, a sync, a move to another file system), recovers every "
           "fill: the next open finds that the file fits the log and takes the log in, and refuses any other file "
           "like this, changing nothing; ";
}

// `state`: "missing" or "empty".
inline std::string orphaned_line(const fs::path& file, const std::string& state) {
    return "portfolio store " + file.string() + " is " + state + " but its log " + file.string() +
           "-wal is not empty: the log holds fills that are in no file by that name (the store file was moved, "
           "replaced or deleted while a run held it, and that run ended before its close). " +
           ways_out(file) + "moving the log away starts a new store here, and the log alone holds no store that can "
                            "be opened";
}

// What the refusals of a log beside a file the open cannot take it in with
// say last: moving the log away.
inline std::string log_away(const fs::path& file) {
    return "moving the log away opens the file now at " + file.string() +
           " as it is, without the log's fills, and the log alone holds no store that can be opened";
}

// The refusal of a log beside a file its record shows is another.
inline std::string another_file_line(const fs::path& file) {
    return "portfolio store " + file.string() + " is not the file its log " + file.string() +
           "-wal was written for, and the log is not empty: the lock file " + file.string() +
           ".lock records, by content, the file the log was written on, and this file is neither that file nor a copy "
           "of it taken after the run's last checkpoint (a backup older than the log put back after a crash, a file "
           "changed elsewhere, or a copy the store file was replaced with while a run held it); SQLite would apply "
           "the log to it, which makes a malformed store or a mix of two books. Nothing was changed. " +
           ways_out(file) + log_away(file);
}

// The refusal of a log the lock file's records hold nothing of.
inline std::string unrecorded_log_line(const fs::path& file) {
    return "portfolio store " + file.string() + " is beside a log " + file.string() +
           "-wal that is not empty and that its lock file " + file.string() +
           ".lock holds no record of: the lock file records, by content, the file each log of the store is written "
           "on, and holds none of this log (another program writing the store started it, its record was lost or "
           "damaged, or the lock file is older than the log), so the open cannot tell whether the log was written on "
           "this file; SQLite would apply it to any file, which makes a malformed store or a mix of two books where "
           "it is another. Nothing was changed. Where the file at " +
           file.string() +
           " is the very file the run that wrote the log held (not replaced or put back since), moving " +
           file.string() +
           ".lock aside recovers every fill: the next open checks the file with the log taken in (SQLite's "
           "integrity_check, before anything is folded into the file), takes the log in where that passes and "
           "refuses the file otherwise, changing nothing; " +
           log_away(file);
}

// The refusal of a log beside a store whose lock file holds no record, the
// file with the log taken in failing integrity_check with `finding`.
inline std::string fails_check_line(const fs::path& file, const std::string& finding) {
    return "portfolio store " + file.string() + " with its log " + file.string() +
           "-wal taken in fails SQLite's integrity_check (" + finding + "), and its lock file " + file.string() +
           ".lock holds no record of the file the log was written on (the lock file was missing, cut short, or its "
           "records were dropped when one could not be written), so the log is not taken in: the file at " +
           file.string() +
           " is not the one the log was written on (a backup older than the log put back after a crash), or it is "
           "damaged. Nothing was changed. Putting at " +
           file.string() +
           " the very file the run that wrote the log held, or a copy of it taken after the run's last checkpoint, "
           "recovers every fill: the next open checks the file with the log taken in likewise, and takes the log in "
           "where that passes; " +
           log_away(file);
}

// The message of the OrphanedStoreLogError `open` threw; none when it threw
// nothing (anything else fails the test by escaping).
inline std::optional<std::string> orphan_refusal_of(const std::function<void()>& open) {
    try {
        open();
    } catch (const OrphanedStoreLogError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Opening `file` as a store, claiming it, and opening it from another
// process are each refused with `line`.
inline void expect_orphaned(const fs::path& file, const std::string& line) {
    EXPECT_EQ(orphan_refusal_of([&] { open_store(file); }), line);
    EXPECT_EQ(orphan_refusal_of([&] { StoreWriterClaim::acquire(file); }), line);
    Peer peer({"fill", file.string()});
    EXPECT_EQ(peer.line(), "failed " + line);
    peer.close_input();  // a peer let in ends, having written nothing
    EXPECT_EQ(peer.wait_exit(), 1);
}

inline std::string integrity_of(const fs::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA integrity_check").getString();
}

// What opening `file` as a store gives: "refused" (OrphanedStoreLogError),
// "<n> trades" (opened, and its integrity checked ok once closed), or what
// went wrong.
inline std::string open_outcome(const fs::path& file) {
    try {
        auto store = open_store(file);
        const std::int64_t trades = store->trade_count();
        store.reset();
        const std::string integrity = integrity_of(file);
        if (integrity != "ok") return "opened, integrity_check: " + integrity;
        return std::to_string(trades) + " trades";
    } catch (const OrphanedStoreLogError&) {
        return "refused";
    } catch (const std::exception& failure) {
        return std::string("failed: ") + failure.what();
    }
}

}  // namespace norvik::trader_core::portfolio::service
