/*
 * Throws one library exception, catches it through its base class and prints a formatted double
 * beside its kind.
 */
#include <iostream>

#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"

int main() {
    try {
        throw norvik::ValueError("x");
    } catch (const norvik::Error& e) {
        std::cout << "norvik consumer: " << norvik::core::repr_double(1.0) << " " << e.kind() << "\n";
    }
    return 0;
}
