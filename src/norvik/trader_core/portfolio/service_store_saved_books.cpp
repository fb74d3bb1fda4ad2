// The books a store's close saves beside its store file (when the file it
// held lost its name: service_store_moved.cpp), named one way for the close
// that writes them and the start that finds them.
//
// A saved book is "<stem>.saved-<UTC time>[-<n>]<extension>" beside the
// store file "<stem><extension>". A bot's id may take that form too (bot
// "fl.saved-20261216T203000Z" keeps its store in
// "fl.saved-20261216T203000Z.db", beside bot "fl"'s "fl.db"): that file is
// a store in its own right, not a book of "fl". What tells them apart is the
// lock file: every open of a store by its name claims the name, and the
// claim leaves "<store>.lock" beside it for good (service_store_lock.cpp),
// while a close saves its book through SQLite's backup API into a temporary
// file that it renames, claiming nothing. So a file with its own lock file
// beside it is some store's file and is not listed.

#include <algorithm>
#include <string_view>
#include <system_error>

#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_log_detail.hpp"

namespace norvik::trader_core::portfolio::service {

namespace {

namespace fs = std::filesystem;

// The length of the UTC time in a saved book's name.
constexpr std::size_t kSavedTimeSize = 16;

// Whether `name` is one detail::saved_book_name gives for `stem` and
// `extension`.
bool is_saved_book_name(std::string_view name, std::string_view stem, std::string_view extension) {
    const std::string prefix = std::string(stem) + ".saved-";
    if (name.size() < prefix.size() + kSavedTimeSize + extension.size() || !name.starts_with(prefix) ||
        !name.ends_with(extension)) {
        return false;
    }
    const auto digits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view time = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    if (!digits(time.substr(0, 8)) || time[8] != 'T' || !digits(time.substr(9, 6)) || time[15] != 'Z') return false;
    time.remove_prefix(kSavedTimeSize);
    return time.empty() || (time.front() == '-' && digits(time.substr(1)));
}

}  // namespace

std::vector<fs::path> saved_books_beside(const fs::path& store_file) {
    const fs::path folder = store_file.parent_path();
    const std::string stem = store_file.stem().string(), extension = store_file.extension().string();
    std::vector<fs::path> books;
    std::error_code error;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind_error, lock_error;
        const std::string name = it->path().filename().string();
        if (!is_saved_book_name(name, stem, extension) || !it->is_regular_file(kind_error)) continue;
        if (fs::exists(detail::lock_file_of(it->path().string()), lock_error) || lock_error) continue;  // another store
        books.push_back(folder / name);
    }
    std::sort(books.begin(), books.end());
    return books;
}

namespace detail {

std::string saved_book_name(const std::string& stem, const std::string& time, int n, const std::string& extension) {
    return stem + ".saved-" + time + (n > 1 ? "-" + std::to_string(n) : "") + extension;
}

}  // namespace detail
}  // namespace norvik::trader_core::portfolio::service
