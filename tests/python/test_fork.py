"""A child of os.fork(), as Python's multiprocessing makes with "fork", runs circuits whatever
the parent was doing: its copies of the module's locks, counts and pools name threads of the
parent that the child does not have. Each case runs in a fresh interpreter, which starts a run on
another thread, forks while it is in flight and has each child run small circuits under an alarm:
a child that waits for ever ends by the alarm's signal instead."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _native

BUILD_DIR = os.path.dirname(os.path.abspath(_native.__file__))

# Layers of rotations and CX on neighbours: entangling enough to keep every method busy.
BRICKWORK = """
    def brickwork(n, layers):
        c = N.Circuit(n)
        for layer in range(layers):
            for q in range(n):
                c.ry(0.3 + q * 0.1 + layer, q).rz(0.7 + q * 0.05, q)
            for q in range(layer % 2, n - 1, 2):
                c.cx(q, q + 1)
        return c.measure_all()
"""

FORKS = """
    import os, signal, sys, threading, time
    import _native as N
    backend, threads, in_flight = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
    threads = None if threads == "default" else int(threads)

""" + BRICKWORK + """
    started = threading.Event()
    def keep_running():
        circuit = brickwork(20, 20)
        started.set()
        while True:
            N.run(circuit, 100, seed=1, backend=backend, max_bond_dimension=1024,
                  truncation_threshold=0.0, threads=threads)

    if in_flight:
        threading.Thread(target=keep_running, daemon=True).start()
        started.wait()
        time.sleep(1.0)
    for fork in range(6):
        pid = os.fork()
        if pid == 0:
            signal.alarm(30)
            bell = N.Circuit(2).h(0).cx(0, 1).measure_all()
            counts = [sorted(N.run(bell, 100, seed=5, backend="mps", threads=t).counts)
                      for t in (None, 2)]
            exported = len(N.statevector_bytes(N.Circuit(18).h(0)))  # copied out on the default pool
            os.write(1, f"{counts} {exported}\\n".encode())
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child", fork, os.waitstatus_to_exitcode(status), flush=True)
        time.sleep(0.4)
    os._exit(0)
"""


@pytest.mark.parametrize("backend, threads, in_flight", [
    ("mps", "1", True),            # the linear-algebra library's callers
    ("mps", "4", True),            # a per-call pool as well
    ("mps", "default", True),      # the default pool as well
    ("statevector", "default", True),
    ("mps", "default", False),
])
def test_children_of_a_fork_run_circuits(backend, threads, in_flight):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(FORKS), backend, threads,
                            str(int(in_flight))],
                           env=dict(os.environ, PYTHONPATH=BUILD_DIR), capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    bell = "[['00', '11'], ['00', '11']] 4194304"
    assert lines == [line for fork in range(6) for line in (bell, f"child {fork} 0")], child.stdout


# What a child inherits besides locks: the borrow of a circuit that another thread of the parent
# is running, and the generator of the forking thread, which seeds runs without a seed. A child
# may change the circuit, and its unseeded draws are its own, not its parent's or a sibling's.
FORKED_STATE = """
    import os, threading, time
    import _native as N
    busy = N.Circuit(20)
    for layer in range(20):
        for q in range(20):
            busy.ry(0.3 + q * 0.1 + layer, q)
        for q in range(layer % 2, 19, 2):
            busy.cx(q, q + 1)
    busy.measure_all()
    started = threading.Event()
    def keep_running():
        while True:
            started.set()
            N.run(busy, 100, seed=1, backend="mps", max_bond_dimension=1024, truncation_threshold=0.0)
    wide = N.Circuit(24)
    for q in range(24):
        wide.h(q)
    wide.measure_all()
    def draws():
        return sorted(N.run(wide, 64, backend="statevector").counts)
    draws()  # the forking thread's generator exists before the forks
    threading.Thread(target=keep_running, daemon=True).start()
    started.wait()
    time.sleep(0.5)
    for fork in range(3):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                busy.h(0)
                changed = "changed"
            except RuntimeError as e:
                changed = str(e)
            os.write(write, f"{changed} {hash(tuple(draws()))}\\n".encode())
            os._exit(0)
        os.close(write)
        print(os.read(read, 1000).decode().strip(), flush=True)
        os.waitpid(pid, 0)
    print("parent", hash(tuple(draws())), flush=True)
    os._exit(0)
"""


def test_a_child_of_a_fork_owns_its_circuits_and_its_draws():
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(FORKED_STATE)],
                           env=dict(os.environ, PYTHONPATH=BUILD_DIR), capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    lines = [line.split() for line in child.stdout.splitlines()]
    assert [line[0] for line in lines] == ["changed"] * 3 + ["parent"], child.stdout
    assert len({line[1] for line in lines}) == 4, child.stdout


# A static made on first use keeps a guard that says "being made" while its initialiser runs; a
# fork then copies that guard, and the child's own first use waits on it for ever. So every such
# static of the module is made by the time `import _native` returns: each guard variable the
# module defines (as its symbol table names them) reads as set, in a fresh interpreter that has
# made no call.
GUARDS_AFTER_IMPORT = """
    import ctypes, sys
    import _native
    path, guards = _native.__file__, sys.stdin.read().splitlines()
    with open("/proc/self/maps") as f:
        base = min(int(line.split("-")[0], 16) for line in f
                   if line.rstrip().endswith(path) and line.split()[2] == "00000000")
    for guard in guards:
        address, name = guard.split(" ", 1)
        if ctypes.c_ubyte.from_address(base + int(address, 16)).value == 0:
            print(name)
"""


def test_every_static_of_the_module_is_made_at_import():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no `nm` to list the module's guard variables")
    symbols = subprocess.run([nm, "-C", "--defined-only", _native.__file__], capture_output=True,
                             text=True, check=True).stdout
    prefix = "guard variable for "
    guards = [f"{address} {name[len(prefix):]}" for address, _, name in
              (line.split(" ", 2) for line in symbols.splitlines()) if name.startswith(prefix)]
    assert guards, "the module defines no guard variable, so the check sees nothing"
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(GUARDS_AFTER_IMPORT)],
                           input="\n".join(guards), env=dict(os.environ, PYTHONPATH=BUILD_DIR),
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "", "made on first use, not at import:\n" + child.stdout


# A fork made while another thread is in a fresh process's first run, which is making the
# process-wide state as it goes: the memory count and the library of the MPS method, oneTBB's
# scheduler and the default pool's check, or a placed pool. The child finds none of it half made.
# Every try is a fresh interpreter, forking a little later each time (0 to 2 ms into the run).
FIRST_RUN = """
    import os, signal, sys, threading, time
    import _native as N
    qubits, layers, backend, threads, delay = sys.argv[1:]
    threads = None if threads == "default" else threads

    c = N.Circuit(int(qubits))
    for layer in range(int(layers)):
        for q in range(int(qubits)):
            c.ry(0.3 + q * 0.1 + layer, q).rz(0.7 + q * 0.05, q)
        for q in range(layer % 2, int(qubits) - 1, 2):
            c.cx(q, q + 1)
    c.measure_all()
    threading.Thread(target=lambda: N.run(c, 50, seed=1, backend=backend, threads=threads),
                     daemon=True).start()
    time.sleep(float(delay))
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        bell = N.Circuit(2).h(0).cx(0, 1).measure_all()
        counts = sorted(N.run(bell, 100, seed=5, backend="mps", threads=threads).counts)
        os.write(1, f"{counts}\\n".encode())
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("child", os.waitstatus_to_exitcode(status), flush=True)
    os._exit(0)
"""


@pytest.mark.parametrize("qubits, layers, backend, threads", [
    (12, 6, "mps", "default"),          # the memory count and the library, the default pool's check
    (16, 6, "statevector", "cores"),    # a placed pool, oneTBB's first arena
    (16, 6, "statevector", "default"),  # the default pool's check, oneTBB's first use
])
def test_a_fork_during_the_first_run_leaves_the_child_whole(qubits, layers, backend, threads):
    for attempt in range(20):
        delay = str(attempt / 10_000)
        child = subprocess.run([sys.executable, "-c", textwrap.dedent(FIRST_RUN), str(qubits),
                                str(layers), backend, threads, delay],
                               env=dict(os.environ, PYTHONPATH=BUILD_DIR), capture_output=True,
                               text=True, timeout=600)
        assert child.returncode == 0, child.stderr
        # A child that waits for ever ends by the alarm: "child -14".
        assert child.stdout.splitlines() == ["['00', '11']", "child 0"], (delay, child.stdout)


# Forks while three other threads keep running circuits on pools of every kind (per-call pools
# of 2, 3 and 4 workers and the default one; the state vector, stabilizer, near-Clifford and MPS
# methods, reads and writes of programs, exports): oneTBB's own workers take its internal locks
# at moments no step of the module covers, so a child that entered oneTBB could find one held
# for ever. Each child runs with `threads=2` and with the default pool, exports, forks a
# grandchild now and then, and ends as the case says: `os._exit` as multiprocessing's children
# do, or a normal exit, which runs the libraries' teardown.
BUSY_FORKS = """
    import os, signal, sys, threading, time
    import _native as N
    forks, ending = int(sys.argv[1]), sys.argv[2]
    WELL = 5 if ending == "exit" else 0  # a normal exit keeps the status it is given

""" + BRICKWORK + """
    def clifford(n, t_gates=0):
        c = N.Circuit(n)
        for q in range(n):
            c.h(q)
        for q in range(n - 1):
            c.cx(q, q + 1).s(q)
        for q in range(t_gates):
            c.t(q).h(q)
        return c.measure_all()

    state_vector, tableau, mps = brickwork(18, 4), clifford(200), brickwork(16, 6)
    near_clifford = clifford(24, t_gates=3)
    program = state_vector.to_qasm()
    jobs = [
        lambda t: N.run(state_vector, 50, seed=1, backend="statevector", threads=t),
        lambda t: N.run(tableau, 50, seed=2, backend="stabilizer", threads=t),
        lambda t: N.run(near_clifford, 50, seed=3, threads=t),
        lambda t: N.run(mps, 50, seed=4, backend="mps", threads=t),
        lambda t: N.Circuit.from_qasm(program).to_qasm(),
        lambda t: N.statevector_bytes(N.Circuit(16).h(0).cx(0, 1)),
    ]

    def keep_running(k):
        for i in range(k, 10**9):
            jobs[i % len(jobs)]([2, 3, 4, None][(i + k) % 4])

    for k in range(3):
        threading.Thread(target=keep_running, args=(k,), daemon=True).start()
    time.sleep(0.3)

    def live_a_child(depth):
        signal.alarm(30)
        bell = N.Circuit(2).h(0).cx(0, 1).measure_all()
        ok = all(sorted(N.run(bell, 100, seed=5, threads=t).counts) == ["00", "11"] for t in (2, None))
        ok = ok and len(N.statevector_bytes(N.Circuit(12).h(0))) == 65536
        if depth == 0 and fork % 10 == 0:
            pid = os.fork()
            if pid == 0:
                live_a_child(1)
            ok = ok and os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == WELL
        if ending == "exit" or not ok:
            sys.exit(WELL if ok else 3)
        os._exit(0)

    for fork in range(forks):
        pid = os.fork()
        if pid == 0:
            live_a_child(0)
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        if code != WELL:
            # A child that waits for ever ends by the alarm: -14.
            print("child", fork, "ended", code, flush=True)
            os._exit(1)
        time.sleep(0.005 * (fork % 7))
    print("children", forks, flush=True)
    os._exit(0)
"""


@pytest.mark.parametrize("ending", ["os._exit", "exit"])
def test_children_forked_beside_busy_pools_run_and_end(ending):
    forks = 250
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(BUSY_FORKS), str(forks), ending],
                           env=dict(os.environ, PYTHONPATH=BUILD_DIR), capture_output=True,
                           text=True, timeout=600)
    assert (child.returncode, child.stdout) == (0, f"children {forks}\n"), child.stderr


# The budget's files stay open between calls, /proc/self/cgroup among them, which names the
# process that opened it: a child of a fork opens its own and lets go of the one it inherited.
# Along a chain of forks, each generation reads the budget (a small run) and holds no more
# descriptors than its parent held after its own call; each parent exits as its child did.
FORK_CHAIN = """
    import os, signal, sys
    import _native as N
    generations = int(sys.argv[1])
    bell = N.Circuit(2).h(0).cx(0, 1).measure_all()

    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    N.run(bell, 10, seed=1)
    parents = open_descriptors()
    for generation in range(1, generations + 1):
        pid = os.fork()
        if pid:
            os._exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        signal.alarm(30)
        N.run(bell, 10, seed=1)
        mine = open_descriptors()
        if mine > parents:
            print(f"generation {generation} holds {mine} descriptors, its parent {parents}", flush=True)
            os._exit(1)
        parents = mine
    print("generations", generations, flush=True)
    os._exit(0)
"""


def test_a_chain_of_forks_holds_no_more_descriptors_a_generation():
    generations = 40
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(FORK_CHAIN), str(generations)],
                           env=dict(os.environ, PYTHONPATH=BUILD_DIR), capture_output=True,
                           text=True, timeout=120)
    assert (child.returncode, child.stdout) == (0, f"generations {generations}\n"), \
        child.stdout + child.stderr
