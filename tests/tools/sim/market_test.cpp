// The simulator's market: model determinism, tick rounding and band, the PSX
// calendar of its clock, the stream frames, and the oracle bars against the
// bars a BarStreamFeed builds from the stream (also across a dropped
// connection).
#include "norvik_sim/market.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/error_assert.hpp"
#include "support/spawn.hpp"

namespace norvik::sim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DateTime;
using data::tick_binner::AggregatedBar;
using data::tick_binner::RawTick;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::wait_until;

// Monday 2025-10-20 09:30 PKT.
const DateTime kMondayOpen = DateTime::utc(2025, 10, 20, 4, 30);

// Runs the bare model with no Market or clock around it. Each step covers ten seconds, and every
// 400 steps a new day starts. The last argument of step is the progress through that day, from 0
// to 399/400. At i = 0 start_day runs before the first step; 2000 steps make five days.
std::vector<Print> run_model(std::uint64_t seed, const std::vector<std::string>& symbols, int steps) {
    MarketModel model(seed, select_instruments(symbols));
    std::vector<Print> all;
    for (int i = 0; i < steps; ++i) {
        if (i % 400 == 0) model.start_day();
        auto prints = model.step(kMondayOpen + std::chrono::seconds(i * 10), 10s, (i % 400) / 400.0);
        all.insert(all.end(), prints.begin(), prints.end());
    }
    return all;
}

// Keeps the order of the prints, so the results of two runs can be compared position by position.
std::vector<Print> of_symbol(const std::vector<Print>& prints, const std::string& symbol) {
    std::vector<Print> out;
    for (const Print& p : prints) {
        if (p.symbol == symbol) out.push_back(p);
    }
    return out;
}

// Prices are compared exactly, without a tolerance: the same seed must give the same doubles, not
// merely close ones.
bool same_prints(const std::vector<Print>& a, const std::vector<Print>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].symbol != b[i].symbol || a[i].time != b[i].time || a[i].price != b[i].price || a[i].size != b[i].size ||
            a[i].bid != b[i].bid || a[i].ask != b[i].ask) {
            return false;
        }
    }
    return true;
}

// Results must be repeatable for a seed, and a symbol's path must not depend on which others are
// simulated. If all symbols drew from one shared random sequence, adding LUCK would shift the
// draws of OGDC and HBL.
TEST(MarketModel, TheSameSeedGivesTheSamePrintsAndAnotherSymbolChangesNoneOfThem) {
    const auto first = run_model(42, {"OGDC", "HBL"}, 2000);
    const auto again = run_model(42, {"OGDC", "HBL"}, 2000);
    // Two empty runs would compare equal, so make sure there is something to compare.
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(same_prints(first, again));
    EXPECT_FALSE(same_prints(first, run_model(43, {"OGDC", "HBL"}, 2000)));
    const auto wider = run_model(42, {"OGDC", "HBL", "LUCK"}, 2000);
    EXPECT_TRUE(same_prints(of_symbol(first, "OGDC"), of_symbol(wider, "OGDC")));
    EXPECT_TRUE(same_prints(of_symbol(first, "HBL"), of_symbol(wider, "HBL")));
}

TEST(MarketModel, PrintsSitOnTheTickInsideTheDailyBandAtTheBidOrTheAsk) {
    // KEL (Rs ~5.5: the Rs 1 floor of the band is wider than 10 %) and a
    // volatile generic name; many days so that the band is reached.
    MarketModel model(7, select_instruments({"KEL", "TRG", "ZZZ"}));
    for (int day = 0; day < 30; ++day) {
        model.start_day();
        std::map<std::string, double> ldcp;
        // The band is measured from the previous close, which start_day sets. It therefore has to
        // be read after start_day, once for each day.
        for (const Instrument& ins : model.instruments()) ldcp[ins.symbol] = model.day(ins.symbol).previous_close;
        for (int i = 0; i < 360; ++i) {
            for (const Print& p : model.step(kMondayOpen + std::chrono::minutes(i), 60s, i / 360.0)) {
                // The band is 10 % of the previous close but at least Rs 1. At 5.5, ten per cent
                // is 0.55, so the floor gives 4.5 to 6.5; at 200 the width is 20.
                const double width = std::max(ldcp[p.symbol] * 0.10, 1.0);
                // The price must be a whole number of hundredths; the tolerance absorbs the binary
                // rounding of the product.
                EXPECT_NEAR(p.price * 100.0, std::round(p.price * 100.0), 1e-6) << p.symbol;
                EXPECT_LE(p.price, ldcp[p.symbol] + width + 1e-9) << p.symbol;
                EXPECT_GE(p.price, ldcp[p.symbol] - width - 1e-9) << p.symbol;
                EXPECT_LT(p.bid, p.ask) << p.symbol;
                // Exact equality is intended: a print takes the value of one side of the quote and
                // is not computed separately.
                EXPECT_TRUE(p.price == p.bid || p.price == p.ask) << p.symbol;
                EXPECT_GE(p.size, 1);
            }
        }
    }
}

// The cases are written in UTC and named in Karachi time, five hours ahead. They cover each status
// text, and the forced modes at hours when the calendar would say the opposite.
TEST(SimCalendar, StatusFollowsThePsxSessionsAndTheForcedModes) {
    struct Case {
        const char* name;
        MarketMode mode;
        DateTime at;
        bool is_open;
        bool can_trade;
        const char* status;
    };
    // The first two cases differ only in time: at 09:35 the market is open but its data delay
    // still forbids trading, and at 10:00 it has passed. The close is exclusive, so 15:30 sharp is
    // already post_market.
    const std::vector<Case> cases{
        {"monday 09:35, inside the data delay", MarketMode::calendar, DateTime::utc(2025, 10, 20, 4, 35), true, false, "open"},
        {"monday 10:00", MarketMode::calendar, DateTime::utc(2025, 10, 20, 5, 0), true, true, "open"},
        {"monday 09:00", MarketMode::calendar, DateTime::utc(2025, 10, 20, 4, 0), false, false, "pre_market"},
        {"monday 15:30, the close", MarketMode::calendar, DateTime::utc(2025, 10, 20, 10, 30), false, false, "post_market"},
        {"friday 13:00, the break", MarketMode::calendar, DateTime::utc(2025, 10, 24, 8, 0), false, false, "closed"},
        {"saturday", MarketMode::calendar, DateTime::utc(2025, 10, 25, 6, 0), false, false, "weekend"},
        {"forced open on a sunday night", MarketMode::open, DateTime::utc(2025, 10, 26, 20, 0), true, true, "open"},
        {"forced closed on a monday morning", MarketMode::closed, DateTime::utc(2025, 10, 20, 6, 0), false, false, "closed"},
    };
    for (const Case& c : cases) {
        const auto status = market_status_json(c.mode, c.at);
        // The size pins the number of fields, so adding or dropping one in the status JSON fails
        // here.
        EXPECT_EQ(status.size(), 12u) << c.name;
        EXPECT_EQ(status["is_open"], c.is_open) << c.name;
        EXPECT_EQ(status["can_trade"], c.can_trade) << c.name;
        EXPECT_EQ(status["status"], c.status) << c.name;
        EXPECT_TRUE(status["status_text"].get<std::string>().starts_with("Simulated")) << c.name;
    }
    const auto forced = market_status_json(MarketMode::open, DateTime::utc(2025, 10, 26, 20, 0));
    // 20:00 UTC on Sunday is 01:00 on Monday in Karachi. The forced session therefore starts at
    // Monday's local midnight, and the next open is the midnight after it.
    EXPECT_EQ(forced["session_start"], "2025-10-27T00:00:00+05:00");
    EXPECT_EQ(forced["next_market_open"], "2025-10-28T00:00:00+05:00");
}

// A step that reaches the end of a session gives no frame and moves the clock straight to the next
// open, whether that is after a weekend or later the same day.
TEST(SimMarket, ACompressedCalendarClockSkipsTheClosedHoursAndStartsTheNextDay) {
    // One step = 5 minutes of sim time.
    const auto market_at = [](DateTime start) {
        MarketOptions o;
        o.symbols = {"OGDC"};
        o.clock = ClockMode::compressed;
        o.speed = 300;
        o.start = start;
        o.mode = MarketMode::calendar;
        return std::make_unique<Market>(o);
    };
    // Friday 16:20 PKT: 16:25 prints, 16:30 is the close, then Monday 09:30.
    auto friday = market_at(DateTime::utc(2025, 10, 24, 11, 20));
    EXPECT_TRUE(friday->step().has_value());
    // Taken before the step that leaves Friday, since this price must turn up as Monday's previous
    // close.
    const double friday_last = friday->day("OGDC").last;
    EXPECT_FALSE(friday->step().has_value());
    // The second step reaches 16:30, so the clock lands on Monday 09:30, which is 04:30 UTC.
    EXPECT_EQ(friday->now(), DateTime::utc(2025, 10, 27, 4, 30)) << friday->now().isoformat();
    EXPECT_EQ(friday->phase().can_trade, false);  // inside the data delay
    // Prints begin with the open itself; the data delay holds back can_trade but not the stream.
    EXPECT_TRUE(friday->step().has_value());
    // One trade, not two: the day's counters started again on Monday.
    EXPECT_EQ(friday->day("OGDC").trades, 1);
    EXPECT_EQ(friday->day("OGDC").previous_close, friday_last);
    // Friday 11:50: the break from 12:00 ends at 14:15 the same day.
    auto before_break = market_at(DateTime::utc(2025, 10, 24, 6, 50));
    before_break->step();
    // The first step reaches 11:55 and the second 12:00, where the break begins. The clock then
    // jumps to 14:15, which is 09:15 UTC.
    EXPECT_FALSE(before_break->step().has_value());
    EXPECT_EQ(before_break->now(), DateTime::utc(2025, 10, 24, 9, 15)) << before_break->now().isoformat();
}

// Trading is allowed from the first open plus the delay, that minute included: 09:30 plus 15
// minutes allows 09:45 but not 09:44. On Friday the delay isn't applied again after the break. At
// 14:20 the second session is five minutes old, yet a 30-minute delay counted from 09:17 is long
// over.
TEST(SimCalendar, TradingStartsTheDataDelayAfterTheDaysFirstOpen) {
    struct Case {
        DateTime at;
        std::chrono::minutes delay;
        bool can_trade;
    };
    const Case cases[] = {
        {DateTime::utc(2025, 10, 20, 4, 30), 0min, true},     // monday 09:30, no delay
        {DateTime::utc(2025, 10, 20, 4, 44), 15min, false},   // 09:44
        {DateTime::utc(2025, 10, 20, 4, 45), 15min, true},    // 09:45
        {DateTime::utc(2025, 10, 20, 4, 59), 30min, false},   // 09:59
        {DateTime::utc(2025, 10, 20, 5, 0), 30min, true},     // 10:00
        {DateTime::utc(2025, 10, 24, 9, 20), 30min, true},    // friday 14:20: 09:17 was the first open
        {DateTime::utc(2025, 10, 20, 10, 40), 0min, false},   // monday 15:40: closed
    };
    for (const Case& c : cases) {
        const auto status = market_status_json(MarketMode::calendar, c.at, c.delay);
        EXPECT_EQ(status["can_trade"], c.can_trade) << c.at.isoformat() << " delay " << c.delay.count();
        // The JSON status and the phase struct must agree, as callers use either one.
        EXPECT_EQ(market_phase(MarketMode::calendar, c.at, c.delay).can_trade, c.can_trade) << c.at.isoformat();
    }
    // A forced open ignores the delay: one minute after the calendar's open, with a delay of 60
    // minutes, trading is allowed.
    EXPECT_EQ(market_status_json(MarketMode::open, DateTime::utc(2025, 10, 20, 4, 31), 60min)["can_trade"], true);
    // The market reads its own delay.
    MarketOptions o;
    o.symbols = {"OGDC"};
    o.start = DateTime::utc(2025, 10, 20, 4, 40);  // monday 09:40
    o.mode = MarketMode::calendar;
    o.data_delay = 5min;
    // At 09:40 the market has been open for ten minutes, so a delay of 5 minutes has passed and
    // one of 20 has not.
    EXPECT_TRUE(Market(o).phase().can_trade);
    o.data_delay = 20min;
    EXPECT_FALSE(Market(o).status()["can_trade"].get<bool>());
}

// The closed gap is how long a closed period should take in running time. It is spread over gap
// divided by tick steps, with at least one.
TEST(SimMarket, ACompressedCalendarClockPassesAClosedPeriodInTheClosedGap) {
    struct Case {
        // For example, 2 s at 250 ms a step makes 8 steps. A gap of 0 s, or of 100 ms with 1 s
        // steps, still takes the one step that reaches the close.
        core::Duration gap;
        core::Duration tick;
        int steps;  // steps out of session, the close's own included
    };
    const Case cases[] = {{0s, 1s, 1}, {2s, 1s, 2}, {5s, 1s, 5}, {2s, 250ms, 8}, {100ms, 1s, 1}};
    // Monday 15:29 PKT; a minute a step; the next open is Tuesday 09:30.
    const DateTime close_at = DateTime::utc(2025, 10, 20, 10, 30);
    const DateTime next_open = DateTime::utc(2025, 10, 21, 4, 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(core::total_seconds(c.gap)) + " s gap, " + std::to_string(core::total_seconds(c.tick)) + " s steps");
        MarketOptions o;
        o.symbols = {"OGDC"};
        o.clock = ClockMode::compressed;
        o.tick_interval = c.tick;
        // Keeps a step at one sim minute whatever the tick: a 250 ms tick needs speed 240, and
        // 0.25 × 240 is 60 seconds.
        o.speed = 60.0 / core::total_seconds(c.tick);
        o.start = close_at - 1min;
        o.mode = MarketMode::calendar;
        o.closed_gap = c.gap;
        Market market(o);
        std::vector<DateTime> times;
        std::vector<std::string> statuses;
        // The limit of 100 ends the loop if the market never reaches the next open; the step count
        // below then fails.
        for (int i = 0; i < 100 && market.now() < next_open; ++i) {
            EXPECT_FALSE(market.step().has_value());
            times.push_back(market.now());
            statuses.push_back(market.status()["status"]);
        }
        ASSERT_EQ(static_cast<int>(times.size()), c.steps);
        // The clock must land on the open exactly and not overshoot it, or the new day would lose
        // its first minutes.
        EXPECT_EQ(times.back(), next_open);
        // The last entry is left out because it stands at the open, where the status is "open"
        // again. When the period takes one step, there is nothing in between to check.
        for (std::size_t i = 0; i + 1 < times.size(); ++i) {
            EXPECT_LT(times[i], times[i + 1]);
            EXPECT_NE(statuses[i], "open") << times[i].isoformat();
        }
        EXPECT_GE(times.front(), close_at);
        // Trading resumes at the open's first step.
        bool printed = false;
        // Liquidity thins out the prints, so a single step may have none; several are tried before
        // giving up.
        for (int i = 0; i < 30 && !printed; ++i) printed = market.step().has_value();
        EXPECT_TRUE(printed);
    }
    // A manual clock jumps at once whatever the gap.
    MarketOptions o;
    o.symbols = {"OGDC"};
    o.clock = ClockMode::manual;
    o.speed = 60;
    o.start = close_at - 1min;
    o.mode = MarketMode::calendar;
    o.closed_gap = 5s;
    Market manual(o);
    manual.step();
    EXPECT_EQ(manual.now(), next_open);
}

// Each frame is compared with the prints recorded during its step. The volume in a tick is the
// size of that print alone, while day_volume is the running total, which the test adds up for
// OGDC.
TEST(SimMarket, FramesCarryOnlyThePrintsOfTheStepWithTheirOwnVolume) {
    MarketOptions o;
    // The lower-case name is deliberate: prints and frames must carry it as OGDC.
    o.symbols = {"ogdc", "HBL"};
    o.seed = 5;
    o.speed = 60;
    o.start = DateTime::utc(2025, 10, 20, 5, 0);
    Market market(o);
    // Recording has to be on before the first step, or shares would fall short of day_volume.
    market.record_prints(true);
    std::int64_t shares = 0;
    std::optional<core::json::Json> last;
    for (int i = 0; i < 50; ++i) {
        // Prints are appended, so those from this index onwards belong to the step that follows.
        const std::size_t before = market.prints().size();
        const std::optional<std::string> frame = market.step();
        const auto prints = market.prints();
        if (!frame) {
            // No frame means no print was recorded, so a quiet step loses nothing.
            EXPECT_EQ(prints.size(), before);
            continue;
        }
        const auto message = core::json::parse(*frame);
        EXPECT_EQ(message["type"], "market_ticks");
        // One tick per new print: a symbol prints at most once a step, otherwise two prints would
        // share a key and the sizes would differ.
        EXPECT_EQ(message["ticks"].size(), prints.size() - before);
        for (std::size_t k = before; k < prints.size(); ++k) {
            const auto& tick = message["ticks"][prints[k].symbol];
            EXPECT_EQ(tick["volume"], prints[k].size);
            EXPECT_EQ(tick["last"], prints[k].price);
            EXPECT_EQ(tick["timestamp_ms"], prints[k].time.unix_millis());
            if (prints[k].symbol == "OGDC") {
                shares += prints[k].size;
                EXPECT_EQ(tick["day_volume"], shares);
            }
        }
        for (const auto& [symbol, tick] : message["ticks"].items()) {
            EXPECT_TRUE(symbol == "OGDC" || symbol == "HBL") << symbol;
        }
    }
    // Makes sure that OGDC printed at all; without prints the checks in the loop would not have
    // run.
    EXPECT_GT(shares, 0);
}

// A sink handed with the options sees every print from the first step on,
// in order (the program's tick dump relies on it: the market of a server
// steps as soon as the server starts).
TEST(SimMarket, APrintSinkHandedWithTheOptionsSeesEveryPrintFromTheFirstStep) {
    MarketOptions o;
    o.symbols = {"OGDC", "HBL"};
    o.seed = 9;
    o.speed = 60;
    o.start = DateTime::utc(2025, 10, 20, 5, 0);
    // Declared before market, so it outlives the sink that holds a reference to it.
    std::vector<Print> seen;
    o.print_sink = [&seen](const Print& print) { seen.push_back(print); };
    Market market(o);
    market.record_prints(true);
    for (int i = 0; i < 40; ++i) market.step();
    // A copy taken now: its size stays fixed while the market steps on below.
    const std::vector<Print> recorded = market.prints();
    ASSERT_GT(recorded.size(), 0u);
    ASSERT_EQ(static_cast<std::int64_t>(seen.size()), market.prints_emitted());
    ASSERT_EQ(seen.size(), recorded.size());
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].symbol, recorded[k].symbol) << k;
        EXPECT_EQ(seen[k].time, recorded[k].time) << k;
        EXPECT_EQ(seen[k].price, recorded[k].price) << k;
        EXPECT_EQ(seen[k].size, recorded[k].size) << k;
    }
    // A null sink detaches the old one; further steps must leave seen as it was.
    market.set_print_sink(nullptr);
    market.step();
    market.step();
    EXPECT_EQ(seen.size(), recorded.size());
}

// Compares the frame byte for byte with the same ticks written by the general JSON writer. A
// change in field order, rounding, escaping or number format on either side fails here.
TEST(SimMarket, FramesAreTheJsonWritersTextOfTheirTicks) {
    // Symbols that need escaping too; the load mode prints every one each step.
    MarketOptions o;
    // The fourth literal is split because B and E are hex digits: written in one piece, the \x9c
    // escape would swallow them.
    o.symbols = {"OGDC", "KEL", "A\"B\\C", "\xc3\x9c" "BER", "P01TB260425"};
    o.seed = 4;
    o.speed = 60;
    o.start = DateTime::utc(2025, 10, 20, 5, 0);
    o.load = 0.0;
    Market market(o);
    StepReport report;
    for (int i = 0; i < 300; ++i) {
        const std::optional<std::string> frame = market.step(&report);
        ASSERT_TRUE(frame.has_value());
        ASSERT_EQ(report.prints.size(), 5u);
        EXPECT_EQ(report.phase.market_state, "OPEN");
        core::json::Json ticks = core::json::Json::object();
        for (const Print& p : report.prints) {
            // The day's figures are read after the step, so volume, trades, high and low already
            // include this print.
            const SymbolDay d = market.day(p.symbol);
            // Change and its percentage are rounded to two decimals, so 1.2345 is sent as 1.23;
            // the prices go in as they are.
            ticks[p.symbol] = core::json::Json{{"symbol", p.symbol},
                                               {"last", p.price},
                                               {"price", p.price},
                                               {"change", std::round(d.change() * 100.0) / 100.0},
                                               {"change_percent", std::round(d.change_percent() * 100.0) / 100.0},
                                               {"volume", p.size},
                                               {"day_volume", d.volume},
                                               {"trades", d.trades},
                                               {"high", d.high},
                                               {"low", d.low},
                                               {"bid", p.bid},
                                               {"ask", p.ask},
                                               {"bid_volume", p.bid_volume},
                                               {"ask_volume", p.ask_volume},
                                               {"market_state", "OPEN"},
                                               {"st", "OPEN"},
                                               {"timestamp_ms", p.time.unix_millis()}};
        }
        const std::string expected =
            core::json::dump_compact(core::json::Json{{"type", "market_ticks"}, {"ticks", std::move(ticks)}});
        ASSERT_EQ(*frame, expected) << "step " << i;
    }
    const Print sample = report.prints.front();
    MarketModel model(4, select_instruments({"OGDC"}));
    // An empty list of prints still gives a complete frame, with an empty ticks object.
    EXPECT_EQ(market_ticks_frame({}, model, "PRE"), R"({"type":"market_ticks","ticks":{}})");
    EXPECT_THAT(market_ticks_frame({sample}, model, "PRE"), ::testing::HasSubstr(R"("market_state":"PRE","st":"PRE")"));
    // Reals off and on the cent grid print as the JSON writer prints them.
    const double reals[] = {0.01,   0.05,   0.1,     0.5,     1.0,    5.5,     99.5,  231.45, 231.4, 231.0,
                            -0.05,  -1.2,   -231.45, 1e12 + 0.01, 9.99e12, 1e13,  2.5e15, 1.0 / 3.0, 0.125, 123.456,
                            1e-5,   -0.0,   0.0,     1e16,    std::nan(""), std::numeric_limits<double>::infinity()};
    for (const double x : reals) {
        Print p = sample;
        // Bid and ask get the same value, so each of the three price fields has to cope with these
        // numbers.
        p.price = p.bid = p.ask = x;
        const std::string frame = market_ticks_frame({p}, model, "OPEN");
        const std::string expected = core::json::dump_compact(core::json::Json{{"last", x}});
        // Strips the braces from {"last":x} and looks for the rest between a comma and the price
        // key. The key at the end matters: without it 231.4 would also match a frame holding
        // 231.45.
        EXPECT_THAT(frame, ::testing::HasSubstr(R"(,)" + expected.substr(1, expected.size() - 2) + R"(,"price":)")) << x;
    }
}

// Two markets with the same seed and clock differ in the load option alone. The loaded one prints
// 3 symbols in each of 200 steps, which makes 600. The plain one must give a subset of these with
// the same price and size, so turning the load on doesn't disturb the random path.
TEST(SimMarket, TheLoadModePrintsEverySymbolAtEveryStepOnTheSamePricePath) {
    // Without a value the market is the plain one; 0.0 is a value and turns the load mode on.
    const auto options = [](std::optional<double> load) {
        MarketOptions o;
        o.symbols = {"OGDC", "HBL", "KEL"};
        o.seed = 9;
        o.speed = 1;  // a sim second a step: the plain market skips about half of the steps
        o.start = DateTime::utc(2025, 10, 20, 5, 0);
        o.load = load;
        return o;
    };
    Market plain(options(std::nullopt));
    Market loaded(options(0.0));
    plain.record_prints(true);
    loaded.record_prints(true);
    for (int i = 0; i < 200; ++i) {
        plain.step();
        const std::optional<std::string> frame = loaded.step();
        ASSERT_TRUE(frame.has_value()) << "step " << i;
        EXPECT_EQ(core::json::parse(*frame)["ticks"].size(), 3u) << "step " << i;
    }
    const std::vector<Print> every = loaded.prints();
    ASSERT_EQ(every.size(), 600u);
    EXPECT_EQ(loaded.prints_emitted(), 600);
    // The liquidity only thins the prints out: each print of the plain market is the loaded one's of that step.
    std::map<std::pair<std::string, std::int64_t>, Print> by_step;
    // Symbol and time identify a print, since a symbol prints once in a step and each step has its
    // own time.
    for (const Print& p : every) by_step.emplace(std::pair(p.symbol, p.time.unix_millis()), p);
    const std::vector<Print> some = plain.prints();
    // The two limits show that there are enough prints to compare and that some were really left
    // out.
    ASSERT_GT(some.size(), 100u);
    ASSERT_LT(some.size(), 600u);
    for (const Print& p : some) {
        const auto it = by_step.find(std::pair(p.symbol, p.time.unix_millis()));
        ASSERT_NE(it, by_step.end()) << p.symbol << " " << p.time.isoformat();
        EXPECT_EQ(it->second.price, p.price) << p.symbol << " " << p.time.isoformat();
        EXPECT_EQ(it->second.size, p.size) << p.symbol << " " << p.time.isoformat();
    }
}

TEST(SimMarket, TheLoadModeRefusesARealClockAndABadRate) {
    // The checks run in the constructor, so building the market is enough and no step is needed.
    const auto build = [](ClockMode clock, double load) {
        MarketOptions o;
        o.symbols = {"OGDC"};
        o.clock = clock;
        o.load = load;
        o.start = DateTime::utc(2025, 10, 20, 5, 0);
        Market market(o);
    };
    // The rate is valid here, so the real clock is the only reason for the refusal; the loop below
    // does the reverse with a clock that is allowed.
    EXPECT_ERROR(build(ClockMode::real, 1000.0), ValueError, "the load mode needs a compressed or manual clock");
    for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_ERROR(build(ClockMode::compressed, bad), ValueError,
                     "the load must be a finite number of ticks per second, 0 or more");
    }
    EXPECT_NO_THROW(build(ClockMode::compressed, 0.0));
    EXPECT_NO_THROW(build(ClockMode::manual, 5e5));
}

// The stream end to end: a BarStreamFeed on the simulator's /ws/market.
class SimStream : public ::testing::Test {
protected:
    static constexpr const char* kToken = "sim-token-2";
    // The feed on the loop thread and the test thread share bars and ticks under mutex. The feed
    // is declared last and so is destroyed first, while the server, the loop and the data its
    // callbacks write to still exist.
    SimServer server{make_options()};
    LoopThread loop;
    std::mutex mutex;
    std::vector<AggregatedBar> bars;  // guarded by mutex
    std::int64_t ticks = 0;           // guarded by mutex
    std::unique_ptr<data::bar_stream_feed::BarStreamFeed> feed;

    static SimServerOptions make_options() {
        SimServerOptions o;
        o.backend.token = kToken;
        MarketOptions m;
        m.symbols = {"OGDC", "HBL"};
        m.seed = 11;
        // The market moves when a test calls step_market, so no print goes out before the feed is
        // connected.
        m.clock = ClockMode::manual;
        m.speed = 20;  // 20 sim seconds a step
        m.start = DateTime::utc(2025, 10, 20, 5, 0);
        m.mode = MarketMode::calendar;
        o.market = m;
        return o;
    }

    void SetUp() override {
        data::bar_stream_feed::BarStreamFeedOptions o;
        o.symbols = std::vector<std::string>{"OGDC", "HBL"};
        o.interval_minutes = 15;
        o.websocket_url = server.ws_url() + "/ws/market";
        o.token = kToken;
        // Answers "0" for any variable, which keeps the environment of the machine from changing
        // the feed's settings.
        o.getenv = [](const std::string&) { return std::optional<std::string>("0"); };
        feed = std::make_unique<data::bar_stream_feed::BarStreamFeed>(o);
        // The callbacks are set before start, so that no early tick or bar is missed.
        feed->on_bar_close([this](const AggregatedBar& bar) {
            std::lock_guard lock(mutex);
            bars.push_back(bar);
        });
        feed->on_raw_tick([this](const RawTick&) {
            std::lock_guard lock(mutex);
            ++ticks;
        });
        Spawned<void> starting(loop.executor(), [this]() -> asio::awaitable<void> { co_await feed->start(); });
        ASSERT_TRUE(starting.wait());
        starting.get();
        // The feed may return from start before the server has registered its socket; prints sent
        // in between would not reach it.
        ASSERT_TRUE(server.wait_for_connections(Socket::market, 1));
    }

    void TearDown() override {
        // Stops the feed on its own loop and waits for the end before destroying it, so that no
        // callback runs on a feed that is gone.
        Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await feed->stop(); });
        EXPECT_TRUE(stopping.wait());
        feed.reset();
    }

    // Steps the market and waits until the feed has every print sent.
    void step_and_drain(int steps, std::int64_t expected_before) {
        // The difference between two readings of the market's counter is the number of prints
        // these steps sent. Added to the ticks already received, it gives the total to wait for.
        // After a lost connection expected_before must be the feed's own count, because prints it
        // missed are in the market's total.
        const std::int64_t start = server.market()->prints_emitted();
        server.step_market(steps);
        const std::int64_t want = expected_before + (server.market()->prints_emitted() - start);
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return ticks >= want;
        })) << "the feed did not receive every print";
    }

    // Takes the lock because the feed's callback may be counting at the same time.
    std::int64_t tick_count() {
        std::lock_guard lock(mutex);
        return ticks;
    }

    // Returns a copy, so the caller can compare the bars without holding the lock.
    std::vector<AggregatedBar> feed_bars(const std::string& symbol) {
        std::lock_guard lock(mutex);
        std::vector<AggregatedBar> out;
        for (const AggregatedBar& bar : bars) {
            if (bar.symbol == symbol) out.push_back(bar);
        }
        return out;
    }
};

TEST_F(SimStream, TheFeedBuildsExactlyTheOracleBars) {
    // 540 steps of 20 seconds are 10,800 seconds, from 10:00 to 13:00 in Karachi.
    step_and_drain(540, 0);  // three hours of sim time
    for (const std::string symbol : {"OGDC", "HBL"}) {
        const auto oracle = server.market()->oracle_bars(symbol, 15);
        // Three hours hold twelve 15-minute bars. The lower limit stops two short or empty lists
        // from passing as equal.
        ASSERT_GE(oracle.size(), 10u) << symbol;
        EXPECT_EQ(feed_bars(symbol), oracle) << symbol;
    }
    // The status route follows the same clock: 13:00 PKT on a Monday.
    EXPECT_EQ(server.market()->status()["can_trade"], true);
}

TEST_F(SimStream, AfterADroppedConnectionTheFeedReconnectsAndItsBarsMatchTheOracleAgain) {
    // Ninety steps are 30 minutes, so the feed has state from before the drop when it reconnects.
    step_and_drain(90, 0);
    server.drop(Socket::market);
    // The count includes past connections, so two means that the feed has connected again;
    // is_connected alone might still be describing the old socket.
    ASSERT_TRUE(wait_until([&] { return server.connection_count(Socket::market) >= 2 && feed->is_connected(); }, 5s))
        << "the feed did not come back";
    // Wait until the dropped socket is gone and one is left, so that the prints go out to the new
    // connection.
    ASSERT_TRUE(wait_until([&] { return server.open_connections(Socket::market) == 1; }));
    const DateTime resumed = server.market()->now();
    // Two more hours of sim time. Passing the ticks received so far makes the wait independent of
    // anything lost in the drop.
    step_and_drain(360, tick_count());
    for (const std::string symbol : {"OGDC", "HBL"}) {
        // Keyed by time, since the two lists may differ around the drop and positions would not
        // line up.
        std::map<std::int64_t, AggregatedBar> oracle;
        for (const auto& bar : server.market()->oracle_bars(symbol, 15)) oracle.emplace(bar.timestamp.unix_millis(), bar);
        int compared = 0;
        for (const AggregatedBar& bar : feed_bars(symbol)) {
            if (bar.timestamp <= resumed) continue;  // that bar missed prints while the feed was away
            ASSERT_TRUE(oracle.contains(bar.timestamp.unix_millis())) << bar.timestamp.isoformat();
            EXPECT_EQ(bar, oracle.at(bar.timestamp.unix_millis())) << symbol;
            ++compared;
        }
        // Two hours hold eight 15-minute bars. Asking for four leaves room for the skipped and
        // unfinished ones, yet fails if the loop compared next to nothing.
        EXPECT_GE(compared, 4) << symbol;
    }
}

}  // namespace
}  // namespace norvik::sim
