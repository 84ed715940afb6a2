#!/usr/bin/env python3
"""Runs Kestrel's benchmarks on loopback and prints one table.

Started by scripts/bench after the release build. Every server it starts (the
virtual camera, tftpd-hpa) it stops again, also on failure; the searches and
the figures of whole sites (bench/fleet_lab.sh) run only inside network
namespaces of their own.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

UPLOAD_BYTES = 12_000_000
IMAGE_BYTES = 200_000_000
BLOCK_SIZE = 1450
SEARCH_BUDGET_S = 0.768  # three searches of 256 attempts of 1 ms
SEARCH_ONE_BUDGET_S = 0.256  # one search of 256 attempts of 1 ms
FLEET_SIZE = 1000
COST_WRITES = 5000  # register writes per processor-time measurement


_started = time.monotonic()


def log(text):
    print(f"[{time.monotonic() - _started:6.1f} s] {text}", file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values) if values else None


def key_values(text):
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                out[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return out


def run(args, timeout, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{os.path.basename(args[0])} failed ({result.returncode}): "
                           f"{result.stderr.strip()}")
    return result


class Server:
    """A child process in its own process group, stopped with the group."""

    def __init__(self, args, **kwargs):
        self.proc = subprocess.Popen(args, start_new_session=True, **kwargs)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_camera(bindir, workdir):
    """kestrel-camsim on 127.0.0.1 with a free TFTP port; returns (server, port)."""
    ports_file = os.path.join(workdir, "camsim.ports")
    server = Server([os.path.join(bindir, "sim", "kestrel-camsim"), "--camera",
                     "ip=127.0.0.1 tftp-port=0 http=0", "--ports-file", ports_file],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):  # at most 10 s
        if os.path.exists(ports_file):
            with open(ports_file) as f:
                m = re.search(r"tftp=(\d+)", f.read())
            if m:
                return server, int(m.group(1))
        if server.proc.poll() is not None:
            break
        time.sleep(0.1)
    server.stop()
    raise RuntimeError("the virtual camera did not start")


def start_peer(bindir):
    """The minimal lockstep peer; returns (server, port)."""
    server = Server([os.path.join(bindir, "sim", "kestrel-min-peer")],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.proc.stdout.readline()
    m = re.match(r"port (\d+)", line)
    if not m:
        server.stop()
        raise RuntimeError("the minimal peer did not start")
    return server, int(m.group(1))


def start_tftpd(root):
    """tftpd-hpa in inetd mode on a loopback socket bound here, so the port is ours."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    # -s: chroot into the root; -c: files may be created; -t: idle exit.
    server = Server(["/usr/sbin/in.tftpd", "-s", "-c", "-u", "root", "-t", "600", root],
                    stdin=sock.fileno(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock.close()
    return server, port


# ---- the figures --------------------------------------------------------------------


def measure_udp(bindir, reps, seconds):
    rows = []
    for _ in range(reps):
        out = run([os.path.join(bindir, "bench", "kestrel-bench-udp-rtt"), "--seconds",
                   str(seconds)], timeout=60)
        rows.append(key_values(out.stdout))
    return {k: median([r[k] for r in rows]) for k in ("round_trips", "read_pattern",
                                                        "block_trips")}


def measure_registers(bindir, port, reps, min_time):
    out = run([os.path.join(bindir, "bench", "kestrel-bench-registers"), "--port", str(port),
               f"--benchmark_min_time={min_time}", f"--benchmark_repetitions={reps}",
               "--benchmark_format=json"], timeout=600)
    data = json.loads(out.stdout)
    result = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{b['name']}: {b.get('error_message')}")
        if b.get("run_type") == "iteration":
            result.setdefault(b["run_name"].split("/")[0], []).append(b["items_per_second"])
    return {name: median(values) for name, values in result.items()}


def measure_instructions(bindir, port, workdir, count):
    if shutil.which("valgrind") is None:
        return None, []
    out_file = os.path.join(workdir, "callgrind.out")
    run(["valgrind", "--tool=callgrind", "--toggle-collect=kestrel_bench_measured_writes",
         f"--callgrind-out-file={out_file}",
         os.path.join(bindir, "bench", "kestrel-bench-write-count"), "--port", str(port),
         "--count", str(count)], timeout=600)
    total = None
    with open(out_file) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    top = []
    if shutil.which("callgrind_annotate"):
        ann = run(["callgrind_annotate", "--inclusive=no", out_file], timeout=120).stdout
        for line in ann.splitlines():
            m = re.match(r"\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.*)", line)
            if m and "PROGRAM TOTALS" not in line:
                top.append((int(m.group(1).replace(",", "")) / count, m.group(2)))
    return (total / count if total else None), top[:12]


def measure_uploads(bindir, workdir, reps):
    root = os.path.join(workdir, "tftp-root")
    os.mkdir(root)
    os.chmod(root, 0o777)
    data = os.path.join(workdir, "upload.bin")
    run([os.path.join(bindir, "bench", "kestrel-bench-put"), "--make", data, "--size",
         str(UPLOAD_BYTES)], timeout=60)
    blocks = UPLOAD_BYTES // BLOCK_SIZE + 1  # the last block is shorter (or empty)
    ours, theirs, failures = [], [], []
    server, port = start_tftpd(root)
    with server:
        for i in range(reps):
            # A failed upload is reported, and its pair left out of the medians.
            try:
                name = f"k{i}.bin"
                out = run([os.path.join(bindir, "bench", "kestrel-bench-put"), "--port",
                           str(port), "--file", data, "--name", name, "--block",
                           str(BLOCK_SIZE)], timeout=300)
                check_upload(os.path.join(root, name), data)
                mine = blocks / key_values(out.stdout)["seconds"]

                name = f"c{i}.bin"
                out = run(["curl", "-sS", "-T", data, "--tftp-blksize", str(BLOCK_SIZE), "-w",
                           "%{time_total}", f"tftp://127.0.0.1:{port}/{name}"], timeout=300)
                check_upload(os.path.join(root, name), data)
                ours.append(mine)
                theirs.append(blocks / float(out.stdout.strip().replace(",", ".")))
            except (RuntimeError, KeyError, ValueError) as e:
                log(f"  upload pair {i + 1} failed: {e}")
                failures.append(str(e))
                for leftover in os.listdir(root):
                    os.remove(os.path.join(root, leftover))
    pairs = [a / b for a, b in zip(ours, theirs)]
    return median(ours), median(theirs), median(pairs), failures


def check_upload(path, data):
    if not os.path.exists(path) or os.path.getsize(path) != os.path.getsize(data):
        raise RuntimeError(f"upload {os.path.basename(path)} is incomplete")
    os.remove(path)


def measure_discovery(bindir, reps):
    program = os.path.join(bindir, "bench", "kestrel-bench-discovery")
    if not os.path.exists(program):
        return None, "discovery is not built"
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return None, "unshare or ip missing"
    # A namespace of our own that ends with the process: loopback and a veth
    # pair (the dummy driver is not everywhere), of which the other end has
    # no address, so nothing answers the probe.
    setup = ("set -e; ip link set lo up; ip link add kbench0 type veth peer name kbench1; "
             "ip addr add 10.251.0.1/24 dev kbench0; ip link set kbench1 up; "
             "ip link set kbench0 up; exec \"$0\"")
    # Without root a user namespace grants the rights inside the new one.
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--map-root-user",
                                                                 "--net"]
    times = []
    for _ in range(reps):
        try:
            out = run(unshare + ["sh", "-c", setup, program], timeout=60)
        except RuntimeError as e:
            return None, str(e)
        kv = key_values(out.stdout)
        times.append(kv["seconds"])
    return median(times), None


def measure_client_cost(bindir, reps):
    """Processor time per register write of the camera client and of the minimal
    lockstep client, alternating, against one minimal peer; the ratio is the
    median of the pairs."""
    ours, theirs = [], []
    peer, port = start_peer(bindir)
    with peer:
        for _ in range(reps):
            out = run([os.path.join(bindir, "bench", "kestrel-bench-write-count"), "--port",
                       str(port), "--count", str(COST_WRITES)], timeout=300)
            ours.append(key_values(out.stdout)["cpu_us_per_write"])
            out = run([os.path.join(bindir, "bench", "kestrel-bench-min-client"), "--port",
                       str(port), "--count", str(COST_WRITES)], timeout=300)
            theirs.append(key_values(out.stdout)["cpu_us_per_write"])
    pairs = [a / b for a, b in zip(ours, theirs) if b > 0]
    return median(ours), median(theirs), median(pairs)


def strace_calls(args, workdir):
    """System calls the program makes, counted by strace -c."""
    out_file = os.path.join(workdir, "strace.out")
    run(["strace", "-c", "-o", out_file] + args, timeout=300)
    with open(out_file) as f:
        for line in f:
            parts = line.split()
            if parts and parts[-1] == "total":
                return int(parts[3])
    raise RuntimeError("strace gave no total")


def measure_syscalls(bindir, workdir):
    """System calls per register write: the difference between two runs that
    differ by 2,000 writes, so start-up and warm-up drop out."""
    if shutil.which("strace") is None:
        return None, None
    result = []
    peer, port = start_peer(bindir)
    with peer:
        for program in ("kestrel-bench-write-count", "kestrel-bench-min-client"):
            counts = []
            for writes in (200, 2200):
                counts.append(strace_calls([os.path.join(bindir, "bench", program), "--port",
                                            str(port), "--count", str(writes)], workdir))
            result.append((counts[1] - counts[0]) / 2000)
    return result[0], result[1]


def measure_search_fleet(bindir, reps):
    """One Search(256, 1) with a thousand virtual cameras answering, in a network
    namespace of the run's own; returns (found, seconds) of the median run."""
    program = os.path.join(bindir, "bench", "kestrel-bench-discovery")
    camsim = os.path.join(bindir, "sim", "kestrel-camsim")
    if not os.path.exists(program) or shutil.which("unshare") is None or os.geteuid() != 0:
        return None, None, "needs root, unshare and the discovery program"
    # The cameras sit behind a veth pair: 10.251.1.1 and up, the search on 10.251.0.1.
    setup = """set -e
ip link set lo up
ip link add kbench0 type veth peer name kbench1
ip addr add 10.251.0.1/16 dev kbench0
ip link set kbench0 up; ip link set kbench1 up
python3 -c "
for n in range($1):
    v = 0x0afb0101 + n
    print('addr add %d.%d.%d.%d/16 dev kbench1' % (v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255))
" > "$2/addresses"
ip -batch "$2/addresses"
"$3" --broadcast --fleet "$1" --camera "ip=10.251.1.1 mac=02:4b:00:00:00:01 http=0" \
    --ports-file "$2/fleet.ports" > /dev/null 2>&1 &
camsim=$!
trap 'kill $camsim 2>/dev/null; wait $camsim 2>/dev/null' EXIT
for _ in $(seq 300); do [ -s "$2/fleet.ports" ] && break; sleep 0.1; done
"$4" --searches 1
"""
    runs = []
    for i in range(reps):
        workdir = tempfile.mkdtemp(prefix="kestrel-fleet-")
        try:
            out = run(["unshare", "--net", "sh", "-c", setup, "sh", str(FLEET_SIZE), workdir,
                       camsim, program], timeout=120)
            kv = key_values(out.stdout)
            runs.append((kv["seconds"], int(kv["found"])))
        except (RuntimeError, KeyError, subprocess.SubprocessError) as e:
            return None, None, str(e)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    runs.sort()
    seconds, found = runs[len(runs) // 2]
    return found, seconds, None


def measure_fleet_cli(root, bindir):
    """kestrel-cli's processor time per firmware word with 16 cameras, --parallel 16, and that
    of the minimal client's text-form words against the same cameras in the same lab (medians
    of 3 runs each); returns (cli, minimal, note)."""
    if os.geteuid() != 0:
        return None, None, "needs root (network lab)"
    env = dict(os.environ, WORDS="1000", REPS="3", CAMERAS="16")
    try:
        out = run(["bash", os.path.join(root, "bench", "cli_parallel.sh"), bindir], timeout=900,
                  env=env)
    except (RuntimeError, subprocess.SubprocessError) as e:
        return None, None, str(e)
    kv = key_values(out.stdout)
    return (kv["fleet_cli_cpu_s"] * 1e6 / (kv["cameras"] * kv["words"]),
            kv.get("fleet_min_cpu_per_word_us"), None)



FIRMWARE_CAMERAS = 256
FIRMWARE_WORDS = 120
FIRMWARE_RESTART_MS = 5000
RECORD_RESTART_MS = 1000
WINDOW_FIRMWARE_CAMERAS = 200
WINDOW_FIRMWARE_WORDS = 20
WINDOW_AT_ONCE = 16
# The window's firmware run of a whole segment, as many at once as it allows.
WINDOW_FLEET_FIRMWARE_CAMERAS = 1000
WINDOW_FLEET_AT_ONCE = 64
# An event-loop gap is within bounds at this many ms, or at twice the idle window's gap
# measured in the same lab when the machine's load alone makes that larger.
WINDOW_GAP_MS = 100


def write_firmware_file(workdir, words):
    """A firmware file for the KS7024 (the model is in the path); returns its path."""
    directory = os.path.join(workdir, f"fw-7024-{words}")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "fwupdate.txt")
    with open(path, "w") as f:
        f.write("".join("%04X\n" % ((0x1000 + 7 * i) & 0xFFFF) for i in range(words)))
    return path


def in_fleet_lab(root, bindir, count, keys, script, args, timeout):
    """Runs a bash script in bench/fleet_lab.sh's lab of `count` cameras; its key values."""
    lab = os.path.join(root, "bench", "fleet_lab.sh")
    camsim = os.path.join(bindir, "sim", "kestrel-camsim")
    out = run(["bash", lab, camsim, str(count), keys, "bash", "-c", script, "lab"] + args,
              timeout=timeout)
    return out.stdout


# Inside the lab: in turn the window's search, kestrel-cli find and the window left alone for
# 3 s (the event loop's gaps that the machine's load alone causes), REPS times each.
SEARCH_PAIRS = r"""set -euo pipefail
window=$1; cli=$2; reps=$3; expect=$4; log=$(mktemp)
trap 'rm -f "$log"' EXIT
for _ in $(seq "$reps"); do
    "$window" search --expect "$expect" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    awk '$1 == "seconds" { print "window_s", $2 } $1 == "max_gap_ms" { print "window_gap_ms", $2 }' "$log"
    start=$(date +%s.%N)
    "$cli" find --csv >"$log" 2>/dev/null || { echo "kestrel-cli find failed" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "cli_s %.4f\n", b - a }'
    echo "cli_found $(($(wc -l <"$log") - 1))"
    "$window" idle --seconds 3 >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    awk '$1 == "max_gap_ms" { print "idle_gap_ms", $2 }' "$log"
done
"""

# Inside the lab: one camera alone (REPS times), then every camera at --parallel 16 and 64.
FIRMWARE_RUNS = r"""set -euo pipefail
cli=$1; file=$2; reps=$3; log=$(mktemp)
trap 'rm -f "$log"' EXIT
read -r -a all <<<"$LAB_CAMERAS"
upgrade() {
    local key=$1 start end
    shift
    start=$(date +%s.%N)
    "$cli" firmware "$file" "$@" >"$log" 2>&1 || { tail -20 "$log" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v k="$key" -v a="$start" -v b="$end" 'BEGIN { printf "%s %.4f\n", k, b - a }'
}
for i in $(seq "$reps"); do upgrade one_s "${all[$i]}"; done
upgrade parallel16_s "${all[@]}" --parallel 16
upgrade parallel64_s "${all[@]}" --parallel 64
"""


# Inside the lab: every camera at --parallel 16 with the record and without it (its folder
# cannot be made under /dev/null, so the run goes unrecorded), taking turns, REPS times.
RECORD_RUNS = r"""set -euo pipefail
cli=$1; file=$2; reps=$3; log=$(mktemp); data=$(mktemp -d)
trap 'rm -rf "$log" "$data"' EXIT
read -r -a all <<<"$LAB_CAMERAS"
upgrade() {
    local key=$1 home=$2 start end
    start=$(date +%s.%N)
    XDG_DATA_HOME=$home "$cli" firmware "$file" "${all[@]}" --parallel 16 >"$log" 2>&1 ||
        { tail -20 "$log" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v k="$key" -v a="$start" -v b="$end" 'BEGIN { printf "%s %.4f\n", k, b - a }'
}
for _ in $(seq "$reps"); do
    upgrade recorded_s "$data"
    upgrade unrecorded_s /dev/null
done
echo "recorded_results $(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from results where result is not null').fetchone()[0])" "$data/kestrel/kestrel.db")"
"""


def values_of(text, key):
    return [float(line.split()[1]) for line in text.splitlines()
            if len(line.split()) == 2 and line.split()[0] == key]


def measure_window_search(root, bindir, reps):
    """The window's search of FLEET_SIZE cameras and kestrel-cli find's in the same lab,
    taking turns; returns (window s, cli s, ratio of the medians, largest event gap ms,
    largest gap of the idle window ms, note)."""
    window = os.path.join(bindir, "bench", "kestrel-bench-window")
    if os.geteuid() != 0:
        return None, None, None, None, None, "needs root (network lab)"
    if not os.path.exists(window):
        return None, None, None, None, None, "the window bench is not built"
    try:
        out = in_fleet_lab(root, bindir, FLEET_SIZE, "model=7020 http=0", SEARCH_PAIRS,
                           [window, os.path.join(bindir, "cli", "kestrel-cli"), str(reps),
                            str(FLEET_SIZE)], timeout=120 + 120 * reps)
    except (RuntimeError, subprocess.SubprocessError) as e:
        return None, None, None, None, None, str(e)
    found = values_of(out, "cli_found")
    if any(n != FLEET_SIZE for n in found):
        return None, None, None, None, None, f"kestrel-cli find listed {found} cameras"
    ours = median(values_of(out, "window_s"))
    theirs = median(values_of(out, "cli_s"))
    return (ours, theirs, ours / theirs, max(values_of(out, "window_gap_ms")),
            max(values_of(out, "idle_gap_ms")), None)


def measure_window_firmware(root, bindir, workdir, cameras=WINDOW_FIRMWARE_CAMERAS,
                            at_once=WINDOW_AT_ONCE):
    """The window's firmware run of `cameras` cameras, `at_once` at once, after a search lists
    them, then the window left alone for 3 s in the same lab; returns (seconds, largest event
    gap ms, the idle window's largest gap ms, note)."""
    window = os.path.join(bindir, "bench", "kestrel-bench-window")
    if os.geteuid() != 0:
        return None, None, None, "needs root (network lab)"
    if not os.path.exists(window):
        return None, None, None, "the window bench is not built"
    path = write_firmware_file(workdir, WINDOW_FIRMWARE_WORDS)
    script = ('"$1" firmware --file "$2" --at-once "$3" --expect "$4" --address 10.251.1.1 '
              '>"$LAB_OUT" 2>&1 || '
              '{ cat "$LAB_OUT" >&2; exit 1; }; cat "$LAB_OUT"; '
              '"$1" idle --seconds 3 >"$LAB_OUT" 2>&1 || { cat "$LAB_OUT" >&2; exit 1; }; '
              'awk \'$1 == "max_gap_ms" { print "idle_gap_ms", $2 }\' "$LAB_OUT"')
    try:
        out = in_fleet_lab(root, bindir, cameras,
                           "model=7024 version=62000 restart-ms=200 http=0",
                           f"LAB_OUT=$(mktemp); trap 'rm -f \"$LAB_OUT\"' EXIT; {script}",
                           [window, path, str(at_once), str(cameras)],
                           timeout=900)
    except (RuntimeError, subprocess.SubprocessError) as e:
        return None, None, None, str(e)
    kv = key_values(out)
    return kv.get("seconds"), kv.get("max_gap_ms"), kv.get("idle_gap_ms"), None


def gap_ceiling(idle_gap):
    """The largest event-loop gap allowed beside an idle window's gap of the same lab."""
    return WINDOW_GAP_MS if idle_gap is None else max(WINDOW_GAP_MS, 2 * idle_gap)


def window_rows(win_s, find_s, win_ratio, win_note, win_search_gap, idle_gap, win_fw_s,
                win_fw_gap, win_fw_note, fleet_fw_s, fleet_fw_gap, fleet_idle_gap, fleet_fw_note):
    """The table's rows of the window's figures."""

    def gap_row(label, gap, idle, note):
        ceiling = gap_ceiling(idle)
        return (label, fmt(gap, 1), note, f"<= {fmt(ceiling, 1)}",
                "n/a" if gap is None else ("met" if gap <= ceiling else "MISSED"))

    gaps = [g for g in (win_search_gap, win_fw_gap, fleet_fw_gap) if g is not None]
    win_gap = max(gaps) if gaps else None
    return [
        (f"window: Find Cameras, {FLEET_SIZE:,} cameras, s", fmt(win_s, 2),
         (f"{fmt(win_ratio, 2)} of kestrel-cli find's ({fmt(find_s, 2)} s)" if win_ratio
          else win_note or ""), "<= 1.2", met_ratio(win_ratio, 1.2, False)),
        ("window: longest gap of the event loop, ms", fmt(win_gap, 1),
         "the largest of the three below", "", ""),
        gap_row(f"  during the search of {FLEET_SIZE:,} cameras", win_search_gap, idle_gap,
                "largest of the runs"),
        gap_row(f"  during a firmware run of {WINDOW_FIRMWARE_CAMERAS} cameras, {WINDOW_AT_ONCE} "
                f"at once, {WINDOW_FIRMWARE_WORDS} words", win_fw_gap, idle_gap,
                f"the run: {fmt(win_fw_s, 1)} s" if win_fw_s else win_fw_note or ""),
        gap_row(f"  during a firmware run of {WINDOW_FLEET_FIRMWARE_CAMERAS:,} cameras, "
                f"{WINDOW_FLEET_AT_ONCE} at once, {WINDOW_FIRMWARE_WORDS} words", fleet_fw_gap,
                fleet_idle_gap,
                f"the run: {fmt(fleet_fw_s, 1)} s" if fleet_fw_s else fleet_fw_note or ""),
        ("  the window left alone for 3 s, in the search's lab", fmt(idle_gap, 1),
         "largest of the runs", "(yardstick)", ""),
        (f"  the window left alone for 3 s, in the lab of {WINDOW_FLEET_FIRMWARE_CAMERAS:,}",
         fmt(fleet_idle_gap, 1), "", "(yardstick)", ""),
    ]


def measure_site_firmware(root, bindir, workdir, reps):
    """kestrel-cli firmware of FIRMWARE_CAMERAS cameras at --parallel 16 and 64 against one
    camera alone in the same lab, real flow clock, restarts of 5 s; returns
    (one camera s, {N: (measured s, efficiency)}, note)."""
    if os.geteuid() != 0:
        return None, {}, "needs root (network lab)"
    path = write_firmware_file(workdir, FIRMWARE_WORDS)
    try:
        out = in_fleet_lab(root, bindir, FIRMWARE_CAMERAS,
                           f"model=7024 version=62000 restart-ms={FIRMWARE_RESTART_MS} http=0",
                           FIRMWARE_RUNS,
                           [os.path.join(bindir, "cli", "kestrel-cli"), path, str(reps)],
                           timeout=1800)
    except (RuntimeError, subprocess.SubprocessError) as e:
        return None, {}, str(e)
    one = median(values_of(out, "one_s"))
    result = {}
    for n in (16, 64):
        measured = values_of(out, f"parallel{n}_s")[0]
        ideal = -(-FIRMWARE_CAMERAS // n) * one
        result[n] = (measured, ideal / measured)
    return one, result, None

def measure_record_overhead(root, bindir, workdir, reps):
    """kestrel-cli firmware of FIRMWARE_CAMERAS cameras, 16 at once, restarts of 1 s, with the
    record over without it (medians); returns (recorded s, unrecorded s, ratio, note)."""
    if os.geteuid() != 0:
        return None, None, None, "needs root (network lab)"
    path = write_firmware_file(workdir, FIRMWARE_WORDS)
    try:
        out = in_fleet_lab(root, bindir, FIRMWARE_CAMERAS,
                           f"model=7024 version=62000 restart-ms={RECORD_RESTART_MS} http=0",
                           RECORD_RUNS,
                           [os.path.join(bindir, "cli", "kestrel-cli"), path, str(reps)],
                           timeout=600 + 600 * reps)
    except (RuntimeError, subprocess.SubprocessError) as e:
        return None, None, None, str(e)
    kept = values_of(out, "recorded_results")
    if not kept or kept[0] != FIRMWARE_CAMERAS * reps:
        return None, None, None, f"the record kept {kept} results"
    recorded = median(values_of(out, "recorded_s"))
    unrecorded = median(values_of(out, "unrecorded_s"))
    return recorded, unrecorded, recorded / unrecorded, None


def measure_record_commits(bindir, workdir, reps):
    """Camera results committed per second by the record over a bare SQLite loop;
    returns (record per s, bare per s, ratio)."""
    program = os.path.join(bindir, "bench", "kestrel-bench-record")
    try:
        out = key_values(run([program, "--dir", workdir, "--cameras", "500", "--reps",
                              str(reps)], timeout=600).stdout)
        return out.get("record_per_s"), out.get("bare_per_s"), out.get("ratio")
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        log(f"  failed: {e}")
        return None, None, None

# ---- the table ------------------------------------------------------------------------


def measure_image_load(bindir, workdir, reps):
    """A 200 MB hardware image loaded as the upgrade does, against reading it."""
    program = os.path.join(bindir, "bench", "kestrel-bench-image-load")
    image = os.path.join(workdir, "hwupdate_200mb.bin")
    try:
        run([program, "--make", image, "--size", str(IMAGE_BYTES)], timeout=300)
        out = key_values(run([program, "--file", image, "--reps", str(reps)],
                             timeout=600).stdout)
        return out.get("read"), out.get("load"), out.get("ratio")
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        log(f"  failed: {e}")
        return None, None, None
    finally:
        if os.path.exists(image):
            os.remove(image)


def fmt(value, digits=0):
    if value is None:
        return "n/a"
    return f"{value:,.{digits}f}"


def met_ratio(row_ratio, limit, above):
    if row_ratio is None:
        return "n/a"
    return "met" if (row_ratio >= limit if above else row_ratio <= limit) else "MISSED"


def cpu_model():
    try:
        for line in run(["lscpu"], timeout=10).stdout.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except (OSError, subprocess.SubprocessError):
        pass
    return "unknown"


def table_head(reps):
    model = cpu_model()
    load = os.getloadavg()
    return (f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, {model}, "
            f"{os.cpu_count()} CPUs, load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}, "
            f"medians of {reps} runs")


def measure_window(root, bindir, workdir, reps):
    """Every figure of the window, by the keys of the JSON file."""
    log(f"the window's search of {FLEET_SIZE:,} cameras and kestrel-cli find's ...")
    win_s, find_s, win_ratio, win_search_gap, idle_gap, win_note = measure_window_search(
        root, bindir, reps)
    log(f"the window's firmware run of {WINDOW_FIRMWARE_CAMERAS} cameras, "
        f"{WINDOW_AT_ONCE} at once ...")
    win_fw_s, win_fw_gap, _, win_fw_note = measure_window_firmware(root, bindir, workdir)
    log(f"the window's firmware run of {WINDOW_FLEET_FIRMWARE_CAMERAS} cameras, "
        f"{WINDOW_FLEET_AT_ONCE} at once ...")
    fleet_fw_s, fleet_fw_gap, fleet_idle_gap, fleet_fw_note = measure_window_firmware(
        root, bindir, workdir, WINDOW_FLEET_FIRMWARE_CAMERAS, WINDOW_FLEET_AT_ONCE)
    rows = window_rows(win_s, find_s, win_ratio, win_note, win_search_gap, idle_gap, win_fw_s,
                       win_fw_gap, win_fw_note, fleet_fw_s, fleet_fw_gap, fleet_idle_gap,
                       fleet_fw_note)
    gaps = [g for g in (win_search_gap, win_fw_gap, fleet_fw_gap) if g is not None]
    figures = {
        "window_search_1000_s": win_s,
        "cli_find_1000_s": find_s,
        "window_search_1000_ratio": win_ratio,
        "window_max_event_gap_ms": max(gaps) if gaps else None,
        "window_search_max_event_gap_ms": win_search_gap,
        "window_firmware_max_event_gap_ms": win_fw_gap,
        "window_firmware_200_s": win_fw_s,
        "window_idle_max_event_gap_ms": idle_gap,
        "window_firmware_1000_max_event_gap_ms": fleet_fw_gap,
        "window_firmware_1000_s": fleet_fw_s,
        "window_firmware_1000_idle_max_event_gap_ms": fleet_idle_gap,
        "window_search_gap_ceiling_ms": gap_ceiling(idle_gap),
        "window_firmware_1000_gap_ceiling_ms": gap_ceiling(fleet_idle_gap),
    }
    return rows, figures


def write_table(head, rows, extra, args):
    lines = [head, "",
             "| figure | value | ratio | goal | |",
             "|---|---:|---|---|---|"]
    for name, value, rat, goal, verdict in rows:
        lines.append(f"| {name} | {value} | {rat} | {goal} | {verdict} |")
    lines += extra
    text = "\n".join(lines)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the release build directory")
    parser.add_argument("--reps", type=int, default=5, help="repetitions of each timing")
    parser.add_argument("--markdown", help="also write the table to this file")
    parser.add_argument("--json", help="also write every figure, by a stable key, to this file")
    parser.add_argument("--only", choices=["window", "commands"],
                        help="only the figures of the window (needs root for its labs), or "
                        "only those of a command's cost: register rows, instructions, system "
                        "calls, processor time and the record's commits")
    args = parser.parse_args()
    bindir = os.path.abspath(args.build)
    reps = max(1, min(args.reps, 25))
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    if args.only == "window":
        workdir = tempfile.mkdtemp(prefix="kestrel-bench-")
        try:
            rows, figures = measure_window(root, bindir, workdir, min(reps, 3))
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        write_table(table_head(min(reps, 3)), rows, [], args)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=2, sort_keys=True)
                f.write("\n")
        return

    workdir = tempfile.mkdtemp(prefix="kestrel-bench-")
    try:
        log("UDP round trips ...")
        udp = measure_udp(bindir, reps, 0.5)
        log("register writes and reads ...")
        camera, port = start_camera(bindir, workdir)
        with camera:
            regs = measure_registers(bindir, port, reps, 0.5)
            log("instructions per register write (callgrind) ...")
            per_write, top = measure_instructions(bindir, port, workdir, 2000)
        log("register writes and reads against the minimal peer ...")
        peer, peer_port = start_peer(bindir)
        with peer:
            peer_regs = measure_registers(bindir, peer_port, reps, 0.5)
        full = args.only is None
        ours = curl = pair_ratio = None
        upload_failures = []
        search_s = search_note = image_read = image_load = image_ratio = None
        fleet_found = fleet_search_s = fleet_note = None
        fleet_cpu = fleet_min_cpu = fleet_note_cli = None
        window, window_figures = [], {}
        site_one, site_runs, site_note = None, {}, None
        recorded_s = unrecorded_s = overhead_ratio = record_note = None
        if not full:
            pass
        elif os.geteuid() != 0:
            log("  skipped: tftpd-hpa needs root to change into its directory and user")
        else:
            log("12 MB uploads ...")
            try:
                ours, curl, pair_ratio, upload_failures = measure_uploads(bindir, workdir, reps)
            except (RuntimeError, subprocess.SubprocessError, OSError) as e:
                log(f"  failed: {e}")
        if full:
            log("discovery ...")
            search_s, search_note = measure_discovery(bindir, min(reps, 3))
            log("200 MB image load ...")
            image_read, image_load, image_ratio = measure_image_load(bindir, workdir, reps)
            log("discovery with a thousand cameras ...")
            fleet_found, fleet_search_s, fleet_note = measure_search_fleet(bindir, min(reps, 3))
        log("processor time per register write ...")
        client_cpu, min_cpu, cpu_ratio = measure_client_cost(bindir, reps)
        log("system calls per register write (strace) ...")
        client_calls, min_calls = measure_syscalls(bindir, workdir)
        if full:
            log("kestrel-cli with 16 cameras, --parallel 16 ...")
            fleet_cpu, fleet_min_cpu, fleet_note_cli = measure_fleet_cli(root, bindir)
            window, window_figures = measure_window(root, bindir, workdir, min(reps, 3))
            log(f"kestrel-cli firmware of {FIRMWARE_CAMERAS} cameras at --parallel 16 and 64 ...")
            site_one, site_runs, site_note = measure_site_firmware(root, bindir, workdir,
                                                                   min(reps, 3))
        log("the record: commits ...")
        record_rate, bare_rate, commit_ratio = measure_record_commits(bindir, workdir, reps)
        if full:
            log(f"the record: a firmware run of {FIRMWARE_CAMERAS} cameras with and without it ...")
            recorded_s, unrecorded_s, overhead_ratio, record_note = measure_record_overhead(
                root, bindir, workdir, min(reps, 3))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    rtt = udp["round_trips"]
    write_ceiling = rtt / 2
    read_ceiling = udp["read_pattern"]
    block_ceiling = udp["block_trips"]
    writes = regs.get("register_writes")
    reads = regs.get("register_reads")
    peer_writes = peer_regs.get("register_writes")
    peer_reads = peer_regs.get("register_reads")

    def ratio(a, b):
        return None if a is None or b is None or b == 0 else a / b

    met = met_ratio

    search_ratio = search_s / SEARCH_BUDGET_S if search_s else None
    fleet_search_ratio = fleet_search_s / SEARCH_ONE_BUDGET_S if fleet_search_s else None
    fleet_cpu_ratio = ratio(fleet_cpu, min_cpu)
    fleet_lab_ratio = ratio(fleet_cpu, fleet_min_cpu)
    # name, value, ratio, goal, verdict
    rows = [
        ("UDP round trips/s (4 B each way)", fmt(rtt), f"{1e6 / rtt:.1f} us each", "", ""),
        ("write ceiling/s (2 round trips)", fmt(write_ceiling), "", "", ""),
        ("read ceiling/s (2 round trips + last ack, measured)", fmt(read_ceiling),
         f"{ratio(read_ceiling, rtt / 2):.2f} of round trips/2", "", ""),
        ("block ceiling/s (1454 B out, 4 B back)", fmt(block_ceiling),
         f"{ratio(block_ceiling, rtt):.2f} of round trips", "", ""),
        ("register writes/s (SetRegister, reg_set)", fmt(writes),
         f"{fmt(ratio(writes, write_ceiling), 2)} of write ceiling", ">= 0.50",
         met(ratio(writes, write_ceiling), 0.5, True)),
        ("register reads/s (GetRegister, text)", fmt(reads),
         f"{fmt(ratio(reads, read_ceiling), 2)} of read ceiling", ">= 0.60",
         met(ratio(reads, read_ceiling), 0.6, True)),
        ("  the same writes against a minimal peer", fmt(peer_writes),
         f"{fmt(ratio(peer_writes, write_ceiling), 2)} of write ceiling", ">= 0.88",
         met(ratio(peer_writes, write_ceiling), 0.88, True)),
        ("  the same reads against a minimal peer", fmt(peer_reads),
         f"{fmt(ratio(peer_reads, read_ceiling), 2)} of read ceiling", "(diagnostic)", ""),
        ("12 MB Put blocks/s (GIdTFTPClient)", fmt(ours),
         f"{fmt(ratio(ours, block_ceiling), 2)} of block ceiling", ">= 0.70",
         met(ratio(ours, block_ceiling), 0.7, True)),
        ("12 MB upload blocks/s (curl)", fmt(curl),
         f"{fmt(ratio(curl, block_ceiling), 2)} of block ceiling", "", ""),
        ("Put / curl blocks/s (median of pairs)", fmt(pair_ratio, 2),
         f"{len(upload_failures)} of {reps} pairs failed" if upload_failures else "", ">= 1.10",
         met(pair_ratio, 1.1, True)),
        ("instructions per register write (callgrind)", fmt(per_write), "", "<= 1,600",
         met(per_write, 1600, False)),
        ("3 x Search(256, 1), ms", fmt(search_s * 1000 if search_s else None, 1),
         (f"{search_ratio:.3f} of 768 ms" if search_s else search_note or ""), "<= 1.15",
         met(search_ratio, 1.15, False)),
        ("200 MB image load, s (reserve 12 MB, LoadFromFile)", fmt(image_load, 2),
         f"{fmt(image_ratio, 2)} of reading the file ({fmt(image_read, 2)} s)", "<= 2.0",
         met(image_ratio, 2.0, False)),
        (f"cameras found by Search(256, 1), {FLEET_SIZE:,} answering", fmt(fleet_found),
         fleet_note or "", f"= {FLEET_SIZE:,}",
         "n/a" if fleet_found is None else ("met" if fleet_found == FLEET_SIZE else "MISSED")),
        (f"  that search, ms", fmt(fleet_search_s * 1000 if fleet_search_s else None, 1),
         f"{fleet_search_ratio:.2f} of 256 ms" if fleet_search_ratio else "", "<= 1.50",
         met(fleet_search_ratio, 1.5, False)),
        ("client CPU per register write, us", fmt(client_cpu, 2),
         f"{fmt(cpu_ratio, 2)} of the minimal client's", "<= 1.30", met(cpu_ratio, 1.3, False)),
        ("  minimal lockstep client CPU per write, us", fmt(min_cpu, 2), "", "(yardstick)", ""),
        ("system calls per register write (strace)", fmt(client_calls, 2), "", "<= 7",
         met(client_calls, 7, False)),
        ("  minimal lockstep client's", fmt(min_calls, 2), "", "(yardstick)", ""),
        ("kestrel-cli CPU per firmware word, 16 cameras, us", fmt(fleet_cpu, 2),
         (f"{fmt(fleet_cpu_ratio, 2)} of the minimal client's per write" if fleet_cpu
          else fleet_note_cli or ""), "<= 1.50", met(fleet_cpu_ratio, 1.5, False)),
        ("  minimal client CPU per text-form word, the same 16 cameras, us",
         fmt(fleet_min_cpu, 2),
         (f"kestrel-cli's: {fmt(fleet_lab_ratio, 2)} of it" if fleet_lab_ratio else ""),
         "(yardstick)", ""),
    ]
    rows += window
    rows += [
        (f"kestrel-cli firmware, one camera alone ({FIRMWARE_WORDS} words, "
         f"{FIRMWARE_RESTART_MS // 1000} s restart), s", fmt(site_one, 2), site_note or "", "", ""),
    ]
    for n in (16, 64):
        measured, efficiency = site_runs.get(n, (None, None))
        ideal = -(-FIRMWARE_CAMERAS // n) * site_one if site_one else None
        rows.append((f"  {FIRMWARE_CAMERAS} cameras at --parallel {n}, s", fmt(measured, 1),
                     (f"efficiency {fmt(efficiency, 2)} (ideal {fmt(ideal, 1)} s)"
                      if efficiency else ""), ">= 0.80", met(efficiency, 0.8, True)))

    rows += [
        (f"kestrel-cli firmware, {FIRMWARE_CAMERAS} cameras, 16 at once, with the record, s",
         fmt(recorded_s, 1),
         (f"{fmt(overhead_ratio, 3)} of the run without it ({fmt(unrecorded_s, 1)} s)"
          if overhead_ratio else record_note or ""), "<= 1.05",
         met(overhead_ratio, 1.05, False)),
        ("camera results committed/s by the record", fmt(record_rate),
         f"{fmt(commit_ratio, 2)} of a bare SQLite insert-and-commit loop ({fmt(bare_rate)}/s)",
         ">= 0.5", met(commit_ratio, 0.5, True)),
    ]

    head = table_head(reps)
    model = cpu_model()
    load = os.getloadavg()
    lines = [head, "",
             "| figure | value | ratio | goal | |",
             "|---|---:|---|---|---|"]
    for name, value, rat, goal, verdict in rows:
        lines.append(f"| {name} | {value} | {rat} | {goal} | {verdict} |")
    for failure in upload_failures:
        lines += ["", f"Failed upload: {failure}"]
    if top:
        lines += ["", "Instructions per register write by function (self, top 12):", ""]
        lines += [f"    {n:8.0f}  {name}" for n, name in top]
    text = "\n".join(lines)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    if args.json:
        figures = {
            "date": datetime.datetime.now().isoformat(timespec="minutes"),
            "cpu_model": model,
            "cpus": os.cpu_count(),
            "load_1min": load[0], "load_5min": load[1], "load_15min": load[2],
            "reps": reps,
            "udp_round_trips_per_s": rtt,
            "write_ceiling_per_s": write_ceiling,
            "read_ceiling_per_s": read_ceiling,
            "block_ceiling_per_s": block_ceiling,
            "register_writes_per_s": writes,
            "register_writes_ratio": ratio(writes, write_ceiling),
            "register_reads_per_s": reads,
            "register_reads_ratio": ratio(reads, read_ceiling),
            "peer_register_writes_per_s": peer_writes,
            "peer_register_writes_ratio": ratio(peer_writes, write_ceiling),
            "peer_register_reads_per_s": peer_reads,
            "peer_register_reads_ratio": ratio(peer_reads, read_ceiling),
            "put_blocks_per_s": ours,
            "put_ratio": ratio(ours, block_ceiling),
            "curl_blocks_per_s": curl,
            "curl_ratio": ratio(curl, block_ceiling),
            "put_curl_ratio": pair_ratio,
            "upload_failures": len(upload_failures),
            "instructions_per_write": per_write,
            "search_3x256_ms": search_s * 1000 if search_s else None,
            "search_3x256_ratio": search_ratio,
            "search_1000_found": fleet_found,
            "search_1000_ms": fleet_search_s * 1000 if fleet_search_s else None,
            "search_1000_ratio": fleet_search_ratio,
            "client_cpu_per_write_us": client_cpu,
            "min_client_cpu_per_write_us": min_cpu,
            "client_cpu_per_write_ratio": cpu_ratio,
            "client_syscalls_per_write": client_calls,
            "min_client_syscalls_per_write": min_calls,
            "fleet_cli_cpu_per_word_us": fleet_cpu,
            "fleet_cli_cpu_per_word_ratio": fleet_cpu_ratio,
            "fleet_min_cpu_per_word_us": fleet_min_cpu,
            "fleet_cli_cpu_per_word_lab_ratio": fleet_lab_ratio,
            "image_200mb_read_s": image_read,
            "image_200mb_load_s": image_load,
            "image_200mb_load_ratio": image_ratio,
            **window_figures,
            "site_firmware_one_camera_s": site_one,
            "site_firmware_parallel_16_s": site_runs.get(16, (None, None))[0],
            "site_firmware_parallel_efficiency_16": site_runs.get(16, (None, None))[1],
            "site_firmware_parallel_64_s": site_runs.get(64, (None, None))[0],
            "site_firmware_parallel_efficiency_64": site_runs.get(64, (None, None))[1],
            "record_firmware_256_s": recorded_s,
            "unrecorded_firmware_256_s": unrecorded_s,
            "record_overhead_ratio": overhead_ratio,
            "record_commits_per_s": record_rate,
            "bare_sqlite_commits_per_s": bare_rate,
            "record_commit_ratio": commit_ratio,
        }
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2, sort_keys=True)
            f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
