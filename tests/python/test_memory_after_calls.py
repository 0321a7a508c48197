"""Memory a call leaves behind inside a control group with a memory limit. A freed block stays
resident until the C library is asked to give its free pages back, and a pool's worker threads
have arenas of their own; the next call reads its room from the group's usage. So a call that
fitted before another call must fit after it, every time, and a read that frees much of what it
made must not be killed for the memory it freed, nor a call on a Python thread leave much in that
thread's arena. Each case runs in a fresh interpreter, in a group of its own where it needs a
limit."""
import os
import subprocess
import sys

import pytest

import _native
from memory_group import run_in_memory_group

BUILD_DIR = os.path.dirname(os.path.abspath(_native.__file__))

# A program of about `size` characters of `u3` and `cx` lines on 20 qubits, as the children build it.
QASM_TEXT = """
def qasm_text(size):
    rng = random.Random(1)
    lines = ['OPENQASM 2.0;', 'include "qelib1.inc";', 'qreg q[20];']
    length = 0
    while length < size:
        a = rng.randrange(20)
        if rng.random() < 0.5:
            lines.append("u3(%.6f,%.6f,%.6f) q[%d];" % (rng.random(), rng.random(), rng.random(), a))
        else:
            lines.append("cx q[%d],q[%d];" % (a, (a + 1 + rng.randrange(19)) % 20))
        length += len(lines[-1]) + 1
    return "\\n".join(lines)
"""

AFTER_CHILD = """
import random
import threading

from _native import Circuit, run
""" + QASM_TEXT + """
def target():
    c = Circuit(25)
    for q in range(25):
        c.h(q).ry(0.3, q)
    for q in range(24):
        c.cx(q, q + 1)
    try:
        r = run(c.measure_all(), 20, seed=1, backend="statevector", precision="double", threads=1)
        print("target", sum(r.counts.values()), flush=True)
    except RuntimeError as e:
        print("target", e, flush=True)

def near_clifford(t_gates, threads):
    c = Circuit(40)
    for q in range(40):
        c.h(q)
    for q in range(t_gates):
        c.t(q)
    for q in range(39):
        c.cx(q, q + 1)
    for q in range(t_gates):
        c.h(q)
    run(c.measure_all(), 50, seed=1, backend="near_clifford", threads=threads)

def mps():
    c = Circuit(20)
    for layer in range(20):
        for q in range(20):
            c.ry(0.3 + q * 0.1 + layer, q).rz(0.7 + q * 0.05, q)
        for q in range(layer % 2, 19, 2):
            c.cx(q, q + 1)
    run(c.measure_all(), 100, seed=1, backend="mps", max_bond_dimension=512, truncation_threshold=0.0)

def read_calls(calls):
    body = "h a; cx a,b; " * 30
    Circuit.from_qasm('OPENQASM 2.0;\\ninclude "qelib1.inc";\\nqreg q[2];\\n'
                      "gate g a,b {{ " + body + "}}\\n" + "g q[0],q[1];\\n" * calls)

def append(gates):
    c = Circuit(10)
    for i in range(gates):
        c.h(i % 10)

def build(gates):
    c = Circuit(20)
    for i in range(gates):
        c.h(i % 20).cx(i % 20, (i + 1) % 20)

def read_text(size):
    text = qasm_text(size)
    return lambda: Circuit.from_qasm(text)

def on_threads(count, rounds, call, *args):
    for _ in range(rounds):
        threads = [threading.Thread(target=call, args=args) for _ in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

target()
try:
    {between}
    print("between ran", flush=True)
except RuntimeError as e:
    print("between", e, flush=True)
target()
target()
"""


# A 25-qubit state in double precision fits its 700 MiB group alone. Before, the near-Clifford
# runs left 60 to 220 MiB in the C library's arenas (most of it in the workers' arenas, which it
# never trims), the read and the appends (which end refused here) left what they freed there, and
# the MPS run left its kept blocks in the group's usage while the count held them too: the state
# was refused after them, for good or for one try. Calls on Python threads other than the main one
# leave what they free in those threads' arenas, whose free top the library keeps: two threads
# that had each built a circuit of 400000 steps left its array of steps there, some 35 MiB each.
@pytest.mark.parametrize("between", [
    "near_clifford(22, None)",
    "near_clifford(22, 8)",
    "mps()",
    "read_calls(100000)",
    "append(3000000)",
    "on_threads(2, 2, build, 200000)",
    "on_threads(4, 2, build, 200000)",
    "on_threads(4, 2, read_text(9000000))",
])
def test_a_run_that_fitted_before_another_call_fits_after_it(between):
    child = run_in_memory_group(AFTER_CHILD.format(between=between), 700 << 20, timeout=600)
    assert child.returncode == 0 and not child.killed, child
    lines = child.lines
    assert len(lines) == 4 and lines[0] == "target 20" and lines[2:] == ["target 20"] * 2, child


READ_CHILD = """
from _native import Circuit
text = ('OPENQASM 2.0;\\ninclude "qelib1.inc";\\nqreg q[1];\\n'
        "gate g a {{ " + ("h(" + "1," * 3999 + "1) a; ") * 500 + "}}\\n"
        + {redefinition!r}
        + "gate k a {{ " + "h a;" * 2000000 + "}}\\n")
try:
    Circuit.from_qasm(text)
    print("read")
except RuntimeError as e:
    print(e)
"""


# The first definition's body is some 2 million small blocks. Redefining `g` frees them; the count
# took them as gone while the C library kept them resident, and the next definition's large
# blocks, mapped fresh, filled the 256 MiB group: the kernel ended the read.
@pytest.mark.parametrize("redefinition", ["gate g a { }\n", ""])
def test_a_read_is_refused_not_killed_after_it_frees_a_definition(redefinition):
    child = run_in_memory_group(READ_CHILD.format(redefinition=redefinition), 256 << 20, timeout=600)
    assert child.returncode == 0 and not child.killed, child
    assert len(child.lines) == 1 and child.lines[0].startswith(
        "`from_qasm` ran out of memory reading a program of "), child


# The bytes the C library's arenas hold, all of them, once it has given back what it can.
ARENA_BYTES = """
class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                                     "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2

def arena_bytes():
    libc.malloc_trim(0)
    return libc.mallinfo2().arena
"""

ARENA_CHILD = """
import ctypes
import random
import threading

from _native import Circuit
""" + QASM_TEXT + ARENA_BYTES + """
text = qasm_text(9000000)

def read():
    Circuit.from_qasm(text)

def build():
    c = Circuit(20)
    for i in range(180000):
        c.h(i % 20).cx(i % 20, (i + 1) % 20)

before = arena_bytes()
for _ in range(3):
    threads = [threading.Thread(target={call}) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(arena_bytes() - before, flush=True)
"""


# The C library never gives back the free top of a thread's arena other than the main one's, and
# those pages stay resident, uncounted. A step's qubit list made there as a block of its own left
# it all: some 10 MiB a thread for each read of a 9 MB program, growing round after round, and
# 11 MiB a thread for each circuit of 360000 steps built.
@pytest.mark.parametrize("call", ["read", "build"])
def test_calls_on_python_threads_leave_little_in_their_arenas(call):
    code = ARENA_CHILD.format(call=call)
    child = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=BUILD_DIR),
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    growth = [int(line) for line in child.stdout.split()]
    assert len(growth) == 3 and max(growth) <= 8 << 20, growth


ROUNDS_CHILD = """
import ctypes
import os
import threading
import time

from _native import Circuit, run, statevector_bytes
""" + ARENA_BYTES + """
state = Circuit(18)
for q in range(18):
    state.h(q)
measured = Circuit(12)
for q in range(12):
    measured.h(q)
measured.measure_all()

def call():
    run(measured, 100, seed=1)
    data = statevector_bytes(state)
    del data

before = arena_bytes()
for _ in range(10):
    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
    # Its arena is free for the next thread only once the thread itself has ended, and so are
    # those of threads that end after it.
    while os.path.exists("/proc/self/task/%d" % thread.native_id):
        time.sleep(0.001)
    time.sleep(0.05)
    print(arena_bytes() - before, flush=True)
"""


# Each round's thread runs on the default pool and exports 18 qubits, whose 4 MiB of bytes Python
# frees on that thread: from the second round on, once a block of that size has raised the C
# library's threshold for mapping, they come from the thread's arena and stay at its free top.
# The main thread never used a pool, so the pool's workers ended with each round's thread and
# started again with the next, each taking the arena first free: the next round's thread was given
# another arena, which kept another 4 MiB: 8 to 12 MiB more after ten rounds than after two.
def test_rounds_of_python_threads_leave_no_more_than_the_second():
    child = subprocess.run([sys.executable, "-c", ROUNDS_CHILD], env=dict(os.environ, PYTHONPATH=BUILD_DIR),
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    growth = [int(line) for line in child.stdout.split()]
    assert len(growth) == 10 and growth[-1] - growth[1] <= 1 << 20, growth
