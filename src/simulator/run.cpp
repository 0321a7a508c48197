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
    const Backend backend = options.backend == Backend::Auto
                                ? choose_backend(circuit, std::is_same_v<Float, double>)
                                : options.backend;
    auto outcome = [&]() -> std::variant<RunResult, RunError> {
        switch (backend) {
            case Backend::Stabilizer: {
                auto done = stabilizer::run(circuit, shots, options.seed);
                if (auto* message = std::get_if<std::string>(&done))
                    return RunError::message(std::move(*message));
                return std::move(std::get<RunResult>(done));
            }
            case Backend::NearClifford:
                return nearclifford::run(circuit, shots, options.seed);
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

template std::variant<RunResult, RunError> run<float>(const circuit::Circuit&, uint64_t,
                                                      const Options&);
template std::variant<RunResult, RunError> run<double>(const circuit::Circuit&, uint64_t,
                                                       const Options&);

}  // namespace simulator
