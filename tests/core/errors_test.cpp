/*
 * Throws the library's errors and checks what handlers see through their base classes: the kind,
 * the message and the codes. It then follows error_trace() through an exception with a nested
 * cause, and finally turns EXPECT_ERROR on itself, so that the macro the other tests rely on is
 * shown to fail when it should.
 */
#include "norvik/core/errors.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/error_assert.hpp"

namespace norvik {
namespace {

TEST(Errors, NotImplementedIsARuntimeError) {
    try {
        throw NotImplementedError("no bars for this feed");
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.kind(), "NotImplementedError");
        EXPECT_EQ(describe_error(e), "NotImplementedError: no bars for this feed");
    }
}

TEST(Errors, DatabaseErrorKeepsTheEngineMessageAndCodes) {
    try {
        throw DatabaseError("database is locked", 5, 517);
    } catch (const Error& e) {
        EXPECT_STREQ(e.kind(), "DatabaseError");
        EXPECT_STREQ(e.what(), "database is locked");
        const auto& db = dynamic_cast<const DatabaseError&>(e);
        EXPECT_EQ(db.code(), 5);
        EXPECT_EQ(db.extended_code(), 517);
    }
}

TEST(Errors, DatabaseErrorIsNoRuntimeError) {
    // Binding the temporary to a const reference keeps it alive until the end of the test, so the
    // cast looks at a live object.
    const Error& e = DatabaseError("disk I/O error", 10, 778);
    EXPECT_EQ(dynamic_cast<const RuntimeError*>(&e), nullptr);
}

TEST(Errors, TraceNamesEachNestedCauseInOrder) {
    EXPECT_EQ(error_trace(nullptr), "");
    // An int has no kind or message to print, so the trace falls back to a fixed text.
    EXPECT_EQ(error_trace(std::make_exception_ptr(42)), "Traceback: unknown error");
    std::exception_ptr nested;
    try {
        try {
            throw ValueError("bad number");
        } catch (...) {
            // throw_with_nested() stores the exception being handled, so it has to run inside this
            // handler for ValueError to become the cause.
            std::throw_with_nested(DataProviderError("fetch failed"));
        }
    } catch (...) {
        nested = std::current_exception();
    }
    EXPECT_EQ(error_trace(nested), "Traceback: DataProviderError: fetch failed\n  Caused by: ValueError: bad number");
    EXPECT_EQ(error_trace(std::make_exception_ptr(std::runtime_error("plain"))), "Traceback: Exception: plain");
}

TEST(ErrorAssertion, PassesOnlyForTheExactKindAndMessage) {
    EXPECT_ERROR(throw ValueError("bad"), ValueError, "bad");
    EXPECT_ERROR(raise_with_cause(KeyError("k")), KeyError, "k");  // outside a handler: no cause, still a KeyError
    // The outer macro catches the inner failure and passes only if that failure occurs and
    // contains the given text.
    EXPECT_NONFATAL_FAILURE(EXPECT_ERROR(throw ValueError("bad"), ValueError, "good"),
                            "message is \"bad\", expected \"good\"");
    EXPECT_NONFATAL_FAILURE(EXPECT_ERROR(throw FileNotFoundError("f"), OSError, "f"), "threw FileNotFoundError: f");
    EXPECT_NONFATAL_FAILURE(EXPECT_ERROR(throw KeyError("k"), ValueError, "k"), "threw KeyError: k");
    EXPECT_NONFATAL_FAILURE(EXPECT_ERROR(static_cast<void>(0), ValueError, "x"), "threw nothing");
}

}  // namespace
}  // namespace norvik
