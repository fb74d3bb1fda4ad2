#pragma once

// Internal to the portfolio store library. An SQLite VFS for the store: the
// platform's default VFS, except that the write-ahead log's writes of one
// transaction reach the file in one write instead of two per page, that a
// transaction takes one shared-memory lock cycle (the write lock's) instead
// of three, and that it tells the claims' registry when a connection's
// database file opens and closes (note_store_connection_opened in
// service_detail.hpp), so that the registry never closes a descriptor of a
// file while a store connection may hold SQLite's locks on it. How the kept
// read slot stands among the other locks of a store file: the table at the
// head of service_store_lock.cpp.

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
// and a failed write is reported by that same write call. When a log
// generation starts (its header written at offset 0), the record of the file
// it is written on goes into the store's lock file, synced, before the header
// does (record_log_start in service_detail.hpp). Any other call on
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
// frames only up to the lowest locked mark). So back-to-back fills take and
// release the write lock and nothing else; every 64th transaction in a row
// SQLite moves the mark as usual. Between transactions other connections and
// processes see what a reader would hold: one read slot shared. The kept
// slot never holds them up:
// - when the write lock is refused (another connection's writer, or a FULL,
//   RESTART or TRUNCATE checkpoint that holds it and may be waiting for the
//   kept slot), the read slot SQLite lets go before it retries is really let
//   go, and none is kept until a transaction got the write lock at its first
//   request and committed;
// - a slot kept 1-2 ms with no transaction begun through it is let go by a
//   thread of the process (started at the first store file's open, never
//   stopped), so an idle store holds no slot, as with SQLite's own VFS: a
//   checkpointer that does not wait (busy timeout 0) copies every frame and
//   may restart the log. Where SQLite is not built thread-safe no slot is
//   kept at all.
// So another process may read the file, write it, and checkpoint it in any
// mode at any busy timeout, with the results SQLite's own VFS gives, and the
// store's writes wait at most for the checkpoint's copy. This connection's
// own checkpoints, any other lock request and the file's unmap and close
// release the kept slot first. The rules, the SQLite version whose slot
// search they rely on and the tests that guard them are in
// service_store_wal_locks.hpp. The database file, its locks and the shared
// memory are otherwise the default VFS's.
const char* wal_batching_vfs();

}  // namespace norvik::trader_core::portfolio::service::detail
