#!/usr/bin/env bash
# Installs the drive for the user who runs it (no root needed), from a build folder:
#   ~/.local/bin/                     korvane-fileproviderd, its plug-in, korvane-domains, KorvaneDriveHost
#   ~/.config/systemd/user/           the daemon's user unit
#   $XDG_DATA_HOME/nautilus-python/extensions/   the GNOME Files extension (python3-nautilus)
#   $XDG_DATA_HOME/icons/hicolor/scalable/emblems/  its emblems
# Then: systemctl --user daemon-reload && systemctl --user enable --now korvane-fileproviderd.service,
# and `nautilus -q` once, so that GNOME Files loads the extension when it starts again.
#
# Usage: bash scripts/install-user.sh [build-dir]     (default: build/plain)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/plain}
[ -x "$build/platform/daemon/korvane-fileproviderd" ] || {
  echo "install-user: no build in $build (bash scripts/build.sh build/plain first)" >&2
  exit 1
}
[ -n "${HOME:-}" ] || { echo "install-user: HOME is not set" >&2; exit 1; }
bin=$HOME/.local/bin
data=${XDG_DATA_HOME:-$HOME/.local/share}
config=${XDG_CONFIG_HOME:-$HOME/.config}

install -D -m 0755 "$build/platform/daemon/korvane-fileproviderd" "$bin/korvane-fileproviderd"
install -D -m 0644 "$build/provider/libKorvaneDriveProvider.so" "$bin/libKorvaneDriveProvider.so"
install -D -m 0755 "$build/platform/korvane-domains" "$bin/korvane-domains"
install -D -m 0755 "$build/host/KorvaneDriveHost" "$bin/KorvaneDriveHost"
install -D -m 0644 "$root/platform/daemon/korvane-fileproviderd.service" \
  "$config/systemd/user/korvane-fileproviderd.service"
install -D -m 0644 "$root/platform/desktop/nautilus/korvane_drive.py" \
  "$data/nautilus-python/extensions/korvane_drive.py"
for icon in "$root"/platform/desktop/icons/*.svg; do
  install -D -m 0644 "$icon" "$data/icons/hicolor/scalable/emblems/$(basename "$icon")"
done
echo "install-user: installed into $bin, $config/systemd/user and $data" >&2
