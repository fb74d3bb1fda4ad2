#pragma once
// norvik.data.toolkit: the market-data toolkit behind the toolkit-backed data
// services (ToolkitGateway, PulseQuoteService): the contract a toolkit
// fulfils, the values it answers with, the registration of the toolkit a
// program uses, and our own toolkit over the PSX Terminal REST gateway.
//
// Registration. The services read through the toolkit that the program
// registered with set_toolkit(), or, when none was registered, through ours
// (TerminalToolkit with every default, made on first use). Nothing is
// discovered or loaded from the file system: a toolkit is an object the
// program hands over. set_toolkit(nullptr) declares that no toolkit is
// available; services built afterwards fail each toolkit read.
//
// Answers. A toolkit function answers with a Result: nothing, a JSON value
// (a list of row maps, a map, a text, ...), a Frame (named columns and a row
// index) or a Series (labelled values). The services turn frames and series
// into plain JSON with the conversions below before they cache them.
//
// Thread safety: the registration functions and TerminalToolkit's members are
// safe from any thread. Frame, Series and Result are plain values. A toolkit
// of the program's own must be safe for the threads that call the services
// built over it.
//
// Text case: upper-casing and trimming are ASCII.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "norvik/core/json.hpp"
#include "norvik/core/table.hpp"
#include "norvik/data/terminal_gateway.hpp"

namespace norvik::data::toolkit {

using Json = core::json::Json;

// The module's logger name.
inline constexpr std::string_view kLoggerName = "norvik.data.toolkit";

// ---------------------------------------------------------------------------
// Answers

// A table answer: named columns plus a row index.
struct Frame {
    core::Table table{};
    // One label per row (any column kind); none: the table's own labels
    // (0, 1, 2, ...).
    std::optional<core::Column> index{};
    // The index's name; none: the index has no name.
    std::optional<std::string> index_name{};
};

// A one-dimensional labelled answer, labels in order.
struct Series {
    std::vector<std::pair<std::string, Json>> items{};
};

// One answer of a toolkit function.
class Result {
public:
    // Nothing.
    Result() = default;
    Result(std::nullptr_t) {}
    // A JSON value; null is nothing.
    Result(Json value) : value_(std::move(value)) {}
    Result(Frame frame) : value_(std::move(frame)) {}
    Result(Series series) : value_(std::move(series)) {}

    bool is_none() const;
    // The JSON value when the answer is one (null when nothing), else null.
    const Json* json() const { return std::get_if<Json>(&value_); }
    const Frame* frame() const { return std::get_if<Frame>(&value_); }
    const Series* series() const { return std::get_if<Series>(&value_); }

private:
    std::variant<Json, Frame, Series> value_{Json()};
};

// ---------------------------------------------------------------------------
// Conversions

// A cell as JSON: missing -> null, numbers and text as they are, a date-time
// as its ISO-8601 text (with its offset when aware).
Json cell_to_json(const core::Cell& cell);

// A cell as label text: integers in decimal, reals in repr_double form, text
// as it is, a date-time as its ISO-8601 text, missing as "None".
std::string cell_to_label(const core::Cell& cell);

// The frame with its index moved into a new leading column, named after the
// index or "index" when it has none, and the rows labelled 0, 1, 2, ...
// afresh. An index name that is already a column is a ValueError.
Frame reset_index(const Frame& frame);

// One map per row, column name to value (cell_to_json), rows in order; the
// index is left out.
Json to_records(const Frame& frame);

// Column name -> {row label text (cell_to_label) -> value}; columns and rows
// in order.
Json to_default_map(const Frame& frame);
// Label -> value.
Json to_default_map(const Series& series);

// ---------------------------------------------------------------------------
// The contract

// What the services call. Every function may answer nothing; every error
// thrown reaches the service, which reports it as its read's failure. The
// symbol is passed as the service's caller gave it.
class Toolkit {
public:
    virtual ~Toolkit();

    // The indices: a table with the index symbol in its unnamed row index (or
    // in a column "symbol") and the index name under "NAME", "Name" or "name".
    virtual Result get_indices() = 0;
    // The market watch: a table or a list of row maps, the symbol under
    // "symbol" and a price under "current", "price", "close" or "last" (or
    // their upper-case forms).
    virtual Result get_market_watch() = 0;
    // Every symbol: a list of texts or of row maps.
    virtual Result get_symbols() = 0;
    // One company's snapshot: a table whose first row is the snapshot, or a
    // map; the price under "current", else "ldcp", else "current_price".
    virtual Result get_snapshot(const std::string& symbol) = 0;
    // One company's fundamentals: a table, a series or a map.
    virtual Result get_company_fundamentals(const std::string& symbol) = 0;
    // One company's business description: a text.
    virtual Result get_business_description(const std::string& symbol) = 0;
    // Members of one sector (no service reads it).
    virtual Result get_sector_constituents(const std::string& sector) = 0;
    // Daily candles: a table with the columns "TIME", "OPEN", "HIGH", "LOW",
    // "CLOSE", "VOLUME". Dates are "YYYY-MM-DD" text when the caller's text
    // was ISO-8601, else the caller's text, or none.
    virtual Result get_historical(const std::string& symbol, const std::optional<std::string>& start_date,
                                  const std::optional<std::string>& end_date) = 0;
    // Preferred to get_historical when a toolkit offers it; same answer. The
    // default offers nothing: it throws norvik::AttributeError, and the
    // services then call get_historical.
    virtual Result get_historical_data(const std::string& symbol, const std::optional<std::string>& start_date,
                                       const std::optional<std::string>& end_date, int max_workers,
                                       bool show_progress);
    // Intraday candles: a table whose column names reach the callers
    // unchanged; the last row's close under "close" or "Close", its time
    // under "ts", "time" or "Date".
    virtual Result get_intraday(const std::string& symbol) = 0;

protected:
    Toolkit() = default;
    Toolkit(const Toolkit&) = default;
    Toolkit& operator=(const Toolkit&) = default;
};

// ---------------------------------------------------------------------------
// Registration

// Registers the toolkit the services built from now on read through (they
// keep the one they were built with). Null declares that no toolkit is
// available and logs the warning "Could not import norvik_toolkit library.
// Ensure it is installed." on the "norvik.data.toolkit_gateway" logger.
void set_toolkit(std::shared_ptr<Toolkit> toolkit);

// Forgets any registration: current_toolkit() gives our own toolkit again.
void reset_toolkit();

// The registered toolkit (null after set_toolkit(nullptr)); without a
// registration, our TerminalToolkit with every default, made on the first
// call and kept.
std::shared_ptr<Toolkit> current_toolkit();

// ---------------------------------------------------------------------------
// Our toolkit

struct TerminalToolkitOptions {
    // The REST gateway's options (base URL, time-out, cache, clock). The
    // gateway is made on the first request; its cache is only opened, never
    // written, since this toolkit reads the API directly through the
    // gateway's request layer (spacing, retries, envelope).
    terminal_gateway::GatewayOptions gateway{};
    // The symbols the market watch covers (see get_market_watch).
    std::vector<std::string> market_watch_symbols{};
};

// A toolkit over the PSX Terminal API, one request per answer (indices: one
// per index; market watch: one per watched symbol), spaced by the gateway.
//   get_symbols            "/symbols": the list of its texts.
//   get_market_watch       one row per watched symbol from
//                          "/ticks/<market>/<SYMBOL>": "symbol", "current",
//                          "price", "change", "change_percent" (percent),
//                          "volume", "high", "low", "bid", "ask"; a failing
//                          or empty tick is left out with a warning. No
//                          watched symbols (the default): an empty list.
//   get_snapshot           the tick as a map: "symbol", "current", "change",
//                          "change_percent", "volume", "high", "low", "bid",
//                          "ask", "value", "bid_volume", "ask_volume",
//                          "market_state"; an empty tick is
//                          SymbolNotFoundError "Symbol <symbol> not found".
//   get_company_fundamentals  "/fundamentals/<SYMBOL>" as received (an empty
//                          map when empty).
//   get_business_description  "/companies/<SYMBOL>"'s "businessDescription"
//                          (nothing when absent).
//   get_indices            a frame indexed by the index symbols of KSE100,
//                          KSE30, ALLSHR, KMI30 and KMIALLSHR
//                          ("/ticks/IDX/<INDEX>"), with the columns "NAME",
//                          "current", "change", "change_percent", "high",
//                          "low"; a failing index is left out with a warning.
//   get_sector_constituents  the "symbols" of the sector named so (case
//                          ignored) in "/stats/sectors", else an empty list.
//   get_intraday           the 1-minute candles of "/klines/<SYMBOL>/1m"
//                          (limit 100, from 5 days back): a frame indexed by
//                          "ts" (the candle time in the host's local zone,
//                          with its offset) with the columns "price" and
//                          "close" (both the close) and "volume"; a candle
//                          without a numeric time stamp is left out.
//   get_historical         the daily candles of "/klines/<SYMBOL>/1d" (limit
//                          100; with a range, limit 1000 and the range's
//                          start and end in Unix milliseconds), kept when
//                          their UTC date lies in the range: columns "TIME"
//                          (aware UTC), "OPEN", "HIGH", "LOW", "CLOSE",
//                          "VOLUME". A date that is not "YYYY-MM-DD" is a
//                          ValueError.
// The request layer's errors (DataProviderError naming the endpoint) reach the
// caller. Symbols are upper-cased and sent as one percent-encoded path segment.
class TerminalToolkit final : public Toolkit {
public:
    explicit TerminalToolkit(TerminalToolkitOptions options = {});
    ~TerminalToolkit() override;
    TerminalToolkit(const TerminalToolkit&) = delete;
    TerminalToolkit& operator=(const TerminalToolkit&) = delete;

    // Replaces the watched symbols (trimmed, upper-cased, first occurrence
    // kept, empty ones dropped).
    void set_market_watch_symbols(const std::vector<std::string>& symbols);
    std::vector<std::string> market_watch_symbols() const;

    Result get_indices() override;
    Result get_market_watch() override;
    Result get_symbols() override;
    Result get_snapshot(const std::string& symbol) override;
    Result get_company_fundamentals(const std::string& symbol) override;
    Result get_business_description(const std::string& symbol) override;
    Result get_sector_constituents(const std::string& sector) override;
    Result get_historical(const std::string& symbol, const std::optional<std::string>& start_date,
                          const std::optional<std::string>& end_date) override;
    Result get_intraday(const std::string& symbol) override;

private:
    terminal_gateway::TerminalGateway& gateway();
    Json tick_of(const std::string& symbol);

    terminal_gateway::GatewayOptions gateway_options_;
    std::shared_ptr<core::Clock> clock_;
    mutable std::mutex mutex_;
    std::vector<std::string> watched_;
    std::unique_ptr<terminal_gateway::TerminalGateway> gateway_;
};

}  // namespace norvik::data::toolkit
