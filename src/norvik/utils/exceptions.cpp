// The module's one source: its header re-exports the hierarchy built into
// norvik_core, and must stand on its own.
#include "norvik/utils/exceptions.hpp"
