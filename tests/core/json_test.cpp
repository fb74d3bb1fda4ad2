/*
 * Checks JSON writing and reading, mostly against the exact text and error messages of Python's
 * json module, and then checks that the two undo each other. Tables fix the output, number kinds,
 * error positions, UTF-8 rules, repeated keys and nesting limit. A seeded generator then feeds
 * random values through the indented, one-line and compact writers, reads the text back and
 * compares with identical, since plain equality fails on NaN. The last tests cover CSV field text
 * and identical itself, on which the number and round-trip tests depend.
 */
#include "norvik/core/json.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "norvik/core/utf8.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::core::json {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// {"a": 1, "b": [1.0, "x\u00e9"]} with the member order of its text.
Json small_document() {
    Json doc = Json::object();
    doc["a"] = 1;
    doc["b"] = Json::array({1.0, "x\xC3\xA9"});
    return doc;
}

// Failure messages use this for byte strings that may not print. Reading each byte as unsigned
// char keeps the index within 0 to 15: 0xC3 gives c and 3, while a negative signed char would
// index before the digits.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
        out += ' ';
    }
    return out;
}

// Turns the outcome into text, so one comparison catches both a wrong message and an unexpected
// success, which shows as (accepted). Another exception type is not caught here and fails the
// test.
std::string parse_error(std::string_view text) {
    try {
        parse(text);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "(accepted)";
}

// ------------------------------------------------------------ writer

// Expected texts are what Python's json.dumps prints for the same value.
TEST(JsonWriter, IndentedFormMatchesPython) {
    EXPECT_EQ(dump_indented(small_document()),
              "{\n  \"a\": 1,\n  \"b\": [\n    1.0,\n    \"x\\u00e9\"\n  ]\n}");
    Json nested = parse(R"({"a": [1, {"b": null}]})");
    EXPECT_EQ(dump_indented(nested, 4),
              "{\n    \"a\": [\n        1,\n        {\n            \"b\": null\n        }\n    ]\n}");
    EXPECT_EQ(dump_indented(parse("[1, [2, {}]]"), 0), "[\n1,\n[\n2,\n{}\n]\n]");
    EXPECT_EQ(dump_indented(parse(R"({"a": [], "b": {}})")), "{\n  \"a\": [],\n  \"b\": {}\n}");
    EXPECT_EQ(dump_indented(Json::object()), "{}");
    EXPECT_EQ(dump_indented(Json("x")), "\"x\"");
}

TEST(JsonWriter, OneLineAndCompactFormsMatchPython) {
    EXPECT_EQ(dump_line(small_document()), R"({"a": 1, "b": [1.0, "x\u00e9"]})");
    EXPECT_EQ(dump_compact(small_document()), R"({"a":1,"b":[1.0,"x\u00e9"]})");
    Json doc = parse(R"({"a": 1, "b": [1.0, "x", {}, [], {"c": null, "d": NaN, "e": -Infinity}]})");
    EXPECT_EQ(dump_line(doc), R"({"a": 1, "b": [1.0, "x", {}, [], {"c": null, "d": NaN, "e": -Infinity}]})");
}

TEST(JsonWriter, NumbersPrintAsPythonPrintsThem) {
    // The reals lie on both sides of the change of form: 1e16 and 1e-5 take an exponent of at
    // least two digits, 0.1 and 123456789.123 do not. Whole reals keep their .0, which marks them
    // as reals.
    Json values = Json::array({1.0, 0.1, 1e16, 1e-5, -0.0, 123456789.123, 5e-324, kNaN, kInf, -kInf, 0.0, 2.5});
    values.push_back(std::numeric_limits<std::int64_t>::min());
    values.push_back(std::numeric_limits<std::uint64_t>::max());
    values.push_back(-7);
    values.push_back(true);
    values.push_back(nullptr);
    EXPECT_EQ(dump_compact(values),
              "[1.0,0.1,1e+16,1e-05,-0.0,123456789.123,5e-324,NaN,Infinity,-Infinity,0.0,2.5,"
              "-9223372036854775808,18446744073709551615,-7,true,null]");
}

TEST(JsonWriter, EscapesStringsAsPythonDoes) {
    // NUL, 0x1F, DEL, quote, backslash, slash, the short escapes, U+1F600, U+20AC.
    std::string text("\x00\x1f\x7f\"\\/\n\t\b\f\r\xF0\x9F\x98\x80\xE2\x82\xAC", 18);
    // U+1F600 lies above U+FFFF and becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose
    // upper ten bits 0x3D give d83d and lower ten bits 0x200 give de00. The explicit length of 18
    // bytes keeps the leading NUL from ending the input.
    EXPECT_EQ(dump_compact(Json(text)), R"("\u0000\u001f\u007f\"\\/\n\t\b\f\r\ud83d\ude00\u20ac")");
    // Without ensure_ascii, UTF-8 and DEL are copied; control characters are still escaped.
    EXPECT_EQ(dump_compact(Json(text), {.ensure_ascii = false}),
              std::string("\"\\u0000\\u001f\x7f\\\"\\\\/\\n\\t\\b\\f\\r\xF0\x9F\x98\x80\xE2\x82\xAC\""));
    // Keys are escaped the same way.
    Json keyed = Json::object();
    keyed["\xC3\xA9\"k"] = 1;
    EXPECT_EQ(dump_line(keyed), R"({"\u00e9\"k": 1})");
}

TEST(JsonWriter, RefusesStringsThatAreNotUtf8) {
    // In order: a cut-off sequence, a continuation byte without a lead, an encoded surrogate, an
    // overlong NUL and a code point above U+10FFFF. The mode that copies UTF-8 through must refuse
    // them as well as the escaping one.
    for (std::string bad : {"\xC3", "a\x80z", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80"}) {
        EXPECT_THROW(dump_compact(Json(bad)), ValueError) << hex(bad);
        EXPECT_THROW(dump_line(Json::array({bad}), {.ensure_ascii = false}), ValueError) << hex(bad);
    }
    EXPECT_THROW(dump_compact(Json::binary({1, 2})), TypeError);
}

// ------------------------------------------------------------ reader

TEST(JsonReader, ReadsEveryKindAndKeepsMemberOrder) {
    Json doc = parse(" {\"z\": [true, false, null], \"a\": {\"s\": \"t\\u00e9\\n\"}, \"m\": -12.5e1}\r\n\t");
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(doc["z"], Json::array({true, false, nullptr}));
    EXPECT_TRUE(doc["z"][2].is_null());
    EXPECT_EQ(doc["a"]["s"], "t\xC3\xA9\n");
    EXPECT_TRUE(doc["m"].is_number_float());
    EXPECT_EQ(doc["m"].get<double>(), -125.0);
}

TEST(JsonReader, ReadsNonFiniteTokensAsRealsAndNullAsNull) {
    Json doc = parse("[NaN, Infinity, -Infinity, null]");
    ASSERT_TRUE(doc[0].is_number_float());
    EXPECT_TRUE(std::isnan(doc[0].get<double>()));
    EXPECT_EQ(doc[1].get<double>(), kInf);
    EXPECT_EQ(doc[2].get<double>(), -kInf);
    EXPECT_TRUE(doc[3].is_null());
}

// Text without a fraction or exponent becomes int64 if it fits, else uint64, else a real:
// 9223372036854775807 is int64, one more is uint64, and 18446744073709551616 (2^64) is a real.
// Negative numbers have no unsigned step, so -9223372036854775809 goes straight to a real.
TEST(JsonReader, ChoosesNumberKindsAsDocumented) {
    struct Case {
        const char* text;
        Json expected;
    };
    // -0 is an integer and loses its sign, while -0.0 and -0e0 are reals and keep it. Numbers
    // outside the range of double are not errors: they become infinity or zero with their sign,
    // even when the exponent itself is too long for a machine integer.
    const Case cases[] = {
        {"0", Json(std::int64_t{0})},
        {"-0", Json(std::int64_t{0})},
        {"-0.0", Json(-0.0)},
        {"-0e0", Json(-0.0)},
        {"42", Json(std::int64_t{42})},
        {"1E2", Json(100.0)},
        {"1e+2", Json(100.0)},
        {"2.5E-3", Json(0.0025)},
        {"9223372036854775807", Json(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", Json(std::uint64_t{9223372036854775808ULL})},
        {"18446744073709551615", Json(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", Json(18446744073709551616.0)},
        {"-9223372036854775809", Json(-9223372036854775809.0)},
        {"99999999999999999999999", Json(1e23)},
        {"1e400", Json(kInf)},
        {"-1e400", Json(-kInf)},
        {"1e-400", Json(0.0)},
        {"-1e-400", Json(-0.0)},
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
         Json(0.0)},
        {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
         Json(kInf)},
        {"0.001e999999999999999999999", Json(kInf)},
        {"5e-324", Json(5e-324)},
    };
    for (const auto& c : cases) {
        Json value = parse(c.text);
        EXPECT_TRUE(identical(value, c.expected)) << c.text << " read as " << dump_compact(value) << " ("
                                                  << value.type_name() << ")";
    }
}

TEST(JsonReader, ErrorsNamePythonsProblemAndPosition) {
    struct Case {
        std::string text;
        const char* message;
    };
    // A number ends at its longest valid prefix, so 01, 1. and 1e read as 0, 1 and 1, and the rest
    // is extra data at char 1. An unterminated string is reported at its opening quote, but a
    // missing delimiter at the next non-blank character or the end of the text.
    const Case cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"   ", "Expecting value: line 1 column 4 (char 3)"},
        {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
        {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        {"{\"a\":1", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
        {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
        {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
        {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"1 2", "Extra data: line 1 column 3 (char 2)"},
        {"  [ ] x", "Extra data: line 1 column 7 (char 6)"},
        {"01", "Extra data: line 1 column 2 (char 1)"},
        {"1.", "Extra data: line 1 column 2 (char 1)"},
        {"1e", "Extra data: line 1 column 2 (char 1)"},
        {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
        {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
        {"\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {"[\n  1,\n  ]", "Expecting value: line 3 column 3 (char 9)"},
        {"[\"\xC3\xA9\", x]", "Expecting value: line 1 column 7 (char 6)"},
        {"-", "Expecting value: line 1 column 1 (char 0)"},
        {"-x", "Expecting value: line 1 column 1 (char 0)"},
        {"tru", "Expecting value: line 1 column 1 (char 0)"},
        {"nan", "Expecting value: line 1 column 1 (char 0)"},
        {"-NaN", "Expecting value: line 1 column 1 (char 0)"},
        {"infinity", "Expecting value: line 1 column 1 (char 0)"},
        {"+1", "Expecting value: line 1 column 1 (char 0)"},
        {".5", "Expecting value: line 1 column 1 (char 0)"},
        {"'a'", "Expecting value: line 1 column 1 (char 0)"},
        {"[1] // note", "Extra data: line 1 column 5 (char 4)"},
        {"\xEF\xBB\xBF" "1", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"\"a\xFFz\"", "Invalid UTF-8 at: line 1 column 3 (char 2)"},
        {std::string("[\0]", 3), "Expecting value: line 1 column 2 (char 1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(JsonReader, RefusesMalformedUtf8InStrings) {
    const char* bad[] = {
        "\x80",              // continuation byte alone
        "\xC3",              // truncated two-byte sequence
        "\xC0\x80",          // overlong NUL
        "\xC1\xBF",          // overlong
        "\xE0\x80\x80",      // overlong three-byte form
        "\xED\xA0\x80",      // encoded surrogate U+D800
        "\xE2\x82",          // truncated three-byte sequence
        "\xF0\x80\x80\x80",  // overlong four-byte form
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  // invalid lead byte
        "\xFE",
    };
    for (const char* bytes : bad) {
        // The closing quote directly follows the bytes, so a cut-off sequence such as E2 82 meets
        // 0x22 where a continuation byte is due. The reader must not take the quote as part of the
        // character.
        std::string text = std::string("\"") + bytes + "\"";
        EXPECT_FALSE(try_parse(text).has_value()) << "accepted " << hex(bytes);
    }
    EXPECT_EQ(parse("\"\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""), "\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF");
}

// A high surrogate joins a low one right after it; one left alone becomes U+FFFD (EF BF BD) and
// what follows is kept. With D800 D800 DC00 the first is replaced and the other two combine into
// U+10000.
TEST(JsonReader, DecodesEscapesAndReplacesLoneSurrogates) {
    struct Case {
        const char* text;
        std::string value;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89"},
        {R"("\u0000")", std::string("\0", 1)},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud800")", "\xEF\xBF\xBD"},
        {R"("\ude00x")", "\xEF\xBF\xBDx"},
        {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.value) << c.text;
}

TEST(JsonReader, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    Json doc = parse(R"({"a": 1, "b": 2, "a": {"x": 3}})");
    EXPECT_EQ(dump_compact(doc), R"({"a":{"x":3},"b":2})");
    // Past the linear-scan size the index takes over; the rule is the same.
    std::string text = "{";
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // These repeats overwrite k5, k99 and k40 where they stand: the size stays 100, and the walk
    // at the end must still meet k0 to k99 in order.
    text += "\"k5\": \"again\", \"k99\": null, \"k40\": 0}";
    Json big = parse(text);
    ASSERT_EQ(big.size(), 100u);
    EXPECT_EQ(big.begin().key(), "k0");
    EXPECT_EQ(big["k5"], "again");
    EXPECT_TRUE(big["k99"].is_null());
    EXPECT_EQ(big["k40"], 0);
    int position = 0;
    for (const auto& [key, value] : big.items()) EXPECT_EQ(key, "k" + std::to_string(position++));
}

// The limit covers arrays and objects alike. 512 levels pass, and the error names the opening
// bracket that goes one too deep, the 513th, at char 512.
TEST(JsonReader, LimitsNestingTo512Levels) {
    auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
    };
    EXPECT_TRUE(try_parse(nested(512, '[', ']')).has_value());
    EXPECT_EQ(parse_error(nested(513, '[', ']')), "Nesting too deep: line 1 column 513 (char 512)");
    std::string objects;
    for (int i = 0; i < 512; ++i) objects += "{\"a\":";
    objects += "1" + std::string(512, '}');
    EXPECT_TRUE(try_parse(objects).has_value());
    EXPECT_FALSE(try_parse("{\"a\":" + objects + "}").has_value());
    // These brackets are not closed, so the text is bad at any limit. What matters is that the
    // call returns, where recursion a million levels deep could exhaust the stack.
    EXPECT_FALSE(try_parse(std::string(1000000, '[')).has_value());
}

TEST(JsonReader, TryParseGivesNoneInsteadOfThrowing) {
    EXPECT_FALSE(try_parse("{").has_value());
    EXPECT_FALSE(try_parse("").has_value());
    auto value = try_parse("[1]");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, Json::array({1}));
}

// ------------------------------------------------------------ round trips

class RandomJson {
public:
    // The seed fixes the whole sequence, because the standard defines the output of
    // std::mt19937_64 exactly. A failing value therefore comes up again on the next run.
    explicit RandomJson(std::uint64_t seed) : random_(seed) {}

    Json value(int depth) {
        // Containers are cases 6 and 7, and from depth 4 on the draw gives only 0 to 5. Recursion
        // ends there, with at most four containers nested, far below the reader's limit.
        switch (pick(depth > 3 ? 6 : 8)) {
            case 0: return nullptr;
            case 1: return pick(2) == 1;
            case 2: return static_cast<std::int64_t>(random_());
            case 3: {
                // Without the top bit, a value such as 1 would read back as int64 and fail
                // identical, which tells signed from unsigned.
                std::uint64_t u = random_() | (std::uint64_t{1} << 63);  // beyond int64, as read back
                return u;
            }
            case 4: return real();
            case 5: return text();
            case 6: {
                Json items = Json::array();
                for (int n = pick(5); n > 0; --n) items.push_back(value(depth + 1));
                return items;
            }
            default: {
                Json members = Json::object();
                // A key drawn twice replaces the earlier value, so the object may end up with
                // fewer members than were drawn. The empty key can occur too.
                for (int n = pick(5); n > 0; --n) members[text()] = value(depth + 1);
                return members;
            }
        }
    }

private:
    // Gives 0 to n - 1, so n must be positive. The remainder is taken on unsigned values before
    // narrowing, which keeps it from being negative.
    int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }

    double real() {
        switch (pick(6)) {
            case 0: return kNaN;
            case 1: return pick(2) ? kInf : -kInf;
            case 2: return pick(2) ? 0.0 : -0.0;
            case 3: return static_cast<double>(static_cast<std::int32_t>(random_()));  // whole values
            default: {
                // Reading 64 random bits as a double reaches subnormals and extreme exponents.
                // Infinities and NaN that turn up this way become 1.5, as the first two cases
                // already supply them.
                std::uint64_t b = random_();
                double x = 0;
                std::memcpy(&x, &b, sizeof x);
                return std::isfinite(x) ? x : 1.5;
            }
        }
    }

    std::string text() {
        // The samples include characters that need escaping and each UTF-8 length: one byte
        // (0x7F), two (0xE9), three (0xFFFF) and four (0x10000). The final 0 is a NUL to be drawn
        // like the rest, not a terminator, and std::size counts it.
        static const char32_t samples[] = {'a', 'Z', ' ', '"', '\\', '/', '\n', 0x01, 0x1F, 0x7F, 0xE9,
                                           0x20AC, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF, 0};
        std::string s;
        for (int n = pick(8); n > 0; --n) {
            utf8::append(s, samples[pick(static_cast<int>(std::size(samples)))]);
        }
        return s;
    }

    std::mt19937_64 random_;
};

// Each value is written six ways, two escaping modes by three layouts, and must come back the same
// in kind, value and member order. ASSERT stops at the first failure instead of printing thousands
// of documents.
TEST(JsonRoundTrip, EveryWriterFormReadsBackToTheSameValue) {
    RandomJson generator(99);
    for (int i = 0; i < 3000; ++i) {
        Json value = generator.value(0);
        for (bool ascii : {true, false}) {
            WriteOptions options{.ensure_ascii = ascii};
            for (const std::string& text :
                 {dump_indented(value, 2, options), dump_line(value, options), dump_compact(value, options)}) {
                auto back = try_parse(text);
                ASSERT_TRUE(back.has_value()) << text;
                ASSERT_TRUE(identical(*back, value)) << text << "\nread back as " << dump_compact(*back);
            }
        }
        // Writing what was read gives the same text again.
        std::string line = dump_line(value);
        ASSERT_EQ(dump_line(parse(line)), line);
    }
}

TEST(JsonRoundTrip, CanonicalTextsSurviveReadAndWrite) {
    const char* texts[] = {
        R"({"a": 1, "b": [1.0, "x\u00e9"]})",
        R"([0.1, 1e+16, 1e-05, -0.0, 5e-324, 1.7976931348623157e+308, NaN, Infinity, -Infinity])",
        R"({"nested": {"deeper": [[], {}, [null, true, false]]}, "s": "\ud83d\ude00\n\"\\"})",
        R"([-9223372036854775808, 18446744073709551615, 0, -1])",
    };
    // These texts are already in the form dump_line gives, so they can be compared byte for byte.
    // A text such as [1E2] would not qualify, since it comes back as [100.0].
    for (const char* text : texts) EXPECT_EQ(dump_line(parse(text)), text);
}

// Null becomes an empty field, booleans take Python's spelling, strings lose their JSON quotes and
// arrays become one-line JSON. No CSV quoting is applied at this step: a,b comes out with its
// comma bare.
TEST(JsonFieldText, GivesEachKindItsCsvText) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(), ""},
        {Json(true), "True"},
        {Json(false), "False"},
        {Json(-12), "-12"},
        {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {Json(2.0), "2.0"},
        {Json(0.1), "0.1"},
        {Json("a,b"), "a,b"},
        {Json::parse(R"([1, "x"])"), R"([1, "x"])"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(field_text(value), text) << value.dump();
}

// Stricter than numeric equality: number kind, sign of zero and member order all count, so signed
// 1, unsigned 1 and 1.0 are three different values. NaN goes the other way and matches NaN even
// with its sign flipped, as its text carries no sign.
TEST(JsonIdentical, DistinguishesWhatTheWriterDistinguishes) {
    EXPECT_TRUE(identical(Json(kNaN), Json(-kNaN)));
    EXPECT_FALSE(identical(Json(0.0), Json(-0.0)));
    EXPECT_FALSE(identical(Json(1), Json(1.0)));
    EXPECT_FALSE(identical(Json(std::int64_t{1}), Json(std::uint64_t{1})));
    EXPECT_FALSE(identical(parse(R"({"a":1,"b":2})"), parse(R"({"b":2,"a":1})")));
    EXPECT_TRUE(identical(parse(R"({"a":[NaN,{"b":null}]})"), parse(R"({"a":[NaN,{"b":null}]})")));
    EXPECT_FALSE(identical(parse(R"([null])"), parse(R"([NaN])")));
}

}  // namespace
}  // namespace norvik::core::json
