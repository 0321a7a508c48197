#include "statevector/blocking.hpp"

#include <algorithm>
#include <string>

#include "error.hpp"
#include "statevector/kernels.hpp"
#include "parallel.hpp"
#include "statevector/state.hpp"

namespace blocking {
namespace {

bool contains(std::span<const uint64_t> list, uint64_t q) {
    return std::find(list.begin(), list.end(), q) != list.end();
}

// map[q], or the index-out-of-range internal error for a qubit beyond the map.
uint64_t position(std::span<const uint64_t> map, uint64_t q) {
    if (q >= map.size())
        error::index_out_of_bounds(map.size(), q);
    return map[q];
}

}  // namespace

bool is_diagonal(const matrix::Matrix& m) {
    for (uint64_t r = 0; r < m.dim; ++r)
        for (uint64_t c = 0; c < m.dim; ++c) {
            if (r == c) continue;
            const matrix::Complex z = m.at(r, c);
            const double re2 = z.re * z.re;
            const double im2 = z.im * z.im;
            if (!(re2 + im2 == 0.0)) return false;
        }
    return true;
}

std::vector<std::pair<uint64_t, uint64_t>> plan_swaps(std::span<const fusion::Op> ops,
                                                      const std::vector<bool>& done,
                                                      std::span<const uint64_t> map,
                                                      unsigned lane_bits, unsigned region_qubits) {
    if (done.size() < ops.size())
        error::index_out_of_bounds(done.size(), done.size());
    const uint64_t budget = region_qubits > lane_bits ? region_qubits - lane_bits : 0;
    std::vector<uint64_t> blocked;
    std::vector<uint64_t> needed;
    std::vector<uint64_t> fresh;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (done[i]) continue;
        const fusion::Op& op = ops[i];
        const std::vector<uint64_t> qubits = op.qubits();
        auto block = [&] {
            for (uint64_t q : qubits)
                if (!contains(blocked, q)) blocked.push_back(q);
        };
        if (std::any_of(qubits.begin(), qubits.end(),
                        [&](uint64_t q) { return contains(blocked, q); })) {
            block();
            continue;
        }
        if (is_diagonal(op.matrix)) continue;  // diagonal ops run wherever their qubits lie
        fresh.clear();
        for (uint64_t t : op.targets)
            if (position(map, t) >= lane_bits && !contains(needed, t)) fresh.push_back(t);
        if (needed.size() + fresh.size() <= budget)
            needed.insert(needed.end(), fresh.begin(), fresh.end());
        else
            block();
    }
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    if (needed.empty()) return pairs;
    std::vector<uint64_t> outside;
    std::vector<uint64_t> occupied;
    for (uint64_t q : needed) {
        const uint64_t p = position(map, q);
        occupied.push_back(p);
        if (p >= region_qubits) outside.push_back(p);
    }
    if (outside.empty() || region_qubits <= lane_bits) return pairs;
    std::size_t next = 0;
    for (uint64_t v = region_qubits; v-- > lane_bits && next < outside.size();) {
        if (contains(occupied, v)) continue;
        pairs.emplace_back(v, outside[next++]);
    }
    return pairs;
}

namespace {

// One fused op prepared for a region pass: the plans for each value of its outer targets, and
// the region-index bits that its outer controls select.
template <class Float>
struct RegionOp {
    std::vector<uint64_t> outer;              // region-index bits of the outer targets
    std::vector<kernels::Plan<Float>> plans;  // plan u for outer-target values u
    uint64_t ctrl_mask = 0;                   // region-index bits of outer controls
    uint64_t ctrl_value = 0;                  // their required values

    void apply(Float* region, uint64_t r) const {
        if ((r & ctrl_mask) != ctrl_value) return;
        uint64_t u = 0;
        for (std::size_t j = 0; j < outer.size(); ++j) u |= ((r >> outer[j]) & 1) << j;
        plans[u].apply(region, false);
    }
};

template <class Float>
RegionOp<Float> region_op(const fusion::Op& op, std::span<const uint64_t> map,
                          unsigned region_bits, unsigned region_qubits) {
    RegionOp<Float> rop;
    std::vector<fusion::Control> inner_controls;
    for (const auto& [q, value] : op.controls) {
        const uint64_t p = position(map, q);
        if (p < region_qubits) {
            inner_controls.emplace_back(p, value);
        } else {
            rop.ctrl_mask |= uint64_t{1} << (p - region_qubits);
            if (value) rop.ctrl_value |= uint64_t{1} << (p - region_qubits);
        }
    }
    std::vector<uint64_t> physical(op.targets.size());
    for (std::size_t j = 0; j < op.targets.size(); ++j) physical[j] = position(map, op.targets[j]);
    std::vector<std::size_t> inner, outer;  // indices into the target list, ascending
    for (std::size_t j = 0; j < physical.size(); ++j)
        (physical[j] < region_qubits ? inner : outer).push_back(j);
    if (outer.empty()) {
        rop.plans.push_back(kernels::Plan<Float>::make(op.matrix, physical, inner_controls, region_bits));
        return rop;
    }
    // Only a diagonal op reaches here: split it into one diagonal per value of its outer targets.
    const std::vector<matrix::Complex> d = op.matrix.diagonal_entries();
    std::vector<uint64_t> inner_physical;
    for (std::size_t j : inner) inner_physical.push_back(physical[j]);
    for (std::size_t j : outer) rop.outer.push_back(physical[j] - region_qubits);
    const uint64_t outer_values = uint64_t{1} << outer.size();
    const uint64_t inner_values = uint64_t{1} << inner.size();
    rop.plans.reserve(outer_values);
    for (uint64_t u = 0; u < outer_values; ++u) {
        std::vector<matrix::Complex> entries(inner_values);
        for (uint64_t v = 0; v < inner_values; ++v) {
            uint64_t index = 0;
            for (std::size_t j = 0; j < inner.size(); ++j) index |= ((v >> j) & 1) << inner[j];
            for (std::size_t j = 0; j < outer.size(); ++j) index |= ((u >> j) & 1) << outer[j];
            entries[v] = d[index];
        }
        rop.plans.push_back(kernels::Plan<Float>::make(matrix::Matrix::diagonal(std::move(entries)),
                                                       inner_physical, inner_controls, region_bits));
    }
    return rop;
}

}  // namespace

template <class Float>
void apply_blocked(state::StateVector<Float>& state, std::span<const fusion::Op> ops,
                   unsigned region_bits, uint64_t max_width, Counters& counters) {
    if (ops.empty()) return;
    constexpr unsigned lane_bits = kernels::LANE_BITS<Float>;
    constexpr uint64_t scalars_per_block = 2 * kernels::LANES<Float>;
    const unsigned region_qubits = region_bits + lane_bits;
    const uint64_t regions = state.num_blocks() >> region_bits;
    const uint64_t region_scalars = scalars_per_block << region_bits;

    std::vector<bool> diagonal(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) diagonal[i] = is_diagonal(ops[i].matrix);
    std::vector<bool> done(ops.size(), false);
    std::size_t remaining = ops.size();
    std::vector<std::size_t> ready;
    std::vector<uint64_t> blocked;
    while (remaining > 0) {
        const std::vector<uint64_t> map = state.qubit_map;
        auto inner = [&](uint64_t q) { return position(map, q) < region_qubits; };

        // Ready scan: an op is ready when no earlier pending op that stays behind shares a qubit
        // with it, and it can act inside a region (diagonal, or every target inside).
        ready.clear();
        blocked.clear();
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (done[i]) continue;
            const std::vector<uint64_t> qubits = ops[i].qubits();
            const bool free = std::none_of(qubits.begin(), qubits.end(),
                                           [&](uint64_t q) { return contains(blocked, q); });
            if (free && (diagonal[i] || std::all_of(ops[i].targets.begin(), ops[i].targets.end(), inner))) {
                ready.push_back(i);
            } else {
                for (uint64_t q : qubits)
                    if (!contains(blocked, q)) blocked.push_back(q);
            }
        }

        if (!ready.empty()) {
            std::vector<fusion::Op> batch;
            std::vector<uint64_t> widths;
            batch.reserve(ready.size());
            for (std::size_t i : ready) {
                done[i] = true;
                batch.push_back(ops[i]);
                const std::vector<uint64_t> qubits = ops[i].qubits();
                widths.push_back(std::all_of(qubits.begin(), qubits.end(), inner)
                                     ? ops[i].width()
                                     : fusion::UNBOUNDED_WIDTH);
            }
            remaining -= ready.size();
            const std::vector<fusion::Op> fused =
                fusion::fuse_with_widths(std::move(batch), widths, max_width);
            std::vector<RegionOp<Float>> pass;
            pass.reserve(fused.size());
            for (const fusion::Op& op : fused)
                pass.push_back(region_op<Float>(op, map, region_bits, region_qubits));
            Float* data = state.data();
            parallel::for_each_index(regions, 1, [&](std::size_t r) {
                Float* region = data + r * region_scalars;
                for (const RegionOp<Float>& rop : pass) rop.apply(region, r);
            });
            counters.region_ops += pass.size();
            counters.passes += 1;
            if (remaining == 0) break;
        }

        const auto pairs = plan_swaps(ops, done, map, lane_bits, region_qubits);
        if (!pairs.empty()) {
            state.swap_physical(pairs);
            counters.swap_passes += 1;
            continue;
        }
        // No relabelling helps the first pending op (it needs more block bits than a region
        // has): apply it to the whole state.
        const auto first = std::find(done.begin(), done.end(), false);
        if (first == done.end()) error::fail("an op remains");
        const std::size_t i = static_cast<std::size_t>(first - done.begin());
        done[i] = true;
        remaining -= 1;
        state.apply(ops[i].matrix, ops[i].targets, ops[i].controls);
        counters.region_ops += 1;
        counters.passes += 1;
    }
}

template void apply_blocked<float>(state::StateVector<float>&, std::span<const fusion::Op>,
                                   unsigned, uint64_t, Counters&);
template void apply_blocked<double>(state::StateVector<double>&, std::span<const fusion::Op>,
                                    unsigned, uint64_t, Counters&);

}  // namespace blocking
