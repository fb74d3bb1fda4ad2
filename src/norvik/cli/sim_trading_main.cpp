// norvik-paper: one LIVE paper-trading run of a registered strategy template.
#include <string>
#include <vector>

#include "norvik/cli/sim_trading.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return norvik::cli::sim_trading::main(args);
}
