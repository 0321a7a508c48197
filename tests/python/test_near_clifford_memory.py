"""The near-Clifford method under memory limits: its dense vector and the copies splits make of it
are counted before they are touched, so a run in a control group ends with counts or a
RuntimeError instead of being killed, and the automatic rule sends it no circuit whose single
shot would not fit. Each case runs in a fresh interpreter with its own limit."""
import inspect
import os
import resource
import subprocess
import sys
import textwrap

import pytest

import _native
from memory_group import run_in_memory_group

BUILD_DIR = os.path.dirname(os.path.abspath(_native.__file__))

def rotated(n, rotated):
    """H on every qubit and T on the first `rotated`: a dense vector of that many active qubits."""
    c = _native.Circuit(n)
    for q in range(n):
        c.h(q)
    for q in range(rotated):
        c.t(q)
    return c.measure_all()


# What a child needs to build the same circuits.
ROTATED = "import _native\nimport _native as N\n" + inspect.getsource(rotated)


@pytest.mark.parametrize("qubits,rotated_qubits,limit", [
    # A 512 MiB vector in a group of 1 GiB: once the vector grows, a split copies it and both
    # sides shrink theirs, 1.25 GiB at once.
    (26, 25, 1 << 30),
    # A 64 MiB vector that fits with its copies.
    (24, 22, 512 << 20),
])
def test_a_run_in_a_memory_group_ends_with_counts_or_an_error(qubits, rotated_qubits, limit):
    shots, seed = 100, 11
    child = run_in_memory_group(ROTATED + f"""
c = rotated({qubits}, {rotated_qubits})
try:
    r = N.run(c, {shots}, seed={seed}, backend="near_clifford", threads=1)
    print(sorted(r.counts.items()))
except RuntimeError as e:
    print("refused:", e)
""", limit)
    assert not child.killed and child.returncode == 0, child
    line = child.lines[-1]
    if line.startswith("refused: "):
        assert line.startswith(f"refused: the `near_clifford` method cannot fit the "), line
        assert line.endswith(" bytes of memory available"), line
        assert rotated_qubits >= 25, f"a run that fits was refused: {line}"
        return
    # Memory decides whether a run goes, never what it draws.
    free = _native.run(rotated(qubits, rotated_qubits), shots, seed=seed, backend="near_clifford")
    assert line == str(sorted(free.counts.items())), f"seed {seed}"


def run_with_address_space(code, limit):
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    # Each thread that first allocates gets a malloc arena of its own, 64 MiB of address space
    # taken after the budget was read; one arena keeps what the methods see of this small
    # address space steady.
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, MALLOC_ARENA_MAX="1")
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                           preexec_fn=limit_address_space, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    return child.stdout.splitlines()


@pytest.mark.parametrize("rotated_qubits,backend", [(25, "mps"), (20, "near_clifford")])
def test_the_rule_sends_no_circuit_whose_dense_vector_does_not_fit(rotated_qubits, backend):
    # `ulimit -v 700000`: a few hundred megabytes are left once the interpreter and the module are
    # mapped, enough for a vector of 20 active qubits (16 MiB) but not of 25 (512 MiB). The state
    # of 40 qubits fits nowhere, so the rule goes on to MPS (run on one worker, whose stack and
    # buffers fit beside the interpreter).
    lines = run_with_address_space(ROTATED + f"""
c = rotated(40, {rotated_qubits})
print(N.choose_backend(c))
r = N.run(c, 100, seed=1, backend="auto", threads=1)
print(r.backend, sum(r.counts.values()))
""", 700000 * 1024)
    assert lines == [backend, f"{backend} 100"]


def entangled(n, rotated, gate):
    """H on every qubit, `gate` on the first `rotated`, a CX chain, then H and `gate` again on
    those: every measurement at the end splits the shots between copies of the state."""
    c = _native.Circuit(n)
    for q in range(n):
        c.h(q)
    for q in range(rotated):
        gate(c, q)
    for q in range(n - 1):
        c.cx(q, q + 1)
    for q in range(rotated):
        c.h(q)
        gate(c, q)
    return c.measure_all()


ENTANGLED = "import _native\nimport _native as N\n" + inspect.getsource(entangled)


@pytest.mark.parametrize("limit_mib,threads", [(60, 1), (100, 1), (100, 4)])
def test_a_run_whose_peak_fits_its_group_gives_its_counts_in_every_process(limit_mib, threads):
    # The run peaks near 46 MiB in its group. Sides that run apart reserve their copies while the
    # counts of the groups that end are made beside them; the counts must find their room
    # whichever sides hold some, and whatever a few KiB of the budget read change.
    build = "entangled(30, 20, lambda c, q: c.ry(0.3 + 0.1 * q, q))"
    shots, seed = 300, 5
    free = _native.run(entangled(30, 20, lambda c, q: c.ry(0.3 + 0.1 * q, q)), shots, seed=seed,
                       backend="near_clifford")
    for _ in range(3):
        child = run_in_memory_group(ENTANGLED + f"""
r = N.run({build}, {shots}, seed={seed}, backend="near_clifford", threads={threads})
print(sorted(r.counts.items()))
""", limit_mib << 20)
        assert not child.killed and child.returncode == 0, child
        assert child.lines[-1] == str(sorted(free.counts.items())), f"seed {seed}"
