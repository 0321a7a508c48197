"""Statevector runs end to end: final states against an independent numpy simulator, the two
measurement modes, seeded determinism across thread counts, and failures of broken states."""

import math
import random

import numpy as np
import pytest

import _native

SQ = 0.7071067811865476  # the double nearest to 1/sqrt(2)


# ---------------------------------------------------------------------------------------------
# An independent reference simulator: gate matrices written out from their textbook forms and
# applied to a (2,)*n tensor whose axis n-1-q is qubit q.


def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def base_matrices(kind, a):
    theta = a[0] if a else 0.0
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    table = {
        "id": lambda: np.eye(2),
        "h": lambda: np.array([[SQ, SQ], [SQ, -SQ]]),
        "x": lambda: np.array([[0, 1], [1, 0]]),
        "y": lambda: np.array([[0, -1j], [1j, 0]]),
        "z": lambda: np.diag([1, -1]),
        "s": lambda: np.diag([1, 1j]),
        "sdg": lambda: np.diag([1, -1j]),
        "t": lambda: np.diag([1, np.exp(0.25j * math.pi)]),
        "tdg": lambda: np.diag([1, np.exp(-0.25j * math.pi)]),
        "sx": lambda: 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]),
        "sxdg": lambda: 0.5 * np.array([[1 - 1j, 1 + 1j], [1 + 1j, 1 - 1j]]),
        "rx": lambda: np.array([[c, -1j * s], [-1j * s, c]]),
        "ry": lambda: np.array([[c, -s], [s, c]]),
        "rz": lambda: rz(a[0]),
        "p": lambda: np.diag([1, np.exp(1j * a[0])]),
        "u": lambda: np.array([[c, -np.exp(1j * a[2]) * s],
                               [np.exp(1j * a[1]) * s, np.exp(1j * (a[1] + a[2])) * c]]),
        "swap": lambda: np.eye(4)[[0, 2, 1, 3]],
        "rzz": lambda: np.diag(np.exp(-0.5j * a[0] * np.array([1, -1, -1, 1]))),
        "rxx": lambda: c * np.eye(4) - 1j * s * np.eye(4)[::-1],
    }
    return np.asarray(table[kind](), dtype=complex)


def controlled(base, controls):
    """Controls on the low bits of the index, all required to be 1."""
    d = base.shape[0]
    full = np.eye(d << controls, dtype=complex)
    sel = [i for i in range(d << controls) if i & ((1 << controls) - 1) == (1 << controls) - 1]
    full[np.ix_(sel, sel)] = base
    return full


# name -> (number of angles, number of qubits, reference matrix builder)
CONTROLLED = {"cx": "x", "cy": "y", "cz": "z", "ch": "h", "cp": "p", "crx": "rx", "cry": "ry",
              "crz": "rz", "cswap": "swap", "ccx": "x"}
GATES = {
    **{k: (0, 1) for k in ["id", "h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg"]},
    **{k: (1, 1) for k in ["rx", "ry", "rz", "p"]},
    "u": (3, 1),
    **{k: (0, 2) for k in ["cx", "cy", "cz", "ch", "swap"]},
    **{k: (1, 2) for k in ["cp", "crx", "cry", "crz", "rzz", "rxx"]},
    "ccx": (0, 3), "cswap": (0, 3),
}


def reference_matrix(name, angles):
    if name in CONTROLLED:
        return controlled(base_matrices(CONTROLLED[name], angles), 2 if name == "ccx" else 1)
    return base_matrices(name, angles)


def apply(psi, n, u, qubits):
    k = len(qubits)
    if k == 0:
        return psi * u[0, 0]
    tensor = u.reshape((2,) * (2 * k))
    axes = [n - 1 - q for q in reversed(qubits)]
    psi = np.tensordot(tensor, psi, axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(psi, list(range(k)), axes)


def random_unitary(k, rng):
    z = rng.normal(size=(1 << k, 1 << k)) + 1j * rng.normal(size=(1 << k, 1 << k))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / abs(np.diag(r)))


def add_gate(circuit, name, angles, qubits):
    getattr(circuit, name)(*angles, *qubits)


def state_of(circuit):
    raw = _native.statevector_bytes(circuit)
    return np.frombuffer(raw, dtype="<c16")


# ---------------------------------------------------------------------------------------------
# Final states


def random_circuit(n, count, seed, across=()):
    """A random circuit over all 30 gate kinds; `across` adds fixed gates on given qubits."""
    rng = random.Random(seed)
    nrng = np.random.default_rng(seed)
    circuit = _native.Circuit(n)
    psi = np.zeros((2,) * n, dtype=complex)
    psi[(0,) * n] = 1
    steps = [(name, list(qubits)) for name, qubits in across]
    names = [g for g in GATES if GATES[g][1] <= n]
    for _ in range(count):
        steps.insert(rng.randrange(len(steps) + 1), (rng.choice(names + ["unitary"]), None))
    for name, qubits in steps:
        if name == "unitary":
            k = rng.randint(0, min(3, n))
            qubits = qubits or rng.sample(range(n), k)
            u = random_unitary(len(qubits), nrng)
            circuit.unitary(u.tolist(), qubits)
        else:
            nangles, arity = GATES[name]
            angles = [rng.uniform(-4, 4) for _ in range(nangles)]
            qubits = qubits or rng.sample(range(n), arity)
            add_gate(circuit, name, angles, qubits)
            u = reference_matrix(name, angles)
        if rng.random() < 0.05:
            circuit.barrier()
        psi = apply(psi, n, u, qubits)
    return circuit, psi.reshape(-1)


# Gates that cross the cache-blocking boundary on 22 qubits (regions hold 16 qubits in double
# precision, so qubits 16 and up select regions).
ACROSS = [("cx", [0, 21]), ("cx", [21, 0]), ("h", [21]), ("ccx", [20, 1, 17]), ("cswap", [19, 0, 21]),
          ("rzz", [3, 18]), ("crx", [16, 15]), ("swap", [2, 20]), ("cp", [21, 20]),
          ("unitary", [21, 5, 17]), ("rxx", [17, 18]), ("cz", [18, 21])]


@pytest.mark.parametrize("n,count,seed", [(1, 30, 1), (2, 40, 2), (3, 60, 3), (5, 80, 4),
                                          (8, 120, 5), (13, 80, 6), (17, 60, 7), (18, 60, 8),
                                          (22, 40, 9)])
def test_final_state_matches_reference(n, count, seed):
    across = [(name, q) for name, q in ACROSS if max(q) < n] if n >= 18 else []
    circuit, expected = random_circuit(n, count, seed, across)
    actual = state_of(circuit)
    assert actual.shape == expected.shape
    err = np.max(np.abs(actual - expected))
    assert err <= 1e-12, f"seed {seed}: max error {err}"


def test_final_state_of_small_cases():
    assert state_of(_native.Circuit(0)).tolist() == [1.0]
    raw = _native.statevector_bytes(_native.Circuit(0))
    assert raw == np.array([1.0, 0.0], dtype="<f8").tobytes()
    h = state_of(_native.Circuit(2).h(0))
    assert h.tolist() == [SQ, SQ, 0, 0]
    # A global phase on no qubits multiplies the state, on both the blocked and unblocked paths.
    for n in (3, 18):
        c = _native.Circuit(n).h(n - 1)
        c.unitary([[1j]], [])
        got = state_of(c)
        assert got[0] == pytest.approx(1j * SQ) and got[1 << (n - 1)] == pytest.approx(1j * SQ)


def test_measurement_in_statevector_is_a_panic_and_the_module_survives():
    c = _native.Circuit(2, 1).h(0).measure(0, 0)
    with pytest.raises(BaseException) as info:
        _native.statevector_bytes(c)
    assert not isinstance(info.value, Exception)
    assert "statevector() needs a unitary circuit, found Measure { qubit: 0, clbit: 0 }" in str(info.value)
    r = _native.Circuit(1, 1).reset(0)
    with pytest.raises(BaseException, match=r"found Reset \{ qubit: 0 \}"):
        _native.statevector_bytes(r)
    assert state_of(_native.Circuit(1).x(0)).tolist() == [0, 1]


# ---------------------------------------------------------------------------------------------
# Runs


def sv_run(circuit, shots, **kw):
    kw.setdefault("backend", "statevector")
    return _native.run(circuit, shots, **kw)


def terminal_circuit():
    c = _native.Circuit(5)
    c.h(0).cx(0, 1).ry(0.7, 2).cx(2, 3).rx(1.3, 4).cz(1, 4).t(3)
    return c.measure_all()


def per_shot_circuit():
    c = _native.Circuit(4, 4)
    c.h(0).ry(0.9, 1).measure(0, 0).cx(0, 2).h(3).measure(3, 1).cry(1.1, 1, 2).measure(2, 2)
    c.reset(1).rx(0.4, 1).measure(1, 3)
    return c


def wide_per_shot_circuit():
    """19 qubits: cache-blocked gate calls and probabilities summed over many chunks."""
    c = _native.Circuit(19, 3)
    for q in range(19):
        c.ry(0.3 + 0.1 * q, q)
    c.cx(0, 18).measure(18, 0).crx(0.8, 18, 1).h(17).cz(17, 2).measure(1, 1).rzz(0.4, 3, 16)
    return c.measure(16, 2)


@pytest.mark.parametrize("make,shots", [(terminal_circuit, 3000), (per_shot_circuit, 3000),
                                        (wide_per_shot_circuit, 40)])
@pytest.mark.parametrize("precision", ["single", "double"])
def test_seeded_counts_do_not_depend_on_threads(make, shots, precision):
    circuit = make()
    results = [sv_run(circuit, shots, seed=1234, precision=precision, threads=t).counts
               for t in (None, 1, 3, "all")]
    assert all(r == results[0] for r in results), results
    assert sum(results[0].values()) == shots
    other = sv_run(circuit, shots, seed=1235, precision=precision).counts
    assert other != results[0]


def test_zero_shots():
    for c in (terminal_circuit(), per_shot_circuit()):
        r = sv_run(c, 0, seed=1)
        assert r.counts == {}
    assert sv_run(terminal_circuit(), 0).gates == 7
    assert sv_run(per_shot_circuit(), 0).gates == 0


@pytest.mark.parametrize("first,second,expected", [(0, 1, "0"), (1, 0, "1")])
def test_a_classical_bit_keeps_the_last_measurement(first, second, expected):
    # q0 = 1, q1 = 0; both measured into classical bit 0 after the last gate (sampled mode).
    c = _native.Circuit(2).x(0).measure(first, 0).measure(second, 0)
    assert sv_run(c, 50, seed=3).counts == {expected: 50}


def test_measure_x_measure_gives_one():
    c = _native.Circuit(1).measure(0, 0).x(0).measure(0, 0)
    r = sv_run(c, 200, seed=5)
    assert r.counts == {"1": 200}
    assert r.gates == 200


def repeated_resets_then_one():
    """Twenty resets leave the single-precision norm a little off 1, then the qubit is surely 1."""
    c = _native.Circuit(1)
    for _ in range(20):
        c.rx(-1.5707963267948966, 0).sx(0).x(0).reset(0)
    return c.x(0).measure(0, 0)


# Seeds 2, 3, 7 and 12345 drew into the gap that single-precision rounding leaves between the
# probability of 1 and the norm: the collapse onto an outcome without amplitude emptied the state
# or counted a '0'.
@pytest.mark.parametrize("seed", [2, 3, 7, 12345])
@pytest.mark.parametrize("threads", [1, 4])
def test_a_certain_outcome_survives_a_norm_below_one(seed, threads):
    r = sv_run(repeated_resets_then_one(), 200_000, seed=seed, precision="single", threads=threads)
    assert r.counts == {"1": 200_000}


def test_trailing_reset_switches_to_per_shot_mode():
    sampled = _native.Circuit(1).h(0).measure(0, 0)
    per_shot = sampled.copy().reset(0)
    a = sv_run(sampled, 4000, seed=11)
    b = sv_run(per_shot, 4000, seed=11)
    assert a.gates == 1 and b.gates == 4000
    for r in (a, b):
        assert set(r.counts) == {"0", "1"}
        assert abs(r.counts["0"] - 2000) < 200


def test_gates_count_every_shot_in_per_shot_mode():
    c = _native.Circuit(2, 2).h(0).measure(0, 0).cx(0, 1).x(1).measure(1, 1)
    r = sv_run(c, 5, seed=2)
    assert r.gates == 3 * 5
    assert r.backend == "statevector"
    assert r.gate_seconds >= 0 and r.measure_seconds >= 0


def test_reset_leaves_zero_and_its_x_is_not_counted():
    c = _native.Circuit(1, 1).x(0).reset(0).measure(0, 0)
    r = sv_run(c, 100, seed=4)
    assert r.counts == {"0": 100}
    assert r.gates == 100


def test_unwritten_bits_and_no_bits():
    c = _native.Circuit(2, 3).x(1).measure(1, 2)
    assert sv_run(c, 10, seed=1).counts == {"100": 10}
    assert sv_run(_native.Circuit(3).h(0), 7, seed=1).counts == {"": 7}
    assert sv_run(_native.Circuit(0), 4, seed=1).counts == {"": 4}
    r = sv_run(_native.Circuit(0, 2).measure_all(), 4, seed=1)
    assert r.counts == {"00": 4}


def chi_square(counts, probs, shots):
    stat = 0.0
    for key, p in probs.items():
        expected = shots * p
        stat += (counts.get(key, 0) - expected) ** 2 / expected
    assert set(counts) <= set(probs)
    return stat


@pytest.mark.parametrize("precision", ["single", "double"])
@pytest.mark.parametrize("n", [3, 6, 16, 19])
def test_counts_agree_with_the_exact_distribution(precision, n):
    seed = 100 + n
    circuit, psi = random_circuit(n, 25 + 2 * n, seed)
    probs = np.abs(psi) ** 2
    measured = min(n, 6)  # keep the number of outcomes small enough for every bin to fill
    marg = probs.reshape((-1, 1 << measured)).sum(axis=0)
    circuit = circuit.copy()
    for q in range(measured):
        circuit.measure(q, q)
    shots = 200_000
    r = sv_run(circuit, shots, seed=seed, precision=precision)
    keys = {format(i, f"0{measured}b"): p for i, p in enumerate(marg) if p * shots >= 5}
    small = {format(i, f"0{measured}b") for i, p in enumerate(marg) if p * shots < 5}
    counts = {k: v for k, v in r.counts.items() if k not in small}
    df = len(keys) - 1
    stat = chi_square(counts, keys, shots)
    # Far beyond any plausible chi-square value for these degrees of freedom (p < 1e-6).
    assert stat < df + 7 * math.sqrt(2 * df) + 20, f"seed {seed}: chi2 {stat} with {df} dof"


def test_per_shot_counts_agree_with_the_exact_distribution():
    # Mid-circuit measurement of a Bell pair, then a rotation: P(q1 = 1 | m) is known exactly.
    c = _native.Circuit(2, 2).h(0).cx(0, 1).measure(0, 0).ry(1.0, 1).measure(1, 1)
    shots = 40_000
    r = sv_run(c, shots, seed=17)
    s2 = math.sin(0.5) ** 2
    probs = {"00": 0.5 * (1 - s2), "10": 0.5 * s2, "11": 0.5 * (1 - s2), "01": 0.5 * s2}
    assert chi_square(r.counts, probs, shots) < 3 + 7 * math.sqrt(6) + 20


@pytest.mark.parametrize("angle", [float("nan"), float("inf")])
@pytest.mark.parametrize("per_shot", [False, True])
def test_a_state_without_a_norm_is_a_runtime_error(angle, per_shot):
    c = _native.Circuit(2, 2).h(1).rx(angle, 0)
    if per_shot:
        c.measure(0, 0).h(0)
    c.measure(0, 0).measure(1, 1)
    with pytest.raises(RuntimeError, match="no valid norm"):
        sv_run(c, 10, seed=1)
    # The module goes on working.
    assert sv_run(_native.Circuit(1).x(0).measure_all(), 3, seed=1).counts == {"1": 3}


def test_shots_beyond_memory_without_measurements():
    r = sv_run(_native.Circuit(3, 2).h(0), 2**64 - 1, seed=1)
    assert r.counts == {"00": 2**64 - 1}


def test_many_shots_are_drawn_in_batches_with_every_shot_counted():
    c = _native.Circuit(3).h(0).h(1).measure_all()
    shots = (1 << 22) * 2 + 3
    r = sv_run(c, shots, seed=9)
    assert sum(r.counts.values()) == shots
    assert set(r.counts) == {"000", "001", "010", "011"}
