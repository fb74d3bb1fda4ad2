#!/usr/bin/python3
"""A second process that checkpoints a WAL database, as a user shrinking the
log or any tool that checkpoints does: python3's own sqlite3 module (the
system's libsqlite3 and its default VFS).

    checkpointer.py DB MODE BUSY_TIMEOUT_SECONDS PACE

MODE is PASSIVE, FULL, RESTART or TRUNCATE. PACE "timer": a checkpoint every
0.5 s, at whatever moment the writer is at, until standard input ends.
PACE "forever": the same until the process is killed. PACE "after-fill":
the writer sends a line after each of its fills and waits for "go"; once
0.5 s passed since the last checkpoint, the checkpoint runs 100 ms after a
fill (the writer idle), then "go" is sent. Each checkpoint
prints "ckpt BUSY LOG COPIED MILLISECONDS" (the three numbers of PRAGMA
wal_checkpoint); an exception prints "error TEXT"."""

import select
import sqlite3
import sys
import time

EVERY = 0.5
AFTER_FILL = 0.1


def main():
    path, mode, timeout, pace = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    connection = sqlite3.connect(path, timeout=timeout, isolation_level=None)

    def checkpoint():
        started = time.monotonic()
        try:
            busy, log, copied = connection.execute(f"PRAGMA wal_checkpoint({mode})").fetchone()
            took = (time.monotonic() - started) * 1000.0
            print(f"ckpt {busy} {log} {copied} {took:.1f}", flush=True)
        except sqlite3.Error as failure:
            print(f"error {failure}", flush=True)

    last = time.monotonic()
    if pace == "forever":
        while True:
            time.sleep(EVERY)
            checkpoint()
    if pace == "timer":
        while True:
            readable, _, _ = select.select([sys.stdin], [], [], max(0.0, last + EVERY - time.monotonic()))
            if readable and not sys.stdin.readline():
                return
            if time.monotonic() >= last + EVERY:
                last = time.monotonic()
                checkpoint()
    for _ in sys.stdin:
        if time.monotonic() >= last + EVERY:
            time.sleep(AFTER_FILL)
            last = time.monotonic()
            checkpoint()
        print("go", flush=True)


if __name__ == "__main__":
    main()
