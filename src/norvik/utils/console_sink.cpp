// norvik.utils.logger: a console's identity and how it is written without
// waiting for its reader (console_detail.hpp says what the console's files
// hold).
//
// A console is what a descriptor writes to (ConsoleId): a pipe or socket, a
// regular file, or a character device; a descriptor on /dev/tty (or
// /dev/console) is the terminal it names, so that it and the terminal's other
// descriptors are one console. Each console is written without waiting, its
// descriptors' shared file status untouched (Sink): a pipe or socket with
// calls made not to wait (RWF_NOWAIT); a terminal through a description of
// it that is the console's own, opened with O_NONBLOCK by its descriptor's
// name (/proc/self/fd) or, for the controlling terminal, as /dev/tty;
// /dev/null and the other memory devices, regular files, directly. Where no
// such description can be had (a pseudo-terminal's master, a terminal opened
// exclusively or that the process may neither open by name nor has as its
// controlling terminal) and for any other character device, a thread of that
// console's own writes it with writes that wait (console_threads.cpp).
#include "norvik/utils/console_detail.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>

namespace norvik::utils::logger::detail {
namespace {

// The character device `fd` (of device number `device`) writes to: the
// terminal itself where `device` only names one (/dev/tty: the controlling
// terminal; /dev/console: the system console's), so that a descriptor on
// /dev/tty and one on the terminal it names are one console.
dev_t real_device(int fd, dev_t device) {
    if (::major(device) != 5 || (::minor(device) != 0 && ::minor(device) != 1)) return device;
    // The kernel's encoding of a device number in 32 bits is the C library's.
    unsigned int named = 0;
    if (::ioctl(fd, TIOCGDEV, &named) != 0) return device;
    return static_cast<dev_t>(named);
}

ConsoleId id_of(int fd, const struct stat& info) {
    const mode_t type = info.st_mode & S_IFMT;
    if (S_ISCHR(info.st_mode)) return ConsoleId{type, real_device(fd, info.st_rdev), 0};
    return ConsoleId{type, info.st_dev, info.st_ino};
}

}  // namespace

// The console `fd` writes to, as it is now.
ConsoleId console_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return ConsoleId{0, 0, static_cast<ino_t>(fd)};
    return id_of(fd, info);
}

namespace {

// Whether opening a terminal by name can give that very terminal: not a
// pseudo-terminal's master (/dev/ptmx, or a BSD-style /dev/pty*: opening it
// makes or takes another terminal).
bool reopens_as_itself(dev_t device) {
    const unsigned type = ::major(device), number = ::minor(device);
    if (type == 5 && number == 2) return false;  // /dev/ptmx
    return type != 2;                            // BSD-style pty masters
}

// `name` opened for writing without waiting, when it is the terminal
// `device`; else -1.
int open_terminal_as(const char* name, dev_t device) {
    const int own = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return -1;
    struct stat info {};
    if (::fstat(own, &info) != 0 || !S_ISCHR(info.st_mode) || real_device(own, info.st_rdev) != device ||
        ::isatty(own) != 1) {
        ::close(own);
        return -1;
    }
    return own;
}

// A description of the terminal `device` that `fd` writes to, the
// console's own, that does not wait (O_NONBLOCK on it changes nothing
// another process shares): opened by the descriptor's name, else, where that
// terminal is the controlling one, as /dev/tty (no /proc, a terminal the
// process may not open by its name). -1 when none can be had: a
// pseudo-terminal's master, a terminal opened exclusively, one that is
// neither openable by name nor the controlling terminal.
int open_nowait(int fd, dev_t device) {
    if (!reopens_as_itself(device)) return -1;
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    int own = open_terminal_as(name.c_str(), device);
    if (own < 0) own = open_terminal_as("/dev/tty", device);
    if (own < 0) return -1;
    if (own <= STDERR_FILENO) {
        // Kept off the standard numbers, which the program may mean to reuse.
        const int moved = ::fcntl(own, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(own);
        own = moved;
    }
    return own;
}

}  // namespace

// The queue of the console `fd` writes to, made on first use (how it is
// written decided then). Caller holds console().mutex.
Queue& queue_of(int fd) {
    struct stat info {};
    const bool seen = ::fstat(fd, &info) == 0;
    const ConsoleId id = seen ? id_of(fd, info) : ConsoleId{0, 0, static_cast<ino_t>(fd)};
    auto [it, made] = console().queues.try_emplace(id);
    Queue& queue = it->second;
    if (made) {
        queue.id = id;
        if (seen && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
            queue.sink = Sink::pipe;
        } else if (seen && S_ISCHR(info.st_mode) && ::major(info.st_rdev) != 1) {
            // Any character device but the memory ones (/dev/null, /dev/zero).
            queue.nowait = ::isatty(fd) == 1 ? open_nowait(fd, id.device) : -1;
            queue.sink = queue.nowait >= 0 ? Sink::terminal : Sink::writer;
        }
    }
    return queue;
}

// Bytes a pipe holds that its reader has not read (a socket: that the peer
// has not taken); nothing when the system does not say.
std::optional<int> unread_bytes(int fd) {
    struct stat info {};
    int unread = 0;
    if (::fstat(fd, &info) != 0) return std::nullopt;
    if (::ioctl(fd, S_ISSOCK(info.st_mode) ? SIOCOUTQ : FIONREAD, &unread) != 0) return std::nullopt;
    return unread;
}

namespace {

// The console's own description of a terminal, looked at again (the program
// may have closed it, and the number may name another file now); -1 when it
// no longer is that terminal. Caller holds console().mutex.
int terminal_nowait(Queue& queue, int fd) {
    struct stat info {};
    if (queue.nowait >= 0 && (::fstat(queue.nowait, &info) != 0 || !S_ISCHR(info.st_mode) ||
                              real_device(queue.nowait, info.st_rdev) != queue.id.device))
        queue.nowait = -1;  // not closed: the number is no longer the console's
    if (queue.nowait < 0) queue.nowait = open_nowait(fd, queue.id.device);
    return queue.nowait;
}

}  // namespace

// One write of what is left of `queue`'s first line that does not wait for
// the console: the bytes written, or -1 with errno (EAGAIN: no room now).
ssize_t write_now(Queue& queue, const Entry& line) {
    const char* const data = line.bytes.data() + queue.offset;
    const std::size_t size = line.bytes.size() - queue.offset;
    switch (queue.sink) {
        case Sink::pipe: {
            iovec part{const_cast<char*>(data), size};
            const ssize_t written = ::pwritev2(line.fd, &part, 1, -1, RWF_NOWAIT);
            if (written >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return written;
            // A system without RWF_NOWAIT on pipes: written once it reports
            // room, a write of at most PIPE_BUF then taking it at once.
            pollfd room{line.fd, POLLOUT, 0};
            const int ready = ::poll(&room, 1, 0);
            if (ready <= 0) {
                errno = ready == 0 ? EAGAIN : errno;
                return -1;
            }
            return ::write(line.fd, data, std::min<std::size_t>(size, PIPE_BUF));
        }
        case Sink::terminal: {
            const int own = terminal_nowait(queue, line.fd);
            if (own < 0) break;
            // The kept lines after it printed to the same descriptor go in the same
            // call: a terminal takes what it has room for, and the rest, cut
            // anywhere, goes first at the next call.
            std::array<iovec, 64> parts;
            std::size_t count = 0;
            parts[count++] = iovec{const_cast<char*>(data), size};
            for (auto it = queue.lines.begin() + 1; it != queue.lines.end() && count < parts.size() && it->fd == line.fd;
                 ++it)
                parts[count++] = iovec{it->bytes.data(), it->bytes.size()};
            return ::writev(own, parts.data(), static_cast<int>(count));
        }
        case Sink::writer:
        case Sink::file:
            return ::write(line.fd, data, size);
    }
    // A terminal with no description of its own any more: its thread writes it.
    queue.sink = Sink::writer;
    errno = EAGAIN;
    return -1;
}

// Writes `size` bytes to `fd`, waiting for the console as long as it takes.
void write_waiting(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Another program made the shared descriptor non-blocking.
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
        } else {
            return;
        }
    }
}

}  // namespace norvik::utils::logger::detail
