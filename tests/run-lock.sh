#!/usr/bin/env bash
# The run command on one sandbox twice, the window offscreen: the second start refuses in one line
# naming the first, whose database still answers; closing the first stops its servers and says so.
#
#   tests/run-lock.sh BUILD_DIR     BUILD_DIR holds the built tool (src/vela-install)
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
sandbox=$work/sandbox
first_log=$work/first.log
first=

finish() {
  # Only what this test started: the first run's process group, then its servers by their folders.
  if [[ -n $first ]] && kill -0 "$first" 2>/dev/null; then
    kill -TERM -- "-$first" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
  fi
  "$root/depot/serve" --stop --pidfile "$sandbox/depot.pid" >/dev/null 2>&1 || true
  "$root/scripts/test-mariadb" stop "$sandbox/mariadb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  [[ -f $first_log ]] && sed 's/^/  first run: /' "$first_log" >&2
  exit 1
}

client=$(command -v mariadb || command -v mysql)
answers() {
  "$client" --defaults-file="$sandbox/mariadb/client.cnf" --connect-timeout=5 -N -e 'SELECT COUNT(*) FROM mysql.user' \
    >/dev/null 2>&1
}

export QT_QPA_PLATFORM=offscreen VELA_BUILD=$build VELA_SANDBOX=$sandbox
export XDG_CONFIG_HOME=$work/config # no DownloadBaseUrl configured: the demo
unset XDG_RUNTIME_DIR

# Its own process group, so that the end of the test reaches the window too.
setsid "$root/scripts/run" >"$first_log" 2>&1 &
first=$!

tool=
for _ in $(seq 600); do
  kill -0 "$first" 2>/dev/null || fail "the first run ended early"
  tool=$(pgrep -P "$first" -x vela-install || true)
  [[ -n $tool ]] && answers && break
  sleep 0.5
done
[[ -n $tool ]] || fail "the first run's window did not start within 5 minutes"
answers || fail "the first run's database does not answer"
server=$(<"$sandbox/mariadb/mysqld.pid")

rc=0
second=$("$root/scripts/run" 2>&1) || rc=$?
((rc != 0)) || fail "the second run started (exit 0): $second"
[[ $(wc -l <<<"$second") -eq 1 ]] || fail "the second run said more than one line: $second"
[[ $second == *"already running"*"(process $first)"* ]] || fail "the second run did not name the first: $second"

answers || fail "the first run's database no longer answers after the second start"
[[ $(<"$sandbox/mariadb/mysqld.pid") == "$server" ]] || fail "the first run's database was restarted"
kill -0 "$tool" 2>/dev/null || fail "the first run's window ended"

# Closing the window ends the first run, which stops its servers and says so.
kill -TERM "$tool"
for _ in $(seq 300); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$first" 2>/dev/null || fail "the first run did not end within 30 seconds of its window"
wait "$first" || true
grep -q "are stopped" "$first_log" || fail "the first run did not say that its servers stopped"
! kill -0 "$server" 2>/dev/null || fail "the database server still runs"
! grep -q XDG_RUNTIME_DIR "$first_log" || fail "the runtime folder warning is back"
echo "ok: the second run refused: $second"
