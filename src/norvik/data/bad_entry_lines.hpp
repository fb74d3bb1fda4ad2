#pragma once
// norvik.data.bad_entry_lines: BadEntryLines, the bound on the console lines a
// stream client prints about the entries it skips as bad, so that a hostile
// or broken stream cannot flood the console while every skipped entry is
// still accounted for.
//
// The owner offers each skipped entry with its symbol, whether that symbol is
// one of the owner's own (the symbols it was given or subscribed to; any
// other symbol counts as foreign, and so does every symbol of an owner given
// none) and the wall-clock time of its injected Clock (Clock::now(), never
// the stream's time stamps, which a compressed stream moves many times
// faster). The answer says whether the entry's own line may be printed.
//
// Windows: fixed windows of one minute. A window opens at the first entry
// offered while none is open. Within it each own symbol may print
// kLinesPerWindow lines, and all foreign symbols together kLinesPerWindow;
// further entries print nothing and are counted. A window ends one minute
// after it opened, or as soon as the wall clock reads earlier than its start
// (the host's clock was set back). An ended window is closed by the next
// offer or due() call; when it held counted entries, closing it hands out
// one summary line
//   "… and {N} more bad entries of {M} symbols skipped in the last minute"
// (N the entries counted, M how many distinct symbols they had), which the
// owner prints before anything else. finish() closes the open window at
// once, for the owner's stop. So while a flood lasts the owner prints at
// most kLinesPerWindow lines per own symbol and per window for the foreign
// ones, plus one summary a minute, and the printed lines together with the
// summaries' N cover every entry offered.
//
// Distinct symbols are told apart by a 64-bit hash (two symbols share one
// with a negligible chance) and are counted up to kMaxCountedSymbols per
// window; past that the summary says "of at least {M} symbols". Memory stays
// within 32 bytes per counted symbol (8 MB at the cap) plus one counter per
// own symbol that printed in the window.
//
// Threads: not synchronised; one thread at a time. Both owners (the bar
// stream feed and the pulse client) call it only from their event loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/datetime.hpp"

namespace norvik::data::bad_entry_lines {

class BadEntryLines {
public:
    static constexpr std::size_t kLinesPerWindow = 10;
    static constexpr core::Duration kWindow = std::chrono::minutes(1);
    static constexpr std::size_t kMaxCountedSymbols = 250'000;

    struct Verdict {
        // The summary of the window this offer closed; print it first.
        std::optional<std::string> summary;
        // Whether the entry's own line may be printed.
        bool print = false;
    };

    // Takes one skipped entry of `symbol` at the wall-clock time `now` (an
    // aware time, as Clock::now() gives). `own` must be true only for the
    // owner's own symbols: each of them keeps a counter for the window.
    Verdict offer(std::string_view symbol, bool own, const core::DateTime& now);

    // Whether the open window holds counted entries, so that a summary is
    // still to come: a cheap test before reading the clock for due().
    bool waiting() const noexcept { return counted_ > 0; }

    // The summary of the open window when it has ended by `now` and holds
    // counted entries; closes an ended window either way.
    std::optional<std::string> due(const core::DateTime& now);

    // Closes the open window whatever the time: its summary when it holds
    // counted entries. For the owner's stop.
    std::optional<std::string> finish();

private:
    // Distinct 64-bit hashes, up to a cap: a sorted run of unique hashes
    // followed by hashes not yet merged into it.
    class DistinctHashes {
    public:
        void add(std::uint64_t hash);
        // How many distinct hashes were added (the cap when more were).
        std::size_t count();
        bool saturated() const noexcept { return saturated_; }
        void clear();

    private:
        void merge();

        std::vector<std::uint64_t> hashes_;
        std::size_t sorted_ = 0;  // hashes_[0, sorted_) are sorted and unique
        bool saturated_ = false;
    };

    bool ended(const core::DateTime& now) const;
    std::optional<std::string> close();

    std::optional<core::DateTime> start_;
    std::size_t foreign_printed_ = 0;
    std::map<std::string, std::size_t, std::less<>> own_printed_;
    std::uint64_t counted_ = 0;
    DistinctHashes symbols_;
};

}  // namespace norvik::data::bad_entry_lines
