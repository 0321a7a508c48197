"""`Circuit.from_qasm` inside a control group of 1 GiB, which refuses nothing and ends the process
when it touches a page too many: each program, built in a fresh interpreter inside its own group,
reads to its circuit or ends with a ValueError or the reader's RuntimeError, never by the kernel's
signal."""
import os
import subprocess
import sys
import textwrap

import pytest

import _native
from memory_group import run_in_memory_group

# Prints "ok" and the circuit's length, the class of the error (the RuntimeError only with its
# exact text), or the unexpected error's text.
READ_AND_REPORT = """
from _native import Circuit
{build}
try:
    print("ok", len(Circuit.from_qasm(text)))
except ValueError as e:
    print("ValueError")
except RuntimeError as e:
    exact = str(e) == f"`from_qasm` ran out of memory reading a program of {{len(text)}} characters"
    print("RuntimeError" if exact else str(e))
"""

REFUSED = {"RuntimeError"}
ENDED = {"ValueError", "RuntimeError"}


CASES = [
    ("3,000,000 cx lines (42 MiB)",
     'text = "OPENQASM 2.0;\\nqreg q[2];\\n" + "cx q[0],q[1];\\n" * 3_000_000', {"ok 3000000"}),
    ("one rz whose angle is a sum of 30,000,000 terms (57 MiB)",
     'text = "qreg q[1];\\nrz(" + "1+" * 30_000_000 + "1) q[0];\\n"', {"ok 1"}),
    ("2,600,000 h lines (21 MiB)",
     'text = "OPENQASM 2.0;\\nqreg q[2];\\n" + "h q[0];\\n" * 2_600_000', {"ok 2600000"}),
    ("6,000,000 cx lines (80 MiB)",
     'text = "OPENQASM 2.0;\\nqreg q[2];\\n" + "cx q[0],q[1];\\n" * 6_000_000', {"ok 6000000"} | REFUSED),
    ("3,000,000 calls of a definition with an expression and two operands",
     'text = "qreg q[2];\\ngate g(t) a, b { }\\n" + "g(1+1) q[0], q[1];\\n" * 3_000_000', {"ok 0"}),
    ("a barrier on 8,000,000 operands",
     'text = "qreg q[1000];\\nbarrier " + ",".join(f"q[{i % 1000}]" for i in range(8_000_000)) + ";\\n"',
     {"ok 1"}),
    ("4,000,000 register declarations",
     'text = "".join(f"qreg a{i}[1];" for i in range(4_000_000))', {"ok 0"}),
    ("2,000,000 gate definitions",
     'text = "qreg q[1];\\n" + "".join(f"gate g{i} a {{ h a; }}\\n" for i in range(2_000_000))', {"ok 0"}),
    ("30,000,000 nested parentheses",
     'text = "qreg q[1];\\nrz(" + "(" * 30_000_000 + "1" + ")" * 30_000_000 + ") q[0];\\n"', REFUSED),
    ("a power chain of 20,000,000 terms",
     'text = "qreg q[1];\\nrz(1" + "^1" * 20_000_000 + ") q[0];\\n"', REFUSED),
    ("a definition whose angle sums a parameter 20,000,001 times",
     'text = "qreg q[1];\\ngate g(t) a { rz(t" + "+t" * 20_000_000 + ") a; }\\ng(1) q[0];\\n"', REFUSED),
    ("a definition of 8,000,000 calls",
     'text = "qreg q[1];\\ngate g a {\\n" + "h a;\\n" * 8_000_000 + "}\\ng q[0];\\n"', REFUSED),
    ("a call of an unknown gate whose name is 200,000,000 characters long",
     'text = "qreg q[1];\\n" + "h" * 200_000_000 + " q[0];\\n"', ENDED),
]


@pytest.mark.parametrize("name, build, expected", CASES, ids=[case[0] for case in CASES])
def test_reading_in_a_memory_group_ends_with_the_circuit_or_an_error(name, build, expected):
    child = run_in_memory_group(READ_AND_REPORT.format(build=build), 1 << 30)
    assert not child.killed and child.returncode == 0, (name, child)
    assert len(child.lines) == 1 and child.lines[0] in expected, (name, child)


# What the children below end with: they read `text`, then print what the read ended with and
# how much the process's peak grew (MiB).
MEASURED_READ = """
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    Circuit.from_qasm(text)
    outcome = "ok"
except ValueError as e:
    outcome = "ValueError"
except RuntimeError as e:
    exact = str(e) == f"`from_qasm` ran out of memory reading a program of {len(text)} characters"
    outcome = "RuntimeError" if exact else str(e)
print(outcome, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""

# The text of a chain of `levels` definitions, each calling the one before `fan` times, ending in
# the call `last`, for MEASURED_READ.
READ_A_CHAIN = """
import resource
from _native import Circuit
version, fan, levels, leaf, last = {case!r}
if version == 3:
    text = 'OPENQASM 3.0;\\ninclude "stdgates.inc";\\nqubit[1000] q;\\n'
else:
    text = 'OPENQASM 2.0;\\ninclude "qelib1.inc";\\nqreg q[1000];\\n'
text += "gate g1 a {{ " + leaf + " }}\\n"
for k in range(2, levels + 1):
    text += f"gate g{{k}} a {{{{ " + f"g{{k - 1}} a; " * fan + "}}\\n"
text += last + "\\n"
"""

# (version, calls of the one before, levels, the first definition's body, the last statement)
CHAINS = [
    (version, fan, levels, leaf, last)
    for version in (2, 3)
    for fan, levels, leaf, last in [
        (2, 40, "x a; x a;", "g40 q[0];"),
        (2, 50, "x a; x a;", "g50 q[0];"),
        (3, 40, "x a;", "g40 q[0];"),
        (2, 45, "h a;", "g45 q;"),
        (3, 40, "h a;", "inv @ g40 q[0];"),
    ]
]


@pytest.mark.parametrize("case", CHAINS, ids=[f"OpenQASM {c[0]}: {c[4]} of {c[1]}-fold" for c in CHAINS])
def test_a_chain_that_expands_past_memory_is_refused_before_it_is_made(case):
    child = run_in_memory_group(READ_A_CHAIN.format(case=case) + MEASURED_READ, 1 << 30, timeout=120)
    assert not child.killed and child.returncode == 0, (case, child)
    outcome, grown = child.lines[0].split()
    assert outcome == "RuntimeError" and int(grown) < 32, (case, child)


# A given `text`, for MEASURED_READ.
READ_AND_MEASURE = """
import resource
from _native import Circuit
text = {text!r}
"""

QELIB = 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[4];\n'
STDGATES = 'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[4] q;\n'

# Built-in gates that the circuit holds as their matrix, broadcast over a register, directly or
# through a definition: without their matrices they would fit in the group several times over.
MATRIX_CALLS = [
    QELIB + "qreg r[20000]; c4x q[0],q[1],q[2],q[3], r;",
    QELIB + "qreg r[200000]; c3x q[0],q[1],q[2], r;",
    QELIB + "qreg r[200000]; c3sqrtx q[0],q[1],q[2], r;",
    QELIB + "qreg r[1000000]; csx q[0], r;",
    QELIB + "qreg r[1000000]; cu3(1,2,3) q[0], r;",
    QELIB + "qreg r[1000000]; cu(1,2,3,4) q[0], r;",
    QELIB + "qreg r[20000]; gate g a,b,c,d,e { c4x a,b,c,d,e; } g q[0],q[1],q[2],q[3], r;",
    STDGATES + "qubit[1000000] r; gate g a, b { cu(1, 2, 3, 4) a, b; } g q[0], r;",
]


@pytest.mark.parametrize("text", MATRIX_CALLS, ids=[text.splitlines()[-1][:60] for text in MATRIX_CALLS])
def test_calls_whose_matrices_cannot_fit_are_refused_before_they_are_made(text):
    child = run_in_memory_group(READ_AND_MEASURE.format(text=text) + MEASURED_READ, 256 << 20, timeout=120)
    assert not child.killed and child.returncode == 0, (text, child)
    outcome, grown = child.lines[0].split()
    assert outcome == "RuntimeError" and int(grown) < 32, (text, child)


# A circuit of a million gates and its text, held together in the group, leave room for a
# second copy of the circuit: the text reads back, since what the reader may take is the
# ledger's to say, not an estimate of it (which was a third more than a `cx` takes).
def test_what_to_qasm_writes_reads_back_where_a_second_copy_fits():
    child = run_in_memory_group("""
        from _native import Circuit
        c = Circuit(37)
        for i in range(1_000_003):
            c.cx(i % 37, (i + 1) % 37)
        text = c.to_qasm()
        try:
            back = Circuit.from_qasm(text)
            print("ok", len(back), back.num_qubits)
        except (ValueError, RuntimeError) as e:
            print(type(e).__name__, e)
        """, 360 << 20, timeout=300)
    assert not child.killed and child.returncode == 0, child
    assert child.lines == ["ok 1000003 37"], child


# `levels` definitions, each calling the one below three times with alternating signs, then one
# call of the last, and `then` after it `times` over, on registers `declared` before the
# definitions. The address space is limited to `room` MiB more than the interpreter maps once the
# text is built.
TRIPLING_UNDER_AN_ADDRESS_LIMIT = """
    import re, resource, sys
    from _native import Circuit
    levels, declared, then, times, room = sys.argv[1:]
    levels, times, room = int(levels), int(times), int(room)
    text = 'OPENQASM 2.0;\\ninclude "qelib1.inc";\\nqreg q[2];\\n' + declared
    text += "gate c1(a) a, b { crz(a) a, b; crz(-a) a, b; crz(a) a, b; }\\n"
    for k in range(2, levels + 1):
        text += f"gate c{k}(a) a, b {{ c{k-1}(a) a, b; c{k-1}(-a) a, b; c{k-1}(a) a, b; }}\\n"
    text += f"c{levels}(0.5) q[0], q[1];\\n" + then * times
    status = lambda key: int(re.search(key + r":\\s+(\\d+)", open("/proc/self/status").read()).group(1)) << 10
    limit = status("VmSize") + (room << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    before = status("VmRSS")
    try:
        print("ok", len(Circuit.from_qasm(text)), (status("VmHWM") - before) >> 20)
    except RuntimeError as e:
        print(e)
"""


def read_tripling_under_an_address_limit(levels, declared, then, times, room):
    """What the child reports: "ok", the circuit's length and the MiB its resident peak grew by,
    or the error's text."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_native.__file__)))
    script = textwrap.dedent(TRIPLING_UNDER_AN_ADDRESS_LIMIT)
    child = subprocess.run([sys.executable, "-c", script, str(levels), declared, then, str(times), str(room)],
                           env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return child.stdout


# 14 levels make 4,782,969 gates, 474 MiB of instructions. 700 MiB is room for them as the ledger
# reckons them, not for a list grown by doubling, which maps the array it leaves beside one twice
# its size.
def test_a_large_call_reads_where_its_instructions_fit_but_a_doubled_list_would_not():
    stdout = read_tripling_under_an_address_limit(14, "", "", 1, 700)
    assert stdout.startswith("ok 4782969 "), stdout
    grown = stdout.split()[2]
    # The peak stays near the 474 MiB the instructions take.
    assert int(grown) < 520, stdout


# After the 14-level call, a third as much again (6,377,292 instructions, 632 MiB). The list then
# moves once: beside the array it leaves, one of what both need and an eighth more maps about
# 1,350 MiB, and fits in 1,536 MiB; a doubled one maps about 1,730 MiB, and does not. Gates
# written one by one past the room the call left double the list where that fits, and here take
# what they need and an eighth more.
AFTER_A_LARGE_CALL = [
    ("a second call", "", "c13(0.25) q[1], q[0];\n", 1, 6_377_292),
    ("a broadcast of a definition", "qreg r[531441];\nqreg s[531441];\n", "c1(0.25) r, s;\n", 1, 6_377_292),
    ("a register's measurement", "qreg r[1594323];\ncreg m[1594323];\n", "measure r -> m;\n", 1, 6_377_292),
    ("700,000 gates one by one", "", "cx q[0], q[1];\n", 700_000, 5_482_969),
]


@pytest.mark.parametrize("case", AFTER_A_LARGE_CALL, ids=[case[0] for case in AFTER_A_LARGE_CALL])
def test_what_follows_a_large_call_reads_where_the_list_fits_but_a_doubled_one_would_not(case):
    _, declared, then, times, instructions = case
    stdout = read_tripling_under_an_address_limit(14, declared, then, times, 1536)
    assert stdout.startswith(f"ok {instructions} "), stdout
