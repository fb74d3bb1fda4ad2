// A program whose portfolio store lives on past main or past exit(), as a
// library user's global may hold one or a thread may still write it:
//
//   store_static_exit <db>
//     Opens the store in <db> (initial cash 1e6), buys 1 OGDC at 10.0 and
//     returns 0: the store, held in a static object, closes during the
//     process's exit, after the statics made while main ran are gone.
//   store_static_exit <db> <fills>
//     On a thread of its own, without end: opens the store in <db>, records
//     two fills (1 OGDC bought, then sold, at 10.0) and closes it, so that
//     each open begins a log and records it in the lock file. Once <fills>
//     are in, the main thread calls exit(7), the thread still at it while
//     exit() destroys the static objects.
//   store_static_exit <db> digests
//     Opens the store in <db> and buys 1 OGDC; then threads of its own take
//     SHA-1 digests with OpenSSL (as the store's log records do) without
//     pause, and once they have taken some, the main thread calls exit(7).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <openssl/evp.h>

#include "norvik/core/datetime.hpp"
#include "norvik/trader_core/portfolio/service.hpp"

namespace {

namespace service = norvik::trader_core::portfolio::service;

std::shared_ptr<service::PortfolioService> held_store;

// A status nothing else here gives: the exit() beside the store's work.
constexpr int kExitBesideFills = 7;

service::TradeRequest fill(const char* side) {
    return {.ts = norvik::core::DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5)),
            .symbol = "OGDC",
            .side = side,
            .quantity = 1.0,
            .price = 10.0};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const std::string url = std::string("sqlite:///") + argv[1];
    if (argc == 2) {
        held_store = service::PortfolioService::open({.initial_cash = 1e6, .db_url = url});
        held_store->record_trade(fill("BUY"));
        return 0;
    }
    if (std::string_view(argv[2]) == "digests") {
        held_store = service::PortfolioService::open({.initial_cash = 1e6, .db_url = url});
        held_store->record_trade(fill("BUY"));
        std::atomic<long> digested{0};
        for (int thread = 0; thread < 3; ++thread) {
            std::thread([&digested] {
                const unsigned char bytes[] = "a page of the store";
                for (;;) {
                    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
                    unsigned char out[EVP_MAX_MD_SIZE];
                    unsigned int length = 0;
                    if (md != nullptr) EVP_Digest(bytes, sizeof bytes, out, &length, md, nullptr);
                    EVP_MD_free(md);
                    ++digested;
                }
            }).detach();
        }
        while (digested.load() < 200) std::this_thread::yield();
        std::exit(kExitBesideFills);
    }
    const long wanted = std::stol(argv[2]);
    std::atomic<long> filled{0};
    std::thread([url, &filled] {
        for (;;) {
            const auto store = service::PortfolioService::open({.initial_cash = 1e6, .db_url = url});
            for (const char* side : {"BUY", "SELL"}) {
                store->record_trade(fill(side));
                ++filled;
            }
        }
    }).detach();
    while (filled.load() < wanted) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::exit(kExitBesideFills);
}
