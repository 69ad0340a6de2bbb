#!/usr/bin/env bash
# Builds the Debian package from a build directory (cpack -G DEB) and checks it: its name,
# contents and control fields, the systemd unit, the maintainer scripts run against a
# temporary root (DPKG_ROOT) with stand-ins for deskhost that succeed, fail or are
# missing, and lintian with no errors and nothing to say about the manual pages (its other
# warnings are printed).
# Usage: scripts/package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
deb="$tmp/out/norvale-deskhost_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb: $(ls "$tmp/out")"

# Contents.
dpkg-deb -c "$deb" | awk '{print $1, $NF}' >"$tmp/contents"
for want in "-rwxr-xr-x ./usr/bin/deskhost" "-rwxr-xr-x ./usr/bin/norvale-capture" \
            "-rwxr-xr-x ./usr/bin/norvale-audio" "-rw-r--r-- ./lib/systemd/system/NorvaleWebRTCHost.service" \
            "-rw-r--r-- ./usr/share/doc/norvale-deskhost/copyright" \
            "-rw-r--r-- ./usr/share/man/man1/deskhost.1.gz" "-rw-r--r-- ./usr/share/man/man1/norvale-capture.1.gz" \
            "-rw-r--r-- ./usr/share/man/man1/norvale-audio.1.gz"; do
  grep -qxF -- "$want" "$tmp/contents" || fail "package lacks \"$want\""
done

# Control fields: the name, the version, dependencies found from the shared libraries,
# and the three maintainer scripts.
dpkg-deb -I "$deb" >"$tmp/info"
grep -q '^ Package: norvale-deskhost$' "$tmp/info" || fail "package name"
grep -q "^ Version: ${version}\$" "$tmp/info" || fail "version"
for lib in libc6 libgstreamer1.0-0 libnice10 libopus0 libcurl4 libssl3; do
  grep -q "^ Depends:.*\\b$lib\\b" "$tmp/info" || fail "Depends lacks $lib"
done
for s in postinst prerm postrm; do grep -q "^ .* $s  *#!/bin/sh" "$tmp/info" || fail "no $s"; done

# The unit as the package installs it.
root="$tmp/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$tmp/ctl"
unit="$root/lib/systemd/system/NorvaleWebRTCHost.service"
for line in "Type=notify" "ExecStart=/usr/bin/deskhost service run" "StateDirectory=norvale/webrtc-host" \
            "WantedBy=multi-user.target"; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
# systemd-analyze verify also wants the program in place: a copy of the unit points at the
# extracted one.
mkdir "$tmp/unit"
sed "s|^ExecStart=/usr/bin/deskhost|ExecStart=$root/usr/bin/deskhost|" "$unit" >"$tmp/unit/NorvaleWebRTCHost.service"
systemd-analyze verify --man=no "$tmp/unit/NorvaleWebRTCHost.service" >"$tmp/verify" 2>&1 ||
  { cat "$tmp/verify"; fail "systemd-analyze verify"; }

# Maintainer scripts against the temporary root. The stand-in deskhost records its
# arguments; "fails" exits 2 as a build without the service command does; "missing" is no
# program at all. None of them may fail the installation or the removal.
datadir="$root/var/lib/norvale/webrtc-host"
calls="$tmp/calls"
standin() {
  rm -f "$root/usr/bin/deskhost"
  case "$1" in
    works) printf '#!/bin/sh\necho "$*" >>"%s"\n' "$calls" >"$root/usr/bin/deskhost" ;;
    fails) printf '#!/bin/sh\necho "$*" >>"%s"\necho "deskhost: the service mode is not available in this build" >&2\nexit 2\n' \
             "$calls" >"$root/usr/bin/deskhost" ;;
    missing) return ;;
  esac
  chmod 0755 "$root/usr/bin/deskhost"
}
run() { DPKG_ROOT="$root" sh "$tmp/ctl/$1" "$2" 2>>"$tmp/scripts.err"; }
for kind in works fails missing; do
  standin "$kind"
  : >"$calls"
  run postinst configure || fail "postinst configure with a deskhost that $kind"
  [ "$(stat -c %a "$datadir")" = 700 ] || fail "data directory mode $(stat -c %a "$datadir")"
  run prerm upgrade || fail "prerm upgrade ($kind)"
  run prerm remove || fail "prerm remove ($kind)"
  run postrm remove || fail "postrm remove ($kind)"
  [ -d "$datadir" ] || fail "postrm remove took the data directory"
  if [ "$kind" != missing ]; then
    printf 'service setup\nservice remove\n' | cmp -s - "$calls" || fail "deskhost calls ($kind): $(cat "$calls")"
  fi
  run postrm purge || fail "postrm purge ($kind)"
  [ ! -e "$datadir" ] || fail "purge left the data directory"
done
grep -q 'did not complete' "$tmp/scripts.err" || fail "a failing service command is not reported"

# lintian: errors fail, and so does any remark on the manual pages; other warnings are listed.
lintian --allow-root "$deb" >"$tmp/lintian" 2>&1 || true
grep '^W: ' "$tmp/lintian" || true
if grep -q '^E: ' "$tmp/lintian"; then cat "$tmp/lintian"; fail "lintian errors"; fi
if grep -qE '^[EWI]: .*(manual-page|manpage)' "$tmp/lintian"; then cat "$tmp/lintian"; fail "lintian on the manual pages"; fi
echo "package ok: $(basename "$deb")"
