"""Prepares a GHZ state and a QFT, samples them and prints counts, method and timing.

Usage: ghz.py [num_qubits] [shots]
"""

import math
import sys
import time

import _native


def ghz(n):
    c = _native.Circuit(n)
    c.h(0)
    for q in range(1, n):
        c.cx(q - 1, q)
    return c.measure_all()


def qft_of_basis_state(n, value):
    """QFT of |value>: every outcome is equally likely, so the counts are flat."""
    c = _native.Circuit(n)
    for q in range(n):
        if (value >> q) & 1:
            c.x(q)
    for target in reversed(range(n)):
        c.h(target)
        for control in reversed(range(target)):
            c.cp(math.pi / (1 << (target - control)), control, target)
    for q in range(n // 2):
        c.swap(q, n - 1 - q)
    return c.measure_all()


def report(title, circuit, shots):
    start = time.perf_counter()
    result = _native.run(circuit, shots, seed=2026, precision="double")
    wall = time.perf_counter() - start
    print(f"{title}: {circuit!r}")
    print(f"  method {result.backend}, {result.gates} gates, gate time {result.gate_seconds:.4f} s, "
          f"measure time {result.measure_seconds:.4f} s, wall {wall:.4f} s")
    shown = sorted(result.counts.items(), key=lambda kv: -kv[1])[:8]
    for outcome, count in shown:
        print(f"  {outcome}  {count:>8}  {count / shots:7.2%}")
    if len(result.counts) > len(shown):
        print(f"  ... {len(result.counts) - len(shown)} more outcomes")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    shots = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    print(f"_native {_native.__version__}, AVX2 kernels: {_native.uses_avx2()}")
    report(f"GHZ on {n} qubits", ghz(n), shots)
    report(f"QFT on {min(n, 12)} qubits", qft_of_basis_state(min(n, 12), 5), shots)


if __name__ == "__main__":
    main()
