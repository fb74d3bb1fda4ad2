#include "support/held_console.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace norvik::testing {

bool shrink_pipe(int fd) {
    const int bytes = static_cast<int>(kHeldConsoleBytes);
    return ::fcntl(fd, F_SETPIPE_SZ, bytes) == bytes;
}

std::size_t fill_pipe(const std::filesystem::path& path, char filler) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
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
    return number == SYS_write && first == expected.str();
}

}  // namespace norvik::testing
