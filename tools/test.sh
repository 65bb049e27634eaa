#!/usr/bin/env bash
# Installs what is missing, builds everything (benchmarks and the desktop
# application included) and runs every test, the pages' tests in the real
# application under virtual displays among them; then builds the core, the
# relay and the shell's window-free library again with AddressSanitizer and
# UndefinedBehaviorSanitizer (a Debug build, where warnings are fatal) and
# runs their tests once more. Prints where the time went at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/stages.sh

jobs=$(nproc)
# Tests run twice as many at once as there are cores: many of them spend
# most of their time waiting (the application on its pages, relay nodes
# on each other's silence), and the suite must pass on a busy machine
# anyway. Applications of the page tests, at most eight at once (each
# holds a browser's worth of memory).
test_jobs=$((jobs * 2))
page_jobs=$((test_jobs < 8 ? test_jobs : 8))
export QTWEBENGINE_DISABLE_SANDBOX=1

stage "install"
bash tools/install-deps.sh
# The page tests' driver, pinned by the lock file (no browser download).
(cd tools/pages-test && npm ci --no-audit --no-fund --silent)

# Line tables are all the debug information the tests' reports use (a file
# and line for every frame of a stack trace); full debug information makes
# the heaviest files take half as long again to compile.
stage "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"

# Every ctest runs in an order of its own each time: no test may lean on
# what another left behind.
stage "tests: core, relay, shell library"
ctest --test-dir build --output-on-failure --schedule-random -j "$test_jobs" -LE pages

# Each file of page tests runs the real application on a display of its
# own.
stage "tests: pages in the application"
ctest --test-dir build --output-on-failure --schedule-random -j "$page_jobs" -L pages

stage "build (Debug, AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
      -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF -DQUORVEL_QT_APP=OFF >/dev/null
cmake --build build-asan -j "$jobs"

stage "tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --schedule-random -j "$test_jobs"
