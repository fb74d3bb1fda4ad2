/*
 * Gives the exception classes their constructors and kind names, and turns a caught exception into
 * text or into a yes/no answer about a database lock. Two functions follow the chain of causes
 * that raise_with_cause builds: refused_busy by recursion, error_trace by a loop. The loop formats
 * each std::exception with describe_error, which takes the kind from error_kind.
 */
#include "norvik/core/errors.hpp"

// Only the result codes (constants of SQLite's C interface): nothing links
// SQLite here.
#include <sqlite3.h>

namespace norvik {

Error::Error(const std::string& message) : std::runtime_error(message) {}
Error::~Error() = default;
const char* Error::kind() const noexcept { return "Error"; }

// The kind text is the stringized class name, so the KeyError line yields "KeyError" and renaming
// a class changes what kind() reports.
#define NORVIK_DEFINE_ERROR(Name, Base)                                   \
    Name::Name(const std::string& message) : Base(message) {}             \
    Name::~Name() = default;                                              \
    const char* Name::kind() const noexcept { return #Name; }

NORVIK_DEFINE_ERROR(ValueError, Error)
NORVIK_DEFINE_ERROR(TypeError, Error)
NORVIK_DEFINE_ERROR(KeyError, Error)
NORVIK_DEFINE_ERROR(RuntimeError, Error)
NORVIK_DEFINE_ERROR(NotImplementedError, RuntimeError)
NORVIK_DEFINE_ERROR(ImportError, Error)
NORVIK_DEFINE_ERROR(AttributeError, Error)
NORVIK_DEFINE_ERROR(ZeroDivisionError, Error)
NORVIK_DEFINE_ERROR(OverflowError, Error)
NORVIK_DEFINE_ERROR(OSError, Error)
NORVIK_DEFINE_ERROR(FileNotFoundError, OSError)
NORVIK_DEFINE_ERROR(ConnectionError, OSError)
NORVIK_DEFINE_ERROR(TimeoutError, OSError)
NORVIK_DEFINE_ERROR(DataProviderError, Error)
NORVIK_DEFINE_ERROR(SymbolNotFoundError, Error)

#undef NORVIK_DEFINE_ERROR

DatabaseError::DatabaseError(const std::string& message, int code, int extended_code)
    : Error(message), code_(code), extended_code_(extended_code) {}
DatabaseError::~DatabaseError() = default;
const char* DatabaseError::kind() const noexcept { return "DatabaseError"; }

// Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool DatabaseError::busy_code(int code) noexcept {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool refused_busy(const std::exception& e) {
    if (const auto* store = dynamic_cast<const DatabaseError*>(&e); store && store->busy()) return true;
    // std::throw_with_nested throws a type derived from both the error and std::nested_exception,
    // so this cross-cast finds the cause.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    // rethrow_nested() with a null pointer would call std::terminate.
    if (!nested || !nested->nested_ptr()) return false;
    try {
        nested->rethrow_nested();
    } catch (const std::exception& cause) {
        return refused_busy(cause);
    } catch (...) {
    }
    // Reached when the cause is no std::exception, which ends the search.
    return false;
}

const char* error_kind(const std::exception& e) noexcept {
    if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
    return "Exception";
}

std::string describe_error(const std::exception& e) {
    return std::string(error_kind(e)) + ": " + e.what();
}

std::string error_trace(std::exception_ptr error) {
    std::string trace;
    for (int depth = 0; error && depth < 64; ++depth) {
        std::exception_ptr next;
        trace += depth == 0 ? "Traceback: " : "\n  Caused by: ";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            trace += describe_error(e);
            try {
                // Returns normally when `e` carries no nested exception; `next` then stays null
                // and the loop ends.
                std::rethrow_if_nested(e);
            } catch (...) {
                next = std::current_exception();
            }
        } catch (...) {
            trace += "unknown error";
        }
        error = next;
    }
    return trace;
}

}  // namespace norvik
