// norvik-sim: the local backend and market simulator (norvik_sim/program.hpp).
#include <string>
#include <vector>

#include "norvik_sim/program.hpp"

int main(int argc, char** argv) {
    // Before any thread starts: SIGINT and SIGTERM are taken by the waiting
    // thread alone (sigtimedwait).
    norvik::sim::program::block_stop_signals();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return norvik::sim::program::main(args);
}
