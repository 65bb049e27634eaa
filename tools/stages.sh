# Times the stages of a script: `stage NAME` ends the stage before and
# starts NAME; `stage_beside NAME COMMAND...` runs one command in the
# background beside the stages that follow, and `stage_beside_wait` waits
# for it and answers with its status. When the script exits, however it
# exits, the stages and their wall-clock seconds are printed, the
# unfinished one marked, a command beside them with its own seconds (a
# command still running is stopped). Sourced by tools/test.sh.
stage_names=()
stage_seconds=()
stage_current=""
stage_started=$SECONDS
beside_name=""
beside_pid=""
beside_took=""
beside_file=$(mktemp)

stage_end() {
  if [ -n "$stage_current" ]; then
    stage_names+=("$stage_current")
    stage_seconds+=($((SECONDS - stage_started)))
  fi
  stage_current=""
}

stage() {
  stage_end
  stage_current=$1
  stage_started=$SECONDS
  echo "== $1"
}

# The command runs in a process group of its own, so that stopping it
# stops everything it started.
stage_beside() {
  beside_name=$1
  shift
  setsid bash -c '"${@:2}"; status=$?; echo "$SECONDS" >"$1"; exit "$status"' _ "$beside_file" "$@" &
  beside_pid=$!
}

stage_beside_wait() {
  local status=0
  wait "$beside_pid" || status=$?
  beside_pid=""
  beside_took=$(cat "$beside_file")
  return "$status"
}

stage_report() {
  local status=$?
  set +e
  local unfinished=$stage_current
  stage_end
  if [ -n "$beside_pid" ]; then
    kill -- "-$beside_pid" 2>/dev/null || kill "$beside_pid" 2>/dev/null
    wait "$beside_pid" 2>/dev/null
    beside_took="stopped"
  fi
  echo "== where the time went"
  local i
  for i in "${!stage_names[@]}"; do
    local mark=""
    if [ "$i" -eq $((${#stage_names[@]} - 1)) ] && [ -n "$unfinished" ] && [ "$status" -ne 0 ]; then
      mark="  (failed here)"
    fi
    printf '%7ds  %s%s\n' "${stage_seconds[$i]}" "${stage_names[$i]}" "$mark"
  done
  if [ -n "$beside_name" ]; then
    if [ "$beside_took" = stopped ]; then
      printf '%8s  of it: %s, on its own (stopped)\n' "" "$beside_name"
    else
      printf '%7ss  of it: %s, on its own\n' "${beside_took:-?}" "$beside_name"
    fi
  fi
  printf '%7ds  in all\n' "$SECONDS"
  rm -f "$beside_file"
  exit "$status"
}
trap stage_report EXIT
