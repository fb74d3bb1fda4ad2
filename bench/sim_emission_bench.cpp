// The simulator's stream emission: ticks per second that one simulator core
// (its loop thread) steps the market for, serialises into "market_ticks"
// frames and writes to 4 WebSocket clients on 127.0.0.1 that read and
// discard every frame. The market runs in the unpaced load mode (every
// symbol prints at every step, one frame a step carries one tick per
// symbol; the next step waits only while a client holds 4 unsent frames),
// so the rate is what the emitting core sustains against its slowest
// client. Every tick is still folded into the oracle binners.
//
// Counting: a tick is delivered when all 4 clients have received the frame
// that carries it (the fewest frames any client has read, times the ticks a
// frame carries), over real time. Counters: ticks_per_second,
// frames_per_second (frames each client received) and bytes_per_second
// (frame payload bytes written to the 4 clients together), and
// cpu_ns_per_tick: the CPU time of the whole process (the simulator's
// threads and the 4 clients') per delivered tick, the figure that holds on
// a loaded machine, where the rates follow the load. The argument is
// the number of symbols, i.e. ticks per frame. Run by hand; the target is
// 1 million ticks per second. BM_MarketStepAndFrame times the same steps
// without the network.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "norvik_sim/sim_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using norvik::sim::SimServer;

constexpr int kClients = 4;

// A client that reads frames and throws them away, counting them.
class DiscardingClient {
public:
    explicit DiscardingClient(std::uint16_t port) : ws_(ctx_) {
        tcp::resolver resolver(ctx_);
        asio::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws_.read_message_max(8 * 1024 * 1024);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws/market");
        thread_ = std::thread([this] { run(); });
    }
    ~DiscardingClient() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        thread_.join();
    }
    DiscardingClient(const DiscardingClient&) = delete;
    DiscardingClient& operator=(const DiscardingClient&) = delete;

    std::int64_t frames() const { return frames_.load(std::memory_order_relaxed); }
    std::int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    void run() {
        beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            const std::size_t size = ws_.read(buffer, ec);
            if (ec) return;
            buffer.clear();
            bytes_.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
            frames_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    asio::io_context ctx_;
    websocket::stream<tcp::socket> ws_;
    std::atomic<std::int64_t> frames_{0};
    std::atomic<std::int64_t> bytes_{0};
    std::thread thread_;
};

norvik::sim::SimServerOptions load_options(int symbols) {
    norvik::sim::SimServerOptions o;
    o.record_requests = false;
    o.stream.klines = false;  // every frame a "market_ticks" one
    o.stream.app_ping = 0s;
    norvik::sim::MarketOptions m;
    for (int i = 0; i < symbols; ++i) m.symbols.push_back("LD" + std::to_string(1000 + i));
    m.clock = norvik::sim::ClockMode::compressed;
    m.tick_interval = 10ms;  // sim time a step
    m.start = norvik::core::DateTime::utc(2025, 10, 20, 5, 0);
    m.mode = norvik::sim::MarketMode::open;
    m.load = 0.0;  // unpaced
    o.market = m;
    o.terminal.history_days = 0;
    return o;
}

// User and system CPU time of the process so far, in nanoseconds.
double process_cpu_ns() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

std::int64_t fewest_frames(const std::vector<std::unique_ptr<DiscardingClient>>& clients) {
    std::int64_t fewest = clients.front()->frames();
    for (const auto& c : clients) fewest = std::min(fewest, c->frames());
    return fewest;
}

void BM_EmitToFourDiscardingClients(benchmark::State& state) {
    const int symbols = static_cast<int>(state.range(0));
    SimServer server(load_options(symbols));
    std::vector<std::unique_ptr<DiscardingClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<DiscardingClient>(server.port()));
    // Warm up: every client has frames flowing.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (fewest_frames(clients) < 100 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    if (fewest_frames(clients) < 100) {
        state.SkipWithError("no frames reached the clients");
        server.stop();
        return;
    }

    const std::int64_t frames_at_start = fewest_frames(clients);
    std::int64_t bytes_at_start = 0;
    for (const auto& c : clients) bytes_at_start += c->bytes();
    const std::int64_t slow_at_start = static_cast<std::int64_t>(server.slow_consumers());
    const double cpu_at_start = process_cpu_ns();
    // One iteration: the next 256 frames reach every client.
    std::int64_t target = frames_at_start;
    for (auto _ : state) {
        target += 256;
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (fewest_frames(clients) < target && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(100us);
        }
        if (fewest_frames(clients) < target) {
            state.SkipWithError("the frames stopped");
            break;
        }
    }
    const std::int64_t frames = fewest_frames(clients) - frames_at_start;
    const double cpu = process_cpu_ns() - cpu_at_start;
    std::int64_t bytes = -bytes_at_start;
    for (const auto& c : clients) bytes += c->bytes();
    state.counters["ticks_per_second"] = benchmark::Counter(static_cast<double>(frames) * symbols, benchmark::Counter::kIsRate);
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
    state.counters["frame_bytes"] = static_cast<double>(bytes) / static_cast<double>(kClients) / static_cast<double>(frames);
    state.counters["cpu_ns_per_tick"] = cpu / (static_cast<double>(frames) * symbols);
    state.counters["slow_consumers"] = static_cast<double>(static_cast<std::int64_t>(server.slow_consumers()) - slow_at_start);
    server.stop();  // the clients' reads end
    clients.clear();
}
BENCHMARK(BM_EmitToFourDiscardingClients)->Arg(20)->Arg(100)->Arg(500)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

// The emitting core's own work per step, without the network: the model's
// step, the oracle folds and the frame's text (ticks per second of one core).
void BM_MarketStepAndFrame(benchmark::State& state) {
    const int symbols = static_cast<int>(state.range(0));
    norvik::sim::MarketOptions m = *load_options(symbols).market;
    m.clock = norvik::sim::ClockMode::manual;
    norvik::sim::Market market(m);
    norvik::sim::StepReport report;
    std::int64_t ticks = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const std::optional<std::string> frame = market.step(&report);
        ticks += static_cast<std::int64_t>(report.prints.size());
        bytes += frame ? static_cast<std::int64_t>(frame->size()) : 0;
        benchmark::DoNotOptimize(frame);
    }
    state.counters["ticks_per_second"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
    state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MarketStepAndFrame)->Arg(20)->Arg(100)->Arg(500)->MinTime(1.0);

}  // namespace
