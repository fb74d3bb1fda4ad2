#include "norvik/core/module_root.hpp"

#include <mutex>

namespace norvik::core {
namespace {
std::mutex& root_mutex() {
    static std::mutex m;
    return m;
}
// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
std::optional<std::filesystem::path>& root_override() {
    static auto* const root = new std::optional<std::filesystem::path>;
    return *root;
}
}  // namespace

std::filesystem::path module_root() {
    std::lock_guard lock(root_mutex());
    if (root_override()) return *root_override();
    return std::filesystem::path(NORVIK_SOURCE_ROOT);
}

void set_module_root_override(std::optional<std::filesystem::path> root) {
    std::lock_guard lock(root_mutex());
    root_override() = std::move(root);
}

std::filesystem::path module_dir(const std::filesystem::path& relative) {
    return module_root() / "src" / "norvik" / relative;
}

}  // namespace norvik::core
