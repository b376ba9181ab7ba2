# phase <name> <command...>: runs the command and reports how long it took,
# also to $TAVRIN_PHASE_LOG when set (scripts/ci-time collects them).
phase() {
  local name=$1 start end
  shift
  start=$(date +%s)
  "$@"
  end=$(date +%s)
  echo "phase ${name}: $((end - start)) s" >&2
  if [ -n "${TAVRIN_PHASE_LOG:-}" ]; then echo "${name}: $((end - start)) s" >> "$TAVRIN_PHASE_LOG"; fi
}
