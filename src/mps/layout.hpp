// The order of the qubits along the chain. Qubits that interact often should sit close
// together: every gate on distant sites is gathered by swaps, and every interaction that crosses
// a bond can raise that bond's dimension. The run picks, once, the cheapest of the identity
// order, a reverse Cuthill-McKee order and (for 3 to 256 qubits) a spectral order, measured by
// how much interaction weight crosses the bonds.
//
// An order is a vector of the n qubits: entry j is the qubit at site j.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace mps::layout {

// Pair (a, b) with a < b -> number of gate steps acting on both; iterated in ascending order.
using Interactions = std::map<std::pair<uint64_t, uint64_t>, uint64_t>;

// Interaction weight crossing the bonds of an order: the largest over the bonds and the sum.
// Costs compare lexicographically (largest first).
struct CutCost {
    uint64_t largest = 0;
    uint64_t total = 0;
    friend auto operator<=>(const CutCost&, const CutCost&) = default;
};

CutCost cut_cost(const std::vector<uint64_t>& order, const Interactions& interactions);

// Reverse Cuthill-McKee order of the interaction graph; isolated qubits are their own
// components, so every qubit appears exactly once.
std::vector<uint64_t> cuthill_mckee(uint64_t n, const Interactions& interactions);

// Qubits sorted by their entry in the Fiedler vector of the weighted graph Laplacian; none when
// n <= 1 or the eigensolver fails.
std::optional<std::vector<uint64_t>> spectral(uint64_t n, const Interactions& interactions);

// The order the run uses: the identity for dense graphs (4E > n(n-1)); otherwise the candidate
// of strictly smallest cost, the identity winning every tie.
std::vector<uint64_t> choose_order(uint64_t n, const Interactions& interactions);

}  // namespace mps::layout
