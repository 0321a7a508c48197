/*
 * Maps built-in gate names to builders that make a circuit::Gate from parameter values, and to the
 * shape each gate would have. TABLE is the one source: entries_by_name indexes it for gate(), and
 * shapes_by_name builds every gate once with zero parameters to record its qubit count and matrix
 * size for gate_shape(). Both indexes are function-local statics filled on first use, which
 * make_gate_tables can force early. Each lookup checks the name first, then the parameter count,
 * and only then builds or answers.
 */
#include "qasm/gate.hpp"

#include "qasm/name_table.hpp"

#include <cmath>

namespace qasm {

using circuit::Gate;
using circuit::GateKind;
using matrix::Complex;
using matrix::Matrix;

namespace {

// The fixed theta that u2 hands to U.
constexpr double FRAC_PI_2 = 1.5707963267948966;

using Builder = Gate (*)(std::span<const double>);

// params is the exact count a call must give; build reads only the first params values, so the
// count must be checked before build runs.
struct Entry {
    std::string_view name;
    unsigned params;
    Builder build;
};

template <GateKind K>
Gate simple(std::span<const double>) {
    return Gate::simple(K);
}

template <GateKind K>
Gate one_angle(std::span<const double> p) {
    return Gate::with_angle(K, p[0]);
}

Gate u3(std::span<const double> p) { return Gate::u(p[0], p[1], p[2]); }
// u2(phi, lam) is U(pi/2, phi, lam), so p[0] goes to U's second slot.
Gate u2(std::span<const double> p) { return Gate::u(FRAC_PI_2, p[0], p[1]); }

// `base` with n controls on the low bits, all required to be |1>.
Gate all_ones_controlled(const Matrix& base, unsigned n) {
    // The mask sets the low n bits: n = 3 gives 0b111 = 7.
    return Gate::from_matrix(base.controlled(n, (uint64_t{1} << n) - 1));
}

Gate csx(std::span<const double>) {
    return all_ones_controlled(Gate::simple(GateKind::SX).matrix(), 1);
}
Gate c3x(std::span<const double>) {
    return all_ones_controlled(Gate::simple(GateKind::X).matrix(), 3);
}
Gate c4x(std::span<const double>) {
    return all_ones_controlled(Gate::simple(GateKind::X).matrix(), 4);
}
Gate c3sqrtx(std::span<const double>) {
    return all_ones_controlled(Gate::simple(GateKind::SX).matrix(), 3);
}
Gate cu3(std::span<const double> p) {
    return all_ones_controlled(Gate::u(p[0], p[1], p[2]).matrix(), 1);
}

// Controlled e^{i gamma} U(theta, phi, lam): the phase multiplies every entry of U.
Gate cu(std::span<const double> p) {
    Matrix base = Gate::u(p[0], p[1], p[2]).matrix();
    // With s = sin(gamma) and c = cos(gamma), each entry z becomes (c + i s) z, which is c*re -
    // s*im for the real part and c*im + s*re for the imaginary part.
    double s, c;
    ::sincos(p[3], &s, &c);
    for (Complex& e : base.entries) {
        Complex z = e;
        e = Complex{matrix::rounded_product(c, z.re) - matrix::rounded_product(s, z.im),
                    matrix::rounded_product(c, z.im) + matrix::rounded_product(s, z.re)};
    }
    return all_ones_controlled(base, 1);
}

// Aliases repeat a builder under other names. No entry may take more than four parameters, because
// shapes_by_name builds from a four-element array of zeros.
constexpr Entry TABLE[] = {
    {"i", 0, simple<GateKind::I>},
    {"id", 0, simple<GateKind::I>},
    {"u0", 1, simple<GateKind::I>},  // its one parameter (a duration) is ignored
    {"h", 0, simple<GateKind::H>},
    {"x", 0, simple<GateKind::X>},
    {"y", 0, simple<GateKind::Y>},
    {"z", 0, simple<GateKind::Z>},
    {"s", 0, simple<GateKind::S>},
    {"sdg", 0, simple<GateKind::Sdg>},
    {"t", 0, simple<GateKind::T>},
    {"tdg", 0, simple<GateKind::Tdg>},
    {"sx", 0, simple<GateKind::SX>},
    {"sxdg", 0, simple<GateKind::SXdg>},
    {"rx", 1, one_angle<GateKind::RX>},
    {"ry", 1, one_angle<GateKind::RY>},
    {"rz", 1, one_angle<GateKind::RZ>},
    {"p", 1, one_angle<GateKind::P>},
    {"u1", 1, one_angle<GateKind::P>},
    {"phase", 1, one_angle<GateKind::P>},
    {"u2", 2, u2},
    {"u3", 3, u3},
    {"u", 3, u3},
    {"U", 3, u3},
    {"cx", 0, simple<GateKind::CX>},
    {"CX", 0, simple<GateKind::CX>},
    {"cnot", 0, simple<GateKind::CX>},
    {"cy", 0, simple<GateKind::CY>},
    {"cz", 0, simple<GateKind::CZ>},
    {"ch", 0, simple<GateKind::CH>},
    {"cp", 1, one_angle<GateKind::CP>},
    {"cu1", 1, one_angle<GateKind::CP>},
    {"cphase", 1, one_angle<GateKind::CP>},
    {"crx", 1, one_angle<GateKind::CRX>},
    {"cry", 1, one_angle<GateKind::CRY>},
    {"crz", 1, one_angle<GateKind::CRZ>},
    {"swap", 0, simple<GateKind::SWAP>},
    {"rzz", 1, one_angle<GateKind::RZZ>},
    {"rxx", 1, one_angle<GateKind::RXX>},
    {"ccx", 0, simple<GateKind::CCX>},
    {"toffoli", 0, simple<GateKind::CCX>},
    {"cswap", 0, simple<GateKind::CSWAP>},
    {"fredkin", 0, simple<GateKind::CSWAP>},
    {"csx", 0, csx},
    {"cu3", 3, cu3},
    {"cu", 4, cu},
    {"c3x", 0, c3x},
    {"c4x", 0, c4x},
    {"c3sqrtx", 0, c3sqrtx},
};


// Every call of a built-in gate looks its name up here.
const NameTable<const Entry*, 128>& entries_by_name() {
    // Filled once, even under concurrent first calls, by the rule for function-local statics.
    static const NameTable<const Entry*, 128> table = [] {
        NameTable<const Entry*, 128> t;
        // The stored pointers stay valid because TABLE is a static array.
        for (const Entry& e : TABLE) t.insert(e.name, &e);
        return t;
    }();
    return table;
}

WrongParameterCount wrong_parameter_count(std::string_view name, unsigned required, size_t given) {
    return WrongParameterCount{"`" + std::string(name) + "` takes " + std::to_string(required) +
                               " parameters, given " + std::to_string(given)};
}

struct ShapeEntry {
    unsigned params = 0;
    GateShape shape;
};

// Each name's shape, from its gate built once with zeros for parameters.
const NameTable<ShapeEntry, 128>& shapes_by_name() {
    static const NameTable<ShapeEntry, 128> table = [] {
        NameTable<ShapeEntry, 128> t;
        // Four zeros cover the largest count, cu's four; each builder gets a span of exactly its
        // own count.
        const double zeros[4] = {};
        for (const Entry& e : TABLE) {
            const Gate g = e.build(std::span<const double>(zeros, e.params));
            // For a Unitary gate the entry count is recorded: c4x acts on 5 qubits, so it has 32 x
            // 32 = 1024 entries. A gate stored by its kind records 0.
            t.insert(e.name, ShapeEntry{e.params, GateShape{g.arity(), g.kind == GateKind::Unitary
                                                                           ? g.unitary.entries.size()
                                                                           : 0}});
        }
        return t;
    }();
    return table;
}

}  // namespace

void make_gate_tables() {
    (void)entries_by_name();
    (void)shapes_by_name();
}

GateLookup gate(std::string_view name, std::span<const double> params) {
    if (const Entry* const* found = entries_by_name().find(name)) {
        const Entry& e = **found;
        // Checking the count first keeps each builder's p[k] reads in range; rx given two values
        // yields "`rx` takes 1 parameters, given 2".
        if (params.size() != e.params) return wrong_parameter_count(name, e.params, params.size());
        return e.build(params);
    }
    return UnknownGate{};
}

ShapeLookup gate_shape(std::string_view name, size_t param_count) {
    if (const ShapeEntry* found = shapes_by_name().find(name)) {
        // The same order of checks as gate(), so both calls fail the same way for the same name
        // and count.
        if (param_count != found->params) return wrong_parameter_count(name, found->params, param_count);
        return found->shape;
    }
    return UnknownGate{};
}

std::vector<std::string_view> builtin_gate_names() {
    std::vector<std::string_view> names;
    // Aliases are included, so "cx", "CX" and "cnot" each appear.
    for (const Entry& e : TABLE) names.push_back(e.name);
    return names;
}

}  // namespace qasm
