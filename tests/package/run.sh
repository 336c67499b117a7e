#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, desktop-file-validate and appstreamcli,
# installs it on this machine (dpkg -i), drives the kelm-launcher command as a normal user
# (installed.test.js), then removes the package. It changes the machine (a package, the user
# kelm-player), so it is not part of ctest: run it as root on a machine that may change.
set -euo pipefail
cd "$(dirname "$0")/../.."

[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root (it installs the package)" >&2; exit 1; }

deb=$(bash scripts/package | tail -1)
echo "== $deb"

echo "== lintian"
lintian --allow-root --info "$deb" | tee build/deb/lintian.txt
if grep -q '^E:' build/deb/lintian.txt; then echo "run.sh: lintian reports errors" >&2; exit 1; fi
echo "== desktop-file-validate"
desktop-file-validate build/deb/kelm-launcher/usr/share/applications/*.desktop
echo "== appstreamcli validate"
appstreamcli validate --no-net build/deb/kelm-launcher/usr/share/metainfo/*.metainfo.xml

id kelm-player >/dev/null 2>&1 || useradd --create-home --shell /bin/sh kelm-player

echo "== dpkg -i"
dpkg -i "$deb"
status=0
# The launcher it starts could start its torrent engine: loopback alone.
KELM_DEB=$deb KELM_PLAYER=kelm-player tests/support/netns node --test tests/package/installed.test.js || status=$?
# The test removes the package itself; this covers a failure before that.
if dpkg-query -W -f='${Status}' kelm-launcher 2>/dev/null | grep -q 'ok installed'; then
  dpkg -r kelm-launcher >/dev/null
fi
exit $status
