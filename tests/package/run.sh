#!/usr/bin/env bash
# Builds the Debian packages and checks them with lintian, then installs each on this machine
# (dpkg -i), uses it and removes it again:
#   launcher: desktop-file-validate and appstreamcli validate; drives the kelm-launcher command
#     as a normal user (installed.test.js).
#   studio: what the package holds (dpkg-deb -c) and its conffile; installed, the programs and
#     manual pages answer and systemd-analyze finds the installed kelm-portal service clean.
# Arguments name the packages to check (launcher, studio); none: both. It changes the machine
# (packages, the user kelm-player), so it is not part of ctest: run it as root on a machine that
# may change.
set -euo pipefail
cd "$(dirname "$0")/../.."

[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root (it installs the packages)" >&2; exit 1; }
[ $# -eq 0 ] && set -- launcher studio

debs=$(bash scripts/package "$@" | grep '\.deb$')
echo "== $debs"

for deb in $debs; do
  echo "== lintian $deb"
  report=build/deb/lintian-$(basename "$deb" .deb).txt
  lintian --allow-root --info "$deb" | tee "$report"
  # The studio's package is held to warnings too.
  refused='^E:'
  [[ $(basename "$deb") == kelm-studio_* ]] && refused='^[EW]:'
  if grep -q "$refused" "$report"; then echo "run.sh: lintian reports errors" >&2; exit 1; fi
done

status=0
for deb in $debs; do
  case $(basename "$deb") in
    kelm-launcher_*)
      echo "== desktop-file-validate"
      desktop-file-validate build/deb/kelm-launcher/usr/share/applications/*.desktop
      echo "== appstreamcli validate"
      appstreamcli validate --no-net build/deb/kelm-launcher/usr/share/metainfo/*.metainfo.xml

      id kelm-player >/dev/null 2>&1 || useradd --create-home --shell /bin/sh kelm-player

      echo "== dpkg -i $deb"
      dpkg -i "$deb"
      # The launcher it starts could start its torrent engine: loopback alone.
      KELM_DEB=$deb KELM_PLAYER=kelm-player tests/support/netns node --test tests/package/installed.test.js || status=$?
      # The test removes the package itself; this covers a failure before that.
      if dpkg-query -W -f='${Status}' kelm-launcher 2>/dev/null | grep -q 'ok installed'; then
        dpkg -r kelm-launcher >/dev/null
      fi
      ;;
    kelm-studio_*)
      bash tests/package/studio.sh "$deb" || status=$?
      ;;
  esac
done
exit $status
