"""The Circuit class and what crosses the module's boundary, inside a control group with a memory
limit, which refuses nothing and ends the process when it touches a page too many: every call
ends with its result or a clean error, never by the kernel's signal. Each case runs in a fresh
interpreter in a group of its own."""
import re
import textwrap

import pytest

from _native import Circuit
from memory_group import run_in_memory_group

GIB = 1 << 30
AVAILABLE = r" in the \d+ bytes of memory available"

CHILD = """
import _native as N

def outcome(call):
    try:
        result = call()
    except (RuntimeError, ValueError, MemoryError) as e:
        return f"{type(e).__name__}: {e}"
    return f"ok {result!r}"

# A lazy 2^n x 2^n identity: the caller holds nothing like its entries.
class Row:
    def __init__(self, i, n):
        self.i, self.n = i, n
    def __len__(self):
        return self.n
    def __getitem__(self, j):
        if j >= self.n:
            raise IndexError
        return 1.0 if j == self.i else 0.0

class Lazy:
    def __init__(self, n):
        self.n = n
    def __len__(self):
        return self.n
    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError
        return Row(i, self.n)
"""


@pytest.mark.parametrize("name, code, expected", [
    ("measure_all over 10^8 qubits", """
        c = N.Circuit(10**8)
        print(outcome(c.measure_all), len(c))
     """, r"RuntimeError: the circuit's 100000000 instructions do not fit" + AVAILABLE + " 0"),
    ("a barrier over 2 * 10^8 qubits", """
        c = N.Circuit(2 * 10**8)
        print(outcome(c.barrier), len(c))
     """, r"RuntimeError: a barrier on 200000000 qubits does not fit" + AVAILABLE + " 0"),
    ("gates appended one by one until the array cannot double", """
        c = N.Circuit(2)
        h = c.h
        try:
            for i in range(12 * 10**6):
                h(0)
        except RuntimeError as e:
            print(e, len(c) == i, c.gate_count == i)
     """, r"the circuit's \d+ instructions do not fit" + AVAILABLE + " True True"),
    ("`gate` with 1.2 * 10^8 qubits", """
        print(outcome(lambda: N.Circuit(10**9).gate("h", range(12 * 10**7))))
     """, r"RuntimeError: the 120000000 items of `qubits` do not fit" + AVAILABLE),
    ("`unitary` on 12 qubits", """
        m = [[0j] * 4096 for _ in range(4096)]
        for i in range(4096):
            m[i][4095 - i] = 1j
        print(outcome(lambda: N.Circuit(12).unitary(m, list(range(12)))))
     """, r"ok Circuit\(12 qubits, 0 classical bits, 1 gates\)"),
    ("`unitary` on 14 qubits from a lazy matrix", """
        c = N.Circuit(14)
        print(outcome(lambda: c.unitary(Lazy(1 << 14), list(range(14)))), len(c))
     """, r"RuntimeError: a 16384x16384 matrix does not fit" + AVAILABLE + " 0"),
    ("`copy` of 6 * 10^6 measurements", """
        c = N.Circuit(6 * 10**6).measure_all()
        print(outcome(c.copy))
     """, r"RuntimeError: a copy of the circuit's 6000000 instructions does not fit" + AVAILABLE),
    ("`instructions` of 3 * 10^6 measurements", """
        c = N.Circuit(3 * 10**6).measure_all()
        print(outcome(c.instructions))
     """, r"RuntimeError: the list of the circuit's 3000000 instructions does not fit" + AVAILABLE),
    ("`to_qasm` of 6 * 10^5 gates with 300-digit angles", """
        c = N.Circuit(1)
        for i in range(6 * 10**5):
            c.u(1e300, 1e300, 1e300, 0)
        print(outcome(c.to_qasm))
     """, r"RuntimeError: the OpenQASM text of the circuit's 600000 instructions does not fit" + AVAILABLE),
    ("a run on two threads of 3.6 * 10^6 gates", """
        c = N.Circuit(2)
        for i in range(36 * 10**5):
            c.h(0)
        c.measure_all()
        print(outcome(lambda: N.run(c, 10, seed=1, backend="stabilizer", threads=2).counts))
     """, r"ok \{'00': 10\}"),
])
def test_circuit_calls_in_a_memory_group_end_with_a_result_or_a_clean_error(name, code, expected):
    child = run_in_memory_group(CHILD + textwrap.dedent(code), GIB, timeout=600)
    assert not child.killed, (name, child)
    assert child.returncode == 0, (name, child)
    assert len(child.lines) == 1 and re.fullmatch(expected, child.lines[0]), (name, child)


def test_to_qasm_joins_its_pieces_into_the_whole_text():
    # Some 3 MiB of text, handed on in pieces of about a mebibyte: every line once, in order.
    c = Circuit(300, 300)
    lines = []
    for i in range(45_000):
        a, b = i % 300, (i * 7 + 1) % 300
        if a == b:
            b = (b + 1) % 300
        c.rz(i * 0.001, a).cx(a, b).measure(b, a)
        lines += [f"rz({i * 0.001:.17f}) q[{a}];", f"cx q[{a}],q[{b}];", f"measure q[{b}] -> c[{a}];"]
    text = c.to_qasm()
    assert len(text) > 3 << 20
    header = 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[300];\ncreg c[300];\n'
    assert text == header + "\n".join(lines) + "\n"
