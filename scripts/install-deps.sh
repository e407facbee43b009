#!/usr/bin/env bash
# Installs every Debian package the project needs, then the npm packages of the page
# and of the recogniser from their lockfiles.
# Idempotent: a second run installs nothing.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev libicu-dev libssl-dev libspng-dev libstb-dev
  libbrotli-dev brotli
  libx11-dev libxrandr-dev libxext-dev libxtst-dev libxi-dev x11-utils xvfb xdotool openbox xcompmgr dbus-x11
  tesseract-ocr libtesseract-dev libleptonica-dev tesseract-ocr-chi-sim tesseract-ocr-script-hans tesseract-ocr-eng
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libayatana-appindicator3-dev
  libpango1.0-dev libcairo2-dev
  fonts-noto-cjk fonts-noto-core fonts-noto-color-emoji fonts-terminus-otb
  nodejs npm
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node and npm come with the machine's own toolchain on some images; do not fight it.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs | npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's packages and the recogniser's models and runtime, from their lockfiles, only when
# they changed.
bash "$here/scripts/install-page-packages.sh"
bash "$here/scripts/install-recognition-packages.sh"
