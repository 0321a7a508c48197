// The order of the qubits along the chain. Qubits that interact often should sit close
// together: every gate on distant sites is gathered by swaps, and every interaction that crosses
// a bond can raise that bond's dimension. The run picks, once, the cheapest of the identity
// order, a reverse Cuthill-McKee order and (for 3 to 256 qubits) a spectral order, measured by
// how much interaction weight crosses the bonds.
//
// An order is a vector of the n qubits: entry j is the qubit at site j. Every array that grows
// with the qubits or their interactions is counted in the ledger before it is touched.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ledger.hpp"

namespace mps::layout {

using QubitPair = std::pair<uint64_t, uint64_t>;
// Pair (a, b) with a < b -> number of gate steps acting on both; iterated in ascending order.
using Interactions =
    std::map<QubitPair, uint64_t, std::less<>, ledger::Counted<std::pair<const QubitPair, uint64_t>>>;

using Order = ledger::Vector<uint64_t>;

// Interaction weight crossing the bonds of an order: the largest over the bonds and the sum.
// Costs compare lexicographically (largest first).
struct CutCost {
    uint64_t largest = 0;
    uint64_t total = 0;
    friend auto operator<=>(const CutCost&, const CutCost&) = default;
};

CutCost cut_cost(const Order& order, const Interactions& interactions);

// Reverse Cuthill-McKee order of the interaction graph; isolated qubits are their own
// components, so every qubit appears exactly once.
Order cuthill_mckee(uint64_t n, const Interactions& interactions);

// Qubits sorted by their entry in the Fiedler vector of the weighted graph Laplacian; none when
// n <= 1 or the eigensolver fails.
std::optional<Order> spectral(uint64_t n, const Interactions& interactions);

// The order the run uses: the identity for dense graphs (4E > n(n-1)); otherwise the candidate
// of strictly smallest cost, the identity winning every tie.
Order choose_order(uint64_t n, const Interactions& interactions);

}  // namespace mps::layout
