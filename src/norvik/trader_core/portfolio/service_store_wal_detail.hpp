#pragma once

// Internal to the portfolio store library. An SQLite VFS for the store: the
// platform's default VFS, except that the write-ahead log's writes of one
// transaction reach the file in one write instead of two per page.

namespace norvik::trader_core::portfolio::service::detail {

// The name of the VFS, registered (not as the default) on first call.
//
// SQLite writes each log frame as a 24-byte header and a page, one `pwrite`
// each; a fill touching three pages made six. Here contiguous writes to the
// log gather in memory and go to the file in one write when the commit
// frame's page is written (a header whose "database size after commit" is
// non-zero), before SQLite publishes the commit to readers and before
// COMMIT returns: every frame of a commit that returned is in the file, for
// every transaction size (a killed process loses nothing more), and a failed
// write is reported by that same write call. Any other call on the log
// (read, sync, size, truncate, close, file control) and any write that does
// not continue the gathered bytes first writes out what is gathered; a write
// inside what was already written (a transaction that spilled to the log
// rewriting its own frames) goes to the file at once. The database file, its
// locks and the shared-memory index are the default VFS's, untouched.
const char* wal_batching_vfs();

}  // namespace norvik::trader_core::portfolio::service::detail
