// The namespace only re-exposes functions of other modules; this source gives
// it the library every module has and checks that its header stands alone.
#include "norvik/trader_core/utils.hpp"
