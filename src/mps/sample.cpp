/*
 * Turns a matrix product state into measurement outcomes in two ways that share the site layout,
 * where a site's row for left index l holds physical 0 in its first `right` columns and physical 1
 * in the rest. Batch sampling needs prepare_sampling first, then sweeps all shots of a chunk left
 * to right and never changes the state. Per-shot mode copies the prefix for each shot and
 * alternates gate runs (through plan::apply_instructions) with collapsing measurements. Each chunk
 * seeds its own generator, so a chunk's draws depend only on its seed.
 */
#include "mps/sample.hpp"

#include <cmath>

#include "error.hpp"
#include "mps/plan.hpp"

namespace mps::sample {
namespace {

using state::Complex;
using state::Mps;
using state::Vector;

}  // namespace

// With the centre at site 0, every site to its right is orthonormal on its right side, so in the
// sweep the squared norm of a contracted row is the weight of that branch.
void prepare_sampling(Mps& state) { state::move_center(state, 0); }

Vector<uint8_t> sample(const Mps& state, uint64_t shots, simulator::RandomGenerator& generator) {
    if (state.center != 0) error::fail("call prepare_sampling first");
    const uint64_t n = state.num_qubits;
    Vector<uint8_t> bits(shots * n, 0);
    // One row per shot of width 1, which matches the left bond of site 0 that the first product
    // reads as `left`.
    Vector<Complex> env(shots, Complex{1.0, 0.0});
    Vector<double> w0(shots), w1(shots);
    Vector<uint8_t> outcome(shots);
    for (uint64_t j = 0; j < n; ++j) {
        const state::Site& site = state.sites[j];
        const uint64_t left = site.left, right = site.right;
        // Both branches at once: column c < right is physical 0, the rest physical 1.
        const Vector<Complex> branches =
            state::matmul(env, shots, left, site.data, 2 * right);
        for (uint64_t i = 0; i < shots; ++i) {
            const Complex* row = branches.data() + i * 2 * right;
            double s0 = 0.0, s1 = 0.0;
            for (uint64_t c = 0; c < right; ++c) s0 += matrix::norm_sqr(row[c]);
            for (uint64_t c = 0; c < right; ++c) s1 += matrix::norm_sqr(row[right + c]);
            w0[i] = s0;
            w1[i] = s1;
        }
        for (uint64_t i = 0; i < shots; ++i) {
            const double u = generator.next_f64();
            // Dividing by the shot's own total makes the draw independent of the row's scale: for
            // w0 = 0.75 and w1 = 0.25, outcome 1 comes when u < 0.25.
            outcome[i] = w1[i] > u * (w0[i] + w1[i]);
        }
        // The kept branch becomes the next environment, of width `right`, which is the left bond
        // of the next site.
        env.assign(shots * right, Complex{});
        const uint64_t qubit = state.qubit_at[j];
        for (uint64_t i = 0; i < shots; ++i) {
            // Rescaling the kept branch to norm 1 keeps the rows from shrinking site by site.
            const double norm = 1.0 / std::sqrt(outcome[i] ? w1[i] : w0[i]);
            const Complex* from = branches.data() + i * 2 * right + (outcome[i] ? right : 0);
            Complex* to = env.data() + i * right;
            for (uint64_t c = 0; c < right; ++c) to[c] = matrix::scale(from[c], norm);
            // Chain position j holds qubit_at[j], so bits go back into qubit order.
            bits[i * n + qubit] = outcome[i];
        }
    }
    return bits;
}

bool measure(Mps& state, uint64_t qubit, simulator::RandomGenerator& generator) {
    if (qubit >= state.num_qubits)
        error::index_out_of_bounds(state.num_qubits, qubit);
    const uint64_t s = state.site_of[qubit];
    // At the centre, the squared norms of this one site give the outcome probabilities.
    state::move_center(state, s);
    state.canonical = false;
    state::Site& site = state.sites[s];
    const uint64_t right = site.right;
    double total = 0.0, zero = 0.0, one = 0.0;
    for (uint64_t l = 0; l < site.left; ++l) {
        const Complex* row = site.data.data() + l * 2 * right;
        for (uint64_t r = 0; r < right; ++r) {
            const double w = matrix::norm_sqr(row[r]);
            total += w;
            zero += w;
        }
        for (uint64_t r = 0; r < right; ++r) {
            const double w = matrix::norm_sqr(row[right + r]);
            total += w;
            one += w;
        }
    }
    // Row order inside the total: physical 0 then 1 per left index, as the tensor is stored.
    // The draw is against the weight actually there, and a side without weight adds nothing to
    // it, so that side is never drawn. The kept side is scaled by its own weight: total - one
    // would be mostly rounding when the weight of 0 is near the last bit of the total.
    const double t = total * generator.next_f64();
    // For zero = 0.6, one = 0.4 and total = 1.0, outcome 1 comes when u < 0.4.
    const bool outcome = t < one;
    const double scale = 1.0 / std::sqrt(outcome ? one : zero);
    for (uint64_t l = 0; l < site.left; ++l) {
        Complex* kept = site.data.data() + (l * 2 + (outcome ? 1 : 0)) * right;
        Complex* dropped = site.data.data() + (l * 2 + (outcome ? 0 : 1)) * right;
        for (uint64_t r = 0; r < right; ++r) {
            kept[r] = matrix::scale(kept[r], scale);
            dropped[r] = Complex{};
        }
    }
    return outcome;
}

ChunkRecords terminal_chunk(const Mps& state, uint64_t shots, uint64_t seed,
                            std::span<const simulator::MeasurePair> measured, uint64_t num_clbits) {
    simulator::RandomGenerator generator = simulator::RandomGenerator::from_seed(seed);
    const Vector<uint8_t> bits = sample(state, shots, generator);
    const uint64_t n = state.num_qubits;
    ChunkRecords out{shots, Vector<uint8_t>(shots * num_clbits, 0), state.fidelity,
                     state.largest_bond};
    // A classical bit that no pair names stays 0.
    for (uint64_t i = 0; i < shots; ++i)
        for (const simulator::MeasurePair& pair : measured)
            out.clbits[i * num_clbits + pair.clbit] = bits[i * n + pair.qubit];
    return out;
}

ChunkRecords per_shot_chunk(const Mps& prefix, uint64_t shots, uint64_t seed,
                            std::span<const circuit::Instruction> tail, uint64_t num_clbits) {
    simulator::RandomGenerator generator = simulator::RandomGenerator::from_seed(seed);
    // The fidelity starts as NaN so that std::fmin takes the first copy's value.
    ChunkRecords out{shots, Vector<uint8_t>(shots * num_clbits, 0), NAN, 0};
    // Entries in row-major order give X, which flips a qubit measured as 1 back to 0.
    const matrix::Matrix pauli_x =
        matrix::Matrix::from_entries({{0.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}});
    for (uint64_t i = 0; i < shots; ++i) {
        // Each shot collapses its own copy, so shots do not affect one another.
        Mps copy = prefix;
        uint8_t* record = out.clbits.data() + i * num_clbits;
        // The first tail step not yet applied, so the gates between two measurements or resets run
        // as one stretch.
        uint64_t pending = 0;
        for (uint64_t k = 0; k < tail.size(); ++k) {
            const auto& step = tail[k].step;
            const auto* m = std::get_if<circuit::Instruction::Measure>(&step);
            const auto* r = std::get_if<circuit::Instruction::Reset>(&step);
            if (!m && !r) continue;
            plan::apply_instructions(copy, tail.subspan(pending, k - pending));
            pending = k + 1;
            if (m) {
                if (m->clbit >= num_clbits) error::fail("classical bit out of range");
                record[m->clbit] = measure(copy, m->qubit, generator);
            } else if (measure(copy, r->qubit, generator)) {
                const uint64_t qubit = r->qubit;
                const plan::GateRef flip{&pauli_x, std::span<const uint64_t>(&qubit, 1)};
                plan::apply_gates(copy, std::span<const plan::GateRef>(&flip, 1));
            }
        }
        // Gates after the last measurement or reset still run, so their truncations count in the
        // figures.
        plan::apply_instructions(copy, tail.subspan(pending));
        out.fidelity = std::fmin(out.fidelity, copy.fidelity);
        out.largest_bond = std::max(out.largest_bond, copy.largest_bond);
    }
    return out;
}

}  // namespace mps::sample
