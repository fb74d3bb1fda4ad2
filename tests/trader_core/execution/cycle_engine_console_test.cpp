// The engine's console reports: the per-cycle metrics (compact and detailed),
// the hourly summary and the session summary, each line on its channel.
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_test_access.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/portfolio/metrics.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ds = norvik::data::data_service;
namespace pf = norvik::trader_core::portfolio::service;
using ce::TradingEngineTestAccess;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::ScriptedPortfolio;
using norvik::testing::TempDir;
using norvik::utils::logger::LogCapture;

// The horizontal rule of the reports, 70 dashes, compared exactly in the expected lines.
const std::string kRule(70, '-');
// ANSI codes: a colour takes five characters and the reset four, so a coloured cell is nine
// characters longer than its text. The width checks below depend on this.
const std::string kGreen = "\x1b[32m";
const std::string kRed = "\x1b[31m";
const std::string kReset = "\x1b[0m";

// Offers no data operation, so the prices in the reports can only come from the payload, the
// metrics history or the scripted portfolio.
class NoQuotes : public ds::DataService {
public:
    bool offers(ds::DataOp) const override { return false; }
    std::string type_name() const override { return "NoQuotes"; }
};

// The console lines of a capture, each marked with its channel: "L " for
// log_line, "S " for standard output; module loggers are left out.
std::vector<std::string> console(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        if (line.logger == norvik::utils::logger::kLogLineName) out.push_back("L " + line.text);
        if (line.logger == norvik::utils::logger::kStdoutName) out.push_back("S " + line.text);
    }
    return out;
}

Json metrics_json(const ce::TradeMetrics& metrics) { return metrics.to_json(); }

class ConsoleReportTest : public ::testing::Test {
protected:
    TempDir dir;
    // Monday 10:15 in Karachi.
    std::shared_ptr<norvik::core::ManualClock> clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 15, 0));
    std::shared_ptr<ce::EngineConfig> config = std::make_shared<ce::EngineConfig>();
    std::shared_ptr<ScriptedPortfolio> portfolio;
    std::shared_ptr<ce::TradingEngine> engine;
    std::ostringstream out, err;
    // Optional because it is set up in SetUp(), once `out` and `err` exist; it keeps the reports
    // off the real console.
    std::optional<norvik::utils::logger::ScopedConsole> quiet;

    void SetUp() override {
        quiet.emplace(out, err, false);
        config->log_dir = "logs";
    }

    // Each call builds a new portfolio and a new engine, so figures must be scripted after make(),
    // or they would go to the previous portfolio. The engine is not started: the running flag is
    // set directly, which lets a test print reports without a session.
    ce::TradingEngine& make(bool running = true) {
        portfolio = std::make_shared<ScriptedPortfolio>(pf::PortfolioService::open({.db_url = "sqlite:///:memory:"}));
        ce::EngineOptions o;
        o.data_service = std::make_shared<NoQuotes>();
        // The config is shared with the fixture, not copied here. MetricsEntryForms switches on
        // detailed_logs after make() and relies on the engine seeing the change.
        o.config = config;
        o.bot_id = "b1";
        o.clock = clock;
        o.base_dir = dir.path();
        o.portfolio = portfolio;
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        engine = ce::TradingEngine::create({"OGDC"}, nullptr, o);
        TradingEngineTestAccess::set_running(*engine, running);
        return *engine;
    }

    // Scripts what the portfolio answers when a report asks for its summary; it stays in force
    // until the next call. Reports print realized plus unrealized as the total PnL.
    void summary(double cash, double equity, double realized, double unrealized, Json positions = Json::array()) {
        pf::PortfolioSummary s;
        s.cash = cash;
        s.equity = equity;
        s.realized_pnl = realized;
        s.unrealized_pnl = unrealized;
        s.positions = std::move(positions);
        portfolio->script_summary(s);
    }

    // The same instant as the fixture's clock, shown as 10:15 PKT in the reports.
    DateTime cycle_end() const { return DateTime::utc(2025, 3, 3, 5, 15, 0); }
};

// ---- Per-cycle metrics: compact form -----------------------------------------

Json compact_payload() {
    ce::TradeMetrics m;
    m.session_return_pct = 0.05;
    m.total_return_pct = 0.05;
    m.exposure_pct = 1.55;
    Json payload = Json::object();
    payload["metrics"] = Json{{"metrics", metrics_json(m)}};
    payload["equity"] = 1000500;
    payload["cash"] = 985000.0;
    payload["positions"] = Json::array({Json{{"symbol", "OGDC"}, {"qty", 10}}, Json{{"symbol", "HBL"}, {"qty", 5}}});
    return payload;
}

TEST_F(ConsoleReportTest, CompactLineIsOneLoggerLine) {
    make();
    // Cash 1 and equity 2 differ from the payload's figures, so the expected line proves that the
    // payload wins. Only the PnL comes from here: 200 + 300 = +500.
    summary(1.0, 2.0, 200.0, 300.0);
    LogCapture capture;
    engine->_log_metrics(compact_payload(), cycle_end());
    EXPECT_EQ(console(capture),
              (std::vector<std::string>{"L RUN 10:15 PKT | Cash 985,000 | Equity 1,000,500 | PnL +500 | Session 0.05% | "
                                        "Total 0.05% | Positions 2 | Exposure 1.55%"}));
}

TEST_F(ConsoleReportTest, CompactStatusWordAndWarmStartSilence) {
    // The rows show the precedence: a stopped engine says STOP even in a warm start, WARM needs a
    // running engine and verbose_warm_start, and a quiet warm start prints nothing at all.
    struct Case {
        bool running;
        bool warm_start;
        bool verbose_warm_start;
        const char* first_word;  // none: nothing printed
    } cases[] = {
        {true, false, false, "RUN"},  {true, true, true, "WARM"}, {false, false, false, "STOP"},
        {false, true, true, "STOP"},  {true, true, false, nullptr},
    };
    for (const Case& c : cases) {
        config->verbose_warm_start = c.verbose_warm_start;
        make(c.running);
        summary(1.0, 2.0, 0.0, 0.0);
        LogCapture capture;
        // Counted before the call, as building the engine may read the summary too; only the one
        // read made by the report is of interest.
        const std::size_t reads = portfolio->summary_reads();
        engine->_log_metrics(compact_payload(), cycle_end(), c.warm_start, Json::array());
        EXPECT_EQ(portfolio->summary_reads(), reads + 1);  // read even when nothing prints
        const auto lines = console(capture);
        if (!c.first_word) {
            EXPECT_TRUE(lines.empty()) << lines.size();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            // The search starts at index 2 to skip the space of the "L " mark. In "L RUN 10:15
            // PKT" it finds the space after RUN, which leaves "L RUN" to compare.
            EXPECT_EQ(lines[0].substr(0, lines[0].find(' ', 2)), std::string("L ") + c.first_word);
        }
        engine.reset();
    }
}

TEST_F(ConsoleReportTest, CompactDefaultsAndRowsRebuiltFromTheSummary) {
    config->allow_short = true;
    make();
    // Payload without figures: equity and cash from the summary; positions
    // rebuilt from it (qty 0 dropped, the short kept with shorting allowed).
    summary(900000.0, 1000000.0, -0.4, 0.0,
            Json::array({Json{{"symbol", "AAA"}, {"qty", 10}, {"avg_cost", 50.0}},
                         Json{{"symbol", "BBB"}, {"qty", 0}, {"avg_cost", 1.0}},
                         Json{{"symbol", "CCC"}, {"qty", -4}, {"avg_cost", 20.0}}}));
    LogCapture capture;
    // A null under "positions" counts as no positions given, which is what makes the report
    // rebuild them from the summary.
    engine->_log_metrics(Json{{"positions", nullptr}}, cycle_end(), false, Json::array());
    // The sign is taken before rounding: -0.4 prints as -0, not +0. The two positions are AAA and
    // the short CCC, and with no metrics in the payload the percentages fall back to zero.
    EXPECT_EQ(console(capture),
              (std::vector<std::string>{"L RUN 10:15 PKT | Cash 900,000 | Equity 1,000,000 | PnL -0 | Session 0.00% | "
                                        "Total 0.00% | Positions 2 | Exposure 0.00%"}));
}

TEST_F(ConsoleReportTest, MetricsEntryForms) {
    make();
    summary(1.0, 2.0, 0.0, 0.0);
    config->detailed_logs = true;
    // A ratio prints as "-" when it is missing or its flag is false, and as a number when the
    // value is there without a flag. So Sharpe 1.5 shows in the first case, while volatility 3.0
    // is hidden by its false flag.
    struct Case {
        Json metrics;
        const char* portfolio_line;
    } cases[] = {
        // A map of figures: session from daily, a ratio without its flag shows.
        {Json{{"daily_return_pct", 0.5}, {"total_return_pct", 2}, {"sharpe_ratio", 1.5}, {"volatility_pct", 3.0},
              {"volatility_available", false}},
         "L Portfolio 0.50% today | Total 2.00% | Sharpe 1.50 | Session Sharpe - | Sortino - | MaxDD 0.00% | Vol - | "
         "Win/Loss - | Exposure 0.00% | Turnover 0.00%"},
        // No figures at all: zeros and every flag false.
        {Json::object(),
         "L Portfolio 0.00% today | Total 0.00% | Sharpe - | Session Sharpe - | Sortino - | MaxDD 0.00% | Vol - | "
         "Win/Loss - | Exposure 0.00% | Turnover 0.00%"},
        // A metrics payload: its inner record, numeric text read as a number.
        {Json{{"metrics", Json{{"session_return_pct", "1.25"}, {"sortino_ratio", 0.7},
                               {"sortino_ratio_available", true}, {"volatility_pct", 12.0}}}},
         "L Portfolio 1.25% today | Total 0.00% | Sharpe - | Session Sharpe - | Sortino 0.70 | MaxDD 0.00% | Vol "
         "12.00% | Win/Loss - | Exposure 0.00% | Turnover 0.00%"},
    };
    // Only the first line is compared, since the metrics entry decides that line; the block that
    // follows has tests of its own.
    for (const Case& c : cases) {
        LogCapture capture;
        engine->_log_metrics(Json{{"metrics", c.metrics}}, cycle_end(), false, Json::array());
        const auto lines = console(capture);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.portfolio_line);
    }
    // A metrics entry of the wrong kind is refused with an error instead of being read as zeros.
    // The same goes for the payload itself in the next check.
    EXPECT_ERROR(engine->_log_metrics(Json{{"metrics", Json::array()}}, cycle_end(), false, Json::array()),
                 norvik::TypeError, "metrics must be an object, not list");
    EXPECT_ERROR(engine->_log_metrics(Json::array(), cycle_end()), norvik::TypeError,
                 "The cycle payload must be an object, not list");
}

// ---- Per-cycle metrics: detailed form ----------------------------------------

Json detailed_payload() {
    Json figures = Json{{"total_return_pct", 1.5},     {"session_return_pct", 0.25}, {"sharpe_ratio", 1.234},
                        {"sharpe_ratio_available", true}, {"max_drawdown_pct", 2.5},  {"exposure_pct", 40.0},
                        {"turnover_pct", 3.0},          {"win_loss_ratio", 2.0},     {"win_loss_ratio_available", true}};
    Json payload = Json::object();
    payload["metrics"] = Json{{"metrics", figures}};
    payload["equity"] = 1012345.6;
    payload["cash"] = 600000;
    payload["positions"] = Json::array(
        {Json{{"symbol", "OGDC"}, {"qty", 100}, {"avg_cost", 120.0}, {"current_price", 125.5}, {"market_value", 12550.0},
              {"unrealized_pnl", 999.0}},
         Json{{"symbol", "HBL"}, {"qty", 50}, {"avg_cost", 100.0}, {"current_price", 98.0}, {"market_value", 4900.0}}});
    payload["total_fees"] = 12.5;
    payload["avg_slippage_bps"] = 0.0;
    return payload;
}

// The rows differ in their time: one under "timestamp", one under "ts" that cannot be parsed and
// is printed as it stands, and one with none, shown as "-". The last row also has no realized PnL,
// which prints as +0.
Json recent_trades() {
    return Json::array({Json{{"timestamp", "2025-03-03T05:01:00Z"}, {"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 100},
                             {"price", 120.0}, {"pnl_realized", 0.0}},
                        Json{{"ts", "not-a-time"}, {"symbol", "HBL"}, {"side", "SELL"}, {"quantity", 10},
                             {"price", 101.25}, {"pnl_realized", -12.4}},
                        Json{{"symbol", "X"}, {"side", "buy"}, {"quantity", 1}, {"price", 1}}});
}

TEST_F(ConsoleReportTest, DetailedBlockGoldenWithoutColour) {
    config->detailed_logs = true;
    make();
    // Gives only the total PnL of the block: 100 + 350 = +450. Cash and equity are taken from the
    // payload.
    summary(1.0, 2.0, 100.0, 350.0);
    LogCapture capture;
    engine->_log_metrics(detailed_payload(), cycle_end(), false, recent_trades());
    // The one-line figures go to the log first, then the block goes to standard output. The total
    // value is 12,550 + 4,900 = 17,450, equity 1012345.6 rounds up, and the first trade's 05:01
    // UTC shows as 10:01 PKT.
    const std::vector<std::string> expected = {
        "L Portfolio 0.25% today | Total 1.50% | Sharpe 1.23 | Session Sharpe - | Sortino - | MaxDD 2.50% | Vol - | "
        "Win/Loss 2.00 | Exposure 40.00% | Turnover 3.00%",
        "L Top positions: OGDC 100 @ 125.50 (12,550) | HBL 50 @ 98.00 (4,900)",
        "L Cycle fees 12.50 | Avg slippage 0.00 bps",
        "S ",
        "S \n" + kRule,
        "S PORTFOLIO SUMMARY",
        "S " + kRule,
        "S Cash:        600,000 PKR",
        "S Equity:      1,012,346 PKR",
        "S Total PnL:   +450 PKR",
        "S Positions:   2 open | Total Value: 17,450 PKR",
        "S Status:      RUN",
        "S " + kRule,
        "S \nPOSITIONS",
        "S " + kRule,
        "S Symbol          Qty     Avg Cost        Price      Unreal PnL           Value",
        "S " + kRule,
        "S OGDC            100       120.00       125.50            +550          12,550",
        "S HBL              50       100.00        98.00            -100           4,900",
        "S " + kRule,
        "S \nRECENT TRADES (since open)",
        "S " + kRule,
        "S 10:01 PKT | BUY   100 OGDC     @   120.00 | PnL: +0",
        "S not-a-time | SELL   10 HBL      @   101.25 | PnL: -12",
        "S - | buy     1 X        @     1.00 | PnL: +0",
        "S " + kRule,
        "S ",
    };
    EXPECT_EQ(console(capture), expected);
}

TEST_F(ConsoleReportTest, DetailedBlockColoursCellsWithinTheirWidths) {
    config->detailed_logs = true;
    make();
    // Colour is forced on through the test access, so the result does not depend on the terminal
    // the tests run in.
    TradingEngineTestAccess::set_supports_color(*engine, true);
    summary(1.0, 2.0, 100.0, 350.0);
    LogCapture capture;
    engine->_log_metrics(detailed_payload(), cycle_end(), false, recent_trades());
    const auto lines = console(capture);
    // Whole lines are compared, so a change in padding fails the test as surely as a wrong colour.
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("S Total PnL:   " + kGreen + "+450 PKR" + kReset));
    // The width counts the colour codes: 13 code points padded to 15.
    EXPECT_TRUE(has("S OGDC            100       120.00       125.50   " + kGreen + "+550" + kReset + "          12,550"));
    // "-100" is also four characters, so its coloured cell gets the same two spaces of padding as
    // the one above.
    EXPECT_TRUE(has("S HBL              50       100.00        98.00   " + kRed + "-100" + kReset + "           4,900"));
    // The side is padded to four characters, colour codes included. A coloured BUY is already
    // longer and loses its padding space, so two spaces come before 100 here and three in the
    // uncoloured row.
    EXPECT_TRUE(has("S 10:01 PKT | " + kGreen + "BUY" + kReset + "  100 OGDC     @   120.00 | PnL: " + kGreen + "+0" + kReset));
    EXPECT_TRUE(has("S not-a-time | " + kRed + "SELL" + kReset + "   10 HBL      @   101.25 | PnL: " + kRed + "-12" + kReset));
    EXPECT_TRUE(has("S - | buy     1 X        @     1.00 | PnL: " + kGreen + "+0" + kReset));  // lower case: no colour
}

TEST_F(ConsoleReportTest, DetailedBlockFetchesTodaysTradesOnlyWhenNoneAreGiven) {
    config->detailed_logs = true;
    make();
    summary(1.0, 2.0, 0.0, 0.0);
    // The portfolio holds this trade in both halves of the test; whether it is printed depends
    // only on the trades argument of _log_metrics.
    portfolio->script_trades(Json::array({Json{{"id", 1}, {"ts", "2025-03-03T05:05:00+00:00"}, {"symbol", "OGDC"},
                                               {"side", "SELL"}, {"quantity", 7}, {"price", 99.5},
                                               {"pnl_realized", 35.0}}}));
    const std::string trade_line = "S 10:05 PKT | SELL    7 OGDC     @    99.50 | PnL: +35";
    {
        LogCapture capture;
        // With the argument left out, the report asks the portfolio for the trades. An empty list,
        // as in the second half, is an answer in itself and must not cause a fetch.
        engine->_log_metrics(Json::object(), cycle_end());  // none given: today's trades
        const auto lines = console(capture);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "S \nRECENT TRADES (since open)"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), trade_line), lines.end());
    }
    LogCapture capture;
    engine->_log_metrics(Json::object(), cycle_end(), false, Json::array());  // an empty list: no section
    EXPECT_FALSE(capture.contains("RECENT TRADES"));
    EXPECT_FALSE(capture.contains("10:05 PKT"));
}

TEST_F(ConsoleReportTest, TotalPnlSignAndColour) {
    config->detailed_logs = true;
    make();
    TradingEngineTestAccess::set_supports_color(*engine, true);
    // Sign and colour both follow the unrounded sum: -0.4 is red and "-0", and exactly zero counts
    // as positive. -1234.5 prints as -1,234 because a half is rounded to the even digit.
    struct Case {
        double realized, unrealized;
        std::string line;
    } cases[] = {
        {-0.4, 0.0, "S Total PnL:   " + kRed + "-0 PKR" + kReset},
        {0.0, 0.0, "S Total PnL:   " + kGreen + "+0 PKR" + kReset},
        {-1000.0, -234.5, "S Total PnL:   " + kRed + "-1,234 PKR" + kReset},
    };
    for (const Case& c : cases) {
        summary(1.0, 2.0, c.realized, c.unrealized);
        LogCapture capture;
        engine->_log_metrics(Json::object(), cycle_end(), false, Json::array());
        const auto lines = console(capture);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
    // With colour off the small loss must keep its minus sign, so the sign does not depend on the
    // colouring.
    TradingEngineTestAccess::set_supports_color(*engine, false);
    summary(1.0, 2.0, -0.4, 0.0);
    LogCapture capture;
    engine->_log_metrics(Json::object(), cycle_end(), false, Json::array());
    const auto lines = console(capture);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "S Total PnL:   -0 PKR"), lines.end());
}

TEST_F(ConsoleReportTest, DetailedWithoutRowsTradesOrFees) {
    config->detailed_logs = true;
    make(false);
    summary(5000.0, 5000.0, 0.0, 0.0);
    LogCapture capture;
    // Fees and slippage are given but both are zero, which leaves the fees line out just as if
    // they were missing.
    engine->_log_metrics(Json{{"total_fees", 0}, {"avg_slippage_bps", 0.0}}, cycle_end(), false, Json::array());
    // With no positions, the total value is dropped from the count line and the table shrinks to
    // "POSITIONS: None". The empty trade list leaves no trades section, and an engine that is not
    // running shows STOP.
    const std::vector<std::string> expected = {
        "L Portfolio 0.00% today | Total 0.00% | Sharpe - | Session Sharpe - | Sortino - | MaxDD 0.00% | Vol - | "
        "Win/Loss - | Exposure 0.00% | Turnover 0.00%",
        "S ",
        "S \n" + kRule,
        "S PORTFOLIO SUMMARY",
        "S " + kRule,
        "S Cash:        5,000 PKR",
        "S Equity:      5,000 PKR",
        "S Total PnL:   +0 PKR",
        "S Positions:   0 open",
        "S Status:      STOP",
        "S " + kRule,
        "S \nPOSITIONS: None",
        "S ",
    };
    EXPECT_EQ(console(capture), expected);

    // A negative slippage alone brings the fees line.
    capture.clear();
    // The fees line appears when either figure is not zero. The slippage keeps its sign, so a test
    // for "greater than zero" would lose this line.
    engine->_log_metrics(Json{{"avg_slippage_bps", -1.5}}, cycle_end(), false, Json::array());
    const auto lines = console(capture);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "L Cycle fees 0.00 | Avg slippage -1.50 bps");
}

TEST_F(ConsoleReportTest, PositionTableRows) {
    config->detailed_logs = true;
    // Shorting is allowed so that the row with quantity -10 belongs in the report.
    config->allow_short = true;
    make();
    summary(1.0, 2.0, 0.0, 0.0);
    Json payload = Json::object();
    // One row per special case: a fraction of a share, an empty symbol, a short, and a holding
    // without price or market value. None of them gives an unrealized PnL, so the table has to
    // work it out.
    payload["positions"] = Json::array({
        Json{{"symbol", "AAA"}, {"qty", 0.5}, {"avg_cost", 10.0}, {"current_price", 12.0}, {"market_value", 6.0}},
        Json{{"symbol", ""}, {"qty", 5}, {"avg_cost", 10.0}, {"current_price", 12.0}, {"market_value", 60.0}},
        Json{{"symbol", "SHRT"}, {"qty", -10}, {"avg_cost", 20.0}, {"current_price", 21.0}, {"market_value", -210.0}},
        Json{{"symbol", "NOPR"}, {"qty", 3}, {"avg_cost", 7.5}},
    });
    LogCapture capture;
    engine->_log_metrics(payload, cycle_end(), false, Json::array());
    const auto lines = console(capture);
    // Every row counts and totals; the first three are the top positions.
    EXPECT_EQ(lines[1], "L Top positions: AAA 0.5 @ 12.00 (6) |  5 @ 12.00 (60) | SHRT -10 @ 21.00 (-210)");
    // 6 + 60 - 210 = -144: the short's value is subtracted, and NOPR, which has no market value,
    // adds nothing here even though its table row shows one.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "S Positions:   4 open | Total Value: -144 PKR"), lines.end());
    // Table: the fraction and the empty symbol print no line; the short keeps
    // its sign; a row without price or value takes the average cost.
    const auto header = std::find(lines.begin(), lines.end(),
                                  "S Symbol          Qty     Avg Cost        Price      Unreal PnL           Value");
    ASSERT_NE(header, lines.end());
    // The negative quantity turns the sign: -10 x (21 - 20) = -10, so a price above the short's
    // average cost is a loss.
    EXPECT_EQ(*(header + 2), "S SHRT            -10        20.00        21.00             -10            -210");
    // Price and value fall back on the average cost: 3 x 7.5 = 22.5, printed as 22 since a half
    // goes to the even digit, with no PnL.
    EXPECT_EQ(*(header + 3), "S NOPR              3         7.50         7.50              +0              22");
    // The closing rule right after NOPR shows that no other row was printed.
    EXPECT_EQ(*(header + 4), "S " + kRule);
}

// ---- Hourly summary ------------------------------------------------------------

Json history_entry(double cumulative_pnl, double drawdown, Json positions) {
    ce::TradeMetrics m;
    m.cumulative_pnl = cumulative_pnl;
    m.max_drawdown_pct = drawdown;
    m.sharpe_ratio = 1.5;
    m.sharpe_ratio_available = true;
    Json entry = Json::object();
    entry["metrics"] = metrics_json(m);
    // Null leaves the key out altogether, which is a different case from an empty list: the
    // reports must cope with both.
    if (!positions.is_null()) entry["positions"] = std::move(positions);
    return entry;
}

TEST_F(ConsoleReportTest, HourlySummaryGolden) {
    make();
    // Only the equity is used from here; the total PnL comes from the history's cumulative_pnl,
    // +1,234, and not from the two zeros.
    summary(1.0, 1001235.25, 0.0, 0.0);
    // The summary reads the last entry; the empty object before it would fail if its metrics were
    // looked up. BBB and CCC tie at 800, and the first of them is named the best performer.
    TradingEngineTestAccess::set_metrics_history(
        *engine, {Json::object(), history_entry(1234.4, 1.25,
                                                Json::array({Json{{"symbol", "AAA"}, {"unrealized_pnl", -500.0}},
                                                             Json{{"symbol", "BBB"}, {"unrealized_pnl", 800.0}},
                                                             Json{{"symbol", "CCC"}, {"unrealized_pnl", 800.0}}}))});
    // The hour runs from 04:15 to 05:15 UTC with its start included. Four trades fall inside,
    // 09:30+05:00 being 04:30 UTC. Rows with a missing, non-text, empty or unreadable time are
    // passed over without an error.
    portfolio->script_trades(Json::array({
        Json{{"ts", "2025-03-03T04:16:00Z"}, {"pnl_realized", 10.0}},        // in the hour, a win
        Json{{"ts", "2025-03-03T04:15:00Z"}, {"pnl_realized", 0.0}},         // exactly the hour start
        Json{{"ts", "2025-03-03T09:30:00+05:00"}, {"pnl_realized", -5.0}},   // a loss
        Json{{"ts", "2025-03-03T04:14:59Z"}, {"pnl_realized", 100.0}},       // a second early
        Json{{"ts", "2025-03-03T10:00:00"}, {"pnl_realized", 100.0}},        // no offset: not comparable
        Json{{"ts", "2025-03-03T04:20:00Z"}, {"pnl_realized", nullptr}},     // no figure: neither
        Json{{"pnl_realized", 100.0}}, Json{{"ts", 12345}, {"pnl_realized", 100.0}},
        Json{{"ts", "garbage"}, {"pnl_realized", 100.0}}, Json{{"ts", ""}, {"pnl_realized", 100.0}},
    }));
    const DateTime now = engine->now_tz();
    LogCapture capture;
    engine->_print_hourly_summary(now);
    // The win rate leaves out trades that neither won nor lost: one win and one loss give 50.0%,
    // although four trades are counted. Rules and blank lines go to standard output, the figures
    // to the log.
    const std::vector<std::string> expected = {
        "S ",
        "S " + kRule,
        "L HOURLY SUMMARY at 10:15 PKT",
        "S " + kRule,
        "L Equity:              1,001,235 PKR",
        "L Total PnL:           +1,234 PKR",
        "L Best Performer:      BBB (+800 PKR)",
        "L Worst Performer:     AAA (-500 PKR)",
        "L Trades This Hour:    4",
        "L Win Rate:            50.0% (1W/1L)",
        "L Drawdown:            1.25%",
        "L Last Heartbeat:       2025-03-03 10:15:00 PKT",
        "S " + kRule,
        "S ",
    };
    EXPECT_EQ(console(capture), expected);
}

TEST_F(ConsoleReportTest, HourlyPerformersAndTheirColours) {
    make();
    TradingEngineTestAccess::set_supports_color(*engine, true);
    summary(1.0, 2.0, 0.0, 0.0);
    portfolio->script_trades(Json::array());
    // The best performer is coloured only when it is not losing, and the worst only when it is. A
    // single holding is both, so exactly one of its two lines has a colour.
    struct Case {
        Json positions;
        std::string best, worst;
    } cases[] = {
        {Json::array({Json{{"symbol", "AAA"}, {"unrealized_pnl", -500}}}), "AAA (-500 PKR)",
         kRed + "AAA (-500 PKR)" + kReset},
        {Json::array({Json{{"symbol", "AAA"}, {"unrealized_pnl", 500}}}), kGreen + "AAA (+500 PKR)" + kReset,
         "AAA (+500 PKR)"},
        {Json::array({Json{{"symbol", "AAA"}}}), kGreen + "AAA (+0 PKR)" + kReset, "AAA (+0 PKR)"},
        {Json::array({Json{{"symbol", "AAA"}, {"unrealized_pnl", 5}}, Json{{"symbol", "BBB"}, {"unrealized_pnl", 5}}}),
         kGreen + "AAA (+5 PKR)" + kReset, "AAA (+5 PKR)"},
        {Json::array({Json{{"unrealized_pnl", 5}}, Json{{"symbol", "BBB"}, {"unrealized_pnl", -5}}}), "None",
         kRed + "BBB (-5 PKR)" + kReset},
        {Json::array(), "None", "None"},
        {Json(), "None", "None"},  // no "positions" key
    };
    for (const Case& c : cases) {
        // The history is replaced for each case, and the single entry is also the last one, the
        // one the summary reads.
        TradingEngineTestAccess::set_metrics_history(*engine, {history_entry(0.0, 0.0, c.positions)});
        LogCapture capture;
        engine->_print_hourly_summary(engine->now_tz());
        const auto lines = console(capture);
        // A fixed count keeps the indexes below valid: two blank lines, three rules, the title and
        // eight figures, whichever positions are given.
        ASSERT_EQ(lines.size(), 14u);
        EXPECT_EQ(lines[6], "L Best Performer:      " + c.best) << c.positions;
        EXPECT_EQ(lines[7], "L Worst Performer:     " + c.worst) << c.positions;
        EXPECT_EQ(lines[8], "L Trades This Hour:    0");
        // No trades at all must print 0.0%, so the division by wins plus losses has to be avoided
        // when both are zero.
        EXPECT_EQ(lines[9], "L Win Rate:            0.0% (0W/0L)");
    }
}

TEST_F(ConsoleReportTest, HourlyFailuresPrintNothing) {
    make();
    summary(1.0, 2.0, 0.0, 0.0);
    {
        LogCapture capture;
        // Before the first cycle there is nothing to sum up, so the call returns without printing
        // and without an error.
        engine->_print_hourly_summary(engine->now_tz());  // empty history
        EXPECT_TRUE(console(capture).empty());
    }
    TradingEngineTestAccess::set_metrics_history(*engine, {history_entry(0.0, 0.0, Json())});
    portfolio->script_trades(Json::array({Json{{"ts", "2025-03-03T05:00:00Z"}, {"pnl_realized", "n/a"}}}));
    LogCapture capture;
    // The figures are worked out before the first line is written. A trade that cannot be read
    // therefore throws with nothing printed, not halfway through the block.
    EXPECT_ERROR(engine->_print_hourly_summary(engine->now_tz()), norvik::ValueError, "pnl_realized is not a number: 'n/a'");
    // The unreadable trade is still scripted, yet the error names 'metrics': the history entry is
    // read before the trades.
    TradingEngineTestAccess::set_metrics_history(*engine, {Json{{"positions", Json::array()}}});
    EXPECT_ERROR(engine->_print_hourly_summary(engine->now_tz()), norvik::KeyError, "'metrics'");
    EXPECT_TRUE(console(capture).empty());
}

// ---- Session summary -------------------------------------------------------------

TEST_F(ConsoleReportTest, SessionSummaryGolden) {
    // The engine is only built, not run, so each figure of the session is put in place by hand
    // below.
    make();
    summary(600000.0, 1012345.0, 0.0, 0.0);
    portfolio->script_trade_count(7);
    // The session's trades are the portfolio's count less this baseline, the trades that were
    // there before: 7 - 2 = 5.
    TradingEngineTestAccess::set_trade_count_baseline(*engine, 2);
    // The total return is measured from this equity: 12,345 / 1,000,000 = 1.2345%, printed as
    // +1.23%.
    TradingEngineTestAccess::set_session_start_equity(*engine, 1000000.0);
    // The polling road keeps the number of warm-start cycles. The report subtracts it from the
    // length of the history: three entries give 1 warm-start and 2 live.
    engine->polling_road().set_warm_start_cycles(1);
    TradingEngineTestAccess::set_joined_mid_session(*engine, true);
    // The first two entries only count as cycles; Sharpe, drawdown and positions come from the
    // last. Quantities keep their sign, and the integer price 98 prints with two decimals.
    TradingEngineTestAccess::set_metrics_history(
        *engine, {Json::object(), Json::object(),
                  history_entry(0.0, 2.0,
                                Json::array({Json{{"symbol", "OGDC"}, {"qty", 100}, {"current_price", 125.5}},
                                             Json{{"symbol", "HBL"}, {"qty", -20}, {"current_price", 98}}}))});
    // A reference into the engine, good only while the engine lives. The expected paths are asked
    // from the writer, as they lie in this test's temporary folder.
    const auto& writer = engine->csv_writer();
    LogCapture capture;
    engine->_print_session_summary();
    const std::vector<std::string> expected = {
        "S \n" + kRule,
        "S SESSION SUMMARY",
        "S " + kRule,
        "S Total Cycles: 3 (1 warm-start + 2 live)",
        "S Joined Mid-Session: Yes",
        "S Total Trades: 5",
        "S Final Equity: 1,012,345 PKR",
        "S Final Cash: 600,000 PKR",
        "S Total Return: +1.23%",
        "S Sharpe Ratio: 1.50",
        "S Max Drawdown: 2.00%",
        "L Positions: OGDC 100 @ 125.50 | HBL -20 @ 98.00",
        "L Metrics CSV: " + writer.metrics_path().string(),
        "L Trades CSV: " + writer.trades_path().string(),
        "S ",
    };
    EXPECT_EQ(console(capture), expected);

    // With the positions file present its line follows the trades line.
    std::filesystem::create_directories(writer.positions_path().parent_path());
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // summary looks for it.
    std::ofstream(writer.positions_path()) << "timestamp\r\n";
    capture.clear();
    engine->_print_session_summary();
    const auto lines = console(capture);
    ASSERT_EQ(lines.size(), expected.size() + 1);
    // Index 14 held the closing blank line before; the new line takes its place and pushes the
    // blank to 15.
    EXPECT_EQ(lines[14], "L Positions CSV: " + writer.positions_path().string());
}

TEST_F(ConsoleReportTest, SessionReturnCountsAndFallbacks) {
    make();
    TradingEngineTestAccess::set_supports_color(*engine, true);
    // The base of the return is the session's starting equity if above 0, else the initial cash if
    // above 0, else there is none and the return is 0. Third row: (1100 - 1000) / 1000 = +10.00%.
    struct Case {
        double equity;
        std::optional<double> session_start;
        double initial_cash;
        std::int64_t count, baseline;
        std::string total_return, trades;
    } cases[] = {
        {1012345.0, 1000000.0, 5.0, 3, 1, kGreen + "+1.23%" + kReset, "2"},
        {990000.0, 1000000.0, 5.0, 1, 4, kRed + "-1.00%" + kReset, "0"},   // fewer trades than the baseline
        {1100.0, 0.0, 1000.0, 0, 0, kGreen + "+10.00%" + kReset, "0"},    // 0: the initial cash
        {1100.0, std::nullopt, 0.0, 0, 0, kGreen + "+0.00%" + kReset, "0"},  // neither above 0
    };
    // One engine serves all the rows, so each figure is set again on every pass; a value left out
    // would carry over from the row before.
    for (const Case& c : cases) {
        summary(1.0, c.equity, 0.0, 0.0);
        portfolio->script_initial_cash(c.initial_cash);
        portfolio->script_trade_count(c.count);
        TradingEngineTestAccess::set_trade_count_baseline(*engine, c.baseline);
        TradingEngineTestAccess::set_session_start_equity(*engine, c.session_start);
        // A default record has no Sharpe ratio available, which must print as "-" and not as 0.00.
        // The entry has no positions either, so that line reads None.
        ce::TradeMetrics m;  // no Sharpe
        TradingEngineTestAccess::set_metrics_history(*engine, {Json{{"metrics", metrics_json(m)}}});
        LogCapture capture;
        engine->_print_session_summary();
        const auto lines = console(capture);
        // Fifteen lines, as there is no positions file in this test; the indexes below count on
        // it.
        ASSERT_EQ(lines.size(), 15u);
        EXPECT_EQ(lines[3], "S Total Cycles: 1 (0 warm-start + 1 live)");
        EXPECT_EQ(lines[4], "S Joined Mid-Session: No");
        // The trade count stops at zero: in the second row 1 - 4 would be -3, and 0 is printed.
        EXPECT_EQ(lines[5], "S Total Trades: " + c.trades);
        EXPECT_EQ(lines[8], "S Total Return: " + c.total_return);
        EXPECT_EQ(lines[9], "S Sharpe Ratio: -");
        EXPECT_EQ(lines[11], "L Positions: None");
    }
}

TEST_F(ConsoleReportTest, SessionSummaryFailureNeverEscapesStop) {
    make();
    summary(1.0, 2.0, 0.0, 0.0);
    // The position has a price but no quantity, so the summary fails at the positions line, after
    // the figures above it have been printed.
    TradingEngineTestAccess::set_metrics_history(
        *engine, {history_entry(0.0, 0.0, Json::array({Json{{"symbol", "OGDC"}, {"current_price", 1.0}}}))});
    {
        LogCapture capture;
        EXPECT_ERROR(engine->_print_session_summary(), norvik::KeyError, "'qty'");
        const auto lines = console(capture);
        // Unlike the hourly summary, this one writes as it goes: the eleven lines up to the
        // drawdown are out before the error is thrown.
        ASSERT_EQ(lines.size(), 11u);  // the figure lines were written
        EXPECT_EQ(lines[10], "S Max Drawdown: 0.00%");
    }
    LogCapture capture;
    // The same history is still in place, so the summary printed by stop() fails as well. stop()
    // has to log that error and go on, or the engine would be left running because of a report.
    EXPECT_NO_THROW(engine->stop());
    EXPECT_TRUE(capture.contains("Failed to print session summary: 'qty'"));
    EXPECT_TRUE(capture.contains("Trading session stopped"));
    // The running flag was set by make(), so this shows that stop() cleared it in spite of the
    // failed summary.
    EXPECT_FALSE(engine->is_running());
}

}  // namespace
