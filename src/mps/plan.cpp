/*
 * Turns a stretch of circuit gates into operations on the sites of a matrix product state and runs
 * them. `plan` maps each gate to site operations: a one-qubit gate becomes a 2x2 op on its site,
 * and a wider gate first has its qubits brought onto neighbouring sites by planned swaps, then its
 * matrix is reordered to site order and, on two sites, given a Schmidt rank. The swaps update the
 * state's qubit_at and site_of maps at planning time, so each later gate is planned against the
 * layout the earlier ones leave. `forecast` then walks a copy of the bond sizes to say which ops
 * stay within max_bond and what each costs. `apply_gates` runs each maximal stretch of fitting ops
 * exactly when `exact_pays`, and every other op one step at a time.
 */
#include "mps/plan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "error.hpp"
#include "saturating.hpp"

namespace mps::plan {
namespace {

// A heap block's header and rounding, beside the entries of a gate's matrix.
constexpr uint64_t ENTRY_OVERHEAD = 32;

using state::Mps;
using state::SiteOp;
using state::Vector;

constexpr uint64_t SATURATED = UINT64_MAX;

// 2^e, saturating.
uint64_t power_of_two(uint64_t e) { return e >= 64 ? SATURATED : uint64_t{1} << e; }

double magnitude(Complex z) { return std::hypot(z.re, z.im); }

// Checked lookup: a qubit past num_qubits goes to error::index_out_of_bounds instead of indexing
// past site_of.
uint64_t site_of_qubit(const Mps& state, uint64_t q) {
    if (q >= state.num_qubits)
        error::index_out_of_bounds(state.num_qubits, q);
    return state.site_of[q];
}

// Moves the gate's qubits onto the sites start .. start + k - 1 around the median qubit, keeping
// their left-to-right order; returns start.
uint64_t gather(Mps& state, std::span<const uint64_t> qubits, Vector<SiteOp>& ops) {
    const uint64_t k = qubits.size();
    std::vector<uint64_t> sorted(qubits.begin(), qubits.end());
    // Every qubit is checked before the sort, whose comparator reads site_of unchecked.
    for (uint64_t q : sorted) site_of_qubit(state, q);
    std::stable_sort(sorted.begin(), sorted.end(), [&](uint64_t a, uint64_t b) {
        return state.site_of[a] < state.site_of[b];
    });
    const uint64_t m = k / 2;
    // The median qubit stays put. Example: qubits on sites 2, 5 and 9 give m = 1 and start = 4.
    // The first moves right by swaps on bonds 2 and 3, and the last moves left by swaps on bonds
    // 8, 7 and 6. start cannot underflow, since m qubits sit on distinct sites left of the median.
    const uint64_t start = state.site_of[sorted[m]] - m;
    // Qubits nearest the median go first, so each one stops against its already placed neighbour
    // and only pushes outside qubits out of the window.
    for (uint64_t i = m; i-- > 0;)
        while (state.site_of[sorted[i]] < start + i) plan_swap(state, state.site_of[sorted[i]], ops);
    for (uint64_t i = m + 1; i < k; ++i)
        while (state.site_of[sorted[i]] > start + i)
            plan_swap(state, state.site_of[sorted[i]] - 1, ops);
    return start;
}

// The gate matrix with its index bits rearranged so that the leftmost window site is the most
// significant bit.
Vector<Complex> site_order_matrix(const Mps& state, const matrix::Matrix& gate,
                                       std::span<const uint64_t> qubits, uint64_t start) {
    const uint64_t k = qubits.size();
    std::vector<uint64_t> pos(k);
    // pos[s] is the index in `qubits` of the qubit now on window site s.
    for (uint64_t s = 0; s < k; ++s) {
        const uint64_t q = state.qubit_at[start + s];
        const auto found = std::find(qubits.begin(), qubits.end(), q);
        if (found == qubits.end()) error::fail("gathered qubit");
        pos[s] = static_cast<uint64_t>(found - qubits.begin());
    }
    const uint64_t dim = uint64_t{1} << k;
    // spread[x] maps a site-order index to the gate's own index.
    std::vector<uint64_t> spread(dim, 0);
    // Bit s from the top of a site-order index moves to bit pos[s] of the gate's index. Example: k
    // = 2 with pos = {1, 0} sends x = 0b10 to 0b10 and x = 0b01 to 0b01 swapped, i.e. 2 and 1
    // exchange roles.
    for (uint64_t x = 0; x < dim; ++x)
        for (uint64_t s = 0; s < k; ++s)
            spread[x] |= ((x >> (k - 1 - s)) & 1) << pos[s];
    Vector<Complex> block(dim * dim);
    for (uint64_t r = 0; r < dim; ++r)
        for (uint64_t c = 0; c < dim; ++c) block[r * dim + c] = gate.at(spread[r], spread[c]);
    return block;
}

}  // namespace

// The op is recorded and the maps are swapped at once, so later planning sees the moved qubits. A
// SWAP gets rank 4, its full operator Schmidt rank.
void plan_swap(Mps& state, uint64_t bond, Vector<SiteOp>& ops) {
    ops.push_back(SiteOp{SiteOp::Block{bond, 2, 4, state::SWAP()}});
    const uint64_t a = state.qubit_at[bond], b = state.qubit_at[bond + 1];
    state.qubit_at[bond] = b;
    state.qubit_at[bond + 1] = a;
    state.site_of[a] = bond + 1;
    state.site_of[b] = bond;
}

// Rank of the realigned 4x4 by Gaussian elimination with partial pivoting. A pivot counts only
// above 1e-10 times the largest entry.
uint64_t schmidt_rank(std::span<const Complex> block) {
    // Realignment Q[(a, a'), (b, b')] = M[(a, b), (a', b')]: rows gather the left site's
    // input/output bits, columns the right site's.
    Complex q[4][4];
    double largest = 0.0;
    for (unsigned a = 0; a < 2; ++a)
        for (unsigned a2 = 0; a2 < 2; ++a2)
            for (unsigned b = 0; b < 2; ++b)
                for (unsigned b2 = 0; b2 < 2; ++b2) {
                    const Complex z = block[(2 * a + b) * 4 + (2 * a2 + b2)];
                    q[2 * a + a2][2 * b + b2] = z;
                    largest = std::max(largest, magnitude(z));
                }
    const double tol = 1e-10 * largest;
    unsigned r = 0;
    for (unsigned c = 0; c < 4; ++c) {
        unsigned pivot = r;
        double best = magnitude(q[r][c]);
        for (unsigned i = r + 1; i < 4; ++i) {
            const double m = magnitude(q[i][c]);
            if (m >= best) {
                best = m;
                pivot = i;
            }
        }
        if (best > tol) {
            std::swap(q[r], q[pivot]);
            const Complex p = q[r][c];
            const double d = matrix::norm_sqr(p);
            const Complex inv = {p.re / d, -p.im / d};
            for (unsigned i = r + 1; i < 4; ++i) {
                const Complex f = q[i][c] * inv;
                for (unsigned j = c; j < 4; ++j) q[i][j] = q[i][j] - f * q[r][j];
            }
            ++r;
        }
        // With three pivots found, only row 3 is left. Any remaining entry above tol makes the
        // rank 4.
        if (r == 3) {
            for (unsigned j = c + 1; j < 4; ++j)
                if (magnitude(q[3][j]) > tol) return 4;
            return 3;
        }
    }
    // An all-zero block reports rank 1, so no forecast bond becomes zero.
    return std::max<uint64_t>(r, 1);
}

Vector<SiteOp> plan(Mps& state, std::span<const GateRef> gates) {
    Vector<SiteOp> ops;
    for (const GateRef& gate : gates) {
        const uint64_t k = gate.qubits.size();
        // dim is a power of two, so its trailing zeros give the qubit count, e.g. dim 8 gives 3.
        const uint64_t acts_on = static_cast<uint64_t>(std::countr_zero(gate.matrix->dim));
        if (acts_on != k)
            error::equality_failed(std::to_string(acts_on), std::to_string(k),
                                   "matrix size does not match the qubits");
        // A gate on no qubits is a global phase: it changes no outcome.
        if (k == 0) continue;
        if (k == 1) {
            const auto& e = gate.matrix->entries;
            const uint64_t d = gate.matrix->dim;
            // Row-major with stride d, these four entries are the 2x2 matrix.
            ops.push_back(SiteOp{SiteOp::Single{site_of_qubit(state, gate.qubits[0]),
                                                {e[0], e[1], e[d], e[d + 1]}}});
            continue;
        }
        const uint64_t start = gather(state, gate.qubits, ops);
        state::BlockMatrix block =
            state::make_block_matrix(site_order_matrix(state, *gate.matrix, gate.qubits, start));
        // Only two-site blocks get a rank. UINT64_MAX leaves min() in `forecast` to the other
        // bounds.
        const uint64_t rank = k == 2 ? schmidt_rank(*block) : UINT64_MAX;
        ops.push_back(SiteOp{SiteOp::Block{start, k, rank, std::move(block)}});
    }
    return ops;
}

// `bonds` is taken by value and updated as each block is forecast. Example: width 2 with left =
// right = bond = 4 and rank 2 gives growth min(4, 2) = 2 and p = min(8, 8, 8) = 8. The volume is 4
// * 4 * 4 = 64 and the cost 64^1.5 = 512.
Vector<Forecast> forecast(std::span<const SiteOp> ops, Vector<uint64_t> bonds,
                               uint64_t num_qubits, uint64_t max_bond) {
    Vector<Forecast> out;
    out.reserve(ops.size());
    for (const SiteOp& op : ops) {
        const SiteOp::Block* block = op.block();
        if (!block) {
            // One-site ops change no bond, so they always fit at no cost.
            out.push_back({true, 0.0});
            continue;
        }
        const uint64_t f = block->first, w = block->width;
        const uint64_t left = f == 0 ? 1 : bonds[f - 1];
        const uint64_t right = f + w == num_qubits ? 1 : bonds[f + w - 1];
        bool fits = true;
        for (uint64_t j = 1; j < w; ++j) {
            uint64_t& bond = bonds[f + j - 1];
            const uint64_t growth = std::min(power_of_two(2 * std::min(j, w - j)), block->rank);
            const uint64_t p = std::min({saturating::mul(left, power_of_two(j)),
                                         saturating::mul(right, power_of_two(w - j)),
                                         saturating::mul(growth, bond)});
            if (p > max_bond) fits = false;
            // The bond is clamped to max_bond, so later ops are forecast from the truncated size.
            bond = std::min(p, max_bond);
        }
        // Capping w keeps ldexp's exponent within int.
        const double volume = std::ldexp(1.0, static_cast<int>(std::min<uint64_t>(w, 4096))) *
                              static_cast<double>(left) * static_cast<double>(right);
        out.push_back({fits, std::pow(volume, 1.5)});
    }
    return out;
}

// Example: three blocks costing 2e4 in all fall below 3e4 and run step by step.
bool exact_pays(uint64_t blocks, double cost, bool canonical, uint64_t num_qubits) {
    return blocks >= 2 && cost >= 1e4 * static_cast<double>(blocks) &&
           (canonical || blocks >= num_qubits);
}

void apply_gates(Mps& state, std::span<const GateRef> gates) {
    const Vector<SiteOp> ops = plan(state, gates);
    if (ops.empty()) return;
    Vector<uint64_t> bonds(state.num_qubits - 1);
    for (uint64_t i = 0; i + 1 < state.num_qubits; ++i) bonds[i] = state.sites[i].right;
    const Vector<Forecast> forecasts =
        forecast(ops, std::move(bonds), state.num_qubits, state.truncation.max_bond);

    const uint64_t count = ops.size();
    uint64_t i = 0;
    while (i < count) {
        if (!forecasts[i].fits) {
            // An op that does not fit runs alone and is handed the next op as the lookahead.
            state::run_step(state, ops[i], i + 1 < count ? &ops[i + 1] : nullptr);
            ++i;
            continue;
        }
        uint64_t j = i, blocks = 0;
        double cost = 0.0;
        // j ends the maximal run of fitting ops; one-site ops join it but add no blocks or cost.
        for (; j < count && forecasts[j].fits; ++j) {
            if (ops[j].block()) {
                ++blocks;
                cost += forecasts[j].cost;
            }
        }
        if (exact_pays(blocks, cost, state.canonical, state.num_qubits)) {
            state::run_exact(state, std::span<const SiteOp>(ops).subspan(i, j - i));
        } else {
            for (uint64_t t = i; t < j; ++t)
                state::run_step(state, ops[t], t + 1 < j ? &ops[t + 1] : nullptr);
        }
        i = j;
    }
}

void apply_instructions(Mps& state, std::span<const circuit::Instruction> steps) {
    Vector<const circuit::Instruction::Gate*> gate_steps;
    for (const circuit::Instruction& step : steps)
        if (const auto* g = std::get_if<circuit::Instruction::Gate>(&step.step))
            gate_steps.push_back(g);
    // A Unitary gate runs from the circuit's own matrix, which outlives the stretch. The matrix of
    // every other gate is made here and lives until the stretch has run; their entries are
    // counted here.
    uint64_t made = 0, entry_bytes = 0;
    for (const auto* g : gate_steps) {
        if (g->gate.kind == circuit::GateKind::Unitary) continue;
        ++made;
        // The cap on the shift keeps dim * dim within 64 bits; the sums saturate rather than wrap.
        const uint64_t dim = uint64_t{1} << std::min<std::size_t>(g->qubits.size(), 31);
        entry_bytes = saturating::add(entry_bytes, saturating::mul(dim * dim, sizeof(Complex)) + ENTRY_OVERHEAD);
    }
    // The entries are counted before any matrix is made and stay counted until this function
    // returns, after the stretch has run.
    const ledger::Reserved entries(entry_bytes);
    Vector<matrix::Matrix> matrices;
    // Reserving `made` slots means push_back never reallocates. GateRef keeps &matrices.back(),
    // which a reallocation would leave dangling.
    matrices.reserve(made);
    Vector<GateRef> gates;
    gates.reserve(gate_steps.size());
    for (const auto* g : gate_steps) {
        if (g->gate.kind == circuit::GateKind::Unitary) {
            gates.push_back({&g->gate.unitary, g->qubits});
            continue;
        }
        matrices.push_back(g->gate.matrix());
        gates.push_back({&matrices.back(), g->qubits});
    }
    apply_gates(state, gates);
}

}  // namespace mps::plan
