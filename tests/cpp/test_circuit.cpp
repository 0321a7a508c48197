/*
 * Tests gates, instructions, qubit lists and circuits against expected values built in the test
 * itself. Gate matrices are checked entry by entry against formulas written with the same cos and
 * sin calls, then checked for unitarity at random angles. Further tests cover arity, QASM names,
 * parameters, debug text and the shortest round-trip float text. Circuit tests check that push,
 * measure and reset validate their input in a fixed order and append nothing when they reject it.
 * Case tables follow GateKind order, and a static_assert ties their length to NUM_GATE_KINDS, so a
 * new kind cannot go untested.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "circuit.hpp"
#include "error.hpp"
#include "matrix_helpers.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using circuit::Instruction;
using matrix::Complex;
using matrix::Matrix;
using matrix_helpers::identical;
using matrix_helpers::internal_error_of;
using matrix_helpers::same_bits;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double PI = 3.141592653589793;
// R is 1/√2 rounded to a double; it fills the H, CH and T entries.
constexpr double R = 0.7071067811865476;

// Permutation matrix: column c has its 1 in row image[c].
Matrix permutation(std::vector<uint64_t> image) {
    // Entries are row-major, so index image[c] * n + c is row image[c], column c. For CX, image
    // {0, 3, 2, 1} sends basis state 1 (bit 0 set) to 3 and state 3 back to 1, flipping bit 1
    // whenever bit 0 is 1.
    std::vector<Complex> entries(image.size() * image.size());
    for (uint64_t c = 0; c < image.size(); ++c) entries[image[c] * image.size() + c] = {1, 0};
    return Matrix::from_entries(entries);
}

// 4x4 identity with the 2x2 `base` on the rows and columns where bit 0 (the control) is 1.
Matrix controlled_by_bit0(Complex a, Complex b, Complex c, Complex d) {
    std::vector<Complex> e(16);
    // Indices 0 and 10 are the diagonal entries (0,0) and (2,2), where bit 0 is clear; a..d fill
    // rows and columns 1 and 3, so the 2x2 acts on bit 1.
    e[0] = e[10] = {1, 0};
    e[1 * 4 + 1] = a;
    e[1 * 4 + 3] = b;
    e[3 * 4 + 1] = c;
    e[3 * 4 + 3] = d;
    return Matrix::from_entries(e);
}

// Builds e^{ix} from separate cos and sin calls, matching the expected entries bit for bit only if
// the gate code rounds the same way.
Complex expi(double x) { return {std::cos(x), std::sin(x)}; }

TEST(Gate, EveryMatrixEntryBitForBit) {
    const double th = 0.3, ph = -1.1, la = 2.5;
    const double c = std::cos(th * 0.5), s = std::sin(th * 0.5);
    // m and p are e^{-iθ/2} and e^{iθ/2}, the RZ diagonal and, as m,p,p,m, the RZZ diagonal.
    const Complex m = expi(th * -0.5), p = expi(th * 0.5);
    // The U entries take cos and sin of phi, lam and phi + lam directly, so the gate's U matrix
    // must use the summed angle for these ordinary inputs.
    const Complex u01 = {-s * std::cos(la), -s * std::sin(la)};
    const Complex u10 = {s * std::cos(ph), s * std::sin(ph)};
    const Complex u11 = {c * std::cos(ph + la), c * std::sin(ph + la)};
    // 2x2 entries are listed as (0,0), (0,1), (1,0), (1,1).
    auto mat = [](std::vector<Complex> e) { return Matrix::from_entries(std::move(e)); };
    struct Case {
        Gate gate;
        Matrix expected;
    };
    // Order must match the GateKind enum, because the loop below checks each gate's kind against
    // its index.
    const Case cases[] = {
        {Gate::simple(GateKind::I), mat({{1, 0}, {0, 0}, {0, 0}, {1, 0}})},
        {Gate::simple(GateKind::H), mat({{R, 0}, {R, 0}, {R, 0}, {-R, 0}})},
        {Gate::simple(GateKind::X), mat({{0, 0}, {1, 0}, {1, 0}, {0, 0}})},
        {Gate::simple(GateKind::Y), mat({{0, 0}, {0, -1}, {0, 1}, {0, 0}})},
        {Gate::simple(GateKind::Z), mat({{1, 0}, {0, 0}, {0, 0}, {-1, 0}})},
        {Gate::simple(GateKind::S), mat({{1, 0}, {0, 0}, {0, 0}, {0, 1}})},
        {Gate::simple(GateKind::Sdg), mat({{1, 0}, {0, 0}, {0, 0}, {0, -1}})},
        {Gate::simple(GateKind::T), mat({{1, 0}, {0, 0}, {0, 0}, {R, 0.7071067811865475}})},
        {Gate::simple(GateKind::Tdg), mat({{1, 0}, {0, 0}, {0, 0}, {R, -0.7071067811865475}})},
        {Gate::simple(GateKind::SX), mat({{0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}})},
        {Gate::simple(GateKind::SXdg), mat({{0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}})},
        {Gate::with_angle(GateKind::RX, th), mat({{c, 0}, {0, -s}, {0, -s}, {c, 0}})},
        {Gate::with_angle(GateKind::RY, th), mat({{c, 0}, {-s, 0}, {s, 0}, {c, 0}})},
        {Gate::with_angle(GateKind::RZ, th), mat({m, {0, 0}, {0, 0}, p})},
        {Gate::with_angle(GateKind::P, la), mat({{1, 0}, {0, 0}, {0, 0}, expi(la)})},
        {Gate::u(th, ph, la), mat({{c, 0}, u01, u10, u11})},
        {Gate::simple(GateKind::CX), permutation({0, 3, 2, 1})},
        {Gate::simple(GateKind::CY), controlled_by_bit0({0, 0}, {0, -1}, {0, 1}, {0, 0})},
        {Gate::simple(GateKind::CZ), controlled_by_bit0({1, 0}, {0, 0}, {0, 0}, {-1, 0})},
        {Gate::simple(GateKind::CH), controlled_by_bit0({R, 0}, {R, 0}, {R, 0}, {-R, 0})},
        {Gate::with_angle(GateKind::CP, la), controlled_by_bit0({1, 0}, {0, 0}, {0, 0}, expi(la))},
        {Gate::with_angle(GateKind::CRX, th), controlled_by_bit0({c, 0}, {0, -s}, {0, -s}, {c, 0})},
        {Gate::with_angle(GateKind::CRY, th), controlled_by_bit0({c, 0}, {-s, 0}, {s, 0}, {c, 0})},
        {Gate::with_angle(GateKind::CRZ, th), controlled_by_bit0(m, {0, 0}, {0, 0}, p)},
        {Gate::simple(GateKind::SWAP), permutation({0, 2, 1, 3})},
        {Gate::with_angle(GateKind::RZZ, th), Matrix::diagonal({m, p, p, m})},
        {Gate::with_angle(GateKind::RXX, th),
         mat({{c, 0}, {0, 0}, {0, 0}, {0, -s}, {0, 0}, {c, 0}, {0, -s}, {0, 0},
              {0, 0}, {0, -s}, {c, 0}, {0, 0}, {0, -s}, {0, 0}, {0, 0}, {c, 0}})},
        // bit 2 flips where bits 0 and 1 are both 1
        {Gate::simple(GateKind::CCX), permutation({0, 1, 2, 7, 4, 5, 6, 3})},
        // bits 1 and 2 swap where bit 0 is 1
        {Gate::simple(GateKind::CSWAP), permutation({0, 1, 2, 5, 4, 3, 6, 7})},
        {Gate::from_matrix(mat({{1, 2}, {3, 4}, {5, 6}, {7, 8}})),
         mat({{1, 2}, {3, 4}, {5, 6}, {7, 8}})},
    };
    static_assert(std::size(cases) == circuit::NUM_GATE_KINDS);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_EQ(static_cast<std::size_t>(cases[k].gate.kind), k);
        // identical compares with no tolerance, so a formula that is equal in exact arithmetic but
        // rounds differently fails here.
        EXPECT_TRUE(identical(cases[k].gate.matrix(), cases[k].expected)) << cases[k].gate.debug();
    }
}

TEST(Gate, SignedZerosOfZeroAngles) {
    Matrix rx = Gate::with_angle(GateKind::RX, 0.0).matrix();
    // With θ = 0, the off-diagonal of RX is (0, -sin 0), which keeps the sign of the negated zero
    // as -0.0.
    EXPECT_TRUE(same_bits(rx.at(0, 1), Complex{0.0, -0.0}));
    EXPECT_TRUE(same_bits(rx.at(1, 0), Complex{0.0, -0.0}));
    Matrix rz = Gate::with_angle(GateKind::RZ, 0.0).matrix();
    // The RZ corner is e^{-i·0}, whose imaginary part is sin(-0.0) = -0.0, while the other corner
    // keeps +0.0.
    EXPECT_TRUE(same_bits(rz.at(0, 0), Complex{1.0, -0.0}));
    EXPECT_TRUE(same_bits(rz.at(1, 1), Complex{1.0, 0.0}));
    Matrix ry = Gate::with_angle(GateKind::RY, 0.0).matrix();
    EXPECT_TRUE(same_bits(ry.at(0, 1), Complex{-0.0, 0.0}));
}

TEST(Gate, EveryGateIsUnitaryAtRandomAngles) {
    const uint64_t seed = 77;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(-10, 10);
    // k + 1 stops before the last kind, the matrix-built Unitary, which has no angles to
    // randomise.
    for (unsigned k = 0; k + 1 < circuit::NUM_GATE_KINDS; ++k) {
        Gate g = Gate::simple(static_cast<GateKind>(k));
        // Gate::simple leaves the angle slots of angled kinds in place, so each one gets a random
        // value in [-10, 10).
        for (double& a : g.angles) a = angle(rng);
        Matrix m = g.matrix();
        EXPECT_EQ(m.dim, uint64_t{1} << g.arity());
        // identity(n) is the 2^n-dimensional identity, so U·U† must match it within 1e-12; the
        // seed is printed so a failure can be replayed.
        EXPECT_TRUE(m.mul(m.adjoint()).all_close(Matrix::identity(g.arity()), 1e-12))
            << g.debug() << " seed " << seed;
    }
}

// The corner of U is e^{i(phi + lam)} from the rounded sum wherever that sum is exact or
// rounds by at most 2^-48; those matrices keep their bits.
TEST(Gate, UKeepsTheSummedCornerWhereTheSumIsHarmless) {
    struct Angles {
        double theta, phi, lam;
    };
    const Angles cases[] = {
        {0.3, 0.1, 0.2},   {1.0, 3.0, 0.1},      {2.0, 6.2, 6.2},        {0.5, -40.0, 23.7},
        {1.0, 60.0, 3.9},  {0.7, -PI, -PI / 2},  {0.5, 1e16, 0.0},       {1.0, 1e300, -1e300},
        {0.2, 3e16, 3e16}, {0.9, 100.0, 1e-17},
    };
    for (const Angles& a : cases) {
        const double c = std::cos(a.theta * 0.5), s = std::sin(a.theta * 0.5);
        // Both want and the gate take the corner from the double sum phi + lam. For example, 1e300
        // + -1e300 is exactly 0, so the corner is c + 0i and the bits agree.
        const Matrix want = Matrix::from_entries(
            {{c, 0}, {-s * std::cos(a.lam), -s * std::sin(a.lam)}, {s * std::cos(a.phi), s * std::sin(a.phi)},
             {c * std::cos(a.phi + a.lam), c * std::sin(a.phi + a.lam)}});
        const Gate g = Gate::u(a.theta, a.phi, a.lam);
        EXPECT_TRUE(identical(g.matrix(), want)) << g.debug();
    }
}

// Beyond that, the rounded sum drops part of a turn (all of it from 1e16, and overflows at
// 1e308), so the corner is e^{i phi} e^{i lam}: compared here with the long double product.
TEST(Gate, UIsUnitaryForHugePhaseAngles) {
    struct Angles {
        double theta, phi, lam;
    };
    const double MAX = std::numeric_limits<double>::max();
    const Angles cases[] = {
        {0.5, 1.0, 1e16},     {0.5, 1e16, 1.0},        {1.0, 1e10, 0.1},     {0.3, 1e15, 0.3},
        {1.2, 1e308, 1e308},  {2.0, -1e308, -1e308},   {0.1, MAX, MAX},      {PI / 3, 1e200, 7.5},
        {PI / 2, 1.2168106490773976e308, 9.198887658373427e307},  {0.4, 64.0, 0.1},
    };
    for (const Angles& a : cases) {
        const Gate g = Gate::u(a.theta, a.phi, a.lam);
        const Matrix m = g.matrix();
        // Tolerance 1e-15 holds even where phi + lam would be infinite in double, such as 1e308 +
        // 1e308.
        EXPECT_TRUE(m.mul(m.adjoint()).all_close(Matrix::identity(1), 1e-15)) << g.debug();
        const long double c = std::cos(a.theta * 0.5);
        const long double phi = a.phi, lam = a.lam;
        // The corner is computed as e^{iφ}·e^{iλ} through the angle-addition identities in long
        // double, so no huge sum is ever formed.
        const long double re = std::cos(phi) * std::cos(lam) - std::sin(phi) * std::sin(lam);
        const long double im = std::sin(phi) * std::cos(lam) + std::cos(phi) * std::sin(lam);
        const Complex want{static_cast<double>(c * re), static_cast<double>(c * im)};
        // The check is a distance bound, not bit equality, because the gate's own product rounds
        // differently from this long double reference.
        EXPECT_LT(std::hypot(m.at(1, 1).re - want.re, m.at(1, 1).im - want.im), 1e-15) << g.debug();
    }
}

TEST(Gate, UAtHalfPiZeroPiIsHadamard) {
    // Compared with a 1e-15 tolerance, since cos(π/4) and the phase at π differ from R and -R in
    // the last bits.
    EXPECT_LT(Gate::u(PI / 2, 0, PI).matrix().distance(Gate::simple(GateKind::H).matrix()), 1e-15);
}

TEST(Gate, ArityNamesAndParameters) {
    struct Case {
        Gate gate;
        unsigned arity;
        // debug is not read when qasm is nullptr, because the loop continues before comparing it.
        const char* qasm;  // nullptr: none
        std::vector<double> params;
        const char* debug;
    };
    const Case cases[] = {
        {Gate::simple(GateKind::I), 1, "id", {}, "I"},
        {Gate::simple(GateKind::H), 1, "h", {}, "H"},
        {Gate::simple(GateKind::X), 1, "x", {}, "X"},
        {Gate::simple(GateKind::Y), 1, "y", {}, "Y"},
        {Gate::simple(GateKind::Z), 1, "z", {}, "Z"},
        {Gate::simple(GateKind::S), 1, "s", {}, "S"},
        {Gate::simple(GateKind::Sdg), 1, "sdg", {}, "Sdg"},
        {Gate::simple(GateKind::T), 1, "t", {}, "T"},
        {Gate::simple(GateKind::Tdg), 1, "tdg", {}, "Tdg"},
        {Gate::simple(GateKind::SX), 1, "sx", {}, "SX"},
        {Gate::simple(GateKind::SXdg), 1, "sxdg", {}, "SXdg"},
        {Gate::with_angle(GateKind::RX, 0.5), 1, "rx", {0.5}, "RX(0.5)"},
        {Gate::with_angle(GateKind::RY, 1.0), 1, "ry", {1.0}, "RY(1.0)"},
        {Gate::with_angle(GateKind::RZ, 1e-5), 1, "rz", {1e-5}, "RZ(1e-5)"},
        {Gate::with_angle(GateKind::P, -0.0), 1, "u1", {-0.0}, "P(-0.0)"},
        {Gate::u(1.0, 0.0, PI), 1, "u3", {1.0, 0.0, PI}, "U(1.0, 0.0, 3.141592653589793)"},
        {Gate::simple(GateKind::CX), 2, "cx", {}, "CX"},
        {Gate::simple(GateKind::CY), 2, "cy", {}, "CY"},
        {Gate::simple(GateKind::CZ), 2, "cz", {}, "CZ"},
        {Gate::simple(GateKind::CH), 2, "ch", {}, "CH"},
        {Gate::with_angle(GateKind::CP, PI), 2, "cu1", {PI}, "CP(3.141592653589793)"},
        {Gate::with_angle(GateKind::CRX, 2.5e16), 2, "crx", {2.5e16}, "CRX(2.5e16)"},
        {Gate::with_angle(GateKind::CRY, NaN), 2, "cry", {NaN}, "CRY(NaN)"},
        {Gate::with_angle(GateKind::CRZ, -INF), 2, "crz", {-INF}, "CRZ(-inf)"},
        {Gate::simple(GateKind::SWAP), 2, "swap", {}, "SWAP"},
        {Gate::with_angle(GateKind::RZZ, -3e-7), 2, "rzz", {-3e-7}, "RZZ(-3e-7)"},
        {Gate::with_angle(GateKind::RXX, INF), 2, "rxx", {INF}, "RXX(inf)"},
        {Gate::simple(GateKind::CCX), 3, "ccx", {}, "CCX"},
        {Gate::simple(GateKind::CSWAP), 3, "cswap", {}, "CSWAP"},
        {Gate::from_matrix(Matrix::identity(3)), 3, nullptr, {}, nullptr},
    };
    static_assert(std::size(cases) == circuit::NUM_GATE_KINDS);
    for (const Case& c : cases) {
        SCOPED_TRACE(circuit::kind_name(c.gate.kind));
        EXPECT_EQ(c.gate.arity(), c.arity);
        // num_angles must equal the number of QASM parameters for every kind, including the
        // Unitary's zero.
        EXPECT_EQ(circuit::num_angles(c.gate.kind), c.params.size());
        auto name = c.gate.qasm_name();
        // Only the matrix-built Unitary lacks a QASM name; its arity and angle count are still
        // checked above.
        if (c.qasm == nullptr) {
            EXPECT_FALSE(name.has_value());
            continue;
        }
        ASSERT_TRUE(name.has_value());
        EXPECT_EQ(name->first, c.qasm);
        ASSERT_EQ(name->second.size(), c.params.size());
        for (std::size_t i = 0; i < c.params.size(); ++i)
            EXPECT_EQ(std::bit_cast<uint64_t>(name->second[i]), std::bit_cast<uint64_t>(c.params[i]));
        EXPECT_EQ(c.gate.debug(), c.debug);
    }
}

TEST(Gate, UnitaryArityAndDebugText) {
    // A 1x1 matrix has dimension 2^0, so its arity is 0.
    Gate scalar = Gate::from_matrix(Matrix::from_entries({{1, 0}}));
    EXPECT_EQ(scalar.arity(), 0u);
    EXPECT_FALSE(scalar.qasm_name().has_value());
    // Unitary debug text embeds the matrix printed with four decimals per component.
    EXPECT_EQ(Gate::from_matrix(Matrix::identity(1)).debug(),
              "Unitary(Matrix 2x2 [\n  1.0000+0.0000i, 0.0000+0.0000i\n"
              "  0.0000+0.0000i, 1.0000+0.0000i\n])");
    // Copying a Unitary copies its matrix.
    Gate a = Gate::from_matrix(Matrix::identity(1));
    Gate b = a;
    // Writing through b must leave a unchanged.
    b.unitary.at(0, 0) = {2, 0};
    EXPECT_EQ(a.unitary.at(0, 0).re, 1.0);
}

// The cases show the format: integral values keep a ".0"; exponent form is used from 1e16 up and
// below 1e-4; exponents carry no '+' and no leading zeros; every NaN prints as "NaN" without a
// sign.
TEST(Gate, FloatTextIsShortestRoundTrip) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.5, "0.5"},
        {-2.0, "-2.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {PI, "3.141592653589793"},
        {1e-4, "0.0001"},
        {-1e-4, "-0.0001"},
        {9.999999999999999e-5, "9.999999999999999e-5"},
        {1e-5, "1e-5"},
        {-3e-7, "-3e-7"},
        {1.5e-300, "1.5e-300"},
        {5e-324, "5e-324"},
        {123456.789, "123456.789"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {2.5e16, "2.5e16"},
        {-1.7976931348623157e308, "-1.7976931348623157e308"},
        {NaN, "NaN"},
        {-NaN, "NaN"},
        {INF, "inf"},
        {-INF, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(circuit::float_text(c.value), c.text) << c.text;
}

TEST(Gate, FloatTextReadsBackOnRandomBitPatterns) {
    const uint64_t seed = 4242;
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 20000; ++i) {
        // Random 64-bit patterns cover subnormals, infinities and extreme exponents.
        double x = std::bit_cast<double>(rng());
        // NaNs are skipped because "NaN" cannot read back to the original payload bits.
        if (std::isnan(x)) continue;
        std::string text = circuit::float_text(x);
        double back = 0.0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        // from_chars must consume the whole text, so trailing characters count as a failure.
        ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text << " seed " << seed;
        EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(x)) << text << " seed " << seed;
        double magnitude = std::fabs(x);
        // Same threshold as the fixed cases: for example 1e16 uses "1e16", while 1e15 prints as
        // digits.
        bool exponent_form = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4);
        EXPECT_EQ(text.find('e') != std::string::npos, exponent_form) << text;
        EXPECT_EQ(text.find('+'), std::string::npos) << text;
        // Together with the '+' check, this rules out forms like "e+16" or "e-05".
        EXPECT_EQ(text.find("e-0"), std::string::npos) << text;
    }
}

TEST(Instruction, DebugTexts) {
    struct Case {
        Instruction instruction;
        const char* text;
    };
    const Case cases[] = {
        {{Instruction::Gate{Gate::simple(GateKind::H), {0}}}, "Gate { gate: H, qubits: [0] }"},
        {{Instruction::Gate{Gate::u(1.0, 0.0, PI), {2}}},
         "Gate { gate: U(1.0, 0.0, 3.141592653589793), qubits: [2] }"},
        {{Instruction::Gate{Gate::simple(GateKind::CCX), {4, 0, 17}}},
         "Gate { gate: CCX, qubits: [4, 0, 17] }"},
        {{Instruction::Gate{Gate::from_matrix(Matrix::from_entries({{1, 0}})), {}}},
         "Gate { gate: Unitary(Matrix 1x1 [\n  1.0000+0.0000i\n]), qubits: [] }"},
        {{Instruction::Measure{0, 1}}, "Measure { qubit: 0, clbit: 1 }"},
        {{Instruction::Reset{3}}, "Reset { qubit: 3 }"},
        {{Instruction::Barrier{{0, 1}}}, "Barrier { qubits: [0, 1] }"},
        {{Instruction::Barrier{{}}}, "Barrier { qubits: [] }"},
        {{Instruction::Measure{UINT64_MAX, 0}}, "Measure { qubit: 18446744073709551615, clbit: 0 }"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.instruction.debug(), c.text);
}

TEST(Circuit, PushAppendsValidGates) {
    circuit::Circuit c;
    // num_qubits must be set first, because push, measure and reset check qubits against it.
    c.num_qubits = 3;
    c.push(Gate::simple(GateKind::CCX), {2, 0, 1});
    c.push(Gate::with_angle(GateKind::RX, 0.5), {1});
    // Clbit 7 is accepted although only three qubits exist, so only the qubit is range-checked.
    c.measure(2, 7);
    c.reset(0);
    ASSERT_EQ(c.instructions.size(), 4u);
    EXPECT_EQ(c.instructions[0].debug(), "Gate { gate: CCX, qubits: [2, 0, 1] }");
    EXPECT_EQ(c.instructions[1].debug(), "Gate { gate: RX(0.5), qubits: [1] }");
    EXPECT_EQ(c.instructions[2].debug(), "Measure { qubit: 2, clbit: 7 }");
    EXPECT_EQ(c.instructions[3].debug(), "Reset { qubit: 0 }");

    // A copy is deep.
    circuit::Circuit copy = c;
    // Changing the copy's first qubit must leave the original's 2 in place.
    std::get<Instruction::Gate>(copy.instructions[0].step).qubits[0] = 1;
    EXPECT_EQ(std::get<Instruction::Gate>(c.instructions[0].step).qubits[0], 2u);
}

// Lists across the change from the room inside the step to a block: what each way of making,
// growing, copying and moving one holds, and the block the count takes for it.
TEST(Circuit, QubitListsKeepTheirQubitsInsideOrInABlockOfTheirLength) {
    // n runs from 0 to 6 so that lists cross the point where more than three qubits move from
    // inline room to a separate block.
    for (std::size_t n = 0; n <= 6; ++n) {
        std::vector<uint64_t> want;
        for (std::size_t i = 0; i < n; ++i) want.push_back(100 + i);
        // exact is the block for exactly n qubits when built from a full list: zero for up to
        // three held inline, otherwise array_block_bytes(n, 8).
        const uint64_t exact = n <= 3 ? 0 : ledger::array_block_bytes(n, sizeof(uint64_t));

        circuit::QubitList grown;
        for (uint64_t q : want) grown.push_back(q);
        EXPECT_EQ(std::vector<uint64_t>(grown.begin(), grown.end()), want) << n;
        // Growing by push_back can leave capacity above n, so the block matches the capacity, not
        // the length.
        EXPECT_EQ(grown.block_bytes(), circuit::QubitList::block_bytes_for(grown.capacity())) << n;

        const circuit::QubitList made(want);
        EXPECT_EQ(made, grown) << n;
        EXPECT_EQ(made.block_bytes(), exact) << n;

        circuit::QubitList copy = grown;
        copy.push_back(7);  // a copy is deep
        EXPECT_EQ(grown, made) << n;
        circuit::QubitList assigned{1, 2, 3, 4, 5};
        assigned = grown;
        EXPECT_EQ(assigned, made) << n;
        // Assigning resizes to the source's length, so the earlier five-element contents leave no
        // larger block behind.
        EXPECT_EQ(assigned.block_bytes(), exact) << n;

        circuit::QubitList moved = std::move(grown);
        EXPECT_EQ(moved, made) << n;
        // A moved-from list is left empty and can be assigned again.
        EXPECT_TRUE(grown.empty()) << n;  // NOLINT(bugprone-use-after-move): moved from, left empty
        grown = std::move(moved);
        EXPECT_EQ(grown, made) << n;
        // copy still holds the appended 7, proving it never shared storage with grown.
        EXPECT_NE(copy, made) << n;
    }
}

TEST(Circuit, PushRefusesInvalidGatesInOrderAndAppendsNothing) {
    struct Case {
        Gate gate;
        std::vector<uint64_t> qubits;
        const char* message;
    };
    const Case cases[] = {
        {Gate::simple(GateKind::CX), {0},
         "assertion `left == right` failed: CX acts on 2 qubits\n  left: 2\n right: 1"},
        {Gate::with_angle(GateKind::RX, 0.5), {0, 1},
         "assertion `left == right` failed: RX(0.5) acts on 1 qubits\n  left: 1\n right: 2"},
        // arity comes before range
        {Gate::simple(GateKind::H), {9, 9}, "assertion `left == right` failed: H acts on 1 qubits\n"
                                            "  left: 1\n right: 2"},
        {Gate::simple(GateKind::X), {3}, "qubit 3 out of range"},
        // range is checked before repetition, qubit by qubit
        {Gate::simple(GateKind::CCX), {1, 1, 5}, "qubit 1 used twice"},
        {Gate::simple(GateKind::CCX), {1, 5, 1}, "qubit 5 out of range"},
        {Gate::simple(GateKind::SWAP), {2, 2}, "qubit 2 used twice"},
    };
    for (const Case& k : cases) {
        circuit::Circuit c;
        c.num_qubits = 3;
        // internal_error_of runs the call and returns the message of the internal error it raises.
        EXPECT_EQ(internal_error_of([&] { c.push(k.gate, k.qubits); }), k.message);
        // A rejected push leaves the instruction list unchanged, even after some qubits passed.
        EXPECT_TRUE(c.instructions.empty());
    }
}

TEST(Circuit, MeasureAndResetCheckTheQubit) {
    circuit::Circuit c;
    c.num_qubits = 2;
    // With two qubits, index 2 is the first out of range; measure and reset share the same
    // assertion text.
    EXPECT_EQ(internal_error_of([&] { c.measure(2, 0); }),
              "assertion failed: qubit < self.num_qubits");
    EXPECT_EQ(internal_error_of([&] { c.reset(5); }), "assertion failed: qubit < self.num_qubits");
    EXPECT_TRUE(c.instructions.empty());
}

}  // namespace
