#!/usr/bin/env bash
# Builds the Debian package from the g++ release build (the install check builds it),
# checks its contents and metadata (dpkg-deb, and lintian when it is installed),
# installs it, runs the installed program's banner check against the installed peer in
# a private namespace, and purges it again. Installing needs root and a machine where
# the package is not installed yet; without them the check stops after the contents.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release-gcc
rm -f "$build"/vornhalt_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1)
deb=$(ls "$build"/vornhalt_*_*.deb)
fail() {
  echo "package check: $*" >&2
  exit 1
}

info=$(dpkg-deb -f "$deb" Package Version Architecture Depends Maintainer Section)
for field in "Package: vornhalt" "Version: $(sed -n 's/^project(vornhalt_runtime VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" \
  "Architecture: $(dpkg --print-architecture)" "Depends: libc6"; do
  grep -q "^$field" <<<"$info" || fail "no \"$field\" in the control fields: $info"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in usr/bin/config_example usr/bin/platform_peer usr/lib/libvt_io_srm.a usr/lib/libvt_tes.a \
  usr/include/vornhalt/util/monitor.h usr/lib/cmake/vornhalt/vornhalt-config.cmake \
  usr/lib/pkgconfig/vornhalt.pc usr/share/doc/vornhalt/copyright \
  lib/systemd/system/vornhalt-config-example.service etc/vornhalt/config-example.conf \
  etc/vornhalt/platform.conf; do
  grep -qx "\./$path" <<<"$contents" || fail "$path is not in the package"
done
if grep -v -e '^\./usr/' -e '^\./etc/vornhalt/' -e '^\./lib/systemd/system/' <<<"$contents" |
  grep -qvx -e './' -e './etc/' -e './lib/' -e './lib/systemd/'; then
  fail "files outside /usr, /etc/vornhalt and /lib/systemd/system"
fi
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
[ "$conffiles" = "$(dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/etc\/.*[^/]$/ {print substr($6, 2)}')" ] ||
  fail "the conffiles are not the files under /etc: $conffiles"
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" 2>/dev/null || fail "lintian reports errors"
  echo "package: lintian reports no errors"
else
  echo "package: lintian is not installed; skipped"
fi
if command -v systemd-analyze >/dev/null; then
  unit=$(mktemp -d)
  dpkg-deb -x "$deb" "$unit"
  # Only the unit's own syntax: its program is not installed yet.
  out=$(systemd-analyze verify "$unit/lib/systemd/system/vornhalt-config-example.service" 2>&1 || true)
  rm -rf "$unit"
  if grep -v -e "/usr/bin/config_example" -e "^$" <<<"$out" | grep -qi -e "unknown" -e "invalid" -e "failed to parse"; then
    fail "systemd-analyze: $out"
  fi
fi
echo "package: $(basename "$deb") holds what it should"

if [ "$(id -u)" != 0 ] || dpkg-query -W vornhalt >/dev/null 2>&1 || [ -e /etc/vornhalt ]; then
  echo "package: not installed here (needs root, and no vornhalt package or /etc/vornhalt yet)"
  exit 0
fi
trap 'dpkg -P vornhalt >/dev/null 2>&1 || true' EXIT
dpkg -i "$deb" >/dev/null
dpkg-query -W -f='${Status}' vornhalt | grep -q 'install ok installed' || fail "not installed"
log=$(mktemp)
status=0
# The program idles once it has echoed its file: stopped then (status 143, SIGTERM).
VT_PEER_LOG=$log scripts/with-peer.sh /usr/bin/platform_peer finder_responder config_server db_service \
  --config_server_map=/etc/vornhalt/platform_map.conf -- bash -c '
  /usr/bin/config_example a b /etc/vornhalt/config-example.conf 2>"$1" & program=$!
  for _ in $(seq 300); do grep -q "config-example.conf: trailing" "$1" && break; sleep 0.1; done
  kill $program; wait $program' - "$log.program" || status=$?
[ $status = 143 ] || fail "installed program ended with $status: $(tail -n 5 "$log.program")"
grep -q '^warning: EXAMPLE CONFIGURATION SERVICE$' "$log.program" || fail "no banner from the installed program"
grep -q '^warning: /etc/vornhalt/config-example.conf: service_name: example$' "$log.program" ||
  fail "the installed configuration was not echoed"
rm -f "$log" "$log.program"
dpkg -P vornhalt >/dev/null
trap - EXIT
dpkg-query -W vornhalt >/dev/null 2>&1 && fail "still installed after the purge"
for path in /usr/bin/config_example /usr/bin/platform_peer /usr/include/vornhalt /etc/vornhalt \
  /lib/systemd/system/vornhalt-config-example.service; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
echo "package: installed, banner from /usr/bin/config_example beside /usr/bin/platform_peer, purged"
