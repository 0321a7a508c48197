// Qubit order along the chain: crossing costs, the reverse Cuthill-McKee and spectral
// candidates, and the choice between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "mps/layout.hpp"

namespace {

using mps::layout::CutCost;
using mps::layout::Interactions;
using mps::layout::Order;

Interactions graph(std::initializer_list<std::pair<uint64_t, uint64_t>> edges) {
    Interactions g;
    for (auto [a, b] : edges) g[{std::min(a, b), std::max(a, b)}] += 1;
    return g;
}

Order identity(uint64_t n) {
    Order o(n);
    std::iota(o.begin(), o.end(), uint64_t{0});
    return o;
}

// The path 0 - 2 - 1 - 3: the identity order crosses badly, a path order once per bond.
const Interactions PATH = graph({{0, 2}, {2, 1}, {1, 3}});

TEST(MpsLayout, CutCostTable) {
    struct Case {
        Order order;
        Interactions g;
        CutCost cost;
    };
    const Case cases[] = {
        {identity(4), PATH, {3, 5}},
        {{3, 1, 2, 0}, PATH, {1, 3}},
        {identity(1), {}, {0, 0}},
        {identity(0), {}, {0, 0}},
        {identity(5), {}, {0, 0}},
        // A weight of 7 on (0, 4) crosses all four bonds; 2 on (1, 2) crosses bond 1.
        {identity(5), Interactions{{{0, 4}, 7}, {{1, 2}, 2}}, {9, 30}},
    };
    for (const Case& c : cases) {
        const CutCost got = mps::layout::cut_cost(c.order, c.g);
        EXPECT_EQ(got.largest, c.cost.largest);
        EXPECT_EQ(got.total, c.cost.total);
    }
}

TEST(MpsLayout, CostsCompareLargestFirst) {
    EXPECT_LT((CutCost{1, 9}), (CutCost{2, 3}));
    EXPECT_LT((CutCost{2, 3}), (CutCost{2, 4}));
    EXPECT_FALSE((CutCost{2, 3}) < (CutCost{2, 3}));
}

TEST(MpsLayout, ReverseCuthillMcKee) {
    struct Case {
        uint64_t n;
        Interactions g;
        Order order;
    };
    const Case cases[] = {
        {4, PATH, {3, 1, 2, 0}},
        // Components one after another, lowest-degree start first, before the reversal.
        {5, graph({{0, 3}, {3, 4}, {1, 2}}), {2, 1, 4, 3, 0}},
        {3, {}, {2, 1, 0}},
        {0, {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(mps::layout::cuthill_mckee(c.n, c.g), c.order);
}

TEST(MpsLayout, SpectralFollowsThePath) {
    const std::optional<Order> order = mps::layout::spectral(4, PATH);
    ASSERT_TRUE(order.has_value());
    // The Fiedler vector's sign is the solver's choice: the path or its mirror image.
    const Order path = {0, 2, 1, 3}, mirror = {3, 1, 2, 0};
    EXPECT_TRUE(*order == path || *order == mirror);
    EXPECT_EQ(mps::layout::cut_cost(*order, PATH), (CutCost{1, 3}));
    EXPECT_FALSE(mps::layout::spectral(1, {}).has_value());
}

TEST(MpsLayout, ChoiceOfOrder) {
    struct Case {
        const char* name;
        uint64_t n;
        Interactions g;
        Order order;
    };
    // A ring 0-5-1-4-2-3-0 placed badly by the identity.
    const Interactions ring = graph({{0, 5}, {5, 1}, {1, 4}, {4, 2}, {2, 3}, {3, 0}});
    const Case cases[] = {
        {"no multi-qubit gates", 5, {}, identity(5)},
        {"two qubits, too dense", 2, graph({{0, 1}}), identity(2)},
        {"three-qubit path, too dense", 3, graph({{0, 1}, {1, 2}}), identity(3)},
        {"path: Cuthill-McKee wins, spectral ties", 4, PATH, {3, 1, 2, 0}},
        {"no qubits", 0, {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mps::layout::choose_order(c.n, c.g), c.order) << c.name;
    // Whatever wins on the ring is a permutation no worse than the identity.
    Order ring_order = mps::layout::choose_order(12, ring);
    EXPECT_LE(mps::layout::cut_cost(ring_order, ring), mps::layout::cut_cost(identity(12), ring));
    std::sort(ring_order.begin(), ring_order.end());
    EXPECT_EQ(ring_order, identity(12));
}

}  // namespace
