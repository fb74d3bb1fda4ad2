#include "norvik/data/csv_bars.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include <spdlog/logger.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/csv.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/number_text_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::csv_bars {

namespace {

namespace csv = core::csv;
using core::DateTime;
using core::PreciseDateTime;

bool is_set(const std::optional<std::string>& name) { return name && !name->empty(); }

// Whether `cell`, upper-cased and trimmed, equals `wanted` (upper case).
bool symbol_matches(std::string_view cell, std::string_view wanted) {
    return core::iequals_ascii(core::trim_ascii(cell), wanted);
}

bool is_missing_text(std::string_view cell) {
    // Every missing-value text is short and most cells are numbers: a quick
    // length and first-character test spares the list scan.
    if (cell.size() > 8) return false;
    if (cell.empty()) return true;
    const char c = cell.front();
    if ((c >= '0' && c <= '9' && c != '1') || c == '.') return false;
    return std::find(kMissingValueTexts.begin(), kMissingValueTexts.end(), cell) != kMissingValueTexts.end();
}

template <class Names>
std::string bracket_list(const Names& names) {
    std::string out = "[";
    bool first = true;
    for (const auto& name : names) {
        if (!first) out += ", ";
        first = false;
        out += core::repr_text(name, core::QuoteStyle::single);
    }
    out += "]";
    return out;
}

[[noreturn]] void fail(const std::string& message) { throw DataProviderError(message); }

const std::shared_ptr<spdlog::logger>& logger() {
    // Never destroyed (see get_logger()).
    static const auto* const instance =
        new std::shared_ptr<spdlog::logger>(utils::logger::get_logger("norvik.data.csv_bars"));
    return *instance;
}

char single_delimiter(const std::string& delimiter) {
    if (delimiter.size() != 1) {
        throw TypeError("\"delimiter\" must be a 1-character string, not '" + delimiter + "'");
    }
    return delimiter[0];
}

// The leading records of a file, read without loading more of it than they
// need (UTF-8 files) or from the whole decoded text (other encodings).
struct LeadingRecords {
    bool has_header = false;
    std::vector<std::string> header;
    bool has_data = false;  // a non-empty record after the header
    std::vector<std::string> data;
};

// Reads the header and, with `want_data`, the first non-empty record after
// it, reading no more of the file than a small chunk or two. Errors of
// opening, decoding and the dialect propagate as they are.
LeadingRecords read_leading(const std::filesystem::path& path, const std::string& delimiter,
                            const std::string& encoding, bool want_data) {
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    csv::FileReader reader(path, encoding, {.delimiter = single_delimiter(delimiter)}, kChunk);
    std::vector<std::string_view> fields;
    LeadingRecords out;
    if (!reader.next(fields)) return out;
    out.has_header = true;
    out.header.assign(fields.begin(), fields.end());
    if (!want_data) return out;
    while (reader.next(fields)) {
        if (fields.empty()) continue;
        out.has_data = true;
        out.data.assign(fields.begin(), fields.end());
        break;
    }
    return out;
}

// Python float() rules on a cell: blanks around, a sign, "_" between
// digits, "inf", "infinity" and "nan", overflow to an infinity.
constexpr core::DecimalOptions kCellNumber{
    .digit_separators = true, .non_finite = true, .overflow = core::DecimalOverflow::infinity};

// Cells of one data row by column position; positions past the row's end
// are missing.
struct Row {
    const std::vector<std::string_view>& fields;

    std::optional<std::string_view> cell(std::optional<std::size_t> column) const {
        if (!column || *column >= fields.size()) return std::nullopt;
        const std::string_view text = fields[*column];
        if (is_missing_text(text)) return std::nullopt;
        return text;
    }

    // A price or volume cell as a finite number. A missing cell is
    // treated like text that is no number and like a non-finite number (no
    // missing-value text reads as a finite number), so the missing-value
    // test is not needed here.
    // Sets `out` only when it returns true.
    [[gnu::always_inline]] bool number(std::optional<std::size_t> column, double& out) const {
        if (!column || *column >= fields.size()) return false;
        return core::detail::read_finite_decimal_inline(fields[*column], kCellNumber, out);
    }
};

// An instant as (microseconds since 1970 UTC, nanoseconds beyond), a naive
// value read as UTC.
struct Instant {
    std::int64_t micros;
    int nanos;
    friend auto operator<=>(const Instant&, const Instant&) = default;
};

std::int64_t utc_micros(const DateTime& value) {
    return value.is_aware() ? value.unix_micros() : (value - DateTime()).count();
}

// Reserves room for `count` records. A large list is also offered huge
// pages: the records are written once, front to back, and on hosts where
// every first touch of a 4 KiB page is a costly fault (virtual machines)
// this makes filling a list of a million bars several times faster. The
// advice is only a hint; where huge pages are off nothing changes. A list
// spanning two huge pages gets the advice (a file's rows shared out among a
// few symbols make lists of some megabytes each).
void reserve_records(std::vector<CsvBar>& bars, std::size_t count) {
    bars.reserve(count);
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = bars.capacity() * sizeof(CsvBar);
    if (bytes < 2 * kHugePage) return;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(bars.data());
    const std::uintptr_t end = begin + bytes;
    const std::uintptr_t first = (begin + static_cast<std::uintptr_t>(page) - 1) & ~(static_cast<std::uintptr_t>(page) - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

std::string bound_text(const std::optional<DateTime>& bound) { return bound ? bound->to_string() : "None"; }

}  // namespace

// ---- Numbers --------------------------------------------------------------------

std::optional<double> parse_number(std::string_view text) noexcept { return core::parse_decimal(text, kCellNumber); }

// ---- Records ----------------------------------------------------------------------

nlohmann::ordered_json CsvBar::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const std::string text = datetime();
    out["datetime"] = text;
    out["date"] = date();
    out["ts"] = text;
    out["open"] = open;
    out["high"] = high;
    out["low"] = low;
    out["close"] = close;
    out["volume"] = volume;
    return out;
}

CSVColumnMapping::CSVColumnMapping(CSVColumnMappingFields fields) : CSVColumnMappingFields(std::move(fields)) {
    if (timestamp.empty()) throw ValueError("timestamp column is required");
    if (!is_set(open) && !is_set(high) && !is_set(low) && !is_set(close) && !is_set(price)) {
        throw ValueError("At least one price column (price, open, high, low, or close) is required");
    }
}

// ---- Provider -------------------------------------------------------------------

namespace {

std::filesystem::path existing_path(std::filesystem::path path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) fail("CSV file not found: " + path.string());
    return path;
}

std::optional<std::string> upper_symbol(const std::optional<std::string>& symbol) {
    if (!is_set(symbol)) return std::nullopt;
    return core::ascii_upper(*symbol);
}

}  // namespace

CSVDataProvider::CSVDataProvider(std::filesystem::path csv_path, CSVDataProviderOptions options)
    : csv_path_(existing_path(std::move(csv_path))),
      delimiter_(std::move(options.delimiter)),
      encoding_(std::move(options.encoding)),
      symbol_(upper_symbol(options.symbol)),
      column_mapping_(options.column_mapping ? std::move(*options.column_mapping) : auto_detect_mapping()) {}

namespace {

// A header's names lower-cased and trimmed, in column order, each with the
// name it came from (for equal ones, the last column's).
struct NormalHeader {
    std::vector<std::string> lower;
    std::map<std::string, std::string, std::less<>> original;
};

NormalHeader normal_header(const std::vector<std::string>& header) {
    NormalHeader names;
    names.lower.reserve(header.size());
    for (const std::string& name : header) {
        std::string normal(core::trim_ascii(core::ascii_lower(name)));
        names.original[normal] = name;
        names.lower.push_back(std::move(normal));
    }
    return names;
}

// The first column whose name holds a timestamp word, the words tried in
// this order.
std::optional<std::string> find_timestamp_column(const NormalHeader& names) {
    for (const std::string_view pattern : {"timestamp", "ts", "date", "datetime", "time"}) {
        for (const std::string& normal : names.lower) {
            if (normal.find(pattern) != std::string::npos) return names.original.at(normal);
        }
    }
    return std::nullopt;
}

// Each column whose whole name is one of a role's names takes that role
// (the first role that has it; a later column of the same role wins).
void find_named_columns(const NormalHeader& names, CSVColumnMappingFields& found) {
    struct Role {
        std::optional<std::string>* target;
        std::initializer_list<std::string_view> names;
    };
    const Role roles[] = {
        {&found.price, {"price", "p", "last_price", "last"}},
        {&found.open, {"open", "o"}},
        {&found.high, {"high", "h"}},
        {&found.low, {"low", "l"}},
        {&found.close, {"close", "c", "closing_price"}},
        {&found.volume, {"volume", "vol", "v", "qty", "quantity"}},
        {&found.symbol, {"symbol", "sym", "ticker", "stock"}},
    };
    for (const std::string& normal : names.lower) {
        for (const Role& role : roles) {
            if (std::find(role.names.begin(), role.names.end(), normal) != role.names.end()) {
                *role.target = names.original.at(normal);
                break;
            }
        }
    }
}

// The first named column, other than the timestamp and a symbol column,
// whose cell in the file's first data row is a number; the data row is read
// only when there is such a column to try.
std::optional<std::string> find_numeric_column(const std::vector<std::string>& header, const std::string& timestamp,
                                               const std::filesystem::path& path, const std::string& delimiter,
                                               const std::string& encoding) {
    const std::string timestamp_lower = core::ascii_lower(timestamp);
    std::optional<LeadingRecords> probe;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string lower = core::ascii_lower(header[i]);
        // A column without a name cannot be mapped ("ts," ends with one).
        if (lower.empty()) continue;
        if (lower == timestamp_lower || lower == "symbol" || lower == "sym" || lower == "ticker") continue;
        if (!probe) {
            try {
                probe = read_leading(path, delimiter, encoding, true);
            } catch (const std::exception& e) {
                raise_with_cause(DataProviderError(std::string("Failed to read CSV file: ") + e.what()));
            }
        }
        if (!probe->has_data) {
            fail("Could not auto-detect price column: " + path.string() + " has no data row after its header");
        }
        // A repeated header name stands for its last column.
        std::size_t column = i;
        for (std::size_t j = header.size(); j-- > 0;) {
            if (header[j] == header[i]) {
                column = j;
                break;
            }
        }
        if (column >= probe->data.size()) {
            fail("Could not auto-detect price column: the first data row of " + path.string() + " has " +
                 std::to_string(probe->data.size()) + " fields, fewer than the " + std::to_string(header.size()) +
                 " columns of its header");
        }
        if (core::parse_decimal(probe->data[column], kCellNumber)) return header[i];
    }
    return std::nullopt;
}

}  // namespace

CSVColumnMapping CSVDataProvider::auto_detect_mapping() const {
    LeadingRecords head;
    try {
        head = read_leading(csv_path_, delimiter_, encoding_, false);
    } catch (const std::exception& e) {
        raise_with_cause(DataProviderError(std::string("Failed to read CSV header: ") + e.what()));
    }
    if (!head.has_header) {
        try {
            throw ValueError("the file holds no record");
        } catch (const std::exception&) {
            raise_with_cause(DataProviderError("Failed to read CSV header: "));
        }
    }
    const std::vector<std::string>& header = head.header;
    const NormalHeader names = normal_header(header);

    const std::optional<std::string> timestamp = find_timestamp_column(names);
    if (!timestamp) {
        fail("Could not auto-detect timestamp column. Found columns: " + bracket_list(header) +
             ". Please specify column_mapping manually.");
    }
    CSVColumnMappingFields found;
    found.timestamp = *timestamp;
    find_named_columns(names, found);
    if (!found.price && found.close) found.price = found.close;
    if (!found.price) found.price = find_numeric_column(header, *timestamp, csv_path_, delimiter_, encoding_);
    if (!found.price && !found.open && !found.high && !found.low && !found.close) {
        fail("Could not auto-detect price column. Found columns: " + bracket_list(header) +
             ". Please specify column_mapping manually.");
    }
    return CSVColumnMapping(std::move(found));
}

std::vector<CsvBar> CSVDataProvider::get_historical(const std::string& symbol,
                                                    const std::optional<DateTime>& start_date,
                                                    const std::optional<DateTime>& end_date,
                                                    const std::string& interval) const {
    std::vector<std::vector<CsvBar>> bars = get_historical_many({symbol}, start_date, end_date, interval);
    return std::move(bars.front());
}

namespace {

// ---- Reading: the records of the file ------------------------------------------

// Whether a record holds nothing: no field, or one field of blanks only.
bool blank_record(const std::vector<std::string_view>& fields) {
    return fields.empty() || (fields.size() == 1 && core::trim_ascii(fields[0]).empty() && !fields[0].empty());
}

// The header and then the data records of a file, blank records skipped.
// Every failure of the reading itself (opening, decoding, the dialect, a
// record with more fields than the header, no header at all) is a
// DataProviderError "Failed to read CSV file: {reason}" with the failure
// nested as its cause.
class RecordSource {
public:
    RecordSource(const std::filesystem::path& path, const std::string& encoding, const std::string& delimiter) {
        try {
            reader_.emplace(path, encoding, csv::ReaderOptions{.delimiter = single_delimiter(delimiter)});
            std::vector<std::string_view> fields;
            while (reader_->next(fields)) {
                if (blank_record(fields)) continue;
                header_.assign(fields.begin(), fields.end());
                break;
            }
            if (header_.empty()) throw ValueError("No columns to parse from file");
        } catch (const std::exception& e) {
            raise_with_cause(DataProviderError(std::string("Failed to read CSV file: ") + e.what()));
        }
        data_start_ = reader_->position();
    }

    const std::vector<std::string>& header() const noexcept { return header_; }

    // The 1-based line of the file on which the last record read began.
    std::size_t record_line() const noexcept { return reader_->record_line(); }

    // The next data record into `fields`; false at the end of the file.
    bool next(std::vector<std::string_view>& fields) {
        try {
            while (reader_->next(fields)) {
                if (blank_record(fields)) continue;
                if (fields.size() > header_.size()) {
                    throw ValueError("Error tokenizing data. Expected " + std::to_string(header_.size()) +
                                     " fields in line " + std::to_string(reader_->record_line()) + ", saw " +
                                     std::to_string(fields.size()));
                }
                return true;
            }
            return false;
        } catch (const std::exception& e) {
            raise_with_cause(DataProviderError(std::string("Failed to read CSV file: ") + e.what()));
        }
    }

    // Data records in the whole file, estimated from the `read` records read
    // so far (none when the file's size is unknown or all read).
    std::optional<std::size_t> estimated_records(std::size_t read) const {
        const std::size_t at = reader_->position();
        if (read == 0 || reader_->file_size() <= at) return std::nullopt;
        const double per_record = static_cast<double>(at - data_start_) / static_cast<double>(read);
        return static_cast<std::size_t>(static_cast<double>(reader_->file_size() - data_start_) /
                                        std::max(per_record, 1.0) * 1.1) + read;
    }

private:
    std::optional<csv::FileReader> reader_;
    std::vector<std::string> header_;
    std::size_t data_start_ = 0;
};

// ---- Columns ---------------------------------------------------------------------

// Where the mapping's columns sit in the header (the first column of a name).
struct Columns {
    std::optional<std::size_t> symbol;
    std::optional<std::size_t> timestamp;
    // Close and price are taken by name, whether or not the file has them
    // (a name the file lacks then skips every row): `priced` tells that a
    // price column is named at all.
    bool priced = false;
    std::string close_name;  // the price column's name, when `priced`
    std::optional<std::size_t> close;
    std::optional<std::size_t> open;
    std::optional<std::size_t> high;
    std::optional<std::size_t> low;
    std::optional<std::size_t> volume;
};

Columns locate_columns(const CSVColumnMapping& mapping, const std::vector<std::string>& header) {
    const auto find = [&](const std::optional<std::string>& name) -> std::optional<std::size_t> {
        if (!is_set(name)) return std::nullopt;
        const auto it = std::find(header.begin(), header.end(), *name);
        if (it == header.end()) return std::nullopt;
        return static_cast<std::size_t>(it - header.begin());
    };
    Columns c;
    c.symbol = find(mapping.symbol);
    c.timestamp = find(mapping.timestamp);
    if (is_set(mapping.close)) {
        c.priced = true;
        c.close_name = *mapping.close;
        c.close = find(mapping.close);
    } else if (is_set(mapping.price)) {
        c.priced = true;
        c.close_name = *mapping.price;
        c.close = find(mapping.price);
    } else {
        for (const auto* name : {&mapping.open, &mapping.high, &mapping.low}) {
            if (const auto column = find(*name)) {
                c.priced = true;
                c.close_name = **name;
                c.close = column;
                break;
            }
        }
    }
    c.open = find(mapping.open);
    c.high = find(mapping.high);
    c.low = find(mapping.low);
    c.volume = find(mapping.volume);
    return c;
}

// ---- Symbols ---------------------------------------------------------------------

// What one distinct requested symbol (upper-cased) collects: its rows at each
// step, for the failure messages, and its bars.
struct Slot {
    std::string wanted;  // upper case
    bool configured_mismatch = false;
    std::size_t symbol_rows = 0;
    std::size_t stamped_rows = 0;
    std::size_t ranged_rows = 0;
    std::vector<CsvBar> bars;
};

// The slots of the requested symbols (a symbol asked for twice shares its
// slot) and which slots a row belongs to.
class Slots {
public:
    Slots(const std::vector<std::string>& symbols, bool symbol_column, const std::optional<std::string>& configured)
        : symbol_column_(symbol_column) {
        of_request_.reserve(symbols.size());
        for (const std::string& symbol : symbols) {
            std::string wanted = core::ascii_upper(symbol);
            std::size_t s = 0;
            while (s < slots_.size() && slots_[s].wanted != wanted) ++s;
            if (s == slots_.size()) {
                Slot slot;
                slot.configured_mismatch = !symbol_column && configured && wanted != *configured;
                slot.wanted = std::move(wanted);
                slots_.push_back(std::move(slot));
            }
            of_request_.push_back(s);
        }
        if (!symbol_column) {
            // Every row belongs to each slot whose symbol the provider accepts.
            for (std::size_t s = 0; s < slots_.size(); ++s) {
                if (!slots_[s].configured_mismatch) every_row_.push_back(s);
            }
        } else if (slots_.size() > kLinearSlots) {
            for (std::size_t s = 0; s < slots_.size(); ++s) index_.emplace(slots_[s].wanted, s);
        }
    }

    // Whether any row can belong to a slot at all.
    bool any_rows() const noexcept { return symbol_column_ || !every_row_.empty(); }

    // The slots a row belongs to: with a symbol column, the one its symbol
    // cell (present) names, if any; else every accepting slot.
    std::span<const std::size_t> of_row(const std::optional<std::string_view>& symbol_cell) {
        if (!symbol_column_) return every_row_;
        if (!symbol_cell) return {};
        if (const auto s = of_cell(*symbol_cell)) {
            single_ = *s;
            return {&single_, 1};
        }
        return {};
    }

    std::vector<Slot>& all() noexcept { return slots_; }
    const Slot& of_request(std::size_t i) const { return slots_[of_request_[i]]; }

    // The lists in request order: a slot's list moves to its last asker,
    // earlier askers get copies.
    std::vector<std::vector<CsvBar>> hand_out() {
        std::vector<std::size_t> last_use(slots_.size(), 0);
        for (std::size_t i = 0; i < of_request_.size(); ++i) last_use[of_request_[i]] = i;
        std::vector<std::vector<CsvBar>> out;
        out.reserve(of_request_.size());
        for (std::size_t i = 0; i < of_request_.size(); ++i) {
            Slot& slot = slots_[of_request_[i]];
            if (last_use[of_request_[i]] == i) out.push_back(std::move(slot.bars));
            else out.push_back(slot.bars);
        }
        return out;
    }

private:
    // Up to this many symbols are compared one by one; more are looked up
    // by their normalised text.
    static constexpr std::size_t kLinearSlots = 8;

    std::optional<std::size_t> of_cell(std::string_view cell) const {
        if (index_.empty()) {
            for (std::size_t s = 0; s < slots_.size(); ++s) {
                if (symbol_matches(cell, slots_[s].wanted)) return s;
            }
            return std::nullopt;
        }
        const auto it = index_.find(core::ascii_upper(core::trim_ascii(cell)));
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }

    bool symbol_column_;
    std::vector<Slot> slots_;
    std::vector<std::size_t> of_request_;  // slot of each requested symbol
    std::vector<std::size_t> every_row_;
    std::unordered_map<std::string, std::size_t> index_;
    std::size_t single_ = 0;
};

// ---- Time stamps -----------------------------------------------------------------

// The common fixed form "YYYY-MM-DD HH:MM:SS" (or with "T"), read as a naive
// value taken as UTC. A text of that shape whose fields are no digits or out
// of range is not read here: it goes to the lenient parser (whose result for
// this form is the same).
bool fixed_shape(std::string_view text) {
    return text.size() == 19 && text[4] == '-' && text[7] == '-' && (text[10] == ' ' || text[10] == 'T') &&
           text[13] == ':' && text[16] == ':';
}

// The digits at [at, at + count) of `text` as a number; `digits` turns false
// when one of them is no digit.
int fixed_number(std::string_view text, std::size_t at, std::size_t count, bool& digits) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const auto d = static_cast<unsigned>(text[i] - '0');
        digits = digits && d < 10;
        value = value * 10 + static_cast<int>(d);
    }
    return value;
}

// Days since 1970-01-01 of the date of a text of the fixed shape; none when
// it is no valid date from year 1.
std::optional<std::int64_t> fixed_days(std::string_view text) {
    bool digits = true;
    const int year = fixed_number(text, 0, 4, digits);
    const int month = fixed_number(text, 5, 2, digits);
    const int day = fixed_number(text, 8, 2, digits);
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!digits || year < 1 || !date.ok()) return std::nullopt;
    return std::chrono::sys_days{date}.time_since_epoch().count();
}

// Seconds into the day of the clock of a text of the fixed shape; none when
// it is out of range.
std::optional<std::int64_t> fixed_seconds(std::string_view text) {
    int hour = 0;
    int minute = 0;
    int second = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // "HH:MM:SS" as one word: every row has a clock to read.
        std::uint64_t clock = 0;
        std::memcpy(&clock, text.data() + 11, sizeof clock);
        constexpr std::uint64_t kDigitBytes = 0x8080008080008080ULL;  // all but the two colons
        if (((clock + 0x4646464646464646ULL) | (clock - 0x3030303030303030ULL)) & kDigitBytes) return std::nullopt;
        clock -= 0x3030303030303030ULL;
        clock = clock * 10 + (clock >> 8);  // tens and units in bytes 0, 3 and 6
        hour = static_cast<int>(clock & 0xFF);
        minute = static_cast<int>((clock >> 24) & 0xFF);
        second = static_cast<int>((clock >> 48) & 0xFF);
    } else {
        bool digits = true;
        hour = fixed_number(text, 11, 2, digits);
        minute = fixed_number(text, 14, 2, digits);
        second = fixed_number(text, 17, 2, digits);
        if (!digits) return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return (std::int64_t{hour} * 60 + minute) * 60 + second;
}

// Time stamp cells to instants. The fixed form is read directly, its date
// remembered apart (rows of one day share it); other texts go to the lenient
// parser, the last one read remembered (files of many symbols repeat each
// time stamp once per symbol).
class StampReader {
public:
    // True with the instant in `out`; false when the text is no time stamp.
    // (An answer in place, not an optional: the optional, returned through
    // memory, cost a stalled reload per row.)
    bool read(std::string_view text, Instant& out) {
        if (fixed_shape(text) && fixed(text, out)) return true;
        if (!have_last_ || text != last_text_) {
            last_text_.assign(text);
            have_last_ = true;
            last_.reset();
            if (const auto stamp = core::parse_lenient(text, {.numeric = true})) {
                last_ = Instant{utc_micros(stamp->value), stamp->nanosecond};
            }
        }
        if (!last_) return false;
        out = *last_;
        return true;
    }

private:
    // The instant of a text of the fixed shape into `out`; false when a
    // field is out of range. The date's ten bytes are compared with the last
    // date read.
    bool fixed(std::string_view text, Instant& out) {
        std::uint64_t head = 0;
        std::uint16_t tail = 0;
        std::memcpy(&head, text.data(), sizeof head);
        std::memcpy(&tail, text.data() + sizeof head, sizeof tail);
        if (!have_date_ || head != date_head_ || tail != date_tail_) {
            const std::optional<std::int64_t> days = fixed_days(text);
            if (!days) return false;
            have_date_ = true;
            date_head_ = head;
            date_tail_ = tail;
            days_ = *days;
        }
        const std::optional<std::int64_t> seconds = fixed_seconds(text);
        if (!seconds) return false;
        out = Instant{(days_ * 86'400 + *seconds) * std::int64_t{1'000'000}, 0};
        return true;
    }

    std::string last_text_;
    std::optional<Instant> last_;
    bool have_last_ = false;
    bool have_date_ = false;
    std::uint64_t date_head_ = 0;  // the first eight bytes of the last date read
    std::uint16_t date_tail_ = 0;  // and its last two
    std::int64_t days_ = 0;
};

// ---- Rows ------------------------------------------------------------------------

// The bar of a row whose time is `when`; false when its close is unusable.
bool row_bar(const Row& row, const Columns& columns, Instant when, CsvBar& bar) {
    if (!row.number(columns.close, bar.close)) return false;
    bar.time = PreciseDateTime{DateTime::from_unix_micros(when.micros), when.nanos};
    bar.open = bar.close;
    bar.high = bar.close;
    bar.low = bar.close;
    bar.volume = 0.0;
    row.number(columns.open, bar.open);
    row.number(columns.high, bar.high);
    row.number(columns.low, bar.low);
    row.number(columns.volume, bar.volume);
    return true;
}

// Room for the whole file at the sample's record length (shared out among
// the symbols of a symbol column), so the records are rarely moved while the
// lists grow. Pages of a reserve that are never written cost no memory.
void reserve_for_estimate(const RecordSource& source, Slots& slots, std::size_t sampled, bool symbol_column) {
    std::optional<std::size_t> estimate = source.estimated_records(sampled);
    if (!estimate) return;
    std::vector<Slot>& all = slots.all();
    if (symbol_column && all.size() > 1) *estimate = *estimate / all.size() * 5 / 4 + sampled;
    for (Slot& slot : all) reserve_records(slot.bars, *estimate);
}

// The rows a read dropped for want of a usable price: how many, and where
// the first one is, for the one warning a read gives about them.
struct SkippedRows {
    std::size_t count = 0;
    std::size_t first_line = 0;
    std::string first_text;  // its price cell as written (empty when absent)
};

// Reads every data record into the slots' counts and bars; returns the
// number of data records. Rows that would be bars but for their price are
// counted in `skipped`.
std::size_t collect_rows(RecordSource& source, const Columns& columns, Slots& slots, Instant start, Instant end,
                         SkippedRows& skipped) {
    const bool rows_matter = columns.timestamp.has_value() && slots.any_rows();
    constexpr std::size_t kSampleRows = 64;
    StampReader stamps;
    std::vector<std::string_view> fields;
    std::size_t rows = 0;
    while (source.next(fields)) {
        if (rows == kSampleRows) reserve_for_estimate(source, slots, kSampleRows, columns.symbol.has_value());
        ++rows;
        if (!rows_matter) continue;
        const Row row{fields};
        const std::span<const std::size_t> targets = slots.of_row(row.cell(columns.symbol));
        if (targets.empty()) continue;
        std::vector<Slot>& all = slots.all();
        for (std::size_t s : targets) ++all[s].symbol_rows;
        const std::optional<std::string_view> stamp_text = row.cell(columns.timestamp);
        if (!stamp_text) continue;
        Instant when;
        if (!stamps.read(*stamp_text, when)) continue;
        for (std::size_t s : targets) ++all[s].stamped_rows;
        if (when < start || when > end) continue;
        for (std::size_t s : targets) ++all[s].ranged_rows;
        if (!columns.priced) continue;
        CsvBar bar;
        if (!row_bar(row, columns, when, bar)) {
            if (skipped.count++ == 0) {
                skipped.first_line = source.record_line();
                if (columns.close && *columns.close < fields.size()) skipped.first_text.assign(fields[*columns.close]);
            }
            continue;
        }
        for (std::size_t s : targets) all[s].bars.push_back(bar);
    }
    return rows;
}

// What the failure messages name besides the slot.
struct Request {
    const CSVColumnMapping& mapping;
    const std::vector<std::string>& header;
    const std::optional<std::string>& configured_symbol;
    const std::optional<DateTime>& start;
    const std::optional<DateTime>& end;
};

// The failure get_historical(requested) raises for what its slot found, in
// the order of the steps; nothing when it found its rows.
void check_found(const Slot& slot, const std::string& requested, const Columns& columns, const Request& request) {
    if (columns.symbol) {
        // Which column was searched and what the file holds: a file whose
        // columns are not the expected ones shows it here.
        if (slot.symbol_rows == 0) {
            fail("No data found for symbol " + requested + " in CSV (symbol column " +
                 core::repr_text(*request.mapping.symbol, core::QuoteStyle::single) +
                 "; columns found: " + bracket_list(request.header) + ")");
        }
    } else if (slot.configured_mismatch) {
        fail("CSV file is configured for symbol " + *request.configured_symbol + ", but " + requested +
             " was requested. Either provide a CSV with symbol column, or use separate CSV files per symbol.");
    }
    if (!columns.timestamp) {
        fail("Timestamp column '" + request.mapping.timestamp +
             "' not found in CSV. Available columns: " + bracket_list(request.header));
    }
    if (slot.stamped_rows == 0) fail("No valid timestamps found in CSV after parsing");
    if (slot.ranged_rows == 0) {
        fail("No data found in date range " + bound_text(request.start) + " to " + bound_text(request.end));
    }
    if (!columns.priced) fail("No price column available");
}

// One line for all the rows a read dropped, so that a file whose prices do
// not read (a typo, text in a number column) does not lose its bars unseen.
void warn_skipped(const std::filesystem::path& path, const Columns& columns, const SkippedRows& skipped) {
    const std::string column = core::repr_text(columns.close_name, core::QuoteStyle::single);
    std::string text = "CSV file " + path.string() + ": " + std::to_string(skipped.count) + " row(s) skipped, ";
    if (!columns.close) {
        text += "the price column " + column + " is not in its header";
    } else {
        text += "their price is no number; the first at line " + std::to_string(skipped.first_line) + ", column " +
                column + ": " + core::repr_text(skipped.first_text, core::QuoteStyle::single);
    }
    logger()->warn("{}", text);
}

// Stable order by time; a list already in order (the usual file) is left
// as it is.
void sort_by_time(std::vector<CsvBar>& bars) {
    const auto earlier = [](const CsvBar& a, const CsvBar& b) {
        const std::int64_t ta = a.time.value.unix_micros();
        const std::int64_t tb = b.time.value.unix_micros();
        return ta < tb || (ta == tb && a.time.nanosecond < b.time.nanosecond);
    };
    if (!std::is_sorted(bars.begin(), bars.end(), earlier)) std::stable_sort(bars.begin(), bars.end(), earlier);
}

}  // namespace

std::vector<std::vector<CsvBar>> CSVDataProvider::get_historical_many(const std::vector<std::string>& symbols,
                                                                      const std::optional<DateTime>& start_date,
                                                                      const std::optional<DateTime>& end_date,
                                                                      const std::string& /*interval*/) const {
    if (symbols.empty()) return {};
    RecordSource source(csv_path_, encoding_, delimiter_);
    const Columns columns = locate_columns(column_mapping_, source.header());
    Slots slots(symbols, columns.symbol.has_value(), symbol_);
    // An absent bound lies beyond every representable time.
    const Instant start{start_date ? utc_micros(*start_date) : std::numeric_limits<std::int64_t>::min(), 0};
    const Instant end{end_date ? utc_micros(*end_date) : std::numeric_limits<std::int64_t>::max(), 0};
    SkippedRows skipped;
    const std::size_t rows = collect_rows(source, columns, slots, start, end, skipped);
    if (rows == 0) fail("CSV file is empty: " + csv_path_.string());
    if (skipped.count > 0) warn_skipped(csv_path_, columns, skipped);
    const Request request{column_mapping_, source.header(), symbol_, start_date, end_date};
    for (std::size_t i = 0; i < symbols.size(); ++i) check_found(slots.of_request(i), symbols[i], columns, request);
    for (Slot& slot : slots.all()) sort_by_time(slot.bars);
    return slots.hand_out();
}

}  // namespace norvik::data::csv_bars
