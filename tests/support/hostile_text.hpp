#pragma once
// Text a peer may send that a terminal or a log reader would act on instead
// of showing, each with the form core::peer_text_for_log gives it, and a
// check of captured output: shared by the tests that send such text through
// every road that logs it.
//
// Letters in the texts are upper-case ASCII, so a road that upper-cases a
// symbol shows the same form; every text begins and ends with a letter, so a
// road that trims blanks shows it whole.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/utf8.hpp"

namespace norvik::testing {

struct HostileText {
    const char* name;
    std::string raw;    // as the peer sends it
    std::string shown;  // as a log line carries it
    // As a log line carries it after passing through a C string (an
    // exception's what()), which ends at the first NUL; empty: as `shown`.
    std::string shown_before_nul{};

    const std::string& shown_through_c_string() const { return shown_before_nul.empty() ? shown : shown_before_nul; }

    // Whether the text is well-formed UTF-8 (a transport that insists on
    // UTF-8, as a WebSocket close reason does, cannot carry the others).
    bool is_utf8() const {
        core::utf8::Fault fault = core::utf8::Fault::none;
        return core::utf8::valid_prefix(raw, fault) == raw.size();
    }
};

inline const std::vector<HostileText>& hostile_texts() {
    // Adjacent literals keep a hex escape from taking the next character.
    static const std::vector<HostileText> texts = {
        {"clears the screen", "AB\x1b[2J\x1b[3J\x1b[HCD", "AB[2J[3J[HCD"},
        {"sets the window title, ended by BEL", "AB\x1b]0;OWNED\x07" "CD", "AB]0;OWNEDCD"},
        {"sets the window title, ended by ST", "AB\x1b]2;OWNED\x1b\\CD", "AB]2;OWNED\\CD"},
        {"rings the bell", "AB\x07\x07" "CD", "ABCD"},
        {"starts a forged line", "AB\r\n2025-01-01 00:00:00.000 [ERROR] FORGED", "AB2025-01-01 00:00:00.000 [ERROR] FORGED"},
        {"carries NUL", std::string("AB\0CD", 5), "ABCD", "AB"},
        {"carries DEL, a tab and a backspace", "AB\x7f\t\x08" "CD", "ABCD"},
        {"carries C1 controls (CSI, OSC, ST, NEL)", "AB\xc2\x9b" "2J\xc2\x9d" "0;OWNED\xc2\x9c\xc2\x85" "CD",
         "AB2J0;OWNEDCD"},
        {"is no UTF-8: a lone 8-bit CSI byte", "AB\x9b" "2JCD", "AB\xef\xbf\xbd" "2JCD"},
        {"is no UTF-8: a cut, an overlong and a surrogate sequence", "AB\xe2\x82" "C\xc0\xaf" "D\xed\xa0\x80" "E",
         "AB\xef\xbf\xbd\xef\xbf\xbd" "C\xef\xbf\xbd\xef\xbf\xbd" "D\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "E"},
        {"is printable text, non-ASCII included", "\xc3\x9c" "BER \xe2\x9c\x93 \xe6\xa0\xaa \xe2\x82\xac" "5 Z",
         "\xc3\x9c" "BER \xe2\x9c\x93 \xe6\xa0\xaa \xe2\x82\xac" "5 Z"},
    };
    return texts;
}

// What in `output` a terminal would act on rather than show: a control
// character (C0 but the line feeds that end lines, DEL, C1) or a byte that
// is no UTF-8, described with its byte offset; none when there is nothing.
inline std::optional<std::string> raw_control_in(std::string_view output) {
    std::size_t line_start = 0;
    while (line_start <= output.size()) {
        std::size_t line_end = output.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = output.size();
        const std::string_view line = output.substr(line_start, line_end - line_start);
        core::utf8::Fault fault = core::utf8::Fault::none;
        const std::size_t valid = core::utf8::valid_prefix(line, fault);
        if (valid != line.size()) return "a byte that is no UTF-8 at offset " + std::to_string(line_start + valid);
        if (const auto control = core::utf8::first_control(line)) {
            return core::utf8::code_point_text(control->code_point) + " at offset " +
                   std::to_string(line_start + control->offset);
        }
        line_start = line_end + 1;
    }
    return std::nullopt;
}

}  // namespace norvik::testing
