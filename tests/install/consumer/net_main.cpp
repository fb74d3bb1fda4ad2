/*
 * Prints one URL after redaction, using the library's HTTP header alone.
 */
#include <iostream>

#include "norvik/core/http.hpp"

int main() {
    std::cout << "net consumer: " << norvik::core::http::redact_url("https://u:p@example.com/x?token=1") << "\n";
    return 0;
}
