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

std::vector<std::pair<uint64_t, uint64_t>> plan_swaps(const fusion::OpList& ops, EntryFlags& flags,
                                                      std::span<const uint64_t> map,
                                                      unsigned lane_bits, unsigned region_qubits) {
    if (flags.done.size() < ops.entries || flags.diagonal.size() < ops.entries)
        error::index_out_of_bounds(std::min(flags.done.size(), flags.diagonal.size()), ops.entries);
    const uint64_t budget = region_qubits > lane_bits ? region_qubits - lane_bits : 0;
    std::vector<uint64_t> blocked;
    std::vector<uint64_t> needed;
    std::vector<uint64_t> fresh;
    std::vector<uint64_t> qubits;
    std::vector<uint64_t> targets;
    fusion::start_scan(flags.reach);
    for (std::size_t i = flags.first_pending; i < ops.entries; ++i) {
        if (flags.done[i]) continue;
        // From here on every op touches a blocked qubit (an op on no qubits is diagonal).
        if (fusion::all_blocked_from(flags.reach, i)) break;
        fusion::read_qubits(ops, i, qubits);
        auto block = [&] {
            for (uint64_t q : qubits)
                if (!contains(blocked, q)) {
                    blocked.push_back(q);
                    fusion::mark_blocked(flags.reach, q);
                }
        };
        if (std::any_of(qubits.begin(), qubits.end(),
                        [&](uint64_t q) { return contains(blocked, q); })) {
            block();
            continue;
        }
        if (flags.diagonal[i]) continue;  // diagonal ops run wherever their qubits lie
        fusion::read_targets(ops, i, targets);
        fresh.clear();
        for (uint64_t t : targets)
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

// The region op of `op`, its lists and plans counted in `count` before they are made (a plan by
// the most it can take, then by what it took).
template <class Float>
RegionOp<Float> region_op(const fusion::Op& op, std::span<const uint64_t> map, unsigned region_bits,
                          unsigned region_qubits, ledger::Reserved& count) {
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
    const uint64_t outer_values = uint64_t{1} << outer.size();
    count.grow_to(count.bytes() + (outer.empty() ? 0 : ledger::block_bytes(outer.size() * sizeof(uint64_t))) +
                  ledger::block_bytes(outer_values * sizeof(kernels::Plan<Float>)));
    rop.outer.reserve(outer.size());
    rop.plans.reserve(outer_values);
    if (outer.empty()) {
        rop.plans.push_back(
            kernels::Plan<Float>::make_counted(op.matrix, physical, inner_controls, region_bits, count));
        return rop;
    }
    // Only a diagonal op reaches here: split it into one diagonal per value of its outer targets.
    const std::vector<matrix::Complex> d = op.matrix.diagonal_entries();
    std::vector<uint64_t> inner_physical;
    for (std::size_t j : inner) inner_physical.push_back(physical[j]);
    for (std::size_t j : outer) rop.outer.push_back(physical[j] - region_qubits);
    const uint64_t inner_values = uint64_t{1} << inner.size();
    for (uint64_t u = 0; u < outer_values; ++u) {
        std::vector<matrix::Complex> entries(inner_values);
        for (uint64_t v = 0; v < inner_values; ++v) {
            uint64_t index = 0;
            for (std::size_t j = 0; j < inner.size(); ++j) index |= ((v >> j) & 1) << inner[j];
            for (std::size_t j = 0; j < outer.size(); ++j) index |= ((u >> j) & 1) << outer[j];
            entries[v] = d[index];
        }
        rop.plans.push_back(kernels::Plan<Float>::make_counted(matrix::Matrix::diagonal(std::move(entries)),
                                                               inner_physical, inner_controls, region_bits, count));
    }
    return rop;
}

}  // namespace

template <class Float>
void apply_blocked(state::StateVector<Float>& state, const fusion::OpList& ops,
                   unsigned region_bits, uint64_t max_width, Counters& counters) {
    if (ops.ops == 0) return;
    constexpr unsigned lane_bits = kernels::LANE_BITS<Float>;
    constexpr uint64_t scalars_per_block = 2 * kernels::LANES<Float>;
    const unsigned region_qubits = region_bits + lane_bits;
    const uint64_t regions = state.num_blocks() >> region_bits;
    const uint64_t region_scalars = scalars_per_block << region_bits;

    // Each op is made once here for its diagonal test, and again when its pass comes.
    EntryFlags flags{ledger::Vector<bool>(ops.entries, false), ledger::Vector<bool>(ops.entries, false), 0,
                     fusion::qubit_reach(ops, std::nullopt, state.num_qubits())};
    fusion::MadeOp scratch;
    for (std::size_t i = 0; i < ops.entries; ++i) {
        if (!fusion::is_op(ops, i)) {
            flags.done[i] = true;
            continue;
        }
        flags.diagonal[i] = is_diagonal(fusion::op_at(ops, i, scratch).matrix);
    }
    auto skip_done = [&] {
        while (flags.first_pending < ops.entries && flags.done[flags.first_pending]) ++flags.first_pending;
    };
    auto mark_done = [&](std::size_t i) {
        flags.done[i] = true;
        skip_done();
    };
    skip_done();
    ledger::Vector<std::size_t> ready;
    ledger::Vector<bool> alone;  // per ready op: it reaches outside a region
    ledger::Vector<RegionOp<Float>> pass;
    ledger::Reserved pass_arrays;  // the lists and plans of the ops in `pass`
    std::vector<uint64_t> blocked;
    std::vector<uint64_t> qubits;
    std::vector<uint64_t> targets;
    auto sweep = [&] {
        if (pass.empty()) return;
        Float* data = state.data();
        parallel::for_each_index(regions, 1, [&](std::size_t r) {
            Float* region = data + r * region_scalars;
            for (const RegionOp<Float>& rop : pass) rop.apply(region, r);
        });
        counters.region_ops += pass.size();
        counters.passes += 1;
        pass.clear();
        pass_arrays.shrink_to(0);
    };
    while (flags.first_pending < ops.entries) {
        const std::vector<uint64_t> map = state.qubit_map;
        auto inner = [&](uint64_t q) { return position(map, q) < region_qubits; };

        // Ready scan: an op is ready when no earlier pending op that stays behind shares a qubit
        // with it, and it can act inside a region (diagonal, or every target inside).
        ready.clear();
        alone.clear();
        blocked.clear();
        fusion::start_scan(flags.reach);
        for (std::size_t i = flags.first_pending; i < ops.entries; ++i) {
            if (flags.done[i]) continue;
            // From here on every op touches a blocked qubit, or is on no qubits and ready.
            if (i >= flags.reach.empty_end && fusion::all_blocked_from(flags.reach, i)) break;
            fusion::read_qubits(ops, i, qubits);
            const bool free = std::none_of(qubits.begin(), qubits.end(),
                                           [&](uint64_t q) { return contains(blocked, q); });
            bool inside = free && flags.diagonal[i];
            if (free && !inside) {
                fusion::read_targets(ops, i, targets);
                inside = std::all_of(targets.begin(), targets.end(), inner);
            }
            if (inside) {
                ready.push_back(i);
                alone.push_back(!std::all_of(qubits.begin(), qubits.end(), inner));
            } else {
                for (uint64_t q : qubits)
                    if (!contains(blocked, q)) {
                        blocked.push_back(q);
                        fusion::mark_blocked(flags.reach, q);
                    }
            }
        }

        if (!ready.empty()) {
            for (std::size_t i : ready) mark_done(i);
            // The fused ops are made one at a time; their plans are swept once the pass holds
            // PASS_PLAN_BYTES, or earlier when the ledger has no room for the next.
            fusion::fuse_each(ops, ready, alone, max_width, [&](const fusion::Op& op) {
                if (pass_arrays.bytes() >= PASS_PLAN_BYTES) sweep();
                for (;;) {
                    const uint64_t before = pass_arrays.bytes();
                    try {
                        pass.push_back(region_op<Float>(op, map, region_bits, region_qubits, pass_arrays));
                        return;
                    } catch (const std::bad_alloc&) {
                        pass_arrays.shrink_to(before);
                        if (pass.empty()) throw;
                        sweep();
                    }
                }
            });
            sweep();
            if (flags.first_pending == ops.entries) break;
        }

        const auto pairs = plan_swaps(ops, flags, map, lane_bits, region_qubits);
        if (!pairs.empty()) {
            state.swap_physical(pairs);
            counters.swap_passes += 1;
            continue;
        }
        // No relabelling helps the first pending op (it needs more block bits than a region
        // has): apply it to the whole state.
        const std::size_t i = flags.first_pending;
        mark_done(i);
        const fusion::Op& op = fusion::op_at(ops, i, scratch);
        state.apply(op.matrix, op.targets, op.controls);
        counters.region_ops += 1;
        counters.passes += 1;
    }
}

template void apply_blocked<float>(state::StateVector<float>&, const fusion::OpList&, unsigned, uint64_t,
                                   Counters&);
template void apply_blocked<double>(state::StateVector<double>&, const fusion::OpList&, unsigned, uint64_t,
                                    Counters&);

}  // namespace blocking
