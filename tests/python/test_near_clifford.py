"""The near-Clifford method from Python: counts against the state vector, seeds on every pool,
deep branching, the automatic rule and the refusals."""
import math
import random

import pytest

from _native import Circuit, choose_backend, run

SEED = 4108


def two_sample_chi_square(a, b):
    """Statistic and degrees of freedom of two equally sized samples over the same outcomes."""
    keys = set(a) | set(b)
    stat = sum((a.get(k, 0) - b.get(k, 0)) ** 2 / (a.get(k, 0) + b.get(k, 0)) for k in keys)
    return stat, max(len(keys) - 1, 1)


def t_circuit(seed, n=4, layers=5, mid=True):
    """Random Clifford+T layers with mid-circuit measurements and resets, measured at the end."""
    rng = random.Random(seed)
    c = Circuit(n, 2 * n)
    for layer in range(layers):
        for q in range(n):
            rng.choice([c.h, c.s, c.t, c.tdg, c.x])(q)
        a, b = rng.sample(range(n), 2)
        c.cx(a, b)
        c.rz(rng.uniform(-3, 3), rng.randrange(n))
        if mid and layer % 2 == 1:
            q = rng.randrange(n)
            c.measure(q, n + q)
            if rng.random() < 0.5:
                c.reset(rng.randrange(n))
        c.h(rng.randrange(n)).t(rng.randrange(n))
    for q in range(n):
        c.measure(q, q)
    return c


@pytest.mark.parametrize("case", range(6))
def test_counts_follow_the_statevector_method(case):
    c = t_circuit(SEED + case, mid=case % 3 != 0)
    shots = 20000
    ours = run(c, shots, seed=SEED + case, backend="near_clifford")
    theirs = run(c, shots, seed=SEED + case + 1, backend="statevector")
    assert ours.backend == "near_clifford"
    assert sum(ours.counts.values()) == shots
    stat, df = two_sample_chi_square(ours.counts, theirs.counts)
    # Far beyond any plausible value for these degrees of freedom (p < 1e-6).
    assert stat < df + 7 * math.sqrt(2 * df) + 20, f"seed {SEED + case}: chi2 {stat} with {df} dof"
    assert 0 < ours.peak_active_qubits <= 4


def sixteen_active():
    """A dense part of 2^16 amplitudes, large enough for the pool's index loops and sums."""
    c = Circuit(16, 17)
    for q in range(16):
        c.h(q).t(q)
    for q in range(15):
        c.cx(q, q + 1)
    c.measure(3, 16).h(3).t(3)
    for q in range(16):
        c.h(q).measure(q, q)
    return c


@pytest.mark.parametrize("make", [lambda: t_circuit(SEED, n=6, layers=8), sixteen_active])
def test_a_seed_gives_the_same_counts_on_every_pool(make):
    c = make()
    expected = run(c, 3000, seed=SEED, backend="near_clifford")
    for threads in (1, 2, 8):
        r = run(c, 3000, seed=SEED, backend="near_clifford", threads=threads)
        assert r.counts == expected.counts, f"seed {SEED}, threads {threads}"
        assert r.peak_active_qubits == expected.peak_active_qubits


def test_ten_thousand_mid_circuit_measurements_do_not_exhaust_the_stack():
    # Each random round splits a shot or two off the main group: a chain of about a thousand
    # splits, each nested in the last if the sampler recursed into both sides.
    shots = 100_000
    theta = 2 * math.asin(math.sqrt(1.0 / shots))
    c = Circuit(1, 1)
    for _ in range(8000):
        c.measure(0, 0).reset(0)
    for _ in range(2000):
        c.ry(theta, 0).measure(0, 0).reset(0)
    r = run(c, shots, seed=SEED, backend="near_clifford")
    assert sum(r.counts.values()) == shots
    assert r.counts.get("1", 0) < 20, f"seed {SEED}"


def test_wide_circuits_with_few_rotations():
    n = 300
    c = Circuit(n, n)
    for q in range(n):
        c.h(q)
    for q in range(0, n - 1):
        c.cx(q, q + 1)
    c.t(0).t(150).h(150)
    for q in range(n):
        c.measure(q, q)
    assert choose_backend(c) == "near_clifford"
    r = run(c, 500, seed=SEED)
    assert r.backend == "near_clifford"
    assert r.peak_active_qubits == 2
    assert sum(r.counts.values()) == 500


def test_the_automatic_rule_compares_costs():
    # One rotation, peak 1: 2 * 1 * 32 = 64 against 2^n * 1.
    assert choose_backend(Circuit(10).rx(0.3, 0)) == "near_clifford"
    assert choose_backend(Circuit(4).rx(0.3, 0)) == "statevector"
    r = run(Circuit(10, 1).rx(0.3, 0).measure(0, 0), 10, seed=1)
    assert r.backend == "near_clifford"
    assert r.peak_active_qubits == 1
    assert run(Circuit(4).rx(0.3, 0), 10).peak_active_qubits is None


def test_refusals():
    with pytest.raises(RuntimeError, match=r"^the circuit has gates the near-Clifford backend does not support$"):
        run(Circuit(2).h(0).unitary([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], [0, 1]), 5,
            backend="near_clifford")
    with pytest.raises(RuntimeError, match=r"^the `near_clifford` method cannot fit the tableau of 4194304 qubits in the \d+ bytes of memory available$"):
        run(Circuit(1 << 22).t(0), 1, backend="near_clifford")
    # A non-finite angle would leave every draw at outcome 0.
    for angle in (float("nan"), float("inf")):
        with pytest.raises(RuntimeError, match=r"^the `near_clifford` method needs finite gates: instruction 1 \(RX\) "
                                               r"has an angle or a matrix entry that is not finite$"):
            run(Circuit(2).h(0).rx(angle, 1).measure_all(), 10, backend="near_clifford")
    # Nor does the rule pick it: the state vector cannot hold 2^22 qubits either, so MPS.
    assert choose_backend(Circuit(1 << 22).t(0)) == "mps"
    # The two-qubit unitary is not near-Clifford, so the rule never picks the method for it.
    c = Circuit(12).t(0).unitary([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], [0, 1])
    assert choose_backend(c) == "statevector"
