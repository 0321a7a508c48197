/*
 * Tests the OpenQASM 2 writer: `qasm::format_parameter` is checked for its fixed 17-decimal text
 * and for ignoring the global locale, and `qasm::to_qasm` for its header, registers, instruction
 * lines and `WriteError` results. `make` builds an empty circuit with the given register sizes.
 * `written` flattens a writer result into one string so a single `EXPECT_EQ` can compare it. The
 * randomized test compares against `snprintf("%.17f")` with a fixed seed, so any failure repeats
 * on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <locale>
#include <cmath>
#include <cstdio>
#include <random>
#include <limits>
#include <string>

#include "qasm/writer.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;

circuit::Circuit make(uint64_t qubits, uint64_t clbits) {
    circuit::Circuit c;
    c.num_qubits = qubits;
    c.num_clbits = clbits;
    return c;
}

// Returns the text, or `<error: message>` when the writer refused, so a failed comparison prints
// the writer's own message.
std::string written(const circuit::Circuit& c) {
    auto result = qasm::to_qasm(c);
    if (auto* text = std::get_if<std::string>(&result)) return *text;
    return "<error: " + std::get<qasm::WriteError>(result).message + ">";
}

const std::string HEADER = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";

TEST(Writer, ParameterFormat) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    };
    // Every finite value gets exactly 17 decimals of its exact binary value, not the shortest
    // form: 0.1 prints as 0.10000000000000001. Values below half a unit in the last place, such as
    // ±1e-20, print as zero but keep their sign. NaN loses its sign; inf does not.
    const Case cases[] = {
        {0.5, "0.50000000000000000"},
        {3.0, "3.00000000000000000"},
        {1e-20, "0.00000000000000000"},
        {-1e-20, "-0.00000000000000000"},
        {-0.0, "-0.00000000000000000"},
        {0.0, "0.00000000000000000"},
        {-1.5707963267948966, "-1.57079632679489656"},
        {0.1, "0.10000000000000001"},
        {1.0 / 3.0, "0.33333333333333331"},
        {0x1.0p-18, "0.00000381469726562"},   // exact tie, kept even
        {0x1.8p-17, "0.00001144409179688"},   // exact tie, rounded up to even
        {1e17, "100000000000000000.00000000000000000"},
        {123.456, "123.45600000000000307"},
        {nan, "NaN"},
        {-nan, "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(qasm::format_parameter(c.value), c.text) << c.text;
    std::string widest = qasm::format_parameter(-std::numeric_limits<double>::max());
    // -DBL_MAX has 309 integer digits, so the widest finite text is 1 sign + 309 digits + 1 point
    // + 17 decimals = 328 characters.
    EXPECT_EQ(widest.size(), 1 + 309 + 1 + 17u);
    EXPECT_EQ(widest.substr(0, 6), "-17976");
}

TEST(Writer, ParameterFormatMatchesExactDecimalRounding) {
    // The C library prints the exact binary value rounded to nearest, ties to even; the test
    // process runs in the "C" locale.
    const uint64_t seed = 31337;
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> exponent(-70, 70);
    for (int i = 0; i < 20000; ++i) {
        // `rng() >> 11` keeps 53 random bits, and scaling by 2^-53 gives a full-precision fraction
        // in [0, 1). `ldexp` then spreads it over 2^-70..2^70, covering values that round away
        // entirely as well as large integers.
        double x = std::ldexp(static_cast<double>(rng() >> 11) * 0x1.0p-53, exponent(rng));
        if (rng() & 1) x = -x;
        char expected[512];
        std::snprintf(expected, sizeof expected, "%.17f", x);
        // Stops at the first mismatch and prints the seed, because later draws depend on every
        // earlier one.
        ASSERT_EQ(qasm::format_parameter(x), expected) << "seed " << seed;
    }
}

// A numpunct facet that swaps the decimal point to ',' and groups thousands in threes with '.'.
struct DecimalComma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
    char do_thousands_sep() const override { return '.'; }
};

TEST(Writer, ParameterFormatIgnoresTheLocale) {
    // Streams would print "1.234,5" under this global locale; the writer must not.
    std::locale saved = std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
    std::string text = qasm::format_parameter(1234.5);
    std::string debug = circuit::float_text(1234.5);
    std::locale::global(saved);
    EXPECT_EQ(text, "1234.50000000000000000");
    // `float_text` gives the shortest form, while the writer pads to 17 decimals; neither is
    // expected to take the comma.
    EXPECT_EQ(debug, "1234.5");
}

TEST(Writer, HeaderAndRegisters) {
    EXPECT_EQ(written(make(2, 0)), HEADER + "qreg q[2];\n");
    // A zero-qubit circuit still declares `qreg q[0]`, but the creg line appears only when there
    // are classical bits.
    EXPECT_EQ(written(make(0, 0)), HEADER + "qreg q[0];\n");
    EXPECT_EQ(written(make(1, 3)), HEADER + "qreg q[1];\ncreg c[3];\n");
}

TEST(Writer, OneLinePerInstruction) {
    circuit::Circuit c = make(3, 2);
    c.push(Gate::simple(GateKind::H), {0});
    c.push(Gate::simple(GateKind::CX), {0, 1});
    c.push(Gate::with_angle(GateKind::CP, 0.5), {1, 0});
    c.push(Gate::with_angle(GateKind::P, 0.5), {2});
    c.push(Gate::u(1, 2, 3), {0});
    c.push(Gate::simple(GateKind::I), {1});
    c.push(Gate::with_angle(GateKind::RZ, -0.0), {0});
    c.push(Gate::simple(GateKind::CSWAP), {2, 0, 1});
    // The barrier names only qubit 0, yet the expected line below is `barrier q;`.
    c.instructions.push_back({circuit::Instruction::Barrier{{0}}});
    c.reset(2);
    c.measure(0, 0);
    c.measure(1, 1);
    EXPECT_EQ(written(c), HEADER +
                              "qreg q[3];\n"
                              "creg c[2];\n"
                              "h q[0];\n"
                              "cx q[0],q[1];\n"
                              "cu1(0.50000000000000000) q[1],q[0];\n"
                              "u1(0.50000000000000000) q[2];\n"
                              "u3(1.00000000000000000,2.00000000000000000,3.00000000000000000) q[0];\n"
                              "id q[1];\n"
                              "rz(-0.00000000000000000) q[0];\n"
                              "cswap q[2],q[0],q[1];\n"
                              "barrier q;\n"
                              "reset q[2];\n"
                              "measure q[0] -> c[0];\n"
                              "measure q[1] -> c[1];\n");
}

TEST(Writer, EveryNamedKindWritesItsName) {
    // `k + 1 < NUM_GATE_KINDS` leaves out the last `GateKind` value. Each kind is built through
    // `Gate::simple`.
    for (unsigned k = 0; k + 1 < circuit::NUM_GATE_KINDS; ++k) {
        Gate g = Gate::simple(static_cast<GateKind>(k));
        circuit::Circuit c = make(3, 0);
        std::vector<uint64_t> qubits;
        // Uses qubits 0..arity-1, which the three-qubit circuit from `make(3, 0)` must be able to
        // hold.
        for (uint64_t q = 0; q < g.arity(); ++q) qubits.push_back(q);
        c.push(g, qubits);
        std::string text = written(c);
        auto name = g.qasm_name();
        ASSERT_TRUE(name.has_value());
        // With no classical bits, the gate line starts right after `qreg q[3];\n`.
        std::string line = text.substr(text.find("];\n") + 3);
        EXPECT_EQ(line.substr(0, name->first.size()), name->first) << line;
        EXPECT_EQ(line.back(), '\n');
        // Exactly four lines are expected: the two header lines, the qreg line and one gate line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    }
}

TEST(Writer, UnitaryGatesCannotBeWritten) {
    circuit::Circuit c = make(2, 1);
    c.push(Gate::simple(GateKind::H), {0});
    c.push(Gate::from_matrix(matrix::Matrix::identity(2)), {0, 1});
    c.measure(0, 0);
    // A single unwritable gate makes the whole result an error, even with valid instructions
    // around it.
    auto result = qasm::to_qasm(c);
    ASSERT_TRUE(std::holds_alternative<qasm::WriteError>(result));
    EXPECT_EQ(std::get<qasm::WriteError>(result).message,
              "arbitrary unitaries cannot be written as OpenQASM 2");
}

// No reader takes inf or NaN for a number, so such a text could never be read back: the
// writer refuses it, naming the gate and the angle, whatever comes before or after.
TEST(Writer, NonFiniteAnglesCannotBeWritten) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Gate gate;
        std::vector<uint64_t> qubits;
        const char* message;
    };
    const Case cases[] = {
        {Gate::with_angle(GateKind::RX, inf), {0},
         "cannot write `rx` with the angle inf: OpenQASM has no infinite or NaN angles"},
        {Gate::with_angle(GateKind::RX, nan), {0},
         "cannot write `rx` with the angle NaN: OpenQASM has no infinite or NaN angles"},
        {Gate::with_angle(GateKind::CP, -inf), {1, 0},
         "cannot write `cu1` with the angle -inf: OpenQASM has no infinite or NaN angles"},
        {Gate::u(0.5, 1.0, nan), {1},
         "cannot write `u3` with the angle NaN: OpenQASM has no infinite or NaN angles"},
    };
    for (const Case& k : cases) {
        circuit::Circuit c = make(2, 1);
        c.push(Gate::simple(GateKind::H), {0});
        // Each bad gate sits between a valid H and a measure, so the error does not depend on the
        // gate's position.
        c.push(k.gate, k.qubits);
        c.measure(0, 0);
        auto result = qasm::to_qasm(c);
        ASSERT_TRUE(std::holds_alternative<qasm::WriteError>(result)) << k.message;
        EXPECT_EQ(std::get<qasm::WriteError>(result).message, k.message);
    }
    // The largest finite angles are still written.
    circuit::Circuit c = make(1, 0);
    // -DBL_MAX is still finite, so it gets written as its full 328-character text.
    c.push(Gate::with_angle(GateKind::RZ, -std::numeric_limits<double>::max()), {0});
    EXPECT_TRUE(std::holds_alternative<std::string>(qasm::to_qasm(c)));
}

}  // namespace
