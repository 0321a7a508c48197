// The module functions. Arguments are converted in parameter order, then checked in a fixed
// order (backend name, threads, precision), and only then is the interpreter lock released for
// the simulation. It reads the circuit's own record, with no copy: the shared borrow held for the
// whole call keeps every writer out, and the caller's reference keeps the circuit alive. A pool
// that cannot be built on any number of workers ends the call as a failed run does, with a
// RuntimeError.
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "classes.hpp"
#include "functions.hpp"
#include "ledger.hpp"
#include "saturating.hpp"
#include "simulator/run.hpp"
#include "statevector/run.hpp"
#include "statevector/state.hpp"
#include "system.hpp"
#include "threads.hpp"

namespace binding {
namespace {

simulator::Options options(const std::string& backend, std::optional<uint64_t> seed,
                           uint64_t max_bond_dimension, double truncation_threshold) {
    std::optional<simulator::Backend> parsed = simulator::parse_backend(backend);
    if (!parsed) {
        py::value_error("unknown backend `" + backend + "` (auto, statevector, stabilizer, mps, near_clifford)");
    }
    simulator::Options settings;
    settings.seed = seed;
    settings.region_bits = 14;
    settings.max_fused_qubits = 4;
    settings.max_bond_dimension = max_bond_dimension;
    settings.truncation_threshold = truncation_threshold;
    settings.backend = *parsed;
    return settings;
}

[[noreturn]] void threads_error() { py::value_error("threads must be a number or a placement name"); }

std::optional<threads::Placement> parse_threads(PyObject* value) {
    using Kind = threads::Placement::Kind;
    if (value == nullptr || value == Py_None) return std::nullopt;
    // A count: an int (bool included) or anything with __index__, in [0, 2^64).
    if (PyLong_Check(value) || PyIndex_Check(value)) {
        py::Ref index = py::Ref::steal_or_null(PyNumber_Index(value));
        if (index) {
            unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
            if (!(n == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                return threads::Placement{Kind::Count, n < 1 ? 1 : n};
            }
        }
        // The conversion's own failures (a count out of range, an __index__ that gives no int)
        // become the message below; anything else that __index__ raised (an interrupt, a
        // borrow error) is the caller's and passes through unchanged, as for every argument.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::Error{};
        PyErr_Clear();
        threads_error();
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (data == nullptr) {
            PyErr_Clear();
            threads_error();
        }
        std::string text(data, static_cast<std::size_t>(size));
        if (text == "pcores") return threads::Placement{Kind::PCores, 1};
        if (text == "pthreads") return threads::Placement{Kind::PThreads, 1};
        if (text == "cores" || text == "allcores") return threads::Placement{Kind::Cores, 1};
        if (text == "all") return threads::Placement{Kind::All, 1};
        py::value_error("unknown thread placement `" + text + "` (pcores, pthreads, cores, all)");
    }
    threads_error();
}

// Exactly "single" (false) or "double" (true).
bool double_precision(const std::string& precision) {
    if (precision == "single") return false;
    if (precision == "double") return true;
    py::value_error("precision must be \"single\" or \"double\"");
}

[[noreturn]] void run_failed(const simulator::RunError& failure) {
    py::raise(PyExc_RuntimeError, failure.text());
}

// ---- run ----

constexpr const char* RUN_PARAMS[] = {"circuit",   "shots",     "backend",
                                      "seed",      "precision", "max_bond_dimension",
                                      "truncation_threshold", "threads"};

// Runs `work` in the call's pool (threads::run_with), whose threads leave `kept_for_run` bytes of
// the address space; a pool that cannot be built on any number of workers is the call's failure,
// returned as a failed run's.
std::optional<simulator::RunError> run_on_pool(const std::optional<threads::Placement>& placement,
                                               const std::function<void()>& work, uint64_t kept_for_run = 0) {
    try {
        threads::run_with(placement, work, kept_for_run);
        return std::nullopt;
    } catch (const threads::PoolError& failure) {
        return simulator::RunError::message(failure.message);
    }
}

// Under an address-space limit every thread a pool starts takes room from the runs for good, so
// a run is given its memory first: its method and what it needs of the address space are settled
// on the calling thread alone, before its pool is built, and the pool's threads leave that much;
// the run then takes that method and what was worked out for it. Without such a limit the
// threads take none of the run's room, and nothing is settled ahead: the run applies the rule.
simulator::RunPlan settle_run_first(const circuit::Circuit& circuit, uint64_t shots, bool use_double,
                                    const simulator::Options& settings) {
    simulator::RunPlan planned;
    planned.backend = settings.backend;
    if (!system_info::address_space_limited()) return planned;
    auto settle = [&] {
        planned = use_double ? simulator::plan<double>(circuit, shots, settings)
                             : simulator::plan<float>(circuit, shots, settings);
    };
    if (simulator::plan_may_run_dry(circuit, settings.backend)) {
        threads::run_alone(settle);
    } else {
        settle();
    }
    // The counts are read into a dict after the call, beside the run's own counts, out of the
    // share of the room the ledger allows.
    const double dict = static_cast<double>(counts_dict_bound(circuit, shots)) / system_info::USABLE_SHARE;
    planned.address_space = saturating::add(planned.address_space,
                                            dict < 0x1.0p63 ? static_cast<uint64_t>(dict) : uint64_t{1} << 63);
    return planned;
}

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        PyObject* values[8];
        py::bind({"run", RUN_PARAMS, 2}, args, nargs, kwnames, values);
        PyCircuit* circuit = as_circuit(values[0], "circuit");
        py::SharedBorrow borrow(circuit->borrow);
        uint64_t shots = py::to_u64(values[1], "shots");
        std::string backend = values[2] ? py::to_text(values[2], "backend") : "auto";
        std::optional<uint64_t> seed;
        if (values[3] != nullptr && values[3] != Py_None) seed = py::to_u64(values[3], "seed");
        std::string precision = values[4] ? py::to_text(values[4], "precision") : "single";
        uint64_t max_bond = values[5] ? py::to_u64(values[5], "max_bond_dimension") : 256;
        double threshold = values[6] ? py::to_f64(values[6], "truncation_threshold") : 1e-16;

        simulator::Options settings = options(backend, seed, max_bond, threshold);
        std::optional<threads::Placement> placement = parse_threads(values[7]);
        bool use_double = double_precision(precision);

        // Empty until the simulation has returned.
        std::variant<std::monostate, simulator::RunResult, simulator::RunError> outcome;
        {
            py::AllowThreads unlocked;
            std::optional<simulator::RunError> no_pool;
            try {
                simulator::RunPlan planned = settle_run_first(circuit->record, shots, use_double, settings);
                no_pool = run_on_pool(placement, [&] {
                    auto result = use_double ? simulator::run<double>(circuit->record, shots, settings, planned)
                                             : simulator::run<float>(circuit->record, shots, settings, planned);
                    if (auto* failure = std::get_if<simulator::RunError>(&result)) {
                        outcome = std::move(*failure);
                    } else {
                        outcome = std::get<simulator::RunResult>(std::move(result));
                    }
                }, planned.address_space);
            } catch (const threads::PoolError& failure) {
                no_pool = simulator::RunError::message(failure.message);
            }
            if (no_pool) outcome = std::move(*no_pool);
        }
        if (auto* failure = std::get_if<simulator::RunError>(&outcome)) run_failed(*failure);
        return new_run_result(std::get<simulator::RunResult>(std::move(outcome)));
    });
}

// ---- statevector_bytes ----

constexpr const char* STATEVECTOR_PARAMS[] = {"circuit", "threads"};
constexpr uint64_t STATEVECTOR_MAX_QUBITS = 34;

[[noreturn]] void export_failed(uint64_t num_qubits, Py_ssize_t size) {
    py::raise(PyExc_RuntimeError, "`statevector_bytes` ran out of memory for the " + std::to_string(size) +
                                      " bytes of the state of " + std::to_string(num_qubits) + " qubits");
}

PyObject* statevector_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        PyObject* values[2];
        py::bind({"statevector_bytes", STATEVECTOR_PARAMS, 1}, args, nargs, kwnames, values);
        PyCircuit* circuit = as_circuit(values[0], "circuit");
        py::SharedBorrow borrow(circuit->borrow);
        if (circuit->record.num_qubits > STATEVECTOR_MAX_QUBITS) {
            py::value_error("a state vector of more than 34 qubits does not fit in memory");
        }
        std::optional<threads::Placement> placement = parse_threads(values[1]);
        simulator::Options settings;
        settings.seed = std::nullopt;
        settings.region_bits = 14;
        settings.max_fused_qubits = 4;
        settings.max_bond_dimension = 256;
        settings.truncation_threshold = 1e-16;
        settings.backend = simulator::Backend::Statevector;

        // The export counts the state, then the result's pages as they are written, while the
        // state's are given back: together they touch about one state.
        const ledger::Scope counted;
        std::variant<std::monostate, state::StateVector<double>, simulator::RunError> outcome;
        {
            py::AllowThreads unlocked;
            // The pool leaves the state and the bytes it is moved to their address space.
            const uint64_t kept_for_export = system_info::address_space_limited()
                                                 ? simulator::export_address_space(circuit->record.num_qubits)
                                                 : 0;
            auto no_pool = run_on_pool(placement, [&] {
                auto result = statevector::final_state(circuit->record, settings);
                if (auto* failure = std::get_if<simulator::RunError>(&result)) {
                    outcome = std::move(*failure);
                } else {
                    outcome = std::get<state::StateVector<double>>(std::move(result));
                }
            }, kept_for_export);
            if (no_pool) outcome = std::move(*no_pool);
        }
        if (auto* failure = std::get_if<simulator::RunError>(&outcome)) run_failed(*failure);
        state::StateVector<double>& final_state = std::get<state::StateVector<double>>(outcome);
        const uint64_t num_qubits = final_state.num_qubits();
        // At most 2^34 amplitudes of 16 bytes: the size fits comfortably.
        const Py_ssize_t size = static_cast<Py_ssize_t>(final_state.len() * sizeof(matrix::Complex));
        // Its pages are untouched until the move writes them, so within a control group it costs
        // nothing yet; the system may still refuse its address space.
        py::Ref bytes = py::Ref::steal_or_null(PyBytes_FromStringAndSize(nullptr, size));
        if (!bytes) {
            PyErr_Clear();
            export_failed(num_qubits, size);
        }
        char* data = PyBytes_AsString(bytes.get());
        py::ensure(data != nullptr);
        // The move runs with the lock held, on the default pool, once any per-call pool is gone
        // (in a child of a fork that keeps out of oneTBB, on the calling thread). Under an
        // address-space limit a call given `threads` moves on a pool of them instead: the default
        // pool's threads, once started, would keep their room from every later call.
        ledger::Reserved written;
        bool refused = false;
        const std::optional<threads::Placement> move_placement =
            system_info::address_space_limited() ? placement : std::nullopt;
        auto no_pool = run_on_pool(move_placement, [&] {
            try {
                std::move(final_state).move_to(reinterpret_cast<matrix::Complex*>(data), written);
            } catch (const std::bad_alloc&) {
                refused = true;
            }
        });
        outcome = std::monostate{};
        if (no_pool) run_failed(*no_pool);
        if (refused) export_failed(num_qubits, size);
        // The bytes are Python's now, alive for as long as it keeps them.
        written.uncount_to(0);
        return bytes.release();
    });
}

// ---- choose_backend ----

constexpr const char* CHOOSE_PARAMS[] = {"circuit", "backend", "precision", "max_bond_dimension",
                                         "truncation_threshold"};

PyObject* choose_backend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        PyObject* values[5];
        py::bind({"choose_backend", CHOOSE_PARAMS, 1}, args, nargs, kwnames, values);
        PyCircuit* circuit = as_circuit(values[0], "circuit");
        py::SharedBorrow borrow(circuit->borrow);
        std::string backend = values[1] ? py::to_text(values[1], "backend") : "auto";
        std::string precision = values[2] ? py::to_text(values[2], "precision") : "single";
        uint64_t max_bond = values[3] ? py::to_u64(values[3], "max_bond_dimension") : 256;
        double threshold = values[4] ? py::to_f64(values[4], "truncation_threshold") : 1e-16;
        simulator::Options settings = options(backend, std::nullopt, max_bond, threshold);
        bool use_double = double_precision(precision);
        simulator::Backend chosen = settings.backend;
        if (chosen == simulator::Backend::Auto) {
            // As in `run`: under an address-space limit the rule is applied on the calling
            // thread alone, before any pool's threads take their room; without one, after the
            // default pool's check, as the run does.
            if (system_info::address_space_limited()) {
                try {
                    threads::run_alone([&] { chosen = simulator::choose_backend(circuit->record, use_double); });
                } catch (const threads::PoolError& failure) {
                    run_failed(simulator::RunError::message(failure.message));
                }
            } else {
                threads::check_default_pool();
                chosen = simulator::choose_backend(circuit->record, use_double);
            }
        }
        return py::new_str(simulator::backend_name(static_cast<uint8_t>(chosen))).release();
    });
}

// ---- uses_avx2 ----

PyObject* uses_avx2(PyObject*, PyObject*) { return Py_NewRef(Py_True); }

template <class Function>
PyCFunction as_cfunction(Function* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef FUNCTIONS[] = {
    {"run", as_cfunction(&run), FAST,
     "run(circuit, shots, backend=\"auto\", seed=None, precision=\"single\", max_bond_dimension=256, "
     "truncation_threshold=1e-16, threads=None)\n--\n\n"
     "Run a circuit for `shots` shots; see `tarmil.simulator.run`."},
    {"statevector_bytes", as_cfunction(&statevector_bytes), FAST,
     "statevector_bytes(circuit, threads=None)\n--\n\n"
     "The final state of a circuit without measurements or resets, as raw\n"
     "little-endian complex128 bytes (index bit `q` = qubit `q`); see\n"
     "`tarmil.simulator.statevector`."},
    {"choose_backend", as_cfunction(&choose_backend), FAST,
     "choose_backend(circuit, backend=\"auto\", precision=\"single\", max_bond_dimension=256, "
     "truncation_threshold=1e-16)\n--\n\n"
     "The backend `run` would use for this circuit and these options."},
    {"uses_avx2", as_cfunction(&uses_avx2), METH_NOARGS,
     "uses_avx2()\n--\n\nWhether tml was compiled for AVX2 + FMA (x86-64-v3) kernels."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* module_functions() { return FUNCTIONS; }

}  // namespace binding
