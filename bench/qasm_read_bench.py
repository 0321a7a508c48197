"""Reading speed of `Circuit.from_qasm` on quantum-volume programs: thousands of `u3` calls with
17-digit angles and `cx` calls, the shape of the largest public OpenQASM files.

Run: PYTHONPATH=build/binding /usr/bin/python3 bench/qasm_read_bench.py

Measured on the largest quantum-volume file of the corpus (when present) and on a generated
6 MB program of the same kind; each figure is the best of several reads, in MB of source per
second, next to the target of 60 MB/s.
"""
import pathlib
import random
import sys
import time

from _native import Circuit

TARGET_MB_PER_S = 60.0
CORPUS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "corpus"


def quantum_volume(qubits, layers, seed=7):
    rng = random.Random(seed)
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{qubits}];", f"creg meas[{qubits}];"]
    angle = lambda: repr(rng.uniform(-3.2, 3.2))
    for _ in range(layers):
        order = list(range(qubits))
        rng.shuffle(order)
        for a, b in zip(order[::2], order[1::2]):
            for _ in range(3):
                lines.append(f"u3({angle()},{angle()},{angle()}) q[{a}];")
                lines.append(f"u3({angle()},{angle()},{angle()}) q[{b}];")
                lines.append(f"cx q[{a}],q[{b}];")
    lines += [f"measure q[{i}] -> meas[{i}];" for i in range(qubits)]
    return "\n".join(lines) + "\n"


def best_seconds(text, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        Circuit.from_qasm(text)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    cases = []
    files = sorted(CORPUS.rglob("QV_*/*.qasm"), key=lambda p: p.stat().st_size, reverse=True)
    if files:
        cases.append((str(files[0].relative_to(CORPUS)), files[0].read_text()))
    per_layer = len(quantum_volume(100, 2)) - len(quantum_volume(100, 1))
    generated = quantum_volume(100, 6_000_000 // per_layer + 1)
    cases.append(("generated quantum volume", generated))
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    for name, text in cases:
        seconds = best_seconds(text, repeat)
        rate = len(text) / seconds / 1e6
        print(f"{name:40s} {len(text) / 1e6:5.1f} MB  {seconds * 1e3:7.1f} ms  "
              f"{rate:6.1f} MB/s  (target >= {TARGET_MB_PER_S:.0f} MB/s)")


if __name__ == "__main__":
    main()
