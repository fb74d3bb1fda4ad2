#!/usr/bin/python3
"""A second process that holds a portfolio store's write lock for a while, as
a database browser with unsaved changes or an sqlite3 shell left inside a
transaction does: python3's own sqlite3 module (the system's libsqlite3 and
its default VFS) begins a write transaction, waits, and commits.

    store_write_lock.py DB HOLD_SECONDS [after-fill|at-once] [IMMEDIATE|EXCLUSIVE]

after-fill (the default) takes the lock when the run's account save is the
next writer: the store holds a trade newer than the account save it
recorded (meta.account_saved_trade_id), so the run's once-a-second account
timer has a save to make, and the fill came 0.1 to 0.5 s ago, so the bar
closes of that moment are over and the next ones (fills of their own) are
more than a second away. It looks every 5 ms without locking, and once more
inside the transaction (a save recorded meanwhile: it lets go and waits for
the next fill). at-once takes the lock at once, as before a run starts on
the store. Either way it first waits for the store's tables (trades and
meta): a run creates the store's file before it creates them. The
transaction is BEGIN IMMEDIATE unless EXCLUSIVE is given. It
prints "locked TRADE MARK" when it holds the lock, TRADE the latest trade
id and MARK the recorded save, and "released" after the commit."""

import sqlite3
import sys
import time

LOOK_EVERY = 0.005
FILL_AGE = (0.1, 0.5)


def figures(connection):
    last = connection.execute("SELECT COALESCE(MAX(id), 0) FROM trades").fetchone()[0]
    row = connection.execute("SELECT value FROM meta WHERE key = 'account_saved_trade_id'").fetchone()
    mark = int(row[0]) if row else 0
    return last, mark


def wait_for_tables(connection):
    while True:
        names = {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if {"trades", "meta"} <= names:
            return
        time.sleep(LOOK_EVERY)


def lock_after_fill(connection, begin):
    last, mark = figures(connection)
    fill_seen = None
    while True:
        time.sleep(LOOK_EVERY)
        now = time.monotonic()
        previous_last = last
        last, mark = figures(connection)
        if last != previous_last:
            fill_seen = now
        if last > mark and fill_seen is not None and FILL_AGE[0] <= now - fill_seen <= FILL_AGE[1]:
            connection.execute(begin)
            last, mark = figures(connection)
            if last > mark:
                return last, mark
            connection.execute("ROLLBACK")


def lock_at_once(connection, begin):
    connection.execute(begin)
    return figures(connection)


def main():
    path, hold = sys.argv[1], float(sys.argv[2])
    when = sys.argv[3] if len(sys.argv) > 3 else "after-fill"
    begin = "BEGIN " + (sys.argv[4] if len(sys.argv) > 4 else "IMMEDIATE")
    connection = sqlite3.connect(path, timeout=10.0, isolation_level=None)
    take = {"after-fill": lock_after_fill, "at-once": lock_at_once}[when]
    wait_for_tables(connection)
    last, mark = take(connection, begin)
    print(f"locked {last} {mark}", flush=True)
    time.sleep(hold)
    connection.execute("COMMIT")
    print("released", flush=True)


if __name__ == "__main__":
    main()
