# Sourced by the Windows test scripts: a Wine prefix of the project's own (made
# once, kept under the cache folder), quiet Wine, and its server started ahead.
# A running server matters: otherwise Wine's helper processes inherit the test
# runner's output pipe and ctest waits on it forever, and every test pays
# Wine's start-up again.
export WINEPREFIX=${WINEPREFIX:-${DE_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/diriver-edivu}/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
fi
wineserver -p300 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1
