/*
 * Exercises a key-value cache with expiry times, kept in an SQLite file, and the rule that picks
 * the file when no path is given. The first fixture drives the cache with a manual clock and opens
 * the same database directly to count, damage or drop what the cache wrote. The second fixture
 * redirects the module root, the temp folder and the file system checks, so the default location
 * can be tested without touching real folders. Reads hand back expired entries too, leaving the
 * caller to ask expired(); rows go away through prune() or invalidate().
 */
#include "norvik/data/ttl_cache.hpp"

#include <cmath>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "norvik/core/module_root.hpp"
#include "norvik/data/cache/ttl_cache.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::data::ttl_cache {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::ManualClock;
using testing::ScopedEnv;
using testing::TempDir;

// Both headers have to name the very same types, not look-alikes, so that code including either
// one can exchange caches and results.
static_assert(std::is_same_v<cache::ttl_cache::TtlCache, TtlCache>);
static_assert(std::is_same_v<cache::ttl_cache::CacheResult, CacheResult>);

constexpr std::int64_t kStart = 1'704'067'200;  // 2024-01-01T00:00:00Z

std::shared_ptr<ManualClock> clock_at(std::int64_t micros) {
    return std::make_shared<ManualClock>(DateTime::from_unix_micros(micros));
}

// Counts through a connection of its own, so expired or unreadable rows are included whatever
// get() makes of them. The table must exist, or the query throws.
std::int64_t row_count(const fs::path& db) {
    SQLite::Database conn(db.string());
    return conn.execAndGet("SELECT COUNT(*) FROM cache_entries").getInt64();
}

class TtlCacheTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path db = tmp / "cache.db";
    // 0.75 s past a whole second, so truncation of the expiry shows.
    std::shared_ptr<ManualClock> clock = clock_at(kStart * 1'000'000 + 750'000);
    // Members are initialised in declaration order, so db and clock have to stay above cache,
    // which is built from both.
    TtlCache cache{db.string(), clock};
};

TEST_F(TtlCacheTest, SetThenGetKeepsValueAndKeyOrderWithWholeSecondExpiry) {
    Json value = Json::object();
    value["z"] = 1;
    value["a"] = Json::array({1.5, "x", nullptr, true});
    value["m"] = Json::object({{"k", "\u00e9"}});
    cache.set("quote:ABC", value, 60);

    auto hit = cache.get("quote:ABC");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->value, value);
    std::vector<std::string> keys;
    for (auto it = hit->value.begin(); it != hit->value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    // The write happens at kStart + 0.75 s, so a ttl of 60 gives kStart + 60.75 s, stored as
    // kStart + 60 s. The keys above come back as z, a, m, the order of insertion and not the
    // alphabet.
    EXPECT_EQ(hit->expires_at.unix_micros(), (kStart + 60) * 1'000'000);
    EXPECT_EQ(hit->expires_at.isoformat(), "2024-01-01T00:01:00+00:00");
    EXPECT_FALSE(hit->expired());
}

TEST_F(TtlCacheTest, UnknownKeyIsAbsent) { EXPECT_FALSE(cache.get("never-written")); }

TEST_F(TtlCacheTest, ExpiryFollowsTheTruncatedSecond) {
    struct Case {
        std::int64_t ttl;
        std::int64_t advance_micros;
        bool expired;
    };
    // Written at .75 past a second: a ttl of N expires N - 0.75 s later.
    const Case cases[] = {
        {0, 0, true},           {-5, 0, true},         {2, 1'249'999, false},
        {2, 1'250'000, true},   {1, 249'999, false},   {1, 250'000, true},
    };
    // An entry counts as expired once the clock reaches the stored second. With ttl 2 the expiry
    // is 2.75 cut to 2: advancing 1.249999 s gives 1.999999, still fresh, and 1.25 s gives exactly
    // 2, expired. Each case has its own clock, because advancing a shared one would shift the next
    // case's start.
    for (const auto& c : cases) {
        auto local = clock_at(kStart * 1'000'000 + 750'000);
        TtlCache cache_at(db.string(), local);
        cache_at.set("k", 1, c.ttl);
        local->advance(core::Duration(c.advance_micros));
        auto hit = cache_at.get("k");
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->expired(), c.expired) << "ttl " << c.ttl << " advance " << c.advance_micros;
    }
}

TEST_F(TtlCacheTest, HeldResultTurnsExpiredAndExpiredRowsStay) {
    cache.set("k", "v", 10);
    auto held = cache.get("k");
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->expired());
    clock->advance(std::chrono::seconds(10));
    // expired() compares with the clock at the time of the call, so a result that is held on to
    // changes its answer without being read again.
    EXPECT_TRUE(held->expired());
    // Reading twice shows that the first read of an expired row did not delete it; the value stays
    // available to callers that can use stale data.
    for (int i = 0; i < 2; ++i) {
        auto again = cache.get("k");
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->expired());
        EXPECT_EQ(again->value, "v");
    }
    EXPECT_EQ(row_count(db), 1);
}

TEST_F(TtlCacheTest, ResultWithoutClockUsesTheProcessClock) {
    auto process = clock_at((kStart + 100) * 1'000'000);
    core::ScopedDefaultClock scope(process);
    // No clock is given here, so expired() has to consult the process default, which the scope
    // above replaces. The expiry is one second ahead, and reaching it exactly is enough to expire.
    CacheResult result{.value = 1, .expires_at = DateTime::from_unix_micros((kStart + 101) * 1'000'000)};
    EXPECT_FALSE(result.expired());
    process->advance(std::chrono::seconds(1));
    EXPECT_TRUE(result.expired());
}

TEST_F(TtlCacheTest, SecondSetReplacesValueAndExpiry) {
    cache.set("k", "first", 10);
    cache.set("k", Json::array({2}), 100);
    auto hit = cache.get("k");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->value, Json::array({2}));
    EXPECT_EQ(hit->expires_at.unix_micros(), (kStart + 100) * 1'000'000);
    // Writing an existing key replaces its row, so there is one value and one expiry for each key.
    EXPECT_EQ(row_count(db), 1);
}

TEST_F(TtlCacheTest, PruneRemovesFromTheExpirySecondOn) {
    cache.set("gone-now", 1, 0);
    cache.set("gone-at-1", 2, 1);
    cache.set("stays", 3, 5);
    // The clock stands at kStart + 0.75 s, and a ttl of 0 was cut to kStart, already past. A ttl
    // of 1 was cut to kStart + 1, so that row survives until the clock gets there.
    EXPECT_EQ(cache.prune(), 1);
    clock->advance(std::chrono::milliseconds(250));  // exactly the second stored for "gone-at-1"
    EXPECT_EQ(cache.prune(), 1);
    EXPECT_EQ(cache.prune(), 0);
    EXPECT_FALSE(cache.get("gone-at-1"));
    EXPECT_TRUE(cache.get("stays"));
}

TEST_F(TtlCacheTest, InvalidateWithoutPrefixRemovesEverything) {
    for (std::optional<std::string_view> prefix : {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
        cache.set("a", 1, 10);
        cache.set("b", 2, -10);
        // The returned count includes expired rows: "b" was written with a ttl of -10 and is still
        // one of the two.
        EXPECT_EQ(cache.invalidate(prefix), 2);
        EXPECT_EQ(row_count(db), 0);
    }
    EXPECT_EQ(cache.invalidate(), 0);
}

TEST_F(TtlCacheTest, InvalidatePrefixIsALikePattern) {
    struct Case {
        std::string prefix;
        std::vector<std::string> removed;
    };
    // The set includes the bare key "price", which the prefix "price:" must leave alone, and
    // "prize:abc", which is caught only when the underscore in "pri_e:" stands for any one
    // character.
    const std::vector<std::string> keys = {"price:abc", "price:XYZ", "prize:abc", "bars:abc", "price"};
    const Case cases[] = {
        {"price:", {"price:abc", "price:XYZ"}},
        {"PRICE:", {"price:abc", "price:XYZ"}},  // ASCII letters match regardless of case
        {"pri_e:", {"price:abc", "price:XYZ", "prize:abc"}},
        {"%abc", {"price:abc", "prize:abc", "bars:abc"}},
        {"nothing", {}},
    };
    // Callers have to know that _ and % in a prefix act as wildcards: "%abc" removes three keys,
    // none of which begins with abc. Every key is written anew for each case, and the value
    // returned must equal the number of rows removed.
    for (const auto& c : cases) {
        for (const auto& k : keys) cache.set(k, k, 60);
        EXPECT_EQ(cache.invalidate(c.prefix), static_cast<std::int64_t>(c.removed.size())) << c.prefix;
        for (const auto& k : keys) {
            const bool should_be_gone = std::find(c.removed.begin(), c.removed.end(), k) != c.removed.end();
            EXPECT_EQ(!cache.get(k), should_be_gone) << c.prefix << " / " << k;
        }
        // Clears the survivors, so that the next case starts from the same five keys.
        cache.invalidate();
    }
}

TEST_F(TtlCacheTest, NonFiniteNumbersSurvive) {
    Json value = Json::array({std::nan(""), INFINITY, -INFINITY, nullptr});
    cache.set("k", value, 60);
    auto hit = cache.get("k");
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->value.size(), 4u);
    // NaN is unequal even to itself, so the arrays cannot be compared as a whole and each element
    // is checked by itself.
    EXPECT_TRUE(std::isnan(hit->value[0].get<double>()));
    EXPECT_EQ(hit->value[1].get<double>(), INFINITY);
    EXPECT_EQ(hit->value[2].get<double>(), -INFINITY);
    EXPECT_TRUE(hit->value[3].is_null());
    SQLite::Database conn(db.string());
    // The stored text uses the tokens NaN, Infinity and -Infinity, which standard JSON lacks. They
    // keep NaN distinct from a real null, but another reader of this file needs a parser that
    // accepts them.
    EXPECT_EQ(conn.execAndGet("SELECT value FROM cache_entries").getString(), "[NaN,Infinity,-Infinity,null]");
}

TEST_F(TtlCacheTest, StoredNullIsAPresentResult) {
    cache.set("k", nullptr, 60);
    auto hit = cache.get("k");
    // The optional tells a miss from a hit, so a cached null is a hit whose value is null; testing
    // the value alone would mix up the two.
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->value.is_null());
}

TEST_F(TtlCacheTest, BinaryElementIsStoredAsItsTextForm) {
    Json value = Json::object();
    value["raw"] = Json::binary({'a', 0x00, '\'', 0xff});
    value["n"] = 1;
    cache.set("k", value, 60);
    auto hit = cache.get("k");
    ASSERT_TRUE(hit);
    ASSERT_TRUE(hit->value["raw"].is_string());
    // Bytes are written as a Python-style bytes literal: the printable a stays, 0x00 and 0xff
    // become hex escapes and the quote gets a backslash. The conversion is one-way, since a read
    // yields a plain string and no binary value.
    EXPECT_EQ(hit->value["raw"].get<std::string>(), "b'a\\x00\\'\\xff'");
    EXPECT_EQ(hit->value["n"], 1);
}

TEST_F(TtlCacheTest, InvalidJsonRowReadsAsAMissAndSetRepairsIt) {
    cache.set("bad", 1, 60);
    {
        // SQLiteCpp opens a database read-only by default, so the update has to ask for write
        // access.
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec("UPDATE cache_entries SET value = '{\"secret\": ' WHERE cache_key = 'bad'");
    }
    utils::logger::LogCapture capture;
    // A value that no longer parses is reported as a miss with one log line. That line names the
    // key but must not quote the stored text, which may be private. The row itself stays until a
    // later set() overwrites it.
    EXPECT_FALSE(cache.get("bad"));
    auto lines = capture.texts_of("norvik.data.ttl_cache");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("'bad'"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
    EXPECT_EQ(row_count(db), 1);

    cache.set("bad", "fixed", 60);
    auto hit = cache.get("bad");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->value, "fixed");
}

TEST_F(TtlCacheTest, TtlBeyondTheDateRangeFailsBeforeWriting) {
    // Such a ttl has no representable expiry date. The failure has to come before the insert, so
    // that no row with a wrapped or bogus expiry is left behind.
    EXPECT_ANY_THROW(cache.set("k", 1, std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(row_count(db), 0);
}

TEST_F(TtlCacheTest, FailedOperationReleasesTheLock) {
    cache.set("k", 1, 60);
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec("DROP TABLE cache_entries");
    }
    // Both calls fail inside an operation on the missing table. The set() and get() further down
    // use this same instance, so they succeed only if neither failure left its lock held.
    EXPECT_THROW(cache.get("k"), std::runtime_error);
    EXPECT_THROW(cache.set("k", 1, 60), std::runtime_error);
    TtlCache again(db.string(), clock);  // puts the table back
    cache.set("k", 2, 60);
    EXPECT_EQ(cache.get("k")->value, 2);
}

TEST_F(TtlCacheTest, ExistingEntriesSurviveANewInstance) {
    cache.set("k", "kept", 60);
    // Constructing a cache on an existing file creates the table only where it is missing and must
    // not clear the rows in it.
    TtlCache second(db.string(), clock);
    auto hit = second.get("k");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->value, "kept");
}

TEST_F(TtlCacheTest, MissingFoldersAreCreated) {
    const fs::path nested = tmp / "a" / "b" / "c.db";
    TtlCache created(nested.string(), clock);
    // The file exists as soon as the constructor returns, before any entry is written, and the
    // missing parents a and b were created on the way.
    EXPECT_TRUE(fs::is_regular_file(nested));
    EXPECT_EQ(created.db_path(), nested.string());
}

TEST_F(TtlCacheTest, RelativePathIsKeptAndResolvedAtEachOpen) {
    TempDir other;
    {
        testing::ScopedCwd cwd(tmp.path());
        TtlCache relative("rel.db", clock);
        EXPECT_EQ(relative.db_path(), "rel.db");
        relative.set("k", "here", 60);
        // The path is not made absolute at construction. After the change of folder the same
        // instance opens rel.db in the new place, which is why the entry just written is out of
        // reach.
        testing::ScopedCwd moved(other.path());
        EXPECT_THROW(relative.get("k"), std::runtime_error);  // a new empty file without the table
    }
    EXPECT_TRUE(fs::exists(tmp / "rel.db"));
    EXPECT_TRUE(fs::exists(other / "rel.db"));
}

TEST_F(TtlCacheTest, ThreadsAndInstancesShareOneFile) {
    TtlCache second(db.string(), clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0 and 2 share one instance, 1 and 3 the other, so both locking within an
            // instance and locking between connections to one file are put under load. Keys carry
            // the thread number, giving 4 * 25 = 100 distinct rows.
            TtlCache& mine = t % 2 == 0 ? cache : second;
            for (int i = 0; i < 25; ++i) {
                const std::string key = "t" + std::to_string(t) + ":" + std::to_string(i);
                mine.set(key, i, 60);
                auto hit = mine.get(key);
                if (!hit || hit->value != i) ADD_FAILURE() << key;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(row_count(db), 100);
}

// The default location rule and the private fallback folder.
class DefaultLocationTest : public ::testing::Test {
protected:
    void SetUp() override { core::set_module_root_override(root.path()); }
    // The override is process-wide state and has to be lifted, or later tests would resolve the
    // module root inside this fixture's folder.
    void TearDown() override { core::set_module_root_override(std::nullopt); }

    // Stands in for the system calls behind the location rule, so an unwritable folder, a failing
    // check or a foreign owner can be staged without special privileges. Whatever is left unset
    // goes to the real implementation.
    struct FakeOps : CacheLocationOps {
        int writable = -1;  // -1: ask the system; 0: no; 1: yes; 2: throw
        std::optional<unsigned> uid;
        bool can_write(const fs::path& folder) override {
            if (writable == 2) throw std::system_error(std::make_error_code(std::errc::io_error));
            if (writable >= 0) return writable == 1;
            return CacheLocationOps::can_write(folder);
        }
        unsigned effective_uid() override { return uid ? *uid : CacheLocationOps::effective_uid(); }
    };

    TempDir root;
    TempDir temp;
    ScopedEnv no_env{"ARDENT_CACHE_DB", nullptr};
    ScopedEnv tmpdir{"TMPDIR", temp.path().c_str()};
    FakeOps ops;
    // Declared after ops, and so destroyed before it: the replacement never outlives the object it
    // refers to.
    ScopedCacheLocationOps scoped_ops{ops};
    // Only a path so far. Tests that want the module's own folder to qualify create it themselves.
    fs::path own_folder = root / "src/norvik/data";
    fs::path fallback = temp / "ardent-norvik-cache";
};

TEST_F(DefaultLocationTest, EnvironmentVariableIsTrimmedAndWins) {
    const std::string target = (temp / "env.db").string();
    ScopedEnv env("ARDENT_CACHE_DB", ("  " + target + " \t").c_str());
    // Surrounding blanks and tabs are stripped before use; kept, they would become part of the
    // file name.
    EXPECT_EQ(default_cache_db_path(), target);
    TtlCache cache;
    EXPECT_EQ(cache.db_path(), target);
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(DefaultLocationTest, BlankEnvironmentVariableFallsThrough) {
    fs::create_directories(own_folder);
    ScopedEnv env("ARDENT_CACHE_DB", "   ");
    // A value of nothing but spaces is empty after trimming and counts as unset, so the choice
    // passes on to the module's own folder.
    EXPECT_EQ(default_cache_db_path(), (own_folder / "ardent_cache.db").string());
}

TEST_F(DefaultLocationTest, WritableOwnFolderIsUsed) {
    fs::create_directories(own_folder);
    TtlCache cache;
    EXPECT_EQ(cache.db_path(), (own_folder / "ardent_cache.db").string());
    EXPECT_TRUE(fs::exists(own_folder / "ardent_cache.db"));
}

TEST_F(DefaultLocationTest, UnwritableOrFailingOwnFolderFallsBackToThePrivateTempFolder) {
    fs::create_directories(own_folder);
    // Mode 0 answers "not writable" and mode 2 throws. Both must lead to the fallback, so an error
    // during the check does not reach the caller.
    for (int mode : {0, 2}) {
        ops.writable = mode;
        EXPECT_EQ(default_cache_db_path(), (fallback / "ardent_cache.db").string());
        EXPECT_FALSE(fs::exists(fallback));  // the rule creates nothing
        {
            TtlCache cache;
            EXPECT_EQ(cache.db_path(), (fallback / "ardent_cache.db").string());
            cache.set("k", 1, 60);
        }
        struct stat info {};
        ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
        // The mask 07777 covers the set-id and sticky bits as well as the permissions, so the
        // folder must be exactly 0700, for its owner alone.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        fs::remove_all(fallback);
    }
}

TEST_F(DefaultLocationTest, OwnFallbackFolderOpenToOthersIsNarrowed) {
    ops.writable = 0;
    fs::create_directory(fallback);
    ::chmod(fallback.c_str(), 0777);
    TtlCache cache;
    struct stat info {};
    ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
    // A folder that already exists and belongs to the current user is accepted, but its mode goes
    // from 0777 to 0700 during construction.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(DefaultLocationTest, FallbackFolderOfAnotherUserIsRefused) {
    ops.writable = 0;
    fs::create_directory(fallback);
    ::chmod(fallback.c_str(), 0755);
    // The folder really belongs to the test's user; reporting a uid one higher makes it look like
    // someone else's.
    ops.uid = static_cast<unsigned>(::geteuid()) + 1;
    try {
        TtlCache cache;
        FAIL() << "constructed";
    } catch (const RuntimeError& e) {
        const std::string message = e.what();
        // The message has to give the folder, the reason and the variable that selects another
        // location, so that a user can act on it.
        EXPECT_NE(message.find(fallback.string()), std::string::npos) << message;
        EXPECT_NE(message.find("another user"), std::string::npos) << message;
        EXPECT_NE(message.find("ARDENT_CACHE_DB"), std::string::npos) << message;
    }
    struct stat info {};
    ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);  // not touched
    EXPECT_FALSE(fs::exists(fallback / "ardent_cache.db"));
}

TEST_F(DefaultLocationTest, FallbackFolderThatIsALinkIsRefused) {
    ops.writable = 0;
    TempDir elsewhere;
    // The link's target is an ordinary folder, so following it would succeed. Refusal must rest on
    // the link itself, and nothing may be created at the other end.
    fs::create_directory_symlink(elsewhere.path(), fallback);
    try {
        TtlCache cache;
        FAIL() << "constructed";
    } catch (const RuntimeError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(fallback.string()), std::string::npos) << message;
        EXPECT_NE(message.find("symbolic link"), std::string::npos) << message;
        EXPECT_NE(message.find("ARDENT_CACHE_DB"), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(elsewhere / "ardent_cache.db"));
}

TEST_F(DefaultLocationTest, FallbackPathThatIsAFileIsRefused) {
    ops.writable = 0;
    temp.write("ardent-norvik-cache", "not a folder");
    EXPECT_THROW(TtlCache(), RuntimeError);
}

TEST_F(TtlCacheTest, DatabaseFailuresAreDatabaseErrorsWithTheLibraryCause) {
    const fs::path junk = tmp.write("junk.db", std::string(4096, 'x'));
    EXPECT_ERROR(TtlCache(junk.string(), clock), DatabaseError, "file is not a database");
    // Overwrites the file under a cache that is already built, so the error has to come from a
    // later operation and not just from the constructor, as in the check above.
    tmp.write(db.filename().string(), std::string(4096, 'x'));
    EXPECT_ERROR(cache.get("k"), DatabaseError, "file is not a database");
    try {
        cache.set("k", 1, 60);
        FAIL() << "no failure";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.code(), 26);  // SQLITE_NOTADB
        EXPECT_EQ(e.extended_code(), 26);
        try {
            // Rethrows the SQLite exception attached to the DatabaseError. With nothing attached
            // the call simply returns, and the FAIL() after it reports the lost cause.
            std::rethrow_if_nested(e);
            FAIL() << "no cause attached";
        } catch (const SQLite::Exception& cause) {
            EXPECT_STREQ(cause.what(), "file is not a database");
            EXPECT_EQ(cause.getErrorCode(), 26);
        }
    }
}

}  // namespace
}  // namespace norvik::data::ttl_cache
