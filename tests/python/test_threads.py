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


# A 20-qubit state-vector run on a per-call pool in a fresh interpreter under an address-space
# limit of `sys.argv[1]` MiB, which prints its counts, or the RuntimeError's class when its data
# does not fit: the workers get the room the run leaves, fewer than asked for where their stacks
# and arenas do not fit, so a pool never fails to build (the internal error) and never takes the
# room of a run that fits on fewer workers.
LIMITED_POOL_CHILD = textwrap.dedent("""
    import resource, sys
    limit = int(sys.argv[1]) << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import _native as N
    threads = None if sys.argv[2] == "None" else int(sys.argv[2])
    c = N.Circuit(20)
    for q in range(20):
        c.h(q).rz(0.1 * (q + 1), q)
    for q in range(19):
        c.cx(q, q + 1)
    c.measure_all()
    try:
        print(sorted(N.run(c, 1000, seed=5, backend="statevector", threads=threads).counts.items()))
    except RuntimeError as e:
        print(type(e).__name__)
""")
LIMITS_MIB = [150, 170, 180, 190, 200, 210, 220, 230, 260]
POOL_SIZES = [None, 1, 2, 4, 8]


def run_limited_pool(limit_mib, threads):
    child = subprocess.run([sys.executable, "-c", LIMITED_POOL_CHILD, str(limit_mib), str(threads)],
                           capture_output=True, text=True, env=os.environ.copy(), timeout=300)
    assert child.returncode == 0, f"{limit_mib} MiB, threads={threads}: {child.stderr}"
    return child.stdout.strip()


def test_a_pool_under_an_address_space_limit_gives_counts_at_every_limit_above_one_that_fits():
    from concurrent.futures import ThreadPoolExecutor

    c = Circuit(20)
    for q in range(20):
        c.h(q).rz(0.1 * (q + 1), q)
    for q in range(19):
        c.cx(q, q + 1)
    c.measure_all()
    expected = repr(sorted(run(c, 1000, seed=5, backend="statevector").counts.items()))
    cases = [(limit, threads) for threads in POOL_SIZES for limit in LIMITS_MIB]
    with ThreadPoolExecutor(4) as children:
        endings = dict(zip(cases, children.map(lambda case: run_limited_pool(*case), cases)))
    for threads in POOL_SIZES:
        row = [endings[(limit, threads)] for limit in LIMITS_MIB]
        assert set(row) <= {expected, "RuntimeError"}, f"threads={threads}: {row}"
        if expected in row:
            fits_from = row.index(expected)
            assert row[fits_from:] == [expected] * (len(row) - fits_from), f"threads={threads}: {row}"


# Limits at which the threads of these pools used to start or not by timing: each call ends the
# same way in every fresh process.
@pytest.mark.parametrize("limit_mib, threads", [(190, 2), (200, 4), (210, 8), (220, 2)])
def test_a_pool_under_an_address_space_limit_ends_the_same_way_every_time(limit_mib, threads):
    endings = {run_limited_pool(limit_mib, threads) for _ in range(6)}
    assert len(endings) == 1, endings


# One run of each method, or an export of a state, in a fresh interpreter whose address space has
# `sys.argv[1]` MiB left once the module is loaded, on `threads=sys.argv[3]`; it prints its counts
# (the exported bytes' hash, or the hash of a million outcomes), or the RuntimeError's class when
# it does not fit. Each needs a good share of that room: 128 MiB of state (and as much again for
# the exported bytes), a tableau of 14,000 qubits, dense vectors of 22 active qubits with their
# copies, a chain counted at a bond cap of 512, and a dict of a million outcomes of 64 bits read
# from a stabilizer run.
RUN_FIRST_CHILD = textwrap.dedent("""
    import hashlib, re, resource, sys
    import _native as N
    status = open("/proc/self/status").read()
    used = int(re.search(r"VmSize:\\s+(\\d+)", status).group(1)) * 1024
    limit = used + (int(sys.argv[1]) << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    method, threads = sys.argv[2], None if sys.argv[3] == "None" else int(sys.argv[3])
    options = {}
    if method in ("statevector", "export"):
        c = N.Circuit(23)
        for q in range(23):
            c.h(q)
        if method == "statevector":
            options["precision"] = "double"
    elif method == "outcomes":
        c = N.Circuit(64)
        for q in range(64):
            c.h(q)
    elif method == "stabilizer":
        c = N.Circuit(14000, 2).h(0)
        for q in range(13999):
            c.cx(q, q + 1)
        c.measure(0, 0).measure(13999, 1)
    elif method == "near_clifford":
        c = N.Circuit(30)
        for q in range(30):
            c.h(q)
        for q in range(22):
            c.t(q)
        for q in range(29):
            c.cx(q, q + 1)
        for q in range(22):
            c.h(q).t(q)
    else:
        c = N.Circuit(24)
        for layer in range(6):
            for q in range(24):
                c.ry(0.3 + 0.1 * q + layer, q)
            for q in range(layer % 2, 23, 2):
                c.cx(q, q + 1)
        options = {"max_bond_dimension": 512, "truncation_threshold": 0}
    if method not in ("stabilizer", "export"):
        c.measure_all()
    try:
        if method == "export":
            print(hashlib.sha1(N.statevector_bytes(c, threads=threads)).hexdigest())
        elif method == "outcomes":
            counts = N.run(c, 1_000_000, seed=5, backend="stabilizer", threads=threads).counts
            digest = hashlib.sha1()
            for key, shots in counts.items():
                digest.update(key.encode() + shots.to_bytes(8, "little"))
            print(len(counts), digest.hexdigest())
        else:
            counts = N.run(c, 200, seed=5, backend=method, threads=threads, **options).counts
            print(sorted(counts.items()))
    except RuntimeError as e:
        print(type(e).__name__)
""")
ROOMS_MIB = {
    "statevector": [150, 185, 210, 250, 290, 330],
    "stabilizer": [170, 205, 230, 290, 310, 350],
    "near_clifford": [190, 230, 270, 310, 350],
    "mps": [190, 230, 270, 310, 350],
    # 328 and 396 lie just below rooms where a pool keeps one more worker (68 MiB of stack and
    # arena each): what the threads leave there must still hold the bytes beside the state.
    "export": [250, 280, 310, 328, 340, 370, 396, 430],
    "outcomes": [190, 240, 300, 360, 420],
}


# Under an address-space limit every thread a pool starts takes its stack and allocation arena
# from the room for good. A run (or an export) is given its memory first and the threads what it
# leaves, so whether it fits never depends on the threads: at every room, with the default pool,
# one worker or four, it ends the same way, and one that fits also fits in every larger room.
@pytest.mark.parametrize("method", list(ROOMS_MIB))
def test_a_run_that_fits_on_one_worker_fits_with_any_pool_in_any_larger_room(method):
    from concurrent.futures import ThreadPoolExecutor

    def ending(case):
        room, threads = case
        child = subprocess.run([sys.executable, "-c", RUN_FIRST_CHILD, str(room), method, str(threads)],
                               capture_output=True, text=True, env=os.environ.copy(), timeout=300)
        assert child.returncode == 0, f"{room} MiB, threads={threads}: {child.stderr}"
        return child.stdout.strip()

    rooms = ROOMS_MIB[method]
    cases = [(room, threads) for threads in [None, 1, 4] for room in rooms]
    with ThreadPoolExecutor(4) as children:
        endings = dict(zip(cases, children.map(ending, cases)))
    alone = [endings[(room, 1)] for room in rooms]
    counts = [e for e in alone if e != "RuntimeError"]
    assert counts and alone[0] == "RuntimeError", alone
    fits_from = alone.index(counts[0])
    assert alone[fits_from:] == [counts[0]] * (len(rooms) - fits_from), alone
    for threads in [None, 4]:
        assert [endings[(room, threads)] for room in rooms] == alone, f"threads={threads}"


# A fresh interpreter with 1 GiB of address space left once the module is loaded, which makes a
# call given threads=1 and prints by how many MiB the process's mappings grew.
ONE_WORKER_CHILD = textwrap.dedent("""
    import re, resource, sys
    import _native as N

    def mapped():
        status = open("/proc/self/status").read()
        return int(re.search(r"VmSize:\\s+(\\d+)", status).group(1)) << 10

    limit = mapped() + (1 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    c = N.Circuit(12)
    for q in range(12):
        c.h(q)
    before = mapped()
    exec(sys.argv[1])
    print((mapped() - before) >> 20)
""")


# A thread started under an address-space limit keeps its stack and its 64 MiB allocation arena
# for the life of the process, so no step of a call given threads=1 may start one (the default
# pool's threads among them): they would take the room of a later, larger call.
@pytest.mark.parametrize("call", [
    "N.run(c.measure_all(), 100, seed=1, backend='statevector', threads=1)",
    "N.run(c.measure_all(), 100, seed=1, threads=1)",
    "N.statevector_bytes(c, threads=1)",
])
def test_a_call_on_one_worker_starts_no_thread_under_an_address_space_limit(call):
    child = subprocess.run([sys.executable, "-c", ONE_WORKER_CHILD, call], capture_output=True, text=True,
                           env=os.environ.copy(), timeout=300)
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) < 32, f"{call}: the mappings grew by {child.stdout.strip()} MiB"
