/*
 * Checks that a live run and a backtest over the same prints agree. check_parity() drives it: the
 * prints are binned into bars and compared with the bars parsed from the engine's console log,
 * then a template's bar-by-bar answers are compared with its whole-range signals, and finally a
 * backtest runs over the binned bars and its trades are matched with the live fills. Prices are
 * checked separately for each side, since live fills take a quote and backtest fills a bar's
 * close. Mismatches are reported as non-fatal gtest failures, so one run can show several.
 */
#include "support/parity/live_parity.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "norvik/core/csv.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/table.hpp"
#include "norvik/data/quote_spread.hpp"
#include "norvik/trader_core/backtesting/engine.hpp"

namespace norvik::testing::parity {

namespace {

using core::DateTime;
using core::json::Json;
using data::tick_binner::AggregatedBar;
using trader_core::backtesting::engine::BacktestConfig;
using trader_core::backtesting::engine::BacktestEngine;

// Prices from the log are parsed from decimal text, while binned ones are computed doubles; whole
// hundredths let the two be compared exactly. 12.34 gives 1234.
std::int64_t cents(double price) { return std::llround(price * 100.0); }

std::string utc_text(const DateTime& t) { return t.to_utc().isoformat(); }

// The bars the library's binner makes of one symbol's prints, kept from the
// engine's first bar to its last closed one.
std::vector<AggregatedBar> binned_bars(const std::vector<Print>& seen, const std::string& symbol,
                                       const std::vector<LoggedBar>& logged, int interval_minutes) {
    std::vector<DateTime> times;
    std::vector<double> prices;
    std::vector<std::int64_t> volumes;
    for (const Print& p : seen) {
        if (p.symbol != symbol) continue;
        times.push_back(p.time);
        prices.push_back(p.price);
        volumes.push_back(p.volume);
    }
    std::vector<AggregatedBar> out;
    // Without this, front() and back() below would be undefined on an empty list.
    if (times.empty() || logged.empty()) return out;
    const core::Table ticks{{"timestamp", core::Column::datetimes(times)},
                            {"price", core::Column::reals(prices)},
                            {"volume", core::Column::ints(volumes)}};
    const core::Table bars = data::tick_binner::bin_ticks(ticks, interval_minutes);
    // The prints may reach beyond the bars the engine closed, for instance into a bar still open
    // when the run ended. Both ends are inclusive and compare bar start times.
    const auto first = logged.front().bar.timestamp.unix_micros(), last = logged.back().bar.timestamp.unix_micros();
    for (std::size_t i = 0; i < bars.num_rows(); ++i) {
        const DateTime ts = bars.column("timestamp").datetimes()[i];
        if (ts.unix_micros() < first || ts.unix_micros() > last) continue;
        out.push_back({symbol, ts, bars.column("open").reals()[i], bars.column("high").reals()[i],
                       bars.column("low").reals()[i], bars.column("close").reals()[i],
                       bars.column("volume").ints()[i], bars.column("trades").ints()[i]});
    }
    return out;
}

// When the counts differ, the common leading part is still compared, so the failure shows where
// the two lists part. The number of trades in a bar is not compared, as the log line carries none.
void expect_same_bars(const std::vector<LoggedBar>& logged, const std::vector<AggregatedBar>& binned) {
    EXPECT_EQ(logged.size(), binned.size()) << "bars the engine closed against bars binned over the same span";
    for (std::size_t i = 0; i < std::min(logged.size(), binned.size()); ++i) {
        const AggregatedBar& live = logged[i].bar;
        const AggregatedBar& bin = binned[i];
        SCOPED_TRACE("bar " + std::to_string(i) + " at " + utc_text(live.timestamp));
        EXPECT_EQ(utc_text(live.timestamp), utc_text(bin.timestamp)) << "start";
        EXPECT_EQ(cents(live.open), cents(bin.open)) << "open, in hundredths";
        EXPECT_EQ(cents(live.high), cents(bin.high)) << "high, in hundredths";
        EXPECT_EQ(cents(live.low), cents(bin.low)) << "low, in hundredths";
        EXPECT_EQ(cents(live.close), cents(bin.close)) << "close, in hundredths";
        EXPECT_EQ(live.volume, bin.volume) << "volume";
        // The strategy was asked over exactly the bars closed so far.
        EXPECT_EQ(logged[i].total_bars, static_cast<std::int64_t>(i + 1));
    }
}

// A symbol's bars as the feed's history hands them to the strategy.
core::Table history_table(const std::vector<AggregatedBar>& bars) {
    std::vector<DateTime> ts;
    std::vector<double> open, high, low, close;
    std::vector<std::int64_t> volume;
    for (const AggregatedBar& b : bars) {
        ts.push_back(b.timestamp);
        open.push_back(b.open);
        high.push_back(b.high);
        low.push_back(b.low);
        close.push_back(b.close);
        volume.push_back(b.volume);
    }
    return core::Table{{"timestamp", core::Column::datetimes(ts)}, {"open", core::Column::reals(open)},
                       {"high", core::Column::reals(high)},     {"low", core::Column::reals(low)},
                       {"close", core::Column::reals(close)},   {"volume", core::Column::ints(volume)}};
}

// Any value other than 1 and -1 reads as HOLD, which matches the test for a trading signal in
// expect_same_signals.
std::string signal_word(std::int64_t signal) { return signal == 1 ? "BUY" : signal == -1 ? "SELL" : "HOLD"; }

// The template asked bar by bar over the engine's bars (as the bar-close road
// asks it) against its whole-range signals over the backtest's bars (as the
// backtest reads them). Gives the number of buy or sell signals.
std::size_t expect_same_signals(const std::string& symbol, const std::vector<LoggedBar>& logged,
                                const std::vector<AggregatedBar>& binned, const Terms& terms) {
    std::vector<AggregatedBar> live_bars;
    for (const LoggedBar& l : logged) live_bars.push_back(l.bar);
    const core::Table live = history_table(live_bars);
    // Each side gets its own template from make_template(), so the whole-range pass and the
    // bar-by-bar pass are not made on one shared object.
    const core::Table whole = terms.make_template()->generate_signals(history_table(binned));
    const auto signals = whole.column("signal").ints();
    const auto asked = terms.make_template();
    std::size_t trading = 0;
    for (std::size_t k = 0; k < std::min(live.num_rows(), signals.size()); ++k) {
        // The template sees the bars up to and including k and no later one: for k = 2 it gets
        // three rows, and its answer must equal row 2 of the whole-range signals. A template that
        // looks ahead would differ here.
        const std::string answer = asked->generate_signal(symbol, live.head(k + 1));
        EXPECT_EQ(answer, signal_word(signals[k]))
            << symbol << " bar " << k << " at " << utc_text(live_bars[k].timestamp);
        // Counted from the whole-range signals, not from the answers, so the figure does not
        // depend on whether the two agreed.
        if (signals[k] == 1 || signals[k] == -1) ++trading;
    }
    return trading;
}

using BarsBySymbol = std::map<std::string, std::vector<AggregatedBar>>;

// Hands the binned bars to the engine through a CSV file and gives the result, with the closing
// cash in final_cash. The file name is fixed, so another run with the same work_dir overwrites it.
Json run_backtest(const std::vector<std::string>& symbols, const BarsBySymbol& bars, const Terms& terms,
                  double& final_cash) {
    std::ostringstream csv;
    csv << "timestamp,symbol,open,high,low,close,volume\n";
    for (const auto& [symbol, list] : bars)
        for (const AggregatedBar& b : list)
            csv << utc_text(b.timestamp) << ',' << symbol << ',' << core::repr_double(b.open) << ','
                << core::repr_double(b.high) << ',' << core::repr_double(b.low) << ',' << core::repr_double(b.close)
                << ',' << b.volume << '\n';
    const std::filesystem::path file = terms.work_dir / "parity-bars.csv";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the engine is set up to read it.
    std::ofstream(file) << csv.str();
    // Slippage and the per-share commission are zero because expect_backtest_prices expects fills
    // at exactly the close with only the percentage fee. Liquidation at the end is off, as it
    // would add closing sales that the comparison with the live fills does not allow for.
    BacktestEngine engine(symbols, terms.make_template(),
                          BacktestConfig{.initial_cash = terms.initial_cash,
                                         .position_notional = terms.position_notional,
                                         .commission_per_share = 0.0,
                                         .commission_pct_notional = terms.commission_pct_notional,
                                         .liquidate_at_end = false,
                                         .slippage_bps = 0.0,
                                         .interval = std::to_string(terms.interval_minutes) + "m",
                                         .csv_path = file},
                          "parity");
    Json result = engine.run();
    final_cash = engine.portfolio()->get_summary().cash;
    return result;
}

// Leaves out price and fees, which differ by design between a live fill at the quote and a
// backtest fill at the close; those are checked on their own.
std::string trade_key(const Fill& f) {
    return f.symbol + " " + utc_text(f.bar) + " " + f.side + " " + std::to_string(f.quantity);
}

// Order is kept within a symbol but not across symbols, so two symbols trading on the same bar may
// fill in either order without a mismatch.
std::map<std::string, std::vector<std::string>> keys_by_symbol(const std::vector<Fill>& fills) {
    std::map<std::string, std::vector<std::string>> out;
    for (const Fill& f : fills) out[f.symbol].push_back(trade_key(f));
    return out;
}

// The first print of `symbol` at or after `from`; none when the stream has none.
std::optional<double> first_print_from(const std::vector<Print>& seen, const std::string& symbol,
                                       const DateTime& from) {
    // Takes the first match in stream order, so `seen` has to be in time order for this to be the
    // earliest print.
    for (const Print& p : seen)
        if (p.symbol == symbol && p.time.unix_micros() >= from.unix_micros()) return p.price;
    return std::nullopt;
}

// The cash a fill moves: a sale brings its proceeds, a purchase costs its
// price; the commission is paid either way.
double cash_flow(const Fill& f, double price, double pct) {
    const double notional = static_cast<double>(f.quantity) * price;
    return (f.side == "BUY" ? -notional : notional) - notional * pct;
}

// Live fills at the first print after their bar, on the synthetic book.
// Gives the cash the fills leave from the initial cash.
double expect_live_prices(const std::vector<Print>& seen, const std::vector<Fill>& fills, const Terms& terms) {
    double cash = terms.initial_cash;
    for (const Fill& f : fills) {
        SCOPED_TRACE("live " + trade_key(f));
        const std::optional<double> print =
            first_print_from(seen, f.symbol, f.bar + std::chrono::minutes(terms.interval_minutes));
        if (!print) {
            ADD_FAILURE() << "no print after the fill's bar";
            // The skipped fill moves no cash, so the final cash check in check_parity is likely to
            // fail along with this one.
            continue;
        }
        const auto [bid, ask] = data::quote_spread::synthetic_bid_ask_from_last(*print);
        const double expected = f.side == "BUY" ? ask : bid;
        // The book is 0.05 % either side of the print, to the cent; a print
        // below 10 has none.
        EXPECT_LE(std::fabs(expected - *print * (f.side == "BUY" ? 1.0005 : 0.9995)), 0.005 + 1e-9);
        if (*print < 10.0) {
            EXPECT_EQ(expected, *print);
        }
        EXPECT_NEAR(f.price, expected, 1e-9) << "first print after the bar: " << *print;
        EXPECT_NEAR(f.fees, static_cast<double>(f.quantity) * expected * terms.commission_pct_notional, 1e-6) << "fees";
        // Uses the expected price rather than the fill's own, so the cash returned is an
        // independent figure to hold the reported cash against.
        cash += cash_flow(f, expected, terms.commission_pct_notional);
    }
    return cash;
}

// Backtest fills at their bar's close. Gives the cash they leave.
double expect_backtest_prices(const BarsBySymbol& bars, const std::vector<Fill>& fills, const Terms& terms) {
    double cash = terms.initial_cash;
    for (const Fill& f : fills) {
        SCOPED_TRACE("backtest " + trade_key(f));
        const auto list = bars.find(f.symbol);
        const AggregatedBar* bar = nullptr;
        if (list != bars.end()) {
            for (const AggregatedBar& b : list->second)
                if (b.timestamp.unix_micros() == f.bar.unix_micros()) bar = &b;
        }
        if (!bar) {
            ADD_FAILURE() << "no bar of the fill";
            continue;
        }
        // Compared exactly, without a tolerance, so the closes have to come through the CSV file
        // unchanged.
        EXPECT_EQ(f.price, bar->close) << "the bar's close";
        EXPECT_NEAR(f.fees, static_cast<double>(f.quantity) * bar->close * terms.commission_pct_notional, 1e-6)
            << "fees";
        cash += cash_flow(f, bar->close, terms.commission_pct_notional);
    }
    return cash;
}

}  // namespace

// Finds bar-close messages anywhere in the console text and groups them by symbol in the order
// printed. Text that does not fit the pattern is passed over without an error, so a changed log
// format shows up as missing bars.
std::map<std::string, std::vector<LoggedBar>> logged_bars(const std::string& console) {
    static const std::regex line(R"(Bar closed: (\S+) @ (\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d) UTC \| )"
                                 R"(OHLC: ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) \| V:([\d,]+) \| Total bars: (\d+))");
    std::map<std::string, std::vector<LoggedBar>> out;
    for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it) {
        const std::smatch& m = *it;
        std::string volume = m[8];
        // std::stoll stops at the first character that is no digit, so "1,234" would be read as 1
        // if the commas stayed.
        std::erase(volume, ',');
        LoggedBar logged;
        logged.bar.symbol = m[1];
        logged.bar.timestamp = DateTime::from_iso(m[2].str() + "T" + m[3].str() + "+00:00");
        logged.bar.open = std::stod(m[4]);
        logged.bar.high = std::stod(m[5]);
        logged.bar.low = std::stod(m[6]);
        logged.bar.close = std::stod(m[7]);
        logged.bar.volume = std::stoll(volume);
        logged.total_bars = std::stoll(m[9]);
        out[logged.bar.symbol].push_back(logged);
    }
    return out;
}

// Reads fields with at(), so a row lacking one throws instead of yielding a default. The quantity
// is read as a double and rounded to whole shares, the form trade_key compares.
std::vector<Fill> fills_of(const Json& trade_rows) {
    std::vector<Fill> out;
    for (const Json& row : trade_rows) {
        out.push_back({row.at("symbol").get<std::string>(), DateTime::from_iso(row.at("ts").get<std::string>()),
                       row.at("side").get<std::string>(), std::llround(row.at("quantity").get<double>()),
                       row.at("price").get<double>(), row.at("fees").get<double>()});
    }
    return out;
}

std::vector<Print> read_tick_dump(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<std::vector<std::string>> rows = core::csv::read_all(text.str());
    std::vector<Print> out;
    // The header must match in full, because the columns below are read by position. The bid and
    // ask columns are required but not kept: expect_live_prices derives the quote from the print
    // itself.
    if (rows.empty() || rows[0] != std::vector<std::string>{"symbol", "time", "price", "volume", "bid", "ask"}) {
        ADD_FAILURE() << "not a tick dump: " << file;
        return out;
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (r.size() != 6) continue;  // the blank end of the file
        out.push_back({r[0], DateTime::from_iso(r[1]), core::parse_decimal(r[2]).value_or(0.0), std::stoll(r[3])});
    }
    return out;
}

// Works in a fixed order: all symbols are binned first, because the single backtest trades them
// together from one cash balance.
Figures check_parity(const std::vector<Print>& seen, const LiveRun& live, const Terms& terms) {
    Figures figures;
    std::vector<std::string> symbols;
    BarsBySymbol binned;
    for (const auto& [symbol, logged] : live.bars) {
        SCOPED_TRACE(symbol);
        symbols.push_back(symbol);
        binned[symbol] = binned_bars(seen, symbol, logged, terms.interval_minutes);
        expect_same_bars(logged, binned[symbol]);
        figures.bars += logged.size();
    }
    if (symbols.empty()) {
        ADD_FAILURE() << "the live run closed no bar";
        return figures;
    }
    for (const auto& [symbol, logged] : live.bars)
        figures.signals += expect_same_signals(symbol, logged, binned[symbol], terms);

    // Fills figures.backtest_cash through the reference, which the cash check further down depends
    // on.
    const Json result = run_backtest(symbols, binned, terms, figures.backtest_cash);
    // The signal comparison above assumes the backtest reads signals computed over the whole
    // range, so a backtest in another mode would make it meaningless.
    EXPECT_EQ(result["signal_mode"], "whole_range");
    const std::vector<Fill> backtest = fills_of(result["trades"]);
    figures.backtest_trades = backtest.size();
    for (const Fill& f : live.fills) ++(f.side == "BUY" ? figures.live_buys : figures.live_sells);
    EXPECT_EQ(keys_by_symbol(live.fills), keys_by_symbol(backtest)) << "trades: symbol, bar, side, shares";

    figures.live_cash = live.final_cash;
    // Each side's cash is held against its own fills, recomputed from the initial cash. The two
    // are not compared with each other, since they fill at different prices.
    EXPECT_NEAR(live.final_cash, expect_live_prices(seen, live.fills, terms), 0.01) << "live cash against its fills";
    EXPECT_NEAR(figures.backtest_cash, expect_backtest_prices(binned, backtest, terms), 0.01)
        << "backtest cash against its fills";
    return figures;
}

// Prints live and backtest cash side by side for the reader only; a gap between them is expected
// even when every check has passed.
std::string describe(const Figures& f) {
    std::ostringstream out;
    out << f.bars << " bars, " << f.signals << " buy/sell signals, live " << f.live_buys << " buys and "
        << f.live_sells << " sells, backtest " << f.backtest_trades << " trades; final cash live "
        << core::format_fixed(f.live_cash, 2) << ", backtest " << core::format_fixed(f.backtest_cash, 2);
    return out.str();
}

}  // namespace norvik::testing::parity
