/*
 * Throws a NotImplementedError, catches it as its RuntimeError base and prints a fixed UTC time
 * beside the error's kind.
 */
#include <iostream>

#include "norvik/core/datetime.hpp"
#include "norvik/core/errors.hpp"

int main() {
    try {
        throw norvik::NotImplementedError("x");
    } catch (const norvik::RuntimeError& e) {
        std::cout << "value consumer: " << norvik::core::DateTime::utc(2024, 1, 15, 10).isoformat() << " " << e.kind()
                  << "\n";
    }
    return 0;
}
