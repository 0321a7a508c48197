#include "simulator/run.hpp"

#include "mps/run.hpp"
#include "nearclifford/run.hpp"
#include "simulator/rule.hpp"
#include "stabilizer/run.hpp"
#include "statevector/run.hpp"

namespace simulator {

template <class Float>
std::variant<RunResult, RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                      const Options& options) {
    Backend backend = options.backend;
    if (backend == Backend::Auto) {
        backend = choose_backend(circuit, std::is_same_v<Float, double>);
        // The rule's choice may be a method this module does not have yet; the state vector
        // serves every circuit whose state fits.
        const bool dp = std::is_same_v<Float, double>;
        if (!backend_available(backend) && state_fits(circuit, dp, physical_memory()))
            backend = Backend::Statevector;
    }
    if (!backend_available(backend))
        return RunError::message(std::string("the `") +
                                 backend_name(static_cast<uint8_t>(backend)) +
                                 "` backend is not available in this build");
    if (backend == Backend::NearClifford) {
        auto outcome = nearclifford::run(circuit, shots, options.seed);
        if (auto* result = std::get_if<RunResult>(&outcome))
            result->stats.backend = static_cast<uint8_t>(Backend::NearClifford);
        return outcome;
    }
    if (backend == Backend::Stabilizer) {
        auto outcome = stabilizer::run(circuit, shots, options.seed);
        if (auto* message = std::get_if<std::string>(&outcome)) return RunError::message(std::move(*message));
        RunResult result = std::move(std::get<RunResult>(outcome));
        result.stats.backend = static_cast<uint8_t>(Backend::Stabilizer);
        return result;
    }
    if (backend == Backend::Mps) {
        auto outcome = mps::run(circuit, shots, options);
        if (auto* result = std::get_if<RunResult>(&outcome))
            result->stats.backend = static_cast<uint8_t>(Backend::Mps);
        return outcome;
    }
    auto outcome = statevector::run<Float>(circuit, shots, options);
    if (auto* result = std::get_if<RunResult>(&outcome))
        result->stats.backend = static_cast<uint8_t>(Backend::Statevector);
    return outcome;
}

template std::variant<RunResult, RunError> run<float>(const circuit::Circuit&, uint64_t,
                                                      const Options&);
template std::variant<RunResult, RunError> run<double>(const circuit::Circuit&, uint64_t,
                                                       const Options&);

}  // namespace simulator
