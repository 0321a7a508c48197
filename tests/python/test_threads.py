"""Per-call pools from Python: huge counts, placed pools, and concurrent calls."""
import os
import subprocess
import sys
import textwrap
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


# A fresh interpreter whose address space has `room` MiB left once the module is loaded: the
# default pool must start only the workers that fit. The child prints the counts, or the
# exception's type when even the run's data does not fit; an abort shows as a signal.
ROOM_CHILD = textwrap.dedent("""
    import re, resource, sys
    import _native as N
    status = open("/proc/self/status").read()
    used = int(re.search(r"VmSize:\\s+(\\d+)", status).group(1)) * 1024
    limit = used + (int(sys.argv[1]) << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    circuit = N.Circuit(16).h(0).cx(0, 15).measure_all()
    try:
        print(sorted(N.run(circuit, 100, seed=1).counts.items()))
    except (MemoryError, RuntimeError) as e:
        print(type(e).__name__)
""")


@pytest.mark.parametrize("room", [4, 16, 40])
def test_the_default_pool_under_an_address_space_limit_never_aborts(room):
    circuit = Circuit(16).h(0).cx(0, 15).measure_all()
    expected = repr(sorted(run(circuit, 100, seed=1).counts.items()))
    child = subprocess.run([sys.executable, "-c", ROOM_CHILD, str(room)], capture_output=True,
                           text=True, env=os.environ.copy())
    assert child.returncode == 0, child.stderr
    # With room for the state and a worker or more, the run completes on fewer threads.
    accepted = {expected} if room >= 16 else {expected, "MemoryError", "RuntimeError"}
    assert child.stdout.strip() in accepted, child.stdout
