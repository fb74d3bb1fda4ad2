/*
 * Counts each operation, then either fails it with the chosen errno or passes it to the real
 * FileOps.
 */
#include "support/fake_file_ops.hpp"

#include <cerrno>

namespace norvik::testing {

void FakeFileOps::fail(Op op, int error, int nth) {
    failing_ = true;
    op_ = op;
    error_ = error;
    nth_ = nth;
    seen_ = 0;
}

bool FakeFileOps::hits(Op op) {
    // The short circuit counts only calls of the chosen operation. With nth 2, the first passes,
    // the second fails and the third passes again.
    if (!failing_ || op != op_ || ++seen_ != nth_) return false;
    errno = error_;
    return true;
}

int FakeFileOps::open(const char* path, int flags, mode_t mode) {
    ++opens;
    if (hits(Op::open)) return -1;
    return FileOps::open(path, flags, mode);
}

ssize_t FakeFileOps::write(int fd, const void* data, std::size_t size) {
    ++writes;
    if (hits(Op::write)) return -1;
    if (cap_ != 0 && size > cap_) size = cap_;
    return FileOps::write(fd, data, size);
}

int FakeFileOps::fsync(int fd) {
    ++fsyncs;
    if (hits(Op::fsync)) return -1;
    return FileOps::fsync(fd);
}

int FakeFileOps::close(int fd) {
    ++closes;
    // The real close comes first, so it cannot overwrite the errno that hits() sets.
    const int rc = FileOps::close(fd);
    if (hits(Op::close)) return -1;
    return rc;
}

int FakeFileOps::rename(const char* from, const char* to) {
    ++renames;
    if (hits(Op::rename)) return -1;
    return FileOps::rename(from, to);
}

}  // namespace norvik::testing
