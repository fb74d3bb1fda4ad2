#pragma once
// Shared fixture of the gateway tests: a loopback fake of the PSX Terminal
// API, a stepping clock (sleeps return at once and are recorded), a cache in
// a temp folder and a gateway wired to all three.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/terminal_gateway_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_fake.hpp"

namespace norvik::data::terminal_gateway::test {

using Json = nlohmann::ordered_json;
using norvik::testing::SteppingClock;
using norvik::testing::TerminalFake;
using Fault = TerminalFake::Fault;
using norvik::utils::logger::LogCapture;

// The internals the tests pin directly.
using detail::build_cache_key;
using detail::normalize_psx_kline_interval;
using detail::parse_ttl_setting;
using detail::psx_kline_omit_start_use_latest_only;
using detail::psx_kline_tokens;
using detail::read_ttl_settings;
using detail::to_psx_kline_query_ts;

inline constexpr const char* kLogger = "norvik.data.terminal_gateway";

// 2024-01-01T00:00:00Z, the stepping clock's start.
inline constexpr std::int64_t kStartMillis = 1'704'067'200'000;

class GatewayTest : public ::testing::Test {
protected:
    norvik::testing::TempDir tmp;
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
    TerminalFake fake;
    std::shared_ptr<TtlCache> cache = std::make_shared<TtlCache>((tmp / "cache.db").string(), clock);
    std::unique_ptr<TerminalGateway> gateway;

    void SetUp() override { gateway = make_gateway(); }
    void TearDown() override { gateway.reset(); }

    std::unique_ptr<TerminalGateway> make_gateway(core::Duration timeout = std::chrono::seconds(5)) {
        return std::make_unique<TerminalGateway>(
            GatewayOptions{.base_url = fake.base_url(), .timeout = timeout, .cache = cache, .clock = clock});
    }

    // Lines of the gateway's logger at `level` or above, in order.
    static std::vector<std::string> lines_at(const LogCapture& capture, spdlog::level::level_enum level) {
        std::vector<std::string> out;
        for (const auto& line : capture.lines())
            if (line.logger == kLogger && line.level >= level) out.push_back(line.text);
        return out;
    }
};

// The exception nested in `error` as its cause, rethrown and caught as a
// std::exception_ptr (null when there is none).
inline std::exception_ptr cause_of(const std::exception& error) {
    try {
        std::rethrow_if_nested(error);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Whether the cause of `error` is of type E.
template <class E>
bool cause_is(const std::exception& error) {
    std::exception_ptr cause = cause_of(error);
    if (!cause) return false;
    try {
        std::rethrow_exception(cause);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Runs `call` and returns the message of the E it throws; fails the test
// when it throws nothing or something else.
template <class E, class F>
std::string message_of(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected " << norvik::describe_error(e);
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

}  // namespace norvik::data::terminal_gateway::test
