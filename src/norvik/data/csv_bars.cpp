#include "norvik/data/csv_bars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/csv.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"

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
    bool number(std::optional<std::size_t> column, double& out) const {
        if (!column || *column >= fields.size()) return false;
        const core::DecimalRead read = core::read_decimal(fields[*column], kCellNumber);
        if (!read || !std::isfinite(read.value)) return false;
        out = read.value;
        return true;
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

    std::vector<std::string> header_lower;
    std::map<std::string, std::string, std::less<>> header_map;
    header_lower.reserve(header.size());
    for (const std::string& name : header) {
        std::string normal(core::trim_ascii(core::ascii_lower(name)));
        header_map[normal] = name;
        header_lower.push_back(std::move(normal));
    }

    std::optional<std::string> timestamp;
    for (const std::string_view pattern : {"timestamp", "ts", "date", "datetime", "time"}) {
        for (const std::string& normal : header_lower) {
            if (normal.find(pattern) != std::string::npos) {
                timestamp = header_map[normal];
                break;
            }
        }
        if (timestamp) break;
    }
    if (!timestamp) {
        fail("Could not auto-detect timestamp column. Found columns: " + bracket_list(header) +
             ". Please specify column_mapping manually.");
    }

    struct Role {
        std::optional<std::string>* target;
        std::initializer_list<std::string_view> names;
    };
    CSVColumnMappingFields found;
    found.timestamp = *timestamp;
    const Role roles[] = {
        {&found.price, {"price", "p", "last_price", "last"}},
        {&found.open, {"open", "o"}},
        {&found.high, {"high", "h"}},
        {&found.low, {"low", "l"}},
        {&found.close, {"close", "c", "closing_price"}},
        {&found.volume, {"volume", "vol", "v", "qty", "quantity"}},
        {&found.symbol, {"symbol", "sym", "ticker", "stock"}},
    };
    for (const std::string& normal : header_lower) {
        for (const Role& role : roles) {
            if (std::find(role.names.begin(), role.names.end(), normal) != role.names.end()) {
                *role.target = header_map[normal];
                break;
            }
        }
    }
    if (!found.price && found.close) found.price = found.close;

    if (!found.price) {
        const std::string timestamp_lower = core::ascii_lower(*timestamp);
        std::optional<LeadingRecords> probe;
        for (std::size_t i = 0; i < header.size() && !found.price; ++i) {
            const std::string lower = core::ascii_lower(header[i]);
            // A column without a name cannot be mapped ("ts," ends with one).
            if (lower.empty()) continue;
            if (lower == timestamp_lower || lower == "symbol" || lower == "sym" || lower == "ticker") continue;
            if (!probe) {
                try {
                    probe = read_leading(csv_path_, delimiter_, encoding_, true);
                } catch (const std::exception& e) {
                    raise_with_cause(DataProviderError(std::string("Failed to read CSV file: ") + e.what()));
                }
            }
            if (!probe->has_data) {
                fail("Could not auto-detect price column: " + csv_path_.string() +
                     " has no data row after its header");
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
                fail("Could not auto-detect price column: the first data row of " + csv_path_.string() + " has " +
                     std::to_string(probe->data.size()) + " fields, fewer than the " +
                     std::to_string(header.size()) + " columns of its header");
            }
            if (core::parse_decimal(probe->data[column], kCellNumber)) found.price = header[i];
        }
    }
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

std::vector<std::vector<CsvBar>> CSVDataProvider::get_historical_many(const std::vector<std::string>& symbols,
                                                                      const std::optional<DateTime>& start_date,
                                                                      const std::optional<DateTime>& end_date,
                                                                      const std::string& /*interval*/) const {
    if (symbols.empty()) return {};
    // Everything the reader can complain about is a read failure.
    const auto read_failure = [](const std::string& reason) {
        try {
            throw ValueError(reason);
        } catch (const std::exception& e) {
            raise_with_cause(DataProviderError(std::string("Failed to read CSV file: ") + e.what()));
        }
    };
    const auto skip_record = [](const std::vector<std::string_view>& fields) {
        return fields.empty() || (fields.size() == 1 && core::trim_ascii(fields[0]).empty() && !fields[0].empty());
    };

    std::optional<csv::FileReader> reader;
    std::vector<std::string_view> fields;
    std::vector<std::string> header;
    // The reader's own failures (opening, decoding, the dialect) all surface
    // from its constructor or next(); they are wrapped with their cause.
    const auto next_record = [&]() -> bool {
        try {
            return reader->next(fields);
        } catch (const std::exception& e) {
            raise_with_cause(DataProviderError(std::string("Failed to read CSV file: ") + e.what()));
        }
    };
    try {
        reader.emplace(csv_path_, encoding_, csv::ReaderOptions{.delimiter = single_delimiter(delimiter_)});
    } catch (const std::exception& e) {
        raise_with_cause(DataProviderError(std::string("Failed to read CSV file: ") + e.what()));
    }
    while (next_record()) {
        if (skip_record(fields)) continue;
        header.assign(fields.begin(), fields.end());
        break;
    }
    if (header.empty()) read_failure("No columns to parse from file");
    const std::size_t data_start = reader->position();

    const auto find = [&](const std::optional<std::string>& name) -> std::optional<std::size_t> {
        if (!is_set(name)) return std::nullopt;
        const auto it = std::find(header.begin(), header.end(), *name);
        if (it == header.end()) return std::nullopt;
        return static_cast<std::size_t>(it - header.begin());
    };
    const CSVColumnMapping& mapping = column_mapping_;
    const std::optional<std::size_t> symbol_column = find(mapping.symbol);
    const std::optional<std::size_t> timestamp_column = find(mapping.timestamp);

    // One slot per distinct upper-cased symbol; a symbol asked for twice
    // shares its slot.
    struct Slot {
        std::string wanted;  // upper case
        bool configured_mismatch = false;
        std::size_t symbol_rows = 0;
        std::size_t stamped_rows = 0;
        std::size_t ranged_rows = 0;
        std::vector<CsvBar> bars;
    };
    std::vector<Slot> slots;
    std::vector<std::size_t> slot_of;
    slot_of.reserve(symbols.size());
    for (const std::string& symbol : symbols) {
        std::string wanted = core::ascii_upper(symbol);
        std::size_t s = 0;
        while (s < slots.size() && slots[s].wanted != wanted) ++s;
        if (s == slots.size()) {
            Slot slot;
            slot.configured_mismatch = !symbol_column && symbol_ && wanted != *symbol_;
            slot.wanted = std::move(wanted);
            slots.push_back(std::move(slot));
        }
        slot_of.push_back(s);
    }
    // Without a symbol column every row belongs to each slot whose symbol
    // the provider accepts.
    std::vector<std::size_t> row_slots;
    if (!symbol_column) {
        for (std::size_t s = 0; s < slots.size(); ++s) {
            if (!slots[s].configured_mismatch) row_slots.push_back(s);
        }
    }
    // Many symbols are looked up by their normalised text.
    constexpr std::size_t kLinearSlots = 8;
    std::unordered_map<std::string, std::size_t> slot_index;
    if (symbol_column && slots.size() > kLinearSlots) {
        for (std::size_t s = 0; s < slots.size(); ++s) slot_index.emplace(slots[s].wanted, s);
    }
    const auto slot_of_cell = [&](std::string_view cell) -> std::optional<std::size_t> {
        if (slot_index.empty()) {
            for (std::size_t s = 0; s < slots.size(); ++s) {
                if (symbol_matches(cell, slots[s].wanted)) return s;
            }
            return std::nullopt;
        }
        const auto it = slot_index.find(core::ascii_upper(core::trim_ascii(cell)));
        if (it == slot_index.end()) return std::nullopt;
        return it->second;
    };

    // Close column (step 7): close and price are taken by name, whether or
    // not the file has them; a name the file lacks then skips every row.
    bool have_price_column = false;
    std::optional<std::size_t> close_column;
    if (is_set(mapping.close)) {
        have_price_column = true;
        close_column = find(mapping.close);
    } else if (is_set(mapping.price)) {
        have_price_column = true;
        close_column = find(mapping.price);
    } else {
        for (const auto* name : {&mapping.open, &mapping.high, &mapping.low}) {
            if (const auto column = find(*name)) {
                have_price_column = true;
                close_column = column;
                break;
            }
        }
    }
    const std::optional<std::size_t> open_column = find(mapping.open);
    const std::optional<std::size_t> high_column = find(mapping.high);
    const std::optional<std::size_t> low_column = find(mapping.low);
    const std::optional<std::size_t> volume_column = find(mapping.volume);

    // An absent bound lies beyond every representable time.
    const Instant start_key{start_date ? utc_micros(*start_date) : std::numeric_limits<std::int64_t>::min(), 0};
    const Instant end_key{end_date ? utc_micros(*end_date) : std::numeric_limits<std::int64_t>::max(), 0};
    const bool rows_matter = timestamp_column.has_value() && (symbol_column || !row_slots.empty());
    const core::LenientOptions stamp_options{.numeric = true};

    std::string last_stamp_text;
    std::optional<PreciseDateTime> last_stamp;
    bool have_last_stamp = false;
    std::size_t rows = 0;
    const std::size_t columns = header.size();
    constexpr std::size_t kSampleRows = 64;
    std::size_t single_slot = 0;
    const std::span<const std::size_t> all_row_slots(row_slots);
    while (next_record()) {
        if (skip_record(fields)) continue;
        if (rows == kSampleRows && reader->file_size() > reader->position()) {
            // Room for the whole file at the sample's row length (shared out
            // among the symbols of a symbol column), so the records are
            // rarely moved while the lists grow. Pages of a reserve that are
            // never written cost no memory.
            const double per_row = static_cast<double>(reader->position() - data_start) / kSampleRows;
            auto estimate = static_cast<std::size_t>(static_cast<double>(reader->file_size() - data_start) /
                                                     std::max(per_row, 1.0) * 1.1) + kSampleRows;
            if (symbol_column && slots.size() > 1) estimate = estimate / slots.size() * 5 / 4 + kSampleRows;
            for (Slot& slot : slots) reserve_records(slot.bars, estimate);
        }
        if (fields.size() > columns) {
            read_failure("Error tokenizing data. Expected " + std::to_string(columns) + " fields in line " +
                         std::to_string(reader->record_line()) + ", saw " + std::to_string(fields.size()));
        }
        ++rows;
        if (!rows_matter) continue;
        const Row row{fields};
        std::span<const std::size_t> targets = all_row_slots;
        if (symbol_column) {
            const std::optional<std::string_view> cell = row.cell(symbol_column);
            if (!cell) continue;
            const std::optional<std::size_t> s = slot_of_cell(*cell);
            if (!s) continue;
            single_slot = *s;
            targets = std::span<const std::size_t>(&single_slot, 1);
        }
        for (std::size_t s : targets) ++slots[s].symbol_rows;
        const std::optional<std::string_view> stamp_text = row.cell(timestamp_column);
        if (!stamp_text) continue;
        // Files of many symbols repeat each time stamp once per symbol.
        if (!have_last_stamp || *stamp_text != last_stamp_text) {
            last_stamp_text.assign(*stamp_text);
            last_stamp = core::parse_lenient(*stamp_text, stamp_options);
            have_last_stamp = true;
        }
        const std::optional<PreciseDateTime>& stamp = last_stamp;
        if (!stamp) continue;
        for (std::size_t s : targets) ++slots[s].stamped_rows;
        const Instant key{utc_micros(stamp->value), stamp->nanosecond};
        if (key < start_key || key > end_key) continue;
        for (std::size_t s : targets) ++slots[s].ranged_rows;
        if (!have_price_column) continue;

        CsvBar bar;
        if (!row.number(close_column, bar.close)) continue;
        bar.time = PreciseDateTime{DateTime::from_unix_micros(key.micros), key.nanos};
        bar.open = bar.close;
        bar.high = bar.close;
        bar.low = bar.close;
        bar.volume = 0.0;
        row.number(open_column, bar.open);
        row.number(high_column, bar.high);
        row.number(low_column, bar.low);
        row.number(volume_column, bar.volume);
        for (std::size_t s : targets) slots[s].bars.push_back(bar);
    }

    if (rows == 0) fail("CSV file is empty: " + csv_path_.string());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const Slot& slot = slots[slot_of[i]];
        if (symbol_column) {
            if (slot.symbol_rows == 0) fail("No data found for symbol " + symbols[i] + " in CSV");
        } else if (slot.configured_mismatch) {
            fail("CSV file is configured for symbol " + *symbol_ + ", but " + symbols[i] +
                 " was requested. Either provide a CSV with symbol column, or use separate CSV files per symbol.");
        }
        if (!timestamp_column) {
            std::string message = "Timestamp column '";
            message += mapping.timestamp;
            message += "' not found in CSV. Available columns: ";
            message += bracket_list(header);
            fail(message);
        }
        if (slot.stamped_rows == 0) fail("No valid timestamps found in CSV after parsing");
        if (slot.ranged_rows == 0) {
            fail("No data found in date range " + bound_text(start_date) + " to " + bound_text(end_date));
        }
        if (!have_price_column) fail("No price column available");
    }

    const auto earlier = [](const CsvBar& a, const CsvBar& b) {
        const std::int64_t ta = a.time.value.unix_micros();
        const std::int64_t tb = b.time.value.unix_micros();
        return ta < tb || (ta == tb && a.time.nanosecond < b.time.nanosecond);
    };
    for (Slot& slot : slots) {
        if (!std::is_sorted(slot.bars.begin(), slot.bars.end(), earlier)) {
            std::stable_sort(slot.bars.begin(), slot.bars.end(), earlier);
        }
    }
    // A slot's list moves to its last asker; earlier askers get copies.
    std::vector<std::size_t> last_use(slots.size(), 0);
    for (std::size_t i = 0; i < symbols.size(); ++i) last_use[slot_of[i]] = i;
    std::vector<std::vector<CsvBar>> out;
    out.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        Slot& slot = slots[slot_of[i]];
        if (last_use[slot_of[i]] == i) {
            out.push_back(std::move(slot.bars));
        } else {
            out.push_back(slot.bars);
        }
    }
    return out;
}

}  // namespace norvik::data::csv_bars
