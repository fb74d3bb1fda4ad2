// norvik-pulse-demo: streams five symbols from the backend's market stream for
// one minute, printing every tick and connection change, then the cached
// prices. The stream address comes from the settings file (NORVIK_SETTINGS,
// "backend_ws_base_paper"); no credentials are used or printed.

#include <exception>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "norvik/config.hpp"
#include "norvik/data/pulse_client.hpp"
#include "norvik/utils/exceptions.hpp"

int main() {
    namespace asio = boost::asio;
    try {
        norvik::config::install_settings_resolver();
        asio::io_context context;
        std::exception_ptr failure;
        asio::co_spawn(context, norvik::data::pulse_client::run_demo(),
                       [&failure](std::exception_ptr error) { failure = error; });
        context.run();
        if (failure) std::rethrow_exception(failure);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "norvik-pulse-demo: " << norvik::describe_error(e) << '\n';
        return 1;
    }
}
