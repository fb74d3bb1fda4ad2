// ToolkitGateway: intraday and historical candles.

#include "norvik/core/datetime.hpp"
#include "norvik/data/toolkit_gateway.hpp"
#include "norvik/data/toolkit_gateway_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::toolkit_gateway {

using detail::logger;
using detail::plain;

namespace {

// A caller's date as the toolkit receives it: the calendar date as written
// when the text is ISO-8601 (every "Z" read as "+00:00"), else the text
// itself; none for none or empty text.
std::optional<std::string> normalise_date(const std::optional<std::string>& text) {
    // Absent and empty text both become "no bound", so an empty string is not passed on as a date.
    if (!text || text->empty()) return std::nullopt;
    std::string iso = *text;
    // The search resumes where the replacement began; the inserted text has no "Z", so the loop
    // ends after the last one.
    for (std::size_t at = iso.find('Z'); at != std::string::npos; at = iso.find('Z', at)) iso.replace(at, 1, "+00:00");
    // Only the day survives and no time zone shift is applied: "2024-03-01T23:30:00Z" gives
    // "2024-03-01". Text that does not parse is returned below in its original spelling, not with
    // the "Z" rewritten.
    if (auto when = core::DateTime::parse_iso(iso)) return when->date().isoformat();
    return *text;
}

std::string shown(const std::optional<std::string>& date) { return date ? *date : std::string("None"); }

// Every "date" value as text: text stays, none stays none, anything else its
// text form.
void date_values_as_text(core::Table& table) {
    // Works in place and leaves a table alone when it has no "date" column or when that column
    // already holds text.
    if (!table.has_column("date")) return;
    const core::Column& column = table.column("date");
    if (column.kind() == core::ColumnKind::text) return;
    std::vector<std::string> texts;
    std::vector<std::uint8_t> valid;
    texts.reserve(column.size());
    for (std::size_t row = 0; row < column.size(); ++row) {
        const core::Cell cell = column.at(row);
        // texts and valid grow together, one entry per row. A none cell adds an empty placeholder
        // with a 0 flag, so later rows keep their positions and the value still reads as none.
        valid.push_back(std::holds_alternative<std::monostate>(cell) ? 0 : 1);
        texts.push_back(valid.back() ? toolkit::cell_to_label(cell) : std::string());
    }
    // This comes last because column refers into the table and the call replaces what it refers
    // to.
    table.set_column("date", core::Column::texts(std::move(texts), std::move(valid)));
}

}  // namespace

std::vector<Record> ToolkitGateway::get_intraday(const std::string& symbol, int /*lookback_days*/,
                                                 bool /*use_cache*/) {
    Json rows = get_cached_or_call(build_cache_key("intraday", {symbol}), ttl_.intraday, "fetch_intraday",
                                   [this, &symbol]() -> Json {
                                       if (!toolkit_) raise_unavailable("intraday data");
                                       toolkit::Result result = toolkit_->get_intraday(symbol);
                                       // The index is turned into a column before the conversion,
                                       // since the time stamps may live there, as they do in the
                                       // frame TerminalToolkit::get_intraday builds.
                                       if (const toolkit::Frame* frame = result.frame())
                                           return toolkit::to_records(toolkit::reset_index(*frame));
                                       return plain(result);
                                   });
    std::vector<Record> out;
    // An answer that is not a list gives an empty vector rather than an error.
    if (rows.is_array()) {
        out.reserve(rows.size());
        for (auto& row : rows) out.push_back(std::move(row));
    }
    return out;
}

Record ToolkitGateway::get_historical(const std::string& symbol, const std::optional<std::string>& start_date,
                                      const std::optional<std::string>& end_date, const std::string& interval,
                                      bool /*use_cache*/) {
    const std::string key = build_cache_key("historical_v2", {symbol, start_date, end_date, interval});
    Json data = get_cached_or_call(key, ttl_.historical, "fetch_hist", [&]() -> Json {
        if (!toolkit_) raise_unavailable("historical data");
        const std::optional<std::string> start = normalise_date(start_date);
        const std::optional<std::string> end = normalise_date(end_date);
        logger()->info("[{}] Fetching historical data: {} to {} (interval: {})", symbol, shown(start), shown(end),
                       interval);
        toolkit::Result result;
        // The richer call is tried first. AttributeError and ImportError are taken to mean that
        // the toolkit does not offer it, and lead to the plain call with the same dates; other
        // errors leave the method.
        try {
            result = toolkit_->get_historical_data(symbol, start, end, 3, false);
        } catch (const norvik::AttributeError&) {
            result = toolkit_->get_historical(symbol, start, end);
        } catch (const norvik::ImportError&) {
            result = toolkit_->get_historical(symbol, start, end);
        }
        const toolkit::Frame* frame = result.frame();
        if (!frame) return plain(result);
        toolkit::Frame table = toolkit::reset_index(*frame);
        // No rows ends here with an empty list, before the column work.
        if (table.table.num_rows() == 0) {
            logger()->warn("[{}] No historical data found for {} to {}", symbol, shown(start), shown(end));
            return Json::array();
        }
        logger()->info("[{}] Loaded {} records", symbol, table.table.num_rows());
        static const std::pair<const char*, const char*> kRenames[] = {
            {"TIME", "date"}, {"OPEN", "open"}, {"HIGH", "high"}, {"LOW", "low"}, {"CLOSE", "close"}, {"VOLUME", "volume"}};
        // Columns the frame lacks are skipped. The renaming must come before date_values_as_text,
        // which looks for "date" and would otherwise miss a column still called "TIME".
        for (const auto& [from, to] : kRenames)
            if (table.table.has_column(from)) table.table.rename_column(from, to);
        date_values_as_text(table.table);
        return toolkit::to_records(table);
    });
    // The symbol is echoed as the caller wrote it, and "data" is present even when nothing was
    // found.
    return Json{{"symbol", symbol}, {"data", std::move(data)}};
}

}  // namespace norvik::data::toolkit_gateway
