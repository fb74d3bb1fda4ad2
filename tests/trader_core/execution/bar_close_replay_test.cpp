// Recorded market-stream frames replayed, without a socket, through the
// feed's message handler and the bar-close road (the engine's bar-close and
// raw-tick steps, routed as the road routes them), against the backtest
// engine over the bars binned from the same prints: the bars, the signals,
// the trades, the fill prices and the final cash agree as
// support/parity/live_parity.hpp says. The end-to-end parity test holds the
// programs to the same; this one shows a break without the simulator.
//
// The recording is made here, deterministically: three symbols, one below 10
// (no synthetic spread), a frame every 30 s of stream time carrying the
// symbols that printed, each print with a book of its own that no fill may
// take. One case goes silent for three whole intervals in the middle: the bar
// open when the silence began closes on the first print after it, the feed
// says once which intervals went without a bar, and the trades still match
// the backtest's, which has no bars there either.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/param_map.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/reversal.hpp"
#include "norvik/utils/logger.hpp"
#include "support/parity/live_parity.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace feed_ns = norvik::data::bar_stream_feed;
namespace parity = norvik::testing::parity;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::TempDir;
using BaseStrategy = norvik::trader_core::strategies::base::BaseStrategy;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kCapital = 100'000'000.0;
constexpr double kNotional = 100'000.0;
const std::vector<std::string> kSymbols = {"OGDC", "HBL", "KEL"};

// The stream as recorded: each frame with its receipt time, and its prints
// in arrival order.
struct Recording {
    std::vector<Json> frames;
    std::vector<DateTime> received;
    std::vector<parity::Print> prints;
};

struct Instrument {
    const char* symbol;
    std::int64_t paisa;  // price in hundredths
    std::int64_t step;   // the largest move of one print, in hundredths
};

// A small linear congruential generator: the same recording on every run.
class Dice {
public:
    std::int64_t below(std::int64_t n) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::int64_t>((state_ >> 33) % static_cast<std::uint64_t>(n));
    }

private:
    std::uint64_t state_ = 20251020;
};

// `bars` intervals of 15 minutes of frames from a start in the middle of
// one; with `silence_after_bars`, no frame at all for the 52.5 minutes that
// follow that many intervals (three whole intervals without an entry).
Recording record(int bars, std::optional<int> silence_after_bars) {
    constexpr auto kStep = std::chrono::seconds(30);
    std::vector<Instrument> instruments = {{"OGDC", 23'100, 8}, {"HBL", 17'000, 6}, {"KEL", 550, 1}};
    Dice dice;
    Recording out;
    const DateTime start = DateTime::utc(2025, 10, 20, 5, 7, 30);
    const int steps = bars * 30;
    DateTime at = start;
    for (int n = 0; n < steps; ++n, at += kStep) {
        if (silence_after_bars && n == *silence_after_bars * 30) at += std::chrono::seconds(52 * 60 + 30);
        Json ticks = Json::object();
        for (Instrument& ins : instruments) {
            if (dice.below(4) == 0) continue;  // a quarter of the steps without a print
            ins.paisa = std::max<std::int64_t>(ins.step * 10, ins.paisa + dice.below(2 * ins.step + 1) - ins.step);
            const double price = static_cast<double>(ins.paisa) / 100.0;
            const std::int64_t volume = 100 + dice.below(4900);
            ticks[ins.symbol] = Json{{"symbol", ins.symbol},
                                     {"last", price},
                                     {"price", price},
                                     {"volume", volume},
                                     {"bid", static_cast<double>(ins.paisa - 2) / 100.0},
                                     {"ask", static_cast<double>(ins.paisa + 3) / 100.0},
                                     {"timestamp_ms", at.unix_millis()}};
            out.prints.push_back({ins.symbol, at, price, volume});
        }
        if (ticks.empty()) continue;
        out.frames.push_back(Json{{"type", "market_ticks"}, {"ticks", std::move(ticks)}});
        out.received.push_back(at + std::chrono::milliseconds(200));
    }
    return out;
}

// What a replay left: the run, and every line the engine and the feed wrote.
struct Replayed {
    parity::LiveRun live;
    std::vector<std::string> lines;
};

// The frames through a feed that is never started and an engine over it,
// on a manual clock set to each frame's receipt.
Replayed replay(const Recording& recording, std::shared_ptr<BaseStrategy> strategy, const TempDir& dir) {
    auto clock = std::make_shared<norvik::core::ManualClock>(recording.received.front());
    feed_ns::BarStreamFeedOptions feed_options;
    feed_options.symbols = kSymbols;
    feed_options.websocket_url = "ws://127.0.0.1:9/ws/market";
    feed_options.clock = clock;
    feed_options.getenv = [](const std::string&) -> std::optional<std::string> { return "0"; };
    auto feed = std::make_shared<feed_ns::BarStreamFeed>(feed_options);

    auto config = std::make_shared<ce::EngineConfig>();
    config->position_notional = kNotional;
    config->initial_cash = kCapital;
    config->revaluation_interval = 0;
    ce::EngineOptions options;
    options.data_service = feed;
    options.config = config;
    options.bot_id = "replay";
    options.clock = clock;
    options.base_dir = dir.path();
    options.status_cache_ttl = norvik::core::Duration::zero();
    options.durable_account = false;
    auto engine = ce::TradingEngine::create(kSymbols, std::move(strategy), options);
    // The road's routing (a weak reference: the engine owns the feed).
    feed->on_bar_close([weak = std::weak_ptr(engine)](const norvik::data::tick_binner::AggregatedBar& bar) {
        if (auto e = weak.lock()) e->_on_websocket_bar_close(bar);
    });
    feed->on_raw_tick([weak = std::weak_ptr(engine)](const norvik::data::tick_binner::RawTick& tick) {
        if (auto e = weak.lock()) e->_on_backend_heartbeat_tick(tick);
    });

    // The console lines are read from the capture; the console itself stays quiet.
    std::ostringstream quiet_out, quiet_err;
    const norvik::utils::logger::ScopedConsole quiet(quiet_out, quiet_err, false);
    const norvik::utils::logger::LogCapture capture;
    for (std::size_t i = 0; i < recording.frames.size(); ++i) {
        clock->set(recording.received[i]);
        feed->_handle_shard_message(recording.frames[i]);
    }
    std::string console;
    for (const std::string& line : capture.texts_of(norvik::utils::logger::kLogLineName)) console += line + "\n";
    Replayed out;
    out.live.bars = parity::logged_bars(console);
    out.live.fills = parity::fills_of(engine->portfolio()->get_trades(1'000'000));
    out.live.final_cash = engine->portfolio()->get_summary().cash;
    out.lines = capture.texts();
    return out;
}

std::size_t intervals_with_prints(const Recording& recording, const std::string& symbol) {
    constexpr std::int64_t kInterval = 15LL * 60 * 1'000'000;
    std::set<std::int64_t> intervals;
    for (const parity::Print& p : recording.prints)
        if (p.symbol == symbol) intervals.insert(p.time.unix_micros() / kInterval);
    return intervals.size();
}

struct ReplayCase {
    std::string name;
    std::string config;  // the template's parameters
    bool sma;            // sma_momentum, else vwap_reversion
    std::optional<int> silence_after_bars;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class BarCloseReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(BarCloseReplay, TradesTheRecordedStreamAsTheBacktestTradesItsBars) {
    const ReplayCase& c = GetParam();
    const Json params = norvik::core::json::parse(c.config);
    const auto make = [&]() -> std::shared_ptr<BaseStrategy> {
        const norvik::core::ParamMap p(params);
        if (c.sma) return std::make_shared<norvik::trader_core::strategies::momentum::SMAMomentumStrategy>(p);
        return std::make_shared<norvik::trader_core::strategies::reversal::VWAPReversionStrategy>(p);
    };
    TempDir dir;
    const Recording recording = record(30, c.silence_after_bars);
    const Replayed replayed = replay(recording, make(), dir);
    const parity::LiveRun& live = replayed.live;
    // Every recorded print is the market's own: none is set aside.
    for (const std::string& line : replayed.lines) EXPECT_THAT(line, Not(HasSubstr("Skipped bad entry")));
    // The silence is told once, with the three intervals each symbol lacks.
    std::vector<std::string> outage_lines;
    for (const std::string& line : replayed.lines)
        if (line.find("Market stream silent from") != std::string::npos) outage_lines.push_back(line);
    if (c.silence_after_bars) {
        ASSERT_EQ(outage_lines.size(), 1u);
        for (const std::string& symbol : kSymbols) EXPECT_THAT(outage_lines[0], HasSubstr(symbol + " 3 ("));
    } else {
        EXPECT_THAT(outage_lines, ::testing::IsEmpty());
    }
    for (const std::string& symbol : kSymbols) {
        ASSERT_TRUE(live.bars.count(symbol)) << symbol;
        // Every interval with a print closed a bar but the last, still open.
        EXPECT_EQ(live.bars.at(symbol).size() + 1, intervals_with_prints(recording, symbol)) << symbol;
    }
    const parity::Figures figures = parity::check_parity(
        recording.prints, live,
        {.make_template = make, .initial_cash = kCapital, .position_notional = kNotional, .work_dir = dir.path()});
    EXPECT_GE(figures.live_buys, 1u);
    EXPECT_GE(figures.live_sells, 1u);
    std::cout << c.name << ": " << parity::describe(figures) << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Templates, BarCloseReplay,
    ::testing::Values(ReplayCase{"sma_momentum", R"({"ma_period": 3})", true, std::nullopt},
                      ReplayCase{"sma_momentum_silence", R"({"ma_period": 3})", true, 12},
                      ReplayCase{"vwap_reversion", R"({"lookback": 6, "threshold_pct": 0.25})", false, std::nullopt},
                      ReplayCase{"vwap_reversion_silence", R"({"lookback": 6, "threshold_pct": 0.25})", false, 12}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return info.param.name; });

}  // namespace
