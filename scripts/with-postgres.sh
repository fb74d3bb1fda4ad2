#!/usr/bin/env bash
# with-postgres.sh CMD [ARGS...]
# Starts a throwaway PostgreSQL server on 127.0.0.1 (private data folder, free
# port), exports DB_HOST, DB_PORT, DB_NAME, DB_USER and DB_PASSWORD for it, runs
# the command, stops the server and removes the folder. Exits with the
# command's exit code. As root, the server runs as the "postgres" user.
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$PGBIN" ] || [ ! -x "$PGBIN/initdb" ]; then
  echo "with-postgres: no PostgreSQL server binaries found" >&2
  exit 1
fi

root=$(mktemp -d /tmp/norvik-pg.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
RUNAS=()
if [ "$(id -u)" = 0 ]; then
  id -u postgres >/dev/null 2>&1 || useradd --system --home-dir /nonexistent --shell /usr/sbin/nologin postgres
  chown postgres: "$root"
  RUNAS=(runuser -u postgres --)
fi

started=0
cleanup() {
  if [ "$started" = 1 ]; then
    "${RUNAS[@]}" "$PGBIN/pg_ctl" -D "$root/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

if ! "${RUNAS[@]}" "$PGBIN/initdb" -D "$root/data" -U postgres -A trust -E UTF8 --no-locale >"$root/initdb.log" 2>&1; then
  echo "with-postgres: initdb failed:" >&2; cat "$root/initdb.log" >&2; exit 1
fi
if ! "${RUNAS[@]}" "$PGBIN/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $root -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >/dev/null; then
  echo "with-postgres: server did not start:" >&2; cat "$root/server.log" >&2; exit 1
fi
started=1
"${RUNAS[@]}" "$PGBIN/createdb" -h 127.0.0.1 -p "$port" -U postgres norvik_test

export DB_HOST=127.0.0.1 DB_PORT="$port" DB_NAME=norvik_test DB_USER=postgres DB_PASSWORD=

set +e
"$@"
rc=$?
set -e
exit "$rc"
