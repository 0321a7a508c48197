"""Circuits of millions of gates on few qubits, run and exported inside a 1 GiB control group. The
circuit takes ~130 bytes a gate; what the method makes of its gates (ops, fused ops, plans, the
lists of cache-blocking passes) grows with them too. It is counted, and made from the circuit a
little at a time rather than all at once, so each call ends as it does without a limit instead of
with the kernel ending the process."""
import functools
import os
import subprocess
import sys
import textwrap

import pytest

from memory_group import BUILD_DIR, run_in_memory_group

GIB = 1 << 30
GATES = 3_000_000

# Prints what a call ended with: a digest of its counts or bytes, or its RuntimeError's text.
LONG_CIRCUIT = """
    import hashlib
    import _native as N

    def long_circuit(n, measured_first):
        c = N.Circuit(n, n)
        if measured_first:  # the run goes shot by shot
            c.h(0).measure(0, 0)
        for k in range(0, GATES, 2):
            q = k % n
            c.rx(0.001 * (k % 97), q).cx(q, (q + 1) % n)
        return c

    def report(call):
        try:
            result = call()
            if isinstance(result, bytes):
                print(hashlib.sha256(result).hexdigest(), len(result))
            else:
                counts = sorted(result.counts.items())
                print(hashlib.sha256(repr(counts).encode()).hexdigest(), sum(result.counts.values()))
        except RuntimeError as e:
            print(e)
"""

CASES = {
    "sampled from the final state, 16 qubits":
        "report(lambda: N.run(long_circuit(16, False).measure_all(), 100, seed=1, backend='statevector', threads=2))",
    "shot by shot, 16 qubits":
        "report(lambda: N.run(long_circuit(16, True).measure_all(), 5, seed=1, backend='statevector', threads=2))",
    "cache-blocked, 20 qubits":
        "report(lambda: N.run(long_circuit(20, False).measure_all(), 100, seed=1, backend='statevector', threads=2))",
    "exported, 20 qubits (cache-blocked)":
        "report(lambda: N.statevector_bytes(long_circuit(20, False), threads=2))",
}


def program(call):
    return f"GATES = {GATES}\n" + textwrap.dedent(LONG_CIRCUIT) + call + "\n"


@functools.cache
def unlimited(name):
    """The case's line from a fresh interpreter without a limit."""
    child = subprocess.run([sys.executable, "-c", program(CASES[name])], env=dict(os.environ, PYTHONPATH=BUILD_DIR),
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    return child.stdout.strip()


@pytest.mark.parametrize("name", list(CASES))
def test_a_long_circuit_in_a_memory_group_ends_as_without_a_limit(name):
    child = run_in_memory_group(program(CASES[name]), GIB, timeout=600)
    assert not child.killed, (name, child)
    assert child.returncode == 0, (name, child)
    assert child.lines == [unlimited(name)], (name, child)
