"""The Python class Circuit: construction, the builder methods, views and the borrow rules."""
import math

import pytest

from _native import Circuit
from conftest import IndexCalls, raises_for_argument

U64_MAX = 2**64 - 1

# method, its parameters in call order (angles first), the name instructions() shows
FIXED_GATES = [
    ("id", ["q"], "id"),
    ("h", ["q"], "h"),
    ("x", ["q"], "x"),
    ("y", ["q"], "y"),
    ("z", ["q"], "z"),
    ("s", ["q"], "s"),
    ("sdg", ["q"], "sdg"),
    ("t", ["q"], "t"),
    ("tdg", ["q"], "tdg"),
    ("sx", ["q"], "sx"),
    ("sxdg", ["q"], "sxdg"),
    ("rx", ["theta", "q"], "rx"),
    ("ry", ["theta", "q"], "ry"),
    ("rz", ["theta", "q"], "rz"),
    ("p", ["lam", "q"], "u1"),
    ("u", ["theta", "phi", "lam", "q"], "u3"),
    ("cx", ["control", "target"], "cx"),
    ("cy", ["control", "target"], "cy"),
    ("cz", ["a", "b"], "cz"),
    ("ch", ["control", "target"], "ch"),
    ("swap", ["a", "b"], "swap"),
    ("cp", ["lam", "control", "target"], "cu1"),
    ("crx", ["theta", "control", "target"], "crx"),
    ("cry", ["theta", "control", "target"], "cry"),
    ("crz", ["theta", "control", "target"], "crz"),
    ("rzz", ["theta", "a", "b"], "rzz"),
    ("rxx", ["theta", "a", "b"], "rxx"),
    ("ccx", ["a", "b", "target"], "ccx"),
    ("cswap", ["control", "a", "b"], "cswap"),
]
ANGLE_NAMES = {"theta", "phi", "lam"}


def split(params):
    angles = [p for p in params if p in ANGLE_NAMES]
    return angles, params[len(angles):]


@pytest.mark.parametrize("method, params, shown", FIXED_GATES, ids=[g[0] for g in FIXED_GATES])
def test_fixed_gate_method(method, params, shown):
    angles, qubit_params = split(params)
    # Distinct, recognisable values: angles 0.25, 0.5, 0.75; qubits in descending order so a
    # swapped qubit list would show.
    angle_values = [0.25 * (i + 1) for i in range(len(angles))]
    qubit_values = list(range(len(qubit_params)))[::-1]
    c = Circuit(4)

    bound = getattr(c, method)
    assert bound.__doc__ is None  # the docstring is the text signature alone
    assert bound.__text_signature__ == "($self, " + ", ".join(params) + ")"

    assert bound(*angle_values, *qubit_values) is c
    by_keyword = dict(zip(params, angle_values + qubit_values))
    assert getattr(c, method)(**by_keyword) is c

    expected = (shown, qubit_values, angle_values)
    assert c.instructions() == [expected, expected]
    assert (len(c), c.gate_count) == (2, 2)


def test_gate_methods_chain_and_keep_order():
    c = Circuit(3)
    assert c.h(0).cx(0, 1).ccx(0, 1, 2).rz(0.5, 2) is c
    assert [i[0] for i in c.instructions()] == ["h", "cx", "ccx", "rz"]
    assert c.instructions()[2][1] == [0, 1, 2]


def test_new_circuit_and_repr():
    c = Circuit(2)
    assert (c.num_qubits, c.num_clbits, c.gate_count, len(c)) == (2, 0, 0, 0)
    assert repr(c) == "Circuit(2 qubits, 0 classical bits, 0 gates)"
    assert not c  # an empty circuit has length 0
    c.h(0).cx(0, 1).measure_all()
    assert c
    assert (len(c), c.gate_count, c.num_clbits) == (4, 2, 2)
    assert repr(c) == "Circuit(2 qubits, 2 classical bits, 2 gates)"
    assert repr(Circuit(num_qubits=3, num_clbits=5)) == "Circuit(3 qubits, 5 classical bits, 0 gates)"
    big = Circuit(U64_MAX, U64_MAX)
    assert (big.num_qubits, big.num_clbits) == (U64_MAX, U64_MAX)


@pytest.mark.parametrize(
    "args, kwargs, exception, note",
    [
        ((), {}, TypeError, None),
        ((1, 2, 3), {}, TypeError, None),
        ((1,), {"num_qubits": 1}, TypeError, None),
        ((1,), {"qubits": 1}, TypeError, None),
        ((-1,), {}, OverflowError, "num_qubits"),
        ((2**64,), {}, OverflowError, "num_qubits"),
        ((1.0,), {}, TypeError, "num_qubits"),
        (("1",), {}, TypeError, "num_qubits"),
        ((None,), {}, TypeError, "num_qubits"),
        ((1, -1), {}, OverflowError, "num_clbits"),
    ],
)
def test_constructor_refuses(args, kwargs, exception, note):
    with pytest.raises(exception) as info:
        Circuit(*args, **kwargs)
    notes = getattr(info.value, "__notes__", [])
    if note is None:
        assert notes == []
    else:
        assert notes == [f"while processing '{note}'"]


def test_class_docstring_and_identity():
    assert Circuit.__module__ == "tarmil.simulator"
    assert Circuit.__name__ == "Circuit"
    assert Circuit.__text_signature__ == "(num_qubits, num_clbits=0)"
    assert Circuit.__doc__ == (
        "A quantum circuit: gates, measurements, resets and barriers on numbered\n"
        "qubits and classical bits (qubit 0 is the least significant bit)."
    )


def test_cannot_subclass():
    with pytest.raises(TypeError):
        type("Sub", (Circuit,), {})


@pytest.mark.parametrize(
    "method, text_signature, doc",
    [
        ("measure", "($self, qubit, clbit)",
         "Measure `qubit` into classical bit `clbit` (the circuit grows its\nclassical bits as needed)."),
        ("measure_all", "($self)", "Measure every qubit `q` into classical bit `q`."),
        ("reset", "($self, qubit)", None),
        ("barrier", "($self)", None),
        ("copy", "($self)", None),
        ("instructions", "($self)",
         "The instructions as `(name, qubits, params)` tuples; `params` holds\n"
         "the classical bit for measurements and is empty for unitaries."),
        ("gate", "($self, name, qubits, params=...)",
         "Apply a gate by its OpenQASM name (`qelib1.inc` or `stdgates.inc`),\n"
         'e.g. `circuit.gate("cu3", [0, 1], [0.1, 0.2, 0.3])`.'),
        ("unitary", "($self, matrix, qubits)",
         "Apply a unitary matrix (a `2^k x 2^k` nested list or array) to `k`\n"
         "qubits; bit `j` of the matrix index is `qubits[j]`."),
        ("to_qasm", "($self)", "The circuit as OpenQASM 2 (`qelib1.inc` gate names)."),
        ("from_qasm", "(source)", "Parse an OpenQASM 2 or 3 program."),
    ],
)
def test_method_docstrings(method, text_signature, doc):
    function = getattr(Circuit, method)
    assert function.__text_signature__ == text_signature
    assert function.__doc__ == doc


def test_property_docstrings_and_read_only():
    assert Circuit.gate_count.__doc__ == "Number of gates (not counting measurements, resets and barriers)."
    assert Circuit.num_qubits.__doc__ is None
    assert Circuit.num_clbits.__doc__ is None
    c = Circuit(2)
    for name in ("num_qubits", "num_clbits", "gate_count"):
        with pytest.raises(AttributeError):
            setattr(c, name, 3)
    assert c.num_qubits == 2


def test_instructions_table():
    c = Circuit(2)
    c.p(0.5, 0).u(1, 2, 3, 0).cp(0.25, 1, 0).id(1).measure(1, 5).reset(0).barrier()
    assert c.instructions() == [
        ("u1", [0], [0.5]),
        ("u3", [0], [1.0, 2.0, 3.0]),
        ("cu1", [1, 0], [0.25]),
        ("id", [1], []),
        ("measure", [1], [5.0]),
        ("reset", [0], []),
        ("barrier", [0, 1], []),
    ]
    assert (len(c), c.gate_count, c.num_clbits) == (7, 4, 6)
    # The list is a fresh copy: changing it changes nothing in the circuit.
    listed = c.instructions()
    listed[0][1].append(9)
    listed.clear()
    assert c.instructions()[0] == ("u1", [0], [0.5])


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda c: c.h(0), "qubit 0 is out of range for 0 qubits"),
        (lambda c: c.cx(0, 1), "qubit 0 is out of range for 0 qubits"),
        (lambda c: c.measure(0, 0), "qubit 0 is out of range for 0 qubits"),
        (lambda c: c.reset(0), "qubit 0 is out of range for 0 qubits"),
    ],
)
def test_zero_qubit_circuit_refuses_every_qubit(build, message):
    c = Circuit(0)
    with pytest.raises(ValueError, match=f"^{message}$"):
        build(c)
    assert len(c) == 0 and c.num_clbits == 0


def test_zero_qubit_barrier_and_measure_all():
    c = Circuit(0)
    c.barrier().measure_all()
    assert c.instructions() == [("barrier", [], [])]


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda c: c.cx(1, 1), "a gate cannot act on the same qubit twice"),
        (lambda c: c.ccx(0, 9, 0), "qubit 9 is out of range for 3 qubits"),  # range wins
        (lambda c: c.cswap(2, 0, 2), "a gate cannot act on the same qubit twice"),
        (lambda c: c.rzz(0.1, 3, 4), "qubit 3 is out of range for 3 qubits"),  # first in list order
        (lambda c: c.measure(3, 7), "qubit 3 is out of range for 3 qubits"),
        (lambda c: c.reset(U64_MAX), f"qubit {U64_MAX} is out of range for 3 qubits"),
    ],
)
def test_qubit_checks(build, message):
    c = Circuit(3).h(0)
    with pytest.raises(ValueError) as info:
        build(c)
    assert str(info.value) == message
    assert (len(c), c.num_clbits) == (1, 0)


@pytest.mark.parametrize(
    "call, exception, argument",
    [
        (lambda c: c.h(-1), OverflowError, "q"),
        (lambda c: c.h(2**64), OverflowError, "q"),
        (lambda c: c.h(1.0), TypeError, "q"),
        (lambda c: c.h("0"), TypeError, "q"),
        (lambda c: c.h(None), TypeError, "q"),
        (lambda c: c.rx("a", 0), TypeError, "theta"),
        (lambda c: c.rx(10**400, 0), OverflowError, "theta"),
        (lambda c: c.u(0.1, None, 0.3, 0), TypeError, "phi"),
        (lambda c: c.cp(0.5, 0, -2), OverflowError, "target"),
        (lambda c: c.measure(0, -1), OverflowError, "clbit"),
        (lambda c: c.reset(0.5), TypeError, "qubit"),
    ],
)
def test_argument_conversion_errors(call, exception, argument):
    c = Circuit(2)
    with raises_for_argument(exception, argument):
        call(c)
    assert len(c) == 0


class Angle:
    def __float__(self):
        return 0.75


class Qubit:
    def __index__(self):
        return 1


def test_argument_conversion_accepts():
    c = Circuit(2)
    c.h(True)  # bool is an int: qubit 1
    c.rx(float("nan"), 0).ry(float("inf"), 0).rz(3, Qubit()).p(Angle(), 0).crx(Qubit(), 0, 1)
    listed = c.instructions()
    assert listed[0] == ("h", [1], [])
    assert math.isnan(listed[1][2][0])
    assert listed[2][2] == [math.inf]
    assert listed[3] == ("rz", [1], [3.0])
    assert listed[4] == ("u1", [0], [0.75])
    assert listed[5] == ("crx", [0, 1], [1.0])
    assert Circuit(1).h(q=0).instructions() == [("h", [0], [])]


def test_binding_errors_are_type_errors():
    c = Circuit(2)
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        c.h(0, 1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'target'"):
        c.cx(0)
    with pytest.raises(TypeError, match="missing 2 required positional arguments: 'control' and 'target'"):
        c.cx()
    with pytest.raises(TypeError, match="got multiple values for argument 'control'"):
        c.cx(0, control=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'qubit'"):
        c.h(qubit=0)
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        c.barrier(0)
    assert len(c) == 0


def test_measure_grows_classical_bits():
    c = Circuit(1).measure(0, 7)
    assert c.num_clbits == 8
    c.measure(0, 2)
    assert c.num_clbits == 8
    assert c.instructions() == [("measure", [0], [7.0]), ("measure", [0], [2.0])]
    assert Circuit(1, 20).measure(0, 1).num_clbits == 20
    assert Circuit(1).measure(0, U64_MAX - 1).num_clbits == U64_MAX


def test_measure_refuses_a_classical_bit_that_cannot_be_counted():
    # num_clbits would have to reach 2^64; refusing keeps every measured bit below num_clbits.
    c = Circuit(1)
    with pytest.raises(ValueError, match="classical bit 18446744073709551615"):
        c.measure(0, U64_MAX)
    assert (len(c), c.num_clbits) == (0, 0)


def test_measure_all_twice_and_reset_barrier():
    c = Circuit(2, 1).measure_all().measure_all().reset(1).barrier()
    assert c.instructions() == [
        ("measure", [0], [0.0]),
        ("measure", [1], [1.0]),
        ("measure", [0], [0.0]),
        ("measure", [1], [1.0]),
        ("reset", [1], []),
        ("barrier", [0, 1], []),
    ]
    assert (c.num_clbits, c.gate_count) == (2, 0)


@pytest.mark.parametrize("build", [lambda c: c.measure_all(), lambda c: c.barrier()], ids=["measure_all", "barrier"])
def test_huge_circuits_fail_cleanly(build):
    # Steps over 2^40 qubits would need terabytes: the request is refused, not attempted.
    c = Circuit(2**40).h(5)
    with pytest.raises(MemoryError):
        build(c)
    assert len(c) == 1
    c.x(7)  # the borrow was released
    assert len(c) == 2


def test_copy_is_independent():
    c = Circuit(2, 3).h(0).unitary([[0, 1], [1, 0]], [1]).measure(0, 2)
    d = c.copy()
    assert d is not c and type(d) is Circuit
    assert d.instructions() == c.instructions()
    assert (d.num_qubits, d.num_clbits) == (2, 3)
    d.x(1)
    c.z(0).z(1)
    assert (len(c), len(d)) == (5, 4)
    assert d.instructions()[-1] == ("x", [1], [])


def test_borrow_errors_from_argument_callbacks():
    c = Circuit(2)
    # A writer while the outer writer holds the circuit.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.h(IndexCalls(lambda: c.x(0)))
    # A reader while a writer holds it.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.h(IndexCalls(lambda: c.num_qubits))
    for reader in (len, repr, lambda c: c.instructions(), lambda c: c.copy(), lambda c: c.gate_count):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            c.cx(0, IndexCalls(lambda: reader(c), 1))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.gate("h", [IndexCalls(lambda: c.measure_all())])
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.unitary([[1, 0], [0, 1]], [IndexCalls(lambda: c.barrier())])
    # Every failed call left the circuit as it was and released its borrow.
    assert len(c) == 0
    assert c.h(IndexCalls(lambda: None, 1)).instructions() == [("h", [1], [])]
