#pragma once
// One way for tests to say "this call fails with this error":
//
//   EXPECT_ERROR(store.get("k"), norvik::ValueError, "Invalid isoformat string: 'x'");
//
// passes only when the statement throws a `Kind` whose what() is exactly the
// message. For our errors the kind must match exactly too: a FileNotFoundError
// does not pass for OSError (one thrown with a nested cause still passes).
// The failure message names what was thrown instead.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

#include "norvik/core/errors.hpp"

namespace norvik::testing {

// "Kind: message" of the exception being handled, for failure messages.
std::string current_exception_text();

template <class Kind, class Call>
::testing::AssertionResult raises(Call&& call, std::string_view message) {
    try {
        call();
    } catch (const Kind& e) {
        if constexpr (std::is_base_of_v<Error, Kind>) {
            // The qualified call skips virtual dispatch: Kind's own name.
            if (std::string_view(e.kind()) != e.Kind::kind()) {
                return ::testing::AssertionFailure() << "threw " << current_exception_text();
            }
        }
        if (std::string_view(e.what()) != message) {
            return ::testing::AssertionFailure() << "message is \"" << e.what() << "\", expected \"" << message
                                                 << "\"";
        }
        return ::testing::AssertionSuccess();
    } catch (...) {
        return ::testing::AssertionFailure() << "threw " << current_exception_text();
    }
    return ::testing::AssertionFailure() << "threw nothing";
}

}  // namespace norvik::testing

#define EXPECT_ERROR(statement, Kind, message) \
    EXPECT_TRUE(::norvik::testing::raises<Kind>([&] { statement; }, message)) << "from: " #statement
#define ASSERT_ERROR(statement, Kind, message) \
    ASSERT_TRUE(::norvik::testing::raises<Kind>([&] { statement; }, message)) << "from: " #statement
