# Times the stages of a script: `stage NAME` ends the stage before and
# starts NAME; when the script exits, however it exits, the stages and
# their wall-clock seconds are printed, the unfinished one marked.
# Sourced by tools/test.sh.
stage_names=()
stage_seconds=()
stage_current=""
stage_started=$SECONDS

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

# With an argument, that is the script's exit status (for an EXIT trap that
# ran commands of its own first).
stage_report() {
  local status=${1:-$?}
  local unfinished=$stage_current
  stage_end
  echo "== where the time went"
  local i
  for i in "${!stage_names[@]}"; do
    local mark=""
    if [ "$i" -eq $((${#stage_names[@]} - 1)) ] && [ -n "$unfinished" ] && [ "$status" -ne 0 ]; then
      mark="  (failed here)"
    fi
    printf '%7ds  %s%s\n' "${stage_seconds[$i]}" "${stage_names[$i]}" "$mark"
  done
  printf '%7ds  in all\n' "$SECONDS"
  return "$status"
}
trap stage_report EXIT
