"""run, statevector_bytes and RunResult from Python: results, threads, and internal errors."""
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _native
from _native import Circuit, RunResult, choose_backend, run, statevector_bytes

SEED = 1234
BUILD_DIR = os.path.dirname(os.path.abspath(_native.__file__))


def state_of(circuit, **kwargs):
    return np.frombuffer(statevector_bytes(circuit, **kwargs), dtype="<c16")


def test_run_result_of_a_bell_pair():
    r = run(Circuit(2).h(0).cx(0, 1).measure_all(), 1000, seed=SEED)
    assert type(r) is RunResult
    counts = r.counts
    assert set(counts) <= {"00", "11"} and sum(counts.values()) == 1000, f"seed {SEED}: {counts}"
    assert list(counts) == sorted(counts)
    assert r.backend in ("statevector", "stabilizer")
    assert repr(r) == f'RunResult(backend="{r.backend}", {len(counts)} outcomes)'
    assert isinstance(r.gates, int) and isinstance(r.gate_seconds, float)
    assert isinstance(r.measure_seconds, float)
    assert (r.fidelity, r.max_bond_dimension, r.peak_active_qubits) == (None, None, None)


@pytest.mark.parametrize("backend", ["statevector", "state_vector"])
def test_run_named_statevector(backend):
    r = run(Circuit(1).x(0).measure(0, 0), 8, backend=backend, seed=SEED, precision="double")
    assert (r.backend, r.counts) == ("statevector", {"1": 8})
    assert r.gates >= 1


def test_counts_without_classical_bits_and_without_shots():
    r = run(Circuit(2).h(0), 5, seed=SEED)
    assert r.counts == {"": 5}
    assert repr(r).endswith(", 1 outcomes)")
    r = run(Circuit(2).h(0).measure_all(), 0, seed=SEED)
    assert r.counts == {}
    assert repr(r).endswith(", 0 outcomes)")


BACKENDS = ["statevector", "stabilizer", "near_clifford", "mps"]

# Circuits in which no measurement writes a classical bit, with their one outcome, their gates and
# whether they reset (the state vector then counts its gates once per shot).
UNMEASURED = [
    pytest.param("Circuit(3).h(0).cx(0, 1).cx(1, 2)", "", 3, False, id="no-classical-bits"),
    pytest.param("Circuit(3, 2).h(0).cx(0, 1).cx(1, 2)", "00", 3, False, id="classical-bits"),
    pytest.param("Circuit(3, 2).h(0).reset(0).h(0).cx(0, 1).barrier()", "00", 3, True, id="mid-circuit-reset"),
    pytest.param("Circuit(2).h(0).cx(0, 1).reset(1)", "", 2, True, id="final-reset-no-classical-bits"),
    pytest.param("Circuit(2, 2**20).h(0).barrier().cx(0, 1)", "0" * 2**20, 2, False, id="wide-register"),
]

# The run's result in a fresh interpreter, so that one that works shot by shot runs into the
# timeout instead of holding up the suite; an outcome string too long to print is summarised.
UNMEASURED_CHILD = """
    import json, sys
    from _native import Circuit, run
    seed = None if sys.argv[2] == "none" else int(sys.argv[2])
    r = run({circuit}, 2**62, backend=sys.argv[1], seed=seed)
    print(json.dumps({{
        "counts": {{k if len(k) <= 8 else f"{{len(k)}} bits, {{k.count('1')}} set": v for k, v in r.counts.items()}},
        "stats": [r.backend, r.gates, r.fidelity, r.max_bond_dimension, r.peak_active_qubits],
    }}))
"""


@pytest.mark.parametrize("seed", [SEED, None], ids=["seeded", "unseeded"])
@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("circuit, key, gates, resets", UNMEASURED)
def test_shots_that_measure_nothing_give_their_one_outcome_at_once(circuit, key, gates, resets, backend, seed):
    shots = 2**62
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(UNMEASURED_CHILD.format(circuit=circuit)), backend, str(seed).lower()],
        env=dict(os.environ, PYTHONPATH=BUILD_DIR), capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout)
    shown = key if len(key) <= 8 else f"{len(key)} bits, 0 set"
    assert result["counts"] == {shown: shots}
    expected = {
        "statevector": [backend, gates * shots if resets else gates, None, None, None],
        "stabilizer": [backend, gates, None, None, None],
        "near_clifford": [backend, gates, None, None, 0],
        "mps": [backend, gates, 1.0, 2, None],
    }[backend]
    assert result["stats"] == expected


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_measurement_after_a_reset_still_draws_every_shot(backend):
    c = Circuit(1, 2).h(0).reset(0).h(0).measure(0, 1)
    counts = run(c, 1000, backend=backend, seed=SEED).counts
    assert set(counts) == {"00", "10"} and sum(counts.values()) == 1000, f"seed {SEED}: {counts}"


def test_counts_is_a_fresh_dict_each_read():
    r = run(Circuit(1).h(0).measure(0, 0), 100, seed=SEED, backend="statevector")
    first, second = r.counts, r.counts
    assert first == second and first is not second
    del first[next(iter(first))]
    assert r.counts == second


@pytest.mark.parametrize(
    "name",
    ["counts", "backend", "fidelity", "max_bond_dimension", "peak_active_qubits", "gates", "gate_seconds",
     "measure_seconds"],
)
def test_run_result_properties_are_read_only(name):
    r = run(Circuit(1), 1, seed=SEED)
    with pytest.raises(AttributeError):
        setattr(r, name, 1)


def test_run_result_property_docstrings():
    assert RunResult.counts.__doc__ == "Counts per outcome bitstring (classical bit 0 on the right)."
    assert RunResult.backend.__doc__ == (
        'The method that ran: "statevector", "stabilizer", "mps" or\n"near_clifford".')
    assert RunResult.fidelity.__doc__ == (
        "MPS: the estimated fidelity with the exact state (product of the\n"
        "weights kept at each truncation); `None` for exact methods.")
    assert RunResult.max_bond_dimension.__doc__ == "MPS: the largest bond dimension reached."
    assert RunResult.peak_active_qubits.__doc__ == "Near-Clifford: the largest number of active qubits."
    for name in ("gates", "gate_seconds", "measure_seconds"):
        assert getattr(RunResult, name).__doc__ is None


@pytest.mark.parametrize("threads", [None, 0, True, 1, 2, 3, "cores", "allcores", "all", "pcores", "pthreads"])
def test_threads_give_the_same_counts(threads):
    c = Circuit(3).h(0).rx(0.3, 1).cx(0, 2).t(2).h(2).measure_all()
    reference = run(c, 500, seed=SEED, backend="statevector").counts
    assert run(c, 500, seed=SEED, backend="statevector", threads=threads).counts == reference, f"seed {SEED}"


def test_seed_none_is_the_same_as_no_seed():
    c = Circuit(1).x(0).measure(0, 0)
    assert run(c, 3, seed=None).counts == run(c, 3).counts == {"1": 3}


def test_run_accepts_float_like_threshold():
    assert run(Circuit(1), 1, truncation_threshold=1).counts == {"": 1}


def test_statevector_bytes_format():
    c = Circuit(2).h(0).cx(0, 1)
    data = statevector_bytes(c)
    assert type(data) is bytes and len(data) == 4 * 16
    amplitudes = np.frombuffer(data, dtype="<c16")
    expected = np.array([1, 0, 0, 1]) / np.sqrt(2)
    np.testing.assert_allclose(amplitudes, expected, atol=1e-12)
    # Bit q of the index is qubit q.
    np.testing.assert_allclose(state_of(Circuit(3).x(1)), np.eye(8)[2], atol=0)
    np.testing.assert_allclose(state_of(Circuit(0)), [1], atol=0)


@pytest.mark.parametrize("threads", [None, 0, 1, 2, "all"])
def test_statevector_bytes_threads(threads):
    c = Circuit(4).h(0).cx(0, 1).ry(0.4, 2).cz(2, 3).barrier().swap(1, 3)
    np.testing.assert_array_equal(state_of(c, threads=threads), state_of(c))


def test_unitary_bit_order_in_the_state():
    # Bit j of the matrix index is qubits[j]: with qubits [c, t] this matrix is CX(c -> t).
    cnot_low_control = [[1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0], [0, 1, 0, 0]]
    c = Circuit(3).x(2).unitary(cnot_low_control, [2, 0])
    np.testing.assert_allclose(state_of(c), np.eye(8)[0b101], atol=0)


@pytest.mark.parametrize("threads", [None, 2])
def test_measurement_in_statevector_bytes_is_an_internal_error(threads):
    c = Circuit(1).h(0).measure(0, 0)
    with pytest.raises(BaseException) as info:
        statevector_bytes(c, threads=threads)
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "statevector() needs a unitary circuit, found Measure { qubit: 0, clbit: 0 }"
    c.x(0)  # the borrow was given back
    assert len(c) == 3


def seven_qubit_permutation():
    # A 7-qubit unitary (a cyclic shift of the basis) is wider than any gate plan allows.
    d = 2**7
    return np.roll(np.eye(d), 1, axis=0)


@pytest.mark.parametrize("call", ["statevector_bytes", "run"])
@pytest.mark.parametrize("threads", [2, None])
def test_internal_error_in_a_parallel_task_reaches_python(call, threads):
    wide = Circuit(8).h(0).unitary(seven_qubit_permutation(), list(range(7)))
    with pytest.raises(BaseException) as info:
        if call == "run":
            run(wide, 10, backend="statevector", seed=SEED, threads=threads)
        else:
            statevector_bytes(wide, threads=threads)
    # The panic exception is a BaseException, so `except Exception` does not swallow it.
    assert not isinstance(info.value, Exception)
    assert type(info.value).__module__ == "tarmil.simulator"
    assert str(info.value)
    # The module stays usable: the lock was re-acquired and the borrow released.
    wide.x(7)
    assert state_of(Circuit(2).x(0), threads=threads)[1] == 1
    assert run(Circuit(1).x(0).measure(0, 0), 4, seed=SEED, threads=threads).counts == {"1": 4}


def test_the_panic_type_is_created_once():
    types = set()
    for _ in range(2):
        with pytest.raises(BaseException) as info:
            statevector_bytes(Circuit(1).reset(0))
        types.add(type(info.value))
    assert len(types) == 1
    (panic,) = types
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)


@pytest.mark.parametrize("num_clbits", [2**40, 2**62])
@pytest.mark.parametrize("shape", [
    lambda c: c.x(0).measure(0, 0),                         # sampled from the final state
    lambda c: c.x(0),                                       # no measurement: the all-zero outcome
    lambda c: c.x(0).measure(0, 0).h(0).measure(0, 7),      # re-run shot by shot
], ids=["sampled", "unmeasured", "per-shot"])
def test_outcomes_too_long_to_hold_are_refused(num_clbits, shape):
    # Every outcome string has one character per classical bit: refused before anything is
    # touched, never a crash or a bare MemoryError.
    c = shape(Circuit(1, num_clbits))
    with pytest.raises(RuntimeError, match=rf"^the `statevector` method cannot fit the records of 10 shots and "
                                           rf"{num_clbits} classical bits beside the state of 1 qubits in the "
                                           rf"\d+ bytes of memory available$"):
        run(c, 10, seed=SEED, backend="statevector")
    assert run(Circuit(1, 3).x(0).measure(0, 0), 2, seed=SEED).counts == {"001": 2}


def physical_memory():
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


@pytest.mark.skipif(physical_memory() >= 2**39, reason="this machine could hold the state")
def test_a_state_beyond_the_memory_budget_is_refused_before_it_is_mapped():
    with pytest.raises(RuntimeError, match=r"^the `statevector` method cannot fit the state of 34 qubits in the \d+ bytes of memory available$"):
        statevector_bytes(Circuit(34))
    with pytest.raises(RuntimeError, match=r"^the `statevector` method cannot fit the state of 40 qubits in the \d+ bytes of memory available$"):
        run(Circuit(40).h(0).t(0).measure(0, 0), 1, backend="statevector", precision="double")


def test_runs_on_several_threads_share_one_circuit():
    # Readers share the borrow: simultaneous runs of one circuit all succeed and agree.
    c = Circuit(12).h(0)
    for q in range(11):
        c.cx(q, q + 1).ry(0.1 * q, q)
    c.measure_all()
    expected = run(c, 300, seed=SEED, backend="statevector").counts
    results, errors = [], []

    def simulate(threads):
        try:
            results.append(run(c, 300, seed=SEED, backend="statevector", threads=threads).counts)
        except BaseException as exc:  # reported below
            errors.append(exc)

    workers = [threading.Thread(target=simulate, args=(t,)) for t in (None, 1, 2, None, 3, 2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    assert all(r == expected for r in results) and len(results) == 6, f"seed {SEED}"
    c.x(0)  # every shared borrow was given back


def test_mutation_during_a_run_is_refused_but_reading_works():
    # A per-shot run (a measurement before the last gate) long enough to overlap.
    c = Circuit(14)
    for q in range(14):
        c.h(q)
    c.measure(0, 0)
    for layer in range(4):
        for q in range(13):
            c.cx(q, q + 1).rz(0.1 * layer, q)
    c.measure_all()
    started = threading.Event()
    done = threading.Event()

    def simulate():
        started.set()
        try:
            run(c, 400, seed=SEED, backend="statevector")
        finally:
            done.set()

    worker = threading.Thread(target=simulate)
    worker.start()
    started.wait()
    refusals = 0
    reads = 0
    while not done.is_set():
        try:
            c.h(0)
        except RuntimeError as exc:
            assert str(exc) == "Already borrowed"
            refusals += 1
            assert c.num_qubits == 14
            reads += 1
    worker.join()
    if refusals == 0:
        pytest.skip("the run finished before a mutation could overlap it")
    assert reads == refusals


def test_choose_backend_auto_answers_a_method():
    assert choose_backend(Circuit(2).h(0).cx(0, 1)) == "stabilizer"
    assert choose_backend(Circuit(3).h(0).t(0).rx(0.3, 1).ccx(0, 1, 2), precision="double") in (
        "statevector", "near_clifford")
