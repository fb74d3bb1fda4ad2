#pragma once
// Doubles shared by the polling-road tests of the trading engine: a data
// service serving intraday records (epoch milliseconds, epoch seconds or
// ISO text) and raising DataProviderError on demand, a strategy with
// scripted answers per symbol, a telemetry sink that keeps what it got, and
// a runner for the engine's coroutines.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/trader_core/execution/telemetry.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::testing::polling {

using core::DateTime;
using core::json::Json;
namespace ds = data::data_service;

inline core::TimeZone pkt_zone() { return core::TimeZone::get("Asia/Karachi"); }

// Exchange time (Asia/Karachi).
inline DateTime pkt(int y, int mo, int d, int h, int mi, int s = 0) {
    return DateTime::in_zone(pkt_zone(), y, mo, d, h, mi, s);
}

enum class Stamp { millis, seconds, text };

// One intraday record in the REST gateway's shape.
inline Json trade_record(const DateTime& at, double price, double volume, Stamp stamp = Stamp::millis) {
    Json r = Json::object();
    if (stamp == Stamp::millis) r["timestamp"] = at.unix_millis();
    if (stamp == Stamp::seconds) r["timestamp"] = at.unix_micros() / 1'000'000;
    if (stamp == Stamp::text) r["timestamp"] = at.to_utc().isoformat();
    r["price"] = price;
    r["volume"] = volume;
    r["open"] = price;
    r["high"] = price;
    r["low"] = price;
    return r;
}

class IntradayService : public ds::DataService {
public:
    std::map<std::string, std::vector<Json>> records;
    std::set<std::string> failing;
    std::map<std::string, Json> quotes;
    int intraday_calls = 0;

    void add(const std::string& symbol, const DateTime& at, double price, double volume = 100.0,
             Stamp stamp = Stamp::millis) {
        records[symbol].push_back(trade_record(at, price, volume, stamp));
    }
    bool offers(ds::DataOp op) const override {
        return op == ds::DataOp::GetIntraday || (op == ds::DataOp::GetPrice && !quotes.empty());
    }
    std::vector<ds::Record> get_intraday(const std::string& symbol, int, bool) override {
        ++intraday_calls;
        if (failing.count(symbol)) throw DataProviderError("provider down");
        const auto it = records.find(symbol);
        return it == records.end() ? std::vector<ds::Record>{} : it->second;
    }
    ds::PriceQuote get_price(const std::string& symbol) override { return quotes.at(symbol); }
    std::string type_name() const override { return "IntradayService"; }
};

// Answers `signals[symbol]` ("HOLD" when absent); a symbol in `raising` fails.
class ScriptedStrategy : public trader_core::strategies::base::BaseStrategy {
public:
    std::map<std::string, std::string> signals;
    std::set<std::string> raising;
    int calls = 0;

    std::string class_name() const override { return "ScriptedStrategy"; }
    core::Table generate_signals(const core::Table& df) override { return df; }
    std::string generate_signal(const std::string& symbol, const core::Table&) override {
        ++calls;
        if (raising.count(symbol)) throw ValueError("boom");
        const auto it = signals.find(symbol);
        return it == signals.end() ? "HOLD" : it->second;
    }
};

class RecordingSink : public trader_core::execution::telemetry::TelemetrySink {
public:
    std::vector<trader_core::execution::telemetry::CycleReport> reports;
    std::vector<std::pair<std::string, std::vector<trader_core::execution::telemetry::IntradayPoint>>> intraday;

    void publish(const trader_core::execution::telemetry::CycleReport& report) override { reports.push_back(report); }
    void publish_intraday(const std::string& symbol,
                          const std::vector<trader_core::execution::telemetry::IntradayPoint>& points) override {
        intraday.emplace_back(symbol, points);
    }
    void close() override {}
};

// Runs a coroutine of the engine to its end on a private loop; its error
// reaches the caller.
inline void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace norvik::testing::polling
