#pragma once
// A private folder under the system temp directory, removed with everything in
// it when the object dies.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace norvik::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes `content` to the file `name` inside the folder (folders created as
    // needed) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;
    // The whole content of a file.
    static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

// A GoogleTest fixture owning one TempDir.
class TempDirTest : public ::testing::Test {
protected:
    TempDir tmp;
};

// Sets (or, with a null value, unsets) an environment variable for the scope,
// restoring the previous state on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_value_ = false;
    std::string old_value_;
};

// Changes the working directory for the scope and restores it.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path old_;
};

}  // namespace norvik::testing
