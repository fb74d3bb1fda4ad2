// The token check against a backend whose reason phrase holds text a
// terminal would act on: the error that reaches the user shows it escaped.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/auth.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/hostile_text.hpp"
#include "support/raw_http_server.hpp"

namespace norvik::auth {
namespace {

using norvik::testing::HostileText;
using norvik::testing::hostile_texts;
using norvik::testing::raw_control_in;
using norvik::testing::RawHttpServer;
using ::testing::HasSubstr;

constexpr const char* kToken = "tok-SECRET-123";

TEST(RequireTokenPeerText, AReasonPhraseShowsEscapedInTheError) {
    RawHttpServer server;
    for (const HostileText& text : hostile_texts()) {
        // A status line ends at its line break, and HTTP clients refuse NUL
        // in a header line: such reasons cannot come through.
        if (text.raw.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
        SCOPED_TRACE(text.name);
        server.answer(RawHttpServer::with_status(503, text.raw + " " + kToken));
        std::string error = "no error";
        try {
            require_token(kToken, server.url());
        } catch (const ConnectionError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "Could not validate API token: 503 " + text.shown + " *** from " + server.url() +
                             "/auth/validate");
        EXPECT_EQ(raw_control_in(error), std::nullopt);
        EXPECT_THAT(error, ::testing::Not(HasSubstr(kToken)));
    }
    EXPECT_GT(server.request_count(), 0u);
}

}  // namespace
}  // namespace norvik::auth
