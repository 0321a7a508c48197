"""Reading speed of `Circuit.from_qasm` on quantum-volume programs: thousands of `u3` calls with
17-digit angles and `cx` calls, the shape of the largest public OpenQASM files.

Run: PYTHONPATH=build/binding /usr/bin/python3 bench/qasm_read_bench.py [repeats]
     PYTHONPATH=build/binding /usr/bin/python3 bench/qasm_read_bench.py shapes

     PYTHONPATH=build/binding /usr/bin/python3 bench/qasm_read_bench.py tripling [levels [then] [GiB ...] [lowest]]

The second form times short hostile texts instead, where parameters, terms, depth and
broadcasts multiply (each under 100 KB, making at most 64 MiB): each should read, or be refused,
within the target of 2 s on one processor.

The third reads a text of about a kilobyte that expands to millions of gates: `levels`
definitions (default 16: 43,046,721 gates, 4.2 GiB of instructions), each calling the one below
three times with alternating signs, then one call, and after it, as `then` says, a third as many
instructions again: a second call one level lower (`call`), a broadcast of the lowest definition
over two registers (`broadcast`), or a register's measurement (`measure`). Each run is a fresh
interpreter, once without a limit and once under each address-space limit given (`ulimit -v`, in
GiB), and reports what the read ended with, its time, and the process's peak resident memory
(VmHWM) and address space (VmPeak); `lowest` then finds the lowest limit it reads under, in
64 MiB steps. Such a call is either refused at once or read with a peak near the size of its
instructions, and what follows it moves the list into an array of what both need and an eighth
more, not a doubled one (`tripling 15 call 4.5 4.7 lowest`: 19,131,876 instructions).

Measured on the quantum-volume files of the corpus (when present) and on a generated 6 MB program
of the same kind, in MB of source per second: the first read in a fresh interpreter, which also
pays for the memory the process touches for the first time (page faults, costly on some virtual
machines), and the best of several later reads, next to the target of 60 MB/s.
"""
import os
import pathlib
import random
import subprocess
import sys
import time

from _native import Circuit

TARGET_MB_PER_S = 60.0
CORPUS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "corpus"


def quantum_volume(qubits, layers, seed=7):
    rng = random.Random(seed)
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{qubits}];", f"creg meas[{qubits}];"]
    angle = lambda: repr(rng.uniform(-3.2, 3.2))
    for _ in range(layers):
        order = list(range(qubits))
        rng.shuffle(order)
        for a, b in zip(order[::2], order[1::2]):
            for _ in range(3):
                lines.append(f"u3({angle()},{angle()},{angle()}) q[{a}];")
                lines.append(f"u3({angle()},{angle()},{angle()}) q[{b}];")
                lines.append(f"cx q[{a}],q[{b}];")
    lines += [f"measure q[{i}] -> meas[{i}];" for i in range(qubits)]
    return "\n".join(lines) + "\n"


def best_seconds(text, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        Circuit.from_qasm(text)
        best = min(best, time.perf_counter() - start)
    return best


# The first read of a program in a fresh interpreter, in seconds (run as a child process).
FIRST_READ = """
import pathlib, sys, time
from _native import Circuit
text = pathlib.Path(sys.argv[1]).read_text()
start = time.perf_counter()
Circuit.from_qasm(text)
print(time.perf_counter() - start)
"""


def first_read_seconds(path):
    child = subprocess.run([sys.executable, "-c", FIRST_READ, str(path)], env=dict(os.environ),
                           capture_output=True, text=True, check=True)
    return float(child.stdout)


def main():
    cases = [(str(p.relative_to(CORPUS)), p)
             for p in sorted(CORPUS.rglob("QV_*/*.qasm"), key=lambda p: p.stat().st_size, reverse=True)]
    per_layer = len(quantum_volume(100, 2)) - len(quantum_volume(100, 1))
    generated = pathlib.Path("/tmp") / f"qasm_read_bench_{os.getpid()}.qasm"
    generated.write_text(quantum_volume(100, 6_000_000 // per_layer + 1))
    cases.append(("generated quantum volume", generated))
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    try:
        for name, path in cases:
            text = path.read_text()
            first = len(text) / first_read_seconds(path) / 1e6
            seconds = best_seconds(text, repeat)
            rate = len(text) / seconds / 1e6
            print(f"{name:40s} {len(text) / 1e6:5.1f} MB  first {first:6.1f} MB/s  best {seconds * 1e3:7.1f} ms "
                  f"{rate:6.1f} MB/s  (target >= {TARGET_MB_PER_S:.0f} MB/s)")
    finally:
        generated.unlink()


TARGET_SHAPE_SECONDS = 2.0
HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


def heading_call(params, body, qubits):
    """g(x, b, b, ...) with `body`, called with zeros over a register of `qubits`."""
    names = ",".join(["x"] + ["b"] * (params - 1))
    return (HEADER + f"qreg q[{qubits}];\ngate g({names}) a {{ {body} }}\n"
            f"g({','.join(['0'] * params)}) q;\n")


def chain(levels, leaf, call):
    """e0 (whose body is `leaf`) to e{levels}, each calling the one below with t+t+t."""
    text = f"gate e0(t) a {{ {leaf} }}\n"
    return text + "".join(f"gate e{k}(t) a {{ e{k - 1}(t+t+t) a; }}\n" for k in range(1, levels + 1)) + call


def doubling(levels, below, same_values):
    """w0 calls `below`; w{k} calls w{k-1} twice, with the same values or with different ones."""
    first, second = ("t", "t") if same_values else ("t+1", "t+2")
    text = f"gate w0(t) a {{ {below}(t) a; }}\n"
    return text + "".join(f"gate w{k}(t) a {{ w{k - 1}({first}) a; w{k - 1}({second}) a; }}\n"
                          for k in range(1, levels + 1))


def hostile_shapes():
    terms = lambda n: "rz(" + "+".join(["x"] * n) + ") a;"
    return [
        ("empty body, 2,400 parameters, 8M qubits", heading_call(2_400, "", 8_000_000)),
        ("1,200 terms, 1,250 parameters, 6,000 qubits", heading_call(1_250, terms(1_200), 6_000)),
        ("48 terms, 120 parameters, 600,000 qubits", heading_call(120, terms(48), 600_000)),
        ("64-deep chain, 600,000 qubits",
         HEADER + "qreg q[600000];\n" + chain(63, "rz(t) a;", "e63(0.1) q;\n")),
        ("2^19 different calls over 43-deep chains",
         HEADER + "qreg q[1];\n" + chain(43, "rz(t) a;", "") + doubling(19, "e43", False) + "w19(0.5) q[0];\n"),
        ("2^19 same calls over 43-deep chains",
         HEADER + "qreg q[1];\n" + chain(43, "rz(t) a;", "") + doubling(19, "e43", True) + "w19(0.5) q[0];\n"),
        ("62-deep chain to inv @ x, 200,000 qubits",
         HEADER + "qreg q[200000];\n" + chain(62, "inv @ x a;", "e62(0.1) q;\n")),
    ]


def read_outcome(text):
    """What reading `text` ended with, and the seconds it took."""
    start = time.perf_counter()
    try:
        outcome = f"ok, {len(Circuit.from_qasm(text))} instructions"
    except (ValueError, RuntimeError) as e:
        outcome = str(e)[:60]
    return outcome, time.perf_counter() - start


def time_shapes():
    for name, text in hostile_shapes():
        outcome, seconds = read_outcome(text)
        print(f"{name:45s} {len(text) / 1e3:5.1f} KB  {seconds:7.3f} s  (target <= {TARGET_SHAPE_SECONDS:.0f} s)  "
              f"{outcome}")


# What may follow the tripling call, each making a third as many instructions as the call, on
# registers declared before it: a second tripling call one level lower, a broadcast of the
# lowest definition over two registers, a register's measurement.
AFTER_TRIPLING = {
    "call": lambda levels: ("", f"c{levels - 1}(0.25) q[1], q[0];\n"),
    "broadcast": lambda levels: (f"qreg r[{3 ** (levels - 2)}];\nqreg s[{3 ** (levels - 2)}];\n",
                                 "c1(0.25) r, s;\n"),
    "measure": lambda levels: (f"qreg r[{3 ** (levels - 1)}];\ncreg m[{3 ** (levels - 1)}];\n",
                               "measure r -> m;\n"),
}


def tripling(levels, then=None):
    declared, after = AFTER_TRIPLING[then](levels) if then else ("", "")
    text = HEADER + "qreg q[2];\n" + declared
    text += "gate c1(a) a, b { crz(a) a, b; crz(-a) a, b; crz(a) a, b; }\n"
    for k in range(2, levels + 1):
        text += f"gate c{k}(a) a, b {{ c{k - 1}(a) a, b; c{k - 1}(-a) a, b; c{k - 1}(a) a, b; }}\n"
    return text + f"c{levels}(0.5) q[0], q[1];\n" + after


# One read of the tripling text in a fresh interpreter: outcome, seconds, and the process's peak
# resident memory and address space in MiB.
TRIPLING_READ = """
import re, sys
sys.path.insert(0, sys.argv[3])
from qasm_read_bench import read_outcome, tripling
outcome, seconds = read_outcome(tripling(int(sys.argv[1]), sys.argv[2] or None))
status = open("/proc/self/status").read()
peak = lambda key: int(re.search(key + r":\\s+(\\d+)", status).group(1)) >> 10
print(f"{seconds:7.2f} s  VmHWM {peak('VmHWM'):6d} MiB  VmPeak {peak('VmPeak'):6d} MiB  {outcome}")
"""


def read_tripling(levels, then, mib):
    """What a fresh interpreter's read of the tripling text reports, under `ulimit -v` of `mib`
    MiB (none: no limit)."""
    import resource

    def limit():
        if mib is not None:
            resource.setrlimit(resource.RLIMIT_AS, (mib << 20,) * 2)

    child = subprocess.run([sys.executable, "-c", TRIPLING_READ, str(levels), then or "",
                            str(pathlib.Path(__file__).resolve().parent)],
                           preexec_fn=limit, capture_output=True, text=True)
    return child.stdout.strip() or child.stderr.strip()[-200:]


def lowest_reading_limit(levels, then, step=64, high=16 << 10):
    """The lowest `ulimit -v`, in steps of `step` MiB, under which the text reads (found by
    halving, which takes reading at one limit to mean reading at every higher one)."""
    low = 0
    while high - low > step:
        middle = (low + high) // 2 // step * step
        if " ok, " in read_tripling(levels, then, middle):
            high = middle
        else:
            low = middle
    return high


def time_tripling(levels, then, limits):
    text = tripling(levels, then)
    print(f"tripling text of {levels} levels{', then a ' + then if then else ''}, {len(text)} characters")
    for gib in [None] + [x for x in limits if x != "lowest"]:
        label = "no limit" if gib is None else f"ulimit -v {float(gib):g} GiB"
        print(f"  {label:22s} {read_tripling(levels, then, None if gib is None else int(float(gib) * 1024))}")
    if "lowest" in limits:
        print(f"  reads from ulimit -v {lowest_reading_limit(levels, then)} MiB (in 64 MiB steps)")


if __name__ == "__main__":
    if sys.argv[1:] == ["shapes"]:
        time_shapes()
    elif sys.argv[1:2] == ["tripling"]:
        then = sys.argv[3] if sys.argv[3:4] and sys.argv[3] in AFTER_TRIPLING else None
        time_tripling(int(sys.argv[2]) if len(sys.argv) > 2 else 16, then, sys.argv[3 + (then is not None):])
    else:
        main()
