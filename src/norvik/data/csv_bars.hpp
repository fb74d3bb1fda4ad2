#pragma once
// norvik.data.csv_bars: bars read from a user's CSV file, for backtests that
// take their data from a file instead of a market-data service.
//
// CSVColumnMapping names the file's columns (header names exactly as spelled,
// case and surrounding blanks included) that hold the time stamp, the prices,
// the volume and the symbol. CSVDataProvider is bound to one file and either
// takes a mapping or works one out from the header. Throughout, a column name
// or symbol that is absent or empty counts as not set.
//
// File dialect: RFC 4180 (norvik/core/csv.hpp: quoted fields, doubled
// quotes, line breaks inside quotes, "\r\n", "\n" or "\r" line ends), one
// delimiter character, the first record the header. The text is decoded from
// the provider's encoding ("utf-8" by default; "utf-8-sig", "latin-1",
// "cp1252" and any name iconv knows), a UTF-8 byte-order mark dropped alike
// in detection and reading.
//
// Reading (get_historical): blank lines (also lines of blanks only) are
// skipped; a row with more fields
// than the header is a read failure; a row with fewer has missing cells
// there. A cell is missing when its text is one of kMissingValueTexts.
// Numbers are decimal text as a programmer writes it (surrounding blanks, a
// sign, a fraction, an exponent, "_" between digits; "inf"/"nan" read but
// are not finite). Time stamps go through the lenient date parser
// (norvik::core::parse_lenient) with numeric stamps on: above 10^12
// milliseconds since 1970, other numbers seconds, eight digits from 19000101
// to 29991231 a YYYYMMDD date.
//
// Failures: everything the file can do wrong is a norvik::DataProviderError
// with the messages listed on each operation (the underlying failure nested
// as its cause where there is one); nothing a file contains crashes the
// process. A CSVColumnMapping that fails its own validation is a
// norvik::ValueError. One thing is logged: a read that drops rows for their
// price gives one warning (logger "norvik.data.csv_bars"; see
// get_historical).
//
// Thread safety: a provider is immutable after construction; get_historical
// may run on any number of threads at once (each call reads the file anew on
// its own thread and shares nothing).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvik/core/datetime.hpp"

namespace norvik::data::csv_bars {

// Cell texts read as missing values (the usual set of data tools).
inline constexpr std::array<std::string_view, 19> kMissingValueTexts = {
    "",     "#N/A", "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
    "<NA>", "N/A",  "NA",       "NULL", "NaN",     "None",     "n/a",  "nan",  "null"};

struct CSVColumnMappingFields {
    std::string timestamp{};                      // required
    std::optional<std::string> price{};           // a single (last or traded) price
    std::optional<std::string> open{};
    std::optional<std::string> high{};
    std::optional<std::string> low{};
    std::optional<std::string> close{};
    std::optional<std::string> volume{};
    std::optional<std::string> symbol{};          // each row's symbol

    bool operator==(const CSVColumnMappingFields&) const = default;
};

// The column names, validated when built; the fields may be reassigned
// afterwards without a new check. Equal field by field.
struct CSVColumnMapping : CSVColumnMappingFields {
    // ValueError "timestamp column is required" when `timestamp` is empty;
    // ValueError "At least one price column (price, open, high, low, or
    // close) is required" when none of those five is set.
    explicit CSVColumnMapping(CSVColumnMappingFields fields);
};

// One bar as get_historical returns it. The time is the bar's instant in
// UTC; the record's three time texts derive from it.
struct CsvBar {
    core::PreciseDateTime time;  // aware, UTC
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;  // 0.0 when the file gives none

    // ISO-8601 in UTC: "2024-01-02T09:30:00+00:00", six fraction digits when
    // the microseconds are not 0, nine when the value has nanoseconds.
    std::string datetime() const { return time.isoformat(); }
    // The same text as datetime().
    std::string ts() const { return time.isoformat(); }
    // The UTC calendar date, "YYYY-MM-DD".
    std::string date() const { return time.value.date().isoformat(); }
    // {"datetime", "date", "ts", "open", "high", "low", "close", "volume"}.
    nlohmann::ordered_json to_json() const;

    bool operator==(const CsvBar&) const = default;
};

struct CSVDataProviderOptions {
    // None: detected from the header at construction.
    std::optional<CSVColumnMapping> column_mapping = std::nullopt;
    // The one symbol this file is for (stored upper-cased); none or empty:
    // not set.
    std::optional<std::string> symbol = std::nullopt;
    // One character.
    std::string delimiter = ",";
    std::string encoding = "utf-8";
};

class CSVDataProvider {
public:
    // Binds the provider to `csv_path`.
    //  - Nothing at the path (a folder counts as something):
    //    DataProviderError "CSV file not found: {csv_path}".
    //  - The symbol is stored upper-cased (ASCII, not trimmed).
    //  - A given mapping is stored as is, without looking at the file.
    //    Without one, auto_detect_mapping() runs and its failures end the
    //    construction.
    explicit CSVDataProvider(std::filesystem::path csv_path, CSVDataProviderOptions options = {});

    const std::filesystem::path& csv_path() const noexcept { return csv_path_; }
    const std::string& delimiter() const noexcept { return delimiter_; }
    const std::string& encoding() const noexcept { return encoding_; }
    const std::optional<std::string>& symbol() const noexcept { return symbol_; }
    const CSVColumnMapping& column_mapping() const noexcept { return column_mapping_; }

    // Works a mapping out from the file's first record (the header) and, when
    // needed, its first data record. Reads only those records.
    //  1. Header: the first record. A file that cannot be opened or decoded,
    //     a bad delimiter or encoding, or a file with no record at all:
    //     DataProviderError "Failed to read CSV header: {reason}" (reason
    //     empty for a file with no record), cause nested.
    //  2. Names are compared lower-cased and trimmed; of two that compare
    //     alike the later one is used.
    //  3. Time stamp: the first name containing "timestamp", else "ts", else
    //     "date", "datetime", "time" (pattern order first, then header
    //     order). None: DataProviderError "Could not auto-detect timestamp
    //     column. Found columns: {header}. Please specify column_mapping
    //     manually."
    //  4. Roles by exact normalised name, the last match winning:
    //     price: price p last_price last; open: open o; high: high h;
    //     low: low l; close: close c closing_price;
    //     volume: volume vol v qty quantity; symbol: symbol sym ticker stock.
    //  5. No price but a close: the close column is also the price.
    //  6. Still no price: the first column in header order (skipping the
    //     time-stamp column and "symbol", "sym", "ticker", compared
    //     lower-cased) whose cell in the first non-empty data record reads
    //     as a number becomes the price. A header with no data record, or a
    //     first data record too short to hold the cell, is a
    //     DataProviderError saying so.
    //  7. Still no price and no open, high, low or close:
    //     DataProviderError "Could not auto-detect price column. Found
    //     columns: {header}. Please specify column_mapping manually."
    // {header} is the names in file order, each in single quotes, joined by
    // ", " inside "[...]".
    CSVColumnMapping auto_detect_mapping() const;

    // The bars of `symbol` in the file, times in UTC, ordered by time (a
    // stable sort: equal times keep the file's order). The whole file is read
    // on every call. `interval` is accepted for a uniform call shape and has
    // no effect. Steps, each failure a DataProviderError:
    //  1. Read the file. Any failure (open, decode, a row with more fields
    //     than the header, a file without a header): "Failed to read CSV
    //     file: {reason}", cause nested.
    //  2. No data row: "CSV file is empty: {csv_path}".
    //  3. Symbol: when the mapping's symbol names a column, the rows whose
    //     cell, upper-cased and trimmed, equals `symbol` upper-cased (missing
    //     cells drop out); none: "No data found for symbol {symbol} in CSV
    //     (symbol column '{column}'; columns found: {columns})", the header's
    //     names in the bracketed form of auto_detect_mapping.
    //     Else, when the provider has a symbol and `symbol` upper-cased
    //     differs: "CSV file is configured for symbol {configured}, but
    //     {symbol} was requested. Either provide a CSV with symbol column, or
    //     use separate CSV files per symbol." Else every row.
    //  4. The mapped time-stamp column is missing: "Timestamp column
    //     '{timestamp}' not found in CSV. Available columns: {columns}".
    //  5. Rows whose time stamp does not parse are dropped; none left: "No
    //     valid timestamps found in CSV after parsing".
    //  6. Range: rows at or after `start_date` and at or before `end_date`
    //     (both inclusive, no end of day added); wherever a naive value meets
    //     an aware one, the naive one counts as UTC. None left: "No data found
    //     in date range {start_date} to {end_date}" (DateTime::to_string(),
    //     or None for an absent bound).
    //  7. Close column: the mapping's close, else its price, else the first
    //     of open, high, low that names a column; none: "No price column
    //     available".
    //  8. Per row: a naive time is taken as UTC. A close cell that is
    //     missing, not a number or not finite skips the row (so does a close
    //     column the file lacks); open, high and low fall back to close and
    //     volume to 0.0 on the same terms. The result may be empty. Skipped
    //     rows (of the requested symbols, within the range) are not silent:
    //     the read logs one warning naming the file, their count and the
    //     first one's line and column with its text ("CSV file bars.csv: 2
    //     row(s) skipped, their price is no number; the first at line 3,
    //     column 'close': 'abc'"), or that the price column is not in the
    //     header.
    std::vector<CsvBar> get_historical(const std::string& symbol,
                                       const std::optional<core::DateTime>& start_date = std::nullopt,
                                       const std::optional<core::DateTime>& end_date = std::nullopt,
                                       const std::string& interval = "1d") const;

    // get_historical for each of `symbols` from one reading of the file: the
    // i-th list holds exactly what get_historical(symbols[i], start_date,
    // end_date) returns. The steps' checks are made symbol by symbol in the
    // given order, so the failure raised is the one get_historical would
    // raise for the first symbol that fails. A file holding many symbols is
    // thus read once instead of once per symbol.
    std::vector<std::vector<CsvBar>> get_historical_many(const std::vector<std::string>& symbols,
                                                         const std::optional<core::DateTime>& start_date = std::nullopt,
                                                         const std::optional<core::DateTime>& end_date = std::nullopt,
                                                         const std::string& interval = "1d") const;

private:
    std::filesystem::path csv_path_;
    std::string delimiter_;
    std::string encoding_;
    std::optional<std::string> symbol_;
    CSVColumnMapping column_mapping_;
};

// Python float() rules on one cell: surrounding ASCII blanks, an optional
// sign, digits with "_" allowed between them, a fraction, an exponent, or
// inf/infinity/nan in any case. None when the text is no number.
std::optional<double> parse_number(std::string_view text) noexcept;

}  // namespace norvik::data::csv_bars
