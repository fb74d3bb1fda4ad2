#pragma once
// A console that stopped reading (a pager waiting, a terminal paused with
// Ctrl-S), for tests of what a program writes to it: a pipe of the least
// size, filled up, so that the next write waits until it is read; and
// whether a thread is held in such a write.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace norvik::testing {

// The least size of a pipe (one page).
inline constexpr std::size_t kHeldConsoleBytes = 4096;

// Sets the pipe of `fd` (either end) to kHeldConsoleBytes; false if it
// cannot be.
bool shrink_pipe(int fd);

// Fills the pipe whose write end `path` names (a FIFO, or /proc/self/fd/N)
// with `filler` bytes until it is full, through a descriptor of its own
// that does not block (so the other writers' writes still wait); the bytes
// written.
std::size_t fill_pipe(const std::filesystem::path& path, char filler);

// Whether the thread `tid` of the process `pid` is held in a write to its
// descriptor `fd`.
bool held_in_write(pid_t pid, pid_t tid, int fd);

// Whether the thread `tid` of the process `pid` waits to write to its
// descriptor `fd`: held in a write to it, or waiting in poll(2) or ppoll(2)
// for it to take one (POLLOUT), as the console's writer waits. Reads the
// waiting thread's poll set from /proc/<pid>/mem (the test's own process or
// its child).
bool held_waiting_to_write(pid_t pid, pid_t tid, int fd);

// Whether some thread of `pid` waits so.
bool any_thread_waiting_to_write(pid_t pid, int fd);

}  // namespace norvik::testing
