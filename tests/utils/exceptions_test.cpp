/*
 * Checks how the exception types relate, carry a cause and describe themselves, which handlers and
 * log messages depend on.
 */
#include "norvik/utils/exceptions.hpp"

#include <gtest/gtest.h>

namespace norvik {
namespace {

TEST(Exceptions, OsErrorFamilyIsCaughtAsOsError) {
    auto throw_and_catch = [](auto error) {
        try {
            throw error;
        } catch (const OSError& e) {
            // Read through the base reference, kind() still names the type that was thrown.
            return std::string(e.kind());
        }
    };
    EXPECT_EQ(throw_and_catch(FileNotFoundError("x")), "FileNotFoundError");
    EXPECT_EQ(throw_and_catch(ConnectionError("x")), "ConnectionError");
    EXPECT_EQ(throw_and_catch(TimeoutError("x")), "TimeoutError");
}

TEST(Exceptions, RaiseWithCauseNestsTheHandledFailure) {
    try {
        try {
            throw ValueError("bad number");
        } catch (...) {
            // Must run inside a handler, because the cause it attaches is the exception being
            // handled at that moment.
            raise_with_cause(DataProviderError("Failed to read CSV header: bad number"));
        }
    } catch (const DataProviderError& outer) {
        EXPECT_STREQ(outer.what(), "Failed to read CSV header: bad number");
        try {
            std::rethrow_if_nested(outer);
            FAIL() << "no cause attached";
        } catch (const ValueError& cause) {
            EXPECT_STREQ(cause.what(), "bad number");
        }
    }
}

TEST(Exceptions, DescribeErrorNamesTheKind) {
    EXPECT_EQ(describe_error(KeyError("price")), "KeyError: price");
    // An exception from outside the library's own types is labelled plain "Exception".
    EXPECT_EQ(describe_error(std::runtime_error("boom")), "Exception: boom");
}

}  // namespace
}  // namespace norvik
