#!/usr/bin/env bash
# Builds every fuzz target under tools/fuzz/targets with clang 14 and
# libFuzzer (plus AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for the given number of seconds, 60 by default:
#
#   tools/fuzz/run.sh [seconds-per-target] [target ...]
#   tools/fuzz/run.sh --build-only [target ...]
#   tools/fuzz/run.sh --check [target ...]
#
# --build-only builds the targets and runs none. --check builds them the
# cheap way, unoptimised and without the sanitizers (libFuzzer's entry and
# link only), into a folder of its own: the tests run it to keep the
# libFuzzer build and its source list from breaking unnoticed, at about half
# the compile time of a full build.
#
# Each target starts from its checked-in seed corpus (tools/fuzz/corpus/<t>)
# and its kept regressions (tools/fuzz/regressions/<t>); the inputs it finds
# on the way go to a working corpus in the build folder, so the checked-in
# seeds stay small. A crash stops the target and is written as
# tools/fuzz/regressions/<t>/crash-<sha1>: fix the fault, keep the file, and
# the corpus replay of the normal build (ctest -L fuzz) guards it from then on.
#
# A new target is one file tools/fuzz/targets/<t>.cpp that defines
# LLVMFuzzerTestOneInput (and aborts on a wrong result), plus a few small
# seed files under tools/fuzz/corpus/<t>/; both this script and the replay
# build find it by itself.
#
# Needs only Debian's clang-14 (and the build's usual libraries); the build
# goes to build-fuzz/ beside the other build folders, or $QUORVEL_FUZZ_BUILD.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

build_only=false
check=false
if [ "${1:-}" = "--build-only" ] || [ "${1:-}" = "--check" ]; then
  build_only=true
  [ "$1" = "--check" ] && check=true
  shift
  seconds=0
else
  seconds=${1:-60}
  shift || true
fi
cxx=${CXX_FUZZ:-clang++-14}
build=${QUORVEL_FUZZ_BUILD:-$root/build-fuzz}
if $check; then
  build=${QUORVEL_FUZZ_CHECK_BUILD:-$build-check}
fi
jobs=$(nproc)

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (apt-get install clang-14)" >&2
  exit 2
fi

# Every target links proto/ in full and the core sources that
# support-sources.txt lists (the tests' --check build guards the list).
mapfile -t core_sources < <(grep -v -e '^#' -e '^$' tools/fuzz/support-sources.txt)
mapfile -t proto_sources < <(find proto -name '*.cpp' -not -path 'proto/tests/*' | sort)

if $check; then
  flags=(-std=c++20 -O0 -Iproto -Icore/src)
  instrument=()
  link=(-fsanitize=fuzzer)
else
  flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fno-sanitize-recover=all
         -Iproto -Icore/src)
  instrument=(-fsanitize=fuzzer-no-link,address,undefined)
  link=(-fsanitize=fuzzer,address,undefined)
fi

mkdir -p "$build/obj" "$build/bin" "$build/work"

# The support objects. The check compiles them as one batch, every source
# included in one file, since they share most of their headers: a tenth of
# the compile time of one object each. A full build keeps one object per
# source, rebuilt when the source, or any header of proto/ or the core, is
# newer than the object.
objects=()
if $check; then
  unity="$build/obj/support_unity.cpp"
  for src in "${proto_sources[@]}" "${core_sources[@]}"; do
    printf '#include "%s/%s"\n' "$root" "$src"
  done > "$unity.new"
  cmp -s "$unity.new" "$unity" || mv "$unity.new" "$unity"
  rm -f "$unity.new"
  objects=("$build/obj/support_unity.o")
  if [ ! -f "${objects[0]}" ] || [ "$unity" -nt "${objects[0]}" ] ||
     [ -n "$(find proto core/src -newer "${objects[0]}" -print -quit)" ]; then
    echo "== compiling ${#proto_sources[@]} + ${#core_sources[@]} support sources as one batch"
    "$cxx" "${flags[@]}" -c "$unity" -o "${objects[0]}"
  fi
else
  stale=()
  for src in "${proto_sources[@]}" "${core_sources[@]}"; do
    obj="$build/obj/${src//\//_}.o"
    objects+=("$obj")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] ||
       [ -n "$(find proto core/src -name '*.h' -newer "$obj" -print -quit)" ]; then
      stale+=("$src")
    fi
  done
  if [ ${#stale[@]} -gt 0 ]; then
    echo "== compiling ${#stale[@]} support sources"
    printf '%s\n' "${stale[@]}" | xargs -P "$jobs" -I{} sh -c \
      'src={}; obj="$0/obj/$(echo "$src" | tr / _).o"; cxx=$1; shift; exec "$cxx" "$@" -c "$src" -o "$obj"' \
      "$build" "$cxx" "${flags[@]}" "${instrument[@]}"
  fi
fi
rm -f "$build/libfuzz_support.a"
ar rcs "$build/libfuzz_support.a" "${objects[@]}"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find tools/fuzz/targets -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets under tools/fuzz/targets" >&2
  exit 2
fi

echo "== building ${#targets[@]} targets"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} sh -c \
  'cxx=$1; shift; exec "$cxx" "$@" tools/fuzz/targets/{}.cpp "$0/libfuzz_support.a" -lfmt -lsodium -lssl -lcrypto -o "$0/bin/{}"' \
  "$build" "$cxx" "${flags[@]}" "${link[@]}"

if $build_only; then
  echo "== built ${#targets[@]} targets in $build/bin"
  exit 0
fi

summary=()
status=0
for t in "${targets[@]}"; do
  corpus=tools/fuzz/corpus/$t
  regressions=tools/fuzz/regressions/$t
  work=$build/work/$t
  log=$build/work/$t.log
  mkdir -p "$corpus" "$regressions" "$work"
  echo "== $t: ${seconds}s"
  start=$(date +%s)
  set +e
  # New inputs go to the working corpus (the first folder); crashes, leaks
  # and time-outs become regression files.
  "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$regressions/" -print_final_stats=1 \
      "$work" "$corpus" "$regressions" >"$log" 2>&1
  rc=$?
  set -e
  took=$(( $(date +%s) - start ))
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if [ $rc -eq 0 ]; then
    result="clean (${execs:-?} runs, ${cov:-cov: ?})"
  else
    status=1
    artifact=$(grep -o "Test unit written to .*" "$log" | tail -1 | sed 's/Test unit written to //' || true)
    result="FAILED rc=$rc ${artifact:+-> $artifact} (log: $log)"
    grep -m1 -E 'ERROR: (AddressSanitizer|libFuzzer)|runtime error|abort' "$log" || true
  fi
  summary+=("$(printf '%-16s %4ss  %s' "$t" "$took" "$result")")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
