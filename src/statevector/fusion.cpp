#include "statevector/fusion.hpp"

#include <algorithm>

#include "error.hpp"

namespace fusion {
namespace {

bool contains(std::span<const uint64_t> list, uint64_t q) {
    return std::find(list.begin(), list.end(), q) != list.end();
}

// One group's member scan. Returns nothing; grows `members`, `group_qubits` and `taken`.
void scan(std::span<const Op> ops, std::span<const uint64_t> widths, uint64_t max_width,
          std::size_t seed, bool require_overlap, std::vector<bool>& taken,
          std::vector<std::size_t>& members, std::vector<uint64_t>& group_qubits) {
    std::vector<uint64_t> blocked;
    std::vector<uint64_t> fresh;
    for (std::size_t i = seed + 1; i < ops.size(); ++i) {
        if (taken[i]) continue;
        // Once every group qubit is blocked, no overlapping op can join any more.
        if (require_overlap && std::all_of(group_qubits.begin(), group_qubits.end(),
                                           [&](uint64_t q) { return contains(blocked, q); }))
            return;
        const std::vector<uint64_t> q = ops[i].qubits();
        fresh.clear();
        for (uint64_t x : q)
            if (!contains(group_qubits, x)) fresh.push_back(x);
        const bool touches_blocked =
            std::any_of(q.begin(), q.end(), [&](uint64_t x) { return contains(blocked, x); });
        const bool merge = widths[i] <= max_width && (!require_overlap || fresh.size() < q.size()) &&
                           !touches_blocked && group_qubits.size() + fresh.size() <= max_width;
        if (merge) {
            taken[i] = true;
            members.push_back(i);
            group_qubits.insert(group_qubits.end(), fresh.begin(), fresh.end());
        } else {
            // The op stays behind the group: nothing that touches its qubits may pass it.
            for (uint64_t x : q)
                if (!contains(blocked, x)) blocked.push_back(x);
        }
    }
}

}  // namespace

std::vector<uint64_t> Op::qubits() const {
    std::vector<uint64_t> q = targets;
    for (const Control& c : controls) q.push_back(c.first);
    return q;
}

std::pair<std::vector<uint64_t>, matrix::Matrix> Op::full() const {
    if (controls.empty()) return {targets, matrix};
    std::vector<uint64_t> q;
    q.reserve(width());
    uint64_t pattern = 0;
    for (std::size_t k = 0; k < controls.size(); ++k) {
        q.push_back(controls[k].first);
        if (controls[k].second) pattern |= uint64_t{1} << k;
    }
    q.insert(q.end(), targets.begin(), targets.end());
    return {std::move(q), matrix.controlled(static_cast<unsigned>(controls.size()), pattern)};
}

std::vector<Op> fuse(std::vector<Op> ops, uint64_t max_width) {
    std::vector<uint64_t> widths(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) widths[i] = ops[i].width();
    return fuse_with_widths(std::move(ops), widths, max_width);
}

std::vector<Op> fuse_with_widths(std::vector<Op> ops, std::span<const uint64_t> widths,
                                 uint64_t max_width) {
    if (widths.size() != ops.size())
        error::equality_failed(std::to_string(widths.size()), std::to_string(ops.size()));
    std::vector<Op> result;
    std::vector<bool> taken(ops.size(), false);
    std::vector<std::size_t> members;
    std::vector<uint64_t> group_qubits;
    for (std::size_t p = 0; p < ops.size(); ++p) {
        if (taken[p]) continue;
        taken[p] = true;
        if (widths[p] > max_width) {
            result.push_back(std::move(ops[p]));
            continue;
        }
        members.assign(1, p);
        group_qubits = ops[p].qubits();
        for (bool require_overlap : {true, false}) {
            scan(ops, widths, max_width, p, require_overlap, taken, members, group_qubits);
            std::sort(members.begin(), members.end());
        }
        if (members.size() == 1) {
            result.push_back(std::move(ops[p]));
            continue;
        }
        std::vector<uint64_t> region = group_qubits;
        std::sort(region.begin(), region.end());
        matrix::Matrix fused = matrix::Matrix::identity(static_cast<unsigned>(region.size()));
        for (std::size_t m : members) {
            auto [qubits, full] = ops[m].full();
            fused = full.embed(qubits, region).mul(fused);
        }
        result.push_back(Op{std::move(region), {}, std::move(fused)});
    }
    return result;
}

}  // namespace fusion
