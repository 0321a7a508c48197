"""The MPS method inside a control group with a memory limit, which refuses nothing and ends the
process when it touches a page too many: a run ends with the counts of the same run without the
limit, or with the method's RuntimeError, never by the kernel's signal. Each case runs in a fresh
interpreter in a group of its own."""
import pytest

from _native import Circuit, run
from memory_group import run_in_memory_group

BRICKWORK = """
def brickwork(n, layers=20):
    c = Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.ry(0.3 + q * 0.1 + layer, q).rz(0.7 + q * 0.05, q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
    return c.measure_all()
"""

CHILD = """
from _native import Circuit, run
{brickwork}
try:
    r = run(brickwork({n}), 100, seed=1, backend="mps", max_bond_dimension={bond},
            truncation_threshold=0.0, threads={threads})
    print(sorted(r.counts.items()))
except RuntimeError as e:
    print(e)
"""


def brickwork(n, layers=20):
    scope = {"Circuit": Circuit}
    exec(BRICKWORK, scope)
    return scope["brickwork"](n, layers)


# The first two need more than their group holds. The last three fit; without a limit the
# 20-qubit one holds about 400 MiB, in its group it calls the library one at a time and its blocks
# take turns.
@pytest.mark.parametrize("n, bond, limit_mib, threads, fits", [
    (20, 512, 200, None, False),
    (22, 1024, 400, None, False),
    (18, 512, 250, None, True),
    (18, 512, 250, 1, True),
    (20, 512, 400, None, True),
])
def test_mps_runs_in_a_memory_group_end_with_counts_or_runtime_error(n, bond, limit_mib, threads, fits):
    code = CHILD.format(brickwork=BRICKWORK, n=n, bond=bond, threads=threads)
    child = run_in_memory_group(code, limit_mib << 20, timeout=300)
    assert child.returncode == 0 and not child.killed, child
    if fits:
        free = run(brickwork(n), 100, seed=1, backend="mps", max_bond_dimension=bond,
                   truncation_threshold=0.0, threads=threads)
        assert child.lines == [str(sorted(free.counts.items()))], child
    else:
        assert child.lines == [f"the `mps` method ran out of memory for {n} qubits, {n} classical bits "
                               "and 100 shots"], child



LATER_RUN_CHILD = """
import threading, time
from _native import Circuit, run
{brickwork}

def background():
    try:
        r = run(brickwork(16, 600), 10, seed=2, backend="mps", max_bond_dimension=64, threads=2)
        print("background", sorted(r.counts.items()), flush=True)
    except RuntimeError as e:
        print("background", e, flush=True)

worker = threading.Thread(target=background, daemon=True)
worker.start()
time.sleep(3)
# The process grows outside the count while the first run is live.
filler = bytearray(450 << 20)
for i in range(0, len(filler), 4096):
    filler[i] = 1
try:
    r = run(brickwork(20), 100, seed=1, backend="mps", max_bond_dimension=512,
            truncation_threshold=0.0, threads=2)
    print("later", sorted(r.counts.items()), flush=True)
except RuntimeError as e:
    print("later", e, flush=True)
worker.join()
"""


def test_a_run_that_starts_while_another_is_live_sees_what_the_process_took_since():
    # The limit once stayed where the first run had set it, and the later run was killed.
    code = LATER_RUN_CHILD.format(brickwork=BRICKWORK)
    child = run_in_memory_group(code, 700 << 20, timeout=600)
    assert child.returncode == 0 and not child.killed, child
    lines = dict(line.split(" ", 1) for line in child.lines)
    assert lines["later"] == ("the `mps` method ran out of memory for 20 qubits, 20 classical bits "
                              "and 100 shots"), child
    # The first run ends with its counts, or is refused while the later one holds the memory.
    free = run(brickwork(16, 600), 10, seed=2, backend="mps", max_bond_dimension=64,
               threads=2)
    assert lines["background"] in (
        str(sorted(free.counts.items())),
        "the `mps` method ran out of memory for 16 qubits, 16 classical bits and 10 shots"), child


WIDE_CHILD = """
from _native import Circuit, run
n = {n}
try:
    r = run(Circuit(n, 1).h(0).cx(0, n - 1).measure(0, 0), 10, seed=1, backend="mps", threads=2)
    print(sorted(r.counts.items()))
except RuntimeError as e:
    print(e)
"""


# The chain's bookkeeping of every site and bond, the qubit order's work arrays and the planned
# swaps that gather a gate on distant qubits grow with the qubits; they were not counted, and the
# 30-million-qubit run was killed.
@pytest.mark.parametrize("n, expected", [
    (3_000_000, "[('0', 5), ('1', 5)]"),
    (30_000_000, "the `mps` method ran out of memory for 30000000 qubits, 1 classical bits and 10 shots"),
])
def test_a_wide_mps_chain_is_counted(n, expected):
    child = run_in_memory_group(WIDE_CHILD.format(n=n), 1 << 30, timeout=300)
    assert child.returncode == 0 and not child.killed, child
    assert child.lines == [expected], child


AFTER_MPS_CHILD = """
from _native import Circuit, run

def statevector():
    c = Circuit({n})
    for q in range({n}):
        c.h(q)
    try:
        r = run(c.measure_all(), 10, seed=1, backend="statevector", precision="single")
        print("statevector", sum(r.counts.values()), flush=True)
    except RuntimeError as e:
        print("statevector", e, flush=True)

statevector()
for _ in range({mps_runs}):
    r = run(Circuit(4).h(0).cx(0, 1).cx(1, 2).cx(2, 3).measure_all(), 10, seed=1, backend="mps")
    print("mps", sum(r.counts.values()), flush=True)
statevector()
"""


# A state that fits before an MPS run fits after it: the library's work buffers, which no call
# needs once the MPS run is over, no longer take their 128 MiB off every later run's budget.
@pytest.mark.parametrize("n, limit_mib, mps_runs", [
    (26, 700, 1),
    (26, 760, 1),
    (23, 200, 3),
])
def test_a_run_that_fitted_before_an_mps_run_fits_after_it(n, limit_mib, mps_runs):
    code = AFTER_MPS_CHILD.format(n=n, mps_runs=mps_runs)
    child = run_in_memory_group(code, limit_mib << 20, timeout=300)
    assert child.returncode == 0 and not child.killed, child
    assert child.lines == ["statevector 10"] + ["mps 10"] * mps_runs + ["statevector 10"], child
