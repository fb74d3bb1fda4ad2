// norvik-paper: one LIVE paper-trading run of a registered strategy template.
#include <csignal>
#include <string>
#include <vector>

#include "norvik/cli/sim_trading.hpp"

int main(int argc, char** argv) {
    // A console gone away (a closed terminal, a pager that quit) must not end
    // the program in the middle of its stop: writes to it fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return norvik::cli::sim_trading::main(args);
}
