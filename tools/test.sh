#!/usr/bin/env bash
# Installs what is missing, builds everything (benchmarks and the desktop
# application included) and runs every test, the pages' tests in the real
# application under a virtual display among them; then builds the core and
# the shell's window-free library again with AddressSanitizer and
# UndefinedBehaviorSanitizer (a Debug build, where warnings are fatal) and
# runs their tests once more.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
# The page tests' driver, pinned by the lock file (no browser download).
(cd tools/pages-test && npm ci --no-audit --no-fund --silent)

jobs=$(nproc)
export QTWEBENGINE_DISABLE_SANDBOX=1

echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build (Debug, AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON \
      -DQUORVEL_BENCH=OFF -DQUORVEL_QT_APP=OFF >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
