#!/usr/bin/env bash
# test-windows.sh: the Windows part of the suite, after the Linux build in
# build/: cross-builds the program and its tests into build-win/, signing the
# programs and the MSI with a code-signing certificate made for this run
# (scripts/test-windows-signing.sh checks each signature and the signing's
# settings), runs the tests under Wine, then the end-to-end run against the
# Linux reference server and the MSI's install, upgrade and uninstall with the
# service under Wine, from the signed MSI that was verified.
# The Wine prefix is proven first, and the set-up's own tests run with it.
# Each step's wall time is printed, to keep an eye on CI's budget.
set -euo pipefail
cd "$(dirname "$0")/.."

timed() { # command...: runs it and prints how long it took
  local t0=$SECONDS rc=0
  "$@" || rc=$?
  echo "== $*: $((SECONDS - t0)) s$([ $rc = 0 ] || echo ", FAILED")"
  return $rc
}
win_ctest() {
  (source scripts/wine-env.sh && cd build-win && ctest --output-on-failure -j2) || return 1
  # Tests skipped under Wine, with their reasons.
  awk '/: Skipped$/ {getline; print "   skipped: " $0}' build-win/Testing/Temporary/LastTest.log
}

# The prefix is proven (and made when it does not work) before any step runs;
# without one, every Windows step would fail, each on its own, or hang.
wine_prefix() { (source scripts/wine-env.sh); }

# A throwaway code-signing certificate, valid for a few days, its key under a
# random password so that the password's way to osslsigncode is taken too.
signing=$(mktemp -d /tmp/de-win-signing.XXXXXX)
trap 'rm -rf "$signing"' EXIT
export DE_SIGN_CERT=$signing/cert.pem DE_SIGN_KEY=$signing/key.pem
DE_SIGN_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export DE_SIGN_PASSWORD
signing_cert() {
  openssl req -x509 -newkey rsa:3072 -sha256 -days 3 -subj "/CN=diriver-edivu test signing" \
    -addext extendedKeyUsage=codeSigning -addext keyUsage=critical,digitalSignature \
    -passout env:DE_SIGN_PASSWORD -keyout "$DE_SIGN_KEY" -out "$DE_SIGN_CERT" 2>"$signing/openssl.err" ||
    { cat "$signing/openssl.err" >&2; return 1; }
}
# The MSI test installs only a package whose signature was checked, and checks
# it once more right before: nothing between may have put another in its place.
signed_msi() {
  osslsigncode verify -CAfile "$DE_SIGN_CERT" -in "build-win/diriver-edivu-$(cat build-win/package-version.txt).msi" \
    >"$signing/verify.out" 2>&1 || { cat "$signing/verify.out"; return 1; }
}

status=0
signed=
if ! timed signing_cert; then
  status=1
elif ! timed scripts/build-windows.sh build-win; then
  status=1
elif ! timed wine_prefix; then
  echo "== no working Wine prefix: the Windows tests, the end-to-end run and the MSI test were not run"
  status=1
else
  if timed scripts/test-windows-signing.sh build-win; then signed=1; else status=1; fi
  timed scripts/test-windows-prefix.sh || status=1
  timed win_ctest || status=1
  timed scripts/test-windows-e2e.sh build build-win || status=1
  if [ -z "$signed" ]; then
    echo "== the MSI test was not run: the package's signature was not checked"
    status=1
  elif ! timed signed_msi; then
    status=1
  else
    timed scripts/test-windows-msi.sh build build-win || status=1
  fi
fi
exit $status
