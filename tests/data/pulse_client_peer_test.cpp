// What peers send that the stream client must not trust: a flood of symbols
// ahead of the subscribed ones, and text a terminal would act on in every
// line that quotes the stream or the REST fallback.

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "pulse_client_support.hpp"
#include "support/hostile_text.hpp"

namespace norvik::data::pulse_client::test {
namespace {

using norvik::testing::HostileText;
using norvik::testing::hostile_texts;
using norvik::testing::raw_control_in;
using ::testing::Contains;
using ::testing::HasSubstr;
using utils::logger::LogCapture;
using utils::logger::ScopedConsole;

// `raw` as a JSON string: quote, backslash and C0 controls escaped, every
// other byte as it is (so text that is no UTF-8 makes the frame no JSON).
std::string json_string(std::string_view raw) {
    std::string out = "\"";
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A price map of `count` symbols nobody subscribed to ("J0", "J1", ...).
std::string flood_frame(std::size_t count) {
    std::string frame = R"({"type": "market_prices", "prices": {)";
    for (std::size_t i = 0; i < count; ++i) frame += (i ? ",\"J" : "\"J") + std::to_string(i) + "\": 2";
    return frame + "}}";
}

using PulseFlood = DirectClientTest;

TEST_F(PulseFlood, SubscribedSymbolsAreStillTrackedAfterAFloodOfOthers) {
    LogCapture capture;
    client->add_symbol("ogdc");
    client->add_symbol("hbl");
    client->add_symbol("pso");
    client->add_symbol("mari");
    handle(flood_frame(15'000));
    ASSERT_EQ(client->get_cached_prices().size(), kMaxSymbols);

    // Every road that stores a tick.
    handle(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 101.5}, "LATE1": {"last": 3}}})");
    handle(R"({"type": "market_prices", "prices": {"HBL": 150, "LATE2": 3}})");
    handle(R"({"type": "kline", "symbol": "PSO", "kline": {"close": 250, "volume": 10}})");
    gateway->answer = [](const std::string& symbol) -> data_service::PriceQuote {
        return core::json::parse(R"({"symbol": ")" + symbol + R"(", "price": 300.5})");
    };
    ASSERT_TRUE(client->get_tick("mari"));

    for (const auto& [symbol, price] : std::vector<std::pair<std::string, double>>{
             {"OGDC", 101.5}, {"HBL", 150.0}, {"PSO", 250.0}, {"MARI", 300.5}}) {
        const std::optional<TickData> tick = cached(symbol);
        ASSERT_TRUE(tick) << symbol;
        EXPECT_EQ(tick->price, price) << symbol;
    }
    EXPECT_FALSE(cached("LATE1"));
    EXPECT_FALSE(cached("LATE2"));
    EXPECT_EQ(client->get_cached_prices().size(), kMaxSymbols + 4);
    const std::vector<std::string> delivered = recorder.symbols();
    for (const char* symbol : {"OGDC", "HBL", "PSO"}) EXPECT_THAT(delivered, Contains(symbol));
    EXPECT_THAT(delivered, ::testing::Not(Contains("LATE1")));
    // One warning, for the first symbol the bound kept out.
    EXPECT_EQ(count_lines(capture, "Symbol limit (10000) reached"), 1u);
    EXPECT_EQ(count_lines(capture, "such as J10000"), 1u);
}

// ---------------------------------------------------------------- peer text

struct CapturedConsole {
    std::ostringstream out;
    std::ostringstream err;
    ScopedConsole console{out, err, false};
    LogCapture capture;

    std::vector<std::string> lines() const { return capture.texts_of(kLoggerName); }
    void expect_clean(const HostileText& text) const {
        EXPECT_EQ(raw_control_in(err.str()), std::nullopt) << text.name << ": " << err.str();
        EXPECT_EQ(raw_control_in(out.str()), std::nullopt) << text.name;
        for (const std::string& line : capture.texts()) EXPECT_EQ(raw_control_in(line), std::nullopt) << text.name;
    }
};

using PulsePeerText = DirectClientTest;

TEST_F(PulsePeerText, EveryLineQuotingTheStreamShowsItEscaped) {
    for (const HostileText& text : hostile_texts()) {
        SCOPED_TRACE(text.name);
        // Each text a minute later: a minute of the console's bound on entry
        // lines to itself.
        clock->advance(std::chrono::minutes(1));
        CapturedConsole console;
        const std::string quoted = json_string(text.raw);
        struct Frame {
            std::string frame;
            std::string line;  // the line the frame logs (its start where it ends in a library's text)
            bool whole = true;
        };
        const std::vector<Frame> frames = {
            {R"({"type": "market_ticks", "ticks": {)" + quoted + R"(: {"last": 10, "volume": "x"}}})",
             "Error handling message: " + text.shown + ": ", false},
            {R"({"type": "market_prices", "prices": {)" + quoted + R"(: 10}, "bid": {)" + quoted + R"(: "y"}})",
             "Error handling message: " + text.shown + ": ", false},
            {R"({"type": "subscribeResponse", "status": "success", "subscriptionKey": )" + quoted + "}",
             "\u2705 Subscribed: " + text.shown},
            {R"({"type": "subscribeResponse", "status": "no", "requestId": )" + quoted + "}",
             "\u274c Subscription failed: " + text.shown},
            {R"({"type": "error", "message": )" + quoted + "}", "WebSocket error message: " + text.shown},
            {R"({"type": )" + quoted + "}", "Unknown message type: " + text.shown},
            {R"({"type": "kline", "symbol": "OGDC", "kline": {"close": )" + quoted + "}}",
             "Error handling message: ", false},
            {"{not json " + text.raw, "Invalid JSON message: {not json " + text.shown},
        };
        for (const Frame& f : frames) {
            console.capture.clear();
            handle(f.frame);
            const std::vector<std::string> lines = console.lines();
            ASSERT_EQ(lines.size(), 1u) << f.frame;
            if (!text.is_utf8()) {
                // No JSON reader takes such a frame: the line quotes the frame.
                EXPECT_THAT(lines[0], ::testing::StartsWith("Invalid JSON message: "));
                EXPECT_THAT(lines[0], HasSubstr(text.shown));
            } else if (f.whole) {
                EXPECT_EQ(lines[0], f.line);
            } else {
                EXPECT_THAT(lines[0], ::testing::StartsWith(f.line));
            }
        }
        console.expect_clean(text);
    }
}

TEST_F(PulsePeerText, TheRestFallbacksFailureShowsTheQuoteEscaped) {
    for (const HostileText& text : hostile_texts()) {
        SCOPED_TRACE(text.name);
        CapturedConsole console;
        gateway->answer = [&text](const std::string&) -> data_service::PriceQuote {
            return core::json::Json{{"symbol", "OGDC"}, {"price", text.raw}};
        };
        EXPECT_FALSE(client->get_tick("OGDC"));
        EXPECT_THAT(console.lines(), Contains("Fallback get_tick failed for OGDC: quote price is not a number: " +
                                              text.shown_through_c_string()));
        console.expect_clean(text);
    }
}

TEST_F(PulsePeerText, TheSymbolLimitWarningShowsTheSymbolEscaped) {
    const std::string flood = flood_frame(kMaxSymbols);
    for (const HostileText& text : hostile_texts()) {
        if (!text.is_utf8()) continue;  // no JSON frame carries it as a symbol
        SCOPED_TRACE(text.name);
        CapturedConsole console;
        client = make_client();
        handle(flood);
        handle(R"({"type": "market_prices", "prices": {)" + json_string(text.raw) + ": 10}}");
        EXPECT_THAT(console.lines(),
                    Contains("Symbol limit (10000) reached: ignoring ticks of further symbols such as " + text.shown));
        console.expect_clean(text);
    }
}

}  // namespace
}  // namespace norvik::data::pulse_client::test
