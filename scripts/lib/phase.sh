#!/usr/bin/env bash
# phase <name> <command...>: runs the command and reports how long it took,
# also to $TAVRIN_PHASE_LOG when set (scripts/ci-time collects them).
phase() {
  local name=$1 start
  shift
  start=$(date +%s)
  "$@"
  phase_took "$name" $(($(date +%s) - start))
}

phase_took() {
  echo "phase $1: $2 s" >&2
  if [ -n "${TAVRIN_PHASE_LOG:-}" ]; then echo "$1: $2 s" >>"$TAVRIN_PHASE_LOG"; fi
}

# background <name> <log> <command...>: starts a build beside what follows,
# at the lowest CPU priority, its output into <log>. It takes the cores that
# the foreground leaves idle (the tests leave most of them: the call tests
# play media in real time), while whatever asks at normal priority still gets
# them. `await <name>` waits for it, prints its output and fails as it did.
# A background build still running when the script ends is stopped. The
# command reports its own phases: `scripts/lib/phase.sh <name> <command...>`
# runs one.
declare -gA tavrin_bg_pid=() tavrin_bg_log=()
background() {
  local name=$1 log=$2
  shift 2
  tavrin_bg_log[$name]=$log
  # Its own process group, so that stopping it stops its compilers too. That
  # takes a session of its own, which the scheduler weighs as a whole against
  # the others (autogroups): the session's weight goes down with it.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 "$@"' \
    background "$@" >"$log" 2>&1 &
  tavrin_bg_pid[$name]=$!
  trap 'for pid in "${tavrin_bg_pid[@]}"; do kill -- "-$pid" 2>/dev/null || true; done' EXIT
}

# Whether a background build still runs.
running() {
  [ -n "${tavrin_bg_pid[$1]:-}" ] && kill -0 "${tavrin_bg_pid[$1]}" 2>/dev/null
}

# halt <name>: stops a background build, its compilers with it (ninja
# removes what they left half written); `background` can start it again.
halt() {
  kill -- "-${tavrin_bg_pid[$1]}" 2>/dev/null || true
  wait "${tavrin_bg_pid[$1]}" 2>/dev/null || true
  unset "tavrin_bg_pid[$1]"
}

await() {
  local name=$1 status=0
  wait "${tavrin_bg_pid[$name]}" || status=$?
  unset "tavrin_bg_pid[$name]"
  cat "${tavrin_bg_log[$name]}"
  return $status
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  phase "$@"
fi
