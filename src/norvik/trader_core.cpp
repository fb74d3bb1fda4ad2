// The package only re-exposes classes of its modules; this source gives it
// the library every module has and checks that its header stands alone.
#include "norvik/trader_core.hpp"
