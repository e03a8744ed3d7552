#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev openssl curl
  nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 python3
  fuse3 libfuse3-dev attr e2fsprogs
  libsystemd-dev dbus-daemon
  rclone
  clang libclang-rt-14-dev llvm
  # The word processor of korvane-word: the office engine without a display, its kit headers, and
  # fonts with the metrics of the usual office fonts (pdftotext and pdfinfo check the PDFs).
  libreoffice-writer-nogui libreoffice-core-nogui libreofficekit-dev
  fonts-liberation fonts-crosextra-carlito fonts-crosextra-caladea
  poppler-utils
  # Programs whose saves and copies the drive's tests make through the mount.
  vim nano rsync
  # The drive in GNOME Files: the file manager with its python extensions, and for its end-to-end
  # test a private X display, the accessibility bus and its python binding, xdotool for the clicks
  # and ImageMagick's import for the screenshots.
  nautilus python3-nautilus libglib2.0-bin attr
  xvfb at-spi2-core python3-pyatspi gir1.2-atspi-2.0 xdotool imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: installing packages needs root (run as root or through sudo)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
