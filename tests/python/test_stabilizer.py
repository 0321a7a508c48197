"""The stabilizer method from Python: automatic choice, wide circuits, refusals and seeds."""
import pytest

from _native import Circuit, choose_backend, run

SEED = 2026


def ghz(n):
    c = Circuit(n, n).h(0)
    for q in range(n - 1):
        c.cx(q, q + 1)
    for q in range(n):
        c.measure(q, q)
    return c


def test_clifford_circuits_run_on_the_stabilizer_method_under_auto():
    c = ghz(200)
    assert choose_backend(c) == "stabilizer"
    r = run(c, 2000, seed=SEED)
    assert r.backend == "stabilizer"
    assert set(r.counts) <= {"0" * 200, "1" * 200}, f"seed {SEED}"
    assert sum(r.counts.values()) == 2000
    assert r.gates == 200
    assert run(Circuit(3, 1).measure(0, 0), 5).backend == "stabilizer"


def test_named_method_refuses_what_it_cannot_run():
    with pytest.raises(RuntimeError, match=r"^T is not a Clifford gate$"):
        run(Circuit(1).t(0), 0, backend="stabilizer")
    with pytest.raises(RuntimeError, match=r"^RZ\(0\.1\) is not a Clifford gate$"):
        run(Circuit(2).h(0).rz(0.1, 1), 10, backend="stabilizer")
    with pytest.raises(RuntimeError, match=r"^the `stabilizer` method cannot fit the tableau of 4194304 qubits in the \d+ bytes of memory available$"):
        run(Circuit(1 << 22), 1, backend="stabilizer")


def test_a_seed_gives_the_same_counts_on_every_pool():
    c = Circuit(100, 20)
    for rnd in range(2):
        for q in range(100):
            c.h(q)
        for q in range(8):
            c.measure(q + 10 * rnd, q + 10 * rnd)
        for q in range(100):
            c.x(q)
        c.measure(8 + 10 * rnd, 8 + 10 * rnd)
        for q in range(0, 99, 2):
            c.cx(q, q + 1)
        c.measure(9 + 10 * rnd, 9 + 10 * rnd)
    expected = run(c, 2000, seed=SEED, backend="stabilizer").counts
    for threads in (1, 2, 3, 8):
        assert run(c, 2000, seed=SEED, backend="stabilizer", threads=threads).counts == expected, f"seed {SEED}, threads {threads}"
