#!/usr/bin/env bash
# Counts the #include lines between the folders of core/src/sync: one line
# "COUNT FROM -> TO" per pair of folders. DEPTH (default 3) is how many
# folder levels below sync/ count as a folder of their own, so that with 3
# transport/lan and transport/pairing/account are told apart.
set -euo pipefail
cd "$(dirname "$0")/../core/src"
depth=${DEPTH:-3}
find sync -name '*.h' -o -name '*.cpp' | sort | while read -r file; do
  from=$(dirname "$file" | cut -d/ -f1-"$((depth + 1))")
  { grep -o '^#include "sync/[^"]*"' "$file" || true; } | sed 's/^#include "//; s/"$//' | while read -r inc; do
    to=$(dirname "$inc" | cut -d/ -f1-"$((depth + 1))")
    if [ "$from" != "$to" ]; then echo "$from -> $to"; fi
  done
done | sort | uniq -c
