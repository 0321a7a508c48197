"""Budget readings while another thread of the process keeps putting files of its own at the
numbers of the budget's files: what a caller that moves descriptors about (dup2 onto numbers it
believes its own) does to the module, at full speed.

Run: PYTHONPATH=build/binding /usr/bin/python3 bench/descriptor_race_bench.py [seconds] [threads]

A thread in C (built here with the system's `cc`) scans /proc/self/fd without pause and, at each
number that names /proc/meminfo or a control group's limit file, puts a file of its own that says
"MemAvailable: 1024 kB" or "4096". Meanwhile Python threads (8 unless told) alternate two calls
for 15 s unless told: a run of a state vector far too large, whose refusal names the memory
available (0.8 of a budget reading), and a small MPS run of 8 qubits. Prints how many readings
were below a tenth of the one taken before the C thread started, and how many small runs were
refused. Goal: none of either; every reading is the machine's and the group's, whatever the
caller's thread does to numbers that are not its own.
"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import _native

MOVER = r"""
#include <dirent.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int meminfo_file, limit_file;
static atomic_int running;
static atomic_long moves;
static pthread_t thread;

static int ends_with(const char* s, const char* end) {
    size_t a = strlen(s), b = strlen(end);
    return a >= b && strcmp(s + a - b, end) == 0;
}

static void* move_files(void* unused) {
    (void)unused;
    char link[4096], path[64];
    while (atomic_load(&running)) {
        DIR* fds = opendir("/proc/self/fd");
        if (!fds) continue;
        for (struct dirent* entry; (entry = readdir(fds));) {
            if (entry->d_name[0] == '.') continue;
            snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
            ssize_t got = readlink(path, link, sizeof link - 1);
            if (got <= 0) continue;
            link[got] = 0;
            int own = strcmp(link, "/proc/meminfo") == 0 ? meminfo_file
                    : ends_with(link, "/memory.limit_in_bytes") || ends_with(link, "/memory.max") ? limit_file
                    : -1;
            if (own >= 0 && dup2(own, atoi(entry->d_name)) >= 0) atomic_fetch_add(&moves, 1);
        }
        closedir(fds);
    }
    return 0;
}

void start(int meminfo, int limit) {
    meminfo_file = meminfo;
    limit_file = limit;
    atomic_store(&running, 1);
    pthread_create(&thread, 0, move_files, 0);
}

long stop(void) {
    atomic_store(&running, 0);
    pthread_join(thread, 0);
    return atomic_load(&moves);
}
"""

AVAILABLE = re.compile(r"in the (\d+) bytes of memory available")


def build_mover(folder):
    source = os.path.join(folder, "mover.c")
    library = os.path.join(folder, "mover.so")
    with open(source, "w") as f:
        f.write(MOVER)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-pthread", source, "-o", library], check=True)
    mover = ctypes.CDLL(library)
    mover.stop.restype = ctypes.c_long
    return mover


def caller_file(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return os.open(path, os.O_RDONLY)


def brickwork(n, layers):
    c = _native.Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.ry(0.3 + q * 0.1 + layer, q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
    return c.measure_all()


def reading(too_large):
    """0.8 of the budget, as the refusal of a state vector that cannot fit names it."""
    try:
        _native.run(too_large, 1, backend="statevector")
    except RuntimeError as e:
        found = AVAILABLE.search(str(e))
        if found:
            return int(found.group(1))
    raise AssertionError("the state vector ran or was refused for another reason")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 15
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    too_large, small = _native.Circuit(40).h(0).measure_all(), brickwork(8, 4)
    settled = reading(too_large)
    _native.run(small, 10, seed=1, backend="mps")
    tallies = []
    with tempfile.TemporaryDirectory() as folder:
        mover = build_mover(folder)
        meminfo = caller_file(folder, "meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n")
        limit = caller_file(folder, "limit", "4096\n")
        end = time.monotonic() + seconds

        def call_on():
            tally = {"readings": 0, "wrong": 0, "runs": 0, "refused": 0}
            while time.monotonic() < end:
                seen = reading(too_large)
                tally["readings"] += 1
                tally["wrong"] += seen < settled / 10
                try:
                    _native.run(small, 10, seed=1, backend="mps")
                except (RuntimeError, MemoryError):
                    tally["refused"] += 1
                tally["runs"] += 1
            tallies.append(tally)

        mover.start(meminfo, limit)
        callers = [threading.Thread(target=call_on) for _ in range(workers)]
        for t in callers:
            t.start()
        for t in callers:
            t.join()
        moves = mover.stop()
        # The module's own descriptors beside the caller's copies, which the caller never closes.
        held = {}
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            kind = ("the caller's" if target.startswith(folder) else
                    "the budget's" if target == "/proc/meminfo" or "cgroup" in target else "other")
            held[kind] = held.get(kind, 0) + 1
    total = {key: sum(t[key] for t in tallies) for key in tallies[0]}
    print(f"{total['wrong']} of {total['readings']} readings wrong, {total['refused']} of {total['runs']} "
          f"small runs refused ({workers} threads, {seconds:g} s, {moves} files moved)")
    print("descriptors open at the end:", ", ".join(f"{n} {kind}" for kind, n in sorted(held.items())))


if __name__ == "__main__":
    main()
