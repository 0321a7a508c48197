"""The MPS method's linear-algebra library: loaded at its first run, not at import, as a copy of
its own whose settings another user of the library (numpy) does not see. Each case runs in a
fresh interpreter, since a library once mapped stays mapped."""
import os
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
