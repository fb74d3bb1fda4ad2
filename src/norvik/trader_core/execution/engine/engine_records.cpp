// Engine records and the console's figure notation.
#include <cmath>
#include <string>

#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// Renders numbers and text for the console from a short format notation, and supplies an empty
// trade table and the equality of signal snapshots. format_figure and format_text both have
// parse_notation turn the notation into a Notation, then hand the finished body to pad, which
// fills it up to the width. A malformed notation raises ValueError before anything is rendered.
// The functions share no state, so they can be called in any order.
core::Table _empty_IntradayTradeTable() {
    return core::Table{{"ts", core::Column::datetimes({})},
                       {"price", core::Column::reals({})},
                       {"volume", core::Column::reals({})}};
}

namespace {

struct Notation {
    char fill = ' ';
    // Zero leaves the choice to the caller: figures then go to the right and text to the left.
    char align = 0;  // '<', '>', '^' or none
    bool plus = false;
    bool group = false;
    std::size_t width = 0;
    // Minus one means no precision was given, which format_figure turns into six decimals.
    int precision = -1;
};

// Reads the parts in one fixed order: fill and alignment, plus, width, comma, precision, type
// letter. For example "*>+14,.2f" gives fill '*', alignment '>', plus, width 14, grouping and
// precision 2.
Notation parse_notation(std::string_view notation, bool numeric) {
    Notation out;
    std::size_t i = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
    // The second character is tested first so that an alignment sign can itself be the fill: "<>8"
    // fills with '<' and aligns right.
    if (notation.size() >= 2 && is_align(notation[1])) {
        out.fill = notation[0];
        out.align = notation[1];
        i = 2;
    } else if (!notation.empty() && is_align(notation[0])) {
        out.align = notation[0];
        i = 1;
    }
    if (i < notation.size() && notation[i] == '+') {
        out.plus = true;
        ++i;
    }
    while (i < notation.size() && notation[i] >= '0' && notation[i] <= '9') out.width = out.width * 10 + std::size_t(notation[i++] - '0');
    if (i < notation.size() && notation[i] == ',') {
        out.group = true;
        ++i;
    }
    if (i < notation.size() && notation[i] == '.') {
        ++i;
        if (i >= notation.size() || notation[i] < '0' || notation[i] > '9') throw ValueError("Format specifier missing precision");
        // Leaves the "not given" value of -1 before digits are added; starting from -1, a
        // precision of 2 would come out as -8.
        out.precision = 0;
        while (i < notation.size() && notation[i] >= '0' && notation[i] <= '9') out.precision = out.precision * 10 + (notation[i++] - '0');
    }
    if (i < notation.size() && (notation[i] == 'f' || notation[i] == 'd') && numeric) {
        // The letter d overrides any precision read before it, so ".2d" also shows no decimals.
        if (notation[i] == 'd') out.precision = 0;
        ++i;
    }
    // Whatever is left over is an error, including valid parts in the wrong order, such as a comma
    // before the width.
    if (i != notation.size()) throw ValueError("Invalid format specifier '" + std::string(notation) + "'");
    if (!numeric && (out.plus || out.group || out.precision >= 0))
        throw ValueError("Invalid format specifier '" + std::string(notation) + "' for text");
    return out;
}

// Counts UTF-8 characters by skipping continuation bytes, so "é", two bytes long, takes one column
// of the width.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string pad(std::string text, const Notation& notation, char default_align) {
    const std::size_t have = code_points(text);
    // Text that already fills the width is returned whole, never cut.
    if (have >= notation.width) return text;
    const std::size_t gap = notation.width - have;
    const char align = notation.align ? notation.align : default_align;
    if (align == '<') return text + std::string(gap, notation.fill);
    if (align == '>') return std::string(gap, notation.fill) + text;
    // When centring, an odd gap puts the extra fill on the right: a gap of 5 becomes 2 and 3.
    return std::string(gap / 2, notation.fill) + text + std::string(gap - gap / 2, notation.fill);
}

}  // namespace

std::string format_figure(double value, std::string_view spec_text) {
    const Notation notation = parse_notation(spec_text, true);
    std::string body;
    // Infinities and NaN skip precision and grouping but still get the plus sign and the padding.
    if (!std::isfinite(value)) {
        body = std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
        if (notation.plus && body[0] != '-') body = "+" + body;
        return pad(body, notation, '>');
    }
    // format_fixed keeps the sign of a value that rounds to zero ("-0").
    std::string digits = core::format_fixed(value, notation.precision < 0 ? 6 : notation.precision);
    bool negative = !digits.empty() && digits[0] == '-';
    // The sign comes off before grouping, which counts characters from the right; left on, -123456
    // would become "-,123,456".
    if (negative) digits.erase(0, 1);
    if (notation.group) {
        const std::size_t dot = digits.find('.');
        std::string whole = digits.substr(0, dot);
        const std::string frac = dot == std::string::npos ? "" : digits.substr(dot);
        std::string grouped;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            // A comma goes in wherever a multiple of three digits remains: 1234567 gets one before
            // index 1 and one before index 4, giving "1,234,567".
            if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
            grouped += whole[i];
        }
        digits = grouped + frac;
    }
    body = negative ? "-" + digits : (notation.plus ? "+" + digits : digits);
    return pad(body, notation, '>');
}

std::string format_text(std::string_view text, std::string_view spec_text) {
    return pad(std::string(text), parse_notation(spec_text, false), '<');
}

bool SignalSnapshot::operator==(const SignalSnapshot& other) const {
    return symbol == other.symbol && side == other.side && strategy_signal == other.strategy_signal &&
           bias == other.bias && generated_at == other.generated_at && signal_price == other.signal_price &&
           vwap == other.vwap && target_qty == other.target_qty && note == other.note &&
           delta_pct == other.delta_pct && executed_at == other.executed_at && batch_label == other.batch_label;
}

}  // namespace norvik::trader_core::execution::cycle_engine
