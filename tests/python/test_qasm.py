"""OpenQASM text from Python: Circuit.to_qasm and Circuit.from_qasm."""
import math
import os
import subprocess
import sys

import pytest

import _native
from _native import Circuit
from conftest import IndexCalls, raises_for_argument
from memory_group import run_in_memory_group

HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


@pytest.mark.parametrize(
    "circuit, body",
    [
        (Circuit(2), "qreg q[2];\n"),
        (Circuit(0), "qreg q[0];\n"),
        (Circuit(2).h(0).cx(0, 1).measure_all(),
         "qreg q[2];\ncreg c[2];\nh q[0];\ncx q[0],q[1];\nmeasure q[0] -> c[0];\nmeasure q[1] -> c[1];\n"),
        (Circuit(1).p(0.5, 0), "qreg q[1];\nu1(0.50000000000000000) q[0];\n"),
        (Circuit(1).u(1, 2, 3, 0),
         "qreg q[1];\nu3(1.00000000000000000,2.00000000000000000,3.00000000000000000) q[0];\n"),
        (Circuit(1).id(0), "qreg q[1];\nid q[0];\n"),
        (Circuit(1).rz(-0.0, 0), "qreg q[1];\nrz(-0.00000000000000000) q[0];\n"),
        (Circuit(2).cp(0.5, 1, 0), "qreg q[2];\ncu1(0.50000000000000000) q[1],q[0];\n"),
        (Circuit(2, 3).reset(1).barrier(), "qreg q[2];\ncreg c[3];\nreset q[1];\nbarrier q;\n"),
    ],
)
def test_to_qasm(circuit, body):
    assert circuit.to_qasm() == HEADER + body


@pytest.mark.parametrize(
    "build",
    [
        lambda c: c.unitary([[0, 1], [1, 0]], [0]),
        lambda c: c.h(0).gate("cu3", [0, 1], [0.1, 0.2, 0.3]).x(1),
    ],
)
def test_to_qasm_refuses_unitaries(build):
    c = build(Circuit(2))
    before = c.instructions()
    with pytest.raises(ValueError, match="^arbitrary unitaries cannot be written as OpenQASM 2$"):
        c.to_qasm()
    assert c.instructions() == before


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda c: c.rx(math.inf, 0), "cannot write `rx` with the angle inf"),
        (lambda c: c.h(1).rx(math.nan, 0), "cannot write `rx` with the angle NaN"),
        (lambda c: c.cp(-math.inf, 1, 0), "cannot write `cu1` with the angle -inf"),
        (lambda c: c.u(0.5, math.nan, 1.0, 1), "cannot write `u3` with the angle NaN"),
    ],
)
def test_to_qasm_refuses_non_finite_angles(build, message):
    c = build(Circuit(2))
    with pytest.raises(ValueError) as raised:
        c.to_qasm()
    assert str(raised.value) == message + ": OpenQASM has no infinite or NaN angles"


def test_to_qasm_refused_while_a_writer_holds_the_circuit():
    c = Circuit(2)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.h(IndexCalls(lambda: c.to_qasm()))


def test_round_trip():
    c = Circuit(3, 4)
    c.h(0).cx(0, 1).rx(0.1, 2).u(1.5, -2.25, 3e-20, 1).cp(-math.pi / 2, 2, 0).ccx(0, 1, 2).cswap(2, 1, 0)
    c.rzz(0.7, 0, 2).rxx(1.25, 1, 2).crz(0.3, 0, 1).swap(0, 2).sxdg(1).measure(2, 3).reset(0).barrier()
    back = Circuit.from_qasm(c.to_qasm())
    assert (back.num_qubits, back.num_clbits) == (3, 4)
    original, read = c.instructions(), back.instructions()
    assert [(n, q) for n, q, _ in read] == [(n, q) for n, q, _ in original]
    for (_, _, p_read), (_, _, p_original) in zip(read, original):
        # 17 decimals: tiny angles come back as 0, the rest within one unit of the 17th decimal.
        assert p_read == pytest.approx(p_original, abs=1e-17)
    assert read[3][2][2] == 0.0


@pytest.mark.parametrize(
    "circuit",
    [
        Circuit(2**20 + 1, 3).h(2**20).measure(2**20, 2),
        Circuit(2**64 - 1, 2**64 - 1).x(2**62).measure(5, 2**63),
        Circuit(4).h(0).measure_all().reset(3).barrier(),
    ],
)
def test_any_register_size_reads_back(circuit):
    back = Circuit.from_qasm(circuit.to_qasm())
    assert (back.num_qubits, back.num_clbits) == (circuit.num_qubits, circuit.num_clbits)
    assert back.instructions() == circuit.instructions()


def test_from_qasm_registers_and_prelude():
    source = ("OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg a[2];\nqreg b[1];\ncreg m[3];\n"
              "rccx a[0], a[1], b[0];\n")
    c = Circuit.from_qasm(source)
    assert (c.num_qubits, c.num_clbits) == (3, 3)
    names = [name for name, _, _ in c.instructions()]
    assert names == ["u3", "u1", "cx", "u1", "cx", "u1", "cx", "u1", "u3"]
    assert c.instructions()[2][1] == [1, 2]
    assert c.instructions()[4][1] == [0, 2]


def test_from_qasm_is_static_and_ignores_the_instance():
    source = "OPENQASM 3.0;\nqubit[2] q;\nh q[0];\n"
    from_instance = Circuit(7).from_qasm(source)
    from_class = Circuit.from_qasm(source=source)
    assert from_instance.instructions() == from_class.instructions() == [("h", [0], [])]
    assert type(from_instance) is Circuit


def test_from_qasm_modifier_gives_a_unitary():
    c = Circuit.from_qasm("OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[2] q;\nctrl @ h q[0], q[1];\n")
    assert c.instructions() == [("unitary", [0, 1], [])]
    with pytest.raises(ValueError, match="arbitrary unitaries"):
        c.to_qasm()


def test_from_qasm_partial_barrier_is_written_whole():
    c = Circuit.from_qasm("OPENQASM 2.0;\nqreg q[2];\nbarrier q[0];\n")
    assert c.to_qasm() == HEADER + "qreg q[2];\nbarrier q;\n"


def test_from_qasm_errors_carry_line_and_column():
    with pytest.raises(ValueError, match=r"^line 3, column 8: expected `;`, found `q`$"):
        Circuit.from_qasm("OPENQASM 2.0;\nqreg q[1];\nh q[0] q[0];\n")
    with pytest.raises(ValueError, match=r"^line 3, column 1: unknown gate `foo`$"):
        Circuit.from_qasm("OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n")


# Reads the text on its standard input and prints what the read ended with.
READ_STDIN = """
import sys
from _native import Circuit
text = sys.stdin.read()
try:
    print("ok", len(Circuit.from_qasm(text)))
except ValueError as e:
    print(e)
"""


# About 100 KB: a definition of thousands of calls that ends by calling itself, called as often
# over no qubit (an empty register or range). A call over no qubit makes nothing, however deep
# its definition nests; each took a walk down the whole nest, minutes in all. A call on a qubit
# ends the read with the recursion error, at the call that recurses. The timeout only ends a
# read that hangs: one that is not stuck takes a fraction of a second.
@pytest.mark.parametrize("last", ["", "r q[0];"], ids=["only empty calls", "then a call on a qubit"])
@pytest.mark.parametrize(
    "header, declarations, empty_call",
    [
        (HEADER, "qreg z[0]; qreg q[1];", "r z; "),
        ('OPENQASM 3.0;\ninclude "stdgates.inc";\n', "qubit[2] q;", "r q[1:0]; "),
    ],
    ids=["OpenQASM 2", "OpenQASM 3"],
)
def test_a_recursive_definition_called_over_no_qubit_reads_in_time(header, declarations, empty_call, last):
    calls = 100_000 // (len("h a; ") + len(empty_call))
    line = declarations + " gate r a { " + "h a; " * calls + "r a; } " + empty_call * calls + last
    child = subprocess.run(
        [sys.executable, "-c", READ_STDIN], input=header + line, capture_output=True, text=True, timeout=60,
        env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.abspath(_native.__file__))})
    assert child.returncode == 0, child.stderr
    if last:
        column = line.index("r a; }") + 1
        assert child.stdout == f"line 3, column {column}: gate `r` is defined recursively\n"
    else:
        assert child.stdout == "ok 0\n"


STDGATES = 'OPENQASM 3.0;\ninclude "stdgates.inc";\n'


def doubling(prefix, leaf, levels, operands="a"):
    """Definitions prefix0 (whose body is `leaf`) to prefix{levels}, each calling the one below
    twice."""
    text = f"gate {prefix}0 {operands} {{ {leaf} }}\n"
    for k in range(1, levels + 1):
        below = f"{prefix}{k - 1} {operands};"
        text += f"gate {prefix}{k} {operands} {{ {below} {below} }}\n"
    return text


def held_c4x(count_log2):
    return doubling("h", "c4x a, b, c, d, e;", count_log2, "a, b, c, d, e") + f"h{count_log2} q[0], q[1], q[2], q[3], q[4];\n"


def position(text, marker, start=0):
    at = text.index(marker, start)
    return f"line {text.count(chr(10), 0, at) + 1}, column {at - text.rfind(chr(10), 0, at)}"


def nested_powers(levels, held):
    text = STDGATES + "qubit[5] q;\n" + held_c4x(held) + "gate p0(t) a { ry(t) a; }\n"
    for k in range(1, levels + 1):
        text += f"gate p{k}(t) a {{ pow(2) @ p{k - 1}(t) a; pow(2) @ p{k - 1}(t) a; }}\n"
    text += f"gate bad(t) a {{ p{levels}(t) a; foo a; }} bad(0.1) q[0];\n"
    return text, position(text, "foo") + ": unknown gate `foo`"


def work_refused(text, at, start=0):
    """The refusal of matrix work, or of calls that keep nothing: what the program holds buys
    neither, so the allowance is the text's alone."""
    allowed = (1 << 24) + 4 * len(text)
    return text, (f"{position(text, at, start)}: expanding the program takes more than {allowed} steps "
                  "(gate calls, their qubits and parameter terms)")


def powers_after_held_matrices():
    text = (STDGATES + "qubit[5] q;\n" + held_c4x(13) +
            doubling("r", "pow(1000000) @ ry(0.3) a;", 10) + "r10 q[0];\n")
    return work_refused(text, "r10 q[0]")


# 2^19 gates, 64 MiB, held first: they bought seconds of calls that keep nothing.
def empty_calls_after_held_gates():
    text = (STDGATES + "qubit[1] q;\n" + doubling("h", "x a;", 19) + "h19 q[0];\n" +
            doubling("e", "", 20) + "e20 q[0];\n" * 200)
    # Each call of e20 takes 2^22 - 2 steps: the fifth is refused.
    return work_refused(text, "e20 q[0]", text.index("e20 q[0]") + 4 * len("e20 q[0];\n"))


# Adjoints of a 1024 x 1024 matrix, one after another on one call after 2^19 gates: each a
# fresh 16 MiB, which took sixteen times longer than the steps it was charged.
def adjoints_of_a_wide_matrix():
    ten = ", ".join(f"q[{i}]" for i in range(10))
    text = (STDGATES + "qubit[10] q;\n" + doubling("h", "x a;", 19) + "h19 q[0];\n" +
            "inv @ " * 15000 + "ctrl(9) @ x " + ten + ";\n")
    return work_refused(text, "x q[0]", text.index("ctrl(9)"))


# A million-qubit register listed by eight barriers, then calls that keep nothing.
def empty_calls_after_wide_barriers():
    text = ("OPENQASM 2.0;\nqreg q[1048576];\n" + "barrier;\n" * 8 + doubling("e", "", 20) +
            "e20 q[0];\n" * 1000)
    return work_refused(text, "e20 q[0]", text.index("e20 q[0]") + 4 * len("e20 q[0];\n"))


# 600,000 measurements, made by one statement without any walk, then calls that pass long
# parameter terms down 16 levels to make their gates: the walk's terms cost twice what those
# gates pay for, and the measurements bought the rest, seconds of it.
def parameter_terms_after_held_measurements():
    terms = "t" + " + t" * 500
    text = (STDGATES + "qubit[600000] q;\nbit[600000] c;\nc = measure q;\ngate p0(t) a { x a; }\n" +
            "".join(f"gate p{k}(t) a {{ p{k - 1}({terms}) a; p{k - 1}({terms}) a; }}\n" for k in range(1, 17)) +
            "p16(1) q[0];\n" * 60)
    return work_refused(text, "p16(1) q[0]")


def after_a_million_gates(failing):
    text = STDGATES + "qubit[2] q;\n" + doubling("d", "x a;", 20) + f"gate g a {{ d20 a; {failing} }}\ng q[0];\n"
    return text, position(text, failing)


def power_of_a_million_gates():
    ten = "a, b, c, d, e, f, g, h, i, j"
    text = (STDGATES + "qubit[10] q;\n" + doubling("c", "ccx a, b, c;", 20, ten) +
            f"gate bad {ten} {{ pow(2) @ c20 {ten}; foo a; }}\n" +
            "bad " + ", ".join(f"q[{i}]" for i in range(10)) + ";\n")
    return text, position(text, "c20 " + ten + "; foo") + ": `c20` expands to too many gates to apply modifiers to"


def heading_call(params, body, qubits, first="b"):
    """A definition g whose heading names `first` and then b, `params` in all, with `body`,
    called with zeros over a register of `qubits`: each name of the body was found by a scan
    from the back of the heading, and each instance bound every parameter afresh."""
    names = ",".join([first] + ["b"] * (params - 1))
    zeros = ",".join(["0"] * params)
    return (f"OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[{qubits}];\n"
            f"gate g({names}) a {{ {body} }}\ng({zeros}) q;\n"), f"ok {qubits if body else 0}"


def chain_of_definitions(levels, qubits, width):
    """Definitions 0 to `levels`, named in `width` characters, each calling the one below with
    the sum of three copies of its parameter, called over a register: every instance of the
    broadcast walked all the levels, looking up each name, to make its one gate."""
    name = lambda k: "e" + str(k).rjust(width - 1, "_")
    text = f"OPENQASM 2.0;\ninclude \"qelib1.inc\";\ngate {name(0)}(t) a {{ rz(t) a; }}\n"
    text += "".join(f"gate {name(k)}(t) a {{ {name(k - 1)}(t+t+t) a; }}\n" for k in range(1, levels + 1))
    return text + f"qreg q[{qubits}];\n{name(levels)}(0.1) q;\n", f"ok {qubits}"


def shapes():
    repeat, repeat_at = after_a_million_gates("cx a, a;")
    parameter, parameter_at = after_a_million_gates("rx(zz) a;")
    fraction, fraction_at = after_a_million_gates("pow(0.5) @ x a;")
    return {
        "nested pow, 14 levels": nested_powers(14, 0),
        "nested pow, 22 levels after 4096 c4x": nested_powers(22, 12),
        "pow products after 8192 c4x": powers_after_held_matrices(),
        "calls of an empty gate after 2^19 gates": empty_calls_after_held_gates(),
        "calls of an empty gate after wide barriers": empty_calls_after_wide_barriers(),
        "adjoints of a 1024 x 1024 matrix": adjoints_of_a_wide_matrix(),
        "parameter terms at every level after 600,000 measurements": parameter_terms_after_held_measurements(),
        "a repeated qubit after 2^20 gates": (repeat, repeat_at + ": `cx` is applied to the same qubit twice"),
        "an unknown parameter after 2^20 gates": (parameter, position(parameter, "zz") + ": unknown parameter `zz`"),
        "a fractional power after 2^20 gates": (
            fraction, position(fraction, "x a;", fraction.index("pow(0.5)")) + ": only integer powers are supported"),
        "pow of 2^20 gates": power_of_a_million_gates(),
        "an empty gate of 20,000 parameters over 8,000,000 qubits": heading_call(20_000, "", 8_000_000),
        "8,000 terms in a heading of 15,000 parameters over 1,000 qubits": heading_call(
            15_000, "rz(" + "+".join(["x"] * 8_000) + ") a;", 1_000, first="x"),
        "48 terms in a heading of 2,000 parameters over 600,000 qubits": heading_call(
            2_000, "rz(" + "+".join(["x"] * 48) + ") a;", 600_000, first="x"),
        "a chain of 64 definitions of long names over 2,000,000 qubits": chain_of_definitions(63, 2_000_000, 400),
    }


# Short texts whose reading once took seconds to minutes, or gigabytes, before it ended in an
# error of the text or of its work: the work that makes nothing that stays is bounded by the
# text alone, and the walk to an error by the text and what the program holds. Texts that read
# took as long when parameters and depth multiplied: a name found by a scan of a long heading,
# every instance of a broadcast walked anew. Each ends in a fraction of a second; the timeout
# only ends a read that takes far longer.
@pytest.mark.parametrize("name", list(shapes()))
def test_short_texts_read_or_are_refused_in_time(name):
    text, error = shapes()[name]
    assert len(text) < 100_000
    child = subprocess.run(
        [sys.executable, "-c", READ_STDIN], input=text, capture_output=True, text=True, timeout=20,
        env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.abspath(_native.__file__))})
    assert child.returncode == 0, child.stderr
    assert child.stdout == error + "\n"


# A matrix's entries buy no expansion work, so a short text that builds many modified matrices
# of a long definition lives on the allowance every program has: this one reads as before.
def test_many_modified_calls_of_a_long_definition_read():
    kinds = ["h a;", "x b;", "cx a, c;", "ccx b, c, d;", "t d;", "s a;", "rz(0.3) b;", "cz c, d;"]
    body = " ".join(kinds[(7 * i + i // 8) % len(kinds)] for i in range(1000))
    text = STDGATES + "qubit[4] q;\ngate oracle a, b, c, d { " + body + " }\n" + "inv @ oracle q[0], q[1], q[2], q[3];\n" * 100
    circuit = Circuit.from_qasm(text)
    assert len(circuit.instructions()) == 100


# The first instance of a broadcast runs into the recursion and ends the read: a million of
# them were costed, past what the group holds, which ended the read for memory instead.
def test_a_failing_broadcast_is_costed_for_its_first_instance():
    text = "OPENQASM 2.0;\nqreg q[1000000]; gate a x { h x; b x; } gate b x { c x; } gate c x { a x; } a q;\n"
    child = run_in_memory_group(f"""
from _native import Circuit
try:
    Circuit.from_qasm({text!r})
except (ValueError, RuntimeError) as e:
    print(e)
""", 256 << 20, timeout=120)
    assert not child.killed and child.returncode == 0, child
    assert child.lines == [position(text, "a x; }") + ": gate `a` is defined recursively"]


@pytest.mark.parametrize(
    "value, message",
    [
        (b"OPENQASM 2.0;", "'bytes' object is not an instance of 'str'"),
        (None, "'None' is not an instance of 'str'"),
        (3, "'int' object is not an instance of 'str'"),
    ],
)
def test_from_qasm_type_errors(value, message):
    with raises_for_argument(TypeError, "source") as info:
        Circuit.from_qasm(value)
    assert str(info.value) == message
