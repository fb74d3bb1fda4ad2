/*
 * Checks a JSON list of instruments and converts it entry by entry, stopping with a ValueError at
 * the first bad one, so a caller gets the whole list or nothing. Text fields are handled one by
 * one, while the numeric ones run through a table that pairs each key with its member and range.
 * Fields left out keep the defaults of Instrument, apart from the few worked out here.
 */
#include "norvik_sim/universe.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "norvik/core/ascii.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::sim {

using core::json::Json;

namespace {

struct NumberField {
    const char* key;
    double Instrument::*field;
    double low;  // exclusive lower bound
    double high;  // inclusive upper bound
};

// As the lower bound is exclusive, -1e-300 is there to let zero through: a spread_bps of 0 is
// accepted, while a tick_size of 0 is refused.
constexpr NumberField kNumbers[] = {
    {"seed_price", &Instrument::seed_price, 0.0, 1e9},
    {"tick_size", &Instrument::tick_size, 0.0, 1e6},
    {"annual_volatility", &Instrument::annual_volatility, -1e-300, 10.0},
    {"half_life_days", &Instrument::half_life_days, 0.0, 1e6},
    {"average_daily_volume", &Instrument::average_daily_volume, 0.0, 1e15},
    {"print_probability", &Instrument::print_probability, 0.0, 1.0},
    {"spread_bps", &Instrument::spread_bps, -1e-300, 1e4},
    {"shares_outstanding", &Instrument::shares_outstanding, 0.0, 1e15},
    {"free_float_pct", &Instrument::free_float_pct, 0.0, 100.0},
};

}  // namespace

std::vector<Instrument> parse_universe(const Json& list) {
    if (!list.is_array() || list.empty()) throw ValueError("the universe must be a non-empty JSON list of instruments");
    std::vector<Instrument> out;
    std::set<std::string> seen;
    for (std::size_t n = 0; n < list.size(); ++n) {
        const Json& item = list[n];
        // Entries are numbered from 1 in messages, so list[0] is "universe entry 1".
        const std::string where = "universe entry " + std::to_string(n + 1);
        if (!item.is_object()) throw ValueError(where + " is not a JSON object");
        const auto symbol = item.find("symbol");
        if (symbol == item.end() || !symbol->is_string() || core::trim_ascii(symbol->get_ref<const std::string&>()).empty()) {
            throw ValueError(where + " has no symbol");
        }
        Instrument ins;
        // Trimming and upper-casing come before the duplicate check, so " ogdc" and "OGDC" clash.
        ins.symbol = core::ascii_upper(core::trim_ascii(symbol->get_ref<const std::string&>()));
        const std::string named = where + " (" + ins.symbol + ")";
        if (!seen.insert(ins.symbol).second) throw ValueError(named + " is given twice");
        if (!item.contains("seed_price")) throw ValueError(named + " has no seed_price");
        for (const char* key : {"segment", "name", "sector"}) {
            const auto value = item.find(key);
            if (value != item.end() && !value->is_string()) throw ValueError(named + ": " + key + " must be text");
        }
        // "P03" defaults to BNB and "PSO" to REG; a segment given in the entry overrides this.
        const bool bond_code = ins.symbol.size() > 1 && ins.symbol[0] == 'P' && ins.symbol[1] >= '0' && ins.symbol[1] <= '9';
        ins.segment = item.value("segment", std::string(bond_code ? "BNB" : "REG"));
        if (ins.segment != "REG" && ins.segment != "BNB") throw ValueError(named + ": segment must be REG or BNB");
        ins.name = item.value("name", ins.symbol);
        ins.sector = item.value("sector", std::string("MISCELLANEOUS"));
        for (const NumberField& f : kNumbers) {
            const auto value = item.find(f.key);
            if (value == item.end()) continue;
            // A value that is not a number becomes NaN, so the finite check below refuses it with
            // the same message as one out of range.
            const double x = value->is_number() ? value->get<double>() : std::nan("");
            if (!std::isfinite(x) || x <= f.low || x > f.high) {
                throw ValueError(named + ": " + f.key + " must be a number in its range, not " + value->dump());
            }
            ins.*f.field = x;
        }
        out.push_back(std::move(ins));
    }
    return out;
}

}  // namespace norvik::sim
