#!/usr/bin/env bash
# Runs a command under a virtual X display of its own and answers with the
# command's exit status: picks a free display number, starts Xvfb on it
# (local connections only), waits for its socket, runs the command with
# DISPLAY set, then stops the server. Several runs at once each get their
# own display.
#
#   tools/with-xvfb.sh COMMAND [ARGS...]
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

xvfb_pid=""
stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
  fi
}
trap stop_xvfb EXIT
trap 'exit 130' INT TERM

# Starts Xvfb on :$1 and waits up to five seconds for its socket; fails when
# the server exits first (another run took the number in the meantime).
start_on() {
  local n=$1
  Xvfb ":$n" -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    if [ -S "/tmp/.X11-unix/X$n" ]; then return 0; fi
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  stop_xvfb
  return 1
}

display=""
start=$((200 + RANDOM % 200))
for n in $(seq "$start" $((start + 99))); do
  if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then continue; fi
  if start_on "$n"; then
    display=":$n"
    break
  fi
done
if [ -z "$display" ]; then
  echo "with-xvfb: no free X display could be started" >&2
  exit 1
fi

DISPLAY="$display" "$@"
status=$?
stop_xvfb
exit $status
