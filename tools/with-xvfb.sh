#!/usr/bin/env bash
# Runs a command under a virtual X display of its own and answers with the
# command's exit status: Xvfb picks a free display number itself (local
# connections only) and writes it once it listens; the command runs with
# DISPLAY set, then the server stops. Several runs at once each get their
# own display.
#
#   tools/with-xvfb.sh COMMAND [ARGS...]
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

told=$(mktemp)
xvfb_pid=""
stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
  fi
  rm -f "$told"
}
trap stop_xvfb EXIT
trap 'exit 130' INT TERM

Xvfb -displayfd 3 -nolisten tcp -noreset 3>"$told" >/dev/null 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 200); do
  if grep -q . "$told" 2>/dev/null; then
    display=":$(head -n1 "$told")"
    break
  fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -z "$display" ]; then
  echo "with-xvfb: no virtual X display could be started" >&2
  exit 1
fi

DISPLAY="$display" "$@"
status=$?
stop_xvfb
exit $status
