/*
 * Checks that peer_text_for_log() turns arbitrary text into something fit for a log line: secrets
 * become ***, control characters are dropped or replaced, and long text is cut and marked with an
 * ellipsis. A table covers small inputs, shared samples are passed through twice, and the last
 * test checks how replaced bytes count.
 */
#include "norvik/core/peer_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hostile_text.hpp"

namespace norvik::core {
namespace {

TEST(PeerTextForLog, RedactsSecretsDropsControlCharactersAndBoundsTheLength) {
    // The second entry is the first with its & percent-encoded. The empty entry must have no
    // effect, since an empty pattern would match at every position.
    const std::vector<std::string> secrets = {"tok&en", "tok%26en", ""};
    struct Case {
        std::string text;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"plain text", "plain text"},
        {"token tok&en and tok%26en", "token *** and ***"},
        {"tok&entok&en", "******"},
        {"to\x01k&en", "***"},  // a control character cannot hide a secret
        {"line\r\n[ERROR] forged\x1b[31m\x7f", "line[ERROR] forged[31m"},
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
        // Characters, not bytes: 200 two-byte characters stay whole.
        {[] {
             std::string s;
             for (int i = 0; i < 201; ++i) s += "\u00e9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\u00e9";
             return s + "\u2026";
         }()},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(peer_text_for_log(c.text, secrets), c.logged) << c.text;
    EXPECT_EQ(peer_text_for_log("no secrets given tok&en"), "no secrets given tok&en");
}

TEST(PeerTextForLog, ShowsHostileTextWithoutAnythingATerminalActsOn) {
    for (const testing::HostileText& text : testing::hostile_texts()) {
        const std::string shown = peer_text_for_log(text.raw);
        EXPECT_EQ(shown, text.shown) << text.name;
        EXPECT_EQ(testing::raw_control_in(shown), std::nullopt) << text.name;
        // Shown text is shown again as it is.
        EXPECT_EQ(peer_text_for_log(shown), shown) << text.name;
    }
}

TEST(PeerTextForLog, CountsAReplacedByteAsOneCharacterOfTheLimit) {
    // A lone 0x9b byte is not valid UTF-8. Each becomes U+FFFD, three bytes long, so a limit
    // counted in bytes would cut the result too early.
    const std::string shown = peer_text_for_log(std::string(kPeerTextLimit + 1, '\x9b'));
    std::string expected;
    for (std::size_t i = 0; i < kPeerTextLimit; ++i) expected += "\ufffd";
    EXPECT_EQ(shown, expected + "\u2026");
}

}  // namespace
}  // namespace norvik::core
