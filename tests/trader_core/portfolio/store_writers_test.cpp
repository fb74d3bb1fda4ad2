// One writer per store file: a second process, or a second store object of
// this process, is refused at open with the holder's pid, and writes nothing;
// the kernel frees a killed writer's store at once; readers read beside the
// writer. And a fill refused while another connection held the write lock
// does not make the next fill fail too.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "store_peer_process.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

namespace fs = std::filesystem;
using core::DateTime;

constexpr double kInitialCash = 1e6;

std::string url_of(const fs::path& file) { return "sqlite:///" + file.string(); }

std::string in_use_line(const fs::path& file, long pid) {
    return "portfolio store " + file.string() + " is in use by pid " + std::to_string(pid) +
           "; stop it or use another bot id";
}

// What `open` threw as StoreInUseError: its message, path and pid; none when
// it threw nothing (anything else fails the test by escaping).
struct Refusal {
    std::string message;
    std::string path;
    long pid = 0;
};
std::optional<Refusal> refusal_of(const std::function<void()>& open) {
    try {
        open();
    } catch (const StoreInUseError& e) {
        return Refusal{e.what(), e.path(), e.pid()};
    }
    return std::nullopt;
}

std::shared_ptr<PortfolioService> open_store(const fs::path& file) {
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
FileFigures read_figures(const fs::path& file) {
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

// The fills the peer records for "fill <symbol> <n>", here.
void record_fills(PortfolioService& store, const std::string& symbol, int n) {
    const DateTime t = DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5));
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

// A store and a program's early claim opened through `path` while the peer
// `pid` holds the file: both refused with the in-use line naming `path` and
// the peer.
void expect_in_use(const fs::path& path, long pid) {
    const std::optional<Refusal> refused = refusal_of([&] { open_store(path); });
    ASSERT_TRUE(refused) << "a second writer was let in through " << path;
    EXPECT_EQ(refused->message, in_use_line(path, pid));
    EXPECT_EQ(refused->path, path.string());
    EXPECT_EQ(refused->pid, pid);
    const std::optional<Refusal> claim_refused = refusal_of([&] { StoreWriterClaim::acquire(path); });
    ASSERT_TRUE(claim_refused) << "a second claim was let in through " << path;
    EXPECT_EQ(claim_refused->message, in_use_line(path, pid));
}

TEST(StoreWritersTest, ASecondProcessIsRefusedWhileTheFirstWritesAndTheFirstsFiguresAddUp) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    Peer first({"fill", file.string()});
    ASSERT_EQ(first.line(), "open");
    first.say("fill A 300");
    ASSERT_EQ(first.line(), "filled 300");

    // Refused at open, as a store and as a program's early claim, naming the
    // peer; and refused again while the peer goes on writing.
    ASSERT_NO_FATAL_FAILURE(expect_in_use(file, first.pid()));
    first.say("fill A 300");
    ASSERT_EQ(first.line(), "filled 600");
    EXPECT_TRUE(refusal_of([&] { open_store(file); }));

    // Every fill of the first is in its cash and its position.
    FileFigures figures = read_figures(file);
    EXPECT_EQ(figures.trades, 600);
    EXPECT_DOUBLE_EQ(figures.cash, figures.cash_from_rows);
    EXPECT_EQ(figures.positions_apart, 0);

    // Once the first has ended, the store is this process's to write.
    first.close_input();
    EXPECT_EQ(first.wait_exit(), 0);
    auto store = open_store(file);
    record_fills(*store, "B", 300);
    EXPECT_DOUBLE_EQ(store->get_summary().cash, read_figures(file).cash_from_rows);
    store.reset();
    figures = read_figures(file);
    EXPECT_EQ(figures.trades, 900);
    EXPECT_DOUBLE_EQ(figures.cash, figures.cash_from_rows);
    EXPECT_EQ(figures.positions_apart, 0);
}

// The holder in this process: a store object, or a claim taken before any
// store is open (as norvik-paper takes one); the peer is refused at open
// with this process's pid and writes nothing.
TEST(StoreWritersTest, AHolderInThisProcessRefusesAPeerProcessThatThenWritesNothing) {
    struct Case {
        const char* name;
        bool claim_only;
    };
    for (const Case& c : {Case{"store", false}, Case{"claim", true}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "ck.db";
        std::shared_ptr<PortfolioService> store = open_store(file);
        record_fills(*store, "A", 30);
        StoreWriterClaim claim;
        if (c.claim_only) {
            claim = StoreWriterClaim::acquire(file);
            store.reset();
        }
        const FileFigures before = read_figures(file);

        Peer second({"fill", file.string()});
        EXPECT_EQ(second.line(), "refused " + in_use_line(file, ::getpid()));
        second.close_input();
        EXPECT_EQ(second.wait_exit(), 1);

        const FileFigures after = read_figures(file);
        EXPECT_EQ(after.trades, before.trades);
        EXPECT_DOUBLE_EQ(after.cash, before.cash);
        if (store) {
            record_fills(*store, "A", 30);
            EXPECT_EQ(read_figures(file).trades, 60);
        }
    }
}

TEST(StoreWritersTest, AWriterKilledWithSigkillLeavesItsStoreFreeAtOnce) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    Peer writer({"fill", file.string()});
    ASSERT_EQ(writer.line(), "open");
    writer.say("fill A 30");
    ASSERT_EQ(writer.line(), "filled 30");
    writer.kill9();

    auto store = open_store(file);
    EXPECT_EQ(store->trade_count(), 30);
    EXPECT_DOUBLE_EQ(store->get_summary().cash, read_figures(file).cash_from_rows);
    record_fills(*store, "A", 3);
    EXPECT_EQ(store->trade_count(), 33);
}

// A reader in another process (Python's sqlite3, as users' notebooks read a
// store) takes no part in the writers' lock.
TEST(StoreWritersTest, AReaderProcessReadsTheStoreWhileItsWriterHoldsIt) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    auto store = open_store(file);
    record_fills(*store, "A", 30);
    const std::string script =
        "import sqlite3, sys\n"
        "for uri in (sys.argv[1], 'file:' + sys.argv[1] + '?mode=ro'):\n"
        "    db = sqlite3.connect(uri, uri=uri.startswith('file:'))\n"
        "    n = db.execute('SELECT COUNT(*) FROM trades').fetchone()[0]\n"
        "    cash = db.execute(\"SELECT value FROM meta WHERE key = 'cash'\").fetchone()[0]\n"
        "    print(n, repr(cash))\n";
    const fs::path program = tmp.write("read.py", script);
    const std::string command = "python3 " + program.string() + " " + file.string() + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    char cash[64];
    std::snprintf(cash, sizeof cash, "%.1f", store->get_summary().cash);
    const std::string line = "30 " + std::string(cash) + "\n";
    EXPECT_EQ(output, line + line);
}

TEST(StoreWritersTest, ASecondStoreObjectOnOneFileInThisProcessIsRefusedUntilTheFirstCloses) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    auto first = open_store(file);
    record_fills(*first, "A", 30);
    // The same file under another name is the same store.
    for (const fs::path& name : {file, tmp.path() / "." / "ck.db"}) {
        const std::optional<Refusal> refused = refusal_of([&] { open_store(name); });
        ASSERT_TRUE(refused) << name;
        EXPECT_EQ(refused->message, in_use_line(name, ::getpid()));
    }
    // A claim beside the open store is this process's own: it is no store
    // object, and dropping it leaves the store's lock in place.
    { const StoreWriterClaim claim = StoreWriterClaim::acquire(file); }
    Peer peer({"fill", file.string()});
    EXPECT_EQ(peer.line(), "refused " + in_use_line(file, ::getpid()));

    record_fills(*first, "A", 30);
    const double cash = first->get_summary().cash;
    first.reset();
    auto second = open_store(file);
    EXPECT_EQ(second->trade_count(), 60);
    EXPECT_DOUBLE_EQ(second->get_summary().cash, cash);
    EXPECT_DOUBLE_EQ(cash, read_figures(file).cash_from_rows);

    // Stores in memory share nothing and take no lock.
    auto memory_a = PortfolioService::open({.initial_cash = 5.0, .db_url = ":memory:"});
    auto memory_b = PortfolioService::open({.initial_cash = 7.0, .db_url = ":memory:"});
    EXPECT_EQ(memory_a->get_summary().cash, 5.0);
    EXPECT_EQ(memory_b->get_summary().cash, 7.0);
}

// Names of one store file through symlinks: a link to the file, the file
// under a linked folder, and a link made before the file exists (SQLite
// follows it and creates its target). The writer opens the file by its own
// name; the other name is refused, as a store and as an early claim, and
// the refusal names the path as it was given.
struct LinkedName {
    const char* name;
    fs::path writer;  // relative to the test's folder
    fs::path other;
    // Makes the links in `dir`, before the writer opens.
    std::function<void(const fs::path& dir)> link;
};

const std::vector<LinkedName>& linked_names() {
    static const std::vector<LinkedName> names = {
        {"a link to the file", "ck.db", "link.db",
         [](const fs::path& dir) {
             { auto store = open_store(dir / "ck.db"); }
             fs::create_symlink("ck.db", dir / "link.db");
         }},
        {"the file under a linked folder", "real/ck.db", "folder/ck.db",
         [](const fs::path& dir) {
             fs::create_directory(dir / "real");
             fs::create_directory_symlink(dir / "real", dir / "folder");
         }},
        {"a link made before its target exists", "link.db", "ck.db",
         [](const fs::path& dir) { fs::create_symlink("ck.db", dir / "link.db"); }},
        {"links in two components", "a/ck.db", "b/link.db",
         [](const fs::path& dir) {
             fs::create_directory(dir / "a");
             fs::create_directory_symlink("a", dir / "b");
             fs::create_symlink("../a/ck.db", dir / "a" / "link.db");
         }},
    };
    return names;
}

TEST(StoreWritersTest, AnotherProcessThroughASymlinkIsRefusedAndWritesNothing) {
    const auto check = [](const LinkedName& c) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        c.link(tmp.path());
        const fs::path writer = tmp / c.writer, other = tmp / c.other;
        Peer first({"fill", writer.string()});
        ASSERT_EQ(first.line(), "open");
        first.say("fill A 30");
        ASSERT_EQ(first.line(), "filled 30");

        ASSERT_NO_FATAL_FAILURE(expect_in_use(other, first.pid()));

        first.say("fill A 30");
        ASSERT_EQ(first.line(), "filled 60");
        first.close_input();
        EXPECT_EQ(first.wait_exit(), 0);
        const FileFigures figures = read_figures(writer);
        EXPECT_EQ(figures.trades, 60);
        EXPECT_DOUBLE_EQ(figures.cash, figures.cash_from_rows);
        EXPECT_EQ(figures.positions_apart, 0);
    };
    for (const LinkedName& c : linked_names()) check(c);
}

TEST(StoreWritersTest, ASecondStoreObjectThroughASymlinkInThisProcessIsRefused) {
    const auto check = [](const LinkedName& c) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        c.link(tmp.path());
        const fs::path writer = tmp / c.writer, other = tmp / c.other;
        auto first = open_store(writer);
        record_fills(*first, "A", 3);
        const std::optional<Refusal> refused = refusal_of([&] { open_store(other); });
        ASSERT_TRUE(refused) << "a second store object was let in through " << other;
        EXPECT_EQ(refused->message, in_use_line(other, ::getpid()));
        // A claim through the other name is this process's own, and shares
        // the lock: a peer through either name is refused while it is held.
        StoreWriterClaim claim = StoreWriterClaim::acquire(other);
        first.reset();
        for (const fs::path& name : {writer, other}) {
            Peer peer({"fill", name.string()});
            EXPECT_EQ(peer.line(), "refused " + in_use_line(name, ::getpid()));
        }
        claim = StoreWriterClaim();
        auto second = open_store(other);
        EXPECT_EQ(second->trade_count(), 3);
    };
    for (const LinkedName& c : linked_names()) check(c);
}

// A hard link gives the file a second name that SQLite treats as a second
// database: a store file with more than one link is refused at open, as a
// store and as an early claim, by every name, in this process and another.
TEST(StoreWritersTest, AStoreFileWithAHardLinkIsRefusedByEveryName) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db", hard = tmp / "hard.db";
    auto writer = open_store(file);
    record_fills(*writer, "A", 3);
    ASSERT_EQ(::link(file.c_str(), hard.c_str()), 0);
    const auto linked_line = [](const fs::path& name) {
        return "portfolio store " + name.string() +
               " has 2 hard links, and SQLite treats each name as a separate database; remove the other links "
               "and open the store by one name";
    };
    for (const fs::path& name : {hard, file}) {
        SCOPED_TRACE(name);
        try {
            open_store(name);
            ADD_FAILURE() << "a store was opened through a file with a hard link";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), linked_line(name));
        }
        try {
            StoreWriterClaim::acquire(name);
            ADD_FAILURE() << "a claim was taken on a file with a hard link";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), linked_line(name));
        }
        Peer peer({"fill", name.string()});
        EXPECT_EQ(peer.line(), "failed " + linked_line(name));
        peer.close_input();
        EXPECT_EQ(peer.wait_exit(), 1);
    }
    // The writer that opened the file while it had one name goes on; once
    // the other name is gone the file opens again.
    record_fills(*writer, "A", 3);
    writer.reset();
    ASSERT_EQ(::unlink(hard.c_str()), 0);
    EXPECT_EQ(open_store(file)->trade_count(), 6);
}

// Another connection holds the write lock for longer than the store waits
// (5 s): the fill during it is refused; once the holder committed, the very
// next fill is recorded.
TEST(StoreWritersTest, AFillAfterABusyWriteLockIsGoneIsRecordedAtOnce) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    auto store = open_store(file);
    record_fills(*store, "A", 3);

    Peer holder({"hold", file.string(), "5600"});
    ASSERT_EQ(holder.line(), "held");
    try {
        record_fills(*store, "A", 1);
        ADD_FAILURE() << "a fill was recorded while another connection held the write lock";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.code(), 5) << e.what();  // SQLITE_BUSY
    }
    ASSERT_EQ(holder.line(), "committed");

    record_fills(*store, "A", 1);
    EXPECT_EQ(store->trade_count(), 4);
    store->apply_cash_adjustment(1.0);
    store.reset();
    const FileFigures figures = read_figures(file);
    EXPECT_EQ(figures.trades, 4);
    EXPECT_DOUBLE_EQ(figures.cash, figures.cash_from_rows + 1.0);
}

// Write occasions while another process holds the write lock: within an
// occasion only the first write waits (here for its cap of 1 s), the rest try
// once; a new occasion waits again; an occasion within another is bound by
// the outer one's refusals and caps; a cap of 0 never waits. Each step is
// one write (a cash adjustment) and how long its refusal took.
TEST(StoreWritersTest, AWriteOccasionWaitsForAnotherWritersLockAtMostOnce) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    const std::shared_ptr<PortfolioService> store = open_store(file);
    Peer holder({"hold", file.string(), "5000"});
    ASSERT_EQ(holder.line(), "held");

    using std::chrono::milliseconds;
    using Wait = std::chrono::duration<double>;
    // The time a write took to be refused busy (a write that went through fails).
    auto refusal_time = [&store] {
        const auto began = std::chrono::steady_clock::now();
        try {
            store->apply_cash_adjustment(1.0);
            ADD_FAILURE() << "a write went through while another connection held the write lock";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.code(), 5) << e.what();  // SQLITE_BUSY
        }
        return Wait(std::chrono::steady_clock::now() - began).count();
    };
    constexpr double kWaited = 0.9, kAtOnce = 0.3;
    {
        const WriteOccasion occasion(store, std::chrono::seconds(1));
        EXPECT_GE(refusal_time(), kWaited) << "the first write of an occasion";
        EXPECT_LT(refusal_time(), kAtOnce) << "the second write of the occasion";
        EXPECT_LT(refusal_time(), kAtOnce) << "the third write of the occasion";
    }
    {
        std::optional<WriteOccasion> outer(std::in_place, store, std::chrono::seconds(1));
        EXPECT_GE(refusal_time(), kWaited) << "the first write of a new occasion";
        {
            const WriteOccasion inner(store, std::chrono::seconds(1));
            EXPECT_LT(refusal_time(), kAtOnce) << "a write of an occasion within one that saw a refusal";
        }
        outer.reset();
        const WriteOccasion capped(store, std::chrono::seconds(1));
        {
            const WriteOccasion never(store, milliseconds(0));
            EXPECT_LT(refusal_time(), kAtOnce) << "a write of an occasion capped at 0";
        }
        EXPECT_LT(refusal_time(), kAtOnce) << "a write of an occasion whose inner occasion saw a refusal";
    }
    {
        const WriteOccasion occasion(store, milliseconds(300));
        EXPECT_GE(refusal_time(), 0.25) << "a write waits until its occasion's cap";
        EXPECT_LT(refusal_time(), kAtOnce);
        // Once the holder committed, a write of the occasion (which tries
        // once) goes through.
        ASSERT_EQ(holder.line(), "committed");
        store->apply_cash_adjustment(1.0);
    }
    EXPECT_DOUBLE_EQ(store->get_summary().cash, kInitialCash + 1.0);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
