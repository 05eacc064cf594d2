#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine (needs root, or sudo).
#   scripts/deps.sh          what building and running the program needs
#   scripts/deps.sh --test   that, plus everything the tests use
#   scripts/deps.sh --bench  that, plus the tools the benchmarks compare against
#   scripts/deps.sh --fuzz   that, plus the compiler the fuzz targets need (fuzz/run.sh)
# Safe to run again: packages already installed are not touched.
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(
  build-essential cmake pkg-config ccache
  libdeflate-dev libssl-dev libzip-dev libarchive-dev zlib1g-dev libzstd-dev liblzma-dev libbz2-dev nlohmann-json3-dev libuchardet-dev
  libseccomp-dev p7zip-full
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  fonts-noto-cjk desktop-file-utils shared-mime-info dpkg-dev
)
test_pkgs=(
  libgtest-dev
  python3 python3-cryptography python3-xlib
  zip unzip p7zip-full
  libarchive-tools zstd lz4 xz-utils bzip2 cpio xorriso gcab
  xvfb xauth x11-utils xdotool imagemagick webkit2gtk-driver
  openbox at-spi2-core python3-pyatspi weston
  dbus dbus-bin gnome-keyring
  chromium nodejs npm
  time libglib2.0-bin bash-completion
)
fuzz_pkgs=(
  clang-14 libclang-rt-14-dev python3
)
bench_pkgs=(
  zip unzip p7zip-full pigz age time openssl python3 bsdutils
)

pkgs=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then pkgs+=("${test_pkgs[@]}"); fi
if [[ "${1:-}" == "--bench" ]]; then pkgs+=("${bench_pkgs[@]}"); fi
if [[ "${1:-}" == "--fuzz" ]]; then pkgs+=("${fuzz_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  # A Node.js that brings its own npm (as some images do) conflicts with
  # Debian's npm package; any working npm will do.
  if [[ "$p" == npm ]] && command -v npm >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  if [[ "$(id -u)" -ne 0 ]]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests drive Debian's Chromium through playwright-core (no browser
# download) and check each page with axe-core. Installed again whenever the
# lockfile differs from the one the installed packages came from.
if [[ "${1:-}" == "--test" && -f tests/page/package.json ]]; then
  if ! cmp -s tests/page/package-lock.json tests/page/node_modules/.installed-lock.json; then
    (cd tests/page && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error &&
      cp package-lock.json node_modules/.installed-lock.json)
  fi
fi
