#!/usr/bin/env bash
# build.sh DIR [cmake args...]: configures and builds the project into DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
# ccache keys every object by its inputs, so a warm cache never hands back a
# stale object; the base folder makes objects reusable between clones, and
# leaving the working folder out of the hash keeps that true for builds with
# debug information (the folder would otherwise be hashed for DW_AT_comp_dir).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
