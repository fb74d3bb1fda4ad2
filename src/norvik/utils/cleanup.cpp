/*
 * Expands glob patterns by walking the file system, and unlinks the regular files found.
 * expand_glob cuts a pattern into its components and hands them to an Expander, which recurses
 * with a component index and the directory spelled so far and appends matches to the caller's
 * vector. remove_globs expands one pattern completely before it deletes that pattern's matches, so
 * a walk never runs over a tree its own deletions are changing. The deletion goes through one
 * process-wide RemoveOps pointer, which ScopedRemoveOps swaps and puts back.
 */
#include "norvik/utils/cleanup.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "norvik/utils/exceptions.hpp"

namespace norvik::utils::cleanup {
namespace {

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
RemoveOps& system_remove() {
    static RemoveOps* const ops = new RemoveOps;
    return *ops;
}

std::atomic<RemoveOps*>& current_remove() {
    // The pointer is atomic because a scope may swap it while another thread is in remove_globs,
    // which loads it again for each path.
    static std::atomic<RemoveOps*> ops{&system_remove()};
    return ops;
}

bool has_magic(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

bool is_hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// `dir` joined with `name` as the expansion spells it.
std::string join(const std::string& dir, const std::string& name) {
    // An empty `dir` adds no "./", and the root "/" gets no second slash: "/" with "a" gives "/a",
    // "x" with "a" gives "x/a".
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The folder to open for the spelled directory `dir` ("" is the working one).
const char* open_path(const std::string& dir) { return dir.empty() ? "." : dir.c_str(); }

struct Entry {
    std::string name;
    bool is_dir_no_follow;  // a real directory, not a link to one
};

// The entries of `dir` except "." and "..", in name order; empty when the
// folder cannot be read.
std::vector<Entry> list_dir(const std::string& dir) {
    // The whole listing is read and the folder closed before the caller recurses, so a deep tree
    // does not hold one open descriptor per level.
    std::vector<Entry> entries;
    DIR* d = ::opendir(open_path(dir));
    if (d == nullptr) return entries;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = false;
        if (e->d_type == DT_DIR) {
            is_dir = true;
        } else if (e->d_type == DT_UNKNOWN) {
            // Some file systems do not report an entry's type. lstat then decides, so that a link
            // to a directory still counts as a link.
            struct stat st {};
            is_dir = ::lstat(join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::move(name), is_dir});
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir_follow(const std::string& path) {
    struct stat st {};
    return ::stat(path.empty() ? "." : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Expander {
public:
    Expander(std::vector<std::string> components, std::vector<std::string>& out)
        : components_(std::move(components)), out_(out) {}

    // Matches components `i` and later against what lies in `dir`; `i` must be a valid index.
    // Every component but the last has to lead to a directory.
    void expand(std::size_t i, const std::string& dir) {
        const std::string& comp = components_[i];
        const bool last = i + 1 == components_.size();
        if (comp == "**") {
            if (last) {
                every_entry_below(dir);
            } else {
                expand(i + 1, dir);
                for_each_dir_below(dir, [&](const std::string& sub) { expand(i + 1, sub); });
            }
        } else if (has_magic(comp)) {
            for (const auto& entry : list_dir(dir)) {
                if (is_hidden(entry.name) && !is_hidden(comp)) continue;
                if (::fnmatch(comp.c_str(), entry.name.c_str(), FNM_NOESCAPE) != 0) continue;
                std::string path = join(dir, entry.name);
                if (last) out_.push_back(std::move(path));
                else if (is_dir_follow(path)) expand(i + 1, path);
            }
        } else {
            std::string path = join(dir, comp);
            if (last) {
                // lstat lets a dangling link count as a match here; remove_globs drops it later,
                // when its stat fails.
                if (exists_no_follow(path)) out_.push_back(std::move(path));
            } else if (is_dir_follow(path)) {
                expand(i + 1, path);
            }
        }
    }

private:
    // Every real (non-link), non-hidden directory below `dir`, in pre-order.
    template <class F>
    void for_each_dir_below(const std::string& dir, F&& f) {
        for (const auto& entry : list_dir(dir)) {
            if (is_hidden(entry.name) || !entry.is_dir_no_follow) continue;
            std::string path = join(dir, entry.name);
            // `f` runs before the descent, which gives the pre-order, and is passed on as an
            // lvalue because every level calls it again.
            f(path);
            for_each_dir_below(path, f);
        }
    }

    // Every non-hidden entry below `dir` (links included, never followed), in
    // pre-order.
    void every_entry_below(const std::string& dir) {
        for (const auto& entry : list_dir(dir)) {
            if (is_hidden(entry.name)) continue;
            std::string path = join(dir, entry.name);
            out_.push_back(path);
            if (entry.is_dir_no_follow) every_entry_below(path);
        }
    }

    std::vector<std::string> components_;
    std::vector<std::string>& out_;
};

}  // namespace

std::vector<std::string> default_patterns() {
    return {"logs/**/*.csv",
            "**/*.tmp",
            "**/*.cache",
            "**/" + std::string(kCompiledCacheDirName) + "/**",
            "data/*.csv",
            "data/*.json"};
}

std::vector<std::string> expand_glob(std::string_view pattern) {
    // The system calls take C strings, which would end at the NUL and so name a different, shorter
    // path.
    if (pattern.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
    std::vector<std::string> out;
    if (pattern.empty()) return out;
    std::string root = pattern.front() == '/' ? "/" : "";
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t slash = pattern.find('/', start);
        if (slash == std::string_view::npos) slash = pattern.size();
        // Empty pieces are dropped, so "a//b/" gives the components "a" and "b".
        if (slash > start) components.emplace_back(pattern.substr(start, slash - start));
        start = slash + 1;
    }
    // Expander reads component 0 unconditionally, so a pattern of slashes alone is answered here
    // with "/".
    if (components.empty()) {
        if (!root.empty()) out.push_back(root);
        return out;
    }
    Expander(std::move(components), out).expand(0, root);
    return out;
}

std::vector<std::string> remove_globs(const std::vector<std::string>& patterns) {
    std::vector<std::string> removed;
    for (const auto& pattern : patterns) {
        for (auto& path : expand_glob(pattern)) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (current_remove().load(std::memory_order_acquire)->remove(path.c_str()) != 0) continue;
            removed.push_back(std::move(path));
        }
    }
    return removed;
}

std::vector<std::string> run_default_cleanup() { return remove_globs(default_patterns()); }

RemoveOps::~RemoveOps() = default;
int RemoveOps::remove(const char* path) { return ::unlink(path); }

// The exchange installs `ops` and fetches the previous pointer in one step. Nested scopes
// therefore have to end in reverse order, or an older pointer is put back too early.
ScopedRemoveOps::ScopedRemoveOps(RemoveOps& ops)
    : previous_(current_remove().exchange(&ops, std::memory_order_acq_rel)) {}

ScopedRemoveOps::~ScopedRemoveOps() { current_remove().store(previous_, std::memory_order_release); }

}  // namespace norvik::utils::cleanup
