#pragma once
// RunFolderLock: one simulator's claim on its run folder. It is an exclusive
// flock(2) on the file sim.lock in the folder, taken before the simulator
// writes anything there and held until the simulator is done with the
// folder. The kernel drops the lock when the process ends in any way
// (kill -9 included), so a dead simulator never leaves its folder locked; a
// sim.lock it leaves is only a file, which the next start locks again.
//
// The lock file says who holds it: {"pid":N} from the moment it is locked,
// {"pid":N,"port":P} once the holder has its port (set_port()). A start
// refused by the lock reads it, so that it can name the holder; it opens
// the file but never writes, truncates or creates it.
//
// Only the holder removes the file, at release, and before its descriptor
// (and so the lock) goes: a start that had opened the file before that
// finds, once it has the lock, that the name no longer leads to the inode
// it locked, and starts over. Two simulators never hold locks on different
// inodes under the one name. Do not remove sim.lock by hand while a
// simulator runs: a second start would then lock a new file.
//
// Not synchronised: one thread owns a lock. Two locks of one folder within
// one process exclude each other as two processes do (flock locks belong to
// the open file, not to the process).

#include <filesystem>
#include <optional>
#include <string>

namespace norvik::sim {

inline constexpr const char* kRunFolderLockName = "sim.lock";

// Who holds a run folder, as its lock file says.
struct FolderHolder {
    // 0: not known (the holder had not written its pid when it was read).
    long pid = 0;
    // None until the holder has its port.
    std::optional<int> port{};
};

class RunFolderLock {
public:
    // Locks `dir` (which must exist), creating its lock file when missing,
    // and writes the calling process's pid into the file. None when another
    // holds the folder; `holder` then receives what its lock file says. An
    // OSError when the file cannot be opened, locked or written.
    static std::optional<RunFolderLock> acquire(const std::filesystem::path& dir, FolderHolder& holder);

    RunFolderLock(RunFolderLock&& other) noexcept;
    RunFolderLock& operator=(RunFolderLock&& other) noexcept;
    RunFolderLock(const RunFolderLock&) = delete;
    RunFolderLock& operator=(const RunFolderLock&) = delete;
    // Removes the lock file, then releases the lock.
    ~RunFolderLock();

    // Adds the port to the lock file; an OSError when it cannot be written.
    void set_port(int port);

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    RunFolderLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    void write_holder(const FolderHolder& holder);
    void release() noexcept;

    std::filesystem::path path_;
    int fd_ = -1;
    long pid_ = 0;
};

// The line a start refused by the lock prints: "run folder DIR is in use by
// norvik-sim (pid N, port P); stop it or pass another --run-dir", with DIR
// as the command line gave it. A port not yet known reads "port not yet
// known"; a pid not known, "pid unknown".
std::string run_folder_in_use_message(const std::string& dir_as_given, const FolderHolder& holder);

}  // namespace norvik::sim
