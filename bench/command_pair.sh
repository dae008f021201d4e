#!/usr/bin/env bash
# The command's CPU for a backup of the sample organization, two builds side by side: both
# commands start in the same second on disjoint, equal core sets, each against a sample portal of
# its own on a third set, then the sets are swapped, so that neither build keeps the faster cores
# or the quieter half of the machine's load. Prints each run's CPU (user + system) and peak
# resident memory, the ratio of the new build's CPU to the old one's per pair and over all pairs,
# and the two outcome lines ("[INVARIANTS ...]" in the run's log) wherever they differ.
#
#   bench/command_pair.sh OLD_BIN NEW_BIN [rounds=3]
#
# OLD_BIN and NEW_BIN are the bin folders of two release builds (each with its `vellumir`). Both
# commands back up against NEW_BIN's `vellumir-sample-portal` and its test certificate authority,
# so only the command differs. A round is one pair and its swap. Core sets: CORES_A (0-2),
# CORES_B (3-5), CORES_PORTAL (6-7). Each run's backup folder, log and home (its own settings
# folder) are kept under WORK (a new temporary folder by default) for a look at what the two runs did.
set -euo pipefail

if [ $# -lt 2 ]; then
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 64
fi
old_bin=$(cd "$1" && pwd)
new_bin=$(cd "$2" && pwd)
rounds=${3:-3}
cores_a=${CORES_A:-0-2}
cores_b=${CORES_B:-3-5}
cores_portal=${CORES_PORTAL:-6-7}
src=$(cd "$(dirname "$0")/.." && pwd)
work=${WORK:-$(mktemp -d)}
mkdir -p "$work"
ca=$new_bin/../testca/ca.pem
for f in "$old_bin/vellumir" "$new_bin/vellumir" "$new_bin/vellumir-sample-portal" "$ca"; do
  [ -e "$f" ] || { echo "missing: $f" >&2; exit 1; }
done

portal_pids=()
stop_portals() {
  for pid in "${portal_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${portal_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  portal_pids=()
}
trap stop_portals EXIT

# Starts a sample portal, noting its process; its address goes to OUT.url.
start_portal() {
  local out=$1
  taskset -c "$cores_portal" "$new_bin/vellumir-sample-portal" --port 0 --https \
    --org "$src/examples/sample-org.json" >"$out.url" 2>"$out.err" &
  portal_pids+=($!)
  for _ in $(seq 1 200); do
    [ -s "$out.url" ] && return 0
    sleep 0.1
  done
  echo "a sample portal did not start: $(cat "$out.err")" >&2
  exit 1
}

# One backup by one command on one core set, against a fresh portal; writes "<cpu s> <peak KB>"
# to NAME.time and the outcome line to NAME.outcome.
one_run() {
  local bin=$1 cores=$2 name=$3 url=$4
  mkdir -p "$work/$name/backups" "$work/$name/home/.config"
  local status=0
  # A home of its own: the two builds would otherwise read and rewrite one export-preferences
  # file (and one schedules file) in the caller's settings folder while they run side by side.
  HOME=$work/$name/home XDG_CONFIG_HOME=$work/$name/home/.config SSL_CERT_FILE=$ca /usr/bin/time -f '%U %S %M' -o "$work/$name.rusage" \
    taskset -c "$cores" "$bin/vellumir" backup --config "$src/examples/sample-portal.json" \
    --set "portal_url=$url" --set "save_path=$work/$name/backups" >"$work/$name.out" 2>&1 || status=$?
  # time(1) writes a line of its own first when the command's status is not 0.
  tail -n 1 "$work/$name.rusage" | awk '{ printf "%.2f %d\n", $1 + $2, $3 }' >"$work/$name.time"
  # The run's outcome line, its registry's check in the log: the same in both builds when nothing
  # changed.
  { grep -ho '\[INVARIANTS.*' "$work/$name"/backups/*/Full_Log.log 2>/dev/null | tail -n 1 || true; } >"$work/$name.outcome"
  echo "$status" >"$work/$name.status"
}

sum_old=0
sum_new=0
printf '%-7s %-6s %9s %9s %9s %11s %11s  %s\n' round cores "old CPU" "new CPU" ratio "old peak" "new peak" "load"
for r in $(seq 1 "$rounds"); do
  for swap in 0 1; do
    if [ "$swap" -eq 0 ]; then old_cores=$cores_a new_cores=$cores_b; else old_cores=$cores_b new_cores=$cores_a; fi
    tag="r$r-s$swap"
    start_portal "$work/portal-old-$tag"
    start_portal "$work/portal-new-$tag"
    old_url=$(head -n 1 "$work/portal-old-$tag.url")
    new_url=$(head -n 1 "$work/portal-new-$tag.url")
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    one_run "$old_bin" "$old_cores" "old-$tag" "$old_url" &
    old_job=$!
    one_run "$new_bin" "$new_cores" "new-$tag" "$new_url" &
    new_job=$!
    wait "$old_job" "$new_job"
    stop_portals
    read -r old_cpu old_peak <"$work/old-$tag.time"
    read -r new_cpu new_peak <"$work/new-$tag.time"
    sum_old=$(awk -v a="$sum_old" -v b="$old_cpu" 'BEGIN { print a + b }')
    sum_new=$(awk -v a="$sum_new" -v b="$new_cpu" 'BEGIN { print a + b }')
    printf '%-7s %-6s %8.2fs %8.2fs %9.3f %8.1f MB %8.1f MB  %s\n' "$r" "$( [ "$swap" -eq 0 ] && echo A/B || echo B/A )" \
      "$old_cpu" "$new_cpu" "$(awk -v a="$new_cpu" -v b="$old_cpu" 'BEGIN { print a / b }')" \
      "$(awk -v k="$old_peak" 'BEGIN { print k / 1024 }')" "$(awk -v k="$new_peak" 'BEGIN { print k / 1024 }')" "$load"
    if ! cmp -s "$work/old-$tag.outcome" "$work/new-$tag.outcome" || \
       ! cmp -s "$work/old-$tag.status" "$work/new-$tag.status"; then
      echo "  outcomes differ: old '$(cat "$work/old-$tag.outcome")' (exit $(cat "$work/old-$tag.status")), new '$(cat "$work/new-$tag.outcome")' (exit $(cat "$work/new-$tag.status"))"
    fi
  done
done
printf 'all pairs: old %.2f s, new %.2f s, ratio new/old %.3f (runs and logs in %s)\n' "$sum_old" "$sum_new" \
  "$(awk -v a="$sum_new" -v b="$sum_old" 'BEGIN { print a / b }')" "$work"
