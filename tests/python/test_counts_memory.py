"""Runs with millions of distinct outcomes inside a control group of 1 GiB: the counts, in the
method and as the dict `RunResult.counts` builds, are counted before they are made, so each run ends
inside the group with the counts of the same run without a limit. The child prints a digest of the
dict it read (whose keys come in ascending order), which the parent compares with its own."""
import functools
import hashlib
import inspect

import pytest

import _native
from memory_group import run_in_memory_group

GIB = 1 << 30


def uniform(n, rotated):
    """H on every qubit (T on qubit 0 when `rotated`), all measured: nearly every shot differs."""
    c = _native.Circuit(n)
    for q in range(n):
        c.h(q)
    if rotated:
        c.t(0)
    return c.measure_all()


def digest(result):
    """The number of outcomes, the shots and a hash of the items of `result.counts`, read once."""
    counts = result.counts
    h = hashlib.sha256()
    previous = None
    for key, shots in counts.items():
        assert previous is None or previous < key, "keys out of order"
        previous = key
        h.update(f"{key}:{shots};".encode())
    return f"{len(counts)} {sum(counts.values())} {h.hexdigest()}"


# What a child needs to build the same circuits and digests; the run follows it.
FUNCTIONS = "import _native\nimport hashlib\n" + inspect.getsource(uniform) + inspect.getsource(digest)
RUN = """
try:
    print(digest(_native.run(uniform({n}, {rotated}), {shots}, seed=5, backend="{backend}", threads=2)))
except RuntimeError as e:
    print("refused:", e)
"""


@functools.lru_cache(maxsize=None)
def free_digest(n, rotated, shots, backend):
    return digest(_native.run(uniform(n, rotated), shots, seed=5, backend=backend, threads=2))


@pytest.mark.parametrize("n, rotated, shots, backend", [
    (48, False, 4_000_000, "stabilizer"),
    (48, False, 4_000_000, "auto"),
    (40, True, 3_000_000, "near_clifford"),
])
def test_millions_of_outcomes_are_counted_inside_a_memory_group(n, rotated, shots, backend):
    code = FUNCTIONS + RUN.format(n=n, rotated=rotated, shots=shots, backend=backend)
    child = run_in_memory_group(code, GIB, timeout=600)
    assert not child.killed and child.returncode == 0, child
    assert child.lines == [free_digest(n, rotated, shots, "stabilizer" if backend == "auto" else backend)], child
    assert int(child.lines[0].split()[0]) > shots * 0.99, "nearly every shot should be an outcome of its own"


# A dict the room left cannot hold is refused with the method's name, before it is built; the
# counts stay readable once there is room again.
def test_a_dict_that_does_not_fit_is_refused():
    code = """
import _native
c = _native.Circuit(48)
for q in range(48):
    c.h(q)
r = _native.run(c.measure_all(), 2_000_000, seed=5, backend="stabilizer", threads=2)
held = bytearray(700 << 20)
for i in range(0, len(held), 4096):
    held[i] = 1
try:
    r.counts
    print("read")
except RuntimeError as e:
    print(e)
del held
print(len(r.counts), repr(r))
"""
    child = run_in_memory_group(code, GIB, timeout=600)
    assert not child.killed and child.returncode == 0, child
    assert len(child.lines) == 2, child
    assert child.lines[0].startswith("the `stabilizer` method's counts of 2000000 outcomes do not fit in the "), child
    assert child.lines[0].endswith(" bytes of memory available"), child
    assert child.lines[1] == '2000000 RunResult(backend="stabilizer", 2000000 outcomes)', child
