"""`Circuit.from_qasm` inside a control group of 1 GiB, which refuses nothing and ends the process
when it touches a page too many: each program, built in a fresh interpreter inside its own group,
reads to its circuit or ends with a ValueError or the reader's RuntimeError, never by the kernel's
signal."""
import pytest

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
     'text = "OPENQASM 2.0;\\nqreg q[2];\\n" + "cx q[0],q[1];\\n" * 6_000_000', ENDED),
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
