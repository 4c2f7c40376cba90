#!/usr/bin/env bash
# What Windows shows of our programs: each carries a VERSIONINFO of the project's version, with its
# own file name, and the tool its icon under the name Windows looks for.
#   resources.sh WINDRES VERSION EXE...
set -uo pipefail
windres=$1 version=$2
shift 2
faults=0
fault() { echo "FAIL $*"; faults=$((faults + 1)); }
for exe in "$@"; do
  name=$(basename "$exe")
  rc=$("$windres" -i "$exe" -O rc 2>&1) || { fault "$name: its resources cannot be read: $rc"; continue; }
  for want in "FILEVERSION ${version//./, }, 0" "PRODUCTVERSION ${version//./, }, 0" \
    "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
    "VALUE \"ProductName\", \"Install Vela\"" "VALUE \"CompanyName\", \"Vela Software\"" \
    "VALUE \"OriginalFilename\", \"$name\"" "VALUE \"FileDescription\", \"Install Vela - "; do
    grep -qF -- "$want" <<<"$rc" || fault "$name: no $want in its VERSIONINFO"
  done
  if [[ $name == vela-install.exe ]]; then
    grep -qF 'Type: group icon' <<<"$rc" && grep -qF 'Name: "MAINICON"' <<<"$rc" ||
      fault "$name: no icon group named MAINICON"
    ! grep -qF 'Name: "IDI_ICON1"' <<<"$rc" || fault "$name: still an icon named IDI_ICON1"
    grep -qE '^1 24 ' <<<"$rc" || fault "$name: no manifest"
  fi
done
echo "$# programs, $faults faults"
((faults == 0))
