// A library user's paper-trading program that prints a lot, for the console
// tests: a Trader (bot "st", OGDC and HBL) on the simulator whose settings
// the environment holds (sim.env, ARDENT_TOKEN), with a strategy that buys
// 10 of each symbol at every bar close and prints, through the library's
// console line logger, kLinesPerBar numbered lines of kLineBytes bytes each
// (see chatty_line()), so that a console that does not read is left more
// than its room within a few bars.
//
//   chatty_trader PROGRESS_FILE COUNT_FILE [--awaited] [--lines-per-bar N] [--after N]
//
// After each bar PROGRESS_FILE holds "<bars> <numbered lines printed>"
// (replaced whole, by rename). Run in the working folder, until SIGINT or
// SIGTERM; then COUNT_FILE gets "<entries> <lines>": the console writes the
// program printed (one per log_line or print_line call, and per module
// logger line at or above the console level) and the line breaks they held.
// The program returns from main as any user's does: the console's kept
// lines are written at its end by the library itself.
//
// Options: --awaited runs the bot as a program with an event loop of its
// own does: it awaits Trader::start_sim_trading on its io_context, its own
// Asio signal_set cancelling the run at SIGINT or SIGTERM (else the blocking
// run_sim_trading). --lines-per-bar N prints N numbered lines a bar instead.
// --after N prints N more numbered lines once the run has returned, as a
// program's report after its run (numbered on, with bar 0), after
// PROGRESS_FILE has got " returned" appended to its line.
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
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "chatty_line.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader.hpp"
#include "norvik/utils/logger.hpp"

namespace {

namespace fs = std::filesystem;
namespace logger = norvik::utils::logger;

class Chatty : public norvik::strategy::Strategy {
public:
    Chatty(fs::path progress, int lines_per_bar) : progress_(std::move(progress)), lines_per_bar_(lines_per_bar) {}
    std::string class_name() const override { return "Chatty"; }
    void on_data(const norvik::SymbolTables& data) override {
        for (const std::string& symbol : data.symbols()) place_order(symbol, "BUY", 10);
        ++bars_;
        for (int i = 0; i < lines_per_bar_; ++i) logger::log_line(norvik::testing::chatty_line(next_++, bars_));
        write_progress("");
    }
    // Once the run has returned: the progress line says so, then `count`
    // more numbered lines.
    void print_after(std::uint64_t count) {
        write_progress(" returned");
        for (std::uint64_t i = 0; i < count; ++i) logger::log_line(norvik::testing::chatty_line(next_++, 0));
    }

private:
    void write_progress(std::string_view tail) const {
        const fs::path part = progress_.string() + ".part";
        {
            std::ofstream out(part, std::ios::trunc);
            out << bars_ << ' ' << next_ << tail << '\n';
        }
        std::error_code ignored;
        fs::rename(part, progress_, ignored);
    }

    fs::path progress_;
    int lines_per_bar_;
    std::uint64_t bars_ = 0;
    std::uint64_t next_ = 0;
};

// The run as a program with an event loop of its own awaits it: its own
// signal set cancels the run, which ends it normally. (GCC 12 inlines Asio's
// allocation of the spawned coroutine's frame, aligned_alloc, but not always
// its release, which frees it, and takes the pair for a mismatched one: a
// false positive.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void await_run(norvik::trader::Trader& trader, norvik::trader::SimRunOptions options) {
    boost::asio::io_context loop;
    boost::asio::cancellation_signal cancel;
    boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&cancel](const boost::system::error_code& error, int) {
        if (!error) cancel.emit(boost::asio::cancellation_type::terminal);
    });
    std::exception_ptr outcome;
    boost::asio::co_spawn(loop, trader.start_sim_trading(std::move(options)),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                              outcome = error;
                              signals.cancel();
                          }));
    loop.run();
    if (outcome) std::rethrow_exception(outcome);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

int main(int argc, char** argv) {
    bool awaited = false;
    int lines_per_bar = norvik::testing::kLinesPerBar;
    std::uint64_t after = 0;
    bool usage = argc < 3;
    for (int i = 3; i < argc && !usage; ++i) {
        const std::string_view option = argv[i];
        if (option == "--awaited")
            awaited = true;
        else if (option == "--lines-per-bar" && i + 1 < argc)
            lines_per_bar = std::atoi(argv[++i]);
        else if (option == "--after" && i + 1 < argc)
            after = std::strtoull(argv[++i], nullptr, 10);
        else
            usage = true;
    }
    if (usage) {
        std::cerr << "usage: chatty_trader PROGRESS_FILE COUNT_FILE [--awaited] [--lines-per-bar N] [--after N]\n";
        return 2;
    }
    int status = 0;
    std::optional<logger::LogCapture> printed;
    printed.emplace();
    const auto chatty = std::make_shared<Chatty>(argv[1], lines_per_bar);
    try {
        const char* token = std::getenv("ARDENT_TOKEN");
        norvik::trader::Trader trader(chatty, {"OGDC", "HBL"}, {.bot_id = "st"});
        norvik::trader::SimRunOptions options{.api_token = token ? std::optional<std::string>(token) : std::nullopt,
                                              .log_dir = fs::path("logs")};
        if (awaited)
            await_run(trader, std::move(options));
        else
            trader.run_sim_trading(std::move(options));
    } catch (const std::exception& e) {
        logger::log_line(std::string("chatty_trader failed: ") + e.what());
        status = 1;
    }
    chatty->print_after(after);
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
