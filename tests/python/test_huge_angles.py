"""Huge but finite gate angles: every method and the automatic rule follow the state vector."""
import cmath
import math

import numpy as np
import pytest

from _native import Circuit, choose_backend, run, statevector_bytes

SEED = 4242
SHOTS = 4000
METHODS = ["auto", "statevector", "near_clifford", "mps"]


def ones_within_five_sigma(counts, p_one):
    ones = counts.get("1", 0)
    sigma = math.sqrt(SHOTS * p_one * (1 - p_one))
    return abs(ones - SHOTS * p_one) <= 5 * sigma + 1


# Each rotation sits whole quarter turns away in quotient by the double nearest pi/2, yet is
# none: H, the rotation and H leave qubit 0 at one with the probability given.
@pytest.mark.parametrize(
    "build, p_one",
    [
        (lambda c: c.rx(1e300, 0), math.sin(1e300 / 2) ** 2),
        (lambda c: c.ry(3e16, 0), math.sin(3e16 / 2) ** 2),
        (lambda c: c.h(0).rz(2.0**60, 0).h(0), math.sin(2.0**60 / 2) ** 2),
        (lambda c: c.h(0).h(1).rzz(7e18, 0, 1).h(0), math.sin(7e18 / 2) ** 2),
    ],
    ids=["rx", "ry", "rz", "rzz"],
)
def test_huge_rotations_are_not_taken_for_quarter_turns(build, p_one):
    c = build(Circuit(2, 1)).measure(0, 0)
    assert choose_backend(c) != "stabilizer"
    with pytest.raises(RuntimeError, match=r"is not a Clifford gate$"):
        run(c, 1, backend="stabilizer")
    auto = run(c, SHOTS, seed=SEED)
    assert auto.counts == run(c, SHOTS, backend=auto.backend, seed=SEED).counts
    for method in METHODS:
        assert ones_within_five_sigma(run(c, SHOTS, backend=method, seed=SEED).counts, p_one), (method, SEED)


def test_rx_1e300_gives_the_state_vector_distribution_under_auto():
    c = Circuit(1, 1).rx(1e300, 0).measure(0, 0)
    assert choose_backend(c) == "statevector"
    assert run(c, 10000, seed=SEED).counts == run(c, 10000, backend="statevector", seed=SEED).counts


# 4.865097160998706e16 is within 2e-16 of 2 mod 4 quarter turns: RX by it is X up to a phase,
# and U with phi 1 and lam 3 mod 4 quarter turns (the sum overflows) is H S H up to a phase.
@pytest.mark.parametrize(
    "build, outcome",
    [
        (lambda c: c.rx(4.865097160998706e16, 0), "1"),
        (lambda c: c.h(0).u(math.pi / 2, 1.2168106490773976e308, 9.198887658373427e307, 0).h(0), "0"),
    ],
    ids=["rx", "u"],
)
def test_huge_whole_quarter_turns_stay_clifford(build, outcome):
    c = build(Circuit(1, 1)).measure(0, 0)
    assert choose_backend(c) == "stabilizer"
    for method in METHODS + ["stabilizer"]:
        assert run(c, 100, backend=method, seed=SEED).counts == {outcome: 100}, method


def u_matrix(theta, phi, lam):
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    e_phi, e_lam = cmath.exp(1j * phi), cmath.exp(1j * lam)
    return np.array([[c, -s * e_lam], [s * e_phi, c * e_phi * e_lam]])


@pytest.mark.parametrize(
    "theta, phi, lam",
    [(0.5, 1.0, 1e16), (0.5, 1e16, 1.0), (1.0, 1e10, 0.1), (0.3, 1e15, 0.3), (1.2, 1e308, 1e308),
     (2.0, -1e308, -1e308), (0.1, 1.7976931348623157e308, 1.7976931348623157e308)],
)
def test_u_with_huge_phases_keeps_the_norm(theta, phi, lam):
    state = np.frombuffer(statevector_bytes(Circuit(1).h(0).u(theta, phi, lam, 0)), dtype="<c16")
    assert abs(np.linalg.norm(state) - 1) < 1e-15
    np.testing.assert_allclose(state, u_matrix(theta, phi, lam) @ np.array([1, 1]) / math.sqrt(2), rtol=0, atol=1e-15)


@pytest.mark.parametrize("method", METHODS)
def test_u_with_phases_of_1e308_runs_on_every_method(method):
    c = Circuit(1, 1).h(0).u(0.5, 1e308, 1e308, 0).h(0).measure(0, 0)
    hadamard = np.array([[1, 1], [1, -1]]) / math.sqrt(2)
    p_one = abs((hadamard @ u_matrix(0.5, 1e308, 1e308) @ hadamard)[1, 0]) ** 2
    assert ones_within_five_sigma(run(c, SHOTS, backend=method, seed=SEED).counts, p_one), (method, SEED)
