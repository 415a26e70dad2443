#!/usr/bin/env bash
# build-windows.sh [DIR] [cmake args...]: cross-builds the Windows program into
# DIR (build-win by default) with Debian's mingw-w64, producing DIR/diriver-edivu.exe
# (statically linked), the service host DIR/diriver-edivu-service.exe, the
# installer DIR/diriver-edivu-<version>.msi with DIR/SHA256SUMS, and the test
# programs that run under Wine. With a code-signing certificate in the
# DE_SIGN_* variables (scripts/sign-windows.sh), the programs, the installer's
# settings DLL and the installer are signed, and SHA256SUMS is of the signed
# files.
#
# OpenSSL, RE2, simdjson and GoogleTest have no mingw packages in Debian; they
# are built here from Debian's own source packages, once, into a prefix outside
# the repository named after their versions and the compiler's, which later
# runs reuse. DE_WIN_CACHE moves that cache (default ~/.cache/diriver-edivu).
# A prefix is reused only when every file in it is as its manifest, written
# once all four were built, says; otherwise it is built again. Runs started
# together build it once: the others wait.
# DE_WIN_TARGETS limits what is built in DIR (default: everything the Windows
# suite needs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build-win}; [ $# -gt 0 ] && shift

# Versions of Debian 12's source packages; the .dsc files are verified by apt.
openssl_ver=3.0.17-1~deb12u2
re2_ver=20220601+dfsg-1
simdjson_ver=3.0.1-1
triple=x86_64-w64-mingw32
cxx=$triple-g++-posix
jobs=$(nproc)

command -v "$cxx" >/dev/null || { echo "missing $cxx: run scripts/setup.sh" >&2; exit 1; }
gtest_ver=$(dpkg-query -W -f='${Version}' googletest)
compiler_ver=$("$cxx" -dumpversion)

cache=${DE_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/diriver-edivu}
key="gcc${compiler_ver}-openssl${openssl_ver}-re2${re2_ver}-simdjson${simdjson_ver}-gtest${gtest_ver}"
key=${key//[^A-Za-z0-9.+_-]/_}
prefix=$cache/win-deps/$key
work=$cache/win-work
manifest=$prefix/.manifest
mkdir -p "$cache/win-deps" "$work"

step() { printf '== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

exec 9>"$cache/win-deps/$key.lock"
if ! flock -n 9; then
  step "waiting for another run building the dependencies"
  flock 9
fi

# Sources through a private apt configuration: the machine's own settings and
# package lists stay as they are.
fetch_sources() {
  local apt=$work/apt
  [ -f "$work/src/.fetched-$key" ] && unpack_sources && return
  step "fetching Debian source packages"
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$work/src"
  local list=/etc/apt/sources.list.d/debian.sources
  if [ -f "$list" ]; then
    sed 's/^Types:.*/Types: deb-src/' "$list" >"$apt/parts/debian-src.sources"
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$apt/parts/debian-src.list"
  fi
  local opts=(-o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$apt/parts"
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq
  rm -rf "$work/src" && mkdir -p "$work/src"
  (cd "$work/src" && apt-get "${opts[@]}" source --download-only -qq \
    "openssl=$openssl_ver" "re2=$re2_ver" "simdjson=$simdjson_ver")
  unpack_sources || { echo "the downloaded source packages do not unpack" >&2; exit 1; }
  touch "$work/src/.fetched-$key"
}

# Each build starts from sources unpacked afresh (an earlier build changed
# RE2's); dpkg-source checks every file against its .dsc, which apt verified.
unpack_sources() {
  (cd "$work/src" &&
    find . -mindepth 1 -maxdepth 1 -type d -exec rm -rf {} + &&
    for d in *.dsc; do dpkg-source -x --no-check "$d" >/dev/null 2>&1 || exit 1; done)
}

srcdir() { # the unpacked folder of a source package
  find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1
}

cmake_dep() { # name source-dir cmake-args...
  local name=$1 src=$2; shift 2
  rm -rf "$work/build-$name"
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DDE_WIN_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$work/build-$name.log" 2>&1
  cmake --build "$work/build-$name" -j"$jobs" >>"$work/build-$name.log" 2>&1
  cmake --install "$work/build-$name" >>"$work/build-$name.log" 2>&1
  rm -rf "$work/build-$name"
}

build_openssl() {
  local src b=$work/build-openssl
  src=$(srcdir openssl)
  rm -rf "$b" && mkdir -p "$b"
  # The library alone: no shared builds, tests, engines as modules or docs.
  (cd "$b" && perl "$src/Configure" mingw64 no-shared no-tests no-module \
    --cross-compile-prefix=$triple- CC=gcc-posix CXX=g++-posix \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" >"$work/build-openssl.log" 2>&1 &&
    make -j"$jobs" build_libs >>"$work/build-openssl.log" 2>&1 &&
    make install_dev >>"$work/build-openssl.log" 2>&1)
  rm -rf "$b"
}

build_re2() {
  local src
  src=$(srcdir re2)
  # Debian's source leaves out three generated tables; they come from the
  # Unicode data files and RE2's own generators.
  (cd "$src/re2" &&
    perl make_perl_groups.pl >perl_groups.cc &&
    python3 make_unicode_casefold.py >unicode_casefold.cc &&
    python3 make_unicode_groups.py >unicode_groups.cc)
  cmake_dep re2 "$src" -DRE2_BUILD_TESTING=OFF -DCMAKE_CXX_STANDARD=20
}

build_simdjson() {
  cmake_dep simdjson "$(srcdir simdjson)" -DSIMDJSON_DEVELOPER_MODE=OFF
}

build_gtest() {
  cmake_dep gtest /usr/src/googletest -DCMAKE_CXX_STANDARD=20 -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF
}

deps_proven() {
  [ -f "$manifest" ] && (cd "$prefix" && sha256sum --quiet --strict -c .manifest) >/dev/null 2>&1
}
if [ -f "$manifest" ] && ! deps_proven; then
  step "the dependencies in $prefix differ from their manifest: building them again"
  rm -rf "$prefix"
fi
if ! deps_proven; then
  mkdir -p "$prefix"
  fetched=
  # A dependency's stamp is written once it is installed whole: one that a
  # stopped run left half-installed has none and is built again.
  for dep in openssl re2 simdjson gtest; do
    [ -f "$prefix/.built-$dep" ] && continue
    [ "$dep" = gtest ] || [ -n "$fetched" ] || { fetch_sources && fetched=1; }
    step "building $dep for Windows into $prefix"
    "build_$dep" || { tail -40 "$work/build-$dep.log" >&2; exit 1; }
    touch "$prefix/.built-$dep"
  done
  (cd "$prefix" && find . -type f ! -name '.manifest*' -print0 | sort -z | xargs -0 sha256sum) >"$manifest.new"
  mv "$manifest.new" "$manifest"
  step "dependencies built and their manifest written"
fi
exec 9>&-

step "building the project for Windows into $dir"
# CMake keeps the libraries it found; a build folder configured against
# another dependency prefix (a moved cache, other versions) starts afresh.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "DE_WIN_PREFIX:PATH=$prefix" "$dir/CMakeCache.txt"; then
  echo "$dir was configured against other dependencies: configuring it again"
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
# The same object cache as the Linux builds (scripts/build.sh), keyed by the
# cross compiler too, so a clone rebuilds only what changed.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DDE_WIN_PREFIX="$prefix" \
  -DDE_BENCH=OFF "${launcher[@]}" "$@" >/dev/null
# DE_WIN_TARGETS is a list of names, split on purpose.
cmake --build "$dir" -j"$jobs" ${DE_WIN_TARGETS:+--target $DE_WIN_TARGETS}
if [ -z "${DE_WIN_TARGETS:-}" ]; then
  step "signing the programs and packing the installer"
  # The sums and the installer of an earlier run go first: a run that fails
  # below leaves none that would pass for this run's.
  msi=$dir/diriver-edivu-$(cat "$dir/package-version.txt").msi
  rm -f "$dir/SHA256SUMS" "$msi"
  # Each program is signed before it goes into the installer, then the
  # installer itself (scripts/sign-windows.sh: the DE_SIGN_* variables).
  scripts/sign-windows.sh "$dir/diriver-edivu.exe" "$dir/diriver-edivu-service.exe" "$dir/diriver-edivu-setup.dll"
  scripts/build-msi.sh "$dir" >/dev/null
  scripts/sign-windows.sh -q "$msi"
  (cd "$dir" && sha256sum diriver-edivu.exe diriver-edivu-service.exe "$(basename "$msi")" >SHA256SUMS)
  echo "$msi and $dir/SHA256SUMS"
fi
step "done"
