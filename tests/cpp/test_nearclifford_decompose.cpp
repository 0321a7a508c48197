// Every gate's near-Clifford steps against the gate's matrix, up to a global phase.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "clifford_helpers.hpp"
#include "nearclifford/decompose.hpp"

namespace {

using clifford_helpers::embedded;
using clifford_helpers::equal_up_to_phase;
using circuit::Gate;
using circuit::GateKind;
using matrix::Complex;
using matrix::Matrix;
using nearclifford::Rotation;
using nearclifford::Step;
using stabilizer::Clifford;

constexpr double PI = 3.141592653589793;
constexpr double INF = std::numeric_limits<double>::infinity();
// Every reference matrix is built on the three-position region {0, 1, 2}, and WIDTH is the
// argument given to Matrix::identity for that region.
constexpr unsigned WIDTH = 3;

// exp(-i angle/2 P) = cos(angle/2) I - i sin(angle/2) P, with P built from the Pauli matrices.
Matrix rotation_matrix(const Rotation& r, const std::vector<uint64_t>& region) {
    // p starts as the identity on the region. Each letter's 2x2 matrix is embedded at its qubit
    // and multiplied in on the left, so p ends as the full-region Pauli. Any letter other than 'X'
    // or 'Y' is taken as Z.
    Matrix p = Matrix::identity(WIDTH);
    for (const auto& [q, letter] : r.pauli.items()) {
        const GateKind kind = letter == 'X' ? GateKind::X : letter == 'Y' ? GateKind::Y : GateKind::Z;
        p = Gate::simple(kind).matrix().embed(std::vector<uint64_t>{q}, region).mul(p);
    }
    Matrix out = Matrix::identity(WIDTH);
    // Because out starts as the identity, the entrywise sum gives c on the diagonal minus i·s·P
    // everywhere. This is the cos/sin form above, without forming a matrix exponential.
    const double c = std::cos(r.angle / 2), s = std::sin(r.angle / 2);
    for (std::size_t i = 0; i < out.entries.size(); ++i)
        out.entries[i] = matrix::scale(out.entries[i], c) + Complex{0, -s} * p.entries[i];
    return out;
}

// Steps are multiplied on the left in list order, so steps[0] acts first on the state. This is the
// order the decomposition must follow to reproduce the gate.
Matrix product(const std::vector<Step>& steps) {
    const std::vector<uint64_t> region{0, 1, 2};
    Matrix total = Matrix::identity(WIDTH);
    for (const Step& step : steps) {
        if (const auto* c = std::get_if<Clifford>(&step.value)) {
            total = embedded(*c, region).mul(total);
        } else {
            total = rotation_matrix(std::get<Rotation>(step.value), region).mul(total);
        }
    }
    return total;
}

uint64_t rotations(const std::vector<Step>& steps) {
    uint64_t n = 0;
    // holds_alternative yields a bool, which adds 0 or 1 per step.
    for (const Step& s : steps) n += std::holds_alternative<Rotation>(s.value);
    return n;
}

// A whole number of quarter turns within the lowering's tolerance is Clifford, and its steps
// then match only to that tolerance. The last three are huge: no quarter turn, then 1 and 0
// quarter turns within 5e-16 of a whole number of them.
const std::vector<double> ANGLES = {0.0,      -0.0, PI / 2, PI,  3 * PI / 2, -PI / 2, 2 * PI, 5 * PI / 2,
                                    PI / 2 + 1e-10, PI / 4, 0.3, -2.1,       1e-3,
                                    1e300, 5.25764741460948e18, -1.241672507613542e308};

// This is a U gate with random angles, times a random global phase. from_matrix is therefore also
// fed matrices whose overall phase is arbitrary, which the phase-insensitive comparison has to
// tolerate.
Matrix random_unitary(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-PI, PI);
    Matrix m = Gate::u(u(rng), u(rng), u(rng)).matrix();
    const double angle = u(rng);
    const Complex phase{std::cos(angle), std::sin(angle)};
    for (Complex& e : m.entries) e = phase * e;
    return m;
}

// Gates are built per kind. Unitary uses six fixed matrices plus 20 random ones. Kinds with no
// angle are built once, and one-angle kinds use each of the 16 ANGLES. The remaining kinds go
// through Gate::u over 16 x 4 x 3 = 192 angle triples.
TEST(NearCliffordDecompose, EveryKindMatchesItsMatrixUpToAGlobalPhase) {
    constexpr uint64_t seed = 4105;
    std::mt19937_64 rng(seed);
    const std::vector<uint64_t> qubits{2, 0, 1};  // not in order, so roles are visible
    const std::vector<uint64_t> region{0, 1, 2};
    for (unsigned k = 0; k < circuit::NUM_GATE_KINDS; ++k) {
        const auto kind = static_cast<GateKind>(k);
        std::vector<Gate> gates;
        const unsigned angles = circuit::num_angles(kind);
        if (kind == GateKind::Unitary) {
            for (GateKind g : {GateKind::I, GateKind::X, GateKind::H, GateKind::S, GateKind::T, GateKind::Y})
                gates.push_back(Gate::from_matrix(Gate::simple(g).matrix()));
            for (int i = 0; i < 20; ++i) gates.push_back(Gate::from_matrix(random_unitary(rng)));
        } else if (angles == 0) {
            gates.push_back(Gate::simple(kind));
        } else if (angles == 1) {
            for (double a : ANGLES) gates.push_back(Gate::with_angle(kind, a));
        } else {
            for (double t : ANGLES)
                for (double p : {0.0, PI / 2, 0.3, 1e300})
                    for (double l : {PI, -0.7, 9.198887658373427e307}) gates.push_back(Gate::u(t, p, l));
        }
        for (const Gate& gate : gates) {
            // The gate takes the first arity() entries of qubits: a one-qubit gate sits on 2, a
            // two-qubit gate on {2, 0}, and a three-qubit gate on all three.
            const std::vector<uint64_t> used(qubits.begin(), qubits.begin() + gate.arity());
            const auto steps = nearclifford::decompose(gate, used);
            ASSERT_TRUE(steps) << gate.debug() << " seed " << seed;
            const Matrix want = gate.matrix().embed(used, region);
            EXPECT_TRUE(equal_up_to_phase(product(*steps), want, 1e-8)) << gate.debug() << " seed " << seed;
            // A gate has zero rotations exactly when stabilizer::lower accepts it. The one
            // exception is I, which may have zero rotations whatever lower returns.
            const bool lowers = stabilizer::lower(gate, used).has_value();
            EXPECT_EQ(rotations(*steps) == 0, lowers || gate.kind == GateKind::I) << gate.debug();
            // rotation_count must predict the number of rotations that decompose produces, gate by
            // gate.
            EXPECT_EQ(nearclifford::rotation_count(gate, used), rotations(*steps));
        }
    }
}

TEST(NearCliffordDecompose, RotationCountsAndWorkedExamples) {
    const std::vector<uint64_t> q3{0, 1, 2};
    struct Case {
        Gate gate;
        uint64_t rotations;
    };
    // Clifford-angle cases such as RZ(pi/2) and CP(pi) need no rotation. A one-position identity
    // passed through from_matrix still costs 3 rotations, while a zero-position identity costs
    // none.
    const std::vector<Case> cases = {
        {Gate::simple(GateKind::T), 1},           {Gate::with_angle(GateKind::RZ, PI / 2), 0},
        {Gate::with_angle(GateKind::RZ, 0.1), 1}, {Gate::with_angle(GateKind::RXX, 0.1), 1},
        {Gate::simple(GateKind::CH), 2},          {Gate::with_angle(GateKind::CRY, 0.1), 2},
        {Gate::u(0.1, 0, 0), 3},                  {Gate::with_angle(GateKind::CP, PI / 2), 3},
        {Gate::with_angle(GateKind::CP, PI), 0},  {Gate::simple(GateKind::CCX), 7},
        {Gate::simple(GateKind::CSWAP), 7},       {Gate::from_matrix(Matrix::identity(1)), 3},
        {Gate::from_matrix(Matrix::identity(0)), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nearclifford::rotation_count(c.gate, q3), c.rotations) << c.gate.debug();

    // T on qubit 3 becomes a single Z rotation by pi/4, and Tdg becomes the same rotation with the
    // angle negated.
    const auto t = nearclifford::decompose(Gate::simple(GateKind::T), std::vector<uint64_t>{3});
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, std::vector<Step>{nearclifford::rotation({3, 'Z'}, 0.7853981633974483)});
    const auto tdg = nearclifford::decompose(Gate::simple(GateKind::Tdg), std::vector<uint64_t>{3});
    EXPECT_EQ(*tdg, std::vector<Step>{nearclifford::rotation({3, 'Z'}, -0.7853981633974483)});
    // RZ(pi/2) is recognised as Clifford and comes back as an S step on qubit 1 rather than as a
    // rotation.
    const auto s = nearclifford::decompose(Gate::with_angle(GateKind::RZ, PI / 2), std::vector<uint64_t>{1});
    EXPECT_EQ(*s, std::vector<Step>{Step{Clifford::s(1)}});

    // CP(pi/2) yields three rotations whose angles are checked exactly against pi/4, pi/4 and
    // -pi/4.
    const auto cp = nearclifford::decompose(Gate::with_angle(GateKind::CP, PI / 2), q3);
    ASSERT_EQ(cp->size(), 3u);
    const double want[] = {PI / 4, PI / 4, -PI / 4};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<Rotation>((*cp)[i].value).angle, want[i]);
    const auto cz = nearclifford::decompose(Gate::with_angle(GateKind::CP, PI), q3);
    EXPECT_EQ(*cz, std::vector<Step>{Step{Clifford::cz(0, 1)}});

    // CCX has 15 steps, 7 of them rotations, so 8 are Clifford. CSWAP has 17 steps, 10 of them
    // Clifford, opened and closed by the same cx(2, 1).
    EXPECT_EQ(nearclifford::decompose(Gate::simple(GateKind::CCX), q3)->size(), 15u);
    const auto cswap = nearclifford::decompose(Gate::simple(GateKind::CSWAP), q3);
    ASSERT_EQ(cswap->size(), 17u);
    EXPECT_EQ(cswap->front(), Step{Clifford::cx(2, 1)});
    EXPECT_EQ(cswap->back(), Step{Clifford::cx(2, 1)});

    // The one-position identity still takes the generic path, giving rotations that all have angle
    // exactly 0.
    const auto identity = nearclifford::decompose(Gate::from_matrix(Matrix::identity(1)), q3);
    for (const auto& step : *identity)
        EXPECT_EQ(std::get<Rotation>(step.value).angle, 0.0);
    EXPECT_TRUE(nearclifford::decompose(Gate::from_matrix(Matrix::identity(0)), q3)->empty());
    // A two-position identity given as a matrix is refused, so decompose returns an empty result.
    EXPECT_FALSE(nearclifford::decompose(Gate::from_matrix(Matrix::identity(2)), q3));
}

// Non-finite angles are never Clifford: they become rotations carrying the angle.
TEST(NearCliffordDecompose, NonFiniteAnglesAreRefusedByTheCliffordTest) {
    // NaN and both infinities are tried on RZ, CP and RXX. Only success and a nonzero rotation
    // count are checked, since these gates have no finite matrix to compare against.
    for (double a : {std::nan(""), INF, -INF})
        for (GateKind kind : {GateKind::RZ, GateKind::CP, GateKind::RXX}) {
            const Gate gate = Gate::with_angle(kind, a);
            const auto steps = nearclifford::decompose(gate, std::vector<uint64_t>{0, 1});
            ASSERT_TRUE(steps) << gate.debug();
            EXPECT_GT(rotations(*steps), 0u) << gate.debug();
        }
}

// Each known matrix is checked against fixed Euler angles to within 1e-15. For example, X gives
// {pi, -pi, 0} and S gives {0, pi/2, 0}.
TEST(NearCliffordDecompose, EulerAnglesOfKnownMatrices) {
    struct Case {
        Matrix m;
        std::array<double, 3> want;
    };
    const std::vector<Case> cases = {
        {Gate::simple(GateKind::X).matrix(), {PI, -PI, 0}},
        {Gate::simple(GateKind::H).matrix(), {PI / 2, 0, PI}},
        {Gate::simple(GateKind::S).matrix(), {0, PI / 2, 0}},
    };
    for (const Case& c : cases) {
        const auto got = nearclifford::euler_angles(c.m);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-15) << c.m.debug() << " angle " << i;
    }
    // det = -1 has a zero imaginary part with the sign bit clear or set; the axis cases keep
    // the square root exact, where a polar form would leave rounding in every angle.
    Matrix z = Gate::simple(GateKind::Z).matrix();
    // Only the first two angles of Z are compared, and they must match exactly, not just
    // approximately.
    const auto angles = nearclifford::euler_angles(z);
    EXPECT_EQ(angles[0], 0.0);
    EXPECT_EQ(angles[1], PI);
}

}  // namespace
