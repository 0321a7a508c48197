/*
 * Sends a circuit to one simulation method, either named in the options or picked by the automatic
 * rule, and works out beforehand the address space a run will need, so that a pool can be built
 * that leaves it room. plan settles the method and sizes it; run with a RunPlan then takes that
 * method without asking the rule again, and hands the near-Clifford method any plan prepared for
 * it.
 */
#include "simulator/run.hpp"

#include <algorithm>

#include "mps/linalg.hpp"
#include "mps/run.hpp"
#include "nearclifford/run.hpp"
#include "saturating.hpp"
#include "simulator/rule.hpp"
#include "stabilizer/clifford.hpp"
#include "stabilizer/run.hpp"
#include "stabilizer/tableau.hpp"
#include "statevector/run.hpp"
#include "statevector/state.hpp"
#include "system.hpp"

namespace simulator {
namespace {

// Runs a method already chosen and stamps it into the result's stats; a stabilizer failure comes
// back as a string and is wrapped as a RunError. The default branch serves the state vector.
template <class Float>
std::variant<RunResult, RunError> run_backend(const circuit::Circuit& circuit, uint64_t shots,
                                              const Options& options, Backend backend,
                                              nearclifford::Prepared* prepared) {
    auto outcome = [&]() -> std::variant<RunResult, RunError> {
        switch (backend) {
            case Backend::Stabilizer: {
                auto done = stabilizer::run(circuit, shots, options.seed);
                if (auto* message = std::get_if<std::string>(&done))
                    return RunError::message(std::move(*message));
                return std::move(std::get<RunResult>(done));
            }
            case Backend::NearClifford:
                // A plan made by plan is reused; without one (an unplanned run, or Auto resolved
                // at run time) the overload without a plan is called.
                return prepared ? nearclifford::run(circuit, shots, options.seed, *prepared)
                                : nearclifford::run(circuit, shots, options.seed);
            case Backend::Mps:
                return mps::run(circuit, shots, options);
            default:
                return statevector::run<Float>(circuit, shots, options);
        }
    }();
    if (auto* result = std::get_if<RunResult>(&outcome))
        result->stats.backend = static_cast<uint8_t>(backend);
    return outcome;
}

// The address space of a memory budget (what the budget is read from under an address-space
// limit), with a margin for what is mapped between a pool's threads and a run's start: oneTBB's
// records, about 6.5 MiB as the first pool is built, and the call's own small blocks.
uint64_t address_space_of_budget(double budget) {
    constexpr uint64_t MARGIN = uint64_t{16} << 20;
    // A budget of 2^63 or more, or a NaN, which fails the comparison, gives 2^63 instead of a cast
    // that cannot be represented; otherwise 1 GiB becomes 1 GiB plus 16 MiB, saturating at the
    // top.
    return !(budget < 0x1.0p63) ? uint64_t{1} << 63 : saturating::add(static_cast<uint64_t>(budget), MARGIN);
}

// What the C library maps for a Python object's header beside a large block: one page.
constexpr uint64_t BYTES_HEADER = 4096;

// The address space in which the ledger leaves `counted` bytes of room.
uint64_t address_space_for(uint64_t counted) {
    // Dividing by the usable share undoes the ledger's cut, so that the counted bytes are the part
    // of the result the ledger would grant.
    return address_space_of_budget(static_cast<double>(counted) / system_info::USABLE_SHARE);
}

}  // namespace

template <class Float>
std::variant<RunResult, RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                      const Options& options) {
    RunPlan unplanned;
    unplanned.backend = options.backend;
    return run<Float>(circuit, shots, options, unplanned);
}

template <class Float>
std::variant<RunResult, RunError> run(const circuit::Circuit& circuit, uint64_t shots, const Options& options,
                                      RunPlan& planned) {
    const Backend backend = planned.backend == Backend::Auto
                                ? choose_backend(circuit, std::is_same_v<Float, double>)
                                : planned.backend;
    // planned.near_clifford is null unless plan prepared one; when Auto is resolved here, the
    // rule's pick gets no plan.
    return run_backend<Float>(circuit, shots, options, backend, planned.near_clifford.get());
}

bool plan_may_run_dry(const circuit::Circuit& circuit, Backend backend) {
    return backend == Backend::NearClifford ||
           (backend == Backend::Auto && !stabilizer::is_clifford(circuit.instructions));
}

uint64_t export_address_space(uint64_t num_qubits) {
    // The answer is the larger of two figures: the state as the ledger counts it, scaled up by the
    // usable share, and the state plus its copy, mapped raw with only the margin. Capping the
    // shift at 63 keeps the amplitude count from overflowing.
    const uint64_t state = state::StateVector<double>::mapped_bytes(num_qubits);
    // The bytes object's header puts its block a page past the amplitudes.
    const uint64_t moved = saturating::add(
        saturating::mul(uint64_t{1} << std::min<uint64_t>(num_qubits, 63), sizeof(matrix::Complex)), BYTES_HEADER);
    // Both are mapped at once, beside what the pool maps as it is built, as for a run.
    return std::max(address_space_for(state), address_space_of_budget(static_cast<double>(saturating::add(state, moved))));
}

template <class Float>
RunPlan plan(const circuit::Circuit& circuit, uint64_t shots, const Options& options) {
    RunPlan planned;
    planned.backend = options.backend == Backend::Auto
                          ? choose_backend(circuit, std::is_same_v<Float, double>)
                          : options.backend;
    switch (planned.backend) {
        case Backend::Statevector:
            planned.address_space = address_space_for(statevector::bytes_counted_first<Float>(circuit, shots));
            break;
        case Backend::Stabilizer:
            // A tableau whose size does not fit in 64 bits counts as UINT64_MAX, which
            // address_space_for turns into 2^63.
            planned.address_space =
                address_space_for(stabilizer::tableau::memory_bytes(circuit.num_qubits).value_or(UINT64_MAX));
            break;
        case Backend::Mps:
            // What the linear-algebra library needs to load is added outside the share, as raw
            // address space.
            planned.address_space = saturating::add(address_space_for(mps::counted_bound(circuit, options)),
                                                    mps::linalg::room_to_load());
            break;
        case Backend::NearClifford:
            // Prepared here against the system budget and kept in the plan so that run reuses it;
            // its least memory is sized without the usable-share division.
            planned.near_clifford = nearclifford::prepare(circuit, shots, system_info::memory_budget());
            planned.address_space = address_space_of_budget(nearclifford::least_memory(*planned.near_clifford));
            break;
        default:
            break;
    }
    return planned;
}

// Both precisions are instantiated here, where the templates are defined.
template RunPlan plan<float>(const circuit::Circuit&, uint64_t, const Options&);
template RunPlan plan<double>(const circuit::Circuit&, uint64_t, const Options&);

template std::variant<RunResult, RunError> run<float>(const circuit::Circuit&, uint64_t,
                                                      const Options&);
template std::variant<RunResult, RunError> run<double>(const circuit::Circuit&, uint64_t,
                                                       const Options&);
template std::variant<RunResult, RunError> run<float>(const circuit::Circuit&, uint64_t, const Options&,
                                                      RunPlan&);
template std::variant<RunResult, RunError> run<double>(const circuit::Circuit&, uint64_t, const Options&,
                                                       RunPlan&);

}  // namespace simulator
