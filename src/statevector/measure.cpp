/*
 * Computes measurement weights, collapses one qubit and samples basis indices from a state vector
 * in the block format, always summing weights in double over chunks of CHUNK_BLOCKS consecutive
 * blocks. weights and chunk_weights split each chunk's mass by the value of one physical qubit.
 * measure draws against that split and collapses with a one-target DiagonalPlan. distribution
 * turns the per-chunk norms into prefix sums, which sample_from uses to give each chunk the sorted
 * draws in its range; each chunk then walks its amplitudes and emits physical indices, mapped to
 * logical indices through qubit_map when that map is not the identity.
 */
#include "statevector/measure.hpp"

#include <algorithm>
#include <cmath>

#include "error.hpp"
#include "statevector/kernels.hpp"
#include "parallel.hpp"
#include "statevector/state.hpp"

namespace measure {
namespace {

template <class Float>
constexpr unsigned LANE_BITS = kernels::LANE_BITS<Float>;
template <class Float>
constexpr uint64_t LANES = uint64_t{1} << LANE_BITS<Float>;

// The weight of one amplitude: two rounded products and their rounded sum, in double.
template <class Float>
inline double weight(Float re, Float im) {
    // Both parts are widened before squaring, so float and double states accumulate weights in the
    // same double arithmetic.
    const double r = static_cast<double>(re);
    const double i = static_cast<double>(im);
    const double rr = r * r;
    const double ii = i * i;
    return rr + ii;
}

template <class Float>
uint64_t block_count(const state::StateVector<Float>& s) {
    return s.num_blocks();
}

template <class Float>
uint64_t chunk_count(const state::StateVector<Float>& s) {
    // Rounds up, so a partial last chunk still counts: 2.5 * CHUNK_BLOCKS blocks give 3 chunks.
    return (block_count(s) + CHUNK_BLOCKS - 1) / CHUNK_BLOCKS;
}

bool is_identity(const std::vector<uint64_t>& map) {
    for (std::size_t q = 0; q < map.size(); ++q)
        if (map[q] != q) return false;
    return true;
}

// Bit q of the result is bit map[q] of the physical index.
uint64_t logical_index(uint64_t physical, const std::vector<uint64_t>& map) {
    uint64_t logical = 0;
    // For example, map {2, 0} takes physical 0b101 to logical 0b11 = 3: logical bit 0 reads
    // physical bit 2 and logical bit 1 reads physical bit 0.
    for (std::size_t q = 0; q < map.size(); ++q) logical |= ((physical >> map[q]) & 1) << q;
    return logical;
}

// Per chunk: (weight of the amplitudes whose bit `pos` is 1, weight of those whose bit is 0).
// Both follow one order: per block the lanes of that side in lane order, then the block values
// in block order. The probability of 1 is the first over the sum of both, so each outcome is
// drawn against the mass the collapse will keep.
struct WeightPair {
    double one = 0.0;
    double zero = 0.0;
    double total() const { return one + zero; }
    friend WeightPair operator+(WeightPair a, WeightPair b) {
        return {a.one + b.one, a.zero + b.zero};
    }
};

template <class Float>
WeightPair chunk_weights(const Float* scalars, uint64_t first_block, uint64_t end_block,
                         unsigned pos) {
    constexpr uint64_t L = LANES<Float>;
    WeightPair acc;
    // A lane qubit splits each block's lanes; for double (L = 4) and pos = 1, lanes 2 and 3 go to
    // `one`.
    if (pos < LANE_BITS<Float>) {
        for (uint64_t b = first_block; b < end_block; ++b) {
            const Float* block = scalars + b * 2 * L;
            double one = 0.0;
            double zero = 0.0;
            for (uint64_t l = 0; l < L; ++l) {
                const double w = weight(block[l], block[L + l]);
                if ((l >> pos) & 1)
                    one += w;
                else
                    zero += w;
            }
            acc.one += one;
            acc.zero += zero;
        }
    } else {
        // A block bit sends a whole block to one side; for double and pos = 4, this tests bit 2 of
        // the block index, so bit = 4.
        const uint64_t bit = uint64_t{1} << (pos - LANE_BITS<Float>);
        for (uint64_t b = first_block; b < end_block; ++b) {
            const Float* block = scalars + b * 2 * L;
            double value = 0.0;
            for (uint64_t l = 0; l < L; ++l) value += weight(block[l], block[L + l]);
            if (b & bit)
                acc.one += value;
            else
                acc.zero += value;
        }
    }
    return acc;
}

template <class Float>
WeightPair weights(const state::StateVector<Float>& s, uint64_t qubit) {
    // Weights are split by the qubit's physical position, which qubit_map gives.
    const unsigned pos = static_cast<unsigned>(s.qubit_map[qubit]);
    const Float* scalars = s.data();
    const uint64_t blocks = block_count(s);
    const uint64_t chunks = chunk_count(s);
    auto chunk_range = [&](std::size_t begin, std::size_t end) {
        WeightPair sum;
        for (std::size_t c = begin; c < end; ++c) {
            sum = sum + chunk_weights<Float>(scalars, c * CHUNK_BLOCKS,
                                             std::min<uint64_t>((c + 1) * CHUNK_BLOCKS, blocks), pos);
        }
        return sum;
    };
    // One chunk (states up to 14 or 15 qubits) is summed on the calling thread.
    if (chunks == 1) return chunk_range(0, 1);
    return parallel::sum<WeightPair>(chunks, 1, chunk_range);
}

}  // namespace

template <class Float>
double probability_one(const state::StateVector<Float>& state, uint64_t qubit) {
    // This is the unnormalised weight of the 1 side, not divided by the total.
    return weights(state, qubit).one;
}

template <class Float>
Outcome measure(state::StateVector<Float>& state, uint64_t qubit,
                simulator::RandomGenerator& rng) {
    error::check(qubit < state.num_qubits(), "qubit < self.num_qubits()");
    const unsigned pos = static_cast<unsigned>(state.qubit_map[qubit]);
    const WeightPair w = weights(state, qubit);
    const double norm = w.total();
    // The draw is taken before the norm is checked, so every call consumes one random number, even
    // when it returns early.
    const double r = rng.next_f64();
    // No state to draw from or collapse: the caller reports the norm, so leave the amplitudes.
    if (!(std::isfinite(norm) && norm > 0.0)) return Outcome{false, 0.0, norm};
    // Drawn against the mass actually there rather than an assumed norm of 1: with no mass on
    // one side its share is exactly 0 (one / one is 1), so a norm that rounding has left below 1
    // never lets the draw pick an outcome without amplitude. At most 1, as one <= one + zero.
    const double p1 = w.one / norm;
    const bool one = r < p1;
    // The kept side is scaled by the reciprocal square root of its weight and the other side is
    // zeroed. For example, with one = 0.25, zero = 0.75 and r = 0.1, the outcome is 1, d1 =
    // 1/sqrt(0.25) = 2 and d0 = 0, which leaves the state with norm 1.
    const matrix::Complex d0{one ? 0.0 : 1.0 / std::sqrt(w.zero), 0.0};
    const matrix::Complex d1{one ? 1.0 / std::sqrt(w.one) : 0.0, 0.0};
    const std::vector<matrix::Complex> diagonal = {d0, d1};
    const std::vector<uint64_t> targets = {pos};
    // The plan targets the physical position with no controls and is applied from the first scalar
    // of the state, with the state's region size.
    const auto plan = kernels::DiagonalPlan<Float>::make(diagonal, targets, {}, state.region_bits());
    plan.apply(state.data(), true);
    return Outcome{one, p1, norm};
}

bool Distribution::valid() const {
    const double t = total();
    // NaN, infinity, zero and negative totals are all invalid.
    return std::isfinite(t) && t > 0.0;
}

template <class Float>
Distribution distribution(const state::StateVector<Float>& state) {
    constexpr uint64_t L = LANES<Float>;
    const Float* scalars = state.data();
    const uint64_t blocks = block_count(state);
    const uint64_t chunks = chunk_count(state);
    // Each chunk writes only its own slot, so the chunks can fill the slots in any order.
    std::vector<double> norms(chunks);
    auto chunk_norm = [&](std::size_t c) {
        double sum = 0.0;
        const uint64_t end = std::min<uint64_t>((c + 1) * CHUNK_BLOCKS, blocks);
        for (uint64_t b = c * CHUNK_BLOCKS; b < end; ++b) {
            const Float* block = scalars + b * 2 * L;
            for (uint64_t l = 0; l < L; ++l) sum += weight(block[l], block[L + l]);
        }
        norms[c] = sum;
    };
    if (chunks == 1)
        chunk_norm(0);
    else
        parallel::for_each_index(chunks, 1, chunk_norm);
    Distribution dist;
    dist.prefix.resize(chunks + 1);
    dist.prefix[0] = 0.0;
    // The prefix sums are built serially in chunk order, so prefix[c] is the mass of every block
    // before chunk c, and prefix[chunks] is the total.
    for (uint64_t c = 0; c < chunks; ++c) dist.prefix[c + 1] = dist.prefix[c] + norms[c];
    return dist;
}

template <class Float>
std::vector<uint64_t> sample_from(const state::StateVector<Float>& state, const Distribution& dist,
                                  uint64_t shots, simulator::RandomGenerator& rng) {
    if (shots == 0) return {};
    constexpr uint64_t L = LANES<Float>;
    const double total = dist.total();
    std::vector<double> draws(shots);
    // Draws are scaled by the total, so they compare directly with the unnormalised prefix sums.
    for (double& u : draws) u = total * rng.next_f64();
    parallel::sort_total_order(draws);
    const uint64_t chunks = dist.prefix.size() - 1;
    // quota[c] = the number of draws below prefix[c]; chunk c owns draws[quota[c], quota[c + 1]).
    std::vector<uint64_t> quota(chunks + 1);
    for (uint64_t c = 0; c <= chunks; ++c)
        quota[c] = static_cast<uint64_t>(
            std::lower_bound(draws.begin(), draws.end(), dist.prefix[c],
                             [](double a, double b) {
                                 return parallel::total_order_key(a) < parallel::total_order_key(b);
                             }) -
            draws.begin());
    const Float* scalars = state.data();
    const uint64_t blocks = block_count(state);
    const uint64_t last_index =
        state.num_qubits() >= 64 ? UINT64_MAX : (uint64_t{1} << state.num_qubits()) - 1;
    auto emit = [&](std::size_t c) {
        std::vector<uint64_t> out;
        const uint64_t first = quota[c];
        const uint64_t end = std::min(shots, quota[c + 1]);
        if (end <= first) return out;
        out.reserve(end - first);
        double cum = dist.prefix[c];
        // `last` starts at the chunk's first amplitude index, so the fallback below has an index
        // to emit even before any amplitude has been accepted.
        uint64_t last = c * CHUNK_BLOCKS * L;
        uint64_t k = first;
        const uint64_t end_block = std::min<uint64_t>((c + 1) * CHUNK_BLOCKS, blocks);
        for (uint64_t b = c * CHUNK_BLOCKS; b < end_block && k < end; ++b) {
            const Float* block = scalars + b * 2 * L;
            for (uint64_t l = 0; l < L; ++l) {
                const double w = weight(block[l], block[L + l]);
                // Zero-weight amplitudes never become `last`, so an index without mass is not
                // emitted by the loop.
                if (w == 0.0) continue;
                cum += w;
                last = b * L + l;
                // Strict comparison: a draw equal to the running sum goes to the next amplitude.
                // For example, with prefix 0.5, weights 0.1 then 0.3, and draws 0.55, 0.58 and
                // 0.7, the first index is emitted twice (cum 0.6) and the second index once (cum
                // 0.9).
                while (k < end && cum > draws[k]) {
                    out.push_back(std::min(last, last_index));
                    ++k;
                }
                // Stops scanning lanes once this chunk's draws are used up; the outer loop
                // condition then ends the block scan.
                if (k == end) break;
            }
        }
        // The running sum can fall just short of the chunk's last draws by rounding.
        for (; k < end; ++k) out.push_back(std::min(last, last_index));
        return out;
    };
    std::vector<uint64_t> indices;
    if (chunks == 1)
        indices = emit(0);
    else
        indices = parallel::flat_map_collect<uint64_t>(chunks, 1, emit);
    // Indices stay physical until here; remapping is skipped when the map is the identity.
    if (!is_identity(state.qubit_map)) {
        const std::vector<uint64_t>& map = state.qubit_map;
        parallel::for_ranges(indices.size(), 16384, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) indices[i] = logical_index(indices[i], map);
        });
    }
    return indices;
}

template <class Float>
std::vector<uint64_t> sample_unordered(const state::StateVector<Float>& state, uint64_t shots,
                                       simulator::RandomGenerator& rng) {
    if (shots == 0) return {};
    // The distribution is rebuilt on every call; callers that sample repeatedly can keep one and
    // call sample_from.
    return sample_from(state, distribution(state), shots, rng);
}

#define TML_MEASURE_INSTANCES(Float)                                                              \
    template double probability_one<Float>(const state::StateVector<Float>&, uint64_t);          \
    template Outcome measure<Float>(state::StateVector<Float>&, uint64_t,                         \
                                    simulator::RandomGenerator&);                                 \
    template Distribution distribution<Float>(const state::StateVector<Float>&);                  \
    template std::vector<uint64_t> sample_from<Float>(const state::StateVector<Float>&,           \
                                                      const Distribution&, uint64_t,              \
                                                      simulator::RandomGenerator&);               \
    template std::vector<uint64_t> sample_unordered<Float>(const state::StateVector<Float>&,      \
                                                           uint64_t, simulator::RandomGenerator&);
TML_MEASURE_INSTANCES(float)
TML_MEASURE_INSTANCES(double)
#undef TML_MEASURE_INSTANCES

}  // namespace measure
