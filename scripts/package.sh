#!/usr/bin/env bash
# Builds the Debian package: build-pkg/vorla_<version>_amd64.deb.
# Install it with:  sudo apt install ./build-pkg/vorla_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF
cmake --build build-pkg -j"$(nproc)" --target vorla
(cd build-pkg && cpack -G DEB)
ls build-pkg/vorla_*.deb
