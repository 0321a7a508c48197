/*
 * Checks `qasm::gate`, which maps a gate name and its parameter values to a `Gate`, a
 * `WrongParameterCount` with its message, or an `UnknownGate`. Each built-in name must build its
 * expected gate bit for bit, and the table must hold exactly the names tested. `cu`'s phase and
 * the multi-controlled permutations are checked entry by entry. Bad counts must give exact
 * messages, unknown names must be rejected whatever parameters they get, and parameter values must
 * pass through unchecked.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "qasm/gate.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using matrix::Complex;
using matrix::Matrix;

constexpr double PI = 3.141592653589793;

// Compares all three angle slots and every unitary entry by bit pattern, so gates that are equal
// as numbers but differ in a signed zero or an unused angle slot do not match.
bool same_gate(const Gate& a, const Gate& b) {
    if (a.kind != b.kind) return false;
    for (int i = 0; i < 3; ++i)
        if (std::bit_cast<uint64_t>(a.angles[i]) != std::bit_cast<uint64_t>(b.angles[i])) return false;
    if (a.unitary.dim != b.unitary.dim) return false;
    for (std::size_t i = 0; i < a.unitary.entries.size(); ++i) {
        const Complex x = a.unitary.entries[i], y = b.unitary.entries[i];
        if (std::bit_cast<uint64_t>(x.re) != std::bit_cast<uint64_t>(y.re) ||
            std::bit_cast<uint64_t>(x.im) != std::bit_cast<uint64_t>(y.im))
            return false;
    }
    return true;
}

// After recording a failure, returns a default gate so that the remaining cases still run.
Gate lookup(std::string_view name, std::vector<double> params) {
    auto result = qasm::gate(name, params);
    if (auto* g = std::get_if<Gate>(&result)) return *g;
    ADD_FAILURE() << name << " gave no gate";
    return Gate{};
}

// Returns the message only for a wrong-count result; the placeholder matches no expected message,
// so any other result fails the comparison.
std::string count_message(std::string_view name, std::vector<double> params) {
    auto result = qasm::gate(name, params);
    if (auto* e = std::get_if<qasm::WrongParameterCount>(&result)) return e->message;
    return "<no count message>";
}

// Permutation of basis states: the matrix maps column c to row image(c).
template <class F>
bool is_permutation_by(const Matrix& m, F image) {
    // Exact check of every entry: 1 where row r is the image of column c, and 0 elsewhere.
    for (uint64_t c = 0; c < m.dim; ++c)
        for (uint64_t r = 0; r < m.dim; ++r) {
            Complex want = r == image(c) ? Complex{1, 0} : Complex{0, 0};
            if (m.at(r, c).re != want.re || m.at(r, c).im != want.im) return false;
        }
    return true;
}

TEST(GateTable, EveryNameBuildsItsGate) {
    const double a = 0.25, b = -1.5, c = 2.0;
    const Gate sx = Gate::simple(GateKind::SX), x = Gate::simple(GateKind::X);
    struct Case {
        const char* name;
        std::vector<double> params;
        Gate expected;
    };
    // `u0` takes one parameter and ignores its value, giving I. `u2(φ, λ)` is `u(π/2, φ, λ)`.
    // Aliases such as `u1` and `phase` must build the identical P gate.
    const Case cases[] = {
        {"i", {}, Gate::simple(GateKind::I)},
        {"id", {}, Gate::simple(GateKind::I)},
        {"u0", {123.0}, Gate::simple(GateKind::I)},
        {"h", {}, Gate::simple(GateKind::H)},
        {"x", {}, x},
        {"y", {}, Gate::simple(GateKind::Y)},
        {"z", {}, Gate::simple(GateKind::Z)},
        {"s", {}, Gate::simple(GateKind::S)},
        {"sdg", {}, Gate::simple(GateKind::Sdg)},
        {"t", {}, Gate::simple(GateKind::T)},
        {"tdg", {}, Gate::simple(GateKind::Tdg)},
        {"sx", {}, sx},
        {"sxdg", {}, Gate::simple(GateKind::SXdg)},
        {"rx", {a}, Gate::with_angle(GateKind::RX, a)},
        {"ry", {a}, Gate::with_angle(GateKind::RY, a)},
        {"rz", {a}, Gate::with_angle(GateKind::RZ, a)},
        {"p", {a}, Gate::with_angle(GateKind::P, a)},
        {"u1", {a}, Gate::with_angle(GateKind::P, a)},
        {"phase", {a}, Gate::with_angle(GateKind::P, a)},
        {"u2", {0.0, PI}, Gate::u(1.5707963267948966, 0.0, PI)},
        {"u3", {a, b, c}, Gate::u(a, b, c)},
        {"u", {a, b, c}, Gate::u(a, b, c)},
        {"U", {a, b, c}, Gate::u(a, b, c)},
        {"cx", {}, Gate::simple(GateKind::CX)},
        {"CX", {}, Gate::simple(GateKind::CX)},
        {"cnot", {}, Gate::simple(GateKind::CX)},
        {"cy", {}, Gate::simple(GateKind::CY)},
        {"cz", {}, Gate::simple(GateKind::CZ)},
        {"ch", {}, Gate::simple(GateKind::CH)},
        {"cp", {a}, Gate::with_angle(GateKind::CP, a)},
        {"cu1", {a}, Gate::with_angle(GateKind::CP, a)},
        {"cphase", {a}, Gate::with_angle(GateKind::CP, a)},
        {"crx", {a}, Gate::with_angle(GateKind::CRX, a)},
        {"cry", {a}, Gate::with_angle(GateKind::CRY, a)},
        {"crz", {a}, Gate::with_angle(GateKind::CRZ, a)},
        {"swap", {}, Gate::simple(GateKind::SWAP)},
        {"rzz", {a}, Gate::with_angle(GateKind::RZZ, a)},
        {"rxx", {a}, Gate::with_angle(GateKind::RXX, a)},
        {"ccx", {}, Gate::simple(GateKind::CCX)},
        {"toffoli", {}, Gate::simple(GateKind::CCX)},
        {"cswap", {}, Gate::simple(GateKind::CSWAP)},
        {"fredkin", {}, Gate::simple(GateKind::CSWAP)},
        {"csx", {}, Gate::from_matrix(sx.matrix().controlled(1, 1))},
        {"cu3", {a, b, c}, Gate::from_matrix(Gate::u(a, b, c).matrix().controlled(1, 1))},
        // "cu" with gamma 0 is "cu3" up to signed zeros; its phase is checked separately
        {"c3x", {}, Gate::from_matrix(x.matrix().controlled(3, 7))},
        {"c4x", {}, Gate::from_matrix(x.matrix().controlled(4, 15))},
        {"c3sqrtx", {}, Gate::from_matrix(sx.matrix().controlled(3, 7))},
    };
    std::set<std::string_view> covered;
    for (const Case& k : cases) {
        EXPECT_TRUE(same_gate(lookup(k.name, k.params), k.expected)) << k.name;
        covered.insert(k.name);
    }
    // `cu` is checked in its own test but still counts as covered. With 47 cases plus `cu` equal
    // to all 48 names, the table holds no name untested.
    covered.insert("cu");
    auto names = qasm::builtin_gate_names();
    EXPECT_EQ(names.size(), 48u);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), covered);
}

TEST(GateTable, CuAppliesTheGlobalPhaseEntryByEntry) {
    const double th = 0.7, ph = -0.4, la = 1.9, ga = 0.6;
    Matrix u = Gate::u(th, ph, la).matrix();
    Matrix cu = lookup("cu", {th, ph, la, ga}).unitary;
    ASSERT_EQ(cu.dim, 4u);
    const double s = std::sin(ga), c = std::cos(ga);
    for (uint64_t r = 0; r < 4; ++r)
        for (uint64_t col = 0; col < 4; ++col) {
            Complex want = r == col ? Complex{1, 0} : Complex{0, 0};
            // Entries whose row and column both have bit 0 set form the block where the control is
            // 1. There, u's entry at (r >> 1, col >> 1) is multiplied by cos γ + i sin γ; every
            // other entry is the identity's.
            if ((r & 1) && (col & 1)) {
                Complex e = u.at(r >> 1, col >> 1);
                want = {c * e.re - s * e.im, c * e.im + s * e.re};
            }
            EXPECT_EQ(std::bit_cast<uint64_t>(cu.at(r, col).re), std::bit_cast<uint64_t>(want.re));
            EXPECT_EQ(std::bit_cast<uint64_t>(cu.at(r, col).im), std::bit_cast<uint64_t>(want.im));
        }
    // At γ = 0, `cu` equals `cu3` numerically, but signed zeros can differ, so distance is used
    // instead of `same_gate`.
    EXPECT_EQ(lookup("cu", {th, ph, la, 0.0}).unitary.distance(lookup("cu3", {th, ph, la}).unitary),
              0.0);
}

TEST(GateTable, MultiControlledGatesActOnlyWhenEveryControlIsOne) {
    Gate c4x = lookup("c4x", {});
    EXPECT_EQ(c4x.arity(), 5u);
    // `c4x` flips bit 4 only when the low four bits are all 1. For example, 15 maps to 31 and 31
    // maps back to 15, while every other basis state stays put.
    EXPECT_TRUE(is_permutation_by(c4x.unitary, [](uint64_t c) {
        return (c & 15) == 15 ? c ^ 16 : c;
    }));
    Gate c3x = lookup("c3x", {});
    EXPECT_EQ(c3x.arity(), 4u);
    EXPECT_TRUE(is_permutation_by(c3x.unitary, [](uint64_t c) { return (c & 7) == 7 ? c ^ 8 : c; }));
    EXPECT_EQ(lookup("csx", {}).arity(), 2u);
    EXPECT_EQ(lookup("c3sqrtx", {}).arity(), 4u);
}

TEST(GateTable, WrongParameterCountsAreNamed) {
    struct Case {
        const char* name;
        std::vector<double> params;
        const char* message;
    };
    const Case cases[] = {
        {"rx", {}, "`rx` takes 1 parameters, given 0"},
        {"u0", {}, "`u0` takes 1 parameters, given 0"},
        {"cu", {1, 2, 3}, "`cu` takes 4 parameters, given 3"},
        {"cu3", {1, 2, 3, 4}, "`cu3` takes 3 parameters, given 4"},
        {"h", {1}, "`h` takes 0 parameters, given 1"},
        {"u2", {1, 2, 3}, "`u2` takes 2 parameters, given 3"},
        {"U", {}, "`U` takes 3 parameters, given 0"},
        {"c4x", {0.5}, "`c4x` takes 0 parameters, given 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(count_message(c.name, c.params), c.message);

    // Every name refuses one parameter too many.
    for (std::string_view name : qasm::builtin_gate_names()) {
        std::vector<double> params;
        while (!std::holds_alternative<Gate>(qasm::gate(name, params))) params.push_back(0.0);
        params.push_back(0.0);
        EXPECT_EQ(count_message(name, params),
                  "`" + std::string(name) + "` takes " + std::to_string(params.size() - 1) +
                      " parameters, given " + std::to_string(params.size()));
    }
}

TEST(GateTable, UnknownNamesGiveNoGateWhateverTheParameters) {
    // Case variants, non-built-in names, the empty name and padded names are all unknown. Each is
    // tried with 0 to 4 parameters, so an unknown name is reported before any parameter count.
    const char* names[] = {"Cx", "CNOT", "H", "Rx", "rccx", "rc3x", "gphase", "", " h", "h ",
                           "X", "ccz", "u4"};
    for (const char* name : names) {
        for (std::size_t n = 0; n < 5; ++n) {
            std::vector<double> params(n, 0.5);
            EXPECT_TRUE(std::holds_alternative<qasm::UnknownGate>(qasm::gate(name, params)))
                << "`" << name << "` with " << n << " parameters";
        }
    }
    // A name with an embedded NUL byte is not "cx".
    EXPECT_TRUE(std::holds_alternative<qasm::UnknownGate>(
        qasm::gate(std::string_view("cx\0", 3), std::vector<double>{})));
}

TEST(GateTable, ParameterValuesAreNeverChecked) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and infinities are stored in the angle slots as given, and `cu` still builds a two-qubit
    // gate from them.
    Gate g = lookup("rz", {nan});
    EXPECT_TRUE(std::isnan(g.angles[0]));
    Gate u = lookup("u3", {inf, -inf, nan});
    EXPECT_EQ(u.angles[0], inf);
    EXPECT_EQ(u.angles[1], -inf);
    EXPECT_TRUE(std::isnan(u.angles[2]));
    EXPECT_EQ(lookup("cu", {nan, 0, 0, inf}).arity(), 2u);
}

}  // namespace
