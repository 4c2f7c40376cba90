#!/usr/bin/env bash
# Authenticode signing (scripts/sign-windows) with a certificate made here: a signed copy verifies
# against it; a wrong password or a missing certificate fails and leaves the file as it was; a
# time-stamp server that does not answer leaves the file signed without a stamp, and says so.
#   signing.sh SIGN_WINDOWS EXE
set -uo pipefail
sign=$1 exe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
faults=0
fault() { echo "FAIL $*"; faults=$((faults + 1)); }
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Vela Proba" -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1 || { echo "FAIL no certificate"; exit 1; }
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/proba.pfx" \
  -passout pass:tajna-proba >/dev/null 2>&1 || { echo "FAIL no .pfx"; exit 1; }
original=$(sha256sum <"$exe")

# case: password, time-stamp server, whether it signs, what it says
while IFS='|' read -r what password server signs says; do
  copy=$work/$what.exe
  cp "$exe" "$copy"
  args=()
  [[ -z $server ]] || args=(--timestamp "$server")
  out=$(VELA_SIGN_PASSWORD=$password "$sign" "${args[@]}" "$work/proba.pfx" "$copy" 2>&1) && rc=0 || rc=$?
  if [[ $signs == yes ]]; then
    ((rc == 0)) || fault "$what: exit $rc: $out"
    osslsigncode verify -in "$copy" -CAfile "$work/cert.pem" >"$work/verify.log" 2>&1 ||
      fault "$what: the signed copy does not verify: $(tail -3 "$work/verify.log")"
    grep -qi "digest algorithm *: *sha256" "$work/verify.log" || fault "$what: not a SHA-256 signature"
  else
    ((rc != 0)) || fault "$what: reported success"
    [[ $(sha256sum <"$copy") == "$original" ]] || fault "$what: the file was changed"
  fi
  [[ -z $says ]] || grep -qF -- "$says" <<<"$out" || fault "$what: does not say \"$says\": $out"
done <<'CASES'
plain|tajna-proba||yes|1 files signed (SHA-256), 0 with a time stamp
wrong-password|pogresna||no|wrong password
silent-time-stamp-server|tajna-proba|http://127.0.0.1:9/|yes|signed without a time stamp
CASES

# A certificate that is not there.
cp "$exe" "$work/none.exe"
if VELA_SIGN_PASSWORD=x "$sign" "$work/nema.pfx" "$work/none.exe" >/dev/null 2>&1; then
  fault "a missing certificate: reported success"
fi
echo "signing: $faults faults"
((faults == 0))
