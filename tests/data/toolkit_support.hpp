#pragma once
// Shared fixtures of the toolkit-backed services' tests: a scriptable fake
// toolkit that records its calls, a cache in a temp folder on a manual
// clock, and error-assertion helpers.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/data/toolkit.hpp"
#include "norvik/data/toolkit_gateway.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/temp_dir.hpp"

namespace norvik::data::toolkit_gateway::test {

using toolkit::Frame;
using toolkit::Result;
using toolkit::Series;
using utils::logger::LogCapture;

// A toolkit whose answers a test scripts; every call is recorded as
// "name(arg, ...)". An unscripted function throws.
class FakeToolkit final : public toolkit::Toolkit {
public:
    using Answer = std::function<Result()>;
    using SymbolAnswer = std::function<Result(const std::string&)>;
    using RangeAnswer =
        std::function<Result(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&)>;

    Answer indices, market_watch, symbols;
    SymbolAnswer snapshot, fundamentals, description, sector, intraday;
    RangeAnswer historical;
    // Unset: the toolkit does not offer get_historical_data.
    RangeAnswer historical_data;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& call) const {
        std::size_t n = 0;
        for (const auto& c : calls()) n += c == call ? 1 : 0;
        return n;
    }

    Result get_indices() override { return run("get_indices()", indices); }
    Result get_market_watch() override { return run("get_market_watch()", market_watch); }
    Result get_symbols() override { return run("get_symbols()", symbols); }
    Result get_snapshot(const std::string& s) override { return run("get_snapshot(" + s + ")", snapshot, s); }
    Result get_company_fundamentals(const std::string& s) override {
        return run("get_company_fundamentals(" + s + ")", fundamentals, s);
    }
    Result get_business_description(const std::string& s) override {
        return run("get_business_description(" + s + ")", description, s);
    }
    Result get_sector_constituents(const std::string& s) override {
        return run("get_sector_constituents(" + s + ")", sector, s);
    }
    Result get_intraday(const std::string& s) override { return run("get_intraday(" + s + ")", intraday, s); }
    Result get_historical(const std::string& s, const std::optional<std::string>& a,
                          const std::optional<std::string>& b) override {
        return run("get_historical(" + s + ", " + shown(a) + ", " + shown(b) + ")", historical, s, a, b);
    }
    Result get_historical_data(const std::string& s, const std::optional<std::string>& a,
                               const std::optional<std::string>& b, int workers, bool progress) override {
        if (!historical_data) return Toolkit::get_historical_data(s, a, b, workers, progress);
        return run("get_historical_data(" + s + ", " + shown(a) + ", " + shown(b) + ", " + std::to_string(workers) +
                       ", " + (progress ? "true" : "false") + ")",
                   historical_data, s, a, b);
    }

private:
    static std::string shown(const std::optional<std::string>& v) { return v ? *v : "None"; }

    template <class F, class... Args>
    Result run(const std::string& call, const F& answer, const Args&... args) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        if (!answer) throw std::logic_error("unscripted toolkit call " + call);
        return answer(args...);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Rows given as JSON objects, as a frame with the default index.
inline Frame frame_of(const std::vector<Json>& rows) {
    Frame frame;
    frame.table = core::Table::from_json_records(rows);
    return frame;
}

// Calls `action` and checks it throws E with exactly `message`.
template <class E, class F>
void expect_error(F&& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what() << "; expected: " << message;
    }
}

// Lines of `logger` at exactly `level`, in order.
inline std::vector<std::string> lines_at(const LogCapture& capture, std::string_view logger,
                                         utils::logger::Level level) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines())
        if (line.logger == logger && line.level == level) out.push_back(line.text);
    return out;
}

// A gateway over a fake toolkit and a cache on a manual clock in a temp
// folder, with the lifetimes read afresh from an environment without the
// lifetime variables.
class ToolkitGatewayTest : public ::testing::Test {
protected:
    norvik::testing::TempDir tmp;
    norvik::testing::ScopedEnv ttl_env[5] = {{"ARDENT_INTRADAY_TTL", nullptr},
                                             {"ARDENT_HISTORICAL_TTL", nullptr},
                                             {"ARDENT_METADATA_TTL", nullptr},
                                             {"ARDENT_PRICES_TTL", nullptr},
                                             {"ARDENT_MARKET_WATCH_TTL", nullptr}};
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
    std::shared_ptr<TtlCache> cache = std::make_shared<TtlCache>((tmp / "cache.db").string(), clock);
    std::shared_ptr<FakeToolkit> fake = std::make_shared<FakeToolkit>();
    std::unique_ptr<ToolkitGateway> gateway;

    ToolkitGatewayTest() { reload_module_ttl_settings(); }
    ~ToolkitGatewayTest() override { reload_module_ttl_settings(); }

    void SetUp() override { gateway = make_gateway(); }

    std::unique_ptr<ToolkitGateway> make_gateway() {
        return std::make_unique<ToolkitGateway>(GatewayOptions{.cache = cache, .toolkit = fake});
    }

    // The cached value under `key`, or none.
    std::optional<Json> cached(const std::string& key) {
        auto entry = cache->get(key);
        if (!entry) return std::nullopt;
        return entry->value;
    }
};

}  // namespace norvik::data::toolkit_gateway::test
