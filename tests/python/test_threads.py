"""Per-call pools from Python: huge counts, placed pools, and concurrent calls."""
import os
import threading

import pytest

from _native import Circuit, run, statevector_bytes

SEED = 99


def entangler(n):
    c = Circuit(n)
    for q in range(n):
        c.h(q).rz(0.1 * (q + 1), q)
    for q in range(n - 1):
        c.cx(q, q + 1)
    return c.measure_all()


@pytest.mark.parametrize("threads", [10**6, 2**64 - 1])
def test_a_count_far_above_the_machine_is_cut_not_fatal(threads):
    c = entangler(12)
    reference = run(c, 300, seed=SEED, backend="statevector").counts
    assert run(c, 300, seed=SEED, backend="statevector", threads=threads).counts == reference, f"seed {SEED}"


def test_concurrent_placed_calls_agree_and_leave_the_caller_unpinned():
    c = entangler(14)
    reference = run(c, 500, seed=SEED, backend="statevector").counts
    unitary = Circuit(10).h(0).cx(0, 9).ry(0.7, 4)
    state = statevector_bytes(unitary)
    before = os.sched_getaffinity(0)
    failures = []

    def caller(threads):
        for _ in range(5):
            if run(c, 500, seed=SEED, backend="statevector", threads=threads).counts != reference:
                failures.append(f"counts differ with threads={threads!r}, seed {SEED}")
            if statevector_bytes(unitary, threads=threads) != state:
                failures.append(f"state differs with threads={threads!r}")
            if os.sched_getaffinity(0) != before:
                failures.append(f"caller left pinned with threads={threads!r}")

    callers = [threading.Thread(target=caller, args=(t,)) for t in ["all", "cores", 3, 2 * os.cpu_count() + 1]]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    assert failures == []
    assert os.sched_getaffinity(0) == before
