#!/usr/bin/env bash
# The throwaway database server: several started side by side all come up, and one that cannot
# start says why (the command and the log's error lines, not the installer's generic advice).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
holder=

finish() {
  [[ -n $holder ]] && kill "$holder" 2>/dev/null || true
  for d in "$work"/side-*; do
    [[ -d $d ]] && "$root/scripts/test-mariadb" stop "$d" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Each one initialises its data on first use; a server's start once removed the temporary tables
# of another one's initialisation in the shared /tmp.
pids=()
for i in 1 2 3 4 5 6; do
  "$root/scripts/test-mariadb" start "$work/side-$i" >"$work/side-$i.out" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || fail "server $((i + 1)) of 6 started side by side did not come up: $(cat "$work/side-$((i + 1)).out")"
done

# A port taken by another program: the server refuses to start.
port_file=$work/port
python3 - "$port_file" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(120)
PY
holder=$!
for _ in $(seq 100); do [[ -s $port_file ]] && break; sleep 0.1; done
[[ -s $port_file ]] || fail "no port was taken"
"$root/scripts/test-mariadb" stop "$work/side-1" >/dev/null
rc=0
said=$("$root/scripts/test-mariadb" start "$work/side-1" "$(<"$port_file")" 2>&1) || rc=$?
((rc != 0)) || fail "the server started on a taken port: $said"
[[ $said == *"server exited during start"* ]] || fail "no word on what failed: $said"
[[ $said == *"command: "*"--port=$(<"$port_file")"* ]] || fail "the command is not shown: $said"
[[ $said == *"Address already in use"* ]] || fail "the error line is not shown: $said"
echo "ok: side by side all came up; a taken port says: $(grep -m1 'Address already in use' <<<"$said")"
