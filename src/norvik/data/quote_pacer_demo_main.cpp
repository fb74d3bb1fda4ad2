// norvik-quote-pacer-demo: polls ten PSX symbols through the PSX Terminal API
// for one minute within a budget of 100 requests a minute, printing every
// price update, then the poller's statistics. The API address comes from
// PSX_TERMINAL_BASE_URL (or PSX_TERMINAL_BASE), else the public API.

#include <exception>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "norvik/data/quote_pacer_demo.hpp"
#include "norvik/utils/exceptions.hpp"

int main() {
    namespace asio = boost::asio;
    try {
        asio::io_context context;
        std::exception_ptr failure;
        asio::co_spawn(context, norvik::data::quote_pacer_demo::run_demo(),
                       [&failure](std::exception_ptr error) { failure = error; });
        context.run();
        if (failure) std::rethrow_exception(failure);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "norvik-quote-pacer-demo: " << norvik::describe_error(e) << '\n';
        return 1;
    }
}
