"""Cost of exporting a final state with `statevector_bytes`, in time and in memory touched.

Run: PYTHONPATH=build/binding /usr/bin/python3 bench/export_bench.py [qubits ...]   (default 24 25 26)

For each width and circuit (one gate; a Hadamard on every qubit, after which the cache-blocked
driver leaves its qubit map permuted; four layers of random rotations and CZ, which leave the
lowest qubits far up) a fresh interpreter times the export (best of 3) and reports:
- `ratio`: the export over the simulation alone (the same circuit run for 0 shots in double
  precision) plus a plain `bytes()` copy of the result's size; the export should cost at most
  that: ratio at most 1.1;
- `peak`: the most resident memory the exports added to the interpreter, over the state's
  bytes; the state's pages are given back as the result's are written, so at most 1.1 (a state
  and a full copy beside it would be 2.0, and would not fit in a control group sized for one).
"""
import subprocess
import sys

CHILD = r"""
import random
import resource
import sys
import time

import _native

n, kind = int(sys.argv[1]), sys.argv[2]
c = _native.Circuit(n)
if kind == "one gate":
    c.h(0)
elif kind == "hadamards":
    for q in range(n):
        c.h(q)
else:
    r = random.Random(n)
    for layer in range(4):
        for q in range(n):
            c.u(r.uniform(-3, 3), r.uniform(-3, 3), r.uniform(-3, 3), q)
        for q in range(layer % 2, n - 1, 2):
            c.cz(q, q + 1)


def resident():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmRSS:"))


_native.statevector_bytes(_native.Circuit(12).h(0))  # the default pool's threads
before = resident()
export = float("inf")
for _ in range(3):
    start = time.perf_counter()
    data = _native.statevector_bytes(c)
    export = min(export, time.perf_counter() - start)
    del data
peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10) - before
simulation = float("inf")
for _ in range(3):
    start = time.perf_counter()
    _native.run(c, 0, backend="statevector", precision="double")
    simulation = min(simulation, time.perf_counter() - start)
source = bytearray(16 << n)
copy = float("inf")
for _ in range(3):
    start = time.perf_counter()
    duplicate = bytes(source)
    copy = min(copy, time.perf_counter() - start)
    del duplicate
print(f"{n} qubits, {kind:10s}  export {export:7.3f} s  simulation {simulation:7.3f} s  bytes copy {copy:6.3f} s"
      f"  ratio {export / (simulation + copy):4.2f} (goal <= 1.1)  peak {peak / (16 << n):4.2f} (goal <= 1.1)")
"""


def main():
    widths = [int(a) for a in sys.argv[1:]] or [24, 25, 26]
    for n in widths:
        for kind in ["one gate", "hadamards", "random"]:
            subprocess.run([sys.executable, "-c", CHILD, str(n), kind], check=True)


if __name__ == "__main__":
    main()
