"""What a fork costs beside the module, and what a child of it runs at.

Run: PYTHONPATH=build/binding /usr/bin/python3 bench/fork_bench.py [forks]

`os.fork()` as the parent sees it (the module's fork handlers included: the wait for the pool
steps in flight, the locks of the budget, the pins, the ledger and the MPS library), 200 times,
the child leaving at once with os._exit, in three states: right after import (oneTBB not yet
entered), with the pools idle after runs, and while another thread keeps running circuits on
per-call pools and the default one. Then one 20-qubit state vector run (1,000 shots) in the
parent and in a child: a child forked after the process entered oneTBB runs on its calling
thread alone. Prints the median, the 90th percentile and the most, in microseconds (runs in
milliseconds). Goal, on an idle 8-core machine: a fork under 1 ms at the median in every state
(the copy of the page tables, which grows with what the process maps, is most of it).
"""
import os
import statistics
import sys
import threading
import time

import _native


def brickwork(n, layers):
    c = _native.Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.ry(0.3 + q * 0.1 + layer, q).rz(0.7 + q * 0.05, q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
    return c


def time_forks(count):
    figures = []
    for _ in range(count):
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        figures.append((time.perf_counter() - start) * 1e6)
        os.waitpid(pid, 0)
    return figures


def report(name, figures, unit):
    figures = sorted(figures)
    p90 = figures[int(0.9 * (len(figures) - 1))]
    print(f"{name:36s} median {statistics.median(figures):9.1f} {unit}, 90% {p90:9.1f}, "
          f"most {figures[-1]:9.1f} ({len(figures)})", flush=True)


def run_in_child(circuit):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        start = time.perf_counter()
        _native.run(circuit, 1000, seed=1, backend="statevector")
        os.write(write, f"{(time.perf_counter() - start) * 1e3}".encode())
        os._exit(0)
    os.close(write)
    figure = float(os.read(read, 100).decode())
    os.close(read)
    os.waitpid(pid, 0)
    return figure


def main():
    forks = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    report("fork, module imported, unused", time_forks(forks), "us")

    small = _native.Circuit(2).h(0).cx(0, 1).measure_all()
    for threads in (None, 2, 4):
        _native.run(small, 100, seed=1, threads=threads)
    time.sleep(0.2)
    report("fork, pools idle", time_forks(forks), "us")

    busy = brickwork(16, 6).measure_all()
    stop = threading.Event()

    def keep_running():
        i = 0
        while not stop.is_set():
            _native.run(busy, 50, seed=i, backend="statevector", threads=[2, 4, None][i % 3])
            i += 1

    worker = threading.Thread(target=keep_running)
    worker.start()
    time.sleep(0.2)
    report("fork, pools in use by another thread", time_forks(forks), "us")
    stop.set()
    worker.join()

    wide = brickwork(20, 4).measure_all()
    parent = []
    for _ in range(3):
        start = time.perf_counter()
        _native.run(wide, 1000, seed=1, backend="statevector")
        parent.append((time.perf_counter() - start) * 1e3)
    report("20-qubit run, parent", parent, "ms")
    report("20-qubit run, child", [run_in_child(wide) for _ in range(3)], "ms")


if __name__ == "__main__":
    main()
