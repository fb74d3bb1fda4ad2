#pragma once
// A core::FileOps for tests, installed with core::ScopedFileOps: counts the
// calls of each operation, can fail the n-th call of one operation with an
// errno value, and can cap the bytes a write call takes (a short write).
//
//   FakeFileOps ops;
//   ops.fail(FakeFileOps::Op::rename, EIO);
//   { core::ScopedFileOps scope(ops); save(...); }
//   EXPECT_EQ(ops.fsyncs, 1);

#include <cstddef>

#include "norvik/core/files.hpp"

namespace norvik::testing {

class FakeFileOps : public core::FileOps {
public:
    enum class Op { open, write, fsync, close, rename };

    FakeFileOps() = default;
    // Fails the `nth` call (1-based) of `op` with `error`.
    FakeFileOps(Op op, int error, int nth = 1) { fail(op, error, nth); }

    // Fails the `nth` call (1-based, counted from now) of `op` with `error`;
    // replaces an earlier fail().
    void fail(Op op, int error, int nth = 1);
    // Stops failing.
    void heal() { failing_ = false; }
    // Each write call takes at most `bytes` (0: no cap).
    void cap_writes(std::size_t bytes) { cap_ = bytes; }

    int open(const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, std::size_t size) override;
    int fsync(int fd) override;
    // The descriptor is released whether or not the call then fails, as on Linux.
    int close(int fd) override;
    int rename(const char* from, const char* to) override;

    int opens = 0;
    int writes = 0;
    int fsyncs = 0;
    int closes = 0;
    int renames = 0;

private:
    bool hits(Op op);

    bool failing_ = false;
    Op op_ = Op::write;
    int error_ = 0;
    int nth_ = 0;
    int seen_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace norvik::testing
