#!/usr/bin/env bash
# The kelm-studio package (tests/package/run.sh builds it and runs lintian): what it holds, then
# installed on this machine: the programs and manual pages answer, systemd-analyze finds the
# installed kelm-portal service clean, and the service is not enabled on its own; removing keeps
# the settings, purging takes them. Needs root.
set -euo pipefail
deb=$1
fail() { echo "studio.sh: $*" >&2; exit 1; }

echo "== dpkg-deb -c $deb"
expected='drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/default/
-rw-r--r-- root/root ./etc/default/kelm-portal
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/kelm-portal.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/kelm-portal
-rwxr-xr-x root/root ./usr/bin/kelm-publish
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/kelm-studio/
-rw-r--r-- root/root ./usr/share/doc/kelm-studio/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kelm-studio/copyright
drwxr-xr-x root/root ./usr/share/doc/kelm-studio/examples/
-rw-r--r-- root/root ./usr/share/doc/kelm-studio/examples/nginx-kelm-portal.conf
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/kelm-portal.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/kelm-publish.1.gz'
held=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)
diff <(echo "$expected") <(echo "$held") || fail "the package holds other files than these"

control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/default/kelm-portal ] || fail "conffiles: $(cat "$control/conffiles")"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libpq5 libsqlite3-0 libtorrent-rasterbar2.0; do
  [[ $depends =~ (^|, )$library( |,|$) ]] || fail "Depends lacks $library: $depends"
done

echo "== dpkg -i $deb"
dpkg -i "$deb"
status=0
(
  set -e
  kelm-portal --help | grep -q -- --trusted-proxy
  kelm-publish --help | grep -q -- --web-seed
  man -w kelm-portal kelm-publish >/dev/null
  echo "== systemd-analyze verify"
  out=$(systemd-analyze verify /lib/systemd/system/kelm-portal.service 2>&1)
  [ -z "$out" ] || { echo "$out"; exit 1; }
  systemd-analyze security --offline=yes --no-pager /lib/systemd/system/kelm-portal.service | tail -1
  [ ! -e /etc/systemd/system/multi-user.target.wants/kelm-portal.service ] || { echo "enabled on installation"; exit 1; }
  echo "== dpkg -r"
  dpkg -r kelm-studio >/dev/null
  [ ! -e /usr/bin/kelm-portal ] && [ -e /etc/default/kelm-portal ]
  echo "== dpkg -P"
  dpkg -P kelm-studio >/dev/null
  [ ! -e /etc/default/kelm-portal ]
) || status=$?
if dpkg-query -W -f='${Status}' kelm-studio 2>/dev/null | grep -q 'ok installed\|config-files'; then
  dpkg -P kelm-studio >/dev/null
fi
[ $status -eq 0 ] || fail "the installed package failed its checks"
echo "== kelm-studio: ok"
