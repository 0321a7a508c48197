"""Runs inside a control group's memory limit, which refuses nothing until pages are touched and
then has the kernel end the process, and under an address-space limit: every run ends with its
counts or a RuntimeError naming its method, every export with its bytes or a RuntimeError, and the
automatic rule decides on the same budget in `choose_backend` as in the `run` that follows."""
import functools
import hashlib
import os
import re
import resource
import subprocess
import sys
import textwrap

import pytest

import _native
from memory_group import run_in_memory_group

BUILD_DIR = os.path.dirname(os.path.abspath(_native.__file__))
GIB = 1 << 30

# Prints the outcome of a run: its backend and shot total, or its RuntimeError's text.
RUN_AND_REPORT = """
    def report(run):
        try:
            result = run()
            print(result.backend, sum(result.counts.values()))
        except RuntimeError as e:
            print(e)
"""


@pytest.mark.parametrize("name, setup, expected", [
    ("a 512 MiB state beside 540 MiB the process has touched", """
        held = bytearray(540 << 20)
        for i in range(0, len(held), 4096):
            held[i] = 1
        c = N.Circuit(26)
        for q in range(26):
            c.h(q)
        c.t(0).measure_all()
        report(lambda: N.run(c, 100, seed=1, backend="statevector"))
     """, r"the `statevector` method cannot fit the state of 26 qubits in the \d+ bytes of memory available"),
    # Outcomes are packed, 32 MiB each at 2^28 classical bits: two of them and their strings fit.
    ("outcomes of 2^28 classical bits", """
        report(lambda: N.run(N.Circuit(1, 1 << 28).h(0).measure(0, 0), 10, seed=1, backend="statevector"))
     """, r"statevector 10"),
    ("outcomes of 2^33 classical bits", """
        report(lambda: N.run(N.Circuit(1, 1 << 33).h(0).measure(0, 0), 10, seed=1, backend="statevector"))
     """, r"the `statevector` method cannot fit the records of 10 shots and 8589934592 classical bits beside "
          r"the state of 1 qubits in the \d+ bytes of memory available"),
    ("a state that fits", """
        c = N.Circuit(20)
        for q in range(20):
            c.h(q)
        report(lambda: N.run(c.t(0).measure_all(), 100, seed=1, backend="statevector"))
     """, r"statevector 100"),
])
def test_a_statevector_run_in_a_memory_group_is_refused_before_it_touches_too_much(name, setup, expected):
    child = run_in_memory_group("import _native as N\n" + textwrap.dedent(RUN_AND_REPORT) + textwrap.dedent(setup),
                                GIB)
    assert not child.killed, (name, child)
    assert child.returncode == 0, (name, child)
    assert len(child.lines) == 1 and re.fullmatch(expected, child.lines[0]), (name, child)


# In a fresh interpreter under an address-space limit, choose_backend and then run on "auto" for
# a circuit whose state vector is near the limit. Starting the default pool's threads maps stacks
# and allocation arenas; the rule must read the budget after that in both calls.
SAME_CHOICE = """
    import re
    import _native as N
    c = N.Circuit(26)
    for q in range(26):
        c.h(q)
    c.unitary([[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], [0, 1]).measure_all()
    print(N.choose_backend(c))
    try:
        print(N.run(c, 10, seed=1).backend)
    except RuntimeError as e:  # a method short of memory names itself
        print(re.match(r"the `(\\w+)` method ", str(e)).group(1))
"""


@pytest.mark.parametrize("limit_kib", [740_000, 800_000, 1_000_000, 1_400_000])
def test_choose_backend_names_the_method_run_uses_under_an_address_space_limit(limit_kib):
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit_kib << 10, limit_kib << 10))

    child = subprocess.run([sys.executable, "-c", textwrap.dedent(SAME_CHOICE)],
                           env=dict(os.environ, PYTHONPATH=BUILD_DIR), preexec_fn=limit_address_space,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    chosen, ran = child.stdout.splitlines()
    assert chosen == ran, child.stdout


# The export of a state of `n` qubits with every qubit in superposition and a few gates after
# (the cache-blocked driver leaves its qubit map permuted), as its digest and length or the
# RuntimeError's text.
EXPORT_AND_REPORT = """
    import hashlib
    import resource
    import _native as N

    def export(n, threads=None):
        c = N.Circuit(n)
        for q in range(n):
            c.h(q)
        c.t(0).rx(0.3, n - 1).cx(n - 1, 0).ry(0.2, n // 2)
        try:
            data = N.statevector_bytes(c, threads=threads)
            print(hashlib.sha256(data).hexdigest(), len(data))
        except RuntimeError as e:
            print(e)
"""


@functools.cache
def export_digest(n):
    """The export's line from a run in this process, without a limit."""
    state = _native.Circuit(n)
    for q in range(n):
        state.h(q)
    state.t(0).rx(0.3, n - 1).cx(n - 1, 0).ry(0.2, n // 2)
    data = _native.statevector_bytes(state)
    return f"{hashlib.sha256(data).hexdigest()} {len(data)}"


# A 512 MiB state and its 512 MiB of bytes do not fit in a 1 GiB group at once: the state's pages
# are given back as the bytes are written. Where memory cannot be had, the export ends with a
# RuntimeError, never a kill or a MemoryError.
@pytest.mark.parametrize("name, call, expected", [
    ("25 qubits on 2 threads", "export(25, threads=2)", "digest of 25"),
    ("25 qubits on the default pool", "export(25)", "digest of 25"),
    ("a state larger than the group", "export(26)",
     r"the `statevector` method cannot fit the state of 26 qubits in the \d+ bytes of memory available"),
    ("no address space left for the bytes", """
        export(18)  # the default pool's threads start before the limit
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (400 << 20), resource.RLIM_INFINITY))
        export(24)
     """, r"`statevector_bytes` ran out of memory for the 268435456 bytes of the state of 24 qubits"),
])
def test_statevector_bytes_in_a_memory_group_gives_its_bytes_or_a_runtime_error(name, call, expected):
    child = run_in_memory_group(textwrap.dedent(EXPORT_AND_REPORT) + textwrap.dedent(call), GIB)
    assert not child.killed, (name, child)
    assert child.returncode == 0, (name, child)
    if expected.startswith("digest of "):
        expected = re.escape(export_digest(int(expected.split()[-1])))
    assert re.fullmatch(expected, child.lines[-1]), (name, child)


# A state vector run under an address-space limit a little above what the process maps once it
# has run a small circuit: the limit leaves `offset` MiB, the state's mapping takes 2 or 4 MiB.
RUN_UNDER_OFFSET = """
    import resource
    import _native as N

    def circuit(n, per_shot):
        c = N.Circuit(n, n)
        for q in range(n):
            c.h(q)
        if per_shot:  # measured and reset before the last gate: the run goes shot by shot
            c.measure(0, 0).reset(1).h(1)
        return c.cx(0, n - 1).measure_all()

    N.run(circuit(2, PER_SHOT), 1, backend="statevector", seed=1, threads=THREADS)
    c = circuit(QUBITS, PER_SHOT)
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + int(OFFSET * (1 << 20)), resource.RLIM_INFINITY))
    try:
        print("counts", sum(N.run(c, 40, backend="statevector", precision=PRECISION, seed=1,
                                  threads=THREADS).counts.values()))
    except RuntimeError as e:
        print(e)
"""


def run_under_offset(qubits, precision, per_shot, threads, offset):
    code = (f"QUBITS, PRECISION, PER_SHOT, THREADS, OFFSET = {qubits}, {precision!r}, {per_shot}, {threads}, "
            f"{offset}\n" + textwrap.dedent(RUN_UNDER_OFFSET))
    child = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=BUILD_DIR),
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return child.stdout.strip()


# Stepped across the limits where the count of the state (and of its records) first fits: each
# run ends with its counts or the method's refusal, never the system's text for a mapping the
# count had room for, and once a limit gives the counts every larger one does.
@pytest.mark.parametrize("qubits, precision, per_shot, threads, offsets_mib", [
    (18, "double", True, 1, (4.5, 7.0)),
    (17, "single", False, None, (2.0, 4.5)),
])
def test_a_statevector_run_near_an_address_space_limit_gives_counts_or_the_methods_refusal(
        qubits, precision, per_shot, threads, offsets_mib):
    import concurrent.futures
    first, last = offsets_mib
    offsets = [round(first + k / 10, 1) for k in range(int(round((last - first) * 10)) + 1)]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        lines = list(pool.map(lambda o: run_under_offset(qubits, precision, per_shot, threads, o), offsets))
    outcomes = list(zip(offsets, lines))
    assert all(line == "counts 40" or line.startswith("the `statevector` method ") for line in lines), outcomes
    fitted = [line == "counts 40" for line in lines]
    assert fitted[-1] and fitted == sorted(fitted), outcomes
