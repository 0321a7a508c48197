"""Circuit.gate (a gate by its OpenQASM name) and Circuit.unitary (an arbitrary matrix)."""
import math

import numpy as np
import pytest

from _native import Circuit
from conftest import IndexCalls, raises_for_argument

# Every name the built-in table knows: parameter count, qubit count, and the name (and
# parameters) instructions() shows for it; "unitary" for names that become a matrix.
GATE_NAMES = [
    ("i", 0, 1, "id"), ("id", 0, 1, "id"), ("h", 0, 1, "h"), ("x", 0, 1, "x"), ("y", 0, 1, "y"),
    ("z", 0, 1, "z"), ("s", 0, 1, "s"), ("sdg", 0, 1, "sdg"), ("t", 0, 1, "t"), ("tdg", 0, 1, "tdg"),
    ("sx", 0, 1, "sx"), ("sxdg", 0, 1, "sxdg"),
    ("cx", 0, 2, "cx"), ("CX", 0, 2, "cx"), ("cnot", 0, 2, "cx"), ("cy", 0, 2, "cy"), ("cz", 0, 2, "cz"),
    ("ch", 0, 2, "ch"), ("swap", 0, 2, "swap"),
    ("ccx", 0, 3, "ccx"), ("toffoli", 0, 3, "ccx"), ("cswap", 0, 3, "cswap"), ("fredkin", 0, 3, "cswap"),
    ("csx", 0, 2, "unitary"), ("c3x", 0, 4, "unitary"), ("c4x", 0, 5, "unitary"), ("c3sqrtx", 0, 4, "unitary"),
    ("u0", 1, 1, "id"), ("p", 1, 1, "u1"), ("u1", 1, 1, "u1"), ("phase", 1, 1, "u1"),
    ("rx", 1, 1, "rx"), ("ry", 1, 1, "ry"), ("rz", 1, 1, "rz"),
    ("cp", 1, 2, "cu1"), ("cu1", 1, 2, "cu1"), ("cphase", 1, 2, "cu1"),
    ("crx", 1, 2, "crx"), ("cry", 1, 2, "cry"), ("crz", 1, 2, "crz"), ("rzz", 1, 2, "rzz"), ("rxx", 1, 2, "rxx"),
    ("u2", 2, 1, "u3"),
    ("u", 3, 1, "u3"), ("U", 3, 1, "u3"), ("u3", 3, 1, "u3"), ("cu3", 3, 2, "unitary"),
    ("cu", 4, 2, "unitary"),
]


def test_the_table_has_48_names():
    assert len({row[0] for row in GATE_NAMES}) == 48


@pytest.mark.parametrize("name, num_params, arity, shown", GATE_NAMES, ids=[row[0] for row in GATE_NAMES])
def test_gate_by_name(name, num_params, arity, shown):
    params = [0.1 * (i + 1) for i in range(num_params)]
    qubits = list(range(arity))[::-1]
    c = Circuit(6)
    assert c.gate(name, qubits, params) is c
    got_name, got_qubits, got_params = c.instructions()[0]
    assert (got_name, got_qubits) == (shown, qubits)
    if shown == "unitary" or name == "u0":
        assert got_params == []
    elif name == "u2":
        assert got_params == [math.pi / 2, 0.1, 0.2]
    else:
        assert got_params == params

    # Wrong parameter count: reported before any qubit check.
    with pytest.raises(ValueError) as info:
        c.gate(name, [99], params + [0.5])
    assert str(info.value) == f"`{name}` takes {num_params} parameters, given {num_params + 1}"
    # Wrong qubit count.
    with pytest.raises(ValueError) as info:
        c.gate(name, list(range(arity + 1)), params)
    assert str(info.value) == f"the gate acts on {arity} qubits, given {arity + 1}"
    assert len(c) == 1


@pytest.mark.parametrize(
    "name, method, params, qubits",
    [("cx", "cx", [], [2, 0]), ("CX", "cx", [], [0, 1]), ("cnot", "cx", [], [1, 2]),
     ("toffoli", "ccx", [], [2, 0, 1]), ("phase", "p", [0.3], [1]), ("cphase", "cp", [0.3], [1, 0]),
     ("u", "u", [0.1, 0.2, 0.3], [2])],
)
def test_gate_equals_fixed_method(name, method, params, qubits):
    assert (Circuit(3).gate(name, qubits, params).instructions()
            == getattr(Circuit(3), method)(*params, *qubits).instructions())


@pytest.mark.parametrize(
    "args, message",
    [
        (("rx", [0]), "`rx` takes 1 parameters, given 0"),
        (("foo", [0]), "unknown gate `foo`"),
        (("Rx", [0], [1.0]), "unknown gate `Rx`"),
        (("cx", [0]), "the gate acts on 2 qubits, given 1"),
        (("cx", [1, 1]), "a gate cannot act on the same qubit twice"),
        (("cx", [1, 7]), "qubit 7 is out of range for 3 qubits"),
        (("foo", [9, 9]), "unknown gate `foo`"),  # the name comes before the qubit checks
        (("h", [9, 9]), "qubit 9 is out of range for 3 qubits"),  # range before repeat and arity
    ],
)
def test_gate_value_errors(args, message):
    c = Circuit(3)
    with pytest.raises(ValueError) as info:
        c.gate(*args)
    assert str(info.value) == message
    assert len(c) == 0


@pytest.mark.parametrize(
    "args, kwargs, message, argument",
    [
        (("h", "0"), {}, "Can't extract `str` to `Vec`", "qubits"),
        (("rx", [0], "1"), {}, "Can't extract `str` to `Vec`", "params"),
        (("h", [0], None), {}, "'None' is not an instance of 'Sequence'", "params"),
        (("h", {0}), {}, "'set' object is not an instance of 'Sequence'", "qubits"),
        (("h", {0: 1}), {}, "'dict' object is not an instance of 'Sequence'", "qubits"),
        (("h", (q for q in [0])), {}, "'generator' object is not an instance of 'Sequence'", "qubits"),
        ((None, [0]), {}, "'None' is not an instance of 'str'", "name"),
        ((b"h", [0]), {}, "'bytes' object is not an instance of 'str'", "name"),
        (("h", [0.0]), {}, None, "qubits"),
        (("rx", [0], ["a"]), {}, None, "params"),
    ],
)
def test_gate_type_errors(args, kwargs, message, argument):
    c = Circuit(2)
    with raises_for_argument(TypeError, argument) as info:
        c.gate(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert len(c) == 0


def test_gate_conversion_order_and_overflow():
    c = Circuit(2)
    with raises_for_argument(OverflowError, "qubits"):
        c.gate("foo", [-1])  # conversion errors come before the name lookup
    with raises_for_argument(TypeError, "name"):
        c.gate(3, "0")  # the name is converted first
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'qubits'"):
        c.gate("h")


def test_gate_accepts_any_sequence():
    c = Circuit(2)
    c.gate("h", (0,)).gate("rz", range(1), (0.5,)).gate("rx", np.array([1]), np.array([0.25]))
    c.gate("cx", [True, 0]).gate(name="x", qubits=[1])
    assert c.instructions() == [
        ("h", [0], []),
        ("rz", [0], [0.5]),
        ("rx", [1], [0.25]),
        ("cx", [1, 0], []),
        ("x", [1], []),
    ]


def test_gate_u2_and_cu3():
    c = Circuit(2).gate("u2", [0], [0.1, 0.2]).gate("cu3", [0, 1], [0.1, 0.2, 0.3])
    assert c.instructions() == [("u3", [0], [1.5707963267948966, 0.1, 0.2]), ("unitary", [0, 1], [])]
    assert c.gate_count == 2


# ---- unitary ----

CNOT_LOW_CONTROL = [[1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0], [0, 1, 0, 0]]


@pytest.mark.parametrize(
    "matrix, qubits",
    [
        ([[0, 1], [1, 0]], [0]),
        ([[1j]], []),
        (((1, 0), (0, -1)), (1,)),
        ([[True, False], [False, True]], [0]),
        (np.eye(2, dtype=np.complex64), [1]),
        (np.array(CNOT_LOW_CONTROL, dtype=complex), [0, 1]),
        (np.array(CNOT_LOW_CONTROL, dtype=np.float32), np.array([1, 0])),
        ([np.array([1 + 0j, 0]), [0, np.complex128(1j)]], [0]),
        ([[1 + 1e-9, 0], [0, 1]], [0]),  # within 1e-8 of unitary
    ],
)
def test_unitary_accepts(matrix, qubits):
    c = Circuit(2)
    assert c.unitary(matrix, qubits) is c
    assert c.instructions() == [("unitary", [int(q) for q in qubits], [])]
    assert (len(c), c.gate_count) == (1, 1)


class ComplexLike:
    def __complex__(self):
        return 1j


class FloatLike:
    def __float__(self):
        return 1.0


def test_unitary_entry_conversions():
    c = Circuit(1)
    c.unitary([[ComplexLike(), 0], [0, FloatLike()]], [0])
    c.unitary([[np.float64(1.0), np.int64(0)], [0, np.complex64(-1j)]], [0])
    assert c.gate_count == 2


@pytest.mark.parametrize(
    "matrix, qubits, message",
    [
        ([[1, 1], [1, 1]], [0], "the matrix is not unitary"),
        ([[1 + 1e-7, 0], [0, 1]], [0], "the matrix is not unitary"),
        ([[math.nan, 0], [0, 1]], [0], "the matrix is not unitary"),
        ([[0, math.nan], [1, 0]], [0], "the matrix is not unitary"),
        ([[complex(0, math.nan), 0], [0, 1]], [0], "the matrix is not unitary"),
        ([[math.inf, 0], [0, 1]], [0], "the matrix is not unitary"),
        ([[1, 0, 0], [0, 1, 0]], [0], "a gate on 1 qubits needs a 2x2 matrix"),
        ([[1, 0], [0]], [0], "a gate on 1 qubits needs a 2x2 matrix"),
        ([], [], "a gate on 0 qubits needs a 1x1 matrix"),
        ([[1, 0], [0, 1]], [0, 1], "a gate on 2 qubits needs a 4x4 matrix"),
        ([[1, 0], [0, 1j]], [2], "qubit 2 is out of range for 2 qubits"),
        ([[1, 1], [1, 1]], [2], "the matrix is not unitary"),  # unitarity before the qubit checks
        (CNOT_LOW_CONTROL, [1, 1], "a gate cannot act on the same qubit twice"),
    ],
)
def test_unitary_value_errors(matrix, qubits, message):
    c = Circuit(2)
    with pytest.raises(ValueError) as info:
        c.unitary(matrix, qubits)
    assert str(info.value) == message
    assert len(c) == 0


@pytest.mark.parametrize("k", [64, 65, 100])
def test_unitary_on_64_or_more_qubits_is_a_value_error(k):
    # 2^k does not fit in 64 bits: the shape check names the exact side instead of wrapping.
    c = Circuit(200)
    with pytest.raises(ValueError) as info:
        c.unitary([[1, 0], [0, 1]], list(range(k)))
    assert str(info.value) == f"a gate on {k} qubits needs a {2**k}x{2**k} matrix"
    assert len(c) == 0


@pytest.mark.parametrize(
    "matrix, qubits, message, argument",
    [
        ([0, 1, 1, 0], [0], "'int' object is not an instance of 'Sequence'", "matrix"),
        ("ab", [0], "Can't extract `str` to `Vec`", "matrix"),
        (["ab", "cd"], [0], "Can't extract `str` to `Vec`", "matrix"),
        (None, [0], "'None' is not an instance of 'Sequence'", "matrix"),
        ([[1, 0], [0, 1]], None, "'None' is not an instance of 'Sequence'", "qubits"),
        ([[1, 0], [0, "1"]], [0], None, "matrix"),
        ([[1, 0], [0, None]], [0], None, "matrix"),
        ([[1, 0], [0, 1]], [0.0], None, "qubits"),
    ],
)
def test_unitary_type_errors(matrix, qubits, message, argument):
    c = Circuit(2)
    with raises_for_argument(TypeError, argument) as info:
        c.unitary(matrix, qubits)
    if message is not None:
        assert str(info.value) == message
    assert len(c) == 0


def test_unitary_converts_matrix_before_qubits():
    c = Circuit(2)
    seen = []
    with raises_for_argument(TypeError, "matrix"):
        c.unitary("x", [IndexCalls(lambda: seen.append(1))])
    assert seen == []
    with raises_for_argument(OverflowError, "qubits"):
        c.unitary([[1, 1], [1, 1]], [-1])  # conversion errors before unitarity
