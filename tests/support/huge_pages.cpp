/*
 * Reads the kernel's own listing of this process's mappings and does the 2 MiB address arithmetic
 * that goes with it.
 */
#include "support/huge_pages.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvik::testing {

std::string vm_flags_at(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        // Only a mapping's header line parses as "lo-hi" in hex; the lines below it belong to that
        // mapping until the next header. The end address is exclusive.
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
            inside = lo <= a && a < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return {};
}

const void* first_huge_page(const void* p) {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    // Rounds up with a power-of-two mask: 0x200001 gives 0x400000, while 0x200000 stays.
    return reinterpret_cast<const void*>((start + huge - 1) & ~(huge - 1));
}

bool kernel_has_huge_pages() {
    return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled");
}

}  // namespace norvik::testing
