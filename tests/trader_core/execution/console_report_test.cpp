// The console's report blocks rendered without an engine, the single lines of
// the engine's events, and the event bus's delivery order.
#include "norvik/trader_core/execution/reporters/console_report.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
using ce::ConsoleLine;
using ce::ConsoleLines;
using norvik::core::DateTime;
using norvik::core::json::Json;

// Parentheses matter: with braces the string would be the two characters with codes 70 and '-'.
// The length has to equal the renderer's rule, since lines are compared whole.
const std::string kRule(70, '-');

// Short makers for expected lines: L for the log channel and S for the print channel, so a list of
// them states where each line goes as well as its text.
ConsoleLine L(std::string text) { return {ConsoleLine::Channel::log, std::move(text)}; }
ConsoleLine S(std::string text) { return {ConsoleLine::Channel::print, std::move(text)}; }

// Times shown as "<pattern>@<UTC hour:minute>", so a test sees which pattern
// a line asked for.
std::string fake_local(const DateTime& when, std::string_view fmt) {
    return std::string(fmt) + "@" + when.to_utc().strftime("%H:%M");
}

// The store's side of a report: realized 20 and unrealized -5 give the "PnL +15" seen in the
// expected lines. The payload is left for each test to fill. The counter is held by pointer and
// must outlive the view.
ce::CycleMetricsView cycle_view(int* trade_reads) {
    ce::CycleMetricsView view;
    view.summary.cash = 500.0;
    view.summary.equity = 1500.0;
    view.summary.realized_pnl = 20.0;
    view.summary.unrealized_pnl = -5.0;
    view.cycle_end = DateTime::utc(2025, 3, 3, 5, 15, 0);
    view.running = true;
    view.local_time = fake_local;
    // Trades are fetched through a callback, only when a renderer wants them; counting the calls
    // lets a test show that a fetch was not made.
    view.recent_trades = [trade_reads] {
        ++*trade_reads;
        return Json::array();
    };
    return view;
}

// Figures in the payload win over the summary one by one: the second case takes cash and equity
// from the payload, but its PnL is still the summary's +15. A number may come as text ("2000").
// Ties round to even: 1234567.5 gives 1,234,568 and -0.125 gives -0.12. WARM takes the place of
// RUN, and a warm start that is not verbose prints nothing.
TEST(ConsoleRenderTest, CompactLineFromPayloadOrSummary) {
    struct Case {
        Json payload;
        bool running, warm_start, verbose_warm_start;
        std::vector<ConsoleLine> lines;
    } cases[] = {
        // The store's figures stand in for a payload without them.
        {Json::object(), true, false, false,
         {L("RUN %H:%M %Z@05:15 | Cash 500 | Equity 1,500 | PnL +15 | Session 0.00% | Total 0.00% | Positions 0 | "
            "Exposure 0.00%")}},
        {Json{{"cash", 1234567.5}, {"equity", "2000"}, {"positions", Json::array({Json{{"symbol", "A"}}})},
              {"metrics", Json{{"session_return_pct", -0.125}, {"total_return_pct", 3}, {"exposure_pct", 12.5}}}},
         false, false, false,
         {L("STOP %H:%M %Z@05:15 | Cash 1,234,568 | Equity 2,000 | PnL +15 | Session -0.12% | Total 3.00% | "
            "Positions 1 | Exposure 12.50%")}},
        {Json::object(), true, true, true,
         {L("WARM %H:%M %Z@05:15 | Cash 500 | Equity 1,500 | PnL +15 | Session 0.00% | Total 0.00% | Positions 0 | "
            "Exposure 0.00%")}},
        {Json::object(), true, true, false, {}},  // a quiet warm start
    };
    for (const Case& c : cases) {
        int reads = 0;
        ce::CycleMetricsView view = cycle_view(&reads);
        view.payload = c.payload;
        view.running = c.running;
        view.warm_start = c.warm_start;
        view.verbose_warm_start = c.verbose_warm_start;
        ConsoleLines out;
        ce::render_cycle_metrics(view, out);
        EXPECT_EQ(out, c.lines) << c.payload;
        EXPECT_EQ(reads, 0);  // the compact line never asks for trades
    }
}

// The payload carries no positions, so the rows are built from the summary's quantities and costs.
// AAA at 55 against a cost of 50 gives 10 x 55 = 550 in value and 10 x 5 = +50 unrealized. BBB is
// short and, with shorting not allowed, is left out of the rows, the count and the total.
TEST(ConsoleRenderTest, DetailedBlockRebuildsRowsFromTheSummaryAndAsksForTradesOnce) {
    int reads = 0;
    ce::CycleMetricsView view = cycle_view(&reads);
    view.detailed = true;
    view.summary.positions = Json::array({Json{{"symbol", "AAA"}, {"qty", 10}, {"avg_cost", 50.0}},
                                          Json{{"symbol", "BBB"}, {"qty", -3}, {"avg_cost", 9.0}}});
    // Only AAA has a price; BBB, once shown, falls back to its average cost of 9. The payload
    // gives fees but no slippage, which then reads 0.00.
    view.payload = Json{{"prices", Json{{"AAA", 55.0}}}, {"total_fees", 1.25}};
    view.recent_trades = [&reads] {
        ++reads;
        return Json::array({Json{{"timestamp", "2025-03-03T05:01:00Z"}, {"symbol", "AAA"}, {"side", "BUY"},
                                 {"quantity", 10}, {"price", 50.0}, {"pnl_realized", 0.0}}});
    };
    ConsoleLines out;
    ce::render_cycle_metrics(view, out);
    // The first three lines go to the log and the block below them to print. Absent ratios show as
    // a dash, whereas absent percentages show as 0.00%.
    const std::vector<ConsoleLine> expected = {
        L("Portfolio 0.00% today | Total 0.00% | Sharpe - | Session Sharpe - | Sortino - | MaxDD 0.00% | Vol - | "
          "Win/Loss - | Exposure 0.00% | Turnover 0.00%"),
        L("Top positions: AAA 10 @ 55.00 (550)"),
        L("Cycle fees 1.25 | Avg slippage 0.00 bps"),
        S(""),
        S("\n" + kRule),
        S("PORTFOLIO SUMMARY"),
        S(kRule),
        S("Cash:        500 PKR"),
        S("Equity:      1,500 PKR"),
        S("Total PnL:   +15 PKR"),
        S("Positions:   1 open | Total Value: 550 PKR"),
        S("Status:      RUN"),
        S(kRule),
        S("\nPOSITIONS"),
        S(kRule),
        S("Symbol          Qty     Avg Cost        Price      Unreal PnL           Value"),
        S(kRule),
        S("AAA              10        50.00        55.00             +50             550"),
        S(kRule),
        S("\nRECENT TRADES (since open)"),
        S(kRule),
        S("%H:%M %Z@05:01 | BUY    10 AAA      @    50.00 | PnL: +0"),
        S(kRule),
        S(""),
    };
    EXPECT_EQ(out, expected);
    // The trades section needs the list once; a second call would mean a second read of the trades
    // for one report.
    EXPECT_EQ(reads, 1);

    // With shorting allowed the short row is rebuilt too, at its cost: its
    // P&L is zero, shown unsigned (0 times a short quantity is -0.0).
    view.allow_short = true;
    // The renderer appends to what it is given, so the list is emptied before it is used again.
    out.clear();
    ce::render_cycle_metrics(view, out);
    EXPECT_EQ(out[1], L("Top positions: AAA 10 @ 55.00 (550) | BBB -3 @ 9.00 (-27)"));
    // One row more than before, and nothing else added.
    ASSERT_EQ(out.size(), expected.size() + 1);
    // AAA's row is at index 17, so the new row takes 18, where the closing rule stood.
    EXPECT_EQ(out[18], S("BBB              -3         9.00         9.00              +0             -27"));
}

// An average slippage of exactly zero is shown unsigned, as the fill line's.
TEST(ConsoleRenderTest, CycleFeesLineShowsAZeroSlippageUnsigned) {
    // The sign is dropped by the value and not by its text: -0.001 also rounds to 0.00 at two
    // decimals, yet keeps its minus, because it is not exactly zero.
    struct Case {
        double slippage_bps;
        ConsoleLine line;
    } cases[] = {
        {-0.0, L("Cycle fees 1.25 | Avg slippage 0.00 bps")},
        {-2.5, L("Cycle fees 1.25 | Avg slippage -2.50 bps")},
        {-0.001, L("Cycle fees 1.25 | Avg slippage -0.00 bps")},
    };
    for (const Case& c : cases) {
        int reads = 0;
        ce::CycleMetricsView view = cycle_view(&reads);
        view.detailed = true;
        view.payload = Json{{"total_fees", 1.25}, {"avg_slippage_bps", c.slippage_bps}};
        ConsoleLines out;
        ce::render_cycle_metrics(view, out);
        ASSERT_GE(out.size(), 2u) << c.slippage_bps;
        // Index 1, not 2 as in the full block above: with no positions there is no "Top positions"
        // line before this one.
        EXPECT_EQ(out[1], c.line) << c.slippage_bps;
    }
}

// A value of the wrong kind is a TypeError, while text that cannot be read as a number is a
// ValueError. The messages call the JSON kinds list and str.
TEST(ConsoleRenderTest, MalformedCyclePayloadsRaise) {
    int reads = 0;
    ce::CycleMetricsView view = cycle_view(&reads);
    ConsoleLines out;
    view.payload = Json::array();
    EXPECT_ERROR(ce::render_cycle_metrics(view, out), norvik::TypeError,
                 "The cycle payload must be an object, not list");
    view.payload = Json{{"metrics", "x"}};
    EXPECT_ERROR(ce::render_cycle_metrics(view, out), norvik::TypeError, "metrics must be an object, not str");
    view.payload = Json{{"cash", "lots"}};
    EXPECT_ERROR(ce::render_cycle_metrics(view, out), norvik::ValueError, "cash is not a number: 'lots'");
    // The same list went through all three calls: the payload is checked before the first line is
    // added, so a bad one leaves no half-written report.
    EXPECT_TRUE(out.empty());
}

// The metrics are fixed and the positions vary, so a test can break a row while the figures before
// it stay valid.
Json session_entry(Json positions) {
    return Json{{"metrics", Json{{"max_drawdown_pct", 2.0}, {"sharpe_ratio", 0.5}}}, {"positions", std::move(positions)}};
}

TEST(ConsoleRenderTest, SessionSummaryKeepsTheLinesBeforeAFailure) {
    ce::SessionSummaryView view;
    view.cycles = 4;
    view.warm_start_cycles = 1;
    view.trades = 3;
    view.equity = 990.0;
    view.cash = 100.0;
    // With a final equity of 990 this gives 990 / 1000 - 1 = -1.00%. Likewise the live cycles are
    // derived: 4 in all less 1 warm start makes 3.
    view.start_equity = 1000.0;
    view.metrics_csv = "m.csv";
    view.trades_csv = "t.csv";
    view.last_entry = session_entry(Json::array({Json{{"symbol", "A"}, {"qty", 2}, {"current_price", 3}}}));
    ConsoleLines out;
    ce::render_session_summary(view, out);
    const std::vector<ConsoleLine> expected = {
        S("\n" + kRule),         S("SESSION SUMMARY"),         S(kRule),
        S("Total Cycles: 4 (1 warm-start + 3 live)"),          S("Joined Mid-Session: No"),
        S("Total Trades: 3"),    S("Final Equity: 990 PKR"),   S("Final Cash: 100 PKR"),
        S("Total Return: -1.00%"), S("Sharpe Ratio: 0.50"),    S("Max Drawdown: 2.00%"),
        L("Positions: A 2 @ 3.00"), L("Metrics CSV: m.csv"),   L("Trades CSV: t.csv"),
        S(""),
    };
    EXPECT_EQ(out, expected);

    // A row without its quantity fails after the figure lines, which stay.
    view.last_entry = session_entry(Json::array({Json{{"symbol", "A"}, {"current_price", 3}}}));
    out.clear();
    EXPECT_ERROR(ce::render_session_summary(view, out), norvik::KeyError, "'qty'");
    // Eleven lines: three of heading, five of counts and balances, three of metrics. The positions
    // line would be the twelfth, and a failing row leaves no part of it behind.
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out.back(), S("Max Drawdown: 2.00%"));

    norvik::utils::logger::LogCapture capture;
    // The lines gathered before the failure are still printed, and the exception then goes on to
    // the caller. Nothing after the failing row, such as the CSV paths, may appear.
    EXPECT_ERROR(ce::render_and_print([&](ConsoleLines& lines) { ce::render_session_summary(view, lines); }),
                 norvik::KeyError, "'qty'");
    EXPECT_TRUE(capture.contains("Max Drawdown: 2.00%"));
    EXPECT_FALSE(capture.contains("Metrics CSV"));
}

// The hour reaches back from 06:00 and includes its start: the trade at 05:00:00 counts, the one
// at 04:59:59 does not, which makes 2. A trade with zero P&L is neither a win nor a loss, so the
// rate is 1 of 1, or 100%.
TEST(ConsoleRenderTest, HourlySummaryCountsTheLastHour) {
    ce::HourlySummaryView view;
    view.last_entry = Json{{"metrics", Json{{"cumulative_pnl", -12.6}}}};
    view.equity = 2500.0;
    view.now = DateTime::utc(2025, 3, 3, 6, 0, 0);
    view.local_time = fake_local;
    view.trades = Json::array({Json{{"ts", "2025-03-03T05:00:00Z"}, {"pnl_realized", 3}},
                               Json{{"ts", "2025-03-03T05:30:00+00:00"}, {"pnl_realized", 0}},
                               Json{{"ts", "2025-03-03T04:59:59Z"}, {"pnl_realized", -9}}});
    ConsoleLines out;
    ce::render_hourly_summary(view, out);
    ASSERT_EQ(out.size(), 14u);
    EXPECT_EQ(out[2], L("HOURLY SUMMARY at %H:%M %Z@06:00"));
    EXPECT_EQ(out[4], L("Equity:              2,500 PKR"));
    // -12.6 is rounded to the nearest whole unit, not cut to -12.
    EXPECT_EQ(out[5], L("Total PnL:           -13 PKR"));
    EXPECT_EQ(out[6], L("Best Performer:      None"));
    EXPECT_EQ(out[8], L("Trades This Hour:    2"));
    EXPECT_EQ(out[9], L("Win Rate:            100.0% (1W/0L)"));
    EXPECT_EQ(out[11], L("Last Heartbeat:       %Y-%m-%d %H:%M:%S %Z@06:00"));

    view.last_entry = Json{{"positions", Json::array()}};
    out.clear();
    // Unlike the session summary, which keeps its first lines, this block reads the metrics before
    // adding any line, so a failure leaves the list empty.
    EXPECT_ERROR(ce::render_hourly_summary(view, out), norvik::KeyError, "'metrics'");
    EXPECT_TRUE(out.empty());
}

TEST(ConsoleRenderTest, EventLinesAndColours) {
    ce::OrderFilled fill;
    fill.source = "manual";
    fill.symbol = "ABC";
    fill.price = 100.1;
    fill.commission = 150.15;
    // Whole quantities show no decimals, a fraction keeps its own, and a very large one turns to
    // exponent form (1e+16).
    struct Case {
        const char* side;
        double quantity;
        double slippage_bps;
        std::string line;
    } fills[] = {
        {"BUY", 1000, 10, "✅ [manual] BUY 1000 ABC @ 100.10 | Commission: 150.15 | Slippage: 10.0 bps"},
        {"BUY", 2.5, 10, "✅ [manual] BUY 2.5 ABC @ 100.10 | Commission: 150.15 | Slippage: 10.0 bps"},
        {"BUY", 1e16, 10, "✅ [manual] BUY 1e+16 ABC @ 100.10 | Commission: 150.15 | Slippage: 10.0 bps"},
        {"SELL", 1000, -10, "✅ [manual] SELL 1000 ABC @ 100.10 | Commission: 150.15 | Slippage: -10.0 bps"},
        // A sell's slippage is the setting negated: a setting of 0 gives -0.0.
        {"SELL", 1000, -0.0, "✅ [manual] SELL 1000 ABC @ 100.10 | Commission: 150.15 | Slippage: 0.0 bps"},
        {"BUY", 1000, 0.0, "✅ [manual] BUY 1000 ABC @ 100.10 | Commission: 150.15 | Slippage: 0.0 bps"},
        // Only an exact zero loses its sign.
        {"SELL", 1000, -0.04, "✅ [manual] SELL 1000 ABC @ 100.10 | Commission: 150.15 | Slippage: -0.0 bps"},
    };
    // One event is reused; only the side, the quantity and the slippage change between cases.
    for (const Case& c : fills) {
        fill.side = c.side;
        fill.quantity = c.quantity;
        fill.slippage_bps = c.slippage_bps;
        EXPECT_EQ(ce::fill_line(fill), c.line);
    }
    // The staged price, 9.5, does not appear in the line.
    EXPECT_EQ(ce::staged_line("b1", ce::OrderStaged{"ABC", "SELL", 40, 9.5}),
              "[b1] ✓ Order queued to backend: ABC SELL x 40");

    // An unknown name such as mauve adds no opening code but still gets the closing reset. With
    // colour disabled the text comes back untouched, without the reset.
    struct Colour {
        const char* name;
        bool enabled;
        std::string out;
    } colours[] = {
        {"green", true, "\x1b[32mx\x1b[0m"}, {"red", true, "\x1b[31mx\x1b[0m"}, {"bold", true, "\x1b[1mx\x1b[0m"},
        {"mauve", true, "x\x1b[0m"},         {"green", false, "x"},
    };
    for (const Colour& c : colours) EXPECT_EQ(ce::colorize("x", c.name, c.enabled), c.out) << c.name;
}

// ---- The bus -------------------------------------------------------------------------

struct Recorder : ce::EngineReporter {
    std::string name;
    // Borrowed from the test and shared by its recorders, so that one list shows the order across
    // all of them; it must outlive them.
    std::vector<std::string>* seen;
    bool fail = false;
    Recorder(std::string n, std::vector<std::string>* s) : name(std::move(n)), seen(s) {}
    // Only system events are overridden here. Other kinds go to the base class's handlers, which
    // do nothing, as the OrderStaged event in the test below shows.
    void on(const ce::SystemEvent& event) override {
        // Noted before the throw, so a reporter that fails is still seen to have been reached.
        seen->push_back(name + ":" + event.event);
        if (fail) throw norvik::RuntimeError(name + " failed");
    }
};

TEST(EngineBusTest, DeliversInSubscriptionOrderAndStopsAtAFailure) {
    std::vector<std::string> seen;
    ce::EngineBus bus;
    auto first = std::make_shared<Recorder>("first", &seen);
    auto second = std::make_shared<Recorder>("second", &seen);
    auto third = std::make_shared<Recorder>("third", &seen);
    bus.subscribe(first);
    bus.subscribe(second);
    bus.subscribe(third);
    bus.publish(ce::SystemEvent{"a", "m"});
    bus.publish(ce::OrderStaged{"X", "BUY", 1, 1.0});  // handled by none
    EXPECT_EQ(seen, (std::vector<std::string>{"first:a", "second:a", "third:a"}));

    // The bus holds this same object through its shared pointer, so the switch takes effect
    // without subscribing again.
    second->fail = true;
    seen.clear();
    EXPECT_ERROR(bus.publish(ce::SystemEvent{"b", "m"}), norvik::RuntimeError, "second failed");
    // The failure leaves publish at once: third, subscribed after second, never gets the event,
    // while first has already handled it and nothing is undone.
    EXPECT_EQ(seen, (std::vector<std::string>{"first:b", "second:b"}));
}

}  // namespace
