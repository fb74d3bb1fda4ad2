// A library user's paper-trading program that prints a lot, for the console
// tests: a Trader (bot "st", OGDC and HBL) on the simulator whose settings
// the environment holds (sim.env, ARDENT_TOKEN), with a strategy that buys
// 10 of each symbol at every bar close and prints, through the library's
// console line logger, kLinesPerBar numbered lines of kLineBytes bytes each
// (see chatty_line()), so that a console that does not read is left more
// than its room within a few bars.
//
//   chatty_trader PROGRESS_FILE COUNT_FILE
//
// After each bar PROGRESS_FILE holds "<bars> <numbered lines printed>"
// (replaced whole, by rename). Run in the working folder, until SIGINT or
// SIGTERM; then COUNT_FILE gets "<entries> <lines>": the console writes the
// program printed (one per log_line or print_line call, and per module
// logger line at or above the console level) and the line breaks they held.
// The program returns from main as any user's does: the console's kept
// lines are written at its end by the library itself.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "chatty_line.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader.hpp"
#include "norvik/utils/logger.hpp"

namespace {

namespace fs = std::filesystem;
namespace logger = norvik::utils::logger;

class Chatty : public norvik::strategy::Strategy {
public:
    explicit Chatty(fs::path progress) : progress_(std::move(progress)) {}
    std::string class_name() const override { return "Chatty"; }
    void on_data(const norvik::SymbolTables& data) override {
        for (const std::string& symbol : data.symbols()) place_order(symbol, "BUY", 10);
        ++bars_;
        for (int i = 0; i < norvik::testing::kLinesPerBar; ++i)
            logger::log_line(norvik::testing::chatty_line(next_++, bars_));
        const fs::path part = progress_.string() + ".part";
        {
            std::ofstream out(part, std::ios::trunc);
            out << bars_ << ' ' << next_ << '\n';
        }
        std::error_code ignored;
        fs::rename(part, progress_, ignored);
    }

private:
    fs::path progress_;
    std::uint64_t bars_ = 0;
    std::uint64_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: chatty_trader PROGRESS_FILE COUNT_FILE\n";
        return 2;
    }
    int status = 0;
    std::optional<logger::LogCapture> printed;
    printed.emplace();
    try {
        const char* token = std::getenv("ARDENT_TOKEN");
        norvik::trader::Trader trader(std::make_shared<Chatty>(argv[1]), {"OGDC", "HBL"}, {.bot_id = "st"});
        trader.run_sim_trading({.api_token = token ? std::optional<std::string>(token) : std::nullopt,
                                .log_dir = fs::path("logs")});
    } catch (const std::exception& e) {
        logger::log_line(std::string("chatty_trader failed: ") + e.what());
        status = 1;
    }
    // What reached the console's channels: module lines below the console
    // level are captured but never printed.
    std::uint64_t entries = 0, lines = 0;
    for (const logger::CapturedLine& line : printed->lines()) {
        const bool console = line.logger == logger::kLogLineName || line.logger == logger::kStdoutName ||
                             line.level >= logger::console_level();
        if (!console) continue;
        ++entries;
        // The text, its line break and the trace's lines (each write's line
        // breaks, the text's own included).
        lines += 1 + std::count(line.text.begin(), line.text.end(), '\n') +
                 (line.trace.empty() ? 0 : 1 + std::count(line.trace.begin(), line.trace.end(), '\n'));
    }
    std::ofstream(argv[2]) << entries << ' ' << lines << '\n';
    return status;
}
