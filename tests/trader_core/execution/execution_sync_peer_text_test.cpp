// The execution sync's console lines against a backend whose text a
// terminal would act on: a reason phrase quoted in the failure line (through
// the real client and a loopback server), and execution fields quoted in the
// skip lines. The console gets none of it raw.
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/execution_sync.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/logger.hpp"
#include "support/hostile_text.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ps = norvik::trader_core::portfolio::service;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::HostileText;
using norvik::testing::hostile_texts;
using norvik::testing::raw_control_in;
using norvik::testing::RawHttpServer;
using norvik::testing::TempDir;
using norvik::utils::logger::LogCapture;
using norvik::utils::logger::ScopedConsole;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Feeds awkward text from a backend into ExecutionSync::pull by two routes and checks the captured
// log lines and both console streams afterwards. The first route is a 500 answer whose reason
// phrase carries the text, read through a real client. The second is a ready-made batch of
// executions that pull has to skip, with the text in the id, side or price. Each case opens its
// own Console before pulling, so what it checks comes from that pull alone. The token below is
// given to the client and must not turn up in the captured lines.
constexpr const char* kToken = "tok-SECRET-123";

// Answers with one fixed batch.
class FixedSource : public ce::ExecutionSource {
public:
    // Returned whole on each call whatever the two arguments are, so a test fills it before
    // pulling.
    Json batch = Json::array();
    Json executions_after(const std::optional<std::string>&, const std::optional<std::string>&) override {
        return batch;
    }
};

class ExecutionSyncPeerText : public ::testing::Test {
protected:
    // Declared before the store, whose database file lies in it: members are destroyed in reverse
    // order, so the fixture lets go of the store before the directory.
    TempDir dir;
    std::shared_ptr<norvik::core::ManualClock> clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    std::shared_ptr<ps::PortfolioService> store = ps::PortfolioService::open(
        {.initial_cash = 100'000.0, .db_url = "sqlite:///" + (dir / "b1.db").string(), .clock = clock});

    struct Console {
        std::ostringstream out;
        std::ostringstream err;
        // Built on the two streams above, so they must be declared first and outlive it.
        ScopedConsole console{out, err, false};
        LogCapture capture;

        void expect_clean(const HostileText& text) const {
            EXPECT_EQ(raw_control_in(out.str()), std::nullopt) << text.name << ": " << out.str();
            EXPECT_EQ(raw_control_in(err.str()), std::nullopt) << text.name;
            for (const std::string& line : capture.texts()) EXPECT_EQ(raw_control_in(line), std::nullopt) << text.name;
            EXPECT_FALSE(capture.contains(kToken)) << text.name;
        }
    };
};

TEST_F(ExecutionSyncPeerText, TheBackendsReasonPhraseShowsEscapedInTheFailureLine) {
    RawHttpServer server;
    norvik::client::Ardent client({.bot_id = "b1", .api_token = kToken, .backend_url = server.url()});
    ce::BackendExecutionSource source(client);
    for (const HostileText& text : hostile_texts()) {
        // A status line ends at its line break, and HTTP clients refuse NUL
        // in a header line: such reasons cannot come through.
        if (text.raw.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
        SCOPED_TRACE(text.name);
        server.answer(RawHttpServer::with_status(500, text.raw));
        Console console;
        ce::ExecutionSync sync;
        // A failed request has to end as a logged line here, since an exception leaving pull would
        // fail the test.
        sync.pull(source, *store, [] {});
        const std::vector<std::string> lines = console.capture.texts();
        // Fatal on a mismatch, because lines[0] is read next and an empty capture has no such
        // element.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], StartsWith("Failed to sync with backend: GET "));
        EXPECT_THAT(lines[0], HasSubstr(" failed: 500 " + text.shown));
        console.expect_clean(text);
    }
}

TEST_F(ExecutionSyncPeerText, ExecutionFieldsShowEscapedInTheSkipLines) {
    for (const HostileText& text : hostile_texts()) {
        SCOPED_TRACE(text.name);
        FixedSource source;
        // A complete BUY of 10 at 5.0, so each row below is skipped for the field changed in it.
        const auto execution = [&](const char* id) {
            return Json{{"execution_id", id}, {"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 10}, {"price", 5.0},
                        {"executed_at", "2025-03-03T04:00:00+00:00"}};
        };
        Json bad_id = execution("");
        bad_id["execution_id"] = text.raw;
        // The id alone gives no reason to skip, so an unknown side is what gets the id quoted.
        bad_id["side"] = "HOLD";
        Json bad_side = execution("e2");
        bad_side["side"] = text.raw;
        Json bad_price = execution("e3");
        // Turns the number 5.0 into a JSON string, which the sync must refuse as a price and
        // quote.
        bad_price["price"] = text.raw;
        source.batch = Json::array({bad_id, bad_side, bad_price});

        Console console;
        ce::ExecutionSync sync;
        sync.pull(source, *store, [] {});
        const std::vector<std::string> lines = console.capture.texts();
        EXPECT_THAT(lines, Contains("Skipped backend execution " + text.shown + ": unknown side HOLD"));
        EXPECT_THAT(lines, Contains("Skipped backend execution e2: unknown side " + text.shown));
        // Being last in the batch, this row also shows that the two skips before it do not end the
        // pull.
        EXPECT_THAT(lines, Contains("Skipped backend execution e3: price " + text.shown +
                                    " is not a finite number above 0"));
        console.expect_clean(text);
    }
}

}  // namespace
