#pragma once
// Where a module finds files "beside its own file": <root>/src/norvik/<module path>.

#include <filesystem>
#include <optional>

namespace norvik::core {

// The project root this build was configured from, unless a test has set an
// override.
std::filesystem::path module_root();

// Replaces (or, with none, clears) the root module_root() answers. For tests.
void set_module_root_override(std::optional<std::filesystem::path> root);

// <module_root()>/src/norvik/<relative>, e.g. module_dir("data") for the
// folder holding the norvik.data modules.
std::filesystem::path module_dir(const std::filesystem::path& relative);

}  // namespace norvik::core
