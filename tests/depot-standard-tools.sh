#!/usr/bin/env bash
# A list that vela-depot publishes is read by the standard tools: sha256sum -c --strict takes it
# whole (the "#size" and "#blake2b" lines are comments to it), and the "#blake2b" lines, once given
# b2sum's two blanks, pass b2sum -c --strict: the tool's BLAKE2b is b2sum's own. A changed byte fails both.
#
#   tests/depot-standard-tools.sh VELA_DEPOT
set -euo pipefail
tool=$1
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
depot=$work/depot
mkdir -p "$depot/install/alati" "$depot/install/ESIRVela"
: >"$depot/install/alati/empty.txt"
printf 'abc' >"$depot/install/alati/abc.txt"
head -c 3000001 /dev/urandom >"$depot/install/ESIRVela/castell8.zip"
head -c 1000 /dev/urandom >"$depot/install/alati/with blank.exe"

"$tool" publish "$depot" --key "$root/depot/demo-key/minisign.key" >/dev/null
list=$depot/install/SHA256SUMS
blake_lines=$(grep -c '^#blake2b ' "$list")
sha_lines=$(grep -vc '^#' "$list")
[[ $blake_lines == 4 && $sha_lines == 4 ]] || { echo "expected 4 lines of each, got $blake_lines and $sha_lines" >&2; exit 1; }
grep -q "^#blake2b ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923 install/alati/abc.txt$" "$list" ||
  { echo "BLAKE2b-512 of \"abc\" is not the standard one:" >&2; cat "$list" >&2; exit 1; }

blake_list() { sed -n 's/^#blake2b \([0-9a-f]\{128\}\) /\1  /p' "$list"; }
(cd "$depot" && sha256sum -c --strict --quiet install/SHA256SUMS)
(cd "$depot" && blake_list | b2sum -c --strict --quiet)

printf 'x' | dd of="$depot/install/ESIRVela/castell8.zip" bs=1 seek=1500000 conv=notrunc status=none
if (cd "$depot" && sha256sum -c --quiet install/SHA256SUMS) >/dev/null 2>&1; then
  echo "sha256sum took a changed file" >&2; exit 1
fi
if (cd "$depot" && blake_list | b2sum -c --quiet) >/dev/null 2>&1; then
  echo "b2sum took a changed file" >&2; exit 1
fi
echo "standard tools: ok"
