#pragma once
// For sources that talk to SQLite through SQLiteCpp (never included from a
// public header): the one place that turns the library's exception into
// norvik::DatabaseError, so callers of every store catch one kind.
//
//   } catch (const SQLite::Exception& e) {
//       core::raise_database_error(e);
//   }

#include <SQLiteCpp/Exception.h>

#include "norvik/core/errors.hpp"

namespace norvik::core {

// Throws DatabaseError with `e`'s message and result codes, `e` nested as the
// cause. Must be called from the catch block that handles `e`.
[[noreturn]] inline void raise_database_error(const SQLite::Exception& e) {
    raise_with_cause(DatabaseError(e.what(), e.getErrorCode(), e.getExtendedErrorCode()));
}

}  // namespace norvik::core
