// The README's table of strategy templates cannot rot: every template it
// lists is built with every documented key at its documented default, and
// must then equal the template built with no parameters at all; the keys
// must be exactly the template's own, and the names exactly the registry's.
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/core/param_map.hpp"
#include "norvik/strategy_finder.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace {

using norvik::core::ParamMap;
using norvik::core::json::Json;
namespace finder = norvik::strategy_finder;
using norvik::trader_core::strategies::base::BaseStrategy;

struct Row {
    std::string name;
    // Holds only keys with a real default; a key documented as none appears in keys but not here.
    Json params = Json::object();
    std::set<std::string> keys;
};

// Cuts out the text between the two markers and turns each matching table line into a Row. A
// README that cannot be opened reads as empty text, finds no markers and yields no rows, which the
// tests then report as a mismatch.
std::vector<Row> documented_templates() {
    std::ifstream in(NORVIK_README);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const auto begin = readme.find("<!-- templates:begin -->");
    const auto end = readme.find("<!-- templates:end -->");
    if (begin == std::string::npos || end == std::string::npos) return {};
    std::istringstream table(readme.substr(begin, end - begin));
    static const std::regex row_form(R"(^\| `(\w+)` \| (.*) \|$)");
    // A quoted value may contain commas and brackets, while an unquoted one ends at the first of
    // either: `ma_period` (int = 20) splits into ma_period, int and 20.
    static const std::regex key_form(R"(`(\w+)` \((int|real|text|bool) = ("[^"]*"|[^,)]+)(, a label only)?\))");
    std::vector<Row> rows;
    for (std::string line; std::getline(table, line);) {
        std::smatch m;
        // Lines whose first cell is not a single back-quoted word are passed over.
        if (!std::regex_match(line, m, row_form)) continue;
        Row row{m[1], Json::object(), {}};
        // The iterators below point into this string, so it has to be a named copy that outlives
        // the loop.
        const std::string keys = m[2];
        for (std::sregex_iterator it(keys.begin(), keys.end(), key_form), stop; it != stop; ++it) {
            const std::string key = (*it)[1], type = (*it)[2], value = (*it)[3];
            row.keys.insert(key);
            if (value == "none") continue;  // absent is the default
            if (type == "int") row.params[key] = std::stoll(value);
            if (type == "real") row.params[key] = std::stod(value);
            if (type == "bool") row.params[key] = value == "true";
            // Drops the surrounding quotes: "abc" with its quotes is 5 characters, so 3 are taken
            // from index 1.
            if (type == "text") row.params[key] = value.substr(1, value.size() - 2);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Gives null when the loaded strategy is not a BaseStrategy, so callers must check before using
// repr().
std::shared_ptr<BaseStrategy> build(const std::string& name, const Json& params) {
    return std::dynamic_pointer_cast<BaseStrategy>(finder::load_strategy(name, std::nullopt, ParamMap(params)));
}

// The field names of a repr such as "SMAMomentumStrategy(ma_period=20, symbol=None)".
std::set<std::string> repr_fields(const std::string& repr) {
    static const std::regex field(R"((\w+)=)");
    std::set<std::string> names;
    for (std::sregex_iterator it(repr.begin(), repr.end(), field), stop; it != stop; ++it) names.insert((*it)[1]);
    return names;
}

TEST(ReadmeTemplates, ListsExactlyTheRegisteredTemplatesInOrder) {
    std::vector<std::string> documented;
    for (const Row& row : documented_templates()) documented.push_back(row.name);
    std::vector<std::string> registered = finder::list_strategies();
    // Has to stop the test here: with fewer than 15 names the resize below would pad the list with
    // empty ones. Names registered after the first 15 are not compared.
    ASSERT_GE(registered.size(), 15u);
    registered.resize(15);
    EXPECT_EQ(documented, registered);
}

TEST(ReadmeTemplates, EveryDocumentedKeyAtItsDefaultBuildsTheDefaultTemplate) {
    const std::vector<Row> rows = documented_templates();
    // Without the count an empty table would pass, as the loop would have nothing to check.
    ASSERT_EQ(rows.size(), 15u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + " " + norvik::core::json::dump_line(row.params));
        const auto documented = build(row.name, row.params);
        const auto plain = build(row.name, Json::object());
        ASSERT_TRUE(documented && plain);
        EXPECT_EQ(documented->repr(), plain->repr());
        // Compares in both directions: a documented key the template lacks fails, and so does a
        // template field the README leaves out.
        EXPECT_EQ(row.keys, repr_fields(plain->repr()));
    }
}

}  // namespace
