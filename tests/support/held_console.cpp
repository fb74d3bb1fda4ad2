/*
 * Sets up a full pipe and tells from /proc whether a thread is stuck writing to it. shrink_pipe()
 * comes before fill_pipe(), so that few bytes fill it. The held checks then read the thread's
 * current system call, and each answer holds only for the moment of reading.
 */
#include "support/held_console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <fstream>
#include <sstream>
#include <string>

namespace norvik::testing {

bool shrink_pipe(int fd) {
    const int bytes = static_cast<int>(kHeldConsoleBytes);
    // The kernel may round the size up and returns what it set, so a system with 16384-byte pages
    // gives false.
    return ::fcntl(fd, F_SETPIPE_SZ, bytes) == bytes;
}

std::size_t fill_pipe(const std::filesystem::path& path, char filler) {
    // Opening a FIFO without a reader fails here, which gives 0, as an already full pipe does.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // Single bytes fill the pipe to its last free byte; a larger write could be refused while some
    // room remains.
    std::size_t written = 0;
    while (::write(fd, &filler, 1) == 1) ++written;
    ::close(fd);
    return written;
}

bool held_in_write(pid_t pid, pid_t tid, int fd) {
    // The system call the thread is in: its number, then its arguments in hex.
    std::ifstream call("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first;
    call >> number >> first;
    std::ostringstream expected;
    expected << "0x" << std::hex << fd;
    // The file shows arguments as prefixed hex, so descriptor 10 must match "0xa".
    return number == SYS_write && first == expected.str();
}

bool held_waiting_to_write(pid_t pid, pid_t tid, int fd) {
    if (held_in_write(pid, tid, fd)) return true;
    std::ifstream call("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string fds_text, count_text;
    call >> number >> fds_text >> count_text;
    // For poll and ppoll the first two arguments are the array's address and its entry count.
    if (number != SYS_poll && number != SYS_ppoll) return false;
    const unsigned long long address = std::stoull(fds_text, nullptr, 16);
    const unsigned long long count = std::stoull(count_text, nullptr, 16);
    if (count == 0 || count > 64) return false;
    std::vector<pollfd> watched(count);
    const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    const int memory = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) return false;
    // The address is valid only in the other process, so it serves as the offset into that
    // process's memory file.
    const std::size_t bytes = count * sizeof(pollfd);
    const bool read =
        ::pread(memory, watched.data(), bytes, static_cast<off_t>(address)) == static_cast<ssize_t>(bytes);
    ::close(memory);
    if (!read) return false;
    for (const pollfd& entry : watched)
        if (entry.fd == fd && (entry.events & POLLOUT) != 0) return true;
    return false;
}

bool any_thread_waiting_to_write(pid_t pid, int fd) {
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error)) {
        // A field that does not parse as a number throws; that thread is skipped and the scan goes
        // on.
        try {
            if (held_waiting_to_write(pid, static_cast<pid_t>(std::stol(it->path().filename().string())), fd))
                return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

}  // namespace norvik::testing
