// One writer per store file: a second process, or a second store object of
// this process, is refused at open with the holder's pid, and writes nothing,
// by any name of the file (symlinks, a rename or a move while it is held);
// the kernel frees a killed writer's store at once; readers read beside the
// writer. A store file moved, replaced or deleted while held: the store's
// close leaves its whole book in one file that it names, and no log at the
// old name; the old name is refused while a log a killed run left is there.
// A child forked without exec holds none of its parent's claims.
// And a fill refused while another connection held the write lock does not
// make the next fill fail too.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/utils/logger.hpp"
#include "store_files.hpp"
#include "store_peer_process.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

namespace fs = std::filesystem;
using core::DateTime;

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

// A peer process opens `file` (it is free), records 3 fills and ends;
// `trades` are in the file then.
void expect_a_peer_writes(const fs::path& file, std::int64_t trades) {
    Peer peer({"fill", file.string()});
    ASSERT_EQ(peer.line(), "open");
    peer.say("fill B 3");
    EXPECT_EQ(peer.line(), "filled " + std::to_string(trades));
    peer.close_input();
    EXPECT_EQ(peer.wait_exit(), 0);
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

// Closes `store` as on a full disk: no write of the process may grow a
// file past 8 KB meanwhile (RLIMIT_FSIZE, SIGXFSZ ignored).
void close_on_a_full_disk(std::shared_ptr<PortfolioService>& store) {
    struct rlimit unlimited {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    struct rlimit full = unlimited;
    full.rlim_cur = 8192;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    store.reset();
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    std::signal(SIGXFSZ, previous);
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
    expect_figures_agree(file, 600);

    // Once the first has ended, the store is this process's to write.
    first.close_input();
    EXPECT_EQ(first.wait_exit(), 0);
    auto store = open_store(file);
    record_fills(*store, "B", 300);
    EXPECT_DOUBLE_EQ(store->get_summary().cash, read_figures(file).cash_from_rows);
    store.reset();
    expect_figures_agree(file, 900);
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
        expect_figures_agree(writer, 60);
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

// A held store file renamed, or moved to another folder, keeps its inode
// and its lock: a second writer by the new name is refused (a second
// process, a second store object and an early claim), and so is one by the
// old name, where a new database would share the held one's log. Once the
// holder ends its claim is free by the new name; its close folded its log
// into the file where it is, so the file moved back opens with every fill.
struct Renaming {
    const char* name;
    fs::path to;  // relative to the test's folder
};
const std::vector<Renaming>& renamings() {
    static const std::vector<Renaming> cases = {{"renamed", "q.db"}, {"moved to another folder", "other/q.db"}};
    return cases;
}

TEST(StoreWritersTest, AStoreRenamedWhileAnotherProcessWritesIsRefusedByItsNewAndOldName) {
    for (const Renaming& c : renamings()) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db", renamed = tmp / c.to;
        Peer writer({"fill", file.string()});
        ASSERT_EQ(writer.line(), "open");
        writer.say("fill A 300");
        ASSERT_EQ(writer.line(), "filled 300");
        rename_store(file, renamed);

        for (const fs::path& name : {renamed, file}) {
            ASSERT_NO_FATAL_FAILURE(expect_in_use(name, writer.pid()));
            Peer second({"fill", name.string()});
            EXPECT_EQ(second.line(), "refused " + in_use_line(name, writer.pid()));
            EXPECT_EQ(second.wait_exit(), 1);
        }
        EXPECT_FALSE(fs::exists(file)) << "a new database was made beside the held one's log";

        writer.say("fill A 30");
        ASSERT_EQ(writer.line(), "filled 330");
        writer.close_input();
        ASSERT_EQ(writer.wait_exit(), 0);
        EXPECT_TRUE(StoreWriterClaim::acquire(renamed).held());
        rename_store(renamed, file);
        auto store = open_store(file);
        EXPECT_EQ(store->trade_count(), 330);
        record_fills(*store, "B", 3);
        store.reset();
        expect_figures_agree(file, 333);
    }
}

TEST(StoreWritersTest, AStoreRenamedWhileThisProcessWritesIsRefusedToASecondObjectAndAPeer) {
    for (const Renaming& c : renamings()) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db", renamed = tmp / c.to;
        auto store = open_store(file);
        record_fills(*store, "A", 30);
        rename_store(file, renamed);

        for (const fs::path& name : {renamed, file}) {
            const std::optional<Refusal> refused = refusal_of([&] { open_store(name); });
            ASSERT_TRUE(refused) << "a second store object was let in through " << name;
            EXPECT_EQ(refused->message, in_use_line(name, ::getpid()));
            Peer peer({"fill", name.string()});
            EXPECT_EQ(peer.line(), "refused " + in_use_line(name, ::getpid()));
            EXPECT_EQ(peer.wait_exit(), 1);
        }
        EXPECT_FALSE(fs::exists(file)) << "a new database was made beside the held one's log";

        record_fills(*store, "A", 30);
        store.reset();
        EXPECT_TRUE(StoreWriterClaim::acquire(renamed).held());
        rename_store(renamed, file);
        ASSERT_NO_FATAL_FAILURE(expect_a_peer_writes(file, 63));
        expect_figures_agree(file, 63);
    }
}

// A store file moved, replaced or deleted while held: its close leaves the
// whole book in one file that its line names (the file itself, checkpointed
// where it now is, or a copy saved beside the old name when the file has no
// name left), and removes its own log and shared memory at the old name, so
// that no log is left to be applied to another file. A run that ended
// before its close leaves the log: every open by the old name (a store, an
// early claim, another process) is then refused while the file is missing
// or empty, and creates and deletes nothing, so that the file moved back
// brings every fill back.
constexpr const char* kStoreLogger = "norvik.trader_core.portfolio.service";

std::string moved_line(const fs::path& file, const fs::path& where) {
    return "portfolio store " + file.string() + " was moved or deleted while this run held it: the file is now " +
           where.string() +
           " and holds its whole book, every fill (its log was folded into it at this close); open it by that "
           "name, or move it back to " +
           file.string();
}

std::string saved_line(const fs::path& file, const fs::path& saved) {
    return "portfolio store " + file.string() +
           " was moved or deleted while this run held it: the file it held has no name left (it was replaced, "
           "deleted or moved to another file system), so this run saved its whole book, every fill, in " +
           saved.string() + "; the file now at " + file.string() + ", if any, is not this run's book";
}

// `file` copied alone into a folder of its own (no log, no shared memory)
// passes SQLite's integrity check and holds `trades` fills, its stored
// figures those its rows give.
void expect_whole_alone(const fs::path& file, std::int64_t trades) {
    testing::TempDir fresh;
    const fs::path copy = fresh / "book.db";
    fs::copy_file(file, copy);
    EXPECT_EQ(integrity_of(copy), "ok");
    expect_figures_agree(copy, trades);
}

// The books a close saved in `folder` for the store "p.db".
std::vector<fs::path> saved_books(const fs::path& folder) {
    std::vector<fs::path> saved;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("p.saved-") && name.ends_with(".db")) saved.push_back(entry.path());
    }
    return saved;
}

// What is done to a held store file "p.db" in the folder `dir`, as users and
// their tools do it; `where` is where the file then is, when it keeps a name.
struct Act {
    const char* name;
    void (*act)(const fs::path& dir);
    std::optional<std::string> where;  // relative to `dir`
};
const std::vector<Act>& acts() {
    static const std::vector<Act> cases = {
        {"renamed", [](const fs::path& dir) { fs::rename(dir / "p.db", dir / "q.db"); }, "q.db"},
        {"moved to another folder",
         [](const fs::path& dir) {
             fs::create_directories(dir / "other");
             fs::rename(dir / "p.db", dir / "other/q.db");
         },
         "other/q.db"},
        // As sync, backup and restore tools do: a copy renamed over the file.
        {"replaced by a copy",
         [](const fs::path& dir) {
             fs::copy_file(dir / "p.db", dir / "p.db.part");
             fs::rename(dir / "p.db.part", dir / "p.db");
         },
         std::nullopt},
        {"deleted", [](const fs::path& dir) { fs::remove(dir / "p.db"); }, std::nullopt},
        // As mv does across file systems: a copy, then the old name deleted.
        {"moved to another file system",
         [](const fs::path& dir) {
             fs::create_directories(dir / "other");
             fs::copy_file(dir / "p.db", dir / "other/p.db");
             fs::remove(dir / "p.db");
         },
         std::nullopt},
    };
    return cases;
}

// A store of 30 fills acted on as a run holds it, with 300 fills after the
// act (no automatic checkpoint between) and 2,100 (automatic checkpoints
// into the file the store holds, each restarting its log): the close's line names
// one file that, alone, passes the integrity check and holds every fill;
// no log or shared memory is left at the old name; the old name opens as a
// sound store (the copy put there, or a new one), never a malformed one;
// and the named file moved to the old name is the store again.
TEST(StoreWritersTest, AStoreWhoseFileMovedWhileHeldLeavesItsWholeBookInTheOneFileItsCloseNames) {
    for (const Act& act : acts()) {
        for (const int after : {300, 2100}) {
            SCOPED_TRACE(std::string(act.name) + ", " + std::to_string(after) + " fills after");
            testing::TempDir tmp;
            const fs::path file = tmp / "p.db";
            record_fills(*open_store(file), "A", 30);  // an earlier run's book, whole in the file
            std::vector<std::string> said;
            {
                utils::logger::LogCapture capture;
                auto store = open_store(file);
                act.act(tmp.path());
                record_fills(*store, "A", after);
                store.reset();
                said = capture.texts_of(kStoreLogger);
            }
            fs::path named;
            if (act.where) {
                named = fs::canonical(tmp / *act.where);
                EXPECT_EQ(said, std::vector<std::string>{moved_line(file, named)});
                EXPECT_TRUE(saved_books(tmp.path()).empty());
            } else {
                const std::vector<fs::path> saved = saved_books(tmp.path());
                EXPECT_EQ(saved.size(), 1u) << (said.empty() ? "" : said.front());
                if (saved.size() == 1) named = saved.front();
                EXPECT_EQ(said, std::vector<std::string>{saved_line(file, named)});
            }
            if (!named.empty()) expect_whole_alone(named, 30 + after);
            EXPECT_FALSE(fs::exists(tmp / "p.db-wal")) << "a log was left at the old name";
            EXPECT_FALSE(fs::exists(tmp / "p.db-shm"));
            const bool replaced = std::string(act.name) == "replaced by a copy";
            EXPECT_EQ(open_outcome(file), replaced ? "30 trades" : "0 trades");
            // Moved to the old name, the named file is the store again.
            if (named.empty()) continue;
            fs::rename(named, file);
            EXPECT_EQ(open_outcome(file), std::to_string(30 + after) + " trades");
        }
    }
}

// Where a process is ended during a moved store's close (a kill -9 there):
// it leaves the situation before the close, or the whole book in the file
// the line would have named, never fewer fills nor a malformed store at
// the old name.
std::atomic<int> ended_at_step{-1};
void end_at_step(detail::CloseStep step) {
    if (static_cast<int>(step) == ended_at_step.load()) ::_exit(0);
}

TEST(StoreWritersTest, AProcessEndedAtAnyStepOfAMovedStoresCloseLeavesEveryFillAndNoMalformedStore) {
    using detail::CloseStep;
    struct Case {
        std::size_t act;  // index in acts()
        CloseStep step;
    };
    const std::vector<Case> cases = {
        {0, CloseStep::kCheckpointed},   {0, CloseStep::kLogRemoved},     {0, CloseStep::kShmRemoved},
        {0, CloseStep::kRemovalsSynced}, {2, CloseStep::kBookCopied},     {2, CloseStep::kCopySynced},
        {2, CloseStep::kCopyNamed},      {2, CloseStep::kCopyNameSynced}, {2, CloseStep::kLogEmptied},
        {2, CloseStep::kLogRemoved},     {2, CloseStep::kShmRemoved},     {2, CloseStep::kRemovalsSynced},
    };
    for (const Case& c : cases) {
        const Act& act = acts()[c.act];
        SCOPED_TRACE(std::string(act.name) + ", ended at step " + std::to_string(static_cast<int>(c.step)));
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db";
        record_fills(*open_store(file), "A", 30);
        ForkedChild child([&](const ForkedChild::Side& side) {
            ended_at_step = static_cast<int>(c.step);
            detail::set_close_step_hook(end_at_step);
            auto store = open_store(file);
            act.act(tmp.path());
            record_fills(*store, "A", 300);
            side.say("closing");
            store.reset();
            side.say("closed");
        });
        ASSERT_EQ(child.line(), "closing");
        EXPECT_EQ(child.line(), "") << "the close passed the step";
        EXPECT_EQ(child.wait_exit(), 0);

        const std::string at_old_name = open_outcome(file);
        if (act.where) {
            expect_whole_alone(tmp / *act.where, 330);
            EXPECT_EQ(at_old_name, "0 trades");
            continue;
        }
        const std::vector<fs::path> saved = saved_books(tmp.path());
        ASSERT_LE(saved.size(), 1u);
        // Until the log is emptied, the copy at the name (30 fills, taken as
        // the run's log began: the very file that log was written on) fits
        // the log, and the open takes it in: every fill.
        const bool log_full = c.step < CloseStep::kLogEmptied;
        EXPECT_EQ(at_old_name, log_full ? "330 trades" : "30 trades");
        if (saved.empty()) {
            // Before the save was named: the copy and the log, as they were,
            // fit (no checkpoint came after the copy), as copies of both
            // side by side elsewhere show.
            testing::TempDir elsewhere;
            fs::copy_file(file, elsewhere / "p.db");
            fs::copy_file(tmp / "p.db-wal", elsewhere / "p.db-wal");
            EXPECT_EQ(open_outcome(elsewhere / "p.db"), "330 trades");
        } else {
            expect_whole_alone(saved.front(), 330);
        }
    }
}

// Another program reading `file` inside a transaction, its snapshot taken
// once it printed the number of trades, until its input ends.
PipedProcess reader_in_transaction(const fs::path& file) {
    return PipedProcess({"/usr/bin/python3", "-c",
                         "import sqlite3, sys\n"
                         "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                         "db.execute('BEGIN')\n"
                         "print(db.execute('SELECT COUNT(*) FROM trades').fetchone()[0], flush=True)\n"
                         "sys.stdin.read()\n",
                         file.string()});
}

// A store renamed while another connection reads the log at the old name:
// the close cannot fold the whole log into the file (the reader's snapshot
// holds frames back), so it saves the whole book beside the old name and
// says so; the file alone is the book as the reader saw it.
TEST(StoreWritersTest, AStoreRenamedWhileAReaderHoldsItsLogSavesItsWholeBookBesideTheOldName) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db", renamed = tmp / "q.db";
    std::vector<std::string> said;
    {
        utils::logger::LogCapture capture;
        auto store = open_store(file);
        record_fills(*store, "A", 30);
        PipedProcess reader = reader_in_transaction(file);
        ASSERT_EQ(reader.line(), "30");
        fs::rename(file, renamed);
        record_fills(*store, "A", 300);
        store.reset();
        said = capture.texts_of(kStoreLogger);
    }
    const std::vector<fs::path> saved = saved_books(tmp.path());
    ASSERT_EQ(saved.size(), 1u) << (said.empty() ? "" : said.front());
    EXPECT_EQ(said, std::vector<std::string>{"portfolio store " + file.string() +
                                             " was moved or deleted while this run held it: the file it held, now " +
                                             fs::canonical(renamed).string() +
                                             ", could not take in its whole log (another connection was reading "
                                             "it), so this run saved its whole book, every fill, in " +
                                             saved.front().string() + "; the file now at " + file.string() +
                                             ", if any, is not this run's book; the file now at " +
                                             fs::canonical(renamed).string() +
                                             " lacks part of its log and is not a store by itself (it may read as "
                                             "malformed)"});
    expect_whole_alone(saved.front(), 330);
    EXPECT_EQ(integrity_of(renamed), "ok");
}

// A store whose whole folder goes while held (removed, or moved to another
// file system by a copy and a delete): there is nowhere beside the old name
// to save the book, and the close says so, making nothing.
TEST(StoreWritersTest, AStoreWhoseFolderIsRemovedWhileHeldSaysItsBookCouldNotBeSaved) {
    testing::TempDir tmp;
    const fs::path folder = tmp / "bot", file = folder / "p.db";
    fs::create_directories(folder);
    std::vector<std::string> said;
    {
        utils::logger::LogCapture capture;
        auto store = open_store(file);
        record_fills(*store, "A", 30);
        fs::remove_all(folder);
        record_fills(*store, "A", 3);
        store.reset();
        said = capture.texts_of(kStoreLogger);
    }
    EXPECT_EQ(said, std::vector<std::string>{
                        "portfolio store " + file.string() +
                        " was moved or deleted while this run held it: the file it held has no name left (it was "
                        "replaced, deleted or moved to another file system), and its book could not be saved beside " +
                        file.string() + " (cannot create a file in " + folder.string() +
                        ": No such file or directory), and no log of it is left there: its fills since the last "
                        "checkpoint went with the file it held"});
    EXPECT_FALSE(fs::exists(folder));
}

// A store renamed while held whose close cannot write (the disk full: a
// file-size limit stops every write past 8 KB): the checkpoint fails part
// way, and the book cannot be saved. The line names the renamed file, says
// what failed and says to move that file back beside the log, never to move
// the log away; doing what it says gives every fill.
TEST(StoreWritersTest, ARenamedStoreWhoseCloseCannotWriteSaysToMoveItsFileBackAndThatGivesEveryFill) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db", renamed = tmp / "q.db";
    record_fills(*open_store(file), "A", 30);
    std::vector<std::string> said;
    {
        utils::logger::LogCapture capture;
        auto store = open_store(file);
        rename_store(file, renamed);
        record_fills(*store, "A", 2100);
        close_on_a_full_disk(store);
        said = capture.texts_of(kStoreLogger);
    }
    ASSERT_EQ(said.size(), 1u);
    const std::string& line = said.front();
    const std::string now_at = fs::canonical(renamed).string();
    EXPECT_TRUE(line.starts_with("portfolio store " + file.string() +
                                 " was moved or deleted while this run held it: the file it held, now " + now_at +
                                 ", could not take in its whole log (the checkpoint failed: "))
        << line;
    EXPECT_NE(line.find("), and its book could not be saved beside " + file.string() + " ("), std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(": its fills since the last checkpoint are only in its log " + file.string() +
                               "-wal, which fits only the file now at " + now_at + ": move that file back to " +
                               file.string() +
                               ", beside the log, and the next open there takes the log in; the file alone lacks "
                               "those fills, so do not move the log away"))
        << line;
    EXPECT_EQ(line.find("another connection"), std::string::npos) << line;
    EXPECT_TRUE(saved_books(tmp.path()).empty());
    ASSERT_TRUE(fs::exists(tmp / "p.db-wal")) << "the log, all that holds the last fills, was removed";

    rename_store(renamed, file);
    EXPECT_EQ(open_outcome(file), "2130 trades");
    expect_figures_agree(file, 2130);
}

// The same, with the log at the old name gone before the close (another
// program removed it): the renamed file lacks the fills since the last
// checkpoint, and the line says it is not a store by itself.
TEST(StoreWritersTest, ARenamedStoreWhoseCloseCannotWriteAndWhoseLogIsGoneSaysItsFileIsNoStoreByItself) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db", renamed = tmp / "q.db";
    record_fills(*open_store(file), "A", 30);
    std::vector<std::string> said;
    {
        utils::logger::LogCapture capture;
        auto store = open_store(file);
        rename_store(file, renamed);
        record_fills(*store, "A", 2100);
        fs::remove(tmp / "p.db-wal");
        close_on_a_full_disk(store);
        said = capture.texts_of(kStoreLogger);
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said.front().ends_with(
        ", and no log of it is left there: the file it held lacks its fills since the last checkpoint and is not a "
        "store by itself (it may read as malformed)"))
        << said.front();
}

// A run whose file was replaced by a copy while held, killed before its
// close, leaves its log beside the copy. Where checkpoints came after the
// copy (2,100 fills), the copy does not fit the log: the next open by the
// name (a store, an early claim, another process) is refused, the copy and
// the log left as they were byte for byte; moving the log away opens the
// copy as it is. A copy taken before any fill is the very file the log was
// written on, and opens with every fill. Where the lock file keeps no record
// of the log's file (a store from before the records), the open takes the
// log in where the file with it passes integrity_check, as it does here.
// Killed with its file in place, a run's log is its own.
TEST(StoreWritersTest, ALogLeftBesideAFileItWasNotWrittenForIsRefusedAndNothingIsChanged) {
    struct Case {
        const char* name;
        bool replaced;
        int after;
        bool record_kept;
        std::string outcome;  // of the first open after the kill
    };
    const Case cases[] = {
        {"replaced, 300 fills after", true, 300, true, "330 trades"},
        {"replaced, 2,100 fills after", true, 2100, true, "refused"},
        {"replaced, 300 fills after, a lock file without the record", true, 300, false, "330 trades"},
        {"in place, 2,100 fills after", false, 2100, true, "2130 trades"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db", log = tmp / "p.db-wal";
        record_fills(*open_store(file), "A", 30);  // an earlier run's book, whole in the file
        {
            Peer writer({"fill", file.string()});
            ASSERT_EQ(writer.line(), "open");
            if (c.replaced) {
                fs::copy_file(file, tmp / "p.db.part");
                fs::rename(tmp / "p.db.part", file);
            }
            writer.say("fill A " + std::to_string(c.after));
            ASSERT_EQ(writer.line(), "filled " + std::to_string(30 + c.after));
            writer.kill9();
        }
        if (!c.record_kept) tmp.write("p.db.lock", "12345\n");
        const std::string copy = testing::TempDir::read(file), log_text = testing::TempDir::read(log);
        ASSERT_GT(log_text.size(), 0u);
        if (c.outcome != "refused") {
            EXPECT_EQ(open_outcome(file), c.outcome);
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(expect_orphaned(file, another_file_line(file)));
        EXPECT_EQ(testing::TempDir::read(file), copy);
        EXPECT_EQ(testing::TempDir::read(log), log_text);
        // The refusal's ways out, as it tells them: copies of both side by
        // side elsewhere are that run's book only where no checkpoint came
        // after the copy; the log moved away, the copy opens as it is.
        testing::TempDir elsewhere;
        fs::copy_file(file, elsewhere / "p.db");
        fs::copy_file(log, elsewhere / "p.db-wal");
        const std::string side_by_side = open_outcome(elsewhere / "p.db");
        if (c.after == 300) {
            EXPECT_EQ(side_by_side, "330 trades");
        } else {
            EXPECT_NE(side_by_side, "2130 trades");
        }
        fs::rename(log, tmp / "kept-log");
        EXPECT_EQ(open_outcome(file), "30 trades");
    }
}

// A store replaced by a copy while held, with another program reading the
// name through the close (it shares the run's log, which SQLite names after
// the name): the close empties the log before it removes it, so the reader,
// closing after the run, folds nothing into the copy, which stays as it was
// byte for byte; the saved file holds every fill.
TEST(StoreWritersTest, AReaderOfAReplacedStoresNameLeftIdleThroughTheCloseLeavesTheCopyAsItWas) {
    for (const int after : {300, 2100}) {
        SCOPED_TRACE(std::to_string(after) + " fills after");
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db";
        record_fills(*open_store(file), "A", 30);
        std::vector<std::string> said;
        std::string copy;
        {
            utils::logger::LogCapture capture;
            auto store = open_store(file);
            fs::copy_file(file, tmp / "p.db.part");
            fs::rename(tmp / "p.db.part", file);
            record_fills(*store, "A", after);
            copy = testing::TempDir::read(file);
            PipedProcess reader({"/usr/bin/python3", "-c",
                                 "import sqlite3, sys\n"
                                 "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                 "try:\n"
                                 "    db.execute('SELECT COUNT(*) FROM trades').fetchall()\n"
                                 "    print('read', flush=True)\n"
                                 "except sqlite3.DatabaseError as e:\n"
                                 "    print('read', flush=True)\n"
                                 "sys.stdin.read()\n"
                                 "db.close()\n"
                                 "print('closed', flush=True)\n",
                                 file.string()});
            ASSERT_EQ(reader.line(), "read");
            store.reset();
            said = capture.texts_of(kStoreLogger);
            reader.close_input();
            EXPECT_EQ(reader.line(), "closed");
            EXPECT_EQ(reader.wait_exit(), 0);
        }
        EXPECT_TRUE(testing::TempDir::read(file) == copy) << "the reader's close changed the copy at the name";
        EXPECT_EQ(integrity_of(file), "ok");
        const std::vector<fs::path> saved = saved_books(tmp.path());
        ASSERT_EQ(saved.size(), 1u) << (said.empty() ? "" : said.front());
        EXPECT_EQ(said, std::vector<std::string>{saved_line(file, saved.front())});
        expect_whole_alone(saved.front(), 30 + after);
        EXPECT_EQ(open_outcome(file), "30 trades");
    }
}

// The same with the reader inside a transaction through the close, its
// snapshot older than the run's last fills: the log cannot be emptied, and
// the line says that the reader may still change the file at the name when
// it closes.
TEST(StoreWritersTest, AReaderOfAReplacedStoresNameInsideATransactionIsNamedByTheClose) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db";
    record_fills(*open_store(file), "A", 30);
    std::vector<std::string> said;
    {
        utils::logger::LogCapture capture;
        auto store = open_store(file);
        fs::copy_file(file, tmp / "p.db.part");
        fs::rename(tmp / "p.db.part", file);
        record_fills(*store, "A", 300);
        PipedProcess reader = reader_in_transaction(file);
        ASSERT_EQ(reader.line(), "330");
        // Fills past the reader's snapshot: the log cannot be folded in whole.
        record_fills(*store, "A", 3);
        store.reset();
        said = capture.texts_of(kStoreLogger);
    }
    const std::vector<fs::path> saved = saved_books(tmp.path());
    ASSERT_EQ(saved.size(), 1u) << (said.empty() ? "" : said.front());
    EXPECT_EQ(said, std::vector<std::string>{saved_line(file, saved.front()) +
                                             "; its log could not be emptied (another connection was reading it), "
                                             "so a program that opened " +
                                             file.string() +
                                             " while this run held it may still fold that log into the file there "
                                             "when it closes: check that file (PRAGMA integrity_check) once every "
                                             "such program has closed"});
    expect_whole_alone(saved.front(), 333);
}

TEST(StoreWritersTest, AStoreMovedWhileHeldSaysWhereAtItsCloseAndTheFileMovedBackHasEveryFill) {
    for (const Renaming& c : renamings()) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db", moved = tmp / c.to, log = tmp / "p.db-wal";
        {
            utils::logger::LogCapture capture;
            auto store = open_store(file);
            record_fills(*store, "A", 201);
            rename_store(file, moved);
            record_fills(*store, "A", 200);
            store.reset();
            EXPECT_EQ(capture.texts_of(kStoreLogger), std::vector<std::string>{moved_line(file, fs::canonical(moved))});
        }
        EXPECT_FALSE(fs::exists(log));
        EXPECT_FALSE(fs::exists(file)) << "a new database was made at the old name";

        rename_store(moved, file);
        auto store = open_store(file);
        EXPECT_EQ(store->trade_count(), 401);
        store.reset();
        expect_figures_agree(file, 401);
    }
}

// Whether a store's close says its file moved: only when the name it opened
// holds no file or another one then; and what it names.
TEST(StoreWritersTest, AStoreSaysAtItsCloseOnlyThatItsFileIsNoLongerUnderItsName) {
    enum class Said { kNothing, kWhere, kSaved };
    struct Case {
        const char* name;
        void (*change)(const fs::path& file);
        Said said;
    };
    const Case cases[] = {
        {"left alone", [](const fs::path&) {}, Said::kNothing},
        {"renamed and renamed back",
         [](const fs::path& file) {
             rename_store(file, file.parent_path() / "q.db");
             rename_store(file.parent_path() / "q.db", file);
         },
         Said::kNothing},
        {"deleted", [](const fs::path& file) { fs::remove(file); }, Said::kSaved},
        {"renamed, and another file put at its name",
         [](const fs::path& file) {
             rename_store(file, file.parent_path() / "q.db");
             std::ofstream(file) << "another file";
         },
         Said::kWhere},
        {"replaced by a copy",
         [](const fs::path& file) {
             fs::copy_file(file, file.parent_path() / "copy.db");
             fs::rename(file.parent_path() / "copy.db", file);
         },
         Said::kSaved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db";
        utils::logger::LogCapture capture;
        auto store = open_store(file);
        record_fills(*store, "A", 3);
        c.change(file);
        record_fills(*store, "A", 3);
        EXPECT_TRUE(capture.texts_of(kStoreLogger).empty()) << "said before the close";
        store.reset();
        const std::vector<fs::path> saved = saved_books(tmp.path());
        EXPECT_EQ(saved.size(), c.said == Said::kSaved ? 1u : 0u);
        std::vector<std::string> expected;
        if (c.said == Said::kWhere) expected.push_back(moved_line(file, fs::canonical(tmp / "q.db")));
        if (c.said == Said::kSaved && saved.size() == 1) expected.push_back(saved_line(file, saved.front()));
        EXPECT_EQ(capture.texts_of(kStoreLogger), expected);
    }
}

// A store deleted while held by a run killed before its close: its log is
// left, and the old name is refused while the log is there; the log moved
// away, the name opens as a new store.
TEST(StoreWritersTest, AStoreDeletedWhileHeldByAKilledRunOpensAfreshOnceItsLogIsMovedAway) {
    testing::TempDir tmp;
    const fs::path file = tmp / "p.db", log = tmp / "p.db-wal";
    {
        Peer writer({"fill", file.string()});
        ASSERT_EQ(writer.line(), "open");
        writer.say("fill A 30");
        ASSERT_EQ(writer.line(), "filled 30");
        fs::remove(file);
        writer.say("fill A 3");
        ASSERT_EQ(writer.line(), "filled 33");
        writer.kill9();
    }
    ASSERT_NO_FATAL_FAILURE(expect_orphaned(file, orphaned_line(file, "missing")));
    fs::rename(log, tmp / "kept-log");
    auto store = open_store(file);
    EXPECT_EQ(store->trade_count(), 0);
    EXPECT_DOUBLE_EQ(store->get_summary().cash, kInitialCash);
}

// The files a store's name may find: its database file missing or empty (0
// bytes), beside no log, an empty one or one that holds a moved store's
// fills (its run killed before its close). Only the last is refused, with
// the file and the log as they were; every other opens as a new store.
TEST(StoreWritersTest, AMissingOrEmptyStoreFileIsRefusedOnlyBesideALogThatIsNotEmpty) {
    testing::TempDir tmp;
    std::string held_log;  // a real log, left by a store moved while held
    {
        Peer writer({"fill", (tmp / "src.db").string()});
        ASSERT_EQ(writer.line(), "open");
        writer.say("fill A 30");
        ASSERT_EQ(writer.line(), "filled 30");
        rename_store(tmp / "src.db", tmp / "away.db");
        writer.say("fill A 3");
        ASSERT_EQ(writer.line(), "filled 33");
        writer.kill9();
    }
    held_log = testing::TempDir::read(tmp / "src.db-wal");
    ASSERT_GT(held_log.size(), 0u);

    struct Case {
        const char* name;
        bool file_empty;  // else missing
        std::optional<std::string> log;
    };
    const Case cases[] = {
        {"missing, no log", false, std::nullopt}, {"missing, empty log", false, ""},
        {"empty, no log", true, std::nullopt},    {"empty, empty log", true, ""},
        {"missing, a held log", false, held_log}, {"empty, a held log", true, held_log},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path file = dir / "p.db", log = dir / "p.db-wal";
        if (c.file_empty) std::ofstream(file).flush();
        if (c.log) dir.write("p.db-wal", *c.log);
        if (c.log && !c.log->empty()) {
            ASSERT_NO_FATAL_FAILURE(expect_orphaned(file, orphaned_line(file, c.file_empty ? "empty" : "missing")));
            EXPECT_EQ(fs::exists(file), c.file_empty);
            if (c.file_empty) {
                EXPECT_EQ(fs::file_size(file), 0u);
            }
            EXPECT_EQ(testing::TempDir::read(log), *c.log);
        } else {
            auto store = open_store(file);
            EXPECT_EQ(store->trade_count(), 0);
            EXPECT_DOUBLE_EQ(store->initial_cash(), kInitialCash);
            record_fills(*store, "A", 3);
            store.reset();
            expect_figures_agree(file, 3);
        }
    }
}

// What a process holds on a store file: its store object, or only a claim
// (a program's early claim, the store closed).
struct Holding {
    const char* name;
    bool claim_only;
};
constexpr Holding kHoldings[] = {{"store", false}, {"claim", true}};

struct Held {
    std::shared_ptr<PortfolioService> store;
    StoreWriterClaim claim;
};
// Holds `file`, with 30 fills recorded in it.
Held hold(const fs::path& file, const Holding& how) {
    Held held{open_store(file), {}};
    record_fills(*held.store, "A", 30);
    if (how.claim_only) {
        held.claim = StoreWriterClaim::acquire(file);
        held.store.reset();
    }
    return held;
}

// Runs `check` once for each way of holding, on a store file of its own
// held so.
void for_each_holding(const std::function<void(const fs::path& file, Held& held)>& check) {
    for (const Holding& how : kHoldings) {
        SCOPED_TRACE(how.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "ck.db";
        Held held = hold(file, how);
        check(file, held);
    }
}

// A child forked without exec holds none of its parent's claims: its store
// and its claim are refused naming the parent (a child that got in wrote
// fills of its own), and its copy of the parent's claim, dropped, releases
// nothing: a third process is still refused, before and after the child
// ended.
TEST(StoreWritersTest, AChildForkedFromAHolderIsRefusedNamingItsParent) {
    for_each_holding([](const fs::path& file, Held& held) {
        ForkedChild child([&](const ForkedChild::Side& side) {
            const std::optional<Refusal> store_refused = refusal_of([&] { record_fills(*open_store(file), "B", 10); });
            const std::optional<Refusal> claim_refused = refusal_of([&] { StoreWriterClaim::acquire(file); });
            for (const std::optional<Refusal>& refused : {store_refused, claim_refused})
                side.say(refused ? "refused " + refused->message : "admitted");
            held.claim = StoreWriterClaim();
            side.say("dropped");
            side.wait_for_input_end();
        });
        const std::string refused = "refused " + in_use_line(file, ::getpid());
        EXPECT_EQ(child.line(), refused) << "the child's store";
        EXPECT_EQ(child.line(), refused) << "the child's claim";
        ASSERT_EQ(child.line(), "dropped");
        for (const bool child_ended : {false, true}) {
            SCOPED_TRACE(child_ended ? "after the child ended" : "while the child lives");
            if (child_ended) {
                child.close_input();
                EXPECT_EQ(child.wait_exit(), 0);
            }
            Peer third({"fill", file.string()});
            EXPECT_EQ(third.line(), refused);
            EXPECT_EQ(third.wait_exit(), 1);
        }

        held.claim = StoreWriterClaim();
        if (!held.store) held.store = open_store(file);
        record_fills(*held.store, "A", 30);
        EXPECT_DOUBLE_EQ(held.store->get_summary().cash, read_figures(file).cash_from_rows);
        held.store.reset();
        expect_figures_agree(file, 60);
    });
}

// The child's copies of its parent's lock descriptors do not keep the
// parent's locks: once the parent lets the file go, another process opens
// it while the child lives on.
TEST(StoreWritersTest, AHoldersLocksEndWithItsClaimWhileAForkedChildLivesOn) {
    for_each_holding([](const fs::path& file, Held& held) {
        ForkedChild child([](const ForkedChild::Side& side) {
            side.say("forked");
            side.wait_for_input_end();
        });
        ASSERT_EQ(child.line(), "forked");
        held = Held();

        EXPECT_NO_FATAL_FAILURE(expect_a_peer_writes(file, 33));
        child.close_input();
        EXPECT_EQ(child.wait_exit(), 0);
    });
}

// A store opened in a forked child, where the idle releaser's thread does
// not run, keeps no read slot between its transactions: a checkpoint of
// another connection that waits for nothing (busy timeout 0) completes, and
// truncates the log, while the child's store is open and idle.
TEST(StoreWritersTest, AStoreOpenedInAForkedChildKeepsNoReadSlotWhileIdle) {
    testing::TempDir tmp;
    const fs::path parents = tmp / "parent.db", childs = tmp / "child.db";
    auto store = open_store(parents);  // the parent's releaser runs
    record_fills(*store, "A", 3);
    ForkedChild child([&](const ForkedChild::Side& side) {
        auto own = open_store(childs);
        record_fills(*own, "A", 30);
        side.say("idle");
        side.wait_for_input_end();
        record_fills(*own, "A", 3);
        side.say("filled " + std::to_string(own->trade_count()));
    });
    ASSERT_EQ(child.line(), "idle");

    SQLite::Database checkpointer(childs.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement checkpoint(checkpointer, "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint.executeStep());
    EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0) << "busy";
    EXPECT_EQ(checkpoint.getColumn(1).getInt(), 0) << "frames left in the log";

    child.close_input();
    EXPECT_EQ(child.line(), "filled 33");
    EXPECT_EQ(child.wait_exit(), 0);
    expect_figures_agree(childs, 33);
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

// Another process holds the write lock of a store whose schema is current,
// through each kind of write transaction, for longer than the store waits
// for it: the store opens at once with its figures (an open that took the
// write lock would wait the busy timeout and be refused), and writes once the
// holder is gone.
class StoreOpenBesideWriteLockTest : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreOpenBesideWriteLockTest, AStoreWhoseSchemaIsCurrentOpensWhileTheLockIsHeld) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    record_fills(*open_store(file), "A", 3);

    Peer holder({"hold", file.string(), "60000", GetParam()});
    ASSERT_EQ(holder.line(), "held");
    auto store = open_store(file);
    EXPECT_EQ(store->trade_count(), 3);
    const double cash = store->get_summary().cash;
    holder.kill9();

    record_fills(*store, "A", 1);
    EXPECT_EQ(store->trade_count(), 4);
    EXPECT_LT(store->get_summary().cash, cash);
}

INSTANTIATE_TEST_SUITE_P(EachLockKind, StoreOpenBesideWriteLockTest, ::testing::Values("IMMEDIATE", "EXCLUSIVE"));

// A store from before a table was added must write to open; beside another
// process's write lock that open is refused busy and leaves the file as it
// was, and once the lock is gone it opens and adds the table.
TEST(StoreWritersTest, AStoreThatMustAddATableIsRefusedBusyBesideAHeldLockAndWritesNothing) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    record_fills(*open_store(file), "A", 3);
    auto has_table = [&] {
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'reported_trades'").getInt64() == 1;
    };
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("DROP TABLE reported_trades");
    }

    Peer holder({"hold", file.string(), "60000"});
    ASSERT_EQ(holder.line(), "held");
    try {
        open_store(file);
        ADD_FAILURE() << "a store that must add a table opened while another process held the write lock";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.code(), 5) << e.what();  // SQLITE_BUSY
    }
    EXPECT_FALSE(has_table());
    holder.kill9();

    EXPECT_EQ(open_store(file)->trade_count(), 3);
    EXPECT_TRUE(has_table());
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

// Once an occasion that saw a refusal has ended, every kind of write waits
// the busy timeout again, the acknowledgement of a trade report (a write of
// its own, outside any transaction of the store's) included: it is not left
// with the occasion's "try once".
TEST(StoreWritersTest, AfterAnOccasionEndsEveryWriteWaitsForTheLockAgain) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    const std::shared_ptr<PortfolioService> store = open_store(file);
    record_fills(*store, "A", 1);
    const std::int64_t trade = store->unreported_trades(10).front().id;
    Peer holder({"hold", file.string(), "1500"});
    ASSERT_EQ(holder.line(), "held");
    {
        const WriteOccasion occasion(store, std::chrono::milliseconds(0));
        EXPECT_THROW(store->apply_cash_adjustment(1.0), DatabaseError);
    }
    // The holder commits 1.5 s after it took the lock, within the 5 s wait.
    store->mark_trade_reported(trade);
    EXPECT_TRUE(store->unreported_trades(10).empty());
    EXPECT_EQ(holder.line(), "committed");
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
