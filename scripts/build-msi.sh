#!/usr/bin/env bash
# build-msi.sh [BUILD_DIR] [VERSION] [OUT]: packs the Windows build's programs
# into an MSI with Debian's wixl (installer/diriver-edivu.wxs). VERSION
# defaults to the package version CMake wrote (BUILD_DIR/package-version.txt),
# OUT to BUILD_DIR/diriver-edivu-VERSION.msi. The service's name comes from
# the code, as CMake wrote it (BUILD_DIR/service-name.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}
version=${2:-$(cat "$dir/package-version.txt")}
out=${3:-$dir/diriver-edivu-$version.msi}
command -v wixl >/dev/null || { echo "missing wixl: run scripts/setup.sh" >&2; exit 1; }
service=$(cat "$dir/service-name.txt")
[[ $service =~ ^[a-z0-9-]+$ ]] || { echo "not a service name: $service" >&2; exit 1; }
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "not a version x.y.z: $version" >&2; exit 1; }
for f in diriver-edivu.exe diriver-edivu-service.exe diriver-edivu-setup.dll; do
  [ -f "$dir/$f" ] || { echo "missing $dir/$f: run scripts/build-windows.sh first" >&2; exit 1; }
done
root=$PWD
case $out in /*) ;; *) out=$root/$out ;; esac
# wixl finds the files named in the .wxs only by relative paths (an absolute
# one fails), so it runs from the build folder.
(cd "$dir" && wixl -a x64 -D Version="$version" -D ServiceName="$service" -D BinDir=. -o "$out.tmp" "$root/installer/diriver-edivu.wxs")
# The installation's properties pass from the msiexec command line to the
# part of the installation that runs elevated only when they are listed
# here (wixl writes only its own); a deployment by a management tool relies
# on that.
secure="WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;SERVER;TOKEN;ALERTPATH;VENDOR;START;ENFORCE;INSECURE;RELAY;LISTEN"
msibuild "$out.tmp" -q "UPDATE Property SET Value = '$secure' WHERE Property = 'SecureCustomProperties'"
mv "$out.tmp" "$out"
echo "$out"
