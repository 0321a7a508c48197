"""Runs whose counts hold about a million distinct outcomes, and reading them into Python.

Run: PYTHONPATH=build/binding /usr/bin/python3 bench/counts_bench.py [repeats]

Each case runs in a fresh interpreter, so that its peak resident size is its own. Per case: the
run's seconds, the seconds of the first read of `RunResult.counts` (a fresh dict of a str key and
an int per outcome), and the peak resident size after the run and after the read (of the first
repeat). The reference, measured in the same child, is a dict built by a comprehension from the
same keys and values already made in Python, their hashes already known: reading `.counts`, which
makes and hashes every key as well, should take at most 2x that. The counts the method holds
should be a small part of the peak after the run (16 bytes an outcome up to 64 classical bits).
"""
import os
import subprocess
import sys
import textwrap

CHILD = """
import time
import _native

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) << 10

def circuit(n, rotated):
    c = _native.Circuit(n)
    for q in range(n):
        c.h(q)
    if rotated:
        c.t(0)
    return c.measure_all()

c = circuit({n}, {rotated})
runs, reads, references, peaks = [], [], [], []
for _ in range({repeats}):
    start = time.perf_counter()
    r = _native.run(c, {shots}, seed=5, backend="{backend}")
    runs.append(time.perf_counter() - start)
    peaks.append(status("VmHWM"))
    start = time.perf_counter()
    counts = r.counts
    reads.append(time.perf_counter() - start)
    peaks.append(status("VmHWM"))
    keys, values = list(counts), list(counts.values())
    del counts
    start = time.perf_counter()
    rebuilt = {{k: v for k, v in zip(keys, values)}}
    references.append(time.perf_counter() - start)
    outcomes = len(rebuilt)
    del rebuilt, keys, values, r
# The first repeat's peaks: later ones include the dicts read before.
print(outcomes, min(runs), min(reads), min(references), peaks[0], peaks[1])
"""

CASES = [
    ("stabilizer", 48, False, 1_000_000),
    ("near_clifford", 40, True, 1_000_000),
    ("statevector", 24, False, 1_000_000),
]


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for backend, n, rotated, shots in CASES:
        code = textwrap.dedent(CHILD.format(n=n, rotated=rotated, shots=shots, backend=backend, repeats=repeats))
        out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True,
                             check=True).stdout.split()
        outcomes, run, read, reference = int(out[0]), float(out[1]), float(out[2]), float(out[3])
        after_run, after_read = int(out[4]) / 2**20, int(out[5]) / 2**20
        print(f"{backend:13s} {n} qubits, {shots} shots, {outcomes} outcomes: run {run:6.3f} s   "
              f".counts {read:6.3f} s (comprehension {reference:6.3f} s, ratio {read / reference:4.2f}, goal <= 2)   "
              f"peak {after_run:6.0f} MiB after the run, {after_read:6.0f} MiB after the read")


if __name__ == "__main__":
    main()
