#!/usr/bin/env python3
"""The cost of a register command to the client, counted, never timed.

Runs register writes (binary form) and reads (text form) in loops of two
lengths against the minimal lockstep peer on loopback, under strace -c and
under callgrind; the difference of the two loops divided by the difference of
their lengths is the cost of one command, start-up and warm-up left out.
Fails when a command costs more than its limit; prints every figure.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# A write: four calls of the protocol and three for a fresh local port; one
# more is room for a stray retry. Instructions: room for the same.
WRITE_CALLS = 8
WRITE_INSTRUCTIONS = 2000
# A read (text form) as measured when the fresh port took its present form, with one call
# and a quarter of the instructions as room.
READ_CALLS_MEASURED = 8.0
READ_INSTRUCTIONS_MEASURED = 2664
READ_CALLS = READ_CALLS_MEASURED + 1
READ_INSTRUCTIONS = READ_INSTRUCTIONS_MEASURED * 1.25

SHORT, LONG = 200, 1200
TIMEOUT_S = 240


def start_peer(path):
    peer = subprocess.Popen([path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = peer.stdout.readline()
    m = re.match(r"port (\d+)", line)
    if not m:
        peer.kill()
        peer.wait(timeout=10)
        sys.exit("the minimal peer did not start")
    return peer, int(m.group(1))


def run(args):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=TIMEOUT_S)
    if done.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({done.returncode}): {done.stderr.strip()}")
    return done


def syscalls(client, port, read, count, workdir):
    out = os.path.join(workdir, "strace.out")
    run(["strace", "-f", "-c", "-o", out, client, "--port", str(port), "--count", str(count)] +
        (["--read"] if read else []))
    with open(out) as f:
        for line in f:
            parts = line.split()
            if parts and parts[-1] == "total":
                return int(parts[3] if len(parts) >= 5 else parts[2])
    sys.exit("strace gave no total")


def instructions(client, port, read, count, workdir):
    out = os.path.join(workdir, "callgrind.out")
    function = "kestrel_bench_measured_reads" if read else "kestrel_bench_measured_writes"
    run(["valgrind", "--tool=callgrind", f"--toggle-collect={function}",
         f"--callgrind-out-file={out}", client, "--port", str(port), "--count", str(count)] +
        (["--read"] if read else []))
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    sys.exit("callgrind gave no total")


def per_command(measure, client, port, read, workdir):
    short = measure(client, port, read, SHORT, workdir)
    long = measure(client, port, read, LONG, workdir)
    return (long - short) / (LONG - SHORT), short, long


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--peer", required=True)
    args = parser.parse_args()

    failures = []
    peer, port = start_peer(args.peer)
    try:
        with tempfile.TemporaryDirectory(prefix="kestrel-cost-") as workdir:
            for read, name, call_limit, instruction_limit in (
                    (False, "write", WRITE_CALLS, WRITE_INSTRUCTIONS),
                    (True, "read", READ_CALLS, READ_INSTRUCTIONS)):
                calls, calls_short, calls_long = per_command(syscalls, args.client, port, read,
                                                             workdir)
                print(f"{name}: {calls:.2f} system calls per command "
                      f"({calls_short} in {SHORT}, {calls_long} in {LONG}; limit {call_limit})")
                count, count_short, count_long = per_command(instructions, args.client, port,
                                                             read, workdir)
                print(f"{name}: {count:.0f} instructions per command "
                      f"({count_short} in {SHORT}, {count_long} in {LONG}; "
                      f"limit {instruction_limit:.0f})")
                if calls > call_limit:
                    failures.append(f"a {name} makes {calls:.2f} system calls, over {call_limit}")
                if count > instruction_limit:
                    failures.append(f"a {name} takes {count:.0f} instructions, "
                                    f"over {instruction_limit:.0f}")
    finally:
        peer.terminate()
        try:
            peer.wait(timeout=10)
        except subprocess.TimeoutExpired:
            peer.kill()
            peer.wait(timeout=10)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
