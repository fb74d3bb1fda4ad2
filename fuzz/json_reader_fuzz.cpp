// libFuzzer target for the JSON reader. For every input it checks that:
//  - parse() either returns a value or throws norvik::ValueError (anything
//    else, a crash or a sanitizer report is a finding), and try_parse()
//    agrees with it;
//  - every writer form of an accepted value reads back identically
//    (NaN-aware, kinds and -0.0 included), and writing that again gives the
//    same text;
//  - whatever nlohmann's own parser accepts, ours accepts with an equal
//    value, apart from the documented differences (a leading byte-order
//    mark, nesting deeper than 512) and nlohmann's reading of a NUL byte
//    as the end of the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"

namespace {

using norvik::core::json::Json;
namespace json = norvik::core::json;

[[noreturn]] void finding(const char* what, std::string_view input, const std::string& detail) {
    std::fprintf(stderr, "FINDING: %s\ninput (%zu bytes): %.*s\n%s\n", what, input.size(),
                 static_cast<int>(input.size() > 2000 ? 2000 : input.size()), input.data(), detail.c_str());
    std::abort();
}

void check_form(std::string_view input, const Json& value, const std::string& text, const char* form) {
    Json again;
    try {
        again = json::parse(text);
    } catch (const norvik::ValueError& e) {
        finding(form, input, std::string("writer output does not read back: ") + e.what() + "\n" + text);
    }
    if (!json::identical(again, value)) finding(form, input, "writer output reads back differently:\n" + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    std::optional<Json> value;
    std::string error;
    try {
        value = json::parse(input);
    } catch (const norvik::ValueError& e) {
        error = e.what();
    }
    if (json::try_parse(input).has_value() != value.has_value()) finding("try_parse disagrees", input, error);

    if (value) {
        std::string compact = json::dump_compact(*value);
        check_form(input, *value, compact, "dump_compact");
        check_form(input, *value, json::dump_line(*value), "dump_line");
        check_form(input, *value, json::dump_indented(*value), "dump_indented");
        check_form(input, *value, json::dump_compact(*value, {.ensure_ascii = false}), "dump_compact raw UTF-8");
        if (json::dump_compact(json::parse(compact)) != compact) finding("writing twice differs", input, compact);
    }

    // nlohmann's parser as an oracle for plain JSON.
    if (input.find('\0') != std::string_view::npos) return 0;
    Json reference = Json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
    if (!reference.is_discarded()) {
        bool bom = input.size() >= 3 && std::memcmp(input.data(), "\xEF\xBB\xBF", 3) == 0;
        bool too_deep = error.rfind("Nesting too deep", 0) == 0;
        if (!value && !bom && !too_deep) finding("refused what nlohmann accepts", input, error);
        if (value && *value != reference) {
            finding("value differs from nlohmann's", input,
                    json::dump_compact(*value) + "\nnlohmann: " + reference.dump());
        }
    }
    return 0;
}
