#!/usr/bin/env bash
# The firmware upgrade of a fleet with kestrel-cli: 16 virtual cameras with --parallel 16,
# as a ratio to one camera alone (goal: at most 1.5). Each camera is a kestrel-camsim of its
# own in the network lab (scripts/lab; needs root). Restarts last 100 ms and the flows' waits
# run 100 times faster, so the word transfers dominate. Every word is a TFTP transfer; on a
# machine with fewer cores than cameras the fleet is bound by the processor, not the network.
# Also prints the processor time of kestrel-cli in the fleet run (median), "fleet_cli_cpu_s".
#
#   bench/cli_parallel.sh [BUILD_DIR]     (default build/release; needs kestrel-cli, kestrel-camsim)
#   WORDS=2000 REPS=3 CAMERAS=16          environment overrides
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
cli=$build/cli/kestrel-cli
camsim=$build/sim/kestrel-camsim
words=${WORDS:-2000}
reps=${REPS:-3}
cameras=${CAMERAS:-16}
for program in "$cli" "$camsim"; do
    if [[ ! -x $program ]]; then
        echo "cli_parallel: $program is missing (build kestrel-cli and kestrel-camsim)" >&2
        exit 2
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-cli-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/fw-7024"
python3 -c "
import random
random.seed(7)
print('\n'.join('%04X' % random.randrange(65536) for _ in range($words)))" \
    >"$work/fw-7024/fwupdate.txt"
for _ in $(seq "$cameras"); do
    echo "model=7024 restart-ms=100 http=0"
done >"$work/fleet.txt"

# Inside the lab: median seconds of REPS upgrades of one camera, then of the whole fleet.
cat >"$work/run.sh" <<'INNER'
set -euo pipefail
read -r -a all <<<"$(for c in $LAB_CAMERAS; do printf '%s ' "${c%%,*}"; done)"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
upgrade() {
    local start end
    start=$(date +%s.%N)
    TIMEFORMAT='%U %S'
    { time "$CLI" firmware "$FILE" "$@" --time-scale 100 >"$WORK/last.log" 2>&1; } 2>"$WORK/cpu" ||
        { cat "$WORK/last.log" >&2; echo "cli_parallel: an upgrade failed" >&2; exit 1; }
    end=$(date +%s.%N)
    # wall seconds, then the processor seconds of kestrel-cli (user and system)
    awk -v a="$start" -v b="$end" -v cpu="$(cat "$WORK/cpu")" \
        'BEGIN { split(cpu, c, " "); printf "%.3f %.3f\n", b - a, c[1] + c[2] }'
}
one=$(for _ in $(seq "$REPS"); do upgrade "${all[0]}"; done | cut -d' ' -f1 | median)
runs=$(for _ in $(seq "$REPS"); do upgrade "${all[@]}" --parallel "${#all[@]}"; done)
fleet=$(cut -d' ' -f1 <<<"$runs" | median)
cpu=$(cut -d' ' -f2 <<<"$runs" | median)
printf 'cameras %d\nwords %d\none_camera_s %.3f\nfleet_s %.3f\nratio %.2f\nfleet_cli_cpu_s %.3f\n' \
    "${#all[@]}" "$WORDS" "$one" "$fleet" "$(awk -v f="$fleet" -v o="$one" 'BEGIN { print f / o }')" "$cpu"
INNER
CLI=$cli FILE=$work/fw-7024/fwupdate.txt WORK=$work REPS=$reps WORDS=$words \
    "$root/scripts/lab" --camsim "$camsim" --fleet "$work/fleet.txt" -- bash "$work/run.sh"
