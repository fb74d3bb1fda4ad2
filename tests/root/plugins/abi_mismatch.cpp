// A plugin built for another version of the interface: its entry point
// reports tag 2 and would fail loudly if its listing ever ran.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int norvik_strategy_exports(int, void* exports) {
    if (exports != nullptr) std::abort();
    return 2;
}
