#!/usr/bin/env bash
# build_jobs <name> <MiB a job> [<MiB kept for what runs beside>]: how many
# compile jobs fit in the memory free now, one a core at most and one at
# least; prints the number, and on standard error a line that says how it
# came. nice bounds a background build's CPU, not its memory, and a compile
# starved of CPU holds its memory the longer: without a bound, a build beside
# another ran the machine out of memory.
#   scripts/lib/jobs.sh <name> <MiB a job> [<MiB kept>]
# TAVRIN_MEMORY_MIB stands in for the free memory (to leave room for other
# work, or to see what a smaller machine would get).
build_jobs() {
  local name=$1 per_job=$2 kept=${3:-0} cores free jobs
  cores=$(nproc)
  free=$(memory_free_mib)
  jobs=$(((free - kept) / per_job))
  ((jobs > cores)) && jobs=$cores
  ((jobs < 1)) && jobs=1
  echo "jobs $name: $jobs of $cores cores ($free MiB free, $kept kept beside it, $per_job a job)" >&2
  echo "$jobs"
}

# MemAvailable, or what this process's memory cgroup leaves where that is
# lower: its limit less what it uses, file cache it can drop aside.
memory_free_mib() {
  if [ -n "${TAVRIN_MEMORY_MIB:-}" ]; then
    echo "$TAVRIN_MEMORY_MIB"
    return
  fi
  local free group
  free=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  group=$(cgroup_free_mib)
  if [ -n "$group" ] && ((group < free)); then free=$group; fi
  echo "$free"
}

# The least any memory limit on this process's cgroup leaves, in MiB, or
# nothing without a limit. cgroup v2 limits each level (memory.max); v1
# gives the lowest of them (hierarchical_memory_limit).
cgroup_free_mib() {
  local path dir least=
  path=$(sed -n 's/^0:://p' /proc/self/cgroup 2>/dev/null)
  if [ -n "$path" ] && [ -f "/sys/fs/cgroup/cgroup.controllers" ]; then
    dir=/sys/fs/cgroup${path%/}
    while :; do
      if [ -r "$dir/memory.max" ] && [ "$(cat "$dir/memory.max")" != max ]; then
        local left
        left=$(limit_left_mib "$(cat "$dir/memory.max")" "$(cat "$dir/memory.current")" \
          "$(awk '$1 == "inactive_file" { print $2 }' "$dir/memory.stat")")
        if [ -z "$least" ] || ((left < least)); then least=$left; fi
      fi
      [ "$dir" = /sys/fs/cgroup ] && break
      dir=${dir%/*}
    done
  else
    path=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup 2>/dev/null)
    dir=/sys/fs/cgroup/memory${path%/}
    # Inside a container, the cgroup is the root of what it sees.
    [ -r "$dir/memory.stat" ] || dir=/sys/fs/cgroup/memory
    if [ -r "$dir/memory.stat" ]; then
      local limit
      limit=$(awk '$1 == "hierarchical_memory_limit" { print $2 }' "$dir/memory.stat")
      # No limit reads as the largest page-aligned 64-bit number.
      if [ -n "$limit" ] && ((limit < 1 << 60)); then
        least=$(limit_left_mib "$limit" "$(cat "$dir/memory.usage_in_bytes")" \
          "$(awk '$1 == "total_inactive_file" { print $2 }' "$dir/memory.stat")")
      fi
    fi
  fi
  echo "$least"
}

# limit_left_mib <limit> <usage> <inactive file cache>, in bytes.
limit_left_mib() {
  local left=$(($1 - $2 + ${3:-0}))
  ((left < 0)) && left=0
  echo $((left / 1048576))
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  build_jobs "$@"
fi
