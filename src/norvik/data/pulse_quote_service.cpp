// PulseQuoteService: the stream thread, price lookups and the intraday
// refresh.

#include "norvik/data/pulse_quote_service.hpp"

#include <cmath>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "norvik/core/ascii.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::pulse_quote_service {

namespace asio = boost::asio;
using Json = core::json::Json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::logger::get_logger(std::string(kLoggerName)); }

// A missing key, a value that is not an object and an explicit null all come back as null, so
// callers need a single test.
Json member(const Json& object, const std::string& key) {
    if (!object.is_object()) return Json();
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// A quote value as a price: a finite number, or text that reads as one once
// every "," is removed (blanks around it allowed). None otherwise.
std::optional<double> price_of(const Json& value) {
    double price = 0.0;
    // A boolean is accepted too: true reads as 1.0 and false as 0.0.
    if (value.is_boolean()) {
        price = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_number()) {
        price = value.get<double>();
    } else if (value.is_string()) {
        std::string text = value.get<std::string>();
        // Commas go wherever they stand, without a check of the grouping: "1,234.50" gives 1234.5,
        // and "1,2,3" gives 123.
        std::erase(text, ',');
        const std::optional<double> read = core::parse_decimal(text, core::kFiniteDecimal);
        if (!read) return std::nullopt;
        price = *read;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(price)) return std::nullopt;
    return price;
}

}  // namespace

// The stream thread and the context it runs.
struct PulseQuoteService::Loop {
    asio::io_context context;
    // The guard counts as outstanding work, so run() does not return while the stream is idle. It
    // is declared after the context because it is built from it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread;

    void run() {
        // An exception from a handler leaves context.run() but does not stop the context, so
        // calling run() again carries on with the remaining handlers. The loop ends when run()
        // returns normally, after a stop or when no work is left.
        for (;;) {
            try {
                context.run();
                return;
            } catch (const std::exception& e) {
                logger()->error("WebSocket loop error: {}", e.what());
            }
        }
    }
};

PulseQuoteService::PulseQuoteService(QuoteServiceOptions options)
    : ToolkitGateway(std::move(options.gateway)),
      client_options_(std::move(options.client)),
      clock_(options.clock ? std::move(options.clock) : core::default_clock()) {
    logger()->info("PulseQuoteService initialized (WebSocket-first with REST fallback)");
}

PulseQuoteService::~PulseQuoteService() { stop(); }

bool PulseQuoteService::offers(data_service::DataOp op) const {
    return ToolkitGateway::offers(op) || op == data_service::DataOp::GetLatestPrices ||
           op == data_service::DataOp::GetLatestPrice;
}

void PulseQuoteService::ensure_websocket(const std::vector<std::string>& symbols) {
    if (started_) {
        for (const auto& symbol : symbols) {
            std::string upper = core::ascii_upper(symbol);
            // The set spares the client repeated requests. A symbol is recorded only after
            // add_symbol() has returned, so if that throws, the next call tries the symbol again.
            if (subscribed_.count(upper)) continue;
            if (client_) client_->add_symbol(upper);
            subscribed_.insert(std::move(upper));
        }
        return;
    }
    try {
        std::vector<std::string> upper;
        upper.reserve(symbols.size());
        for (const auto& symbol : symbols) upper.push_back(core::ascii_upper(symbol));

        client_ = std::make_unique<pulse_client::PSXPulseClient>(client_options_);
        loop_ = std::make_unique<Loop>();
        // Queued before the thread runs, so any later stop() comes after it.
        asio::co_spawn(loop_->context, client_->start(upper), [](std::exception_ptr error, bool) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                logger()->error("WebSocket client start failed: {}", e.what());
            } catch (...) {
                logger()->error("WebSocket client start failed");
            }
        });
        // The thread gets a raw pointer to the loop; that holds because shut_down_loop() joins the
        // thread before it destroys the loop.
        loop_->thread = std::thread([loop = loop_.get()] { loop->run(); });
        started_ = true;
        subscribed_ = std::set<std::string>(upper.begin(), upper.end());
        logger()->info("✅ WebSocket client started for {} symbols", symbols.size());
    } catch (const std::exception& e) {
        logger()->warn("Failed to start WebSocket client: {}. Will use REST API fallback.", e.what());
        // The failure may have come at any step, so the teardown copes with a client without a
        // loop and with a loop whose thread never started.
        shut_down_loop();
    }
}

std::optional<double> PulseQuoteService::get_current_price(const std::string& symbol) {
    if (client_) {
        // The test is on the optional, not on the number, so a price of 0.0 is returned here and
        // does not fall through to the quote.
        if (auto price = client_->get_price(core::ascii_upper(symbol))) return price;
    }
    try {
        const std::optional<Record> quote = get_market_watch_quote(symbol);
        if (!quote || !core::json::truthy(*quote)) return std::nullopt;
        for (const std::string key : {"current", "price", "close", "last"}) {
            Json value = member(*quote, key);
            // A zero, empty or missing value under the lower-case key gives way to the upper-case
            // one. With "current" at 0 and no "CURRENT", the value becomes null and the search
            // moves on to "price"; a "CURRENT" of 0 is not null and is returned as 0.0.
            if (!core::json::truthy(value)) value = member(*quote, core::ascii_upper(key));
            if (value.is_null()) continue;
            if (auto price = price_of(value)) return price;
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        logger()->error("Failed to get price for {}: {}", symbol, e.what());
        return std::nullopt;
    }
}

std::optional<double> PulseQuoteService::get_latest_price(const std::string& symbol) {
    return get_current_price(symbol);
}

std::vector<Record> PulseQuoteService::get_intraday(const std::string& symbol, int lookback_days, bool use_cache) {
    std::vector<Record> rows = ToolkitGateway::get_intraday(symbol, lookback_days, use_cache);
    if (!client_ || rows.empty()) return rows;
    const std::optional<double> price = client_->get_price(core::ascii_upper(symbol));
    // A zero from the stream is treated as no price, so it cannot overwrite the candle's close.
    if (!price || *price == 0.0) return rows;

    Record& last = rows.back();
    // The fallback names are only candidates: the contains() checks below keep a row that lacks
    // them from gaining a new column.
    const char* price_key = last.contains("close") ? "close" : "Close";
    const char* time_key = last.contains("ts") ? "ts" : last.contains("time") ? "time" : "Date";
    if (last.contains(price_key)) last[price_key] = *price;
    if (last.contains(time_key)) last[time_key] = clock_->now().to_local().isoformat();
    logger()->debug("Updated {} latest price with WebSocket: {}", symbol, core::repr_double(*price));
    return rows;
}

PriceMap PulseQuoteService::get_latest_prices(const std::optional<std::vector<std::string>>& symbols,
                                              bool /*use_cache*/) {
    if (!symbols) throw norvik::TypeError("'NoneType' object is not iterable");
    PriceMap prices;
    ensure_websocket(*symbols);
    if (client_) {
        // One snapshot serves all symbols, so these prices come from the same moment and no
        // request is made for a symbol that is cached.
        const PriceMap cached = client_->get_cached_prices();
        for (const auto& symbol : *symbols)
            if (auto price = cached.get(core::ascii_upper(symbol))) prices.set(symbol, *price);
    }
    // Only cache misses get here, one after another, and each may cost a REST request on the
    // calling thread. A cached 0.0 is already in the result and is not asked for again, while a
    // zero found here is left out.
    for (const auto& symbol : *symbols) {
        if (prices.contains(symbol)) continue;
        const std::optional<double> price = get_current_price(symbol);
        if (price && *price != 0.0) prices.set(symbol, *price);
    }
    return prices;
}

void PulseQuoteService::stop() {
    if (!client_) {
        shut_down_loop();
        return;
    }
    try {
        struct Outcome {
            std::promise<bool> finished;
            std::exception_ptr error;
        };
        // Both handlers share ownership of the outcome because the wait can end first: this block
        // is then left while the stop's handler may still run and write to it.
        auto outcome = std::make_shared<Outcome>();
        std::future<bool> finished = outcome->finished.get_future();
        auto stopped = std::make_shared<core::Event>(clock_);
        pulse_client::PSXPulseClient* client = client_.get();

        auto stop_client = [client]() -> asio::awaitable<void> { co_await client->stop(); };
        // The error is stored before the event is set, and the caller reads it only after the
        // future has been fulfilled, so the two threads do not touch it at once.
        asio::co_spawn(loop_->context, stop_client, [outcome, stopped](std::exception_ptr error) {
            outcome->error = error;
            stopped->set();
        });
        const core::Duration bound = kClientStopWait;
        // The wait runs on the stream's context as well, so the event is set and awaited there,
        // and the calling thread blocks on the future alone.
        auto wait_for_stop = [stopped, bound]() -> asio::awaitable<bool> { co_return co_await stopped->wait_for(bound); };
        asio::co_spawn(loop_->context, wait_for_stop, [outcome](std::exception_ptr error, bool in_time) {
            if (error) {
                outcome->finished.set_exception(error);
            } else {
                outcome->finished.set_value(in_time);
            }
        });
        if (!finished.get()) throw norvik::TimeoutError("the client did not stop within 5 seconds");
        if (outcome->error) std::rethrow_exception(outcome->error);
        logger()->info("WebSocket client stopped");
    } catch (const std::exception& e) {
        logger()->warn("Error stopping WebSocket client: {}", e.what());
    }
    // Reached after success, timeout and error alike, so no path leaves the thread running.
    shut_down_loop();
}

// Safe on a partly built service and on repeated calls. It must not run on the stream thread,
// which would then be joining itself.
void PulseQuoteService::shut_down_loop() {
    if (loop_) {
        loop_->work.reset();
        // Stopping makes run() return even with work pending. The join has to come before the
        // client is destroyed, since handlers on that thread still use it.
        loop_->context.stop();
        if (loop_->thread.joinable()) loop_->thread.join();
    }
    // The client goes while its context still exists; then the context,
    // with whatever the client left queued on it.
    client_.reset();
    loop_.reset();
    started_ = false;
}

}  // namespace norvik::data::pulse_quote_service
