#!/usr/bin/env bash
# sign-windows.sh [-q] FILE...: signs Windows programs, DLLs and MSIs in place
# (Authenticode, SHA-256) with osslsigncode, using what the environment names:
#   DE_SIGN_CERT and DE_SIGN_KEY  the certificate (with its chain) and the
#                                 private key, PEM or DER files
#   DE_SIGN_PKCS12                or both in one .pfx/.p12 file
#   DE_SIGN_PASSWORD              the password of the key or of the PKCS#12
#                                 (empty: none)
#   DE_SIGN_TIMESTAMP             an RFC 3161 time-stamping server's URL
#   DE_SIGN_URL                   the web address shown with the signature
# Settings come from the environment only, and the password reaches
# osslsigncode through a pipe (-readpass), so none of it shows in a process
# listing or a shell's history.
#
# Without a certificate nothing is signed and one line says so (-q: nothing
# said). A signature a file carries from an earlier run is removed either way:
# a program is never shipped under a certificate that was since dropped or
# replaced. A half-given setting, an unreadable file, a key that does not
# belong to the certificate or a wrong password ends the run with a line
# saying what; the files are replaced by their signed forms only once all
# were signed, so what a failed run leaves is unsigned, never signed in part.
set -euo pipefail
quiet=
if [ "${1:-}" = -q ]; then quiet=1; shift; fi
[ $# -gt 0 ] || { echo "usage: sign-windows.sh [-q] FILE..." >&2; exit 2; }
say() { echo "sign-windows: $*"; }
die() { echo "sign-windows: $*" >&2; exit 1; }

cert=${DE_SIGN_CERT:-} key=${DE_SIGN_KEY:-} p12=${DE_SIGN_PKCS12:-}
ts=${DE_SIGN_TIMESTAMP:-} url=${DE_SIGN_URL:-}
# Kept in this shell only: no program started from here inherits it, and
# osslsigncode gets it through a pipe (printf is the shell's own), so it is in
# no process's arguments or environment.
pass=${DE_SIGN_PASSWORD:-}
unset DE_SIGN_PASSWORD
signing=
if [ -n "$p12" ]; then
  [ -z "$cert$key" ] || die "give DE_SIGN_PKCS12, or DE_SIGN_CERT and DE_SIGN_KEY, not both"
  signing=1
elif [ -n "$cert$key" ]; then
  [ -n "$cert" ] || die "DE_SIGN_KEY given without DE_SIGN_CERT"
  [ -n "$key" ] || die "DE_SIGN_CERT given without DE_SIGN_KEY"
  signing=1
elif [ -n "$pass$ts$url" ]; then
  # A password or a time-stamping server alone is a signing set-up that lost
  # its certificate (a misspelt name): building unsigned would hide that.
  die "DE_SIGN_PASSWORD, DE_SIGN_TIMESTAMP or DE_SIGN_URL given without DE_SIGN_CERT and DE_SIGN_KEY or DE_SIGN_PKCS12"
fi
if [ -n "$signing" ]; then
  command -v osslsigncode >/dev/null || die "missing osslsigncode: run scripts/setup.sh"
  for v in DE_SIGN_CERT DE_SIGN_KEY DE_SIGN_PKCS12; do
    f=${!v:-}
    if [ -n "$f" ] && ! { [ -f "$f" ] && [ -r "$f" ]; }; then die "$v: cannot read the file $f"; fi
  done
  [ -z "$ts" ] || [[ $ts =~ ^https?://[^[:space:]]+$ ]] || die "DE_SIGN_TIMESTAMP is not an http:// or https:// URL: $ts"
  [ -z "$url" ] || [[ $url =~ ^https?://[^[:space:]]+$ ]] || die "DE_SIGN_URL is not an http:// or https:// URL: $url"
fi
for f in "$@"; do
  [ -f "$f" ] || die "no such file: $f"
done

tmps=()
trap 'rm -f "${tmps[@]}"' EXIT
# The lines of osslsigncode's that say what went wrong, without OpenSSL's
# error stack and its pass phrase prompts.
reason() {
  grep -v -e ':error:' -e '^Enter PEM pass phrase' -e '^Failed$' -e '^[[:space:]]*$' "$1" |
    tr -s '\n ' '  ' | sed 's/ *$//'
}
has_signature() {
  osslsigncode extract-signature -in "$1" -out "$2" >/dev/null 2>&1
}
sign() { # in out err
  local args=(sign -h sha256 -n "DiviDAZ diriver-edivu")
  if [ -n "$p12" ]; then args+=(-pkcs12 "$p12"); else args+=(-certs "$cert" -key "$key"); fi
  [ -z "$url" ] || args+=(-i "$url")
  [ -z "$ts" ] || args+=(-ts "$ts")
  # An empty password is no password (an unset secret in a CI often is one).
  if [ -n "$pass" ]; then
    osslsigncode "${args[@]}" -readpass <(printf '%s' "$pass") -in "$1" -out "$2" </dev/null >/dev/null 2>"$3"
  else
    osslsigncode "${args[@]}" -in "$1" -out "$2" </dev/null >/dev/null 2>"$3"
  fi
}

# First every file loses what an earlier run signed it with; then all are
# signed aside, and only once each one was are they put in place: a failure
# on any file leaves all of them unsigned.
stripped=()
for f in "$@"; do
  plain=$f.unsigned.tmp err=$f.sign-err.tmp
  tmps+=("$plain" "$err")
  if ! command -v osslsigncode >/dev/null || ! has_signature "$f" "$err"; then continue; fi
  osslsigncode remove-signature -in "$f" -out "$plain" >/dev/null 2>"$err" ||
    die "cannot remove the earlier signature of $f: $(reason "$err")"
  mv -f "$plain" "$f"
  stripped+=("$f")
done
if [ -n "$signing" ]; then
  for f in "$@"; do
    out=$f.signed.tmp err=$f.sign-err.tmp
    tmps+=("$out")
    if ! sign "$f" "$out" "$err" || [ ! -s "$out" ]; then
      die "cannot sign $f with ${p12:+DE_SIGN_PKCS12=$p12}${cert:+DE_SIGN_CERT=$cert and DE_SIGN_KEY=$key}${pass:+ and DE_SIGN_PASSWORD}: $(reason "$err")"
    fi
  done
  for f in "$@"; do mv -f "$f.signed.tmp" "$f"; done
fi
if [ -n "$signing" ]; then
  say "signed (SHA-256${ts:+, time-stamped by $ts}): $*"
elif [ -z "$quiet" ]; then
  say "not signed (no DE_SIGN_CERT and DE_SIGN_KEY, nor DE_SIGN_PKCS12)${stripped:+, earlier signatures removed}: $*"
fi
