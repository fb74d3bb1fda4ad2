/*
 * Byte strings go through decode(), append(), valid_prefix() and first_characters(), and each
 * result is compared with the length, code point or fault expected for it. Malformed input is told
 * apart by where it fails: at the first byte, at a later byte, or by ending too early. The tests
 * share no state.
 */
#include "norvik/core/utf8.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace norvik::core::utf8 {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndNamesEachFault) {
    struct Case {
        std::string bytes;
        std::size_t length;
        char32_t code_point;
        Fault fault;
    };
    const Case cases[] = {
        {"A", 1, U'A', Fault::none},
        {"\xC3\xA9", 2, U'\u00E9', Fault::none},
        {"\xE2\x82\xAC", 3, U'\u20AC', Fault::none},
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600', Fault::none},
        {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF', Fault::none},
        {"\xC0\xAF", 0, 0, Fault::start},              // overlong "/"
        {"\xF5\x80\x80\x80", 0, 0, Fault::start},      // above U+10FFFF
        {"\x80", 0, 0, Fault::start},                  // a lone continuation byte
        {"\xE0\x80\xAF", 0, 0, Fault::continuation},   // overlong three-byte form
        {"\xED\xA0\x80", 0, 0, Fault::continuation},   // a surrogate
        {"\xF4\x90\x80\x80", 0, 0, Fault::continuation},
        {"\xC3(", 0, 0, Fault::continuation},
        {"\xE2\x82", 0, 0, Fault::truncated},
        {"\xF0\x9F\x98", 0, 0, Fault::truncated},
    };
    for (const Case& c : cases) {
        // decode() takes a begin and an end pointer, so a truncated sequence is recognised by the
        // end of the range and not by a terminator.
        const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
        const Sequence got = decode(p, p + c.bytes.size());
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(got.fault, c.fault) << testing::PrintToString(c.bytes);
        // For malformed input just length 0 and the fault are checked; the code point is left
        // open.
        if (c.length != 0) {
            EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.bytes);
        }
    }
}

TEST(Utf8, AppendRoundTripsThroughDecode) {
    // The values sit at the edges of the encoded lengths: U+007E takes one byte, U+0080 and U+07FF
    // two, U+0800 three, U+10000 four. U+0000 must still append one byte.
    for (const char32_t code_point : {U'\0', U'~', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000',
                                      U'\U0010FFFF'}) {
        std::string bytes;
        append(bytes, code_point);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        const Sequence got = decode(p, p + bytes.size());
        EXPECT_EQ(got.length, bytes.size());
        EXPECT_EQ(got.code_point, code_point);
    }
}

TEST(Utf8, ValidPrefixStopsAtTheFirstBadSequencePastLongAsciiRuns) {
    // Starts at a value other than none, so the check after the first call proves that success
    // writes the fault too.
    Fault fault = Fault::start;
    EXPECT_EQ(valid_prefix("plain ascii text, longer than eight bytes", fault), 41u);
    EXPECT_EQ(fault, Fault::none);
    // 16 ASCII bytes, 2 for U+00E9 and 1 for "z" make 19; the byte after them cannot start a
    // sequence.
    EXPECT_EQ(valid_prefix("0123456789abcdef\xC3\xA9z\xFF tail", fault), 19u);
    EXPECT_EQ(fault, Fault::start);
    EXPECT_EQ(valid_prefix("01234567\xE2\x82", fault), 8u);
    EXPECT_EQ(fault, Fault::truncated);
}

TEST(Utf8, FirstCharactersCountsCodePoints) {
    // The count is in characters: 4 of them take 5 bytes here, because the last one needs two.
    EXPECT_EQ(first_characters("caf\xC3\xA9 au lait", 4), "caf\xC3\xA9");
    EXPECT_EQ(first_characters("abc", 10), "abc");
    EXPECT_EQ(first_characters("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(first_characters("abc", 0), "");
}

}  // namespace
}  // namespace norvik::core::utf8
