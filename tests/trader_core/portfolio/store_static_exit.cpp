// A program whose portfolio store lives in a static object, as a library
// user's global may hold one: it records one fill and returns from main, so
// that the store closes during the process's exit, after the statics made
// while main ran are gone.
//
//   store_static_exit <db>
//     Opens the store in <db> (initial cash 1e6), buys 1 OGDC at 10.0 and
//     returns 0.

#include <chrono>
#include <memory>
#include <string>

#include "norvik/core/datetime.hpp"
#include "norvik/trader_core/portfolio/service.hpp"

namespace {
std::shared_ptr<norvik::trader_core::portfolio::service::PortfolioService> held_store;
}

int main(int argc, char** argv) {
    namespace service = norvik::trader_core::portfolio::service;
    if (argc != 2) return 2;
    held_store = service::PortfolioService::open({.initial_cash = 1e6, .db_url = std::string("sqlite:///") + argv[1]});
    held_store->record_trade(
        {.ts = norvik::core::DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5)),
         .symbol = "OGDC",
         .side = "BUY",
         .quantity = 1.0,
         .price = 10.0});
    return 0;
}
