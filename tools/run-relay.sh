#!/usr/bin/env bash
# Installs what is missing, builds the relay and account server (Release,
# without the desktop application) and starts it. Arguments go to the
# program; without any it listens on 127.0.0.1:8080 with its database in
# ~/.local/share/quorvel-relay/. Stop it with Ctrl-C (or SIGTERM).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

# The tests' folder holds quorvel-relay-try, the small client that creates
# an account on a running server; only the two programs are built.
cmake -S . -B build-relay -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQUORVEL_BENCH=OFF -DQUORVEL_QT_APP=OFF >/dev/null
cmake --build build-relay -j "$(nproc)" --target quorvel-relay quorvel-relay-try

if [ $# -eq 0 ]; then
  data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/quorvel-relay"
  mkdir -p "$data_dir"
  set -- --listen 127.0.0.1:8080 --db "$data_dir/relay.sqlite3"
fi
exec build-relay/relay/quorvel-relay "$@"
