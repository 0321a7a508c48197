/*
 * Tests of the reader's statements and calls. Each test writes a program text and checks the
 * result in one of two ways: it compares the listing of read_ok's circuit against expected
 * instruction strings, or it compares read_error's text, shaped "line:column message", against an
 * expected error. The statement tests cover register numbering, headers, measure/reset/barrier,
 * keywords and definitions. The call tests cover broadcasting and ranges, which error wins inside
 * one statement, and gate names that look like modifiers. A seeded random comparison checks that
 * indexed calls read the same as one-element ranges. No state is shared between tests.
 */
#include <algorithm>
#include <cstdio>
#include <random>

#include "test_qasm_helpers.hpp"

namespace {

using qasm_test::listing;
using qasm_test::read_error;
using qasm_test::read_ok;
using Strings = std::vector<std::string>;

// Qubits are numbered in declaration order across qreg and qubit, and bits across creg and bit.
// Here q takes 0–1, r 2–4, s 5, t 6–7 and z none, so there are 8 qubits. The bits are c 0–1, b 2
// and d 3–6, so there are 7. Hence x r[0] is qubit 2, x t[1] is qubit 7 and d[3] is bit 6.
TEST(QasmStatements, DeclarationsNumberRegistersInOrder) {
    const circuit::Circuit c = read_ok(
        "OPENQASM 2.0; include \"qelib1.inc\";\n"
        "qreg q[2]; qreg r[3]; creg c[2]; qubit s; qubit[2] t; bit b; bit[4] d; qreg z[0];\n"
        "x r[0]; x s; x t[1]; measure q[1] -> d[3]; c[1] = measure r[2];\n");
    EXPECT_EQ(c.num_qubits, 8u);
    EXPECT_EQ(c.num_clbits, 7u);
    EXPECT_EQ(listing(c), (Strings{
                              "Gate { gate: X, qubits: [2] }",
                              "Gate { gate: X, qubits: [5] }",
                              "Gate { gate: X, qubits: [7] }",
                              "Measure { qubit: 1, clbit: 6 }",
                              "Measure { qubit: 4, clbit: 1 }",
                          }));
}

// Long names must still resolve after their tokens have moved on. The parameter binds to 0.5, and
// the operand order maps second_long_qubit to register index 0.
TEST(QasmStatements, LongNamesSurviveTheirTokens) {
    const circuit::Circuit c = read_ok(
        "qreg a_register_with_a_long_name[2];\n"
        "gate a_gate_with_a_long_name(a_long_parameter) first_long_qubit, second_long_qubit {\n"
        "  rx(a_long_parameter) second_long_qubit; cx first_long_qubit, second_long_qubit;\n"
        "}\n"
        "a_gate_with_a_long_name(0.5) a_register_with_a_long_name[1], a_register_with_a_long_name[0];");
    EXPECT_EQ(listing(c), (Strings{"Gate { gate: RX(0.5), qubits: [0] }",
                                   "Gate { gate: CX, qubits: [1, 0] }"}));
    // The column is that of the register name in the operand. "qreg " and the 27-character name,
    // "[2]; " and "x " bring it to 40.
    EXPECT_EQ(read_error("qreg a_register_with_a_long_name[2]; x a_register_with_a_long_name[7];"),
              "1:40 index 7 is out of range for `a_register_with_a_long_name` of size 2");
}

// Texts holding only a header, an include (single quotes accepted), nothing at all or just a
// comment read as an empty circuit.
TEST(QasmStatements, HeaderOnlyProgramsAreEmpty) {
    for (const char* text : {"OPENQASM 3.0; include \"stdgates.inc\";", "OPENQASM 3.5;",
                             "include 'qelib1.inc';", "", "// nothing\n"}) {
        const circuit::Circuit c = read_ok(text);
        EXPECT_TRUE(c.instructions.empty()) << text;
        EXPECT_EQ(c.num_qubits, 0u) << text;
    }
    // An OPENQASM line after statements is accepted; the tests expect read_error to give "ok" when
    // a text reads without error.
    EXPECT_EQ(read_error("qreg q[1]; h q; OPENQASM 2; h q;"), "ok");
}

// Measurements and resets broadcast element by element over whole registers, in either measure
// form. A bare barrier, and barrier q r, both cover qubits 0–3. The trailing comma in the last
// barrier is accepted and the repeated q[1] is kept. Neither gphase adds an instruction. measure
// q[1:0] adds none either, since a start above the end selects no index.
TEST(QasmStatements, MeasureResetBarrierAndGlobalPhase) {
    const circuit::Circuit c = read_ok(
        "qreg q[2]; qreg r[2]; creg c[2];\n"
        "measure q -> c; c = measure r; reset q; barrier; barrier q r; barrier q[1], q[1],;\n"
        "gphase(pi/2); gphase(theta) q; measure q[1:0] -> c[1:0];");
    EXPECT_EQ(listing(c), (Strings{
                              "Measure { qubit: 0, clbit: 0 }",
                              "Measure { qubit: 1, clbit: 1 }",
                              "Measure { qubit: 2, clbit: 0 }",
                              "Measure { qubit: 3, clbit: 1 }",
                              "Reset { qubit: 0 }",
                              "Reset { qubit: 1 }",
                              "Barrier { qubits: [0, 1, 2, 3] }",
                              "Barrier { qubits: [0, 1, 2, 3] }",
                              "Barrier { qubits: [1, 1] }",
                          }));
    // A barrier before any declaration, and one over empty registers, cover all qubits
    // declared so far.
    EXPECT_EQ(listing(read_ok("barrier; qreg z[0]; qreg q[1]; barrier z;")),
              (Strings{"Barrier { qubits: [] }", "Barrier { qubits: [0] }"}));
}

TEST(QasmStatements, KeywordsOnlyLeadStatements) {
    // Refused keywords are tested only as the first word, so they may name registers; the
    // keywords are case-sensitive, so QREG is a gate call.
    EXPECT_EQ(read_error("qreg if[1]; x if[0];"), "ok");
    // QREG is read as a gate call. Its operand is resolved first, so the unknown register `q` at
    // column 6 is reported, not the unknown gate.
    EXPECT_EQ(read_error("QREG q[1];"), "1:6 unknown qubit register `q`");
    // Gate is a call whose single operand is g, so `a` at column 8 is where a `;` was expected.
    EXPECT_EQ(read_error("Gate g a { x a; }"), "1:8 expected `;`, found `a`");
    // for is refused only as the first word of a top-level statement. It works both as a gate name
    // and as a call inside another gate's body.
    EXPECT_EQ(read_error("qreg q[1]; gate for a { x a; } gate g a { for a; } g q[0];"), "ok");
}

TEST(QasmStatements, EveryRefusedKeyword) {
    const char* keywords[] = {
        "if",    "else",  "for",      "while",   "def",   "defcal", "defcalgrammar", "cal",
        "let",   "const", "input",    "output",  "int",   "uint",   "float",         "angle",
        "bool",  "complex", "duration", "stretch", "delay", "box",   "return",        "break",
        "continue", "end", "extern",  "array",   "opaque", "pragma",
    };
    for (const char* keyword : keywords) {
        EXPECT_EQ(read_error(std::string("qreg q[1];\n  ") + keyword + " (x) q;"),
                  std::string("2:3 `") + keyword +
                      "` is not supported (tml runs gates, measurements and resets only)");
    }
}

// Each error's column points at the offending token. For example, 1:10 in "OPENQASM 4;" is the
// version. 1:11 in "OPENQASM 3" is just past the end of the text. An unterminated definition is
// reported at its name.
TEST(QasmStatements, Errors) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {";", "1:1 expected a statement, found `;`"},
        {"qreg q[1];\n 3;", "2:2 expected a statement, found `3`"},
        {"OPENQASM 4;", "1:10 only OpenQASM 2 and 3 are supported"},
        {"OPENQASM 1.9;", "1:10 only OpenQASM 2 and 3 are supported"},
        {"OPENQASM \"3\";", "1:10 only OpenQASM 2 and 3 are supported"},
        {"OPENQASM three;", "1:10 only OpenQASM 2 and 3 are supported"},
        {"OPENQASM 3", "1:11 expected `;`, found the end of the program"},
        {"include qelib1;", "1:9 expected a file name"},
        {"include \"other.inc\";",
         "1:9 cannot include `other.inc`: only qelib1.inc and stdgates.inc are built in"},
        {"qreg q[2]; creg q[1];", "1:17 `q` is already declared"},
        {"qreg q[2]; qubit q;", "1:18 `q` is already declared"},
        {"qreg q;", "1:7 expected `[`, found `;`"},
        {"qreg q[2.5];", "1:8 expected a non-negative integer, found `2.5`"},
        {"qreg 3[1];", "1:6 expected a name, found `3`"},
        {"bit c = 0;", "1:5 initialising classical bits is not supported"},
        {"qubit q = 0;", "1:7 initialising classical bits is not supported"},
        {"qubit q[2];", "1:8 expected `;`, found `[`"},
        {"gate g a { h a; barrier a", "1:26 expected `;`, found the end of the program"},
        {"gate g a { h a[0]; }", "1:6 the body of `g` can only use its own qubit names"},
        {"gate g a { h a;", "1:6 unterminated definition of `g`"},
        {"gate g a { h a }", "1:16 expected `;`, found `}`"},
        {"gate g(a,", "1:10 expected a name, found the end of the program"},
        {"qreg q[2]; measure q;", "1:12 a measurement must store its result (`measure q -> c;` or `c = measure q;`)"},
        {"qreg q[2]; creg c[1]; measure q -> c;", "1:23 measuring 2 qubits into 1 bits"},
        {"qreg q[2]; creg c[2]; c = 5;", "1:27 expected a name, found `5`"},
        {"qreg q[2]; creg c[2]; c = x q;",
         "1:27 assigning classical values other than measurements is not supported"},
        {"qreg q[2]; creg c[2]; c[0] = measure q;", "1:23 measuring 2 qubits into 1 bits"},
        {"qreg q[1]; creg c[1]; measure c -> c;", "1:31 unknown qubit register `c`"},
        {"qreg q[1]; creg c[1]; measure q -> q;", "1:36 unknown classical bit register `q`"},
        {"qreg q[1]; reset r;", "1:18 unknown qubit register `r`"},
        {"qreg q[1]; barrier q r[0];", "1:22 unknown qubit register `r`"},
        {"gphase(pi)", "1:11 expected `;`, found the end of the program"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// A later definition of the same name replaces the earlier one for the calls after it. A body may
// call a gate defined after it, as long as that gate exists by the time the outer gate is called.
TEST(QasmStatements, DefinitionsTakeEffectForLaterCalls) {
    const circuit::Circuit c = read_ok(
        "qreg q[2];\n"
        "gate g a { x a; } g q[0];\n"
        "gate g a { y a; } g q[0];\n"
        "gate h a { z a; } h q[1];\n"        // a user h replaces the built-in one
        "gate q a { s a; } q q[1];\n"        // gate and register names do not clash
        "gate early a { later a; } gate later a { t a; } early q[0];\n"
        "gate e { } e;\n"                    // no qubits: one instance with no qubits
        "gate comma(a b,) x, y { rx(a) x; rz(b) y; } comma(1, 2) q[0], q[1];\n");
    // Parameter names may be separated by a space and end with a trailing comma: comma(a b,) binds
    // a to 1 and b to 2.
    EXPECT_EQ(listing(c), (Strings{
                              "Gate { gate: X, qubits: [0] }",
                              "Gate { gate: Y, qubits: [0] }",
                              "Gate { gate: Z, qubits: [1] }",
                              "Gate { gate: S, qubits: [1] }",
                              "Gate { gate: T, qubits: [0] }",
                              "Gate { gate: RX(1.0), qubits: [0] }",
                              "Gate { gate: RZ(2.0), qubits: [1] }",
                          }));
    // Body barriers are dropped, and a "}" inside one does not end the definition.
    EXPECT_EQ(listing(read_ok("qreg q[1]; gate g a { h a; barrier a }; x a; } g q[0];")),
              (Strings{"Gate { gate: H, qubits: [0] }", "Gate { gate: X, qubits: [0] }"}));
}

// Ranges are start:end or start:step:end, with the end included. A register of size one broadcasts
// against any other. With w at qubits 4–8, w[0:2:4] selects 0, 2 and 4, which are qubits 4, 6 and
// 8. w[1:3:4] selects 1 and 4, which are qubits 5 and 8.
TEST(QasmCalls, BroadcastingAndRanges) {
    struct Case {
        const char* statement;
        Strings instructions;
    };
    const char* declarations = "qreg q[3]; qreg r[1]; qreg z[0]; qreg w[5];\n";
    const Case cases[] = {
        {"h q;", {"Gate { gate: H, qubits: [0] }", "Gate { gate: H, qubits: [1] }",
                  "Gate { gate: H, qubits: [2] }"}},
        {"cx q, r;", {"Gate { gate: CX, qubits: [0, 3] }", "Gate { gate: CX, qubits: [1, 3] }",
                      "Gate { gate: CX, qubits: [2, 3] }"}},
        {"cx r, q[1:2];", {"Gate { gate: CX, qubits: [3, 1] }", "Gate { gate: CX, qubits: [3, 2] }"}},
        {"h z;", {}},
        {"cx z, r;", {}},
        {"x q[0:2];", {"Gate { gate: X, qubits: [0] }", "Gate { gate: X, qubits: [1] }",
                       "Gate { gate: X, qubits: [2] }"}},
        {"x w[0:2:4];", {"Gate { gate: X, qubits: [4] }", "Gate { gate: X, qubits: [6] }",
                         "Gate { gate: X, qubits: [8] }"}},
        {"x w[1:3:4];", {"Gate { gate: X, qubits: [5] }", "Gate { gate: X, qubits: [8] }"}},
        {"x q[2:1];", {}},
        {"x q[99:1];", {}},  // a start above the end gives no index, in range or not
        // Steps and ends near 2^64 neither wrap nor generate indices one by one.
        {"x w[4:1e20:1e30];", {"Gate { gate: X, qubits: [8] }"}},
        {"x w[1:1e20:1e20];", {"Gate { gate: X, qubits: [5] }"}},
        {"x w[3:18446744073709551615:1e30];", {"Gate { gate: X, qubits: [7] }"}},
        {"h q[1], ;", {"Gate { gate: H, qubits: [1] }"}},
        {"rz(pi/2) r;", {"Gate { gate: RZ(1.5707963267948966), qubits: [3] }"}},
        {"U(1, 0, pi) r;", {"Gate { gate: U(1.0, 0.0, 3.141592653589793), qubits: [3] }"}},
    };
    // Each statement is read in a fresh program after the same declarations, so the qubit numbers
    // in the expected lists are fixed.
    for (const Case& c : cases) {
        const circuit::Circuit circuit = read_ok(std::string(declarations) + c.statement);
        EXPECT_EQ(listing(circuit), c.instructions) << c.statement;
    }
}

// Where an index runs past a register, the first out-of-range index is reported. For q of size 3,
// q[0:2:9] selects 0, 2 and 4 and stops at 4; q[0:5] and q[0:1e20] stop at 3. cx q[0], q pairs
// q[0] with each of q's qubits, and the first pair (0, 0) is refused.
TEST(QasmCalls, Errors) {
    struct Case {
        const char* statement;
        const char* error;
    };
    // Positions are on line 2; line 1 declares q[3], r[1], z[0], q2[2] and c[1].
    const Case cases[] = {
        {"cx q[0], q;", "2:1 `cx` is applied to the same qubit twice"},
        {"cx q, q2;", "2:1 registers of different sizes cannot be broadcast together"},
        {"cx z, q;", "2:1 registers of different sizes cannot be broadcast together"},
        {"x q[0:0:3];", "2:3 a range step must be positive"},
        {"x q[0:5];", "2:3 index 3 is out of range for `q` of size 3"},
        {"x q[3];", "2:3 index 3 is out of range for `q` of size 3"},
        {"x q[0:2:9];", "2:3 index 4 is out of range for `q` of size 3"},
        {"x q[0:1e20];", "2:3 index 3 is out of range for `q` of size 3"},
        {"x q[x];", "2:5 expected a non-negative integer, found `x`"},
        {"x q[-1];", "2:5 expected a non-negative integer, found `-`"},
        {"x q[0;", "2:7 expected `]`, found the end of the program"},
        {"h c;", "2:1 unknown qubit register `c`"},
        {"h nowhere;", "2:1 unknown qubit register `nowhere`"},
        {"h q r;", "2:5 expected `;`, found `r`"},
        {"cx q[0] q[1];", "2:9 expected `;`, found `q`"},
        {"rz(theta) q;", "2:4 unknown parameter `theta`"},
        {"u(1 2) q;", "2:5 expected `)`, found `2`"},
        {"u(1,) q;", "2:5 expected an expression, found `)`"},
        {"h q[0], q[1];", "2:1 `h` acts on 1 qubits, given 2"},
        {"h(0.5) q;", "2:1 `h` takes 0 parameters, given 1"},
        {"rx q;", "2:1 `rx` takes 1 parameters, given 0"},
        {"frob q;", "2:1 unknown gate `frob`"},
        {"3 q;", "2:1 expected a statement, found `3`"},
        {"x 3;", "2:3 expected a name, found `3`"},
        {"ctrl(0) @ x q[0], q[1];", "2:1 a control count must be a positive integer"},
        {"negctrl(1.5) @ x q[0], q[1];", "2:1 a control count must be a positive integer"},
        {"ctrl(theta) @ x q[0], q[1];", "2:6 unknown parameter `theta`"},
        {"pow @ x q[0];", "2:1 `pow` needs an exponent"},
        {"pow(1, 2) q;", "2:6 expected `)`, found `,`"},
        {"inv @ 3 q;", "2:7 expected a name, found `3`"},
        // Calls of the plain shape, with indexed qubits and numbers for parameters.
        {"cx q[0], q[0];", "2:1 `cx` is applied to the same qubit twice"},
        {"rx(-0.5) nope[0];", "2:10 unknown qubit register `nope`"},
        {"u(1, -2, 3) q[0], q[1];", "2:1 `u` acts on 1 qubits, given 2"},
        {"rx(1.5, -2) q[0];", "2:1 `rx` takes 1 parameters, given 2"},
        {"frob(1) q[0];", "2:1 unknown gate `frob`"},
        {"x q[1.5];", "2:5 expected a non-negative integer, found `1.5`"},
        {"x q2[2];", "2:3 index 2 is out of range for `q2` of size 2"},
        {"x z[0];", "2:3 index 0 is out of range for `z` of size 0"},
        {"rx(--1) q[0], c[0];", "2:15 unknown qubit register `c`"},
        {"cx q[0], q[1]", "2:14 expected `;`, found the end of the program"},
        {"cx q[0], q[1] q[2];", "2:15 expected `;`, found `q`"},
        {"rx(pi/) q[0];", "2:7 expected an expression, found `)`"},
        {"rx(theta) q[0];", "2:4 unknown parameter `theta`"},
        {"rx(sin(1) q[0];", "2:11 expected `)`, found `q`"},
        {"u3(pi, -pi/2, nope) q[1], q[2];", "2:15 unknown parameter `nope`"},
        {"rx(frob(1)) q[0];", "2:4 unknown function `frob`"},
        {"rx(pi) q[0] q[1];", "2:13 expected `;`, found `q`"},
        {"rx(1, pi) q[7];", "2:11 index 7 is out of range for `q` of size 3"},
    };
    const std::string declarations = "qreg q[3]; qreg r[1]; qreg z[0]; qreg q2[2]; creg c[1];\n";
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(declarations + c.statement), c.error) << c.statement;
    }
}

// Inside one statement the errors come in a fixed order: syntax, the semicolon, operands
// one by one, broadcast sizes, parameters, then per instance the repeated qubit and the
// expansion. Each row holds two faults; the first in that order must be reported.
TEST(QasmCalls, ErrorOrderWithinAStatement) {
    struct Case {
        const char* statement;
        const char* error;
    };
    // In the third and fourth rows the operands are checked left to right, so the earlier bad
    // operand wins. An unknown parameter is reported before a repeated qubit, and a repeated qubit
    // before an unknown gate.
    const Case cases[] = {
        {"rz(1 q[9] nope", "2:6 expected `)`, found `q`"},
        {"rz(x) q[9] r", "2:12 expected `;`, found `r`"},
        {"rz(x) nope, q[9];", "2:1 unknown qubit register `nope`"},
        {"rz(x) q[9], nope;", "2:7 index 9 is out of range for `q` of size 3"},
        {"cx(x) q, q2[0:1];", "2:1 registers of different sizes cannot be broadcast together"},
        {"frob(x) q[0], q[0];", "2:6 unknown parameter `x`"},
        {"frob q[0], q[0];", "2:1 `frob` is applied to the same qubit twice"},
        // The first instance (1, 2) expands; the second (2, 2) is refused.
        {"cx q[1:2], q[2];", "2:1 `cx` is applied to the same qubit twice"},
        {"rx(1, 2) q[0];", "2:1 `rx` takes 1 parameters, given 2"},
    };
    // Here q has three qubits and q2 two. The q2[0:1] row therefore fails the broadcast, three
    // against two, before its unknown parameter x is reached.
    const std::string declarations = "qreg q[3]; qreg q2[2];\n";
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(declarations + c.statement), c.error) << c.statement;
    }
}

// pow and inv are defined as ordinary gates, and called without `@` they run those definitions. In
// inv(3) @ inv q, the first inv is a modifier applied to the user gate inv.
TEST(QasmCalls, GatesNamedLikeModifiers) {
    const circuit::Circuit c = read_ok(
        "qreg q[1]; gate pow(a) x { rx(a) x; } gate inv x { h x; }\n"
        "pow(0.5) q; inv q; inv(3) @ inv q;\n");
    // Each call gives exactly one instruction here, so the third instruction is the modified call.
    ASSERT_EQ(c.instructions.size(), 3u);
    EXPECT_EQ(c.instructions[0].debug(), "Gate { gate: RX(0.5), qubits: [0] }");
    EXPECT_EQ(c.instructions[1].debug(), "Gate { gate: H, qubits: [0] }");
    // The inv modifier's argument is parsed and dropped.
    const auto& modified = std::get<circuit::Instruction::Gate>(c.instructions[2].step);
    EXPECT_EQ(modified.gate.kind, circuit::GateKind::Unitary);
}

// Calls with indexed qubits take a shorter road than the rest; they must give exactly what the
// same call gives with every qubit written as a range of one (a[2:2]), which takes the general
// one. Random programs, fixed seed.
TEST(QasmCalls, PlainCallsReadLikeAnyOther) {
    struct Shape {
        const char* name;
        int params;
        int qubits;
    };
    const Shape shapes[] = {{"h", 0, 1},   {"rx", 1, 1},  {"u3", 3, 1},    {"u2", 2, 1},
                            {"cx", 0, 2},  {"cu", 4, 2},  {"ccx", 0, 3},   {"rzz", 1, 2},
                            {"cswap", 0, 3}, {"p", 1, 1}, {"rccx", 0, 3},  {"id", 0, 1}};
    // Parameter texts beyond plain decimals: signs, overflow and underflow exponents, many digits,
    // bare points, constants, functions, powers and a division by zero. Both programs carry the
    // same text, so only equal readings matter.
    const char* specials[] = {"0",      "-0.0",   "1e400",     "-1e400",   "1e-400",
                              "3.000000000000000444", "123456789012345678901234567890",
                              "0.1",    "2.5e-3", ".5",        "7.",       "pi/2",
                              "-pi",    "-pi/2",  "2*pi/3",    "-(0.5)",   "+1",
                              "tau",    "sin(0.3)", "-2**0.5", "1/0",      "-0*1"};
    // A fixed seed makes every run generate the same 400 statements, and the seed is printed with
    // any failure.
    const uint64_t seed = 20261213;
    std::mt19937_64 random(seed);
    std::string plain = "qreg a[5]; qreg b[4]; creg c[2];\n";
    std::string general = plain;
    size_t calls = 0;
    for (int statement = 0; statement < 400; ++statement) {
        const Shape& shape = shapes[random() % std::size(shapes)];
        std::string params;
        for (int k = 0; k < shape.params; ++k) {
            std::string value;
            if (random() % 4 == 0) {
                value = specials[random() % std::size(specials)];
            } else {
                // "%.17g" prints enough digits for the value to read back as the same double, so
                // both forms of the call get equal parameters.
                char text[40];
                std::snprintf(text, sizeof text, "%.17g",
                              std::uniform_real_distribution<double>(-4, 4)(random));
                value = text;
            }
            params += (k ? "," : "") + value;
        }
        // Shuffling nine slots and taking the first few keeps one call's operands distinct. Slots
        // 0–4 are a[0..4] and 5–8 are b[0..3]; slot 7, for example, becomes b[2] in the plain text
        // and b[2:2] in the ranged one.
        std::vector<int> flat = {0, 1, 2, 3, 4, 5, 6, 7, 8};
        std::shuffle(flat.begin(), flat.end(), random);
        std::string operands, ranges;
        for (int k = 0; k < shape.qubits; ++k) {
            const int q = flat[static_cast<size_t>(k)];
            const std::string index = std::to_string(q < 5 ? q : q - 5);
            const std::string reg = q < 5 ? "a[" : "b[";
            operands += (k ? ", " : " ") + reg + index + "]";
            ranges += (k ? ", " : " ") + reg + index + ":" + index + "]";
        }
        const std::string head = std::string(shape.name);
        const std::string call = head + (shape.params ? "(" + params + ")" : "");
        // The plain text gets indexed operands for the shorter road, and the general text gets the
        // same call with one-element ranges.
        plain += call + operands + ";\n";
        general += call + ranges + ";\n";
        calls += 1;
    }
    const circuit::Circuit fast = read_ok(plain);
    const circuit::Circuit slow = read_ok(general);
    // Each call gives at least one instruction, so the count is bounded only from below. The real
    // check is that both listings are equal.
    EXPECT_GE(fast.instructions.size(), calls) << "seed " << seed;
    EXPECT_EQ(listing(fast), listing(slow)) << "seed " << seed;
}

}  // namespace
