// Toolkit answers, their conversions to plain JSON, and the registration of
// the toolkit the services read through.

#include "norvik/data/toolkit.hpp"

#include <type_traits>

#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::toolkit {

// Converts toolkit answers to JSON and label text, and keeps the process-wide toolkit behind one
// mutex. Frame values pass through cell_to_json one at a time, while row labels go through
// index_column and, where they become object keys, cell_to_label. A toolkit given to set_toolkit
// is what current_toolkit returns until reset_toolkit; without one, a shared TerminalToolkit made
// on first need is returned.
bool Result::is_none() const {
    const Json* value = json();
    return value != nullptr && value->is_null();
}

// A missing cell becomes JSON null and a date-time its ISO text, as JSON has no time type.
Json cell_to_json(const core::Cell& cell) {
    return std::visit(
        [](const auto& value) -> Json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return Json();
            } else if constexpr (std::is_same_v<T, core::DateTime>) {
                return Json(value.isoformat());
            } else {
                return Json(value);
            }
        },
        cell);
}

// Different cells can share a label: a missing one and the string "None", or the integer 5 and the
// string "5". Maps keyed by these texts then hold a single entry for both.
std::string cell_to_label(const core::Cell& cell) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "None";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return std::to_string(value);
            } else if constexpr (std::is_same_v<T, double>) {
                return core::repr_double(value);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return value;
            } else if constexpr (std::is_same_v<T, core::DateTime>) {
                return value.isoformat();
            } else {
                // A JSON string gives its bare text, since a dump would put quotes into the key.
                return value.is_string() ? value.template get<std::string>() : core::json::dump_compact(value);
            }
        },
        cell);
}

namespace {

// The frame's row labels as a column.
core::Column index_column(const Frame& frame) {
    if (frame.index) {
        // to_default_map indexes the labels by table row, so a shorter index would be read past
        // its end.
        if (frame.index->size() != frame.table.num_rows())
            throw norvik::ValueError("Length of index (" + std::to_string(frame.index->size()) +
                                     ") does not match length of table (" +
                                     std::to_string(frame.table.num_rows()) + ")");
        return *frame.index;
    }
    return core::Column::ints(frame.table.labels());
}

}  // namespace

Frame reset_index(const Frame& frame) {
    Frame out;
    out.table = frame.table;
    out.table.reset_labels();
    const std::string name = frame.index_name.value_or("index");
    // The labels come from the untouched input frame, because those of out have just been reset:
    // labels 5, 7, 9 survive as the values of the first column.
    out.table.insert_column(0, name, index_column(frame));
    return out;
}

// Row labels are left out; a caller that needs them applies reset_index first. Columns a = [1, 2]
// and b = [3, 4] give [{"a":1,"b":3},{"a":2,"b":4}].
Json to_records(const Frame& frame) {
    Json rows = Json::array();
    const core::Table& table = frame.table;
    const std::vector<std::string> names = table.column_names();
    for (std::size_t row = 0; row < table.num_rows(); ++row) {
        Json record = Json::object();
        for (std::size_t col = 0; col < names.size(); ++col)
            record[names[col]] = cell_to_json(table.column_at(col).at(row));
        rows.push_back(std::move(record));
    }
    return rows;
}

// Nests column, then label, then value. Label texts are made once and reused for each column. When
// two rows share a label, the later row's value replaces the earlier one.
Json to_default_map(const Frame& frame) {
    const core::Column labels = index_column(frame);
    std::vector<std::string> label_texts;
    label_texts.reserve(labels.size());
    for (std::size_t row = 0; row < labels.size(); ++row) label_texts.push_back(cell_to_label(labels.at(row)));

    Json out = Json::object();
    const core::Table& table = frame.table;
    for (std::size_t col = 0; col < table.num_columns(); ++col) {
        Json column = Json::object();
        for (std::size_t row = 0; row < table.num_rows(); ++row)
            column[label_texts[row]] = cell_to_json(table.column_at(col).at(row));
        out[table.column_name(col)] = std::move(column);
    }
    return out;
}

Json to_default_map(const Series& series) {
    Json out = Json::object();
    for (const auto& [label, value] : series.items) out[label] = value;
    return out;
}

// ---------------------------------------------------------------------------

Toolkit::~Toolkit() = default;

Result Toolkit::get_historical_data(const std::string&, const std::optional<std::string>&,
                                    const std::optional<std::string>&, int, bool) {
    throw norvik::AttributeError("toolkit has no attribute 'get_historical_data'");
}

// ---------------------------------------------------------------------------

namespace {

// registered is separate from toolkit because null can be registered too: it means no toolkit at
// all, whereas an unset flag selects ours.
struct Registry {
    std::mutex mutex;
    bool registered = false;
    std::shared_ptr<Toolkit> toolkit;
    std::shared_ptr<Toolkit> ours;
};

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

}  // namespace

void set_toolkit(std::shared_ptr<Toolkit> toolkit) {
    // Taken before the move below, which leaves the parameter null in every case.
    const bool absent = toolkit == nullptr;
    {
        // The block releases the mutex before the warning is logged, so logging never runs under
        // the lock.
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.registered = true;
        r.toolkit = std::move(toolkit);
    }
    if (absent)
        utils::logger::get_logger("norvik.data.toolkit_gateway")
            ->warn("Could not import norvik_toolkit library. Ensure it is installed.");
}

// ours is kept, so a default toolkit already made is handed out again afterwards.
void reset_toolkit() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.registered = false;
    r.toolkit.reset();
}

// May return null, when null was registered. The returned shared pointer keeps its toolkit alive
// even if another thread replaces the registration meanwhile.
std::shared_ptr<Toolkit> current_toolkit() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.registered) return r.toolkit;
    // Created under the lock, so threads racing on the first call share one instance.
    if (!r.ours) r.ours = std::make_shared<TerminalToolkit>();
    return r.ours;
}

}  // namespace norvik::data::toolkit
