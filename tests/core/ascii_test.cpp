/*
 * Checks the text helpers that work on ASCII bytes: changing case, trimming, comparing without
 * regard to case, and quoting text the way Python's repr does. Bytes outside ASCII must come
 * through unchanged, so UTF-8 text is never damaged. Most cases sit at the edges, such as embedded
 * NULs, empty text and characters that differ only by the case bit.
 */
#include "norvik/core/ascii.hpp"

#include <string>

#include <gtest/gtest.h>

namespace norvik::core {
namespace {

TEST(Ascii, CaseAndBlanksChangeOnlyAsciiBytes) {
    EXPECT_EQ(ascii_upper("ogdc-1 é"), "OGDC-1 é");
    EXPECT_EQ(ascii_lower("WSS://Host_É"), "wss://host_É");
    EXPECT_EQ(ascii_upper(std::string("a\0b", 3)), std::string("A\0B", 3));
    EXPECT_EQ(trim_ascii(" \t\n\r\v\fHBL \f"), "HBL");
    EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
    EXPECT_EQ(trim_ascii(" \t "), "");
    EXPECT_EQ(trim_ascii(""), "");
}

TEST(Ascii, CaseInsensitiveEquality) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"WSS", "wss", true},
        {"", "", true},
        {"buy", "BUY ", false},
        {"inf", "infinity", false},
        {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
        {"@", "`", false},
        {"É", "é", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // The swapped order must agree, which would catch a comparison that folds or measures only
        // one side.
        EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(Ascii, ReprTextQuotesAsPythonDoes) {
    struct Case {
        std::string text, repr;
    };
    // Single quotes are the default; double quotes are used only when the text has a single quote
    // and no double one. With both present, the single quote is escaped.
    const Case cases[] = {
        {"HBL", "'HBL'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b", "'a\\\\b'"},
        {"tab\tnew\nline\rret", "'tab\\tnew\\nline\\rret'"},
        {std::string("nul\0\x01\x1f\x7f", 7), "'nul\\x00\\x01\\x1f\\x7f'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const Case& c : cases) EXPECT_EQ(repr_text(c.text), c.repr) << c.text;
}

TEST(Ascii, ReprTextInSingleQuotesEscapesTheSingleQuote) {
    // The fixed style never switches to double quotes, so the same text that gave "it's" above now
    // needs a backslash.
    EXPECT_EQ(repr_text("it's", QuoteStyle::single), "'it\\'s'");
    EXPECT_EQ(repr_text("say \"hi\"", QuoteStyle::single), "'say \"hi\"'");
    EXPECT_EQ(repr_text("a\\b\n", QuoteStyle::single), "'a\\\\b\\n'");
}

}  // namespace
}  // namespace norvik::core
