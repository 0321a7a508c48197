/*
 * Decides which qubits must move into the cache-blocking region for the pending fused ops, and
 * which region positions they swap with. plan_swaps walks the ops in order and collects the
 * targets that must lie in the region, within a budget of region_qubits minus lane_bits. It blocks
 * each op that does not fit, along with every later op touching a blocked qubit. It then pairs the
 * needed qubits that lie outside the region with free positions inside it.
 */
#include "blocking.hpp"

#include <algorithm>
#include <string>

#include "error.hpp"

namespace blocking {
namespace {

bool contains(std::span<const uint64_t> list, uint64_t q) {
    return std::find(list.begin(), list.end(), q) != list.end();
}

// map[q], or the index-out-of-range internal error for a qubit beyond the map.
uint64_t position(std::span<const uint64_t> map, uint64_t q) {
    if (q >= map.size())
        error::fail("index out of bounds: the len is " + std::to_string(map.size()) +
                    " but the index is " + std::to_string(q));
    return map[q];
}

}  // namespace

// Each off-diagonal entry must be exactly zero in squared magnitude. A NaN entry makes the matrix
// non-diagonal, while an entry small enough for its square to underflow counts as zero.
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
        error::fail("index out of bounds: the len is " + std::to_string(done.size()) +
                    " but the index is " + std::to_string(done.size()));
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
        // An op touching a blocked qubit is blocked too, so no op is placed ahead of an earlier op
        // that shares a qubit with it. This test comes before the diagonal test, so diagonal ops
        // are blocked the same way.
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
    // Region positions are tried from region_qubits − 1 down to lane_bits, skipping those a needed
    // qubit holds. With lane_bits 3, region_qubits 5 and needed qubits at positions 4 and 7,
    // position 4 is skipped and the one pair is (3, 7).
    for (uint64_t v = region_qubits; v-- > lane_bits && next < outside.size();) {
        if (contains(occupied, v)) continue;
        pairs.emplace_back(v, outside[next++]);
    }
    return pairs;
}

}  // namespace blocking
