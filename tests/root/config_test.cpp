/*
 * Checks how settings are parsed from a JSON file, found through an environment variable, replaced
 * by the program and read by the lower layers. Reading goes through get_settings, which loads the
 * file when nothing has been decided yet and then keeps the result; reload_settings reads again,
 * and set_settings or a ScopedSettings overrides the file. All of this is process-wide state, so
 * the fixture brackets each test with its own scope. The same state is also read through the core
 * resolver, which must follow every change. Further tests cover error texts, hiding of secrets and
 * concurrent replacement.
 */
#include "norvik/config.hpp"

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/settings_resolver.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::config {
namespace {

using norvik::testing::ScopedEnv;
using norvik::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Satisfied when `out << value` compiles for a const T, which lets the assertion below test for
// the absence of an operator.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };
// Checked at compile time, so adding an operator<< for Settings breaks the build before a token
// can reach a log or a test message.
static_assert(!Streamable<Settings>, "Settings must not be printable: it holds the API token");

// Every test starts from "no settings" and leaves the process as it found it.
class ConfigTest : public ::testing::Test {
protected:
    ScopedSettings restore{nullptr};
    TempDir tmp;
};

TEST_F(ConfigTest, LoadsEveryKeyOfTheFile) {
    // The last key, something_else, matches no setting; the load must ignore it and not fail.
    auto path = tmp.write("settings.json", R"({
        "backend_url": "https://backend.example/api",
        "api_token": "tok",
        "timezone": "Asia/Karachi",
        "alignment_minutes": 5,
        "session_clock": {"open_hour": 9, "open_minute": 15, "close_hour": 15, "close_minute": 30},
        "backend_ws_base_paper": "wss://paper.example",
        "backend_ws_base_live": "wss://live.example",
        "paper_account_id": "PAPER-7",
        "something_else": [1, 2]
    })");
    Settings expected{
        .backend_url = "https://backend.example/api",
        .api_token = "tok",
        .timezone = "Asia/Karachi",
        .alignment_minutes = 5,
        .session_clock = SessionClockSettings{.open_hour = 9, .open_minute = 15, .close_hour = 15, .close_minute = 30},
        .backend_ws_base_paper = "wss://paper.example",
        .backend_ws_base_live = "wss://live.example",
        .paper_account_id = "PAPER-7",
    };
    // Comparing whole objects catches a value stored in the wrong field as well as one that was
    // dropped.
    EXPECT_EQ(load_settings_file(path), expected);
}

TEST_F(ConfigTest, AbsentAndNullKeysAreUnset) {
    EXPECT_EQ(parse_settings(nlohmann::ordered_json::object(), "x"), Settings{});
    // A null session_clock must leave the whole optional empty, not create a clock whose four
    // fields are unset.
    EXPECT_EQ(parse_settings({{"backend_url", nullptr}, {"session_clock", nullptr}, {"alignment_minutes", nullptr}}, "x"),
              Settings{});
    Settings partial = parse_settings({{"session_clock", {{"open_hour", 10}, {"close_minute", nullptr}}}}, "x");
    ASSERT_TRUE(partial.session_clock.has_value());
    // One given field is enough to create the clock. The null close_minute and the absent
    // open_minute and close_hour all end up unset.
    EXPECT_EQ(*partial.session_clock, SessionClockSettings{.open_hour = 10});
}

TEST_F(ConfigTest, ValuesAreKeptWithoutValidation) {
    // Parsing checks types only. Zero, an empty string and hour 25 are kept as given, and stay
    // distinct from unset, so range checks fall to whoever uses the values.
    Settings settings = parse_settings(
        {{"alignment_minutes", 0}, {"timezone", ""}, {"session_clock", {{"open_hour", 25}, {"close_minute", -1}}}}, "x");
    EXPECT_EQ(settings.alignment_minutes, 0);
    EXPECT_EQ(settings.timezone, "");
    EXPECT_EQ(settings.session_clock->open_hour, 25);
    EXPECT_EQ(settings.session_clock->close_minute, -1);
    EXPECT_EQ(parse_settings({{"alignment_minutes", -15}}, "x").alignment_minutes, -15);
}

TEST_F(ConfigTest, BadFilesAreErrorsNamingTheFileAndTheKey) {
    struct Case {
        std::string content;
        std::string expected;
    };
    // Each row pairs file content with a part of the expected message. Nested keys are reported as
    // a dotted path such as session_clock.open_hour. 1.5 is refused and not truncated, and
    // 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit maximum of 9223372036854775807,
    // so it must not wrap to -1.
    const std::vector<Case> cases = {
        {"{\"timezone\": ", "is not valid JSON: "},
        {"", "is not valid JSON: "},
        {"[1, 2]", "expected a JSON object, got a list"},
        {R"({"backend_url": 5})", "\"backend_url\" must be text, got an integer"},
        {R"({"api_token": 123456789})", "\"api_token\" must be text, got an integer"},
        {R"({"timezone": true})", "\"timezone\" must be text, got a boolean"},
        {R"({"alignment_minutes": "15"})", "\"alignment_minutes\" must be an integer, got text"},
        {R"({"alignment_minutes": 1.5})", "\"alignment_minutes\" must be an integer, got a real number"},
        {R"({"alignment_minutes": 18446744073709551615})", "\"alignment_minutes\" must be an integer in the 64-bit range"},
        {R"({"session_clock": [9, 0]})", "\"session_clock\" must be an object, got a list"},
        {R"({"session_clock": {"open_hour": "9"}})", "\"session_clock.open_hour\" must be an integer, got text"},
        {R"({"backend_ws_base_live": {}})", "\"backend_ws_base_live\" must be text, got an object"},
        {R"({"paper_account_id": 7})", "\"paper_account_id\" must be text, got an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto path = tmp.write("bad.json", c.content);
        try {
            load_settings_file(path);
            // ADD_FAILURE records the problem and lets the remaining cases run, where FAIL would
            // leave the test.
            ADD_FAILURE() << "no error raised";
        } catch (const norvik::ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Settings file " + path.string()));
            EXPECT_THAT(e.what(), HasSubstr(c.expected));
            EXPECT_THAT(e.what(), Not(HasSubstr("123456789")));  // a value is never echoed
        }
    }
}

TEST_F(ConfigTest, MissingFileIsFileNotFound) {
    EXPECT_THROW(load_settings_file(tmp / "absent.json"), norvik::FileNotFoundError);
}

TEST_F(ConfigTest, EnvironmentVariableNamesTheFile) {
    auto path = tmp.write("settings.json", R"({"timezone": "UTC", "alignment_minutes": 1})");
    {
        // The inner block ends this override before the loop below sets the variable again.
        ScopedEnv env(kSettingsEnvVar, path.c_str());
        auto loaded = reload_settings();
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->timezone, "UTC");
        // These are pointers, so equality means the very same object and not a second load with
        // equal content.
        EXPECT_EQ(get_settings(), loaded);  // read once, then kept
    }
    // A null value and an empty one must both mean "no settings". The cast gives both list
    // elements the type const char*; a bare nullptr beside a string literal would not compile
    // here.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv env(kSettingsEnvVar, value);
        EXPECT_EQ(reload_settings(), nullptr);
        EXPECT_EQ(get_settings(), nullptr);
    }
}

TEST_F(ConfigTest, AFileThatFailsToLoadIsTriedAgainAtTheNextCall) {
    auto path = tmp / "later.json";
    ScopedEnv env(kSettingsEnvVar, path.c_str());
    // A failed load must not be remembered as "no settings". The next get_settings therefore tries
    // again and fails the same way, and succeeds once the file exists.
    EXPECT_THROW(reload_settings(), norvik::FileNotFoundError);
    EXPECT_THROW(get_settings(), norvik::FileNotFoundError);
    tmp.write("later.json", R"({"timezone": "UTC"})");
    ASSERT_NE(get_settings(), nullptr);
    EXPECT_EQ(get_settings()->timezone, "UTC");
}

TEST_F(ConfigTest, ArdentVariablesAreNeverRead) {
    // An empty object yields settings with every field unset, so a value taken from either ARDENT
    // variable would show up below.
    auto path = tmp.write("settings.json", "{}");
    ScopedEnv file(kSettingsEnvVar, path.c_str());
    ScopedEnv zone("ARDENT_TZ", "Europe/London");
    ScopedEnv align("ARDENT_ALIGN_MIN", "5");
    auto loaded = reload_settings();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->timezone, std::nullopt);
    EXPECT_EQ(loaded->alignment_minutes, std::nullopt);
}

TEST_F(ConfigTest, ProgramSetSettingsWinAndScopesRestore) {
    auto path = tmp.write("settings.json", R"({"timezone": "Asia/Karachi"})");
    ScopedEnv env(kSettingsEnvVar, path.c_str());

    // The variable still names a readable file with another timezone, which shows that the
    // program's choice takes precedence.
    set_settings(Settings{.timezone = "UTC"});
    EXPECT_EQ(get_settings()->timezone, "UTC");
    {
        ScopedSettings inner(Settings{.alignment_minutes = 30});
        EXPECT_EQ(get_settings()->alignment_minutes, 30);
        // A scope replaces the whole object and merges nothing: the outer "UTC" is invisible here
        // and returns when the scope ends.
        EXPECT_EQ(get_settings()->timezone, std::nullopt);
    }
    EXPECT_EQ(get_settings()->timezone, "UTC");

    set_settings(nullptr);  // "none" is a decision too: the file is not read
    EXPECT_EQ(get_settings(), nullptr);
}

TEST_F(ConfigTest, ResolveBackendWsBaseNeverInventsAHost) {
    // The live address is empty, not absent, and must be treated as not set; it must not fall back
    // to the paper address.
    Settings settings{.backend_ws_base_paper = "wss://paper.example", .backend_ws_base_live = ""};
    EXPECT_EQ(settings.resolve_backend_ws_base(true), "wss://paper.example");
    EXPECT_ERROR(settings.resolve_backend_ws_base(false), norvik::ValueError, "backend_ws_base_live is not set");
    EXPECT_THROW(Settings{}.resolve_backend_ws_base(true), norvik::ValueError);

    set_settings(settings);
    EXPECT_EQ(resolve_backend_ws_base(true), "wss://paper.example");
    set_settings(nullptr);
    try {
        resolve_backend_ws_base(true);
        FAIL() << "no error raised";
    } catch (const norvik::ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("backend_ws_base_paper is not set"));
        // With no settings object at all, the message also names the variable that would supply
        // one.
        EXPECT_THAT(e.what(), HasSubstr("NORVIK_SETTINGS"));
    }
}

TEST_F(ConfigTest, TheLowerLayersSeeTheSettingsThroughTheResolverThisLibraryInstalls) {
    // Nothing here installs it: loading the library did.
    EXPECT_EQ(core::resolved_settings(), nullptr);
    // Missing settings are a null result for resolved_settings, but an error as soon as an address
    // is asked for.
    EXPECT_ERROR(core::resolve_backend_ws_base(false), norvik::ValueError,
                 "backend_ws_base_live is not set: there is no settings object (set NORVIK_SETTINGS)");

    // The live address and two of the clock fields are left out so that the checks below can see
    // gaps survive the trip through the resolver.
    set_settings(Settings{.backend_url = "https://backend.example",
                          .api_token = "token",
                          .timezone = "UTC",
                          .alignment_minutes = 5,
                          .session_clock = SessionClockSettings{.open_hour = 10, .close_minute = 15},
                          .backend_ws_base_paper = "wss://paper.example"});
    auto seen = core::resolved_settings();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->backend_url, "https://backend.example");
    EXPECT_EQ(seen->api_token, "token");
    EXPECT_EQ(seen->timezone, "UTC");
    EXPECT_EQ(seen->alignment_minutes, 5);
    ASSERT_TRUE(seen->session_clock);
    EXPECT_EQ(seen->session_clock->open_hour, 10);
    // An unset field arrives unset; the lower layer gets no zero or default in its place.
    EXPECT_EQ(seen->session_clock->open_minute, std::nullopt);
    EXPECT_EQ(seen->session_clock->close_minute, 15);
    EXPECT_EQ(core::resolve_backend_ws_base(true), "wss://paper.example");
    EXPECT_ERROR(core::resolve_backend_ws_base(false), norvik::ValueError, "backend_ws_base_live is not set");
    {
        ScopedSettings inner(Settings{.timezone = "Asia/Karachi"});
        // The resolver looks up the current settings on each call, so a nested scope is visible at
        // once and its end is too.
        EXPECT_EQ(core::resolved_settings()->timezone, "Asia/Karachi");
    }
    EXPECT_EQ(core::resolved_settings()->timezone, "UTC");
}

TEST_F(ConfigTest, TheResolverLoadsTheFileOnFirstUseAndReportsItsFailure) {
    auto path = tmp / "settings.json";
    ScopedEnv env(kSettingsEnvVar, path.c_str());
    EXPECT_THROW(reload_settings(), norvik::FileNotFoundError);  // leaves "not read yet"
    // The resolver lets the load error through. Returning null would make a broken path look like
    // "no settings".
    EXPECT_THROW(core::resolved_settings(), norvik::FileNotFoundError);
    tmp.write("settings.json", R"({"timezone": "UTC"})");
    // The same retry rule holds through this route: once the file exists, the next call loads it.
    ASSERT_NE(core::resolved_settings(), nullptr);
    EXPECT_EQ(core::resolved_settings()->timezone, "UTC");
}

TEST_F(ConfigTest, DescribeHidesTheTokenAndUrlQueries) {
    Settings settings{.backend_url = "https://backend.example/api?key=QUERYSECRET",
                      .api_token = "TOKENSECRET",
                      .timezone = "UTC",
                      .session_clock = SessionClockSettings{.open_hour = 10}};
    std::string text = settings.describe();
    EXPECT_THAT(text, Not(HasSubstr("TOKENSECRET")));
    EXPECT_THAT(text, Not(HasSubstr("QUERYSECRET")));
    EXPECT_THAT(text, HasSubstr("api_token=<set>"));
    // The closing quote directly after /api shows that the query is cut off whole, not masked.
    EXPECT_THAT(text, HasSubstr("backend_url=\"https://backend.example/api\""));
    // Fields without a value are listed as <unset>, so a partly filled clock can be told from a
    // complete one.
    EXPECT_THAT(text, HasSubstr("open_hour=10, open_minute=<unset>"));
    EXPECT_THAT(Settings{}.describe(), HasSubstr("api_token=<unset>"));
}

// Every object written pairs timezone "Z" + n with alignment_minutes n, so a reader that sees "Z7"
// beside 8 has caught a mix of two objects. Four readers poll while the main thread replaces the
// object 2000 times.
TEST_F(ConfigTest, ReadersNeverSeeAHalfReplacedObject) {
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // Must be set before the readers start, because a null result also counts as torn.
    set_settings(Settings{.timezone = "Z0", .alignment_minutes = 0});
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                auto settings = get_settings();
                // The null check comes first and guards the dereference. The counter is atomic
                // because several readers may raise it at once.
                if (!settings || settings->timezone != "Z" + std::to_string(*settings->alignment_minutes)) ++torn;
            }
        });
    }
    for (int i = 1; i <= 2000; ++i) set_settings(Settings{.timezone = "Z" + std::to_string(i), .alignment_minutes = i});
    // Stops the loops only after the last replacement. The joins must follow before the counter is
    // read and before the flags and threads the readers depend on are destroyed.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace norvik::config
