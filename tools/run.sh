#!/usr/bin/env bash
# Installs what is missing, builds the desktop application (Release) and
# starts it on the user's display. Without a display the application says so
# in one line and exits non-zero. Arguments are passed on (a "quorvel://"
# link among them opens that item).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target quorvel

# Links of the "quorvel" scheme open in this build.
bash tools/register-desktop-entry.sh build-release/shell/quorvel

# The web engine refuses its sandbox when run as root.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec build-release/shell/quorvel "$@"
