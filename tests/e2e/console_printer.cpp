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
//   plain     none of the keep rule's (a tool, a backtest);
//   run       inside a paper run's scope (ConsoleKeepScope), which ends
//             before the AFTER lines;
//   stopped   as in run, the run's stop begun (begin_console_stop()) before
//             the LINES: the AFTER lines come once the stopped run returned;
//   stopping  as in stopped, but the program ends by exit(0) while the run
//             still stops, the AFTER lines printed in it too;
//   paper     a program that keeps its lines all its life
//             (begin_console_keep(), as norvik-paper), its run stopped as
//             in stopped.
// MARK_FILE gets "printed" once the LINES are printed (and, but in
// stopping, the run's scope has ended), then "end" just before the program
// ends (each replaced whole, by rename).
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
        std::cerr << "usage: console_printer plain|run|stopped|stopping|paper LINES AFTER MARK_FILE\n";
        return 2;
    }
    const std::string_view mode = argv[1];
    const std::uint64_t lines = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t after = std::strtoull(argv[3], nullptr, 10);
    const fs::path mark_file = argv[4];
    if (mode != "plain" && mode != "run" && mode != "stopped" && mode != "stopping" && mode != "paper") {
        std::cerr << "console_printer: unknown mode " << mode << "\n";
        return 2;
    }
    if (mode == "paper") logger::begin_console_keep();
    {
        std::optional<logger::ConsoleKeepScope> run;
        if (mode != "plain") run.emplace();
        if (mode == "stopped" || mode == "stopping" || mode == "paper") logger::begin_console_stop();
        for (std::uint64_t seq = 0; seq < lines; ++seq) print(seq, 1);
        if (mode == "stopping") {
            mark(mark_file, "printed");
            for (std::uint64_t seq = lines; seq < lines + after; ++seq) print(seq, 2);
            mark(mark_file, "end");
            std::exit(0);
        }
    }
    mark(mark_file, "printed");
    for (std::uint64_t seq = lines; seq < lines + after; ++seq) print(seq, 2);
    mark(mark_file, "end");
    return 0;
}
