// Trade arithmetic on the paper-trading hot path: fees, the synthetic book and
// fill prices, and FIFO lot operations. Reports ns per call.

#include <malloc.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "norvik/data/quote_spread.hpp"
#include "norvik/trader_core/portfolio/fees.hpp"
#include "norvik/trader_core/portfolio/lots.hpp"

namespace {

namespace fees = norvik::trader_core::portfolio::fees;
namespace lots = norvik::trader_core::portfolio::lots;
namespace qs = norvik::data::quote_spread;

// A sell over 1,000 lots allocates and frees about 170 KB per call. On an
// otherwise empty heap glibc hands that back to the kernel after every call
// and faults it in again on the next, which costs a hundred times the
// arithmetic; a long-running engine or backtest keeps a warm heap, so the
// benchmark does too.
[[maybe_unused]] const bool kWarmHeap = [] {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    return true;
}();

void BM_CalcCommission(benchmark::State& state) {
    double value = 123456.78;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(fees::calc_commission(value, 0.0015));
    }
}
BENCHMARK(BM_CalcCommission);

void BM_CdcTransactionFee(benchmark::State& state) {
    double value = 123456.78;
    bool applied = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        auto result = fees::calc_cdc_transaction_fee(value, applied);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CdcTransactionFee);

void BM_CgtAndCustody(benchmark::State& state) {
    double value = 123456.78;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(fees::calc_cgt(value, true));
        benchmark::DoNotOptimize(fees::calc_daily_custody_fee(value));
    }
}
BENCHMARK(BM_CgtAndCustody);

void BM_SyntheticBidAsk(benchmark::State& state) {
    double last = 123.45;
    for (auto _ : state) {
        benchmark::DoNotOptimize(last);
        auto book = qs::synthetic_bid_ask_from_last(last);
        benchmark::DoNotOptimize(book);
    }
}
BENCHMARK(BM_SyntheticBidAsk);

// The engine's road: a quote holding only "price", filled at the ask.
void BM_MarkExecutionPriceFromLast(benchmark::State& state) {
    for (auto _ : state) {
        qs::Quote quote = {{"price", 123.45}};
        benchmark::DoNotOptimize(qs::mark_execution_price(quote, "BUY"));
    }
}
BENCHMARK(BM_MarkExecutionPriceFromLast);

// A gateway quote that already has its book: nothing is written.
void BM_MarkToMarketWithBook(benchmark::State& state) {
    qs::Quote quote = {{"symbol", "OGDC"}, {"price", 123.45}, {"change", 1.2}, {"volume", 100000},
                       {"bid", 123.4}, {"ask", 123.5}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(qs::mark_to_market_price(quote, 10.0));
    }
}
BENCHMARK(BM_MarkToMarketWithBook);

std::vector<lots::Lot> make_lots(int count) {
    std::vector<lots::Lot> out;
    out.reserve(count);
    int next = 0;
    for (int i = 0; i < count; ++i) {
        lots::apply_buy(out, {.quantity = 100.0,
                              .price = 100.0 + i * 0.01,
                              .acquired_at = norvik::core::DateTime::from_unix_micros(i * 1'000'000LL),
                              .id_factory = [&next] { return "lot-" + std::to_string(next++); }});
    }
    return out;
}

void BM_ApplyBuyDefaultId(benchmark::State& state) {
    std::vector<lots::Lot> list;
    list.reserve(1 << 20);
    for (auto _ : state) {
        if (list.size() == list.capacity()) {
            list.clear();
        }
        benchmark::DoNotOptimize(
            lots::apply_buy(list, {.quantity = 10.0, .price = 100.0,
                                   .acquired_at = norvik::core::DateTime::from_unix_micros(0)}));
    }
}
BENCHMARK(BM_ApplyBuyDefaultId);

// A sell that consumes half of 1,000 open lots (state.range(0) lots).
void BM_ApplySell(benchmark::State& state) {
    const auto list = make_lots(static_cast<int>(state.range(0)));
    const double quantity = lots::open_quantity(list) / 2;
    for (auto _ : state) {
        auto result = lots::apply_sell(list, {.quantity = quantity, .price = 105.0});
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplySell)->Arg(1000);

void BM_WeightedAvgCost(benchmark::State& state) {
    const auto list = make_lots(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(lots::weighted_avg_cost(list));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WeightedAvgCost)->Arg(1000);

}  // namespace
