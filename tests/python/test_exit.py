"""The interpreter exits while a daemon thread is in the middle of a run. Exit runs the finalizers
of the libraries the process loaded, the MPS method's linear-algebra library among them, while
that thread may be inside it: the process must still end with its own status. Each try is a
fresh interpreter whose main thread returns a little later each time."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

import _native

BUILD_DIR = os.path.dirname(os.path.abspath(_native.__file__))


def run_fresh(code, *args):
    """Runs `code` with `args` in a fresh interpreter that imports this build."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          env=dict(os.environ, PYTHONPATH=BUILD_DIR), capture_output=True, text=True, timeout=600)


# A run of many large decompositions (bond dimensions up to 1024), far from done at exit.
EXIT_DURING_RUN = """
    import sys, threading, time
    import _native as N
    threads = None if sys.argv[1] == "default" else int(sys.argv[1])
    c = N.Circuit(20)
    for layer in range(16):
        for q in range(20):
            c.ry(0.3 + q * 0.1 + layer, q).rz(0.7 + q * 0.05, q)
        for q in range(layer % 2, 19, 2):
            c.cx(q, q + 1)
    c.measure_all()
    threading.Thread(target=lambda: N.run(c, 10, seed=1, backend="mps", max_bond_dimension=1024,
                                          truncation_threshold=0.0, threads=threads),
                     daemon=True).start()
    time.sleep(float(sys.argv[2]))
"""


@pytest.mark.parametrize("threads", ["default", "1"])
def test_exit_while_a_daemon_thread_is_inside_an_mps_run(threads):
    for attempt in range(12):
        seconds = str(0.6 + attempt * 0.05)
        child = run_fresh(EXIT_DURING_RUN, threads, seconds)
        assert child.returncode == 0, (seconds, child.returncode, child.stderr)


# Daemon threads that run short circuits one after another: at exit some come back from a run
# while the interpreter finalizes, which ends such a thread by unwinding its stack.
EXIT_BETWEEN_RUNS = """
    import sys, threading, time
    import _native as N
    backend = sys.argv[1]
    c = N.Circuit(12)
    for layer in range(4):
        for q in range(12):
            c.h(q) if backend == "stabilizer" else c.ry(0.3 + q * 0.1 + layer, q)
        for q in range(layer % 2, 11, 2):
            c.cx(q, q + 1)
    c.measure_all()
    def keep_running():
        while True:
            N.run(c, 10, seed=1, backend=backend)
    for _ in range(3):
        threading.Thread(target=keep_running, daemon=True).start()
    time.sleep(float(sys.argv[2]))
"""


@pytest.mark.parametrize("backend", ["statevector", "stabilizer", "mps"])
def test_exit_while_daemon_threads_come_back_from_runs(backend):
    for attempt in range(4):
        seconds = str(0.2 + attempt * 0.05)
        child = run_fresh(EXIT_BETWEEN_RUNS, backend, seconds)
        assert child.returncode == 0, (seconds, child.returncode, child.stderr)


def run_fresh_held(code, *args, hold):
    """Runs `code` with `args` in a fresh interpreter whose stdout is a pipe that this side reads
    only `hold` seconds after the start: the interpreter, once it has filled the pipe, stays at the
    very end of its exit (the C library's flush of its open streams, after every library's
    destructors) until then."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args],
                             env=dict(os.environ, PYTHONPATH=BUILD_DIR), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    time.sleep(hold)
    _, stderr = child.communicate(timeout=600)
    return child.returncode, stderr


# A daemon thread runs one circuit after another, each on a pool of its own and long enough to be
# going on when exit begins. The process is then held after the libraries' destructors (oneTBB's
# among them), while the run ends and releases its pool; when exit comes from native code with the
# interpreter lock released (a library that ends the process), the thread also goes on starting
# runs, making pools, meanwhile.
EXIT_WHILE_A_RUN_MAKES_OR_RELEASES_ITS_POOL = """
    import ctypes, os, sys, threading, time
    import _native as N
    backend, ending = sys.argv[1], sys.argv[3]
    threads = sys.argv[2] if sys.argv[2] == "cores" else int(sys.argv[2])
    width, layers, shots = (20, 16, 1000) if backend == "statevector" else (500, 100, 200000)
    c = N.Circuit(width)
    for layer in range(layers):
        for q in range(width):
            c.h(q) if backend == "stabilizer" else c.ry(0.3 + q * 0.1 + layer, q)
        for q in range(layer % 2, width - 1, 2):
            c.cx(q, q + 1)
    c.measure_all()
    running = threading.Event()
    def keep_running():
        running.set()
        while True:
            N.run(c, shots, seed=1, backend=backend, threads=threads)
    threading.Thread(target=keep_running, daemon=True).start()
    running.wait()
    time.sleep(0.02)
    os.set_blocking(1, False)
    try:
        while True:
            os.write(1, b"." * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(1, True)
    libc = ctypes.CDLL(None)
    libc.fdopen.restype = ctypes.c_void_p
    libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    libc.fputs(b"end", libc.fdopen(1, b"w"))  # written at the end of exit, into the full pipe
    if ending == "exit":
        libc.exit(0)
"""


@pytest.mark.parametrize("backend", ["statevector", "stabilizer"])
@pytest.mark.parametrize("threads, ending", [("2", "return"), ("cores", "return"),
                                             ("1", "exit"), ("2", "exit"), ("cores", "exit")])
def test_exit_while_a_daemon_thread_makes_or_releases_its_pool(backend, threads, ending):
    returncode, stderr = run_fresh_held(EXIT_WHILE_A_RUN_MAKES_OR_RELEASES_ITS_POOL, backend, threads,
                                        ending, hold=1.0)
    assert returncode == 0, (returncode, stderr)
