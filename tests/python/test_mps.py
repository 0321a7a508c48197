"""The MPS method from Python: counts against the state vector, the automatic choice, seeds on
every pool, and the errors a user can cause."""
import math
import threading

import numpy as np
import pytest

from _native import Circuit, choose_backend, run

SEED = 2026


def random_unitary(dim, rng):
    z = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def random_circuit(n, gates, rng):
    """Gates on 1 to 4 random (mostly non-adjacent) qubits, then every qubit measured."""
    c = Circuit(n)
    for _ in range(gates):
        width = min(n, int(rng.integers(1, 5)))
        qubits = [int(q) for q in rng.permutation(n)[:width]]
        c.unitary(random_unitary(2**width, rng).tolist(), qubits)
    return c.measure_all()


def chi_square(a, b):
    """Two-sample statistic for equal shot counts, with its degrees of freedom."""
    keys = set(a) | set(b)
    stat = sum((a.get(k, 0) - b.get(k, 0)) ** 2 / (a.get(k, 0) + b.get(k, 0)) for k in keys)
    return stat, max(len(keys) - 1, 1)


@pytest.mark.parametrize("n, gates", [(1, 4), (3, 12), (6, 25), (9, 30), (12, 40)])
def test_counts_follow_the_state_vector(n, gates):
    rng = np.random.default_rng(SEED + n)
    c = random_circuit(n, gates, rng)
    shots = 4000
    sv = run(c, shots, backend="statevector", seed=SEED, precision="double")
    mps = run(c, shots, backend="mps", seed=SEED + 1, max_bond_dimension=4096, truncation_threshold=0.0)
    assert mps.backend == "mps" and mps.fidelity == 1.0
    stat, dof = chi_square(sv.counts, mps.counts)
    assert stat < dof + 6 * math.sqrt(2 * dof) + 10, f"seed {SEED + n}: chi2 {stat:.1f} on {dof}"


def test_auto_picks_mps_when_the_state_does_not_fit():
    rng = np.random.default_rng(SEED)
    c = Circuit(40).h(0)
    c.unitary(random_unitary(4, rng).tolist(), [0, 39]).measure_all()
    assert choose_backend(c) == "mps"
    r = run(c, 100, seed=SEED)
    assert r.backend == "mps"
    assert sum(r.counts.values()) == 100
    assert isinstance(r.fidelity, float) and isinstance(r.max_bond_dimension, int)


def test_seeded_counts_do_not_depend_on_threads():
    rng = np.random.default_rng(SEED)
    c = random_circuit(10, 30, rng)
    results = [run(c, 1000, backend="mps", seed=SEED, threads=t, max_bond_dimension=8) for t in (1, 2, 8)]
    assert all(r.counts == results[0].counts for r in results), f"seed {SEED}"
    assert len({r.fidelity for r in results}) == 1


def test_runs_from_several_python_threads_at_once_count_as_a_run_alone():
    # Concurrent runs share the linear-algebra library, each decomposition on one thread of it,
    # whatever the pools: every seeded count is that of the same run made alone.
    rng = np.random.default_rng(SEED)
    per_shot = Circuit(6)
    for part in range(2):
        for _ in range(10):
            qubits = [int(q) for q in rng.permutation(6)[:2]]
            per_shot.unitary(random_unitary(4, rng).tolist(), qubits)
        if part == 0:
            per_shot.measure(0, 0).reset(3)
    circuits = [random_circuit(10, 30, rng), per_shot.measure_all()]
    alone = [run(c, 600, backend="mps", seed=SEED, threads=1, max_bond_dimension=8).counts for c in circuits]
    pools = [None, 4, 1, 2]
    together = threading.Barrier(8)
    results = [None] * 8

    def call(i):
        together.wait()
        results[i] = run(circuits[i % 2], 600, backend="mps", seed=SEED, threads=pools[i % 4],
                         max_bond_dimension=8).counts

    callers = [threading.Thread(target=call, args=(i,)) for i in range(8)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    for i, counts in enumerate(results):
        assert counts == alone[i % 2], f"seed {SEED}, circuit {i % 2}, threads {pools[i % 4]}"


@pytest.mark.parametrize(
    "circuit, options, message",
    [
        (lambda: Circuit(0), {}, "an MPS needs at least one qubit"),
        (lambda: Circuit(0), {"max_bond_dimension": 0}, "an MPS needs at least one qubit"),
        (lambda: Circuit(2).h(0), {"max_bond_dimension": 0}, "assertion failed: truncation.max_bond >= 1"),
        (lambda: Circuit(2).h(0).rx(math.nan, 1), {},
         "the MPS method needs finite gates: instruction 1 (RX) has an angle or a matrix entry that is not finite"),
        (lambda: Circuit(2).u(0.1, math.inf, 0.0, 0), {},
         "the MPS method needs finite gates: instruction 0 (U) has an angle or a matrix entry that is not finite"),
    ],
)
def test_user_mistakes_raise_runtime_error(circuit, options, message):
    with pytest.raises(RuntimeError) as info:
        run(circuit(), 10, backend="mps", seed=SEED, **options)
    assert str(info.value) == message
    # The module is still usable.
    assert run(Circuit(1).x(0).measure(0, 0), 3, backend="mps", seed=SEED).counts == {"1": 3}


def test_a_global_phase_is_skipped():
    c = Circuit(2).unitary([[1j]], []).x(1).measure_all()
    assert run(c, 7, backend="mps", seed=SEED).counts == {"10": 7}
