// A library user's program with no trading run that prints through the
// console channels and returns from main, for the tests of the console's
// two rules and of the program's end:
//
//   console_printer MODE LINES AFTER MARK_FILE
//
// Prints LINES numbered lines (chatty_line(seq, 1), numbered from 0), the
// even ones through log_line (standard output), the odd ones through a
// module logger (standard error), then AFTER more (chatty_line(seq, 2),
// numbered on), and returns 0 from main. MODE says under which rule the
// LINES are printed:
//   plain  none of the keep rule's (a tool, a backtest);
//   run    inside a paper run's scope (ConsoleKeepScope), which ends before
//          the AFTER lines;
//   stop   after a stop began (begin_console_stop()).
// MARK_FILE gets "printed" once the LINES are printed (and, in "run", the
// scope has ended), then "end" just before main returns (each replaced
// whole, by rename).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "chatty_line.hpp"
#include "norvik/utils/logger.hpp"

namespace {

namespace fs = std::filesystem;
namespace logger = norvik::utils::logger;

void mark(const fs::path& file, const std::string& text) {
    const fs::path part = file.string() + ".part";
    std::ofstream(part, std::ios::trunc) << text << '\n';
    std::error_code ignored;
    fs::rename(part, file, ignored);
}

void print(std::uint64_t seq, std::uint64_t phase) {
    const std::string line = norvik::testing::chatty_line(seq, phase);
    if (seq % 2 == 0)
        logger::log_line(line);
    else
        logger::get_logger("norvik.test.console_printer")->info(line);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: console_printer plain|run|stop LINES AFTER MARK_FILE\n";
        return 2;
    }
    const std::string_view mode = argv[1];
    const std::uint64_t lines = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t after = std::strtoull(argv[3], nullptr, 10);
    const fs::path mark_file = argv[4];
    if (mode != "plain" && mode != "run" && mode != "stop") {
        std::cerr << "console_printer: unknown mode " << mode << "\n";
        return 2;
    }
    if (mode == "stop") logger::begin_console_stop();
    {
        std::optional<logger::ConsoleKeepScope> run;
        if (mode == "run") run.emplace();
        for (std::uint64_t seq = 0; seq < lines; ++seq) print(seq, 1);
    }
    mark(mark_file, "printed");
    for (std::uint64_t seq = lines; seq < lines + after; ++seq) print(seq, 2);
    mark(mark_file, "end");
    return 0;
}
