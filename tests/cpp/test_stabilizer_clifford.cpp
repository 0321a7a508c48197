// The Clifford lowering against the gate matrices, up to a global phase, over every gate kind
// and the quarter-turn edge angles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "clifford_helpers.hpp"
#include "matrix_helpers.hpp"
#include "stabilizer/clifford.hpp"

namespace {

using clifford_helpers::embedded;
using clifford_helpers::equal_up_to_phase;
using circuit::Gate;
using circuit::GateKind;
using matrix::Complex;
using matrix::Matrix;
using stabilizer::Clifford;

// PI is the double nearest pi, so table entries such as 3 * PI / 2 are rounded products rather
// than exact quarter turns.
constexpr double PI = 3.141592653589793;
constexpr double INF = std::numeric_limits<double>::infinity();

// The product of a Clifford list (time order) on the qubits 0 .. width-1.
Matrix product(const std::vector<Clifford>& list, unsigned width) {
    // Every Clifford is embedded on qubits 0 to width-1, the same space the gate matrix is
    // embedded on below.
    std::vector<uint64_t> region;
    for (unsigned q = 0; q < width; ++q) region.push_back(q);
    Matrix total = Matrix::identity(width);
    for (const Clifford& c : list) {
        // Each step multiplies on the left, so the list applies in time order. For a list [A, B]
        // the total is B·A.
        total = embedded(c, region).mul(total);
    }
    return total;
}

// Pairs an angle with the quarter-turn count the lowering must report for it.
struct Angle {
    double value;
    int quarters;  // whole quarter turns modulo 4, or -1 when not a whole number of them
};

// Later cases pick entries by index: 0, 2 and 5 are whole turns, 12, 13 and 16 must be refused,
// and 27 is a huge whole one. Reordering or inserting entries changes what those cases cover.
const std::vector<Angle> ANGLES = {
    {0.0, 0}, {-0.0, 0}, {PI / 2, 1}, {PI, 2}, {3 * PI / 2, 3}, {-PI / 2, 3}, {-PI, 2},
    {2 * PI, 0}, {5 * PI / 2, 1}, {3 * PI, 2}, {PI / 2 + 1e-10, 1}, {PI / 2 + 2e-9, -1},
    {0.3, -1}, {std::nan(""), -1}, {INF, -1}, {-INF, -1},
    // Beyond 2^16 quarter turns, with the true count from a 4000-bit pi. The first five are
    // whole in quotient by the double nearest pi/2, yet no quarter turns at all.
    {1e300, -1}, {3e16, -1}, {7e18, -1}, {0x1p60, -1}, {-3e17, -1}, {131072.0, -1},
    // 2e-9 quarter turns from whole, and 1e-10, on two scales.
    {5.450037516950477e18, -1}, {6.994279212782567e286, -1},
    {5.267194592620386e18, 2}, {7.153061247101011e286, 3},
    // Doubles within 3e-12 quarter turns of whole, of every count.
    {4.865097160998706e16, 2}, {5.25764741460948e18, 1}, {-5.25764741460948e18, 3},
    {4.617136259257455e18, 3}, {7.161406163231498e286, 2}, {1.2168106490773976e308, 1},
    {9.198887658373427e307, 3}, {-1.241672507613542e308, 0},
    // Either side of 2^16 quarter turns, where the quotient still decides exactly.
    {65535 * (PI / 2), 3}, {65537 * (PI / 2), 1},
};

// These kinds are expected to be refused for every angle. Other kinds depend only on their angles,
// with CP handled on its own.
bool never_clifford(GateKind kind) {
    switch (kind) {
        case GateKind::T: case GateKind::Tdg: case GateKind::CH: case GateKind::CRX:
        case GateKind::CRY: case GateKind::CRZ: case GateKind::CCX: case GateKind::CSWAP:
        case GateKind::Unitary:
            return true;
        default:
            return false;
    }
}

TEST(StabilizerLowering, EveryKindAndAngleMatchesItsMatrixOrIsRefused) {
    // Walks every kind by its numeric code, so a kind added to the enum is covered without being
    // listed here.
    for (unsigned k = 0; k < circuit::NUM_GATE_KINDS; ++k) {
        const auto kind = static_cast<GateKind>(k);
        std::vector<Gate> gates;
        std::vector<bool> clifford;
        const unsigned angles = circuit::num_angles(kind);
        // A one-qubit Unitary is refused even when its matrix is exactly H's, so matrix gates are
        // not matched against known Clifford matrices.
        if (kind == GateKind::Unitary) {
            gates.push_back(Gate::from_matrix(Gate::simple(GateKind::H).matrix()));
            clifford.push_back(false);
        } else if (angles == 0) {
            gates.push_back(Gate::simple(kind));
            clifford.push_back(!never_clifford(kind));
        } else if (angles == 1) {
            for (const Angle& a : ANGLES) {
                gates.push_back(Gate::with_angle(kind, a.value));
                bool ok = !never_clifford(kind) && a.quarters >= 0;
                // CP needs an even count. CP(pi) is CZ and CP(2pi) is the identity, while a
                // quarter turn gives controlled-S, which is not Clifford.
                if (kind == GateKind::CP) ok = a.quarters == 0 || a.quarters == 2;
                clifford.push_back(ok);
            }
        } else {
            // U takes three angles: every pair of theta and phi from the table, but lambda from
            // only seven entries, which keeps the count at 36 × 36 × 7 = 9072 gates.
            for (const Angle& t : ANGLES)
                for (const Angle& p : ANGLES)
                    for (const Angle& l : {ANGLES[0], ANGLES[2], ANGLES[5], ANGLES[12], ANGLES[13],
                                           ANGLES[16], ANGLES[27]}) {
                        gates.push_back(Gate::u(t.value, p.value, l.value));
                        // U lowers only when all three angles are whole quarter turns, whatever
                        // the counts are.
                        clifford.push_back(t.quarters >= 0 && p.quarters >= 0 && l.quarters >= 0);
                    }
        }
        for (std::size_t i = 0; i < gates.size(); ++i) {
            const Gate& gate = gates[i];
            const unsigned width = gate.arity();
            // Multi-qubit gates are also tried with their qubits reordered, so a lowering that
            // ignored qubit order would not match the embedded matrix.
            std::vector<std::vector<uint64_t>> orders;
            if (width == 1) orders = {{0}};
            if (width == 2) orders = {{0, 1}, {1, 0}};
            if (width == 3) orders = {{0, 1, 2}, {2, 0, 1}};
            for (const auto& qubits : orders) {
                const auto lowered = stabilizer::lower(gate, qubits);
                // The ASSERT stops at the first wrong accept or refuse, before a missing list
                // could be read.
                ASSERT_EQ(lowered.has_value(), bool(clifford[i])) << gate.debug();
                if (!lowered) continue;
                std::vector<uint64_t> region;
                for (unsigned q = 0; q < width; ++q) region.push_back(q);
                // The comparison is up to a global phase, because a Clifford list need not carry
                // the matrix's phase, within a tolerance of 1e-7.
                EXPECT_TRUE(equal_up_to_phase(product(*lowered, width), gate.matrix().embed(qubits, region), 1e-7))
                    << gate.debug() << " on " << qubits[0] << "," << qubits.back();
            }
        }
    }
}

// Renders a lowering as space-separated debug texts. "none" marks a refusal and the empty string
// an empty list, so the two cases stay distinct.
std::string text(const std::optional<std::vector<Clifford>>& list) {
    if (!list) return "none";
    std::string out;
    for (const Clifford& c : *list) out += (out.empty() ? "" : " ") + c.debug();
    return out;
}

TEST(StabilizerLowering, ListsOfTheEdgeCases) {
    const std::vector<uint64_t> q{3}, ab{2, 5};
    struct Case {
        Gate gate;
        std::vector<uint64_t> qubits;
        std::string want;
    };
    // RX(0) and RZZ(0) lower to self-cancelling pairs, not to nothing, so these texts pin the
    // exact lists the lowering emits and not just their products.
    const std::vector<Case> cases = {
        {Gate::with_angle(GateKind::RZ, PI / 2), q, "S(3)"},
        {Gate::with_angle(GateKind::RZ, -PI / 2), q, "Sdg(3)"},
        {Gate::with_angle(GateKind::RZ, 3 * PI), q, "Z(3)"},
        {Gate::with_angle(GateKind::RZ, 2 * PI), q, ""},
        {Gate::with_angle(GateKind::P, 0.0), q, ""},
        {Gate::with_angle(GateKind::RX, 0.0), q, "H(3) H(3)"},
        {Gate::with_angle(GateKind::RZZ, 0.0), ab, "CX(2, 5) CX(2, 5)"},
        {Gate::with_angle(GateKind::RZ, PI / 2 + 1e-10), q, "S(3)"},
        {Gate::with_angle(GateKind::RZ, PI / 2 + 2e-9), q, "none"},
        // 2^53 times the double nearest pi/2 falls 0.55 short of 2^53 quarter turns.
        {Gate::with_angle(GateKind::RZ, 1.5707963267948966 * 0x1p53), q, "none"},
        {Gate::with_angle(GateKind::RZ, 5.25764741460948e18), q, "S(3)"},
        {Gate::with_angle(GateKind::RX, -5.25764741460948e18), q, "H(3) Sdg(3) H(3)"},
        {Gate::with_angle(GateKind::P, -1.241672507613542e308), q, ""},
        {Gate::with_angle(GateKind::CP, 4.865097160998706e16), ab, "CZ(2, 5)"},
        {Gate::with_angle(GateKind::CP, 5.25764741460948e18), ab, "none"},
        {Gate::with_angle(GateKind::RZZ, 7e18), ab, "none"},
        {Gate::with_angle(GateKind::CP, PI), ab, "CZ(2, 5)"},
        {Gate::with_angle(GateKind::CP, -PI), ab, "CZ(2, 5)"},
        {Gate::with_angle(GateKind::CP, 2 * PI), ab, ""},
        {Gate::with_angle(GateKind::CP, PI / 2), ab, "none"},
        {Gate::u(PI / 2, 0.0, PI), q, "Z(3) Sdg(3) H(3) S(3) H(3) S(3)"},
        {Gate::simple(GateKind::CY), ab, "Sdg(5) CX(2, 5) S(5)"},
        {Gate::simple(GateKind::SWAP), ab, "Swap(2, 5)"},
        {Gate::simple(GateKind::I), q, ""},
        {Gate::simple(GateKind::T), {}, "none"},  // never reads its qubits
        {Gate::with_angle(GateKind::RX, 0.3), {}, "none"},
        {Gate::from_matrix(Matrix::from_entries({{0.0, 1.0}})), {}, ""},  // a global phase
    };
    for (const Case& c : cases) EXPECT_EQ(text(stabilizer::lower(c.gate, c.qubits)), c.want) << c.gate.debug();
    // A two-qubit CX given one qubit is not refused: it fails with an index-out-of-range internal
    // error.
    EXPECT_EQ(matrix_helpers::internal_error_of([] { (void)stabilizer::lower(Gate::simple(GateKind::CX), std::vector<uint64_t>{0}); }),
              "index out of bounds: the len is 1 but the index is 1");
}

TEST(StabilizerLowering, QuarterTurnsAndRz) {
    // The count is reduced modulo 4: 5pi/2 gives 1, -pi gives 2, and a non-whole angle gives
    // nothing.
    EXPECT_EQ(stabilizer::quarter_turns(-0.0), uint8_t{0});
    EXPECT_EQ(stabilizer::quarter_turns(5 * PI / 2), uint8_t{1});
    EXPECT_EQ(stabilizer::quarter_turns(-PI), uint8_t{2});
    EXPECT_FALSE(stabilizer::quarter_turns(PI / 4));
    // The whole and the half-angle reading agree with the true count on both sides of 2^16
    // quarter turns.
    for (const Angle& a : ANGLES) {
        const std::optional<uint8_t> want = a.quarters < 0 ? std::nullopt : std::optional<uint8_t>(a.quarters);
        EXPECT_EQ(stabilizer::quarter_turns(a.value), want) << a.value;
        // The whole-angle reading and the half-angle reading must both match the table's count for
        // every entry.
        EXPECT_EQ(stabilizer::half_angle_quarter_turns(a.value), want) << a.value;
    }
    // rz appends k modulo 4 quarter turns about Z on qubit 7, so 4 and 200 append nothing.
    for (uint8_t k : {0, 1, 2, 3, 4, 200}) {
        std::vector<Clifford> out;
        stabilizer::rz(k, 7, out);
        const std::vector<std::string> want = {"", "S(7)", "Z(7)", "Sdg(7)", "", ""};
        EXPECT_EQ(text(out), want[k == 200 ? 5 : k]) << int(k);
    }
}

TEST(StabilizerLowering, CircuitTestSkipsNonGateSteps) {
    circuit::Circuit c;
    c.num_qubits = 2;
    c.num_clbits = 1;
    // An empty instruction list counts as Clifford.
    EXPECT_TRUE(stabilizer::is_clifford(c.instructions));
    c.measure(0, 0);
    c.instructions.push_back(circuit::Instruction{circuit::Instruction::Barrier{{0, 1}}});
    c.reset(1);
    c.push(Gate::simple(GateKind::H), {0});
    c.push(Gate::from_matrix(Matrix::from_entries({{-1.0, 0.0}})), {});
    // Measure, barrier, reset and a zero-qubit phase matrix all pass; only the T that follows
    // turns the answer false.
    EXPECT_TRUE(stabilizer::is_clifford(c.instructions));
    c.push(Gate::simple(GateKind::T), {1});
    EXPECT_FALSE(stabilizer::is_clifford(c.instructions));
}

TEST(StabilizerLowering, DebugText) {
    // Each debug text names the operation and then its qubits in the order given, the form the
    // edge-case texts above rely on.
    EXPECT_EQ(Clifford::h(3).debug(), "H(3)");
    EXPECT_EQ(Clifford::sdg(0).debug(), "Sdg(0)");
    EXPECT_EQ(Clifford::cx(0, 1).debug(), "CX(0, 1)");
    EXPECT_EQ(Clifford::cz(2, 5).debug(), "CZ(2, 5)");
    EXPECT_EQ(Clifford::swap(1, 4).debug(), "Swap(1, 4)");
    EXPECT_EQ(Clifford::y(9).debug(), "Y(9)");
}

}  // namespace
