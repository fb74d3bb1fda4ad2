#include "norvik/trader_core/backtesting/hold_benchmark.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "norvik/core/ascii.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/portfolio/fees.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"
#include "norvik/trader_core/utils/risk.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::backtesting::hold_benchmark {

namespace {

namespace fees = portfolio::fees;
namespace fill_model = portfolio::fill_model;
namespace risk = utils::risk;
using core::Date;
using core::json::Json;

double r2(double x) { return core::round_half_even(x, 2); }

std::string_view first10(std::string_view text) { return text.substr(0, 10); }

// The rows of one symbol inside the range, in time order.
struct Selected {
    std::string symbol;                  // upper case
    double entry_price = 0.0;            // open of the first row
    std::vector<std::string_view> days;  // first 10 characters of each row's datetime (into the table)
    std::vector<double> closes;
};

// Rows of `table` (sorted by datetime, stably) whose date lies in [lo, hi].
// Empty `days` when none does.
Selected select_rows(const core::Table& table, std::string_view lo, std::string_view hi) {
    const auto datetimes = table.column("datetime").texts();
    std::vector<std::size_t> order;
    if (!std::is_sorted(datetimes.begin(), datetimes.end())) {
        const core::SortKey key{"datetime", true};
        order = table.sort_positions(std::span<const core::SortKey>(&key, 1));
    }
    Selected s;
    std::vector<std::size_t> kept;
    kept.reserve(datetimes.size());
    s.days.reserve(datetimes.size());
    for (std::size_t i = 0; i < datetimes.size(); ++i) {
        const std::size_t pos = order.empty() ? i : order[i];
        std::string_view day = first10(datetimes[pos]);
        if (day >= lo && day <= hi) {
            kept.push_back(pos);
            s.days.push_back(day);
        }
    }
    if (kept.empty()) return s;
    const core::Column opens = table.column("open").to_real();
    const core::Column closes = table.column("close").to_real();
    s.entry_price = opens.reals()[kept.front()];
    const auto close_values = closes.reals();
    s.closes.reserve(kept.size());
    for (std::size_t pos : kept) s.closes.push_back(close_values[pos]);
    return s;
}

Date parse_day(std::string_view text) {
    auto date = Date::parse_iso(text);
    if (!date) throw ValueError("time data '" + std::string(text) + "' does not match format '%Y-%m-%d'");
    return *date;
}

std::int64_t board_lots_quantity(double allocation, double price, std::int64_t min_lot) {
    const double lots = std::trunc(allocation / price / static_cast<double>(min_lot));
    if (std::isnan(lots)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(lots)) throw OverflowError("cannot convert float infinity to integer");
    if (lots <= 0.0) return 0;
    if (lots >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / min_lot)) {
        throw OverflowError("board lot count out of range: " + core::repr_double(lots));
    }
    return static_cast<std::int64_t>(lots) * min_lot;
}

struct Position {
    std::string symbol;
    std::int64_t qty = 0;
    double avg_cost = 0.0;
    double last_close = 0.0;
    // Finite closes by day (latest row of a day wins), ascending.
    std::vector<std::pair<Date, double>> closes;
    std::size_t next = 0;
};

BenchmarkResult empty_result(double final_equity, std::vector<std::string> skipped) {
    BenchmarkResult r;
    r.final_equity = final_equity;
    r.skipped_symbols = std::move(skipped);
    r.fee_summary = _zero_fee_summary();
    return r;
}

double positions_value(const std::vector<Position>& positions) {
    double total = 0.0;
    for (const Position& p : positions) total += static_cast<double>(p.qty) * p.last_close;
    return total;
}

// Whole days from start to end (floored), or none when either text is not
// ISO-8601.
std::optional<std::int64_t> whole_days_between(std::string_view start, std::string_view end) {
    auto a = core::DateTime::parse_iso(start);
    auto b = core::DateTime::parse_iso(end);
    if (!a || !b) return std::nullopt;
    const core::Duration span = *b - *a;
    const std::int64_t day = std::chrono::duration_cast<core::Duration>(std::chrono::hours(24)).count();
    std::int64_t micros = span.count();
    std::int64_t days = micros / day;
    if (micros % day != 0 && micros < 0) --days;
    return days;
}

}  // namespace

double _calc_commission(double trade_value, std::int64_t qty, const BacktestConfig& config) {
    return fill_model::order_commission(config::fee_schedule(config), static_cast<double>(qty), trade_value);
}

double _calc_cdc_fee(double trade_value, const BacktestConfig& config) {
    return fill_model::order_cdc_fee(config::fee_schedule(config), trade_value);
}

FeeSummary _zero_fee_summary() { return FeeSummary{}; }

namespace {

// The symbols with rows in the range, each once (upper case), in the
// caller's order; the others are added to `skipped` as the caller wrote them.
std::vector<Selected> select_symbols(const DataMap& data_map, std::span<const std::string> symbols,
                                     std::string_view lo, std::string_view hi, std::vector<std::string>& skipped) {
    std::vector<Selected> stored;
    for (const std::string& symbol : symbols) {
        std::string upper = core::ascii_upper(symbol);
        auto it = data_map.find(upper);
        if (it == data_map.end() || it->second.empty()) {
            skipped.push_back(symbol);
            continue;
        }
        Selected s = select_rows(it->second, lo, hi);
        if (s.days.empty()) {
            skipped.push_back(symbol);
            continue;
        }
        bool seen = false;
        for (const Selected& other : stored) seen = seen || other.symbol == upper;
        if (seen) continue;
        s.symbol = std::move(upper);
        stored.push_back(std::move(s));
    }
    return stored;
}

// Money spent and fees charged on the way.
struct Totals {
    double entry_cost = 0.0;
    double commission = 0.0;
    double cdc = 0.0;
    double custody = 0.0;
    double cgt = 0.0;
};

// The holding after the entries: the cash left, each position bought and
// the rows it was bought from (same order).
struct Book {
    double cash = 0.0;
    std::vector<Position> positions;
    std::vector<const Selected*> held;
    Totals totals;
};

// Buys each symbol's equal share of the cash at its first open, in whole
// board lots that the share pays for with the entry fees; a symbol whose
// open is unusable or whose share buys no lot is skipped (upper case).
Book enter_positions(const std::vector<Selected>& stored, double initial_cash, std::int64_t min_lot,
                     const fill_model::FeeSchedule& schedule, std::vector<std::string>& skipped) {
    Book book;
    book.cash = initial_cash;
    const double allocation = initial_cash / static_cast<double>(stored.size());
    for (const Selected& s : stored) {
        const double price = s.entry_price;
        if (!std::isfinite(price) || price <= 0.0) {
            skipped.push_back(s.symbol);
            continue;
        }
        const std::int64_t qty = fill_model::largest_affordable_lots(
            {.price = price, .cash = allocation, .wanted = board_lots_quantity(allocation, price, min_lot),
             .lot = min_lot, .fees = schedule});
        if (qty <= 0) {
            skipped.push_back(s.symbol);
            continue;
        }
        const double trade_value = static_cast<double>(qty) * price;
        const double commission = fill_model::order_commission(schedule, static_cast<double>(qty), trade_value);
        const double cdc = fill_model::order_cdc_fee(schedule, trade_value);
        book.cash -= trade_value + commission + cdc;
        book.totals.entry_cost += trade_value;
        book.totals.commission += commission;
        book.totals.cdc += cdc;
        book.positions.push_back(Position{s.symbol, qty, price, price, {}, 0});
        book.held.push_back(&s);
    }
    return book;
}

// The day range the walk covers and the dates with rows in it. The caller
// keeps it until the result is complete: freed before the walk, the blocks
// of its dates would take the walk's small allocations, leaving the curve's
// block on top of the heap, which the allocator then hands back to the
// system at the end of every call (bench_backtesting's hold benchmark ran
// five times slower so).
struct Calendar {
    Date first_day;
    Date last_day;
    // Each position's distinct dates, ascending.
    std::vector<std::vector<Date>> symbol_dates;
    // Whether a day of the range, from first_day on, has rows of any symbol.
    std::vector<std::uint8_t> is_trading_date;
    std::int64_t trading_date_count = 0;
};

// Fills each position's closes by day and spans the calendar. Each
// symbol's dates ascend, so its distinct dates come out in order; the
// distinct dates of all symbols are counted on a bitmap of the day range.
Calendar build_calendar(Book& book) {
    Calendar calendar;
    std::vector<std::vector<Date>>& symbol_dates = calendar.symbol_dates;
    symbol_dates.resize(book.positions.size());
    for (std::size_t i = 0; i < book.positions.size(); ++i) {
        const Selected& s = *book.held[i];
        Position& p = book.positions[i];
        p.closes.reserve(s.days.size());
        std::string_view previous;
        Date date;
        for (std::size_t r = 0; r < s.days.size(); ++r) {
            if (r == 0 || s.days[r] != previous) {
                previous = s.days[r];
                date = parse_day(previous);
                symbol_dates[i].push_back(date);
            }
            const double close = s.closes[r];
            if (!std::isfinite(close)) continue;
            if (!p.closes.empty() && p.closes.back().first == date) {
                p.closes.back().second = close;
            } else {
                p.closes.emplace_back(date, close);
            }
        }
    }
    calendar.first_day = symbol_dates.front().front();
    calendar.last_day = symbol_dates.front().back();
    for (const auto& dates : symbol_dates) {
        calendar.first_day = std::min(calendar.first_day, dates.front());
        calendar.last_day = std::max(calendar.last_day, dates.back());
    }
    std::vector<std::uint8_t>& is_trading_date = calendar.is_trading_date;
    is_trading_date.assign(static_cast<std::size_t>(calendar.last_day - calendar.first_day) + 1, 0);
    for (const auto& dates : symbol_dates) {
        for (Date d : dates) is_trading_date[static_cast<std::size_t>(d - calendar.first_day)] = 1;
    }
    calendar.trading_date_count =
        static_cast<std::int64_t>(std::count(is_trading_date.begin(), is_trading_date.end(), 1));
    return calendar;
}

// One point a calendar day, each position at its latest close so far (its
// entry price before its first); a month's custody accrues daily and is
// paid on the first day of the next month, the last month's after the
// walk. Returns each day's exposure (days of positive equity only).
std::vector<double> walk_days(Book& book, const Calendar& calendar, bool custody_on,
                              std::vector<EquityPoint>& curve) {
    std::vector<double> exposure;
    double accrued_custody = 0.0;
    std::optional<std::pair<int, int>> flush_month;
    curve.reserve(static_cast<std::size_t>(calendar.last_day - calendar.first_day) + 1);
    for (Date day = calendar.first_day; day <= calendar.last_day; day = day.add_days(1)) {
        for (Position& p : book.positions) {
            while (p.next < p.closes.size() && p.closes[p.next].first <= day) {
                p.last_close = p.closes[p.next].second;
                ++p.next;
            }
        }
        const std::pair<int, int> month{day.year(), day.month()};
        if (!flush_month) {
            flush_month = month;
        } else if (month != *flush_month) {
            if (accrued_custody > 0.0) {
                book.cash -= accrued_custody;
                accrued_custody = 0.0;
            }
            flush_month = month;
        }
        if (custody_on) {
            const double invested = positions_value(book.positions);
            if (invested > 0.0) {
                const double fee = fees::calc_daily_custody_fee(invested);
                accrued_custody += fee;
                book.totals.custody += fee;
            }
        }
        const double value = positions_value(book.positions);
        const double equity = book.cash + value;
        if (equity > 0.0) exposure.push_back(std::min(value / equity * 100.0, 100.0));
        curve.push_back(EquityPoint{day.isoformat() + "T00:00:00+00:00", r2(equity), r2(book.cash), r2(value),
                                    r2(value - book.totals.entry_cost)});
    }
    if (accrued_custody > 0.0) book.cash -= accrued_custody;
    return exposure;
}

// Ends the holding: sold at the last closes (with fees and, when on, the
// capital gains tax) when the config liquidates, else kept; the last point
// shows the book as it ends. Returns the number of trades.
std::int64_t end_holding(Book& book, const BacktestConfig& config, const fill_model::FeeSchedule& schedule,
                         std::vector<EquityPoint>& curve) {
    std::int64_t trades = static_cast<std::int64_t>(book.positions.size());
    if (config.liquidate_at_end) {
        for (const Position& p : book.positions) {
            const double trade_value = static_cast<double>(p.qty) * p.last_close;
            const double commission = fill_model::order_commission(schedule, static_cast<double>(p.qty), trade_value);
            const double cdc = fill_model::order_cdc_fee(schedule, trade_value);
            const double profit = trade_value - static_cast<double>(p.qty) * p.avg_cost;
            const double tax = config.enable_detailed_fees && config.enable_cgt ? fees::calc_cgt(profit, config.is_filer)
                                                                                : 0.0;
            book.cash += trade_value - commission - cdc - tax;
            book.totals.commission += commission;
            book.totals.cdc += cdc;
            book.totals.cgt += tax;
            ++trades;
        }
        if (!curve.empty()) {
            EquityPoint& last = curve.back();
            last.equity = last.cash = r2(book.cash);
            last.positions_value = 0.0;
            last.unrealized_pnl = 0.0;
        }
    } else if (!curve.empty()) {
        const double value = positions_value(book.positions);
        EquityPoint& last = curve.back();
        last.equity = r2(book.cash + value);
        last.cash = r2(book.cash);
        last.positions_value = r2(value);
        last.unrealized_pnl = r2(value - book.totals.entry_cost);
    }
    return trades;
}

// The growth rate of initial -> final over `days`, or none where the risk
// module gives none and where its power is beyond a double (about 7x in one
// day, 49x in two), which it reports as an OverflowError: like any figure
// that cannot be computed, the rate is then absent and the other figures of
// the result stand.
std::optional<double> growth_rate(double initial_cash, double final_equity, std::int64_t days) {
    try {
        return risk::calculate_cagr(initial_cash, final_equity, days);
    } catch (const OverflowError&) {
        return std::nullopt;
    }
}

// The return, risk and growth figures of the daily curve. The growth rate
// counts whole days from start to end (at least 1), or the trading dates
// when either is not ISO-8601.
void add_curve_figures(BenchmarkResult& result, double initial_cash, double cash, std::string_view start_date,
                       std::string_view end_date, std::int64_t trading_date_count) {
    const std::vector<EquityPoint>& curve = result.equity_curve;
    const double final_equity = curve.empty() ? cash : curve.back().equity;
    std::vector<double> values;
    values.reserve(curve.size());
    for (const EquityPoint& point : curve) values.push_back(point.equity);
    const std::vector<double> returns = risk::calculate_returns(values);
    std::int64_t days = 0;
    if (auto whole = whole_days_between(start_date, end_date)) {
        days = std::max<std::int64_t>(*whole, 1);
    } else {
        days = std::max<std::int64_t>(trading_date_count, 1);
    }
    result.total_return_pct = initial_cash > 0.0 ? r2((final_equity / initial_cash - 1.0) * 100.0) : 0.0;
    result.final_equity = r2(final_equity);
    result.sharpe_ratio = risk::calculate_sharpe_ratio(returns);
    result.max_drawdown_pct = risk::calculate_max_drawdown(values).max_drawdown_pct;
    result.volatility_pct = r2(risk::calculate_volatility(returns).value_or(0.0) * 100.0);
    result.cagr_pct = growth_rate(initial_cash, final_equity, days);
}

}  // namespace

BenchmarkResult compute_hold_benchmark(const DataMap& data_map, std::span<const std::string> symbols,
                                       std::string_view start_date, std::string_view end_date,
                                       double initial_cash, const BacktestConfig& config) {
    const std::int64_t min_lot = config.min_lot < 1 ? 1 : config.min_lot;
    const fill_model::FeeSchedule schedule = config::fee_schedule(config);
    std::vector<std::string> skipped;
    const std::vector<Selected> stored =
        select_symbols(data_map, symbols, first10(start_date), first10(end_date), skipped);
    if (stored.empty()) return empty_result(initial_cash, std::move(skipped));
    Book book = enter_positions(stored, initial_cash, min_lot, schedule, skipped);
    if (book.positions.empty()) return empty_result(book.cash, std::move(skipped));

    const Calendar calendar = build_calendar(book);
    BenchmarkResult result;
    const bool custody_on = config.enable_detailed_fees && config.enable_cdc_custody_fee;
    const std::vector<double> exposure = walk_days(book, calendar, custody_on, result.equity_curve);
    const std::int64_t trades = end_holding(book, config, schedule, result.equity_curve);

    double exposure_sum = 0.0;
    for (double e : exposure) exposure_sum += e;
    const double avg_exposure = exposure.empty() ? 0.0 : exposure_sum / static_cast<double>(exposure.size());
    const Totals& t = book.totals;
    result.fee_summary = FeeSummary{r2(t.commission), r2(t.cdc), r2(t.cgt), r2(t.custody),
                                    r2(t.commission + t.cdc + t.cgt + t.custody)};
    add_curve_figures(result, initial_cash, book.cash, start_date, end_date, calendar.trading_date_count);
    for (const Position& p : book.positions) result.symbols_used.push_back(p.symbol);
    result.skipped_symbols = std::move(skipped);
    result.trades_count = trades;
    result.avg_exposure_pct = r2(avg_exposure);
    return result;
}

Json to_json(const EquityPoint& point) {
    Json j = Json::object();
    j["ts"] = point.ts;
    j["equity"] = point.equity;
    j["cash"] = point.cash;
    j["positions_value"] = point.positions_value;
    j["unrealized_pnl"] = point.unrealized_pnl;
    return j;
}

Json to_json(const FeeSummary& fees) {
    Json j = Json::object();
    j["total_commission"] = fees.total_commission;
    j["total_cdc_transaction_fees"] = fees.total_cdc_transaction_fees;
    j["total_cgt"] = fees.total_cgt;
    j["total_cdc_custody_fees"] = fees.total_cdc_custody_fees;
    j["total_fees"] = fees.total_fees;
    return j;
}

Json to_json(const BenchmarkResult& result) {
    auto optional = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
    Json curve = Json::array();
    for (const EquityPoint& point : result.equity_curve) curve.push_back(to_json(point));
    Json j = Json::object();
    j["total_return_pct"] = result.total_return_pct;
    j["final_equity"] = result.final_equity;
    j["sharpe_ratio"] = optional(result.sharpe_ratio);
    j["max_drawdown_pct"] = result.max_drawdown_pct;
    j["volatility_pct"] = result.volatility_pct;
    j["cagr_pct"] = optional(result.cagr_pct);
    j["equity_curve"] = std::move(curve);
    j["symbols_used"] = result.symbols_used;
    j["skipped_symbols"] = result.skipped_symbols;
    j["fee_summary"] = to_json(result.fee_summary);
    j["trades_count"] = result.trades_count;
    j["avg_exposure_pct"] = result.avg_exposure_pct;
    return j;
}

}  // namespace norvik::trader_core::backtesting::hold_benchmark
