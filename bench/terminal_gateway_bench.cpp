// TerminalGateway::get_price answered without the network, from 8 threads:
//   - from the one-second quote memory (the clock stands still, so every
//     call after the first is a memory hit);
//   - from the TtlCache (every reading of the clock jumps 2 s, so the memory
//     entry is always stale and each call reads the cache database).
// The base URL points at a closed port: a call that reached the network
// would fail and stop the benchmark. Run by hand:
//   bench_terminal_gateway   (items_per_second: calls per second, all threads)

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "norvik/data/terminal_gateway.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = norvik::core;
namespace gw = norvik::data::terminal_gateway;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "norvik-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Wall time that stands still, or moves 2 s at every reading.
class BenchClock final : public core::Clock {
public:
    explicit BenchClock(bool jumping) : jumping_(jumping) {}
    core::DateTime now() const override {
        std::int64_t step = jumping_ ? ticks_.fetch_add(1, std::memory_order_relaxed) : 0;
        return core::DateTime::from_unix_micros(kStart + step * 2'000'000);
    }
    core::Duration monotonic() const override { return core::Duration(0); }
    void sleep_for(core::Duration) override {}
    boost::asio::awaitable<void> async_sleep_until(core::Duration) override { co_return; }
    using core::Clock::async_sleep_until;

private:
    static constexpr std::int64_t kStart = 1'704'067'200'000'000;  // 2024-01-01T00:00:00Z
    bool jumping_;
    mutable std::atomic<std::int64_t> ticks_{0};
};

gw::PriceQuote sample_quote() {
    return {{"symbol", "OGDC"}, {"price", 231.45}, {"change", 1.2}, {"change_percent", 0.52}, {"volume", 1250300},
            {"high", 232.0}, {"low", 229.8}, {"bid", 231.33}, {"ask", 231.57}, {"market_state", "UNKNOWN"},
            {"st", "UNKNOWN"}, {"timestamp", 1704067200.0}, {"last_updated", "2024-01-01T00:00:00+00:00"}};
}

struct Setup {
    ScratchDir dir;
    std::unique_ptr<gw::TerminalGateway> gateway;

    explicit Setup(bool jumping) {
        auto clock = std::make_shared<BenchClock>(jumping);
        auto cache = std::make_shared<gw::TtlCache>((dir.path() / "cache.db").string(), clock);
        // Far beyond any number of 2-second jumps the run makes.
        cache->set("price::ogdc", sample_quote(), std::int64_t{100} * 365 * 86400);
        gateway = std::make_unique<gw::TerminalGateway>(
            gw::GatewayOptions{.base_url = "http://127.0.0.1:9", .timeout = std::chrono::seconds(1), .cache = cache, .clock = clock});
    }
};

void run(benchmark::State& state, gw::TerminalGateway& gateway) {
    for (auto _ : state) {
        gw::PriceQuote quote = gateway.get_price("OGDC");
        benchmark::DoNotOptimize(quote);
    }
    // Summed over the threads: calls per second of the whole process.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_GetPriceFromMemory(benchmark::State& state) {
    static Setup setup(false);
    run(state, *setup.gateway);
}

void BM_GetPriceFromTtlCache(benchmark::State& state) {
    static Setup setup(true);
    run(state, *setup.gateway);
}

BENCHMARK(BM_GetPriceFromMemory)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetPriceFromTtlCache)->Threads(8)->UseRealTime();

}  // namespace
