"""Forks at every moment of a fresh process's first call of each kind, and the children that hang.

Run: PYTHONPATH=build/binding /usr/bin/python3 bench/fork_first_call_bench.py [tries] [kind ...]

Each try is a fresh interpreter: one thread makes the process's first call of a kind (a read, a
write, a run of each method, an export, the automatic rule's choice), and the main thread forks
at a moment drawn evenly from the first few milliseconds of that call. The child makes the same
kind of call under an alarm: a child that waits for ever on something the fork caught half made
(a lock, the guard of a static being made) ends by the alarm's signal. Prints, for each kind, the
tries and the children that hung or failed. Goal: none, however many tries.
"""
import os
import random
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

TRY = """
    import os, signal, sys, threading, time
    import _native as N
    kind, delay = sys.argv[1], float(sys.argv[2])
    sys.path.insert(0, sys.argv[3])
    from fork_bench import brickwork

    PROGRAM = 'OPENQASM 2.0;\\ninclude "qelib1.inc";\\nqreg q[3];\\ncreg c[3];\\n' \\
              'h q[0];\\nrccx q[0],q[1],q[2];\\nu3(0.1,0.2,0.3) q[1];\\nmeasure q -> c;\\n'
    CALLS = {
        "from_qasm": lambda: N.Circuit.from_qasm(PROGRAM),
        "to_qasm": lambda: brickwork(12, 4).measure_all().to_qasm(),
        "statevector": lambda: N.run(brickwork(14, 4).measure_all(), 50, seed=1, backend="statevector"),
        "stabilizer": lambda: N.run(N.Circuit(40).h(0).cx(0, 1).measure_all(), 50, seed=1),
        "near_clifford": lambda: N.run(N.Circuit(30).h(0).t(0).cx(0, 1).measure_all(), 50, seed=1,
                                       backend="near_clifford"),
        "mps": lambda: N.run(brickwork(12, 6).measure_all(), 50, seed=1, backend="mps"),
        "statevector_bytes": lambda: N.statevector_bytes(brickwork(12, 4)),
        "choose_backend": lambda: N.choose_backend(brickwork(12, 2).t(0)),
    }
    call = CALLS[kind]
    threading.Thread(target=call, daemon=True).start()
    time.sleep(delay)
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        call()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), flush=True)
    os._exit(0)
"""

KINDS = ["from_qasm", "to_qasm", "statevector", "stabilizer", "near_clifford", "mps",
         "statevector_bytes", "choose_backend"]
MOST_DELAY = 0.004  # seconds into the first call
BENCH_DIR = os.path.dirname(os.path.abspath(__file__))


def one_try(kind, delay):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(TRY), kind, str(delay), BENCH_DIR],
                           capture_output=True, text=True, timeout=120)
    return child.stdout.strip() if child.returncode == 0 else f"parent {child.returncode}"


def main():
    tries = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    kinds = sys.argv[2:] or KINDS
    rng = random.Random(1)
    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for kind in kinds:
            delays = [rng.uniform(0, MOST_DELAY) for _ in range(tries)]
            endings = list(pool.map(lambda d: one_try(kind, d), delays))
            bad = [e for e in endings if e != "0"]
            print(f"{kind:18s} tries {tries:5d}  hung or failed {len(bad):3d}  {sorted(set(bad))}",
                  flush=True)


if __name__ == "__main__":
    main()
