/*
 * Turns prints into CSV text and gathers it in memory, so that many rows go out in one write. The
 * constructor opens the file and puts the header in the buffer, add() appends rows and flush()
 * hands the text to write_out(), which counts the bytes that reached the file. A descriptor of -1
 * marks a stopped dump, and add() and flush() both check for it.
 */
#include "norvik_sim/tick_dump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "norvik/core/csv.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::sim {

namespace {

constexpr std::string_view kHeader = "symbol,time,price,volume,bid,ask\r\n";

}  // namespace

std::string tick_row(const Print& print) {
    const core::DateTime utc = print.time.to_utc();
    char millis[8];
    // The remainder keeps the sign of a time before 1970, so adding 1000 and reducing again brings
    // it into 0 to 999: -1 gives 999, and 1500 gives 500.
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>((utc.unix_millis() % 1000 + 1000) % 1000));
    const std::string fields[] = {print.symbol,
                                  utc.strftime("%Y-%m-%dT%H:%M:%S") + millis + "Z",
                                  core::repr_double(print.price),
                                  std::to_string(print.size),
                                  core::repr_double(print.bid),
                                  core::repr_double(print.ask)};
    return core::csv::format_record(fields);
}

TickDump::TickDump(const std::filesystem::path& path, std::size_t buffer_bytes, std::uint64_t max_bytes)
    : path_(path), buffer_bytes_(buffer_bytes), max_bytes_(max_bytes) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) throw OSError("cannot write " + path.string() + ": " + std::strerror(errno));
    buffer_.reserve(buffer_bytes_ + 256);
    buffer_ = kHeader;
}

TickDump::~TickDump() {
    flush();
    if (fd_ >= 0) ::close(fd_);
}

void TickDump::add(const Print& print) {
    // Buffered bytes count as well as written ones: with a limit of 100, a total of 99 still takes
    // a whole row and 100 drops it.
    if (fd_ < 0 || written_ + buffer_.size() >= max_bytes_) {
        ++dropped_;
        return;
    }
    buffer_ += tick_row(print);
    buffer_ += "\r\n";
    ++rows_;
    if (buffer_.size() >= buffer_bytes_) flush();
}

void TickDump::flush() {
    if (buffer_.empty() || fd_ < 0) return;
    if (!write_out(buffer_)) {
        ::close(fd_);
        fd_ = -1;
    }
    buffer_.clear();
}

bool TickDump::write_out(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        // A signal that interrupts the write before any byte is taken is no failure, so the same
        // remainder is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    written_ += done;
    return true;
}

}  // namespace norvik::sim
