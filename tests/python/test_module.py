"""The module `_native`: its attributes, and the argument checks of the module functions."""
import importlib.machinery
import types

import pytest

import _native
from conftest import IndexCalls, raises_for_argument
from _native import Circuit, RunResult, choose_backend, run, statevector_bytes, uses_avx2


def test_file_is_a_stable_abi_build():
    assert _native.__file__.endswith(".abi3.so")
    assert isinstance(_native.__spec__.loader, importlib.machinery.ExtensionFileLoader)


def test_exact_attribute_set():
    interpreter_own = set(dir(types.ModuleType("probe"))) | {"__file__"}
    ours = set(dir(_native)) - interpreter_own
    assert ours == {"Circuit", "RunResult", "run", "statevector_bytes", "choose_backend", "uses_avx2",
                    "__version__"}
    assert _native.__version__ == "0.1.0"
    assert _native.__doc__ == ""
    assert _native.__name__ == "_native"


def test_uses_avx2():
    assert uses_avx2() is True
    with pytest.raises(TypeError):
        uses_avx2(1)


@pytest.mark.parametrize(
    "function, text_signature, doc",
    [
        (run,
         '(circuit, shots, backend="auto", seed=None, precision="single", max_bond_dimension=256, '
         'truncation_threshold=1e-16, threads=None)',
         "Run a circuit for `shots` shots; see `tarmil.simulator.run`."),
        (statevector_bytes, "(circuit, threads=None)",
         "The final state of a circuit without measurements or resets, as raw\n"
         "little-endian complex128 bytes (index bit `q` = qubit `q`); see\n"
         "`tarmil.simulator.statevector`."),
        (choose_backend,
         '(circuit, backend="auto", precision="single", max_bond_dimension=256, truncation_threshold=1e-16)',
         "The backend `run` would use for this circuit and these options."),
        (uses_avx2, "()", "Whether tml was compiled for AVX2 + FMA (x86-64-v3) kernels."),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_function_docstrings(function, text_signature, doc):
    assert function.__text_signature__ == text_signature
    assert function.__doc__ == doc


@pytest.fixture
def bell():
    return Circuit(2).h(0).cx(0, 1).measure_all()


UNKNOWN_BACKEND = "unknown backend `{}` (auto, statevector, stabilizer, mps, near_clifford)"
BAD_PRECISION = 'precision must be "single" or "double"'
BAD_THREADS = "threads must be a number or a placement name"
UNKNOWN_PLACEMENT = "unknown thread placement `{}` (pcores, pthreads, cores, all)"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"backend": "MPS"}, UNKNOWN_BACKEND.format("MPS")),
        ({"backend": " mps"}, UNKNOWN_BACKEND.format(" mps")),
        ({"backend": "bogus", "precision": "half"}, UNKNOWN_BACKEND.format("bogus")),
        ({"backend": "bogus", "threads": "bogus"}, UNKNOWN_BACKEND.format("bogus")),
        ({"threads": "bogus", "precision": "half"}, UNKNOWN_PLACEMENT.format("bogus")),
        ({"threads": "Cores"}, UNKNOWN_PLACEMENT.format("Cores")),
        ({"threads": -1}, BAD_THREADS),
        ({"threads": 2.0}, BAD_THREADS),
        ({"threads": 2**64}, BAD_THREADS),
        ({"threads": [1]}, BAD_THREADS),
        ({"threads": b"all"}, BAD_THREADS),
        ({"threads": "\udcff"}, BAD_THREADS),  # a str that cannot be encoded as UTF-8
        ({"precision": "half"}, BAD_PRECISION),
        ({"precision": "Double"}, BAD_PRECISION),
    ],
)
def test_run_value_errors_in_order(bell, kwargs, message):
    with pytest.raises(ValueError) as info:
        run(bell, 10, **kwargs)
    assert str(info.value) == message


def interrupt():
    raise KeyboardInterrupt


# What `threads`' __index__ raises is the caller's: only the conversion's own failures (out of
# range, no int) become the ValueError. Before, every exception became it.
@pytest.mark.parametrize("call", ["run", "statevector_bytes"])
@pytest.mark.parametrize("action, exception, match", [
    (interrupt, KeyboardInterrupt, ""),
    ("append", RuntimeError, "^Already borrowed$"),
    (lambda: 1 // 0, ZeroDivisionError, ""),
])
def test_an_exception_raised_while_reading_threads_passes_through(call, action, exception, match):
    c = Circuit(2).h(0)
    if action == "append":
        action = lambda: c.x(1)
    threads = IndexCalls(action, 2)
    with pytest.raises(exception, match=match):
        if call == "run":
            run(c, 10, threads=threads)
        else:
            statevector_bytes(c, threads=threads)
    assert c.instructions() == [("h", [0], [])]


@pytest.mark.parametrize(
    "args, kwargs, exception, argument",
    [
        ((None, 1), {}, TypeError, "circuit"),
        (("circuit", 1), {}, TypeError, "circuit"),
        ((Circuit(1), -1), {}, OverflowError, "shots"),
        ((Circuit(1), 2**64), {}, OverflowError, "shots"),
        ((Circuit(1), 1.0), {}, TypeError, "shots"),
        ((Circuit(1), 1), {"seed": 2**64}, OverflowError, "seed"),
        ((Circuit(1), 1), {"seed": -1}, OverflowError, "seed"),
        ((Circuit(1), 1), {"backend": None}, TypeError, "backend"),
        ((Circuit(1), 1), {"precision": 2}, TypeError, "precision"),
        ((Circuit(1), 1), {"max_bond_dimension": -1}, OverflowError, "max_bond_dimension"),
        ((Circuit(1), 1), {"truncation_threshold": "1"}, TypeError, "truncation_threshold"),
        # Conversions run in parameter order, before any value check.
        ((Circuit(1), -1), {"backend": "bogus"}, OverflowError, "shots"),
        ((Circuit(1), 1), {"backend": "bogus", "truncation_threshold": "x"}, TypeError, "truncation_threshold"),
    ],
)
def test_run_conversion_errors(args, kwargs, exception, argument):
    with raises_for_argument(exception, argument):
        run(*args, **kwargs)


def test_run_binding_errors():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'shots'"):
        run(Circuit(1))
    with pytest.raises(TypeError, match="unexpected keyword argument 'shot'"):
        run(Circuit(1), shot=1)
    with pytest.raises(TypeError, match="got multiple values for argument 'circuit'"):
        run(Circuit(1), 1, circuit=Circuit(1))
    with pytest.raises(TypeError, match="takes from 2 to 8 positional arguments but 9 were given"):
        run(Circuit(1), 1, "auto", None, "single", 256, 1e-16, None, None)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"backend": "MPS"}, UNKNOWN_BACKEND.format("MPS")),
        ({"backend": "bogus", "precision": "half"}, UNKNOWN_BACKEND.format("bogus")),
        ({"precision": "half"}, BAD_PRECISION),
    ],
)
def test_choose_backend_value_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        choose_backend(Circuit(1), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "backend, expected",
    [
        ("statevector", "statevector"),
        ("state_vector", "statevector"),
        ("stabilizer", "stabilizer"),
        ("mps", "mps"),
        ("matrix_product_state", "mps"),
        ("near_clifford", "near_clifford"),
        ("nearclifford", "near_clifford"),
    ],
)
def test_choose_backend_named(backend, expected):
    # A named method is not tested against the circuit: 60 qubits are fine for the state vector.
    wide = Circuit(60).h(0).t(0)
    assert choose_backend(wide, backend=backend) == expected
    assert choose_backend(wide, backend, "double", 1, 0.5) == expected


def test_choose_backend_conversions():
    with raises_for_argument(TypeError, "circuit"):
        choose_backend(3)
    with raises_for_argument(TypeError, "truncation_threshold"):
        choose_backend(Circuit(1), truncation_threshold="x")
    with raises_for_argument(OverflowError, "max_bond_dimension"):
        choose_backend(Circuit(1), max_bond_dimension=-1)
    assert choose_backend(Circuit(1), "mps", max_bond_dimension=0, truncation_threshold=1) == "mps"
    with pytest.raises(TypeError, match="unexpected keyword argument 'seed'"):
        choose_backend(Circuit(1), seed=1)


@pytest.mark.parametrize(
    "num_qubits, threads, message",
    [
        (35, None, "a state vector of more than 34 qubits does not fit in memory"),
        (35, "bogus", "a state vector of more than 34 qubits does not fit in memory"),
        (35, -1, "a state vector of more than 34 qubits does not fit in memory"),
        (2, "bogus", UNKNOWN_PLACEMENT.format("bogus")),
        (2, 1.5, BAD_THREADS),
    ],
)
def test_statevector_bytes_value_errors_in_order(num_qubits, threads, message):
    with pytest.raises(ValueError) as info:
        statevector_bytes(Circuit(num_qubits), threads=threads)
    assert str(info.value) == message


def test_statevector_bytes_conversions():
    with raises_for_argument(TypeError, "circuit") as info:
        statevector_bytes([1, 2])
    assert str(info.value) == "'list' object is not an instance of 'Circuit'"
    with pytest.raises(TypeError, match="unexpected keyword argument 'shots'"):
        statevector_bytes(Circuit(1), shots=1)


def test_result_class_is_not_instantiable():
    with pytest.raises(TypeError):
        RunResult()
    with pytest.raises(TypeError):
        type("Sub", (RunResult,), {})
    assert RunResult.__module__ == "tarmil.simulator"
    assert RunResult.__doc__ == "The outcome counts and statistics of a run."
