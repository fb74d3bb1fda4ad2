#pragma once

// Internal to the portfolio store library. An SQLite VFS for the store: the
// platform's default VFS, except that the write-ahead log's writes of one
// transaction reach the file in one write instead of two per page, and that
// a transaction takes one shared-memory lock cycle (the write lock's)
// instead of three.

namespace norvik::trader_core::portfolio::service::detail {

// The name of the VFS, registered (not as the default) on first call.
//
// The log. SQLite writes each log frame as a 24-byte header and a page, one
// `pwrite` each; a fill touching three pages made six. Here contiguous writes
// to the log gather in memory and go to the file in one write when the
// commit frame's page is written (a header whose "database size after
// commit" is non-zero), before SQLite publishes the commit to readers and
// before COMMIT returns: every frame of a commit that returned is in the
// file, for every transaction size (a killed process loses nothing more),
// and a failed write is reported by that same write call. Any other call on
// the log (read, sync, size, truncate, close, file control) and any write
// that does not continue the gathered bytes first writes out what is
// gathered; a write inside what was already written (a transaction that
// spilled to the log rewriting its own frames) goes to the file at once.
//
// The shared-memory locks. A connection opened through this VFS keeps the
// shared lock of the read slot its last transaction used after SQLite
// releases it, and begins its next transaction through that slot's read mark
// instead of moving a mark to the end of the log first (SQLite's own path for
// a reader that finds every slot busy, which a checkpoint respects by copying
// frames only up to the lowest locked mark). So a fill takes and releases the
// write lock and nothing else; every 64th transaction in a row SQLite moves
// the mark as usual. Between transactions other connections and processes
// see what a reader would hold: one read slot shared. They read and write
// the file as before; their checkpoints copy frames up to the kept mark
// (this connection's own checkpoints release the slot first, copy all and
// let the log start over); a RESTART or TRUNCATE checkpoint by another
// connection, which needs every read slot, is answered busy while the slot
// is kept, that is until this connection closes. Any lock request other than
// those of a transaction's begin releases the kept slot before it is passed
// on, as does the file's close. The database file,
// its locks and the shared memory are otherwise the default VFS's.
const char* wal_batching_vfs();

}  // namespace norvik::trader_core::portfolio::service::detail
