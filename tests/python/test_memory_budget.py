"""Every size decision follows the memory the process may use, not the machine's: under an
address-space limit the automatic rule picks a method that fits, and a method that cannot fit
refuses up front. Each case runs in a fresh interpreter with its own limit."""
import os
import resource
import subprocess
import sys
import textwrap

import pytest

import _native

BUILD_DIR = os.path.dirname(os.path.abspath(_native.__file__))
LIMIT = 2 << 30


def run_limited(code, limit=LIMIT):
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                           preexec_fn=limit_address_space, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return child.stdout.splitlines()


def test_the_rule_and_the_methods_follow_the_address_space_limit():
    lines = run_limited("""
        import _native as N
        # A gate the near-Clifford method cannot take leaves the state vector or MPS.
        def entangled(n):
            return N.Circuit(n).unitary([[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], [0, 1]).t(2)
        wide = entangled(29)
        print(N.choose_backend(wide))
        print(N.choose_backend(entangled(20)))
        try:
            N.run(wide.measure_all(), 1, backend="statevector")
        except RuntimeError as e:
            print(e)
        ghz = N.Circuit(60000).h(0)
        for q in range(1, 60000):
            ghz.cx(q - 1, q)
        print(N.choose_backend(ghz))
        try:
            N.run(ghz, 1, backend="stabilizer")
        except RuntimeError as e:
            print(e)
    """)
    assert lines[0] == "mps"
    assert lines[1] == "statevector"
    assert lines[2].startswith("the `statevector` method cannot fit the state of 29 qubits in the ")
    assert lines[2].endswith(" bytes of memory available")
    budget = int(lines[2].split(" in the ")[1].split()[0])
    assert 0 < budget < LIMIT
    assert lines[3] == "mps"
    assert lines[4].startswith("the `stabilizer` method cannot fit the tableau of 60000 qubits in the ")


# Under these limits the MPS method's library fits beside the default pool's threads or not
# according to how many of the threads' allocation arenas exist when the budget is read; they
# must exist, or not, the same way in every process. Under the largest, the half of the room
# the pool leaves to the data holds the library and the run.
@pytest.mark.parametrize("kib, must_run", [(400_000, False), (500_000, False), (700_000, True)])
def test_the_same_call_under_the_same_limit_ends_the_same_way_as_the_rule_said(kib, must_run):
    code = """
        import re
        import _native as N
        circuit = N.Circuit(40)
        for q in range(40):
            circuit.h(q)
        for q in range(25):
            circuit.t(q)
        circuit.measure_all()
        chosen = N.choose_backend(circuit)
        try:
            print(chosen, "ran", N.run(circuit, 10, seed=1).backend)
        except (MemoryError, RuntimeError) as e:
            print(chosen, type(e).__name__, re.sub("[0-9]+", "#", str(e)))
    """
    endings = [run_limited(code, kib * 1024)[0] for _ in range(20)]
    assert len(set(endings)) == 1, sorted(set(endings))
    chosen, how, rest = (endings[0] + " ").split(" ", 2)
    if how == "ran":
        assert rest.strip() == chosen
    else:
        assert not must_run, endings[0]
        assert f"the `{chosen}` method" in rest, endings[0]


def mem_available():
    """The machine's MemAvailable in bytes, or None where the kernel does not write it."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return None


# Touches every page of a block, says so, and holds it until its input closes.
HOLDER = """
import mmap, sys
size = int(sys.argv[1])
block = mmap.mmap(-1, size)
block[::4096] = b"\\1" * (size // 4096)
print("held", flush=True)
sys.stdin.read()
"""
GIB = 1 << 30


def test_memory_other_processes_hold_is_not_in_the_budget():
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    # The largest state vector that 80 % of the physical memory takes; another process then
    # holds enough that 80 % of what is left cannot take it, with a gibibyte to spare.
    state, qubits, precision = max((2**n * width, n, precision) for n in range(16, 40)
                                   for precision, width in (("single", 8), ("double", 16))
                                   if 2**n * width <= 0.8 * physical)
    hold = (physical - int(state / 0.8) + GIB) // 4096 * 4096
    available = mem_available()
    if available is None:
        pytest.skip("the kernel writes no MemAvailable")
    if hold > 8 * GIB or available < hold + 2 * GIB:
        pytest.skip(f"cannot hold {hold >> 20} MiB here ({available >> 20} MiB available)")
    # Every qubit active in the near-Clifford method, whose vectors fit no better than the state.
    circuit = _native.Circuit(qubits)
    for q in range(qubits):
        circuit.h(q)
    for q in range(qubits):
        circuit.t(q)
    circuit.crz(0.3, 0, 1)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(hold)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        chosen = _native.choose_backend(circuit, precision=precision)
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    assert chosen != "statevector", (qubits, precision, hold, mem_available())
