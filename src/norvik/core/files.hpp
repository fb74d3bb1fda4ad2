#pragma once
// File primitives every module that stores state uses:
//   - safe_path_component(): the one check for ids that become file or
//     folder names;
//   - atomic_write_file(): a whole file replaced atomically (JSON state files);
//   - append_line(): one record appended with one write(2) call (JSON-lines
//     registries, CSV rows), so a killed process never leaves a torn line.
//
// All functions are safe to call from any thread. Two threads appending to the
// same file each land whole lines (O_APPEND makes every write(2) position
// itself at the end); two threads replacing the same file each rename a
// complete file, and the last rename wins.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace norvik::core {

// Returns `text` unchanged when it can be used as one file or folder name:
// non-empty, no '/', '\\' or NUL character, neither "." nor "..", and no
// other control character (C0, DEL or a C1 code point; see
// utf8::is_control), which would reach terminals when the name is shown.
// Other Unicode, and bytes that are not UTF-8, pass. Otherwise throws
// norvik::ValueError "Unsafe path component: '<text>'"; when a control
// character is the reason, the message goes on with ": control character
// U+001B at position N" (the first one; N counts characters from 1). The text in the message shows NUL
// as "\0", other C0 and DEL as "\x1b" and C1 as "\u009b", so it stays
// printable.
std::string safe_path_component(std::string_view text);

struct AtomicWriteOptions {
    // Also fsync the temp file before the rename and the folder after it, so
    // the new content survives a power loss, not just a killed process.
    bool durable = false;
    // Create the target's missing parent folders first.
    bool create_parents = false;
    // Look for the stale temp files of the target (see below) only at this
    // process's first save into the folder, not at every save: for a file
    // saved often (the paper account), where what a killed process left can
    // only predate this process.
    bool stale_scan_once = false;
};

// Replaces the file at `path` with exactly `content`. The bytes go to a
// uniquely named temp file in the same folder (".<name>.<pid>.<random>.tmp",
// created with O_EXCL, permissions from the umask like any new file), which is
// then renamed over `path`: a reader sees either the old file or the new one,
// never a part. A process killed mid-save leaves its temp file behind; after
// each successful rename the temp files of the same target whose writer
// process is gone, or that are over 60 s old, are removed (best effort;
// with options.stale_scan_once only after the process's first save into the
// folder).
// On any failure the temp file is removed and norvik::OSError is thrown
// naming `path` and the system's reason; the old file is left as it was.
// With options.durable, a failure to sync the folder after the rename is also
// an OSError, although the new content is then already in place.
void atomic_write_file(const std::filesystem::path& path, std::string_view content,
                       AtomicWriteOptions options = {});

// Appends `text` followed by `line_end` to the file at `path` (created when
// missing; its folder must exist), as one write(2) call on an O_APPEND
// descriptor. Linux writes a regular file's buffer whole unless the disk is
// full, a file-size limit is hit or a signal interrupts a very large write;
// only then is the write short, and the rest is written by a loop (the line
// is then no longer atomic, which is the best a short write allows).
// `text` should hold no line break of its own. Errors are norvik::OSError
// naming `path`.
// When the file does not end with a line feed (an append of a killed process
// was torn), the record is preceded by `line_end` in the same write, so the
// torn line stays alone and neither it nor the new record runs into the other.
void append_line(const std::filesystem::path& path, std::string_view text,
                 std::string_view line_end = "\n");

// One line file kept open between appends, for a writer that appends often
// (a trading journal): each append() is what append_line() does (one write on
// an O_APPEND descriptor under the same advisory lock, the torn-line guard,
// the same errors) without opening and closing the file every time.
//
// The file is opened on the first append. Before each append the path is
// looked up again, and when it no longer names the open file (moved away,
// deleted or replaced: another device or inode), the open file is closed and
// the path opened afresh, created when missing; so a rotated or removed file
// gets a fresh one at the path. After a failed append the file is closed, and
// the next append opens the path again.
//
// Not synchronised: the owner serialises its calls (other threads and
// processes appending to the same file with append_line() or another
// LineAppender are fine; the lock keeps their lines whole).
class LineAppender {
public:
    explicit LineAppender(std::filesystem::path path, std::string line_end = "\n");
    ~LineAppender();
    LineAppender(const LineAppender&) = delete;
    LineAppender& operator=(const LineAppender&) = delete;

    // Appends `text` followed by the line end; `text` should hold no line
    // break of its own. Errors are norvik::OSError naming the path.
    void append(std::string_view text);
    // Closes the open file, if any; the next append opens the path again.
    void close() noexcept;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    enum class Outcome { written, stale, failed };
    // Writes record_ under the file's lock; `stale` (nothing written) when
    // `check_path` and the path no longer names the open file; `failed` with
    // the errno in `error`.
    Outcome write_locked(bool check_path, int& error);

    std::filesystem::path path_;
    std::string line_end_;
    int fd_ = -1;
    off_t end_ = -1;      // the file's size after our last line, -1 when unknown
    std::string record_;  // reused, so an append allocates nothing
};

// The system calls the functions above make, as a seam for tests: CI runs as
// root, so permissions cannot provoke a failing write, sync or rename. Each
// member has the contract of the system call of the same name (return -1 and
// set errno on failure). The defaults call the system.
class FileOps {
public:
    virtual ~FileOps();
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
};

// Installs `ops` for every thread for the object's scope, restoring the
// previous one on destruction. `ops` must outlive the scope. For tests; do not
// nest scopes across threads.
class ScopedFileOps {
public:
    explicit ScopedFileOps(FileOps& ops);
    ~ScopedFileOps();
    ScopedFileOps(const ScopedFileOps&) = delete;
    ScopedFileOps& operator=(const ScopedFileOps&) = delete;

private:
    FileOps* previous_;
};

}  // namespace norvik::core
