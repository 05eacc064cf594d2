#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TESTS=OFF
cmake --build build -j"$(nproc)"

if [[ ! -x build/vorla ]]; then
  echo "build/vorla was not built (is VL_GUI off?); the engine alone is available as build/vl-invoke." >&2
  exit 1
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  cat >&2 <<'MSG'
No display found (DISPLAY and WAYLAND_DISPLAY are unset), so the window cannot open here.
On a desktop, run build/vorla. Without one, use a virtual display and take a screenshot:
  Xvfb :99 -screen 0 1280x800x24 -nolisten tcp &
  DISPLAY=:99 build/vorla &
  sleep 5; DISPLAY=:99 import -window root /tmp/vorla.png
The window tests (bash scripts/test.sh) start their own Xvfb on a free display.
MSG
  exit 1
fi
exec build/vorla
