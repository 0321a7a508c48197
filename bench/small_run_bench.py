"""The fixed cost of a small call: what a sweep of many tiny runs pays for each one.

Run: PYTHONPATH=build/binding /usr/bin/python3 bench/small_run_bench.py [repeats]

A Bell circuit, 100 shots, default threads, 2,000 seeded runs in a loop, with each of the backends
"auto", "stabilizer" and "statevector", and 2,000 reads of a 7-line program by `Circuit.from_qasm`.
Prints microseconds a call, the median of the repeats (each a loop of 2,000 calls), with the least
and the most. None of these holds memory that grows with its input: what each call pays is the
binding's parsing, the ledger's scopes with their readings of the memory budget (/proc/meminfo
and a few control group files each, kept open), the pool's start of a parallel loop and, for the state vector, the kernel
zeroing the state's first page (a huge page). Goal, on an idle 8-core machine: a run with "auto"
under 35 us, with "stabilizer" under 20 us, the 7-line read under 15 us; "statevector" under
125 us, most of it that first page.
"""
import statistics
import sys
import time

import _native

CALLS = 2_000

BELL = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[2];
creg c[2];
h q[0];
cx q[0],q[1];
measure q -> c;
"""


def bell():
    c = _native.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    return c.measure_all()


def run_loop(backend):
    circuit = bell()

    def loop():
        for seed in range(CALLS):
            _native.run(circuit, 100, seed=seed, backend=backend)

    return loop


def read_loop():
    def loop():
        for _ in range(CALLS):
            _native.Circuit.from_qasm(BELL)

    return loop


CASES = [
    ("run auto", run_loop("auto")),
    ("run stabilizer", run_loop("stabilizer")),
    ("run statevector", run_loop("statevector")),
    ("from_qasm 7 lines", read_loop()),
]


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    for name, loop in CASES:
        loop()  # warm-up: the pool's threads, the first mappings
        figures = []
        for _ in range(repeats):
            start = time.perf_counter()
            loop()
            figures.append((time.perf_counter() - start) / CALLS * 1e6)
        print(f"{name:18s} {statistics.median(figures):7.1f} us a call "
              f"(least {min(figures):6.1f}, most {max(figures):6.1f}, {repeats} x {CALLS} calls)")


if __name__ == "__main__":
    main()
