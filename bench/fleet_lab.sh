#!/usr/bin/env bash
# A segment of N virtual cameras played by one kestrel-camsim --fleet, for the benchmarks of
# whole sites. Two network namespaces that end with their processes (unshare --net): the
# workstation, 10.251.0.1/16 on kbench0, where COMMAND runs, and the cameras, 10.251.1.1 and up
# on kbench1, joined by a veth pair. The neighbour entries on both ends are static, so a
# thousand cameras do not crowd the kernel's shared neighbour table. Needs root.
#
#   bench/fleet_lab.sh CAMSIM N "CAMERA KEYS" COMMAND [ARGS...]
#
# The command sees LAB_CAMERAS, the cameras' addresses separated by blanks.
set -euo pipefail
if (($# < 4)); then
    echo "usage: fleet_lab.sh CAMSIM N \"CAMERA KEYS\" COMMAND [ARGS...]" >&2
    exit 2
fi
if [[ -z ${KBENCH_INSIDE:-} ]]; then
    exec env KBENCH_INSIDE=1 unshare --net bash "$0" "$@"
fi
camsim=$1
count=$2
keys=$3
shift 3

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-fleet-lab.XXXXXX")
cams=
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [[ -n $cams ]]; then
        kill -TERM "$cams" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$cams" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$cams" 2>/dev/null || true
        wait "$cams" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip link set lo up
# The cameras' namespace waits (bounded) until its link and addresses are in place.
unshare --net sh -c 'for _ in $(seq 600); do [ -e "$1/go" ] && shift && exec "$@"; sleep 0.05; done
exit 1' sh "$work" "$camsim" --broadcast --fleet "$count" \
    --camera "ip=10.251.1.1 mac=02:4b:00:00:00:01 $keys" --ports-file "$work/fleet.ports" \
    >"$work/camsim.log" 2>&1 &
cams=$!
own=$(readlink /proc/self/ns/net)
for _ in $(seq 200); do
    [[ $(readlink "/proc/$cams/ns/net" 2>/dev/null || echo "$own") != "$own" ]] && break
    sleep 0.01
done
if [[ $(readlink "/proc/$cams/ns/net" 2>/dev/null || echo "$own") == "$own" ]]; then
    echo "fleet_lab: the cameras' namespace did not start" >&2
    exit 1
fi

ws_mac=02:4b:ff:00:00:01
cam_mac=02:4b:ff:00:00:02
ip link add kbench0 address "$ws_mac" type veth peer name kbench1 address "$cam_mac" netns "$cams"
python3 - "$count" "$work" "$ws_mac" "$cam_mac" <<'PY'
import sys
count, work, ws_mac, cam_mac = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
addresses = []
for n in range(count):
    v = 0x0afb0101 + n
    addresses.append("%d.%d.%d.%d" % (v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255))
with open(work + "/cameras.batch", "w") as f:
    f.write("link set lo up\n")
    for a in addresses:
        f.write("addr add %s/16 dev kbench1\n" % a)
    f.write("link set kbench1 up\n")
    f.write("neigh replace 10.251.0.1 lladdr %s dev kbench1 nud permanent\n" % ws_mac)
with open(work + "/ws.batch", "w") as f:
    f.write("addr add 10.251.0.1/16 dev kbench0\nlink set kbench0 up\n")
    for a in addresses:
        f.write("neigh replace %s lladdr %s dev kbench0 nud permanent\n" % (a, cam_mac))
with open(work + "/cameras.list", "w") as f:
    f.write(" ".join(addresses))
PY
nsenter --net="/proc/$cams/ns/net" ip -batch "$work/cameras.batch"
ip -batch "$work/ws.batch"
touch "$work/go"
for _ in $(seq 600); do
    [[ -s $work/fleet.ports ]] && break
    kill -0 "$cams" 2>/dev/null || break
    sleep 0.05
done
if [[ ! -s $work/fleet.ports ]]; then
    echo "fleet_lab: the cameras did not start:" >&2
    cat "$work/camsim.log" >&2
    exit 1
fi

LAB_CAMERAS=$(cat "$work/cameras.list") "$@"
