"""Cost of the Python-facing layer: appending gates, reading instructions, exporting a state.

Run: PYTHONPATH=build/binding /usr/bin/python3 bench/bench_binding.py

Each figure is compared with a reference measured in the same run:
- a fixed gate method (argument binding, borrow, conversion, checks, append) should cost at most
  3x a call of an empty Python method with the same arguments;
- `instructions()` builds one tuple of two lists per step and should stay within 3x a Python list
  comprehension building the same tuples from plain ints;
- `statevector_bytes` on 24 qubits with one gate builds a 256 MiB state and exports it into a
  fresh bytes object; it should take at most 2x a plain `bytes()` copy of 256 MiB (both pay
  for faulting in fresh pages, which dominates on most machines).
"""
import timeit

import _native


class Empty:
    def h(self, q):
        return self

    def cx(self, a, b):
        return self


def best(statement, number, repeat=5):
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number


def main():
    n = 200_000
    circuit = _native.Circuit(64)
    empty = Empty()
    gate = best(lambda: circuit.h(3), n)
    circuit = _native.Circuit(64)
    gate2 = best(lambda: circuit.cx(3, 5), n)
    plain = best(lambda: empty.h(3), n)
    plain2 = best(lambda: empty.cx(3, 5), n)
    print(f"h(q):       {gate * 1e9:7.1f} ns   empty method {plain * 1e9:6.1f} ns   ratio {gate / plain:4.2f} (goal <= 3)")
    print(f"cx(a, b):   {gate2 * 1e9:7.1f} ns   empty method {plain2 * 1e9:6.1f} ns   ratio {gate2 / plain2:4.2f} (goal <= 3)")

    steps = _native.Circuit(8)
    for i in range(10_000):
        steps.cx(i % 8, (i + 1) % 8)
    listed = best(steps.instructions, 20)
    rows = [(i % 8, (i + 1) % 8) for i in range(10_000)]
    reference = best(lambda: [("cx", [a, b], []) for a, b in rows], 20)
    print(f"instructions() of 10k steps: {listed * 1e3:6.2f} ms   comprehension {reference * 1e3:6.2f} ms   "
          f"ratio {listed / reference:4.2f} (goal <= 3)")

    if hasattr(_native, "statevector_bytes"):
        wide = _native.Circuit(24).h(0)
        export = best(lambda: _native.statevector_bytes(wide), 3)
        size = 16 << 24
        buffer = bytearray(size)
        copy = best(lambda: bytes(buffer), 3)
        print(f"statevector_bytes(24 qubits): {export * 1e3:6.1f} ms   bytes copy {copy * 1e3:6.1f} ms   "
              f"ratio {export / copy:4.2f} (goal <= 2)")


if __name__ == "__main__":
    main()
