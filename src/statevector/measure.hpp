// Measurement of one qubit with collapse, and the sampling of many shots from a final state.
//
// The unit of parallel work is a chunk of CHUNK_BLOCKS consecutive 64-byte blocks (256 KiB).
// All weights, probabilities and cumulative sums are doubles, also for single-precision states;
// the weight of an amplitude is re*re + im*im as two rounded products and a rounded sum. Every
// parallel sum is added in a fixed tree (parallel::sum), and every random draw is made on the
// calling thread between parallel phases, so a seed gives the same outcomes on any pool size.
#pragma once

#include <cstdint>
#include <vector>

#include "base/random.hpp"

namespace state {
template <class Float>
struct StateVector;
}

namespace measure {

inline constexpr uint64_t CHUNK_BLOCKS = 4096;

// The weight of the amplitudes whose logical qubit reads 1 (the probability of 1 when the state
// has norm 1).
template <class Float>
double probability_one(const state::StateVector<Float>& state, uint64_t qubit);

struct Outcome {
    bool one = false;   // the outcome, true for |1>
    double p1 = 0.0;    // the probability of 1 the draw was compared against (0 without a norm)
    double norm = 0.0;  // the state's squared norm before the collapse (NaN, inf or 0: no state)
};

// Measures the logical qubit with one draw r = rng.next_f64(). The weights of the amplitudes
// whose qubit reads 1 and of those reading 0 are summed in one fixed order; their sum is the
// norm, and the outcome is 1 when r < one / norm. The kept side is scaled by 1 / sqrt of its own
// weight, so an outcome without amplitude is never drawn and the collapsed state has norm 1 up to
// rounding, whatever norm rounding had left. A norm that is NaN, infinite or 0 is returned with
// outcome 0 and the state untouched. A qubit at or beyond the qubit count is the internal error
// "assertion failed: qubit < self.num_qubits()".
template <class Float>
Outcome measure(state::StateVector<Float>& state, uint64_t qubit,
                simulator::RandomGenerator& rng);

// The per-chunk cumulative weights of a final state, computed once and sampled any number of
// times: prefix[c] is the weight of the chunks before c, prefix.back() the total.
struct Distribution {
    std::vector<double> prefix;
    double total() const { return prefix.back(); }
    // A total that is NaN, infinite or zero describes no probability distribution.
    bool valid() const;
};

template <class Float>
Distribution distribution(const state::StateVector<Float>& state);

// `shots` logical basis indices drawn with `shots` consecutive draws total * rng.next_f64(),
// grouped by chunk and increasing physical index rather than in draw order. Each draw maps to
// its index independently of the others, so sampling s1 then s2 shots gives the same multiset
// of indices as sampling s1 + s2 at once. Requires dist.valid().
template <class Float>
std::vector<uint64_t> sample_from(const state::StateVector<Float>& state, const Distribution& dist,
                                  uint64_t shots, simulator::RandomGenerator& rng);

// distribution() and sample_from() in one call; no draw when shots is 0.
template <class Float>
std::vector<uint64_t> sample_unordered(const state::StateVector<Float>& state, uint64_t shots,
                                       simulator::RandomGenerator& rng);

}  // namespace measure
