/*
 * Checks that settings lookups go to the resolver installed at that moment: scopes nest, the
 * innermost answers alone, and its end brings back the one before, down to none, where the
 * settings pointer is null and a base lookup throws ValueError.
 */
#include "norvik/core/settings_resolver.hpp"

#include <gtest/gtest.h>

#include "norvik/core/errors.hpp"
#include "support/error_assert.hpp"

namespace norvik::core {
namespace {

// This program does not load the settings layer, so no resolver is installed
// unless a test installs one.
TEST(SettingsResolver, WithoutAResolverThereAreNoSettings) {
    EXPECT_EQ(resolved_settings(), nullptr);
    // The flag picks the setting the message names: true the paper one, false the live one.
    EXPECT_ERROR(resolve_backend_ws_base(true), ValueError,
                 "backend_ws_base_paper is not set: there is no settings object (set NORVIK_SETTINGS)");
    EXPECT_ERROR(resolve_backend_ws_base(false), ValueError,
                 "backend_ws_base_live is not set: there is no settings object (set NORVIK_SETTINGS)");
}

TEST(SettingsResolver, TheInstalledResolverAnswersUntilItsScopeEnds) {
    {
        ScopedSettingsResolver outer({
            .settings = [] {
                return std::make_shared<const ResolvedSettings>(ResolvedSettings{.timezone = "UTC"});
            },
            .backend_ws_base = [](bool paper) { return std::string(paper ? "ws://paper" : "ws://live"); },
        });
        // ASSERT, since the next line dereferences the pointer.
        ASSERT_NE(resolved_settings(), nullptr);
        EXPECT_EQ(resolved_settings()->timezone, "UTC");
        EXPECT_EQ(resolve_backend_ws_base(true), "ws://paper");
        EXPECT_EQ(resolve_backend_ws_base(false), "ws://live");
        {
            // A member left null behaves as with no resolver.
            ScopedSettingsResolver inner({.settings = nullptr, .backend_ws_base = [](bool) { return std::string("x"); }});
            // Null, not the outer scope's "UTC" settings: a null member does not fall through to
            // the enclosing resolver.
            EXPECT_EQ(resolved_settings(), nullptr);
            EXPECT_EQ(resolve_backend_ws_base(true), "x");
        }
        EXPECT_EQ(resolved_settings()->timezone, "UTC");
        EXPECT_EQ(resolve_backend_ws_base(true), "ws://paper");
    }
    // Nothing may stay installed, or the test above would fail when run after this one.
    EXPECT_EQ(resolved_settings(), nullptr);
    EXPECT_THROW(resolve_backend_ws_base(true), ValueError);
}

}  // namespace
}  // namespace norvik::core
