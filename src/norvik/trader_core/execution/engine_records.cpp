// Engine records and the console's figure notation.
#include <cmath>
#include <string>

#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// Supplies an empty trade table with typed columns, and turns numbers and text into padded console
// strings. Both formatters pass their format string through parse_spec, which yields a Spec, and
// finish in pad, which applies width, fill and alignment. format_figure adds rounding, sign and
// thousands grouping in between. Malformed format strings raise ValueError rather than being
// ignored.
core::Table _empty_IntradayTradeTable() {
    return core::Table{{"ts", core::Column::datetimes({})},
                       {"price", core::Column::reals({})},
                       {"volume", core::Column::reals({})}};
}

namespace {

// Defaults mean "not given": align 0 leaves the side to the caller, and precision -1 lets
// format_figure use 6 decimals.
struct Spec {
    char fill = ' ';
    char align = 0;  // '<', '>', '^' or none
    bool plus = false;
    bool group = false;
    std::size_t width = 0;
    int precision = -1;
};

// Reads the optional parts strictly left to right: fill and align, plus, width, comma, precision,
// type letter. For "*>+12,.2f" that gives fill '*', align '>', plus, width 12, grouping and
// precision 2.
Spec parse_spec(std::string_view spec, bool numeric) {
    Spec out;
    std::size_t i = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
    // The two-character form is tested first so that an alignment sign can itself be the fill:
    // "<>8" fills with '<' and aligns right.
    if (spec.size() >= 2 && is_align(spec[1])) {
        out.fill = spec[0];
        out.align = spec[1];
        i = 2;
    } else if (!spec.empty() && is_align(spec[0])) {
        out.align = spec[0];
        i = 1;
    }
    if (i < spec.size() && spec[i] == '+') {
        out.plus = true;
        ++i;
    }
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') out.width = out.width * 10 + std::size_t(spec[i++] - '0');
    if (i < spec.size() && spec[i] == ',') {
        out.group = true;
        ++i;
    }
    if (i < spec.size() && spec[i] == '.') {
        ++i;
        if (i >= spec.size() || spec[i] < '0' || spec[i] > '9') throw ValueError("Format specifier missing precision");
        out.precision = 0;
        while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') out.precision = out.precision * 10 + (spec[i++] - '0');
    }
    if (i < spec.size() && (spec[i] == 'f' || spec[i] == 'd') && numeric) {
        // The letter d drops the decimals, overriding any precision read before it.
        if (spec[i] == 'd') out.precision = 0;
        ++i;
    }
    // Anything left over is an error; this also catches parts in the wrong order, and a type
    // letter given for text.
    if (i != spec.size()) throw ValueError("Invalid format specifier '" + std::string(spec) + "'");
    if (!numeric && (out.plus || out.group || out.precision >= 0))
        throw ValueError("Invalid format specifier '" + std::string(spec) + "' for text");
    return out;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "₹5" is 4 bytes but counts as
// 2, so columns with such symbols are not padded short.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Text already at or over the width is returned whole, never cut. When centring, an odd gap puts
// the extra fill on the right: a gap of 5 becomes 2 and 3.
std::string pad(std::string text, const Spec& spec, char default_align) {
    const std::size_t have = code_points(text);
    if (have >= spec.width) return text;
    const std::size_t gap = spec.width - have;
    const char align = spec.align ? spec.align : default_align;
    if (align == '<') return text + std::string(gap, spec.fill);
    if (align == '>') return std::string(gap, spec.fill) + text;
    return std::string(gap / 2, spec.fill) + text + std::string(gap - gap / 2, spec.fill);
}

}  // namespace

std::string format_figure(double value, std::string_view spec_text) {
    const Spec spec = parse_spec(spec_text, true);
    std::string body;
    // Infinities and NaN skip rounding and grouping, which only make sense for digits, but still
    // take the plus sign and padding.
    if (!std::isfinite(value)) {
        body = std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
        if (spec.plus && body[0] != '-') body = "+" + body;
        return pad(body, spec, '>');
    }
    // format_fixed keeps the sign of a value that rounds to zero ("-0").
    std::string digits = core::format_fixed(value, spec.precision < 0 ? 6 : spec.precision);
    bool negative = !digits.empty() && digits[0] == '-';
    // The sign comes off before grouping because the loop counts characters; "-123" would
    // otherwise become "-,123".
    if (negative) digits.erase(0, 1);
    if (spec.group) {
        const std::size_t dot = digits.find('.');
        std::string whole = digits.substr(0, dot);
        const std::string frac = dot == std::string::npos ? "" : digits.substr(dot);
        std::string grouped;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            // A comma goes in wherever the digits still to come are a multiple of three: in
            // "1234567" before the 2 (six left) and before the 5 (three left).
            if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
            grouped += whole[i];
        }
        digits = grouped + frac;
    }
    body = negative ? "-" + digits : (spec.plus ? "+" + digits : digits);
    return pad(body, spec, '>');
}

std::string format_text(std::string_view text, std::string_view spec_text) {
    return pad(std::string(text), parse_spec(spec_text, false), '<');
}

}  // namespace norvik::trader_core::execution::cycle_engine
