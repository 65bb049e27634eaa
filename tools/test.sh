#!/usr/bin/env bash
# Installs what is missing, builds everything (benchmarks and the desktop
# application included) and runs every test: the pages' tests in the real
# application under virtual displays, the fuzz replays and the two tests
# that need an optimised build in the first tree; the core, the relay and
# the shell's window-free library with their unit and scenario tests in a
# second tree, with AddressSanitizer and UndefinedBehaviorSanitizer (a
# Debug build, where warnings are fatal). Prints where the time went at the
# end.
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

# The sanitizer tree compiles from the start, at the lowest priority: it
# takes what the first tree's build leaves idle (its last long files and
# links), then what the first tree's tests leave idle: the fuzz replays,
# the optimised-build tests and the page tests, whose applications spend
# much of their time waiting on each other, on timers and on the display.
# Its tests run once it is built.
stage "build (RelWithDebInfo; the sanitizer tree beside it at the lowest priority)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
      -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF -DQUORVEL_QT_APP=OFF >/dev/null
# A process group of its own, so that a failing run ends the compilers too.
# Its own session is also a scheduling group of its own where the kernel
# groups by session (autogroup), and a niceness counts only inside its
# group: the group itself is made the lowest priority too, or it would
# take half the cores.
setsid bash -c 'echo 19 > /proc/self/autogroup 2>/dev/null || true
                exec nice -n 19 cmake --build build-asan -j "$1"' _ "$jobs" > build-asan/build.log 2>&1 &
asan_build=$!
trap 'status=$?; kill -- -"$asan_build" 2>/dev/null || true; [ -z "${test_tmp:-}" ] || rm -rf "$test_tmp"; stage_report "$status"' EXIT

# Line tables are all the debug information the tests' reports use (a file
# and line for every frame of a stack trace); full debug information makes
# the heaviest files take half as long again to compile.
# The unit and scenario tests run once, in the sanitizer tree, which checks
# more than this one would; built here as well, they were more than half
# of this tree's compiling.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DQUORVEL_UNIT_TESTS=OFF >/dev/null
cmake --build build -j "$jobs"

# The tests' own folders (every test makes its spaces, relay stores and
# PostgreSQL clusters under TMPDIR) go on a memory file system when there
# is one. A test's tiny space already asks for a hundred fsyncs; on a disk
# that the sanitizer tree's compilers are writing to, each can take tens of
# milliseconds, and the suite took many times as long. What the tests
# check of durability is what survives a killed process, which a memory
# file system keeps as a disk does. The suite holds about a GiB there at
# its peak, so a small one (a container's default, say) is left alone.
shm_free_kib=$(df --output=avail -k /dev/shm 2>/dev/null | tail -n 1 || echo 0)
if [ -w /dev/shm ] && [ "${shm_free_kib:-0}" -ge $((4 * 1024 * 1024)) ]; then
  test_tmp=$(mktemp -d /dev/shm/qvt.XXXXXX)
  # Shared as /tmp is: the PostgreSQL clusters of the relay's tests run as
  # their own user.
  chmod 1777 "$test_tmp"
  export TMPDIR=$test_tmp
fi

# Every ctest runs in an order of its own each time: no test may lean on
# what another left behind.
stage "tests: fuzz replays, optimised-build tests (the sanitizer tree building beside them)"
ctest --test-dir build --output-on-failure --schedule-random -j "$test_jobs" -LE pages

# Each file of page tests runs the real application on a display of its
# own.
stage "tests: pages in the application (the sanitizer tree building beside them)"
ctest --test-dir build --output-on-failure --schedule-random -j "$page_jobs" -L pages

stage "build (Debug, AddressSanitizer + UndefinedBehaviorSanitizer): the rest"
if ! wait "$asan_build"; then
  cat build-asan/build.log
  exit 1
fi
tail -n 1 build-asan/build.log

stage "tests: core, relay, shell library, under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --schedule-random -j "$test_jobs"
