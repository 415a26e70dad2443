#!/usr/bin/env bash
# test-windows-signing.sh [WINDOWS_BUILD]: the code signing of the Windows
# build, with the code-signing certificate, key and password in DE_SIGN_CERT,
# DE_SIGN_KEY and DE_SIGN_PASSWORD (test-windows.sh makes a throwaway one):
#   1. scripts/sign-windows.sh's settings, a table of cases on copies of the
#      built program: each form of certificate and key signs, replacing an
#      earlier signature; a wrong or missing password, a key of another
#      certificate, a half-given setting or an unreachable time-stamping server
#      fails, saying why, and leaves the file unsigned and nothing beside it;
#      without settings the file is left unsigned and one line says so;
#      files signed together are signed all or none. A
#      recording osslsigncode first on PATH shows the password in no argument
#      and not in osslsigncode's environment, and -readpass used;
#   2. scripts/build-windows.sh with a wrong password fails and leaves no
#      installer and no SHA256SUMS, then builds again with the right one;
#   3. the build's programs, its settings DLL and the installer verify against
#      the certificate, the installer holds the signed programs and DLL, and
#      SHA256SUMS matches; a copy with one byte changed, or without its
#      signature, fails the same check, so the check is shown to bite.
# The build is left signed, and its installer verified, for the MSI test.
# Exits non-zero on the first check that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
win=${1:-build-win}
: "${DE_SIGN_CERT:?give the code-signing certificate in DE_SIGN_CERT}"
: "${DE_SIGN_KEY:?give its key in DE_SIGN_KEY}"
: "${DE_SIGN_PASSWORD:?give the password of its key in DE_SIGN_PASSWORD}"
ca=$DE_SIGN_CERT key=$DE_SIGN_KEY pw=$DE_SIGN_PASSWORD
unset DE_SIGN_CERT DE_SIGN_KEY DE_SIGN_PASSWORD
version=$(cat "$win/package-version.txt")
msi_name=diriver-edivu-$version.msi
shipped=(diriver-edivu.exe diriver-edivu-service.exe diriver-edivu-setup.dll "$msi_name")
for f in "${shipped[@]}"; do
  [ -f "$win/$f" ] || { echo "missing $win/$f: run scripts/build-windows.sh first" >&2; exit 1; }
done
source scripts/work-dir.sh de-win-sign
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

real=$(command -v osslsigncode) || fail "missing osslsigncode: run scripts/setup.sh"
verifies() { # file: signed by the certificate, its digest matching
  "$real" verify -CAfile "$ca" -in "$1" >"$work/verify.out" 2>&1 &&
    grep -q "^Signature verification: ok" "$work/verify.out"
}
signed_at_all() { "$real" extract-signature -in "$1" -out "$work/sig.der" >/dev/null 2>&1; }

# The same certificate in the other forms a vendor is given, and another
# certificate whose key does not match.
m=$work/material
mkdir -p "$m"
export DE_TEST_PW=$pw
openssl pkcs12 -export -in "$ca" -inkey "$key" -passin env:DE_TEST_PW -passout env:DE_TEST_PW \
  -out "$m/both.p12" 2>/dev/null || fail "openssl pkcs12 -export"
openssl x509 -in "$ca" -outform DER -out "$m/cert.der" || fail "openssl x509 -outform DER"
openssl pkey -in "$key" -passin env:DE_TEST_PW -outform DER -out "$m/key.der" || fail "openssl pkey -outform DER"
unset DE_TEST_PW
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=another signer" \
  -addext extendedKeyUsage=codeSigning -keyout "$m/other.key" -out "$m/other.pem" 2>/dev/null ||
  fail "openssl req for the other certificate"
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# A recording osslsigncode: its arguments and environment, then the real one.
mkdir -p "$work/bin"
calls=$work/osslsigncode.calls
cat >"$work/bin/osslsigncode" <<EOF
#!/usr/bin/env bash
{ echo "== argv"; printf '%s\n' "\$@"; echo "== env"; env; } >>"$calls"
exec "$real" "\$@"
EOF
chmod +x "$work/bin/osslsigncode"

# The program as it comes from the linker, and as signed by another signer.
"$real" remove-signature -in "$win/diriver-edivu.exe" -out "$work/plain.exe" >/dev/null 2>&1 ||
  cp "$win/diriver-edivu.exe" "$work/plain.exe"
signed_at_all "$work/plain.exe" && fail "the program still carries a signature after remove-signature"
"$real" sign -h sha256 -certs "$m/other.pem" -key "$m/other.key" -in "$work/plain.exe" \
  -out "$work/other.exe" >/dev/null 2>&1 || fail "signing with the other certificate"

# --- 1. the settings
pem="DE_SIGN_CERT=$ca DE_SIGN_KEY=$key"
# what | settings | the file before (plain, other) | exit | the file after
# (unsigned, signed: verifies against the certificate) | the output says
cases=(
  "nothing given|-|plain|0|unsigned|sign-windows: not signed (no DE_SIGN_CERT and DE_SIGN_KEY, nor DE_SIGN_PKCS12)"
  "nothing given, the file signed before|-|other|0|unsigned|earlier signatures removed"
  "PEM certificate and key, with the key's password|$pem DE_SIGN_PASSWORD=$pw|plain|0|signed|sign-windows: signed (SHA-256)"
  "PKCS#12 with its password, over another signature|DE_SIGN_PKCS12=$m/both.p12 DE_SIGN_PASSWORD=$pw|other|0|signed|sign-windows: signed (SHA-256)"
  "DER certificate and key without a password, the password left empty|DE_SIGN_CERT=$m/cert.der DE_SIGN_KEY=$m/key.der DE_SIGN_PASSWORD=|plain|0|signed|sign-windows: signed (SHA-256)"
  "a wrong password|$pem DE_SIGN_PASSWORD=x$pw|plain|1|unsigned|(Wrong password?)"
  "a wrong password, the file signed before|DE_SIGN_PKCS12=$m/both.p12 DE_SIGN_PASSWORD=x$pw|other|1|unsigned|cannot sign"
  "the password missing|$pem|plain|1|unsigned|cannot sign"
  "the key of another certificate|DE_SIGN_CERT=$ca DE_SIGN_KEY=$m/other.key|plain|1|unsigned|cannot sign"
  "a certificate without a key|DE_SIGN_CERT=$ca|plain|1|unsigned|DE_SIGN_CERT given without DE_SIGN_KEY"
  "a PKCS#12 and a key|DE_SIGN_PKCS12=$m/both.p12 DE_SIGN_KEY=$key|plain|1|unsigned|not both"
  "a password alone|DE_SIGN_PASSWORD=$pw|plain|1|unsigned|given without DE_SIGN_CERT"
  "a PKCS#12 that is not there|DE_SIGN_PKCS12=$m/none.p12|plain|1|unsigned|DE_SIGN_PKCS12: cannot read the file"
  "an unreachable time-stamping server|$pem DE_SIGN_PASSWORD=$pw DE_SIGN_TIMESTAMP=http://127.0.0.1:$closed/|plain|1|unsigned|cannot sign"
  "a time-stamping server that is not a URL|$pem DE_SIGN_PASSWORD=$pw DE_SIGN_TIMESTAMP=ftp://x|plain|1|unsigned|is not an http:// or https:// URL"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r what settings before want_rc after says <<<"$c"
  n=$((n + 1))
  dir=$work/case-$n
  mkdir -p "$dir"
  cp "$work/$before.exe" "$dir/diriver-edivu.exe"
  vars=()
  [ "$settings" = - ] || read -ra vars <<<"$settings"
  rc=0
  # The settings as exported variables, as a build machine gives them.
  (for v in "${vars[@]}"; do export "${v?}"; done
    PATH=$work/bin:$PATH scripts/sign-windows.sh "$dir/diriver-edivu.exe") >"$dir/out" 2>&1 || rc=$?
  [ "$rc" = "$want_rc" ] || fail "$what: exit $rc, not $want_rc: $(cat "$dir/out")"
  grep -qF -- "$says" "$dir/out" || fail "$what: the output does not say \"$says\": $(cat "$dir/out")"
  [ "$(wc -l <"$dir/out")" = 1 ] || fail "$what: not one line: $(cat "$dir/out")"
  case $after in
    signed) verifies "$dir/diriver-edivu.exe" || fail "$what: the file does not verify: $(cat "$work/verify.out")" ;;
    unsigned) ! signed_at_all "$dir/diriver-edivu.exe" || fail "$what: the file is left signed" ;;
  esac
  # A failure, or nothing given, leaves the file as it came from the linker.
  if [ "$after" = unsigned ] && [ "$before" = plain ]; then
    cmp -s "$dir/diriver-edivu.exe" "$work/plain.exe" || fail "$what: the file was changed"
  fi
  [ "$(ls "$dir")" = "$(printf 'diriver-edivu.exe\nout')" ] || fail "$what: left beside the file: $(ls "$dir")"
  pass "$what: exit $rc, the file $after"
done
# Files signed together are signed all or none: the second one failing
# leaves the first, signed before, unsigned too.
dir=$work/together
mkdir -p "$dir"
cp "$work/other.exe" "$dir/diriver-edivu.exe"
echo "not a program" >"$dir/notes.txt"
rc=0
DE_SIGN_CERT=$ca DE_SIGN_KEY=$key DE_SIGN_PASSWORD=$pw \
  scripts/sign-windows.sh "$dir/diriver-edivu.exe" "$dir/notes.txt" >"$dir/out" 2>&1 || rc=$?
[ $rc = 1 ] || fail "two files, the second not a program: exit $rc: $(cat "$dir/out")"
grep -qF "cannot sign $dir/notes.txt" "$dir/out" || fail "two files: the output does not name the second: $(cat "$dir/out")"
! signed_at_all "$dir/diriver-edivu.exe" || fail "two files, the second not a program: the first is left signed"
[ "$(ls "$dir")" = "$(printf 'diriver-edivu.exe\nnotes.txt\nout')" ] || fail "two files: left beside them: $(ls "$dir")"
pass "two files, the second not a program: exit 1, the first left unsigned too"

# The recording shows what reached osslsigncode in all those runs.
python3 - "$calls" "$pw" "http://127.0.0.1:$closed/" <<'PY' || fail "the password reached osslsigncode's arguments or environment, or a setting did not reach it"
import sys
calls, pw, ts = open(sys.argv[1], encoding="utf-8").read(), sys.argv[2], sys.argv[3]
assert pw not in calls, "the password is in an argument or the environment"
signs = [c.split("== env\n")[0].split("\n")[:-1] for c in calls.split("== argv\n")[1:]]
signs = [a for a in signs if a and a[0] == "sign"]
assert signs, "no signing call recorded"
for a in signs:
    assert "-h" in a and a[a.index("-h") + 1] == "sha256", a
    assert "-n" in a and a[a.index("-n") + 1] == "DiviDAZ diriver-edivu", a
assert sum("-readpass" in a for a in signs) >= 4, "a password given was not read through -readpass"
assert any("-ts" in a and a[a.index("-ts") + 1] == ts for a in signs), "the time-stamping server was not passed"
PY
pass "$n cases; the password in no argument and no environment of osslsigncode, read through -readpass"

# --- 2. a build whose key cannot be used fails, leaving nothing signed
export DE_SIGN_CERT=$ca DE_SIGN_KEY=$key
rc=0
DE_SIGN_PASSWORD=x$pw scripts/build-windows.sh "$win" >"$work/bad-build.out" 2>&1 || rc=$?
[ $rc != 0 ] || fail "the build with a wrong password succeeded"
grep -q "^sign-windows: cannot sign $win/diriver-edivu.exe" "$work/bad-build.out" ||
  fail "the failed build does not say why: $(tail -5 "$work/bad-build.out")"
if [ -e "$win/$msi_name" ] || [ -e "$win/SHA256SUMS" ]; then fail "the failed build left an installer or SHA256SUMS"; fi
! signed_at_all "$win/diriver-edivu.exe" || fail "the failed build left the program signed from before"
pass "a build with a wrong password fails (exit $rc), saying why, and leaves no installer, no SHA256SUMS, nothing signed"
export DE_SIGN_PASSWORD=$pw
scripts/build-windows.sh "$win" >"$work/build.out" 2>&1 || { tail -20 "$work/build.out"; fail "the signed build failed"; }
grep -q "^sign-windows: signed (SHA-256): " "$work/build.out" || fail "the signed build does not say it signed"
unset DE_SIGN_CERT DE_SIGN_KEY DE_SIGN_PASSWORD

# --- 3. what the build ships
for f in "${shipped[@]}"; do
  verifies "$win/$f" || fail "$win/$f does not verify against the certificate: $(cat "$work/verify.out")"
done
pass "${shipped[*]}: each signed, SHA-256, and verified against the certificate"
# The installer holds the programs and the DLL that were signed.
mkdir -p "$work/unpacked"
msiextract -C "$work/unpacked" "$win/$msi_name" >/dev/null || fail "msiextract $msi_name"
for f in diriver-edivu.exe diriver-edivu-service.exe; do
  packed=$(find "$work/unpacked" -name "$f" -type f | head -1)
  [ -n "$packed" ] || fail "no $f in the installer"
  cmp -s "$packed" "$win/$f" || fail "the $f in the installer is not the signed one"
done
msiinfo extract "$win/$msi_name" Binary.SettingsStep >"$work/settings.dll" || fail "no settings DLL in the installer"
cmp -s "$work/settings.dll" "$win/diriver-edivu-setup.dll" || fail "the settings DLL in the installer is not the signed one"
pass "the installer holds the signed programs and settings DLL"
(cd "$win" && sha256sum --strict -c SHA256SUMS) >"$work/sums.out" 2>&1 || fail "sha256sum -c SHA256SUMS: $(cat "$work/sums.out")"
[ "$(awk '{print $2}' "$win/SHA256SUMS" | sort | tr '\n' ' ')" = "$(printf '%s\n' diriver-edivu.exe diriver-edivu-service.exe "$msi_name" | sort | tr '\n' ' ')" ] ||
  fail "SHA256SUMS does not list the programs and the installer: $(cat "$win/SHA256SUMS")"
pass "SHA256SUMS lists the programs and the installer, and sha256sum -c passes"

# One byte changed inside what the signature covers: in a program, past its
# headers; in the installer, inside its embedded cabinet (an MSI's signature
# covers its streams, not the container's free space).
for f in "${shipped[@]}"; do
  cp "$win/$f" "$work/tampered-$f"
  python3 - "$work/tampered-$f" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
at = data.find(b"MSCF") + 600 if path.endswith(".msi") else len(data) // 2
assert 600 <= at < len(data)
data[at] ^= 0x01
open(path, "wb").write(data)
PY
  ! verifies "$work/tampered-$f" || fail "$f with one byte changed still verifies"
  "$real" remove-signature -in "$win/$f" -out "$work/unsigned-$f" >/dev/null 2>&1 || fail "remove-signature $f"
  ! verifies "$work/unsigned-$f" || fail "$f without its signature verifies"
done
pass "a copy with one byte changed, or without its signature, fails the check"
echo "signing tests passed"
