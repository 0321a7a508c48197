"""The MPS method's linear-algebra library: loaded at its first run, not at import, as a copy of
its own whose settings another user of the library (numpy) does not see, and called no more at
once than the memory for its buffers allows. Each case runs in a fresh interpreter, since a
library once mapped stays mapped."""
import os
import re
import resource
import subprocess
import sys
import textwrap

import pytest

import _native

BUILD_DIR = os.path.dirname(os.path.abspath(_native.__file__))
LIBRARY = "libopenblas"


def run_child(code, env_extra=None, preexec_fn=None, args=()):
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, **(env_extra or {}))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                          preexec_fn=preexec_fn, capture_output=True, text=True, timeout=60)


def address_space_limit(kib):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
    return limit


def test_import_leaves_the_library_alone_until_an_mps_run():
    child = run_child(f"""
        import os
        def mapped():
            with open("/proc/self/maps") as f:
                return "{LIBRARY}" in f.read()
        import _native as N
        print("at import:", mapped(), len(os.listdir("/proc/self/task")))
        N.run(N.Circuit(3).h(0).measure_all(), 10, seed=1)
        print("after a statevector run:", mapped())
        r = N.run(N.Circuit(4).h(0).cx(0, 3).measure_all(), 200, seed=5, backend="mps")
        print("after an mps run:", mapped(), sorted(r.counts), sum(r.counts.values()))
    """)
    assert child.returncode == 0, child.stderr
    # One thread: the interpreter's own; the library would have started its pool.
    assert "at import: False 1\n" in child.stdout, child.stdout
    assert "after a statevector run: False\n" in child.stdout, child.stdout
    assert "after an mps run: True ['0000', '1001'] 200\n" in child.stdout, child.stdout


def test_import_and_a_run_fit_a_tight_address_space_limit():
    # 70,000 KiB: the import with its linked libraries needs about 51,000 KiB and a small run a
    # little more; mapping the linear-algebra library as well would not fit. One thread: starting the pool's workers under such
    # a limit is a separate matter from what the import maps.
    limit = 70_000 * 1024

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    child = run_child("""
        import _native as N
        r = N.run(N.Circuit(16).h(0).cx(0, 15).measure_all(), 100, seed=1, threads=1)
        print(sorted(r.counts), sum(r.counts.values()), flush=True)
    """, preexec_fn=limit_address_space)
    assert "ImportError" not in child.stderr, child.stderr
    assert child.stdout == "['0000000000000000', '1000000000000001'] 100\n", (child.stdout, child.stderr)


def test_an_mps_run_under_an_address_space_limit_finishes():
    # Workers of the library's own would retry refused buffers for ever under such a limit; it is
    # loaded with none.
    limit = 300_000 * 1024

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    child = run_child("""
        import _native as N
        r = N.run(N.Circuit(4).h(0).cx(0, 3).measure_all(), 200, seed=5, backend="mps", threads=1)
        print(sorted(r.counts), sum(r.counts.values()), flush=True)
    """, preexec_fn=limit_address_space)
    assert child.stdout == "['0000', '1001'] 200\n", (child.stdout, child.stderr)


# The thread count of the library numpy loaded, read through the copy numpy uses. An MPS run must
# leave it as it was, whether numpy loaded the library before the run or after it.
NUMPY_COUNT = """
    import ctypes, sys
    import _native as N
    def mps_run():
        r = N.run(N.Circuit(6).h(0).cx(0, 5).ry(0.3, 2).cx(2, 3).measure_all(), 500, seed=5, backend="mps")
        assert sum(r.counts.values()) == 500
    if sys.argv[1] == "mps first":
        mps_run()
    import numpy
    count = ctypes.CDLL("libopenblas.so.0").openblas_get_num_threads
    print(count())
    if sys.argv[1] == "numpy first":
        mps_run()
        print(count())
"""


@pytest.mark.parametrize("order", ["numpy first", "mps first"])
def test_an_mps_run_leaves_the_thread_count_of_numpys_library_alone(order):
    alone = run_child(NUMPY_COUNT, args=["numpy alone"])
    child = run_child(NUMPY_COUNT, args=[order])
    assert alone.returncode == 0 and child.returncode == 0, (alone.stderr, child.stderr)
    counts = child.stdout.split()
    assert counts and set(counts) == {alone.stdout.strip()}, (order, alone.stdout, child.stdout)


# Runs `callers` MPS runs at once from Python threads, each on the given pool (0: the default
# pool), and prints each one's shot total or its RuntimeError's text, one a line. A circuit is a
# ladder of `layers` layers of ry on every qubit and CX on every neighbour pair; with
# `per_shot` set each layer ends with a measurement, so every shot simulates it anew.
LIMITED_RUNS = """
    import random, sys, threading
    import _native as N
    qubits, layers, per_shot, shots, threads, callers = map(int, sys.argv[1:])
    rng = random.Random(5)
    circuit = N.Circuit(qubits)
    for _ in range(layers):
        for q in range(qubits):
            circuit.ry(rng.uniform(0, 3.1), q)
        for q in range(qubits - 1):
            circuit.cx(q, q + 1)
        if per_shot:
            circuit.measure(0, 0)
    circuit.measure_all()
    outcomes = [None] * callers
    together = threading.Barrier(callers)
    def call(i):
        together.wait()
        try:
            r = N.run(circuit, shots, seed=1, backend="mps", threads=threads or None)
            outcomes[i] = sum(r.counts.values())
        except RuntimeError as e:
            outcomes[i] = e
    callers_threads = [threading.Thread(target=call, args=(i,)) for i in range(callers)]
    for t in callers_threads:
        t.start()
    for t in callers_threads:
        t.join()
    print("\\n".join(map(str, outcomes)))
"""

REFUSED = re.compile(r"the `mps` method (ran out of memory for \d+ qubits, \d+ classical bits and \d+ "
                     r"shots|cannot load its linear-algebra library: .+)")


# The library maps a buffer of 128 MiB for each caller inside it at once and retries for ever
# when the address space has no room for one. Under any limit a run ends, with its counts or with
# the method's RuntimeError; a hang runs into the child's timeout. With one worker, 400,000 KiB
# hold the library, its buffer and a small run.
@pytest.mark.parametrize("limit_kib, qubits, layers, per_shot, shots, threads, callers, must_run", [
    (800_000, 20, 6, False, 100, 8, 1, False),
    (1_000_000, 20, 6, False, 100, 8, 1, False),
    (200_000, 3, 1, False, 100, 0, 1, False),
    (400_000, 3, 1, False, 100, 0, 1, False),
    (600_000, 3, 1, False, 100, 0, 1, False),
    (200_000, 3, 1, False, 100, 1, 1, False),
    (400_000, 3, 1, False, 100, 1, 1, True),
    (1_500_000, 6, 3, True, 300, 0, 8, False),
])
def test_mps_runs_under_an_address_space_limit_end(limit_kib, qubits, layers, per_shot, shots, threads,
                                                   callers, must_run):
    child = run_child(LIMITED_RUNS, preexec_fn=address_space_limit(limit_kib),
                      args=[qubits, layers, int(per_shot), shots, threads, callers])
    assert child.returncode == 0, child.stderr
    outcomes = child.stdout.splitlines()
    assert len(outcomes) == callers, child.stdout
    for outcome in outcomes:
        assert outcome == str(shots) or (not must_run and REFUSED.fullmatch(outcome)), child.stdout


# With the library loaded and one buffer held, the address space is limited to 32 MiB more than
# is mapped: the bond of a 20-qubit brickwork outgrows it on the calling thread (one worker) or in
# the pool's tasks (eight, or the default pool), and the run says so.
OUTGROWN = """
    import random, re, resource, sys
    import _native as N
    threads = int(sys.argv[1]) or None
    N.run(N.Circuit(3).h(0).cx(0, 1).cx(1, 2).measure_all(), 1000, seed=1, backend="mps", threads=threads)
    mapped = int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (32 << 20), mapped + (32 << 20)))
    rng = random.Random(1)
    circuit = N.Circuit(20)
    for layer in range(20):
        for q in range(20):
            circuit.ry(rng.uniform(0, 3.1), q).rz(rng.uniform(0, 3.1), q)
        for q in range(layer % 2, 19, 2):
            circuit.cx(q, q + 1)
    try:
        N.run(circuit.measure_all(), 100, seed=1, backend="mps", max_bond_dimension=1 << 20,
              truncation_threshold=0.0, threads=threads)
    except RuntimeError as e:
        print(e)
"""


@pytest.mark.parametrize("threads", [1, 8, 0])
def test_an_mps_run_that_outgrows_the_address_space_raises_runtime_error(threads):
    child = run_child(OUTGROWN, args=[threads])
    assert child.returncode == 0, child.stderr
    assert child.stdout == "the `mps` method ran out of memory for 20 qubits, 20 classical bits and 100 shots\n", \
        (child.stdout, child.stderr)


# A load the address-space limit refuses is tried again at the next run: once the limit is
# raised, runs from several threads at once load the library and run. Twenty refused tries, two
# at a time: more than a process has namespaces, should a try keep one. The two threads that try
# under the limit are started before it is set: a thread's stack needs address space of its own,
# and a busy machine may not yet have given back the stack of a thread that has just ended.
RELOAD = """
    import re, resource, threading
    import _native as N
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    bell = N.Circuit(2).h(0).cx(0, 1).measure_all()

    def try_once():
        try:
            return sorted(N.run(bell, 100, seed=3, backend="mps", threads=1).counts)
        except RuntimeError as e:
            return str(e)

    limited = threading.Event()
    together = threading.Barrier(2)
    refused = [[], []]

    def try_under_the_limit(i):
        limited.wait()
        for _ in range(10):
            together.wait()
            refused[i].append(try_once())

    tries = [threading.Thread(target=try_under_the_limit, args=(i,)) for i in range(2)]
    for t in tries:
        t.start()
    mapped = int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (24 << 20), hard))
    limited.set()
    for t in tries:
        t.join()
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    refused = refused[0] + refused[1]
    print(len(refused), len({re.sub(r"\\d+", "N", outcome) for outcome in refused}))
    print(refused[0])

    outcomes = [None] * 4
    def call(i):
        outcomes[i] = try_once()
    threads = [threading.Thread(target=call, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(outcomes)
"""


def test_a_load_refused_by_the_address_space_limit_is_tried_again():
    child = run_child(RELOAD)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines[0] == "20 1", child.stdout
    assert lines[1].startswith("the `mps` method cannot load its linear-algebra library: libopenblas.so.0: "), \
        child.stdout
    assert lines[2] == str([["00", "11"]] * 4), child.stdout
