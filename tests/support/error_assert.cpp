/*
 * Rethrows the exception in flight to sort it by type, so it must run inside a handler.
 */
#include "support/error_assert.hpp"

namespace norvik::testing {

std::string current_exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return describe_error(e);
    } catch (...) {
        return "an exception that is no std::exception";
    }
}

}  // namespace norvik::testing
