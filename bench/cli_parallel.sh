#!/usr/bin/env bash
# The firmware upgrade of a fleet with kestrel-cli: 16 virtual cameras with --parallel 16,
# as a ratio to one camera alone (goal: at most 1.5). Each camera is a kestrel-camsim of its
# own in the network lab (scripts/lab; needs root). Restarts last 100 ms and the flows' waits
# run 100 times faster, so the word transfers dominate. Every word is a TFTP transfer; on a
# machine with fewer cores than cameras the fleet is bound by the processor, not the network.
# Also prints the processor time of kestrel-cli in the fleet run (median), "fleet_cli_cpu_s",
# and, as its yardstick against the same cameras in the same lab, the processor time per word of
# kestrel-bench-min-client --text-words (median), "fleet_min_cpu_per_word_us": the same text-form
# word as a read transfer in five system calls, one thread per camera, all cameras at once.
#
#   bench/cli_parallel.sh [BUILD_DIR]     (default build/release; needs kestrel-cli, kestrel-camsim,
#                                          kestrel-bench-min-client)
#   WORDS=2000 REPS=3 CAMERAS=16          environment overrides
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
cli=$build/cli/kestrel-cli
camsim=$build/sim/kestrel-camsim
minclient=$build/bench/kestrel-bench-min-client
words=${WORDS:-2000}
reps=${REPS:-3}
cameras=${CAMERAS:-16}
for program in "$cli" "$camsim" "$minclient"; do
    if [[ ! -x $program ]]; then
        echo "cli_parallel: $program is missing (build kestrel-cli, kestrel-camsim and" \
            "kestrel-bench-min-client)" >&2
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
# The fleet and its yardstick take turns, so that both meet the same load.
: >"$WORK/fleet.runs"
: >"$WORK/min.runs"
for _ in $(seq "$REPS"); do
    upgrade "${all[@]}" --parallel "${#all[@]}" >>"$WORK/fleet.runs"
    "$MIN_CLIENT" --text-words --hosts "${all[*]}" --count "$WORDS" >"$WORK/min.log" 2>&1 ||
        { cat "$WORK/min.log" >&2; echo "cli_parallel: the minimal client failed" >&2; exit 1; }
    awk '$1 == "cpu_us_per_word" { print $2 }' "$WORK/min.log" >>"$WORK/min.runs"
done
fleet=$(cut -d' ' -f1 "$WORK/fleet.runs" | median)
cpu=$(cut -d' ' -f2 "$WORK/fleet.runs" | median)
yardstick=$(median <"$WORK/min.runs")
printf 'cameras %d\nwords %d\none_camera_s %.3f\nfleet_s %.3f\nratio %.2f\nfleet_cli_cpu_s %.3f\n' \
    "${#all[@]}" "$WORDS" "$one" "$fleet" "$(awk -v f="$fleet" -v o="$one" 'BEGIN { print f / o }')" "$cpu"
printf 'fleet_min_cpu_per_word_us %.3f\n' "$yardstick"
INNER
CLI=$cli MIN_CLIENT=$minclient FILE=$work/fw-7024/fwupdate.txt WORK=$work REPS=$reps WORDS=$words \
    "$root/scripts/lab" --camsim "$camsim" --fleet "$work/fleet.txt" -- bash "$work/run.sh"
