/*
 * Scoped helpers that change the file system or the process state in their constructors and undo
 * it in their destructors.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvik::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvik-test.XXXXXX").string();
    // mkdtemp creates the folder and replaces the X's in place, so the same string then holds the
    // real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving a destructor ends the program.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
    auto file = path_ / name;
    // A name such as "a/b.txt" needs folder "a" before the stream can open the file.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string TempDir::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        // The flag tells a variable that was unset from one set to an empty string.
        had_value_ = true;
        // Copied before the change below, which may invalidate the pointer getenv returned.
        old_value_ = old;
    }
    if (value) setenv(name_.c_str(), value, 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_value_) setenv(name_.c_str(), old_value_.c_str(), 1);
    else unsetenv(name_.c_str());
}

// The old folder is saved before the switch; if the switch throws, the destructor does not run and
// nothing needs restoring.
ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

}  // namespace norvik::testing
