/*
 * Scores qubit orders by the interaction weight that crosses each bond between neighbouring sites,
 * and builds candidate orders from the interaction graph. One candidate is a breadth-first reverse
 * Cuthill-McKee order; the other sorts qubits by their entries in the weighted Laplacian's second
 * eigenvector. choose_order scores the identity first, then each candidate through cut_cost, and
 * replaces its choice only with one that is strictly cheaper. Every qubit index in an order or
 * interaction pair is checked against n, and an index not below n is reported as out of bounds.
 */
#include "mps/layout.hpp"

#include <algorithm>
#include <deque>
#include <numeric>

#include "error.hpp"
#include "mps/linalg.hpp"
#include "parallel.hpp"

namespace mps::layout {
namespace {

void check_qubit(uint64_t q, uint64_t n) {
    if (q >= n)
        error::index_out_of_bounds(n, q);
}

}  // namespace

CutCost cut_cost(const Order& order, const Interactions& interactions) {
    const uint64_t n = order.size();
    if (n <= 1) return {};
    // pos inverts the order: pos[q] is the site that holds qubit q.
    ledger::Vector<uint64_t> pos(n);
    for (uint64_t j = 0; j < n; ++j) {
        check_qubit(order[j], n);
        pos[order[j]] = j;
    }
    // Difference array: weight w enters at lo and leaves at hi; intermediate entries may wrap,
    // the running sums cannot.
    ledger::Vector<uint64_t> diff(n + 1, 0);
    for (const auto& [pair, w] : interactions) {
        check_qubit(pair.first, n);
        check_qubit(pair.second, n);
        const uint64_t a = pos[pair.first], b = pos[pair.second];
        diff[std::min(a, b)] += w;
        // A pair at sites a < b crosses bonds a through b-1, so its weight counts from diff[a] up
        // to, but not including, diff[b]. Example: three sites and weight 5 between sites 0 and 2
        // give diff = {5, 0, -5, 0}, so bonds 0 and 1 each carry 5, giving largest 5 and total 10.
        diff[std::max(a, b)] -= w;
    }
    CutCost cost;
    uint64_t crossing = 0;
    // Bond j lies between sites j and j+1, so there are n-1 bonds, and diff[n-1] and diff[n] are
    // never summed.
    for (uint64_t bond = 0; bond + 1 < n; ++bond) {
        crossing += diff[bond];
        cost.largest = std::max(cost.largest, crossing);
        cost.total += crossing;
    }
    return cost;
}

Order cuthill_mckee(uint64_t n, const Interactions& interactions) {
    ledger::Vector<ledger::Vector<uint64_t>> adjacent(n);
    for (const auto& [pair, w] : interactions) {
        check_qubit(pair.first, n);
        check_qubit(pair.second, n);
        adjacent[pair.first].push_back(pair.second);
        adjacent[pair.second].push_back(pair.first);
    }
    ledger::Vector<uint64_t> degree(n);
    for (uint64_t q = 0; q < n; ++q) degree[q] = adjacent[q].size();
    auto by_degree = [&](uint64_t a, uint64_t b) {
        return std::pair(degree[a], a) < std::pair(degree[b], b);
    };
    // Neighbours are enqueued lowest degree first, with ties broken by index, which makes the
    // order deterministic.
    for (auto& list : adjacent) std::sort(list.begin(), list.end(), by_degree);
    ledger::Vector<uint64_t> starts(n);
    std::iota(starts.begin(), starts.end(), uint64_t{0});
    // Each new component starts from its unvisited qubit of lowest degree, and every qubit appears
    // once even if it is isolated.
    std::sort(starts.begin(), starts.end(), by_degree);

    ledger::Vector<uint8_t> visited(n, 0);
    ledger::Vector<uint64_t> result;
    result.reserve(n);
    std::deque<uint64_t, ledger::Counted<uint64_t>> queue;
    for (uint64_t s : starts) {
        if (visited[s]) continue;
        visited[s] = 1;
        queue.push_back(s);
        while (!queue.empty()) {
            const uint64_t v = queue.front();
            queue.pop_front();
            result.push_back(v);
            for (uint64_t u : adjacent[v]) {
                if (visited[u]) continue;
                visited[u] = 1;
                queue.push_back(u);
            }
        }
    }
    // Example: the path 0-1-2 has degrees 1, 2, 1, so the search from 0 gives 0, 1, 2, which is
    // reversed to 2, 1, 0.
    std::reverse(result.begin(), result.end());
    return result;
}

std::optional<Order> spectral(uint64_t n, const Interactions& interactions) {
    if (n <= 1) return std::nullopt;
    // The dense row-major Laplacian holds negated weights off the diagonal and each qubit's total
    // weight on the diagonal.
    ledger::Vector<double> laplacian(n * n, 0.0);
    for (const auto& [pair, count] : interactions) {
        const auto [a, b] = pair;
        check_qubit(a, n);
        check_qubit(b, n);
        const double w = static_cast<double>(count);
        laplacian[a * n + b] -= w;
        laplacian[b * n + a] -= w;
        laplacian[a * n + a] += w;
        laplacian[b * n + b] += w;
    }
    const std::optional<linalg::SymmetricEigen> eigen = linalg::symmetric_eigen(laplacian.data(), n);
    if (!eigen) return std::nullopt;
    ledger::Vector<uint64_t> by_value(n);
    std::iota(by_value.begin(), by_value.end(), uint64_t{0});
    // A stable sort on a total order keeps equal eigenvalues in index order, so by_value[1] is the
    // column of the second smallest eigenvalue.
    std::stable_sort(by_value.begin(), by_value.end(), [&](uint64_t a, uint64_t b) {
        return parallel::total_order_key(eigen->values[a]) <
               parallel::total_order_key(eigen->values[b]);
    });
    // Column f of the row-major eigenvector matrix is the Fiedler vector.
    const uint64_t f = by_value[1];
    auto fiedler = [&](uint64_t q) { return eigen->vectors[q * n + f]; };
    ledger::Vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), uint64_t{0});
    // Ties between Fiedler entries fall back to qubit index, so equal entries still give one fixed
    // order.
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        return std::pair(parallel::total_order_key(fiedler(a)), a) <
               std::pair(parallel::total_order_key(fiedler(b)), b);
    });
    return order;
}

Order choose_order(uint64_t n, const Interactions& interactions) {
    ledger::Vector<uint64_t> best(n);
    std::iota(best.begin(), best.end(), uint64_t{0});
    // Too dense a graph: no reordering pays for itself.
    const unsigned __int128 edges = interactions.size();
    // Computed in 128 bits so that n(n-1) and 4E cannot overflow. Example: for n = 4 there are 12
    // ordered pairs, and four edges give 16 > 12, which keeps the identity.
    const unsigned __int128 pairs = static_cast<unsigned __int128>(n) * (n == 0 ? 0 : n - 1);
    if (4 * edges > pairs) return best;
    CutCost best_cost = cut_cost(best, interactions);
    auto consider = [&](Order candidate) {
        const CutCost cost = cut_cost(candidate, interactions);
        if (cost < best_cost) {
            best_cost = cost;
            best = std::move(candidate);
        }
    };
    consider(cuthill_mckee(n, interactions));
    // The spectral candidate builds an n x n dense matrix and decomposes it, so it is tried only
    // for 3 to 256 qubits.
    if (n >= 3 && n <= 256)
        if (std::optional<Order> order = spectral(n, interactions))
            consider(std::move(*order));
    return best;
}

}  // namespace mps::layout
