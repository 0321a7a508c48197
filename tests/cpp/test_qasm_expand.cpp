#include <algorithm>
#include <cmath>
#include <cstring>

#include "ledger.hpp"
#include "ledger_helpers.hpp"
#include "qasm/gate.hpp"
#include "test_qasm_helpers.hpp"

namespace {

using matrix::Complex;
using matrix::Matrix;
using qasm_test::listing;
using qasm_test::read_error;
using qasm_test::read_ok;
using Strings = std::vector<std::string>;

const double PI = 3.141592653589793;

Matrix builtin(const char* name, std::vector<double> params = {}) {
    auto lookup = qasm::gate(name, params);
    return std::get<circuit::Gate>(lookup).matrix();
}

// The matrix of the single gate a statement yields, after the declaration of q[4].
Matrix single_matrix(const std::string& statement) {
    const circuit::Circuit c = read_ok("qreg q[4];\n" + statement);
    if (c.instructions.size() != 1) {
        ADD_FAILURE() << statement << " gave " << c.instructions.size() << " instructions";
        return Matrix::identity(0);
    }
    const auto& g = std::get<circuit::Instruction::Gate>(c.instructions[0].step);
    EXPECT_EQ(g.gate.kind, circuit::GateKind::Unitary) << statement;
    return g.gate.matrix();
}

Matrix permutation_like(uint64_t dim, const std::vector<std::pair<uint64_t, uint64_t>>& ones) {
    Matrix m = Matrix::identity(static_cast<unsigned>(std::countr_zero(dim)));
    for (auto& e : m.entries) e = Complex{};
    for (auto [r, c] : ones) m.at(r, c) = Complex{1, 0};
    return m;
}

TEST(QasmModifiers, EachCombinationGivesItsMatrix) {
    struct Case {
        const char* statement;
        Matrix expected;
    };
    const Case cases[] = {
        {"inv @ s q[0];", builtin("sdg")},
        {"inv @ h q[0];", builtin("h")},
        {"pow(2) @ s q[0];", builtin("z")},
        {"pow(0) @ h q[0];", Matrix::identity(1)},
        {"pow(-1) @ t q[0];", builtin("tdg")},
        {"pow(-2) @ t q[0];", builtin("sdg")},
        {"pow(1+1) @ sx q[0];", builtin("x")},
        {"ctrl @ x q[0], q[1];", builtin("cx")},
        {"ctrl(2) @ x q[0], q[1], q[2];", builtin("ccx")},
        {"ctrl @ ctrl @ x q[0], q[1], q[2];", builtin("ccx")},
        {"ctrl @ swap q[0], q[1], q[2];", builtin("cswap")},
        {"ctrl @ rz(0.3) q[0], q[1];", builtin("crz", {0.3})},
        {"ctrl(3) @ x q[0], q[1], q[2], q[3];", builtin("c3x")},
        {"ctrl(3) @ sx q[0], q[1], q[2], q[3];", builtin("c3sqrtx")},
        // negctrl acts when its control is |0>: flips q[1] when q[0] is 0.
        {"negctrl @ x q[0], q[1];", permutation_like(4, {{2, 0}, {1, 1}, {0, 2}, {3, 3}})},
        // a is a control on |1>, b on |0>, c the target: flips c when a = 1 and b = 0.
        {"ctrl @ negctrl @ x q[0], q[1], q[2];",
         permutation_like(8, {{0, 0}, {5, 1}, {2, 2}, {3, 3}, {4, 4}, {1, 5}, {6, 6}, {7, 7}})},
        {"inv @ ctrl @ s q[0], q[1];", builtin("cp", {-PI / 2})},
        {"ctrl @ inv @ s q[0], q[1];", builtin("cp", {-PI / 2})},
        {"pow(2) @ ctrl @ s q[0], q[1];", builtin("cz")},
        {"ctrl @ pow(2) @ s q[0], q[1];", builtin("cz")},
        {"inv @ pow(3) @ t q[0];", builtin("sdg").mul(builtin("tdg"))},
        {"inv @ inv @ s q[0];", builtin("s")},
        {"ctrl @ inv @ pow(2) @ t q[0], q[1];", builtin("cp", {-PI / 2})},
        // negctrl(2) flips the target only from |00> on its controls.
        {"negctrl(2) @ x q[0], q[1], q[2];",
         permutation_like(8, {{4, 0}, {1, 1}, {2, 2}, {3, 3}, {0, 4}, {5, 5}, {6, 6}, {7, 7}})},
        // The leftmost modifier's controls are the first qubits: q[0] must be 0 and q[1],
        // q[2] must be 1, so the target q[3] flips only between indices 6 and 14.
        {"negctrl @ ctrl(2) @ x q[0], q[1], q[2], q[3];",
         permutation_like(16, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {14, 6}, {7, 7},
                               {8, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 12}, {13, 13}, {6, 14},
                               {15, 15}})},
    };
    for (const Case& c : cases) {
        const Matrix got = single_matrix(c.statement);
        ASSERT_EQ(got.dim, c.expected.dim) << c.statement;
        EXPECT_TRUE(got.all_close(c.expected, 1e-12))
            << c.statement << "\n" << got.debug() << "\n" << c.expected.debug();
    }
}

// The bare gate is simulated column by column, in the operation order of reference::apply:
// an inverse of a single built-in gate is its exact adjoint, not a rounded neighbour.
TEST(QasmModifiers, BareGateMatrixIsExact) {
    for (const char* name : {"h", "t", "sx", "y"}) {
        const Matrix got = single_matrix(std::string("inv @ ") + name + " q[0];");
        EXPECT_EQ(got.entries, builtin(name).adjoint().entries) << name;
    }
    const Matrix two = single_matrix("inv @ cx q[1], q[0];");
    EXPECT_EQ(two.entries, builtin("cx").adjoint().entries);
}

TEST(QasmModifiers, DefinitionsUnderModifiers) {
    // A controlled definition equals the control applied to the product of its body.
    const Matrix got = single_matrix("gate hz a { h a; z a; } ctrl @ hz q[0], q[1];");
    const Matrix expected = builtin("z").mul(builtin("h")).controlled(1, 1);
    EXPECT_TRUE(got.all_close(expected, 1e-15));
    // rccx expands through the prelude; a control puts its matrix in the high bits.
    const Matrix rccx = single_matrix("inv @ rccx q[0], q[1], q[2];");
    EXPECT_EQ(rccx.dim, 8u);
    const Matrix back = single_matrix("inv @ inv @ rccx q[0], q[1], q[2];");
    EXPECT_TRUE(rccx.mul(back).all_close(Matrix::identity(3), 1e-12));
}

TEST(QasmModifiers, Errors) {
    struct Case {
        const char* statement;
        const char* error;
    };
    const Case cases[] = {
        {"ctrl @ x q[0];", "2:8 `x` with 1 controls needs more qubits"},
        {"ctrl(2) @ x q[0], q[1];", "2:11 `x` with 2 controls needs more qubits"},
        {"ctrl @ negctrl @ x q[0], q[1];", "2:18 `x` with 2 controls needs more qubits"},
        {"inv @ g0;", "2:7 `g0` with 0 controls needs more qubits"},
        {"pow(0.5) @ x q[0];", "2:12 only integer powers are supported"},
        {"pow(1/0) @ x q[0];", "2:12 only integer powers are supported"},
        {"pow(0/0) @ x q[0];", "2:12 only integer powers are supported"},
        {"pow(y) @ x q[0];", "2:5 unknown parameter `y`"},
        {"gate p(a) r { pow(a) @ x r; } p(2) q[0];", "2:19 unknown parameter `a`"},
        {"gate c(a) r, s { ctrl(a) @ x r, s; }", "2:23 unknown parameter `a`"},
        {"ctrl @ h q[0], q[1], q[2];", "2:8 `h` acts on 1 qubits, given 2"},
        {"ctrl @ frob q[0], q[1];", "2:8 unknown gate `frob`"},
    };
    const std::string declarations = "qreg q[4]; gate g0 { }\n";
    for (const Case& c : cases) EXPECT_EQ(read_error(declarations + c.statement), c.error) << c.statement;
}

TEST(QasmExpansion, Errors) {
    struct Case {
        const char* program;
        const char* error;
    };
    const Case cases[] = {
        {"gate g a { g a; } g q[0];", "2:12 gate `g` is defined recursively"},
        // A recursion names the gate whose call closes the cycle, where that call stands, not
        // the call that happens to pass the depth limit.
        {"gate r a { h a; r a; } r q[0];", "2:17 gate `r` is defined recursively"},
        {"gate r a { inv @ r a; } r q[0];", "2:18 gate `r` is defined recursively"},
        {"gate a x { b x; } gate b x { a x; } a q[0];", "2:30 gate `a` is defined recursively"},
        {"gate a x { b x; } gate b x { a x; } b q[0];", "2:12 gate `b` is defined recursively"},
        {"gate a x { b x; } gate b x { h x; c x; } gate c x { a x; } gate d x { a x; } d q[0];",
         "2:53 gate `a` is defined recursively"},
        {"gate g(a) x { rx(a) x; } g(0.5, 1) q[0];", "2:26 `g` takes 1 parameters and 1 qubits, given 2 and 1"},
        {"gate g a { h a; h b; } g q[0];", "2:17 unknown qubit `b` in the definition of `g`"},
        {"gate g a { h a; h b; }", "ok"},
        {"gate g a { rx(t) a; } g q[0];", "2:15 unknown parameter `t`"},
        {"gate g a { gphase(0.1) a; } g q[0];", "2:12 unknown gate `gphase`"},
        {"gate g a { measure a; } g q[0];", "2:12 unknown gate `measure`"},
        // A gate that applies a gate to one qubit twice never reaches the circuit.
        {"gate g a { cx a, a; } g q[0];", "2:12 `cx` is applied to the same qubit twice"},
        {"gate g a, b { cx a, b; } gate f a { g a, a; } f q[0];",
         "2:37 `g` is applied to the same qubit twice"},
        {"gate g a { ctrl @ x a, a; } g q[0];", "2:19 `x` is applied to the same qubit twice"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(std::string("qreg q[2];\n") + c.program), c.error) << c.program;
    }
}

TEST(QasmExpansion, ParametersAndQubitsBindByName) {
    const circuit::Circuit c = read_ok(
        "qreg q[3];\n"
        "gate g(pi, a, a) x, y, x { rz(pi) x; rx(a) y; }\n"  // constants win; last name wins
        "g(5, 1, 2) q[0], q[1], q[2];");
    EXPECT_EQ(listing(c), (Strings{"Gate { gate: RZ(3.141592653589793), qubits: [2] }",
                                   "Gate { gate: RX(2.0), qubits: [1] }"}));
}

// A body call of the gate and values of the call before it makes the same gates on its own
// qubits, and so does each instance of a broadcast: what these make, or the error they meet, is
// what walking each call gives, which a call of an empty gate between them (of as many
// characters, so that positions stay) and each instance written out as a statement force.
TEST(QasmExpansion, RepeatedCallsMakeWhatTheirWalkMakes) {
    struct Case {
        const char* qubits;               // the heading of the definition t(x) under test
        std::vector<const char*> calls;   // its body
    };
    const Case cases[] = {
        {"a, b", {"g(x) a, b;", "g(x) b, a;", "g(x) a, b;"}},
        {"a, b", {"g(x * 2) a, b;", "g(x + x) b, a;"}},  // the same value from other terms
        {"a, b", {"g(x) a, b;", "g(-x) b, a;"}},
        {"a, b, c", {"rz(x) a;", "rz(x) c;", "cx a, b;", "cx b, c;", "ccx a, b, c;", "ccx c, a, b;"}},
        {"a, b", {"d2(x) a, b;", "d2(x) b, a;", "d2(x / 3) a, b;"}},
        {"a, b, c, d, e, f, k, h, i, j",  // more qubits than are looked up one by one
         {"wide(x) a, b, c, d, e, f, k, h, i, j;", "wide(x) j, i, h, k, f, e, d, c, b, a;",
          "wide(x) b, a, d, c, f, e, h, k, j, i;"}},
        {"a, b", {"empty(x) a, b;", "empty(x) b, a;", "g(x) a, b;"}},
        {"a, b", {"g(x) a, b;", "g(x) a, a;"}},
        {"a, b, c", {"g(x) a, b;", "g(x) a, b, c;"}},
        {"a, b", {"cx a, b;", "cx a, a;"}},
        {"a, b", {"d2(x) a, b;", "d2(x) b, a;", "inv @ g(x) a, b;", "inv @ g(x) b, a;"}},
    };
    const std::string definitions =
        "gate nop a { }\n"
        "gate empty(x) a, b { }\n"
        "gate g(x) a, b { rz(x) a; cx a, b; ry(x / 2) b; }\n"
        "gate d1(x) a, b { g(x) a, b; g(x) b, a; }\n"
        "gate d2(x) a, b { d1(x) a, b; rx(x) a; d1(x) b, a; }\n"
        "gate wide(x) a, b, c, d, e, f, k, h, i, j { cx a, j; crz(x) i, b; ccx c, h, d; g(x) e, f; }\n";
    auto outcome = [](const std::string& text) {
        auto result = qasm::read(text);
        if (auto* e = std::get_if<qasm::QasmError>(&result))
            return Strings{std::to_string(e->line) + ":" + std::to_string(e->column) + " " + e->message};
        return listing(std::get<circuit::Circuit>(result));
    };
    for (const Case& c : cases) {
        const size_t width = std::count(c.qubits, c.qubits + std::strlen(c.qubits), ',') + 1;
        std::string registers;
        for (size_t j = 0; j < width; ++j) registers += "qreg q" + std::to_string(j) + "[3];\n";
        std::string broadcast = "t(0.3) ";
        for (size_t j = 0; j < width; ++j) broadcast += (j > 0 ? ", q" : "q") + std::to_string(j);
        std::string written;
        for (int i = 0; i < 3; ++i) {
            written += "t(0.3) ";
            for (size_t j = 0; j < width; ++j)
                written += (j > 0 ? ", q" : "q") + std::to_string(j) + "[" + std::to_string(i) + "]";
            written += ";\n";
        }
        std::string copied, walked;
        for (size_t k = 0; k < c.calls.size(); ++k) {
            copied += std::string(k > 0 ? "       " : "") + c.calls[k];
            walked += std::string(k > 0 ? "nop a; " : "") + c.calls[k];
        }
        const std::string heading = std::string("gate t(x) ") + c.qubits + " { ";
        SCOPED_TRACE(copied);
        const Strings expected = outcome(registers + definitions + heading + walked + " }\n" + written);
        EXPECT_EQ(outcome(registers + definitions + heading + copied + " }\n" + written), expected);
        EXPECT_EQ(outcome(registers + definitions + heading + copied + " }\n" + broadcast + ";\n"), expected);
        EXPECT_EQ(outcome(registers + definitions + heading + walked + " }\n" + broadcast + ";\n"), expected);
    }
}

// Definition k calls definition k+1; the innermost calls built-in gates. With 64 levels the
// built-in calls sit at depth 64 and expand; with 65 they sit at depth 65 and are refused.
TEST(QasmExpansion, DefinitionDepthLimit) {
    auto chain = [](int levels) {
        std::string text = "qreg q[1];\n";
        text += "gate d" + std::to_string(levels) + " a { x a; }\n";
        for (int k = levels - 1; k >= 1; --k) {
            text += "gate d" + std::to_string(k) + " a { d" + std::to_string(k + 1) + " a; }\n";
        }
        return text + "d1 q[0];";
    };
    const circuit::Circuit ok = read_ok(chain(64));
    EXPECT_EQ(listing(ok), (Strings{"Gate { gate: X, qubits: [0] }"}));
    EXPECT_EQ(read_error(chain(65)), "2:14 gate `x` is defined recursively");
    // A modifier adds one level.
    std::string modified = chain(64);
    modified.replace(modified.find("qreg q[1]"), 9, "qreg q[2]");
    modified.replace(modified.rfind("d1 q[0];"), 8, "ctrl @ d1 q[1], q[0];");
    EXPECT_EQ(read_error(modified), "2:14 gate `x` is defined recursively");
}

TEST(QasmPrelude, RccxAndRc3xExpand) {
    const circuit::Circuit c = read_ok(
        "OPENQASM 2.0; qreg a[2]; qreg b[1]; creg m[3]; rccx a[0], a[1], b[0];");
    EXPECT_EQ(c.num_qubits, 3u);
    EXPECT_EQ(c.num_clbits, 3u);
    EXPECT_EQ(listing(c), (Strings{
                              "Gate { gate: U(1.5707963267948966, 0.0, 3.141592653589793), qubits: [2] }",
                              "Gate { gate: P(0.7853981633974483), qubits: [2] }",
                              "Gate { gate: CX, qubits: [1, 2] }",
                              "Gate { gate: P(-0.7853981633974483), qubits: [2] }",
                              "Gate { gate: CX, qubits: [0, 2] }",
                              "Gate { gate: P(0.7853981633974483), qubits: [2] }",
                              "Gate { gate: CX, qubits: [1, 2] }",
                              "Gate { gate: P(-0.7853981633974483), qubits: [2] }",
                              "Gate { gate: U(1.5707963267948966, 0.0, 3.141592653589793), qubits: [2] }",
                          }));
    // rc3x with its heading a, b, c, d bound to q[3], q[2], q[1], q[0].
    const circuit::Circuit c3 = read_ok("qreg q[4]; rc3x q[3], q[2], q[1], q[0];");
    EXPECT_EQ(listing(c3), (Strings{
                               "Gate { gate: U(1.5707963267948966, 0.0, 3.141592653589793), qubits: [0] }",
                               "Gate { gate: P(0.7853981633974483), qubits: [0] }",
                               "Gate { gate: CX, qubits: [1, 0] }",
                               "Gate { gate: P(-0.7853981633974483), qubits: [0] }",
                               "Gate { gate: U(1.5707963267948966, 0.0, 3.141592653589793), qubits: [0] }",
                               "Gate { gate: CX, qubits: [3, 0] }",
                               "Gate { gate: P(0.7853981633974483), qubits: [0] }",
                               "Gate { gate: CX, qubits: [2, 0] }",
                               "Gate { gate: P(-0.7853981633974483), qubits: [0] }",
                               "Gate { gate: CX, qubits: [3, 0] }",
                               "Gate { gate: P(0.7853981633974483), qubits: [0] }",
                               "Gate { gate: CX, qubits: [2, 0] }",
                               "Gate { gate: P(-0.7853981633974483), qubits: [0] }",
                               "Gate { gate: U(1.5707963267948966, 0.0, 3.141592653589793), qubits: [0] }",
                               "Gate { gate: P(0.7853981633974483), qubits: [0] }",
                               "Gate { gate: CX, qubits: [1, 0] }",
                               "Gate { gate: P(-0.7853981633974483), qubits: [0] }",
                               "Gate { gate: U(1.5707963267948966, 0.0, 3.141592653589793), qubits: [0] }",
                           }));
    // rccx is a Toffoli up to relative phases: |110> goes to |111> up to a phase.
    const Matrix m = single_matrix("inv @ inv @ rccx q[0], q[1], q[2];");
    EXPECT_NEAR(std::hypot(m.at(7, 3).re, m.at(7, 3).im), 1.0, 1e-12);
    // A user definition replaces the prelude's for later calls.
    EXPECT_EQ(listing(read_ok("qreg q[3]; gate rccx a, b, c { x a; } rccx q[0], q[1], q[2];")),
              (Strings{"Gate { gate: X, qubits: [0] }"}));
    EXPECT_EQ(qasm::PRELUDE.size(), 352u);
}

// The register total of a small machine, and a ledger allowance of a few megabytes, so that the
// bombs below stop at the same place and with the same message everywhere.
const qasm::Limits SMALL_MACHINE{uint64_t{1} << 20};

class Allowance {
public:
    explicit Allowance(uint64_t bytes) { ledger::testing_hooks::set_allowance(bytes); }
    ~Allowance() { ledger::testing_hooks::set_allowance(std::nullopt); }
};

// The work a program of `text` may take while it holds `entries`.
std::string too_long(const std::string& text, uint64_t entries = 0) {
    return " expanding the program takes more than " +
           std::to_string(qasm::Limits{}.expansion_work + qasm::limits::WORK_PER_CHARACTER * text.size() +
                          qasm::limits::WORK_PER_ENTRY * entries) +
           " steps (gate calls, their qubits and parameter terms)";
}

// Hostile programs end with an error at once, before their expansion is made: the work of one
// that makes nothing is bounded, and one that cannot fit in memory is refused as the ledger
// refuses a count.
TEST(QasmLimits, HostileProgramsAreRefused) {
    // g_k calls g_(k-1) twice: g40 would expand to 2^40 gates.
    std::string doubling = "qreg q[10];\ngate g0 a { x a; }\n";
    for (int k = 1; k <= 40; ++k) {
        doubling += "gate g" + std::to_string(k) + " a { g" + std::to_string(k - 1) + " a; g" +
                    std::to_string(k - 1) + " a; }\n";
    }
    doubling += "gate wide a, b, c, d, e, f, g, h, i, j { g10 a; }\n";  // line 43
    // The same doubling over a gate given by a 2^10 x 2^10 matrix, a million entries each.
    const std::string ten = "a, b, c, d, e, f, g, h, i, j";
    std::string matrices = "qreg q[10];\ngate m0 " + ten + " { ctrl(9) @ x " + ten + "; }\n";
    for (int k = 1; k <= 40; ++k) {
        const std::string call = "m" + std::to_string(k - 1) + " " + ten + "; ";
        matrices += "gate m" + std::to_string(k) + " " + ten + " { " + call + call + "}\n";
    }
    // The same doubling over a gate that emits nothing is bounded by the work, not the size:
    // here over calls that carry a hundred qubits each, long parameter expressions, or
    // modified calls whose single matrix replaces a whole subtree.
    std::string names = "a0";
    std::string hundred = "q[0]";
    std::string sum = "t";
    for (int i = 1; i < 100; ++i) {
        names += ", a" + std::to_string(i);
        hundred += ", q[" + std::to_string(i) + "]";
        sum += "+" + std::to_string(i);
    }
    std::string wide_silent = "qreg q[100];\ngate w0 " + names + " { }\n";
    std::string long_params = "qreg q[1];\ngate p0(t) a { }\n";
    std::string modified = "qreg q[3];\ngate n0 a, b, c { ccx a, b, c; }\n";
    for (int k = 1; k <= 40; ++k) {
        const std::string here = std::to_string(k), below = std::to_string(k - 1);
        wide_silent += "gate w" + here + " " + names + " { w" + below + " " + names + "; w" +
                       below + " " + names + "; }\n";
        long_params += "gate p" + here + "(t) a { p" + below + "(" + sum + ") a; p" + below +
                       "(t) a; }\n";
        // Each modified level is two levels deep (the call and its bare gate).
        if (k <= 30) {
            modified += "gate n" + here + " a, b, c { inv @ n" + below + " a, b, c; pow(3) @ n" +
                        below + " c, a, b; }\n";
        }
    }
    // Chains that the text itself stops (a call nested past the depth limit, an unknown gate or
    // qubit, a count that does not match) end with that error, however large the part they
    // never reach: calls are costed only as far as they run.
    auto chain = [](int levels, const std::string& leaf, const std::string& first) {
        std::string text = "qreg q[2];\ngate g0 a { " + leaf + " }\n";
        for (int k = 1; k <= levels; ++k) {
            const std::string below = "g" + std::to_string(k - 1) + " a; ";
            text += "gate g" + std::to_string(k) + " a { " + (k == levels ? first : "") + below +
                    below + "}\n";
        }
        return text + "g" + std::to_string(levels) + " q[0];";
    };
    std::string twelve = "q[0]";
    for (int i = 1; i < 12; ++i) twelve += ", q[" + std::to_string(i) + "]";
    struct Case {
        std::string program;
        std::string error;
    };
    const std::string wide_call = wide_silent + "w40 " + hundred + ";";
    const std::string params_call = long_params + "p40(1) q[0];";
    const std::string modified_call = modified + "n30 q[0], q[1], q[2];";
    const Case cases[] = {
        {matrices + "x q[0]; m40 q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9];",
         "out of memory"},
        {doubling + "g40 q[0];", "out of memory"},
        {doubling + "g40 q;", "out of memory"},
        // 2^10 gates on a 2^10 x 2^10 matrix: over a billion multiply-adds.
        {doubling + "inv @ wide q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9];",
         "44:7 `wide` expands to too many gates to apply modifiers to"},
        // A long bare expansion under a modifier is fine within the limits.
        {doubling + "inv @ g14 q[0];", "ok"},
        {doubling + "g12 q;", "ok"},
        {wide_call, "43:1" + too_long(wide_call)},
        {params_call, "43:1" + too_long(params_call)},
        // Two 3-qubit gates given by their matrices would stay, but the bare expansions they
        // are built from keep nothing: that walk lives on the text's allowance alone.
        {modified_call, "33:1" + too_long(modified_call)},
        {"qreg a[1e20]; qreg b[5];", "1:6 `a` takes the program past 1048576 qubits"},
        {"qreg a[1048576]; qreg b[1];", "1:23 `b` takes the program past 1048576 qubits"},
        {"qreg a[18446744073709551615]; qreg b[5];", "1:6 `a` takes the program past 1048576 qubits"},
        {"qreg a[1000000]; qreg b[48577];", "1:23 `b` takes the program past 1048576 qubits"},
        {"qreg a[1000000]; qreg b[48576];", "ok"},
        {"creg c[1e19]; creg d[1e19];", "1:6 `c` takes the program past 1048576 classical bits"},
        {"qreg q[4]; x q[0:1e20];", "1:14 index 4 is out of range for `q` of size 4"},
        {"qreg q[4]; x q[1:1e20:1e20];", "ok"},
        {"qreg q[12]; ctrl(11) @ x " + twelve + ";",
         "1:24 a modified `x` on 12 qubits is too wide (at most 10)"},
        {"qreg q[2]; ctrl(1e30) @ ctrl(1e30) @ x q[0], q[1];",
         "1:38 `x` with 18446744073709551615 controls needs more qubits"},
        {"qreg q[1]; pow(1e15) @ x q[0];",
         "1:24 a `pow` exponent of 1000000000000000 is too large for `x`"},
        {"qreg q[1]; pow(-1e300) @ x q[0];",
         "1:26 a `pow` exponent of -1" + std::string(300, '0') + " is too large for `x`"},
        {"qreg q[1]; pow(100000) @ x q[0];", "ok"},
        {chain(100, "x a;", ""), "38:14 gate `g35` is defined recursively"},
        {chain(40, "y a; nothing a;", ""), "2:18 unknown gate `nothing`"},
        {chain(40, "x b;", ""), "2:13 unknown qubit `b` in the definition of `g0`"},
        {chain(40, "cx a;", ""), "2:13 `cx` acts on 2 qubits, given 1"},
        {chain(40, "rz a;", ""), "2:13 `rz` takes 1 parameters, given 0"},
        {chain(40, "x a;", "g40 a; "), "42:14 gate `g40` is defined recursively"},
        // Recursion reached only after a part that cannot fit: that part is what fails first.
        {chain(40, "x a;", "g39 a; g40 a; "), "out of memory"},
        {"qreg q[1];\ngate r a { x a; r a; }\nr q[0];", "2:17 gate `r` is defined recursively"},
    };
    const Allowance allowance(uint64_t{64} << 20);
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(c.program, SMALL_MACHINE), c.error)
            << c.program.substr(c.program.size() > 200 ? c.program.size() - 100 : 0);
    }
}

TEST(QasmLimits, ManyWholeRegisterOperandsStayBounded) {
    // Each operand names the whole large register; the gathered list is counted before it is
    // made rather than growing with the text.
    std::string barrier = "qreg q[1000000]; barrier q";
    for (int i = 0; i < 40; ++i) barrier += ", q";
    const Allowance allowance(uint64_t{64} << 20);
    EXPECT_EQ(read_error(barrier + ";", SMALL_MACHINE), "out of memory");
    std::string call = "qreg q[1000000]; gate g ";
    std::string operands = "q";
    for (int i = 0; i < 10000; ++i) {
        call += "a" + std::to_string(i) + " ";
        if (i > 0) operands += ", q";
    }
    // Ten thousand whole-register operands: refused per instance, not materialised.
    EXPECT_EQ(read_error(call + "{ } g " + operands + ";", SMALL_MACHINE),
              "1:" + std::to_string(call.size() + 5) + " `g` is applied to the same qubit twice");
    // A broadcast runs up to the instance that repeats a qubit, and is costed so far only.
    EXPECT_EQ(read_error("qreg q[18446744073709551615]; cx q, q[7];"),
              "1:31 `cx` is applied to the same qubit twice");
}

// Declarations cost nothing, so any register a circuit can count reads; what a whole register
// expands to is costed before any of it is built, so a register far too large for memory is
// refused at once.
TEST(QasmLimits, RegistersAreBoundedByWhatTheyExpandTo) {
    const std::string huge = "qreg q[18446744073709551615]; creg c[18446744073709551615];\n";
    struct Case {
        std::string program;
        std::string error;
    };
    const Case cases[] = {
        {"qreg q[1048577]; creg c[1048577];", "ok"},
        {huge + "h q[4611686018427387904]; measure q[7] -> c[3]; c[5] = measure q[9];", "ok"},
        {huge + "measure q -> c;", "out of memory"},
        {huge + "c = measure q;", "out of memory"},
        {huge + "reset q;", "out of memory"},
        {huge + "barrier;", "out of memory"},
        {huge + "barrier q;", "out of memory"},
        {huge + "x q;", "out of memory"},
        {huge + "gate g a { } g q;", "2:14" + too_long(huge + "gate g a { } g q;")},
        {"qreg a[18446744073709551615]; qreg b[1];",
         "1:36 `b` takes the program past 18446744073709551615 qubits"},
    };
    const Allowance allowance(uint64_t{64} << 20);
    for (const Case& c : cases) EXPECT_EQ(read_error(c.program), c.error) << c.program;
}

// What a program may take is the ledger's to say: a broadcast that fits in the allowance reads,
// whatever its size, and one that does not is refused before it is made.
TEST(QasmLimits, TheProgramSizeIsTheLedgersToSay) {
    for (const uint64_t mib : {8, 64}) {
        SCOPED_TRACE(mib);
        const Allowance allowance(mib << 20);
        // A one-qubit gate takes an instruction and a block for its qubit, 128 bytes, and the
        // list is copied as it grows.
        const uint64_t fits = (mib << 20) / 512;
        const std::string program = "qreg q[" + std::to_string(16 * fits) + "]; h q";
        EXPECT_EQ(read_error(program + "[0:" + std::to_string(fits - 1) + "];"), "ok");
        EXPECT_EQ(read_error(program + ";"), "out of memory");
    }
}

// Built-in gates stored as their matrix keep it in the program: costed without it, these calls
// passed the check and then filled the allowance instruction by instruction before the ledger
// refused one. Each would fit without its matrices.
TEST(QasmLimits, BuiltInMatricesAreCostedBeforeTheyAreMade) {
    const std::string four = "qreg q[4]; qreg r[20000]; qreg w[300000];\n";
    std::string doubling = four + "gate m0 a, b, c, d { c3x a, b, c, d; }\n";
    for (int k = 1; k <= 16; ++k) {
        const std::string below = "m" + std::to_string(k - 1) + " a, b, c, d; ";
        doubling += "gate m" + std::to_string(k) + " a, b, c, d { " + below + below + "}\n";
    }
    const std::string programs[] = {
        four + "c4x q[0], q[1], q[2], q[3], r;",
        four + "c3x q[0], q[1], q[2], w;",
        four + "c3sqrtx q[0], q[1], q[2], w;",
        four + "csx q[0], w;",
        four + "cu(1, 2, 3, 4) q[0], w;",
        four + "cu3(1, 2, 3) q[0], w;",
        four + "gate g a, b, c, d, e { h a; c4x a, b, c, d, e; } g q[0], q[1], q[2], q[3], r;",
        doubling + "m16 q[0], q[1], q[2], q[3];",
    };
    const Allowance allowance(uint64_t{64} << 20);
    for (const std::string& program : programs) {
        EXPECT_EQ(read_error(program, SMALL_MACHINE), "out of memory") << program;
        EXPECT_LT(ledger_helpers::growth(), uint64_t{2} << 20) << program;
    }
}

// "line:column" of the first `marker` in `text` from `from` on.
std::string place(const std::string& text, const std::string& marker, size_t from = 0) {
    const size_t at = text.find(marker, from);
    const size_t line_start = text.rfind('\n', at);
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    const size_t column = at - (line_start == std::string::npos ? 0 : line_start + 1) + 1;
    return std::to_string(line) + ":" + std::to_string(column);
}

std::string times(const std::string& call, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += call;
    return text;
}

// A call whose expansion meets an error of the text ends the read with that error, which its
// cost foretells: it is walked for the error alone. Made in full, each of these calls filled
// hundreds of megabytes with instructions and matrices (of built-in gates held as matrices and
// of modified calls) before the error, all to be let go; a text of 100 KB of the kind took
// gigabytes and seconds.
TEST(QasmLimits, ACallThatMeetsAnErrorMakesNothingOnTheWay) {
    const std::string qelib = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[5];\n";
    const std::string stdgates = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[5] q;\n";
    const std::string five = " a, b, c, d, e";
    const std::string on_q = " q[0], q[1], q[2], q[3], q[4];\n";
    const std::string c4x = "c4x" + five + "; ";

    // Bodies that call themselves after hundreds of gates: 64 levels of them.
    const std::string recursive =
        qelib + "gate r" + five + " { " + times(c4x, 400) + "r" + five + "; }\nr" + on_q;
    const std::string modified_body = times("inv @ " + c4x + "ctrl(4) @ x" + five + "; pow(2) @ cx a, b; ", 150);
    const std::string modified = stdgates + "gate r" + five + " { " + modified_body + "r" + five + "; }\nr" + on_q;
    const std::string modified_call =
        stdgates + "gate r" + five + " { " + modified_body + "inv @ r" + five + "; }\ninv @ r" + on_q;
    // A chain nested past the depth limit, every level full of matrix gates; and the same with
    // an error the cost does not see on the way down, which the walk meets first.
    std::string chain = "gate g0" + five + " { " + c4x + "}\n";
    for (int k = 1; k <= 70; ++k) {
        const std::string pow = k == 20 ? "pow(0.5) @ x a; " : "";
        chain += "gate g" + std::to_string(k) + five + " { " + pow + times(c4x, 50) + "g" +
                 std::to_string(k - 1) + five + "; }\n";
    }
    chain += "g70" + on_q;
    std::string no_pow = chain;
    no_pow.erase(no_pow.find("pow(0.5) @ x a; "), 16);
    const std::string too_deep = qelib + no_pow;
    const std::string power_first = stdgates + chain;
    // An unknown gate after a doubling chain of matrix gates (9600 of them), and after the bare
    // expansion of a modified call (half a million gates, held until the matrix is built).
    std::string doubling = "gate m0" + five + " { " + times(c4x, 300) + "}\n";
    std::string bare = "gate n0 a { " + times("h a; ", 4000) + "}\n";
    for (int k = 1; k <= 7; ++k) {
        const std::string here = std::to_string(k), below = std::to_string(k - 1);
        if (k <= 5) doubling += "gate m" + here + five + " { m" + below + five + "; m" + below + five + "; }\n";
        bare += "gate n" + here + " a { n" + below + " a; n" + below + " a; }\n";
    }
    const std::string unknown = qelib + doubling + "gate top" + five + " { m5" + five + "; nothing a; }\ntop" + on_q;
    const std::string unknown_bare = stdgates + bare + "gate top a { n7 a; nothing a; }\ninv @ top q[0];\n";
    // Errors that no gate's shape shows, each after 2^17 gates (16 MB): the walk read through
    // the gates to find them.
    const std::string ten = " a, b, c, d, e, f, g, h, i, j";
    std::string xs = "gate d0" + ten + " { x a; }\n";
    std::string ccxs = "gate w0" + ten + " { ccx a, b, c; }\n";
    for (int k = 1; k <= 17; ++k) {
        const std::string here = std::to_string(k), below = std::to_string(k - 1);
        xs += "gate d" + here + ten + " { d" + below + ten + "; d" + below + ten + "; }\n";
        ccxs += "gate w" + here + ten + " { w" + below + ten + "; w" + below + ten + "; }\n";
    }
    auto after_gates = [&](const std::string& defined, const std::string& first, const std::string& failing) {
        return "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[10] q;\n" + defined + "gate top" + ten + " { " +
               first + ten + "; " + failing + " }\ntop q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9];\n";
    };
    const std::string repeated = after_gates(xs, "d17", "cx a, a;");
    const std::string unknown_parameter = after_gates(xs, "d17", "rx(t) a;");
    const std::string unknown_function = after_gates(xs, "d17", "rx(foo(1)) a;");
    const std::string huge_power = after_gates(xs, "d17", "pow(1e15) @ x a;");
    const std::string repeated_under_modifier = after_gates(xs, "d17", "ctrl @ x a, a;");
    // A power of 2^17 gates on ten qubits: the shapes refuse it, however it is reached.
    const std::string power_of_many = after_gates(ccxs, "w0", "pow(2) @ w17" + ten + "; nothing a;");

    struct Case {
        std::string program;
        std::string error;
    };
    const Case cases[] = {
        {recursive, place(recursive, "r" + five + "; }") + " gate `r` is defined recursively"},
        {modified, place(modified, "r" + five + "; }") + " gate `r` is defined recursively"},
        {modified_call, place(modified_call, "r" + five + "; }") + " gate `r` is defined recursively"},
        {too_deep, place(too_deep, "c4x", too_deep.find("gate g6 ")) + " gate `c4x` is defined recursively"},
        {power_first, place(power_first, "x a;", power_first.find("pow(0.5)")) + " only integer powers are supported"},
        {unknown, place(unknown, "nothing") + " unknown gate `nothing`"},
        {unknown_bare, place(unknown_bare, "nothing") + " unknown gate `nothing`"},
        {repeated, place(repeated, "cx a, a") + " `cx` is applied to the same qubit twice"},
        {unknown_parameter, place(unknown_parameter, "t) a") + " unknown parameter `t`"},
        {unknown_function, place(unknown_function, "foo") + " unknown function `foo`"},
        {huge_power, place(huge_power, "x a;", huge_power.find("pow(1e15)")) +
                         " a `pow` exponent of 1000000000000000 is too large for `x`"},
        {repeated_under_modifier, place(repeated_under_modifier, "x a, a") + " `x` is applied to the same qubit twice"},
        {power_of_many, place(power_of_many, "w17" + ten + "; nothing") +
                            " `w17` expands to too many gates to apply modifiers to"},
    };
    // Room for all that the calls would make, which is what their cost is checked against.
    const Allowance allowance(uint64_t{1} << 30);
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(c.program), c.error) << c.program.substr(c.program.size() - 100);
        EXPECT_LT(ledger_helpers::growth(), uint64_t{4} << 20) << c.program.substr(c.program.size() - 100);
    }
}

}  // namespace
