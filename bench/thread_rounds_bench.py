"""What rounds of calls on Python threads leave for a later run, inside a control group.

Run (as root, with the version 1 memory controller mounted):
  PYTHONPATH=build/binding /usr/bin/python3 bench/thread_rounds_bench.py [rounds] [mode] [threads] [calls]
  (default 20 rounds, mode "each", 1 thread a round, calls "all")

Each round starts `threads` Python threads at once and waits for them. With calls "all" each
reads a 7 and an 8 MB program, writes a circuit of a
million gates with `to_qasm`, runs each method and the automatic rule, and exports 18 qubits
with `statevector_bytes`; with calls "export" each only exports the 18 qubits (4 MiB). The main
thread then (mode "each") runs a 25-qubit state vector in
double precision, asks the C library for its free pages (`malloc_trim`) and reads the group's
usage. Mode "end" runs the 25-qubit run once, after the last round; mode "none" never. The
group's limit is the least the 25-qubit run fits in at the start (found by halving), plus 8 MiB.
Prints the usage (MiB) at the start and after rounds 1, 5, 10 and 20, with whether the run
fitted. Goal: in mode "each" the run fits after every round, and the usage after the last round
is within 2 MiB of round 1's. What Python's own objects leave in the threads' arenas (see the
README) shows in mode "end"; run it with MALLOC_MMAP_THRESHOLD_=131072 to see it go.
"""
import pathlib
import sys

# The tests' helper makes the group, runs the child in it and removes the group.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from memory_group import run_in_memory_group  # noqa: E402

CHILD = r"""
import ctypes
import random
import threading

from _native import Circuit, choose_backend, run, statevector_bytes

rounds, mode, threads, calls = ROUNDS, MODE, THREADS, CALLS
libc = ctypes.CDLL("libc.so.6")
with open("/proc/self/cgroup") as f:
    group = next(line.split(":", 2)[2].strip() for line in f if "memory" in line.split(":")[1].split(","))
usage_path = "/sys/fs/cgroup/memory" + group + "/memory.usage_in_bytes"


def usage():
    libc.malloc_trim(0)
    with open(usage_path) as f:
        return int(f.read()) / (1 << 20)


def program(size, seed):
    rng = random.Random(seed)
    lines = ['OPENQASM 2.0;', 'include "qelib1.inc";', 'qreg q[20];']
    length = 0
    while length < size:
        a = rng.randrange(20)
        if rng.random() < 0.5:
            lines.append("u3(%.6f,%.6f,%.6f) q[%d];" % (rng.random(), rng.random(), rng.random(), a))
        else:
            lines.append("cx q[%d],q[%d];" % (a, (a + 1 + rng.randrange(19)) % 20))
        length += len(lines[-1]) + 1
    return "\n".join(lines)


texts = [program(7_000_000, 1), program(8_000_000, 2)] if calls == "all" else []


def layered(n, layers):
    c = Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.ry(0.3 + q * 0.1 + layer, q).rz(0.7 + q * 0.05, q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
    return c


def export():
    state = Circuit(18)
    for q in range(18):
        state.h(q).ry(0.2, q)
    data = statevector_bytes(state)
    del data


def one_round():
    if calls == "export":
        return export()
    for text in texts:
        Circuit.from_qasm(text)
    c = Circuit(20)
    for i in range(500_000):
        c.h(i % 20).cx(i % 20, (i + 1) % 20)
    text = c.to_qasm()
    del text, c
    c = layered(20, 6).measure_all()
    run(c, 100, seed=1, backend="statevector")
    run(c, 100, seed=1, backend="mps")
    run(c, 100, seed=1)
    choose_backend(c)
    ghz = Circuit(40)
    ghz.h(0)
    for q in range(39):
        ghz.cx(q, q + 1)
    run(ghz.measure_all(), 100, seed=1, backend="stabilizer")
    t = Circuit(30)
    for q in range(30):
        t.h(q)
    for q in range(12):
        t.t(q)
    for q in range(29):
        t.cx(q, q + 1)
    for q in range(12):
        t.h(q)
    run(t.measure_all(), 50, seed=1, backend="near_clifford")
    export()


def target():
    c = Circuit(25)
    for q in range(25):
        c.h(q).ry(0.3, q)
    for q in range(24):
        c.cx(q, q + 1)
    try:
        run(c.measure_all(), 20, seed=1, backend="statevector", precision="double", threads=1)
        return "fits"
    except RuntimeError:
        return "refused"


print("start %.1f" % usage(), flush=True)
if mode != "none":
    print("run at the start", target(), flush=True)
for r in range(1, rounds + 1):
    round_threads = [threading.Thread(target=one_round) for _ in range(threads)]
    for thread in round_threads:
        thread.start()
    for thread in round_threads:
        thread.join()
    fitted = target() if mode == "each" or (mode == "end" and r == rounds) else "-"
    print("round %d %.1f %s" % (r, usage(), fitted), flush=True)
"""

def run_in_group(limit, rounds, mode, threads=1, calls="all"):
    child = run_in_memory_group(f"ROUNDS, MODE, THREADS, CALLS = {rounds}, {mode!r}, {threads}, {calls!r}\n"
                                + CHILD, limit, timeout=3600)
    if child.returncode != 0:
        raise SystemExit(child.stderr[-2000:])
    return child.lines


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    mode = sys.argv[2] if len(sys.argv) > 2 else "each"
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    calls = sys.argv[4] if len(sys.argv) > 4 else "all"
    low, high = 512, 1024  # MiB: the 25-qubit state alone is 512
    while high - low > 1:
        middle = (low + high) // 2
        if "run at the start fits" in run_in_group(middle << 20, 0, "end"):
            high = middle
        else:
            low = middle
    print(f"limit {high + 8} MiB (the run alone fits in {high} MiB)")
    refused = []
    for line in run_in_group((high + 8) << 20, rounds, mode, threads, calls):
        words = line.split()
        if words[0] == "round" and words[-1] == "refused":
            refused.append(int(words[1]))
        if words[0] != "round" or int(words[1]) in (1, 5, 10, 20, rounds):
            print(line)
    print("the run was refused after rounds", refused if refused else "none")


if __name__ == "__main__":
    main()
