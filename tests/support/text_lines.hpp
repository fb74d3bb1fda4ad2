#pragma once
// Small readers of program output and files for the end-to-end tests.

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace norvik::testing {

// NAME=value pairs of the "export NAME=value" lines of a shell file such as
// the simulator's sim.env.
inline std::vector<std::string> exported(const std::string& env_file) {
    std::vector<std::string> out;
    std::istringstream in(env_file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("export ")) out.push_back(line.substr(7));
    }
    return out;
}

// How often `what` occurs in `text`, without overlaps.
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace norvik::testing
