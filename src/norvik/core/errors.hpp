#pragma once
// The error hierarchy of the package, at the bottom of every layer: core uses
// it directly, modules through norvik/utils/exceptions.hpp, which re-exports
// it. Every error is a norvik::Error, which is a std::runtime_error carrying
// one message text. The kinds mirror the error
// vocabulary the modules document ("a value error", "a key error", ...):
// catch the narrowest kind you can handle.
//
// Errors raised "with the failure attached as the cause" nest the cause with
// std::throw_with_nested (raise_with_cause below); std::rethrow_if_nested
// recovers it.

#include <exception>
#include <stdexcept>
#include <string>

namespace norvik {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    ~Error() override;
    // The kind's name as the modules write it ("ValueError", ...).
    virtual const char* kind() const noexcept;
};

#define NORVIK_DECLARE_ERROR(Name, Base)                      \
    class Name : public Base {                                \
    public:                                                   \
        explicit Name(const std::string& message);            \
        ~Name() override;                                     \
        const char* kind() const noexcept override;           \
    }

NORVIK_DECLARE_ERROR(ValueError, Error);
NORVIK_DECLARE_ERROR(TypeError, Error);
NORVIK_DECLARE_ERROR(KeyError, Error);
NORVIK_DECLARE_ERROR(RuntimeError, Error);
// An operation this build or this object does not provide.
NORVIK_DECLARE_ERROR(NotImplementedError, RuntimeError);
NORVIK_DECLARE_ERROR(ImportError, Error);
NORVIK_DECLARE_ERROR(AttributeError, Error);
NORVIK_DECLARE_ERROR(ZeroDivisionError, Error);
NORVIK_DECLARE_ERROR(OverflowError, Error);
// Operating-system failures; the three below are kinds of OSError, so a
// handler for OSError also sees a missing file, a refused connection or a
// time-out.
NORVIK_DECLARE_ERROR(OSError, Error);
NORVIK_DECLARE_ERROR(FileNotFoundError, OSError);
NORVIK_DECLARE_ERROR(ConnectionError, OSError);
NORVIK_DECLARE_ERROR(TimeoutError, OSError);
// Market-data failures: fetching data failed / the symbol does not exist.
NORVIK_DECLARE_ERROR(DataProviderError, Error);
NORVIK_DECLARE_ERROR(SymbolNotFoundError, Error);

#undef NORVIK_DECLARE_ERROR

// A failure of the database engine (SQLite). what() is the engine's own
// message, unchanged; code() and extended_code() are its primary and extended
// result codes (SQLITE_BUSY, SQLITE_IOERR_WRITE, ...). The stores throw it with
// the library's exception nested as the cause.
class DatabaseError : public Error {
public:
    DatabaseError(const std::string& message, int code, int extended_code);
    ~DatabaseError() override;
    const char* kind() const noexcept override;
    int code() const noexcept { return code_; }
    int extended_code() const noexcept { return extended_code_; }
    // Whether the engine refused because another connection holds a lock
    // (busy_code() of code()).
    bool busy() const noexcept { return busy_code(code_); }
    // Whether an SQLite result code is such a refusal: its primary code (the
    // low byte; extended codes carry it there) is SQLITE_BUSY or
    // SQLITE_LOCKED. The one test of it for every store and its callers.
    static bool busy_code(int code) noexcept;

private:
    int code_;
    int extended_code_;
};

// Throws `error` with the exception currently being handled attached as its
// cause. Must be called from inside a catch block.
template <class E>
[[noreturn]] void raise_with_cause(E error) {
    std::throw_with_nested(std::move(error));
}

// Whether `e`, or a failure nested in it as its cause (at any depth), is a
// DatabaseError that is busy(): a write refused because another connection
// holds the lock. A message alone ("database is locked") never counts.
bool refused_busy(const std::exception& e);

// The kind name of an exception: Error::kind() for ours, "Exception" for any
// other std::exception.
const char* error_kind(const std::exception& e) noexcept;

// "Kind: message", the form the modules print for a failure's trace.
std::string describe_error(const std::exception& e);

// "Traceback: Kind: message", then a "\n  Caused by: Kind: message" line for
// each nested cause (std::nested_exception), at most 64 in all; "" for a null
// `error`, "unknown error" for something that is no std::exception.
std::string error_trace(std::exception_ptr error);

}  // namespace norvik
