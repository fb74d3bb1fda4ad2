#pragma once
// norvik.utils.cleanup: deletes scratch and output files by glob pattern.
// Reads no settings and no environment variable; keeps no state.
//
// Pattern expansion (relative to the current working directory unless the
// pattern is absolute) follows the usual recursive-glob rules:
//   - "**" as a whole component matches any number of directory levels, none
//     included; as the last component it matches every entry below.
//   - "*", "?" and bracket classes ("[a-z]", "[!x]") match within one
//     component (fnmatch without escapes: a backslash is an ordinary
//     character); a component without any of them names an entry literally.
//   - A name that begins with "." is matched only by a pattern component that
//     itself begins with "."; "**" never enters or yields such names, so
//     hidden files and the trees below hidden directories are left alone.
//   - "**" never follows a symbolic link to a directory (it
//     neither descends into it nor treats it as a directory), so a link loop
//     or a link out of the tree is never walked. A single wildcard or literal
//     component does follow such a link, one level, as the pattern names it.
//   - Directories that cannot be read are passed over without a message.
//   - Entries of each directory are visited in name order (a directory walk
//     in pre-order), so results are deterministic.
// Matches are spelled as the expansion produced them: "a.tmp", "x/y/b.tmp",
// "/abs/dir/c.tmp" (no "./" prefix).

#include <string>
#include <string_view>
#include <vector>

namespace norvik::utils::cleanup {

// The compiled-code cache folder name the fourth default pattern targets. It
// has no meaning for a C++ build, so it is a distinctive name of our own, and
// never "cache", a ccache folder or a build folder.
inline constexpr std::string_view kCompiledCacheDirName = "norvik_compiled_cache";

// The six default patterns, in order: "logs/**/*.csv", "**/*.tmp",
// "**/*.cache", "**/norvik_compiled_cache/**", "data/*.csv", "data/*.json".
std::vector<std::string> default_patterns();

// Expands each pattern in turn (each sees the deletions of those before it)
// and deletes every match that is an existing regular file, or a symbolic link
// leading to one (the link is removed, not its target). Directories, links to
// directories and dangling links are never deleted. Returns the deleted paths
// in the order of deletion. A failure to test or delete one path (permission
// denied, the file gone meanwhile) is ignored: that path is not reported and
// the rest go on. A pattern holding a NUL character is a norvik::ValueError
// ("embedded null byte") that ends the call; files deleted before stay
// deleted.
std::vector<std::string> remove_globs(const std::vector<std::string>& patterns);

// remove_globs(default_patterns()).
std::vector<std::string> run_default_cleanup();

// The expansion alone, without deleting: the matches of one pattern in walk
// order. Same rules and errors as above.
std::vector<std::string> expand_glob(std::string_view pattern);

// The deletion remove_globs performs, as a seam for tests (CI runs as root, so
// permissions cannot provoke a failure). remove() has the contract of
// unlink(2): 0, or -1 with errno set.
class RemoveOps {
public:
    virtual ~RemoveOps();
    virtual int remove(const char* path);
};

// Installs `ops` for the scope (every thread), restoring the previous ones on
// destruction. `ops` must outlive the scope. For tests.
class ScopedRemoveOps {
public:
    explicit ScopedRemoveOps(RemoveOps& ops);
    ~ScopedRemoveOps();
    ScopedRemoveOps(const ScopedRemoveOps&) = delete;
    ScopedRemoveOps& operator=(const ScopedRemoveOps&) = delete;

private:
    RemoveOps* previous_;
};

}  // namespace norvik::utils::cleanup
