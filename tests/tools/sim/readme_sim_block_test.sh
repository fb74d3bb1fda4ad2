#!/usr/bin/env bash
# The simulator block (docs/simulator.md), run as a user runs it: sourced in a shell
# (from a folder that holds build-demo/bin/norvik-sim), then, while its
# simulator runs, sourced again in the same shell: pasted twice in a row
# (from the folder the first paste left the shell in), then once more from
# the folder it started from. Each later start is refused, as the run folder
# is in use, and the shell keeps the token the running simulator knows.
# Then pasted in another shell: refused too, with a token of its own unless
# that shell was first handed the first one's token, as the page says.
#
#   readme_sim_block_test.sh PAGE.md NORVIK_SIM_PROGRAM
set -u
readme=$1
program=$2

work=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        # A simulator still starting may not answer SIGINT yet.
        kill -INT "$sim_pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The first ```sh block that makes NORVIK_SIM_TOKEN, as it stands.
block=$work/block.sh
awk '/^```sh$/ { inside = 1; text = ""; next }
     /^```$/ { if (inside && text ~ /NORVIK_SIM_TOKEN/) { printf "%s", text; exit } inside = 0; next }
     inside { text = text $0 "\n" }' "$readme" >"$block"
[ -s "$block" ] || fail "no simulator block in $readme"
grep -q 'build-demo/bin/norvik-sim' "$block" || fail "the block no longer starts build-demo/bin/norvik-sim"
mkdir -p "$work/build-demo/bin"
ln -s "$program" "$work/build-demo/bin/norvik-sim"

unset NORVIK_SIM_TOKEN ARDENT_TOKEN NORVIK_SETTINGS
cd "$work" || fail "cannot enter $work"
. "$block" >"$work/first.log" 2>&1
sim_pid=$!
token=${NORVIK_SIM_TOKEN:-}
[ -n "$token" ] || fail "the block made no token: $(cat "$work/first.log")"
[ "${ARDENT_TOKEN:-}" = "$token" ] || fail "the first start left ARDENT_TOKEN unset or another token: $(cat "$work/first.log")"
[ "${NORVIK_SETTINGS:-}" = "$work/my-run/sim/settings.json" ] || fail "sim.env was not loaded: '${NORVIK_SETTINGS:-}'"
kill -0 "$sim_pid" 2>/dev/null || fail "the simulator is not running"

# paste_again NAME: the block sourced once more where the shell is now.
paste_again() {
    local err=$work/$1.err before=$!
    . "$block" 2>"$err"
    local pid=$!
    [ "$pid" != "$before" ] || fail "$1 paste (from $PWD): the block started no simulator: $(cat "$err")"
    wait "$pid"
    local status=$?
    [ "$status" -eq 1 ] || fail "$1 paste (from $PWD): the start ended with status $status, not 1: $(cat "$err")"
    grep -q "is in use by norvik-sim (pid $sim_pid" "$err" || fail "$1 paste (from $PWD): no refusal: $(cat "$err")"
    [ "$NORVIK_SIM_TOKEN" = "$token" ] || fail "$1 paste: the refused start replaced NORVIK_SIM_TOKEN"
    [ "$ARDENT_TOKEN" = "$token" ] || fail "$1 paste: the refused start replaced ARDENT_TOKEN"
    kill -0 "$sim_pid" 2>/dev/null || fail "$1 paste: the first simulator stopped"
}

# Pasted again at once, in the folder the first paste left the shell in.
paste_again second
# And from the folder the first paste started in.
cd "$work" || fail "cannot enter $work"
paste_again third
echo "the refused starts left the shell's token as it was"

# other_shell NAME [NAME=VALUE...]: the block pasted from the checkout's
# folder in another shell (a process of its own, which has none of this
# shell's variables but those given); prints the start's status and the
# variables the block left.
other_shell() {
    local name=$1
    shift
    (cd "$work" && env -u NORVIK_SIM_TOKEN -u ARDENT_TOKEN -u NORVIK_SETTINGS "$@" bash -c \
        '. "$1" 2>"$2"; wait $!; echo "status $?"; echo "token $ARDENT_TOKEN"; echo "settings $NORVIK_SETTINGS"' \
        _ "$block" "$work/$name.err")
}
# Another shell as it stands: refused, and its token is not the simulator's.
said=$(other_shell other-shell)
grep -qx "status 1" <<<"$said" || fail "other shell: the start was not refused: $said $(cat "$work/other-shell.err")"
grep -q "is in use by norvik-sim (pid $sim_pid" "$work/other-shell.err" || fail "other shell: no refusal"
grep -qx "token $token" <<<"$said" && fail "other shell: made the running simulator's token by itself"
# Handed the first shell's token first, as the page says: refused, with
# the running simulator's settings and token.
said=$(other_shell handed-shell "NORVIK_SIM_TOKEN=$token")
grep -qx "status 1" <<<"$said" || fail "handed shell: the start was not refused: $said $(cat "$work/handed-shell.err")"
grep -q "is in use by norvik-sim (pid $sim_pid" "$work/handed-shell.err" || fail "handed shell: no refusal"
grep -qx "token $token" <<<"$said" || fail "handed shell: ARDENT_TOKEN is not the running simulator's token: $said"
grep -qx "settings $work/my-run/sim/settings.json" <<<"$said" || fail "handed shell: sim.env was not loaded: $said"
kill -0 "$sim_pid" 2>/dev/null || fail "another shell's paste stopped the first simulator"
echo "another shell handed the first one's token runs against the running simulator"

# fresh_checkout NAME START: a checkout folder whose build-demo/bin/norvik-sim
# runs START (a shell script given the real program's path and the options)
# and whose my-run/sim holds the files an earlier simulator, stopped since,
# left: a sim.env pointing elsewhere and a ready.json naming a pid that has
# ended. Prints the folder.
fresh_checkout() {
    local folder=$work/$1 dead_pid
    mkdir -p "$folder/build-demo/bin" "$folder/my-run/sim"
    printf '#!/bin/sh\nprogram=%s\n%s\n' "$program" "$2" >"$folder/build-demo/bin/norvik-sim"
    chmod +x "$folder/build-demo/bin/norvik-sim"
    dead_pid=$(sh -c 'echo $$')
    printf 'export NORVIK_SETTINGS=/stale/settings.json\n' >"$folder/my-run/sim/sim.env"
    printf '{\n  "pid": %s,\n  "port": 1\n}\n' "$dead_pid" >"$folder/my-run/sim/ready.json"
    echo "$folder"
}
# pasted_in FOLDER NAME: the block pasted in a shell of its own from FOLDER;
# prints the variables it left, then stops the simulator it started (by
# SIGTERM: a background job of a shell without job control ignores SIGINT
# until the program sets its own handler, which one still starting has not).
pasted_in() {
    (cd "$1" && env -u NORVIK_SIM_TOKEN -u ARDENT_TOKEN -u NORVIK_SETTINGS bash -c \
        '. "$1" 2>"$2"; echo "token $ARDENT_TOKEN"; echo "made $NORVIK_SIM_TOKEN"; echo "settings $NORVIK_SETTINGS"
         kill -TERM $! 2>/dev/null; wait $!' _ "$block" "$work/$2.err")
}

# A simulator slow to come up (on a loaded machine, say) beside the files an
# earlier one left: the block waits for this one's files, not a fixed time.
slow=$(fresh_checkout slow 'sleep 2; exec "$program" "$@"')
said=$(pasted_in "$slow" slow)
grep -qx "settings $slow/my-run/sim/settings.json" <<<"$said" || fail "slow start: sim.env was not this simulator's: $said $(cat "$work/slow.err")"
made=$(sed -n 's/^made //p' <<<"$said")
[ -n "$made" ] && grep -qx "token $made" <<<"$said" || fail "slow start: the token was not handed on: $said"
echo "a simulator slow to come up is waited for"

# A simulator that does not come up: one line says so, and nothing stale is
# loaded.
dead=$(fresh_checkout dead 'echo "norvik-sim: cannot start" >&2; exit 1')
said=$(pasted_in "$dead" dead)
grep -qx "settings " <<<"$said" || fail "failed start: settings were loaded: $said"
grep -qx "token " <<<"$said" || fail "failed start: a token was handed on: $said"
grep -q "norvik-sim did not come up" "$work/dead.err" || fail "failed start: no line says so: $(cat "$work/dead.err")"
echo "a simulator that does not come up is said so"
