/*
 * Builds gate matrices from a per-kind table and each gate's angles, writes gates, steps and
 * floating-point numbers as text, and checks and appends steps to a circuit. base_matrix makes the
 * matrices of the uncontrolled named kinds. Gate::matrix wraps the controlled kinds around a base
 * kind and returns a Unitary's own matrix. float_text supplies the angle text for debug output.
 * The circuit scans look only at step types: has_measurement looks for a Measure step, and
 * first_non_finite_gate looks for gate angles or entries that are not finite.
 */
#include "circuit.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "error.hpp"

namespace circuit {

using matrix::Complex;
using matrix::Matrix;

namespace {

struct KindInfo {
    const char* name;       // declared name, used by the debug text
    const char* qasm;       // OpenQASM 2 name (nullptr for Unitary)
    unsigned angles;        // number of angle parameters
    unsigned arity;         // qubits (0 for Unitary: taken from its matrix)
};

// One row per kind, in declared order.
constexpr KindInfo KINDS[NUM_GATE_KINDS] = {
    {"I", "id", 0, 1},     {"H", "h", 0, 1},       {"X", "x", 0, 1},      {"Y", "y", 0, 1},
    {"Z", "z", 0, 1},      {"S", "s", 0, 1},       {"Sdg", "sdg", 0, 1},  {"T", "t", 0, 1},
    {"Tdg", "tdg", 0, 1},  {"SX", "sx", 0, 1},     {"SXdg", "sxdg", 0, 1}, {"RX", "rx", 1, 1},
    {"RY", "ry", 1, 1},    {"RZ", "rz", 1, 1},     {"P", "u1", 1, 1},     {"U", "u3", 3, 1},
    {"CX", "cx", 0, 2},    {"CY", "cy", 0, 2},     {"CZ", "cz", 0, 2},    {"CH", "ch", 0, 2},
    {"CP", "cu1", 1, 2},   {"CRX", "crx", 1, 2},   {"CRY", "cry", 1, 2},  {"CRZ", "crz", 1, 2},
    {"SWAP", "swap", 0, 2}, {"RZZ", "rzz", 1, 2},  {"RXX", "rxx", 1, 2},  {"CCX", "ccx", 0, 3},
    {"CSWAP", "cswap", 0, 3}, {"Unitary", nullptr, 0, 0},
};

// Indexes KINDS by the enum value, so the rows must stay in the enum's declared order and number.
const KindInfo& info(GateKind kind) { return KINDS[static_cast<unsigned>(kind)]; }

constexpr double FRAC_1_SQRT_2 = 0.7071067811865476;
// cos(pi/4) and sin(pi/4) as double precision computes them: the sine is one ulp lower.
constexpr double COS_PI_4 = 0.7071067811865476;
constexpr double SIN_PI_4 = 0.7071067811865475;

Complex c(double re, double im = 0.0) { return Complex{re, im}; }

// (cos x, sin x) from one evaluation of the pair.
Complex expi(double x) {
    double s, co;
    ::sincos(x, &s, &co);
    return Complex{co, s};
}

// e^{i(phi + lam)} given e^{i phi} and e^{i lam}. The rounded sum keeps the entries U has
// always had wherever its rounding moves the phase by at most 2^-48: every sum below 64 in
// magnitude and every exact one. Beyond, the sum can lose any part of a turn (or overflow to
// infinity) and the matrix would stop being unitary, so the corner is the product of the two
// unit numbers, within a few roundings of the true phase for every finite pair.
Complex expi_sum(double phi, double lam, Complex e_phi, Complex e_lam) {
    const double sum = phi + lam;
    // The exact rounding error of the sum (two-sum), NaN when the sum overflows.
    const double lam_part = sum - phi;
    // For example, phi 1e20 and lam 1 give a sum of 1e20, lam_part 0 and rounding 1, which is
    // above 2^-48, so the corner is the product. Phi 1 and lam 2 give rounding 0 and use expi(3).
    const double rounding = (phi - (sum - lam_part)) + (lam - lam_part);
    if (std::fabs(rounding) <= 0x1p-48) return expi(sum);
    return e_phi * e_lam;
}

Matrix two_by_two(Complex a, Complex b, Complex c_, Complex d) {
    return Matrix::from_entries({a, b, c_, d});
}

Matrix base_matrix(GateKind kind, const std::array<double, 3>& angles) {
    const double theta = angles[0];
    // Gives cos(theta/2) and sin(theta/2), the half angle used by RX, RY, U and RXX.
    auto half = [&](double& co, double& s) { ::sincos(theta * 0.5, &s, &co); };
    double co = 0.0, s = 0.0;
    switch (kind) {
        case GateKind::I: return Matrix::identity(1);
        case GateKind::H:
            return two_by_two(c(FRAC_1_SQRT_2), c(FRAC_1_SQRT_2), c(FRAC_1_SQRT_2),
                              c(-FRAC_1_SQRT_2));
        case GateKind::X: return two_by_two(c(0), c(1), c(1), c(0));
        case GateKind::Y: return two_by_two(c(0), c(0, -1), c(0, 1), c(0));
        case GateKind::Z: return Matrix::diagonal({c(1), c(-1)});
        case GateKind::S: return Matrix::diagonal({c(1), c(0, 1)});
        case GateKind::Sdg: return Matrix::diagonal({c(1), c(0, -1)});
        case GateKind::T: return Matrix::diagonal({c(1), c(COS_PI_4, SIN_PI_4)});
        case GateKind::Tdg: return Matrix::diagonal({c(1), c(COS_PI_4, -SIN_PI_4)});
        case GateKind::SX:
            return two_by_two(c(0.5, 0.5), c(0.5, -0.5), c(0.5, -0.5), c(0.5, 0.5));
        case GateKind::SXdg:
            return two_by_two(c(0.5, -0.5), c(0.5, 0.5), c(0.5, 0.5), c(0.5, -0.5));
        case GateKind::RX:
            half(co, s);
            return two_by_two(c(co), c(0, -s), c(0, -s), c(co));
        case GateKind::RY:
            half(co, s);
            return two_by_two(c(co), c(-s), c(s), c(co));
        // RZ is diag(e^{-i theta/2}, e^{i theta/2}), a global phase away from P(theta), which is
        // diag(1, e^{i theta}).
        case GateKind::RZ: return Matrix::diagonal({expi(theta * -0.5), expi(theta * 0.5)});
        case GateKind::P: return Matrix::diagonal({c(1), expi(theta)});
        // The second entry is −sin·e^{i lam}, the third is sin·e^{i phi}, and the fourth is cos
        // times the phase of phi + lam, each with theta's half angle.
        case GateKind::U: {
            half(co, s);
            Complex e_lam = expi(angles[2]), e_phi = expi(angles[1]);
            Complex e_sum = expi_sum(angles[1], angles[2], e_phi, e_lam);
            return two_by_two(c(co), c(-s * e_lam.re, -s * e_lam.im),
                              c(s * e_phi.re, s * e_phi.im), c(co * e_sum.re, co * e_sum.im));
        }
        case GateKind::SWAP:
            // Index 1 maps to 2 and 2 maps to 1, while 0 and 3 stay in place; the entry list is
            // symmetric.
            return Matrix::from_entries({c(1), c(0), c(0), c(0), c(0), c(0), c(1), c(0),
                                         c(0), c(1), c(0), c(0), c(0), c(0), c(0), c(1)});
        // Indices 0 and 3, where the two bits agree, get e^{-i theta/2}; indices 1 and 2 get e^{i
        // theta/2}.
        case GateKind::RZZ: {
            Complex minus = expi(theta * -0.5), plus = expi(theta * 0.5);
            return Matrix::diagonal({minus, plus, plus, minus});
        }
        case GateKind::RXX: {
            half(co, s);
            // Cos theta/2 fills the diagonal. Then r and 3 − r reach the anti-diagonal entries
            // (0,3), (1,2), (2,1) and (3,0), which become −i sin theta/2 and never touch the
            // diagonal because 3 is odd.
            Matrix m = Matrix::diagonal({c(co), c(co), c(co), c(co)});
            for (uint64_t r = 0; r < 4; ++r) m.at(r, 3 - r) = c(0, -s);
            return m;
        }
        // The controlled kinds and Unitary have no case here, because Gate::matrix handles them
        // before calling this function.
        default: break;
    }
    error::fail("internal error: entered unreachable code: not a base gate");
}

// Writes text such as "[0, 1, 2]": a comma and a space between values, none after the last.
void append_qubits(std::string& out, std::span<const uint64_t> qubits) {
    out += '[';
    for (std::size_t i = 0; i < qubits.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(qubits[i]);
    }
    out += ']';
}

}  // namespace

unsigned num_angles(GateKind kind) { return info(kind).angles; }
const char* kind_name(GateKind kind) { return info(kind).name; }

// Fields that are not set keep their defaults: all angles 0 and a default unitary.
Gate Gate::simple(GateKind kind) {
    Gate g;
    g.kind = kind;
    return g;
}

Gate Gate::with_angle(GateKind kind, double a) {
    Gate g;
    g.kind = kind;
    g.angles[0] = a;
    return g;
}

Gate Gate::u(double theta, double phi, double lam) {
    Gate g;
    g.kind = GateKind::U;
    g.angles = {theta, phi, lam};
    return g;
}

Gate Gate::from_matrix(matrix::Matrix m) {
    Gate g;
    g.kind = GateKind::Unitary;
    g.unitary = std::move(m);
    return g;
}

unsigned Gate::arity() const {
    // For a power-of-two dim, the count of trailing zeros is its log2: dim 8 gives 3 qubits.
    if (kind == GateKind::Unitary) return static_cast<unsigned>(std::countr_zero(unitary.dim));
    return info(kind).arity;
}

matrix::Matrix Gate::matrix() const {
    auto controlled = [](const Matrix& base, unsigned n) {
        // Passes the all-ones value as the control value: 1 for n = 1, and 3 for n = 2 as in CCX.
        return base.controlled(n, (uint64_t{1} << n) - 1);
    };
    switch (kind) {
        case GateKind::CX: return controlled(base_matrix(GateKind::X, angles), 1);
        case GateKind::CY: return controlled(base_matrix(GateKind::Y, angles), 1);
        case GateKind::CZ: return controlled(base_matrix(GateKind::Z, angles), 1);
        case GateKind::CH: return controlled(base_matrix(GateKind::H, angles), 1);
        // CP and the controlled rotations pass their own angles, so angles[0] becomes the base
        // gate's theta, or lam for P.
        case GateKind::CP: return controlled(base_matrix(GateKind::P, angles), 1);
        case GateKind::CRX: return controlled(base_matrix(GateKind::RX, angles), 1);
        case GateKind::CRY: return controlled(base_matrix(GateKind::RY, angles), 1);
        case GateKind::CRZ: return controlled(base_matrix(GateKind::RZ, angles), 1);
        case GateKind::CCX: return controlled(base_matrix(GateKind::X, angles), 2);
        case GateKind::CSWAP: return controlled(base_matrix(GateKind::SWAP, angles), 1);
        case GateKind::Unitary: return unitary;
        default: return base_matrix(kind, angles);
    }
}

std::optional<std::pair<std::string, std::vector<double>>> Gate::qasm_name() const {
    const KindInfo& k = info(kind);
    if (k.qasm == nullptr) return std::nullopt;
    // Only the kind's used angles are returned: U gives "u3" with three values, P gives "u1" with
    // one, and H gives "h" with none.
    return std::make_pair(std::string(k.qasm),
                          std::vector<double>(angles.begin(), angles.begin() + k.angles));
}

std::string Gate::debug() const {
    std::string out = info(kind).name;
    // Unitary has no angles, so its text is the matrix's own debug text.
    if (kind == GateKind::Unitary) return out + "(" + unitary.debug() + ")";
    unsigned n = info(kind).angles;
    if (n == 0) return out;
    out += '(';
    for (unsigned i = 0; i < n; ++i) {
        if (i != 0) out += ", ";
        out += float_text(angles[i]);
    }
    out += ')';
    return out;
}

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    double magnitude = std::fabs(value);
    // Shortest round-trip digits in either notation; the notation is chosen by magnitude.
    char buffer[400];
    // For example, 1e16 and 0.00001 take exponent form, while 0.0001 and 123.5 stay plain; zero
    // always stays plain.
    bool exponent_form = magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4);
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   exponent_form ? std::chars_format::scientific
                                                 : std::chars_format::fixed);
    (void)ec;  // 400 characters hold the longest fixed form (about 310 digits)
    std::string text(buffer, end);
    if (!exponent_form) {
        // The fixed form of a whole number has no point, so "1" and "-0" become "1.0" and "-0.0".
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    // "2.5e+16" -> "2.5e16", "1e-05" -> "1e-5"
    std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = exponent[0] == '-';
    // find_first_not_of skips the sign and the zero padding, and the sign is written back only
    // when it is negative.
    std::size_t digits = exponent.find_first_not_of("+-0");
    std::string out = mantissa + "e";
    if (negative) out += '-';
    out += digits == std::string::npos ? "0" : exponent.substr(digits);
    return out;
}

std::string Instruction::debug() const {
    struct Printer {
        std::string operator()(const Instruction::Gate& g) const {
            std::string out = "Gate { gate: " + g.gate.debug() + ", qubits: ";
            append_qubits(out, g.qubits);
            return out + " }";
        }
        std::string operator()(const Measure& m) const {
            return "Measure { qubit: " + std::to_string(m.qubit) +
                   ", clbit: " + std::to_string(m.clbit) + " }";
        }
        std::string operator()(const Reset& r) const {
            return "Reset { qubit: " + std::to_string(r.qubit) + " }";
        }
        std::string operator()(const Barrier& b) const {
            std::string out = "Barrier { qubits: ";
            append_qubits(out, b.qubits);
            return out + " }";
        }
    };
    // The visitor has one overload per step type, so a step type added to the variant without an
    // overload fails to compile.
    return std::visit(Printer{}, step);
}

void Circuit::push(Gate gate, QubitList qubits) {
    unsigned arity = gate.arity();
    // Arity is checked before any qubit, so a list of the wrong length reports that and not a bad
    // qubit in it.
    if (arity != qubits.size()) {
        error::equality_failed(std::to_string(arity), std::to_string(qubits.size()),
                               gate.debug() + " acts on " + std::to_string(arity) + " qubits");
    }
    // Each qubit is range-checked before it is compared with the earlier ones, so [5, 5] on three
    // qubits reports 5 as out of range rather than used twice.
    for (std::size_t i = 0; i < qubits.size(); ++i) {
        if (qubits[i] >= num_qubits)
            error::fail("qubit " + std::to_string(qubits[i]) + " out of range");
        for (std::size_t j = 0; j < i; ++j)
            if (qubits[j] == qubits[i])
                error::fail("qubit " + std::to_string(qubits[i]) + " used twice");
    }
    // The qubit list is moved in, so a long list's block passes to the step without a new
    // allocation.
    instructions.push_back(Instruction{Instruction::Gate{std::move(gate), std::move(qubits)}});
}

void Circuit::measure(uint64_t qubit, uint64_t clbit) {
    // Only the qubit is checked, and clbit is stored as given.
    error::check(qubit < num_qubits, "qubit < self.num_qubits");
    instructions.push_back(Instruction{Instruction::Measure{qubit, clbit}});
}

void Circuit::reset(uint64_t qubit) {
    error::check(qubit < num_qubits, "qubit < self.num_qubits");
    instructions.push_back(Instruction{Instruction::Reset{qubit}});
}

bool has_measurement(const Circuit& circuit) {
    return std::any_of(circuit.instructions.begin(), circuit.instructions.end(), [](const Instruction& inst) {
        return std::holds_alternative<Instruction::Measure>(inst.step);
    });
}

std::optional<std::size_t> first_non_finite_gate(const Circuit& circuit) {
    auto finite_entries = [](const Matrix& m) {
        bool finite = true;
        // Every entry is visited, but once one fails, the && skips the isfinite calls for the
        // rest.
        for (const matrix::Complex& z : m.entries) finite = finite && std::isfinite(z.re) && std::isfinite(z.im);
        return finite;
    };
    for (std::size_t i = 0; i < circuit.instructions.size(); ++i) {
        const auto* g = std::get_if<Instruction::Gate>(&circuit.instructions[i].step);
        if (!g || g->qubits.empty()) continue;
        bool finite = true;
        // Only the kind's used angles are tested, so the unused slots are not examined. Once an
        // angle fails, no matrix is built.
        for (unsigned a = 0; a < num_angles(g->gate.kind); ++a) finite = finite && std::isfinite(g->gate.angles[a]);
        // A unitary's entries are read where they are: a copy of a wide one is as large as the
        // matrix, and nothing counts it.
        if (finite)
            finite = g->gate.kind == GateKind::Unitary ? finite_entries(g->gate.unitary) : finite_entries(g->gate.matrix());
        if (!finite) return i;
    }
    return std::nullopt;
}

}  // namespace circuit
